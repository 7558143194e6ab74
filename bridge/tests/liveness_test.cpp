// When a session lets go of its hand: one release, with the last pose.
#include <gtest/gtest.h>

#include <string>

#include "session/liveness.h"

namespace bridge {
namespace {

// Drives Liveness, RateCounter and TokenBucket with made-up times in seconds, so nothing here
// waits on a real clock. The Liveness tests feed in messages from Held and Idle, closes and ticks,
// and check the Sends that comes back: a count and the states to pass on. ExpectRelease compares
// such a state with the pose Held set, so the numbers in those two helpers must stay equal. Calls
// on one object build on each other, so their order and times matter.
Message Held(bool left, float x) {
    Message m;
    m.state.left = left;
    m.state.trigger = 1.0f;
    m.state.triggerClick = true;
    m.state.grip = 1.0f;
    m.state.menu = m.state.system = m.state.stickClick = true;
    m.state.stickX = 0.5f;
    m.state.stickY = -0.5f;
    m.state.pos[0] = x;
    m.state.pos[1] = -0.2f;
    m.state.pos[2] = -0.4f;
    m.state.quat[0] = 0.0f;
    m.state.quat[1] = 0.7071f;
    m.state.quat[2] = 0.0f;
    m.state.quat[3] = 0.7071f;
    return m;
}

// Sets no pose, so a release that shows Held's pose must have kept it from an earlier message.
Message Idle(bool left) {
    Message m;
    m.idle = true;
    m.state.left = left;
    return m;
}

// A release: this hand, every button up, stick centred, the given pose.
void ExpectRelease(const Sends &s, int index, bool left, float x) {
    // A failed ASSERT leaves only this helper, not the calling test; it keeps the next line from
    // reading a state past the count.
    ASSERT_LT(index, s.count);
    const phone::State &r = s.states[index];
    EXPECT_EQ(r.left, left);
    EXPECT_EQ(r.trigger, 0.0f);
    EXPECT_FALSE(r.triggerClick);
    EXPECT_EQ(r.grip, 0.0f);
    EXPECT_FALSE(r.menu || r.system || r.stickClick);
    EXPECT_EQ(r.stickX, 0.0f);
    EXPECT_EQ(r.stickY, 0.0f);
    // Exact equality: the pose must be handed on unchanged, not recomputed or rounded.
    EXPECT_EQ(r.pos[0], x);
    EXPECT_EQ(r.pos[1], -0.2f);
    EXPECT_EQ(r.quat[1], 0.7071f);
    EXPECT_EQ(r.quat[3], 0.7071f);
}

TEST(Liveness, EachWayOfLettingGoReleasesOnce) {
    struct Case {
        const char *name;
        Sends (*end)(Liveness &, double start);
    } cases[] = {
        {"closed", [](Liveness &l, double) { return l.OnClose(); }},
        {"idle", [](Liveness &l, double t) { return l.OnMessage(Idle(false), t + 0.1); }},
        {"idle naming the other hand", [](Liveness &l, double t) { return l.OnMessage(Idle(true), t + 0.1); }},
        {"2 s of silence",
         [](Liveness &l, double t) {
             // The last message came at 100, so 101.99 gives nothing and 102.0 releases: exactly 2
             // s is already enough.
             EXPECT_EQ(l.OnTick(t + 1.99).count, 0);
             return l.OnTick(t + 2.0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Liveness l;
        const double start = 100.0;
        // An older pose with x 0.1; the release below must show 0.2, from the newer message.
        EXPECT_EQ(l.OnMessage(Held(false, 0.1f), start - 0.5).count, 1);
        const Sends first = l.OnMessage(Held(false, 0.2f), start);
        ASSERT_EQ(first.count, 1);
        EXPECT_EQ(first.states[0].trigger, 1.0f);
        const Sends released = c.end(l, start);
        ASSERT_EQ(released.count, 1);
        ExpectRelease(released, 0, false, 0.2f);
        EXPECT_FALSE(l.Live());
        // Nothing more until the session sends again.
        EXPECT_EQ(l.OnClose().count, 0);
        EXPECT_EQ(l.OnTick(start + 10).count, 0);
        EXPECT_EQ(l.OnMessage(Idle(false), start + 11).count, 0);
        // Then it is live again, and lets go again.
        EXPECT_EQ(l.OnMessage(Held(false, 0.3f), start + 12).count, 1);
        // Exactly 2 s after the message at 112, and with its x of 0.3, not the 0.2 released
        // before.
        ExpectRelease(l.OnTick(start + 14), 0, false, 0.3f);
    }
}

TEST(Liveness, SwitchingHandsReleasesTheOldHandFirst) {
    Liveness l;
    l.OnMessage(Held(false, 0.2f), 1.0);
    const Sends s = l.OnMessage(Held(true, -0.2f), 1.1);
    ASSERT_EQ(s.count, 2);
    ExpectRelease(s, 0, false, 0.2f);
    EXPECT_TRUE(s.states[1].left);
    EXPECT_EQ(s.states[1].trigger, 1.0f);
    // Closing now releases the left hand, so the switch also replaced the remembered hand and
    // pose.
    ExpectRelease(l.OnClose(), 0, true, -0.2f);
}

TEST(Liveness, ASessionThatNeverSentReleasesNothing) {
    Liveness l;
    EXPECT_EQ(l.OnClose().count, 0);
    // Would release if an unset last time counted as a message at 0.
    EXPECT_EQ(l.OnTick(1e6).count, 0);
    EXPECT_EQ(l.OnMessage(Idle(true), 1.0).count, 0);
}

TEST(RateCounter, CountsTheLastWholeSecond) {
    RateCounter r;
    for (int i = 0; i < 120; ++i)
        r.Add(10.0 + i / 120.0);
    EXPECT_EQ(r.PerSecond(10.99), 0);  // the first second is not over yet
    // The finished second from 10 to 11 counts whole; looking back 1 s from 11.5 would find only
    // about 60.
    EXPECT_EQ(r.PerSecond(11.5), 120);
    EXPECT_EQ(r.PerSecond(12.5), 0);  // a second without any
    r.Add(12.6);
    EXPECT_EQ(r.PerSecond(13.0), 1);
    EXPECT_EQ(r.PerSecond(20.0), 0);
}

// Messages passed by a bucket of 300 a second (burst 300) for each way of sending.
TEST(TokenBucket, PassesAPhoneAndCapsAFlood) {
    struct Case {
        const char *name;
        double perSecond;  // evenly spaced
        double seconds;
        int passed;
    } cases[] = {
        {"phone at 250/s passes whole", 250, 4, 1000},
        {"at the rate passes whole", 300, 2, 600},
        {"flood of 10,000/s: the burst, then the rate", 10000, 2, 300 + 600},
        {"one second's burst at once passes", 1e9, 300e-9, 300},
    };
    for (const Case &c : cases) {
        TokenBucket bucket;
        // Adding 0.5 rounds to the nearest count, as a product just under 300 would be cut to 299.
        const int count = static_cast<int>(c.perSecond * c.seconds + 0.5);
        int passed = 0;
        for (int i = 0; i < count; ++i)
            passed += bucket.Take(100.0 + i / c.perSecond);
        EXPECT_NEAR(passed, c.passed, 2) << c.name;
    }
    TokenBucket bucket;
    // No time passes between these calls, so no tokens come back: the first 300 empty the bucket.
    for (int i = 0; i < 400; ++i)
        bucket.Take(5.0);
    EXPECT_FALSE(bucket.Take(5.0));
    EXPECT_FALSE(bucket.Take(4.0));  // a clock going back gives nothing
    EXPECT_TRUE(bucket.Take(5.01));  // 3 tokens back after 10 ms
}

}  // namespace
}  // namespace bridge
