/*
 * Serves the attribute files from a FUSE server running in a forked child, inside a private mount
 * namespace, and journals every call into memory that both processes share. bench::start claims
 * the one bench a process may have and picks a backend from DREVIN_BENCH. For FUSE it checks for a
 * single thread and for /dev/fuse, then fuse_backend::build mounts a tmpfs, maps the journal,
 * forks the server and bind-mounts its leds and power_supply subtrees onto the real paths. The
 * values and faults are guarded by a robust process-shared mutex. The journal's count is read with
 * acquire ordering.
 */
#include "sysfs_bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "bench_backend.h"
#include "bench_shared.h"
#include "emulation.h"
#include "private_mounts.h"

namespace sandbox {
namespace {

// Indexed by the attr value, so the order has to match the attr enum; names uses the same order.
constexpr const char* paths[attr_count] = {
    "/sys/class/leds/amber/brightness",
    "/sys/class/leds/amber/blink",
    "/sys/class/leds/green/brightness",
    "/sys/class/leds/green/blink",
    "/sys/class/leds/button-backlight/brightness",
    "/sys/class/leds/button-backlight/blink",
    "/sys/class/leds/lcd-backlight/brightness",
    "/sys/class/leds/lcd-backlight/blink",
    "/sys/class/power_supply/battery/status",
};
constexpr const char* names[attr_count] = {
    "amber/brightness",  "amber/blink",  "green/brightness",
    "green/blink",       "button-backlight/brightness", "button-backlight/blink",
    "lcd-backlight/brightness", "lcd-backlight/blink", "battery/status",
};

constexpr const char* class_dir = "/sys/class";
// The FUSE server mounts here inside the tmpfs; build detaches it and removes the folder once the
// binds are in place.
constexpr const char* hidden_mount = "/sys/class/.bench";
constexpr const char* leds_dir = "/sys/class/leds";
constexpr const char* power_dir = "/sys/class/power_supply";
// 1 << 20, that is 1048576 journal slots.
constexpr size_t default_capacity = size_t{1} << 20;
constexpr const char* initial_status = "Discharging\n";

// One bench per process at a time: the mount namespace is per process.
std::atomic<bool> running{false};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Counts the entries of /proc/self/task, skipping "." and "..", then subtracts the emulator's own
// threads. Returns -1 if the folder cannot be opened.
int thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - emulation::own_threads();
}

// Why /dev/fuse cannot be opened, and what would let the bench open it.
std::string fuse_refusal() {
  // Reads the errno left by the access() call in start_fuse_backend.
  if (errno == ENOENT) {
    return "this machine has no /dev/fuse, through which the bench serves the attribute files: "
           "load the fuse module (modprobe fuse) and install Debian's fuse3";
  }
  if (geteuid() != 0 && errno == EACCES) {
    return "/dev/fuse is not open to this user, and the bench serves the attribute files "
           "through it: run as root, or make /dev/fuse readable and writable by everyone "
           "(chmod 0666 /dev/fuse, as Debian's fuse3 ships it)";
  }
  return errno_text("/dev/fuse is not usable");
}

// Text longer than detail::max_bytes is cut to that length.
void put_value(detail::value_buf* v, std::string_view text) {
  v->len = static_cast<uint32_t>(std::min(text.size(), detail::max_bytes));
  std::memcpy(v->bytes, text.data(), v->len);
}

// The sequence number is the slot's index, which append passes in.
event to_event(const detail::slot& s, uint64_t seq) {
  event e;
  e.seq = seq;
  e.what = static_cast<op>(s.what);
  e.which = static_cast<attr>(s.which);
  e.mono_ns = s.mono_ns;
  e.tid = s.tid;
  e.result = s.result;
  e.bytes.assign(s.bytes, s.len);
  return e;
}

}  // namespace

namespace detail {
shared_lock::shared_lock(pthread_mutex_t* m) : m_(m) {
  // EOWNERDEAD means the last holder died holding the lock, for example a killed server. The lock
  // is still taken, and marking it consistent keeps later lockers able to use it.
  if (pthread_mutex_lock(m_) == EOWNERDEAD) pthread_mutex_consistent(m_);
}
shared_lock::~shared_lock() { pthread_mutex_unlock(m_); }
}  // namespace detail

const char* attr_path(attr a) { return paths[static_cast<int>(a)]; }
const char* attr_name(attr a) { return names[static_cast<int>(a)]; }

