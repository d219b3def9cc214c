// SPDX-License-Identifier: Apache-2.0
// Empty base that forbids copying and assigning the classes derived from it.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {
namespace noncopyable_ {

class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

} // namespace noncopyable_
} // namespace XRW
