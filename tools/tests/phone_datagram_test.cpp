// What zolvik-phone writes, read back by the driver's own decoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "phone_datagram.h"
#include "phone_packet.h"

#if defined(_WIN32)
// The Windows C runtime has these functions under underscored names; the macros let RunPhone use
// one spelling.
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#endif

namespace {

// Runs zolvik-phone with the arguments; its standard output, and its exit code in *code.
std::string RunPhone(const std::string &args, int *code) {
    // The shell splits the arguments at spaces, so one string can carry several options. The
    // tool's error output is discarded.
    const std::string command = std::string(ZOLVIK_PHONE_TOOL) + " " + args + " 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        *code = -1;
        return std::string();
    }
    std::string out;
    char buffer[4096];
    size_t n;
    // Reads to the end before pclose, so a tool with much output is not cut off while still
    // writing.
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    // On POSIX this is a wait status, not the exit code. A tool ended by a signal gives -1, the
    // same as a failed popen, so 0 means a normal, successful exit.
    const int status = pclose(p);
#if defined(_WIN32)
    *code = status;
#else
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return out;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so sizes can be compared with the
// number of datagrams printed.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The decoder's reading of a datagram without any members.
PhonePacket Defaults() { return DecodePhonePacket("{}"); }

// Compares floats exactly: the printed decimal text has to lead the decoder to the very same
// float.
void ExpectSame(const PhonePacket &got, const PhonePacket &want) {
    EXPECT_EQ(got.leftHand, want.leftHand);
    EXPECT_EQ(got.trigger, want.trigger);
    EXPECT_EQ(got.triggerClick, want.triggerClick);
    EXPECT_EQ(got.grip, want.grip);
    EXPECT_EQ(got.menu, want.menu);
    EXPECT_EQ(got.system, want.system);
    EXPECT_EQ(got.stickX, want.stickX);
    EXPECT_EQ(got.stickY, want.stickY);
    EXPECT_EQ(got.stickClick, want.stickClick);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
    EXPECT_EQ(got.rotation.w, want.rotation.w);
    EXPECT_EQ(got.rotation.x, want.rotation.x);
    EXPECT_EQ(got.rotation.y, want.rotation.y);
    EXPECT_EQ(got.rotation.z, want.rotation.z);
}

// Takes w last, in the order of the --quat option, while the struct is filled by name.
vr::HmdQuaternion_t Quat(double x, double y, double z, double w) {
    vr::HmdQuaternion_t q;
    q.w = w, q.x = x, q.y = y, q.z = z;
    return q;
}

// expect edits a copy of the decoder's defaults, so a case lists just what its options change, and
// the members it leaves alone are checked against the defaults.
struct RoundTripCase {
    const char *args;
    std::function<void(PhonePacket &)> expect;  // changes to the defaults
};

TEST(PhoneDatagram, PrintedDatagramsDecodeToTheGivenValues) {
    const std::vector<RoundTripCase> cases = {
        {"", [](PhonePacket &) {}},
        {"--hand left --trigger 0.8 --grip 0.1 --pos 0.1,0.0,-0.3 --quat 0,0,0,1",
         [](PhonePacket &p) {
             // The rotation is not set, because 0,0,0,1 is expected to decode to the default one.
             p.leftHand = true, p.trigger = 0.8f, p.grip = 0.1f;
             p.x = 0.1f, p.y = 0.0f, p.z = -0.3f;
         }},
        {"--hand right --trigger 0.25 --trigger-click --grip 0.9 --menu --system --stick -0.5,0.75 --stick-click "
         "--pos -0.2,1.5,0.4 --quat 0.5,-0.5,0.5,0.5",
         [](PhonePacket &p) {
             p.trigger = 0.25f, p.triggerClick = true, p.grip = 0.9f, p.menu = true, p.system = true;
             p.stickX = -0.5f, p.stickY = 0.75f, p.stickClick = true;
             p.x = -0.2f, p.y = 1.5f, p.z = 0.4f;
             p.rotation = Quat(0.5, -0.5, 0.5, 0.5);
         }},
        // Integers, exponents, tiny and huge numbers, negative zero.
        {"--trigger 1 --grip 1e-7 --stick -0,-1 --pos -1e10,3.4e38,1.5e-30 --quat 0,1,0,0",
         [](PhonePacket &p) {
             // 3.4e38 lies just below the largest float, about 3.4028e38, so it must come through
             // without becoming infinite.
             p.trigger = 1.0f, p.grip = 1e-7f, p.stickX = -0.0f, p.stickY = -1.0f;
             p.x = -1e10f, p.y = 3.4e38f, p.z = 1.5e-30f;
             p.rotation = Quat(0, 1, 0, 0);
         }},
        {"--grip 0.123456789 --pos 0.333333333,2,-0.000001",
         [](PhonePacket &p) {
             // More digits than a float holds: the literal rounds to the nearest float, and the
             // tool's text has to reach that one.
             p.grip = 0.123456789f;
             p.x = 0.333333333f, p.y = 2.0f, p.z = -0.000001f;
         }},
        {"--hand left --euler 10,20,30",
         [](PhonePacket &p) {
             p.leftHand = true;
             // The expected rotation comes from the decoder itself, so this case checks that the
             // angles arrive, not how they are converted.
             p.rotation = DecodePhonePacket("{\"rot\":[10,20,30]}").rotation;
         }},
    };
    for (const RoundTripCase &c : cases) {
        SCOPED_TRACE(c.args);
        int code = 0;
        const std::vector<std::string> lines = Lines(RunPhone(std::string("--print ") + c.args, &code));
        // These two stop the test on failure, since lines[0] below needs a line to exist.
        ASSERT_EQ(code, 0);
        ASSERT_EQ(lines.size(), 1u);
        PhonePacket want = Defaults();
        c.expect(want);
        ExpectSame(DecodePhonePacket(lines[0].c_str()), want);
        // And it is the flat JSON object the phone sends.
        const nlohmann::json j = nlohmann::json::parse(lines[0]);
        EXPECT_TRUE(j.is_object());
        EXPECT_EQ(j.at("hand"), want.leftHand ? "left" : "right");
    }
}

TEST(PhoneDatagram, WrittenAsThePhoneWritesIt) {
    int code = 0;
    // Pins the text itself, including the order of members and the short form of numbers: 0.0 is
    // written as 0.
    EXPECT_EQ(RunPhone("--print --hand left --trigger 0.8 --grip 0.1 --pos 0.1,0.0,-0.3 --quat 0,0,0,1", &code),
              "{\"hand\":\"left\",\"trigger\":0.8,\"triggerClick\":false,\"grip\":0.1,\"menu\":false,"
              "\"system\":false,\"stickX\":0,\"stickY\":0,\"stickClick\":false,\"pos\":[0.1,0,-0.3],"
              "\"quat\":[0,0,0,1]}\n");
    EXPECT_EQ(code, 0);
    phone::State s;
    // Selects "rot" in place of "quat". The other members keep the defaults of a new State, among
    // them the right hand and a position of 0,0,-0.4.
    s.euler = true;
    s.angles[0] = 10, s.angles[1] = -20.5f, s.angles[2] = 30;
    EXPECT_EQ(phone::BuildDatagram(s),
              "{\"hand\":\"right\",\"trigger\":0,\"triggerClick\":false,\"grip\":0,\"menu\":false,"
              "\"system\":false,\"stickX\":0,\"stickY\":0,\"stickClick\":false,\"pos\":[0,0,-0.4],"
              "\"rot\":[10,-20.5,30]}");
}

TEST(PhoneDatagram, EulerAnglesReadBackFromTheDecodedRotation) {
    // One rotation has several Euler triples, so a case must use the one the function returns. In
    // these the first angle stays within 90 degrees of zero, while the others go beyond that.
    const double cases[][3] = {{10, 20, 30}, {0, 0, 0}, {-45, 60, 170}, {80, -30, -120}, {-5, -175, 95}};
    for (const auto &a : cases) {
        char datagram[128];
        std::snprintf(datagram, sizeof(datagram), "{\"rot\":[%g,%g,%g]}", a[0], a[1], a[2]);
        SCOPED_TRACE(datagram);
        const vr::HmdQuaternion_t q = DecodePhonePacket(datagram).rotation;
        double back[3];
        phone::EulerDegreesFromQuaternion(q.w, q.x, q.y, q.z, back);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], a[i], 1e-3);
    }
    // Starts at 1 so that a 0 afterwards shows the function wrote it. A quaternion of zeros
    // describes no rotation.
    double zero[3] = {1, 1, 1};
    phone::EulerDegreesFromQuaternion(0, 0, 0, 0, zero);
    EXPECT_EQ(zero[0], 0.0);
}