// Exact string match only; `out` may be null to test a path without converting it.
bool attr_from_path(std::string_view path, attr* out) {
  for (int i = 0; i < attr_count; ++i) {
    if (path == paths[i]) {
      if (out) *out = static_cast<attr>(i);
      return true;
    }
  }
  return false;
}

const char* op_name(op o) {
  switch (o) {
    case op::open: return "open";
    case op::write: return "write";
    case op::read: return "read";
    case op::release: return "release";
  }
  return "?";
}

namespace {

// The FUSE server in a private mount namespace: a child process serves the
// files and writes the journal into memory shared with this process.
struct fuse_backend final : detail::bench_backend {
  // The mapping holds the shared header and `capacity` slots. The three flags record which mounts
  // the destructor must undo.
  detail::shared* sh = nullptr;
  size_t map_len = 0;
  pid_t child = -1;
  int stop_fd = -1;  // a byte ends the server
  int ctl_fd = -1;   // names to forget; see detail::serve
  std::mutex ctl_mu; // one conversation on ctl_fd at a time
  bool class_mounted = false;
  bool hidden_mounted = false;
  bool binds_mounted = false;

  // Undoes in this order: binds, the FUSE root, the server, its channels, the tmpfs and then the
  // mapping. Each step runs only if its flag or handle shows that build reached it.
  ~fuse_backend() override {
    // Detach our mounts first so nothing new reaches the server.
    if (binds_mounted) {
      umount2(leds_dir, MNT_DETACH);
      umount2(power_dir, MNT_DETACH);
    }
    if (hidden_mounted) umount2(hidden_mount, MNT_DETACH);
    if (child > 0) stop_child();
    if (stop_fd >= 0) close(stop_fd);
    if (ctl_fd >= 0) close(ctl_fd);
    if (class_mounted) umount2(class_dir, MNT_DETACH);
    if (sh) munmap(sh, map_len);
  }

  void stop_child() {
    const char b = 'q';
    // The server may be gone already; MSG_NOSIGNAL spares us SIGPIPE.
    const ssize_t w = send(stop_fd, &b, 1, MSG_NOSIGNAL);
    (void)w;  // if it fails the kill below still ends the server
    // Waits up to about 2000 × 1 ms for the server to exit, then kills it. The final waitpid reaps
    // it either way.
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(child, nullptr, WNOHANG) == child) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }

  // Waits until the server has made the kernel drop its cached name for `a`.
  void forget_name(attr a) {
    std::lock_guard<std::mutex> lock(ctl_mu);
    const auto which = static_cast<uint8_t>(a);
    if (send(ctl_fd, &which, 1, MSG_NOSIGNAL) != 1) return;
    // Echoes left over from an earlier timed-out request are skipped. A dead
    // server ends the wait at once: it has no dentries left to drop.
    pollfd pfd{ctl_fd, POLLIN, 0};
    // 0xff is never an attr index, so the loop runs at least once. It stops on the matching echo,
    // on 5 s without data, or on a failed recv.
    uint8_t echo = 0xff;
    while (echo != which && poll(&pfd, 1, 5000) == 1)
      if (recv(ctl_fd, &echo, 1, 0) != 1) return;
  }

