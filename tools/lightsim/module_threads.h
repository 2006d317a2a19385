// The module's threads as lightsim knows them: every creation of one of its
// two thread bodies, recorded by the virtual clock's pthread_create (at any
// speed, the real clock's too), with the new thread's id.
#ifndef DREVIN_LIGHTSIM_MODULE_THREADS_H
#define DREVIN_LIGHTSIM_MODULE_THREADS_H

#include <hardware/hardware.h>

#include <string>
#include <vector>

#include "run_record.h"

namespace lightsim {

// Starts recording the module's thread creations; false with the reason
// when the module lacks an exported thread body.
bool watch_module_threads(const hw_module_t* module, std::string* why);
// The threads created so far, in creation order, up to the first that has
// not started running yet (failed creations left out).
std::vector<started_thread> module_threads();

}  // namespace lightsim

#endif
