// Files, folders, the environment and the command line, with every path in
// UTF-8. On Windows each call goes through the wide-character functions, so a
// user name outside the system's code page works; the conversion happens
// here and nowhere else. files_posix.cpp and files_win32.cpp hold what
// differs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace files {

// UTF-8 and UTF-16 (Windows' wide characters, one unit per wchar_t). Widen
// stops at the first byte that is not UTF-8 and returns false.
bool Widen(const std::string &utf8, std::wstring *out);
std::string Narrow(const std::wstring &utf16);
bool IsUtf8(const std::string &text);

// The variable's value, or empty when unset.
std::string Env(const char *name);

// Where a user's programs keep their settings: Windows' roaming or local
// application data folder; on Linux both are $XDG_CONFIG_HOME (when it is an
// absolute path; any other value is ignored, as the base-directory convention
// says) or ~/.config. Empty when there is no such folder.
enum class UserFolder { kRoaming, kLocal };
std::string UserFolderPath(UserFolder which);

// The system's text for an error number (errno, or GetLastError on Windows).
std::string SystemError(unsigned long code);

// The program's arguments in UTF-8 (Windows hands main() the code page's,
// which loses every name outside it).
std::vector<std::string> Args(int argc, char **argv);

// The same, as main() takes them: Utf8Args args(argc, argv); then
// args.Count() and args.Values().
class Utf8Args {
public:
    Utf8Args(int argc, char **argv);
    Utf8Args(const Utf8Args &) = delete;
    Utf8Args &operator=(const Utf8Args &) = delete;
    int Count() const { return static_cast<int>(m_args.size()); }
    char **Values() { return m_pointers.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char *> m_pointers;
};

// The running program's own file; empty when it cannot be told.
std::string ProgramPath();

// Whether the text can name a file at all: on Windows only UTF-8 can (names
// are UTF-16 there); on Linux any bytes can. The functions below never throw
// for one that cannot: it names nothing that exists.
bool CanName(const std::string &path);

bool IsFile(const std::string &path);
bool IsFolder(const std::string &path);
bool Exists(const std::string &path);

// The file a path leads to: a symbolic link's final target (on Windows, any
// reparse point's), else the path itself; empty when a link leads nowhere.
std::string LinkTarget(const std::string &path);

// Whether the user marked the file read-only: no write permission for its
// owner (Linux), the read-only attribute (Windows).
bool ReadOnly(const std::string &path);

// fopen by a UTF-8 name.
FILE *Open(const std::string &path, const char *mode);

// The whole file; false (with *error) when it cannot be read.
bool Read(const std::string &path, std::string *out, std::string *error = nullptr);

// Who may read a file Replace writes: as the old file (a new one as the
// folder gives), or its owner alone (a key, a token).
enum class Access { kAsBefore, kOwnerOnly };

// Replaces the file whole: the content goes to a new file beside it, made
// for this write alone (two writers never share one, and a leftover never
// lends it its rights), flushed, then renamed over it. `ready`, when given,
// is asked just before the rename: false (with its reason in *error) stops
// there. False (with *error) leaves the old file as it was and no new file
// behind. `like`, with kAsBefore: a file whose permissions the new one takes
// instead of the old one's (Linux; on Windows files take their folder's).
bool Replace(const std::string &path, const std::string &content, std::string *error, Access access = Access::kAsBefore,
             const std::string &like = std::string(), const std::function<bool(std::string *)> &ready = nullptr);

// One writer of a file at a time among this project's own programs: a lock
// file beside it (path + ".zolvik-lock", gone again once released). Other
// programs neither see nor wait for it. Take waits at most `waitMs` for
// another holder, then fails saying so.
class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;
    ~WriterLock() { Release(); }
    bool Take(const std::string &path, int waitMs, std::string *error);
    void Release();

private:
    std::string m_path;
    intptr_t m_handle = -1;
};

// Absolute, with "." and ".." resolved and no separator at the end; the
// platform's separators.
std::string Normal(const std::string &path);
// Whether both name the same folder as written: after Normal, and on Windows
// regardless of case.
bool SamePath(const std::string &a, const std::string &b);

std::string Join(const std::string &folder, const std::string &name);
std::string Parent(const std::string &path);
std::string FileName(const std::string &path);

// The folders directly inside one, sorted; at most `limit`.
std::vector<std::string> SubFolders(const std::string &folder, size_t limit);

}  // namespace files
