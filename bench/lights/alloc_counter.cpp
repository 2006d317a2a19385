/*
 * Replaces the C allocator's entry points with versions that bump a process-wide counter and then
 * forward to the C library's internal functions, so allocations made by any code in the process
 * are counted. Frees of non-null pointers are counted separately. Both counters use relaxed
 * atomics, so the totals are exact but impose no ordering on other memory. allocations() and
 * frees() read them.
 */
#include "alloc_counter.h"

#include <cerrno>
#include <cstddef>
#include <atomic>

// The C library's allocator under its internal names.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<uint64_t> allocation_count{0};
std::atomic<uint64_t> free_count{0};

void count_allocation() { allocation_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

namespace lightsbench {
uint64_t allocations() { return allocation_count.load(std::memory_order_relaxed); }
uint64_t frees() { return free_count.load(std::memory_order_relaxed); }
}  // namespace lightsbench

extern "C" {

void* malloc(size_t size) noexcept {
  count_allocation();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  count_allocation();
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) noexcept {
  count_allocation();
  // Counts every call, including a null old pointer or size zero.
  return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  count_allocation();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  count_allocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  // Invalid alignments are refused before counting; for example, 24 fails because 24 & 23 is 16.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count_allocation();
  void* pointer = __libc_memalign(alignment, size);
  // The attempt was already counted, even when it fails here.
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

void free(void* pointer) noexcept {
  // A free of a null pointer is not counted.
  if (pointer != nullptr) free_count.fetch_add(1, std::memory_order_relaxed);
  __libc_free(pointer);
}

}  // extern "C"
