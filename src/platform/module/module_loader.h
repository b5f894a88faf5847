#pragma once

#include <string>
#include <string_view>

namespace lecternix {

// What loading a symbol of one of the receiver's modules gave: the symbol, or why there is none.
struct ModuleSymbol {
    void* address = nullptr;
    std::string error;  // the loader's message when `address` is null
};

// Loads the receiver's module `file` (e.g. "lecternix-keyboard-xtest.so") from the modules'
// folder beside the program (see cmake/receiver_modules.cmake), else from the build's, and
// finds `symbol` in it. A module once loaded stays for the rest of the process, so whatever it
// made may live as long as the process. Any thread.
ModuleSymbol loadModuleSymbol(std::string_view file, const char* symbol);

// Casts what loadModuleSymbol found to the type of `declared`, the module's function as the
// header shared by module and loader declares it. Null when the symbol was not found.
template <typename Function>
Function* moduleFunction(const ModuleSymbol& found, Function* /*declared*/) {
    return reinterpret_cast<Function*>(found.address);
}

}  // namespace lecternix
