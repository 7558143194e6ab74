/*
 * Meets the platform interface with POSIX and Linux calls; the functions share no state and can be
 * called in any order. Failure comes back as false or an empty list, and the folder functions add
 * a text built from errno. Two of the console functions are empty and one answers a constant,
 * since text goes to the terminal as it is.
 */
#include "base/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bridge {
namespace platform {

bool MakeDirs(const std::string &path, std::string *error) {
    for (size_t slash = 1; slash != std::string::npos;) {
        // For /home/u/x the parts are /home, /home/u and, once find gives npos, the whole path,
        // which also ends the loop.
        slash = path.find('/', slash + 1);
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = part + ": " + std::strerror(errno);
            return false;
        }
    }
    // mkdir says EEXIST for a plain file of that name too, so the result is checked for being a
    // folder.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + ": not a folder";
        return false;
    }
    return true;
}

bool RandomBytes(void *out, size_t size) {
    unsigned char *p = static_cast<unsigned char *>(out);
    while (size > 0) {
        // May give fewer bytes than asked, or none when a signal comes first; the loop asks for
        // the rest.
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<Adapter> Ipv4Adapters() {
    std::vector<Adapter> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        const in_addr a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &a, text, sizeof(text)))
            continue;
        if (std::none_of(out.begin(), out.end(), [&](const Adapter &a) { return a.address == text; }))
            out.push_back({text, i->ifa_name ? i->ifa_name : ""});
    }
    freeifaddrs(list);
    return out;
}

bool OpenInBrowser(const std::string &url) {
    // Twice forked, so the browser is nobody's child to wait for; the address
    // goes as one argument, no shell sees it.
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (fork() == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char *>(nullptr));
        }
        // With exit, the copied stdio buffers would be flushed a second time. The grandchild gets
        // here only when xdg-open could not be started.
        _exit(0);
    }
    int status = 0;
    // The first child exits at once, so this is short and leaves no zombie.
    waitpid(child, &status, 0);
    return true;
}

bool RemoveFile(const std::string &path) { return unlink(path.c_str()) == 0; }

bool OwnerOnly(const std::string &path) {
    struct stat st;
    // 0700 passes; 0750 leaves 050 and fails.
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

bool MakeOwnerOnly(const std::string &folder, std::string *error) {
    struct stat st;
    // Clears bits and adds none: 0755 becomes 0700, 0555 becomes 0500.
    if (stat(folder.c_str(), &st) != 0 || chmod(folder.c_str(), st.st_mode & 0700) != 0) {
        *error = folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PrepareConsole() {}

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool OwnConsole() { return false; }

void PrintUtf8(const std::string &text) { std::fputs(text.c_str(), stdout); }

void HoldConsoleOnError() {}

}  // namespace platform
}  // namespace bridge
