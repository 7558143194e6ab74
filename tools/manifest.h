// The driver folder's driver.vrdrivermanifest, read as the runtime reads it,
// and the library it leads to.
#pragma once

#include <string>

struct DriverManifest {
    std::string name;
    std::string directory;  // empty: the manifest's own folder
    bool resourceOnly = false;
    bool alwaysActivate = false;
};

// Checks the whole text is JSON (a small reader of our own: the tools must
// also build where no JSON library is installed) and takes the members the
// runtime uses. On failure *error says where and why.
bool ParseDriverManifest(const std::string &text, DriverManifest *out, std::string *error);

// The library to load for a command-line argument: the argument itself when
// it is a file, or the one a driver folder's manifest leads to for this
// platform. On failure *error says why, for the user.
bool FindDriverLibrary(const std::string &arg, std::string *library, std::string *error);
