// SPDX-License-Identifier: Apache-2.0
// Real modules loaded and unloaded through XRWModuleLoader: the catalog and the kit while
// they are loaded and after, a Duplicate reaching the host, and every refusal (no file, not
// a module, another library version or module interface), plus the search path.
#include "tests/support/DynamicLibrary.h"
#include "tests/support/HaulProcess.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/module/XRWVersion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using XRW::XRWHaulKind;
using XRW::XRWHaulRegistries;
using XRW::XRWHaulRole;
using XRW::XRWModuleCatalog;
using XRW::XRWModuleCatalogEntry;
using XRW::XRWModuleLoader;
using XRW::XRWModuleLoadResult;

// The kit is shared by the whole process. Modules loaded by the tests register into this same
// object, so what they leave behind shows up in later tests.
XRW::XRWHaulControlFactory& kit() {
    return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit();
}

// "Kind Role name <- module version: description" for each catalog entry.
std::vector<std::string> catalogLines() {
    // One line looks like "Backup Control alpha <- alpha 2.3.4: backs up with alpha", where the
    // part after the arrow is the module's label. Lines keep the order entries() gives, and the
    // tests compare whole vectors, so that order is part of what they check.
    std::vector<std::string> lines;
    for (const XRWModuleCatalogEntry& entry : XRWModuleCatalog::instance().entries()) {
        lines.push_back(std::string(toString(entry.kind)) + " " + toString(entry.role) + " " +
                        entry.name + " <- " + entry.module.label() + ": " + entry.description);
    }
    return lines;
}

// The names in the kit registries the test modules use.
std::vector<std::string> kitNames() {
    // Reads the kit's registries directly rather than the catalog, so a test can tell when the two
    // disagree. It covers local creators of the three kinds listed below; a test module that
    // registers under another kind, or an agent creator, needs this loop extended to be noticed
    // here.
    std::vector<std::string> names;
    for (const XRWHaulKind kind :
         {XRWHaulKind::Backup, XRWHaulKind::Restore, XRWHaulKind::PkgMMigrate}) {
        for (const XRWHaulRole role : XRW::allHaulRoles()) {
            for (const std::string& name :
                 XRWHaulRegistries::localCreatorNames(kit(), kind, role)) {
                names.push_back(std::string(toString(kind)) + " " + toString(role) + " " + name);
            }
        }
    }
    return names;
}

// In the order the entries are listed, not sorted by name. Alpha also tries to register a Restore
// Serializer 'empty', which is refused and therefore has no line here.
const std::vector<std::string> kAlphaCatalog = {
    "Backup Control alpha <- alpha 2.3.4: backs up with alpha",
    "Backup Serializer alpha <- alpha 2.3.4: reads a tree",
    "Backup Deserializer alpha <- alpha 2.3.4: writes an archive",
    "Restore Serializer shared <- alpha 2.3.4: the first to take this name",
};
// The same four registrations as kitNames() reports them. Its loops go by kind and then by role,
// which puts the three Backup names before the Restore one.
const std::vector<std::string> kAlphaKit = {"Backup Control alpha", "Backup Serializer alpha",
                                            "Backup Deserializer alpha",
                                            "Restore Serializer shared"};
// A warning about a creator that was registered all the same: bad parameters do not keep it out of
// the catalog, in contrast to the refusal in kAlphaEmpty.
const char* const kBetaBadSchema =
    "module beta 1.0.0: PkgMMigrate Deserializer 'beta' registered, but its parameters cannot be "
    "used: bad parameter declaration: parameter 'path' is declared twice";
// The attempt was refused, yet the module still loads. The text turns up both in the load result's
// warnings and in the catalog's problems.
const char* const kAlphaEmpty = "module alpha 2.3.4: Restore Serializer 'empty' not registered: "
                                "EmptyCreator (the creator is empty)";

