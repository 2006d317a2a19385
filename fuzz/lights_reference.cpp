/*
 * Models what the lights module must do, without its threads, so a fuzz target can compare
 * journals against it. Each public step returns an outcome and appends, in order, the journal text
 * of every attribute call it makes and each log line. write_int is the only place that consults
 * the per-attribute faults and changes values_. set_light stores a light's colour, then
 * update_indicator picks one of three paths: plain display, dual alternation, or battery watching.
 * Threads are represented only by running/recorded flags and creation counts, which the caller
 * checks before asking for watcher_check or alternator_pass.
 */
#include "lights_reference.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace reference {

using sandbox::attr;
using sandbox::fault;

namespace {

// Newline becomes \n, printable ASCII stays as it is, and any other byte becomes \xNN; e.g. "3\n"
// gives "\"3\\n\"" and byte 1 gives \x01.
std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    out += c == '\n' ? std::string("\\n") : (c >= 0x20 && c < 0x7f) ? std::string(1, c) : hex;
  }
  return out + "\"";
}

// Builds "<what> <attr> [<quoted bytes>] <result>"; a null bytes pointer drops the bytes field, as
// opens have none.
std::string call(const char* what, attr a, const std::string* bytes, int result) {
  return std::string(what) + " " + sandbox::attr_name(a) + (bytes ? " " + quoted(*bytes) : "") +
         " " + std::to_string(result);
}

// A fault that carries no positive errno is reported as EIO.
int errno_of(const fault& f) { return f.err > 0 ? f.err : EIO; }

std::string line(int priority, const std::string& message) {
  return std::to_string(priority) + " lights: " + message;
}

constexpr int info = 4, error = 6;

}  // namespace

std::string describe_call(const sandbox::event& e) {
  // Open events are described without bytes, the same way write_int and read_status_length record
  // opens.
  const std::string* bytes = e.what == sandbox::op::open ? nullptr : &e.bytes;
  return call(sandbox::op_name(e.what), e.which, bytes, e.result);
}

lights::lights() {
  // Every attribute starts out holding "0\n", as if zero had already been written.
  for (std::string& v : values_) v = "0\n";
}

// Opens, writes "%d\n" in one call, closes; only the first failed open in
// the life of the module is logged.
int lights::write_int(attr a, int value, outcome& out) {
  const fault& f = fault_of(a);
  // A missing attribute fails with ENOENT; an open_error fails with its own errno. Either way the
  // value is unchanged.
  if (f.what == fault::missing || f.what == fault::open_error) {
    const int err = f.what == fault::missing ? ENOENT : errno_of(f);
    out.calls.push_back(call("open", a, nullptr, -err));
    // Only the first failed open is logged; the flag is set again on every failure.
    if (!write_warned_) {
      out.log.push_back(line(error, std::string("write_int failed to open ") + sandbox::attr_path(a) + "\n"));
    }
    write_warned_ = true;
    return -err;
  }
  out.calls.push_back(call("open", a, nullptr, 0));
  const std::string text = std::to_string(value) + "\n";
  if (f.what == fault::write_error) {
    out.calls.push_back(call("write", a, &text, -errno_of(f)));
    return -errno_of(f);
  }
  // For a short write, e.g. "255\n" with accept 2, the write returns 2 and the value becomes "25".
  // An accept of 0 leaves the value unchanged, yet the call still returns 0.
  size_t accepted = text.size();
  if (f.what == fault::short_write && f.accept < accepted) accepted = f.accept;
  out.calls.push_back(call("write", a, &text, static_cast<int>(accepted)));
  if (accepted > 0) values_[static_cast<size_t>(a)] = text.substr(0, accepted);
  return 0;
}

// The status is told by the length of what a 20-byte read returns.
int32_t lights::read_status_length(outcome& out) {
  const fault& f = fault_of(attr::battery_status);
  // A failed open or read yields length 0, just as the module's zeroed buffer does.
  if (f.what == fault::missing || f.what == fault::open_error) {
    const int err = f.what == fault::missing ? ENOENT : errno_of(f);
    out.calls.push_back(call("open", attr::battery_status, nullptr, -err));
    return 0;
  }
  out.calls.push_back(call("open", attr::battery_status, nullptr, 0));
  if (f.what == fault::read_error) {
    const std::string none;
    out.calls.push_back(call("read", attr::battery_status, &none, -errno_of(f)));
    return 0;
  }
  const std::string got = status_.substr(0, 20);
  out.calls.push_back(call("read", attr::battery_status, &got, static_cast<int>(got.size())));
  // The read reports every byte it got, but the length stops at the first zero byte.
  return static_cast<int32_t>(strnlen(got.c_str(), got.size()));
}

int lights::check_battery_status(bool report_charging, outcome& out) {
  const int32_t len = read_status_length(out);
  // If the length is unchanged, or both lights are lit, nothing is written; the call only reports
  // whether the status is charging.
  if (len == last_status_len_ || (battery_.lit() && notification_.lit())) {
    return report_charging && len == 9 ? 1 : 0;
  }
  last_status_len_ = len;
  if (len == 9) {
    write_int(attr::amber_brightness, 1, out);
    write_int(attr::green_brightness, 0, out);
    return report_charging ? 1 : 0;
  }
  // Full clears the running flag but not the recorded flag, so start_watcher still treats the
  // thread as created.
  if (len == 5) {
    write_int(attr::amber_brightness, 0, out);
    write_int(attr::green_brightness, 1, out);
    watcher_running_ = false;
    return 0;
  }
  // Any other new length is remembered without a write and counts as charging when asked.
  return report_charging ? 1 : 0;
}

