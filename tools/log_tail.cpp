/*
 * Follows the driver's log files by polling: Start notes how long each is, and NewLines reads what
 * has been added since and cuts it into lines.
 */
#include "log_tail.h"

#include <filesystem>
#include <fstream>

#include "net.h"

namespace {

// A missing file counts as empty, so one created after Start is read from its beginning.
uintmax_t Size(const std::string &path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

void LogTail::Start() {
    for (const char *const *p = net::DriverLogPaths(); *p; ++p)
        m_files.push_back({*p, Size(*p), std::string()});
}

std::vector<std::string> LogTail::NewLines() {
    std::vector<std::string> lines;
    for (File &f : m_files) {
        const uintmax_t size = Size(f.path);
        if (size == f.offset)
            continue;
        if (size < f.offset)  // truncated or replaced: read it afresh
            f.offset = 0, f.partial.clear();
        std::ifstream in(f.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(f.offset));
        std::string chunk(static_cast<size_t>(size - f.offset), '\0');
        in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
        // Keeps just the bytes really read; if the file could not be opened, the offset stays and
        // the next call tries again.
        chunk.resize(static_cast<size_t>(in.gcount()));
        f.offset += chunk.size();
        f.partial += chunk;
        std::string::size_type nl;
        // Text after the last newline waits in partial: "ab\ncd" yields "ab" and keeps "cd".
        while ((nl = f.partial.find('\n')) != std::string::npos) {
            std::string line = f.partial.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            f.partial.erase(0, nl + 1);
        }
    }
    return lines;
}

std::string LogTail::Describe() const {
    std::string out;
    for (const File &f : m_files)
        out += (out.empty() ? "" : " or ") + f.path;
    return out;
}
