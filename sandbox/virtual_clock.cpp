#include "virtual_clock.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#define VCLOCK_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(__SANITIZE_THREAD__)
#define VCLOCK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VCLOCK_TSAN 1
#endif
#endif

#ifdef VCLOCK_TSAN
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace vclock {
namespace {

using nanosleep_fn = int (*)(const timespec*, timespec*);
using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using mutex_fn = int (*)(pthread_mutex_t*);

template <typename Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

nanosleep_fn real_nanosleep() {
  static const auto real = next_definition<nanosleep_fn>("nanosleep");
  return real;
}

// A sanitizer linked statically into the executable (clang's) defines its
// pthread_create there too, and ours takes its place: the next definition
// would then be the C library's, and the sanitizer would never see the
// thread (its stack unscanned for leaks). Its interceptor is called instead.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

create_fn real_create() {
  static const auto real = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : next_definition<create_fn>("pthread_create");
  return real;
}

// The lock interposers may run before any static initialiser of ours, and
// must not take a lock of their own to find the real functions.
std::atomic<mutex_fn> real_lock_fn{nullptr};
std::atomic<mutex_fn> real_unlock_fn{nullptr};

mutex_fn resolved(std::atomic<mutex_fn>& slot, const char* name) {
  mutex_fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = next_definition<mutex_fn>(name);
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void real_sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (real_nanosleep()(&t, &t) != 0 && errno == EINTR) {
  }
}

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::string thread_name(pid_t tid) {
  std::string name;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
  return name.empty() ? "?" : name;
}

// The kernel's view of a thread: its state letter and where it waits.
std::string kernel_view(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::string stat;
  std::getline(std::ifstream(task + "/stat"), stat);
  const size_t paren = stat.rfind(')');
  const char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
  std::string wchan;
  std::getline(std::ifstream(task + "/wchan"), wchan);
  std::ostringstream out;
  out << "kernel state " << state;
  if (!wchan.empty() && wchan != "0") out << " in " << wchan;
  return out.str();
}

std::string seconds_text(int64_t ns) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09lld s", static_cast<long long>(ns / 1000000000),
                static_cast<long long>(ns % 1000000000));
  return buf;
}

std::string real_seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// A thread on the clock passes through the clock's locks at every sleep and
// wake-up, and ThreadSanitizer would take that for an order between module
// threads that a handset never gives them. Within this scope the calling
// thread's synchronisation and accesses are hidden from it: its threads on
// the clock look to it as unordered as they are. The driver's side stays
// seen, so that the tests' own reads are still checked.
class hidden_from_tsan {
 public:
#ifdef VCLOCK_TSAN
  hidden_from_tsan() {
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~hidden_from_tsan() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
  }
#else
  hidden_from_tsan() {}
  ~hidden_from_tsan() {}
#endif
  hidden_from_tsan(const hidden_from_tsan&) = delete;
  hidden_from_tsan& operator=(const hidden_from_tsan&) = delete;
};

// ---- The module's object, its mutexes and who holds them -----------------

std::atomic<uintptr_t> module_begin{0};
std::atomic<uintptr_t> module_end{0};

bool in_module(const void* p) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  return a >= module_begin.load(std::memory_order_relaxed) &&
         a < module_end.load(std::memory_order_relaxed);
}

constexpr int max_threads = 512;
constexpr int max_mutexes = 8;

struct lock_slot {
  std::atomic<pid_t> tid{0};
  std::atomic<pthread_mutex_t*> waits_for{nullptr};
  std::atomic<int64_t> pause_ns{-1};  // the nanosleep it is in, -1 when none
};
lock_slot thread_slots[max_threads];

struct mutex_slot {
  std::atomic<pthread_mutex_t*> mutex{nullptr};
  std::atomic<pid_t> holder{0};
};
mutex_slot mutex_slots[max_mutexes];

thread_local pid_t my_tid = 0;

pid_t self_tid() {
  if (my_tid == 0) my_tid = gettid();
  return my_tid;
}

