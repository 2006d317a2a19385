// The run as a trace in the trace-event JSON format (the object form with
// "traceEvents"), which trace viewers such as ui.perfetto.dev open:
//   - one process, the module's host, and one track per thread named as the
//     live view names it (caller, watcher #1, alternator #2...): the caller's
//     first, then one per thread the module started, in creation order, each
//     beginning with its start;
//   - every attribute write and every status read as an instant on its
//     thread's track, with the attribute, path, exact bytes and result;
//   - one counter per LED attribute, following the accepted writes;
//   - every module log line as an instant on its thread's track;
//   - every scenario step as an instant on a track of its own.
// Timestamps are whole microseconds of scenario time, the journal's own.
#ifndef DREVIN_LIGHTSIM_TRACE_JSON_H
#define DREVIN_LIGHTSIM_TRACE_JSON_H

#include <cstdint>
#include <string>

#include "run_record.h"
#include "scenario.h"

namespace lightsim {

// The scenario steps' track: one above the kernel's largest thread id
// (PID_MAX_LIMIT), so it never stands for a real thread.
constexpr int64_t steps_track_tid = (int64_t{1} << 22) + 1;

std::string trace_json(const scenario& sc, const run_record& rec);

}  // namespace lightsim

#endif
