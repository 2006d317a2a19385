// lightsim run as a program: a refused scenario plays nothing; a short one
// plays in real time and leaves a journal and a picture that agree with what
// the module must write, each write no sooner than its step and at most the
// slack later; an interrupted one still leaves what it recorded; every run
// leaves a trace and a logcat log that agree with its journal and its live
// lines; on the virtual clock (--speed max, and paced at x10) every thread
// writes, reads and logs exactly what the scenario dictates, at the exact
// scenario time.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "timing_slack.h"
#include "trace_reading.h"

namespace {

struct outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LightsimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lightsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  pid_t start(const std::vector<std::string>& args) {
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) _exit(127);
      std::vector<std::string> words = emulation::command(LIGHTSIM_EXE);
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : words) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  outcome finish(pid_t pid) {
    outcome o;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    o.out = slurp(dir_ + "/stdout");
    o.err = slurp(dir_ + "/stderr");
    return o;
  }

  outcome run(const std::vector<std::string>& args) { return finish(start(args)); }

  std::string dir_;
};

TEST_F(LightsimRun, RefusedScenarioExits2BeforePlaying) {
  const std::string bad = file("bad.lsim",
                               "0   set backlight 0xff808080\n"
                               "0.5 set keyboard  0xff808080\n");
  const outcome o = run({"--out", dir_ + "/out", bad});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.err, "lightsim: " + bad + ":2: unknown light 'keyboard' (lights: backlight, buttons, "
                   "battery, attention, notifications)\n");
  EXPECT_EQ(o.out, "");
  struct stat st {};
  EXPECT_NE(stat((dir_ + "/out").c_str(), &st), 0) << "an output folder was made";

  const outcome missing = run({dir_ + "/none.lsim"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("none.lsim: cannot read the file: No such file or directory"),
            std::string::npos);
}

struct csv_row {
  double t;
  std::string attribute;
  int value;
  std::string thread;
};

std::vector<csv_row> read_csv(const std::string& text) {
  std::vector<csv_row> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "seq,time_s,attribute,path,value,bytes,result,thread,tid");
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) f.push_back(field);
    EXPECT_EQ(f.size(), 9u) << line;
    if (f.size() != 9) continue;
    EXPECT_EQ(f[5], "\"" + f[4] + "\\n\"") << "bytes are the decimal and a line feed";
    rows.push_back({std::stod(f[1]), f[2], std::stoi(f[4]), f[7]});
  }
  return rows;
}

struct svg_segment {
  double from;
  double to;
  int value;
};

