// The journal as the picture, the CSV, the summary, the trace and the logcat
// text present it, from made-up journals: lanes, LEDs as seen, thread names,
// CSV rows, counts, trace events, log lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "csv_journal.h"
#include "logcat_text.h"
#include "run_summary.h"
#include "scenario_parser.h"
#include "svg_timeline.h"
#include "timeline.h"
#include "trace_json.h"
#include "trace_reading.h"

namespace {

using lightsim::led_mode;
using lightsim::run_record;
// Short names for the thread kinds that started() records.
constexpr auto watcher = lightsim::started_thread::kind::watcher;
constexpr auto alternator = lightsim::started_thread::kind::alternator;
using sandbox::attr;
using sandbox::op;

constexpr int64_t t0 = 5000000000;  // the record's start, in monotonic ns
// The tid stored as caller_tid; writes and log lines carrying it are labelled "caller".
constexpr pid_t caller = 100;

// Builds a run_record by hand; each helper appends events with seq equal to their position in
// rec.events, starting at 0, and converts millisecond offsets from t0 to monotonic ns.
class MadeUpRun : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.start_ns = t0;
    // A 10 s record, so the last segments end at 10.0 s.
    rec.end_ns = t0 + 10000000000;  // 10 s
    rec.caller_tid = caller;
    // The initial status keeps its line feed here; the timeline shows it without the line feed.
    rec.initial_status = "Discharging\n";
  }
  void add(op what, attr which, int64_t ms, pid_t tid, const std::string& bytes, int result) {
    sandbox::event e;
    e.seq = rec.events.size();
    e.what = what;
    e.which = which;
    e.mono_ns = t0 + ms * 1000000;
    e.tid = tid;
    e.bytes = bytes;
    e.result = result;
    rec.events.push_back(e);
  }
  // A write as write_int makes it: open, write, release.
  void write(attr which, int64_t ms, pid_t tid, const std::string& bytes, int result = -1) {
    add(op::open, which, ms, tid, "", 0);
    add(op::write, which, ms, tid, bytes, result == -1 ? static_cast<int>(bytes.size()) : result);
    add(op::release, which, ms, 0, "", 0);
  }
  void status_read(int64_t ms, pid_t tid, const std::string& text) {
    add(op::open, attr::battery_status, ms, tid, "", 0);
    add(op::read, attr::battery_status, ms, tid, text, static_cast<int>(text.size()));
    add(op::release, attr::battery_status, ms, 0, "", 0);
  }
  lightsim::scenario scenario(const char* text) {
    auto r = lightsim::parse_scenario(text, "made-up");
    EXPECT_TRUE(r.ok()) << r.error.message();
    return *r.value;
  }
  // Each started thread is recorded with its kind, its tid, the caller as the starter, and its
  // start time in ns.
  void started(lightsim::started_thread::kind what, pid_t tid, int64_t ms) {
    rec.threads.push_back({what, tid, caller, t0 + ms * 1000000});
  }
  // If the lane is missing, the failure is recorded and the first lane is returned so the test can
  // go on.
  const lightsim::attribute_lane& lane(const lightsim::timeline& t, attr a) {
    for (const auto& l : t.lanes)
      if (l.which == a) return l;
    ADD_FAILURE() << "no lane for " << sandbox::attr_name(a);
    return t.lanes.front();
  }

  run_record rec;
};

TEST_F(MadeUpRun, LanesChangeOnlyWhenAValueChanges) {
  write(attr::amber_brightness, 1000, caller, "1\n");
  // A repeated value from another thread extends the current segment but still counts in writes.
  write(attr::amber_brightness, 1500, 201, "1\n");  // repeat: same segment, one more tick
  write(attr::amber_brightness, 3000, 201, "0\n");
  // A refused write goes into failed at 4.0 s and changes neither the segments nor the writes
  // count, which stays at the three accepted writes.
  write(attr::amber_brightness, 4000, 201, "1\n", -5);       // refused: no change
  write(attr::lcd_brightness, 2000, caller, "128\n");
  const auto t = lightsim::build_timeline(scenario("0 status Full\n10 end\n"), rec);

  const auto& amber = lane(t, attr::amber_brightness);
  // The segments are 0 from 0 to 1.0 s, then 1 from 1.0 to 3.0 s, then 0 from 3.0 to 10.0 s.
  ASSERT_EQ(amber.segments.size(), 3u);
  EXPECT_DOUBLE_EQ(amber.segments[0].to_s, 1.0);
  EXPECT_EQ(amber.segments[1].value, 1);
  EXPECT_DOUBLE_EQ(amber.segments[1].from_s, 1.0);
  EXPECT_DOUBLE_EQ(amber.segments[1].to_s, 3.0);
  EXPECT_EQ(amber.segments[2].value, 0);
  EXPECT_DOUBLE_EQ(amber.segments[2].to_s, 10.0);
  EXPECT_EQ(amber.writes.size(), 3u);
  EXPECT_EQ(amber.failed, (std::vector<double>{4.0}));

  const auto& lcd = lane(t, attr::lcd_brightness);
  ASSERT_EQ(lcd.segments.size(), 2u);
  EXPECT_EQ(lcd.segments[1].value, 128);
  // A lane that is never written gets one segment covering the whole run.
  EXPECT_EQ(lane(t, attr::green_blink).segments.size(), 1u);  // never written: 0 throughout
}

