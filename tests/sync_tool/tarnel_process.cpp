#include "tarnel_process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "emulation.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lines cut off by a write still in progress are left out.
std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The program: the build's, or where DREVIN_TARNEL says it lies (in the
// kernel stage's machine, its copy labelled as the device labels it).
std::string tarnel_program() {
  const char* installed = std::getenv("DREVIN_TARNEL");
  return installed != nullptr && *installed != '\0' ? installed : TARNEL_PATH;
}

}  // namespace

TarnelProcess::TarnelProcess(bool under_strace, const std::vector<std::string>& args, const char* hold_at,
                             const ControlledClock* clock) {
  char tmpl[] = "/tmp/tarnel-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (hold_at != nullptr && mkfifo((dir_ + "/hold").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");

  // Every run fails fast if the handler ever calls into liblog while the
  // main routine is inside it (the guard), and counts handler runs. The hold
  // comes before the clock: its sync() and time() call the clock's. The
  // preloads reach tarnel alone: under emulation through the emulator's own
  // variable, under strace through strace's -E, never strace itself (a
  // sanitizer build's guard would bring its runtime into strace).
  const std::string preload = std::string(LOG_REENTRY_GUARD ":" HANDLER_RUN_COUNTER) +
                              (hold_at != nullptr ? ":" LOOP_HOLD : "") +
                              (clock != nullptr ? ":" CONTROLLED_CLOCK : "");
  std::vector<std::string> argv;
  // Stamped (-ttt) with durations (-T), the log writes long enough to tell
  // the entering and exit lines apart.
  if (under_strace) {
    argv = {"strace", "-f", "-ttt", "-T", "-s", "128", "-e", "trace=sync,write", "-o", dir_ + "/strace"};
    if (!emulation::active()) argv.insert(argv.end(), {"-E", "LD_PRELOAD=" + preload});
  }
  for (auto& word : emulation::command(tarnel_program())) argv.push_back(word);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Letting a held tarnel go that has died already must fail the test's
  // checks, not end the test by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const std::string log_path = dir_ + "/stderr";
  child_ = fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    // Start from default dispositions and an empty mask, whatever the runner
    // inherited.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = open("/dev/null", O_RDWR);
    if (fd < 0 || devnull < 0) _exit(127);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(fd, 2);
    if (emulation::active()) {
      emulation::set_program_env("LD_PRELOAD", preload);
    } else if (!under_strace) {
      setenv("LD_PRELOAD", preload.c_str(), 1);
    }
    setenv("TARNEL_INSTALL_RECORD", (dir_ + "/installs").c_str(), 1);
    if (hold_at != nullptr) {
      setenv("TARNEL_HOLD_AT", hold_at, 1);
      setenv("TARNEL_HOLD_FIFO", (dir_ + "/hold").c_str(), 1);
    }
    if (clock != nullptr) {
      setenv("TARNEL_CLOCK_START", clock->start.c_str(), 1);
      setenv("TARNEL_CLOCK_STEP_NS", std::to_string(clock->step_ns).c_str(), 1);
    }
    // A sanitized build refuses a preload ahead of its runtime unless told
    // the order is fine; the guard intercepts nothing of the sanitizer's. The
    // leak check at exit cannot work under ptrace.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0" +
                                     (under_strace ? ":detect_leaks=0" : "");
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    // tarnel's handler logs through liblog, whose stderr logger here
    // allocates on every line, and the thread sanitizer reports any
    // allocation inside a handler. The handler logs only while the main
    // routine is outside liblog (in time(), sync(), sigaction() or its own
    // code, none of which allocates), so such an allocation cannot meet one
    // it interrupts; every other report still fails the run.
    const char* tsan = getenv("TSAN_OPTIONS");
    setenv("TSAN_OPTIONS", (std::string(tsan ? tsan : "") + ":report_signal_unsafe=0").c_str(), 1);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  if (!under_strace) tarnel_ = child_;
}

