// --status, --register and --unregister: the runtime's path registry as the
// bridge reports and changes it. Each prints what it found or changed and
// returns the exit status.
#pragma once

#include <string>
#include <vector>

#include "path_registry.h"

namespace bridge {

// The zolvik_controller/ folder of the download this program runs from, else
// the installed one; empty when neither holds the driver.
std::string DefaultDriverFolder();

// What the bridge knows of the driver: the registry checked against the
// download's own folder.
path_registry::Report DriverReport();

// What each says goes to out when given (errors too), else to the console.
using Lines = std::vector<std::string>;

int PrintStatus(Lines *out = nullptr);

// folder: empty for the default. replace: remove other copies' entries
// without asking. ask: the user can answer a question on standard input.
int Register(const std::string &folder, bool replace, bool ask, Lines *out = nullptr);

int Unregister(Lines *out = nullptr);

// Asks a yes/no question on the console; yes unless the answer starts with n.
bool AskYes(const std::string &question);

}  // namespace bridge