// The catalog and the kit outlive a single test, so the fixture demands that both are empty before
// the body runs and again after it. A module left over from one test would otherwise change the
// expected lists of the next.
class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the body, so a leftover is
        // reported here and not as a confusing mismatch further on.
        ASSERT_TRUE(catalogLines().empty()) << "a module is loaded before the test";
        ASSERT_TRUE(kitNames().empty());
    }
    void TearDown() override {
        // Unloading has to come before the checks, because several tests end with modules still
        // loaded, and a failed ASSERT can leave a body early.
        m_loader.unloadAll();
        EXPECT_TRUE(catalogLines().empty());
        EXPECT_TRUE(kitNames().empty());
        EXPECT_TRUE(XRWModuleCatalog::instance().problems().empty());
    }

    // The framework builds a new fixture object for each test, so the loader starts without
    // modules although the catalog and kit are shared.
    XRWModuleLoader m_loader;
};

// Follows one module through its whole life: the load result, the catalog, the kit, a schema
// copied out, the unload, and the state afterwards.
TEST_F(ModuleLoaderTest, LoadedModuleIsInTheCatalogAndTheKitUntilUnloaded) {
    const XRWModuleLoadResult result = m_loader.load(XRW_TEST_MODULE_ALPHA);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.reason, "");
    // The path as the caller gave it; the module's own path, checked below, is the resolved one.
    EXPECT_EQ(result.path, XRW_TEST_MODULE_ALPHA);
    EXPECT_EQ(result.module.name, "alpha");
    EXPECT_EQ(result.module.version, "2.3.4");
    EXPECT_EQ(result.module.licence, "Apache-2.0");
    EXPECT_EQ(result.module.description, "Registers test creators for the loader tests");
    EXPECT_EQ(result.module.libraryVersion, XRW_VERSION_STRING);
    EXPECT_EQ(result.module.abi, unsigned(XRW_MODULE_ABI));
    // realpath follows symbolic links, so the comparison holds even when the build directory is
    // reached through one.
    char real[PATH_MAX];
    ASSERT_NE(realpath(XRW_TEST_MODULE_ALPHA, real), nullptr);
    EXPECT_EQ(result.module.path, real);
    // A refused registration is a warning and not a failure: ok is true above and the reason has
    // nothing to tell.
    EXPECT_EQ(result.warnings, std::vector<std::string>{kAlphaEmpty});

    EXPECT_EQ(catalogLines(), kAlphaCatalog);
    EXPECT_EQ(kitNames(), kAlphaKit);
    // Finding the name in the registry is not enough; this calls through to code inside the module
    // and needs a product back.
    EXPECT_TRUE(bool(kit().getBackupControlLocal(nullptr, "alpha")));
    ASSERT_EQ(m_loader.modules().size(), 1u);
    EXPECT_EQ(m_loader.modules()[0].name, "alpha");

    // The schema the catalog hands out is a copy: still usable once the module is gone.
    const auto entry =
        XRWModuleCatalog::instance().find(XRWHaulKind::Backup, XRWHaulRole::Serializer, "alpha");
    ASSERT_TRUE(entry.has_value());
    // Same kind and role but a name that was not registered: the lookup gives an empty optional.
    EXPECT_FALSE(XRWModuleCatalog::instance()
                     .find(XRWHaulKind::Backup, XRWHaulRole::Serializer, "beta")
                     .has_value());
    // Taken while the module is still mapped and used after the unload below, so it must not
    // depend on memory or code belonging to the module.
    const XRW::XRWParameterSchema schema = entry->schema;

    // The first call takes the module out and the second finds nothing to unload, which it reports
    // as false instead of failing harder.
    ASSERT_TRUE(m_loader.unload(XRW_TEST_MODULE_ALPHA));
    EXPECT_FALSE(m_loader.unload(XRW_TEST_MODULE_ALPHA));
    // Checks the mapping itself: dropping the registrations while keeping the library open would
    // pass the catalog and kit checks below but not this one.
    EXPECT_FALSE(XRWTest::libraryIsLoaded(XRW_TEST_MODULE_ALPHA));
    EXPECT_TRUE(catalogLines().empty());
    EXPECT_TRUE(kitNames().empty());
    EXPECT_FALSE(bool(kit().getBackupControlLocal(nullptr, "alpha")));
    EXPECT_TRUE(m_loader.modules().empty());
    std::string error;
    // The record gives 'block' but not the required 'path'. Building the error needs the
    // parameter's name, help text and type, so it shows that the copied schema still has its
    // contents.
    EXPECT_FALSE(schema.validate(XRW::XRWParameterRecord{{"block", "64K"}}, &error));
    EXPECT_EQ(error, "missing required parameter 'path' (the directory to read); expected a path");
    // The 22 characters are exactly the first line with its newline, so the description of the
    // other parameters can change without touching this test.
    EXPECT_EQ(schema.describe("").substr(0, 22), "path (path, required)\n");
}

