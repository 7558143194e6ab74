/*
 * Feeds text payloads to DecodePhonePacket and compares every field of the packet it returns. Each
 * table row starts from the packet expected when nothing is recognised and changes only the fields
 * its payload should set, so a field set by mistake fails as well. Expected rotations from angles
 * are recomputed here in float and compared exactly, and some are also checked against ideal
 * values. A separate test repeats a decode while the process uses a decimal comma.
 */
#include "phone_packet.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const double kHalfRoot2 = 0.70710678118654752;

// The packet expected when the text sets nothing: zeros and false, apart from z at -0.4 and the
// identity rotation, whose w is 1.
PhonePacket Defaults() {
    PhonePacket p{};
    p.z = -0.4f;
    p.rotation.w = 1.0;
    return p;
}

// Takes w first, while the "quat" list in a payload ends with w: [0.5, -0.5, 0.25, 0.75] is
// expected as Quat(0.75, 0.5, -0.5, 0.25).
vr::HmdQuaternion_t Quat(double w, double x, double y, double z) {
    vr::HmdQuaternion_t q;
    q.w = w;
    q.x = x;
    q.y = y;
    q.z = z;
    return q;
}

// Recomputed here in float, step by step, so the decoder's result can be
// held to the bit rather than to a tolerance.
vr::HmdQuaternion_t EulerInFloat(float a0, float a1, float a2) {
    // Through volatile, or clang folds sinf/cosf of constant angles at build
    // time with its own routines, one bit away from the C library's.
    volatile float angle[3] = {a0, a1, a2};
    // Quaternions use half the angle, here taken in degrees and then turned into radians: 90
    // becomes 45, then about 0.785.
    const float h0 = (0.5f * angle[0]) * 0.017453292f;
    const float h1 = (0.5f * angle[1]) * 0.017453292f;
    const float h2 = (0.5f * angle[2]) * 0.017453292f;
    const float s0 = sinf(h0), c0 = cosf(h0);
    const float s1 = sinf(h1), c1 = cosf(h1);
    const float s2 = sinf(h2), c2 = cosf(h2);
    // The second angle ends up in z and the third in y. With only a1 set, s0 and s2 are 0 and c0
    // and c2 are 1, which leaves w = c1 and z = s1.
    const float w = c0 * c1 * c2 + s0 * s1 * s2;
    const float x = s0 * c1 * c2 + c0 * s1 * s2;
    const float y = c0 * c1 * s2 - s0 * s1 * c2;
    const float z = c0 * s1 * c2 - s0 * c1 * s2;
    return Quat(w, x, y, z);
}

// Which spellings atof takes (hex, inf, nan) is the C library's business: the
// decoder must hand on exactly what it reads, narrowed to float.
float Atof(const char *number) { return static_cast<float>(std::atof(number)); }

// Ideal results for 90 degrees about one axis, where the sine and cosine of the half angle are
// both the square root of 0.5. They don't come from EulerInFloat, so they can expose a swapped
// axis or sign in its formula.
const vr::HmdQuaternion_t kQuarterTurn0 = Quat(kHalfRoot2, kHalfRoot2, 0, 0);
const vr::HmdQuaternion_t kQuarterTurn1 = Quat(kHalfRoot2, 0, 0, kHalfRoot2);
const vr::HmdQuaternion_t kQuarterTurn2 = Quat(kHalfRoot2, 0, kHalfRoot2, 0);