// Brightness 0 also ends blinking; the last write to an LED decides.
TEST_F(MadeUpRun, LedsAsSeenFollowTheLastWriteToEitherAttribute) {
  write(attr::green_blink, 1000, caller, "3\n");
  write(attr::amber_brightness, 1000, caller, "0\n");
  write(attr::green_brightness, 2000, caller, "0\n");
  write(attr::green_brightness, 3000, caller, "1\n");
  write(attr::amber_blink, 4000, caller, "2\n");
  const auto t = lightsim::build_timeline(scenario("0 status Full\n"), rec);
  // Going by the writes below, leds[1] is green and leds[0] is amber.
  const auto& green = t.leds[1].segments;
  // Green is off before 1 s, blinking (3) from 1 s, off from 2 s after brightness 0, and steady
  // from 3 s.
  ASSERT_EQ(green.size(), 4u);
  EXPECT_EQ(green[1].look.mode, led_mode::blinking);
  EXPECT_EQ(green[1].look.blink_code, 3);
  EXPECT_DOUBLE_EQ(green[1].from_s, 1.0);
  EXPECT_EQ(green[2].look.mode, led_mode::off);
  EXPECT_EQ(green[3].look.mode, led_mode::steady);
  const auto& amber = t.leds[0].segments;
  // Amber's brightness-0 write at 1 s leaves it off, as it already was, so only the blink at 4 s
  // adds a segment.
  ASSERT_EQ(amber.size(), 2u);
  EXPECT_EQ(amber[1].look.mode, led_mode::blinking);
  EXPECT_EQ(amber[1].look.blink_code, 2);
}

TEST_F(MadeUpRun, StatusSpansStepsAndReads) {
  status_read(6500, 301, "Charging\n");
  lightsim::applied_step a;
  a.index = 0;
  // Step 0 is applied at 5 s, and step 1 at 7 s returns -22.
  a.mono_ns = t0 + 5000000000;
  rec.applied.push_back(a);
  a.index = 1;
  a.mono_ns = t0 + 7000000000;
  a.result = -22;
  rec.applied.push_back(a);
  const auto t = lightsim::build_timeline(
      scenario("5 status Charging\n7 set battery 0xff00ff00\n10 end\n"), rec);
  // The status shows "Discharging" until the step at 5 s, then "Charging" until 10 s, without line
  // feeds; the read at 6.5 s is listed separately.
  ASSERT_EQ(t.status.size(), 2u);
  EXPECT_EQ(t.status[0].text, "Discharging");
  EXPECT_DOUBLE_EQ(t.status[0].to_s, 5.0);
  EXPECT_EQ(t.status[1].text, "Charging");
  EXPECT_DOUBLE_EQ(t.status[1].to_s, 10.0);
  EXPECT_EQ(t.status_reads, (std::vector<double>{6.5}));
  ASSERT_EQ(t.requests.size(), 2u);
  // Requests cover both steps and are numbered from 1, with the text from describe and the
  // returned result.
  EXPECT_EQ(t.requests[1].number, 2);
  EXPECT_EQ(t.requests[1].text, "set battery 0xff00ff00");
  EXPECT_EQ(t.requests[1].result, -22);
}

TEST_F(MadeUpRun, SvgCarriesEverySegmentAndRequest) {
  write(attr::green_blink, 2500, caller, "3\n");
  lightsim::applied_step a;
  a.mono_ns = t0 + 2500000000;
  rec.applied.push_back(a);
  // A log entry holds its time, priority, tag, text and tid; priority 6 is counted and shown as
  // error elsewhere.
  rec.log.push_back({t0 + 1000000000, 6, "lights", "write_int failed to open <x>\n", caller});
  const auto svg = lightsim::render_svg(
      lightsim::build_timeline(scenario("2.5 set notifications 0xff00ff00 timed\n"), rec));
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
  // Segment times are written with three decimals.
  EXPECT_NE(svg.find("class=\"seg\" data-attr=\"green/blink\" data-from=\"0.000\" "
                     "data-to=\"2.500\" data-value=\"0\""),
            std::string::npos);
  EXPECT_NE(svg.find("class=\"seg\" data-attr=\"green/blink\" data-from=\"2.500\" "
                     "data-to=\"10.000\" data-value=\"3\""),
            std::string::npos);
  EXPECT_NE(svg.find("data-led=\"green\" data-from=\"2.500\" data-to=\"10.000\" "
                     "data-look=\"blinking (3)\""),
            std::string::npos);
  EXPECT_NE(svg.find("class=\"request\" data-number=\"1\" data-at=\"2.500\" "
                     "data-text=\"set notifications 0xff00ff00 timed\""),
            std::string::npos);
  // Log text is escaped, and its line feed dropped.
  EXPECT_NE(svg.find("lights: write_int failed to open &lt;x&gt;</title>"), std::string::npos);
  // The raw angle brackets never reach the SVG.
  EXPECT_EQ(svg.find("<x>"), std::string::npos);
}

