// What differs between Linux and Windows for the bridge: the system's random
// generator, the PC's addresses, private files and folders, and the console.
// platform_posix.cpp and platform_win32.cpp. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bridge {
namespace platform {

// Creates the folder and its parents, for the owner only.
bool MakeDirs(const std::string &path, std::string *error);

// From the operating system's generator; false if it cannot give them.
bool RandomBytes(void *out, size_t size);

// Dotted IPv4 addresses of every interface that is up, outside 127.0.0.0/8,
// each once, in the order the system lists them, with the name the system
// gives each address's adapter (on Windows its name and its description).
struct Adapter {
    std::string address;
    std::string name;
};
std::vector<Adapter> Ipv4Adapters();

// Opens the address, or a file by its path, in the user's default browser,
// without waiting for it.
bool OpenInBrowser(const std::string &url);
// False when it was not there or could not go.
bool RemoveFile(const std::string &path);

// Whether only the owner may read the file or folder.
bool OwnerOnly(const std::string &path);
// Takes every other user's rights to the folder away.
bool MakeOwnerOnly(const std::string &folder, std::string *error);

// Sets the console up for UTF-8 output (the QR code's half blocks).
void PrepareConsole();

// Whether standard input is a terminal someone can answer at.
bool InputIsTerminal();

// Whether the program has a console window of its own (Windows, started by a
// double click); never on Linux.
bool OwnConsole();

// Writes UTF-8 text to standard output. A Windows console gets it as UTF-16,
// whole: byte-wise writes of UTF-8 reach some consoles as split characters.
void PrintUtf8(const std::string &text);

// Before an error exit: when the program has a console of its own (started
// by a double click), waits for a key so the message can be read before the
// window closes. Does nothing when started from a terminal.
void HoldConsoleOnError();

}  // namespace platform
}  // namespace bridge