TarnelProcess::~TarnelProcess() {
  release();
  if (!reaped_) {
    kill(child_, SIGKILL);
    if (tarnel_ != 0 && tarnel_ != child_) kill(tarnel_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) std::perror("rm");
}

std::vector<LogLine> TarnelProcess::log() const {
  std::vector<LogLine> out;
  for (const auto& text : complete_lines(read_file(dir_ + "/stderr"))) {
    // "tarnel I 12-08 23:24:47  2371  2371 sync"
    char tag[64] = "";
    LogLine line;
    int tid = 0, offset = -1;
    std::sscanf(text.c_str(), "%63s %c %*s %*s %d %d %n", tag, &line.prio, &line.pid, &tid,
                &offset);
    line.tag = tag;
    line.message = offset >= 0 ? text.substr(static_cast<size_t>(offset)) : text;
    out.push_back(line);
  }
  return out;
}

long TarnelProcess::count(const std::string& message) const {
  long n = 0;
  for (const auto& line : log()) n += line.message == message;
  return n;
}

pid_t TarnelProcess::tarnel_pid() {
  if (tarnel_ == 0) {
    wait_for([&] { return !log().empty(); }, std::chrono::seconds(10));
    auto lines = log();
    if (!lines.empty()) tarnel_ = lines.front().pid;
  }
  return tarnel_;
}

void TarnelProcess::send(int sig) {
  if (tarnel_pid() > 0) kill(tarnel_, sig);
}

bool TarnelProcess::running() {
  siginfo_t info{};
  return !reaped_ && waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool TarnelProcess::wait_exit(std::chrono::seconds timeout, int* status) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(child_, status, WNOHANG);
    if (r == child_) {
      reaped_ = true;
      return true;
    }
    usleep(10'000);
  }
  return false;
}

StraceCounts TarnelProcess::strace_counts() const {
  StraceCounts counts;
  for (const auto& line : complete_lines(read_file(dir_ + "/strace"))) {
    // "<pid> <seconds> call(...) = result <duration>"
    double stamp = 0;
    std::sscanf(line.c_str(), "%*d %lf", &stamp);
    const bool sync_done = line.find("sync() ") != std::string::npos;
    if (sync_done || line.find("<... sync resumed>") != std::string::npos) {
      ++counts.sync_calls;
      const size_t open_angle = line.rfind('<');
      double duration = 0;
      if (open_angle != std::string::npos && std::sscanf(line.c_str() + open_angle, "<%lf>", &duration) == 1) {
        // A resumed call's stamp is its end; its start is earlier by its duration.
        counts.last_sync_s = sync_done ? stamp : stamp - duration;
        counts.last_sync_duration_s = duration;
      }
    }
    if (line.find("write(2, ") != std::string::npos) {
      if (line.find("entering sync frenzy") != std::string::npos) counts.entering_s = stamp;
      if (counts.first_sync_line_s == 0 && line.find(" sync\\n\"") != std::string::npos) {
        counts.first_sync_line_s = stamp;
      }
      if (line.find("exited sync frenzy") != std::string::npos) counts.exited_s = stamp;
    }
    size_t at = line.find("--- SIG");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 7, line.find(' ', at + 7) - (at + 7));
    for (int sig = 1; sig < 32; ++sig) {
      const char* abbrev = sigabbrev_np(sig);
      if (abbrev && name == abbrev) ++counts.deliveries[sig];
    }
  }
  return counts;
}

std::map<int, long> TarnelProcess::handler_runs() const {
  std::map<int, long> installs;
  for (const char sig : read_file(dir_ + "/installs")) ++installs[static_cast<unsigned char>(sig)];
  std::map<int, long> runs;
  for (auto [sig, n] : installs) {
    if (n > 1) runs[sig] = n - 1;  // the first install is the program's own
  }
  return runs;
}

std::vector<int> TarnelProcess::handler_run_order() const {
  std::vector<int> order;
  std::set<int> installed;
  for (const char byte : read_file(dir_ + "/installs")) {
    const int sig = static_cast<unsigned char>(byte);
    if (!installed.insert(sig).second) order.push_back(sig);  // the first install is the program's own
  }
  return order;
}

bool TarnelProcess::wait_held(std::chrono::milliseconds timeout) {
  // Opening for writing without waiting succeeds only while a reader has the
  // FIFO open: the held tarnel. It is held once it sleeps in the hold's poll,
  // as the kernel's wait channel says: the thread sanitizer loses a signal
  // that comes between the FIFO's open and that poll (seen in 1 run in 20),
  // where the kernel would run the handler at once.
  return wait_for(
      [&] {
        if (hold_fd_ < 0) hold_fd_ = open((dir_ + "/hold").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (hold_fd_ < 0) return false;
        const std::string pid = read_file(dir_ + "/hold.pid");
        return !pid.empty() && read_file("/proc/" + pid + "/wchan").find("poll") != std::string::npos;
      },
      timeout);
}

void TarnelProcess::release() {
  if (hold_fd_ < 0) return;
  const char byte = 0;
  if (write(hold_fd_, &byte, 1) < 0) std::perror("release");
  close(hold_fd_);
  hold_fd_ = -1;
}

std::vector<int> received_order(const std::vector<LogLine>& lines) {
  std::vector<int> order;
  for (const auto& line : lines) {
    int sig = 0;
    if (std::sscanf(line.message.c_str(), "received signal %d", &sig) == 1) order.push_back(sig);
  }
  return order;
}

std::map<int, long> received_counts(const std::vector<LogLine>& lines) {
  std::map<int, long> counts;
  for (int sig : received_order(lines)) ++counts[sig];
  return counts;
}
