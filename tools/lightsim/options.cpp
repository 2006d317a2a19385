/*
 * Holds lightsim's usage text and its command-line parser. parse_options fills a local options
 * value and moves it into *out only after every argument is accepted, so a failed parse leaves
 * *out as it was.
 */
#include "options.h"

#include <cstring>

#include "play_speed.h"
#include "view_text.h"

namespace lightsim {

std::string usage_text() {
  return R"(Usage: lightsim [OPTIONS] [SCENARIO]

Plays a scenario of light requests against the lights module (lights.drevin.so)
the way the platform's light service does, inside the sysfs bench: the LED
attribute files are served at their real paths in a private mount namespace.
Shows the LEDs live, then prints a summary and writes the files below. Without
SCENARIO the built-in scenario (about 25 s) plays. Runs in real time unless
--speed says otherwise. Runs as root, or as any user where the kernel allows
unprivileged user namespaces and /dev/fuse is open to everyone.

Options:
  -o, --out DIR      folder for the files not named below (default out/lightsim):
                     timeline.svg, timeline.png, journal.csv, trace.json,
                     logcat.txt
      --svg FILE     the timeline picture as SVG, for a web browser
      --png FILE     the same picture as PNG, for any image viewer (made with
                     rsvg-convert; without --png skipped when that is missing)
      --csv FILE     the ordered write journal as CSV, for a spreadsheet or a
                     script
      --trace FILE   the run as a trace (trace-event JSON) for ui.perfetto.dev:
                     a track per thread with its writes, status reads and log
                     lines, a counter per LED attribute, a track of the steps
      --logcat FILE  the module's log as `logcat -v threadtime` prints it, for
                     lnav, log parsers, or side by side with a handset's log
      --speed N|max  play N times faster than real time (1 to 20), or as fast
                     as the module lets it (max). Above 1 the module's pauses,
                     the steps, the journal and the log all run on a virtual
                     clock that moves only while every module thread sleeps,
                     paced against real time at N and unpaced at max: the
                     outputs are what x1 gives, at exact scenario times. The
                     summary shows the clock's seed, which orders wake-ups due
                     at the same time; DREVIN_CLOCK_SEED=SEED replays it
      --plain        plain lines instead of the live rows, even on a terminal
      --check        check the scenario and exit, playing nothing
      --print-default
                     print the built-in scenario (a starting point for your own)
  -h, --help         this text

Scenario format: docs/scenario-format.md; for example
  2.5  set     notifications  0xff00ff00  timed
  5.0  status  Charging
  25   end

Exit status: 0 played to the end; 1 the run failed (module not loadable,
output not writable); 2 bad scenario or command line (nothing was played);
3 the bench could not be set up (no /dev/fuse open to this user, or no user
namespace for a user other than root), or the virtual clock could not move
(its watchdog names on stderr the thread that held it still); 130
interrupted.
)";
}

bool parse_options(int argc, char** argv, options* out, std::string* error) {
  options o;
  // After "--", every argument is taken as a scenario path, even one that starts with a dash.
  bool only_files = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as the option's value and advances i past it, so "--svg --png"
    // sets svg to "--png". On the last argument it fails and names the option.
    const auto value = [&](std::string* into) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      *into = argv[++i];
      return true;
    };
    // An empty argument or a bare "-" counts as a path, not an option. A second path is an error
    // rather than a replacement for the first.
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      if (!o.scenario_path.empty()) {
        *error = "only one scenario file, got " + quoted(o.scenario_path) + " and " + quoted(arg);
        return false;
      }
      o.scenario_path = arg;
    } else if (arg == "--") {
      only_files = true;
    } else if (arg == "-o" || arg == "--out") {
      // A repeated value option overwrites the earlier value, so the last one wins.
      if (!value(&o.out_dir)) return false;
    } else if (arg == "--svg") {
      if (!value(&o.svg)) return false;
    } else if (arg == "--png") {
      if (!value(&o.png)) return false;
    } else if (arg == "--csv") {
      if (!value(&o.csv)) return false;
    } else if (arg == "--trace") {
      if (!value(&o.trace)) return false;
    } else if (arg == "--logcat") {
      if (!value(&o.logcat)) return false;
    } else if (arg == "--speed") {
      std::string n;
      if (!value(&n)) return false;
      // Only one or two decimal digits pass, so stoi cannot throw or overflow. "05" gives 5, while
      // "100", "-1" and "+3" give 0 and are rejected below.
      const bool digits = !n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos;
      const int speed = digits ? std::stoi(n) : 0;
      // "max" is tested by text, because it is not digits.
      if (n == "max") {
        o.speed = unpaced;
      } else if (speed >= 1 && speed <= max_paced_speed) {
        o.speed = speed;
      } else {
        *error = "--speed takes a whole number from 1 to " + std::to_string(max_paced_speed) +
                 " or max, not " + quoted(n);
        return false;
      }
    } else if (arg == "--plain") {
      o.plain = true;
    } else if (arg == "--check") {
      o.check_only = true;
    } else if (arg == "--print-default") {
      o.print_default = true;
    } else if (arg == "-h" || arg == "--help") {
      // Help is only noted here. The remaining arguments are still parsed, so a bad one after -h
      // still fails.
      o.help = true;
    } else {
      *error = "unknown option " + quoted(arg) + " (see lightsim --help)";
      return false;
    }
  }
  *out = std::move(o);
  return true;
}

}  // namespace lightsim
