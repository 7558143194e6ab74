/*
 * Makes a self-signed P-256 server certificate with its key, both as PEM text, and reads such text
 * back to judge it. MakeIdentity builds the certificate with mbedTLS, encoding the extensions for
 * addresses and server use by hand; ReadCertificate parses one into plain facts, which
 * MissingAddresses then holds against the addresses wanted. KeyMatchesCertificate works on one
 * text that has both the certificate and the key. The date helpers serve both directions, to write
 * validity times and to read them. Nothing is kept between calls, and the functions that can fail
 * return false with the reason in *error, which must not be null.
 */
#include "base/cert.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/platform.h"

namespace bridge {

namespace {

// mbedTLS contexts freed on every path.
struct Contexts {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509write_cert writer;
    mbedtls_mpi serial;
    // After these calls every context can be freed even if it was never filled, which is what lets
    // MakeIdentity return from any step.
    Contexts() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_pk_init(&key);
        mbedtls_x509write_crt_init(&writer);
        mbedtls_mpi_init(&serial);
    }
    // Users go before what they use: the writer points at the key, and the generator draws on the
    // entropy context.
    ~Contexts() {
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&writer);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Returns false in each case, so a caller can report and leave in one statement. mbedTLS codes are
// negative; -0x2180 is negated and printed as "-0x2180".
bool Fail(std::string *error, const char *what, int code) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s failed (mbedTLS -0x%04x)", what, static_cast<unsigned>(-code));
    *error = text;
    return false;
}

// DER of one element: tag, length, content.
void Element(std::vector<unsigned char> &out, unsigned char tag, const std::vector<unsigned char> &content) {
    out.push_back(tag);
    const size_t n = content.size();
    // Below 128 the length is its own single byte. From there on, a first byte of 0x81 or 0x82
    // says how many length bytes follow: 200 becomes 81 C8, and 300 becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
}

// Dotted IPv4 text to its 4 bytes; strict, like inet_pton.
bool ParseIpv4(const std::string &text, unsigned char out[4]) {
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        // Each part after the first needs a dot before it, and the test also steps past that dot.
        if (part > 0 && (at >= text.size() || text[at++] != '.'))
            return false;
        const size_t start = at;
        unsigned value = 0;
        // Stops after three digits, so value cannot pass 999; a fourth digit then fails as a
        // missing dot or as trailing text.
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
        // Refuses an empty part, a value over 255 and a leading zero: "0" passes, "01" does not.
        if (at == start || value > 255 || (at - start > 1 && text[start] == '0'))
            return false;
        out[part] = static_cast<unsigned char>(value);
    }
    return at == text.size();
}

std::string Ipv4Text(const unsigned char b[4]) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back: UTC without
// the C library's time zone functions (timegm and gmtime_r are not everywhere).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe between 0 and 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March; the 153 / 5 term reproduces the run of 31 and 30 day months.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 2000-03-01 the era is 5 and doe is 0, giving 730485 - 719468 = 11017.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long *y, unsigned *m, unsigned *d) {
    // Undoes DaysFromCivil step by step: 11017 becomes 730485, which is era 5 with doe 0, and so 1
    // March 2000.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so the last day of a leap year does not
    // spill into the next.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March, 0 to 11; 10 and 11 are January and February, for which the year is moved
    // on again below.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

// GeneralNames: [7] iPAddress (4 bytes) per address, [2] dNSName per name.
std::vector<unsigned char> SubjectAltNames(const std::vector<std::string> &ips, const std::vector<std::string> &names) {
    std::vector<unsigned char> list;
    for (const std::string &ip : ips) {
        unsigned char b[4];
        // Text that is not a dotted IPv4 address is left out without failing the certificate.
        if (!ParseIpv4(ip, b))
            continue;
        Element(list, 0x87, std::vector<unsigned char>(b, b + 4));
    }
    for (const std::string &name : names)
        Element(list, 0x82, std::vector<unsigned char>(name.begin(), name.end()));
    std::vector<unsigned char> out;
    Element(out, 0x30, list);
    return out;
}

// Gives the UTC form YYYYMMDDhhmmss that the validity setter takes.
std::string TimeText(std::time_t t) {
    const long long seconds = static_cast<long long>(t);
    long long days = seconds / 86400, rest = seconds % 86400;
    // Division truncates towards zero, so times before 1970 need a day borrowed: -1 becomes day -1
    // with 86399 seconds, or 19691231235959.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    long long y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    char text[32];
    std::snprintf(text, sizeof(text), "%04lld%02u%02u%02lld%02lld%02lld", y, m, d, rest / 3600, rest / 60 % 60,
                  rest % 60);
    return text;
}

long long Seconds(const mbedtls_x509_time &t) {
    return DaysFromCivil(t.year, static_cast<unsigned>(t.mon), static_cast<unsigned>(t.day)) * 86400 + t.hour * 3600LL +
           t.min * 60LL + t.sec;
}

}  // namespace

