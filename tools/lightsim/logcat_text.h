// The module's log lines as `logcat -v threadtime` prints them:
//   MM-DD HH:MM:SS.mmm  PID  TID P TAG     : message
// with the host process's id and each logging thread's id, dated by the wall
// clock at scenario time 0 plus the line's scenario time. The log library's
// own printer lays the lines out, so log readers that know the format read
// them as they read a handset's; a message's own trailing line feed ends its
// line and is not doubled.
#ifndef DREVIN_LIGHTSIM_LOGCAT_TEXT_H
#define DREVIN_LIGHTSIM_LOGCAT_TEXT_H

#include <string>

#include "run_record.h"

namespace lightsim {

std::string logcat_text(const run_record& rec);

}  // namespace lightsim

#endif
