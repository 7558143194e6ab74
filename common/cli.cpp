/*
 * Turns a program's arguments into checked values, with each rejection leaving as a UsageError
 * thrown by Fail. A caller steps with Next, compares the current argument, then fetches its value
 * with Value or OptionalValue, which move the same index Next uses. That text goes on to Number,
 * Float, FloatList, Port or Endpoint, which take the flag only to name it in the message.
 */
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace cli {

void Fail(const std::string &message) { throw UsageError{message}; }

int UsageFailure(const char *program, const UsageError &error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, error.message.c_str(), program);
    return 2;
}

bool Parser::Next() {
    if (++m_index >= m_argc)
        return false;
    m_arg = m_argv[m_index];
    if (m_arg == "--help" || m_arg == "-h") {
        std::fputs(m_usage, stdout);
        std::exit(0);
    }
    return true;
}

std::string Parser::Value() {
    if (m_index + 1 >= m_argc)
        Fail(m_arg + " needs a value");
    return m_argv[++m_index];
}

std::string Parser::OptionalValue() {
    // A lone "-" counts as a value. A dash followed by anything else is left for Next, and that
    // includes a negative number such as "-5".
    if (m_index + 1 >= m_argc || (m_argv[m_index + 1][0] == '-' && m_argv[m_index + 1][1] != '\0'))
        return std::string();
    return m_argv[++m_index];
}

void Parser::Unknown() const { Fail("unknown option '" + m_arg + "'"); }

double Number(const std::string &flag, const std::string &text) {
    // strtod reports a range error only through errno and does not reset it on success, so an old
    // ERANGE would reject a good number.
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod skips leading spaces; a value that starts with one is a typing slip.
    if (text.empty() || end != text.c_str() + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
        Fail(flag + ": '" + text + "' is not a number");
    if (errno == ERANGE)
        Fail(flag + ": '" + text + "' is out of range");
    // "inf" and "nan" are read in full without ERANGE, so they get as far as this test.
    if (!std::isfinite(v))
        Fail(flag + ": '" + text + "' is not a finite number");
    return v;
}

float Float(const std::string &flag, const std::string &text) {
    const double v = Number(flag, text);
    // Tested before the cast, because converting a double beyond a float's range is undefined.
    if (std::fabs(v) > 3.4028234663852886e38)
        Fail(flag + ": '" + text + "' is out of range");
    return static_cast<float>(v);
}

void FloatList(const std::string &flag, const std::string &text, float *out, size_t count, const char *names) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = text.find(',', start);
        // After the last comma the length is larger than what remains, and substr stops at the
        // end. "1,,2" gives three parts, the empty one refused later by Number.
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    if (parts.size() != count)
        Fail(flag + ": expected " + std::to_string(count) + " numbers " + names + ", got '" + text + "'");
    for (size_t i = 0; i < count; ++i)
        out[i] = Float(flag, parts[i]);
}

uint16_t Port(const std::string &flag, const std::string &text) {
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // The first character must be a digit because strtol itself accepts " 80" and "+80". An
    // overflowing number comes back as the largest long, which the upper bound refuses.
    if (text.empty() || *end != '\0' || !std::isdigit(static_cast<unsigned char>(text[0])) || v < 1 || v > 65535)
        Fail(flag + ": port '" + text + "' is not a number from 1 to 65535");
    return static_cast<uint16_t>(v);
}

void Endpoint(const std::string &flag, const std::string &text, std::string *host, uint16_t *port) {
    const std::string::size_type colon = text.rfind(':');
    *host = text.substr(0, colon);
    // "host:" fails here, since Port refuses empty text; without a colon the whole text is the
    // host.
    if (colon != std::string::npos)
        *port = Port(flag, text.substr(colon + 1));
    if (host->empty())
        Fail(flag + ": no host in '" + text + "'");
}

}  // namespace cli
