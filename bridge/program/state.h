// The state folder: the token a bookmarked page keeps using, and the TLS
// identity, made at first start and again when the PC's addresses change.
#pragma once

#include <string>
#include <vector>

namespace bridge {

constexpr size_t kTokenChars = 32;  // 128 bits as lowercase hex

struct BridgeState {
    std::string token;
    std::string pcKey;  // the PC page's, never shown to phones; kept in the file for --keep-pc-key
    std::string identityPath;  // key and certificate, for civetweb
    std::string fingerprint;
    std::vector<std::string> notes;  // what was made anew, and why
};

// addresses: every IPv4 address the bridge prints (127.0.0.1 included).
// The PC page's key is made anew unless keepPcKey, so that an address seen
// once (in a history, on a command line) is dead at the next start.
bool LoadState(const std::string &dir, bool newToken, bool keepPcKey, const std::vector<std::string> &addresses,
               BridgeState *out, std::string *error);

// The 128-bit secret in DIR/NAME (owner-only), made anew when renew is set,
// or when it is missing, malformed or readable by others; *made then says
// which ("asked", "exposed", "missing"), else null.
bool LoadSecret(const std::string &dir, const char *name, bool renew, std::string *out, const char **made,
                std::string *error);

// Whether the text is the token, taking the same time wherever they differ.
bool TokenMatches(const std::string &token, const char *given, size_t givenSize);

// The whole file; false when it cannot be read.
bool ReadFile(const std::string &path, std::string *out);

}  // namespace bridge