// Load order matters: alpha must come first to own the name 'shared', which makes beta's
// registration the refused one.
TEST_F(ModuleLoaderTest, DuplicateNameReachesTheHost) {
    ASSERT_TRUE(m_loader.load(XRW_TEST_MODULE_ALPHA).ok);
    const XRWModuleLoadResult beta = m_loader.load(XRW_TEST_MODULE_BETA);
    ASSERT_TRUE(beta.ok) << beta.reason;
    const std::string duplicate = "module beta 1.0.0: Restore Serializer 'shared' not registered: "
                                  "Duplicate (already registered by module alpha 2.3.4)";
    // Two different outcomes in one list, in the order beta caused them: the first creator is in
    // use with a bad schema, the second was turned away.
    EXPECT_EQ(beta.warnings, (std::vector<std::string>{kBetaBadSchema, duplicate}));

    // The first registration stays in use; the catalog keeps the refused one as a problem,
    // and beta's wrongly declared schema is in use but reported.
    const auto shared =
        XRWModuleCatalog::instance().find(XRWHaulKind::Restore, XRWHaulRole::Serializer, "shared");
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->module.name, "alpha");
    std::vector<std::string> problems;
    for (const auto& problem : XRWModuleCatalog::instance().problems()) {
        problems.push_back(problem.message());
    }
    // The catalog gathers problems across modules in load order, so alpha's single problem comes
    // before beta's two.
    EXPECT_EQ(problems, (std::vector<std::string>{kAlphaEmpty, kBetaBadSchema, duplicate}));
    const auto badSchema = XRWModuleCatalog::instance().find(XRWHaulKind::PkgMMigrate,
                                                             XRWHaulRole::Deserializer, "beta");
    ASSERT_TRUE(badSchema.has_value());
    std::string error;
    // The record would satisfy a single 'path' parameter, but the fault lies in the declaration,
    // so validation fails with the declaration's error and not one about the value.
    EXPECT_FALSE(badSchema->schema.validate(XRW::XRWParameterRecord{{"path", "/a"}}, &error));
    EXPECT_EQ(error, "bad parameter declaration: parameter 'path' is declared twice");
    std::vector<std::string> modules;
    for (const auto& module : XRWModuleCatalog::instance().modules()) {
        modules.push_back(module.label());
    }
    EXPECT_EQ(modules, (std::vector<std::string>{"alpha 2.3.4", "beta 1.0.0"}));

    // Unloading beta leaves alpha's entries and takes beta's own out.
    ASSERT_TRUE(m_loader.unload(XRW_TEST_MODULE_BETA));
    EXPECT_EQ(catalogLines(), kAlphaCatalog);
    EXPECT_EQ(kitNames(), kAlphaKit);
    // Three problems before, of which two were beta's: they leave with it, and alpha's refused
    // 'empty' stays.
    EXPECT_EQ(XRWModuleCatalog::instance().problems().size(), 1u);
}

