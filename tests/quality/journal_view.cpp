/*
 * Turns bench events into short one-line briefs and checks a journal against the open, transfer
 * and release discipline. The call builders fill an event and pass it through brief, so expected
 * calls and journalled ones compare as equal strings. On the board, as_journalled drops the opens,
 * since that journal has none. discipline_breaks walks the events once, keeping one use per thread
 * in a map and counting successful opens against releases over all threads.
 */
#include "journal_view.h"

#include <map>

namespace quality {
namespace {

// Escapes only newline and NUL, so a brief stays on one line: "255" followed by a newline comes
// out as "255\n" in quotes, with the newline spelled as a backslash and an n.
std::string quoted(const std::string& bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Where one thread is in its current attribute use.
struct use {
  bool open = false;
  // Only read while open is set, so this default is never compared.
  sandbox::attr which = sandbox::attr::amber_brightness;
  int transfers = 0;  // writes or reads since the open
};

bool is_status(sandbox::attr a) { return a == sandbox::attr::battery_status; }

}  // namespace

std::string brief(const sandbox::event& e) {
  std::string out = std::string(sandbox::op_name(e.what)) + " " + sandbox::attr_name(e.which);
  switch (e.what) {
    case sandbox::op::open:
      // A successful open shows no result, so open_call(a) with its default 0 matches it; a failed
      // open appends its negative result.
      if (e.result != 0) out += " " + std::to_string(e.result);
      break;
    case sandbox::op::write:
    case sandbox::op::read:
      out += " " + quoted(e.bytes) + " -> " + std::to_string(e.result);
      break;
    case sandbox::op::release:
      break;
  }
  return out;
}

std::string open_call(sandbox::attr a, int result) {
  sandbox::event e;
  e.what = sandbox::op::open;
  e.which = a;
  e.result = result;
  return brief(e);
}

std::string write_call(sandbox::attr a, const std::string& bytes, int result) {
  sandbox::event e;
  e.what = sandbox::op::write;
  e.which = a;
  e.bytes = bytes;
  e.result = result;
  return brief(e);
}

std::string read_call(const std::string& bytes, int result) {
  sandbox::event e;
  e.what = sandbox::op::read;
  e.which = sandbox::attr::battery_status;
  e.bytes = bytes;
  e.result = result;
  return brief(e);
}

std::vector<std::string> as_journalled(const sandbox::bench& b, std::vector<std::string> calls) {
  if (b.what() != sandbox::bench::kind::board) return calls;
  const std::string open = std::string(sandbox::op_name(sandbox::op::open)) + " ";
  std::vector<std::string> seen;
  for (auto& c : calls) {
    // rfind at position 0 is a prefix test: every entry that does not start with the open op's
    // name and a space is kept.
    if (c.rfind(open, 0) != 0) seen.push_back(std::move(c));
  }
  return seen;
}

std::vector<std::string> calls_of(const std::vector<sandbox::event>& events, pid_t tid) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.tid == tid && e.what != sandbox::op::release) out.push_back(brief(e));
  }
  return out;
}

std::vector<std::string> discipline_breaks(const std::vector<sandbox::event>& events) {
  std::vector<std::string> breaks;
  std::map<pid_t, use> uses;
  long opened = 0;
  long released = 0;
  auto report = [&](const sandbox::event& e, const char* what) {
    breaks.push_back("#" + std::to_string(e.seq) + " " + brief(e) + " (thread " +
                     std::to_string(e.tid) + "): " + what);
  };
  // A use is complete when its one write has been made (LED) or its read
  // attempted or skipped (status).
  auto close_use = [&](const sandbox::event& e, use& u) {
    // A status use is never reported here, since it may hold zero reads or one.
    if (u.open && !is_status(u.which) && u.transfers != 1) report(e, "previous LED open without one write");
    u.open = false;
  };
  for (const auto& e : events) {
    switch (e.what) {
      case sandbox::op::open: {
        use& u = uses[e.tid];
        // Any open first ends the thread's previous use, so an LED use whose write never came is
        // reported at the next open. A failed open leaves the use closed, so any transfer after it
        // is reported.
        close_use(e, u);
        if (e.result == 0) {
          ++opened;
          u = use{true, e.which, 0};
        }
        break;
      }
      case sandbox::op::write:
      case sandbox::op::read: {
        use& u = uses[e.tid];
        if (!u.open) {
          report(e, "transfer without an open (a retry?)");
        } else if (u.which != e.which) {
          report(e, "transfer on another attribute than the one opened");
        } else if (is_status(e.which) != (e.what == sandbox::op::read)) {
          report(e, "wrong direction for this attribute");
        } else if (++u.transfers > 1) {
          report(e, "second transfer in one open (a retry?)");
        }
        break;
      }
      case sandbox::op::release:
        ++released;
        break;
    }
  }
  // Uses still open at the end have no later open to close them, so the same LED rule is applied
  // here.
  for (auto& [tid, u] : uses) {
    if (u.open && !is_status(u.which) && u.transfers != 1) {
      breaks.push_back("thread " + std::to_string(tid) + ": last LED open without one write");
    }
  }
  // Opens and releases are totalled over all threads together, so a release need not carry the
  // opening thread's id.
  if (opened != released) {
    breaks.push_back(std::to_string(opened) + " successful opens but " + std::to_string(released) +
                     " releases");
  }
  return breaks;
}

std::vector<std::string> discipline_breaks(const sandbox::bench& b) {
  // The board journals no opens or releases, so every write would look like a transfer without an
  // open; no breaks are reported for it.
  if (b.what() == sandbox::bench::kind::board) return {};
  return discipline_breaks(b.events());
}

}  // namespace quality
