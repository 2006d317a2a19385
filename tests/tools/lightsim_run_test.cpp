// lightsim run as a program: a refused scenario plays nothing; a short one
// plays in the bench and leaves a journal and a picture that agree with what
// the module must write; an interrupted one still leaves what it recorded;
// every run leaves a trace and a logcat log that agree with its journal and
// its live lines; a run at x10 writes what a run at x1 writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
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
  const double when[] = {0.0, 0.2, 0.2, 0.4, 0.4, 0.6, 0.6, 0.6, 0.6};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NEAR(rows[i].t, when[i], 0.25) << "row " << i;
    EXPECT_EQ(rows[i].thread, "caller") << "row " << i;
  }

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

// Ctrl-C ends the play early; what was recorded is still written out.
TEST_F(LightsimRun, InterruptStopsThePlayAndKeepsWhatWasRecorded) {
  const std::string sc = file("long.lsim",
                              "0    set backlight 0xffffffff\n"
                              "0.2  set buttons   0xffffffff\n"
                              "20   set buttons   0xff000000\n"
                              "30   end\n");
  const pid_t pid = start({"--plain", "--out", dir_ + "/out", sc});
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
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  const outcome o = finish(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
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
  EXPECT_LT(end, 20.0);
}

TEST_F(LightsimRun, SpeedOutsideOneToTwentyIsRefused) {
  for (const char* n : {"0", "21", "1.5", "x"}) {
    const outcome o = run({"--speed", n, "--check", dir_ + "/none.lsim"});
    EXPECT_EQ(o.exit_code, 2) << n;
    EXPECT_EQ(o.err, std::string("lightsim: --speed takes a whole number from 1 to 20, not '") + n + "'\n");
  }
  const std::string sc = file("ok.lsim", "0 set buttons 0xffffffff\n");
  EXPECT_EQ(run({"--speed", "20", "--check", sc}).exit_code, 0);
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
  const pid_t pid = start({"--plain", "--out", dir_ + "/out"});
  const outcome o = finish(pid);
  ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
  off_t total = 0;
  for (const char* name : {"timeline.svg", "timeline.png", "journal.csv", "trace.json", "logcat.txt"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/out/" + name).c_str(), &st), 0) << name;
    total += st.st_size;
  }
  EXPECT_LT(total, 1000000);
  check_trace_and_logcat(dir_ + "/out", o.out, pid);
}

// A scenario whose steps keep at least 1 s from every pass of the module's
// threads that writes (the watcher polls every 5 s, the alternator turns
// after 2 s and 1 s), so that delays cannot reorder the writes. At x10 each
// real delay shows ten times larger. With real-time scheduling the two runs'
// writes were mostly at most 0.04 s of scenario time apart (six tests at
// once, with or without two busy loops beside them), so 0.08 s still fails
// a write one 0.1 s step off; without it (a user with no real-time limit)
// the x10 run's delays are the machine's, and 0.25 s is what it gets. One
// write held up 8 ms by the load misses 0.08 s (seen once in about 40
// runs) and seldom twice in a row, where a fault in the fast run's timing
// misses it every time: a miss plays x10 once more, and only a second miss
// fails.
TEST_F(LightsimRun, TenTimesFasterWritesWhatRealTimeWrites) {
  if (emulation::active) {
    GTEST_SKIP() << "Debian's armhf libfaketime under qemu-arm scales pauses but not clock readings "
                    "(a 1 s nanosleep takes 0.1 s of real time and reads as 0.1 s), so x10 cannot be "
                    "compared with x1";
  }
  const std::string sc = file("ff.lsim",
                              "0.0   set     backlight      0xff808080\n"
                              "0.3   status  Charging\n"
                              "0.5   set     battery        0xff00ff00\n"  // watcher polls at 0.5, 5.5, 10.5
                              "2.5   status  Full\n"                        // the 5.5 poll turns green
                              "7.0   set     notifications  0xff00ff00  timed\n"  // turns at 7, 9, 10, 12
                              "11.0  set     notifications  0x00000000\n"
                              "12.5  end\n");
  rlimit rt{};
  ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &rt), 0);
  const bool real_time = geteuid() == 0 || rt.rlim_cur > 0;
  const int64_t tolerance_us = real_time ? 80000 : 250000;
  // One play at `speed` into `out`; its journal in `rows`.
  auto play = [&](int speed, const std::string& out, std::vector<journal_row>* rows) {
    SCOPED_TRACE(speed);
    const auto began = std::chrono::steady_clock::now();
    const pid_t pid = start({"--plain", "--speed", std::to_string(speed), "--out", out, sc});
    const outcome o = finish(pid);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
    check_trace_and_logcat(out, o.out, pid);
    *rows = read_journal(slurp(out + "/journal.csv"));
    if (speed == 10) {
      // Real-time scheduling for root or a user with a real-time priority
      // limit; any other user is told in the summary why it had none.
      EXPECT_NE(o.out.find(real_time
                               ? "speed       x10 (libfaketime, real-time scheduling)"
                               : "speed       x10 (libfaketime,\n              normal scheduling: "
                                 "real-time needs root or ulimit -r)"),
                std::string::npos)
          << o.out;
      EXPECT_GE(wall_s, 1.25);
      EXPECT_LT(wall_s, 12.5 / 2);
    } else {
      EXPECT_GE(wall_s, 12.5);
    }
  };
  std::vector<journal_row> x1;
  play(1, dir_ + "/x1", &x1);
  if (HasFatalFailure()) return;
  ASSERT_EQ(x1.size(), 17u);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const bool last = attempt == 2;
    std::vector<journal_row> x10;
    play(10, dir_ + "/x10-" + std::to_string(attempt), &x10);
    if (HasFatalFailure()) return;
    ASSERT_EQ(x10.size(), x1.size());
    int64_t widest_us = 0;
    size_t widest_row = 0;
    for (size_t i = 0; i < x1.size(); ++i) {
      const journal_row& a = x1[i];
      const journal_row& b = x10[i];
      EXPECT_EQ(b.attribute + " " + b.bytes + b.thread, a.attribute + " " + a.bytes + a.thread) << "row " << i;
      const int64_t apart_us = std::abs(micros_of(b.time) - micros_of(a.time));
      if (last) {
        EXPECT_LE(apart_us, tolerance_us) << "row " << i << ": " << a.time << " at x1, " << b.time << " at x10";
      }
      if (apart_us > widest_us) {
        widest_us = apart_us;
        widest_row = i;
      }
    }
    std::printf("x10 against x1, play %d: writes at most %.3f s apart in scenario time (row %zu)\n", attempt,
                static_cast<double>(widest_us) / 1e6, widest_row);
    if (widest_us <= tolerance_us) return;
  }
}

}  // namespace