// A repeated load counts as success with a warning, and adds neither a module nor registrations.
TEST_F(ModuleLoaderTest, LoadingTheSameFileTwiceChangesNothing) {
    ASSERT_TRUE(m_loader.load(XRW_TEST_MODULE_ALPHA).ok);
    const XRWModuleLoadResult again = m_loader.load(XRW_TEST_MODULE_ALPHA);
    EXPECT_TRUE(again.ok);
    // The path appears twice because the message names both the file asked for and the file the
    // loaded module came from; here they are the same.
    EXPECT_EQ(again.warnings,
              std::vector<std::string>{"module " + std::string(XRW_TEST_MODULE_ALPHA) +
                                       " is loaded already (from " + XRW_TEST_MODULE_ALPHA + ")"});
    EXPECT_EQ(m_loader.modules().size(), 1u);
    // One unload is enough after two loads. The system counts opens of a library, so if the second
    // load had kept its own handle, the file would still be mapped at the next check.
    ASSERT_TRUE(m_loader.unload(XRW_TEST_MODULE_ALPHA));
    EXPECT_FALSE(XRWTest::libraryIsLoaded(XRW_TEST_MODULE_ALPHA));
}

// One file the loader must turn away and the message it must give. The cases share a loader, so
// they rely on the previous refusal having left nothing behind.
struct Refusal {
    const char* what;
    std::string path;
    std::string reason; // exact, or the start of it when `prefixOnly`
    bool prefixOnly;
    // Text that must occur somewhere in the reason. It pins the system's part of the message when
    // just the start is compared.
    std::string contains;
};

TEST_F(ModuleLoaderTest, RefusedFilesAreClosedAndNamed) {
    XRWTest::ScratchDirectory scratch;
    // Long enough to hold a complete ELF header, so the dynamic loader rejects the contents; a
    // very short file would be reported as too short instead.
    XRWTest::writeFile(scratch.file("text.so"), std::string(4096, '#'));
    const std::string running = XRW_VERSION_STRING;
    // Must agree with the versions the test modules are built to claim. For a library at 1.2.3,
    // this gives 1.999.3 and the next string gives 99.2.3: one differs in the minor number, the
    // other in the major.
    const std::string minor =
        std::to_string(XRW_VERSION_MAJOR) + ".999." + std::to_string(XRW_VERSION_PATCH);
    const std::string major =
        "99." + std::to_string(XRW_VERSION_MINOR) + "." + std::to_string(XRW_VERSION_PATCH);
    // The first two cases fail in the system's loader, the rest in XRWModuleLoader. The library
    // that links a module matters because a symbol lookup on a handle also searches its
    // dependencies and can find the descriptor there; it must still be refused. The message for
    // another module interface gives no module name or version, unlike those for a wrong library
    // version.
    const std::vector<Refusal> cases = {
        {"a path that does not exist", scratch.file("missing.so"),
         "cannot load module " + scratch.file("missing.so") + ": ", true,
         "No such file or directory"},
        {"a file that is not a shared object", scratch.file("text.so"),
         "cannot load module " + scratch.file("text.so") + ": ", true, "invalid ELF header"},
        {"a shared library that is not a module", XRW_TEST_MODULE_PLAIN,
         std::string(XRW_TEST_MODULE_PLAIN) +
             " is not an XRW module: it has no xrw_module_descriptor symbol (declare one with "
             "XRW_MODULE)",
         false, ""},
        {"a library that only links a module", XRW_TEST_MODULE_DEPENDENT,
         std::string(XRW_TEST_MODULE_DEPENDENT) +
             " is not an XRW module: it has no xrw_module_descriptor symbol (declare one with "
             "XRW_MODULE)",
         false, ""},
        {"a module built against another major version", XRW_TEST_MODULE_MAJOR,
         "cannot use module " + std::string(XRW_TEST_MODULE_MAJOR) +
             " (major 2.3.4): built against XRWHaulControl " + major + ", this is " + running +
             " (major versions differ)",
         false, ""},
        {"a module built against a newer minor version", XRW_TEST_MODULE_MINOR,
         "cannot use module " + std::string(XRW_TEST_MODULE_MINOR) +
             " (minor 2.3.4): built against XRWHaulControl " + minor +
             ", newer than this library " + running,
         false, ""},
        {"a module of another module interface", XRW_TEST_MODULE_ABI,
         "cannot use module " + std::string(XRW_TEST_MODULE_ABI) +
             ": built for module interface 7, this library has module interface " +
             std::to_string(XRW_MODULE_ABI),
         false, ""},
        {"an empty path", "", "cannot load a module: the path is empty", false, ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const XRWModuleLoadResult result = m_loader.load(c.path);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(bool(result));
        // The rest of such a message comes from the system and may vary, so the part the loader
        // writes is compared exactly and the system's part is searched for.
        if (c.prefixOnly) {
            EXPECT_EQ(result.reason.substr(0, c.reason.size()), c.reason) << result.reason;
        } else {
            EXPECT_EQ(result.reason, c.reason);
        }
        EXPECT_NE(result.reason.find(c.contains), std::string::npos) << result.reason;
        if (!c.path.empty()) {
            // Some of these files open successfully before they are refused. The loader then has
            // to close them again, or they would stay mapped without appearing in modules().
            EXPECT_FALSE(XRWTest::libraryIsLoaded(c.path.c_str()));
        }
        EXPECT_TRUE(m_loader.modules().empty());
        EXPECT_TRUE(catalogLines().empty());
        EXPECT_TRUE(kitNames().empty());
        EXPECT_TRUE(XRWModuleCatalog::instance().problems().empty());
    }
}

// The system's own lookup takes a name without a slash to its library search path and not to the
// current directory, so the loader has to treat such names specially.
TEST_F(ModuleLoaderTest, NameWithoutSlashIsAFileInTheCurrentDirectory) {
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("alpha.so"), XRWTest::readFile(XRW_TEST_MODULE_ALPHA), 0755);
    // The current directory belongs to the whole process, so it is saved here and put back before
    // the results are checked.
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    const XRWModuleLoadResult here = m_loader.load("alpha.so");
    const XRWModuleLoadResult elsewhere = m_loader.load("beta.so");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(here.ok) << here.reason;
    EXPECT_EQ(here.module.name, "alpha");
    EXPECT_FALSE(elsewhere.ok);
    // The message carries the name as given and then the path that was tried. The added "./" shows
    // that the lookup stayed in the current directory.
    EXPECT_NE(elsewhere.reason.find("cannot load module beta.so: ./beta.so: "), std::string::npos)
        << elsewhere.reason;
}

