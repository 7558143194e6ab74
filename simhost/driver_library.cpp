/*
 * Loads a driver's shared library, finds its exported HmdDriverFactory and asks that function for
 * interfaces, using the Windows or the POSIX loader calls. Load has to succeed before Factory or
 * Provider can return anything but null, and Unload resets the handle and the factory pointer
 * together. Interfaces obtained from the factory live in the library's code, so they must not be
 * used after Unload.
 */
#include "sim_host.h"

#include <driver_manifest.h>
#include <files.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace simhost {

// The leading :: selects the global function; without it this wrapper would call itself endlessly.
const char *DriverPlatformFolder() { return ::DriverPlatformFolder(); }

const char *DriverLibraryFileName() { return ::DriverLibraryFileName(); }

DriverLibrary::~DriverLibrary() { Unload(); }

bool DriverLibrary::Load(const std::string &path, std::string *error) {
    Unload();
#if defined(_WIN32)
    std::wstring wide;
    HMODULE module = files::Widen(path, &wide) ? LoadLibraryW(wide.c_str()) : nullptr;
    if (!module) {
        if (error)
            *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    FARPROC symbol = GetProcAddress(module, "HmdDriverFactory");
    m_handle = module;
#else
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        if (error)
            *error = dlerror();
        return false;
    }
    void *symbol = dlsym(module, "HmdDriverFactory");
    m_handle = module;
#endif
    // m_handle is already set at this point, so Unload can release a library that lacks the
    // symbol.
    if (!symbol) {
        if (error)
            *error = path + " has no HmdDriverFactory";
        Unload();
        return false;
    }
    m_factory = reinterpret_cast<void *(*)(const char *, int *)>(reinterpret_cast<void *>(symbol));
    return true;
}

void *DriverLibrary::Factory(const char *interfaceName, int *returnCode) const {
    return m_factory ? m_factory(interfaceName, returnCode) : nullptr;
}

vr::IServerTrackedDeviceProvider *DriverLibrary::Provider(int *returnCode) const {
    return static_cast<vr::IServerTrackedDeviceProvider *>(
        Factory(vr::IServerTrackedDeviceProvider_Version, returnCode));
}

void DriverLibrary::Unload() {
    if (!m_handle)
        return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(m_handle));
#else
    dlclose(m_handle);
#endif
    m_handle = nullptr;
    m_factory = nullptr;
}

}  // namespace simhost
