// The few lines printed when a run ends: what was played and how fast, what
// was written by whom, and how the lights were left.
#ifndef DREVIN_LIGHTSIM_RUN_SUMMARY_H
#define DREVIN_LIGHTSIM_RUN_SUMMARY_H

#include <string>

#include "run_record.h"
#include "scenario.h"

namespace lightsim {

std::string run_summary(const scenario& sc, const run_record& rec);

}  // namespace lightsim

#endif
