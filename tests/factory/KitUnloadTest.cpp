// The kit lives exactly as long as the haul library is loaded: this test binary does not
// link the library, so loading the test module loads it and closing the module unloads it.
// The binary does link the runtime, which stays resident as the agent's runtime does.
#include "xrw/runtime/XRWEID.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstring>

namespace {

const char* const kModulePath = XRW_FACTORY_TEST_MODULE;

bool haulLibraryIsMapped() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* result) {
            if (info->dlpi_name != nullptr &&
                std::strstr(info->dlpi_name, "libXRWHaulControl.so") != nullptr) {
                *static_cast<bool*>(result) = true;
            }
            return 0;
        },
        &found);
    return found;
}

int g_released = 0;
void onReleased() {
    ++g_released;
}

template <class Function> Function* symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    EXPECT_NE(address, nullptr) << name;
    return reinterpret_cast<Function*>(address);
}

TEST(KitUnloadTest, UnloadingTheLibraryDestroysTheKitAndReleasesItsCreators) {
    ASSERT_FALSE(haulLibraryIsMapped()) << "this binary must not link the haul library";
    // The runtime is in use before the haul library arrives.
    XRW::XRWEID eid;
    ASSERT_EQ(eid.fromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), 0);

    void* handle = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    ASSERT_TRUE(haulLibraryIsMapped());
    auto* watch = symbol<int(void (*)())>(handle, "xrwFactoryTestModuleWatchKit");
    ASSERT_NE(watch, nullptr);
    ASSERT_EQ(watch(&onReleased), 1);
    EXPECT_EQ(symbol<std::size_t()>(handle, "xrwFactoryTestModuleBackupControlLocalCount")(), 2u);
    EXPECT_EQ(g_released, 0);

    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    EXPECT_FALSE(haulLibraryIsMapped());
    EXPECT_EQ(g_released, 1);

    // Loaded again, the library builds a new, empty kit: only the module's own entry.
    handle = dlopen(kModulePath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_EQ(symbol<std::size_t()>(handle, "xrwFactoryTestModuleBackupControlLocalCount")(), 1u);
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    EXPECT_FALSE(haulLibraryIsMapped());
    EXPECT_EQ(g_released, 1);
}

} // namespace
