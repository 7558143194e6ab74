/*
 * Leads from a driver folder, or from a library file given directly, to the library to load on
 * this platform. FindDriverLibrary runs the sequence: it has the manifest read and parsed, refuses
 * a resource-only driver, then builds the library's path and checks that a file is there. Error
 * texts grow on the way up: the parser's message starts with a verb, and ReadDriverManifest puts
 * the manifest's path before it.
 */
#include "driver_manifest.h"

#include "files.h"
#include "strict_json.h"

const char *DriverPlatformFolder() {
#if defined(_WIN32)
    return "win64";
#else
    return "linux64";
#endif
}

const char *DriverLibraryFileName() {
#if defined(_WIN32)
    return "driver_zolvik_controller.dll";
#else
    return "driver_zolvik_controller.so";
#endif
}

bool ParseDriverManifest(const std::string &text, DriverManifest *out, std::string *error) {
    strict_json::Value root;
    std::string why;
    if (!strict_json::Parse(text, &root, &why)) {
        *error = "is not valid JSON: " + why;
        return false;
    }
    if (!root.is_object()) {
        *error = "is not a JSON object";
        return false;
    }
    // Filled apart from *out, so a failure partway leaves the caller's manifest as it was.
    DriverManifest m;
    // A missing member keeps the struct's default, while one of the wrong type fails the whole
    // manifest. The key's first letter picks the field, so a key added to this list needs that
    // choice extended.
    for (const char *key : {"name", "directory"}) {
        const auto it = root.find(key);
        if (it == root.end())
            continue;
        const std::string *value = it->get_ptr<const std::string *>();
        if (!value) {
            *error = std::string("has \"") + key + "\" that is not a string";
            return false;
        }
        (key[0] == 'n' ? m.name : m.directory) = *value;
    }
    for (const char *key : {"resourceOnly", "alwaysActivate"}) {
        const auto it = root.find(key);
        if (it == root.end())
            continue;
        const bool *flag = it->get_ptr<const bool *>();
        if (!flag) {
            *error = std::string("has \"") + key + "\" that is not true or false";
            return false;
        }
        (key[0] == 'r' ? m.resourceOnly : m.alwaysActivate) = *flag;
    }
    *out = m;
    return true;
}

bool ReadDriverManifest(const std::string &folder, DriverManifest *out, std::string *error) {
    const std::string path = files::Join(folder, "driver.vrdrivermanifest");
    std::string text, why;
    // The reasons from files::Read are verb phrases such as "does not exist", which is why the
    // message puts "it" before them.
    if (!files::Read(path, &text, &why)) {
        *error = "cannot read " + path + ": it " + why;
        return false;
    }
    if (!ParseDriverManifest(text, out, &why)) {
        *error = path + " " + why;
        return false;
    }
    return true;
}

std::string DriverLibraryPath(const std::string &folder, const DriverManifest &manifest) {
    // With folder "/d" and no directory, Linux gets /d/bin/linux64/driver_zolvik_controller.so;
    // with directory "x" it is /d/x/bin/linux64 and the same file name. An absolute directory
    // replaces the folder altogether, as files::Join works.
    const std::string base = manifest.directory.empty() ? folder : files::Join(folder, manifest.directory);
    return files::Join(files::Join(files::Join(base, "bin"), DriverPlatformFolder()), DriverLibraryFileName());
}

bool FindDriverLibrary(const std::string &arg, std::string *library, std::string *error) {
    if (!files::Exists(arg)) {
        *error = arg + ": no such file or folder";
        return false;
    }
    if (!files::IsFolder(arg)) {
        // A bare file name would send the loader searching its own paths.
        *library = files::Normal(arg);
        return true;
    }
    // Asked before reading, so that a wrong folder is told apart from a driver folder whose
    // manifest cannot be read.
    if (!files::Exists(files::Join(arg, "driver.vrdrivermanifest"))) {
        *error = arg + " is a folder without driver.vrdrivermanifest: not a driver folder";
        return false;
    }
    DriverManifest manifest;
    // *error already names the manifest file here and is passed on unchanged.
    if (!ReadDriverManifest(arg, &manifest, error))
        return false;
    if (manifest.resourceOnly) {
        *error = files::Join(arg, "driver.vrdrivermanifest") + " says resourceOnly: the driver has no library to load";
        return false;
    }
    const std::string lib = DriverLibraryPath(arg, manifest);
    if (!files::IsFile(lib)) {
        *error = arg + " has no library for " + DriverPlatformFolder() + ": " + lib + " is missing";
        return false;
    }
    *library = files::Normal(lib);
    return true;
}
