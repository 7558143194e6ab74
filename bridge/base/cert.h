// The bridge's own TLS identity: an ECDSA P-256 key and a self-signed
// certificate that phones accept once, made with mbedTLS.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bridge {

constexpr int kCertificateDays = 825;  // the longest validity Apple's clients accept

// Key and certificate in PEM, key first: the one file civetweb loads.
struct Identity {
    std::string keyPem;
    std::string certPem;
};

// subjectAltName: every address in ips (IP entries) and the name localhost.
bool MakeIdentity(const std::vector<std::string> &ips, Identity *out, std::string *error);

// What the bridge and its tests read back from a certificate.
struct CertificateFacts {
    std::vector<std::string> ips;  // dotted IPv4 subjectAltName entries
    std::vector<std::string> names;  // DNS subjectAltName entries
    bool serverAuth = false;  // extended key usage
    bool p256 = false;  // ECDSA key on P-256
    bool sha256 = false;  // signed with SHA-256
    bool ca = false;
    long validDays = 0;  // from not-before to not-after
    long long notAfter = 0;  // seconds since 1970
    std::string fingerprint;  // SHA-256 of the DER, "AB:CD:..."
};

// "AB:CD:...", the SHA-256 of a certificate's DER.
std::string Fingerprint(const unsigned char *der, size_t size);

// The first certificate in the PEM text.
bool ReadCertificate(const std::string &pem, CertificateFacts *out, std::string *error);

// Whether the PEM text's private key reads and belongs to its certificate;
// false with *error saying which is wrong.
bool KeyMatchesCertificate(const std::string &pem, std::string *error);

// The addresses of wanted that the certificate does not list.
std::vector<std::string> MissingAddresses(const CertificateFacts &facts, const std::vector<std::string> &wanted);

}  // namespace bridge
