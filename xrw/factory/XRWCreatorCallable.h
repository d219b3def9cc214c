// SPDX-License-Identifier: Apache-2.0
// Tells whether a callable given as a creator is empty (null pointer, empty function object).
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <type_traits>

namespace XRW {
namespace detail {

// True for a null function pointer or member pointer, and for a function object that
// tests false (an empty std::function or boost::function); false for every other callable,
// a lambda included.
template <class F> bool isEmptyCallable(const F& function) {
    if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
        return function == nullptr;
    } else if constexpr (std::is_class_v<F> && std::is_constructible_v<bool, const F&>) {
        // A lambda without captures converts to a function pointer, which is never null.
        return !static_cast<bool>(function);
    } else {
        return false;
    }
}

} // namespace detail
} // namespace XRW
