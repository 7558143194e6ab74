/*
 * Turns JSON text into a tree of Value nodes and such a tree back into tab-indented text. Parse
 * runs a recursive-descent Reader over the text: Document calls Any, which picks a branch by the
 * next character and comes back to itself through Object and Array. The reading methods share one
 * position, m_i, and a failing step returns false up the whole chain while the first message is
 * kept. Write goes the other way, with WriteValue walking the tree and Quote escaping strings and
 * member names.
 */
#include "json.h"

#include <cstring>

namespace json {

Value Value::String(const std::string &s) {
    Value v;
    v.kind = kString;
    v.text = s;
    return v;
}

Value Value::Array() {
    Value v;
    v.kind = kArray;
    return v;
}

// The reader keeps duplicate names, but a later one stays out of reach here because the walk stops
// at the first match. The pointer leads into the members vector and can go stale once that vector
// changes.
const Value *Value::Find(const std::string &name) const {
    if (kind != kObject)
        return nullptr;
    for (const auto &member : members)
        if (member.first == name)
            return &member.second;
    return nullptr;
}

Value *Value::Find(const std::string &name) {
    // The cast takes away only the const added on this same line, so both overloads share one
    // search.
    return const_cast<Value *>(static_cast<const Value *>(this)->Find(name));
}

namespace {

// The outermost value is at depth 0 and depth 64 still passes: 65 nested arrays are read, but a
// value inside the 65th is refused. This bounds the recursion and with it the stack a text can
// use.
constexpr int kMaxDepth = 64;

// Holds a reference to the text, not a copy, so the text must outlive the reader. One reader
// serves one Document call, as neither the position nor the error is reset.
class Reader {
public:
    explicit Reader(const std::string &s) : m_s(s) {
        if (m_s.compare(0, 3, "\xEF\xBB\xBF") == 0)  // a byte-order mark from a Windows editor
            m_i = 3;
    }

    bool Document(Value *out) {
        if (!Any(0, out))
            return false;
        // Space is skipped first so that a final line break is fine, while a second value, as in
        // "1 2", fails.
        Space();
        return m_i == m_s.size() || Error("unexpected text after the value");
    }

    std::string Message() const {
        size_t line = 1, column = 1;
        for (size_t k = 0; k < m_i && k < m_s.size(); ++k, ++column)
            if (m_s[k] == '\n')
                ++line, column = 0;
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + m_error;
    }

private:
    // The '\0' at the end lets callers compare without a bounds check, since none of them looks
    // for that character as syntax.
    char Peek() const { return m_i < m_s.size() ? m_s[m_i] : '\0'; }
    void Space() {
        while (m_i < m_s.size() && std::strchr(" \t\r\n", m_s[m_i]))
            ++m_i;
    }
    bool Error(const std::string &what) {
        // The first message wins, as it belongs to the place where reading stopped.
        if (m_error.empty())
            m_error = what;
        return false;
    }
    bool Literal(const char *word) {
        const size_t n = std::strlen(word);
        // Only the word's own length is compared, so "truex" passes here; the caller then finds
        // the x where it wants a comma, a closing bracket or the end.
        if (m_s.compare(m_i, n, word) != 0)
            return Error("unexpected character");
        m_i += n;
        return true;
    }

