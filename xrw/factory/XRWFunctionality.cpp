// The process-wide factory kit, built by the library's static initialisation.
#include "xrw/factory/XRWFunctionality.h"

#include "xrw/factory/XRWHaulControlFactory.h"

namespace XRW {

// Defined here only, so that the kit exists once, in this library, whichever module asks.
template <> XRWHaulControlFactory XRWFunctionality<XRWHaulControlFactory>::m_kit{};

template class XRW_TEMPLATE_API XRWFunctionality<XRWHaulControlFactory>;

} // namespace XRW
