/*
 * Runs a scenario over and over, once for each distinct sequence of answers the virtual clock's
 * chooser is asked for, and walks them depth-first. Each run records its choices in a trace.
 * Afterwards, the deepest choice that still has an option within the preemption bound is moved to
 * that option, and the choices before it are replayed as a prefix for the next run. It stops at
 * the first failing run, after max_runs, or once every sequence has been run, and then prints how
 * many ran.
 */
#include "schedules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "virtual_clock.h"

namespace testsupport {

namespace {

// One choice: the threads due, the one stopped at a mark (-1: none), and
// which was taken, as a rank in the order tried: the stopped one first,
// then the rest in the order they were put on the clock.
struct choice {
  std::vector<std::string> steps;
  int current = -1;
  int rank = 0;

  // Maps a rank to an index into `steps`. With `current` 2 and four steps, ranks 0, 1, 2 and 3
  // give 2, 0, 1 and 3; with nothing stopped, the rank is the index.
  int option(int r) const {
    if (current < 0) return r;
    if (r == 0) return current;
    return r <= current ? r - 1 : r;
  }
  // Only a choice with a stopped thread can preempt, by taking any other thread.
  bool preempts(int r) const { return current >= 0 && option(r) != current; }
};

// Renders each choice as the step taken, its 1-based position and the count, e.g. "a (3 of 4,
// preempting)".
std::string describe(const std::vector<choice>& trace) {
  std::string out;
  for (const choice& c : trace) {
    if (!out.empty()) out += ", ";
    out += c.steps[static_cast<size_t>(c.option(c.rank))] + " (" + std::to_string(c.option(c.rank) + 1) +
           " of " + std::to_string(c.steps.size()) + (c.preempts(c.rank) ? ", preempting" : "") + ")";
  }
  return out.empty() ? "no choice" : out;
}

}  // namespace

schedules_run explore(const std::string& name, int preemptions, const std::function<void()>& run) {
  constexpr int max_runs = 20000;
  schedules_run result;
  std::vector<int> prefix;
  for (;;) {
    std::vector<choice> trace;
    bool diverged = false;
    vclock::set_chooser(
        [&](const std::vector<const char*>& steps, int current) {
          choice c;
          c.steps.assign(steps.begin(), steps.end());
          c.current = current;
          // Ranks come from the prefix while it lasts; later choices start at rank 0.
          if (trace.size() < prefix.size()) c.rank = prefix[trace.size()];
          // A recorded rank with no such option means the replay took another path; it is flagged
          // and falls back to rank 0.
          if (c.rank >= static_cast<int>(steps.size())) {
            diverged = true;
            c.rank = 0;
          }
          trace.push_back(c);
          return c.option(c.rank);
        },
        preemptions >= 0);
    run();
    vclock::set_chooser(nullptr, false);
    ++result.runs;
    if (diverged) ADD_FAILURE() << name << ": the same choices led elsewhere: " << describe(trace);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << name << ": failed in schedule " << result.runs << ": " << describe(trace);
      return result;
    }
    // The deepest choice with an untried option within the bound.
    int used = 0;
    std::vector<int> used_before;
    // used_before[i] is the number of preemptions among the choices before choice i.
    for (const choice& c : trace) {
      used_before.push_back(used);
      used += c.preempts(c.rank) ? 1 : 0;
    }
    int at = static_cast<int>(trace.size()) - 1;
    for (; at >= 0; --at) {
      const choice& c = trace[static_cast<size_t>(at)];
      int next = c.rank + 1;
      // Skips preempting options that would go over the bound. With a bound of 1 and one
      // preemption already used, only non-preempting options remain.
      while (next < static_cast<int>(c.steps.size()) && c.preempts(next) &&
             used_before[static_cast<size_t>(at)] + 1 > preemptions) {
        ++next;
      }
      if (next < static_cast<int>(c.steps.size())) {
        // The new prefix keeps the earlier ranks and ends at `next`; the choices after it start
        // again from rank 0.
        prefix.resize(static_cast<size_t>(at));
        for (int i = 0; i < at; ++i) prefix[static_cast<size_t>(i)] = trace[static_cast<size_t>(i)].rank;
        prefix.push_back(next);
        break;
      }
    }
    // No choice has an option left, so every schedule within the bound has run.
    if (at < 0) break;
    if (result.runs >= max_runs) {
      ADD_FAILURE() << name << ": more than " << max_runs << " schedules; lower the bound";
      return result;
    }
  }
  result.complete = true;
  if (preemptions < 0) {
    std::printf("%s: %d orders of its ties, every one run\n", name.c_str(), result.runs);
  } else if (preemptions >= every_schedule) {
    std::printf("%s: %d schedules of its marks, every one run (no bound on preemptions)\n",
                name.c_str(), result.runs);
  } else {
    std::printf("%s: %d schedules of its marks with at most %d preemptions, every one run\n",
                name.c_str(), result.runs, preemptions);
  }
  std::fflush(stdout);
  return result;
}

}  // namespace testsupport
