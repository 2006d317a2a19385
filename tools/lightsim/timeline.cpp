/*
 * A timeline is built from a run record in one pass over the journal. Each accepted write to a
 * drawn attribute opens a new value segment in that attribute's lane when the value changes. The
 * same write is also folded into an indicator state, whose amber and green looks get segments of
 * their own. Refused or unparsable writes become marks only, and battery status reads become marks
 * too. Applied steps become request marks, and status steps also start new status spans. Every
 * segment list starts with one segment at time 0 and is closed at the run length, with empty
 * segments dropped.
 */
#include "timeline.h"

#include <algorithm>

namespace lightsim {
namespace {

using sandbox::attr;

const char* caption_of(attr a) {
  switch (a) {
    case attr::lcd_brightness: return "LCD backlight level";
    case attr::button_brightness: return "button backlight";
    case attr::amber_brightness: return "amber LED on/off";
    case attr::amber_blink: return "amber LED blink";
    case attr::green_brightness: return "green LED on/off";
    case attr::green_blink: return "green LED blink";
    default: return "";
  }
}

// The top of each lane's scale: 255 for the backlight levels, 3 for blink, and 1 (on/off)
// otherwise.
int max_of(attr a) {
  switch (a) {
    case attr::lcd_brightness:
    case attr::button_brightness: return 255;
    case attr::amber_blink:
    case attr::green_blink: return 3;
    default: return 1;
  }
}

// Extends the last segment or opens a new one when the value changes.
template <typename Seg, typename Value, typename Same>
void step_to(std::vector<Seg>* segs, double at, Value v, Same same) {
  // segs must not be empty. When the value differs, the last segment ends at `at` and a copy of it
  // starts there with the new value: {0,0,0} followed by 255 at 1.5 s gives {0,1.5,0} and
  // {1.5,1.5,255}.
  if (same(segs->back(), v)) return;
  segs->back().to_s = at;
  Seg next = segs->back();
  next.from_s = at;
  segs->push_back(next);
  same.assign(&segs->back(), v);
}

struct same_value {
  bool operator()(const segment& s, int v) const { return s.value == v; }
  void assign(segment* s, int v) const { s->value = v; }
};
struct same_look {
  bool operator()(const look_segment& s, const led_look& v) const { return s.look == v; }
  void assign(look_segment* s, const led_look& v) const { s->look = v; }
};

// Drops segments that a change at the very same instant made empty.
template <typename Seg>
void close_at(std::vector<Seg>* segs, double end) {
  // The max keeps the last segment from ending before it starts. Two changes at the same instant
  // leave a zero-length segment, which the erase then removes.
  segs->back().to_s = std::max(end, segs->back().from_s);
  segs->erase(std::remove_if(segs->begin(), segs->end(),
                             [](const Seg& s) { return s.to_s <= s.from_s; }),
              segs->end());
}

}  // namespace

const std::vector<attr>& drawn_attributes() {
  static const std::vector<attr> order = {attr::lcd_brightness,   attr::button_brightness,
                                          attr::amber_brightness, attr::amber_blink,
                                          attr::green_brightness, attr::green_blink};
  return order;
}

timeline build_timeline(const scenario& sc, const run_record& rec) {
  timeline t;
  t.title = sc.source;
  t.speed = rec.speed;
  // The length is at least 1 ms, and `at` clamps every time into [0, length_s].
  t.length_s = std::max(rec.seconds(rec.end_ns), 0.001);
  const auto at = [&](int64_t ns) { return std::clamp(rec.seconds(ns), 0.0, t.length_s); };

  for (attr a : drawn_attributes()) {
    attribute_lane lane;
    lane.which = a;
    lane.caption = caption_of(a);
    lane.max_value = max_of(a);
    lane.segments.push_back(segment{0, 0, 0});
    t.lanes.push_back(std::move(lane));
  }
  // Each LED lane starts with one segment holding the default look.
  t.leds = {led_lane{"amber", {look_segment{}}}, led_lane{"green", {look_segment{}}}};

  indicator_state leds;
  for (const sandbox::event& e : rec.events) {
    const double when = at(e.mono_ns);
    if (e.which == attr::battery_status && e.what == sandbox::op::read) {
      t.status_reads.push_back(when);
      continue;
    }
    if (e.what != sandbox::op::write) continue;
    auto lane = std::find_if(t.lanes.begin(), t.lanes.end(),
                             [&](const attribute_lane& l) { return l.which == e.which; });
    // Writes to attributes that are not drawn are ignored entirely, including for the LED looks.
    if (lane == t.lanes.end()) continue;
    int v = 0;
    if (e.result < 0 || !written_value(e.bytes, &v)) {
      lane->failed.push_back(when);
      continue;
    }
    lane->writes.push_back(when);
    step_to(&lane->segments, when, v, same_value{});
    // Both LED looks are stepped after every accepted write; step_to adds nothing when a look is
    // unchanged.
    leds.apply(e);
    step_to(&t.leds[0].segments, when, leds.amber(), same_look{});
    step_to(&t.leds[1].segments, when, leds.green(), same_look{});
  }
  for (auto& lane : t.lanes) close_at(&lane.segments, t.length_s);
  for (auto& led : t.leds) close_at(&led.segments, t.length_s);

  t.status.push_back(status_span{0, 0, without_line_feed(rec.initial_status)});
  for (const applied_step& a : rec.applied) {
    // at() throws std::out_of_range when an applied step points outside the scenario.
    const step& s = sc.steps.at(a.index);
    t.requests.push_back(request_mark{static_cast<int>(a.index) + 1, at(a.mono_ns), describe(s),
                                      a.result});
    if (s.what != step::kind::status) continue;
    const double when = at(a.mono_ns);
    // A status step ends the current span and starts a new one at the same time.
    t.status.back().to_s = when;
    t.status.push_back(status_span{when, when, without_line_feed(s.status)});
  }
  close_at(&t.status, t.length_s);

  for (const log_entry& l : rec.log) {
    t.log.push_back(log_mark{at(l.mono_ns), l.priority, l.tag + ": " + without_line_feed(l.message)});
  }
  return t;
}

}  // namespace lightsim
