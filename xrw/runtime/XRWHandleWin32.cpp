// SPDX-License-Identifier: Apache-2.0
// XRWHandle over a Windows HANDLE.
#include "xrw/runtime/XRWHandle.h"

#include <windows.h>

namespace XRW {

// Null is folded into invalidHandle(), so the destructor and move assignment need to test for one
// value only.
XRWHandle::XRWHandle(void* handle) noexcept
    : m_handle(handle == nullptr || handle == INVALID_HANDLE_VALUE ? invalidHandle() : handle) {}

XRWHandle::XRWHandle(XRWHandle&& other) noexcept
    : m_handle(other.release()) {}

XRWHandle& XRWHandle::operator=(XRWHandle&& other) noexcept {
    if (this != &other) {
        // `other` gives up its handle first, so two wrappers never own the same one.
        void* next = other.release();
        if (m_handle != invalidHandle()) {
            ::CloseHandle(m_handle);
        }
        m_handle = next;
    }
    return *this;
}

XRWHandle::~XRWHandle() {
    // A moved-from or released wrapper holds invalidHandle() and closes nothing.
    if (m_handle != invalidHandle()) {
        ::CloseHandle(m_handle);
    }
}

} // namespace XRW
