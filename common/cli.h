// Command lines, read the same strict way by every program: flags with and
// without values, numbers that must be whole and finite, ports, HOST[:PORT].
// A bad one throws UsageError; UsageFailure reports it and gives exit status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

struct UsageError {
    std::string message;
};

[[noreturn]] void Fail(const std::string &message);

// Prints "PROGRAM: message" and where to find the usage on standard error;
// returns 2, the exit status for a bad command line.
int UsageFailure(const char *program, const UsageError &error);

// Walks the arguments in order. --help and -h print the usage and exit 0.
class Parser {
public:
    Parser(int argc, char **argv, const char *usage) : m_argc(argc), m_argv(argv), m_usage(usage) {}

    bool Next();  // moves to the next argument; false after the last
    const std::string &Arg() const { return m_arg; }
    bool Is(const char *flag) const { return m_arg == flag; }
    bool IsFlag() const { return m_arg.size() > 1 && m_arg[0] == '-'; }
    std::string Value();  // the argument after the current flag
    // The argument after the current flag when there is one and it is no
    // flag; else empty, and the next argument stays for Next().
    std::string OptionalValue();
    [[noreturn]] void Unknown() const;  // the current argument is no known option

private:
    int m_argc;
    char **m_argv;
    const char *m_usage;
    int m_index = 0;
    std::string m_arg;
};

// The whole text as a number: no spaces, no trailing characters, finite and
// within a double's range.
double Number(const std::string &flag, const std::string &text);
float Float(const std::string &flag, const std::string &text);  // also within a float's range
// Exactly `count` numbers separated by commas; `names` shows them, e.g. "X,Y,Z".
void FloatList(const std::string &flag, const std::string &text, float *out, size_t count, const char *names);
uint16_t Port(const std::string &flag, const std::string &text);  // 1..65535, digits only
// HOST[:PORT]; *port keeps its value when no port is given.
void Endpoint(const std::string &flag, const std::string &text, std::string *host, uint16_t *port);

}  // namespace cli
