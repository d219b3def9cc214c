// SPDX-License-Identifier: Apache-2.0
// The process-wide factory kit, built by the library's static initialisation.
#include "xrw/factory/XRWFunctionality.h"

#include "xrw/factory/XRWHaulControlFactory.h"

namespace XRW {

// Defined here only, so that the kit exists once, in this library, whichever module asks.
// Built with -fno-gnu-unique (see CMakeLists.txt): a "unique" binding would make the
// loader keep the library mapped after its last dlclose, so the kit and every creator
// registered in it would outlive the unload.
template <class T> T XRWFunctionality<T>::m_kit;

template class XRW_TEMPLATE_API XRWFunctionality<XRWHaulControlFactory>;

} // namespace XRW
