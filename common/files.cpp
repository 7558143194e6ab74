#include "files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace files {

namespace {

fs::path P(const std::string &utf8) { return fs::u8path(utf8); }

}  // namespace

bool Widen(const std::string &utf8, std::wstring *out) {
    out->clear();
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        if (extra < 0 || utf8.size() - i <= static_cast<size_t>(extra))
            return false;
        unsigned cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(utf8[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not UTF-8.
        static const unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[extra] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF)
            return false;
        if (cp >= 0x10000) {
            out->push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out->push_back(static_cast<wchar_t>(cp));
        }
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

std::string Narrow(const std::wstring &utf16) {
    std::string out;
    for (size_t i = 0; i < utf16.size(); ++i) {
        unsigned cp = static_cast<unsigned>(utf16[i]) & 0xFFFF;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < utf16.size()) {
            const unsigned low = static_cast<unsigned>(utf16[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp < 0xE000)
            cp = 0xFFFD;  // a lone surrogate: not text Windows would show either
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool IsUtf8(const std::string &text) {
    std::wstring ignored;
    return Widen(text, &ignored);
}

Utf8Args::Utf8Args(int argc, char **argv) : m_args(Args(argc, argv)) {
    for (std::string &arg : m_args)
        m_pointers.push_back(&arg[0]);
    m_pointers.push_back(nullptr);
}

bool IsFile(const std::string &path) {
    std::error_code ec;
    return fs::is_regular_file(P(path), ec);
}

bool IsFolder(const std::string &path) {
    std::error_code ec;
    return fs::is_directory(P(path), ec);
}

bool Exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(P(path), ec);
}

bool Read(const std::string &path, std::string *out, std::string *error) {
    std::ifstream in;
    if (IsFile(path))
        in.open(P(path), std::ios::binary);
    if (!in.is_open()) {
        if (error)
            *error = !Exists(path) ? "does not exist" : IsFile(path) ? "cannot be read" : "is not a file";
        return false;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (error)
            *error = "cannot be read";
        return false;
    }
    *out = std::move(data);
    return true;
}

std::string Normal(const std::string &path) {
    std::error_code ec;
    fs::path p = fs::absolute(P(path), ec);
    if (ec)
        p = P(path);
    p = p.lexically_normal();
    std::string text = p.u8string();
    // "/a/b/" keeps its separator after lexically_normal; a root keeps it too.
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') && P(text) != P(text).root_path())
        text.pop_back();
    return text;
}

std::string Join(const std::string &folder, const std::string &name) { return (P(folder) / P(name)).u8string(); }

std::string Parent(const std::string &path) { return P(path).parent_path().u8string(); }

std::string FileName(const std::string &path) { return P(path).filename().u8string(); }

std::vector<std::string> SubFolders(const std::string &folder, size_t limit) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(P(folder), ec), end; !ec && it != end && out.size() < limit; it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind))
            out.push_back(it->path().u8string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace files
