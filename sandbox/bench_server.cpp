// The bench's FUSE server: a fixed tree of directories and attribute files,
// served by one thread so that the journal has a single writer and events
// are recorded in the order the kernel handed the requests over.
#define FUSE_USE_VERSION 35

#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "bench_shared.h"

namespace sandbox::detail {
namespace {

struct node {
  fuse_ino_t ino;
  fuse_ino_t parent;
  const char* name;
  int attr_index;  // -1 for a directory
};

// Attribute files get inode first_attr_ino + their attr index.
constexpr fuse_ino_t first_attr_ino = 16;

constexpr node nodes[] = {
    {FUSE_ROOT_ID, FUSE_ROOT_ID, "", -1},
    {2, FUSE_ROOT_ID, "leds", -1},
    {3, FUSE_ROOT_ID, "power_supply", -1},
    {4, 2, "amber", -1},
    {5, 2, "green", -1},
    {6, 2, "button-backlight", -1},
    {7, 2, "lcd-backlight", -1},
    {8, 3, "battery", -1},
    {first_attr_ino + 0, 4, "brightness", 0},
    {first_attr_ino + 1, 4, "blink", 1},
    {first_attr_ino + 2, 5, "brightness", 2},
    {first_attr_ino + 3, 5, "blink", 3},
    {first_attr_ino + 4, 6, "brightness", 4},
    {first_attr_ino + 5, 6, "blink", 5},
    {first_attr_ino + 6, 7, "brightness", 6},
    {first_attr_ino + 7, 7, "blink", 7},
    {first_attr_ino + 8, 8, "status", 8},
};

const node* find(fuse_ino_t ino) {
  for (const node& n : nodes)
    if (n.ino == ino) return &n;
  return nullptr;
}

struct server {
  shared* sh = nullptr;
  int64_t arrival_ns = 0;  // when the request being handled was read
};

server* srv(fuse_req_t req) { return static_cast<server*>(fuse_req_userdata(req)); }

void record(fuse_req_t req, op what, int which, int result, const char* bytes, size_t n) {
  shared* sh = srv(req)->sh;
  const uint64_t i = sh->count.load(std::memory_order_relaxed);
  if (i >= sh->capacity) {
    sh->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  slot& s = sh->slots()[i];
  s.mono_ns = srv(req)->arrival_ns;
  s.tid = fuse_req_ctx(req)->pid;
  s.result = result;
  s.what = static_cast<uint8_t>(what);
  s.which = static_cast<uint8_t>(which);
  s.len = static_cast<uint8_t>(std::min(n, max_bytes));
  if (s.len) std::memcpy(s.bytes, bytes, s.len);
  sh->count.store(i + 1, std::memory_order_release);
}

fault fault_of(fuse_req_t req, int which) {
  shared* sh = srv(req)->sh;
  shared_lock lock(&sh->mu);
  return sh->faults[which];
}

int errno_of(const fault& f) { return f.err > 0 ? f.err : EIO; }

bool is_status(int which) { return which == static_cast<int>(attr::battery_status); }

struct stat stat_of(const node& n) {
  struct stat st {};
  st.st_ino = n.ino;
  if (n.attr_index < 0) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    st.st_mode = S_IFREG | (is_status(n.attr_index) ? 0444 : 0644);
    st.st_nlink = 1;
    st.st_size = 4096;  // what sysfs reports; keeps reads from being clamped
  }
  return st;
}

void reply_entry(fuse_req_t req, const node& n) {
  fuse_entry_param e{};
  e.ino = n.ino;
  e.attr = stat_of(n);
  e.attr_timeout = 0;
  e.entry_timeout = 0;  // every open looks the name up, so `missing` bites at once
  fuse_reply_entry(req, &e);
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  for (const node& n : nodes) {
    if (n.parent != parent || n.ino == FUSE_ROOT_ID || std::strcmp(n.name, name) != 0) continue;
    if (n.attr_index >= 0 && fault_of(req, n.attr_index).what == fault::missing) {
      // The only trace an open of a missing file leaves; stat(2) lands here too.
      record(req, op::open, n.attr_index, -ENOENT, nullptr, 0);
      fuse_reply_err(req, ENOENT);
      return;
    }
    reply_entry(req, n);
    return;
  }
  fuse_reply_err(req, ENOENT);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const node* n = find(ino);
  if (!n) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = stat_of(*n);
  fuse_reply_attr(req, &st, 0);
}

// Truncation and chmod are accepted and ignored, as sysfs does for O_TRUNC.
void do_setattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info* fi) {
  do_getattr(req, ino, fi);
}

// Nothing can be created in sysfs directories.
void do_mknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EACCES); }
void do_mkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EACCES); }
void do_create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
  fuse_reply_err(req, EACCES);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const node* n = find(ino);
  if (!n || n->attr_index < 0) {
    fuse_reply_err(req, n ? EISDIR : ENOENT);
    return;
  }
  const int which = n->attr_index;
  const fault f = fault_of(req, which);
  int err = 0;
  if (f.what == fault::missing)
    err = ENOENT;
  else if (f.what == fault::open_error)
    err = errno_of(f);
  else if (is_status(which) && (fi->flags & O_ACCMODE) != O_RDONLY)
    err = EACCES;  // the status is changed through set_status only
  record(req, op::open, which, -err, nullptr, 0);
  if (err) {
    fuse_reply_err(req, err);
    return;
  }
  srv(req)->sh->open_files.fetch_add(1, std::memory_order_relaxed);
  fi->direct_io = 1;  // one write(2) is one request with its exact bytes
  fi->keep_cache = 0;
  fuse_reply_open(req, fi);
}

