#include "signal_lines.h"

#include <android/log.h>

#include <atomic>

#include "signal_record.h"

namespace {

// Runs whose line is owed. Only runs that come during one of the main
// routine's log calls (or the lines it writes after it) wait here, so the
// ring holds few; 64 KiB keeps even a flood's lines, in order up to there
// and then counted per signal (see the record).
SignalRecord<1u << 16> owed;

// Set while the main routine is inside log_from_main(). One thread: a relaxed
// atomic kept in order by signal fences is all a handler needs to see it.
std::atomic<bool> main_logging{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void kept_in_order() { std::atomic_signal_fence(std::memory_order_seq_cst); }

void write_signal_line(int sig) {
  __android_log_print(TARNEL_LOG_PRIO, TARNEL_LOG_TAG, "received signal %d", sig);
}

}  // namespace

void signal_line_from_handler(int sig) {
  // A line still owed comes before this one: record behind it. That happens
  // only in end_main_log()'s last moment, whose second look writes it.
  if (main_logging.load(std::memory_order_relaxed) || owed.pending()) {
    owed.add(sig);
    return;
  }
  write_signal_line(sig);
}

void begin_main_log() {
  main_logging.store(true, std::memory_order_relaxed);
  kept_in_order();
}

void end_main_log() {
  kept_in_order();
  for (;;) {
    owed.drain(write_signal_line);  // handlers that come meanwhile record
    kept_in_order();
    main_logging.store(false, std::memory_order_relaxed);
    kept_in_order();
    // A handler that came between the drain and the store above recorded its
    // run; one that comes after this look finds nothing owed and logs itself.
    if (!owed.pending()) return;
    main_logging.store(true, std::memory_order_relaxed);
    kept_in_order();
  }
}