// The calling thread's slot, found once: a thread with the id of one that
// has ended takes that one's slot over. Null once every slot is taken.
lock_slot* own_slot() {
  thread_local bool looked = false;
  thread_local lock_slot* mine = nullptr;
  if (looked) return mine;
  looked = true;
  const pid_t tid = self_tid();
  for (lock_slot& s : thread_slots) {
    pid_t owner = s.tid.load();
    // Only the thread itself claims a slot for its id.
    if (owner == tid || (owner == 0 && s.tid.compare_exchange_strong(owner, tid))) {
      mine = &s;
      break;
    }
  }
  return mine;
}

mutex_slot* mutex_slot_of(pthread_mutex_t* m) {
  for (mutex_slot& s : mutex_slots) {
    pthread_mutex_t* have = s.mutex.load();
    if (have == m) return &s;
    if (have == nullptr && s.mutex.compare_exchange_strong(have, m)) return &s;
    if (have == m) return &s;  // another thread put it there meanwhile
  }
  return nullptr;
}

pid_t holder_of(pthread_mutex_t* m) {
  for (const mutex_slot& s : mutex_slots) {
    if (s.mutex.load() == m) return s.holder.load();
  }
  return 0;
}

bool holds_module_lock(pid_t tid) {
  for (const mutex_slot& s : mutex_slots) {
    if (s.mutex.load() != nullptr && s.holder.load() == tid) return true;
  }
  return false;
}

pthread_mutex_t* waited_mutex(pid_t tid) {
  for (const lock_slot& s : thread_slots) {
    if (s.tid.load() == tid) return s.waits_for.load();
  }
  return nullptr;
}

void find_module(const void* address) {
  struct search {
    uintptr_t address;
    uintptr_t begin = UINTPTR_MAX;
    uintptr_t end = 0;
  } found{reinterpret_cast<uintptr_t>(address)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<search*>(data);
        uintptr_t begin = UINTPTR_MAX;
        uintptr_t end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          begin = std::min<uintptr_t>(begin, info->dlpi_addr + ph.p_vaddr);
          end = std::max<uintptr_t>(end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
        if (s->address < begin || s->address >= end) return 0;
        s->begin = begin;
        s->end = end;
        return 1;
      },
      &found);
  if (found.end == 0) return;
  module_begin.store(found.begin);
  module_end.store(found.end);
}

// The name of the module's own symbol at `p` (a hidden one too, from the
// file's full symbol table when it has one), else its offset in the module.
// Records are copied out of the mapped file: it gives no alignment for them.
template <typename T>
T record_at(const char* image, uint64_t offset) {
  T record;
  std::memcpy(&record, image + offset, sizeof record);
  return record;
}

template <typename Ehdr, typename Shdr, typename Sym>
std::string symbol_in(const char* image, size_t size, uintptr_t offset) {
  const auto eh = record_at<Ehdr>(image, 0);
  if (eh.e_shoff == 0 || eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Shdr) > size) return "";
  for (int i = 0; i < eh.e_shnum; ++i) {
    const auto table = record_at<Shdr>(image, eh.e_shoff + uint64_t{sizeof(Shdr)} * static_cast<uint64_t>(i));
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= eh.e_shnum) continue;
    const auto strings = record_at<Shdr>(image, eh.e_shoff + uint64_t{sizeof(Shdr)} * table.sh_link);
    if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) continue;
    for (uint64_t k = 0; k < table.sh_size / sizeof(Sym); ++k) {
      const auto sym = record_at<Sym>(image, table.sh_offset + k * sizeof(Sym));
      if (offset >= sym.st_value && offset < sym.st_value + sym.st_size && sym.st_name < strings.sh_size) {
        return image + strings.sh_offset + sym.st_name;
      }
    }
  }
  return "";
}

