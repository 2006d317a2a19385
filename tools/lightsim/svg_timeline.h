// Draws a timeline as a self-contained SVG picture. Every drawn segment
// carries its lane, span and value as data attributes, so the picture can be
// checked against the journal.
#ifndef DREVIN_LIGHTSIM_SVG_TIMELINE_H
#define DREVIN_LIGHTSIM_SVG_TIMELINE_H

#include <string>

#include "timeline.h"

namespace lightsim {

std::string render_svg(const timeline& t);

}  // namespace lightsim

#endif
