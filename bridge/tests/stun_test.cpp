// The ICE-lite agent's STUN: RFC 5769's sample request (a vector made by
// others), what a check must carry to be answered, and the answer.
#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "transport/stun.h"

namespace {

// RFC 5769 2.1: USERNAME "evtj:h6vY", password "VOgYmcXo6WrTqBz/QlBxDz".
const std::vector<uint8_t> kSample = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
// Keys the HMAC-SHA1 as plain characters: the parser gets it through a lookup by ufrag, the
// answer's test signs with it directly.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Stands in for the agent's table of channels: the parser asks it for a password by the local
// ufrag, and a null result becomes kUnknownUser.
class Sessions : public stun::Passwords {
public:
    // The transparent std::less<> lets find() take a string_view without building a string first.
    std::map<std::string, std::string, std::less<>> byUfrag;
    // The pointer leads into the map's own node, so it holds until that entry is erased or the map
    // goes.
    const std::string *For(std::string_view ufrag) const override {
        const auto it = byUfrag.find(ufrag);
        return it == byUfrag.end() ? nullptr : &it->second;
    }
};

// Callers that want only the verdict leave out null, and the fields land in a local that is thrown
// away.
stun::Verdict Parse(const std::vector<uint8_t> &bytes, const Sessions &sessions, stun::Binding *out = nullptr) {
    stun::Binding b;
    return stun::ParseBinding(bytes.data(), bytes.size(), sessions, out ? out : &b);
}

TEST(Stun, TheRfcSampleIsAnsweredOnlyWithItsPassword) {
    Sessions live;
    live.byUfrag["evtj"] = kPassword;
    stun::Binding b;
    ASSERT_EQ(Parse(kSample, live, &b), stun::Verdict::kOk);
    // Nine characters at bytes 64 to 72; the three 0x20 after them pad the attribute to a multiple
    // of four and must not show up here.
    EXPECT_EQ(b.username, "evtj:h6vY");
    EXPECT_EQ(b.localUfrag, "evtj");
    EXPECT_EQ(b.priority, 0x6e0001ffu);
    EXPECT_FALSE(b.useCandidate);

    Sessions wrong;
    // Differs from the real password only in the case of its last letter.
    wrong.byUfrag["evtj"] = "VOkJxbRl1RmTxUk/WvJxBT";
    EXPECT_EQ(Parse(kSample, wrong), stun::Verdict::kBadIntegrity);
    Sessions other;
    other.byUfrag["h6vY"] = kPassword;  // the sender's half names no session of ours
    EXPECT_EQ(Parse(kSample, other), stun::Verdict::kUnknownUser);
    EXPECT_EQ(Parse(kSample, Sessions()), stun::Verdict::kUnknownUser);
}

TEST(Stun, WhatIsNotAValidCheckIsNotAnswered) {
    Sessions live;
    live.byUfrag["evtj"] = kPassword;
    // Copies the sample with one byte replaced, leaving length, integrity and fingerprint as they
    // were.
    auto with = [](size_t at, uint8_t value) {
        std::vector<uint8_t> b = kSample;
        b[at] = value;
        return b;
    };
    // Drops the last 8 bytes, leaving 100 and a length of 80. The integrity still holds, since its
    // HMAC counts the length only up to its own end.
    std::vector<uint8_t> noFingerprint(kSample.begin(), kSample.end() - 8);
    noFingerprint[3] = static_cast<uint8_t>(noFingerprint.size() - 20);
    // Byte 76 is where MESSAGE-INTEGRITY starts, so FINGERPRINT goes with it.
    std::vector<uint8_t> noIntegrity(kSample.begin(), kSample.begin() + 76);
    noIntegrity[3] = static_cast<uint8_t>(noIntegrity.size() - 20);
    std::vector<uint8_t> afterFingerprint = kSample;
    // A type from 0x8000 up with no value may be skipped elsewhere, so only its place after
    // FINGERPRINT is at fault.
    afterFingerprint.insert(afterFingerprint.end(), {0x80, 0x22, 0x00, 0x00});
    afterFingerprint[3] = static_cast<uint8_t>(afterFingerprint.size() - 20);
    // Some cases break several rules, and the verdict wanted fixes which is reported: a changed
    // software name spoils the HMAC too, yet gives kBadFingerprint, while an unknown type below
    // 0x8000 gives kMalformed although the CRC no longer fits either.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        stun::Verdict want;
    } cases[] = {
        {"without FINGERPRINT (it is optional)", noFingerprint, stun::Verdict::kOk},
        {"a byte of the software name changed", with(30, 'x'), stun::Verdict::kBadFingerprint},
        {"a byte of the integrity changed", with(84, 0), stun::Verdict::kBadFingerprint},
        {"without MESSAGE-INTEGRITY", noIntegrity, stun::Verdict::kNoIntegrity},
        {"empty", {}, stun::Verdict::kNotStun},
        {"a DTLS record", with(0, 22), stun::Verdict::kNotStun},
        {"wrong cookie", with(4, 0x22), stun::Verdict::kNotStun},
        {"length says more", with(3, 0x5c), stun::Verdict::kMalformed},
        {"a response", with(0, 0x01), stun::Verdict::kNotBindingRequest},
        {"cut short", std::vector<uint8_t>(kSample.begin(), kSample.begin() + 22), stun::Verdict::kMalformed},
        {"an attribute past the end", with(23, 0xff), stun::Verdict::kMalformed},
        {"an attribute after FINGERPRINT", afterFingerprint, stun::Verdict::kMalformed},
        {"an unknown attribute we must understand", with(20, 0x7f), stun::Verdict::kMalformed},
    };
    // Comparing names instead of enum values makes a failure readable.
    for (const Case &c : cases)
        EXPECT_STREQ(stun::VerdictName(Parse(c.bytes, live)), stun::VerdictName(c.want)) << c.name;
}

