// Starting the sysfs bench from a GoogleTest test.
//
// The bench needs a single-threaded process, a /dev/fuse it may open, and
// root or a user namespace the kernel allows this user. Where it cannot be
// made, the test fails with the bench's one sentence saying what is missing:
// a test that could not look at the module has not passed.
//
//   TEST(Lights, Something) {
//     SANDBOX_BENCH_OR_FAIL(bench);  // std::unique_ptr<sandbox::bench> bench
//     ...
//   }
//
// In a fixture's SetUp(): `b_ = sandbox::bench_or_fail(); if (!b_) return;`
// (the body is then not run). Start it before the test creates any thread,
// and only once per process; ctest runs each test in its own process.
#ifndef DREVIN_SANDBOX_BENCH_FOR_TESTS_H
#define DREVIN_SANDBOX_BENCH_FOR_TESTS_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sysfs_bench.h"

namespace sandbox {

namespace detail {
inline std::unique_ptr<bench> report_if_null(std::unique_ptr<bench> b, const std::string& why) {
  if (!b) ADD_FAILURE() << "the sysfs bench could not be started: " << why;
  return b;
}
}  // namespace detail

inline std::unique_ptr<bench> bench_or_fail() {
  std::string why;
  auto b = bench::start(&why);
  return detail::report_if_null(std::move(b), why);
}

// With a journal of `journal_capacity` events.
inline std::unique_ptr<bench> bench_or_fail(size_t journal_capacity) {
  std::string why;
  auto b = bench::start(&why, journal_capacity);
  return detail::report_if_null(std::move(b), why);
}

}  // namespace sandbox

#define SANDBOX_BENCH_OR_FAIL(name)                          \
  std::unique_ptr<::sandbox::bench> name = ::sandbox::bench_or_fail(); \
  if (!name) return

#endif
