/*
 * Meets the platform interface through the Win32 API, turning UTF-8 into UTF-16 on the way in, and
 * gives mbedTLS its locks before main() runs. Folder privacy rests on access lists:
 * files::OwnerOnlySecurity supplies the user's SID and the list, MakeDirs and MakeOwnerOnly apply
 * it, and OwnerOnly reads a list back entry by entry. The console functions build on one another:
 * HoldConsoleOnError asks OwnConsole, which asks InputIsTerminal.
 */
#include "base/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <conio.h>
#include <iphlpapi.h>
#include <io.h>
#include <shellapi.h>

#include <mbedtls/threading.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/adapters_win32.h"
#include "files.h"
#include "owner_only_win32.h"

namespace bridge {
namespace platform {

namespace {

std::string ErrorText(DWORD code) { return files::SystemError(code); }

std::string U8(const wchar_t *text) {
    if (!text)
        return "";
    // With length -1 the count includes the closing NUL: "abc" gives 4, an empty text 1 and a
    // failure 0. The buffer needs room for that NUL, and the last resize cuts it off again.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring W(const std::string &utf8) {
    std::wstring out;
    return files::Widen(utf8, &out) ? out : std::wstring();  // text that is not UTF-8 names no file
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// mbedTLS's locks (MBEDTLS_THREADING_ALT), as slim reader/writer locks.
static_assert(sizeof(SRWLOCK) <= sizeof(void *), "an SRWLOCK fits mbedTLS's lock");
// The mutex's own lock field is the SRWLOCK's storage, so nothing is allocated and MutexFree has
// only the flag to clear. An SRWLOCK is not recursive: a thread that locks the same mutex twice
// waits for itself.
SRWLOCK *Lock(mbedtls_threading_mutex_t *m) { return reinterpret_cast<SRWLOCK *>(&m->lock); }
void MutexInit(mbedtls_threading_mutex_t *m) {
    InitializeSRWLock(Lock(m));
    m->is_valid = 1;
}
void MutexFree(mbedtls_threading_mutex_t *m) { m->is_valid = 0; }
int MutexLock(mbedtls_threading_mutex_t *m) {
    if (!m->is_valid)
        return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    AcquireSRWLockExclusive(Lock(m));
    return 0;
}
int MutexUnlock(mbedtls_threading_mutex_t *m) {
    if (!m->is_valid)
        return MBEDTLS_ERR_THREADING_BAD_INPUT_DATA;
    ReleaseSRWLockExclusive(Lock(m));
    return 0;
}
// Before main(): mbedTLS's contexts take their locks as they are made.
const bool kLocksInstalled = [] {
    mbedtls_threading_set_alt(MutexInit, MutexFree, MutexLock, MutexUnlock);
    return true;
}();

bool IsFolder(const std::string &path) {
    const DWORD a = GetFileAttributesW(W(path).c_str());
    // The failure value has all bits set, the folder bit among them, so it must be ruled out
    // first.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool WellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    // Large enough for any SID, so CreateWellKnownSid needs no first call to ask for the size.
    unsigned char buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(buffer);
    return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

}  // namespace

bool MakeDirs(const std::string &path, std::string *error) {
    files::OwnerOnlySecurity security;
    // Stops before each separator and at the end. C:\Users\x gives C:, which is skipped, then
    // C:\Users, then the whole path.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i]))
            continue;
        const std::string part = path.substr(0, i);
        // Drive letters and the roots above a share are there or not ours to make.
        if (IsSeparator(part.back()) || (part.size() == 2 && part[1] == ':'))
            continue;
        const bool last = i == path.size();
        // Only the full path gets the owner-only descriptor; a parent made on the way inherits its
        // rights from the folder above.
        if (!CreateDirectoryW(W(part).c_str(), last ? security.Attributes() : nullptr)) {
            const DWORD code = GetLastError();
            // Creating a folder that exists can also fail with another code, such as access denied
            // on a system folder, so any existing folder counts as success. The code is fetched
            // before IsFolder, whose own call may overwrite it.
            if (code != ERROR_ALREADY_EXISTS && !IsFolder(part)) {
                *error = part + ": " + ErrorText(code);
                return false;
            }
        }
    }
    if (!IsFolder(path)) {
        *error = path + ": not a folder";
        return false;
    }
    return true;
}

bool RandomBytes(void *out, size_t size) {
    unsigned char *p = static_cast<unsigned char *>(out);
    while (size > 0) {
        // The call takes a 32-bit count, so a size_t goes in pieces of at most 1 MiB.
        const ULONG n = static_cast<ULONG>(std::min<size_t>(size, 1u << 20));
        if (BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

// The adapter list as raw bytes, empty on failure. The entries point at one another inside this
// buffer, so it has to be moved, not copied, and must outlive any walk through it.
std::vector<unsigned char> Ipv4AdapterTable() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        // On overflow the call writes the size it needs into size, and the next round allocates
        // that. The list can grow between two calls, hence more than one retry.
        rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (rc != NO_ERROR)
        buffer.clear();
    return buffer;
}

std::vector<Adapter> Ipv4Adapters() {
    std::vector<Adapter> out;
    std::vector<unsigned char> buffer = Ipv4AdapterTable();
    if (buffer.empty())
        return out;
    for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp)
            continue;
        for (IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr *sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET)
                continue;
            // The address lies in network order, so b[0] is the first number of the dotted form on
            // any machine.
            const unsigned char *b =
                reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(sa)->sin_addr);
            if (b[0] == 127)
                continue;
            char text[16];
            std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
            if (std::none_of(out.begin(), out.end(), [&](const Adapter &x) { return x.address == text; }))
                out.push_back({text, U8(a->FriendlyName) + " (" + U8(a->Description) + ")"});
        }
    }
    return out;
}

bool OpenInBrowser(const std::string &url) {
    const HINSTANCE rc = ShellExecuteW(nullptr, L"open", W(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Not a real handle: ShellExecuteW reports success by a value above 32.
    return reinterpret_cast<INT_PTR>(rc) > 32;
}

bool RemoveFile(const std::string &path) { return DeleteFileW(W(path).c_str()) != 0; }

// Whether no one but the user (and the system and administrators, who can
// read any file) is allowed in.
bool OwnerOnly(const std::string &path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(W(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    files::OwnerOnlySecurity security;
    // The list points into descriptor, which therefore stays allocated until the loop is done. A
    // list with no entries lets nobody in and passes.
    bool only = dacl != nullptr && security.User() != nullptr;  // no DACL: everyone may
    for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            only = false;
            break;
        }
        // Only plain allowing entries are weighed; a denying one, for example, grants nothing.
        if (static_cast<ACE_HEADER *>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // SidStart is the first word of a SID stored in place at the entry's end, so its address
        // serves as the SID.
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        only = EqualSid(sid, security.User()) || WellKnown(sid, WinLocalSystemSid) ||
               WellKnown(sid, WinBuiltinAdministratorsSid);
    }
    LocalFree(descriptor);
    return only;
}

bool MakeOwnerOnly(const std::string &folder, std::string *error) {
    files::OwnerOnlySecurity security;
    std::wstring wide = W(folder);
    // A null list must not reach the call, which would take it as full access for everyone. The
    // protected flag keeps the parent folder's inheritable entries from being added to ours.
    const DWORD rc = security.Acl()
                         ? SetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, security.Acl(), nullptr)
                         : ERROR_INVALID_SID;
    if (rc != ERROR_SUCCESS) {
        *error = folder + ": " + ErrorText(rc);
        return false;
    }
    return true;
}

void PrepareConsole() { SetConsoleOutputCP(CP_UTF8); }

bool InputIsTerminal() {
    DWORD mode = 0;
    // Succeeds only for a console handle, so input from a file or pipe answers false.
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Only this process on its console, and that console both its input and
// output: Explorer made it for us and closes it when we exit.
bool OwnConsole() {
    // Room for two is enough: the call returns the number of attached processes even when they do
    // not fit, so a shell beside us gives 2 or more, and no console at all gives 0.
    DWORD ids[2];
    return GetConsoleProcessList(ids, 2) == 1 && InputIsTerminal() && _isatty(_fileno(stdout));
}

void PrintUtf8(const std::string &text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    const int n =
        text.empty() ? 0 : MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // Output sent to a file or pipe has no console mode and gets the UTF-8 bytes unchanged.
    if (n <= 0 || !GetConsoleMode(out, &mode)) {
        std::fputs(text.c_str(), stdout);
        return;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    // WriteConsoleW goes past stdio's buffer, so earlier output must be flushed first or it would
    // appear after this text.
    std::fflush(stdout);
    DWORD written = 0;
    WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

void HoldConsoleOnError() {
    if (!OwnConsole())
        return;
    std::fflush(stdout);
    std::fputs("\npress any key to close this window\n", stderr);
    std::fflush(stderr);
    // Reads one key straight from the console, without waiting for Enter.
    _getch();
}

}  // namespace platform
}  // namespace bridge
