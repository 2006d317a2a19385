// The lights suite's test program, as the rootless suite runs it.
#ifndef DREVIN_TESTS_ROOTLESS_LIGHTS_SUITE_H
#define DREVIN_TESTS_ROOTLESS_LIGHTS_SUITE_H

#include <string>
#include <vector>

namespace rootless {

// Every test of the lights suite ("Suite.Test"), as the program lists them.
std::vector<std::string> lights_test_names();
// The command that runs the one test `name`.
std::vector<std::string> lights_test(const std::string& name);

}  // namespace rootless

#endif
