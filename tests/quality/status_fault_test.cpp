// A battery status file that is missing, unreadable or empty reads as length
// 0: the check treats it as one more status, leaves nothing open, logs
// nothing, and acts again on each change seen by the following checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "journal_view.h"
#include "lights_fixture.h"
#include "process_resources.h"

namespace {

using namespace std::chrono_literals;
using sandbox::attr;
using sandbox::fault;
using calls = std::vector<std::string>;

struct status_fault {
  const char* name;
  fault f;
  const char* text;  // the status text while the fault is set
  calls status_calls;  // what one check makes of it
};

const calls amber_on = {quality::open_call(attr::amber_brightness),
                        quality::write_call(attr::amber_brightness, "1\n", 2),
                        quality::open_call(attr::green_brightness),
                        quality::write_call(attr::green_brightness, "0\n", 2)};
const calls green_on = {quality::open_call(attr::amber_brightness),
                        quality::write_call(attr::amber_brightness, "0\n", 2),
                        quality::open_call(attr::green_brightness),
                        quality::write_call(attr::green_brightness, "1\n", 2)};

calls concat(std::initializer_list<calls> parts) {
  calls out;
  for (const calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

calls status_read(const std::string& text) {
  return {quality::open_call(attr::battery_status),
          quality::read_call(text, static_cast<int>(text.size()))};
}

void PrintTo(const status_fault& p, std::ostream* out) { *out << p.name; }

class StatusFaults : public testsupport::lights_test,
                     public ::testing::WithParamInterface<status_fault> {
 protected:
  // A steady green battery request; returns the calls this thread made.
  calls battery_green(light_device_t* battery) {
    const size_t from = mark();
    EXPECT_EQ(set(battery, 0x0000FF00), 0);
    EXPECT_TRUE(quality::wait_for_releases(bench(), 2s));
    // A watcher's check may hold the status file open for a moment.
    EXPECT_TRUE(quality::wait_for_resources(fd_baseline_, 1 << 30, 2s))
        << quality::open_descriptors() << " descriptors, baseline " << fd_baseline_;
    return quality::calls_of(bench().events(from), gettid());
  }

  // `c` as the bench journals them (the board sees no opens).
  calls seen(const calls& c) { return quality::as_journalled(bench(), c); }

  int fd_baseline_ = 0;
};

bool status_use_by_other_thread(const std::vector<sandbox::event>& events) {
  for (const auto& e : events) {
    if (e.which == attr::battery_status && e.what == sandbox::op::read && e.tid != gettid()) return true;
  }
  return false;
}

TEST_P(StatusFaults, ReadAsLengthZeroWithNothingLeftOpen) {
  const status_fault& p = GetParam();
  fd_baseline_ = quality::open_descriptors();
  light_device_t* battery = open_light("battery");
  light_device_t* backlight = open_light("backlight");

  // Charging, first seen: amber from the check and from the override, and a
  // watcher whose first check comes at the same moment; it then pauses 5 s
  // and 1 ns, and every later watcher is superseded while it waits for that
  // one to leave. The clock stands still from here on, so no watcher checks
  // during the requests below.
  bench().set_status("Charging\n");
  const size_t from = mark();
  const int64_t asked = now();
  EXPECT_EQ(battery_green(battery), seen(concat({status_read("Charging\n"), amber_on, amber_on})));
  const sandbox::event check = first_thread_event(sandbox::op::read, from, 0ms);
  ASSERT_NE(check.tid, 0) << "no watcher checked the status at once";
  EXPECT_EQ(check.which, attr::battery_status);
  EXPECT_EQ(check.mono_ns, asked);
  ASSERT_TRUE(testsupport::wait_for_pause(check.tid, 5s + 1ns, 0ms))
      << "the watcher is not in its 5 s and 1 ns pause once it has checked";
  ASSERT_TRUE(quality::wait_for_releases(bench(), 2s));
  const size_t watcher_checked = mark();

  // The faulty status is new (length 0 after 9): nothing written for it, the
  // check asks for the charging indication, so the green comes out amber.
  bench().set_status(p.text);
  bench().set_fault(attr::battery_status, p.f);
  EXPECT_EQ(battery_green(battery), seen(concat({p.status_calls, amber_on})));

  // Charging again, then full: each change is acted on by the next check.
  bench().clear_faults();
  bench().set_status("Charging\n");
  EXPECT_EQ(battery_green(battery), seen(concat({status_read("Charging\n"), amber_on, amber_on})));
  bench().set_status("Full\n");
  EXPECT_EQ(battery_green(battery), seen(concat({status_read("Full\n"), green_on, green_on})));

  EXPECT_FALSE(status_use_by_other_thread(bench().events(watcher_checked)))
      << "a watcher checked during the sequence; the calls above may be off";
  // The three requests that found the battery charging each log a watcher's
  // start; nothing else is logged, by the checks or by anyone.
  std::vector<std::string> logged;
  for (const auto& line : testsupport::log_lines()) {
    logged.push_back(std::to_string(line.priority) + " " + line.tag + ": " + line.message);
  }
  EXPECT_EQ(logged, std::vector<std::string>(3, "4 lights: start_battery_thread: start thread"));

  // The status check has its own open: its failures leave the once-only
  // warning of the attribute writer for the first LED open failure. (The
  // board cannot hide a node.)
  if (bench().what() == sandbox::bench::kind::fuse) {
    bench().set_fault(attr::lcd_brightness, fault{fault::missing, 0, 0});
    EXPECT_EQ(set(backlight, 0x00FFFFFF), -ENOENT);
    EXPECT_EQ(testsupport::count_log(
                  "lights", "write_int failed to open /sys/class/leds/lcd-backlight/brightness\n"),
              1u);
  }
  EXPECT_EQ(quality::discipline_breaks(bench()), calls{});
}

const status_fault status_faults[] = {
    {"Missing", {fault::missing, 0, 0}, "Charging\n", {quality::open_call(attr::battery_status, -ENOENT)}},
    {"OpenEACCES", {fault::open_error, EACCES, 0}, "Charging\n",
     {quality::open_call(attr::battery_status, -EACCES)}},
    {"OpenENXIO", {fault::open_error, ENXIO, 0}, "Charging\n",
     {quality::open_call(attr::battery_status, -ENXIO)}},
    {"ReadEIO", {fault::read_error, EIO, 0}, "Charging\n",
     {quality::open_call(attr::battery_status), quality::read_call("", -EIO)}},
    {"Empty", {}, "", status_read("")},
};

std::string fault_name(const ::testing::TestParamInfo<status_fault>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Status, StatusFaults, ::testing::ValuesIn(status_faults), fault_name);

}  // namespace