// XRW_MODULE_PATH set for the life of the object, restored after.
class ModulePathVariable {
public:
    // The old value is copied before setenv runs, since the pointer from getenv may no longer be
    // valid once the variable changes.
    explicit ModulePathVariable(const std::string& value) {
        const char* old = std::getenv("XRW_MODULE_PATH");
        m_had = old != nullptr;
        m_old = m_had ? old : "";
        setenv("XRW_MODULE_PATH", value.c_str(), 1);
    }
    // Runs however the test body ends, including a return from a failed ASSERT, so later tests see
    // the environment they would have seen anyway.
    ~ModulePathVariable() {
        if (m_had) {
            setenv("XRW_MODULE_PATH", m_old.c_str(), 1);
        } else {
            unsetenv("XRW_MODULE_PATH");
        }
    }

private:
    // Keeps a variable that was unset apart from one that was set to nothing: the first is removed
    // again, the second is written back.
    bool m_had;
    std::string m_old;
};

// Covers both halves of a search: how the variable is split into directories, and which files in
// them are tried, skipped or refused.
TEST_F(ModuleLoaderTest, SearchPathLoadsEveryModuleAndTheFirstDirectoryWins) {
    XRWTest::ScratchDirectory scratch;
    const std::string first = scratch.file("first");
    const std::string second = scratch.file("second");
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    XRWTest::writeFile(first + "/alpha.so", XRWTest::readFile(XRW_TEST_MODULE_ALPHA), 0755);
    // The same file name later in the path is not loaded: no Duplicate from it.
    XRWTest::writeFile(second + "/alpha.so", XRWTest::readFile(XRW_TEST_MODULE_ALPHA), 0755);
    // Beta and the plain library are both tried, with different results. The text file, the hidden
    // file and the directory named like a module must not be tried, so they give no result, not
    // even a refusal.
    XRWTest::writeFile(second + "/beta.so", XRWTest::readFile(XRW_TEST_MODULE_BETA), 0755);
    XRWTest::writeFile(second + "/plain.so", XRWTest::readFile(XRW_TEST_MODULE_PLAIN), 0755);
    XRWTest::writeFile(second + "/notes.txt", "not a module\n");
    XRWTest::writeFile(second + "/.hidden.so", "ignored\n");
    ASSERT_EQ(mkdir((second + "/directory.so").c_str(), 0755), 0);

    // The doubled colon makes an empty element, which is dropped. The absent directory is kept in
    // the list although it does not exist; with the default directory at the end, that makes four.
    const ModulePathVariable variable(first + "::" + second + ":" + scratch.file("absent"));
    const std::vector<std::string> path = XRWModuleLoader::searchPath();
    ASSERT_EQ(path.size(), 4u);
    EXPECT_EQ(path[0], first);
    EXPECT_EQ(path[1], second);
    EXPECT_EQ(path[2], scratch.file("absent"));
    EXPECT_EQ(path[3], XRWModuleLoader::defaultDirectory());

    // The absent directory yields no result and does not stop the search.
    const std::vector<XRWModuleLoadResult> results = m_loader.loadAll();
    std::vector<std::string> seen;
    for (const XRWModuleLoadResult& result : results) {
        seen.push_back(result.path + (result.ok ? " ok" : " refused"));
    }
    // The list is exact, so a module file with a new name in the default directory would add a
    // result and fail this. The second alpha.so is left out because the first directory has
    // already supplied that file name.
    EXPECT_EQ(seen, (std::vector<std::string>{first + "/alpha.so ok", second + "/beta.so ok",
                                              second + "/plain.so refused"}));
    // The one Duplicate here is about the name 'shared', which beta and alpha both register. It is
    // not caused by the second copy of alpha.so.
    EXPECT_EQ(results[1].warnings,
              (std::vector<std::string>{kBetaBadSchema,
                                        "module beta 1.0.0: Restore Serializer 'shared' not "
                                        "registered: Duplicate (already registered by module "
                                        "alpha 2.3.4)"}));
    EXPECT_EQ(results[0].module.path, first + "/alpha.so");
    // The refused plain library has a load result but is not kept as a module.
    EXPECT_EQ(m_loader.modules().size(), 2u);
}

