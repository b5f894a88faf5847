#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lecternix {

// What loading a symbol of one of the receiver's modules gave: the symbol, or why there is none.
struct ModuleSymbol {
    void* address = nullptr;
    std::string error;  // the loader's message when `address` is null
};

// The folder of the receiver's modules, found from the running program's own path:
// <bin>/../<libdir>/lecternix-receiver/modules (see cmake/receiver_modules.cmake; the build tree
// keeps the same layout below src/). Any thread.
std::filesystem::path receiverModuleFolder();

// Loads the module `file` (e.g. "lecternix-keyboard-xtest.so") from `folder` and finds `symbol`
// in it. A module that states no version or another than kModuleVersion
// (platform/module/module_version.h) is refused with a message naming both versions, and closed
// again before anything of it is used. A module once accepted stays for the rest of the process,
// so whatever it made may live as long as the process. Any thread.
ModuleSymbol loadModuleSymbol(const std::filesystem::path& folder, std::string_view file,
                              const char* symbol);

// What loadModuleSymbol found as a `Function`, the type of the module's function as the header
// shared by module and loader declares it: moduleFunction<decltype(lecternixMakeThing)>(found).
// Only the type is named, so the program never refers to a function that only the module
// defines. Null when the symbol was not found.
template <typename Function>
Function* moduleFunction(const ModuleSymbol& found) {
    return reinterpret_cast<Function*>(found.address);
}

}  // namespace lecternix
