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

// A member name as a JSON pointer's part.
std::string Escape(const std::string &name) {
    std::string out;
    for (char c : name)
        out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    return out;
}

std::string Dump(const Value &v) {
    return v.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
}

// Where each number of the text is, in order. The library hands integers over
// without their text ("-0" comes as 0), so they are found here; in text the
// library takes as JSON, a '-' or digit outside a string starts a number.
std::vector<std::pair<size_t, size_t>> NumberTexts(const std::string &text) {
    std::vector<std::pair<size_t, size_t>> out;
    const auto inNumber = [](char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t end = i + 1;
            while (end < text.size() && inNumber(text[end]))
                ++end;
            out.emplace_back(i, end - i);
            i = end - 1;
        }
    }
    return out;
}

// Builds the value as the library's own builder would, and stops at the first
// repeated member name or at too deep a nesting.
class Builder : public nlohmann::json_sax<Value> {
public:
    Builder(Value *root, const std::string &text, Numbers *numbers) : m_root(root), m_text(text), m_numbers(numbers) {
        if (numbers)
            m_numberTexts = NumberTexts(text);
    }

    bool null() override { return Add(Value(nullptr)) != nullptr; }
    bool boolean(bool v) override { return Add(Value(v)) != nullptr; }
    bool number_integer(number_integer_t v) override { return Number(Value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Number(Value(v)); }
    bool number_float(number_float_t v, const string_t &) override { return Number(Value(v)); }
    bool string(string_t &v) override { return Add(Value(std::move(v))) != nullptr; }
    bool binary(binary_t &) override { return Fail("binary data"); }  // not in JSON text

    bool start_object(std::size_t) override { return Open(Value::object()); }
    bool key(string_t &name) override {
        if (!m_names.back().insert(name).second)
            return Fail("the member name " + Value(name).dump() + " appears twice in " + Place(m_stack.size()));
        m_slot = &(*m_stack.back())[name];
        m_keys.back() = name;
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
    // Kept with its text when the library would write it otherwise.
    bool Number(Value v) {
        const size_t k = m_numberCount++;
        if (m_numbers && k < m_numberTexts.size()) {
            std::string text = m_text.substr(m_numberTexts[k].first, m_numberTexts[k].second);
            if (text != Dump(v))
                (*m_numbers)[Pointer()] = {v, std::move(text)};
        }
        return Add(std::move(v)) != nullptr;
    }

    // The JSON pointer of the value about to be added.
    std::string Pointer() const {
        std::string out;
        for (size_t i = 0; i < m_stack.size(); ++i) {
            const bool last = i + 1 == m_stack.size();
            if (m_stack[i]->is_array())
                out += "/" + std::to_string(m_stack[i]->size() - (last ? 0 : 1));
            else
                out += "/" + Escape(m_keys[i]);
        }
        return out;
    }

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
        m_keys.emplace_back();
        return true;
    }

    bool Close() {
        m_stack.pop_back();
        m_names.pop_back();
        m_keys.pop_back();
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
    const std::string &m_text;
    Numbers *m_numbers;
    std::vector<std::pair<size_t, size_t>> m_numberTexts;
    size_t m_numberCount = 0;
    Value *m_slot = nullptr;
    std::vector<Value *> m_stack;  // the open objects and arrays, outermost first
    std::vector<std::unordered_set<std::string>> m_names;  // of each, when an object
    std::vector<std::string> m_keys;  // of each, when an object: the member being read
    std::string m_error;
    size_t m_position = 0;
    std::string m_libraryError;
};

// As the library's dump with a tab, but with numbers as they were written.
void Put(const Value &v, const Numbers &numbers, std::string *pointer, size_t depth, std::string *out) {
    const size_t at = pointer->size();
    if (v.is_object() && !v.empty()) {
        *out += "{\n";
        size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            out->append(depth + 1, '\t');
            *out += Dump(Value(it.key())) + ": ";
            *pointer += "/" + Escape(it.key());
            Put(it.value(), numbers, pointer, depth + 1, out);
            pointer->resize(at);
            *out += ++i < v.size() ? ",\n" : "\n";
        }
        out->append(depth, '\t');
        *out += '}';
    } else if (v.is_array() && !v.empty()) {
        *out += "[\n";
        for (size_t i = 0; i < v.size(); ++i) {
            out->append(depth + 1, '\t');
            *pointer += "/" + std::to_string(i);
            Put(v[i], numbers, pointer, depth + 1, out);
            pointer->resize(at);
            *out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out->append(depth, '\t');
        *out += ']';
    } else {
        const auto kept = v.is_number() ? numbers.find(*pointer) : numbers.end();
        *out += kept != numbers.end() && kept->second.first == v ? kept->second.second : Dump(v);
    }
}

}  // namespace

bool Parse(const std::string &text, Value *out, std::string *error, Numbers *numbers) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        *error = Where(text, nul) + ": a NUL byte, which is neither white space nor allowed in a string";
        return false;
    }
    try {
        Value v;
        Numbers found;
        Builder builder(&v, text, numbers ? &found : nullptr);
        if (!Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true)) {
            *error = builder.Error(text);
            return false;
        }
        *out = std::move(v);
        if (numbers)
            *numbers = std::move(found);
        return true;
    } catch (const std::exception &e) {  // memory, if anything
        *error = e.what();
        return false;
    }
}

bool Write(const Value &value, std::string *out, std::string *error, const Numbers *numbers) {
    try {
        if (numbers && !numbers->empty()) {
            std::string pointer, text;
            Put(value, *numbers, &pointer, 0, &text);
            *out = text + "\n";
        } else {
            *out = value.dump(1, '\t', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict) + "\n";
        }
        return true;
    } catch (const std::exception &) {
        *error = "a string in it is not UTF-8 text";
        return false;
    }
}

}  // namespace strict_json