TEST(ModuleLoaderDirectoryTest, DefaultDirectoryFollowsTheLibrary) {
    char library[PATH_MAX];
    // Follows the links from the library's development name to the real file, because the default
    // directory is worked out from where that file lies.
    ASSERT_NE(realpath(XRW_HAULKIT_LIBRARY, library), nullptr);
    std::string directory = library;
    // Cuts from the last slash on: "/opt/lib/libA.so.1" becomes "/opt/lib".
    directory.erase(directory.rfind('/'));
    EXPECT_EQ(XRWModuleLoader::defaultDirectory(), directory + "/xrw/modules");

    // A copy of the loader's library under another prefix finds the modules of that prefix.
    XRWTest::ScratchDirectory scratch;
    const std::string lib = scratch.file("lib");
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    const std::string soname = std::string(library).substr(directory.size() + 1);
    // The copy bears the name with the major version, which is what the dynamic linker looks for
    // when it starts the helper program. Under another name it would be passed over and the
    // original library used.
    XRWTest::writeFile(lib + "/libXRWHaulKit.so." + std::to_string(XRW_VERSION_MAJOR),
                       XRWTest::readFile(library), 0755);
    XRWTest::ProcessOptions options;
    // This process has the library loaded already, so the copy needs a process of its own. The
    // variable makes the dynamic linker there look in the scratch directory for it.
    options.environment = {"LD_LIBRARY_PATH=" + lib};
    const XRWTest::ProcessResult run =
        XRWTest::runProcess({XRW_MODULE_DEFAULT_DIR_PROGRAM}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    char real[PATH_MAX];
    // The library reports a resolved directory, so the expected one is resolved too in case the
    // scratch directory is reached through a link.
    ASSERT_NE(realpath(lib.c_str(), real), nullptr);
    EXPECT_EQ(run.out, std::string(real) + "/xrw/modules\n");
}

} // namespace

