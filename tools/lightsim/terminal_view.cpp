// Live rows on a terminal, redrawn in place: the two indicator LEDs, the
// buttons, the LCD level, the battery status, progress, the steps around now
// and the latest log lines.
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "led_look.h"
#include "live_view.h"
#include "play_speed.h"
#include "thread_roles.h"
#include "view_text.h"

namespace lightsim {
namespace {

// Each style here is an SGR sequence that ends in 'm'; fit relies on that ending to copy a
// sequence whole and count it as zero columns.
const std::string reset = "\x1b[0m";
const std::string bold = "\x1b[1m";
const std::string dim = "\x1b[2m";
const std::string red = "\x1b[31m";
const std::string amber = "\x1b[38;5;214m";
const std::string green = "\x1b[38;5;40m";
const std::string blue = "\x1b[38;5;68m";
const std::string yellow = "\x1b[38;5;220m";

// rows always pushes exactly this many log lines, padding with blanks, so every frame has the same
// height and draw can move back over the previous one.
constexpr size_t log_rows = 5;
// A blinking LED is drawn lit for 250 ms, then dark for 250 ms.
constexpr int64_t blink_half_ns = 250000000;

// Real monotonic time in nanoseconds, independent of the play speed.
int64_t real_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Cuts a line to `width` visible columns; escape sequences cost nothing and
// every UTF-8 character one column.
std::string fit(const std::string& line, int width) {
  std::string out;
  int cols = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    // An escape sequence is copied through its closing 'm' and costs no columns.
    if (c == 0x1b) {
      const size_t end = line.find('m', i);
      out += line.substr(i, end - i + 1);
      i = end == std::string::npos ? line.size() : end;
      continue;
    }
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) start a character, so the cut
    // never splits one: "●" is three bytes but counts as one column.
    if ((c & 0xC0) != 0x80) {
      if (cols == width) break;
      ++cols;
    }
    out += line[i];
  }
  // The reset keeps a style that was cut off from leaking into the next row.
  return out + reset;
}

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6.2f s", s);
  return buf;
}

class terminal_view : public live_view {
 public:
  // Only a reference to the scenario is kept, so it must outlive the view.
  terminal_view(FILE* out, const scenario& sc) : out_(out), sc_(sc) {}

  void update(const run_record& rec, int64_t now_ns) override {
    // thread_roles keeps a pointer to rec, so the record passed to the first update must stay
    // alive and in place for every later call.
    if (!started_) {
      roles_.emplace(rec);
      std::fputs("\x1b[?25l", out_);  // no cursor flicker while redrawing
      started_ = true;
    }
    absorb(rec);
    draw(rows(rec, now_ns));
  }

