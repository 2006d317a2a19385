/*
 * Runs the sysfs bench's real system calls against the files it serves and checks the bench's
 * journal and values. The cases cover its start in a private mount namespace, its teardown, its
 * refusal while other threads exist, the events per call, faults, and battery status reads. Tests
 * take `bench->size()` as a mark before their calls, so that `events(mark)` and `writes(mark)`
 * return only the events that follow. Releases and drop counts can arrive after the call that
 * caused them has returned. For these, the tests wait with `wait_until` or `poll_for` instead of
 * checking at once.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "attribute_calls.h"
#include "bench_for_tests.h"

using sandbox::attr;
using sandbox::event;
using sandbox::fault;
using sandbox::op;
using namespace std::chrono_literals;

namespace {

// Reads at an explicit offset with pread, leaving the descriptor's own offset alone. A failure
// becomes "errno N".
std::string read_at(int fd, size_t size, off_t off) {
  std::string buf(size, '\0');
  const ssize_t n = pread(fd, buf.data(), size, off);
  return n >= 0 ? buf.substr(0, static_cast<size_t>(n)) : "errno " + std::to_string(errno);
}

// Skips every name that begins with a dot, "." and ".." included. A folder that cannot be opened
// lists as an empty set.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Returns a whole file's text, or empty if it cannot be opened.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the events of one kind, in journal order.
std::vector<event> only(const std::vector<event>& ev, op o) {
  std::vector<event> out;
  for (const event& e : ev)
    if (e.what == o) out.push_back(e);
  return out;
}

size_t count_of(const std::vector<event>& ev, op o) { return only(ev, o).size(); }

// Reads CLOCK_MONOTONIC in nanoseconds, the scale the events' mono_ns is compared against.
int64_t mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Tests the condition up to 2000 times, 1 ms apart, then once more. This waits about two seconds
// at most.
bool poll_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

}  // namespace

TEST(BenchStart, ServesRealPathsInAPrivateNamespace) {
  struct stat host_class {};
  ASSERT_EQ(stat("/sys/class", &host_class), 0);
  // The link's text names the mount namespace, so a change of namespace changes it.
  const std::string ns_before = std::filesystem::read_symlink("/proc/self/ns/mnt");
  // The namespace we leave, as seen through a folder opened in it. (Without
  // root the bench's user namespace bars the parent's /proc/PID/root.)
  const int outside_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(outside_root, 0);
  SANDBOX_BENCH_OR_FAIL(bench);

  // Inside the bench's namespace, /sys/class shows only the bench's classes.
  EXPECT_EQ(list("/sys/class"), (std::set<std::string>{"leds", "power_supply"}));
  EXPECT_EQ(list("/sys/class/leds"),
            (std::set<std::string>{"amber", "green", "button-backlight", "lcd-backlight"}));
  EXPECT_EQ(list("/sys/class/power_supply"), (std::set<std::string>{"battery"}));
  // Every attribute is a regular file, and its path maps back to the same attribute.
  for (int i = 0; i < sandbox::attr_count; ++i) {
    const attr a = static_cast<attr>(i);
    struct stat st {};
    EXPECT_EQ(stat(sandbox::attr_path(a), &st), 0) << sandbox::attr_name(a);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    attr back{};
    EXPECT_TRUE(sandbox::attr_from_path(sandbox::attr_path(a), &back));
    EXPECT_EQ(back, a);
  }
  // A LED's folder is not an attribute. This is checked with a null out pointer.
  EXPECT_FALSE(sandbox::attr_from_path("/sys/class/leds/amber", nullptr));
  EXPECT_EQ(slurp("/sys/class/leds/lcd-backlight/brightness"), "0\n");

  // Our mounts stay in our namespace; the launcher still sees the real /sys/class.
  EXPECT_NE(std::filesystem::read_symlink("/proc/self/ns/mnt").string(), ns_before);
  // The launching process stays in the old namespace. Its mount table must not show the bench.
  const std::string parent = "/proc/" + std::to_string(getppid());
  EXPECT_NE(slurp("/proc/self/mountinfo").find("fuse.sysfs_bench"), std::string::npos);
  const std::string parent_mounts = slurp(parent + "/mountinfo");
  ASSERT_FALSE(parent_mounts.empty());
  EXPECT_EQ(parent_mounts.find("sysfs_bench"), std::string::npos);
  struct stat seen_outside {};
  // Looked up from the root opened before the start, /sys/class is still the host's, with the same
  // device and inode.
  ASSERT_EQ(fstatat(outside_root, "sys/class", &seen_outside, 0), 0);
  close(outside_root);
  EXPECT_EQ(seen_outside.st_dev, host_class.st_dev);
  EXPECT_EQ(seen_outside.st_ino, host_class.st_ino);
}

TEST(BenchStart, SecondStartRefusedAndTeardownUndoesEverything) {
  struct stat host_class {};
  ASSERT_EQ(stat("/sys/class", &host_class), 0);
  SANDBOX_BENCH_OR_FAIL(bench);
  std::string why;
  EXPECT_EQ(sandbox::bench::start(&why), nullptr);
  EXPECT_NE(why.find("already"), std::string::npos) << why;

  // A file left open must not keep the server alive or hang the teardown.
  const int fd = open_or_errno(attr::amber_brightness, O_WRONLY);
  ASSERT_GE(fd, 0);
  // Ending the bench while a file is still open. The open descriptor then gets ENOTCONN rather
  // than hanging.
  bench.reset();
  EXPECT_EQ(write_or_errno(fd, "1\n"), -ENOTCONN);
  close(fd);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the server was reaped
  EXPECT_EQ(errno, ECHILD);
  struct stat now {};
  ASSERT_EQ(stat("/sys/class", &now), 0);
  // /sys/class is the host's again, and no bench mount remains in this process.
  EXPECT_EQ(now.st_dev, host_class.st_dev);
  EXPECT_EQ(slurp("/proc/self/mountinfo").find("sysfs_bench"), std::string::npos);
}

TEST(BenchStart, RefusesWhileOtherThreadsExist) {
  const std::string ns_before = std::filesystem::read_symlink("/proc/self/ns/mnt");
  std::promise<void> done;
  // A second thread kept alive, waiting on the future, until the start attempt is over.
  std::thread t([f = done.get_future()]() mutable { f.wait(); });
  std::string why;
  EXPECT_EQ(sandbox::bench::start(&why), nullptr);
  done.set_value();
  t.join();
  EXPECT_NE(why.find("one thread"), std::string::npos) << why;
  // The refused start left the process in its original mount namespace.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/ns/mnt").string(), ns_before);
}

TEST(BenchJournal, OneEventPerWriteWithExactBytesTimeAndThread) {
  SANDBOX_BENCH_OR_FAIL(bench);
  const size_t mark = bench->size();
  const int64_t t0 = mono_now();
  auto writer = [](std::vector<std::string> parts, pid_t* tid) {
    *tid = gettid();
    const int fd = open_or_errno(attr::amber_brightness, O_WRONLY);
    for (const std::string& p : parts) EXPECT_EQ(write_or_errno(fd, p), ssize_t(p.size()));
    close(fd);
  };
  pid_t tid1 = 0, tid2 = 0;
  std::thread(writer, std::vector<std::string>{"255\n"}, &tid1).join();
  std::thread(writer, std::vector<std::string>{"0\n", "1", "23"}, &tid2).join();
  // Waits up to 2 s for both releases, counted from the mark. A release reaches the journal after
  // close has returned.
  ASSERT_TRUE(bench->wait_until([](const auto& ev) { return count_of(ev, op::release) == 2; },
                                2s, mark));
  const int64_t t1 = mono_now();

  const std::vector<event> w = bench->writes(mark);
  ASSERT_EQ(w.size(), 4u);  // no merging of the unterminated "1" and "23"
  const std::string want[] = {"255\n", "0\n", "1", "23"};
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].bytes, want[i]);
    EXPECT_EQ(w[i].result, int(want[i].size()));
    EXPECT_EQ(w[i].which, attr::amber_brightness);
    EXPECT_EQ(w[i].tid, i == 0 ? tid1 : tid2);
  }
  const std::vector<event> all = bench->events(mark);
  ASSERT_EQ(all.size(), 8u);
  const op order[] = {op::open, op::write, op::release, op::open,
                      op::write, op::write, op::write, op::release};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].what, order[i]) << i;
    // Seq numbers continue from the mark without gaps.
    EXPECT_EQ(all[i].seq, mark + i);
    EXPECT_GE(all[i].mono_ns, i ? all[i - 1].mono_ns : t0);
    EXPECT_LE(all[i].mono_ns, t1);
  }
  EXPECT_EQ(all[0].tid, tid1);
  EXPECT_EQ(all[3].tid, tid2);
  // The last write replaces the value: "23", not an append of all three parts.
  EXPECT_EQ(bench->value(attr::amber_brightness), "23");
  EXPECT_EQ(bench->value(attr::amber_blink), "0\n");
}

TEST(BenchJournal, OpenFilesFallsToZeroAfterClose) {
  SANDBOX_BENCH_OR_FAIL(bench);
  const int a = open_or_errno(attr::green_blink, O_WRONLY);
  const int b = open_or_errno(attr::green_blink, O_RDONLY);
  const int c = open_or_errno(attr::battery_status, O_RDONLY);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // Opens are counted as soon as they return. The closes are counted later, hence the poll below.
  EXPECT_EQ(bench->open_files(), 3);
  close(a);
  close(b);
  close(c);
  EXPECT_TRUE(poll_for([&] { return bench->open_files() == 0; })) << bench->open_files();
}

TEST(BenchJournal, FullJournalCountsDropsButStillServes) {
  // A journal of 3 events. This bench keeps the first ones and counts the later ones as dropped.
  auto bench = sandbox::bench_or_fail(3);
  if (!bench) return;
  const int fd = open_or_errno(attr::lcd_brightness, O_WRONLY);
  ASSERT_GE(fd, 0);
  for (const char* s : {"1\n", "2\n", "3\n", "4\n"}) EXPECT_EQ(write_or_errno(fd, s), 2);
  close(fd);
  // Six events (open, four writes, release) minus the 3 kept gives 3 dropped.
  EXPECT_TRUE(poll_for([&] { return bench->dropped() == 3; })) << bench->dropped();
  EXPECT_EQ(bench->size(), 3u);
  const std::vector<event> ev = bench->events();
  ASSERT_EQ(ev.size(), 3u);
  // The three kept are the open, "1\n" and "2\n". The value still follows every write, ending at
  // "4\n".
  EXPECT_EQ(ev[2].bytes, "2\n");
  EXPECT_EQ(bench->value(attr::lcd_brightness), "4\n");
}

TEST(BenchFaults, EachFaultReachesTheSystemCall) {
  SANDBOX_BENCH_OR_FAIL(bench);
  // Made missing while the kernel still holds the name (here: an open file),
  // as when a module that already wrote the file opens it again.
  const int held = open_or_errno(attr::green_brightness, O_WRONLY);
  ASSERT_GE(held, 0);
  // Set while `held` keeps the file open, so the bench must refuse each new open even though the
  // kernel may still know the name.
  bench->set_fault(attr::green_brightness, {fault::missing, 0, 0});
  size_t mark = bench->size();
  EXPECT_EQ(open_or_errno(attr::green_brightness, O_WRONLY), -ENOENT);
  EXPECT_EQ(open_or_errno(attr::green_brightness, O_WRONLY), -ENOENT);
  // A missing file is also left out of its folder's listing.
  EXPECT_EQ(list("/sys/class/leds/green"), std::set<std::string>{"blink"});
  std::vector<event> ev = bench->events(mark);
  ASSERT_EQ(ev.size(), 2u);  // one event per attempt
  for (const event& e : ev) {
    EXPECT_EQ(e.what, op::open);
    EXPECT_EQ(e.which, attr::green_brightness);
    EXPECT_EQ(e.result, -ENOENT);
  }

  bench->set_fault(attr::green_blink, {fault::open_error, EACCES, 0});
  mark = bench->size();
  EXPECT_EQ(open_or_errno(attr::green_blink, O_WRONLY), -EACCES);
  // Only this file's events: the kernel may still look up the missing name
  // above on its own.
  ev.clear();
  for (const event& e : bench->events(mark)) {
    if (e.which == attr::green_blink) ev.push_back(e);
  }
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].result, -EACCES);

  bench->set_fault(attr::amber_brightness, {fault::write_error, EIO, 0});
  bench->set_fault(attr::amber_blink, {fault::short_write, 0, 2});
  bench->set_fault(attr::battery_status, {fault::read_error, ENODEV, 0});
  const int bright = open_or_errno(attr::amber_brightness, O_WRONLY);
  const int blink = open_or_errno(attr::amber_blink, O_WRONLY);
  const int status = open_or_errno(attr::battery_status, O_RDONLY);
  ASSERT_GE(bright, 0);
  ASSERT_GE(blink, 0);
  ASSERT_GE(status, 0);
  // The mark is taken after the opens, so only the three calls below are counted.
  mark = bench->size();
  EXPECT_EQ(write_or_errno(bright, "255\n"), -EIO);
  EXPECT_EQ(write_or_errno(blink, "255\n"), 2);
  char buf[16];
  errno = 0;
  // A raw read, so that errno is checked directly.
  EXPECT_EQ(read(status, buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODEV);
  ev = bench->events(mark);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].result, -EIO);
  EXPECT_EQ(ev[0].bytes, "255\n");
  EXPECT_EQ(ev[1].result, 2);
  EXPECT_EQ(ev[1].bytes, "255\n");
  EXPECT_EQ(ev[2].what, op::read);
  EXPECT_EQ(ev[2].result, -ENODEV);
  // The failed write stored nothing, and the capped write stored its first two bytes, "25".
  EXPECT_EQ(bench->value(attr::amber_brightness), "0\n");
  EXPECT_EQ(bench->value(attr::amber_blink), "25");

  bench->clear_faults();
  EXPECT_EQ(write_or_errno(bright, "9\n"), 2);
  EXPECT_EQ(read_at(status, 64, 0), "Discharging\n");
  for (int fd : {held, bright, blink, status}) close(fd);
  // With the faults cleared, the missing file opens again.
  const int back = open_or_errno(attr::green_brightness, O_WRONLY);
  EXPECT_GE(back, 0);
  close(back);
}

TEST(BenchStatus, ReadsFollowSetStatusAndHonourOffset) {
  SANDBOX_BENCH_OR_FAIL(bench);
  EXPECT_EQ(bench->value(attr::battery_status), "Discharging\n");
  // The status file refuses any open for writing with EACCES.
  EXPECT_EQ(open_or_errno(attr::battery_status, O_WRONLY), -EACCES);
  const int fd = open_or_errno(attr::battery_status, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_at(fd, 64, 0), "Discharging\n");
  // The new text reaches a descriptor that was opened before it was set.
  bench->set_status("Charging\n");
  const size_t mark = bench->size();
  // Four bytes from offset 2 of "Charging\n".
  EXPECT_EQ(read_at(fd, 4, 2), "argi");
  EXPECT_EQ(read_at(fd, 64, 0), "Charging\n");
  // Offset 9 is the text's full length, so nothing is left to read.
  EXPECT_EQ(read_at(fd, 64, 9), "");
  const std::vector<event> reads = only(bench->events(mark), op::read);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].bytes, "argi");
  EXPECT_EQ(reads[1].result, 9);
  EXPECT_EQ(reads[2].result, 0);
  close(fd);
  // A fresh open and read also sees the new text.
  EXPECT_EQ(slurp("/sys/class/power_supply/battery/status"), "Charging\n");
}
