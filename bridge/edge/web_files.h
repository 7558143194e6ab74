// The page's files, embedded at build time (see bridge/CMakeLists.txt).
#pragma once

#include <cstddef>

namespace bridge {

struct WebFile {
    const char *path;  // "/index.html"
    const char *type;  // Content-Type
    const unsigned char *data;
    size_t size;
};

// The phone's page.
extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;
// The PC page (served on loopback only).
extern const WebFile kPcFiles[];
extern const size_t kPcFileCount;

}  // namespace bridge
