#include "strict_json.h"

#include <exception>
#include <unordered_set>
#include <vector>

#include "files.h"

namespace strict_json {

namespace {

// Deeper than any file these programs read; the library writes and copies
// values recursively, so a hostile depth must not reach it.
constexpr size_t kMaxDepth = 64;

// "line L, column C" of the byte at `index`, counting from 1 as editors do.
std::string Where(const std::string &text, size_t index) {
    size_t line = 1, start = 0;
    for (size_t k = 0; k < index && k < text.size(); ++k)
        if (text[k] == '\n')
            ++line, start = k + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(index - start + 1);
}

// The library's message without its prefixes: "[json.exception.parse_error.101]
// parse error at line 1, column 8: syntax error while parsing value - why;
// last read: '...'". What it last read is kept when it is text to print.
std::string Reason(const std::string &what) {
    std::string s = what;
    size_t k = s.find("] ");
    if (s.compare(0, 1, "[") == 0 && k != std::string::npos)
        s.erase(0, k + 2);
    if (s.compare(0, 11, "parse error") == 0 && (k = s.find(": ")) != std::string::npos)
        s.erase(0, k + 2);
    if ((k = s.find(" - ")) != std::string::npos)
        s.erase(0, k + 3);
    if ((k = s.find("; last read: '")) != std::string::npos && !files::IsUtf8(s)) {
        const size_t end = s.find("'; expected ", k + 14);
        s.erase(k, end == std::string::npos ? std::string::npos : end + 1 - k);
    }
    return s;
}

// Builds the value as the library's own builder would, and stops at the first
// repeated member name or at too deep a nesting.
class Builder : public nlohmann::json_sax<Value> {
public:
    explicit Builder(Value *root) : m_root(root) {}

    bool null() override { return Add(Value(nullptr)) != nullptr; }
    bool boolean(bool v) override { return Add(Value(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return Add(Value(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) override { return Add(Value(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t &) override { return Add(Value(v)) != nullptr; }
    bool string(string_t &v) override { return Add(Value(std::move(v))) != nullptr; }
    bool binary(binary_t &) override { return Fail("binary data"); }  // not in JSON text

    bool start_object(std::size_t) override { return Open(Value::object()); }
    bool key(string_t &name) override {
        if (!m_names.back().insert(name).second)
            return Fail("the member name " + Value(name).dump() + " appears twice in " + Place(m_stack.size()));
        m_slot = &(*m_stack.back())[name];
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(Value::array()); }
    bool end_array() override { return Close(); }

    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
        m_position = position;
        m_libraryError = Reason(ex.what());
        return false;
    }

    // On failure: the library's complaint at its byte position, or ours.
    std::string Error(const std::string &text) const {
        if (!m_error.empty())
            return m_error;
        return Where(text, m_position > 0 ? m_position - 1 : 0) + ": " + m_libraryError;
    }

private:
    Value *Add(Value v) {
        if (m_stack.empty()) {
            *m_root = std::move(v);
            return m_root;
        }
        Value &top = *m_stack.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        // An object: the slot key() made. Nothing else is added to this
        // object before the value, so the slot has not moved.
        *m_slot = std::move(v);
        return m_slot;
    }

    bool Open(Value empty) {
        if (m_stack.size() >= kMaxDepth)
            return Fail("objects and arrays nested more than " + std::to_string(kMaxDepth) + " deep");
        m_stack.push_back(Add(std::move(empty)));
        m_names.emplace_back();
        return true;
    }

    bool Close() {
        m_stack.pop_back();
        m_names.pop_back();
        return true;
    }

    bool Fail(const std::string &why) {
        m_error = why;
        return false;
    }

    // The object open at this depth, as the member names and item numbers
    // that lead to it.
    std::string Place(size_t depth) const {
        std::string out;
        for (size_t i = 1; i < depth; ++i) {
            const Value &parent = *m_stack[i - 1];
            if (parent.is_array()) {
                for (size_t k = 0; k < parent.size(); ++k)
                    if (&parent[k] == m_stack[i])
                        out += "[" + std::to_string(k) + "]";
            } else {
                for (auto it = parent.begin(); it != parent.end(); ++it)
                    if (&it.value() == m_stack[i])
                        out += (out.empty() ? "" : ".") + Value(it.key()).dump();
            }
        }
        return out.empty() ? "the outermost object" : "the object at " + out;
    }

    Value *m_root;
    Value *m_slot = nullptr;
    std::vector<Value *> m_stack;  // the open objects and arrays, outermost first
    std::vector<std::unordered_set<std::string>> m_names;  // of each, when an object
    std::string m_error;
    size_t m_position = 0;
    std::string m_libraryError;
};

}  // namespace

bool Parse(const std::string &text, Value *out, std::string *error) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        *error = Where(text, nul) + ": a NUL byte, which is neither white space nor allowed in a string";
        return false;
    }
    try {
        Value v;
        Builder builder(&v);
        if (!Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true)) {
            *error = builder.Error(text);
            return false;
        }
        *out = std::move(v);
        return true;
    } catch (const std::exception &e) {  // memory, if anything
        *error = e.what();
        return false;
    }
}

bool Write(const Value &value, std::string *out, std::string *error) {
    try {
        *out = value.dump(1, '\t', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict) + "\n";
        return true;
    } catch (const std::exception &) {
        *error = "a string in it is not UTF-8 text";
        return false;
    }
}

}  // namespace strict_json