void do_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t, fuse_file_info*) {
  const node* n = find(ino);
  if (!n || n->attr_index < 0 || is_status(n->attr_index)) {
    fuse_reply_err(req, EACCES);
    return;
  }
  const int which = n->attr_index;
  shared* sh = srv(req)->sh;
  int err = 0;
  size_t accepted = size;
  {
    shared_lock lock(&sh->mu);
    const fault& f = sh->faults[which];
    if (f.what == fault::write_error) err = errno_of(f);
    if (f.what == fault::short_write) accepted = std::min<size_t>(size, f.accept);
    // Like sysfs, a write replaces the whole value whatever the offset.
    if (!err && accepted > 0) {
      value_buf& v = sh->values[which];
      v.len = static_cast<uint32_t>(std::min(accepted, max_bytes));
      std::memcpy(v.bytes, buf, v.len);
    }
  }
  record(req, op::write, which, err ? -err : static_cast<int>(accepted), buf, size);
  if (err)
    fuse_reply_err(req, err);
  else
    fuse_reply_write(req, accepted);
}

void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const node* n = find(ino);
  if (!n || n->attr_index < 0) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  const int which = n->attr_index;
  shared* sh = srv(req)->sh;
  int err = 0;
  value_buf v{};
  {
    shared_lock lock(&sh->mu);
    if (sh->faults[which].what == fault::read_error)
      err = errno_of(sh->faults[which]);
    else
      v = sh->values[which];
  }
  if (err) {
    record(req, op::read, which, -err, nullptr, 0);
    fuse_reply_err(req, err);
    return;
  }
  const size_t from = std::min<size_t>(static_cast<size_t>(std::max<off_t>(off, 0)), v.len);
  const size_t n_out = std::min(size, v.len - from);
  record(req, op::read, which, static_cast<int>(n_out), v.bytes + from, n_out);
  fuse_reply_buf(req, v.bytes + from, n_out);
}

void do_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const node* n = find(ino);
  if (n && n->attr_index >= 0) {
    srv(req)->sh->open_files.fetch_sub(1, std::memory_order_relaxed);
    record(req, op::release, n->attr_index, 0, nullptr, 0);
  }
  fuse_reply_err(req, 0);
}

