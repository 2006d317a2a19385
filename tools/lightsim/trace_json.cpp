/*
 * A trace in the Trace Event JSON format is built from a run record. Thread starts, file writes
 * and reads, module log lines and applied steps become instant events on per-thread tracks, while
 * LED attribute values become counter events. Events are gathered as (timestamp, text) pairs,
 * stably sorted by time, and written after metadata that names the process and the threads and
 * orders the tracks. Timestamps are run_record::micros values, and every JSON object is assembled
 * by the small object class.
 */
#include "trace_json.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "led_look.h"
#include "play_speed.h"
#include "thread_roles.h"
#include "view_text.h"

namespace lightsim {
namespace {

using sandbox::attr;

// JSON text needs valid UTF-8; attribute bytes need not be. Every byte
// outside printable ASCII is written as the code point of the same number.
void append_string(std::string* out, std::string_view s) {
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      *out += u;
    } else {
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

// One JSON object, its members in the order they are added.
class object {
 public:
  // Members are appended as given; a repeated key is not checked for and is written twice.
  object& str(const char* key, std::string_view v) {
    append_string(&key_(key), v);
    return *this;
  }
  object& num(const char* key, int64_t v) {
    key_(key) += std::to_string(v);
    return *this;
  }
  object& obj(const char* key, const object& v) {
    key_(key) += v.text();
    return *this;
  }
  std::string text() const { return "{" + body_ + "}"; }

 private:
  // A comma goes before every member except the first.
  std::string& key_(const char* key) {
    if (!body_.empty()) body_ += ",";
    append_string(&body_, key);
    body_ += ":";
    return body_;
  }
  std::string body_;
};

// The LEDs whose attributes get counters, and the series each one carries.
struct counter_led {
  const char* name;
  attr brightness;
  bool has_blink;
  attr blink;
};
// The backlights carry only a brightness series; their blink field is never read because has_blink
// is false.
constexpr counter_led counter_leds[] = {
    {"amber", attr::amber_brightness, true, attr::amber_blink},
    {"green", attr::green_brightness, true, attr::green_blink},
    {"button-backlight", attr::button_brightness, false, attr::button_blink},
    {"lcd-backlight", attr::lcd_brightness, false, attr::lcd_blink},
};

// Returns the LED whose brightness or blink attribute is `a`, or nullptr for any other attribute.
const counter_led* led_of(attr a) {
  for (const counter_led& l : counter_leds) {
    if (l.brightness == a || (l.has_blink && l.blink == a)) return &l;
  }
  return nullptr;
}

class trace_builder {
 public:
  trace_builder(const scenario& sc, const run_record& rec) : sc_(sc), rec_(rec) {}

  std::string build() {
    thread_roles roles(rec_);
    // Tracks in this order: the caller, then every thread the module
    // started, each from its creation on, even one that never touched a file.
    tids_.push_back(rec_.caller_tid);
    // A start is put on the new thread's own track, so instant registers each thread in creation
    // order, after the caller.
    for (const started_thread& t : rec_.threads) {
      const bool watcher = t.what == started_thread::kind::watcher;
      instant(t.at_ns, t.tid, "start", "started by " + roles.name(t.creator),
              object().str("body", watcher ? "battery_level_check" : "alt_led_handle"));
    }
    indicator_state values;
    // Every counter begins at timestamp 0 with the initial values.
    for (const counter_led& l : counter_leds) counter(l, 0, values);
    for (const sandbox::event& e : rec_.events) {
      if (e.tid == 0) continue;  // releases: the kernel's, not a thread's
      if (e.what == sandbox::op::write) {
        int v = 0;
        const bool has_value = written_value(e.bytes, &v);
        instant(e.mono_ns, e.tid, "write",
                std::string(sandbox::attr_name(e.which)) + " = " + printable(without_line_feed(e.bytes)),
                file_args(e, has_value, v));
        values.apply(e);
        // values takes in every write, but a counter sample is added only after an accepted write
        // with a parsed value to an LED attribute.
        if (const counter_led* l = led_of(e.which); l != nullptr && e.result >= 0 && has_value) {
          counter(*l, rec_.micros(e.mono_ns), values);
        }
      } else if (e.what == sandbox::op::read) {
        instant(e.mono_ns, e.tid, "read",
                std::string(sandbox::attr_name(e.which)) + " -> " + printable(without_line_feed(e.bytes)),
                file_args(e, false, 0));
      }
    }
    // The counters run on to where the play stopped.
    for (const counter_led& l : counter_leds) counter(l, rec_.micros(rec_.end_ns), values);

    for (const log_entry& l : rec_.log) {
      const std::string text = without_line_feed(l.message);
      instant(l.mono_ns, l.tid, "log", text,
              object()
                  .str("priority", std::string(1, priority_letter(l.priority)))
                  .str("tag", l.tag)
                  .str("text", text));
    }
    for (const applied_step& a : rec_.applied) {
      const step& s = sc_.steps.at(a.index);
      object args;
      args.num("step", static_cast<int64_t>(a.index) + 1).num("line", s.line);
      // late_us is the actual minus the due time: due at 2000000 µs and applied at 2000350 µs
      // gives 350.
      args.num("due_us", rec_.micros(a.due_ns)).num("late_us", rec_.micros(a.mono_ns) - rec_.micros(a.due_ns));
      // A result is recorded only for set_light steps.
      if (s.what == step::kind::set_light) args.num("result", a.result);
      // Steps go on their own track, which instant keeps out of tids_.
      instant(a.mono_ns, steps_track_tid, "step", "#" + std::to_string(a.index + 1) + " " + describe(s),
              args);
    }

    std::string out = "{\"traceEvents\":[\n";
    const auto meta = [&](const char* name, int64_t tid, const object& args) {
      out += object().str("ph", "M").str("name", name).num("pid", rec_.pid).num("tid", tid).num("ts", 0)
                 .obj("args", args).text() +
             ",\n";
    };
    meta("process_name", rec_.pid, object().str("name", "lights.drevin.so host (lightsim)"));
    meta("thread_name", steps_track_tid, object().str("name", "scenario steps"));
    // Sort index -1 puts the steps track above every thread track, which are numbered from 0 in
    // tids_ order.
    meta("thread_sort_index", steps_track_tid, object().num("sort_index", -1));
    int order = 0;
    for (const int64_t tid : tids_) {
      meta("thread_name", tid, object().str("name", roles.name(static_cast<pid_t>(tid))));
      meta("thread_sort_index", tid, object().num("sort_index", order++));
    }
    // The stable sort keeps insertion order among equal timestamps, so a write's instant stays
    // ahead of the counter sample it caused.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < events_.size(); ++i) {
      out += events_[i].second;
      out += i + 1 < events_.size() ? ",\n" : "\n";
    }
    out += "],\n\"displayTimeUnit\":\"ms\",\n\"otherData\":";
    object about;
    about.str("scenario", sc_.source).str("speed", speed_name(rec_.speed));
    about.str("clock", "microseconds of scenario time from its time 0");
    // Replays the order of equal wake-ups (DREVIN_CLOCK_SEED).
    if (on_virtual_clock(rec_.speed)) about.str("seed", std::to_string(rec_.seed));
    out += about.text();
    out += "}\n";
    return out;
  }

 private:
  object file_args(const sandbox::event& e, bool has_value, int value) const {
    object args;
    args.str("attribute", sandbox::attr_name(e.which)).str("path", sandbox::attr_path(e.which));
    args.str("bytes", e.bytes);
    if (has_value) args.num("value", value);
    args.num("result", e.result).num("seq", static_cast<int64_t>(e.seq));
    return args;
  }

  // Each new thread id gets its own track the first time it appears here.
  void instant(int64_t mono_ns, int64_t tid, const char* cat, const std::string& name, const object& args) {
    if (tid != steps_track_tid && std::find(tids_.begin(), tids_.end(), tid) == tids_.end()) {
      tids_.push_back(tid);
    }
    const int64_t ts = rec_.micros(mono_ns);
    events_.emplace_back(ts, object()
                                 .str("ph", "i")
                                 .str("s", "t")
                                 .str("cat", cat)
                                 .str("name", name)
                                 .num("pid", rec_.pid)
                                 .num("tid", tid)
                                 .num("ts", ts)
                                 .obj("args", args)
                                 .text());
  }

  // Counter samples use the pid as their tid.
  void counter(const counter_led& l, int64_t ts, const indicator_state& values) {
    object args;
    args.num("brightness", values.value(l.brightness));
    if (l.has_blink) args.num("blink", values.value(l.blink));
    events_.emplace_back(ts, object()
                                 .str("ph", "C")
                                 .str("name", l.name)
                                 .num("pid", rec_.pid)
                                 .num("tid", rec_.pid)
                                 .num("ts", ts)
                                 .obj("args", args)
                                 .text());
  }

  const scenario& sc_;
  const run_record& rec_;
  // The order of the thread tracks: the caller first, then each thread as it is first seen.
  std::vector<int64_t> tids_;  // threads in order of their first event
  // Each event's timestamp in microseconds paired with its finished JSON text.
  std::vector<std::pair<int64_t, std::string>> events_;
};

}  // namespace

std::string trace_json(const scenario& sc, const run_record& rec) {
  return trace_builder(sc, rec).build();
}

}  // namespace lightsim
