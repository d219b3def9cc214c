// SPDX-License-Identifier: Apache-2.0
// The exported instantiations of the request modifier templates for the haul control.
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/request/XRWRequestModificator.h"
#include "xrw/request/XRWRequestModificatorImpl.h"
#include "xrw/request/XRWRequestModificatorLocal.h"

namespace XRW {

template class XRW_TEMPLATE_API XRWRequestModificator<XRWHaulControl>;
template class XRW_TEMPLATE_API XRWRequestModificatorImpl<XRWHaulControl>;
template class XRW_TEMPLATE_API XRWRequestModificatorLocal<XRWHaulControl>;

} // namespace XRW
