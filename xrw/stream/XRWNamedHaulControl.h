// SPDX-License-Identifier: Apache-2.0
// The kit's control for every stream haul a module registers: the endpoints its registries
// hold under one name.
#pragma once

#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWStreamHaulControl.h"

#include <string>

namespace XRW {

// XRWStreamModuleRegistration::addStreamHaul registers one of these per haul: a streaming
// haul (XRWStreamHaulControl moves the bytes) whose serializer and deserializer come from
// the factory's (kind, Serializer) and (kind, Deserializer) registries under `name`, the
// local creators. createSerializer() begins the run (the deadline and the cancel cover the
// making, create() and init() of both endpoints; the sides' open() gets the run's token in
// its context). Both records given to start() are XRWParameterRecord, checked by the
// endpoints against the schemas the module declared.
//
// Held through shared_ptr; one haul at a time, run by one thread. The factory must outlive
// the control.
class XRW_KIT_API XRWNamedHaulControl : public XRWStreamHaulControl {
public:
    XRWNamedHaulControl(XRWHaulControlFactory& factory, XRWHaulKind kind, std::string name,
                        boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                            boost::intrusive_ptr<XRWAccessProviderPrototype>());
    XRWNamedHaulControl(const XRWNamedHaulControl& other);
    XRWNamedHaulControl& operator=(const XRWNamedHaulControl& other);
    ~XRWNamedHaulControl() override;

    XRWHaulKind kind() const { return m_kind; }
    const std::string& name() const { return m_name; }

protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override;

private:
    XRWHaulControlFactory* m_factory;
    XRWHaulKind m_kind;
    std::string m_name;
};

} // namespace XRW
