// Shows a run while it plays: redrawn rows on a terminal, plain lines
// otherwise. Both read only the growing run record.
#ifndef DREVIN_LIGHTSIM_LIVE_VIEW_H
#define DREVIN_LIGHTSIM_LIVE_VIEW_H

#include <cstdio>
#include <memory>

#include "run_record.h"
#include "scenario.h"

namespace lightsim {

class live_view {
 public:
  virtual ~live_view() = default;
  // Called often while playing, and once more at the end.
  virtual void update(const run_record& rec, int64_t now_ns) = 0;
  // Leaves the output ready for the summary.
  virtual void finish(const run_record& rec) = 0;
};

// Rows for the LEDs, buttons, LCD level, status, progress and the latest log
// lines, redrawn in place with ANSI sequences.
std::unique_ptr<live_view> make_terminal_view(FILE* out, const scenario& sc);
// One line per step, attribute write, status read and log line, in time order.
std::unique_ptr<live_view> make_line_view(FILE* out, const scenario& sc);

}  // namespace lightsim

#endif
