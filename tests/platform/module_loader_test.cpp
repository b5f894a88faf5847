/*
 * Checks how a function is fetched from a shared module: loadModuleSymbol takes a folder, a file
 * name and a symbol name, and its result carries either an address or a null address with an error
 * text. The cases cover a module of the right version, refused versions, missing files or names,
 * and a relative folder. stillLoaded asks the dynamic loader afterwards whether a module stayed in
 * the process, and the last test checks where the running program's own module folder lies.
 */
#include "platform/module/module_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/module/module_version.h"

// What the test modules define (test_module.cpp).
extern "C" int lecternixTestModuleAnswer();

namespace lecternix {
namespace {

const std::filesystem::path kFolder = LECTERNIX_TEST_MODULE_DIR;

// RTLD_NOLOAD loads nothing: dlopen gives a handle only if the file is already in the process.
// That handle adds a reference, so dlclose must give it back, or the check itself would keep the
// module loaded.
bool stillLoaded(const std::string& file) {
    void* module = dlopen((kFolder / file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return false;
    dlclose(module);
    return true;
}

TEST(ModuleLoader, UsesAModuleOfItsOwnVersion) {
    const ModuleSymbol found =
        loadModuleSymbol(kFolder, "module-current.so", "lecternixTestModuleAnswer");
    ASSERT_NE(found.address, nullptr) << found.error;
    // The declaration above serves only decltype here, so the test program needs no definition of
    // the function; the call goes through the loaded address.
    auto* answer = moduleFunction<decltype(lecternixTestModuleAnswer)>(found);
    EXPECT_EQ(answer(), 42);
    EXPECT_TRUE(stillLoaded("module-current.so"));
}

// A module of another version, or one older than versions, is refused with a message that names
// it and both versions, and is unloaded again before anything of it runs.
TEST(ModuleLoader, RefusesAModuleOfAnotherVersionOrOfNoneAndUnloadsIt) {
    const std::string ours = std::to_string(kModuleVersion);
    const struct {
        const char* file;
        std::string says;
    } cases[] = {
        {"module-other.so", "is a module of version " + std::to_string(kModuleVersion + 1) +
                                "; this receiver takes modules of version " + ours},
        {"module-none.so",
         "states no module version; this receiver takes modules of version " + ours},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.file);
        const ModuleSymbol found =
            loadModuleSymbol(kFolder, refused.file, "lecternixTestModuleAnswer");
        EXPECT_EQ(found.address, nullptr);
        EXPECT_NE(found.error.find((kFolder / refused.file).string()), std::string::npos)
            << found.error;
        EXPECT_NE(found.error.find(refused.says), std::string::npos) << found.error;
        EXPECT_FALSE(stillLoaded(refused.file));
    }
}

TEST(ModuleLoader, SaysWhyWhenTheModuleOrItsFunctionIsMissing) {
    const ModuleSymbol absent = loadModuleSymbol(kFolder, "module-absent.so", "anything");
    EXPECT_EQ(absent.address, nullptr);
    EXPECT_NE(absent.error.find("module-absent.so"), std::string::npos) << absent.error;

    const ModuleSymbol unnamed = loadModuleSymbol(kFolder, "module-current.so", "lecternixNoSuch");
    EXPECT_EQ(unnamed.address, nullptr);
    EXPECT_NE(unnamed.error.find("lecternixNoSuch"), std::string::npos) << unnamed.error;

    const ModuleSymbol relative = loadModuleSymbol("modules", "module-current.so", "anything");
    EXPECT_EQ(relative.address, nullptr);
    EXPECT_FALSE(relative.error.empty());
}

// The receiver looks only beside itself: <bin>/../<libdir>/lecternix-receiver/modules.
TEST(ModuleLoader, TheReceiversFolderIsBesideTheRunningProgram) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path folder = receiverModuleFolder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_EQ(folder.filename(), "modules");
    EXPECT_EQ(folder.parent_path().filename(), "lecternix-receiver");
    // The closing slash keeps a sibling from matching: with the program in /opt/a/bin the prefix
    // is /opt/a/, which /opt/ab/lib does not start with.
    const std::string prefix = program.parent_path().parent_path().string() + "/";
    EXPECT_EQ(folder.string().rfind(prefix, 0), 0U) << folder << " is not below " << prefix;
}

}  // namespace
}  // namespace lecternix
