// SPDX-License-Identifier: Apache-2.0
// A real module, loaded with dlopen (LoadLibrary on Windows), registers creators into the
// kit at load and takes them out at dlclose (FreeLibrary).
#include "tests/factory/FactoryTestProducts.h"
#include "tests/support/DynamicLibrary.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace XRWFactoryTest {
namespace {

using boost::intrusive_ptr;
using XRW::XRWAccessProviderPrototype;
using XRW::XRWEID;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;
using Names = std::vector<std::string>;

const char* const kModulePath = XRW_FACTORY_TEST_MODULE;

XRW::XRWHaulControlFactory& kit() {
    return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit();
}

void* loadModule() {
    void* handle = XRWTest::openLibrary(kModulePath);
    EXPECT_NE(handle, nullptr) << XRWTest::libraryError();
    return handle;
}

bool moduleIsMapped() {
    return XRWTest::libraryIsLoaded(kModulePath);
}

template <class Result> Result moduleFunction(void* handle, const char* name) {
    void* symbol = XRWTest::librarySymbol(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return symbol == nullptr ? Result() : reinterpret_cast<Result (*)()>(symbol)();
}

// Which of the module's creators the kit's getters reach, one flag per lookup, and what the
// kit lists; every product is dropped at once.
struct KitView {
    std::vector<bool> found;
    Names backupControlLocal;
    Names fileSerializerAgent;
    Names fileSerializerParameters;
    Names pkgMMigrateDeserializerLocal;
};

KitView lookAtKit() {
    const XRWEID eid = makeEid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    boost::intrusive_ptr<TestProvider> remote = makeProvider(ProviderMode::RemoteConnection);
    KitView view;
    view.found = {
        bool(kit().getBackupControlLocal(Provider(), "module")),
        bool(kit().getBackupControl(eid, Provider(), "module")),
        bool(kit().getFileSerializerAgent(eid, Provider(), "module")),
        bool(kit().getFileSerializer(eid, remote, "module")),
        bool(kit().getPkgMMigrateDeserializerLocal(Provider(), "module")),
        bool(kit().getPkgMMigrateDeserializer(eid, Provider(), "module")),
    };
    view.backupControlLocal = kit().getBackupControlMultiplexer().localCreatorNames();
    view.fileSerializerAgent = kit().getFileSerializerMultiplexer().agentCreatorNames();
    view.fileSerializerParameters = kit().getFileSerializerMultiplexer().agentParameterNames();
    view.pkgMMigrateDeserializerLocal =
        kit().getPkgMMigrateDeserializerMultiplexer().localCreatorNames();
    return view;
}

void expectModuleCreators(bool present) {
    const KitView view = lookAtKit();
    EXPECT_EQ(view.found, std::vector<bool>(6, present));
    const Names names = present ? Names{"module"} : Names{};
    EXPECT_EQ(view.backupControlLocal, names);
    EXPECT_EQ(view.fileSerializerAgent, names);
    EXPECT_EQ(view.fileSerializerParameters, names);
    EXPECT_EQ(view.pkgMMigrateDeserializerLocal, names);
}

TEST(FactoryModuleTest, ModuleCreatorsAreFoundWhileLoadedAndGoneAfterDlclose) {
    expectModuleCreators(false);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("load " + std::to_string(round + 1));
        void* handle = loadModule();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(moduleFunction<std::size_t>(handle, "xrwFactoryTestModuleEntries"), 4u);
        expectModuleCreators(true);
        // The kit keeps nothing the creators made.
        EXPECT_EQ(moduleFunction<int>(handle, "xrwFactoryTestModuleLiveProducts"), 0);

        ASSERT_TRUE(XRWTest::closeLibrary(handle)) << XRWTest::libraryError();
        EXPECT_FALSE(moduleIsMapped());
        expectModuleCreators(false);
    }
}

// In a child process: loads the module, checks that its creators are found, closes it
// unless told not to, and exits through exit(), so that the module's and the library's
// static objects are destroyed (and, under the leak checker, leaks are reported).
[[noreturn]] void useModuleAndExit(bool close) {
    void* handle = XRWTest::openLibrary(kModulePath);
    if (handle == nullptr) {
        std::_Exit(2);
    }
    const KitView view = lookAtKit();
    if (view.found != std::vector<bool>(6, true)) {
        std::_Exit(3);
    }
    if (close) {
        if (!XRWTest::closeLibrary(handle) || lookAtKit().found != std::vector<bool>(6, false)) {
            std::_Exit(4);
        }
    }
    std::exit(0);
}

TEST(FactoryModuleTest, ProcessExitsCleanlyWithTheModuleClosedOrStillLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(useModuleAndExit(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(useModuleAndExit(false), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace XRWFactoryTest
