// What the kernel itself does with the handset's nodes, as the board
// stand-in serves them in the kernel stage's machine: where the class links
// lead, the owners and modes ueventd leaves, what a store returns, the
// clamp to max_brightness, the blink attribute's refusals, the battery
// status the power-supply class shows, and the board's injected faults as
// write(2) and read(2) report them. Runs alone: it reads back values that
// another test's writes would change.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sysfs_bench.h"

namespace {

// write(2) of `text` to `path`: the count, or -errno.
long store(const std::string& path, const std::string& text) {
  // Returns the count write(2) reported, or -errno from the open or the write; a short store shows
  // as the smaller count.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const ssize_t n = write(fd, text.data(), text.size());
  const long result = n < 0 ? -errno : n;
  close(fd);
  return result;
}

// The node's whole text as read through a stream, compared below with its trailing line feed
// included.
std::string show(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One permission line from the ueventd file: the device path, the attribute name, and the mode,
// user and group to apply.
struct ueventd_line {
  std::string device;  // /sys/class/leds/NAME
  std::string attribute;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Only system (1000) and root (0) are known; any other name maps to 99999, and the owner checks
// then expect that value.
uid_t platform_id(const std::string& name) { return name == "system" ? 1000 : name == "root" ? 0 : 99999; }

std::vector<ueventd_line> ueventd_lines() {
  std::ifstream in(UEVENTD_FILE);
  std::vector<ueventd_line> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Only lines naming a /sys/ path are read; comments and other rules are skipped.
    if (line.rfind("/sys/", 0) != 0) continue;
    std::istringstream words(line);
    ueventd_line l;
    std::string mode, user, group;
    words >> l.device >> l.attribute >> mode >> user >> group;
    // The mode is written in octal, so "0664" becomes 0664, which is 436.
    l.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    l.uid = platform_id(user);
    l.gid = platform_id(group);
    lines.push_back(l);
  }
  return lines;
}

// Opens `path` for writing as the light service would: user and group 1000,
// nothing else. 0, or the errno the open failed with.
int open_as_system(const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    // Groups are dropped first, then the gid, then the uid, because once the uid is 1000 the
    // process can no longer change its groups or gid; 255 marks a failed drop.
    if (setgroups(0, nullptr) != 0 || setresgid(1000, 1000, 1000) != 0 || setresuid(1000, 1000, 1000) != 0) _exit(255);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // The errno itself is the exit status, so the parent gets it back through WEXITSTATUS, and 0
    // means the open succeeded.
    _exit(fd < 0 ? errno : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child that did not exit normally reports 255, which no check here expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The attribute paths the built module writes: its exported *_FILE
// constants under /sys/class/leds.
std::vector<std::string> paths_written() {
  void* module = dlopen(LIGHTS_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  std::vector<std::string> paths;
  for (const char* name : {"AMBER_LED_FILE", "GREEN_LED_FILE", "AMBER_BLINK_FILE", "GREEN_BLINK_FILE",
                           "BUTTON_FILE", "LCD_BACKLIGHT_FILE"}) {
    // Each name is the address of a const char* const in the module, so dlsym's result is
    // dereferenced once to get the path; a missing symbol fails the test and is left out.
    auto* path = module != nullptr ? static_cast<const char* const*>(dlsym(module, name)) : nullptr;
    EXPECT_NE(path, nullptr) << name;
    if (path != nullptr) paths.emplace_back(*path);
  }
  return paths;
}

class BoardNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bench_ = sandbox::bench::start(&why);
    ASSERT_NE(bench_, nullptr) << why;
    // The checks need the kernel's own nodes, so any other bench kind stops the test here.
    ASSERT_EQ(bench_->what(), sandbox::bench::kind::board) << "run with DREVIN_BENCH=board, in the machine";
  }
  std::unique_ptr<sandbox::bench> bench_;
};

TEST_F(BoardNodes, LinksOwnersModesStoresAndFaultsAreTheKernels) {
  {
    SCOPED_TRACE("each class entry is a link to the board's device, as its layout file says");
    std::ifstream layout(BOARD_LAYOUT);
    int links = 0;
    for (std::string line; std::getline(layout, line);) {
      std::istringstream words(line);
      std::string link, node;
      // Blank lines and lines starting with '#' are skipped; every other line names a class link
      // and the device path it must resolve to.
      if (!(words >> link >> node) || link[0] == '#') continue;
      char* real = realpath(link.c_str(), nullptr);
      ASSERT_NE(real, nullptr) << link;
      EXPECT_EQ(std::string(real), node) << link;
      free(real);
      ++links;
    }
    EXPECT_EQ(links, 5) << BOARD_LAYOUT;
  }
  {
    SCOPED_TRACE("ueventd's lines, applied: their owners and modes, and user 1000 may open each");
    const auto lines = ueventd_lines();
    EXPECT_EQ(lines.size(), 6u) << UEVENTD_FILE;
    for (const ueventd_line& l : lines) {
      const std::string path = l.device + "/" + l.attribute;
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      // The mask keeps the permission and special bits and drops the file-type bits.
      EXPECT_EQ(st.st_mode & 07777, l.mode) << path;
      EXPECT_EQ(st.st_uid, l.uid) << path;
      EXPECT_EQ(st.st_gid, l.gid) << path;
      const int err = open_as_system(path);
      EXPECT_EQ(err, 0) << "open " << path << " for writing as user 1000: " << std::strerror(err);
    }
    for (const std::string& path : paths_written()) {
      const int err = open_as_system(path);
      EXPECT_EQ(err, 0) << "the module writes " << path << ", which user 1000 cannot open for writing ("
                        << std::strerror(err) << "): ueventd's file lacks its line, or its mode or "
                        << "owner keeps the light service out";
    }
    // The read-only nodes must refuse user 1000's read-write open.
    EXPECT_EQ(open_as_system("/sys/class/leds/amber/max_brightness"), EACCES);
    EXPECT_EQ(open_as_system("/sys/class/power_supply/battery/status"), EACCES);
  }
  const std::string lcd = "/sys/class/leds/lcd-backlight/brightness";
  const std::string blink = "/sys/class/leds/amber/blink";
  {
    SCOPED_TRACE("a store takes every byte; brightness is clamped to 255");
    // This block leaves lcd at 255, and the fault block's readback after its failed store relies
    // on that.
    EXPECT_EQ(store(lcd, "128\n"), 4);
    EXPECT_EQ(show(lcd), "128\n");
    // "999\n" is taken whole (count 4) and then clamped, so the readback shows 255.
    EXPECT_EQ(store(lcd, "999\n"), 4);
    EXPECT_EQ(show(lcd), "255\n");
    EXPECT_EQ(show("/sys/class/leds/lcd-backlight/max_brightness"), "255\n");
    EXPECT_EQ(store(lcd, "x\n"), -EINVAL);
    // blink takes 2 but refuses 4 and non-digits with EINVAL; the final 0 is a successful store.
    EXPECT_EQ(store(blink, "2\n"), 2);
    EXPECT_EQ(show(blink), "2\n");
    EXPECT_EQ(store(blink, "x\n"), -EINVAL);
    EXPECT_EQ(store(blink, "4\n"), -EINVAL);
    EXPECT_EQ(store(blink, "0\n"), 2);
  }
  {
    SCOPED_TRACE("the status is the class's text; each session sees its own");
    const std::string status = "/sys/class/power_supply/battery/status";
    // The session starts at Discharging, and each set_status shows at once through the class node.
    EXPECT_EQ(show(status), "Discharging\n");
    bench_->set_status("Full\n");
    EXPECT_EQ(show(status), "Full\n");
    bench_->set_status("Charging\n");
    EXPECT_EQ(show(status), "Charging\n");
  }
  {
    SCOPED_TRACE("injected faults, as the system calls report them");
    bench_->set_fault(sandbox::attr::lcd_brightness, {sandbox::fault::write_error, ENOSPC, 0});
    EXPECT_EQ(store(lcd, "7\n"), -ENOSPC);
    EXPECT_EQ(show(lcd), "255\n") << "a failed store changes nothing";
    // The third field, 1, lets the store take only its first byte, so writing "25\n" returns 1 and
    // the node then reads 2.
    bench_->set_fault(sandbox::attr::lcd_brightness, {sandbox::fault::short_write, 0, 1});
    EXPECT_EQ(store(lcd, "25\n"), 1);
    EXPECT_EQ(show(lcd), "2\n") << "a short store takes its first bytes";
    bench_->set_fault(sandbox::attr::battery_status, {sandbox::fault::read_error, EIO, 0});
    const int fd = open("/sys/class/power_supply/battery/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buffer[20];
    EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    // Cleared here so no later store or read meets the injected faults.
    bench_->clear_faults();
  }
  {
    SCOPED_TRACE("the record: every store and show above, with its bytes and result, in order");
    const auto events = bench_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().which, sandbox::attr::lcd_brightness);
    EXPECT_EQ(events.front().bytes, "128\n");
    EXPECT_EQ(events.front().result, 4);
    // The link, stat and open checks before it are expected to leave no event ahead of this store.
    EXPECT_EQ(events.front().tid, gettid());
    int failed_stores = 0;
    // Only stores with a negative result count; the short write returned 1, so it is a success.
    for (const auto& e : events) failed_stores += e.what == sandbox::op::write && e.result < 0 ? 1 : 0;
    EXPECT_EQ(failed_stores, 4) << "x to lcd, x and 4 to blink, ENOSPC";
  }
}

}  // namespace
