// Plain lines for logs and pipes: everything that happened since the last
// update, merged in time order, one line each.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "live_view.h"
#include "play_speed.h"
#include "thread_roles.h"
#include "view_text.h"

namespace lightsim {
namespace {

// Prints incrementally: three cursors remember how far rec.applied, rec.events and rec.log were
// printed, so each update prints only the entries appended since, which relies on the record only
// ever growing.
class line_view : public live_view {
 public:
  line_view(FILE* out, const scenario& sc) : out_(out), sc_(sc) {}

  void update(const run_record& rec, int64_t /*now_ns*/) override {
    // The banner and the column heads are printed once, on the first update, when the record is
    // available to build the thread roles from.
    if (!started_) {
      roles_.emplace(rec);
      const double length_s = static_cast<double>(sc_.length_ms) / 1000;
      if (rec.speed == unpaced) {
        std::fprintf(out_, "lightsim: playing %s, %.1f s at max speed on the virtual clock, %zu steps\n",
                     sc_.source.c_str(), length_s, sc_.steps.size());
      } else if (on_virtual_clock(rec.speed)) {
        // The real-time length is the scenario length divided by the speed: 25 s at x10 shows 2.5
        // s.
        std::fprintf(out_, "lightsim: playing %s, %.1f s at x%d on the virtual clock (%.1f s of real time), %zu steps\n",
                     sc_.source.c_str(), length_s, rec.speed, length_s / rec.speed, sc_.steps.size());
      } else {
        std::fprintf(out_, "lightsim: playing %s, %.1f s in real time, %zu steps\n", sc_.source.c_str(),
                     length_s, sc_.steps.size());
      }
      std::fprintf(out_, "%9s  %-9s  %s\n", "time (s)", "what", "detail");
      started_ = true;
    }
    std::vector<std::pair<int64_t, std::string>> lines;
    for (; steps_ < rec.applied.size(); ++steps_) {
      const applied_step& a = rec.applied[steps_];
      // Steps are numbered from 1, and a nonzero return from the light call is shown after the
      // step.
      std::string text = "#" + std::to_string(a.index + 1) + " " + describe(sc_.steps[a.index]);
      if (a.result != 0) text += "  -> returned " + std::to_string(a.result);
      lines.emplace_back(a.mono_ns, line(rec, a.mono_ns, "step", text));
    }
    // Only writes and battery-status reads get lines; any other event just moves the cursor on.
    for (; events_ < rec.events.size(); ++events_) {
      const sandbox::event& e = rec.events[events_];
      const std::string who = roles_->name(e.tid);
      std::string text;
      if (e.what == sandbox::op::write) {
        text = std::string(sandbox::attr_name(e.which)) + " = " + printable(e.bytes);
        if (e.result < 0) text += " (refused: " + std::to_string(e.result) + ")";
        lines.emplace_back(e.mono_ns, line(rec, e.mono_ns, "write", pad(text) + who));
      } else if (e.what == sandbox::op::read && e.which == sandbox::attr::battery_status) {
        text = "battery/status -> \"" + printable(e.bytes) + "\"";
        lines.emplace_back(e.mono_ns, line(rec, e.mono_ns, "read", pad(text) + who));
      }
    }
    for (; logs_ < rec.log.size(); ++logs_) {
      const log_entry& l = rec.log[logs_];
      const std::string text = std::string(1, priority_letter(l.priority)) + " " + l.tag + ": " +
                               printable(without_line_feed(l.message));
      lines.emplace_back(l.mono_ns, line(rec, l.mono_ns, "log", text));
    }
    // stable_sort keeps lines with equal times in the order they were gathered: steps, then
    // events, then log entries.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& l : lines) std::fputs(l.second.c_str(), out_);
    std::fflush(out_);
  }

  // An interrupted run reports the time it stopped at instead of an end line; a blank line then
  // closes the output either way.
  void finish(const run_record& rec) override {
    if (rec.interrupted) {
      std::fprintf(out_, "lightsim: interrupted at %.3f s\n", rec.seconds(rec.end_ns));
    } else {
      std::fprintf(out_, "%9.3f  %-9s  %s\n", rec.seconds(rec.end_ns), "end", "scenario over");
    }
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  static std::string pad(const std::string& s) {
    // Pads the text to 40 columns so the thread names line up: a 10-character text gets 30 spaces,
    // and a longer one gets two.
    return s.size() < 40 ? s + std::string(40 - s.size(), ' ') : s + "  ";
  }

  static std::string line(const run_record& rec, int64_t ns, const char* what, const std::string& text) {
    char head[48];
    // The head is the time with millisecond precision and the kind, each in a fixed width, so the
    // detail column starts at the same place on every line.
    std::snprintf(head, sizeof head, "%9.3f  %-9s  ", rec.seconds(ns), what);
    return head + text + "\n";
  }

  FILE* out_;
  const scenario& sc_;
  // Optional because thread_roles is built from the record, which the constructor does not have.
  std::optional<thread_roles> roles_;  // from the first update on
  bool started_ = false;
  size_t steps_ = 0;
  size_t events_ = 0;
  size_t logs_ = 0;
};

}  // namespace

std::unique_ptr<live_view> make_line_view(FILE* out, const scenario& sc) {
  return std::make_unique<line_view>(out, sc);
}

}  // namespace lightsim
