// Alternates the two indicator LEDs while the battery and notification lights
// are both lit: the battery's LED on for 2 seconds, the other for 1.
#include "indicator_threads.h"
#include "module_state.h"
#include "sysfs_paths.h"
#include "sysfs_writer.h"
#include "thread_marks.h"
#include "thread_steps.h"

extern "C" int start_alt_led_thread(void) {
  if (alt_led_thread.recorded) return 0;
  return create_indicator_thread(alt_led_handle, alt_led_thread);
}

extern "C" void* alt_led_handle(void* arg) {
  const uint32_t started = thread_start_count(arg, "lights-alt-led");
  // Taken before the wait: the arbitration that started this thread chose it.
  THREAD_MARK("phase read");
  int32_t phase = main_led.load();
  // An older thread leaves its loop at the end of its pause.
  take_busy_guard(alt_led_thread_busy);
  raise_run_flag(alt_led_thread_run, started);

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
  alt_led_thread_busy.store(0);
  return nullptr;
}