// The value segments drawn for each attribute lane.
std::map<std::string, std::vector<svg_segment>> read_lanes(const std::string& svg) {
  std::map<std::string, std::vector<svg_segment>> lanes;
  static const std::regex seg(
      R"re(class="seg" data-attr="([^"]+)" data-from="([^"]+)" data-to="([^"]+)" data-value="(-?\d+)")re");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), seg); it != std::sregex_iterator(); ++it) {
    lanes[(*it)[1]].push_back({std::stod((*it)[2]), std::stod((*it)[3]), std::stoi((*it)[4])});
  }
  return lanes;
}

TEST_F(LightsimRun, ShortScenarioLeavesJournalAndPictureAsTheModuleWrites) {
  const std::string sc = file("short.lsim",
                              "0.0  set backlight      0xff808080\n"
                              "0.2  set notifications  0xff00ff00  timed\n"
                              "0.4  set notifications  0x00000000\n"
                              "0.5  status Charging\n"
                              "0.6  set battery        0xff00ff00\n"
                              "1.5  end\n");
  const outcome o = run({"--plain", "--out", dir_ + "/out", sc});
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  EXPECT_EQ(o.err, "");
  // The log capture reached the view: steady green while charging starts the watcher.
  EXPECT_NE(o.out.find("log        I lights: start_battery_thread: start thread"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("every one returned 0"), std::string::npos) << o.out;

  // backlight (77+150+29)*128 >> 8 = 128; blinking green notification; off;
  // then steady green while charging: the status check lights amber, and the
  // charge override renders the green request amber once more.
  const std::vector<std::pair<std::string, int>> expected = {
      {"lcd-backlight/brightness", 128}, {"green/blink", 3},       {"amber/brightness", 0},
      {"amber/brightness", 0},           {"green/brightness", 0},  {"amber/brightness", 1},
      {"green/brightness", 0},           {"amber/brightness", 1},  {"green/brightness", 0}};
  const auto rows = read_csv(slurp(dir_ + "/out/journal.csv"));
  std::vector<std::pair<std::string, int>> got;
  for (const auto& r : rows) got.emplace_back(r.attribute, r.value);
  ASSERT_EQ(got, expected);
  // On the real clock: each write no sooner than its step, and at most the
  // slack after it.
  const double when[] = {0.0, 0.2, 0.2, 0.4, 0.4, 0.6, 0.6, 0.6, 0.6};
  const double slack_s = static_cast<double>(testsupport::slack_ns()) / 1e9;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_GE(rows[i].t, when[i]) << "row " << i;
    EXPECT_LE(rows[i].t, when[i] + slack_s) << "row " << i;
    EXPECT_EQ(rows[i].thread, "caller") << "row " << i;
  }
  EXPECT_NE(o.out.find("speed       x1 (real time), steps at most 0.0"), std::string::npos) << o.out;

  // Every lane shows, just after each write, the value of the last write so far.
  const std::string svg = slurp(dir_ + "/out/timeline.svg");
  const auto lanes = read_lanes(svg);
  EXPECT_EQ(lanes.size(), 6u);
  for (const auto& [name, segs] : lanes) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(segs.empty());
    EXPECT_DOUBLE_EQ(segs.front().from, 0.0);
    EXPECT_DOUBLE_EQ(segs.back().to, 1.5);
    for (size_t i = 1; i < segs.size(); ++i) {
      EXPECT_DOUBLE_EQ(segs[i].from, segs[i - 1].to);
      EXPECT_NE(segs[i].value, segs[i - 1].value);
    }
  }
  const auto value_at = [&](const std::string& name, double t) {
    for (const auto& s : lanes.at(name))
      if (s.from <= t && t < s.to) return s.value;
    return -1;
  };
  for (const auto& r : rows) {
    const double probe = std::round(r.t * 1000) / 1000 + 0.002;
    int want = 0;
    for (const auto& w : rows)
      if (w.attribute == r.attribute && w.t <= probe) want = w.value;
    EXPECT_EQ(value_at(r.attribute, probe), want) << r.attribute << " at " << probe;
  }
  EXPECT_EQ(value_at("lcd-backlight/brightness", 1.4), 128);
  EXPECT_EQ(value_at("green/blink", 1.4), 3);
  EXPECT_EQ(value_at("amber/brightness", 1.4), 1);

  EXPECT_NE(svg.find(R"(data-text="Charging")"), std::string::npos);
  EXPECT_NE(svg.find(R"(data-led="amber" data-from)"), std::string::npos);
  EXPECT_NE(svg.find(R"(data-text="set notifications 0xff00ff00 timed")"), std::string::npos);
  if (std::system("command -v rsvg-convert >/dev/null 2>&1") == 0) {
    EXPECT_EQ(slurp(dir_ + "/out/timeline.png").substr(1, 3), "PNG");
  }
}

// Ctrl-C ends the play early; what was recorded is still written out. On
// the paced virtual clock: an hour at x20 is three minutes.
TEST_F(LightsimRun, InterruptStopsThePlayAndKeepsWhatWasRecorded) {
  const std::string sc = file("long.lsim",
                              "0     set backlight 0xffffffff\n"
                              "0.2   set buttons   0xffffffff\n"
                              "3000  set buttons   0xff000000\n"
                              "3600  end\n");
  const pid_t pid = start({"--plain", "--speed", "20", "--out", dir_ + "/out", sc});
  ASSERT_GT(pid, 0);
  // The first step's line means the stop signals are blocked by now.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slurp(dir_ + "/stdout").find("#2 set buttons") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      const outcome early{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir_ + "/stdout"),
                          slurp(dir_ + "/stderr")};
      FAIL() << "ended early: " << early.exit_code << " " << early.err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGINT);
  // An hour at x20: only the stop ends it within seconds.
  const auto ended = [pid] {  // without reaping it
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ended() && std::chrono::steady_clock::now() < stop_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended()) {
    kill(pid, SIGKILL);
    finish(pid);
    FAIL() << "still playing 5 s after SIGINT";
  }
  const outcome o = finish(pid);
  EXPECT_EQ(o.exit_code, 130) << o.err;
  EXPECT_NE(o.out.find("lightsim: interrupted at "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("(interrupted)"), std::string::npos) << o.out;

  const auto rows = read_csv(slurp(dir_ + "/out/journal.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].attribute, "lcd-backlight/brightness");
  EXPECT_EQ(rows[0].value, 255);
  EXPECT_EQ(rows[1].attribute, "button-backlight/brightness");
  EXPECT_EQ(rows[1].value, 255);
  // The picture ends where the play stopped, not at 30 s.
  const auto lanes = read_lanes(slurp(dir_ + "/out/timeline.svg"));
  ASSERT_EQ(lanes.count("button-backlight/brightness"), 1u);
  const double end = lanes.at("button-backlight/brightness").back().to;
  EXPECT_GT(end, 0.2);
  EXPECT_LT(end, 3000.0);
}

TEST_F(LightsimRun, SpeedOtherThanOneToTwentyOrMaxIsRefused) {
  for (const char* n : {"0", "21", "1.5", "x", "MAX"}) {
    const outcome o = run({"--speed", n, "--check", dir_ + "/none.lsim"});
    EXPECT_EQ(o.exit_code, 2) << n;
    EXPECT_EQ(o.err, std::string("lightsim: --speed takes a whole number from 1 to 20 or max, not '") + n +
                         "'\n");
  }
  const std::string sc = file("ok.lsim", "0 set buttons 0xffffffff\n");
  EXPECT_EQ(run({"--speed", "20", "--check", sc}).exit_code, 0);
  EXPECT_EQ(run({"--speed", "max", "--check", sc}).exit_code, 0);
}

struct journal_row {
  std::string seq, time, attribute, bytes, thread, tid;
};

std::vector<journal_row> read_journal(const std::string& text) {
  std::vector<journal_row> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) f.push_back(field);
    // The module writes decimals and a line feed: "\"30\\n\"" in the CSV.
    if (f.size() == 9) rows.push_back({f[0], f[1], f[2], f[4] + "\n", f[7], f[8]});
  }
  return rows;
}

