// lightsim run without privileges (unprivileged_run.h): the built-in
// scenario writes what a root run writes, thread by thread, in order and at
// the same scenario times (both on the virtual clock); a paced run with
// every output option writes each file where it was told.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.h"
#include "unprivileged_run.h"

namespace {

using rootless::outcome;
using rootless::slurp;
using rootless::workspace;

constexpr const char* output_files[] = {"timeline.svg", "timeline.png", "journal.csv", "trace.json",
                                        "logcat.txt"};

std::vector<std::string> lightsim(std::vector<std::string> args) {
  std::vector<std::string> words = emulation::command(LIGHTSIM_EXE);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

struct journal_write {
  std::string t;     // scenario time, as the journal gives it
  std::string what;  // "attribute bytes"
};

// The journal's writes, each thread's in its order.
std::map<std::string, std::vector<journal_write>> writes_by_thread(const std::string& csv) {
  std::map<std::string, std::vector<journal_write>> threads;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    EXPECT_EQ(f.size(), 9u) << line;
    if (f.size() == 9) threads[f[7]].push_back({f[1], f[2] + " " + f[5]});
  }
  return threads;
}

void expect_files_of_user(const std::vector<std::string>& paths) {
  const uid_t user = rootless::started_by_root() ? rootless::nobody : geteuid();
  for (const std::string& p : paths) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p << " was not written";
    EXPECT_GT(st.st_size, 0) << p;
    EXPECT_EQ(st.st_uid, user) << p;
  }
}

const char* const emulated_reason =
    "an emulated program has the emulator's thread beside its own, and the kernel makes a user "
    "namespace only for a process with one thread, so lightsim without root is refused there";

// The built-in scenario (25 s) played as root and without privileges, at
// --speed max. Writes of two threads due at the same moment come in the
// order of each run's clock seed, so the runs are compared thread by thread.
TEST(LightsimAsUser, DefaultScenarioWritesWhatRootWrites) {
  if (emulation::active()) GTEST_SKIP() << emulated_reason;
  workspace ws;
  ASSERT_FALSE(ws.home().empty()) << "no scratch folder";
  const std::string root_out = ws.home() + "/../root-run";
  const std::string user_out = ws.home() + "/out";
  const pid_t as_root = ws.start_as_root(lightsim({"--plain", "--speed", "max", "--out", root_out}), "root");
  const pid_t as_user = ws.start_unprivileged(lightsim({"--plain", "--speed", "max", "--out", user_out}), "user");
  const outcome user = ws.finish(as_user, "user");
  const outcome root = ws.finish(as_root, "root");
  ASSERT_EQ(root.exit_code, 0) << root.err;
  ASSERT_EQ(user.exit_code, 0) << user.err << user.out;
  EXPECT_EQ(user.err, "");
  EXPECT_NE(user.out.find("every one returned 0"), std::string::npos) << user.out;
  EXPECT_NE(user.out.find("played      25.0 s of 25.0 s"), std::string::npos) << user.out;

  std::vector<std::string> files;
  for (const char* f : output_files) files.push_back(user_out + "/" + f);
  expect_files_of_user(files);

  const auto want = writes_by_thread(slurp(root_out + "/journal.csv"));
  const auto got = writes_by_thread(slurp(user_out + "/journal.csv"));
  ASSERT_GE(want.size(), 3u) << "the caller and the module's threads";
  std::vector<std::string> want_threads, got_threads;
  for (const auto& [name, writes] : want) want_threads.push_back(name + " " + std::to_string(writes.size()));
  for (const auto& [name, writes] : got) got_threads.push_back(name + " " + std::to_string(writes.size()));
  ASSERT_EQ(got_threads, want_threads);
  for (const auto& [name, writes] : want) {
    const std::vector<journal_write>& other = got.at(name);
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(other[i].what, writes[i].what) << name << " write " << i;
      EXPECT_EQ(other[i].t, writes[i].t) << name << " write " << i << ": scenario time without root, as root";
    }
  }
}

// Every output option as the user, at x10 on the paced virtual clock.
TEST(LightsimAsUser, EveryOptionWorksAtSpeed) {
  if (emulation::active()) GTEST_SKIP() << emulated_reason;
  workspace ws;
  ASSERT_FALSE(ws.home().empty()) << "no scratch folder";
  const std::string sc = ws.home() + "/short.lsim";
  std::ofstream(sc) << "0.0  set     backlight      0xff808080\n"
                       "0.5  status  Charging\n"
                       "1.0  set     battery        0xff00ff00\n"
                       "3.0  end\n";
  ASSERT_EQ(chmod(sc.c_str(), 0644), 0);
  const std::string h = ws.home();
  const std::vector<std::string> files = {h + "/svg/t.svg", h + "/png/t.png", h + "/csv/j.csv",
                                          h + "/trace/t.json", h + "/log/l.txt"};
  const pid_t pid = ws.start_unprivileged(
      lightsim({"--plain", "--speed", "10", "--out", h + "/out", "--svg", files[0], "--png", files[1],
                "--csv", files[2], "--trace", files[3], "--logcat", files[4], sc}),
      "fast");
  const outcome o = ws.finish(pid, "fast");
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  EXPECT_EQ(o.err, "");
  expect_files_of_user(files);
  // 3 s of scenario at x10: the play's own real time, as the summary gives
  // it (the bench's start and the files around it take what the machine
  // takes).
  std::smatch played;
  ASSERT_TRUE(std::regex_search(o.out, played, std::regex("([0-9.]+) s of real time"))) << o.out;
  const double play_s = std::stod(played[1]);
  EXPECT_GE(play_s, 0.3);
  EXPECT_LT(play_s, 3.0);

  EXPECT_NE(o.out.find("speed       x10 (virtual clock, paced), seed "), std::string::npos) << o.out;
  // The backlight, then amber once charging: the module wrote as usual.
  const auto threads = writes_by_thread(slurp(files[2]));
  ASSERT_EQ(threads.count("caller"), 1u) << slurp(files[2]);
  const std::vector<journal_write>& caller = threads.at("caller");
  ASSERT_FALSE(caller.empty());
  EXPECT_EQ(caller[0].what, "lcd-backlight/brightness \"128\\n\"");
  EXPECT_EQ(caller[0].t, "0.000000");
}

}  // namespace
