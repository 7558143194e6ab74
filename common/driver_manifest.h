// A driver folder as the runtime reads it: driver.vrdrivermanifest, and the
// library it leads to for this platform.
#pragma once

#include <string>

// The name this driver's manifest gives; the folder is called the same.
constexpr char kDriverName[] = "zolvik_controller";

const char *DriverPlatformFolder();  // "linux64" or "win64"
const char *DriverLibraryFileName();  // "driver_zolvik_controller.so" or ".dll"

struct DriverManifest {
    std::string name;
    std::string directory;  // empty: the manifest's own folder
    bool resourceOnly = false;
    bool alwaysActivate = false;
};

// Checks the whole text is a JSON object and takes the members the runtime
// uses. On failure *error says where and why.
bool ParseDriverManifest(const std::string &text, DriverManifest *out, std::string *error);

// FOLDER/driver.vrdrivermanifest, read and parsed; *error says what is wrong
// with it, naming the file.
bool ReadDriverManifest(const std::string &folder, DriverManifest *out, std::string *error);

// Where the manifest's driver keeps its library for this platform.
std::string DriverLibraryPath(const std::string &folder, const DriverManifest &manifest);

// The library to load for a command-line argument: the argument itself when
// it is a file, or the one a driver folder's manifest leads to for this
// platform. On failure *error says why, for the user.
bool FindDriverLibrary(const std::string &arg, std::string *library, std::string *error);