std::string module_symbol_at(const void* p) {
  Dl_info info{};
  std::string name;
  const uintptr_t offset = reinterpret_cast<uintptr_t>(p) - module_begin.load();
  if (dladdr(p, &info) != 0 && info.dli_fname != nullptr) {
    const int fd = open(info.dli_fname, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > EI_NIDENT) {
      const auto size = static_cast<size_t>(st.st_size);
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        const auto* image = static_cast<const char*>(map);
        const uintptr_t vaddr = reinterpret_cast<uintptr_t>(p) -
                                      reinterpret_cast<uintptr_t>(info.dli_fbase);
        name = image[EI_CLASS] == ELFCLASS64
                   ? symbol_in<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image, size, vaddr)
                   : symbol_in<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image, size, vaddr);
        munmap(map, size);
      }
    }
    if (fd >= 0) close(fd);
  }
  std::ostringstream out;
  if (!name.empty()) {
    out << name;
  } else {
    out << "at +0x" << std::hex << offset;
  }
  return out.str();
}

// ---- The clock -----------------------------------------------------------

// A sleeping thread waits for this signal, blocked everywhere else in it, so
// that another signal's handler ends its pause as the kernel ends a real
// one. Its handler only notes that it ran.
int wake_signal() { return SIGRTMIN + 5; }
thread_local volatile sig_atomic_t woken_by_clock = 0;
void on_wake_signal(int) { woken_by_clock = 1; }

struct sleeper {
  enum class state { starting, running, asleep };
  uint64_t tie = 0;  // orders equal wake-ups, from the seed
  pid_t tid = 0;     // 0 until the thread runs
  state st = state::starting;
  int64_t wake_ns = 0;
  bool woken = false;
  const char* step = nullptr;        // where it stopped at the current time, if it did
  pthread_mutex_t* blocked_on = nullptr;  // a module mutex it waits for, if any
};

struct clock_state {
  std::mutex mu;
  std::condition_variable changed;  // a thread slept or ended
  bool on = false;
  std::atomic<int64_t> now{0};
  uint64_t seed = 0;
  options opts;
  int64_t virtual_start = 0;
  int64_t real_start = 0;
  int running = 0;  // threads on the clock that are not asleep
  std::vector<sleeper*> threads;  // alive: enlisted and not ended, in that order
  uint64_t enlisted = 0;           // threads ever put on the clock
  pid_t driver = 0;
  bool advancing = false;
  std::vector<creation> creations;
  size_t creations_forgotten = 0;  // records dropped by forget_creations()
  create_hook hook = nullptr;
  chooser choose;            // set: ties go to it, and threads stop where they may meet
  bool stop_at_marks = false;
  sleeper* last_stopped = nullptr;  // the thread that stopped at a step last
};

// Never destroyed: module threads may still sleep on it while the process
// exits.
clock_state& the_clock() {
  static auto* s = new clock_state;
  return *s;
}

std::atomic<bool> clock_on{false};
std::atomic<bool> choosing{false};  // a chooser is set
thread_local sleeper* this_sleeper = nullptr;

std::string describe_locked(clock_state& c) {
  std::ostringstream out;
  out << "virtual time " << seconds_text(c.now.load()) << ", seed " << c.seed
      << " (DREVIN_CLOCK_SEED=" << c.seed << " replays it)\n";
  auto lock_note = [&](pid_t tid) {
    pthread_mutex_t* m = waited_mutex(tid);
    if (m == nullptr) return std::string();
    std::ostringstream note;
    const pid_t holder = holder_of(m);
    note << "; waits for the module's mutex " << module_symbol_at(m);
    if (holder != 0) {
      note << ", held by thread " << holder << " (" << thread_name(holder) << ")";
      for (const sleeper* s : c.threads) {
        if (s->tid == holder && s->st == sleeper::state::asleep) {
          note << ", which sleeps on the clock until " << seconds_text(s->wake_ns);
        }
      }
    }
    return note.str();
  };
  // The thread that reports is running by then, whatever it waited for.
  auto view = [](pid_t tid) { return tid == self_tid() ? std::string("reporting") : kernel_view(tid); };
  out << "  driver, thread " << c.driver << " (" << thread_name(c.driver) << "): "
      << (c.advancing ? "advancing the clock" : "away from the clock") << ", " << view(c.driver)
      << lock_note(c.driver) << "\n";
  for (const sleeper* s : c.threads) {
    out << "  thread " << s->tid << " (" << (s->tid != 0 ? thread_name(s->tid) : "not yet running")
        << "): ";
    if (s->st == sleeper::state::asleep) {
      out << "asleep on the clock until " << seconds_text(s->wake_ns);
      if (s->step != nullptr) out << ", stopped at " << s->step;
      if (s->blocked_on != nullptr) out << ", for the module's mutex " << module_symbol_at(s->blocked_on);
    } else {
      out << "not asleep on the clock";
      if (s->tid != 0) out << ", " << view(s->tid);
      if (s->tid != 0 && holds_module_lock(s->tid)) out << ", holding the module's mutex";
      if (s->tid != 0) out << lock_note(s->tid);
    }
    out << "\n";
  }
  return out.str();
}

