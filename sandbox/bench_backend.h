// What serves the bench's attribute files and keeps its journal: the FUSE
// server (sysfs_bench.cpp), the kernel's nodes as the board stand-in
// records them (board_bench.cpp), or this process's own calls
// (in_process_bench.cpp). Internal to the bench.
#ifndef DREVIN_SANDBOX_BENCH_BACKEND_H
#define DREVIN_SANDBOX_BENCH_BACKEND_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sysfs_bench.h"

namespace sandbox::detail {

class bench_backend {
 public:
  virtual ~bench_backend() = default;

  virtual bench::kind what() const = 0;
  virtual size_t size() const = 0;
  virtual uint64_t dropped() const = 0;
  // Appends the events [from, to) to `out`; only the writes if `writes_only`.
  virtual void append(size_t from, size_t to, bool writes_only, std::vector<event>* out) const = 0;
  virtual void stamp_with(int64_t ns) = 0;
  virtual int open_files() const = 0;
  virtual std::string value(attr a) const = 0;
  virtual void set_status(std::string_view text) = 0;
  virtual void set_fault(attr a, fault f) = 0;
  virtual void clear_faults() = 0;
};

// Each returns null with one sentence in `why` when it cannot start.
std::unique_ptr<bench_backend> start_fuse_backend(size_t capacity, std::string* why);
std::unique_ptr<bench_backend> start_board_backend(std::string* why);

// One bench per process: takes the process's one place for it, or says why not.
bool claim_bench(std::string* why);
void release_bench();

}  // namespace sandbox::detail

#endif
