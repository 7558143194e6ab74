// The installed driver folder: its layout, its manifest, and an input profile
// that matches exactly the components the driver creates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "running_driver.h"

using nlohmann::json;
using simhost::Event;

namespace {

// Compares what is installed on disk with what the driver really does: the manifest is read as
// plain JSON, and the input profile is checked against the components that the installed library
// creates in a simulated host. Every path starts from the folder named by an environment variable,
// which therefore has to be set before the tests run.
std::string Folder() {
    const char *dir = std::getenv("ZOLVIK_INSTALLED_FOLDER");
    return dir ? dir : "";
}

std::string LibraryPath() {
    return Folder() + "/bin/" + simhost::DriverPlatformFolder() + "/" + simhost::DriverLibraryFileName();
}

// A text that is not JSON gives a discarded value instead of an exception, and callers catch that
// with is_object().
json ReadJson(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

TEST(DriverFolder, ManifestNamesTheDriverAndAlwaysActivates) {
    const json manifest = ReadJson(Folder() + "/driver.vrdrivermanifest");
    ASSERT_TRUE(manifest.is_object());
    // Each fallback differs from the expected value, so a missing key fails like a wrong one.
    EXPECT_EQ(manifest.value("name", ""), "zolvik_controller");
    EXPECT_EQ(manifest.value("directory", "?"), "");  // the folder itself
    EXPECT_EQ(manifest.value("resourceOnly", true), false);
    EXPECT_EQ(manifest.value("alwaysActivate", false), true);
    std::ifstream library(LibraryPath());
    EXPECT_TRUE(library.good());
}

// Every component the driver creates is declared in the profile, and every
// declared capability is created: the two cannot drift apart.
TEST(DriverFolder, InputProfileMatchesTheCreatedComponents) {
    const json profile = ReadJson(Folder() + "/resources/input/controller_profile.json");
    ASSERT_TRUE(profile.is_object());
    EXPECT_EQ(profile.value("jsonid", ""), "input_profile");
    EXPECT_EQ(profile.value("controller_type", ""), "vive_controller");
    EXPECT_EQ(profile.value("input_bindingui_mode", ""), "controller_handed");

    // What the profile declares, as component paths.
    std::set<std::string> declared;
    std::map<std::string, bool> scalar;
    for (const auto &source : profile.at("input_source").items()) {
        const std::string type = source.value().value("type", "");
        for (const char *cap : {"value", "click", "touch"})
            if (source.value().value(cap, false)) {
                declared.insert(source.key() + "/" + cap);
                scalar[source.key() + "/" + cap] = std::string(cap) == "value";
            }
        // The axes carry no flag of their own; the type implies them, so "/input/joystick" yields
        // "/input/joystick/x" and "/input/joystick/y".
        if (type == "trackpad" || type == "joystick")
            for (const char *axis : {"x", "y"}) {
                declared.insert(source.key() + "/" + axis);
                scalar[source.key() + "/" + axis] = true;
            }
    }

    simhost::SimHost host;
    simhost::RunningDriver driver(host);
    std::string error;
    ASSERT_TRUE(driver.Start(LibraryPath(), &error)) << error;
    driver.Stop();

    std::set<std::string> created;
    for (const Event &e : host.Events(Event::kComponentCreated))
        if (e.container == host.ContainerOf(1)) {
            created.insert(e.text);
            // An undeclared name reads as false here; the comparison of the two sets below still
            // reports it.
            EXPECT_EQ(scalar[e.text], e.scalar) << e.text;
        }
    EXPECT_EQ(created.size(), 14u);
    EXPECT_EQ(created, declared);
}

}  // namespace
