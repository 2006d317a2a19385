// Alternates the two indicator LEDs while the battery and notification lights
// are both lit: the battery's LED on for 2 seconds, the other for 1.
#include "indicator_threads.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"
#include "thread_gate.h"

void request_alt_led_thread() {
  if (!alt_led_thread.recorded) gate_request(alt_led_gate, alt_led_thread);
}

extern "C" int start_alt_led_thread(void) {
  request_alt_led_thread();
  return gate_start_queued(alt_led_gate);
}

namespace {

void alternate(gate_runs& runs) {
  // Taken before the wait: the arbitration that started this run chose it.
  int32_t phase = main_led.load();
  if (!runs.enter()) return;

  const char* main_path = AMBER_LED_FILE;
  const char* other_path = GREEN_LED_FILE;
  if (main_led.load() == 1) {
    alt_led.store(0);
    main_path = GREEN_LED_FILE;
    other_path = AMBER_LED_FILE;
  } else {
    alt_led.store(1);
  }

  // The run flag is tested after every pause and before any write, so a
  // stopped thread writes nothing more once its pause ends.
  while (alt_led_thread_run.load() != 0) {
    if (phase == main_led.load()) {
      write_int(main_path, 1);
      write_int(other_path, 0);
      phase = alt_led.load();
      pause_for(2, 0);
    } else if (phase == alt_led.load()) {
      write_int(main_path, 0);
      write_int(other_path, 1);
      phase = main_led.load();
      pause_for(1, 0);
    }
    // Neither: main_led changed, which only an arbitration does after
    // clearing the run flag; the test above ends the loop.
  }
  runs.loop_done();
  runs.leave();
}

}  // namespace

extern "C" void* alt_led_handle(void* arg) {
  gate_runs runs(alt_led_gate, arg);
  while (runs.next()) alternate(runs);
  return nullptr;
}
