// The in-process bench (sandbox/in_process_bench.h) answers the calls as the
// FUSE bench does (sysfs_bench_test.cpp holds the same cases there), and a
// loaded module's calls reach it.
#include <fcntl.h>
#include <hardware/lights.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "attribute_calls.h"
#include "module_loader.h"
#include "sysfs_bench.h"

using sandbox::attr;
using sandbox::event;
using sandbox::fault;
using sandbox::op;

namespace {

// Starts the in-process bench with a journal of `capacity` events (1024 by default). On a refusal
// it records a non-fatal failure carrying the reason and returns null, so each test follows it
// with ASSERT_TRUE.
std::unique_ptr<sandbox::bench> start(size_t capacity = 1 << 10) {
  std::string why;
  auto b = sandbox::bench::start_in_process(&why, capacity);
  if (!b) ADD_FAILURE() << "the in-process bench could not be started: " << why;
  return b;
}

// Makes one read of at most `size` bytes and returns what came back. A failure becomes the text
// "errno N", so a failed read can be compared as a string. End of file gives the empty string.
std::string read_or_errno(int fd, size_t size) {
  std::string buf(size, '\0');
  const ssize_t n = read(fd, buf.data(), size);
  return n >= 0 ? buf.substr(0, static_cast<size_t>(n)) : "errno " + std::to_string(errno);
}

// Reads CLOCK_MONOTONIC in nanoseconds, which is the scale the events' mono_ns is checked against.
// For example, 3 s and 7 ns gives 3000000007.
int64_t mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// "open amber/brightness 0", "write amber/blink \"255\\n\" 2": one line an event.
std::vector<std::string> lines(const std::vector<event>& events) {
  std::vector<std::string> out;
  for (const event& e : events) {
    std::string line = std::string(sandbox::op_name(e.what)) + " " + sandbox::attr_name(e.which);
    // Opens and releases carry no bytes, so only writes and reads get a quoted part. The bytes go
    // in raw, so a written "\n" stays a real newline in the line.
    if (e.what == op::write || e.what == op::read) line += " \"" + e.bytes + "\"";
    out.push_back(line + " " + std::to_string(e.result));
  }
  return out;
}

}  // namespace

TEST(InProcessBench, OneEventPerCallWithBytesResultThreadAndTime) {
  auto bench = start();
  ASSERT_TRUE(bench);
  EXPECT_EQ(bench->what(), sandbox::bench::kind::in_process);
  const int64_t t0 = mono_now();
  // Records its own thread id, then makes open, write and close calls on one attribute. Its
  // descriptor is the only one open while it runs, so the bench must count exactly 1. Each part
  // must be taken whole.
  auto writer = [&bench](std::vector<std::string> parts, pid_t* tid) {
    *tid = gettid();
    const int fd = open_or_errno(attr::amber_brightness, O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(bench->open_files(), 1);
    for (const std::string& p : parts) EXPECT_EQ(write_or_errno(fd, p), ssize_t(p.size()));
    close(fd);
  };
  pid_t tid1 = 0, tid2 = 0;
  // Each thread is joined before the next starts, so the two threads' events cannot interleave and
  // the expected order below is fixed.
  std::thread(writer, std::vector<std::string>{"255\n"}, &tid1).join();
  std::thread(writer, std::vector<std::string>{"0\n", "1", "23"}, &tid2).join();
  const int64_t t1 = mono_now();
  EXPECT_EQ(bench->open_files(), 0);  // at once: there is no kernel to send the release later

  const std::vector<event> all = bench->events();
  EXPECT_EQ(lines(all), (std::vector<std::string>{
                            "open amber/brightness 0", "write amber/brightness \"255\n\" 4",
                            "release amber/brightness 0", "open amber/brightness 0",
                            "write amber/brightness \"0\n\" 2", "write amber/brightness \"1\" 1",
                            "write amber/brightness \"23\" 2", "release amber/brightness 0"}));
  // Asserted so that the indexing below stays in range.
  ASSERT_EQ(all.size(), 8u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].seq, i);
    // Releases are expected with thread id 0. Of the other events, the first three (open, write,
    // release) belong to the first writer and the rest to the second.
    EXPECT_EQ(all[i].tid, all[i].what == op::release ? 0 : i < 3 ? tid1 : tid2) << i;
    // Stamps never go backwards, and the first one is not earlier than the moment taken before the
    // threads ran.
    EXPECT_GE(all[i].mono_ns, i ? all[i - 1].mono_ns : t0);
    EXPECT_LE(all[i].mono_ns, t1);
  }
  EXPECT_EQ(bench->writes().size(), 4u);
  // Each write replaces the value rather than appending to it, so the last write "23" remains, not
  // "0\n123". The blink file was never written, so it keeps its starting "0\n".
  EXPECT_EQ(bench->value(attr::amber_brightness), "23");
  EXPECT_EQ(bench->value(attr::amber_blink), "0\n");

  // A clock of the test's own stamps what comes next.
  bench->stamp_with(42);
  const int fd = open_or_errno(attr::lcd_brightness, O_RDWR);
  // -1 returns stamping to the monotonic clock. The read's stamp being at least t1 shows this.
  bench->stamp_with(-1);
  EXPECT_EQ(read_or_errno(fd, 8), "0\n");
  close(fd);
  // Events from seq 8 onward: the open stamped 42, then the read and the release.
  const std::vector<event> stamped = bench->events(8);
  ASSERT_EQ(stamped.size(), 3u);
  EXPECT_EQ(stamped[0].mono_ns, 42);
  EXPECT_GE(stamped[1].mono_ns, t1);
}

