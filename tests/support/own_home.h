#pragma once

#include <cstdlib>
#include <filesystem>

namespace lecternix::test_support {

// Points HOME and the XDG folders (config, runtime, data, cache) of this process, and of the
// programs it starts, into `base`, which the caller owns and removes: the programs' settings
// and runtime files stay in folders of the test's own.
inline void useOwnHome(const std::filesystem::path& base) {
    for (const char* folder : {"config", "runtime", "data", "cache"}) {
        std::filesystem::create_directories(base / folder);
    }
    std::filesystem::permissions(base / "runtime", std::filesystem::perms::owner_all);
    setenv("HOME", base.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base / "cache").c_str(), 1);
}

}  // namespace lecternix::test_support
