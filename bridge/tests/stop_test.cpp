// Ending the bridge: a closing Windows console ends the process as soon as
// its handler returns, so the handler must wait until the release datagrams
// are out. The same waiting runs on every platform; Windows' own events are
// raised where the system lets a test raise them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

TEST(Stop, AClosingConsoleWaitsUntilTheProgramHasStopped) {
    std::atomic<bool> released{false};
    std::atomic<bool> returned{false};
    bool inTime = false;
    // The handler's thread, as the system starts it for a closing window.
    std::thread handler([&] {
        inTime = net::RequestStopAndWait(10000);
        EXPECT_TRUE(released.load()) << "returned before the program had released the hands";
        returned = true;
    });
    // The program's main loop: sees the request, stops, says so.
    for (int i = 0; i < 200 && !net::StopRequested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(net::StopRequested());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    released = true;
    net::StopDone();
    handler.join();
    EXPECT_TRUE(inTime);
}

#if defined(_WIN32)
TEST(Stop, CtrlBreakRequestsAStop) {
    net::InstallStopHandler();
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
        GTEST_SKIP() << "no console to raise Ctrl-Break on (error " << GetLastError() << ")";
    for (int i = 0; i < 200 && !net::StopRequested(); ++i)
        Sleep(10);
    EXPECT_TRUE(net::StopRequested());
}
#endif

}  // namespace