namespace {

// A callable that is present but makes nothing. Registration accepts it, because what counts as an
// empty creator is a missing callable and not an empty product.
boost::shared_ptr<XRW::XRWHaulControl>
noControl(boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
    return boost::shared_ptr<XRW::XRWHaulControl>();
}

// A descriptor as a module built against other library versions would carry.
struct DescriptorCase {
    const char* what;
    XRW::XRWModuleDescriptor descriptor;
    std::string refusal; // empty: accepted
};

TEST(ModuleRegistrationTest, AnIncompatibleModuleRegistersNothing) {
    // The refused versions are derived from the current ones and keep working after a version
    // change: at major version 1 the third case claims 2.0.0. That case and the last differ in
    // different fields, which is why their refusals are worded differently.
    const DescriptorCase cases[] = {
        {"this library",
         {XRW_MODULE_ABI, XRW_VERSION_MAJOR, XRW_VERSION_MINOR, XRW_VERSION_PATCH,
          XRW_VERSION_STRING, "probe", "1.0", "Apache-2.0", "a probe"},
         ""},
        {"an older patch of this library",
         {XRW_MODULE_ABI, XRW_VERSION_MAJOR, XRW_VERSION_MINOR, 0, "", "probe", "1.0", "Apache-2.0",
          "a probe"},
         ""},
        {"another major version",
         {XRW_MODULE_ABI, XRW_VERSION_MAJOR + 1, 0, 0, "", "probe", "1.0", "Apache-2.0", "a probe"},
         "built against XRWHaulControl " + std::to_string(XRW_VERSION_MAJOR + 1) +
             ".0.0, this is " XRW_VERSION_STRING " (major versions differ)"},
        {"another module interface",
         {XRW_MODULE_ABI + 1, XRW_VERSION_MAJOR, XRW_VERSION_MINOR, XRW_VERSION_PATCH,
          XRW_VERSION_STRING, "probe", "1.0", "Apache-2.0", "a probe"},
         "built for module interface " + std::to_string(XRW_MODULE_ABI + 1) +
             ", this library has module interface " + std::to_string(XRW_MODULE_ABI)},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A factory of its own keeps the shared kit out of this test. It is declared outside the
        // inner block so that it outlives the registration and can be inspected once that is gone.
        XRW::XRWHaulControlFactory factory;
        {
            XRW::XRWModuleRegistration registration(c.descriptor, factory);
            // The decision is made at construction, before anything is added. Later calls on a
            // refused registration return false and store nothing.
            EXPECT_EQ(registration.accepted(), c.refusal.empty());
            EXPECT_EQ(registration.refusal(), c.refusal);
            EXPECT_EQ(registration.addControl(XRWHaulKind::File, "probe", "a probe",
                                              XRW::XRWParameterSchema(), noControl),
                      c.refusal.empty());
            EXPECT_EQ(XRWHaulRegistries::localCreatorNames(factory, XRWHaulKind::File,
                                                           XRWHaulRole::Control),
                      c.refusal.empty() ? std::vector<std::string>{"probe"}
                                        : std::vector<std::string>{});
            // The catalog is shared by the process even though the factory is not, so an exact
            // count works here because no module is loaded and the previous case cleaned up after
            // itself.
            EXPECT_EQ(XRWModuleCatalog::instance().entries().size(), c.refusal.empty() ? 1u : 0u);
            // An attempt leaves one report whether it succeeds or not; the refused flag tells the
            // two apart.
            ASSERT_EQ(registration.reports().size(), 1u);
            EXPECT_EQ(registration.reports()[0].refused, !c.refusal.empty());
            if (!c.refusal.empty()) {
                // With another module interface, the report does not use the name in the
                // descriptor and calls the module unnamed. A wrong major version still gets its
                // label.
                const std::string label =
                    c.descriptor.abi == XRW_MODULE_ABI ? "probe 1.0" : "(unnamed module)";
                EXPECT_EQ(registration.reports()[0].message(),
                          "module " + label + ": File Control 'probe' not registered: refused (" +
                              c.refusal + ")");
                ASSERT_EQ(XRWModuleCatalog::instance().problems(c.descriptor).size(), 1u);
            }
        }
        // The registration has been destroyed at the end of the block. Its entry, its problem and
        // its creator must all be gone, while the factory is still alive to be asked.
        EXPECT_TRUE(XRWModuleCatalog::instance().entries().empty());
        EXPECT_TRUE(XRWModuleCatalog::instance().problems().empty());
        EXPECT_TRUE(
            XRWHaulRegistries::localCreatorNames(factory, XRWHaulKind::File, XRWHaulRole::Control)
                .empty());
    }
}

} // namespace

