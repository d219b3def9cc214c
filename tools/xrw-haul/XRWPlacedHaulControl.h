// SPDX-License-Identifier: Apache-2.0
// A streaming haul whose source and sink are each made on the host an EID names.
#pragma once

#include "xrw/module/XRWHaulKind.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/stream/XRWStreamHaulControl.h"

#include <string>

namespace XRW {

// The runner's control for hauls between hosts: the control runs in this process, and each
// endpoint comes from the kit's (kind, role) registry under `name` through the factory's
// choice by EID: the local creator for this host's own EID (the access provider's
// connection says which that is), the agent creator, whose endpoint runs on that agent, for
// any other. When both EIDs are other hosts', the bytes go from one agent to the other
// directly (the agent endpoints' connectors join them). The records must be string-keyed
// (XRWParameterRecord), as remote endpoints take no other.
//
// Held through shared_ptr; one haul at a time, run by one thread.
class XRWPlacedHaulControl : public XRWStreamHaulControl {
public:
    XRWPlacedHaulControl(XRWHaulKind kind, std::string name,
                         boost::intrusive_ptr<XRWAccessProviderPrototype> provider, XRWEID source,
                         XRWEID destination);
    ~XRWPlacedHaulControl() override;

protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override;

private:
    XRWHaulKind m_kind;
    std::string m_name;
    XRWEID m_source;
    XRWEID m_destination;
};

} // namespace XRW
