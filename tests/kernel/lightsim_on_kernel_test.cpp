// The simulator's default scenario played on the kernel's own nodes writes
// what it writes on the FUSE bench: the same bytes to the same attributes,
// from the same threads, in the same order, at the same scenario times, and
// every write taken whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The journal's writes without what differs between two runs by nature:
// the sequence number (the FUSE bench also journals opens) and the ids.
std::vector<std::string> writes(const std::string& csv_path, std::vector<std::string>* results) {
  std::ifstream in(csv_path);
  std::vector<std::string> rows;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) f.push_back(field);
    if (f.size() != 9) {
      ADD_FAILURE() << csv_path << ": " << line;
      continue;
    }
    rows.push_back(f[1] + " " + f[2] + " " + f[5] + " -> " + f[6] + " by " + f[7]);
    results->push_back(f[5] + " -> " + f[6]);
  }
  return rows;
}

std::vector<std::string> play(const std::string& bench, const std::string& out) {
  const std::string command = "DREVIN_BENCH=" + bench + " DREVIN_CLOCK_SEED=1 " LIGHTSIM_EXE
                              " --plain --speed max --out " + out + " >" + out + ".log 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << std::ifstream(out + ".log").rdbuf();
  std::vector<std::string> results;
  return writes(out + "/journal.csv", &results);
}

TEST(LightsimOnTheKernel, DefaultScenarioWritesWhatItWritesOnTheBench) {
  char folder[] = "/tmp/lightsim-kernel-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::vector<std::string> on_kernel = play("board", std::string(folder) + "/board");
  const std::vector<std::string> on_bench = play("fuse", std::string(folder) + "/fuse");
  ASSERT_GT(on_bench.size(), 20u);
  EXPECT_EQ(on_kernel, on_bench);
  std::vector<std::string> results;
  writes(std::string(folder) + "/board/journal.csv", &results);
  for (const std::string& r : results) {
    // "\"1\\n\" -> 2": the store took every byte written.
    const size_t quote = r.rfind('"');
    const std::string text = r.substr(1, quote - 1);
    const size_t bytes = text.size() - (text.size() >= 2 && text.substr(text.size() - 2) == "\\n" ? 1 : 0);
    EXPECT_EQ(r.substr(quote + 5), std::to_string(bytes)) << r;
  }
  std::system((std::string("rm -rf ") + folder).c_str());
}

}  // namespace
