/*
 * Builds the end-of-run text from a parsed scenario and what the run recorded. It counts applied
 * steps by kind, tallies journal reads and writes per named thread, and replays accepted writes
 * into an indicator_state to learn how the lights were left. Each line is then formatted, long
 * lists broken through wrapped. Steps are looked up by their stored index, so the record must come
 * from this same scenario.
 */
#include "run_summary.h"

#include <cstdio>
#include <map>
#include <vector>

#include "led_look.h"
#include "play_speed.h"
#include "thread_roles.h"
#include "timeline.h"

namespace lightsim {
namespace {

struct thread_counts {
  int writes = 0;
  int reads = 0;
};

// "  label       a, b, c" broken before 80 columns, continued under the first item.
std::string wrapped(const std::string& label, const std::vector<std::string>& items) {
  // Items start at column 14: two spaces plus a label padded to 12, so a label must be at most 12
  // characters; an empty label only indents.
  const std::string indent(14, ' ');
  std::string out = "  " + label + std::string(12 - label.size(), ' ');
  size_t col = out.size();
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string piece = items[i] + (i + 1 < items.size() ? "," : "");
    // The first item on a line is never moved, even when it alone runs past column 80; a later one
    // breaks when the space and the item would end past it, e.g. column 70 with a 12-character
    // piece reaches 83.
    if (col > indent.size() && col + 1 + piece.size() > 80) {
      out += "\n" + indent;
      col = indent.size();
    } else if (col > indent.size()) {
      out += " ";
      ++col;
    }
    out += piece;
    col += piece.size();
  }
  return out + "\n";
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

}  // namespace

std::string run_summary(const scenario& sc, const run_record& rec) {
  int set_calls = 0;
  int status_changes = 0;
  int failures = 0;
  for (const applied_step& a : rec.applied) {
    if (sc.steps.at(a.index).what == step::kind::status) {
      ++status_changes;
    } else {
      ++set_calls;
      failures += a.result != 0 ? 1 : 0;
    }
  }

  thread_roles roles(rec);
  // The caller, then every thread the module started, in creation order,
  // whether or not it touched a file; then any other thread seen.
  std::vector<std::string> order;
  std::map<std::string, thread_counts> by_thread;
  // Adds a name to order the first time it is seen and returns its counts; threads that map to the
  // same name share one entry.
  const auto listed = [&](const std::string& who) -> thread_counts& {
    if (by_thread.find(who) == by_thread.end()) order.push_back(who);
    return by_thread[who];
  };
  listed(roles.name(rec.caller_tid));
  for (const started_thread& t : rec.threads) listed(roles.name(t.tid));
  std::map<sandbox::attr, int> by_attr;
  indicator_state leds;
  int accepted = 0;
  int refused = 0;
  for (const sandbox::event& e : rec.events) {
    // Releases count neither as reads nor as writes, and do not list their thread.
    if (e.what == sandbox::op::release) continue;
    thread_counts& c = listed(roles.name(e.tid));
    if (e.what == sandbox::op::read) ++c.reads;
    if (e.what != sandbox::op::write) continue;
    ++c.writes;
    // A negative result is a write the bench refused: it counts for its thread but changes no
    // light.
    if (e.result < 0) {
      ++refused;
      continue;
    }
    ++accepted;
    ++by_attr[e.which];
    leds.apply(e);
  }

  int log_errors = 0;
  // Priorities 6 and above count as errors.
  for (const log_entry& l : rec.log) log_errors += l.priority >= 6 ? 1 : 0;

  std::string out = "Summary\n";
  out += "  played      " + seconds(rec.seconds(rec.end_ns)) + " of " +
         seconds(static_cast<double>(sc.length_ms) / 1000) + (rec.interrupted ? " (interrupted)" : "") +
         "\n";
  out += "  requests    " + std::to_string(set_calls) + " set_light calls, " +
         (failures == 0 ? std::string("every one returned 0")
                        : std::to_string(failures) + " returned an error") +
         "; " + std::to_string(status_changes) + " status changes\n";
  char lag[64];
  std::snprintf(lag, sizeof lag, "steps at most %.3f s behind their times",
                static_cast<double>(latest_step_lag_ns(rec)) / 1e9);
  char real[64];
  std::snprintf(real, sizeof real, "%.2f s of real time", rec.real_seconds);
  // In pieces the lines may break between.
  const std::string seed = "seed " + std::to_string(rec.seed);
  // The pieces go to wrapped separately, so a long line breaks between them rather than inside
  // one.
  if (rec.speed == real_time) {
    out += wrapped("speed", {"x1 (real time)", lag});
  } else if (rec.speed == unpaced) {
    out += wrapped("speed", {"max (virtual clock, unpaced)", seed, real});
  } else {
    out += wrapped("speed", {speed_name(rec.speed) + " (virtual clock, paced)", seed, real});
  }
  out += "  writes      " + std::to_string(accepted) + " accepted, " + std::to_string(refused) +
         " refused\n";
  std::vector<std::string> items;
  // operator[] gives 0 for an attribute never written, so every drawn attribute gets a count.
  for (sandbox::attr a : drawn_attributes()) {
    items.push_back(std::string(sandbox::attr_name(a)) + " " + std::to_string(by_attr[a]));
  }
  out += wrapped("", items);
  items.clear();
  for (const std::string& who : order) {
    const thread_counts& c = by_thread[who];
    std::string item = who + " " + std::to_string(c.writes) + (c.writes == 1 ? " write" : " writes");
    if (c.reads != 0) item += " and " + std::to_string(c.reads) + (c.reads == 1 ? " status read" : " status reads");
    items.push_back(item);
  }
  out += wrapped("threads", items);
  out += "  log         " + std::to_string(rec.log.size()) + " lines, " +
         std::to_string(log_errors) + " at error priority\n";
  std::string status;
  // The last applied status step wins; without one, the status the run began with is shown.
  for (const applied_step& a : rec.applied) {
    if (sc.steps.at(a.index).what == step::kind::status) status = sc.steps.at(a.index).status;
  }
  if (status.empty()) status = rec.initial_status;
  status = without_line_feed(status);
  out += "  at the end  amber " + describe(leds.amber()) + ", green " + describe(leds.green()) +
         ", buttons " + std::to_string(leds.value(sandbox::attr::button_brightness)) + ", LCD " +
         std::to_string(leds.value(sandbox::attr::lcd_brightness)) + ", status \"" + status +
         "\"\n";
  return out;
}

}  // namespace lightsim
