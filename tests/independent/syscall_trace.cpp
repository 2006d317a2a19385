/*
 * Turns strace's text output into a list of syscall_event records, one per call, plus the driver's
 * timing markers. parse reads the output line by line. It joins each call that strace split into
 * "<unfinished ...>" and "<... resumed>" halves on one thread, then hands the text to read_call,
 * which splits it into name, arguments and result. decode_string undoes strace's string escapes.
 * File descriptors are named by the path the same thread last opened them as, and writes to fd 1
 * that start with '@' also become markers. marker_us and select query the finished trace.
 */
#include "syscall_trace.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

namespace independent {

namespace {

// The value of one hex digit in either case, or -1, which decode_string uses to reject a malformed
// \x escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the quoted string that starts at text[pos] (the opening quote).
// Returns false when there is none. `end` is set past the closing quote.
bool decode_string(const std::string& text, size_t pos, std::string& out, size_t& end) {
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  size_t i = pos + 1;
  // Escapes handled: \xNN (with -xx every byte arrives this way), up to three octal digits, the C
  // letter escapes, and any other escaped character taken as itself, so \" yields a quote without
  // ending the string.
  while (i < text.size() && text[i] != '"') {
    char c = text[i];
    // A backslash that is the last character is kept as a plain backslash.
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = text[i + 1];
    if (e == 'x' && i + 3 < text.size() && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 4;
      continue;
    }
    // Octal reads at most three digits: for \1018 it takes 1, 0, 1 (1*64 + 0*8 + 1 = 65) and
    // leaves the 8 as a plain character.
    if (e >= '0' && e <= '7') {
      int value = 0;
      size_t j = i + 1;
      for (int k = 0; k < 3 && j < text.size() && text[j] >= '0' && text[j] <= '7'; ++k, ++j) {
        value = value * 8 + (text[j] - '0');
      }
      out += static_cast<char>(value);
      i = j;
      continue;
    }
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      default: out += e; break;
    }
    i += 2;
  }
  // Text that ends with no closing quote returns false and leaves `end` untouched.
  if (i >= text.size()) return false;
  end = i + 1;
  return true;
}

// Seconds and fraction are read separately, with the fraction padded or cut to six digits: "12.5"
// gives 12*1000000 + 500000 = 12500000 us.
int64_t parse_stamp_us(const std::string& stamp) {
  const size_t dot = stamp.find('.');
  const int64_t seconds = std::strtoll(stamp.substr(0, dot).c_str(), nullptr, 10);
  int64_t fraction = 0;
  if (dot != std::string::npos) {
    std::string digits = stamp.substr(dot + 1, 6);
    while (digits.size() < 6) digits += '0';
    fraction = std::strtoll(digits.c_str(), nullptr, 10);
  }
  return seconds * 1000000 + fraction;
}

// The integer right after the first occurrence of `key`, or -1 when `key` does not occur.
int64_t number_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

// Fills `event` from one complete call text: "name(args) = result ...".
bool read_call(const std::string& call, syscall_event& event) {
  // strace pads short calls to a column: "close(6)        = 0".
  const size_t open_paren = call.find('(');
  // The last " = " splits the call from its result, and the last ')' before it closes the argument
  // list, so the column padding and error text such as "-1 ENOENT (...)" disturb neither.
  const size_t equals = call.rfind(" = ");
  if (open_paren == std::string::npos || equals == std::string::npos) return false;
  const size_t close_paren = call.rfind(')', equals);
  if (close_paren == std::string::npos || close_paren < open_paren) return false;
  event.name = call.substr(0, open_paren);
  const std::string args = call.substr(open_paren + 1, close_paren - open_paren - 1);
  const std::string result = call.substr(equals + 3);
  // A result that is not a number, such as "?", becomes -1, which reads the same as a failed
  // call's -1.
  event.result = (!result.empty() && (std::isdigit(static_cast<unsigned char>(result[0])) ||
                                      result[0] == '-'))
                     ? std::strtoll(result.c_str(), nullptr, 10)
                     : -1;

  const std::string& n = event.name;
  if (n == "openat") {
    event.kind = call_kind::open;
    size_t end = 0;
    if (!decode_string(args, args.find('"'), event.path, end)) return false;
    // For openat(AT_FDCWD, "...", O_WRONLY|O_CREAT, 0644) the flags are the text from after the
    // path's closing quote up to the next comma: O_WRONLY|O_CREAT.
    size_t flags_at = args.find_first_not_of(", ", end);
    if (flags_at == std::string::npos) return false;
    const size_t flags_end = args.find(',', flags_at);
    event.flags = args.substr(flags_at, flags_end == std::string::npos ? std::string::npos
                                                                       : flags_end - flags_at);
  } else if (n == "read" || n == "write" || n == "close") {
    event.kind = n == "read" ? call_kind::read : n == "write" ? call_kind::write : call_kind::close;
    // The fd is the first argument. The data is decoded only when the arguments hold a quoted
    // string, and a close has neither data nor count.
    event.fd = static_cast<int>(std::strtol(args.c_str(), nullptr, 10));
    if (event.kind != call_kind::close) {
      size_t end = 0;
      const size_t quote = args.find('"');
      if (quote != std::string::npos) decode_string(args, quote, event.data, end);
      // The count is the last argument; -xx leaves no ", " inside the data.
      const size_t last = args.rfind(", ");
      if (last != std::string::npos) event.count = std::strtoll(args.c_str() + last + 2, nullptr, 10);
    }
  } else if (n == "clone" || n == "clone3") {
    // Only the presence of CLONE_THREAD anywhere in the arguments is checked; any other clone
    // counts as a process clone.
    event.kind = args.find("CLONE_THREAD") != std::string::npos ? call_kind::thread_clone
                                                                : call_kind::process_clone;
  } else if (n == "nanosleep" || n == "clock_nanosleep") {
    event.kind = call_kind::sleep;
    // find takes the first tv_sec and tv_nsec, which belong to the requested time and not to any
    // remaining-time argument printed after it: tv_sec=2, tv_nsec=300000000 gives 2300000000 ns.
    event.sleep_ns = number_after(args, "tv_sec=") * 1000000000LL + number_after(args, "tv_nsec=");
  }
  return true;
}

}  // namespace

