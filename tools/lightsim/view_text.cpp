#include "view_text.h"

namespace lightsim {

std::string printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20) out += '?';
    else out += c;
  }
  return out;
}

char priority_letter(int priority) {
  static const char letters[] = "??VDIWEF";
  return priority >= 0 && priority < 8 ? letters[priority] : '?';
}

}  // namespace lightsim
