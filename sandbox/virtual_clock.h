// A clock of the test's own for the module's pauses.
//
// The module sleeps only in nanosleep, and creates its threads only with
// pthread_create. Both are defined in this file and exported from the
// executable that links it, so the module's calls bind here first (the
// module itself is unchanged). Until start() they pass straight on to the C
// library, but for a watched module's thread creations, which are recorded
// (creations()).
//
// Once started, every thread the module creates sleeps on the clock: its
// nanosleep returns when the clock reaches its wake-up. The clock moves only
// inside the driver's advance calls (the thread that started it), and only
// while every such thread is asleep on it or has ended: never while one of
// them runs, waits for a lock, or waits for an attribute read or write. It
// then moves to the earliest wake-up and wakes that one thread, and waits
// for every thread to sleep again before the next step. Equal wake-ups are
// ordered by a seed, printed at start; DREVIN_CLOCK_SEED replays one, and a
// chooser (set_chooser) can take every order in turn. A signal's handler
// ends a pause on the clock as the kernel ends a real one (EINTR, the rest
// of the pause left).
//
// A watchdog on the real clock ends the process, naming every thread and
// what it waits for, when the clock cannot move: a thread on it that does
// not go back to sleep, or a thread that waits for the module's lock while
// a thread asleep on the clock holds it.
#ifndef DREVIN_SANDBOX_VIRTUAL_CLOCK_H
#define DREVIN_SANDBOX_VIRTUAL_CLOCK_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vclock {

struct options {
  // Any address inside the module's object (its descriptor, say): threads
  // whose start routine lies in that object sleep on the clock.
  const void* module_address = nullptr;
  // Called with every new time before any thread wakes at it: the bench
  // stamps its journal with it.
  std::function<void(int64_t)> on_move;
  // 0: time moves as fast as the threads let it. N above 0: a move to
  // virtual time t first waits until N times the real time since the start
  // has reached t less the starting time.
  double pace = 0;
  // Real seconds the driver waits for the threads to sleep again, or a
  // thread of the test's own for the module's lock, before the watchdog
  // ends the process.
  double watchdog_seconds = 10;
  // false: start() prints nothing, and the caller reports seed() itself
  // (a program whose standard output is its own).
  bool print_seed = true;
};

// Turns the clock on, at the monotonic clock's reading, with the calling
// thread as its driver; prints the seed unless told not to. Once per process.
void start(const options& opts);
// Turns it off: sleeping threads wake at once and sleep in real time from
// then on. The watchdog stops.
void stop();
bool active();
uint64_t seed();

// Virtual time while the clock is on, else CLOCK_MONOTONIC; nanoseconds.
int64_t now_ns();

// Driver only. Runs every wake-up due at or before `t_ns`, one thread at a
// time, then sets the time to `t_ns` (never backwards).
void advance_to(int64_t t_ns);
void advance(std::chrono::nanoseconds d);
// Lets every thread that runs now finish what it does at this time.
void settle();
// Moves the clock step by step, testing `pred` whenever every thread
// sleeps, until it holds (true: the time is then that moment) or the next
// wake-up lies beyond `limit_ns` (false: the time is then `limit_ns`).
bool advance_until(const std::function<bool()>& pred, int64_t limit_ns);

// Threads on the clock that have not ended (their body has not returned).
int threads_alive();
// Every thread on the clock and the driver: what each does or waits for.
std::string describe();

// Runs `fn` on a new thread that sleeps on the clock like the module's: for
// a test's own caller, or a thread body called directly.
void spawn(std::function<void()> fn);

// Picks which of the threads due at the same time goes first: `steps` names
// where each one is ("wake-up", "start", "lock" for a mutex let go, or a
// mark's step), in the order they were put on the clock; `current` is the
// one that stopped at a mark and would go on unless another is picked, or
// -1. Returns an index into `steps`.
using chooser = std::function<int(const std::vector<const char*>& steps, int current)>;
// With a chooser, ties go to it instead of the seed, and threads on the clock
// never run side by side: a new thread waits until it is picked, a thread
// that finds a module mutex taken waits until it is let go, and with
// `stop_at_marks` every thread stops at each mark of the module's test build
// (drevin_thread_mark, below). An empty chooser turns this off. Set it while
// no thread is on the clock.
void set_chooser(chooser choose, bool stop_at_marks);

// Watching the module without the clock: its thread creations and its lock
// holders. start() does this too.
void watch_module(const void* module_address);

// A creation of a thread whose start routine lies in the module.
struct creation {
  void* (*body)(void*) = nullptr;
  void* arg = nullptr;
  pid_t creator = 0;
  bool creator_holds_module_lock = false;  // a mutex of the module's own
  int64_t at_ns = 0;                       // now_ns() when it was asked for
  int result = 0;                          // pthread_create's
  pid_t tid = 0;  // the new thread's id once it runs; 0 before, or if it failed
};
std::vector<creation> creations();
// Drops the records so far, for a run that creates threads without end.
void forget_creations();
// Called in the creating thread before every creation of a module thread;
// a non-zero result fails the creation with that error.
using create_hook = int (*)(void* (*body)(void*));
void set_create_hook(create_hook hook);

// Whether thread `tid` waits now for a mutex of the module.
bool waits_for_module_lock(pid_t tid);

// The nanosleep thread `tid` is in now, in nanoseconds asked for, whether on
// the clock or not; -1 when it is not sleeping.
int64_t pause_of(pid_t tid);

}  // namespace vclock

// Exported from the executable: the module's test build calls it at each
// step of its threads where another thread may matter.
extern "C" void drevin_thread_mark(const char* step);

#endif
