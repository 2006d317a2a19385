// What a test does when something it needs is missing here (root, /dev/fuse,
// strace): skipped with the reason when run by hand, failed on CI. Whatever
// this says, scripts/test.sh counts a skipped test as a failure.
#ifndef DREVIN_TESTS_SKIP_POLICY_H
#define DREVIN_TESTS_SKIP_POLICY_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

// CI set to anything but empty, "0" or "false".
inline bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace testsupport

// Ends the current function (a test body or SetUp) as skipped, or on CI as
// failed, with the reason.
#define DREVIN_SKIP_OR_FAIL(why)    \
  do {                              \
    if (::testsupport::on_ci()) {   \
      FAIL() << why;                \
    } else {                        \
      GTEST_SKIP() << why;          \
    }                               \
  } while (0)

#endif
