#pragma once

// The version every receiver module states, read by the loader before it uses anything of the
// module (platform/module/module_loader.h). Both include this header; each module defines the
// symbol through module_version.cpp, which cmake/receiver_modules.cmake builds into every module.

#include <cstdint>

namespace lecternix {

// The version of what the receiver and its modules pass each other: the entry functions the
// modules' headers declare and every type those take or return. Raise it whenever one of them
// changes, so that a module left by another install is refused instead of called.
inline constexpr std::uint32_t kModuleVersion = 1;

inline constexpr const char* kModuleVersionSymbol = "lecternixModuleVersion";

}  // namespace lecternix

// kModuleVersion as the module was built with it.
extern "C" const std::uint32_t lecternixModuleVersion;
