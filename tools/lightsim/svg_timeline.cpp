/*
 * Draws a run's timeline as a standalone SVG picture: LED rows, one row per attribute, the status
 * and log rows, a time axis with numbered step markers, and a legend of the steps. render lays the
 * rows out top to bottom with a running y and writes into three streams, backgrounds, grid and the
 * rest, joined in that order so shading sits under grid lines and those under everything drawn.
 * The height is known only once the legend is placed, so the svg header comes last, and requests
 * must run before axis, which spaces the legend by the marker rows requests counted.
 */
#include "svg_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "play_speed.h"

namespace lightsim {
namespace {

constexpr double width = 1280;
constexpr double plot_left = 210;
// The plot spans x 210 to 1240, 1030 px; the left margin holds the row labels.
constexpr double plot_right = width - 40;
constexpr double plot_width = plot_right - plot_left;
constexpr double lane_gap = 6;
constexpr double led_lane_h = 28;
constexpr double attr_lane_h = 32;
constexpr double status_lane_h = 28;
constexpr double log_lane_h = 20;
constexpr double marker_r = 9;

constexpr const char* amber_color = "#f29d12";
constexpr const char* green_color = "#27a844";
constexpr const char* button_color = "#5b7db1";
constexpr const char* lcd_color = "#f2c94c";
constexpr const char* font = "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\"";
constexpr const char* mono = "font-family=\"DejaVu Sans Mono, Menlo, Consolas, monospace\"";

// Escapes the XML specials, so any text can go into element text or a quoted attribute.
std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes are not allowed in XML text.
        if (static_cast<unsigned char>(c) < 0x20) out += ' ';
        else out += c;
    }
  }
  return out;
}

