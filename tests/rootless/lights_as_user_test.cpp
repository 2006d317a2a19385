// The lights suite without privileges (unprivileged_run.h): every one of its
// tests, each in a process of its own as ctest runs them (the module's state
// is process-wide), four at a time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "emulation.h"
#include "lights_suite.h"
#include "unprivileged_run.h"

namespace {

constexpr size_t side_by_side = 4;

// A test's output within this test's: ctest takes gtest's skip marker
// anywhere in the output for a skip of this test.
std::string quoted(std::string text) {
  for (size_t at; (at = text.find("[  SKIPPED ]")) != std::string::npos;) text.replace(at, 12, "[  skipped ]");
  return text;
}

TEST(LightsAsUser, EveryLightsTestPasses) {
  if (emulation::active()) {
    GTEST_SKIP() << "an emulated program has the emulator's thread beside its own, and the kernel "
                    "makes a user namespace only for a process with one thread, so the bench "
                    "without root is refused there";
  }
  const std::vector<std::string> names = rootless::lights_test_names();
  ASSERT_GE(names.size(), 30u) << "the lights suite lists too few tests";
  rootless::workspace ws;
  ASSERT_FALSE(ws.home().empty()) << "no scratch folder";
  std::map<pid_t, std::string> running;  // pid to run, "lights-<index>"
  std::vector<std::string> failed;
  size_t passed = 0;
  const auto collect = [&] {
    std::string run;
    const rootless::outcome o = ws.finish_any(&running, &run);
    const std::string& name = names.at(std::stoul(run.substr(run.find('-') + 1)));
    const bool ok = o.exit_code == 0 && o.out.find("[  PASSED  ] 1 test.") != std::string::npos &&
                    o.out.find("[  SKIPPED ]") == std::string::npos;
    if (ok) {
      ++passed;
    } else {
      failed.push_back(name);
      ADD_FAILURE() << name << " exited " << o.exit_code << "\n" << quoted(o.out + o.err);
    }
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (running.size() == side_by_side) collect();
    const std::string run = "lights-" + std::to_string(i);
    running[ws.start_unprivileged(rootless::lights_test(names[i]), run)] = run;
  }
  while (!running.empty()) collect();
  EXPECT_EQ(passed, names.size());
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, the first " << failed.front();
}

}  // namespace