int64_t micros_of(const std::string& seconds) {  // "2.500123" -> 2500123
  const size_t dot = seconds.find('.');
  return std::stoll(seconds.substr(0, dot)) * 1000000 + std::stoll(seconds.substr(dot + 1));
}

// A played run's trace against its journal, its live lines and its logcat log.
void check_trace_and_logcat(const std::string& dir, const std::string& out, pid_t pid) {
  using trace_reading::json;
  const auto trace = trace_reading::read_trace(slurp(dir + "/trace.json"));
  const auto name = [&](const json& e) { return trace.thread_names.at(e["tid"]); };
  const auto text = [](const json& v) { return v.get<std::string>(); };
  // Every write once, with the journal's number, time, bytes and thread.
  std::vector<std::string> want;
  std::vector<std::string> got;
  std::map<std::string, int> last{{"amber/brightness", 0}, {"green/brightness", 0}, {"lcd-backlight/brightness", 0}};
  for (const auto& r : read_journal(slurp(dir + "/journal.csv"))) {
    want.push_back(r.seq + " " + std::to_string(micros_of(r.time)) + " " + r.attribute + " " + r.bytes + r.tid + " " + r.thread);
    last[r.attribute] = std::stoi(r.bytes);
  }
  for (const json& w : trace.instants.at("write")) {
    got.push_back(std::to_string(w["args"]["seq"].get<int>()) + " " + std::to_string(w["ts"].get<int64_t>()) + " " +
                  text(w["args"]["attribute"]) + " " + text(w["args"]["bytes"]) + std::to_string(w["tid"].get<int>()) +
                  " " + name(w));
  }
  EXPECT_EQ(got, want);
  for (const char* a : {"amber/brightness", "green/brightness", "lcd-backlight/brightness"}) {
    std::string series = a;
    series.replace(series.find('/'), 1, " ");
    EXPECT_EQ(trace.last_value.at(series), last[a]) << a;
  }
  // Writes, status reads and log lines as the live view shows them, within
  // its millisecond: what happened padded to 40 columns, then the thread.
  const auto shown = [](std::string s) {
    for (size_t nl; (nl = s.find('\n')) != std::string::npos;) s.replace(nl, 1, "\\n");
    return s.size() < 40 ? s + std::string(40 - s.size(), ' ') : s + "  ";
  };
  for (const char* what : {"write", "read", "log"}) {
    const std::regex line_re(std::string(R"(^ *(\d+\.\d{3})  )") + what + R"( +(.*)$)");
    std::istringstream in(out);
    size_t n = 0;
    std::smatch m;
    const auto& events = trace.instants.at(what);
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_match(line, m, line_re)) continue;
      ASSERT_LT(n, events.size()) << line;
      const json& e = events[n++];
      const std::string detail =
          what == std::string("log") ? text(e["args"]["priority"]) + " " + text(e["args"]["tag"]) + ": " + text(e["args"]["text"])
          : what == std::string("read") ? shown("battery/status -> \"" + text(e["args"]["bytes"]) + "\"") + name(e)
                                        : shown(text(e["args"]["attribute"]) + " = " + text(e["args"]["bytes"])) + name(e);
      EXPECT_EQ(m[2], detail);
      EXPECT_NEAR(std::stod(m[1]) * 1e6, e["ts"].get<double>(), 1000.0) << line;
    }
    EXPECT_EQ(n, events.size()) << what;
  }
  // Every logcat line in threadtime form, in the log's order, with this
  // process's id, the logging thread's id, and the line's scenario time
  // after the first (logcat cuts its milliseconds: under 2 ms off).
  const std::regex threadtime(R"(^\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}) +(\d+) +(\d+) ([VDIWEF]) (\S+) *: (.*)$)");
  std::istringstream logcat(slurp(dir + "/logcat.txt"));
  const auto& logs = trace.instants.at("log");
  size_t n = 0;
  double first_ms = 0;
  std::smatch m;
  for (std::string line; std::getline(logcat, line); ++n) {
    ASSERT_TRUE(std::regex_match(line, m, threadtime)) << line;
    ASSERT_LT(n, logs.size()) << line;
    EXPECT_EQ(std::string(m[7]) + " " + std::string(m[8]) + " " + std::string(m[9]),
              text(logs[n]["args"]["priority"]) + " " + text(logs[n]["args"]["tag"]) + " " + text(logs[n]["args"]["text"]));
    EXPECT_EQ(std::stoi(m[5]), pid);
    EXPECT_EQ(std::stoi(m[6]), logs[n]["tid"].get<int>());
    const double ms = ((std::stod(m[1]) * 60 + std::stod(m[2])) * 60 + std::stod(m[3])) * 1000 + std::stod(m[4]);
    if (n == 0) first_ms = ms - logs[0]["ts"].get<double>() / 1000;
    EXPECT_LT(std::abs(ms - first_ms - logs[n]["ts"].get<double>() / 1000), 2.0) << line;
  }
  EXPECT_EQ(n, logs.size());
}

