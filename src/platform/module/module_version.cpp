// Built into every receiver module (cmake/receiver_modules.cmake).
#include "platform/module/module_version.h"

extern "C" const std::uint32_t lecternixModuleVersion = lecternix::kModuleVersion;