    bool Object(int depth, Value *v) {
        v->kind = Value::kObject;
        ++m_i;  // '{'
        Space();
        if (Peek() == '}')
            return ++m_i, true;
        for (;;) {
            Space();
            std::string key;
            // A comma leads back here, so a trailing one, as in {"a":1,}, fails on the closing
            // brace.
            if (Peek() != '"')
                return Error("expected a member name");
            if (!String(&key))
                return false;
            Space();
            if (Peek() != ':')
                return Error("expected ':'");
            ++m_i;
            // The member is stored first and its value then built in place. The recursion fills
            // only that child and does not grow this vector, so the pointer stays valid meanwhile.
            v->members.emplace_back(std::move(key), Value());
            if (!Any(depth + 1, &v->members.back().second))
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

    bool Array(int depth, Value *v) {
        v->kind = Value::kArray;
        ++m_i;  // '['
        Space();
        if (Peek() == ']')
            return ++m_i, true;
        for (;;) {
            // Built in place like an object's members. A trailing comma, as in [1,], fails inside
            // Any because ']' starts no value.
            v->items.emplace_back();
            if (!Any(depth + 1, &v->items.back()))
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
        if (depth > kMaxDepth)
            return Error("nested too deeply");
        Space();
        const char c = Peek();
        if (c == '{')
            return Object(depth, v);
        if (c == '[')
            return Array(depth, v);
        // String appends to its target, so the text must still be empty; it is, because the value
        // being read is a new one.
        if (c == '"')
            return v->kind = Value::kString, String(&v->text);
        if (c == 't')
            return v->kind = Value::kBool, v->flag = true, Literal("true");
        if (c == 'f')
            return v->kind = Value::kBool, v->flag = false, Literal("false");
        if (c == 'n')
            return v->kind = Value::kNull, Literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = m_i;
            v->kind = Value::kNumber;
            if (!Number())
                return false;
            v->text = m_s.substr(start, m_i - start);
            return true;
        }
        return Error(c ? "unexpected character" : "unexpected end of text");
    }

    bool Digits() {
        const size_t start = m_i;
        while (Peek() >= '0' && Peek() <= '9')
            ++m_i;
        return m_i > start || Error("expected a digit");
    }

    bool Number() {
        if (Peek() == '-')
            ++m_i;
        // A leading 0 stands alone: in "012" the number ends after the 0, and the caller refuses
        // the 1 that follows.
        if (Peek() == '0')
            ++m_i;
        else if (!Digits())
            return false;
        // The comma operator steps over the point before Digits looks, so "1." fails for want of a
        // digit.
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
        // Checked once for all four characters, so the loop can index without looking at the end.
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
        // The lead byte tells the length and each further byte carries six bits: 0xE9 becomes C3
        // A9, from 0xC0 | 3 and 0x80 | 0x29.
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
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
            // and pass for control characters. Stepping back makes the message point at the
            // character itself.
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
            // At the end of the text e is '\0', which strchr would find as the terminator of
            // kFrom; the test on e sends that case to the error below.
            if (const char *p = e ? std::strchr(kFrom, e) : nullptr) {
                *out += kTo[p - kFrom];
            } else if (e == 'u') {
                unsigned cp;
                if (!Hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00 && m_s.compare(m_i, 2, "\\u") == 0) {
                    const size_t mark = m_i;
                    unsigned low;
                    m_i += 2;
                    if (!Hex4(&low))
                        return false;
                    // If the second escape is no low half, the position goes back to its backslash
                    // and the next round reads it as a character of its own.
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

    const std::string &m_s;
    size_t m_i = 0;
    std::string m_error;
};

void Quote(const std::string &s, std::string *out) {
    *out += '"';
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (c == '\n') {
            *out += "\\n";
        } else if (c == '\r') {
            *out += "\\r";
        } else if (c == '\t') {
            *out += "\\t";
        } else if (u < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            *out += "\\u00";
            *out += kHex[u >> 4];
            *out += kHex[u & 15];
        } else {
            *out += c;
        }
    }
    *out += '"';
}

// Writes no indent before its own first character, since the caller has already placed it or a
// member name there. The items go one tab deeper than depth, and the closing bracket returns to
// depth.
void WriteValue(const Value &v, int depth, std::string *out) {
    const std::string inner(static_cast<size_t>(depth) + 1, '\t');
    switch (v.kind) {
        case Value::kNull:
            *out += "null";
            break;
        case Value::kBool:
            *out += v.flag ? "true" : "false";
            break;
        case Value::kNumber:
            *out += v.text;
            break;
        case Value::kString:
            Quote(v.text, out);
            break;
        case Value::kArray:
            if (v.items.empty()) {
                *out += "[]";
                break;
            }
            *out += "[\n";
            for (size_t i = 0; i < v.items.size(); ++i) {
                *out += inner;
                WriteValue(v.items[i], depth + 1, out);
                *out += i + 1 < v.items.size() ? ",\n" : "\n";
            }
            *out += std::string(static_cast<size_t>(depth), '\t') + "]";
            break;
        case Value::kObject:
            if (v.members.empty()) {
                *out += "{}";
                break;
            }
            *out += "{\n";
            for (size_t i = 0; i < v.members.size(); ++i) {
                *out += inner;
                Quote(v.members[i].first, out);
                *out += " : ";
                WriteValue(v.members[i].second, depth + 1, out);
                *out += i + 1 < v.members.size() ? ",\n" : "\n";
            }
            *out += std::string(static_cast<size_t>(depth), '\t') + "}";
            break;
    }
}

}  // namespace

bool Parse(const std::string &text, Value *out, std::string *error) {
    Reader reader(text);
    // Read into a local value, so that *out keeps its old content when the text turns out to be
    // bad halfway.
    Value v;
    if (!reader.Document(&v)) {
        if (error)
            *error = reader.Message();
        return false;
    }
    *out = std::move(v);
    return true;
}

std::string Write(const Value &value) {
    std::string out;
    WriteValue(value, 0, &out);
    out += '\n';
    return out;
}

}  // namespace json