syscall_trace syscall_trace::parse(const std::string& text) {
  syscall_trace trace;
  struct pending {
    int64_t us;
    std::string head;
  };
  // The first halves of calls that strace split because another thread's line came between them,
  // keyed by tid; each thread has at most one pending.
  std::map<int, pending> unfinished;
  std::map<int, std::map<int, std::string>> fds_by_thread;

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    int tid = 0;
    std::string stamp;
    // With -f, each line starts with the thread id and then the -ttt stamp; a line lacking either
    // is kept as a problem.
    if (!(fields >> tid >> stamp)) {
      trace.problems.push_back(line);
      continue;
    }
    std::string rest;
    std::getline(fields, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    const int64_t us = parse_stamp_us(stamp);

    if (rest.rfind("+++ ", 0) == 0) {
      syscall_event event;
      event.us = us;
      event.tid = tid;
      event.kind = call_kind::exit;
      event.name = rest;
      // "+++ exited with 3 +++" gives result 3; any other ending, such as a kill, gives -1.
      event.result = rest.rfind("+++ exited with ", 0) == 0 ? number_after(rest, "with ") : -1;
      trace.events.push_back(event);
      continue;
    }
    if (rest.rfind("--- ", 0) == 0) continue;  // signal delivery

    std::string call;
    int64_t started = us;
    const std::string unfinished_tail = " <unfinished ...>";
    if (rest.size() >= unfinished_tail.size() &&
        rest.compare(rest.size() - unfinished_tail.size(), unfinished_tail.size(),
                     unfinished_tail) == 0) {
      // The first half waits for the same thread's resumed line, and its stamp is kept so the
      // event is timed at the call's entry.
      unfinished[tid] = {us, rest.substr(0, rest.size() - unfinished_tail.size())};
      continue;
    }
    if (rest.rfind("<... ", 0) == 0) {
      const size_t resumed = rest.find(" resumed>");
      auto it = unfinished.find(tid);
      if (resumed == std::string::npos || it == unfinished.end()) {
        trace.problems.push_back(line);
        continue;
      }
      started = it->second.us;
      // Skipping " resumed>" (9 characters) leaves the rest of the arguments and the result, which
      // are appended to the saved head.
      call = it->second.head + rest.substr(resumed + 9);
      unfinished.erase(it);
    } else {
      call = rest;
    }

    syscall_event event;
    event.us = started;
    event.tid = tid;
    if (!read_call(call, event)) {
      // A call ending in " = ?" has no result, as when its thread ends inside it; such lines are
      // dropped without being listed as problems.
      if (call.find(" = ?") == std::string::npos) trace.problems.push_back(line);
      continue;
    }

    // Threads share the fd table; the module opens, writes and closes in
    // one thread, so the thread's own last open names the fd.
    auto& fds = fds_by_thread[tid];
    // Only a successful open names an fd; a failed one maps nothing.
    if (event.kind == call_kind::open && event.result >= 0) {
      fds[static_cast<int>(event.result)] = event.path;
    } else if (event.fd >= 0) {
      auto known = fds.find(event.fd);
      if (known != fds.end()) {
        event.path = known->second;
      } else if (event.fd <= 2) {
        event.path = event.fd == 0 ? "<stdin>" : event.fd == 1 ? "<stdout>" : "<stderr>";
      } else {
        event.path = "<fd " + std::to_string(event.fd) + ">";
      }
      // Closing forgets the fd, so a later reuse of the number is named by its new open.
      if (event.kind == call_kind::close) fds.erase(event.fd);
    }

    // The label is the text after the first space without the final line feed, so "@123 start\n"
    // gives "start". The marker is timed by strace's stamp, not by the number in the line.
    if (event.kind == call_kind::write && event.fd == 1 && !event.data.empty() &&
        event.data[0] == '@') {
      const size_t space = event.data.find(' ');
      std::string label = space == std::string::npos ? "" : event.data.substr(space + 1);
      if (!label.empty() && label.back() == '\n') label.pop_back();
      trace.markers.push_back({event.us, label});
      // Set again on every marker, so it ends as the tid that wrote the last one.
      trace.driver_tid = tid;
    }
    trace.events.push_back(event);
  }
  return trace;
}

int64_t syscall_trace::marker_us(const std::string& prefix, int nth) const {
  for (const marker& m : markers) {
    // nth counts only matching labels: marker_us("set", 1) is the second marker starting with
    // "set", and an empty prefix matches every marker.
    if (m.label.rfind(prefix, 0) == 0 && nth-- == 0) return m.us;
  }
  return -1;
}

std::vector<syscall_event> syscall_trace::select(
    const std::function<bool(const syscall_event&)>& keep) const {
  std::vector<syscall_event> kept;
  for (const syscall_event& e : events) {
    if (keep(e)) kept.push_back(e);
  }
  return kept;
}

// Line feeds become \n and other unprintable bytes become \xNN in lowercase hex; printable bytes,
// a backslash among them, pass unchanged.
std::string printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (std::isprint(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      static const char digits[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      out += "\\x";
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

}  // namespace independent
