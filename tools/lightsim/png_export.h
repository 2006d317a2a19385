// SVG to PNG through rsvg-convert (Debian package librsvg2-bin), when it is
// installed; the picture itself is always the SVG.
#ifndef DREVIN_LIGHTSIM_PNG_EXPORT_H
#define DREVIN_LIGHTSIM_PNG_EXPORT_H

#include <string>

namespace lightsim {

// Whether rsvg-convert is on the PATH.
bool png_converter_available();
// Converts; false with a one-line reason.
bool svg_to_png(const std::string& svg_path, const std::string& png_path, std::string* why);

}  // namespace lightsim

#endif
