// Reads the line-based scenario format (docs/scenario-format.md). Pure: no
// bench, no module, no clock; every problem is reported before anything plays.
#ifndef DREVIN_LIGHTSIM_SCENARIO_PARSER_H
#define DREVIN_LIGHTSIM_SCENARIO_PARSER_H

#include <optional>
#include <string>
#include <string_view>

#include "scenario.h"

namespace lightsim {

// Scenarios play in real time; anything longer is almost surely a typo.
constexpr int64_t max_scenario_ms = 3600 * 1000;
// Without an "end" line the run goes on this long after the last step, so
// that the module's background threads get a turn.
constexpr int64_t default_tail_ms = 3000;
// The bench holds at most 64 status bytes, the line feed included.
constexpr size_t max_status_text = 63;
// A larger file is refused before it is read whole; about 30,000 steps,
// several a second for an hour, fit.
constexpr size_t max_scenario_bytes = size_t{1} << 20;

struct parse_error {
  std::string source;
  int line = 0;  // 0: the error concerns the whole file
  std::string reason;
  // "source:line: reason", or "source: reason" without a line.
  std::string message() const;
};

struct parse_result {
  std::optional<scenario> value;
  parse_error error;  // meaningful only without a value
  bool ok() const { return value.has_value(); }
};

// `source` names the text in errors (normally the file name).
parse_result parse_scenario(std::string_view text, const std::string& source);
// Reads and parses a file; an unreadable file, or one larger than
// max_scenario_bytes, is an error like any other.
parse_result load_scenario(const std::string& path);

}  // namespace lightsim

#endif
