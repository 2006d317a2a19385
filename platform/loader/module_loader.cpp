/*
 * Loads a hardware module library for a module id and a board. It builds "<id>.<board>.so" and
 * walks the colon-separated search path, taking the first folder where the file is readable. It
 * then maps the file with immediate binding, looks up the HMI descriptor, and checks its tag and
 * id, closing the handle on any failed check. The two-argument overload searches
 * default_search_path(). On success the handle is written into the descriptor and is never closed
 * here.
 */
#include "module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef DREVIN_DEFAULT_MODULE_DIR
#define DREVIN_DEFAULT_MODULE_DIR "."
#endif

namespace platform {

const char* load_error_name(load_error error) {
  switch (error) {
    case load_error::none: return "none";
    case load_error::not_found: return "not found";
    case load_error::not_loadable: return "not loadable";
    case load_error::symbol_missing: return "descriptor symbol missing";
    case load_error::wrong_tag: return "wrong descriptor tag";
    case load_error::wrong_id: return "wrong module id";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to load_error.
  return "unknown";
}

std::string default_search_path() {
  const char* env = std::getenv("DREVIN_HW_MODULE_PATH");
  // An empty variable counts as unset, so the build's default folder is used.
  if (env != nullptr && env[0] != '\0') return env;
  return DREVIN_DEFAULT_MODULE_DIR;
}

load_result load_hw_module(const char* id, const char* board) {
  return load_hw_module(id, board, default_search_path());
}

load_result load_hw_module(const char* id, const char* board, const std::string& search_path) {
  // A default load_result already carries not_found and a null module, so the null-argument return
  // reports not_found.
  load_result result;
  if (id == nullptr || board == nullptr) {
    result.detail = "module id and board must be given";
    return result;
  }
  const std::string file_name = std::string(id) + "." + board + ".so";

  // First folder of the path that holds the file wins, as on the platform.
  std::string found;
  size_t start = 0;
  // The `<=` lets the last segment be tried; "a::b" yields "a", "" (skipped) and "b", and an empty
  // path ends after one skipped pass.
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + file_name;
      if (access(candidate.c_str(), R_OK) == 0) {
        found = candidate;
        break;
      }
    }
    start = end + 1;
  }
  if (found.empty()) {
    result.error = load_error::not_found;
    result.detail = file_name + " not found in " + (search_path.empty() ? "(empty path)" : search_path);
    return result;
  }
  result.path = found;

  // Clears any earlier error, so the text read after a failed dlopen is this call's own.
  dlerror();
  void* handle = dlopen(found.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* why = dlerror();
    result.error = load_error::not_loadable;
    result.detail = found + ": " + (why != nullptr ? why : "dlopen failed");
    return result;
  }

  dlerror();
  auto* hmi = static_cast<hw_module_t*>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
  if (hmi == nullptr) {
    result.error = load_error::symbol_missing;
    result.detail = found + ": no symbol " HAL_MODULE_INFO_SYM_AS_STR;
    dlclose(handle);
    return result;
  }
  if (hmi->tag != HARDWARE_MODULE_TAG) {
    result.error = load_error::wrong_tag;
    char buf[64];
    std::snprintf(buf, sizeof buf, "tag 0x%08X, expected 0x%08X", hmi->tag, HARDWARE_MODULE_TAG);
    result.detail = found + ": " + buf;
    dlclose(handle);
    return result;
  }
  if (hmi->id == nullptr || std::strcmp(hmi->id, id) != 0) {
    result.error = load_error::wrong_id;
    result.detail = found + ": id \"" + (hmi->id != nullptr ? hmi->id : "(null)") +
                    "\", expected \"" + id + "\"";
    dlclose(handle);
    return result;
  }
  // Kept mapped for good: the platform never unloads a hardware module. Like
  // the platform's loader, record the handle in the descriptor.
  hmi->dso = handle;
  result.module = hmi;
  result.error = load_error::none;
  return result;
}

}  // namespace platform
