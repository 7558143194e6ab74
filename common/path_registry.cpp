/*
 * Reads the runtime's JSON path registry, edits its external_drivers list in memory, writes it
 * back, and reports which copies of this driver the runtime could find. A registry is loaded
 * first, then changed by adding and removing entries, then saved. Each change is also noted in the
 * registry object, because saving may have to repeat it on newer content. The raw bytes kept from
 * loading are how saving notices that another program wrote the file, and they become the backup.
 * The report loads the registry afresh, changes nothing, and turns its findings into printable
 * lines.
 */
#include "path_registry.h"

#include "driver_manifest.h"
#include "files.h"

namespace path_registry {

namespace {

constexpr char kExternal[] = "external_drivers";
// The runtime's drivers/ folder holds a few dozen bundled drivers at most.
constexpr size_t kMostBundled = 1000;
// Another of our writers holds the file for the time it takes to write it
// twice; the runtime, which takes no part, rewrites it seldom.
constexpr int kLockWaitMs = 10000;
// Counts the passes of Save's loop that may take in newer content: passes 0, 1 and 2 can, and a
// mismatch on pass 3 gives up. A write called off because the file changed uses up a pass too.
constexpr int kRereads = 3;

// An empty array passes; a single element that is not a string fails the whole array.
bool StringArray(const strict_json::Value &v) {
    if (!v.is_array())
        return false;
    for (const strict_json::Value &item : v)
        if (!item.is_string())
            return false;
    return true;
}

// A missing key, a null and an array with a foreign element all come back as an empty list, so
// callers need no checks of their own.
std::vector<std::string> Strings(const strict_json::Value &root, const char *key) {
    std::vector<std::string> out;
    if (!root.is_object())
        return out;
    const auto it = root.find(key);
    if (it != root.end() && StringArray(*it))
        for (const strict_json::Value &item : *it)
            out.push_back(*item.get_ptr<const std::string *>());
    return out;
}

// Whether the folder holds this driver, as its manifest or (once the folder
// is gone or broken) its name says.
bool HoldsThisDriver(const std::string &folder) {
    // A readable manifest has the last word: a folder carrying this driver's name whose manifest
    // names another driver does not count. The folder name decides only when the manifest cannot
    // be read, so that stale entries can still be found and removed.
    DriverManifest manifest;
    std::string ignored;
    if (ReadDriverManifest(folder, &manifest, &ignored))
        return manifest.name == kDriverName;
    return files::FileName(files::Normal(folder)) == kDriverName;
}

// Why the runtime cannot load the driver in this folder; empty when it can.
std::string LoadProblem(const std::string &folder) {
    // The checks run from the outside in, so the message names the first obstacle: a deleted
    // folder is reported as gone, not as lacking a manifest. The driver's name is not compared
    // here; callers settle that themselves.
    if (!files::CanName(folder))
        return "its path is not UTF-8 text, so it names no folder";
    if (!files::IsFolder(folder))
        return "the folder is gone";
    DriverManifest manifest;
    std::string why;
    if (!ReadDriverManifest(folder, &manifest, &why))
        return why;
    if (manifest.resourceOnly)
        return "its manifest says resourceOnly";
    const std::string library = DriverLibraryPath(folder, manifest);
    if (!files::IsFile(library))
        return std::string("it has no library for ") + DriverPlatformFolder() + " (" + library + " is missing)";
    return "";
}

}  // namespace

std::string Location() {
    const std::string overridden = files::Env("VR_PATHREG_OVERRIDE");
    // The override is taken as the path of the registry file itself; nothing is appended to it.
    if (!overridden.empty())
        return overridden;
    const std::string base = files::UserFolderPath(files::UserFolder::kLocal);
    return base.empty() ? "" : files::Join(files::Join(base, "openvr"), "openvrpaths.vrpath");
}

std::string FolderProblem(const std::string &folder) {
    if (!files::IsUtf8(folder))
        return folder + ": its path is not UTF-8 text, which the path registry cannot hold";
    if (!files::IsFolder(folder))
        return folder + " is not a folder";
    DriverManifest manifest;
    std::string why;
    if (!ReadDriverManifest(folder, &manifest, &why))
        return why;
    // This comes before the load check, which would accept a working folder of some other driver.
    if (manifest.name != kDriverName)
        return files::Join(folder, "driver.vrdrivermanifest") + " names the driver \"" + manifest.name + "\", not \"" +
               kDriverName + "\"";
    const std::string problem = LoadProblem(folder);
    return problem.empty() ? "" : folder + ": " + problem;
}

bool Load(const std::string &path, Registry *out, bool *missing, std::string *error) {
    *missing = false;
    // Set before anything can fail. Of the failures here, only a file that does not exist raises
    // *missing; an unreadable or malformed one leaves it false, and Check tells its two failure
    // states apart by that.
    out->path = path;
    std::string why;
    if (!files::Exists(path)) {
        *missing = true;
        *error = "there is no path registry at " + path +
                 ": the runtime has not run yet for this user; start it once, then register the driver";
        return false;
    }
    std::string raw;
    if (!files::Read(path, &raw, &why)) {
        *error = "the runtime's path registry " + path + " " + why;
        return false;
    }
    return Parse(path, raw, out, error);
}

bool Parse(const std::string &path, const std::string &raw, Registry *out, std::string *error) {
    out->path = path;
    out->raw = raw;
    std::string why;
    if (!strict_json::Parse(out->raw, &out->root, &why, &out->numbers)) {
        *error = "the runtime's path registry " + path + " is not valid JSON (" + why + ")";
        return false;
    }
    if (!out->root.is_object()) {
        *error = "the runtime's path registry " + path + " is not a JSON object";
        return false;
    }
    for (const char *key : {"runtime", "config", "log", kExternal}) {
        const auto it = out->root.find(key);
        // An absent key is fine. Null is accepted for external_drivers alone, where it reads as an
        // empty list and AddEntry later replaces it with an array; a null "runtime" is refused.
        if (it != out->root.end() && !StringArray(*it) && !(it->is_null() && std::string(key) == kExternal)) {
            *error = "the runtime's path registry " + path + " has \"" + key + "\" that is not an array of strings";
            return false;
        }
    }
    return true;
}

// An empty `except` filters nothing. Entries come back spelled as in the file, so they can be
// handed to RemoveEntries.
std::vector<std::string> DriverEntries(const Registry &registry, const std::string &except) {
    std::vector<std::string> out;
    for (const std::string &folder : Strings(registry.root, kExternal))
        if ((except.empty() || !files::SamePath(folder, except)) && HoldsThisDriver(folder))
            out.push_back(folder);
    return out;
}

bool HasEntry(const Registry &registry, const std::string &folder) {
    for (const std::string &entry : Strings(registry.root, kExternal))
        if (files::SamePath(entry, folder))
            return true;
    return false;
}

// The list gets the normalised path, while `added` keeps the folder as given, since a replay
// passes through here and normalises it again. When an entry already names the folder, nothing is
// noted for replay.
bool AddEntry(Registry *registry, const std::string &folder) {
    strict_json::Value &root = registry->root;
    if (!root.is_object() || HasEntry(*registry, folder))
        return false;
    strict_json::Value &list = root[kExternal];  // added last when missing
    if (!list.is_array())
        list = strict_json::Value::array();
    list.push_back(files::Normal(folder));
    registry->added.push_back(folder);
    return true;
}

size_t RemoveEntries(Registry *registry, const std::vector<std::string> &folders) {
    // Noted even when nothing matches below, so a replay on newer content also removes an entry
    // that appeared meanwhile. `folders` must not be this registry's own `removed`, as a vector
    // cannot insert its own range.
    registry->removed.insert(registry->removed.end(), folders.begin(), folders.end());
    strict_json::Value &root = registry->root;
    const auto list = root.is_object() ? root.find(kExternal) : root.end();
    if (list == root.end() || !list->is_array())
        return 0;
    // Survivors keep their order, and the count is of entries, not folders: removing A from [A, B,
    // A] leaves [B] and returns 2.
    strict_json::Value kept = strict_json::Value::array();
    size_t removed = 0;
    for (strict_json::Value &item : *list) {
        const std::string *entry = item.get_ptr<const std::string *>();
        bool named = false;
        for (const std::string &folder : folders)
            named = named || (entry && files::SamePath(*entry, folder));
        if (named)
            ++removed;
        else
            kept.push_back(std::move(item));
    }
    *list = std::move(kept);
    return removed;
}

bool Text(const Registry &registry, std::string *out, std::string *error) {
    // A byte-order mark stays, for the editor that put it there.
    const std::string mark = registry.raw.compare(0, 3, "\xEF\xBB\xBF") == 0 ? "\xEF\xBB\xBF" : "";
    if (!strict_json::Write(registry.root, out, error, &registry.numbers))
        return false;
    out->insert(0, mark);
    return true;
}

bool Save(const Registry &registry, std::string *backupPath, std::string *target, std::string *error) {
    *backupPath = registry.path + ".zolvik-backup";
    std::string why;
    // Kept elsewhere behind a link (a synced settings folder, say): the change
    // goes where the link leads, and the link stays.
    *target = files::LinkTarget(registry.path);
    // Checked before the lock and the backup, so a link leading nowhere leaves no files behind.
    if (target->empty()) {
        *error = "it is a link that leads to no file; nothing was changed";
        return false;
    }
    if (files::ReadOnly(*target)) {
        *error = (*target == registry.path ? std::string("it") : "the file it links to, " + *target + ",") +
                 " is read-only (its owner may not write it), so it was left as it is; make it writable to change it";
        return false;
    }
    // The PC page and --register in a terminal, or two bridges: one at a time,
    // so neither loses the other's change.
    files::WriterLock lock;
    // Taken on the link's target, so writers arriving by different links to one file wait for each
    // other. The lock object lives until Save returns, covering every reread, the backup and the
    // final replacement.
    if (!lock.Take(*target, kLockWaitMs, &why)) {
        *error = why + "; nothing was changed";
        return false;
    }
    // The caller's registry stays untouched; rereads replace this working copy.
    Registry now = registry;
    for (int reread = 0;; ++reread) {
        // Programs that take no lock (the runtime, its vrpathreg, an editor)
        // may have written it since it was read: the same changes, made on
        // what it holds now. One that writes between the last look, just
        // before the rename, and the rename itself still loses its change:
        // only a lock it took too would close that.
        std::string held;
        if (!files::Read(*target, &held, &why)) {
            *error = "it " + why + " any more; nothing was changed";
            return false;
        }
        // Compares bytes, not meaning: a change of whitespace alone also causes a fresh parse, so
        // the backup matches what was really there.
        if (held != now.raw) {
            Registry fresh;
            if (reread == kRereads) {
                *error = "another program wrote it each time it was read again; nothing was changed";
                return false;
            }
            if (!Parse(registry.path, held, &fresh, &why)) {
                *error = "another program changed it meanwhile: " + why + "; nothing was changed";
                return false;
            }
            // Removals go first, so a folder in both lists ends up registered.
            RemoveEntries(&fresh, now.removed);
            for (const std::string &folder : now.added)
                AddEntry(&fresh, folder);
            // Copied whole, because AddEntry on the fresh registry skips folders another program
            // has already listed. Without this, a further reread would forget them.
            fresh.added = now.added;
            fresh.removed = now.removed;
            now = std::move(fresh);
            // Goes round to read the file again, so the new content is also compared with the disk
            // before it is written.
            continue;
        }
        std::string text;
        if (!Text(now, &text, &why)) {
            *error = "cannot write the path registry: " + why + "; nothing was changed";
            return false;
        }
        // Written before the registry is touched, from the bytes just matched against the file. A
        // failure here therefore costs nothing, and a later pass overwrites the backup with newer
        // content.
        if (!files::Replace(*backupPath, now.raw, &why, files::Access::kAsBefore, *target)) {
            *error = "cannot keep the old path registry beside it: " + why + "; nothing was changed";
            return false;
        }
        // Tells the two ways Replace can fail apart: a file that changed leads to another pass,
        // anything else ends with an error. A failed read counts as changed, and the next pass
        // then reports it.
        bool changed = false;
        const auto unchanged = [&](std::string *reason) {
            std::string current;
            changed = !files::Read(*target, &current) || current != now.raw;
            *reason = "it changed while it was being written";
            return !changed;
        };
        if (files::Replace(*target, text, &why, files::Access::kAsBefore, "", unchanged))
            return true;
        if (!changed) {
            *error = "cannot write the path registry: " + why + "; it is as it was";
            return false;
        }
    }
}

Report Check(const std::string &registryPath, const std::string &thisFolder) {
    Report report;
    report.path = registryPath;
    report.thisFolder = thisFolder;
    Registry registry;
    bool missing = false;
    if (!Load(registryPath, &registry, &missing, &report.error)) {
        report.state = missing ? Report::kNoRegistry : Report::kUnusable;
        return report;
    }
    report.state = Report::kRead;
    auto add = [&](const std::string &folder, bool bundled) {
        Copy copy;
        copy.folder = folder;
        copy.bundled = bundled;
        // Stays false for every copy when no folder was asked about, which Lines words as plain
        // "registered".
        copy.isThis = !thisFolder.empty() && files::SamePath(folder, thisFolder);
        copy.problem = LoadProblem(folder);
        report.copies.push_back(copy);
    };
    for (const std::string &folder : DriverEntries(registry, ""))
        add(folder, false);
    for (const std::string &runtime : Strings(registry.root, "runtime"))
        for (const std::string &folder : files::SubFolders(files::Join(runtime, "drivers"), kMostBundled)) {
            // Stricter than for registered entries: a bundled folder counts only if its manifest
            // can be read and names this driver, never by folder name.
            DriverManifest manifest;
            std::string ignored;
            if (ReadDriverManifest(folder, &manifest, &ignored) && manifest.name == kDriverName)
                add(folder, true);
        }
    return report;
}

bool Report::DriverMissing() const {
    // An unreadable or absent registry counts as missing. Otherwise one loadable copy is enough,
    // registered or bundled, whether or not it is the folder asked about.
    if (state != kRead)
        return true;
    for (const Copy &copy : copies)
        if (copy.problem.empty())
            return false;
    return true;
}

std::vector<std::string> Report::Lines() const {
    std::vector<std::string> out;
    if (state == kNoRegistry) {
        out.push_back("driver: " + error + " (zolvik-bridge --register)");
        return out;
    }
    if (state == kUnusable) {
        out.push_back("driver: " + error);
        return out;
    }
    const char *platform = DriverPlatformFolder();
    bool thisListed = false;
    for (const Copy &copy : copies) {
        // A bundled copy that is the folder asked about counts as well, which suppresses the "not
        // registered" line below.
        thisListed = thisListed || copy.isThis;
        std::string line = "driver: ";
        if (copy.bundled)
            line += "a copy is installed in the runtime's drivers folder: " + copy.folder;
        else if (copy.isThis || thisFolder.empty())
            line += "registered: " + copy.folder;
        else
            line += "another copy is registered: " + copy.folder;
        if (copy.problem.empty())
            line += std::string(" (holds the ") + platform + " library)";
        else
            line += ", but " + copy.problem + ": the runtime cannot load it";
        out.push_back(line);
    }
    if (copies.empty()) {
        out.push_back(
            "driver: not registered with the runtime: register it with zolvik-bridge --register, then "
            "restart the runtime");
    } else if (!thisFolder.empty() && !thisListed) {
        out.push_back("driver: this copy (" + thisFolder +
                      ") is not registered: zolvik-bridge --register --replace makes it the one");
    }
    // Independent of the branch above, so both can print: two registered copies, neither of them
    // the folder asked about, give four lines.
    if (copies.size() > 1)
        out.push_back(
            "driver: the runtime finds more than one copy of this driver: keep one (zolvik-bridge "
            "--register --replace registers this one alone)");
    return out;
}

}  // namespace path_registry
