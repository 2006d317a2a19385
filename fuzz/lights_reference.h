// The lights module's rules, written a second time and small, as the fuzz
// target's oracle: given the requests, the status text and the attribute
// faults, what the caller's own calls and each battery watcher check write
// and log, what each request returns, what the attributes then hold, and
// which threads are started. When the threads run is not modelled: the fuzz
// target reads that from the journal and asks the reference what each
// thread's step must do then.
//
// Each attribute use is described as the bench journals it, one text per
// call: "open amber/brightness 0", "write green/blink \"3\\n\" 2",
// "read battery/status \"Full\\n\" 5".
#ifndef DREVIN_FUZZ_LIGHTS_REFERENCE_H
#define DREVIN_FUZZ_LIGHTS_REFERENCE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sysfs_bench.h"

namespace reference {

enum class light { backlight, buttons, battery, attention, notifications };

// What one step of the module's must show: its calls, its log lines as
// "<priority> <tag>: <message>", and for a request its result.
struct outcome {
  std::vector<std::string> calls;
  std::vector<std::string> log;
  int result = 0;
};

// A journal event as the reference describes the same call.
std::string describe_call(const sandbox::event& e);

class lights {
 public:
  lights();

  // What the attributes do from now on (the status text is what a read
  // returns, at most 64 bytes).
  void set_status(const std::string& text) { status_ = text; }
  void set_fault(sandbox::attr a, const sandbox::fault& f) { faults_[static_cast<size_t>(a)] = f; }
  void clear_faults() { faults_ = {}; }

  // A set_light call on a device of `which`.
  outcome set_light(light which, uint32_t color, int flash_mode);
  // A direct call of the exported starters.
  outcome start_battery_thread();
  outcome start_alt_led_thread();
  // One check by the battery watcher that may run (watcher_may_check()).
  outcome watcher_check();
  // One pass of the alternating thread that may run: the pair of writes of
  // pass `n` (0, 1, 2, ... of that thread).
  outcome alternator_pass(int n);

  // Whether a started watcher or alternating thread has not been stopped
  // since: only such a thread may check or write.
  bool watcher_may_check() const { return watcher_running_; }
  bool alternator_may_write() const { return alternator_running_; }
  // Both indicator lights stored as all zero, as after going dark.
  bool indicator_dark() const {
    return battery_.color == 0 && battery_.mode == 0 && notification_.color == 0 &&
           notification_.mode == 0;
  }
  // Threads the module must have created so far.
  int watchers_created() const { return watchers_created_; }
  int alternators_created() const { return alternators_created_; }

  // What the attribute holds: the bytes of its last accepted write.
  const std::string& value(sandbox::attr a) const { return values_[static_cast<size_t>(a)]; }

 private:
  struct stored {
    uint32_t color = 0;
    int mode = 0;
    bool lit() const { return (color & 0x00FFFFFFu) != 0; }
  };

  int write_int(sandbox::attr a, int value, outcome& out);
  int32_t read_status_length(outcome& out);
  int check_battery_status(bool report_charging, outcome& out);
  void set_led_state(const stored& s, outcome& out);
  void update_indicator(outcome& out);
  void start_watcher(outcome& out);
  void start_alternator();
  const sandbox::fault& fault_of(sandbox::attr a) const { return faults_[static_cast<size_t>(a)]; }

  // The module's state, for the life of the process.
  stored battery_, notification_;
  int32_t last_status_len_ = 0;
  bool charge_amber_once_ = false;
  int main_led_ = 0;
  bool write_warned_ = false;
  bool watcher_recorded_ = false, alternator_recorded_ = false;
  bool watcher_running_ = false, alternator_running_ = false;
  int watchers_created_ = 0, alternators_created_ = 0;

  // The bench's side.
  std::string status_ = "Discharging\n";
  std::array<sandbox::fault, sandbox::attr_count> faults_{};
  std::array<std::string, sandbox::attr_count> values_;
};

}  // namespace reference

#endif