  // Everything after the namespace is ours; empty string on success.
  std::string build(size_t capacity) {
    // Sets each flag right after its step succeeds, so an early return leaves the destructor
    // exactly the undo it needs.
    if (mount("sysfs_bench", class_dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
      return errno_text("mounting a tmpfs over /sys/class failed");
    class_mounted = true;
    for (const char* d : {hidden_mount, leds_dir, power_dir})
      if (mkdir(d, 0755) != 0) return errno_text("creating a folder in the tmpfs failed");

    // For example, 1048576 slots cost capacity × sizeof(slot) bytes plus the header. MAP_NORESERVE
    // reserves no swap for that up front.
    map_len = detail::shared::slots_offset() + capacity * sizeof(detail::slot);
    void* m = mmap(nullptr, map_len, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return errno_text("mapping the journal failed");
    // Built before fork, so the child shares the same header, mutex and slots at the same address.
    sh = new (m) detail::shared();
    sh->capacity = capacity;
    // Starts at -1, before any stamp_with().
    sh->clock_ns.store(-1);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    // Process-shared because the child locks it too. Robust because the child can die while
    // holding it.
    pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&sh->mu, &ma);
    pthread_mutexattr_destroy(&ma);
    for (int i = 0; i < attr_count; ++i) put_value(&sh->values[i], "0\n");
    put_value(&sh->values[static_cast<int>(attr::battery_status)], initial_status);

    // ready carries the server's "ok" or its error text. stop carries the byte that ends the
    // server, and ctl carries the forget_name requests.
    int ready[2] = {-1, -1};
    int stop[2] = {-1, -1};
    int ctl[2] = {-1, -1};
    auto close_all = [&] {
      for (int fd : {ready[0], ready[1], stop[0], stop[1], ctl[0], ctl[1]})
        if (fd >= 0) close(fd);
    };
    if (pipe2(ready, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) {
      std::string r = errno_text("making the control channels failed");
      close_all();
      return r;
    }
    // Taken before fork. After PR_SET_PDEATHSIG, the child checks getppid() so that a parent which
    // died before the prctl still ends it.
    const pid_t parent = getpid();
    child = fork();
    if (child < 0) {
      std::string r = errno_text("fork failed");
      close_all();
      return r;
    }
    if (child == 0) {
      close(ready[0]);
      close(stop[1]);
      close(ctl[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      _exit(detail::serve(sh, hidden_mount, ready[1], stop[0], ctl[0]));
    }
    close(ready[1]);
    close(stop[0]);
    close(ctl[0]);
    stop_fd = stop[1];
    ctl_fd = ctl[1];

    std::string reply;
    char buf[256];
    pollfd pfd{ready[0], POLLIN, 0};
    // Collects text until the child closes its end or 10 s pass with nothing; only the exact reply
    // "ok" counts as success.
    while (poll(&pfd, 1, 10000) > 0) {
      const ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (reply != "ok")
      return reply.empty() ? "the FUSE server exited or hung before mounting" : reply;
    // The server has mounted FUSE at hidden_mount once it says "ok".
    hidden_mounted = true;

    // Bind the subtrees to their real paths, then hide the FUSE root so that
    // /sys/class holds exactly leds and power_supply.
    if (mount("/sys/class/.bench/leds", leds_dir, nullptr, MS_BIND, nullptr) != 0 ||
        mount("/sys/class/.bench/power_supply", power_dir, nullptr, MS_BIND, nullptr) != 0) {
      binds_mounted = true;  // detach whichever worked
      return errno_text("bind-mounting the FUSE subtrees failed");
    }
    binds_mounted = true;
    // The bind mounts keep the FUSE subtrees reachable after the root is detached.
    if (umount2(hidden_mount, MNT_DETACH) != 0) return errno_text("hiding the FUSE root failed");
    hidden_mounted = false;
    if (rmdir(hidden_mount) != 0) return errno_text("removing the FUSE mount point failed");
    // Confirms that each attribute answers through the binds before the bench is handed out.
    for (const char* p : paths) {
      struct stat st {};
      if (stat(p, &st) != 0) return errno_text((std::string(p) + " is not reachable").c_str());
    }
    return {};
  }

  bench::kind what() const override { return bench::kind::fuse; }

  // The count never passes the capacity, a size_t.
  size_t size() const override {
    // Acquire ordering pairs with the server's store of the count, so the slots below it are
    // complete when read.
    return static_cast<size_t>(sh->count.load(std::memory_order_acquire));
  }

  uint64_t dropped() const override { return sh->dropped.load(std::memory_order_relaxed); }

  // Indexes slots directly by sequence number, so `to` must not pass size(). If `from` ≥ `to`,
  // nothing is added.
  void append(size_t from, size_t to, bool writes_only, std::vector<event>* out) const override {
    const detail::slot* s = sh->slots();
    for (size_t i = from; i < to; ++i) {
      if (!writes_only || s[i].what == static_cast<uint8_t>(op::write)) out->push_back(to_event(s[i], i));
    }
  }

  void stamp_with(int64_t ns) override { sh->clock_ns.store(ns, std::memory_order_release); }

  int open_files() const override { return sh->open_files.load(std::memory_order_relaxed); }

  std::string value(attr a) const override {
    detail::shared_lock lock(&sh->mu);
    const detail::value_buf& v = sh->values[static_cast<int>(a)];
    return std::string(v.bytes, v.len);
  }

  void set_status(std::string_view text) override {
    detail::shared_lock lock(&sh->mu);
    put_value(&sh->values[static_cast<int>(attr::battery_status)], text);
  }

  // The lock is dropped before forget_name, which may wait up to 5 s on the server. A missing
  // fault also needs the kernel's cached name dropped so that the next lookup reaches the server.
  void set_fault(attr a, fault f) override {
    {
      detail::shared_lock lock(&sh->mu);
      sh->faults[static_cast<int>(a)] = f;
    }
    if (f.what == fault::missing) forget_name(a);
  }

  void clear_faults() override {
    detail::shared_lock lock(&sh->mu);
    for (fault& f : sh->faults) f = fault{};
  }
};

}  // namespace

namespace detail {

bool claim_bench(std::string* why) {
  // exchange makes the claim atomic: of two starts, only the one that saw false gets true.
  if (!running.exchange(true)) return true;
  *why = "a bench is already running in this process";
  return false;
}

void release_bench() { running.store(false); }

std::unique_ptr<bench_backend> start_fuse_backend(size_t capacity, std::string* why) {
  // A result of -1, from an unreadable /proc, also fails here, and the message reports it as
  // having -1 threads.
  const int threads = thread_count();
  if (threads != 1) {
    *why = "the bench must be started while the process has one thread, it has " +
           std::to_string(threads);
    return nullptr;
  }
  // Sets the errno that fuse_refusal turns into advice.
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = fuse_refusal();
    return nullptr;
  }
  if (!enter_private_mounts(why)) return nullptr;
  auto p = std::make_unique<fuse_backend>();
  std::string err = p->build(capacity);
  if (!err.empty()) {
    *why = err;
    return nullptr;  // ~fuse_backend undoes what was done
  }
  return p;
}

}  // namespace detail

std::unique_ptr<bench> bench::start(std::string* why) { return start(why, default_capacity); }

std::unique_ptr<bench> bench::start(std::string* why, size_t journal_capacity) {
  std::string dummy;
  // With a null `why`, reasons go into `dummy` and are dropped.
  std::string& reason = why ? *why : dummy;
  if (!detail::claim_bench(&reason)) return nullptr;
  if (journal_capacity == 0) {
    reason = "the journal capacity must be at least 1";
    detail::release_bench();
    return nullptr;
  }
  // Unset, empty or "fuse" picks the FUSE backend and "board" picks the board backend, which is
  // given no capacity. Any other value sets the reason and leaves p null, so the claim is released
  // below.
  const char* which = std::getenv("DREVIN_BENCH");
  std::unique_ptr<detail::bench_backend> p;
  if (which != nullptr && std::strcmp(which, "board") == 0) {
    p = detail::start_board_backend(&reason);
  } else if (which != nullptr && *which != '\0' && std::strcmp(which, "fuse") != 0) {
    reason = std::string("DREVIN_BENCH is \"") + which + "\": it takes fuse (the default) or board";
  } else {
    p = detail::start_fuse_backend(journal_capacity, &reason);
  }
  if (!p) {
    detail::release_bench();
    return nullptr;
  }
  return std::unique_ptr<bench>(new bench(std::move(p)));
}

bench::bench(std::unique_ptr<detail::bench_backend> p) : p_(std::move(p)) {}
bench::~bench() {
  // The backend is torn down before the claim is released, so a new bench cannot start while the
  // old mounts are still up.
  p_.reset();
  detail::release_bench();
}

bench::kind bench::what() const { return p_->what(); }
size_t bench::size() const { return p_->size(); }
uint64_t bench::dropped() const { return p_->dropped(); }

// Returns the events from `from` up to the count at the time of the call.
std::vector<event> bench::events(size_t from) const {
  std::vector<event> out;
  p_->append(from, size(), false, &out);
  return out;
}

std::vector<event> bench::writes(size_t from) const {
  std::vector<event> out;
  p_->append(from, size(), true, &out);
  return out;
}

bool bench::wait_until(const std::function<bool(const std::vector<event>&)>& pred,
                       std::chrono::milliseconds timeout, size_t from) const {
  // pred always sees every event since `from` and is called once at the start, then again only
  // when new events arrive. With a zero timeout, it is called once and the result is false unless
  // pred is already satisfied.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<event> seen;
  size_t next = from;
  bool first = true;
  for (;;) {
    const size_t n = size();
    if (first || n > next) {
      if (n > next) p_->append(next, n, false, &seen);
      next = std::max(n, next);
      first = false;
      if (pred(seen)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 1 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void bench::stamp_with(int64_t ns) { p_->stamp_with(ns); }
int bench::open_files() const { return p_->open_files(); }
std::string bench::value(attr a) const { return p_->value(a); }
void bench::set_status(std::string_view text) { p_->set_status(text); }
void bench::set_fault(attr a, fault f) { p_->set_fault(a, f); }
void bench::clear_faults() { p_->clear_faults(); }

}  // namespace sandbox
