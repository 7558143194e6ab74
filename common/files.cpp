/*
 * Answers questions about files and paths through std::filesystem, taking and giving every path as
 * a string. Text enters through ToPath and returns through FromPath; on Windows these convert with
 * Widen and Narrow, elsewhere the bytes pass unchanged. For text that ToPath refuses, the queries
 * say false, the name functions give something empty or the text itself, and Join glues its parts
 * with a separator. Filesystem queries collect their errors in an error_code, so a failed one
 * reads as "no" and does not throw.
 */
#include "files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace files {

namespace {

// The library's own conversion (u8path) throws on Windows for text that is
// not UTF-8; here such text names no file.
bool ToPath(const std::string &utf8, fs::path *out) {
#if defined(_WIN32)
    std::wstring wide;
    if (!Widen(utf8, &wide))
        return false;
    *out = fs::path(wide);
#else
    *out = fs::path(utf8);
#endif
    return true;
}

// And back: a name Windows holds that is not valid UTF-16 gets U+FFFD where
// the library would throw.
std::string FromPath(const fs::path &p) {
#if defined(_WIN32)
    return Narrow(p.wstring());
#else
    return p.string();
#endif
}

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

}  // namespace

bool Widen(const std::string &utf8, std::wstring *out) {
    out->clear();
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        // The leading bits tell how many bytes follow: 0xC3 >> 5 is 6, so one; 0xE2 >> 4 is 14, so
        // two. A continuation byte in this place matches no case and gives -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // More than `extra` bytes must remain, counting this one, or the loop below would read
        // past the end.
        if (extra < 0 || utf8.size() - i <= static_cast<size_t>(extra))
            return false;
        // Keeps only the lead byte's value bits. For E2 82 AC the mask is 0x0F, leaving 2; the
        // next two bytes make it 0x82, then 0x20AC.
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
        // Such a value takes two units: 0x1F600 less 0x10000 is 0xF600, whose upper part 0x3D
        // gives 0xD83D and whose lower ten bits 0x200 give 0xDE00.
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
        // The mask keeps one 16-bit unit whatever the width and sign of wchar_t.
        unsigned cp = static_cast<unsigned>(utf16[i]) & 0xFFFF;
        // A high surrogate is joined only with a low one right after it: 0xD83D and 0xDE00 give
        // 0x1F600 again. Otherwise the index stays, and the next unit is read on its own.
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
    // The pointers lead into the strings of m_args, so they are taken once that vector is
    // complete; adding to it later could move the strings and leave them dangling.
    for (std::string &arg : m_args)
        m_pointers.push_back(&arg[0]);
    // Ends the list as argv[argc] does; Count leaves it out.
    m_pointers.push_back(nullptr);
}

bool CanName(const std::string &path) {
    fs::path ignored;
    return ToPath(path, &ignored);
}

bool IsFile(const std::string &path) {
    std::error_code ec;
    fs::path p;
    return ToPath(path, &p) && fs::is_regular_file(p, ec);
}

bool IsFolder(const std::string &path) {
    std::error_code ec;
    fs::path p;
    return ToPath(path, &p) && fs::is_directory(p, ec);
}

bool Exists(const std::string &path) {
    std::error_code ec;
    fs::path p;
    return ToPath(path, &p) && fs::exists(p, ec);
}

bool Read(const std::string &path, std::string *out, std::string *error) {
    std::ifstream in;
    fs::path p;
    // Only a regular file is opened, since a stream on Linux can open a folder and fail only when
    // read.
    if (IsFile(path) && ToPath(path, &p))
        in.open(p, std::ios::binary);
    if (!in.is_open()) {
        if (error)
            *error = !Exists(path) ? "does not exist" : IsFile(path) ? "cannot be read" : "is not a file";
        return false;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked before *out is touched, so a failed read leaves the caller's text alone.
    if (in.bad()) {
        if (error)
            *error = "cannot be read";
        return false;
    }
    *out = std::move(data);
    return true;
}

std::string Normal(const std::string &path) {
    fs::path given;
    if (!ToPath(path, &given))
        return path;  // names nothing: left as written
    std::error_code ec;
    fs::path p = fs::absolute(given, ec);
    // Without an absolute form, the path is still tidied as given.
    if (ec)
        p = given;
    // Works on the text alone: "/a/link/../b" becomes "/a/b" even where link leads elsewhere.
    p = p.lexically_normal();
    // "/a/b/" keeps its separator after lexically_normal; a root keeps it too.
    const fs::path root = p.root_path();
    std::string text = FromPath(p);
    // The comparison with the root keeps a Windows root such as "C:\" whole; the size test does
    // the same for "/".
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\') && text != FromPath(root))
        text.pop_back();
    return text;
}

std::string Join(const std::string &folder, const std::string &name) {
    fs::path a, b;
    if (!ToPath(folder, &a) || !ToPath(name, &b))
        return folder + kSeparator + name;
    // The path operator adds a separator only where one is needed, and an absolute name replaces
    // the folder.
    return FromPath(a / b);
}

std::string Parent(const std::string &path) {
    fs::path p;
    return ToPath(path, &p) ? FromPath(p.parent_path()) : "";
}

std::string FileName(const std::string &path) {
    fs::path p;
    return ToPath(path, &p) ? FromPath(p.filename()) : "";
}

std::vector<std::string> SubFolders(const std::string &folder, size_t limit) {
    std::vector<std::string> out;
    fs::path p;
    if (!ToPath(folder, &p))
        return out;
    std::error_code ec;
    // Steps with increment(ec), as ++ would throw; an error ends the walk with what was found so
    // far. The limit counts folders in the order the system lists them, before the sort.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end && out.size() < limit; it.increment(ec)) {
        // A separate code, so that an entry whose kind cannot be told is skipped without ending
        // the walk.
        std::error_code kind;
        if (it->is_directory(kind))
            out.push_back(FromPath(it->path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace files
