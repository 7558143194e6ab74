// The certificate phones are asked to accept, and when it is made anew.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/cert.h"
#include "files.h"
#include "base/platform.h"
#include "program/state.h"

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
    ASSERT_TRUE(LoadState(dir, false, false, {"10.1.0.1", "127.0.0.1"}, &first, &error)) << error;
    EXPECT_EQ(first.token.size(), kTokenChars);
    EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(platform::OwnerOnly(first.identityPath));
    EXPECT_TRUE(platform::OwnerOnly(dir + "/token"));

    BridgeState again;  // same addresses, or fewer: kept
    ASSERT_TRUE(LoadState(dir, false, false, {"127.0.0.1"}, &again, &error)) << error;
    EXPECT_EQ(again.token, first.token);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_TRUE(again.notes.empty());

    BridgeState moved;  // a new address: a new certificate, said so; the token stays
    ASSERT_TRUE(LoadState(dir, false, false, {"10.1.0.2", "127.0.0.1"}, &moved, &error)) << error;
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
    ASSERT_TRUE(LoadState(dir, true, false, {"10.1.0.2", "127.0.0.1"}, &renewed, &error)) << error;
    EXPECT_NE(renewed.token, first.token);
    EXPECT_EQ(renewed.fingerprint, moved.fingerprint);
}

// A key that does not read fails every start; one from another identity
// fails every handshake after "ready". Both are made anew, and said so.
TEST(StateFolder, KeyCheckedAgainstTheCertificate) {
    const std::string dir = TempDir("key");
    const std::vector<std::string> addresses = {"127.0.0.1"};
    std::string error;
    BridgeState first;
    ASSERT_TRUE(LoadState(dir, false, false, addresses, &first, &error)) << error;
    std::string pem;
    ASSERT_TRUE(ReadFile(first.identityPath, &pem));
    const size_t certStart = pem.find("-----BEGIN CERTIFICATE");
    ASSERT_NE(certStart, std::string::npos);
    Identity other;
    ASSERT_TRUE(MakeIdentity(addresses, &other, &error)) << error;
    std::string changed = pem;
    changed[pem.find('\n') + 10] ^= 0x01;  // one base64 letter: another key, or none
    const std::string garbled =
        "-----BEGIN EC PRIVATE KEY-----\nnot a key\n-----END EC PRIVATE KEY-----\n" + pem.substr(certStart);
    const struct {
        const char *name;
        std::string pem;
        const char *why;
    } cases[] = {
        {"garbled key", garbled, "the old key did not read"},
        {"changed key", changed, "the old key"},
        {"no key", pem.substr(certStart), "the old key did not read"},
        {"another identity's key", other.keyPem + pem.substr(certStart), "does not match"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(files::Replace(first.identityPath, c.pem, &error, files::Access::kOwnerOnly)) << error;
        BridgeState again;
        ASSERT_TRUE(LoadState(dir, false, false, addresses, &again, &error)) << c.name << ": " << error;
        ASSERT_EQ(again.notes.size(), 1u) << c.name;
        EXPECT_NE(again.notes[0].find(c.why), std::string::npos) << c.name << ": " << again.notes[0];
        EXPECT_EQ(again.notes[0].find("made a new certificate: "), 0u) << again.notes[0];
        std::string remade;
        ASSERT_TRUE(ReadFile(again.identityPath, &remade));
        EXPECT_TRUE(KeyMatchesCertificate(remade, &error)) << c.name << ": " << error;
        EXPECT_EQ(again.token, first.token);
    }
    EXPECT_FALSE(KeyMatchesCertificate(other.keyPem + pem.substr(certStart), &error));
    EXPECT_TRUE(KeyMatchesCertificate(other.keyPem + other.certPem, &error)) << error;
}

// Under a user name outside the system's code page (Windows' ANSI functions
// cannot name it).
TEST(StateFolder, NonLatinFolder) {
    const std::string dir = TempDir("latin") +
                            "/\xD0\x9F\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0"
                            "\xB5\xD0\xBB\xD1\x8C/\xE7\x94\xA8\xE6\x88\xB7";
    std::string error;
    BridgeState first, again;
    ASSERT_TRUE(LoadState(dir, false, false, {"127.0.0.1"}, &first, &error)) << error;
    ASSERT_TRUE(LoadState(dir, false, false, {"127.0.0.1"}, &again, &error)) << error;
    EXPECT_EQ(again.token, first.token);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_TRUE(again.notes.empty());
    EXPECT_TRUE(files::IsFile(dir + "/token"));
    // The PC page's key is new at every start, unless asked to be kept.
    EXPECT_EQ(again.pcKey.size(), kTokenChars);
    EXPECT_NE(again.pcKey, first.pcKey);
    BridgeState kept;
    ASSERT_TRUE(LoadState(dir, false, true, {"127.0.0.1"}, &kept, &error)) << error;
    EXPECT_EQ(kept.pcKey, again.pcKey);
    EXPECT_TRUE(platform::OwnerOnly(dir + "/pc-key"));
    EXPECT_TRUE(platform::OwnerOnly(dir + "/identity.pem"));
    EXPECT_TRUE(platform::OwnerOnly(dir));
}

// A leftover from an interrupted write must not lend the new file its rights.
TEST(StateFolder, LeftoverNewFileIsMadeAnew) {
    const std::string dir = TempDir("leftover");
    std::string error;
    ASSERT_TRUE(platform::MakeDirs(dir, &error)) << error;
    const std::string path = dir + "/token";
    ASSERT_TRUE(files::Replace(path + ".zolvik-new", "old", &error)) << error;  // the folder's usual rights
    ASSERT_TRUE(files::Replace(path, "new", &error, files::Access::kOwnerOnly)) << error;
    std::string text;
    ASSERT_TRUE(ReadFile(path, &text));
    EXPECT_EQ(text, "new");
    EXPECT_TRUE(platform::OwnerOnly(path));
    EXPECT_FALSE(files::Exists(path + ".zolvik-new"));
}

#if !defined(_WIN32)
// Others may have read an exposed token already: replaced, not just hidden.
TEST(StateFolder, OpenToOthersIsClosedAndSaidSo) {
    const std::string dir = TempDir("open");
    std::string error;
    BridgeState first;
    ASSERT_TRUE(LoadState(dir, false, false, {"127.0.0.1"}, &first, &error)) << error;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir + "/token").c_str(), 0644), 0);
    BridgeState again;
    ASSERT_TRUE(LoadState(dir, false, false, {"127.0.0.1"}, &again, &error)) << error;
    EXPECT_NE(again.token, first.token);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    ASSERT_EQ(again.notes.size(), 2u);
    EXPECT_NE(again.notes[0].find("was open to other users: made it owner-only"), std::string::npos);
    EXPECT_NE(again.notes[1].find("the old token file was readable by others"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::OwnerOnly(dir + "/token"));
    BridgeState third;  // and quiet once closed
    ASSERT_TRUE(LoadState(dir, false, false, {"127.0.0.1"}, &third, &error)) << error;
    EXPECT_TRUE(third.notes.empty());
    EXPECT_EQ(third.token, again.token);
}
#endif

TEST(StateFolder, NotWritableIsAnError) {
    // A path through a plain file fails for root too.
    const std::string file = TempDir("blocked");
    std::string error;
    ASSERT_TRUE(files::Replace(file, "x", &error, files::Access::kOwnerOnly)) << error;
    BridgeState state;
    EXPECT_FALSE(LoadState(file + "/state", false, false, {"127.0.0.1"}, &state, &error));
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