// Same value, sign of zero included; any NaN matches any NaN.
template <typename T>
::testing::AssertionResult Same(T actual, T expected) {
    // NaN compares unequal even to itself, so it needs its own branch. The sign bit is compared
    // because -0.0 == 0.0 holds, and a lost minus would otherwise go unnoticed.
    if (std::isnan(expected) ? std::isnan(actual)
                             : actual == expected && std::signbit(actual) == std::signbit(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(actual) << " instead of "
                                         << ::testing::PrintToString(expected);
}

// Uses only non-fatal checks, so one run reports every field that differs. The labels are there
// because a failed Same prints the two values but not the field.
void ExpectPacket(const PhonePacket &a, const PhonePacket &e) {
    EXPECT_EQ(a.leftHand, e.leftHand);
    EXPECT_TRUE(Same(a.trigger, e.trigger)) << "trigger";
    EXPECT_EQ(a.triggerClick, e.triggerClick);
    EXPECT_TRUE(Same(a.grip, e.grip)) << "grip";
    EXPECT_EQ(a.menu, e.menu);
    EXPECT_EQ(a.system, e.system);
    EXPECT_TRUE(Same(a.stickX, e.stickX)) << "stickX";
    EXPECT_TRUE(Same(a.stickY, e.stickY)) << "stickY";
    EXPECT_EQ(a.stickClick, e.stickClick);
    EXPECT_TRUE(Same(a.x, e.x)) << "x";
    EXPECT_TRUE(Same(a.y, e.y)) << "y";
    EXPECT_TRUE(Same(a.z, e.z)) << "z";
    EXPECT_TRUE(Same(a.rotation.w, e.rotation.w)) << "rotation.w";
    EXPECT_TRUE(Same(a.rotation.x, e.rotation.x)) << "rotation.x";
    EXPECT_TRUE(Same(a.rotation.y, e.rotation.y)) << "rotation.y";
    EXPECT_TRUE(Same(a.rotation.z, e.rotation.z)) << "rotation.z";
}

struct Case {
    const char *name;
    // A std::string rather than a char pointer, so that a row can carry text beyond a zero byte.
    std::string payload;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*expect)(PhonePacket &);  // what differs from Defaults()
    const vr::HmdQuaternion_t *nominal = nullptr;  // rotation's ideal value, within 1e-6
};

// The zero is appended as a single char, since appending it as part of a C string would stop in
// front of it.
std::string WithZeroInside(const char *before, const char *after) {
    std::string s(before);
    s += '\0';
    s += after;
    return s;
}

// Rows are independent of each other. An empty lambda means that the payload must leave the packet
// at its defaults.
const Case kCases[] = {
    {"nothing recognised", R"({"hand":"right","Trigger":1,"MENU":true,"position":[1,2,3]})", [](PhonePacket &) {}},
    {"empty text", "", [](PhonePacket &) {}},
    {"example datagram",
     R"({"hand":"left","trigger":0.8,"grip":0.1,"system":false,"stickX":0.0,"stickY":0.0,)"
     R"("pos":[0.1,0.0,-0.3],"quat":[0,0,0,1]})",
     [](PhonePacket &p) {
         // The payload's quat is the identity that Defaults() already holds, and its stick and
         // system values are defaults too, so none of them appear here.
         p.leftHand = true;
         p.trigger = 0.8f;
         p.grip = 0.1f;
         p.x = 0.1f;
         p.y = 0.0f;
         p.z = -0.3f;
     }},
    {"left hand needs the exact bytes", R"({"hand": "left","x":{"hand":"Left"}})", [](PhonePacket &) {}},
    {"left hand anywhere, even nested", R"({"cfg":{"hand":"left"}})", [](PhonePacket &p) { p.leftHand = true; }},
    {"number in quotes, after a space or a tab", "{\"trigger\":\"0.75\",\"grip\" : \t0.5,\"stickX\":\" -1\"}",
     [](PhonePacket &p) {
         // Neither an opening quote nor blanks around the colon or before the digits keep a number
         // from being read.
         p.trigger = 0.75f;
         p.grip = 0.5f;
         p.stickX = -1.0f;
     }},
    {"flags that press", R"({"menu":1,"system":"True","triggerClick":TRUE,"stickClick":"1"})",
     [](PhonePacket &p) {
         // Flags accept 1 or true in several letter cases, with or without quotes. They are
         // stricter about blanks than numbers are: in the next row a tab before true leaves system
         // off.
         p.menu = true;
         p.system = true;
         p.triggerClick = true;
         p.stickClick = true;
     }},
    {"flags that do not",
     "{\"menu\":\"yes\",\"system\":\ttrue,\"triggerClick\":on,\"stickClick\":", [](PhonePacket &) {}},
    {"first occurrence is a string value", R"({"label":"menu","menu":true,"what":"trigger","trigger":0.5})",
     [](PhonePacket &) {}},
    {"first occurrence is inside another member", R"({"last":{"menu":true,"grip":0.25},"menu":false,"grip":1})",
     [](PhonePacket &p) {
         // The nested menu and grip come first and win, so the later false and 1 have no effect.
         p.menu = true;
         p.grip = 0.25f;
     }},
    // The backslash sits between the name and its closing quote, so this is no match.
    {"escaped quotes hide a key", R"({"note":"\"menu\":true","menu":false})", [](PhonePacket &) {}},
    {"longer names do not feed shorter ones", R"({"triggerClick":0.9,"stickClick":1.5})",
     [](PhonePacket &p) { p.stickClick = true; }},
    {"shorter name found after the longer one", R"({"triggerClick":true,"trigger":0.5})",
     [](PhonePacket &p) {
         // The closing quote is part of the match, so "trigger" passes over "triggerClick" and
         // finds its own key. The row above also shows that 0.9 doesn't press a flag while 1.5
         // does.
         p.triggerClick = true;
         p.trigger = 0.5f;
     }},
    {"zero byte ends the text", WithZeroInside(R"({"trigger":0.5,)", R"("stickX":1,"stickY":1,"stickClick":true})"),
     [](PhonePacket &p) { p.trigger = 0.5f; }},
    {"two-number position keeps z", R"({"pos":[0.5,-0.25]})",
     [](PhonePacket &p) {
         // z stays at -0.4 because the list ends early. In the next row the space before the comma
         // ends the reading after x, so y and z both keep their defaults.
         p.x = 0.5f;
         p.y = -0.25f;
     }},
    {"position stops at the first mismatch", R"({"pos":[2 ,3,4]})", [](PhonePacket &p) { p.x = 2.0f; }},
    {"position marker needs no space", R"({"pos": [1,2,3]})", [](PhonePacket &) {}},
    {"quaternion read x,y,z,w", R"({"quat":[0.5, -0.5, 0.25, 0.75]})",
     [](PhonePacket &p) { p.rotation = Quat(0.75, 0.5, -0.5, 0.25); }},
    {"quaternion without closing bracket", R"({"quat":[0,0,0,2)",
     [](PhonePacket &p) { p.rotation = Quat(2, 0, 0, 0); }},
    {"quaternion kept unnormalised", R"({"quat":[0,0,0,2]})", [](PhonePacket &p) { p.rotation = Quat(2, 0, 0, 0); }},
    {"three-number quaternion ignores the angles", R"({"quat":[0.5,0.5,0.5],"rot":[90,0,0]})", [](PhonePacket &) {}},
    {"empty angle list", R"({"rot":[]})", [](PhonePacket &) {}},
    {"angles about the first axis", R"({"rot":[90,0,0]})", [](PhonePacket &p) { p.rotation = EulerInFloat(90, 0, 0); },
     &kQuarterTurn0},
    {"angles about the second axis", R"({"rot":[0,90,0]})", [](PhonePacket &p) { p.rotation = EulerInFloat(0, 90, 0); },
     &kQuarterTurn1},
    {"angles about the third axis", R"({"rot":[0,0,90]})", [](PhonePacket &p) { p.rotation = EulerInFloat(0, 0, 90); },
     &kQuarterTurn2},
    {"one angle, the rest zero", R"({"rot":[90]})", [](PhonePacket &p) { p.rotation = EulerInFloat(90, 0, 0); },
     &kQuarterTurn0},
    {"mixed angles", R"({"rot":[10,20,30]})", [](PhonePacket &p) { p.rotation = EulerInFloat(10, 20, 30); }},
    {"number forms", R"({"trigger":1e-3,"grip":+.5,"stickX":-0,"stickY":0x1p-2})",
     [](PhonePacket &p) {
         // Goes through double and then float, the same route as a number read by atof.
         p.trigger = static_cast<float>(1e-3);
         p.grip = 0.5f;
         p.stickX = -0.0f;
         p.stickY = Atof("0x1p-2");
     }},
    {"infinities and NaN", R"({"trigger":inf,"grip":nan,"stickX":1e300,"stickY":-1e300,"pos":[inf,nan,-INFINITY]})",
     [](PhonePacket &p) {
         // 1e300 fits in a double but not in a float, so the stick values become infinite when
         // narrowed.
         p.trigger = Atof("inf");
         p.grip = Atof("nan");
         p.stickX = kInf;
         p.stickY = -kInf;
         p.x = kInf;
         p.y = std::numeric_limits<float>::quiet_NaN();
         p.z = -kInf;
     }},
    {"nothing clamped", R"({"trigger":3.4e38,"grip":-7,"stickX":2})",
     [](PhonePacket &p) {
         // 3.4e38 lies just below the largest float and so stays finite.
         p.trigger = 3.4e38f;
         p.grip = -7.0f;
         p.stickX = 2.0f;
     }},
    {"no number reads zero, a bare exponent is dropped", R"({"trigger":true,"grip":"","stickX":1e})",
     [](PhonePacket &p) { p.stickX = 1.0f; }},
    // Halfway between 1 and the next float, nudged up: atof rounds to double
    // first and then ties to even, while %f rounds once, straight to float.
    {"keys and lists round differently", R"({"trigger":1.0000000596046448,"pos":[1.0000000596046448]})",
     [](PhonePacket &p) {
         // The double nearest to this text is exactly 1 + 2^-24, a tie that goes to the even 1.0f.
         // A single rounding sees that the text is slightly above the tie and gives about
         // 1.00000012.
         p.trigger = 1.0f;
         p.x = std::strtof("1.0000000596046448", nullptr);
     }},
};