// Threads are numbered by kind in the order they were created, not in the
// order they first touch a file.
TEST_F(MadeUpRun, CsvListsWritesInOrderWithTheirThreads) {
  // 302 starts before 301, so it is watcher #1 and 301 is watcher #2, even though 301 touches a
  // file first.
  started(alternator, 303, 0);  // never touches a file
  started(watcher, 302, 500);
  started(watcher, 301, 900);
  write(attr::amber_brightness, 1000, caller, "1\n");
  status_read(1001, 301, "Charging\n");
  write(attr::green_brightness, 1500, 301, "1\n");
  write(attr::green_brightness, 2000, 302, "0\n", -5);
  // These bytes hold a quote, a backslash and a control byte, and no line feed.
  write(attr::lcd_brightness, 2500, caller, "1\"\\\x01");
  // Only write events get rows, with seq 1, 7, 10 and 13: opens, releases and the status read are
  // skipped, while the refused write keeps its -5; in the bytes field quotes are doubled, a
  // backslash becomes two, and \n and \x01 are spelled out.
  EXPECT_EQ(lightsim::journal_csv(rec),
            "seq,time_s,attribute,path,value,bytes,result,thread,tid\n"
            "1,1.000000,amber/brightness,/sys/class/leds/amber/brightness,1,\"1\\n\",2,caller,100\n"
            "7,1.500000,green/brightness,/sys/class/leds/green/brightness,1,\"1\\n\",2,watcher #2,301\n"
            "10,2.000000,green/brightness,/sys/class/leds/green/brightness,0,\"0\\n\",-5,"
            "watcher #1,302\n"
            "13,2.500000,lcd-backlight/brightness,/sys/class/leds/lcd-backlight/brightness,1,"
            "\"1\"\"\\\\\\x01\",4,caller,100\n");
}

