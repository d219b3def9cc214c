// SPDX-License-Identifier: Apache-2.0
// The file-haul module's registrations live exactly as long as the module is loaded.
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWModuleLoader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

using namespace XRW;

// The names of the local creators in every registry, one text per registry.
std::vector<std::string> everyRegistry() {
    // The macro below expands once for each entry of the .def file and uses both kit and rows, so
    // these names must match. A File registry whose only local creator is "local" gives a row that
    // starts with "File " and ends in ": local"; an empty one ends at the colon.
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    std::vector<std::string> rows;
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    {                                                                                              \
        std::string row = #Kind " " #Role ":";                                                     \
        for (const std::string& name : kit.get##Kind##Role##Multiplexer().localCreatorNames()) {   \
            row += " " + name;                                                                     \
        }                                                                                          \
        rows.push_back(row);                                                                       \
    }
#include "xrw/factory/XRWHaulControlFactory.def"
    return rows;
}

TEST(XRWFileHaulUnload, LoadingRegistersTheFileEntriesAndUnloadingTakesThemOut) {
    const std::vector<std::string> before = everyRegistry();
    // RTLD_NOW resolves every symbol here, so an unresolved one gives a null handle instead of
    // failing at a later call. Nothing else runs between the two snapshots, so loading alone must
    // do the registering.
    void* module = ::dlopen(XRW_FILEHAUL_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, module) << ::dlerror();
    std::vector<std::string> loaded = everyRegistry();
    std::vector<std::string> expected = before;
    for (std::string& row : expected) {
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test. The trailing space keeps out a kind whose name merely begins with File.
        if (row.rfind("File ", 0) == 0) {
            row += " local";
        }
    }
    EXPECT_EQ(expected, loaded);
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    // The result is not stored, so the test keeps no object of the module across dlclose.
    EXPECT_TRUE(
        kit.getFileControlLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), "local"));
    ASSERT_EQ(0, ::dlclose(module));
    // Comparing whole snapshots also shows that the other kinds' rows survived the unload
    // unchanged.
    EXPECT_EQ(before, everyRegistry());
    EXPECT_FALSE(
        kit.getFileControlLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), "local"));
}

// A host's module loader accepts the file module (its descriptor, a compatible library) and
// finds its declared parameters in the catalog; unloading takes them out again.
TEST(XRWFileHaulUnload, TheModuleLoaderAcceptsItWithItsDescriptorAndSchemas) {
    XRWModuleLoader loader;
    XRWModuleLoadResult loaded = loader.load(XRW_FILEHAUL_MODULE);
    ASSERT_TRUE(loaded.ok) << loaded.reason;
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(loaded.warnings.empty()) << loaded.warnings.front();
    EXPECT_EQ("file", loaded.module.name);
    auto sink =
        XRWModuleCatalog::instance().find(XRWHaulKind::File, XRWHaulRole::Deserializer, "local");
    ASSERT_TRUE(sink);
    EXPECT_NE(nullptr, sink->schema.find("path"));
    EXPECT_TRUE(loader.unload(XRW_FILEHAUL_MODULE));
    // Looked up afresh, since sink was obtained before the unload.
    EXPECT_FALSE(
        XRWModuleCatalog::instance().find(XRWHaulKind::File, XRWHaulRole::Deserializer, "local"));
}

} // namespace
