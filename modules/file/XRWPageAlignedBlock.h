// SPDX-License-Identifier: Apache-2.0
// A page-aligned block of bytes through which file and channel data move in system calls.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <unistd.h>

namespace XRW {

// Owns `size` bytes whose first byte starts a memory page. The kernel copies file and socket
// data between its own pages and such a block; a block from plain malloc starts 16 bytes
// into a page, and on processors whose string copy slows down when the destination lies a
// few bytes past the source modulo 4 KiB, every such copy runs several times slower (the
// runner copied a cached 1 GiB file at about half the speed of `cat | cat` before).
// The constructor throws std::bad_alloc when no memory is left. Not copyable; one thread at
// a time.
class XRWPageAlignedBlock {
public:
    explicit XRWPageAlignedBlock(std::size_t size)
        : m_size(size) {
        const long page = ::sysconf(_SC_PAGESIZE);
        const std::size_t alignment = page > 0 ? static_cast<std::size_t>(page) : 4096;
        void* memory = nullptr;
        if (::posix_memalign(&memory, alignment, size) != 0) {
            throw std::bad_alloc();
        }
        m_data.reset(static_cast<char*>(memory));
    }

    char* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }

private:
    struct Free {
        void operator()(char* memory) const { std::free(memory); }
    };

    std::unique_ptr<char, Free> m_data;
    std::size_t m_size;
};

} // namespace XRW