TEST(InProcessBench, FaultsAndStatusAsTheBenchDocumentsThem) {
  auto bench = start();
  ASSERT_TRUE(bench);
  // A missing file answers open with ENOENT. An open_error answers with the errno it is given.
  bench->set_fault(attr::green_brightness, {fault::missing, 0, 0});
  bench->set_fault(attr::green_blink, {fault::open_error, EACCES, 0});
  EXPECT_EQ(open_or_errno(attr::green_brightness, O_WRONLY), -ENOENT);
  EXPECT_EQ(open_or_errno(attr::green_blink, O_WRONLY), -EACCES);
  // The status file is read-only even without a fault. Any open that asks for writing gets EACCES.
  EXPECT_EQ(open_or_errno(attr::battery_status, O_WRONLY), -EACCES);
  EXPECT_EQ(open_or_errno(attr::battery_status, O_RDWR), -EACCES);

  bench->set_fault(attr::amber_brightness, {fault::write_error, 0, 0});  // 0: EIO
  // The third field caps what a write takes. The write reports 2 bytes, and the value keeps just
  // those bytes, "25". With 0, as on the next line, the write reports 0 and nothing is stored.
  bench->set_fault(attr::amber_blink, {fault::short_write, 0, 2});
  bench->set_fault(attr::button_brightness, {fault::short_write, 0, 0});
  bench->set_fault(attr::lcd_blink, {fault::read_error, ENODEV, 0});
  const int bright = open_or_errno(attr::amber_brightness, O_WRONLY);
  const int blink = open_or_errno(attr::amber_blink, O_WRONLY);
  const int button = open_or_errno(attr::button_brightness, O_WRONLY);
  const int lcd = open_or_errno(attr::lcd_blink, O_RDONLY);
  ASSERT_GE(bright, 0);
  ASSERT_GE(blink, 0);
  ASSERT_GE(button, 0);
  ASSERT_GE(lcd, 0);
  // A failed write stores nothing, so amber/brightness stays at its starting "0\n".
  EXPECT_EQ(write_or_errno(bright, "255\n"), -EIO);
  EXPECT_EQ(write_or_errno(blink, "255\n"), 2);
  EXPECT_EQ(write_or_errno(button, "255\n"), 0);
  EXPECT_EQ(read_or_errno(lcd, 8), "errno " + std::to_string(ENODEV));
  // Refused by the kernel before any file system sees them: no event.
  EXPECT_EQ(write_or_errno(lcd, "1\n"), -EBADF);
  // The descriptor is write-only, so the read is refused with EBADF before the bench sees it.
  EXPECT_EQ(read_or_errno(blink, 8), "errno " + std::to_string(EBADF));
  // An empty write returns 0 and adds no event. The full list below has no empty write.
  EXPECT_EQ(write_or_errno(blink, ""), 0);
  EXPECT_EQ(bench->value(attr::amber_brightness), "0\n");
  EXPECT_EQ(bench->value(attr::amber_blink), "25");
  EXPECT_EQ(bench->value(attr::button_brightness), "0\n");

  // Clearing applies to descriptors already open: the next write and read on them succeed.
  bench->clear_faults();
  EXPECT_EQ(write_or_errno(bright, "9\n"), 2);
  EXPECT_EQ(read_or_errno(lcd, 8), "0\n");
  for (int fd : {bright, blink, button, lcd}) close(fd);

  // The status text from set_status, read on from the descriptor's offset.
  EXPECT_EQ(bench->value(attr::battery_status), "Discharging\n");
  bench->set_status("Charging\n");
  const int status = open_or_errno(attr::battery_status, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(status, 0);
  // Reads continue from the descriptor's offset: 4 bytes, then the remaining 5, then "" at the end
  // of "Charging\n".
  EXPECT_EQ(read_or_errno(status, 4), "Char");
  EXPECT_EQ(read_or_errno(status, 64), "ging\n");
  EXPECT_EQ(read_or_errno(status, 64), "");
  close(status);

  // Refused opens are journaled with minus errno (-2, -13). A failed read carries empty bytes.
  // Releases come in the order the descriptors were closed.
  EXPECT_EQ(lines(bench->events()),
            (std::vector<std::string>{
                "open green/brightness -2", "open green/blink -13", "open battery/status -13",
                "open battery/status -13", "open amber/brightness 0", "open amber/blink 0",
                "open button-backlight/brightness 0", "open lcd-backlight/blink 0",
                "write amber/brightness \"255\n\" -5", "write amber/blink \"255\n\" 2",
                "write button-backlight/brightness \"255\n\" 0", "read lcd-backlight/blink \"\" -19",
                "write amber/brightness \"9\n\" 2", "read lcd-backlight/blink \"0\n\" 2",
                "release amber/brightness 0", "release amber/blink 0",
                "release button-backlight/brightness 0", "release lcd-backlight/blink 0",
                "open battery/status 0", "read battery/status \"Char\" 4",
                "read battery/status \"ging\n\" 5", "read battery/status \"\" 0",
                "release battery/status 0"}));
}

TEST(InProcessBench, OtherPathsAndDescriptorsPassThrough) {
  auto bench = start();
  ASSERT_TRUE(bench);
  // A file outside the attribute paths. Its calls must reach the real file system and leave the
  // journal untouched.
  char path[] = "/tmp/in_process_bench_XXXXXX";
  const int made = mkstemp(path);
  ASSERT_GE(made, 0);
  close(made);
  const int fd = open(path, O_RDWR | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_or_errno(fd, "kept"), 4);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_or_errno(fd, 16), "kept");
  EXPECT_EQ(close(fd), 0);
  unlink(path);
  EXPECT_EQ(open("/sys/class/leds/amber", O_RDONLY), -1);  // not an attribute: the real tree
  // None of the calls above was journaled.
  EXPECT_EQ(bench->size(), 0u);

  // An attribute's descriptor is a real one, close-on-exec as asked, its
  // number the process's own until it is closed.
  const int plain = open(sandbox::attr_path(attr::green_blink), O_WRONLY);
  const int cloexec = open(sandbox::attr_path(attr::green_blink), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_GE(cloexec, 0);
  EXPECT_NE(plain, cloexec);
  EXPECT_EQ(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(cloexec, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(close(plain), 0);
  EXPECT_EQ(close(cloexec), 0);
  // Once closed, the number no longer refers to an open file in this process, so a write fails
  // with EBADF.
  EXPECT_EQ(write_or_errno(cloexec, "1\n"), -EBADF);
  EXPECT_EQ(bench->open_files(), 0);
}

TEST(InProcessBench, StartRefusals) {
  auto bench = start();
  ASSERT_TRUE(bench);
  std::string why;
  // Only one bench may run at a time. The refusal's reason mentions "already".
  EXPECT_EQ(sandbox::bench::start_in_process(&why), nullptr);
  EXPECT_NE(why.find("already"), std::string::npos) << why;
  why.clear();
  EXPECT_EQ(sandbox::bench::start(&why), nullptr);  // one bench a process, of any kind
  EXPECT_NE(why.find("already"), std::string::npos) << why;
  bench.reset();
  // A journal with no room is refused. The reason asks for "at least 1".
  EXPECT_EQ(sandbox::bench::start_in_process(&why, 0), nullptr);
  EXPECT_NE(why.find("at least 1"), std::string::npos) << why;
  bench = start();
  EXPECT_TRUE(bench) << "a bench ended lets another start";
}

TEST(InProcessBench, KeepsTheLatestEventsAndEndsOnAnOlderOne) {
  auto bench = start(3);
  ASSERT_TRUE(bench);
  const int fd = open_or_errno(attr::lcd_brightness, O_WRONLY);
  for (const char* s : {"1\n", "2\n", "3\n", "4\n"}) EXPECT_EQ(write_or_errno(fd, s), 2);
  close(fd);
  // size() counts every event since the start (open, four writes, release), while the journal
  // holds only 3. The oldest are overwritten without counting as dropped.
  EXPECT_EQ(bench->size(), 6u);
  EXPECT_EQ(bench->dropped(), 0u);
  // Keeping the latest 3 of 6 means seq 3, 4 and 5 remain: the last two writes and the release.
  EXPECT_EQ(lines(bench->events(3)),
            (std::vector<std::string>{"write lcd-backlight/brightness \"3\n\" 2",
                                      "write lcd-backlight/brightness \"4\n\" 2",
                                      "release lcd-backlight/brightness 0"}));
  EXPECT_EQ(bench->events(3)[0].seq, 3u);
  EXPECT_EQ(bench->value(attr::lcd_brightness), "4\n");
  // Seq 2 was overwritten, since 6 − 3 = 3 is the oldest kept. Asking from seq 2 ends the process
  // with this message.
  EXPECT_DEATH(bench->events(2), "event 2 was asked for, but only the latest 3 of 6 are kept");
}

// The module, loaded as the platform loads it, binds to the executable's
// calls: its writes land in the bench, on the caller's thread.
TEST(InProcessBench, ALoadedModulesCallsReachIt) {
  auto bench = start();
  ASSERT_TRUE(bench);
  // The lights module is loaded from the build's module folder under the id "lights" and the name
  // "drevin".
  const platform::load_result loaded = platform::load_hw_module("lights", "drevin", LIGHTS_MODULE_DIR);
  ASSERT_EQ(loaded.error, platform::load_error::none) << loaded.detail;
  hw_device_t* device = nullptr;
  ASSERT_EQ(loaded.module->methods->open(loaded.module, LIGHT_ID_BACKLIGHT, &device), 0);
  auto* light = reinterpret_cast<light_device_t*>(device);
  light_state_t white{};
  // Full white. The events below show the module writing "255\n" to lcd-backlight/brightness for
  // it.
  white.color = 0xFFFFFFFF;
  EXPECT_EQ(light->set_light(light, &white), 0);
  // The module's next write fails with EROFS, and set_light hands that errno back negated.
  bench->set_fault(attr::lcd_brightness, {fault::write_error, EROFS, 0});
  EXPECT_EQ(light->set_light(light, &white), -EROFS);
  EXPECT_EQ(device->close(device), 0);

  const std::vector<event> all = bench->events();
  // Each set_light call opens the file, writes to it and releases it.
  EXPECT_EQ(lines(all), (std::vector<std::string>{
                            "open lcd-backlight/brightness 0",
                            "write lcd-backlight/brightness \"255\n\" 4",
                            "release lcd-backlight/brightness 0", "open lcd-backlight/brightness 0",
                            "write lcd-backlight/brightness \"255\n\" -30",
                            "release lcd-backlight/brightness 0"}));
  ASSERT_FALSE(all.empty());
  // The module's call is answered on the test's own thread.
  EXPECT_EQ(all[0].tid, gettid());
  // The refused write stored nothing, so the first write's "255\n" stays.
  EXPECT_EQ(bench->value(attr::lcd_brightness), "255\n");
  EXPECT_EQ(bench->open_files(), 0);
}
