// The runtime's path registry (openvrpaths.vrpath): where it is, what it says
// about this driver, and the changes --register and --unregister make to it.
// The bridge and zolvik-host report from the same check.
#pragma once

#include <string>
#include <vector>

#include "strict_json.h"

namespace path_registry {

// $VR_PATHREG_OVERRIDE when set; else openvr/openvrpaths.vrpath in the local
// application data folder (Windows) or the configuration folder (Linux).
// Empty when there is no such folder.
std::string Location();

// A copy of this driver the runtime could find.
struct Copy {
    std::string folder;
    bool bundled = false;  // in a runtime's drivers/ folder rather than registered
    bool isThis = false;  // the folder the check was asked about
    std::string problem;  // why the runtime cannot load it; empty when it can
};

struct Report {
    enum State { kNoRegistry, kUnusable, kRead };
    State state = kNoRegistry;
    std::string path;  // the registry file
    std::string error;  // kUnusable: what is wrong with it
    std::string thisFolder;  // the folder asked about, empty when none
    std::vector<Copy> copies;

    // Whether the runtime, as the registry stands, cannot load this driver.
    bool DriverMissing() const;
    // What the bridge's --status prints: one finding a line.
    std::vector<std::string> Lines() const;
};

// thisFolder: the download's driver folder, or empty when not known.
Report Check(const std::string &registryPath, const std::string &thisFolder);

// Why a folder cannot be registered (no manifest naming this driver, no
// library for this platform, a path that is not UTF-8, which the registry
// cannot hold); empty when it can.
std::string FolderProblem(const std::string &folder);

// The registry as read, whole, before anything is changed.
struct Registry {
    std::string path;
    std::string raw;  // the bytes read: the backup, and what an error leaves
    strict_json::Value root;
    strict_json::Numbers numbers;  // written back as they were written
    // The changes made since it was read (the folders given to AddEntry and
    // RemoveEntries), made again when another program wrote it meanwhile.
    std::vector<std::string> added, removed;
};

// Reads and checks the whole file: a JSON object whose path arrays are arrays
// of strings. False with *error saying what is wrong and where; *missing
// tells a registry that does not exist.
bool Load(const std::string &path, Registry *out, bool *missing, std::string *error);
// Load's checks on bytes already read (path: for the messages).
bool Parse(const std::string &path, const std::string &raw, Registry *out, std::string *error);

// The external_drivers entries holding this driver (by the name in their
// manifest, or by the folder's name when it has no manifest left), other than
// `except`.
std::vector<std::string> DriverEntries(const Registry &registry, const std::string &except);
bool HasEntry(const Registry &registry, const std::string &folder);

// Adds the folder (normalised) unless an entry names it already; false when
// it was there.
bool AddEntry(Registry *registry, const std::string &folder);
// Removes the entries naming these folders; how many went.
size_t RemoveEntries(Registry *registry, const std::vector<std::string> &folders);

// What Save writes: the content as changed, a byte-order mark kept.
bool Text(const Registry &registry, std::string *out, std::string *error);

// The previous content goes to the backup beside it, with the registry's own
// permissions, then the new content replaces the file; a symbolic link stays
// and its target gets the change (*target: the file written). A file its
// owner may not write is refused. One of this project's programs writes it at
// a time; when the file no longer holds what was read (another program wrote
// it meanwhile), it is read again and the same changes made on what it holds
// now, a few times at most. False with *error leaves the registry as it was.
bool Save(const Registry &registry, std::string *backupPath, std::string *target, std::string *error);

}  // namespace path_registry
