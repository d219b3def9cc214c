// SPDX-License-Identifier: Apache-2.0
// The factory's 24 registries reached by kind and role values instead of by member name.
#pragma once

#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/runtime/XRWExport.h"

#include <string>
#include <vector>

namespace XRW {

// For hosts that pick a registry from data (a command line, a catalog entry): each function
// maps (kind, role) to the factory's registry through XRWHaulControlFactory.def. The
// references are the factory's own (valid while it lives); the factory's threading rule
// applies to what is done with them.
class XRW_KIT_API XRWHaulRegistries {
public:
    using ControlRegistry = XRWFunctionalMultiplexer<boost::shared_ptr<XRWHaulControl>>;
    using SerializerRegistry =
        XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
    using DeserializerRegistry =
        XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;

    static ControlRegistry& control(XRWHaulControlFactory& factory, XRWHaulKind kind);
    static SerializerRegistry& serializer(XRWHaulControlFactory& factory, XRWHaulKind kind);
    static DeserializerRegistry& deserializer(XRWHaulControlFactory& factory, XRWHaulKind kind);

    // The names of the local creators, and of the agent creators, in the (kind, role)
    // registry, in name order.
    static std::vector<std::string> localCreatorNames(XRWHaulControlFactory& factory,
                                                      XRWHaulKind kind, XRWHaulRole role);
    static std::vector<std::string> agentCreatorNames(XRWHaulControlFactory& factory,
                                                      XRWHaulKind kind, XRWHaulRole role);
};

} // namespace XRW
