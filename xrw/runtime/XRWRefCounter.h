// SPDX-License-Identifier: Apache-2.0
// Intrusive reference count shared by every reference-counted class, and the
// boost::intrusive_ptr hooks that act on it.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWNoncopyable.h"

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace XRW {

// Always inherited virtually, so that an object reached through several bases has one
// count. The count is 0 after construction: the first intrusive_ptr that takes the object
// owns it, and the release that brings the count back to 0 deletes the object through
// its virtual destructor. Taking and dropping references is safe from any thread;
// objects are neither copied nor assigned.
class XRW_RUNTIME_API XRWRefCounter : private noncopyable_::noncopyable {
public:
    virtual ~XRWRefCounter();

    // The current count; for diagnostics and tests only, since it may change at once.
    std::int32_t refCount() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

protected:
    XRWRefCounter() noexcept = default;

private:
    friend void intrusive_ptr_add_ref(const XRWRefCounter* object) noexcept;
    friend void intrusive_ptr_release(const XRWRefCounter* object) noexcept;

    mutable std::atomic<std::int32_t> m_refCount{0};
};

inline void intrusive_ptr_add_ref(const XRWRefCounter* object) noexcept {
    object->m_refCount.fetch_add(1, std::memory_order_relaxed);
}

inline void intrusive_ptr_release(const XRWRefCounter* object) noexcept {
    if (object->m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete object;
    }
}

} // namespace XRW
