// SPDX-License-Identifier: Apache-2.0
// A loadable module for the factory tests: registers creators into the kit while it is
// loaded and takes them out when it is closed.
#include "tests/support/DynamicLibrary.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/request/XRWRequestModificatorLocal.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace {

using boost::intrusive_ptr;
using XRW::XRWAccessProviderPrototype;
using XRW::XRWEID;
using Provider = boost::intrusive_ptr<XRWAccessProviderPrototype>;

std::atomic<int> g_liveProducts{0};

class ModuleControl : public XRW::XRWHaulControl {
public:
    ModuleControl() { ++g_liveProducts; }
    ~ModuleControl() override { --g_liveProducts; }

protected:
    int process() override { return 0; }
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>();
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>();
    }
    XRW::XRWHaulControl* getThis() override { return this; }
};

template <class Role>
class ModuleEndpoint : public Role,
                       public XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype> {
public:
    ModuleEndpoint()
        : XRW::XRWRequestModificatorLocal<XRW::XRWHaulSerializerBasePrototype>(Provider()) {
        ++g_liveProducts;
    }
    int create() override { return 0; }
    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override {
        return boost::shared_ptr<XRW::XRWHaulConnector>();
    }

protected:
    ~ModuleEndpoint() override { --g_liveProducts; }
};

// A creator that makes nothing and calls `onReleased` when it is destroyed.
class WatchingCreator : public XRW::XRWLocalCreator<boost::shared_ptr<XRW::XRWHaulControl>> {
public:
    explicit WatchingCreator(void (*onReleased)())
        : m_onReleased(onReleased) {}
    ~WatchingCreator() override { m_onReleased(); }
    boost::shared_ptr<XRW::XRWHaulControl> createLocal(Provider) override {
        return boost::shared_ptr<XRW::XRWHaulControl>();
    }

private:
    void (*m_onReleased)();
};

// Everything the module registers, in one scope held by a static object: built while the
// module is being loaded, destroyed while it is being closed.
XRW::XRWScopedRegistration registerCreators() {
    XRW::XRWHaulControlFactory& kit = XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit();
    XRW::XRWScopedRegistration registration;
    registration.addLocalCreator(kit.getBackupControlMultiplexer(), "module", [](Provider) {
        return boost::shared_ptr<XRW::XRWHaulControl>(new ModuleControl);
    });
    registration.addAgentCreator(
        kit.getFileSerializerMultiplexer(), "module",
        [](const XRWEID&, Provider) {
            return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
                new ModuleEndpoint<XRW::XRWHaulSerializerPrototype>);
        },
        [](const XRWEID&, Provider, std::string&) {
            return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(
                new ModuleEndpoint<XRW::XRWHaulSerializerPrototype>);
        });
    registration.addAgentParameter(kit.getFileSerializerMultiplexer(), "module", "extended");
    registration.addLocalCreator(kit.getPkgMMigrateDeserializerMultiplexer(), "module",
                                 [](Provider) {
                                     return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(
                                         new ModuleEndpoint<XRW::XRWHaulDeserializerPrototype>);
                                 });
    return registration;
}

XRW::XRWScopedRegistration g_registration = registerCreators();

} // namespace

// The number of entries the module stored in the kit (4 when every registration took).
extern "C" XRW_TEST_MODULE_EXPORT std::size_t xrwFactoryTestModuleEntries() {
    return g_registration.size();
}

// The number of products made by the module that are still alive.
extern "C" XRW_TEST_MODULE_EXPORT int xrwFactoryTestModuleLiveProducts() {
    return g_liveProducts.load();
}

// Stores, without a scope, a creator named "watcher" in the kit's Backup Control registry
// that calls `onReleased` when the kit releases it. 1 when stored, 0 otherwise. Only for a
// test that unloads the haul library together with this module, so that the kit is
// destroyed while the creator's code is still mapped.
extern "C" XRW_TEST_MODULE_EXPORT int xrwFactoryTestModuleWatchKit(void (*onReleased)()) {
    XRW::XRWHaulControlFactory& kit = XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit();
    return kit.getBackupControlMultiplexer().addLocalCreator(
               "watcher", boost::shared_ptr<WatchingCreator>(new WatchingCreator(onReleased))) ==
           XRW::XRWRegistrationResult::Registered;
}

// The number of local creators in the kit's Backup Control registry.
extern "C" XRW_TEST_MODULE_EXPORT std::size_t xrwFactoryTestModuleBackupControlLocalCount() {
    return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit()
        .getBackupControlMultiplexer()
        .localCreatorNames()
        .size();
}
