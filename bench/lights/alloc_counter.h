// Counts heap allocations made anywhere in the process, the loaded module
// included: this benchmark binary defines malloc, calloc, realloc, the
// aligned allocators and free on top of the C library's own, and the dynamic
// linker binds every later-loaded library to them.
#ifndef DREVIN_BENCH_LIGHTS_ALLOC_COUNTER_H
#define DREVIN_BENCH_LIGHTS_ALLOC_COUNTER_H

#include <cstdint>

namespace lightsbench {

// Allocations (malloc, calloc, realloc, aligned) and frees of a non-null
// pointer since the process started.
uint64_t allocations();
uint64_t frees();

}  // namespace lightsbench

#endif
