/*
 * Resolves the module's two exported thread bodies by symbol, then filters the virtual clock's log
 * of thread creations down to those bodies, tagging each as watcher or alternator.
 * watch_module_threads must run first, because module_threads compares against the addresses it
 * stores.
 */
#include "module_threads.h"

#include <dlfcn.h>

#include "virtual_clock.h"

namespace lightsim {
namespace {

void* watcher_body = nullptr;
void* alternator_body = nullptr;

}  // namespace

bool watch_module_threads(const hw_module_t* module, std::string* why) {
  watcher_body = dlsym(module->dso, "battery_level_check");
  alternator_body = dlsym(module->dso, "alt_led_handle");
  if (watcher_body == nullptr || alternator_body == nullptr) {
    *why = "the module exports no battery_level_check or alt_led_handle";
    return false;
  }
  // Recording starts only after both bodies resolve, so the filter below never compares against a
  // null address.
  vclock::watch_module(module);
  return true;
}

std::vector<started_thread> module_threads() {
  std::vector<started_thread> threads;
  for (const vclock::creation& c : vclock::creations()) {
    const auto body = reinterpret_cast<void*>(c.body);
    // Failed creations and threads running any other body are skipped.
    if (c.result != 0 || (body != watcher_body && body != alternator_body)) continue;
    // Up to the first that has not run yet, so that the list only grows.
    if (c.tid == 0) break;
    started_thread t;
    t.what = body == watcher_body ? started_thread::kind::watcher : started_thread::kind::alternator;
    t.tid = c.tid;
    t.creator = c.creator;
    t.at_ns = c.at_ns;
    threads.push_back(t);
  }
  return threads;
}

}  // namespace lightsim
