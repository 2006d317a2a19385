/*
 * Turns scenario text into a scenario, or into the first error found with its line. parse_scenario
 * walks the text line by line, strips comments, reads the leading time and dispatches on the
 * keyword to parse_set or parse_status. These helpers report problems by throwing line_error,
 * which the per-line catch turns into a parse_error naming the source and line. load_scenario
 * reads a file under a size cap and hands the text to parse_scenario. Times are whole
 * milliseconds, never going back and never past max_scenario_ms.
 */
#include "scenario_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "view_text.h"

namespace lightsim {
namespace {

// Thrown only by this file's helpers and always caught in parse_scenario, which adds the source
// and line.
struct line_error {
  std::string reason;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  // Carriage returns count as blanks, so files with CRLF line ends parse the same.
  const char* blanks = " \t\r";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Splits off the first blank-separated word; `rest` keeps what follows.
std::string_view next_word(std::string_view* rest) {
  std::string_view s = trim(*rest);
  const size_t end = s.find_first_of(" \t");
  const std::string_view word = s.substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  return word;
}

// Seconds with at most three decimals: "2", "2.5", "0.125".
int64_t parse_time(std::string_view word) {
  size_t i = 0;
  int64_t whole = 0;
  while (i < word.size() && is_digit(word[i])) {
    whole = whole * 10 + (word[i] - '0');
    // Checked after every digit, so the running value cannot overflow however many digits are
    // given.
    if (whole > max_scenario_ms / 1000) {
      throw line_error{"time " + quoted(word) + " is beyond the limit of " +
                       std::to_string(max_scenario_ms / 1000) + " s"};
    }
    ++i;
  }
  const auto malformed = [&] {
    return line_error{"malformed time " + quoted(word) +
                      ": expected seconds such as 2 or 2.5, at most 3 decimals"};
  };
  // A time must start with a digit: ".5" and "-1" are refused.
  if (i == 0) throw malformed();
  int64_t ms = whole * 1000;
  if (i < word.size()) {
    if (word[i] != '.' || i + 1 == word.size()) throw malformed();
    // Decimals weigh 100, 10 and 1 ms, and a fourth digit meets scale 0 and is refused: "2.5"
    // gives 2000 + 500 = 2500, "0.125" gives 125.
    int64_t scale = 100;
    for (++i; i < word.size(); ++i) {
      if (!is_digit(word[i]) || scale == 0) throw malformed();
      ms += (word[i] - '0') * scale;
      scale /= 10;
    }
  }
  // The whole-seconds check lets "3600.5" through; this catches it as 3600500 ms.
  if (ms > max_scenario_ms) {
    throw line_error{"time " + quoted(word) + " is beyond the limit of " +
                     std::to_string(max_scenario_ms / 1000) + " s"};
  }
  return ms;
}

uint32_t parse_color(std::string_view word) {
  // Exactly 0x and 8 digits, so a short form such as 0xff is refused rather than padded.
  if (word.size() != 10 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) {
    throw line_error{"malformed colour " + quoted(word) +
                     ": expected 0xAARRGGBB, 0x and 8 hex digits"};
  }
  uint32_t color = 0;
  for (size_t i = 2; i < word.size(); ++i) {
    const int v = hex_value(word[i]);
    if (v < 0) {
      throw line_error{"malformed colour " + quoted(word) + ": " + quoted(word.substr(i, 1)) +
                       " is not a hex digit"};
    }
    // Digits come most significant first; eight shifts of 4 bits fill the 32 bits exactly.
    color = (color << 4) | static_cast<uint32_t>(v);
  }
  return color;
}

int parse_flash_mode(std::string_view word) {
  if (word == "none") return 0;
  if (word == "timed") return 1;
  if (word == "hardware") return 2;
  // Any other number reaches the module as is: it has to refuse it.
  size_t i = word.size() > 1 && word[0] == '-' ? 1 : 0;
  int64_t v = 0;
  bool ok = i < word.size();
  for (; ok && i < word.size(); ++i) {
    // The value is at most 2^31 before each new digit, so it stays well inside int64_t while still
    // exceeding the int range when a digit too many arrives.
    ok = is_digit(word[i]) && v <= (int64_t{1} << 31);
    if (ok) v = v * 10 + (word[i] - '0');
  }
  if (word[0] == '-') v = -v;
  // "-2147483648" is accepted as INT32_MIN, while "2147483648" is refused.
  if (!ok || v > INT32_MAX || v < INT32_MIN) {
    throw line_error{"malformed flash mode " + quoted(word) +
                     ": expected none, timed, hardware or a whole number"};
  }
  return static_cast<int>(v);
}

std::string light_list() {
  std::string out;
  for (light_id l : all_lights) out += std::string(out.empty() ? "" : ", ") + light_name(l);
  return out;
}

// Sees only the words after "set"; parse_scenario fills in the time and line afterwards.
step parse_set(std::string_view rest) {
  step s;
  s.what = step::kind::set_light;
  const std::string_view light = next_word(&rest);
  if (light.empty()) throw line_error{"'set' needs a light name and a colour"};
  if (!light_from_name(light, &s.light)) {
    throw line_error{"unknown light " + quoted(light) + " (lights: " + light_list() + ")"};
  }
  const std::string_view color = next_word(&rest);
  if (color.empty()) throw line_error{"'set " + std::string(light) + "' needs a colour 0xAARRGGBB"};
  s.color = parse_color(color);
  const std::string_view flash = next_word(&rest);
  if (!flash.empty()) s.flash_mode = parse_flash_mode(flash);
  const std::string_view extra = next_word(&rest);
  if (!extra.empty()) throw line_error{"unexpected " + quoted(extra) + " after the flash mode"};
  return s;
}

step parse_status(std::string_view rest) {
  step s;
  s.what = step::kind::status;
  // Blanks are trimmed at both ends only, so a text such as "Not charging" keeps its inner space.
  const std::string_view text = trim(rest);
  if (text.empty()) throw line_error{"'status' needs a text such as Charging or Full"};
  // 63 bytes plus the added line feed make the 64 the bench holds.
  if (text.size() > max_status_text) {
    throw line_error{"status text is " + std::to_string(text.size()) + " bytes, at most " +
                     std::to_string(max_status_text) + " fit"};
  }
  // The power-supply class ends its text with a line feed; so do we.
  s.status = std::string(text) + "\n";
  return s;
}

std::string seconds_text(int64_t ms) {
  std::string out = std::to_string(ms / 1000);
  // Trailing zeros of the milliseconds are dropped: 2500 gives "2.5", 3000 gives "3", 125 gives
  // "0.125".
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

}  // namespace

std::string parse_error::message() const {
  if (line <= 0) return source + ": " + reason;
  return source + ":" + std::to_string(line) + ": " + reason;
}

parse_result parse_scenario(std::string_view text, const std::string& source) {
  parse_result result;
  scenario sc;
  sc.source = source;
  int line_no = 0;
  int end_line = 0;
  int64_t end_ms = -1;
  int64_t last_ms = 0;
  int last_line = 0;
  // A last line without a line feed is still read, since npos empties the remaining text after it.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    // A "#" anywhere starts a comment, even inside a status text.
    line = line.substr(0, line.find('#'));
    std::string_view rest = line;
    const std::string_view time_word = next_word(&rest);
    // Blank and comment-only lines are skipped but still counted, so errors name the file's real
    // lines.
    if (time_word.empty()) continue;
    try {
      // Any non-blank line after "end" is an error, even a well-formed one.
      if (end_line != 0) {
        throw line_error{"nothing may follow 'end' (line " + std::to_string(end_line) + ")"};
      }
      const int64_t at = parse_time(time_word);
      // Equal times are allowed; steps at the same time keep their order in the file.
      if (at < last_ms) {
        throw line_error{"time " + clipped(time_word) + " is earlier than " +
                         seconds_text(last_ms) + " on line " + std::to_string(last_line) +
                         ": times must not go back"};
      }
      const std::string_view keyword = next_word(&rest);
      if (keyword == "set") {
        sc.steps.push_back(parse_set(rest));
      } else if (keyword == "status") {
        sc.steps.push_back(parse_status(rest));
      } else if (keyword == "end") {
        const std::string_view extra = next_word(&rest);
        if (!extra.empty()) throw line_error{"unexpected " + quoted(extra) + " after 'end'"};
        end_line = line_no;
        end_ms = at;
      } else if (keyword.empty()) {
        throw line_error{"a time needs a keyword after it: set, status or end"};
      } else {
        light_id unused;
        std::string reason = "unknown keyword " + quoted(keyword) + " (keywords: set, status, end)";
        if (light_from_name(keyword, &unused)) {
          reason += "; write 'set " + std::string(keyword) + " 0xAARRGGBB'";
        }
        throw line_error{reason};
      }
      // "end" pushes no step, so the step before it must not take its time and line.
      if (end_line == 0) {
        sc.steps.back().at_ms = at;
        sc.steps.back().line = line_no;
      }
      last_ms = at;
      last_line = line_no;
    } catch (const line_error& e) {
      result.error = parse_error{source, line_no, e.reason};
      return result;
    }
  }
  // A file holding only "end" or only comments is refused too.
  if (sc.steps.empty()) {
    result.error = parse_error{source, 0, "nothing to play: no 'set' or 'status' line"};
    return result;
  }
  // Without "end" the run lasts 3 s past the last step, capped at the limit: a last step at 10 s
  // gives 13000 ms, one at 3599 s gives 3600000.
  sc.length_ms = end_ms >= 0 ? end_ms : std::min(last_ms + default_tail_ms, max_scenario_ms);
  result.value = std::move(sc);
  return result;
}

parse_result load_scenario(const std::string& path) {
  parse_result refused;
  const auto refuse = [&](const std::string& reason) {
    refused.error = parse_error{path, 0, reason};
    return refused;
  };
  const std::string limit = std::to_string(max_scenario_bytes);
  const std::string too_large = "a scenario file may have at most " + limit + " bytes (1 MiB)";
  // O_CLOEXEC keeps the descriptor out of programs this process starts, such as the converter.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(std::string("cannot read the file: ") + std::strerror(errno));
  struct stat st {};
  // A regular file states its size, so an oversized one is refused unread; when fstat fails, the
  // read loop below still caps the text.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_scenario_bytes) {
    close(fd);
    return refuse("the file is " + std::to_string(st.st_size) + " bytes; " + too_large);
  }
  // Pipes and devices tell no size: read one byte past the limit at most.
  std::string text;
  char buf[4096];
  int err = 0;
  while (text.size() <= max_scenario_bytes) {
    // Each read asks only for what brings the total up to the limit plus one byte, so text never
    // grows past that, and reaching it proves the file too long.
    const ssize_t n = read(fd, buf, std::min(sizeof buf, max_scenario_bytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    // 0 is end of file; a read error also stops the loop, after err has kept its number.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (err != 0) return refuse(std::string("cannot read the file: ") + std::strerror(err));
  if (text.size() > max_scenario_bytes) return refuse("the file goes on past " + limit + " bytes; " + too_large);
  return parse_scenario(text, path);
}

}  // namespace lightsim
