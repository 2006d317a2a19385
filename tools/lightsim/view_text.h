// Small text helpers shared by the two live views.
#ifndef DREVIN_LIGHTSIM_VIEW_TEXT_H
#define DREVIN_LIGHTSIM_VIEW_TEXT_H

#include <string>

namespace lightsim {

// Attribute bytes for a one-line display: "\n" shown as \n, control bytes as ?.
std::string printable(const std::string& bytes);
// The log library's priority letter: V, D, I, W, E, F.
char priority_letter(int priority);

}  // namespace lightsim

#endif