[[noreturn]] void watchdog_fails(clock_state& c, const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "virtual clock watchdog: %s\n%s", why.c_str(), describe_locked(c).c_str());
  std::fflush(stderr);
  _exit(3);
}

// Under the lock, with every thread asleep: the next thread to wake. Of
// those due first, the chooser picks when there is one, else the seed's
// order; a thread waiting for a mutex is never due.
sleeper* earliest(clock_state& c) {
  std::vector<sleeper*> due;
  for (sleeper* s : c.threads) {
    if (s->st != sleeper::state::asleep || s->blocked_on != nullptr) continue;
    if (!due.empty() && s->wake_ns > due.front()->wake_ns) continue;
    if (!due.empty() && s->wake_ns < due.front()->wake_ns) due.clear();
    due.push_back(s);
  }
  if (due.size() <= 1 || !c.choose) {
    sleeper* best = nullptr;
    for (sleeper* s : due) {
      if (best == nullptr || s->tie < best->tie) best = s;
    }
    return best;
  }
  std::vector<const char*> steps;
  int current = -1;
  for (sleeper* s : due) {
    if (s == c.last_stopped) current = static_cast<int>(steps.size());
    steps.push_back(s->step != nullptr ? s->step : "wake-up");
  }
  const int pick = c.choose(steps, current);
  return due.at(static_cast<size_t>(pick));
}

void move_to(clock_state& c, std::unique_lock<std::mutex>& lock, int64_t t) {
  if (t <= c.now.load()) return;
  if (c.opts.pace > 0) {
    const auto due = c.real_start + static_cast<int64_t>(static_cast<double>(t - c.virtual_start) /
                                                         c.opts.pace);
    lock.unlock();
    real_sleep_ns(due - monotonic_ns());
    lock.lock();
  }
  c.now.store(t);
  if (c.opts.on_move) c.opts.on_move(t);
}

std::chrono::nanoseconds watchdog_limit(const clock_state& c) {
  return std::chrono::nanoseconds(static_cast<int64_t>(c.opts.watchdog_seconds * 1e9));
}

// The driver's wait for every thread to sleep again; the watchdog ends the
// process when one never does.
void wait_for_sleep(clock_state& c, std::unique_lock<std::mutex>& lock) {
  if (!c.changed.wait_for(lock, watchdog_limit(c), [&] { return c.running == 0 || !c.on; })) {
    watchdog_fails(c, "the clock cannot move: a thread on it has not gone back to sleep for " +
                          real_seconds_text(c.opts.watchdog_seconds) + " s of real time");
  }
}

// Under the lock: wakes a sleeping thread.
void wake(clock_state& c, sleeper* s) {
  s->woken = true;
  s->st = sleeper::state::running;
  s->step = nullptr;
  ++c.running;
  c.last_stopped = nullptr;
  syscall(SYS_tgkill, getpid(), s->tid, wake_signal());
}

