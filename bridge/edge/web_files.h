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

extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

}  // namespace bridge