void do_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const node* dir = find(ino);
  if (!dir || dir->attr_index >= 0) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  // Entries: ".", "..", then the children that are not missing.
  struct entry {
    const char* name;
    struct stat st;
  };
  entry list[2 + sizeof(nodes) / sizeof(nodes[0])];
  size_t count = 0;
  list[count++] = {".", stat_of(*dir)};
  list[count++] = {"..", stat_of(*find(dir->parent))};
  for (const node& n : nodes) {
    if (n.parent != ino || n.ino == FUSE_ROOT_ID) continue;
    if (n.attr_index >= 0 && fault_of(req, n.attr_index).what == fault::missing) continue;
    list[count++] = {n.name, stat_of(n)};
  }
  std::string out(size, '\0');
  size_t used = 0;
  for (size_t i = static_cast<size_t>(std::max<off_t>(off, 0)); i < count; ++i) {
    const size_t need = fuse_add_direntry(req, &out[used], size - used, list[i].name, &list[i].st,
                                          static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, out.data(), used);
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A name made missing may still have a positive dentry in the kernel; the
// next open would then look it up twice (failed revalidation, then a fresh
// lookup) and be recorded twice. Dropping the dentry when the fault is set
// keeps one open attempt one event. This runs on its own thread: the kernel
// takes the directory lock for it, which a pending lookup may hold until the
// serving thread answers.
void forget_names(fuse_session* se, int ctl_fd) {
  uint8_t which = 0;
  while (recv(ctl_fd, &which, 1, 0) == 1) {
    for (const node& n : nodes) {
      if (n.attr_index == which)
        fuse_lowlevel_notify_inval_entry(se, n.parent, n.name, std::strlen(n.name));
    }
    send(ctl_fd, &which, 1, MSG_NOSIGNAL);
  }
}

void report(int fd, const std::string& msg) {
  const ssize_t w = write(fd, msg.data(), msg.size());
  (void)w;  // the parent treats a short or missing message as a failure
  close(fd);
}

}  // namespace

int serve(shared* sh, const char* mountpoint, int ready_fd, int stop_fd, int ctl_fd) {
  fuse_lowlevel_ops ops{};
  ops.lookup = do_lookup;
  ops.getattr = do_getattr;
  ops.setattr = do_setattr;
  ops.mknod = do_mknod;
  ops.mkdir = do_mkdir;
  ops.create = do_create;
  ops.open = do_open;
  ops.read = do_read;
  ops.write = do_write;
  ops.release = do_release;
  ops.readdir = do_readdir;

  char prog[] = "sysfs_bench";
  char opt[] = "-o";
  char names[] = "fsname=sysfs_bench,subtype=sysfs_bench";
  char* argv[] = {prog, opt, names, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);

  server state;
  state.sh = sh;
  fuse_session* se = fuse_session_new(&args, &ops, sizeof(ops), &state);
  if (!se) {
    report(ready_fd, "the FUSE session could not be created");
    return 1;
  }
  if (fuse_session_mount(se, mountpoint) != 0) {
    report(ready_fd, std::string("the FUSE file system could not be mounted at ") + mountpoint);
    fuse_session_destroy(se);
    return 1;
  }
  report(ready_fd, "ok");
  std::thread forgetter(forget_names, se, ctl_fd);

  // fuse_session_loop cannot be woken; polling the stop pipe as well lets
  // the parent end the server without signals.
  pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  fuse_buf buf{};
  int status = 0;
  while (!fuse_session_exited(se)) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      status = 1;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // unmounted
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) break;
    // A clock of the test's own, when it has given one, stamps the journal.
    const int64_t given_ns = sh->clock_ns.load(std::memory_order_acquire);
    state.arrival_ns = given_ns >= 0 ? given_ns : now_ns();
    fuse_session_process_buf(se, &buf);
  }
  free(buf.mem);
  shutdown(ctl_fd, SHUT_RDWR);
  forgetter.join();
  // The parent already detached the mounts; closing the device ends the
  // connection, so no unmount from here.
  fuse_session_destroy(se);
  return status;
}

}  // namespace sandbox::detail