// Under the lock: the calling thread sleeps on the clock until it is woken
// or the clock stops. With `interruptible`, another signal's handler ends
// the sleep too (false). The thread runs again on return.
bool sleep_on_clock(clock_state& c, std::unique_lock<std::mutex>& lock, sleeper* me,
                    bool interruptible) {
  me->st = sleeper::state::asleep;
  me->woken = false;
  --c.running;
  c.changed.notify_all();
  // Every signal waits until sigsuspend lets it in: one that came while the
  // lock was let go, before it, would otherwise find the thread awake.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  sigset_t open = saved;
  sigdelset(&open, wake_signal());
  bool cut_short = false;
  while (!me->woken && c.on && !cut_short) {
    lock.unlock();
    woken_by_clock = 0;
    sigsuspend(&open);
    const bool other_signal = woken_by_clock == 0;
    lock.lock();
    cut_short = interruptible && other_signal;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!me->woken) {
    me->st = sleeper::state::running;
    me->step = nullptr;
    ++c.running;
  }
  return !cut_short || me->woken;
}

// Returns -2 when the clock is off (the caller sleeps in real time).
int virtual_sleep(sleeper* me, const timespec* asked, timespec* left) {
  if (asked->tv_sec < 0 || asked->tv_nsec < 0 || asked->tv_nsec >= 1000000000L) {
    errno = EINVAL;
    return -1;
  }
  clock_state& c = the_clock();
  hidden_from_tsan hide;
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.on) return -2;
  me->wake_ns = c.now.load() + static_cast<int64_t>(asked->tv_sec) * 1000000000 + asked->tv_nsec;
  if (sleep_on_clock(c, lock, me, true)) return 0;
  // Cut short by a signal: what is left of the pause, as the kernel gives it.
  const int64_t rest = me->wake_ns - c.now.load();
  if (left != nullptr) *left = timespec{static_cast<time_t>(rest / 1000000000), static_cast<long>(rest % 1000000000)};
  errno = EINTR;
  return -1;
}

// Under the lock: the calling thread stops at `step` at the current time,
// until the driver lets it go on. Going on from a mark is not a choice: any
// other thread chosen there preempts it.
void stop_here(clock_state& c, std::unique_lock<std::mutex>& lock, sleeper* me, const char* step,
               bool at_mark) {
  me->wake_ns = c.now.load();
  me->step = step;
  if (at_mark) c.last_stopped = me;
  sleep_on_clock(c, lock, me, false);
}

sleeper* enlist(clock_state& c) {
  auto* s = new sleeper;
  std::lock_guard<std::mutex> lock(c.mu);
  s->tie = mix(c.seed ^ mix(c.enlisted++));
  c.threads.push_back(s);
  ++c.running;
  return s;
}

// An ended thread leaves the list, so that finding the next wake-up costs
// what is alive, not what ever ran.
void leave(clock_state& c, sleeper* s) {
  std::lock_guard<std::mutex> lock(c.mu);
  --c.running;
  c.threads.erase(std::find(c.threads.begin(), c.threads.end(), s));
  if (c.last_stopped == s) c.last_stopped = nullptr;
  delete s;
  c.changed.notify_all();
}

// A thread on the clock begins its body through this, under the clock's
// lock, and ends it through end_on_clock(). With a chooser it first stops
// until the driver lets it start: never beside its creator.
void begin_on_clock(clock_state& c, std::unique_lock<std::mutex>& lock, sleeper* s) {
  s->tid = gettid();
  if (s->st == sleeper::state::starting) s->st = sleeper::state::running;
  this_sleeper = s;
  sigset_t wake_only;
  sigemptyset(&wake_only);
  sigaddset(&wake_only, wake_signal());
  pthread_sigmask(SIG_BLOCK, &wake_only, nullptr);
  if (c.choose && c.on) stop_here(c, lock, s, "start", false);
}

void end_on_clock(clock_state& c, sleeper* s) {
  hidden_from_tsan hide;
  this_sleeper = nullptr;
  leave(c, s);
}

