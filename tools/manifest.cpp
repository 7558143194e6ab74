/*
 * Turns a command-line argument into the path of a library to load. A file is taken as it is; for
 * a folder, the manifest inside is parsed by a small recursive reader, and the library path is
 * built from what it says. The reader checks the whole text but keeps just four members of the
 * outermost object. Results are written to the output parameters on success alone, and failures
 * come back as false with a message.
 */
#include "manifest.h"

#include <sim_host.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Carries what Take needs: the kind, and the content of a boolean or string. Numbers, arrays and
// objects are checked for syntax and their content is dropped.
struct Value {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool flag = false;
    std::string text;
};

// Works on one cursor, m_i. A method starts at the cursor and leaves it just behind what it
// accepted; on failure it returns false with the cursor near the trouble, which Message turns into
// a position.
class Reader {
public:
    explicit Reader(const std::string &s) : m_s(s) {
        if (m_s.compare(0, 3, "\xEF\xBB\xBF") == 0)  // a byte-order mark from a Windows editor
            m_i = 3;
    }

    bool Document(DriverManifest *out) {
        Space();
        if (Peek() != '{')
            return Error("expected an object");
        if (!Object(0, out))
            return false;
        Space();
        // Error returns false, so it can stand as the result of a failed check here and in the
        // other methods.
        return m_i == m_s.size() || Error("unexpected text after the object");
    }

    std::string Message() const {
        size_t line = 1, column = 1;
        for (size_t k = 0; k < m_i && k < m_s.size(); ++k, ++column)
            if (m_s[k] == '\n')
                ++line, column = 0;
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + m_error;
    }

private:
    // The end of the text reads as '\0', so callers can compare the next character without a
    // bounds check of their own.
    char Peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }
    void Space() {
        while (m_i < m_s.size() && std::strchr(" \t\r\n", m_s[m_i]))
            ++m_i;
    }
    bool Error(const std::string &what) {
        if (m_error.empty())
            m_error = what;
        return false;
    }
    bool Literal(const char *word) {
        const size_t n = std::strlen(word);
        // Matches the word and looks no further: for "truex" the x is left for the caller, which
        // rejects it as neither a comma nor a closing bracket.
        if (m_s.compare(m_i, n, word) != 0)
            return Error("unexpected character");
        m_i += n;
        return true;
    }

    // top: the manifest itself, whose members are taken; null elsewhere.
    bool Object(int depth, DriverManifest *top) {
        ++m_i;  // '{'
        Space();
        // The empty object is handled before the loop, so a '}' after a comma, as in {"a":1,},
        // fails as a missing member name.
        if (Peek() == '}')
            return ++m_i, true;
        for (;;) {
            Space();
            // Fresh in each round, because String appends to its output and does not clear it.
            Value key, value;
            if (Peek() != '"')
                return Error("expected a member name");
            if (!String(&key.text))
                return false;
            Space();
            if (Peek() != ':')
                return Error("expected ':'");
            ++m_i;
            if (!Any(depth + 1, &value))
                return false;
            // Nested objects get a null top, so a "name" deeper down is checked but not taken. If
            // a member is repeated, the last one wins.
            if (top && !Take(key.text, value, top))
                return false;
            Space();
            if (Peek() == ',') {
                ++m_i;
                continue;
            }
            if (Peek() == '}')
                return ++m_i, true;
            return Error("expected ',' or '}'");
        }
    }

    // Unknown members are accepted and ignored, but a known one of the wrong type fails the whole
    // manifest, for example "resourceOnly": 1.
    bool Take(const std::string &key, const Value &v, DriverManifest *out) {
        if (key == "name" || key == "directory") {
            if (v.kind != Value::kString)
                return Error("\"" + key + "\" is not a string");
            (key == "name" ? out->name : out->directory) = v.text;
        } else if (key == "resourceOnly" || key == "alwaysActivate") {
            if (v.kind != Value::kBool)
                return Error("\"" + key + "\" is not true or false");
            (key == "resourceOnly" ? out->resourceOnly : out->alwaysActivate) = v.flag;
        }
        return true;
    }

    bool Array(int depth) {
        ++m_i;  // '['
        Space();
        if (Peek() == ']')
            return ++m_i, true;
        for (;;) {
            Value ignored;
            // Elements are parsed for their syntax. After a comma another value must follow, so
            // [1,] fails at the bracket.
            if (!Any(depth + 1, &ignored))
                return false;
            Space();
            if (Peek() == ',') {
                ++m_i;
                continue;
            }
            if (Peek() == ']')
                return ++m_i, true;
            return Error("expected ',' or ']'");
        }
    }

    bool Any(int depth, Value *v) {
        // Limits the recursion, so that deep nesting ends in a message and not in an exhausted
        // stack. The outermost object is depth 0; a value at depth 64 still passes and one at 65
        // fails.
        if (depth > 64)
            return Error("nested too deeply");
        Space();
        // One character is enough to choose the kind. The comma expressions below store the kind
        // first and return the result of the last call.
        const char c = Peek();
        if (c == '{')
            return v->kind = Value::kObject, Object(depth, nullptr);
        if (c == '[')
            return v->kind = Value::kArray, Array(depth);
        if (c == '"')
            return v->kind = Value::kString, String(&v->text);
        if (c == 't')
            return v->kind = Value::kBool, v->flag = true, Literal("true");
        if (c == 'f')
            return v->kind = Value::kBool, v->flag = false, Literal("false");
        if (c == 'n')
            return v->kind = Value::kNull, Literal("null");
        if (c == '-' || (c >= '0' && c <= '9'))
            return v->kind = Value::kNumber, Number();
        return Error(c ? "unexpected character" : "unexpected end of text");
    }

    bool Digits() {
        const size_t start = m_i;
        while (Peek() >= '0' && Peek() <= '9')
            ++m_i;
        return m_i > start || Error("expected a digit");
    }

    // Checks the form and converts nothing, so a huge exponent cannot overflow.
    bool Number() {
        if (Peek() == '-')
            ++m_i;
        // A leading zero stands alone: in "01" the 1 is left over and the caller rejects it.
        if (Peek() == '0')
            ++m_i;
        else if (!Digits())
            return false;
        // Steps over the point and then wants a digit, so "1." fails.
        if (Peek() == '.' && (++m_i, !Digits()))
            return false;
        if (Peek() == 'e' || Peek() == 'E') {
            ++m_i;
            if (Peek() == '+' || Peek() == '-')
                ++m_i;
            if (!Digits())
                return false;
        }
        return true;
    }

    bool Hex4(unsigned *out) {
        // The loop indexes the text directly, so four characters must be there before it starts.
        if (m_i + 4 > m_s.size())
            return Error("short \\u escape");
        *out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_s[m_i++];
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return Error("bad \\u escape");
            *out = *out * 16 + static_cast<unsigned>(d);
        }
        return true;
    }

    static void Utf8(unsigned cp, std::string *out) {
        // Picks one to four bytes by the size of the code point: 0xE9 gives C3 A9, and 0x20AC
        // gives E2 82 AC.
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool String(std::string *out) {
        ++m_i;  // '"'
        for (;;) {
            if (m_i >= m_s.size())
                return Error("unterminated string");
            const char c = m_s[m_i++];
            if (c == '"')
                return true;
            // Steps back so that the reported position is the control character itself.
            if (static_cast<unsigned char>(c) < 0x20)
                return --m_i, Error("control character in a string");
            if (c != '\\') {
                *out += c;
                continue;
            }
            const char e = Peek();
            ++m_i;
            static const char kFrom[] = "\"\\/bfnrt";
            static const char kTo[] = "\"\\/\b\f\n\r\t";
            // kFrom and kTo run in parallel, so the index found in one selects the character in
            // the other. The test of e is needed because strchr would find the terminator for
            // '\0'.
            if (const char *p = e ? std::strchr(kFrom, e) : nullptr) {
                *out += kTo[p - kFrom];
            } else if (e == 'u') {
                unsigned cp;
                if (!Hex4(&cp))
                    return false;
                // A high surrogate followed by a low one makes a single code point: D83D and DE00
                // give 0x10000 + 0xF400 + 0x200 = 0x1F600. If the second escape is no low
                // surrogate, the cursor goes back to mark and the loop decodes it by itself.
                if (cp >= 0xD800 && cp < 0xDC00 && m_s.compare(m_i, 2, "\\u") == 0) {
                    const size_t mark = m_i;
                    unsigned low;
                    m_i += 2;
                    if (!Hex4(&low))
                        return false;
                    if (low >= 0xDC00 && low < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    else
                        m_i = mark;
                }
                Utf8(cp, out);
            } else {
                return Error("bad escape in a string");
            }
        }
    }

    // A reference, so the text must outlive the reader.
    const std::string &m_s;
    size_t m_i = 0;
    std::string m_error;
};

}  // namespace