// Use *out only when this returns true: the certificate is stored before the key is written, so a
// failure at the last step leaves one without the other.
bool MakeIdentity(const std::vector<std::string> &ips, Identity *out, std::string *error) {
    auto c = std::make_unique<Contexts>();
    unsigned char seed[32];
    if (!platform::RandomBytes(seed, sizeof(seed))) {
        *error = "the system's random generator failed";
        return false;
    }
    // The platform's random bytes are mixed in on top of what mbedTLS gathers from its own entropy
    // sources.
    int rc = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, seed, sizeof(seed));
    if (rc != 0)
        return Fail(error, "seeding the random generator", rc);
    // The key needs its type before mbedtls_pk_ec can hand out the EC part that the next call
    // fills.
    if ((rc = mbedtls_pk_setup(&c->key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY))) != 0)
        return Fail(error, "key setup", rc);
    rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(c->key), mbedtls_ctr_drbg_random, &c->drbg);
    if (rc != 0)
        return Fail(error, "making the key", rc);

    mbedtls_x509write_cert *w = &c->writer;
    mbedtls_x509write_crt_set_version(w, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(w, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(w, &c->key);
    // Subject and issuer share one key, and one name below, which makes the certificate
    // self-signed.
    mbedtls_x509write_crt_set_issuer_key(w, &c->key);
    unsigned char serial[16];
    if (!platform::RandomBytes(serial, sizeof(serial))) {
        *error = "the system's random generator failed";
        return false;
    }
    serial[0] &= 0x7f;  // a positive serial number
    if ((rc = mbedtls_mpi_read_binary(&c->serial, serial, sizeof(serial))) != 0 ||
        (rc = mbedtls_x509write_crt_set_serial(w, &c->serial)) != 0)
        return Fail(error, "serial number", rc);
    if ((rc = mbedtls_x509write_crt_set_subject_name(w, "CN=zolvik-bridge,O=Zolvik")) != 0 ||
        (rc = mbedtls_x509write_crt_set_issuer_name(w, "CN=zolvik-bridge,O=Zolvik")) != 0)
        return Fail(error, "names", rc);
    // An hour back, so a phone whose clock runs a little behind accepts it.
    const std::time_t from = std::time(nullptr) - 3600;
    // Counted from the shifted start, so the span is exactly kCertificateDays and
    // ReadCertificate's validDays reports the same number.
    const std::time_t to = from + static_cast<std::time_t>(kCertificateDays) * 86400;
    if ((rc = mbedtls_x509write_crt_set_validity(w, TimeText(from).c_str(), TimeText(to).c_str())) != 0)
        return Fail(error, "validity", rc);
    // 0 says this is not a certificate authority, and -1 that no path length is given.
    if ((rc = mbedtls_x509write_crt_set_basic_constraints(w, 0, -1)) != 0)
        return Fail(error, "basic constraints", rc);
    if ((rc = mbedtls_x509write_crt_set_key_usage(w, MBEDTLS_X509_KU_DIGITAL_SIGNATURE)) != 0)
        return Fail(error, "key usage", rc);
    // Hashes the public key, so the subject key has to be set by now.
    if ((rc = mbedtls_x509write_crt_set_subject_key_identifier(w)) != 0)
        return Fail(error, "key identifier", rc);

    // 2.28's writer has no helpers for these two: DER built here.
    const std::vector<unsigned char> san = SubjectAltNames(ips, {"localhost"});
    // The 0 after the OID's size marks the extension as not critical.
    rc = mbedtls_x509write_crt_set_extension(w, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, san.data(), san.size());
    if (rc != 0)
        return Fail(error, "subjectAltName", rc);
    const char *oid = MBEDTLS_OID_SERVER_AUTH;
    std::vector<unsigned char> serverAuth;
    // The macro already holds the encoded bytes of the OID, so only its tag and length are added.
    // ExtendedKeyUsage is a SEQUENCE of such OIDs, hence the second wrapping.
    Element(serverAuth, 0x06, std::vector<unsigned char>(oid, oid + MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)));
    std::vector<unsigned char> eku;
    Element(eku, 0x30, serverAuth);
    rc = mbedtls_x509write_crt_set_extension(
        w, MBEDTLS_OID_EXTENDED_KEY_USAGE, MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, eku.data(), eku.size());
    if (rc != 0)
        return Fail(error, "extended key usage", rc);

    std::vector<unsigned char> pem(8192);
    // Encodes and signs everything set so far, so all the setters must come before it. It returns
    // an error if the buffer is too small.
    if ((rc = mbedtls_x509write_crt_pem(w, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &c->drbg)) != 0)
        return Fail(error, "writing the certificate", rc);
    out->certPem = reinterpret_cast<const char *>(pem.data());
    // The same buffer takes the key next, so the certificate's text is cleared out first.
    std::fill(pem.begin(), pem.end(), 0);
    if ((rc = mbedtls_pk_write_key_pem(&c->key, pem.data(), pem.size())) != 0)
        return Fail(error, "writing the key", rc);
    out->keyPem = reinterpret_cast<const char *>(pem.data());
    std::fill(pem.begin(), pem.end(), 0);
    return true;
}