struct launch {
  sleeper* s;  // null while the clock is off
  size_t record;  // into clock_state::creations
  void* (*body)(void*);
  void* arg;
};

// Every thread the module creates starts here: its id goes into its
// creation record, and on the clock it sleeps on it.
void* launched(void* p) {
  auto* l = static_cast<launch*>(p);
  clock_state& c = the_clock();
  {
    hidden_from_tsan hide;
    std::unique_lock<std::mutex> lock(c.mu);
    if (l->record >= c.creations_forgotten) c.creations[l->record - c.creations_forgotten].tid = gettid();
    if (l->s != nullptr) begin_on_clock(c, lock, l->s);
  }
  void* result = l->body(l->arg);
  if (l->s != nullptr) end_on_clock(c, l->s);
  delete l;
  return result;
}

// The driver, or a thread of the test's own, waiting for a lock of the
// module while the clock is on: a thread that sleeps on the clock while
// holding it would keep it forever, since the clock moves only when the
// driver advances it.
int lock_or_fail(pthread_mutex_t* m) {
  clock_state& c = the_clock();
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const auto limit = watchdog_limit(c).count();
  until.tv_sec += static_cast<time_t>(limit / 1000000000);
  until.tv_nsec += static_cast<long>(limit % 1000000000);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  const int rc = pthread_mutex_timedlock(m, &until);
  if (rc != ETIMEDOUT) return rc;
  std::unique_lock<std::mutex> lock(c.mu);
  watchdog_fails(c, "thread " + std::to_string(self_tid()) +
                        " has waited for a mutex of the module for " +
                        real_seconds_text(c.opts.watchdog_seconds) +
                        " s of real time, and the clock moves only when its driver advances it");
}

// With a chooser, a thread on the clock that finds a module mutex taken
// stops until its holder lets it go, so that the driver never waits for a
// thread blocked behind one that is stopped.
int lock_on_clock(pthread_mutex_t* m, mutex_fn real_lock) {
  for (;;) {
    const int rc = pthread_mutex_trylock(m);
    if (rc != EBUSY) return rc;
    clock_state& c = the_clock();
    hidden_from_tsan hide;
    std::unique_lock<std::mutex> lock(c.mu);
    if (!c.on || !c.choose) {
      lock.unlock();
      return real_lock(m);
    }
    this_sleeper->blocked_on = m;
    stop_here(c, lock, this_sleeper, "lock", false);
  }
}

void unlocked_on_clock(pthread_mutex_t* m) {
  clock_state& c = the_clock();
  hidden_from_tsan hide;
  std::lock_guard<std::mutex> lock(c.mu);
  for (sleeper* s : c.threads) {
    if (s->blocked_on == m) s->blocked_on = nullptr;
  }
}

}  // namespace

// ---- Public interface ----------------------------------------------------

void watch_module(const void* module_address) {
  if (module_address != nullptr) find_module(module_address);
}

void start(const options& opts) {
  clock_state& c = the_clock();
  watch_module(opts.module_address);
  struct sigaction on_wake {};
  on_wake.sa_handler = on_wake_signal;
  sigemptyset(&on_wake.sa_mask);
  sigaction(wake_signal(), &on_wake, nullptr);
  std::unique_lock<std::mutex> lock(c.mu);
  const char* replay = std::getenv("DREVIN_CLOCK_SEED");
  c.seed = replay != nullptr && *replay != '\0'
               ? std::strtoull(replay, nullptr, 10)
               : mix(static_cast<uint64_t>(monotonic_ns()) ^ static_cast<uint64_t>(getpid()));
  c.opts = opts;
  c.virtual_start = monotonic_ns();
  c.real_start = c.virtual_start;
  c.now.store(c.virtual_start);
  c.driver = gettid();
  c.on = true;
  clock_on.store(true);
  if (c.opts.on_move) c.opts.on_move(c.virtual_start);
  if (!c.opts.print_seed) return;
  std::printf("virtual clock: seed %llu (DREVIN_CLOCK_SEED=%llu replays it)\n",
              static_cast<unsigned long long>(c.seed), static_cast<unsigned long long>(c.seed));
  std::fflush(stdout);
}

