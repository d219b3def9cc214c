// SPDX-License-Identifier: Apache-2.0
// The exported instantiations of the registry and creator templates for the three products.
#include "xrw/factory/XRWAgentCreator.h"
#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWLocalCreator.h"

namespace XRW {

// Emits the creator interfaces and the registry once for each of three product handles: a
// shared_ptr to the control and an intrusive_ptr to the serializer or deserializer.
// XRWLocalCreator.h declares its three as extern template, so an entry there without its
// counterpart here can leave users with unresolved symbols.
template class XRW_TEMPLATE_API XRWLocalCreator<boost::shared_ptr<XRWHaulControl>>;
template class XRW_TEMPLATE_API XRWLocalCreator<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
template class XRW_TEMPLATE_API XRWLocalCreator<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;
template class XRW_TEMPLATE_API XRWAgentCreator<boost::shared_ptr<XRWHaulControl>>;
template class XRW_TEMPLATE_API XRWAgentCreator<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
template class XRW_TEMPLATE_API XRWAgentCreator<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;
// The factory's getters call getLocal, getAgent and get on these classes.
template class XRW_TEMPLATE_API XRWFunctionalMultiplexer<boost::shared_ptr<XRWHaulControl>>;
template class XRW_TEMPLATE_API
    XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
template class XRW_TEMPLATE_API
    XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;

} // namespace XRW
