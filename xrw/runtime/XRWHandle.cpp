// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWHandle.h"

#include <utility>

namespace XRW {

XRWHandle::XRWHandle(int descriptor) noexcept
    : m_descriptor(descriptor) {}

XRWHandle::XRWHandle(XRWHandle&& other) noexcept
    : m_descriptor(std::move(other.m_descriptor)) {}

XRWHandle& XRWHandle::operator=(XRWHandle&& other) noexcept {
    // The descriptor's own move assignment closes the old one, empties `other` and ignores
    // self-assignment, so no check is needed here.
    m_descriptor = std::move(other.m_descriptor);
    return *this;
}

XRWHandle::~XRWHandle() = default;

} // namespace XRW
