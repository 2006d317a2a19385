// Runs the built tarnel as a real process, optionally under strace, and reads
// back what the real liblog wrote to its stderr and what strace saw. The log
// re-entry guard and the install counter are preloaded into every run, the
// loop hold and the controlled clock when asked for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

struct LogLine {
  std::string tag;
  char prio = '?';
  pid_t pid = 0;
  std::string message;
};

// What strace recorded for the traced program.
struct StraceCounts {
  long sync_calls = 0;
  std::map<int, long> deliveries;  // signal number -> "--- SIGxxx" lines
  // Wall-clock stamps, in seconds, of the entering, first "sync" and exit
  // lines' writes and of the last sync call, with that call's duration; 0
  // where not seen.
  double entering_s = 0;
  double first_sync_line_s = 0;
  double exited_s = 0;
  double last_sync_s = 0;
  double last_sync_duration_s = 0;
};

// The clock tarnel reads in place of the real one (controlled_clock.cpp).
struct ControlledClock {
  std::string start;  // seconds since the epoch, "S.F" with up to nine decimals
  long long step_ns;  // how far it moves at each sync() call
};

class TarnelProcess {
 public:
  // `hold_at`: where the loop hold (loop_hold.cpp) stops tarnel once, or
  // nullptr for no hold. `clock`: the controlled clock, or nullptr for the
  // real one.
  TarnelProcess(bool under_strace, const std::vector<std::string>& args = {},
                const char* hold_at = nullptr, const ControlledClock* clock = nullptr);
  ~TarnelProcess();
  TarnelProcess(const TarnelProcess&) = delete;
  TarnelProcess& operator=(const TarnelProcess&) = delete;

  // Complete lines written so far.
  std::vector<LogLine> log() const;
  // Number of complete lines whose message equals `message`.
  long count(const std::string& message) const;
  // Polls the log until `pred` holds or `timeout` passes.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds timeout) const;

  // tarnel's own pid, read from the entering line; 0 if it never came.
  pid_t tarnel_pid();
  void send(int sig);
  bool running();
  // Waits for the spawned process (tarnel or strace); false on time-out.
  bool wait_exit(std::chrono::seconds timeout, int* status);
  StraceCounts strace_counts() const;
  // Handler runs per signal, counted by the preloaded install counter
  // (every run re-installs the handler), independently of the log.
  std::map<int, long> handler_runs() const;
  // The signals of the handler runs, in the order they ran (each run
  // re-installs the handler as it ends; runs do not nest).
  std::vector<int> handler_run_order() const;
  // Waits until tarnel is held; false on time-out. Then release() lets it go.
  bool wait_held(std::chrono::milliseconds timeout);
  void release();

 private:
  std::string dir_;
  pid_t child_ = 0;
  pid_t tarnel_ = 0;
  bool reaped_ = false;
  int hold_fd_ = -1;  // the hold's FIFO, open for writing while tarnel is held
};

template <class Pred>
bool TarnelProcess::wait_for(Pred pred, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts {0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Handler runs per signal, from the log's "received signal %d" lines.
std::map<int, long> received_counts(const std::vector<LogLine>& lines);
// The signal numbers of the log's "received signal %d" lines, in order.
std::vector<int> received_order(const std::vector<LogLine>& lines);
