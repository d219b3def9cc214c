// SPDX-License-Identifier: Apache-2.0
// The exported instantiations of the request modifier templates for the endpoint base.
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/request/XRWRequestModificator.h"
#include "xrw/request/XRWRequestModificatorImpl.h"
#include "xrw/request/XRWRequestModificatorLocal.h"

namespace XRW {

template class XRW_TEMPLATE_API XRWRequestModificator<XRWHaulSerializerBasePrototype>;
template class XRW_TEMPLATE_API XRWRequestModificatorImpl<XRWHaulSerializerBasePrototype>;
template class XRW_TEMPLATE_API XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype>;

} // namespace XRW
