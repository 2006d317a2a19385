/*
 * Runs the driver for one named scenario as a child under strace and gathers what the run
 * produced. The child's stdout and stderr go to files in a folder for that scenario, and each run
 * overwrites them. Once the child has exited, run_scenario reads the trace file into a
 * syscall_trace and parses stderr into log records. A nonzero exit is reported through `why`, but
 * the gathered files are still returned.
 */
#include "scenario_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "emulation.h"

#ifndef SCENARIO_DRIVER
#error "SCENARIO_DRIVER must name the driver program"
#endif
#ifndef INDEPENDENT_RUN_DIR
#error "INDEPENDENT_RUN_DIR must name the folder for traces"
#endif

namespace independent {

namespace {

// Reads the whole file as raw bytes; binary mode keeps line feeds exactly as written.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<log_record> parse_host_log(const std::string& stderr_text) {
  // Groups: 1 the tag (no spaces), 2 the priority letter, 3 the pid, 4 the tid, 5 the rest as the
  // message; the date and time must match but are not kept.
  static const std::regex header(
      R"(^(\S+) ([VDIWEFS]) \d\d-\d\d \d\d:\d\d:\d\d +(\d+) +(\d+) (.*)$)");
  std::vector<log_record> records;
  std::vector<std::string> lines;
  std::istringstream in(stderr_text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);

  // A line that matches no header before any record exists is dropped, since there is no message
  // it could continue.
  for (const std::string& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, header)) {
      log_record r;
      r.tag = m[1];
      r.priority = m[2].str()[0];
      r.pid = std::stoi(m[3]);
      r.tid = std::stoi(m[4]);
      r.message = m[5];
      records.push_back(r);
    } else if (!records.empty()) {
      // The message itself held a line feed.
      records.back().message += "\n" + l;
    }
  }
  return records;
}

scenario_run run_scenario(const std::string& name, std::string& why) {
  scenario_run run;
  run.folder = std::string(INDEPENDENT_RUN_DIR) + "/" + name;
  std::error_code ec;
  std::filesystem::create_directories(run.folder, ec);
  if (ec) {
    why = "cannot create " + run.folder + ": " + ec.message();
    return run;
  }
  const std::string trace_path = run.folder + "/trace";
  const std::string out_path = run.folder + "/stdout";
  const std::string err_path = run.folder + "/stderr";

  const pid_t child = fork();
  if (child < 0) {
    why = "fork failed";
    return run;
  }
  if (child == 0) {
    // The redirects happen before exec, so strace and the driver inherit both files; exit 126
    // marks a failed redirect.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(126);
    }
    // LeakSanitizer cannot work under ptrace; the other suites check leaks.
    const char* asan = getenv("ASAN_OPTIONS");
    // When ASAN_OPTIONS is unset this becomes ":detect_leaks=0"; when set, its own options are
    // kept and leak detection is added after them.
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    // -xx: every string byte as \xNN, so nothing in a path or a write can
    // be mistaken for the trace's own punctuation.
    std::vector<std::string> args = {
        "strace", "-f", "-ttt", "-xx", "-s", "4096", "-e",
        "trace=openat,write,read,close,clone,clone3,nanosleep,clock_nanosleep", "-o", trace_path};
    // -f follows the module's threads and the status child, and -ttt gives the
    // seconds.microseconds stamps that parse_stamp_us reads; the driver's command words come next,
    // then the scenario name as its only argument.
    for (const std::string& word : emulation::command(SCENARIO_DRIVER)) args.push_back(word);
    args.push_back(name);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    why = "waitpid failed";
    return run;
  }
  // A driver killed by a signal is recorded as -1, and 127 is read as execvp having failed.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (run.exit_status == 127) {
    why = "strace could not be started (scripts/setup.sh installs it)";
    return run;
  }
  run.stderr_text = read_file(err_path);
  run.trace = syscall_trace::parse(read_file(trace_path));
  run.log = parse_host_log(run.stderr_text);
  // Files are parsed even on a nonzero exit, so a failed run still carries its trace and log for
  // the message.
  if (run.exit_status != 0) {
    why = "driver exited with " + std::to_string(run.exit_status) + "; stderr:\n" + run.stderr_text;
  }
  return run;
}

}  // namespace independent
