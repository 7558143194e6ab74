// The certificate phones are asked to accept, and when it is made anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cert.h"
#include "platform.h"
#include "state.h"

namespace bridge {
namespace {

std::string TempDir(const char *name) {
    const char *base = std::getenv("TEST_TMPDIR");
    // A random part: process ids repeat under Wine, and leftovers must not count.
    const std::string dir =
        std::string(base ? base : "/tmp") + "/bridge-" + name + "-" + std::to_string(std::random_device()());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return dir;
}

bool Has(const std::vector<std::string> &list, const std::string &item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(Certificate, WhatPhonesRequire) {
    Identity id;
    std::string error;
    // Text that is no dotted IPv4 address is left out.
    ASSERT_TRUE(MakeIdentity({"10.200.0.1", "10.0.0.256", "192.168.1.20", "1.2.3", "01.2.3.4", "1.2.3.4 ", "127.0.0.1"},
                             &id, &error))
        << error;
    EXPECT_NE(id.keyPem.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    CertificateFacts f;
    ASSERT_TRUE(ReadCertificate(id.certPem, &f, &error)) << error;
    EXPECT_EQ(f.ips, (std::vector<std::string>{"10.200.0.1", "192.168.1.20", "127.0.0.1"}));
    EXPECT_EQ(f.names, std::vector<std::string>{"localhost"});
    EXPECT_TRUE(f.serverAuth);
    EXPECT_TRUE(f.p256);
    EXPECT_TRUE(f.sha256);
    EXPECT_FALSE(f.ca);
    EXPECT_EQ(f.validDays, kCertificateDays);
    // Its dates are UTC seconds: it ends 825 days (less an hour) from now.
    const long long end = static_cast<long long>(std::time(nullptr)) - 3600 + kCertificateDays * 86400LL;
    EXPECT_LT(std::llabs(f.notAfter - end), 600);
    EXPECT_EQ(f.fingerprint.size(), 32u * 3 - 1);
    EXPECT_TRUE(MissingAddresses(f, {"127.0.0.1", "10.200.0.1"}).empty());
    EXPECT_EQ(MissingAddresses(f, {"10.0.0.9"}), std::vector<std::string>{"10.0.0.9"});
}

TEST(StateFolder, KeptAcrossStartsAndRemadeWhenAddressesChange) {
    const std::string dir = TempDir("state") + "/nested";
    std::string error;
    BridgeState first;
    ASSERT_TRUE(LoadState(dir, false, {"10.1.0.1", "127.0.0.1"}, &first, &error)) << error;
    EXPECT_EQ(first.token.size(), kTokenChars);
    EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(platform::OwnerOnly(first.identityPath));
    EXPECT_TRUE(platform::OwnerOnly(dir + "/token"));

    BridgeState again;  // same addresses, or fewer: kept
    ASSERT_TRUE(LoadState(dir, false, {"127.0.0.1"}, &again, &error)) << error;
    EXPECT_EQ(again.token, first.token);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_TRUE(again.notes.empty());

    BridgeState moved;  // a new address: a new certificate, said so; the token stays
    ASSERT_TRUE(LoadState(dir, false, {"10.1.0.2", "127.0.0.1"}, &moved, &error)) << error;
    EXPECT_EQ(moved.token, first.token);
    EXPECT_NE(moved.fingerprint, first.fingerprint);
    ASSERT_EQ(moved.notes.size(), 1u);
    EXPECT_NE(moved.notes[0].find("10.1.0.2"), std::string::npos);
    std::string pem;
    ASSERT_TRUE(ReadFile(moved.identityPath, &pem));
    CertificateFacts facts;
    ASSERT_TRUE(ReadCertificate(pem.substr(pem.find("-----BEGIN CERTIFICATE")), &facts, &error)) << error;
    EXPECT_TRUE(Has(facts.ips, "10.1.0.2"));

    BridgeState renewed;
    ASSERT_TRUE(LoadState(dir, true, {"10.1.0.2", "127.0.0.1"}, &renewed, &error)) << error;
    EXPECT_NE(renewed.token, first.token);
    EXPECT_EQ(renewed.fingerprint, moved.fingerprint);
}

TEST(StateFolder, NotWritableIsAnError) {
    // A path through a plain file fails for root too.
    const std::string file = TempDir("blocked");
    std::string error;
    ASSERT_TRUE(platform::WritePrivateFile(file, "x", &error)) << error;
    BridgeState state;
    EXPECT_FALSE(LoadState(file + "/state", false, {"127.0.0.1"}, &state, &error));
    EXPECT_NE(error.find("state folder"), std::string::npos) << error;
}

TEST(Token, ComparedWhole) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(TokenMatches(token, token.data(), token.size()));
    EXPECT_FALSE(TokenMatches(token, token.data(), token.size() - 1));
    std::string last = token;
    last.back() = '0';
    EXPECT_FALSE(TokenMatches(token, last.data(), last.size()));
    EXPECT_FALSE(TokenMatches(token, "", 0));
}

}  // namespace
}  // namespace bridge