void stop() {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.on) return;
  c.on = false;
  clock_on.store(false);
  if (c.opts.on_move) c.opts.on_move(-1);
  for (sleeper* s : c.threads) {
    if (s->st == sleeper::state::asleep) syscall(SYS_tgkill, getpid(), s->tid, wake_signal());
  }
  c.changed.notify_all();
}

bool active() { return clock_on.load(); }

uint64_t seed() {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.seed;
}

int64_t now_ns() { return clock_on.load() ? the_clock().now.load() : monotonic_ns(); }

bool advance_until(const std::function<bool()>& pred, int64_t limit_ns) {
  clock_state& c = the_clock();
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.on) return pred && pred();
  c.advancing = true;
  bool held = false;
  for (;;) {
    wait_for_sleep(c, lock);
    if (!c.on) break;
    if (pred) {
      lock.unlock();
      held = pred();
      lock.lock();
      if (held) break;
    }
    sleeper* next = earliest(c);
    if (next == nullptr || next->wake_ns > limit_ns) {
      move_to(c, lock, limit_ns);
      break;
    }
    move_to(c, lock, next->wake_ns);
    wake(c, next);
  }
  c.advancing = false;
  return held;
}

void advance_to(int64_t t_ns) { advance_until(nullptr, t_ns); }

void advance(std::chrono::nanoseconds d) { advance_to(now_ns() + d.count()); }

void settle() { advance_to(now_ns()); }

int threads_alive() {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  return static_cast<int>(c.threads.size());
}

std::string describe() {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  return describe_locked(c);
}

void spawn(std::function<void()> fn) {
  clock_state& c = the_clock();
  sleeper* s = enlist(c);
  std::thread([&c, s, fn = std::move(fn)] {
    {
      hidden_from_tsan hide;
      std::unique_lock<std::mutex> lock(c.mu);
      begin_on_clock(c, lock, s);
    }
    fn();
    end_on_clock(c, s);
  }).detach();
}

void set_chooser(chooser choose, bool stop_at_marks) {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.choose = std::move(choose);
  c.stop_at_marks = c.choose && stop_at_marks;
  choosing.store(static_cast<bool>(c.choose));
}

std::vector<creation> creations() {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.creations;
}

void forget_creations() {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.creations_forgotten += c.creations.size();
  c.creations.clear();
  c.creations.shrink_to_fit();
}

void set_create_hook(create_hook hook) {
  clock_state& c = the_clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.hook = hook;
}

bool waits_for_module_lock(pid_t tid) { return waited_mutex(tid) != nullptr; }

int64_t pause_of(pid_t tid) {
  for (const lock_slot& s : thread_slots) {
    if (s.tid.load() == tid) return s.pause_ns.load();
  }
  return -1;
}

}  // namespace vclock

// ---- The interposers, exported from the executable -----------------------

VCLOCK_EXPORT int nanosleep(const timespec* asked, timespec* left) {
  using namespace vclock;
  const bool on_clock = asked != nullptr && this_sleeper != nullptr && clock_on.load();
  lock_slot* slot = nullptr;
  if (asked != nullptr) {
    hidden_from_tsan hide;
    slot = own_slot();
    if (slot != nullptr) {
      slot->pause_ns.store(static_cast<int64_t>(asked->tv_sec) * 1000000000 + asked->tv_nsec);
    }
  }
  int result = -2;
  if (on_clock) result = virtual_sleep(this_sleeper, asked, left);
  if (result == -2) result = real_nanosleep()(asked, left);
  if (slot != nullptr) {
    hidden_from_tsan hide;
    slot->pause_ns.store(-1);
  }
  return result;
}

