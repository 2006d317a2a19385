// Reading the bench's journal the way these suites check it: one thread's
// calls in order, and the open-write-close discipline of every attribute use.
#ifndef DREVIN_TESTS_QUALITY_JOURNAL_VIEW_H
#define DREVIN_TESTS_QUALITY_JOURNAL_VIEW_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "sysfs_bench.h"

namespace quality {

// "open amber/blink -6", "write lcd-backlight/brightness \"255\\n\" -> 4",
// "read battery/status \"Full\\n\" -> 5".
std::string brief(const sandbox::event& e);

// The briefs of calls as a test expects them.
std::string open_call(sandbox::attr a, int result = 0);
std::string write_call(sandbox::attr a, const std::string& bytes, int result);
std::string read_call(const std::string& bytes, int result);

// `calls` as `b` journals them: the board (the kernel's own nodes) sees
// stores and shows, never an open, so its journal has the calls less their
// opens.
std::vector<std::string> as_journalled(const sandbox::bench& b, std::vector<std::string> calls);

// The opens, writes and reads made by thread `tid`, as briefs, in order.
// Releases are left out: the kernel may deliver them after the next call.
std::vector<std::string> calls_of(const std::vector<sandbox::event>& events, pid_t tid);

// Every break of the discipline each attribute use must follow, per thread:
// a failed open is followed by nothing for that use; a successful open of an
// LED attribute by exactly one write to it, of the status by at most one
// read, before the thread's next open. Over all threads, every successful
// open has its release. Empty when the journal holds none.
std::vector<std::string> discipline_breaks(const std::vector<sandbox::event>& events);
// The same over `b`'s whole journal where it journals opens and releases.
// The board does not: on the kernel's nodes the independent scenarios check
// the discipline under strace instead.
std::vector<std::string> discipline_breaks(const sandbox::bench& b);

}  // namespace quality

#endif
