// SPDX-License-Identifier: Apache-2.0
// The holder of a process-wide functional object, the kit, reached through kit().
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// m_kit is the one instance of T in the process; kit() returns it and does nothing else.
// The library that instantiates this template for T defines m_kit (for
// T = XRWHaulControlFactory the haul library does, in XRWFunctionality.cpp): the instance
// is built by that library's static initialisation, before any user can call in,
// and destroyed when that library is unloaded. Holds no data of its own; assigning one
// holder to another changes nothing.
//
// Threads: kit() may be called from any thread; what may be done with the instance at the
// same time is T's rule.
template <class T> class XRWFunctionality {
public:
    XRWFunctionality() = default;
    XRWFunctionality(const XRWFunctionality&) = default;
    XRWFunctionality& operator=(const XRWFunctionality& other);

    // The process-wide instance: the same object, m_kit, on every call.
    static T& kit();

    static T m_kit;
};

template <class T> XRWFunctionality<T>& XRWFunctionality<T>::operator=(const XRWFunctionality&) {
    return *this;
}

template <class T> T& XRWFunctionality<T>::kit() {
    return m_kit;
}

} // namespace XRW
