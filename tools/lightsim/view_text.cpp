#include "view_text.h"

#include <cstdio>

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

namespace {

std::string escaped(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// The part of `word` an error shows; `rest` is left empty when that is all of it.
std::string shown_part(std::string_view word, std::string* rest) {
  if (word.size() <= max_quoted_bytes) return escaped(word);
  size_t cut = max_quoted_bytes;
  // Back off to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  *rest = " (" + std::to_string(word.size()) + " bytes)";
  return escaped(word.substr(0, cut)) + "...";
}

}  // namespace

std::string clipped(std::string_view word) {
  std::string rest;
  const std::string shown = shown_part(word, &rest);
  return shown + rest;
}

std::string quoted(std::string_view word) {
  std::string rest;
  const std::string shown = shown_part(word, &rest);
  return "'" + shown + "'" + rest;
}

}  // namespace lightsim
