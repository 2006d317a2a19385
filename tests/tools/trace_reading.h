// Reads lightsim's trace.json with a JSON library of its own, checks it
// against the trace-event format's rules and sorts its events for tests.
#ifndef DREVIN_TESTS_TOOLS_TRACE_READING_H
#define DREVIN_TESTS_TOOLS_TRACE_READING_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trace_reading {

using nlohmann::json;

// The format's rules for the phases lightsim writes: every event names its
// phase, process and thread, with a whole-microsecond timestamp; metadata
// names a process or a thread (or sorts one) with the matching argument;
// instants are thread-scoped; counters carry only numbers; every thread an
// instant is on has a name, and all of it is one named process.
inline void expect_trace_format(const json& doc) {
  ASSERT_TRUE(doc.is_object() && doc.contains("traceEvents") && doc["traceEvents"].is_array());
  std::set<std::pair<int64_t, int64_t>> named;
  std::set<std::pair<int64_t, int64_t>> used;
  std::set<int64_t> pids;
  std::set<int64_t> named_pids;
  for (const json& e : doc["traceEvents"]) {
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e.is_object());
    for (const char* k : {"ph", "name"}) ASSERT_TRUE(e.contains(k) && e[k].is_string()) << k;
    for (const char* k : {"pid", "tid", "ts"}) ASSERT_TRUE(e.contains(k) && e[k].is_number_integer()) << k;
    EXPECT_GE(e["ts"].get<int64_t>(), 0);
    const json args = e.value("args", json::object());
    ASSERT_TRUE(args.is_object());
    const std::string ph = e["ph"];
    const std::string name = e["name"];
    const std::pair<int64_t, int64_t> track{e["pid"], e["tid"]};
    pids.insert(track.first);
    if (ph == "M") {
      if (name == "process_name" || name == "thread_name") {
        EXPECT_TRUE(args.contains("name") && args["name"].is_string());
        if (name == "thread_name") named.insert(track);
        if (name == "process_name") named_pids.insert(track.first);
      } else if (name == "process_sort_index" || name == "thread_sort_index") {
        EXPECT_TRUE(args.contains("sort_index") && args["sort_index"].is_number_integer());
      } else {
        ADD_FAILURE() << "unknown metadata event";
      }
    } else if (ph == "i") {
      EXPECT_EQ(e.value("s", ""), "t");
      used.insert(track);
    } else if (ph == "C") {
      EXPECT_FALSE(args.empty());
      for (const auto& [key, value] : args.items()) EXPECT_TRUE(value.is_number()) << key;
    } else {
      ADD_FAILURE() << "phase " << ph;
    }
  }
  for (const auto& t : used) EXPECT_EQ(named.count(t), 1u) << "unnamed thread " << t.second;
  EXPECT_EQ(pids.size(), 1u);
  EXPECT_EQ(named_pids, pids);
}

struct trace {
  std::map<int64_t, std::string> thread_names;
  // The instants of each category ("write", "read", "log", "step"), in order.
  std::map<std::string, std::vector<json>> instants;
  // The last sample of each counter series, "amber brightness" and so on.
  std::map<std::string, int64_t> last_value;
};

inline trace read_trace(const std::string& text) {
  trace t;
  const json doc = json::parse(text);
  expect_trace_format(doc);
  for (const json& e : doc["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") t.thread_names[e["tid"]] = e["args"]["name"];
    if (e["ph"] == "i") t.instants[e.value("cat", "")].push_back(e);
    if (e["ph"] != "C") continue;
    for (const auto& [key, value] : e["args"].items()) {
      t.last_value[e["name"].get<std::string>() + " " + key] = value;
    }
  }
  return t;
}

}  // namespace trace_reading

#endif
