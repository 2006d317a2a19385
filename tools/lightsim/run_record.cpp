#include "run_record.h"

#include <cstdint>
#include <cstdlib>

namespace lightsim {

bool written_value(const std::string& bytes, int* out) {
  const char* begin = bytes.c_str();
  char* end = nullptr;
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