namespace {

// Listing the catalog from other threads while a registration comes and goes: each
// snapshot sees the entry whole or not at all (tsan checks the locking).
TEST(ModuleCatalogTest, ListingWhileModulesRegisterAndUnregister) {
    static const XRW::XRWModuleDescriptor descriptor = {XRW_MODULE_ABI,
                                                        XRW_VERSION_MAJOR,
                                                        XRW_VERSION_MINOR,
                                                        XRW_VERSION_PATCH,
                                                        XRW_VERSION_STRING,
                                                        "churn",
                                                        "1.0",
                                                        "Apache-2.0",
                                                        "registers and unregisters"};
    std::atomic<bool> stop{false};
    // Readers count inconsistencies here, and the main thread checks the total once they have
    // finished.
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // The readers hold references to stop and torn, and destroying a thread that has not been
        // joined ends the program. Nothing between here and the joins may leave the test early, so
        // use EXPECT and not ASSERT there.
        readers.emplace_back([&] {
            for (int round = 0; round < 100000 && !stop.load(); ++round) {
                for (const XRWModuleCatalogEntry& entry : XRWModuleCatalog::instance().entries()) {
                    // Compares every field the writer sets, down to the single parameter of the
                    // schema, so an entry seen half built or half removed is counted.
                    if (entry.name != "churn" || entry.description != "one" ||
                        entry.module.label() != "churn 1.0" || entry.schema.specs().size() != 1) {
                        ++torn;
                    }
                }
                const auto found = XRWModuleCatalog::instance().find(
                    XRWHaulKind::File, XRWHaulRole::Serializer, "churn");
                // Finding nothing is fine, since the entry is absent between rounds; what counts
                // is a hit that belongs to another module.
                if (found && found->module.name != "churn") {
                    ++torn;
                }
                // The result is dropped: the call is here to run alongside the writer so that a
                // race in it can be detected.
                XRWModuleCatalog::instance().modules();
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // Locals are destroyed in reverse order, so the registration takes its creator out while
        // the factory still exists. Keep the factory declared first.
        XRW::XRWHaulControlFactory factory;
        XRW::XRWModuleRegistration registration(descriptor, factory);
        XRW::XRWParameterSchema schema;
        schema.add(XRW::XRWParameterSpec::path("path", "a path"));
        EXPECT_TRUE(registration.addSerializer(
            XRWHaulKind::File, "churn", "one", schema,
            [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
                return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>();
            }));
    }
    // Lets the readers end early; without it they would go on to their own limit of 100000 rounds.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    // Read after the joins, so no reader can still add to it.
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(XRWModuleCatalog::instance().entries().empty());
}

} // namespace
