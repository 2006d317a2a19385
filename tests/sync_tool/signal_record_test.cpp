// The record of handler runs on its own, with a ring of four slots. A run
// added from inside the reader's log call stands for a handler that
// interrupts the main line while it logs.
#include "signal_record.h"

#include <vector>

#include <gtest/gtest.h>

TEST(SignalRecord, FloodsBeyondTheRingKeepEveryRunAndTheOrderAroundThem) {
  SignalRecord<4> record;
  std::vector<int> lines;
  bool interrupted = false;
  const auto log = [&](int sig) {
    lines.push_back(sig);
    if (sig == 6 && !interrupted) {
      interrupted = true;
      // After the first group: three slots, then a second group while the
      // first is still being read.
      for (int later : {31, 1, 2, 18, 15, 18}) record.add(later);
    }
  };
  EXPECT_FALSE(record.pending());
  for (int sig : {15, 1, 2}) record.add(sig);  // the ring's three slots
  for (int sig : {30, 6, 30}) record.add(sig);  // a group, read by number
  EXPECT_TRUE(record.pending());
  record.drain(log);
  EXPECT_TRUE(record.pending()) << "the runs added while it was read";
  EXPECT_EQ(lines, (std::vector<int>{15, 1, 2, 6, 30, 30}));
  lines.clear();
  record.drain(log);
  EXPECT_EQ(lines, (std::vector<int>{31, 1, 2, 15, 18, 18}));
  EXPECT_FALSE(record.pending());
  lines.clear();
  record.add(19);
  record.add(2);
  record.drain(log);
  EXPECT_EQ(lines, (std::vector<int>{19, 2})) << "the groups left nothing behind";
}
