// SPDX-License-Identifier: Apache-2.0
// The exported instantiations of the registry and creator templates for the three products.
#include "xrw/factory/XRWAgentCreator.h"
#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWLocalCreator.h"

namespace XRW {

template class XRW_TEMPLATE_API XRWLocalCreator<shared_ptr<XRWHaulControl>>;
template class XRW_TEMPLATE_API XRWLocalCreator<intrusive_ptr<XRWHaulSerializerPrototype>>;
template class XRW_TEMPLATE_API XRWLocalCreator<intrusive_ptr<XRWHaulDeserializerPrototype>>;
template class XRW_TEMPLATE_API XRWAgentCreator<shared_ptr<XRWHaulControl>>;
template class XRW_TEMPLATE_API XRWAgentCreator<intrusive_ptr<XRWHaulSerializerPrototype>>;
template class XRW_TEMPLATE_API XRWAgentCreator<intrusive_ptr<XRWHaulDeserializerPrototype>>;
template class XRW_TEMPLATE_API XRWFunctionalMultiplexer<shared_ptr<XRWHaulControl>>;
template class XRW_TEMPLATE_API XRWFunctionalMultiplexer<intrusive_ptr<XRWHaulSerializerPrototype>>;
template class XRW_TEMPLATE_API
    XRWFunctionalMultiplexer<intrusive_ptr<XRWHaulDeserializerPrototype>>;

} // namespace XRW
