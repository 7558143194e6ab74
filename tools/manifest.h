// The driver folder's driver.vrdrivermanifest, read as the runtime reads it.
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