  // If update was never called, nothing was drawn and the cursor was never hidden, so there is
  // nothing to restore.
  void finish(const run_record& rec) override {
    if (!started_) return;
    std::fputs("\x1b[?25h", out_);
    if (rec.interrupted) std::fprintf(out_, "lightsim: interrupted at %.3f s\n", rec.seconds(rec.end_ns));
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  // events_ and logs_ count the entries already taken in, so each update handles only new entries;
  // this assumes rec.events and rec.log only ever grow.
  void absorb(const run_record& rec) {
    for (; events_ < rec.events.size(); ++events_) {
      const sandbox::event& e = rec.events[events_];
      const std::string who = roles_->name(e.tid);
      if (e.what == sandbox::op::read && e.which == sandbox::attr::battery_status) {
        ++status_reads_;
        last_read_s_ = rec.seconds(e.mono_ns);
      }
      if (e.what != sandbox::op::write) continue;
      ++writes_;
      leds_.apply(e);
      last_write_ = std::string(sandbox::attr_name(e.which)) + " = " + printable(e.bytes) + " by " + who;
      if (e.result < 0) last_write_ += red + " refused " + std::to_string(e.result) + reset;
    }
    for (; logs_ < rec.log.size(); ++logs_) {
      const log_entry& l = rec.log[logs_];
      char head[32];
      std::snprintf(head, sizeof head, "  %6.2f  %c ", rec.seconds(l.mono_ns), priority_letter(l.priority));
      std::string text = head + l.tag + ": " + printable(without_line_feed(l.message));
      // Entries with priority 6 and above are shown in red.
      if (l.priority >= 6) text = red + text + reset;
      log_.push_back(text);
      // Only the latest log_rows entries are kept.
      if (log_.size() > log_rows) log_.pop_front();
    }
  }

  static std::string led_row(const char* name, const std::string& color, const led_look& look,
                             int brightness, int blink, int64_t now_ns) {
    // A blinking LED is lit in even half-periods: at 600 ms real time, 600/250 = 2 is even, so it
    // is lit; at 800 ms, 3 is odd, so it is dark.
    const bool lit = look.mode == led_mode::steady ||
                     (look.mode == led_mode::blinking && (now_ns / blink_half_ns) % 2 == 0);
    const std::string glyph = lit ? color + "●" + reset : dim + "○" + reset;
    std::string text = describe(look);
    // The description is padded to 14 columns so the attribute text lines up; a longer description
    // is left as is and pushes the attributes right.
    text.resize(std::max<size_t>(text.size(), 14), ' ');
    char attrs[64];
    std::snprintf(attrs, sizeof attrs, "brightness %d  blink %d", brightness, blink);
    return std::string("  ") + name + "  " + glyph + " " + (look.mode == led_mode::off ? dim : color) +
           text + reset + "  " + dim + attrs + reset;
  }

  std::string step_row(const char* label, const run_record& rec, size_t index) const {
    std::string row = std::string("  ") + label + "  ";
    // An index past the last step shows "none"; this is what "next step" shows once every step has
    // been applied.
    if (index >= sc_.steps.size()) return row + dim + "none" + reset;
    const step& s = sc_.steps[index];
    char head[32];
    // Steps are numbered from 1, and at_ms is shown in seconds, so 1500 becomes "  1.50 s".
    std::snprintf(head, sizeof head, "#%-3zu%s  ", index + 1,
                  seconds(static_cast<double>(s.at_ms) / 1000).c_str());
    std::string text = head + describe(s);
    // Every applied entry for this step that returned nonzero adds its result in red.
    for (const applied_step& a : rec.applied) {
      if (a.index == index && a.result != 0) text += red + "  returned " + std::to_string(a.result) + reset;
    }
    return row + text;
  }

  std::vector<std::string> rows(const run_record& rec, int64_t now_ns) const {
    const int width = columns();
    // Elapsed time is held at 0 before the start and capped at the scenario length in the clock.
    const double elapsed = std::max(0.0, rec.seconds(now_ns));
    const double total = static_cast<double>(sc_.length_ms) / 1000;
    std::vector<std::string> r;

    char clock[64];
    std::snprintf(clock, sizeof clock, "%s%5.1f / %.1f s",
                  on_virtual_clock(rec.speed) ? (speed_name(rec.speed) + "  ").c_str() : "",
                  std::min(elapsed, total), total);
    std::string title = bold + "lightsim" + reset + "  " + sc_.source;
    // pad right-aligns the clock and never falls below two spaces; the width is computed from the
    // visible text, leaving the escape codes out.
    const int pad = width - 12 - static_cast<int>(sc_.source.size()) - static_cast<int>(std::string(clock).size());
    r.push_back(title + std::string(static_cast<size_t>(std::max(pad, 2)), ' ') + clock);
    const int bar = std::max(width - 4, 10);
    // Example: at width 80 the bar is 76 cells; 5 s into a 20 s scenario, 19 of them are solid.
    const int done = static_cast<int>(bar * std::min(elapsed / total, 1.0));
    r.push_back("  " + repeat("━", done) + dim + repeat("─", bar - done) + reset);

    using sandbox::attr;
    // A blinking LED flashes at the same real pace whatever the speed.
    const int64_t real_ns = rec.speed == unpaced ? real_now_ns() : (now_ns - rec.start_ns) / rec.speed;
    r.push_back(led_row("amber LED ", amber, leds_.amber(), leds_.value(attr::amber_brightness),
                        leds_.value(attr::amber_blink), real_ns));
    r.push_back(led_row("green LED ", green, leds_.green(), leds_.value(attr::green_brightness),
                        leds_.value(attr::green_blink), real_ns));
    // The buttons show only on or off, depending on whether the brightness is nonzero.
    const int buttons = leds_.value(attr::button_brightness);
    r.push_back(std::string("  buttons     ") + (buttons ? blue + "● on            " : dim + "○ off           ") +
                reset + "  " + dim + "brightness " + std::to_string(buttons) + reset);
    // Example: 128 gives (128*24+127)/255 = 12 lit cells; the number printed after the gauge is
    // the raw value, not the clamped one.
    const int lcd = std::clamp(leds_.value(attr::lcd_brightness), 0, 255);
    const int cells = 24;
    const int lit = (lcd * cells + 127) / 255;
    r.push_back("  LCD         " + yellow + repeat("█", lit) + reset + dim + repeat("░", cells - lit) +
                reset + "  " + std::to_string(leds_.value(attr::lcd_brightness)) + "/255");
    // The status is rebuilt each frame: it starts from the initial status and is replaced by each
    // applied status step in turn, so the last one wins.
    std::string status = without_line_feed(rec.initial_status);
    for (const applied_step& a : rec.applied) {
      if (sc_.steps[a.index].what == step::kind::status) status = without_line_feed(sc_.steps[a.index].status);
    }
    std::string status_row = "  battery     " + bold + status + reset;
    if (status_reads_ > 0) {
      char reads[64];
      std::snprintf(reads, sizeof reads, "  read %d times, last at %.2f s", status_reads_, last_read_s_);
      status_row += dim + reads + reset;
    }
    r.push_back(status_row);
    // The number of applied steps is used as the index of the next step.
    const size_t applied = rec.applied.size();
    r.push_back(applied == 0 ? "  last step   " + dim + "none" + reset
                             : step_row("last step ", rec, rec.applied.back().index));
    r.push_back(step_row("next step ", rec, applied));
    r.push_back("  writes      " + std::to_string(writes_) +
                (last_write_.empty() ? "" : dim + "   last: " + reset + last_write_));
    r.push_back("  " + dim + "── module log " + repeat("─", std::max(width - 18, 4)) + reset);
    for (size_t i = 0; i < log_rows; ++i) r.push_back(i < log_.size() ? log_[i] : "");
    // Rows are cut one column short of the terminal width so no row fills the last column and
    // wraps, which would shift the frame.
    for (std::string& line : r) line = fit(line, width - 1);
    return r;
  }

  int columns() const {
    winsize ws{};
    // When the output is not a terminal, or reports zero columns, 80 is used; the result is always
    // kept within 40..120.
    const int cols = ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    return std::clamp(cols, 40, 120);
  }

  void draw(const std::vector<std::string>& rows) {
    std::string frame;
    // Moves the cursor up by the rows of the last frame, then clears and rewrites each line in
    // place.
    if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "A";
    for (const std::string& row : rows) frame += "\r\x1b[2K" + row + "\n";
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
    drawn_ = rows.size();
  }

  FILE* out_;
  const scenario& sc_;
  indicator_state leds_;
  std::optional<thread_roles> roles_;  // from the first update on
  bool started_ = false;
  // The number of journal events already taken in by absorb.
  size_t events_ = 0;
  // The number of log entries already taken in by absorb.
  size_t logs_ = 0;
  int writes_ = 0;
  int status_reads_ = 0;
  double last_read_s_ = 0;
  std::string last_write_;
  std::deque<std::string> log_;
  // The row count of the last frame; 0 until the first draw.
  size_t drawn_ = 0;
};

}  // namespace

std::unique_ptr<live_view> make_terminal_view(FILE* out, const scenario& sc) {
  return std::make_unique<terminal_view>(out, sc);
}

}  // namespace lightsim
