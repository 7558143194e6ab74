// What differs between Linux and Windows for the bridge: the state folder,
// the system's random generator, the PC's addresses, private files, and the
// console. platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bridge {
namespace platform {

// $XDG_CONFIG_HOME/zolvik-bridge or ~/.config/zolvik-bridge (%APPDATA% on
// Windows); empty when neither can be found.
std::string DefaultStateDir();

// Creates the folder and its parents, for the owner only.
bool MakeDirs(const std::string &path, std::string *error);

// From the operating system's generator; false if it cannot give them.
bool RandomBytes(void *out, size_t size);

// Dotted IPv4 addresses of every interface that is up, outside 127.0.0.0/8,
// each once, in the order the system lists them.
std::vector<std::string> Ipv4Addresses();

// Replaces the file as a whole (written beside it, then renamed), readable
// and writable by the owner only.
bool WritePrivateFile(const std::string &path, const std::string &content, std::string *error);
// Whether only the owner may read the file.
bool OwnerOnly(const std::string &path);

// Sets the console up for UTF-8 output (the QR code's half blocks).
void PrepareConsole();

// Writes UTF-8 text to standard output. A Windows console gets it as UTF-16,
// whole: byte-wise writes of UTF-8 reach some consoles as split characters.
void PrintUtf8(const std::string &text);

// Before an error exit: when the program has a console of its own (started
// by a double click), waits for a key so the message can be read before the
// window closes. Does nothing when started from a terminal.
void HoldConsoleOnError();

}  // namespace platform
}  // namespace bridge