TEST(DecodePhonePacket, Table) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so no row's changes reach the next.
        PhonePacket expected = Defaults();
        c.expect(expected);
        const PhonePacket actual = DecodePhonePacket(c.payload.c_str());
        ExpectPacket(actual, expected);
        // The exact comparison above only shows that the decoder agrees with EulerInFloat, and
        // both could share a mistake. The tolerance leaves room for float rounding against the
        // double constants.
        if (c.nominal) {
            EXPECT_NEAR(actual.rotation.w, c.nominal->w, 1e-6);
            EXPECT_NEAR(actual.rotation.x, c.nominal->x, 1e-6);
            EXPECT_NEAR(actual.rotation.y, c.nominal->y, 1e-6);
            EXPECT_NEAR(actual.rotation.z, c.nominal->z, 1e-6);
        }
    }
}

// Puts the process back on "C" however the test ends.
struct ProcessLocale {
    ~ProcessLocale() { std::setlocale(LC_ALL, "C"); }
};

TEST(DecodePhonePacket, CommaDecimalHostLocale) {
    // setlocale acts on the whole process, and both GTEST_SKIP and a failed ASSERT return early,
    // so the reset has to sit in a destructor.
    ProcessLocale restore;
    // The same German locale as glibc and as the Windows runtime name it.
    const char *const names[] = {"de_DE.UTF-8", "de-DE", "German_Germany.1252"};
    const char *set = nullptr;
    // setlocale returns null and changes nothing when a name isn't known, so the names are tried
    // until one is accepted.
    for (const char *name : names)
        if (!set)
            set = std::setlocale(LC_ALL, name);
    if (!set)
        GTEST_SKIP() << "no German locale installed";
    // Shows the locale really bites: unguarded, "0.8" reads as 0.
    ASSERT_EQ(std::atof("0.8"), 0.0);

    // Covers single keys, the position list and the angles. The fractions matter, because a whole
    // number would read the same with either decimal sign.
    const PhonePacket p =
        DecodePhonePacket(R"({"hand":"left","trigger":0.8,"grip":0.1,"pos":[0.1,0.0,-0.3],"rot":[0.5,0,0]})");
    EXPECT_EQ(p.trigger, 0.8f);
    EXPECT_EQ(p.grip, 0.1f);
    EXPECT_EQ(p.x, 0.1f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(p.z, -0.3f);
    EXPECT_TRUE(Same(p.rotation.w, EulerInFloat(0.5f, 0, 0).w));
    EXPECT_TRUE(Same(p.rotation.x, EulerInFloat(0.5f, 0, 0).x));

    // The host's choice survives the decode.
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
}

}  // namespace