// The built-in scenario's files together stay under 1 MB, and its trace
// follows the format and its journal.
TEST_F(LightsimRun, DefaultRunLeavesSmallOutputsThatAgree) {
  const pid_t pid = start({"--plain", "--speed", "max", "--out", dir_ + "/out"});
  const outcome o = finish(pid);
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  EXPECT_NE(o.out.find("played      25.0 s of 25.0 s"), std::string::npos) << o.out;
  off_t total = 0;
  for (const char* name : {"timeline.svg", "timeline.png", "journal.csv", "trace.json", "logcat.txt"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/out/" + name).c_str(), &st), 0) << name;
    total += st.st_size;
  }
  EXPECT_LT(total, 1000000);
  check_trace_and_logcat(dir_ + "/out", o.out, pid);
}

// What a scenario dictates, thread by thread and kind by kind: the
// threads' order at one moment is the clock's seed's, each thread's own
// order is fixed. Lines are "THREAD TIME KIND DETAIL" with KIND start, write,
// read or log.
using by_thread = std::map<std::string, std::vector<std::string>>;

by_thread dictated(const std::string& table) {
  by_thread want;
  std::istringstream in(table);
  static const std::regex line_re(R"(^(caller|\w+ #\d+) +(\d+\.\d{6}) +(\w+) +(.*)$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    EXPECT_TRUE(std::regex_match(line, m, line_re)) << line;
    want[std::string(m[1]) + " " + std::string(m[3])].push_back(std::string(m[2]) + " " + std::string(m[4]));
  }
  return want;
}

// The same from a run's trace, which the run's journal, live lines and
// logcat log were checked against.
by_thread played(const std::string& dir) {
  using trace_reading::json;
  const auto trace = trace_reading::read_trace(slurp(dir + "/trace.json"));
  by_thread got;
  for (const char* kind : {"start", "write", "read", "log"}) {
    if (trace.instants.count(kind) == 0) continue;
    for (const json& e : trace.instants.at(kind)) {
      const int64_t us = e["ts"].get<int64_t>();
      char time[32];
      std::snprintf(time, sizeof time, "%lld.%06lld", static_cast<long long>(us / 1000000),
                    static_cast<long long>(us % 1000000));
      got[trace.thread_names.at(e["tid"]) + " " + kind].push_back(std::string(time) + " " +
                                                                   e["name"].get<std::string>());
    }
  }
  return got;
}

// Three watchers and an alternating thread: a watcher that waits for the
// busy guard in half-second steps while the first one pauses, and is
// stopped meanwhile, takes the guard only after the first one leaves
// (5.500000001 s), at its next step (6.0 s), and logs that it is done
// without a check; the 2 s / 1 s alternation; a watcher that turns green
// at its next check once the battery is full.
constexpr const char* rhythm_scenario =
    "0.0   set     backlight      0xff808080\n"
    "0.3   status  Charging\n"
    "0.5   set     battery        0xff00ff00\n"
    "1.5   set     battery        0xff00ff00\n"
    "2.0   set     notifications  0xff00ff00  timed\n"
    "6.5   set     notifications  0x00000000\n"
    "8.0   status  Full\n"
    "17.0  end\n";

constexpr const char* rhythm_dictated = R"(
caller         0.000000  write  lcd-backlight/brightness = 128
caller         0.500000  read   battery/status -> Charging
caller         0.500000  write  amber/brightness = 1
caller         0.500000  write  green/brightness = 0
caller         0.500000  log    start_battery_thread: start thread
caller         0.500000  write  amber/brightness = 1
caller         0.500000  write  green/brightness = 0
watcher #1     0.500000  start  started by caller
watcher #1     0.500000  read   battery/status -> Charging
caller         1.500000  read   battery/status -> Charging
caller         1.500000  log    start_battery_thread: start thread
caller         1.500000  write  amber/brightness = 1
caller         1.500000  write  green/brightness = 0
watcher #2     1.500000  start  started by caller
caller         2.000000  write  amber/brightness = 0
caller         2.000000  write  green/brightness = 1
alternator #1  2.000000  start  started by caller
alternator #1  2.000000  write  green/brightness = 1
alternator #1  2.000000  write  amber/brightness = 0
alternator #1  4.000000  write  green/brightness = 0
alternator #1  4.000000  write  amber/brightness = 1
alternator #1  5.000000  write  green/brightness = 1
alternator #1  5.000000  write  amber/brightness = 0
watcher #1     5.500000  log    battery_level_check: done with thread
watcher #2     6.000000  log    battery_level_check: done with thread
caller         6.500000  read   battery/status -> Charging
caller         6.500000  log    start_battery_thread: start thread
caller         6.500000  write  amber/brightness = 1
caller         6.500000  write  green/brightness = 0
watcher #3     6.500000  start  started by caller
watcher #3     6.500000  read   battery/status -> Charging
watcher #3    11.500000  read   battery/status -> Full
watcher #3    11.500000  write  amber/brightness = 0
watcher #3    11.500000  write  green/brightness = 1
watcher #3    16.500000  log    battery_level_check: done with thread
)";

