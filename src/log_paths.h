// Where the driver writes its debug log. The tools and tests that read the
// log look in the same places, so the names live here only.
#pragma once

#define ZOLVIK_LOG_FILE_NAME "zolvik_debug.log"

namespace log_paths {

// Tried first: a place only an administrator can create the file in.
#if defined(_WIN32)
constexpr const char kSystem[] = "C:\\" ZOLVIK_LOG_FILE_NAME;
#else
constexpr const char kSystem[] = "/" ZOLVIK_LOG_FILE_NAME;
#endif
// Then the runtime's working directory.
constexpr const char kLocal[] = ZOLVIK_LOG_FILE_NAME;

}  // namespace log_paths
