#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    return n > 0 && static_cast<size_t>(n) < sizeof(buffer) ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string LinkTarget(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char *target = realpath(path.c_str(), nullptr);
    if (!target)
        return "";
    const std::string out = target;
    std::free(target);
    return out;
}

bool ReadOnly(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

bool Replace(const std::string &path, const std::string &content, std::string *error, Access access,
             const std::string &like) {
    const std::string temp = path + ".zolvik-new";
    struct stat old;
    const mode_t mode = access == Access::kOwnerOnly                            ? 0600
                        : stat((like.empty() ? path : like).c_str(), &old) == 0 ? (old.st_mode & 0777)
                                                                                : 0644;
    unlink(temp.c_str());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = temp + ": " + SystemError(errno);
        return false;
    }
    fchmod(fd, mode);  // past the umask: the file stays as readable as it was
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = temp + ": " + SystemError(errno);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + SystemError(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool SamePath(const std::string &a, const std::string &b) { return Normal(a) == Normal(b); }

}  // namespace files
