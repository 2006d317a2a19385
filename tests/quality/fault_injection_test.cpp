// Attribute files that fail: every failure is returned or swallowed as the
// module must, only the first open failure in the module's life is logged,
// nothing is retried and nothing is left open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "journal_view.h"
#include "lights_fixture.h"
#include "process_resources.h"

namespace {

using namespace std::chrono_literals;
using sandbox::attr;
using sandbox::fault;
using testsupport::lights_test;
using calls = std::vector<std::string>;

// One request made while one attribute fails.
struct request {
  const char* light;
  uint32_t color;
  int mode;
  attr failing;
  bool returns_failure;  // backlight and buttons pass write_int's result back
  const char* written;   // what the request writes to the failing attribute
  bool has_other;        // a second write, made whatever the first did
  attr other;
  const char* other_written;

  // The calls that follow the failing attribute's own.
  calls other_calls() const {
    if (!has_other) return {};
    return {quality::open_call(other), quality::write_call(other, other_written, 2)};
  }
};

// Each request's failing attribute is its first (or only) write.
const request requests[] = {
    {"backlight", 0x00FFFFFF, 0, attr::lcd_brightness, true, "255\n", false, {}, nullptr},
    {"buttons", 0x00000001, 0, attr::button_brightness, true, "255\n", false, {}, nullptr},
    {"notifications", 0xFF00FF00, 1, attr::green_blink, false, "3\n", true,
     attr::amber_brightness, "0\n"},
    {"notifications", 0x00FF0000, 0, attr::amber_brightness, false, "1\n", true,
     attr::green_brightness, "0\n"},
};

class FaultInjection : public lights_test {
 protected:
  void SetUp() override {
    lights_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fd_baseline_ = quality::open_descriptors();
    for (const request& r : requests) devices_.push_back(open_light(r.light));
  }

  // Runs request `i` with its attribute failing as `f`; returns the calls the
  // test thread made for it.
  calls run(size_t i, fault f, int* result) {
    const request& r = requests[i];
    bench().clear_faults();
    bench().set_fault(r.failing, f);
    const size_t from = mark();
    *result = set(devices_[i], r.color, r.mode);
    bench().clear_faults();
    EXPECT_TRUE(quality::wait_for_releases(bench(), 2s)) << r.light;
    // A watcher's check may hold the status file open for a moment.
    EXPECT_TRUE(quality::wait_for_resources(fd_baseline_, 1 << 30, 2s))
        << r.light << ": " << quality::open_descriptors() << " descriptors, baseline " << fd_baseline_;
    return quality::calls_of(bench().events(from), gettid());
  }

  int fd_baseline_ = 0;
  std::vector<light_device_t*> devices_;
};

// ENOENT (the file is missing), EACCES and ENXIO at open, on every kind of
// attribute: one open and nothing else for the failing write, the request's
// other write still made, and one log line in the module's whole life.
TEST_F(FaultInjection, OpenFailuresAreReturnedOnceLoggedAndNeverRetried) {
  const fault faults[] = {{fault::missing, 0, 0}, {fault::open_error, EACCES, 0},
                          {fault::open_error, ENXIO, 0}};
  const int errs[] = {ENOENT, EACCES, ENXIO};
  std::string first_path;
  for (size_t k = 0; k < std::size(faults); ++k) {
    for (size_t i = 0; i < std::size(requests); ++i) {
      const request& r = requests[i];
      SCOPED_TRACE(std::string(r.light) + " with " + sandbox::attr_name(r.failing) +
                   " failing to open with errno " + std::to_string(errs[k]));
      if (first_path.empty()) first_path = sandbox::attr_path(r.failing);
      const std::string before = bench().value(r.failing);
      int result = 1;
      const calls made = run(i, faults[k], &result);
      EXPECT_EQ(result, r.returns_failure ? -errs[k] : 0);
      calls expected = {quality::open_call(r.failing, -errs[k])};
      for (const auto& c : r.other_calls()) expected.push_back(c);
      EXPECT_EQ(made, quality::as_journalled(bench(), expected));
      EXPECT_EQ(bench().value(r.failing), before);
    }
  }

  const auto lines = testsupport::log_lines();
  ASSERT_EQ(lines.size(), 1u) << "only the first open failure of the module's life is logged";
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "lights");
  EXPECT_EQ(lines[0].message, "write_int failed to open " + first_path + "\n");
  EXPECT_EQ(quality::discipline_breaks(bench()), calls{});
}

// EIO, ENOSPC and EINTR from write, and writes that take 0, 1 or 3 bytes:
// one write per request, never a second attempt at the rest, nothing logged.
TEST_F(FaultInjection, WriteFailuresAndShortWritesAreNeverRetriedNorLogged) {
  const fault faults[] = {{fault::write_error, EIO, 0},  {fault::write_error, ENOSPC, 0},
                          {fault::write_error, EINTR, 0}, {fault::short_write, 0, 0},
                          {fault::short_write, 0, 1},     {fault::short_write, 0, 3}};
  for (const fault& f : faults) {
    for (size_t i = 0; i < std::size(requests); ++i) {
      const request& r = requests[i];
      const bool failed = f.what == fault::write_error;
      SCOPED_TRACE(std::string(r.light) + " writing " + sandbox::attr_name(r.failing) +
                   (failed ? " fails with errno " + std::to_string(f.err)
                           : " takes " + std::to_string(f.accept) + " bytes"));
      const std::string before = bench().value(r.failing);
      const std::string text = r.written;
      int result = 1;
      const calls made = run(i, f, &result);
      EXPECT_EQ(result, failed && r.returns_failure ? -f.err : 0);

      const int outcome = failed ? -f.err : static_cast<int>(std::min<size_t>(f.accept, text.size()));
      calls expected = {quality::open_call(r.failing), quality::write_call(r.failing, text, outcome)};
      for (const auto& c : r.other_calls()) expected.push_back(c);
      EXPECT_EQ(made, quality::as_journalled(bench(), expected));
      // A failed write leaves the attribute alone; a short one keeps what it took.
      const std::string now = bench().value(r.failing);
      if (failed || f.accept == 0) {
        EXPECT_EQ(now, before);
      } else {
        EXPECT_EQ(now, text.substr(0, f.accept));
      }
    }
  }
  for (const auto& line : testsupport::log_lines()) {
    ADD_FAILURE() << "write failures are never logged, yet: " << line.message;
  }
  EXPECT_EQ(quality::discipline_breaks(bench()), calls{});
}

}  // namespace
