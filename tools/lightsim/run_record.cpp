/*
 * Small helpers over a run's record: rounding clock readings to microseconds since scenario start
 * and printing them, finding the worst step lag, and reading integers and status texts back from
 * written bytes.
 */
#include "run_record.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace lightsim {

int64_t run_record::micros(int64_t mono_ns) const {
  const int64_t ns = mono_ns - start_ns;
  // Floor division, so that times before the start round the same way.
  const int64_t shifted = ns + 500;
  // Adding 500 and then flooring rounds to the nearest microsecond, halves upward: 1499 ns gives
  // 1, -1500 gives -1, -1501 gives -2.
  return shifted >= 0 ? shifted / 1000 : -((-shifted + 999) / 1000);
}

std::string micros_text(int64_t us) {
  // Negating in unsigned arithmetic keeps the magnitude of INT64_MIN representable.
  const uint64_t magnitude = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s%" PRIu64 ".%06" PRIu64, us < 0 ? "-" : "", magnitude / 1000000,
                magnitude % 1000000);
  return buf;
}

int64_t latest_step_lag_ns(const run_record& rec) {
  // Starting at 0 keeps steps that ran early from giving a negative lag.
  int64_t worst = 0;
  for (const applied_step& a : rec.applied) worst = std::max(worst, a.mono_ns - a.due_ns);
  return worst;
}

bool written_value(const std::string& bytes, int* out) {
  const char* begin = bytes.c_str();
  char* end = nullptr;
  // strtol skips leading white space and stops at the line feed or any other non-digit.
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string without_line_feed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace lightsim