// On the virtual clock, unpaced and paced at x10: exactly what the scenario
// dictates, whatever the machine's load, and the same files as ever.
TEST_F(LightsimRun, VirtualClockPlaysExactlyWhatTheScenarioDictates) {
  const std::string sc = file("rhythm.lsim", rhythm_scenario);
  by_thread want = dictated(rhythm_dictated);
  for (const char* speed : {"max", "10"}) {
    SCOPED_TRACE(std::string("--speed ") + speed);
    const std::string out = dir_ + "/" + speed;
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = start({"--plain", "--speed", speed, "--out", out, sc});
    const outcome o = finish(pid);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
    // A failure names the seed that replays it.
    std::smatch seed;
    ASSERT_TRUE(std::regex_search(o.out, seed, std::regex(R"(, seed (\d+),)"))) << o.out;
    SCOPED_TRACE("the clock's seed " + seed[1].str() + " (DREVIN_CLOCK_SEED=" + seed[1].str() +
                 " replays it)");
    check_trace_and_logcat(out, o.out, pid);
    by_thread played_lines = played(out);
    std::set<std::string> keys;
    for (const by_thread* m : {&want, &played_lines}) {
      for (const auto& entry : *m) keys.insert(entry.first);
    }
    for (const std::string& key : keys) {
      EXPECT_EQ(played_lines[key], want[key]) << key << ": played, against what the scenario dictates";
    }
    const bool paced = speed == std::string("10");
    EXPECT_NE(o.out.find(paced ? "speed       x10 (virtual clock, paced), seed "
                               : "speed       max (virtual clock, unpaced), seed "),
              std::string::npos);
    if (paced) {  // 17 s at x10, and well clear of real time
      EXPECT_GE(wall_s, 1.7);
      EXPECT_LT(wall_s, 8.5 * testsupport::slack_factor());
    }
  }
}

}  // namespace
