/*
 * The lights test program is started through `emulation::command`, and its `--gtest_list_tests`
 * output is parsed into "Suite.Test" names, where any failure gives an empty list. `lights_test`
 * turns one such name into a `--gtest_filter` run.
 */
#include "lights_suite.h"

#include <cstdio>

#include "emulation.h"

namespace rootless {

std::vector<std::string> lights_test_names() {
  std::string command;
  for (const std::string& w : emulation::command(LIGHTS_TESTS_EXE)) command += "'" + w + "' ";
  FILE* list = popen((command + "--gtest_list_tests").c_str(), "r");
  if (list == nullptr) return {};
  // "Suite." lines, each followed by its "  Test" lines (a comment may follow).
  std::vector<std::string> names;
  std::string suite;
  char buf[512];
  while (std::fgets(buf, sizeof buf, list) != nullptr) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    // Unindented lines such as "Stress." already end in the dot, so a test name joins on directly.
    if (line[0] != ' ') {
      suite = line;
      continue;
    }
    const size_t from = line.find_first_not_of(' ');
    // Only the text up to the next space is kept, which drops a trailing comment; with no space,
    // `find` gives npos and the rest is taken.
    names.push_back(suite + line.substr(from, line.find(' ', from) - from));
  }
  if (pclose(list) != 0) return {};
  return names;
}

std::vector<std::string> lights_test(const std::string& name) {
  std::vector<std::string> words = emulation::command(LIGHTS_TESTS_EXE);
  words.push_back("--gtest_filter=" + name);
  return words;
}

}  // namespace rootless