void lights::set_led_state(const stored& s, outcome& out) {
  const uint32_t rgb = s.color & 0x00FFFFFFu;
  // Red before green before blue; blue is shown as green.
  enum { amber, green, off } shown = (rgb & 0xFF0000u) ? amber : (rgb & 0x00FFFFu) ? green : off;
  const bool pure_blue = shown == green && (rgb & 0x00FF00u) == 0;
  // After a watcher start, the first steady non-blue green is shown amber once. Pure blue does not
  // use up the flag.
  if (s.mode == 0 && shown == green && !pure_blue && charge_amber_once_) {
    shown = amber;
    charge_amber_once_ = false;
  }
  if (s.mode == 0) {
    write_int(attr::amber_brightness, shown == amber ? 1 : 0, out);
    write_int(attr::green_brightness, shown == green ? 1 : 0, out);
  } else if (s.mode == 1) {
    if (shown == amber) {
      write_int(attr::amber_blink, 2, out);
      write_int(attr::green_brightness, 0, out);
    } else if (shown == green) {
      write_int(attr::green_blink, 3, out);
      write_int(attr::amber_brightness, 0, out);
    } else {
      write_int(attr::amber_blink, 0, out);
      write_int(attr::green_blink, 0, out);
    }
  } else {
    char message[80];
    std::snprintf(message, sizeof message, "set_led_state colorRGB=%08X, unknown mode %d\n", rgb,
                  s.mode);
    out.log.push_back(line(error, message));
  }
}

// The log line is pushed even when the thread is already recorded, so a repeated start still logs.
void lights::start_watcher(outcome& out) {
  out.log.push_back(line(info, "start_battery_thread: start thread"));
  if (watcher_recorded_) return;
  watcher_recorded_ = true;
  watcher_running_ = true;
  ++watchers_created_;
}

void lights::start_alternator() {
  if (alternator_recorded_) return;
  alternator_recorded_ = true;
  alternator_running_ = true;
  ++alternators_created_;
}

// Every request stops both threads and starts at most one again.
void lights::update_indicator(outcome& out) {
  // Clearing the recorded flags lets the next start count as a new thread.
  watcher_recorded_ = alternator_recorded_ = false;
  watcher_running_ = alternator_running_ = false;
  if (!battery_.lit()) {
    set_led_state(notification_, out);
    return;
  }
  const uint32_t rgb = battery_.color & 0x00FFFFFFu;
  if (notification_.lit()) {
    // Red takes precedence. A blue-only battery colour logs an error and keeps the previous
    // main_led_, but the alternator is still started.
    if (rgb & 0xFF0000u) {
      main_led_ = 0;
      write_int(attr::amber_brightness, 1, out);
      write_int(attr::green_brightness, 0, out);
    } else if (rgb & 0x00FF00u) {
      main_led_ = 1;
      write_int(attr::amber_brightness, 0, out);
      write_int(attr::green_brightness, 1, out);
    } else {
      char message[80];
      std::snprintf(message, sizeof message,
                    "set_led_state (dual) unexpected color: bcolorRGB=%08x\n", rgb);
      out.log.push_back(line(error, message));
    }
    start_alternator();
    return;
  }
  // The watcher starts when the status is charging, or is a new length other than full.
  if ((rgb & 0x00FF00u) && check_battery_status(true, out) != 0) {
    charge_amber_once_ = true;
    start_watcher(out);
  }
  set_led_state(battery_, out);
}

outcome lights::set_light(light which, uint32_t color, int flash_mode) {
  outcome out;
  const uint32_t r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
  switch (which) {
    case light::backlight:
      // The weights sum to 256, so white gives 255 and pure red gives 19635>>8 = 76.
      out.result = write_int(attr::lcd_brightness, static_cast<int>((77 * r + 150 * g + 29 * b) >> 8), out);
      break;
    case light::buttons:
      out.result = write_int(attr::button_brightness, (color & 0x00FFFFFFu) ? 255 : 0, out);
      break;
    case light::attention:
      break;
    case light::battery:
    case light::notifications:
      (which == light::battery ? battery_ : notification_) = stored{color, flash_mode};
      update_indicator(out);
      break;
  }
  return out;
}

outcome lights::start_battery_thread() {
  outcome out;
  start_watcher(out);
  return out;
}

outcome lights::start_alt_led_thread() {
  start_alternator();
  return {};
}

outcome lights::watcher_check() {
  outcome out;
  // The watcher asks without reporting charging, and its result is not used.
  check_battery_status(false, out);
  return out;
}

// The main LED on, the other off; then the other way round; and so on.
outcome lights::alternator_pass(int n) {
  outcome out;
  const attr main = main_led_ == 0 ? attr::amber_brightness : attr::green_brightness;
  const attr other = main_led_ == 0 ? attr::green_brightness : attr::amber_brightness;
  // An even n lights the main LED and an odd n lights the other, so passes 0, 1, 2 give main,
  // other, main.
  write_int(main, n % 2 == 0 ? 1 : 0, out);
  write_int(other, n % 2 == 0 ? 0 : 1, out);
  return out;
}

}  // namespace reference
