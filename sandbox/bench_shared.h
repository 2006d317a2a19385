// State shared between the test process and the bench's FUSE server child.
// Internal to the bench; lives in one MAP_SHARED|MAP_ANONYMOUS mapping made
// before the fork, so both processes see the same memory without syscalls.
#ifndef DREVIN_SANDBOX_BENCH_SHARED_H
#define DREVIN_SANDBOX_BENCH_SHARED_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sysfs_bench.h"

namespace sandbox::detail {

// Bytes kept per journal event and per attribute value.
constexpr size_t max_bytes = 64;

// One journal entry. Written once by the server, then published by the
// release store of `shared::count`; never changed afterwards.
struct slot {
  int64_t mono_ns;
  int32_t tid;
  int32_t result;
  uint8_t what;
  uint8_t which;
  uint8_t len;
  char bytes[max_bytes];
};

struct value_buf {
  uint32_t len;
  char bytes[max_bytes];
};

// Atomics here are used across processes, so they must not hide a lock.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

struct shared {
  // Guards `faults` and `values`: the parent writes faults and the status,
  // the server writes LED values. Process-shared and robust, so a server
  // killed while holding it cannot wedge the parent.
  pthread_mutex_t mu;
  fault faults[attr_count];
  value_buf values[attr_count];

  // Journal control words. Single writer (the server's one thread).
  alignas(64) std::atomic<uint64_t> count;
  std::atomic<uint64_t> dropped;   // events not recorded: journal full
  std::atomic<int32_t> open_files; // successful opens minus releases
  std::atomic<int64_t> clock_ns;   // the time to stamp events with; -1: the monotonic clock
  uint64_t capacity;

  // The slots follow the header in the same mapping, at an offset aligned
  // for them (through void*: the char* step alone looks misaligned on ARM).
  slot* slots() {
    return static_cast<slot*>(static_cast<void*>(reinterpret_cast<char*>(this) + slots_offset()));
  }
  const slot* slots() const {
    return static_cast<const slot*>(
        static_cast<const void*>(reinterpret_cast<const char*>(this) + slots_offset()));
  }
  static constexpr size_t slots_offset() {
    return (sizeof(shared) + alignof(slot) - 1) / alignof(slot) * alignof(slot);
  }
};

// Locks `shared::mu`, taking over the lock if its holder died.
class shared_lock {
 public:
  explicit shared_lock(pthread_mutex_t* m);
  ~shared_lock();
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Runs in the forked child: mounts the FUSE file system at `mountpoint`,
// writes "ok" (or one sentence saying what failed) to `ready_fd` and closes
// it, then serves requests on this one thread until `stop_fd` is readable or
// the connection goes away. For each attribute index byte read from `ctl_fd`
// it makes the kernel forget that name, then echoes the byte back. Returns
// the child's exit status.
int serve(shared* sh, const char* mountpoint, int ready_fd, int stop_fd, int ctl_fd);

}  // namespace sandbox::detail

#endif
