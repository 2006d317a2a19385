// Starting the sysfs bench from a GoogleTest test.
//
// The bench needs root, /dev/fuse and a single-threaded process. Where it
// cannot be made, a test is skipped with the reason, except on CI (see
// tests/support/skip_policy.h), where it fails so a broken runner is noticed.
//
//   TEST(Lights, Something) {
//     SANDBOX_BENCH_OR_SKIP(bench);  // std::unique_ptr<sandbox::bench> bench
//     ...
//   }
//
// In a fixture's SetUp(): `b_ = sandbox::bench_or_skip(); if (!b_) return;`
// (the body is then not run). Start it before the test creates any thread,
// and only once per process; ctest runs each test in its own process.
#ifndef DREVIN_SANDBOX_BENCH_FOR_TESTS_H
#define DREVIN_SANDBOX_BENCH_FOR_TESTS_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "skip_policy.h"
#include "sysfs_bench.h"

namespace sandbox {

namespace detail {
inline std::unique_ptr<bench> report_if_null(std::unique_ptr<bench> b, const std::string& why) {
  if (!b) [&] { DREVIN_SKIP_OR_FAIL("the sysfs bench could not be started: " << why); }();
  return b;
}
}  // namespace detail

inline std::unique_ptr<bench> bench_or_skip() {
  std::string why;
  auto b = bench::start(&why);
  return detail::report_if_null(std::move(b), why);
}

// With a journal of `journal_capacity` events.
inline std::unique_ptr<bench> bench_or_skip(size_t journal_capacity) {
  std::string why;
  auto b = bench::start(&why, journal_capacity);
  return detail::report_if_null(std::move(b), why);
}

}  // namespace sandbox

#define SANDBOX_BENCH_OR_SKIP(name)                          \
  std::unique_ptr<::sandbox::bench> name = ::sandbox::bench_or_skip(); \
  if (!name) return

#endif
