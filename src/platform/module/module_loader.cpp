#include "platform/module/module_loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <system_error>

#include "platform/module/module_version.h"

namespace lecternix {

namespace {

std::string loaderError(const std::string& otherwise) {
    const char* message = dlerror();
    return message != nullptr ? message : otherwise;
}

// Why the module at `path`, open as `module`, may not be used; empty when its version is ours.
std::string versionRefusal(void* module, const std::string& path) {
    dlerror();
    const void* stated = dlsym(module, kModuleVersionSymbol);
    if (stated == nullptr) {
        return path + " states no module version; this receiver takes modules of version " +
               std::to_string(kModuleVersion) + " (is it left from an older install?)";
    }
    const std::uint32_t version = *static_cast<const std::uint32_t*>(stated);
    if (version == kModuleVersion) return {};
    return path + " is a module of version " + std::to_string(version) +
           "; this receiver takes modules of version " + std::to_string(kModuleVersion) +
           " (is it left from another install?)";
}

}  // namespace

std::filesystem::path receiverModuleFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (program.parent_path().parent_path() / LECTERNIX_MODULE_RELATIVE_DIR).lexically_normal();
}

ModuleSymbol loadModuleSymbol(const std::filesystem::path& folder, std::string_view file,
                              const char* symbol) {
    // A relative path would make dlopen search the library path or the working folder.
    if (!folder.is_absolute()) {
        return {nullptr, "no absolute folder to load modules from ('" + folder.string() + "')"};
    }
    const std::string path = folder / file;
    // The handle of an accepted module is never closed: objects it made may live until the
    // process ends. A refused one is closed at once, so it is unloaded again.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return {nullptr, loaderError("cannot load " + path)};
    if (std::string refusal = versionRefusal(module, path); !refusal.empty()) {
        dlclose(module);
        return {nullptr, std::move(refusal)};
    }
    dlerror();
    void* address = dlsym(module, symbol);
    if (address == nullptr) return {nullptr, loaderError(path + " has no " + symbol)};
    return {address, {}};
}

}  // namespace lecternix
