// Shared test fixtures: a controllable clock, a captured debug log, and a
// simulated host with the driver context pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "log_paths.h"
#include "platform.h"
#include "sim_host.h"

namespace testing_support {

// The driver's tick counter, moved by hand.
struct FakeClock {
    static std::atomic<uint32_t> &Now() {
        static std::atomic<uint32_t> now{1000};
        return now;
    }
    static uint32_t Read() { return Now().load(); }
    static void Install(uint32_t start) {
        Now().store(start);
        platform::SetTickSourceForTesting(&FakeClock::Read);
    }
    static void Uninstall() { platform::SetTickSourceForTesting(nullptr); }
    static void Set(uint32_t t) { Now().store(t); }
    static void Advance(uint32_t ms) { Now().fetch_add(ms); }
};

// A fresh folder under the build tree (or the temporary folder).
std::string MakeTempDir();

inline std::vector<std::string> ReadLines(const std::string &path, size_t fromByte = 0) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return lines;
    in.seekg(static_cast<std::streamoff>(fromByte));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')  // text mode on Windows
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

inline size_t FileSize(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

// Points the driver's first log location at a file of the test's own.
class LogCapture {
public:
    LogCapture() : m_dir(MakeTempDir()), m_path(m_dir + "/" + log_paths::kLocal) {
        platform::SetFirstLogPathForTesting(m_path.c_str());
    }
    ~LogCapture() { platform::SetFirstLogPathForTesting(nullptr); }
    std::vector<std::string> Lines() const { return ReadLines(m_path); }
    const std::string &Dir() const { return m_dir; }
    const std::string &Path() const { return m_path; }

private:
    std::string m_dir;
    std::string m_path;
};

// "path=value" for each input update, in order; values as the host got them.
std::vector<std::string> DescribeUpdates(const simhost::SimHost &host, const std::vector<simhost::Event> &events);
std::vector<std::string> DescribeUpdates(const simhost::SimHost &host);

// The thirteen values one packet sends with trigger 0.8, grip 0.1 and all
// else at rest, in the order they are sent.
std::vector<std::string> RestingStickUpdates();

// A host with the driver-side context pointed at it, the clock faked and
// the log captured; for tests that drive controllers and providers in-process.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    simhost::SimHost host;
    LogCapture log;
};

}  // namespace testing_support
