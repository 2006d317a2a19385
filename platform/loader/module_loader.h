// Host stand-in for the platform's hardware module loader.
//
// Finds "<id>.<board>.so" along a search path, maps it, looks up the
// descriptor symbol and checks its tag and id, as the platform's loader does
// for a module id and a board. Every failure is reported as a distinct error
// with a readable detail; nothing aborts.
#ifndef DREVIN_PLATFORM_MODULE_LOADER_H
#define DREVIN_PLATFORM_MODULE_LOADER_H

#include <hardware/hardware.h>

#include <string>

namespace platform {

enum class load_error {
  none,
  not_found,       // no "<id>.<board>.so" in any folder of the search path
  not_loadable,    // the file exists but the dynamic loader refused it
  symbol_missing,  // the library has no descriptor symbol
  wrong_tag,       // the descriptor's tag is not the module tag
  wrong_id,        // the descriptor names another module id
};

const char* load_error_name(load_error error);

struct load_result {
  const hw_module_t* module = nullptr;  // set only when error is none
  load_error error = load_error::not_found;
  std::string path;    // the file tried last
  std::string detail;  // human-readable reason on failure
};

// The folders searched when none is given: $DREVIN_HW_MODULE_PATH if set,
// else the build's output folder. Colon-separated.
std::string default_search_path();

// Loads module `id` for `board` ("lights", "drevin" -> lights.drevin.so).
// A loaded module stays mapped for the life of the process, as on the platform.
load_result load_hw_module(const char* id, const char* board, const std::string& search_path);
load_result load_hw_module(const char* id, const char* board);

}  // namespace platform

#endif
