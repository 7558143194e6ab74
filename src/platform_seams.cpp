// The tick counter and the log location, with the seams tests use to drive them.
#include <atomic>

#include "log_paths.h"
#include "platform.h"

namespace platform {

namespace {

std::atomic<uint32_t (*)()> g_tickSource{nullptr};
std::atomic<const char *> g_firstLogPath{nullptr};

}  // namespace

uint32_t TickCount() {
    if (uint32_t(*source)() = g_tickSource.load(std::memory_order_acquire))
        return source();
    return SystemTickCount();
}

const char *FirstLogPath() {
    if (const char *path = g_firstLogPath.load(std::memory_order_acquire))
        return path;
    return log_paths::kSystem;
}

void SetTickSourceForTesting(uint32_t (*source)()) { g_tickSource.store(source, std::memory_order_release); }
void SetFirstLogPathForTesting(const char *path) { g_firstLogPath.store(path, std::memory_order_release); }

}  // namespace platform