bool ParseDriverManifest(const std::string &text, DriverManifest *out, std::string *error) {
    Reader reader(text);
    // Filled in place of *out, which therefore stays untouched when a later part of the text is
    // bad. error may be null here.
    DriverManifest m;
    if (!reader.Document(&m)) {
        if (error)
            *error = reader.Message();
        return false;
    }
    *out = m;
    return true;
}

namespace fs = std::filesystem;

bool FindDriverLibrary(const std::string &arg, std::string *library, std::string *error) {
    std::error_code ec;
    const fs::path path(arg);
    const fs::file_status status = fs::status(path, ec);
    // Tested before ec, because a missing path can set ec too and deserves the plainer message.
    if (status.type() == fs::file_type::not_found) {
        *error = arg + ": no such file or folder";
        return false;
    }
    if (ec) {
        *error = "cannot read " + arg + ": " + ec.message();
        return false;
    }
    if (!fs::is_directory(status)) {
        // A bare file name would send the loader searching its own paths.
        *library = fs::absolute(path, ec).string();
        return true;
    }
    const fs::path manifestPath = path / "driver.vrdrivermanifest";
    if (!fs::exists(manifestPath, ec)) {
        *error = arg + " is a folder without driver.vrdrivermanifest: not a driver folder";
        return false;
    }
    std::ifstream in(manifestPath, std::ios::binary);
    std::stringstream text;
    // Inserting a stream buffer that yields no characters also sets the fail bit, so an empty
    // manifest is reported here as unreadable.
    if (!(in && text << in.rdbuf())) {
        *error = "cannot read " + manifestPath.string();
        return false;
    }
    DriverManifest manifest;
    std::string why;
    if (!ParseDriverManifest(text.str(), &manifest, &why)) {
        *error = manifestPath.string() + " is not valid JSON: " + why;
        return false;
    }
    if (manifest.resourceOnly) {
        *error = manifestPath.string() + " says resourceOnly: the driver has no library to load";
        return false;
    }
    // A relative directory is joined to the folder: "drv" with "res" looks under drv/res. An
    // absolute one replaces it, as the path operator does.
    const fs::path folder = manifest.directory.empty() ? path : path / fs::path(manifest.directory);
    const fs::path lib = folder / "bin" / simhost::DriverPlatformFolder() / simhost::DriverLibraryFileName();
    // Checked here so that the user sees the full path that is missing.
    if (!fs::exists(lib, ec)) {
        *error = arg + " has no library for " + simhost::DriverPlatformFolder() + ": " + lib.string() + " is missing";
        return false;
    }
    *library = fs::absolute(lib, ec).string();
    return true;
}
