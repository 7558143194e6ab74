#include "base/firewall.h"

#include <fstream>
#include <sstream>

namespace bridge {
namespace firewall {

namespace {

// Its text when this user may read it. user.rules is root's alone on most
// systems: then nothing is known and nothing is said.
bool ReadText(const char *path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return false;
    *out = text.str();
    return true;
}

}  // namespace

Facts Read(const std::vector<std::string> &) {
    Facts facts;
    facts.ufwConfRead = ReadText("/etc/ufw/ufw.conf", &facts.ufwConf);
    if (!facts.ufwConfRead)
        return facts;
    facts.system = Facts::System::kUfw;
    facts.ufwDefaultRead = ReadText("/etc/default/ufw", &facts.ufwDefault);
    facts.ufwRulesRead = ReadText("/etc/ufw/user.rules", &facts.ufwRules);
    return facts;
}

std::string ProgramPath() { return ""; }

Elevated RunElevated(const std::string &, const std::function<bool()> &) {
    return {Elevated::Outcome::kNotHere, "only on Windows"};
}

int AddRules(Profile, uint16_t, uint16_t, std::string *error) {
    *error = "only on Windows";
    return 1;
}

}  // namespace firewall
}  // namespace bridge
