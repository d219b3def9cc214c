// SPDX-License-Identifier: Apache-2.0
// Test control: a File haul whose endpoints the factory picks by EID, for the agent tests.
#pragma once

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/stream/XRWStreamHaulControl.h"

namespace XRWTest {

// The endpoints registered as "bytes" in the File registries: local ones for this host's EID,
// the agent's through the agent creators for any other. One run at a time.
class RemoteFileControl : public XRW::XRWStreamHaulControl {
public:
    RemoteFileControl(boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider,
                      XRW::XRWEID source, XRW::XRWEID destination)
        : XRW::XRWStreamHaulControl(provider)
        , m_source(source)
        , m_destination(destination) {}

protected:
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileSerializer(
            m_source, getAccessProvider(), "bytes");
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileDeserializer(
            m_destination, getAccessProvider(), "bytes");
    }

private:
    XRW::XRWEID m_source;
    XRW::XRWEID m_destination;
};

} // namespace XRWTest