TEST(PhoneDatagram, DemoMovesBothHandsAndPressesSystemOnceInTheMiddle) {
    int code = 0;
    const std::vector<std::string> lines = Lines(RunPhone("--demo --duration 2 --rate 50 --print", &code));
    ASSERT_EQ(code, 0);
    // 2 s at 50 a second are 100 ticks, with one line for each hand.
    ASSERT_EQ(lines.size(), 200u);
    int systemLines[2] = {0, 0};
    // -1 stands for no press seen yet, as 0 is a valid tick.
    long firstSystem[2] = {-1, -1}, lastSystem[2] = {-1, -1};
    // Start at the opposite ends of the range, so the first trigger value can move both.
    float minTrigger = 1, maxTrigger = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const size_t tab = lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos);
        // A line is a time in milliseconds, a tab and the datagram; strtol stops at the tab.
        const long ts = std::strtol(lines[i].c_str(), nullptr, 10);
        EXPECT_EQ(ts, static_cast<long>(i / 2) * 20);
        const PhonePacket p = DecodePhonePacket(lines[i].c_str() + tab + 1);
        const int hand = static_cast<int>(i % 2);  // right first, then left
        EXPECT_EQ(p.leftHand, hand == 1);
        EXPECT_GE(p.y, 0.5f);  // high enough that the driver takes it as it is
        // The hand stays within 0.1 of a centre at x 0.2 or -0.2 and y 1.1; the extra 0.0001
        // allows for float rounding.
        EXPECT_LE(std::hypot(p.x - (hand ? -0.2f : 0.2f), p.y - 1.1f), 0.1001f);
        EXPECT_NEAR(p.z, -0.4f, 0.05f);
        EXPECT_NEAR(std::hypot(p.stickX, p.stickY), 0.8f, 1e-4f);
        EXPECT_GE(p.trigger, 0.0f);
        EXPECT_LE(p.trigger, 1.0f);
        minTrigger = std::fmin(minTrigger, p.trigger);
        maxTrigger = std::fmax(maxTrigger, p.trigger);
        if (p.system) {
            if (firstSystem[hand] < 0)
                firstSystem[hand] = static_cast<long>(i / 2);
            // A pressed tick must be the first or directly follow the last pressed one; a gap
            // would mean a second press.
            EXPECT_TRUE(lastSystem[hand] < 0 || lastSystem[hand] == static_cast<long>(i / 2) - 1) << "one press";
            lastSystem[hand] = static_cast<long>(i / 2);
            ++systemLines[hand];
        }
    }
    EXPECT_LT(minTrigger, 0.05f);
    EXPECT_GT(maxTrigger, 0.5f);
    for (int hand = 0; hand < 2; ++hand) {
        // At 20 ms a tick, 3 to 10 ticks make a press of about 60 to 200 ms.
        EXPECT_GE(systemLines[hand], 3);
        EXPECT_LE(systemLines[hand], 10);
        EXPECT_EQ(firstSystem[hand], 50);  // 1 s into 2 s
    }
}

}  // namespace
