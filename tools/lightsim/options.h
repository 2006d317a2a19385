// lightsim's command line.
#ifndef DREVIN_LIGHTSIM_OPTIONS_H
#define DREVIN_LIGHTSIM_OPTIONS_H

#include <string>

namespace lightsim {

struct options {
  std::string scenario_path;  // empty: the built-in scenario
  std::string out_dir = "out/lightsim";
  std::string svg;  // each empty: in out_dir
  std::string png;
  std::string csv;
  std::string trace;
  std::string logcat;
  int speed = 1;  // play_speed.h: N times real time, or 0 for --speed max
  bool plain = false;
  bool check_only = false;
  bool print_default = false;
  bool help = false;
};

// False with a one-line reason for a bad command line.
bool parse_options(int argc, char** argv, options* out, std::string* error);
std::string usage_text();

}  // namespace lightsim

#endif
