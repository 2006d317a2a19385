/*
 * Replaces pthread_create for the whole process: a creation whose body is neither of the two
 * registered through watch_module_bodies goes straight to the C library's function, and one that
 * is gets counted, timed, or refused with EAGAIN while the shared refusing flag is set.
 * creations() reads those counters. A peak_watch's sampler thread reads /proc/self/status every
 * millisecond, keeps the highest thread count above its baseline, and sets refusing while module
 * threads are at the cap. stop() joins the sampler and clears the flag. Until bodies are
 * registered, every creation passes through uncounted.
 */
#include "thread_watch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lightsbench {
namespace {

std::atomic<void* (*)(void*)> body_a{nullptr};
std::atomic<void* (*)(void*)> body_b{nullptr};
// Written only by a peak_watch's sampler and read by pthread_create with relaxed ordering, so a
// refusal can trail the cap by one sample.
std::atomic<bool> refusing{false};
std::atomic<long> made{0};
std::atomic<long> refused{0};
std::atomic<int64_t> total_ns{0};
std::atomic<int64_t> longest_ns{0};

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // For example, tv_sec 3 and tv_nsec 5 give 3000000005.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void watch_module_bodies(void* (*first)(void*), void* (*second)(void*)) {
  body_a.store(first);
  body_b.store(second);
}

creation_counts creations() {
  creation_counts c;
  c.made = made.load();
  c.refused = refused.load();
  c.total_ns = total_ns.load();
  c.longest_ns = longest_ns.load();
  return c;
}

process_status read_process_status() {
  process_status s;
  FILE* f = std::fopen("/proc/self/status", "r");
  // An unreadable file yields all zeros, and wait_for_threads then returns true at once.
  if (f == nullptr) return s;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The prefix lengths include the colon; atoi and atol skip the tab after it, and a field that
    // never appears stays zero.
    if (std::strncmp(line, "Threads:", 8) == 0) s.threads = std::atoi(line + 8);
    if (std::strncmp(line, "VmSize:", 7) == 0) s.vm_size_kb = std::atol(line + 7);
    if (std::strncmp(line, "VmRSS:", 6) == 0) s.vm_rss_kb = std::atol(line + 6);
  }
  std::fclose(f);
  return s;
}

bool wait_for_threads(int n, std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms and returns true as soon as the count is at most n.
  while (read_process_status().threads > n) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// base_ is read before the sampler exists, so own_ adds one for the sampler: with a base of 4, own
// 2 and a reading of 10, module is 10 - 4 - 3 = 3.
peak_watch::peak_watch(int own, int cap) : base_(read_process_status()), own_(own + 1), cap_(cap) {
  sampler_ = std::thread([this] {
    const auto started = std::chrono::steady_clock::now();
    while (watching_.load()) {
      const process_status now = read_process_status();
      const int module = now.threads - base_.threads - own_;
      if (module > peak_.threads) {
        peak_.threads = module;
        // The memory growth is taken only at the sample that sets a new thread peak.
        peak_.vm_size_kb = now.vm_size_kb - base_.vm_size_kb;
        peak_.vm_rss_kb = now.vm_rss_kb - base_.vm_rss_kb;
      }
      const bool full = module >= cap_;
      if (full && !peak_.capped) {
        peak_.capped = true;
        peak_.capped_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
      }
      // Stored on every sample, so refusing clears again once module threads fall below the cap.
      refusing.store(full);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

peak_watch::~peak_watch() {
  // stop() leaves the sampler unjoinable, so a stopped watch is not joined twice.
  if (sampler_.joinable()) stop();
}

peak_watch::peak peak_watch::stop() {
  watching_.store(false);
  sampler_.join();
  // Cleared after the join so the sampler cannot set it again; peak_ is safe to read once the join
  // has returned.
  refusing.store(false);
  return peak_;
}

}  // namespace lightsbench

// Every thread creation of the process passes here; the module's are
// counted and timed, and refused while the cap is reached.
extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the next definition after this binary, the C library's; the static local is
  // initialised once.
  static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
  using namespace lightsbench;
  if (body != body_a.load() && body != body_b.load()) {
    return real(thread, attr, body, arg);
  }
  if (refusing.load(std::memory_order_relaxed)) {
    ++refused;
    return EAGAIN;
  }
  const int64_t start = monotonic_ns();
  const int rc = real(thread, attr, body, arg);
  // Failed creations are timed too: total_ns includes them, while made counts only successes.
  const int64_t took = monotonic_ns() - start;
  if (rc == 0) ++made;
  total_ns += took;
  int64_t seen = longest_ns.load();
  // On failure compare_exchange_weak reloads seen, and the loop ends once took is not above the
  // stored value.
  while (took > seen && !longest_ns.compare_exchange_weak(seen, took)) {
  }
  return rc;
}