TEST(Stun, TheAnswerIsSmallerThanTheCheckAndSigned) {
    Sessions live;
    live.byUfrag["evtj"] = kPassword;
    stun::Binding b;
    ASSERT_EQ(Parse(kSample, live, &b), stun::Verdict::kOk);
    uint8_t out[128];
    // 192.0.2.1:32853, RFC 5769 2.2's address.
    ASSERT_EQ(stun::BuildSuccess(b, 0xC0000201, 32853, kPassword, out, sizeof(out)), stun::kSuccessBytes);
    // 64 bytes against 108. The agent passes the check's size as the room for the answer, so a
    // shorter check gets none.
    EXPECT_LT(stun::kSuccessBytes, kSample.size());
    // Type 0x0101 is a binding success; length 0x2c is 44, from 12 for the address, 24 for the
    // integrity and 8 for the fingerprint.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x2c}));
    // The page matches an answer to its check by this transaction ID, so it must come back
    // unchanged.
    EXPECT_EQ(std::vector<uint8_t>(out + 8, out + 20), std::vector<uint8_t>(kSample.begin() + 8, kSample.begin() + 20));
    // XOR-MAPPED-ADDRESS as the RFC's sample response has it.
    EXPECT_EQ(std::vector<uint8_t>(out + 20, out + 32),
              (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}));
    // MESSAGE-INTEGRITY over the 32 bytes before it, the length counting
    // itself; FINGERPRINT over the 56 before it, the length counting all.
    uint8_t signedPart[32];
    std::memcpy(signedPart, out, 32);
    // Gives 36, where the finished message says 44: the HMAC is taken as if the message ended with
    // the integrity.
    signedPart[3] = 32 - 20 + 24;
    uint8_t mac[20];
    ASSERT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                              reinterpret_cast<const unsigned char *>(kPassword.data()), kPassword.size(), signedPart,
                              sizeof(signedPart), mac),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out + 32, out + 36), (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x14}));
    EXPECT_EQ(std::vector<uint8_t>(out + 36, out + 56), std::vector<uint8_t>(mac, mac + 20));
    // A bitwise CRC-32 worked out apart from the code under test, over the message with its final
    // length of 44.
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 56; ++i) {
        crc ^= out[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    // STUN XORs the finished CRC with the ASCII letters "STUN", which tells it from a plain
    // CRC-32; it is sent high byte first.
    crc = ~crc ^ 0x5354554eu;
    EXPECT_EQ(std::vector<uint8_t>(out + 56, out + 64),
              (std::vector<uint8_t>{0x80, 0x28, 0x00, 0x04, uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                                    uint8_t(crc)}));
    // Never more than what came in.
    EXPECT_EQ(stun::BuildSuccess(b, 0xC0000201, 32853, kPassword, out, stun::kSuccessBytes - 1), 0u);
}

}  // namespace
