/*
 * Does the system-dependent half of the file helpers with POSIX calls and /proc. Replace writes
 * the content to a temporary file in the target's folder and renames it into place, so a reader
 * opening the path finds the old content or the new, not a mixture. WriterLock combines flock with
 * a check that the locked file still bears its name, because Release removes that name. Replace
 * does not take the lock itself: a caller that needs both calls Take first and holds it
 * throughout.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "files.h"

namespace files {

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string UserFolderPath(UserFolder) {
    // A relative value would put the settings wherever the program is started.
    const std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg[0] == '/')
        return xdg;
    const std::string home = Env("HOME");
    return home.empty() ? "" : home + "/.config";
}

std::string SystemError(unsigned long code) { return std::strerror(static_cast<int>(code)); }

FILE *Open(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

std::vector<std::string> Args(int argc, char **argv) { return std::vector<std::string>(argv, argv + argc); }

std::string ProgramPath() {
    char buffer[4096];
    // readlink cuts a long path without saying so and adds no terminator. A result that fills the
    // buffer may be cut, so it counts as unknown.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    return n > 0 && static_cast<size_t>(n) < sizeof(buffer) ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string LinkTarget(const std::string &path) {
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. A path that cannot be examined
    // comes back as given.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    // Given null, realpath allocates the result, which has to be freed here.
    char *target = realpath(path.c_str(), nullptr);
    if (!target)
        return "";
    const std::string out = target;
    std::free(target);
    return out;
}

bool ReadOnly(const std::string &path) {
    struct stat st;
    // stat follows links, so the target's permission counts; a file that cannot be examined is not
    // reported as read-only.
    return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

namespace {

// Counts this process's new files, for names no other write uses.
std::atomic<unsigned long> g_newFiles{0};

}  // namespace

bool Replace(const std::string &path, const std::string &content, std::string *error, Access access,
             const std::string &like, const std::function<bool(std::string *)> &ready) {
    struct stat old;
    // kOwnerOnly overrides `like`. Otherwise the permission bits come from `like`, or from the old
    // file when `like` is empty, and 0644 serves when that file cannot be examined.
    const mode_t mode = access == Access::kOwnerOnly                            ? 0600
                        : stat((like.empty() ? path : like).c_str(), &old) == 0 ? (old.st_mode & 0777)
                                                                                : 0644;
    // The one name earlier versions wrote under, left by an interrupted write:
    // no writer uses it now.
    unlink((path + ".zolvik-new").c_str());
    // A name of this write's own: pid and count, the next count past a leftover
    // of a process that had this pid.
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temp = path + ".zolvik-new." + std::to_string(getpid()) + "." + std::to_string(g_newFiles++);
        // O_EXCL refuses a name that exists, so a leftover is never written into; only that
        // refusal leads to another try.
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *error = temp + ": " + SystemError(errno);
        return false;
    }
    // Callers build the message first, since close and unlink may change errno. Once fd is -1 only
    // the temporary file is left to remove.
    const auto fail = [&](const std::string &why) {
        *error = why;
        if (fd >= 0)
            close(fd);
        unlink(temp.c_str());
        return false;
    };
    fchmod(fd, mode);  // past the umask: the file stays as readable as it was
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of nothing is reported as a full disk; going on would loop forever.
        if (n <= 0)
            return fail(temp + ": " + SystemError(n < 0 ? errno : ENOSPC));
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the name on a file whose content never
    // reached the disk.
    if (fsync(fd) != 0)
        return fail(temp + ": " + SystemError(errno));
    const int closed = close(fd);
    // Cleared even when close failed: the number may already belong to a file another thread
    // opened, which a second close would shut.
    fd = -1;
    if (closed != 0)
        return fail(temp + ": " + SystemError(errno));
    std::string why;
    if (ready && !ready(&why))
        return fail(why);
    // Replaces the name in one step. Where path is a symbolic link, the link itself is replaced
    // and its target stays untouched.
    if (rename(temp.c_str(), path.c_str()) != 0)
        return fail(path + ": " + SystemError(errno));
    return true;
}

bool WriterLock::Take(const std::string &path, int waitMs, std::string *error) {
    // Lets go of an earlier lock first, as its descriptor would be lost when m_handle is
    // overwritten.
    Release();
    const std::string name = path + ".zolvik-lock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Opened afresh each round, because the holder removes the name on release and an old
        // descriptor would lead to the removed file.
        const int fd = open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = name + ": " + SystemError(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Still the file of that name: a holder removes it before letting go.
            struct stat held, named;
            // Without this, a waiter could lock the file just removed by its holder while a third
            // program creates and locks a new one under the name, and both would go on.
            if (fstat(fd, &held) == 0 && stat(name.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
                held.st_dev == named.st_dev) {
                m_path = name;
                m_handle = fd;
                return true;
            }
        } else if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = name + ": " + SystemError(errno);
            close(fd);
            return false;
        }
        close(fd);
        // Comes after the attempt, so a wait of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = "another zolvik program has been changing it for " + std::to_string(waitMs / 1000) +
                     " s (it holds " + name + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void WriterLock::Release() {
    if (m_handle < 0)
        return;
    // The name goes while the lock is still held. After close, another program could have locked
    // this same file and would lose its name.
    unlink(m_path.c_str());
    close(static_cast<int>(m_handle));
    m_handle = -1;
}

bool SamePath(const std::string &a, const std::string &b) { return Normal(a) == Normal(b); }

}  // namespace files
