// Without root, where the machine lacks what the bench then needs, lightsim
// exits 3 and a lights test fails, each with one sentence saying what is
// missing and how to get it: nothing is played or passed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulation.h"
#include "lights_suite.h"
#include "unprivileged_run.h"

namespace {

using rootless::outcome;
using rootless::setting;

const std::string no_fuse =
    "/dev/fuse is not open to this user, and the bench serves the attribute files through it: run "
    "as root, or make /dev/fuse readable and writable by everyone (chmod 0666 /dev/fuse, as "
    "Debian's fuse3 ships it)";
const std::string no_user_namespace =
    "the kernel refuses this user a user namespace, which a private mount namespace needs without "
    "root: run as root, or allow unprivileged user namespaces (sysctl user.max_user_namespaces "
    "above 0, kernel.unprivileged_userns_clone=1 where that setting exists, and not from inside a "
    "chroot)";

// lightsim's exit status and line, and a lights test's failure, in `s`.
void expect_refused(const setting& s, const std::string& sentence) {
  rootless::workspace ws;
  ASSERT_FALSE(ws.home().empty()) << "no scratch folder";
  std::vector<std::string> sim = emulation::command(LIGHTSIM_EXE);
  sim.insert(sim.end(), {"--plain", "--out", ws.home() + "/out"});
  const pid_t sim_pid = ws.start_unprivileged(sim, "lightsim", s);
  // A test of a light, which needs the bench (the module's interface tests do not).
  std::string light_test;
  for (const std::string& name : rootless::lights_test_names())
    if (light_test.empty() && name.rfind("SimpleLights.", 0) == 0) light_test = name;
  ASSERT_FALSE(light_test.empty()) << "the lights suite lists no SimpleLights test";
  const pid_t test_pid = ws.start_unprivileged(rootless::lights_test(light_test), "lights", s);

  const outcome o = ws.finish(sim_pid, "lightsim");
  EXPECT_EQ(o.exit_code, 3) << o.out;
  EXPECT_EQ(o.err, "lightsim: " + sentence + "\n");
  EXPECT_EQ(o.out, "") << "nothing is played";

  const outcome t = ws.finish(test_pid, "lights");
  EXPECT_EQ(t.exit_code, 1) << t.err;
  EXPECT_NE(t.out.find("the sysfs bench could not be started: " + sentence + "\n"), std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("[  FAILED  ] 1 test,"), std::string::npos) << t.out;
}

TEST(RefusedWithoutRoot, FuseNotOpenToTheUser) {
  setting s;
  s.fuse_openable = false;
  expect_refused(s, no_fuse);
}

TEST(RefusedWithoutRoot, UserNamespacesRefused) {
  if (emulation::active()) {
    GTEST_SKIP() << "an emulated program is refused every user namespace (the emulator's thread), "
                    "so a refusal by the kernel's limit cannot be told from it there";
  }
  setting s;
  s.user_namespaces = false;
  expect_refused(s, no_user_namespace);
}

}  // namespace
