#include "platform/module/module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace lecternix {

namespace {

// The module's path beside the program when it is there, else in the build's modules' folder.
std::string modulePath(std::string_view file) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path beside =
            program.parent_path().parent_path() / LECTERNIX_MODULE_RELATIVE_DIR / file;
        if (fs::is_regular_file(beside, error)) return beside.lexically_normal();
    }
    return fs::path(LECTERNIX_MODULE_BUILD_DIR) / file;
}

}  // namespace

ModuleSymbol loadModuleSymbol(std::string_view file, const char* symbol) {
    const std::string path = modulePath(file);
    // Never closed: objects the module made may live until the process ends.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr) {
        const char* message = dlerror();
        return {nullptr, message != nullptr ? message : "cannot load " + path};
    }
    dlerror();
    void* address = dlsym(module, symbol);
    if (address == nullptr) {
        const char* message = dlerror();
        return {nullptr, message != nullptr ? message : path + " has no " + symbol};
    }
    return {address, {}};
}

}  // namespace lecternix