bool ReadCertificate(const std::string &pem, CertificateFacts *out, std::string *error) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::unique_ptr<mbedtls_x509_crt, void (*)(mbedtls_x509_crt *)> guard(&crt, mbedtls_x509_crt_free);
    // The PEM parser wants the terminating zero counted in the size, hence the + 1.
    const int rc = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1);
    if (rc < 0 || crt.raw.len == 0)  // positive: some later certificate did not parse
        return Fail(error, "reading the certificate", rc);

    *out = CertificateFacts();
    // The first node is part of crt itself, so a certificate without alternative names is
    // recognised by its null buffer.
    for (const mbedtls_x509_sequence *n = &crt.subject_alt_names; n && n->buf.p; n = n->next) {
        // Drops the class bits and keeps the number: 0x87 becomes 7, an address, and 0x82 becomes
        // 2, a DNS name. The length test then leaves out 16-byte IPv6 addresses.
        const int tag = n->buf.tag & 0x1f;
        if (tag == 7 && n->buf.len == 4) {
            out->ips.push_back(Ipv4Text(n->buf.p));
        } else if (tag == 2) {
            out->names.emplace_back(reinterpret_cast<const char *>(n->buf.p), n->buf.len);
        }
    }
    // The check also succeeds when the extension is absent, since that means no restriction, so
    // its presence is tested separately.
    out->serverAuth = mbedtls_x509_crt_check_extended_key_usage(&crt, MBEDTLS_OID_SERVER_AUTH,
                                                                MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)) == 0 &&
                      (crt.ext_types & MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE);
    // The type is tested first because mbedtls_pk_ec is meaningful only for an EC key.
    out->p256 =
        mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_ECKEY && mbedtls_pk_ec(crt.pk)->grp.id == MBEDTLS_ECP_DP_SECP256R1;
    out->sha256 = crt.sig_md == MBEDTLS_MD_SHA256 && crt.sig_pk == MBEDTLS_PK_ECDSA;
    out->ca = crt.ca_istrue != 0;
    const long long from = Seconds(crt.valid_from);
    out->notAfter = Seconds(crt.valid_to);
    out->validDays = static_cast<long>((out->notAfter - from) / 86400);

    // Taken over the DER bytes of the first certificate, so it does not depend on how the PEM text
    // is laid out.
    out->fingerprint = Fingerprint(crt.raw.p, crt.raw.len);
    return true;
}

std::string Fingerprint(const unsigned char *der, size_t size) {
    unsigned char digest[32];
    // The final 0 selects SHA-256 instead of SHA-224.
    mbedtls_sha256_ret(der, size, digest, 0);
    std::string out;
    for (int i = 0; i < 32; ++i) {
        char hex[4];
        // A colon precedes every byte but the first, so 0A and FF give "0A:FF" and the full digest
        // 95 characters.
        std::snprintf(hex, sizeof(hex), i ? ":%02X" : "%02X", digest[i]);
        out += hex;
    }
    return out;
}

bool KeyMatchesCertificate(const std::string &pem, std::string *error) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::unique_ptr<mbedtls_x509_crt, void (*)(mbedtls_x509_crt *)> crtGuard(&crt, mbedtls_x509_crt_free);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    std::unique_ptr<mbedtls_pk_context, void (*)(mbedtls_pk_context *)> keyGuard(&key, mbedtls_pk_free);
    const auto *text = reinterpret_cast<const unsigned char *>(pem.c_str());
    int rc = mbedtls_x509_crt_parse(&crt, text, pem.size() + 1);
    if (rc < 0 || crt.raw.len == 0)
        return Fail(error, "reading the certificate", rc);
    // The PEM reader finds the key's block wherever it is in the file.
    if ((rc = mbedtls_pk_parse_key(&key, text, pem.size() + 1, nullptr, 0)) != 0)
        return Fail(error, "reading the key", rc);
    // The order matters: the certificate's public key first, then the private key.
    if ((rc = mbedtls_pk_check_pair(&crt.pk, &key)) != 0)
        return Fail(error, "matching the key to the certificate", rc);
    return true;
}

// Compares text, so wanted must be in the plain dotted form that Ipv4Text writes. The result keeps
// wanted's order and any repeats.
std::vector<std::string> MissingAddresses(const CertificateFacts &facts, const std::vector<std::string> &wanted) {
    std::vector<std::string> missing;
    for (const std::string &ip : wanted)
        if (std::find(facts.ips.begin(), facts.ips.end(), ip) == facts.ips.end())
            missing.push_back(ip);
    return missing;
}

}  // namespace bridge
