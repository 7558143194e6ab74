// Arbitrary bytes as the runtime's path registry, taken through what
// --register and --unregister do: read and checked, this driver's entry added
// and removed, written back. Never a crash or an escaping exception, a refusal
// always says why, and what is written reads back the same, every other member
// kept in its place and every number spelled as it was. The manifest's reader gets the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver_manifest.h"
#include "path_registry.h"
#include "strict_json.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::vector<std::string> Keys(const strict_json::Value &object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string raw(reinterpret_cast<const char *>(data), size);
    std::string error;
    DriverManifest manifest;
    if (!ParseDriverManifest(raw, &manifest, &error))
        Check(!error.empty());

    path_registry::Registry registry;
    error.clear();
    if (!path_registry::Parse("fuzz.vrpath", raw, &registry, &error)) {
        Check(!error.empty());
        return 0;
    }
    const strict_json::Value before = registry.root;
    const std::string folder = "/opt/zolvik/zolvik_controller";
    const bool had = path_registry::HasEntry(registry, folder);
    Check(path_registry::AddEntry(&registry, folder) != had);
    Check(path_registry::HasEntry(registry, folder));

    // Written as --register writes it, then read as the next run reads it.
    std::string text;
    Check(path_registry::Text(registry, &text, &error));
    path_registry::Registry again;
    Check(path_registry::Parse("fuzz.vrpath", text, &again, &error));
    Check(again.root == registry.root);
    Check(again.numbers == registry.numbers);
    std::vector<std::string> keys = Keys(before);
    if (!before.contains("external_drivers"))
        keys.push_back("external_drivers");  // a missing list is added last
    Check(Keys(again.root) == keys);
    for (auto it = before.begin(); it != before.end(); ++it)
        if (it.key() != "external_drivers")
            Check(again.root[it.key()] == it.value());

    // And taken out again, as --unregister does.
    Check(path_registry::RemoveEntries(&again, {folder}) >= 1);
    Check(!path_registry::HasEntry(again, folder));
    Check(path_registry::Text(again, &text, &error));
    return 0;
}
