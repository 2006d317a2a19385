// The bench in this process's own calls: no mount namespace, no FUSE, no
// server process. open, read, write and close, exported from the executable
// that links the in_process_bench library (in_process_calls.cpp), take the
// attributes' real paths, and the descriptors opened on them, to the bench
// started by bench::start_in_process(); every other path and descriptor
// goes on to the C library. A module the loader opens binds to them, as it
// binds to the virtual clock's nanosleep.
//
// What the FUSE bench journals, this one journals the same way: an open
// event per open attempt (-ENOENT for a missing file, the errno of an open
// fault, -EACCES for the status opened for writing), a write event per
// write(2) with its bytes and the bytes accepted or -errno, a read event
// per read(2) with the bytes returned (from the descriptor's offset) or
// -errno, and a release event (thread 0) when the descriptor is closed. The
// thread is the caller's, the time the monotonic clock's or the one given
// to stamp_with(). A write or read of 0 bytes, and a write on a descriptor
// opened read-only (or the reverse), never reach the bench, as under FUSE.
//
// Each descriptor handed out is a real one (on /dev/null, close-on-exec as
// the open asked), so its number is the process's own and no other open
// takes it; fstat, dup or a read through another call (pread, readv, a
// stdio stream) would see /dev/null, not the attribute, and journal
// nothing. The journal keeps the latest `capacity` events (a fuzz run makes
// millions); asking for an older one ends the process, naming it.
//
// The functions below are what the exported calls ask the bench.
#ifndef DREVIN_SANDBOX_IN_PROCESS_BENCH_H
#define DREVIN_SANDBOX_IN_PROCESS_BENCH_H

#include <sys/types.h>

#include <cstddef>

namespace sandbox::detail::in_process {

// Each serves the call when an in-process bench is running and the path is
// an attribute's, or the descriptor one it handed out: it sets `*result`
// (and errno, for -1) as the system call would, and returns true. Otherwise
// it returns false and the caller makes the real call.
bool open(const char* path, int flags, int* result);
bool read(int fd, void* buf, size_t count, ssize_t* result);
bool write(int fd, const void* buf, size_t count, ssize_t* result);
// Journals the release of a descriptor it handed out and forgets it; the
// caller then closes the descriptor itself.
void close(int fd);

}  // namespace sandbox::detail::in_process

#endif
