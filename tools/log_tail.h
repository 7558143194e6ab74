// New lines of the driver's debug log, from every place the driver may
// write it, as they are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class LogTail {
public:
    void Start();  // from here on: what is already there is not new
    std::vector<std::string> NewLines();
    std::string Describe() const;  // the places, for the user

private:
    struct File {
        std::string path;
        uintmax_t offset;
        std::string partial;  // a line still being written
    };
    std::vector<File> m_files;
};
