// Runs a plan of test processes in the kernel stage's machine, where there
// is no ctest: each line of the plan is one test, run in a process of its
// own, at most JOBS at a time, each ended when its time limit passes. A
// test may run as another user: then with no supplementary groups and no
// capabilities (the bounding set emptied too), as the platform's init starts
// a service that is not root; and in another SELinux domain, entered by an
// explicit transition as it executes. Its output comes through a pipe, so a
// test in a confined domain writes no file of the runner's.
//
//   plan_runner PLAN RESULTS JOBS
//
// PLAN: one test a line, fields split by tabs (scripts/machine_plan.py):
//   name, time limit in seconds, uid (0: as root), alone (1: no other test
//   beside it), nice (its priority), SELinux context to execute it in (or "-"), environment
//   ("NAME=value NAME=value", or "-"), working folder, program, arguments...
// RESULTS: a folder that gets each test's output (N.log, N its line in the
// plan) and summary.tsv: name, outcome (passed, failed, skipped or
// timeout), seconds, log. The exit status is 0 when every test passed.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct planned {
  std::string name;
  int limit_s = 60;
  uid_t uid = 0;
  bool alone = false;
  int nice = 0;
  std::string context;
  std::vector<std::string> env;
  std::string cwd;
  std::vector<std::string> argv;
};

struct running {
  size_t index;
  double started;
  int out;  // the read end of the test's output
};

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

bool read_plan(const char* path, std::vector<planned>* plan) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() < 9) {
      std::fprintf(stderr, "plan_runner: a line of %s has fewer than nine fields: %s\n", path,
                   line.c_str());
      return false;
    }
    planned p;
    p.name = f[0];
    p.limit_s = std::atoi(f[1].c_str());
    p.uid = static_cast<uid_t>(std::strtoul(f[2].c_str(), nullptr, 10));
    p.alone = f[3] == "1";
    p.nice = std::atoi(f[4].c_str());
    if (f[5] != "-") p.context = f[5];
    if (f[6] != "-") p.env = split(f[6], ' ');
    p.cwd = f[7];
    p.argv.assign(f.begin() + 8, f.end());
    plan->push_back(p);
  }
  return true;
}

// In the child: the user the plan asks for, with nothing root had.
void become(uid_t uid) {
  if (uid == 0) return;
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  const gid_t gid = static_cast<gid_t>(uid);
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    std::perror("plan_runner: dropping to the test's user");
    _exit(125);
  }
}

// The domain `context` for the next exec of this process.
void enter_on_exec(const std::string& context) {
  const int fd = open("/proc/self/attr/exec", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, context.data(), context.size()) != static_cast<ssize_t>(context.size())) {
    std::perror(("plan_runner: execute in " + context).c_str());
    _exit(125);
  }
  close(fd);
}

// Starts the test; its output goes to the pipe whose read end is `*out`.
pid_t start(const planned& p, int* out) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(pipe_fds[1]);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    *out = pipe_fds[0];
    return pid;
  }
  setpgid(0, 0);
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0 || dup2(pipe_fds[1], 1) < 0 || dup2(pipe_fds[1], 2) < 0) _exit(125);
  if (chdir(p.cwd.c_str()) != 0) {
    std::perror(p.cwd.c_str());
    _exit(125);
  }
  for (const std::string& e : p.env) putenv(const_cast<char*>(e.c_str()));
  if (p.nice != 0 && setpriority(PRIO_PROCESS, 0, p.nice) != 0) std::perror("plan_runner: nice");
  become(p.uid);
  if (!p.context.empty()) enter_on_exec(p.context);
  std::vector<char*> argv;
  for (const std::string& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  std::perror(argv[0]);
  _exit(125);
}

// Appends what the test wrote since the last call to its log.
void drain(int out, const std::string& log) {
  char buffer[65536];
  std::ofstream file(log, std::ios::app);
  ssize_t n;
  while ((n = read(out, buffer, sizeof buffer)) > 0) file.write(buffer, n);
}

// gtest says "[  SKIPPED ]" for a test that skipped, and exits 0.
bool skipped(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("[  SKIPPED ]", 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: plan_runner PLAN RESULTS JOBS\n");
    return 2;
  }
  std::vector<planned> plan;
  if (!read_plan(argv[1], &plan)) return 2;
  const std::string results = argv[2];
  const size_t jobs = static_cast<size_t>(std::max(1, std::atoi(argv[3])));
  // Closed on exec: a test in a confined domain inherits no file of ours.
  FILE* summary = std::fopen((results + "/summary.tsv").c_str(), "we");
  if (summary == nullptr) {
    std::fprintf(stderr, "plan_runner: cannot write %s/summary.tsv\n", results.c_str());
    return 2;
  }

  std::map<pid_t, running> active;
  size_t next = 0, done = 0, failures = 0;
  while (next < plan.size() || !active.empty()) {
    // A test that runs alone waits for the others to end, and starts no
    // other beside it.
    while (next < plan.size() && active.size() < jobs &&
           !(plan[next].alone && !active.empty()) &&
           !(active.size() == 1 && plan[active.begin()->second.index].alone)) {
      int out = -1;
      const pid_t pid = start(plan[next], &out);
      if (pid < 0) {
        std::perror("plan_runner: starting a test");
        return 2;
      }
      setpgid(pid, pid);  // the child does it too: whichever comes first
      active[pid] = {next, now_s(), out};
      ++next;
    }
    auto log_of = [&](const running& r) { return results + "/" + std::to_string(r.index) + ".log"; };
    for (const auto& [pid, r] : active) drain(r.out, log_of(r));
    int status = 0;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    std::string outcome;
    running which{};
    if (ended > 0 && active.count(ended) != 0) {
      which = active[ended];
      active.erase(ended);
      const std::string log = log_of(which);
      drain(which.out, log);
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      outcome = !ok ? "failed" : skipped(log) ? "skipped" : "passed";
    } else {
      for (auto it = active.begin(); it != active.end(); ++it) {
        if (now_s() - it->second.started < plan[it->second.index].limit_s) continue;
        kill(-it->first, SIGKILL);
        waitpid(it->first, nullptr, 0);
        which = it->second;
        drain(which.out, log_of(which));
        active.erase(it);
        outcome = "timeout";
        break;
      }
      if (outcome.empty()) {
        usleep(20000);
        continue;
      }
    }
    close(which.out);
    const double took = now_s() - which.started;
    const planned& p = plan[which.index];
    if (outcome != "passed") ++failures;
    std::fprintf(summary, "%s\t%s\t%.1f\t%zu.log\n", p.name.c_str(), outcome.c_str(), took, which.index);
    std::fflush(summary);
    std::printf("[%zu/%zu] %-7s %s (%.1f s)\n", ++done, plan.size(), outcome.c_str(),
                p.name.c_str(), took);
    std::fflush(stdout);
  }
  std::fclose(summary);
  return failures == 0 ? 0 : 1;
}
