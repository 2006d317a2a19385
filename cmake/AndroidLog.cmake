# The platform's log library as Debian packages it for Linux: the headers under
# /usr/include/android and the library in a private folder, found at run time
# through the rpath that CMake records for a library outside the system folders.
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android NO_DEFAULT_PATH)
find_library(ANDROID_LOG_LIBRARY log
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
  NO_DEFAULT_PATH)
if(NOT ANDROID_LOG_INCLUDE_DIR OR NOT ANDROID_LOG_LIBRARY)
  message(FATAL_ERROR "Android log library not found: install android-liblog-dev (scripts/setup.sh)")
endif()
get_filename_component(ANDROID_LOG_LIBDIR ${ANDROID_LOG_LIBRARY} DIRECTORY)
add_library(android_log SHARED IMPORTED GLOBAL)
set_target_properties(android_log PROPERTIES
  IMPORTED_LOCATION ${ANDROID_LOG_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_LOG_INCLUDE_DIR})
# Binaries that link it carry the folder in their run path, so that they start
# without LD_LIBRARY_PATH.
set(CMAKE_BUILD_RPATH ${ANDROID_LOG_LIBDIR})