std::string num(double v, int decimals = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Times in data attributes and tooltips, to the millisecond.
std::string secs(double s) { return num(s, 3); }

class drawing {
 public:
  // scale_ is pixels per second: a 10 s run gives 1030 / 10 = 103 px/s.
  explicit drawing(const timeline& t) : t_(t), scale_(plot_width / t.length_s) {}

  std::string render() {
    // The white page goes first into back_, so it lies under everything else.
    back_ << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    title();
    double y = 74;
    const double lanes_top = y;
    for (const led_lane& led : t_.leds) {
      led_row(led, y);
      y += led_lane_h + lane_gap;
    }
    // Extra 8 px separate the LED rows from the attribute rows, and those from the status row.
    y += 8;
    for (const attribute_lane& lane : t_.lanes) {
      attribute_row(lane, y);
      y += attr_lane_h + lane_gap;
    }
    y += 8;
    status_row(y);
    y += status_lane_h + lane_gap;
    log_row(y);
    y += log_lane_h + lane_gap;
    // The grid and the request lines run from the first lane down to the axis.
    const double axis_y = y + 4;
    grid(lanes_top, axis_y);
    requests(lanes_top, axis_y);
    const double legend_top = axis(axis_y);
    const double height = legend(legend_top);

    std::ostringstream out;
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(width, 0) << "\" height=\""
        << num(height, 0) << "\" viewBox=\"0 0 " << num(width, 0) << " " << num(height, 0)
        << "\">\n"
        << defs() << back_.str() << grid_.str() << body_.str() << "</svg>\n";
    return out.str();
  }

 private:
  // Times are clamped to the run, so a span past its end stops at the plot edge: at 103 px/s, 5 s
  // maps to 210 + 515 = 725.
  double x(double s) const { return plot_left + std::clamp(s, 0.0, t_.length_s) * scale_; }
  // Never negative, even where a span's end clamps to before its start.
  double w(double from, double to) const { return std::max(x(to) - x(from), 0.0); }

  static std::string defs() {
    std::ostringstream d;
    d << "<defs>\n";
    // The ids made here are stripes-amber, stripes-green, blink-amber and blink-green; rows build
    // the url from the LED name, so these two names are the ones with fills.
    for (auto [id, color] : {std::pair{"amber", amber_color}, std::pair{"green", green_color}}) {
      // Stripes for a blink attribute, dashes for an LED that blinks.
      d << "<pattern id=\"stripes-" << id
        << "\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"4\" height=\"8\" fill=\""
        << color << "\"/></pattern>\n";
      d << "<pattern id=\"blink-" << id
        << "\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\"><rect width=\"6\" "
           "height=\"10\" fill=\""
        << color << "\"/></pattern>\n";
    }
    d << "</defs>\n";
    return d.str();
  }

  void title() {
    size_t writes = 0;
    // Total of write ticks over all attribute lanes, for the subtitle.
    for (const auto& lane : t_.lanes) writes += lane.writes.size();
    body_ << "<text x=\"24\" y=\"32\" " << font << " font-size=\"20\" font-weight=\"bold\">"
          << "lightsim: " << esc(t_.title) << "</text>\n";
    body_ << "<text x=\"24\" y=\"54\" " << font << " font-size=\"13\" fill=\"#555\">"
          << "lights.drevin.so in the sysfs bench, " << num(t_.length_s)
          << (t_.speed == unpaced ? std::string(" s at max speed, ")
              : t_.speed != real_time ? " s at x" + std::to_string(t_.speed) + ", "
                                      : std::string(" s in real time, "))
          << t_.requests.size() << " steps, " << writes << " attribute writes</text>\n";
    // Key for the LED rows.
    const double kx = plot_right - 330;
    // Each key entry sits at a fixed offset from kx, 330 px left of the plot's right edge, and
    // reuses the fills and marks the rows draw.
    body_ << "<g " << font << " font-size=\"12\" fill=\"#333\">"
          << "<rect x=\"" << num(kx) << "\" y=\"42\" width=\"26\" height=\"12\" fill=\""
          << green_color << "\"/><text x=\"" << num(kx + 32) << "\" y=\"52\">steady</text>"
          << "<rect x=\"" << num(kx + 90) << "\" y=\"42\" width=\"26\" height=\"12\" "
          << "fill=\"url(#blink-green)\"/><text x=\"" << num(kx + 122) << "\" y=\"52\">blinking</text>"
          << "<line x1=\"" << num(kx + 196) << "\" y1=\"42\" x2=\"" << num(kx + 196)
          << "\" y2=\"54\" stroke=\"#222\" stroke-width=\"1.5\"/><text x=\"" << num(kx + 202)
          << "\" y=\"52\">write</text>"
          << "<path d=\"M" << num(kx + 250) << " 43 l8 0 l-4 7 z\" fill=\"#555\"/><text x=\""
          << num(kx + 262) << "\" y=\"52\">status read</text></g>\n";
  }

  void label(double y, double h, const std::string& name, const std::string& caption) {
    // The name sits just above the lane's middle and the caption just below, both right-aligned 10
    // px left of the plot.
    const double mid = y + h / 2;
    body_ << "<text x=\"" << num(plot_left - 10) << "\" y=\"" << num(mid - 2)
          << "\" text-anchor=\"end\" " << mono << " font-size=\"12\" font-weight=\"bold\">"
          << esc(name) << "</text>\n";
    if (!caption.empty()) {
      body_ << "<text x=\"" << num(plot_left - 10) << "\" y=\"" << num(mid + 11)
            << "\" text-anchor=\"end\" " << font << " font-size=\"10\" fill=\"#777\">"
            << esc(caption) << "</text>\n";
    }
  }

  // Goes into back_, so the grid lines stay visible over the shading.
  void lane_background(double y, double h) {
    back_ << "<rect x=\"" << num(plot_left) << "\" y=\"" << num(y) << "\" width=\""
          << num(plot_width) << "\" height=\"" << num(h) << "\" fill=\"#f5f5f5\"/>\n";
  }

  // Leaves the rect open: the caller must append attributes ending in "/>" to close it.
  void baseline(double y, double h, double from, double to) {
    body_ << "<rect x=\"" << num(x(from)) << "\" y=\"" << num(y + h - 2) << "\" width=\""
          << num(w(from, to)) << "\" height=\"2\" fill=\"#c8c8c8\"";
  }

  void led_row(const led_lane& led, double y) {
    label(y, led_lane_h, led.name + " LED", "as seen");
    lane_background(y, led_lane_h);
    // Any LED name other than amber is drawn green.
    const char* color = led.name == "amber" ? amber_color : green_color;
    for (const look_segment& s : led.segments) {
      // This ends the element, so every segment, off or lit, carries its LED, span and look as
      // attributes and is closed by it.
      const std::string data = " class=\"led\" data-led=\"" + led.name + "\" data-from=\"" +
                               secs(s.from_s) + "\" data-to=\"" + secs(s.to_s) +
                               "\" data-look=\"" + esc(describe(s.look)) + "\"/>\n";
      // An off LED shows as the thin grey baseline rather than a gap.
      if (s.look.mode == led_mode::off) {
        baseline(y, led_lane_h, s.from_s, s.to_s);
        body_ << data;
        continue;
      }
      // Lit segments are inset 3 px top and bottom; blinking ones use the blink pattern named
      // after the LED.
      body_ << "<rect x=\"" << num(x(s.from_s)) << "\" y=\"" << num(y + 3) << "\" width=\""
            << num(w(s.from_s, s.to_s)) << "\" height=\"" << num(led_lane_h - 6) << "\" rx=\"3\" fill=\""
            << (s.look.mode == led_mode::steady ? color : "url(#blink-" + led.name + ")") << "\""
            << data;
    }
  }

  void attribute_row(const attribute_lane& lane, double y) {
    const std::string name = sandbox::attr_name(lane.which);
    label(y, attr_lane_h, name, lane.caption);
    lane_background(y, attr_lane_h);
    // Attributes whose top value is above 3 are drawn as levels; smaller ranges are on/off or
    // blink codes.
    const bool levels = lane.max_value > 3;
    const bool blink = lane.which == sandbox::attr::amber_blink ||
                       lane.which == sandbox::attr::green_blink;
    const bool amber = lane.which == sandbox::attr::amber_blink ||
                       lane.which == sandbox::attr::amber_brightness;
    // The later assignments win: LED colour first, then stripes for the blink attributes, then the
    // fixed button and LCD colours.
    std::string fill = amber ? amber_color : green_color;
    if (blink) fill = amber ? "url(#stripes-amber)" : "url(#stripes-green)";
    if (lane.which == sandbox::attr::button_brightness) fill = button_color;
    if (lane.which == sandbox::attr::lcd_brightness) fill = lcd_color;

    const double inner = attr_lane_h - 8;
    for (const segment& s : lane.segments) {
      const std::string data = " class=\"seg\" data-attr=\"" + name + "\" data-from=\"" +
                               secs(s.from_s) + "\" data-to=\"" + secs(s.to_s) +
                               "\" data-value=\"" + std::to_string(s.value) + "\"/>\n";
      if (s.value == 0) {
        baseline(y, attr_lane_h, s.from_s, s.to_s);
        body_ << data;
        continue;
      }
      // Levels are drawn to scale; on/off and blink codes fill the lane.
      const double h = levels ? std::max(inner * std::min(s.value, lane.max_value) / lane.max_value, 2.0)
                              : inner;
      // With inner 24 px and max 255, a value of 51 stands 4.8 px tall from the lane bottom;
      // values above the max are capped and tiny ones kept at 2 px.
      body_ << "<rect x=\"" << num(x(s.from_s)) << "\" y=\"" << num(y + 4 + inner - h)
            << "\" width=\"" << num(w(s.from_s, s.to_s)) << "\" height=\"" << num(h)
            << "\" fill=\"" << fill << "\" stroke=\"#00000030\"" << data;
      // About 7 px per digit plus padding: the value 30 needs 19 px of segment.
      const double label_w = 7.0 * static_cast<double>(std::to_string(s.value).size()) + 5;
      // Lanes with a top value of 1 carry no numbers; others show the value only where the segment
      // is wide enough.
      if (lane.max_value > 1 && w(s.from_s, s.to_s) >= label_w) {
        body_ << "<text x=\"" << num(x(s.from_s) + 3) << "\" y=\"" << num(y + 16) << "\" " << mono
              << " font-size=\"11\" fill=\"#222\" paint-order=\"stroke\" stroke=\"#ffffffc0\" "
                 "stroke-width=\"3\">"
              << s.value << "</text>\n";
      }
    }
    // Each write is a short tick rising 7 px from the lane bottom.
    for (double t : lane.writes) {
      body_ << "<line class=\"write\" data-attr=\"" << name << "\" x1=\"" << num(x(t))
            << "\" y1=\"" << num(y + attr_lane_h - 7) << "\" x2=\"" << num(x(t)) << "\" y2=\""
            << num(y + attr_lane_h) << "\" stroke=\"#222\" stroke-width=\"1.2\"/>\n";
    }
    // Failed writes get a red cross near the top of the lane.
    for (double t : lane.failed) {
      body_ << "<text class=\"failed\" x=\"" << num(x(t)) << "\" y=\"" << num(y + 12)
            << "\" text-anchor=\"middle\" " << font
            << " font-size=\"12\" fill=\"#d0342c\">&#x2715;</text>\n";
    }
  }

  void status_row(double y) {
    label(y, status_lane_h, "battery/status", "power-supply text");
    lane_background(y, status_lane_h);
    for (const status_span& s : t_.status) {
      std::string fill = "#e3e3e3";
      // Charging and Full get their own tints; any other text stays grey.
      if (s.text == "Charging") fill = "#fde2b8";
      if (s.text == "Full") fill = "#cdeccd";
      body_ << "<rect class=\"status\" data-from=\"" << secs(s.from_s) << "\" data-to=\""
            << secs(s.to_s) << "\" data-text=\"" << esc(s.text) << "\" x=\"" << num(x(s.from_s))
            << "\" y=\"" << num(y + 2) << "\" width=\"" << num(w(s.from_s, s.to_s))
            << "\" height=\"" << num(status_lane_h - 4) << "\" fill=\"" << fill
            << "\" stroke=\"#ffffff\"/>\n";
      // The text is drawn only when the span gives it about 8 px per character.
      if (w(s.from_s, s.to_s) > 8.0 * static_cast<double>(s.text.size())) {
        body_ << "<text x=\"" << num(x(s.from_s) + 6) << "\" y=\"" << num(y + 18) << "\" " << font
              << " font-size=\"12\" fill=\"#333\">" << esc(s.text) << "</text>\n";
      }
    }
    // Each status read is a small downward triangle on the lane's top edge.
    for (double t : t_.status_reads) {
      body_ << "<path class=\"status-read\" d=\"M" << num(x(t) - 4) << " " << num(y) << " l8 0 l-4 7 z\" fill=\"#555\"/>\n";
    }
  }

  void log_row(double y) {
    label(y, log_lane_h, "module log", "");
    lane_background(y, log_lane_h);
    for (size_t i = 0; i < t_.log.size(); ++i) {
      const log_mark& l = t_.log[i];
      // Priority 6 and above is red, 4 blue, anything else grey.
      const char* color = l.priority >= 6 ? "#d0342c" : l.priority == 4 ? "#3b7dd8" : "#888";
      body_ << "<circle class=\"log\" cx=\"" << num(x(l.at_s)) << "\" cy=\"" << num(y + log_lane_h / 2)
            << "\" r=\"4.5\" fill=\"" << color << "\"><title>" << secs(l.at_s) << " s  "
            << esc(l.text) << "</title></circle>\n";
      // The message beside its dot, cut where the next one starts.
      const double room = (i + 1 < t_.log.size() ? x(t_.log[i + 1].at_s) : plot_right) - x(l.at_s) - 14;
      // Room runs to the next dot, or to the plot's edge for the last one, less 14 px; at 6.2 px
      // per character, 100 px fits 16.
      const size_t fits = room > 0 ? static_cast<size_t>(room / 6.2) : 0;
      // Under 6 characters the message is left to the dot's tooltip; a next dot at the same place
      // leaves no room at all.
      if (fits < 6) continue;
      // A longer message keeps fits - 1 characters and an ellipsis: 20 characters in 16 places
      // become 15 and the ellipsis.
      std::string text = l.text.size() > fits ? l.text.substr(0, fits - 1) + "\u2026" : l.text;
      body_ << "<text x=\"" << num(x(l.at_s) + 8) << "\" y=\"" << num(y + log_lane_h / 2 + 4)
            << "\" " << font << " font-size=\"10.5\" fill=\"" << color << "\">" << esc(text)
            << "</text>\n";
    }
  }

  void grid(double top, double bottom) {
    const double step = tick_step();
    // The 1e-9 slack keeps the final tick at the run's end despite rounding in the repeated
    // additions.
    for (double s = 0; s <= t_.length_s + 1e-9; s += step) {
      grid_ << "<line x1=\"" << num(x(s)) << "\" y1=\"" << num(top) << "\" x2=\"" << num(x(s))
            << "\" y2=\"" << num(bottom) << "\" stroke=\"#e6e6e6\"/>\n";
    }
  }

  // Picks the smallest step whose ticks are at least 34 px apart: at 103 px/s, 0.1 and 0.2 s give
  // 10.3 and 20.6 px, so 0.5 s (51.5 px) is used.
  double tick_step() const {
    for (double step : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 30.0, 60.0, 300.0}) {
      if (step * scale_ >= 34) return step;
    }
    // For runs so long that even 300 s spans under 34 px.
    return 600.0;
  }

  // Numbered markers under the axis, staggered so close requests stay legible.
  void requests(double top, double axis_y) {
    std::vector<double> row_end;
    for (const request_mark& r : t_.requests) {
      const double rx = x(r.at_s);
      size_t row = 0;
      while (row < row_end.size() && row_end[row] > rx - 2 * marker_r - 2) ++row;
      if (row == row_end.size()) row_end.push_back(0);
      row_end[row] = rx;
      // Kept so axis can leave space for every row used.
      marker_rows_ = std::max(marker_rows_, row + 1);
      // Rows are 22 px apart, the first 34 px below the axis.
      const double cy = axis_y + 34 + static_cast<double>(row) * (2 * marker_r + 4);
      // Each marker is a group holding a dashed line up to the first lane, a circle that is red
      // when the step returned non-zero, its number and a tooltip.
      body_ << "<g class=\"request\" data-number=\"" << r.number << "\" data-at=\"" << secs(r.at_s)
            << "\" data-text=\"" << esc(r.text) << "\">"
            << "<line x1=\"" << num(rx) << "\" y1=\"" << num(top) << "\" x2=\"" << num(rx)
            << "\" y2=\"" << num(cy - marker_r) << "\" stroke=\"#6b6b6b\" stroke-width=\"1\" "
               "stroke-dasharray=\"3 3\"/>"
            << "<circle cx=\"" << num(rx) << "\" cy=\"" << num(cy) << "\" r=\"" << num(marker_r)
            << "\" fill=\"" << (r.result != 0 ? "#d0342c" : "#333") << "\"/>"
            << "<text x=\"" << num(rx) << "\" y=\"" << num(cy + 4) << "\" text-anchor=\"middle\" "
            << font << " font-size=\"10\" font-weight=\"bold\" fill=\"#fff\">" << r.number
            << "</text><title>" << secs(r.at_s) << " s  " << esc(r.text) << "</title></g>\n";
    }
  }

  // Returns where the legend may start.
  double axis(double y) {
    body_ << "<line x1=\"" << num(plot_left) << "\" y1=\"" << num(y) << "\" x2=\"" << num(plot_right)
          << "\" y2=\"" << num(y) << "\" stroke=\"#333\"/>\n";
    const double step = tick_step();
    for (double s = 0; s <= t_.length_s + 1e-9; s += step) {
      // Labels get one decimal when ticks are less than a second apart.
      body_ << "<line x1=\"" << num(x(s)) << "\" y1=\"" << num(y) << "\" x2=\"" << num(x(s))
            << "\" y2=\"" << num(y + 5) << "\" stroke=\"#333\"/><text x=\"" << num(x(s))
            << "\" y=\"" << num(y + 18) << "\" text-anchor=\"middle\" " << font
            << " font-size=\"11\" fill=\"#333\">" << num(s, step < 1 ? 1 : 0) << "</text>\n";
    }
    body_ << "<text x=\"" << num(plot_left - 10) << "\" y=\"" << num(y + 18)
          << "\" text-anchor=\"end\" " << font << " font-size=\"11\" fill=\"#333\">time (s)</text>\n";
    body_ << "<text x=\"" << num(plot_left - 10) << "\" y=\"" << num(y + 38)
          << "\" text-anchor=\"end\" " << font << " font-size=\"11\" fill=\"#333\">steps</text>\n";
    // Same row spacing as requests, plus 14 px; since marker_rows_ starts at 1, one row is
    // reserved even with no steps.
    return y + 34 + static_cast<double>(marker_rows_) * (2 * marker_r + 4) + 14;
  }

  // The numbered steps, in three columns; returns the picture's height.
  double legend(double y) {
    const size_t n = t_.requests.size();
    // Rounds up: 7 steps give 3 per column, steps 0-2, 3-5 and 6 going to the three columns.
    const size_t per_col = (n + 2) / 3;
    const double col_w = (width - 48) / 3;
    for (size_t i = 0; i < n; ++i) {
      const request_mark& r = t_.requests[i];
      const double lx = 24 + static_cast<double>(per_col ? i / per_col : 0) * col_w;
      const double ly = y + static_cast<double>(per_col ? i % per_col : 0) * 17 + 12;
      // Numbers under 10 get a leading space so they line up with two-digit ones; a non-zero
      // result is appended after an arrow and the line turns red.
      body_ << "<text x=\"" << num(lx) << "\" y=\"" << num(ly) << "\" " << mono
            << " font-size=\"11.5\" fill=\"" << (r.result != 0 ? "#d0342c" : "#222") << "\">"
            << "<tspan font-weight=\"bold\">" << (r.number < 10 ? " " : "") << r.number
            << "</tspan>  " << num(r.at_s, 2) << " s  " << esc(r.text)
            << (r.result != 0 ? " -> " + std::to_string(r.result) : "") << "</text>\n";
    }
    // With no steps only a 24 px margin is added below y.
    return y + static_cast<double>(per_col) * 17 + 24;
  }

  const timeline& t_;
  double scale_;
  // At least one row, as the legend spacing in axis expects.
  size_t marker_rows_ = 1;
  std::ostringstream back_;  // lane backgrounds, under the grid
  std::ostringstream grid_;
  // Everything drawn over the grid.
  std::ostringstream body_;
};

}  // namespace

// A fresh drawing per call, since its streams only ever grow.
std::string render_svg(const timeline& t) { return drawing(t).render(); }

}  // namespace lightsim