// A step of the module's threads where another thread may matter, marked
// only in the module's test build. With a chooser that stops at marks, a
// thread on the clock stops here and the chooser picks who goes on.
VCLOCK_EXPORT void drevin_thread_mark(const char* step) {
  using namespace vclock;
  if (this_sleeper == nullptr || !choosing.load()) return;
  clock_state& c = the_clock();
  hidden_from_tsan hide;
  std::unique_lock<std::mutex> lock(c.mu);
  if (!c.on || !c.stop_at_marks) return;
  // Alone at this instant, no other thread can come first.
  for (const sleeper* s : c.threads) {
    if (s != this_sleeper && s->st == sleeper::state::asleep && s->blocked_on == nullptr &&
        s->wake_ns <= c.now.load()) {
      stop_here(c, lock, this_sleeper, step, true);
      return;
    }
  }
}

VCLOCK_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                 void* (*body)(void*), void* arg) {
  using namespace vclock;
  if (!in_module(reinterpret_cast<const void*>(body))) return real_create()(thread, attr, body, arg);
  clock_state& c = the_clock();
  creation made;
  made.body = body;
  made.arg = arg;
  made.creator = self_tid();
  made.creator_holds_module_lock = holds_module_lock(made.creator);
  made.at_ns = now_ns();
  create_hook hook = nullptr;
  {
    hidden_from_tsan hide;
    std::lock_guard<std::mutex> lock(c.mu);
    hook = c.hook;
  }
  int rc = hook != nullptr ? hook(body) : 0;
  made.result = rc;
  size_t record = 0;
  launch* l = nullptr;
  if (rc == 0) {
    hidden_from_tsan hide;
    l = new launch{clock_on.load() ? enlist(c) : nullptr, 0, body, arg};
  }
  {
    // Recorded first: the new thread fills in its id.
    hidden_from_tsan hide;
    std::lock_guard<std::mutex> lock(c.mu);
    record = c.creations_forgotten + c.creations.size();
    c.creations.push_back(made);
    if (l != nullptr) l->record = record;
  }
  if (rc == 0) {
    rc = real_create()(thread, attr, launched, l);
    if (rc != 0) {
      hidden_from_tsan hide;
      if (l->s != nullptr) leave(c, l->s);
      delete l;
      std::lock_guard<std::mutex> lock(c.mu);
      if (record >= c.creations_forgotten) c.creations[record - c.creations_forgotten].result = rc;
    }
  }
  return rc;
}

// Who holds or waits for the module's own mutexes, for the watchdog's report
// and the creation records: only calls made from the module's code.
VCLOCK_EXPORT int pthread_mutex_lock(pthread_mutex_t* m) {
  using namespace vclock;
  const mutex_fn real = resolved(real_lock_fn, "pthread_mutex_lock");
  if (!in_module(__builtin_return_address(0))) return real(m);
  lock_slot* slot = nullptr;
  {
    hidden_from_tsan hide;
    slot = own_slot();
    if (slot != nullptr) slot->waits_for.store(m);
  }
  int rc = 0;
  if (!clock_on.load()) {
    rc = real(m);
  } else if (this_sleeper == nullptr) {
    rc = lock_or_fail(m);
  } else {
    rc = choosing.load() ? lock_on_clock(m, real) : real(m);
  }
  hidden_from_tsan hide;
  if (slot != nullptr) slot->waits_for.store(nullptr);
  if (rc == 0) {
    if (mutex_slot* ms = mutex_slot_of(m)) ms->holder.store(self_tid());
  }
  return rc;
}

VCLOCK_EXPORT int pthread_mutex_unlock(pthread_mutex_t* m) {
  using namespace vclock;
  const mutex_fn real = resolved(real_unlock_fn, "pthread_mutex_unlock");
  if (!in_module(__builtin_return_address(0))) return real(m);
  {
    hidden_from_tsan hide;
    if (mutex_slot* ms = mutex_slot_of(m)) ms->holder.store(0);
  }
  const int rc = real(m);
  if (choosing.load() && clock_on.load()) unlocked_on_clock(m);
  return rc;
}
