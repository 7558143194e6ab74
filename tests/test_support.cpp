/*
 * Gives in-process driver tests their scratch folders, readable event lists and per-test setup.
 * Recorded input events become "path=value" strings in the order they came, so a test can compare
 * a whole list, such as the resting one, with a single equality check. The fixture code brackets
 * each test: fake clock and driver context go in first and come out again in reverse order.
 */
#include "test_support.h"

#include "log_paths.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#if defined(_WIN32)
#include <direct.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace testing_support {

std::string MakeTempDir() {
    // The process id keeps concurrent test programs apart, and this counter keeps folders apart
    // within one process.
    static std::atomic<int> counter{0};
    const char *base = std::getenv("TEST_TMPDIR");
    std::string root = base ? base : "zolvik_test_tmp";
#if defined(_WIN32)
    _mkdir(root.c_str());
    std::string dir = root + "/t" + std::to_string(_getpid()) + "_" + std::to_string(counter++);
    _mkdir(dir.c_str());
#else
    ::mkdir(root.c_str(), 0700);
    std::string dir = root + "/t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    ::mkdir(dir.c_str(), 0700);
#endif
    // A process id can come round again and mkdir leaves an existing folder as it is, so a log
    // from an earlier run is removed here.
    std::remove((dir + "/" + log_paths::kLocal).c_str());
    return dir;
}

std::vector<std::string> DescribeUpdates(const simhost::SimHost &host, const std::vector<simhost::Event> &events) {
    std::vector<std::string> out;
    for (const simhost::Event &e : events) {
        if (e.kind == simhost::Event::kBooleanUpdated) {
            out.push_back(host.PathOf(e.handle) + "=" + (e.boolValue ? "true" : "false"));
        } else if (e.kind == simhost::Event::kScalarUpdated) {
            char value[64];
            // Nine significant digits tell any two floats apart, so 0.1f prints as 0.100000001
            // rather than 0.1.
            std::snprintf(value, sizeof(value), "%.9g", static_cast<double>(e.scalarValue));
            out.push_back(host.PathOf(e.handle) + "=" + value);
        }
    }
    return out;
}

std::vector<std::string> DescribeUpdates(const simhost::SimHost &host) { return DescribeUpdates(host, host.Events()); }

std::vector<std::string> RestingStickUpdates() {
    return {
        "/input/trigger/value=1",
        "/input/trigger/click=true",
        "/input/grip/value=0.100000001",
        "/input/grip/click=false",
        "/input/application_menu/click=false",
        "/input/trackpad/x=0",
        "/input/trackpad/y=0",
        "/input/trackpad/click=false",
        "/input/trackpad/touch=false",
        "/input/joystick/x=0",
        "/input/joystick/y=0",
        "/input/joystick/click=false",
        "/input/joystick/touch=false",
    };
}

void HostTest::SetUp() {
    FakeClock::Install(100000);
    vr::InitServerDriverContext(host.Context());
    // Last, so that events recorded during context setup don't show up in the test's own list.
    host.ClearEvents();
}

void HostTest::TearDown() {
    vr::CleanupDriverContext();
    FakeClock::Uninstall();
}

}  // namespace testing_support
