// lightsim: the desk simulator for the lights module. See usage_text().
#include <hardware/lights.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "csv_journal.h"
#include "default_scenario.h"
#include "live_view.h"
#include "logcat_text.h"
#include "module_loader.h"
#include "module_log.h"
#include "module_threads.h"
#include "options.h"
#include "play_clock.h"
#include "play_speed.h"
#include "player.h"
#include "png_export.h"
#include "run_summary.h"
#include "scenario_parser.h"
#include "svg_timeline.h"
#include "sysfs_bench.h"
#include "timeline.h"
#include "trace_json.h"

namespace {

using namespace lightsim;

constexpr int exit_failed = 1;
constexpr int exit_bad_input = 2;
constexpr int exit_no_bench = 3;
constexpr int exit_interrupted = 130;

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "lightsim: %s\n", message.c_str());
  return code;
}

std::string in_dir(const std::string& dir, const std::string& chosen, const char* name) {
  if (!chosen.empty()) return chosen;
  return (std::filesystem::path(dir) / name).string();
}

// Creates the folder a file goes into; false with the reason.
bool make_parent(const std::string& file, std::string* why) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) *why = "cannot create " + parent.string() + ": " + ec.message();
  return !ec;
}

bool write_file(const std::string& path, const std::string& text, std::string* why) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) *why = "cannot write " + path + ": " + std::strerror(errno);
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  options opts;
  std::string error;
  if (!parse_options(argc, argv, &opts, &error)) return fail(exit_bad_input, error);
  if (opts.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (opts.print_default) {
    std::fwrite(default_scenario_text().data(), 1, default_scenario_text().size(), stdout);
    return 0;
  }

  // Everything about the input is settled before the bench exists.
  const parse_result parsed = opts.scenario_path.empty()
                                  ? parse_scenario(default_scenario_text(), default_scenario_name)
                                  : load_scenario(opts.scenario_path);
  if (!parsed.ok()) return fail(exit_bad_input, parsed.error.message());
  const scenario& sc = *parsed.value;
  if (opts.check_only) {
    std::printf("%s: %zu steps, %.3f s\n", sc.source.c_str(), sc.steps.size(),
                static_cast<double>(sc.length_ms) / 1000);
    return 0;
  }

  // Ctrl-C ends the play early but still writes what was recorded: the stop
  // signals stay blocked in every thread (the module's inherit the mask) and
  // the player waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  // The bench needs a single-threaded process; nothing has started a thread yet.
  std::string why;
  // Never destroyed: the module's detached threads may still write at exit.
  sandbox::bench* bench = sandbox::bench::start(&why).release();
  // The bench's sentence says what is missing here and how to get it.
  if (bench == nullptr) return fail(exit_no_bench, why);

  const std::string svg_path = in_dir(opts.out_dir, opts.svg, "timeline.svg");
  const std::string png_path = in_dir(opts.out_dir, opts.png, "timeline.png");
  const std::string csv_path = in_dir(opts.out_dir, opts.csv, "journal.csv");
  const std::string trace_path = in_dir(opts.out_dir, opts.trace, "trace.json");
  const std::string logcat_path = in_dir(opts.out_dir, opts.logcat, "logcat.txt");
  for (const std::string& p : {svg_path, png_path, csv_path, trace_path, logcat_path}) {
    if (!make_parent(p, &error)) return fail(exit_failed, error);
  }

  capture_module_log();
  const platform::load_result loaded = platform::load_hw_module("lights", "drevin");
  if (loaded.module == nullptr) {
    return fail(exit_failed, std::string("cannot load the lights module (") +
                                 platform::load_error_name(loaded.error) + "): " + loaded.detail +
                                 "; build the target lights_module or set DREVIN_HW_MODULE_PATH");
  }
  // The light service opens every light once, by name.
  light_devices devices{};
  for (light_id l : all_lights) {
    hw_device_t* dev = nullptr;
    const int rc = loaded.module->methods->open(loaded.module, light_name(l), &dev);
    if (rc != 0 || dev == nullptr) {
      return fail(exit_failed, std::string("the module refused to open \"") + light_name(l) +
                                   "\": " + std::to_string(rc));
    }
    devices[static_cast<size_t>(l)] = reinterpret_cast<light_device_t*>(dev);
  }
  if (!watch_module_threads(loaded.module, &error)) return fail(exit_failed, error);
  // Started last: from here on the module's threads sleep on it.
  const std::unique_ptr<play_clock> clock = on_virtual_clock(opts.speed)
                                                ? virtual_clock(loaded.module, *bench, opts.speed)
                                                : real_clock();

  const bool terminal = !opts.plain && isatty(STDOUT_FILENO) != 0;
  const auto view = terminal ? make_terminal_view(stdout, sc) : make_line_view(stdout, sc);
  run_record rec;
  play(sc, *bench, devices, stop, *clock, opts.speed,
       [&](const run_record& r, int64_t now) { view->update(r, now); }, &rec);
  view->finish(rec);
  // On the virtual clock the module's threads stay asleep on it until the
  // process exits, so that nothing more reaches the bench.
  for (light_device_t* dev : devices) dev->common.close(&dev->common);

  std::fputs(run_summary(sc, rec).c_str(), stdout);
  int code = rec.interrupted ? exit_interrupted : 0;
  const timeline tl = build_timeline(sc, rec);
  if (!write_file(svg_path, render_svg(tl), &error) || !write_file(csv_path, journal_csv(rec), &error) ||
      !write_file(trace_path, trace_json(sc, rec), &error) ||
      !write_file(logcat_path, logcat_text(rec), &error)) {
    return fail(exit_failed, error);
  }
  std::printf("  timeline    %s\n", svg_path.c_str());
  if (svg_to_png(svg_path, png_path, &why)) {
    std::printf("  picture     %s\n", png_path.c_str());
  } else if (!opts.png.empty()) {
    std::fflush(stdout);
    code = fail(exit_failed, "no PNG: " + why);
  } else {
    std::printf("  picture     none: %s\n", why.c_str());
  }
  std::printf("  journal     %s\n", csv_path.c_str());
  std::printf("  trace       %s (ui.perfetto.dev)\n", trace_path.c_str());
  std::printf("  logcat      %s\n", logcat_path.c_str());
  std::fflush(stdout);
  return code;
}
