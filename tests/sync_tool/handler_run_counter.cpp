// Preloaded into tarnel by the tests. Counts, independently of tarnel's log,
// how often tarnel's handler was installed for each signal: the handler re-installs
// itself on every run, so installs minus the first are handler runs. Each
// install appends one byte, the signal number, to the file named by
// TARNEL_INSTALL_RECORD; write(2) is safe inside a handler, dlsym is not, so
// everything else is prepared before the program's first install.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

using sigaction_fn = int (*)(int, const struct sigaction*, struct sigaction*);
sigaction_fn real_sigaction = nullptr;
// tarnel's handler, by the name it exports: installs of anything else (a
// sanitizer runtime's own handlers) are not counted.
void* tarnel_handler = nullptr;
int record_fd = -1;

sigaction_fn find_real_sigaction() {
  return reinterpret_cast<sigaction_fn>(dlsym(RTLD_NEXT, "sigaction"));
}

__attribute__((constructor)) void prepare() {
  if (real_sigaction == nullptr) real_sigaction = find_real_sigaction();
  tarnel_handler = dlsym(RTLD_DEFAULT, "signal_ignore");
  const char* path = std::getenv("TARNEL_INSTALL_RECORD");
  if (path != nullptr) record_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act,
                                                              struct sigaction* old) {
  // A sanitizer runtime installs its own handlers before any constructor of
  // ours has run: those calls find the real one here, outside any handler.
  if (real_sigaction == nullptr) real_sigaction = find_real_sigaction();
  const int result = real_sigaction(sig, act, old);
  if (act != nullptr && tarnel_handler != nullptr &&
      reinterpret_cast<void*>(act->sa_handler) == tarnel_handler && record_fd >= 0 && sig > 0 &&
      sig < 256) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (write(record_fd, &byte, 1) < 0) {
    }
  }
  return result;
}
