// A receiver module for the loader's tests, built three times: stating this build's version,
// stating the next one (as a module of another install would), or stating none.
#include "platform/module/module_version.h"

#if defined(LECTERNIX_TEST_MODULE_STATES_current)
extern "C" const std::uint32_t lecternixModuleVersion = lecternix::kModuleVersion;
#elif defined(LECTERNIX_TEST_MODULE_STATES_other)
extern "C" const std::uint32_t lecternixModuleVersion = lecternix::kModuleVersion + 1;
#endif

extern "C" int lecternixTestModuleAnswer() { return 42; }
