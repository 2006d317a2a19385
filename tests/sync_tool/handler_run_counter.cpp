// Preloaded into tarnel by the tests. Counts, independently of tarnel's log,
// how often each signal's handler was installed: the handler re-installs
// itself on every run, so installs minus the first are handler runs. Each
// install appends one byte, the signal number, to the file named by
// TARNEL_INSTALL_RECORD; write(2) is safe inside a handler, dlsym is not, so
// everything else is prepared at load.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

using sigaction_fn = int (*)(int, const struct sigaction*, struct sigaction*);
sigaction_fn real_sigaction = nullptr;
int record_fd = -1;

__attribute__((constructor)) void prepare() {
  real_sigaction = reinterpret_cast<sigaction_fn>(dlsym(RTLD_NEXT, "sigaction"));
  const char* path = std::getenv("TARNEL_INSTALL_RECORD");
  if (path != nullptr) record_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction* act,
                                                              struct sigaction* old) {
  const int result = real_sigaction(sig, act, old);
  if (act != nullptr && act->sa_handler != SIG_DFL && act->sa_handler != SIG_IGN && record_fd >= 0 &&
      sig > 0 && sig < 256) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (write(record_fd, &byte, 1) < 0) {
    }
  }
  return result;
}
