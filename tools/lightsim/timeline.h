// The run laid out over scenario time: one lane per attribute with its value
// segments, the LEDs as seen, the battery status, the requests and the log.
// Built from the journal alone, so the picture shows what was written.
#ifndef DREVIN_LIGHTSIM_TIMELINE_H
#define DREVIN_LIGHTSIM_TIMELINE_H

#include <string>
#include <vector>

#include "led_look.h"
#include "run_record.h"
#include "scenario.h"

namespace lightsim {

struct segment {
  double from_s = 0;
  double to_s = 0;
  int value = 0;
};

struct attribute_lane {
  sandbox::attr which = sandbox::attr::amber_brightness;
  std::string caption;
  int max_value = 1;
  std::vector<segment> segments;  // contiguous from 0 to the end; a new one per change
  std::vector<double> writes;     // every accepted write, repeats included
  std::vector<double> failed;     // writes the bench refused
};

struct look_segment {
  double from_s = 0;
  double to_s = 0;
  led_look look;
};

struct led_lane {
  std::string name;  // "amber", "green"
  std::vector<look_segment> segments;
};

struct status_span {
  double from_s = 0;
  double to_s = 0;
  std::string text;  // without the line feed
};

struct request_mark {
  int number = 0;  // 1, 2, ... in scenario order
  double at_s = 0;
  std::string text;
  int result = 0;
};

struct log_mark {
  double at_s = 0;
  int priority = 0;
  std::string text;  // without a trailing line feed
};

struct timeline {
  std::string title;
  double length_s = 0;
  int speed = 1;  // as run_record::speed
  std::vector<led_lane> leds;
  std::vector<attribute_lane> lanes;
  std::vector<status_span> status;
  std::vector<double> status_reads;
  std::vector<request_mark> requests;
  std::vector<log_mark> log;
};

// The attributes the module writes, in the order they are drawn.
const std::vector<sandbox::attr>& drawn_attributes();

timeline build_timeline(const scenario& sc, const run_record& rec);

}  // namespace lightsim

#endif
