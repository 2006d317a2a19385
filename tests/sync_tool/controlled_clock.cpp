// Preloaded into tarnel by the full-run tests: the clock it reads. Every
// reading of the wall clock or the monotonic clocks (time, clock_gettime,
// gettimeofday) gives the controlled time, which starts at TARNEL_CLOCK_START
// (seconds since the epoch, with up to nine decimals) and moves only when a
// sync() returns, by TARNEL_CLOCK_STEP_NS nanoseconds. The loop then makes
// exactly as many passes as the start and the step dictate, in far less than
// its 35 seconds, whatever the machine's load: with start s and step d, the
// pass that reads s + k d is the last when s + (k + 1) d reaches the whole
// second of s plus 35. liblog stamps its lines with the same time.
//
// Never instrumented: a sanitizer runtime reads clocks before any
// instrumented code may run.
#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr long long kNsPerS = 1'000'000'000;

// Read by a handler's log call too: one atomic word, never torn.
std::atomic<long long> now_ns{0};
long long step_ns = 0;
static_assert(std::atomic<long long>::is_always_lock_free);

// "S" or "S.F", F of up to nine digits.
long long parse_start(const char* text) {
  char* end = nullptr;
  long long ns = std::strtoll(text, &end, 10) * kNsPerS;
  if (*end == '.') {
    long long unit = kNsPerS / 10;
    for (const char* d = end + 1; *d >= '0' && *d <= '9' && unit > 0; ++d, unit /= 10) ns += (*d - '0') * unit;
  }
  return ns;
}

__attribute__((constructor)) void start_clock() {
  const char* start = std::getenv("TARNEL_CLOCK_START");
  const char* step = std::getenv("TARNEL_CLOCK_STEP_NS");
  if (start == nullptr || step == nullptr) {
    static const char msg[] = "controlled_clock: TARNEL_CLOCK_START and TARNEL_CLOCK_STEP_NS must be set\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    _exit(125);
  }
  now_ns.store(parse_start(start), std::memory_order_relaxed);
  step_ns = std::strtoll(step, nullptr, 10);
}

bool controlled(clockid_t id) {
  switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_TAI:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) time_t time(time_t* out) {
  const auto now = static_cast<time_t>(now_ns.load(std::memory_order_relaxed) / kNsPerS);
  if (out != nullptr) *out = now;
  return now;
}

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* ts) {
  if (!controlled(id)) {
    static const auto real = reinterpret_cast<int (*)(clockid_t, struct timespec*)>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real(id, ts);
  }
  const long long now = now_ns.load(std::memory_order_relaxed);
  ts->tv_sec = static_cast<time_t>(now / kNsPerS);
  ts->tv_nsec = static_cast<long>(now % kNsPerS);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void*) {
  // Declared never null by the C library.
  const long long now = now_ns.load(std::memory_order_relaxed);
  tv->tv_sec = static_cast<time_t>(now / kNsPerS);
  tv->tv_usec = static_cast<suseconds_t>(now % kNsPerS / 1000);
  return 0;
}

extern "C" __attribute__((visibility("default"))) void sync() {
  static const auto real = reinterpret_cast<void (*)()>(dlsym(RTLD_NEXT, "sync"));
  real();
  now_ns.fetch_add(step_ns, std::memory_order_relaxed);
}
