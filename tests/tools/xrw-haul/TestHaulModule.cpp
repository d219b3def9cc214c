// SPDX-License-Identifier: Apache-2.0
// A module loaded by the runner tests with --module: a File control "test-haul" whose
// process fails with a known text, and creators in two other registries, so that the
// tests can see where each name is listed.
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/runtime/XRWErrorMessage.h"

// A module (the runner loads nothing else), whose creators are registered without catalog
// entries, as a module that declares no parameters does.
XRW_MODULE("runner-test", "0.0.1", "Apache-2.0", "Registrations in three registries");

namespace {

using namespace XRW;

class TestSource : public XRWHaulSerializerPrototype, public XRWHaulSerializerBaseLocalPrototype {
protected:
    ~TestSource() override = default;
};

class TestSink : public XRWHaulDeserializerPrototype, public XRWHaulSerializerBaseLocalPrototype {
protected:
    ~TestSink() override = default;
};

class TestControl : public XRWHaulControl {
protected:
    int process() override {
        setErrorMessage("test-haul ran its process and moved no data");
        return 7;
    }
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRWHaulSerializerPrototype>(new TestSource());
    }
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(new TestSink());
    }
    XRWHaulControl* getThis() override { return this; }
};

struct Registration {
    XRWScopedRegistration scope;
    Registration() {
        XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
        scope.addLocalCreator(kit.getFileControlMultiplexer(), "test-haul",
                              [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return boost::shared_ptr<XRWHaulControl>(new TestControl());
                              });
        scope.addLocalCreator(kit.getBackupSerializerMultiplexer(), "test-source",
                              [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                                      new TestSource());
                              });
        scope.addAgentCreator(kit.getPkgMMigrateDeserializerMultiplexer(), "test-sink",
                              [](const XRWEID&, boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
                                      new TestSink());
                              });
    }
} const registration;

} // namespace