TEST_F(MadeUpRun, SummaryCountsByAttributeAndThreadAndTellsTheEndState) {
  started(watcher, 301, 900);
  started(alternator, 302, 1800);
  started(watcher, 303, 1900);  // stopped while it waited: no file, one log line
  write(attr::lcd_brightness, 100, caller, "200\n");
  write(attr::green_blink, 200, caller, "3\n");
  write(attr::amber_brightness, 200, caller, "0\n");
  status_read(1000, 301, "Charging\n");
  write(attr::green_brightness, 1500, 301, "1\n");
  write(attr::amber_brightness, 2000, 302, "1\n", -5);  // refused: amber stays off
  lightsim::applied_step a;
  a.index = 0;
  // Step 0 is the status step; step 1, the set, returned -22.
  rec.applied.push_back(a);
  a.index = 1;
  a.result = -22;
  rec.applied.push_back(a);
  rec.log.push_back({t0, 6, "lights", "write_int failed to open x\n", caller});
  rec.log.push_back({t0, 4, "lights", "start_battery_thread: start thread", caller});
  const std::string s = lightsim::run_summary(
      scenario("0 status Full\n1 set battery 0xff00ff00\n4 end\n"), rec);
  // The record spans 10 s against a scenario of 4 s; there is one set_light call, which failed,
  // and one status change.
  EXPECT_NE(s.find("played      10.0 s of 4.0 s\n"
                   "  requests    1 set_light calls, 1 returned an error; 1 status changes\n"),
            std::string::npos)
      << s;
  // Accepted are the lcd, green blink, amber 0 and green brightness writes; the amber write with
  // -5 is refused.
  EXPECT_NE(s.find("writes      4 accepted, 1 refused\n"), std::string::npos) << s;
  EXPECT_NE(s.find("lcd-backlight/brightness 1, button-backlight/brightness 0,"), std::string::npos) << s;
  EXPECT_NE(s.find("amber/brightness 1,"), std::string::npos) << s;
  // Threads are listed in start order; refused writes count toward their thread, and a thread with
  // no file access still appears with 0 writes.
  EXPECT_NE(s.find("caller 3 writes, watcher #1 1 write and 1 status read,\n"
                   "              alternator #1 1 write, watcher #2 0 writes\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("log         2 lines, 1 at error priority\n"), std::string::npos) << s;
  // Amber stays off because its later write was refused; green is steady because brightness 1 was
  // its last write; buttons were never written; the status comes from the scenario step.
  EXPECT_NE(s.find("at the end  amber off, green steady, buttons 0, LCD 200, status \"Full\"\n"),
            std::string::npos)
      << s;
}

// What a real run seldom shows: a refused write, bytes that are not text, a
// started thread that only logs, a thread the record does not know, a time
// on a half microsecond, a late step.
TEST_F(MadeUpRun, TraceKeepsOddEventsAsTheJournalHasThem) {
  rec.pid = 99;
  started(alternator, 301, 1400);
  started(watcher, 303, 8000);
  write(attr::amber_brightness, 1500, 301, "1\n");
  write(attr::amber_brightness, 2000, 302, "0\n", -5);  // refused: the counter stays at 1
  write(attr::green_blink, 2500, caller, std::string("3\"\\\x01\xff", 5));
  // Adds 1.5 µs to the write event of the last write, so 2500001.5 µs rounds to 2500002.
  rec.events[rec.events.size() - 2].mono_ns += 1500;  // rounds up, in the CSV as in the trace
  rec.log.push_back({t0 + 9000000000, 4, "lights", "battery_level_check: done with thread\n", 303});
  // The two times differ by 250000 ns, which the trace reports as late_us 250.
  rec.applied.push_back({0, t0 + 1000000000, t0 + 1000250000, 0});
  const auto t = trace_reading::read_trace(lightsim::trace_json(scenario("1 set backlight 0xffc8c8c8\n"), rec));

  EXPECT_EQ(t.thread_names.at(301), "alternator #1");
  // A tid missing from rec.threads is named by its number.
  EXPECT_EQ(t.thread_names.at(302), "thread 302");
  EXPECT_EQ(t.thread_names.at(303), "watcher #1");
  const auto& starts = t.instants.at("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["tid"], 303);
  // Trace timestamps are in µs from the record start: 8 s becomes 8000000.
  EXPECT_EQ(starts[1]["ts"], 8000000);
  EXPECT_EQ(starts[1]["name"], "started by caller");
  EXPECT_EQ(starts[1]["args"]["body"], "battery_level_check");
  const auto& writes = t.instants.at("write");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1]["args"]["result"], -5);
  EXPECT_EQ(writes[2]["args"]["bytes"], "3\"\\\x01\xc3\xbf");  // each byte as the code point of its number
  EXPECT_EQ(writes[2]["ts"], 2500002);
  EXPECT_NE(lightsim::journal_csv(rec).find("\n7,2.500002,green/blink,"), std::string::npos);
  // The refused write leaves amber brightness at 1.
  EXPECT_EQ(t.last_value.at("amber brightness"), 1);
  EXPECT_EQ(t.last_value.at("green blink"), 3);
  const auto& logs = t.instants.at("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["args"], (trace_reading::json{
                                 {"priority", "I"}, {"tag", "lights"}, {"text", "battery_level_check: done with thread"}}));
  const auto& steps = t.instants.at("step");
  ASSERT_EQ(steps.size(), 1u);
  // Step names are "#", the 1-based number, and the describe text.
  EXPECT_EQ(steps[0]["name"], "#1 set backlight 0xffc8c8c8");
  EXPECT_EQ(steps[0]["ts"], 1000250);
  EXPECT_EQ(steps[0]["args"]["late_us"], 250);
}

TEST_F(MadeUpRun, LogcatLinesAreThreadtimeWithTheRealIdsInOrder) {
  // Fixing TZ makes the local-time formatting the same on any machine.
  setenv("TZ", "UTC", 1);
  tzset();
  rec.pid = 4242;
  // Each line's time is this wall-clock start plus its offset from start_ns, so 1.5 s later, .678
  // becomes 07.178.
  rec.start_wall_ns = int64_t{1704164645} * 1000000000 + 678000000;  // 2024-01-02 03:04:05.678
  rec.log.push_back({t0, 4, "lights", "start_battery_thread: start thread", caller});
  rec.log.push_back({t0 + 1500000000, 6, "lights", "write_int failed to open /x\n", 12345});
  // Threadtime layout: date, time, pid and tid right-aligned, priority letter, padded tag; a
  // trailing line feed in the text is not doubled.
  EXPECT_EQ(lightsim::logcat_text(rec),
            "01-02 03:04:05.678  4242   100 I lights  : start_battery_thread: start thread\n"
            "01-02 03:04:07.178  4242 12345 E lights  : write_int failed to open /x\n");
}

}  // namespace
