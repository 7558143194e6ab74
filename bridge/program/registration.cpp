/*
 * Reports and changes the runtime's path registry for the three commands, and finds the driver
 * folder they work on. Register and Unregister follow one path: load the registry, change the copy
 * in memory, then let Save write it once and only afterwards tell what changed. A return before
 * Save therefore leaves the file as it was. Messages go through Say and Fail, to the caller's list
 * or the console, and the commands return 0 or 1 as exit status.
 */
#include "program/registration.h"

#include <cstdio>
#include <string>
#include <vector>

#include "driver_manifest.h"
#include "files.h"

namespace bridge {

namespace {

const char kRestart[] = "restart the runtime for the change to take effect";

// To the console, or to the PC page when it asked.
void Say(Lines *out, const std::string &line) {
    if (out)
        out->push_back(line);
    else
        std::printf("%s\n", line.c_str());
}

int Fail(Lines *out, const std::string &message) {
    if (out)
        out->push_back(message);
    else
        std::fprintf(stderr, "zolvik-bridge: %s\n", message.c_str());
    return 1;
}

bool LoadRegistry(path_registry::Registry *registry, std::string *error) {
    const std::string path = path_registry::Location();
    if (path.empty()) {
        *error = "no folder for the runtime's path registry: neither the environment nor the system names one";
        return false;
    }
    bool missing = false;
    if (!path_registry::Load(path, registry, &missing, error)) {
        *error += "; nothing was changed";
        return false;
    }
    return true;
}

// The changes are told once they are made: a refused write changed nothing.
int Save(const path_registry::Registry &registry, const std::vector<std::string> &changes, Lines *out) {
    std::string backup, target, error;
    if (!path_registry::Save(registry, &backup, &target, &error))
        return Fail(out, registry.path + ": " + error);
    for (const std::string &change : changes)
        Say(out, change);
    const std::string through = target == registry.path ? "" : " through the link to " + target;
    Say(out, "changed " + registry.path + through + " (the previous content is kept in " + backup + ")");
    Say(out, kRestart);
    return 0;
}

}  // namespace

// Goes two steps up from the program: /opt/z/bin/zolvik-bridge leads to /opt/z, and the driver
// folder is looked for there. An empty FolderProblem means the folder will do.
std::string DefaultDriverFolder() {
    const std::string program = files::ProgramPath();
    if (!program.empty()) {
        // bin/zolvik-bridge beside zolvik_controller/, as the download has them.
        const std::string beside = files::Join(files::Parent(files::Parent(program)), kDriverName);
        if (path_registry::FolderProblem(beside).empty())
            return files::Normal(beside);
    }
#ifdef ZOLVIK_INSTALLED_DRIVER
    // A build tree: the folder `cmake --install` made, if it did.
    if (path_registry::FolderProblem(ZOLVIK_INSTALLED_DRIVER).empty())
        return files::Normal(ZOLVIK_INSTALLED_DRIVER);
#endif
    return "";
}

path_registry::Report DriverReport() { return path_registry::Check(path_registry::Location(), DefaultDriverFolder()); }

// Only a missing registry location and the state kUnusable give 1; every other state is a finding,
// not an error, and gives 0.
int PrintStatus(Lines *out) {
    const path_registry::Report report = DriverReport();
    if (report.path.empty())
        return Fail(out, "no folder for the runtime's path registry: neither the environment nor the system names one");
    Say(out, "path registry: " + report.path);
    for (const std::string &line : report.Lines())
        Say(out, line);
    return report.state == path_registry::Report::kUnusable ? 1 : 0;
}

int Register(const std::string &given, bool replace, bool ask, Lines *out) {
    const std::string folder = given.empty() ? DefaultDriverFolder() : files::Normal(given);
    if (folder.empty())
        return Fail(out, std::string("no driver folder beside this program (") + kDriverName +
                             "/ of the download): give it, as --register FOLDER");
    // Checked before the registry is loaded, so a folder that will not do is never entered in it.
    const std::string problem = path_registry::FolderProblem(folder);
    if (!problem.empty())
        return Fail(out, "cannot register " + folder + ": " + problem);
    path_registry::Registry registry;
    std::string error;
    if (!LoadRegistry(&registry, &error))
        return Fail(out, error);

    // One copy registered: two of one driver leave the user guessing which runs.
    const std::vector<std::string> others = path_registry::DriverEntries(registry, folder);
    for (const std::string &other : others)
        Say(out, "another copy of the driver is registered: " + other);
    // Three ways on: replace goes ahead without a question, ask leaves it to the user, and with
    // neither the call fails, because nobody agreed to losing the other entry.
    if (!others.empty() && !replace) {
        if (!ask)
            return Fail(out, "the path registry is unchanged: --register --replace removes the other copy's entry");
        if (!AskYes("Remove the other copy's entry and register this one? [Y/n] "))
            return Fail(out, "the path registry is unchanged");
    }
    // Both calls change only the copy in memory; their results tell below whether there is
    // anything to write.
    const size_t removed = path_registry::RemoveEntries(&registry, others);
    const bool added = path_registry::AddEntry(&registry, folder);
    // Needed here only for copies in the runtime's own drivers folder: the user is told of them,
    // but they are not removed.
    const path_registry::Report report = path_registry::Check(registry.path, folder);
    for (const path_registry::Copy &copy : report.copies)
        if (copy.bundled)
            Say(out, "a copy is also installed in the runtime's drivers folder: " + copy.folder +
                         " (delete it to keep one)");
    // Skips the write when the folder was already entered and no other entry went, so a repeated
    // call makes no new backup.
    if (!added && removed == 0) {
        Say(out, "already registered: " + folder);
        Say(out, "nothing was changed");
        return 0;
    }
    std::vector<std::string> changes;
    for (const std::string &other : others)
        changes.push_back("removed the entry for " + other);
    if (added)
        changes.push_back("registered " + folder);
    return Save(registry, changes, out);
}

int Unregister(Lines *out) {
    path_registry::Registry registry;
    std::string error;
    if (!LoadRegistry(&registry, &error))
        return Fail(out, error);
    // Register passes the folder whose entry may stay; here none is to stay, so the folder is
    // empty.
    const std::vector<std::string> entries = path_registry::DriverEntries(registry, "");
    // Having nothing to remove counts as success.
    if (entries.empty()) {
        Say(out, "not registered in " + registry.path + ": nothing was changed");
        return 0;
    }
    path_registry::RemoveEntries(&registry, entries);
    std::vector<std::string> changes;
    for (const std::string &entry : entries)
        changes.push_back("unregistered " + entry);
    return Save(registry, changes, out);
}

bool AskYes(const std::string &question) {
    std::fputs(question.c_str(), stdout);
    // The question has no newline, so without the flush it could stay in the buffer while fgets
    // waits.
    std::fflush(stdout);
    char answer[64];
    if (!std::fgets(answer, sizeof(answer), stdin))
        return false;  // no one to answer: change nothing
    // Only the first character counts: Enter alone is read as a newline and means yes, as the
    // capital Y offers.
    return answer[0] != 'n' && answer[0] != 'N';
}

}  // namespace bridge
