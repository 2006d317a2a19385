// Preloaded into tarnel by the tests. Ends the run with status 86 when a log
// call starts while another is in progress on the same thread: that is what a
// handler that logs does when it interrupts the main loop inside liblog.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>

namespace {
thread_local volatile std::sig_atomic_t in_log = 0;
}

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                         const char* fmt, ...) {
  using VPrint = int (*)(int, const char*, const char*, va_list);
  static const auto real = reinterpret_cast<VPrint>(dlsym(RTLD_NEXT, "__android_log_vprint"));
  if (in_log) {
    static const char msg[] = "log call re-entered\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    _exit(86);
  }
  in_log = 1;
  va_list ap;
  va_start(ap, fmt);
  const int result = real(prio, tag, fmt, ap);
  va_end(ap);
  in_log = 0;
  return result;
}
