// SPDX-License-Identifier: Apache-2.0
// A module written outside the project: a Backup haul control named "consumer" whose
// process sends a message from its source endpoint to its sink endpoint through the
// library's in-process channel, registered for as long as the module is loaded.
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <string>

namespace {

using namespace XRW;

class ConsumerSource : public XRWHaulSerializerPrototype,
                       public XRWHaulSerializerBaseLocalPrototype {
protected:
    ~ConsumerSource() override = default;
};

class ConsumerSink : public XRWHaulDeserializerPrototype,
                     public XRWHaulSerializerBaseLocalPrototype {
protected:
    ~ConsumerSink() override = default;
};

class ConsumerControl : public XRWHaulControl {
protected:
    int process() override {
        intrusive_ptr<XRWChannelPrototype> channel =
            m_serializerConnector->connect(m_deserializerConnector);
        if (!channel) {
            setErrorMessage("consumer: no channel");
            return -1;
        }
        std::string message;
        for (int i = 0; i < 100; ++i) {
            message += "consumer block " + std::to_string(i) + "\n";
        }
        intrusive_ptr<XRWChannelEndPrototype> source = channel->getSrc();
        {
            XRWBufferedChannelEnd out(source);
            if (out.write(message.data(), message.size()) != 0 || out.flush() != 0) {
                setErrorMessage("consumer: cannot write the message");
                return -1;
            }
        }
        source->closeHandle();
        intrusive_ptr<XRWChannelEndPrototype> sink = channel->getDst();
        std::string received;
        char block[4096];
        for (;;) {
            unsigned long got = 0;
            if (sink->blockedRead(block, sizeof block, &got) != 0) {
                setErrorMessage("consumer: cannot read the message");
                return -1;
            }
            if (got == 0) {
                break;
            }
            received.append(block, got);
            getProgressHandler()->onProgress(received.size(), message.size());
        }
        if (received != message) {
            setErrorMessage("consumer: the message arrived changed");
            return -1;
        }
        return 0;
    }
    intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override {
        return XRWFunctionality<XRWHaulControlFactory>::kit().getBackupSerializerLocal(
            getAccessProvider(), "consumer");
    }
    intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override {
        return XRWFunctionality<XRWHaulControlFactory>::kit().getBackupDeserializerLocal(
            getAccessProvider(), "consumer");
    }
    XRWHaulControl* getThis() override { return this; }
};

struct Registration {
    XRWScopedRegistration scope;
    Registration() {
        XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
        scope.addLocalCreator(kit.getBackupControlMultiplexer(), "consumer",
                              [](intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return shared_ptr<XRWHaulControl>(new ConsumerControl());
                              });
        scope.addLocalCreator(kit.getBackupSerializerMultiplexer(), "consumer",
                              [](intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return intrusive_ptr<XRWHaulSerializerPrototype>(
                                      new ConsumerSource());
                              });
        scope.addLocalCreator(kit.getBackupDeserializerMultiplexer(), "consumer",
                              [](intrusive_ptr<XRWAccessProviderPrototype>) {
                                  return intrusive_ptr<XRWHaulDeserializerPrototype>(
                                      new ConsumerSink());
                              });
    }
} const registration;

} // namespace
