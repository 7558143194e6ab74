#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "files.h"
#include "owner_only_win32.h"

namespace files {

namespace {

std::wstring W(const std::string &utf8) {
    std::wstring out;
    return Widen(utf8, &out) ? out : std::wstring();  // text that is not UTF-8 names no file
}

}  // namespace

std::string SystemError(unsigned long code) {
    wchar_t *text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = n && text ? Narrow(std::wstring(text, n)) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

std::string Env(const char *name) {
    // The process's own block: the C runtime's wide copy may not exist.
    const std::wstring wide = W(name);
    std::wstring value(32767, L'\0');
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), &value[0], static_cast<DWORD>(value.size()));
    if (n == 0 || n >= value.size())
        return "";
    value.resize(n);
    return Narrow(value);
}

std::string UserFolderPath(UserFolder which) {
    // The variable first, as the runtime does (and as a test can point elsewhere).
    const std::string set = Env(which == UserFolder::kLocal ? "LOCALAPPDATA" : "APPDATA");
    if (!set.empty())
        return set;
    // The folder function that needs no COM allocator: shell32 only.
    wchar_t path[MAX_PATH];
    return SHGetFolderPathW(nullptr, which == UserFolder::kLocal ? CSIDL_LOCAL_APPDATA : CSIDL_APPDATA, nullptr, 0,
                            path) == S_OK
               ? Narrow(path)
               : "";
}

FILE *Open(const std::string &path, const char *mode) {
    std::wstring wideMode;
    Widen(mode, &wideMode);
    const std::wstring widePath = W(path);
    return widePath.empty() ? nullptr : _wfopen(widePath.c_str(), wideMode.c_str());
}

std::vector<std::string> Args(int argc, char **argv) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide || count != argc) {
        if (wide)
            LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return out;
}

std::string ProgramPath() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size())
        return "";
    buffer.resize(n);
    return Narrow(buffer);
}

std::string LinkTarget(const std::string &path) {
    const std::wstring wide = W(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return path;
    HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    std::wstring target(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(file, &target[0], static_cast<DWORD>(target.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (n == 0 || n >= target.size())
        return "";
    target.resize(n);
    // "\\?\C:\..." or "\\?\UNC\server\share\...": the forms other programs write.
    if (target.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        target = L"\\\\" + target.substr(8);
    else if (target.compare(0, 4, L"\\\\?\\") == 0)
        target = target.substr(4);
    return Narrow(target);
}

bool ReadOnly(const std::string &path) {
    const DWORD attributes = GetFileAttributesW(W(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

namespace {

// Counts this process's new files, for names no other write uses.
std::atomic<unsigned long> g_newFiles{0};

}  // namespace

bool Replace(const std::string &path, const std::string &content, std::string *error, Access access,
             const std::string &, const std::function<bool(std::string *)> &ready) {
    // The one name earlier versions wrote under, left by an interrupted write:
    // no writer uses it now.
    DeleteFileW(W(path + ".zolvik-new").c_str());
    // As before: the folder's inherited rights, as the old file had them.
    OwnerOnlySecurity ownerOnly;
    // A name of this write's own: process id and count, the next count past a
    // leftover of a process that had this id.
    std::string temp;
    std::wstring wideTemp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int tries = 0; file == INVALID_HANDLE_VALUE && tries < 100; ++tries) {
        temp = path + ".zolvik-new." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(g_newFiles++);
        wideTemp = W(temp);
        file = CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0,
                           access == Access::kOwnerOnly ? ownerOnly.Attributes() : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        *error = temp + ": " + SystemError(GetLastError());
        return false;
    }
    const auto fail = [&](const std::string &why) {
        *error = why;
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        DeleteFileW(wideTemp.c_str());
        return false;
    };
    size_t done = 0;
    while (done < content.size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
        if (!WriteFile(file, content.data() + done, want, &n, nullptr) || n == 0)
            return fail(temp + ": " + SystemError(GetLastError()));
        done += n;
    }
    const bool flushed = FlushFileBuffers(file) != 0;
    const DWORD flushError = GetLastError();
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!flushed)
        return fail(temp + ": " + SystemError(flushError));
    std::string why;
    if (ready && !ready(&why))
        return fail(why);
    // A reader that has the file open without sharing its deletion (the C
    // library's, ours among them) holds the rename off for a moment.
    for (int tries = 0;; ++tries) {
        if (MoveFileExW(wideTemp.c_str(), W(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || tries == 50)
            return fail(path + ": " + SystemError(code));
        Sleep(10);
    }
}

bool WriterLock::Take(const std::string &path, int waitMs, std::string *error) {
    Release();
    const std::string name = path + ".zolvik-lock";
    const std::wstring wide = W(name);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(waitMs);
    for (;;) {
        // Opened by one at a time (no sharing), and gone once closed, even by
        // a program that ends without closing it.
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            m_path = name;
            m_handle = reinterpret_cast<intptr_t>(file);
            return true;
        }
        // Held, or being deleted by the one that held it.
        const DWORD code = GetLastError();
        if (code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) {
            *error = name + ": " + SystemError(code);
            return false;
        }
        if (GetTickCount64() >= deadline) {
            *error = "another zolvik program has been changing it for " + std::to_string(waitMs / 1000) +
                     " s (it holds " + name + ")";
            return false;
        }
        Sleep(5);
    }
}

void WriterLock::Release() {
    if (m_handle == -1)
        return;
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

bool SamePath(const std::string &a, const std::string &b) {
    const std::wstring x = W(Normal(a)), y = W(Normal(b));
    // The file system's own rule: ordinal, case-insensitive.
    return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace files
