// Small text helpers for what lightsim shows: the live views and its errors.
#ifndef DREVIN_LIGHTSIM_VIEW_TEXT_H
#define DREVIN_LIGHTSIM_VIEW_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace lightsim {

// Attribute bytes for a one-line display: "\n" shown as \n, control bytes as ?.
std::string printable(const std::string& bytes);
// The log library's priority letter: V, D, I, W, E, F.
char priority_letter(int priority);

// The most of a refused word an error quotes.
constexpr size_t max_quoted_bytes = 40;
// A word for a one-line error: control bytes as \xNN, and past
// max_quoted_bytes cut at a character boundary with "..." and its length,
// so that a huge token makes a short line. clipped() leaves out the quotes.
std::string clipped(std::string_view word);
std::string quoted(std::string_view word);

}  // namespace lightsim

#endif
