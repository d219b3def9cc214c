// SPDX-License-Identifier: Apache-2.0
// The kit lives exactly as long as the haul library is loaded: this test binary does not
// link the library, so loading the test module loads it and closing the module unloads it.
// The binary does link the runtime, which stays resident as the agent's runtime does.
#include "tests/support/DynamicLibrary.h"
#include "xrw/runtime/XRWEID.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

const char* const kModulePath = XRW_FACTORY_TEST_MODULE;

bool haulLibraryIsMapped() {
    return XRWTest::projectLibraryIsLoaded("XRWHaulControl");
}

int g_released = 0;
void onReleased() {
    ++g_released;
}

template <class Function> Function* symbol(void* handle, const char* name) {
    void* address = XRWTest::librarySymbol(handle, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<Function*>(address);
}

TEST(KitUnloadTest, UnloadingTheLibraryDestroysTheKitAndReleasesItsCreators) {
    ASSERT_FALSE(haulLibraryIsMapped()) << "this binary must not link the haul library";
    // The runtime is in use before the haul library arrives.
    XRW::XRWEID eid;
    ASSERT_EQ(eid.fromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), 0);

    void* handle = XRWTest::openLibrary(kModulePath);
    ASSERT_NE(handle, nullptr) << XRWTest::libraryError();
    ASSERT_TRUE(haulLibraryIsMapped());
    auto* watch = symbol<int(void (*)())>(handle, "xrwFactoryTestModuleWatchKit");
    ASSERT_NE(watch, nullptr);
    ASSERT_EQ(watch(&onReleased), 1);
    EXPECT_EQ(symbol<std::size_t()>(handle, "xrwFactoryTestModuleBackupControlLocalCount")(), 2u);
    EXPECT_EQ(g_released, 0);

    ASSERT_TRUE(XRWTest::closeLibrary(handle)) << XRWTest::libraryError();
    EXPECT_FALSE(haulLibraryIsMapped());
    EXPECT_EQ(g_released, 1);

    // Loaded again, the library builds a new, empty kit: only the module's own entry.
    handle = XRWTest::openLibrary(kModulePath);
    ASSERT_NE(handle, nullptr) << XRWTest::libraryError();
    EXPECT_EQ(symbol<std::size_t()>(handle, "xrwFactoryTestModuleBackupControlLocalCount")(), 1u);
    ASSERT_TRUE(XRWTest::closeLibrary(handle)) << XRWTest::libraryError();
    EXPECT_FALSE(haulLibraryIsMapped());
    EXPECT_EQ(g_released, 1);
}

} // namespace
