// The module's log lines, captured through the log library's logger hook so
// that they can be shown as they arrive and put on the timeline.
#ifndef DREVIN_LIGHTSIM_MODULE_LOG_H
#define DREVIN_LIGHTSIM_MODULE_LOG_H

#include <vector>

#include "run_record.h"

namespace lightsim {

// Routes every log line of the process to the capture, for good.
void capture_module_log();
// The lines captured from index `from` on.
std::vector<log_entry> module_log_since(size_t from);

}  // namespace lightsim

#endif
