/*
 * Prepares the state folder at start and fills a BridgeState with two secrets, a certificate
 * fingerprint and notes on what was made anew. LoadState does this in a fixed order, closing the
 * folder to other users before it reads or writes a file in it, and stops at the first failure
 * with a text in *error, when *out may be partly filled. Both secrets go through LoadSecret, which
 * differs only by file name and renew flag. WhyRemake decides whether the certificate stays, and
 * TokenMatches compares a text a caller was given with a secret.
 */
#include "program/state.h"

#include <ctime>

#include "base/cert.h"
#include "files.h"
#include "base/platform.h"

namespace bridge {

namespace {

// Accepts the form MakeToken writes and no other: a token typed into the file in uppercase counts
// as malformed, so LoadSecret replaces it.
bool ValidToken(const std::string &text) {
    if (text.size() != kTokenChars)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Each random byte gives two digits, the high four bits first, so 0xa7 becomes "a7" and 16 bytes
// fill all 32 characters. When the generator fails, *out keeps its old text.
bool MakeToken(std::string *out) {
    unsigned char bytes[kTokenChars / 2];
    if (!platform::RandomBytes(bytes, sizeof(bytes)))
        return false;
    static const char kHex[] = "0123456789abcdef";
    out->clear();
    for (unsigned char b : bytes) {
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 15]);
    }
    return true;
}

// A certificate needs remaking when it is unreadable, expires within a
// month, or misses one of the addresses.
std::string WhyRemake(const std::string &pem, const std::vector<std::string> &addresses, CertificateFacts *facts) {
    // An empty result means the certificate can stay; other text ends up in a note by LoadState.
    // The order matters: *facts must be read before its expiry and addresses can be judged, and
    // LoadState takes the fingerprint from the same *facts.
    std::string error;
    if (pem.empty())
        return "none yet";
    if (!ReadCertificate(pem, facts, &error))
        return "the old one did not read";
    // A key that does not read fails every start; one that does not match
    // fails every handshake after "ready".
    if (!KeyMatchesCertificate(pem, &error))
        return error.find("matching") == 0 ? "the old key does not match the old certificate"
                                           : "the old key did not read";
    // Both sides are in seconds; 30 days are 2,592,000. A certificate already expired gives a
    // negative difference and is remade too.
    if (facts->notAfter - static_cast<long long>(std::time(nullptr)) < 30LL * 86400)
        return "the old one expires soon";
    const std::vector<std::string> missing = MissingAddresses(*facts, addresses);
    if (!missing.empty()) {
        std::string why = "this PC's addresses changed (not in the old one:";
        for (const std::string &ip : missing)
            why += " " + ip;
        return why + ")";
    }
    return std::string();
}

}  // namespace

bool LoadSecret(const std::string &dir, const char *name, bool renew, std::string *out, const char **made,
                std::string *error) {
    const std::string path = dir + "/" + name;
    std::string secret;
    // The result goes unchecked because ValidToken judges the text next, and an empty text fails
    // it.
    ReadFile(path, &secret);
    // The file is written with a newline at its end. Left in place, it would make 33 characters,
    // and every start would replace a good secret.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    // Only a well-formed secret can be exposed; a malformed file that others can read is reported
    // as "missing".
    const bool exposed = ValidToken(secret) && !platform::OwnerOnly(path);
    *made = nullptr;
    if (renew || exposed || !ValidToken(secret)) {
        if (!MakeToken(&secret)) {
            *error = "the system's random generator failed";
            return false;
        }
        std::string why;
        // *made and *out are set after this succeeds, so a caller never receives a new secret that
        // the next start would not find in the file.
        if (!files::Replace(path, secret + "\n", &why, files::Access::kOwnerOnly)) {
            *error = "state folder " + dir + " is not writable: " + why;
            return false;
        }
        *made = renew ? "asked" : exposed ? "exposed" : "missing";
    }
    *out = secret;
    return true;
}

bool LoadState(const std::string &dir, bool newToken, bool keepPcKey, const std::vector<std::string> &addresses,
               BridgeState *out, std::string *error) {
    std::string why;
    if (!platform::MakeDirs(dir, &why)) {
        *error = "state folder " + dir + " cannot be created: " + why;
        return false;
    }
    // The folder and the token are for this user alone; others may have read
    // an exposed token already, so it is replaced rather than hidden.
    if (!platform::OwnerOnly(dir)) {
        if (!platform::MakeOwnerOnly(dir, &why)) {
            *error = "state folder " + dir + " is open to other users and cannot be closed: " + why;
            return false;
        }
        out->notes.push_back("the state folder " + dir + " was open to other users: made it owner-only");
    }
    // The token and the PC page's key are for this user alone; others may
    // have read an exposed one already, so it is replaced rather than hidden.
    const char *made = nullptr;
    if (!LoadSecret(dir, "token", newToken, &out->token, &made, error))
        return false;
    // Copied into a string so that the comparisons below are by text rather than by pointer, with
    // null, meaning the old token was kept, as the empty string.
    const std::string tokenMade = made ? made : "";
    if (tokenMade == "asked")
        out->notes.push_back("new token: pages opened with the old address no longer connect");
    else if (tokenMade == "exposed")
        out->notes.push_back(
            "made a new token: the old token file was readable by others; pages opened with the old address no "
            "longer connect");
    else if (tokenMade == "missing")
        out->notes.push_back("made a token");
    // No note is added for this key, since without keepPcKey it changes at every start anyway.
    if (!LoadSecret(dir, "pc-key", !keepPcKey, &out->pcKey, &made, error))
        return false;

    out->identityPath = dir + "/identity.pem";
    std::string pem;
    ReadFile(out->identityPath, &pem);
    CertificateFacts facts;
    const std::string remake = WhyRemake(pem, addresses, &facts);
    // The file holds the private key as well, so a certificate that is still good is replaced when
    // others could read it; remake is then empty and the note gives its own reason.
    if (!remake.empty() || !platform::OwnerOnly(out->identityPath)) {
        Identity identity;
        if (!MakeIdentity(addresses, &identity, &why)) {
            *error = "making the certificate: " + why;
            return false;
        }
        // Key and certificate go out in one replacement of one file, so a new key is not left
        // beside an old certificate.
        if (!files::Replace(out->identityPath, identity.keyPem + identity.certPem, &why, files::Access::kOwnerOnly)) {
            *error = "state folder " + dir + " is not writable: " + why;
            return false;
        }
        // Until here facts describes the old certificate, or nothing; without this the fingerprint
        // below would not be that of the certificate just written.
        if (!ReadCertificate(identity.certPem, &facts, &why)) {
            *error = "the new certificate: " + why;
            return false;
        }
        out->notes.push_back(
            "made a new certificate: " + (remake.empty() ? "the old key file was readable by others" : remake) +
            "; phones must accept it again");
    }
    out->fingerprint = facts.fingerprint;
    return true;
}

bool TokenMatches(const std::string &token, const char *given, size_t givenSize) {
    // Length first is no leak: every token has the same public length.
    if (givenSize != token.size())
        return false;
    // Collects the differing bits of every pair instead of stopping at the first: 'a' against 'b'
    // gives 3, which later equal characters cannot clear. The volatile keeps the compiler from
    // ending the loop early once diff is nonzero.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < givenSize; ++i)
        diff = diff | static_cast<unsigned char>(token[i] ^ given[i]);
    return diff == 0;
}

bool ReadFile(const std::string &path, std::string *out) { return files::Read(path, out); }

}  // namespace bridge
