// SPDX-License-Identifier: Apache-2.0
// A digest of a disk's guest-visible content that does not depend on how the content was
// stored or sent: the same for a hole, zero clusters and written zeros.
#pragma once

#include "modules/disk/XRWDiskExport.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// The disk is cut into blocks of m_blockSize bytes (the last may be shorter); a block of
// zeros contributes one byte 0, any other block the byte 1 and its SHA-256 digest; the result
// is the SHA-256 digest of all that, in order. Zero runs cost nothing to take in, so a
// sparse 20 GiB image is digested at the speed of its data.
// Feed data() and zeros() in the disk's order, then finish(). One thread at a time.
class XRW_DISK_API XRWDiskContentDigest {
public:
    // (Enumerators: static data members would be unique symbols that keep the module from
    // being unloaded.)
    enum : std::size_t { m_blockSize = 1u << 20, m_size = 32 };

    XRWDiskContentDigest();
    ~XRWDiskContentDigest();
    XRWDiskContentDigest(const XRWDiskContentDigest&) = delete;
    XRWDiskContentDigest& operator=(const XRWDiskContentDigest&) = delete;

    void data(const void* bytes, std::size_t size);
    void zeros(std::uint64_t length);
    // The m_size bytes of the digest; further calls return the same.
    const std::string& finish();
    // Lower-case hexadecimal of `digest`.
    static std::string hex(const std::string& digest);

private:
    void closeBlock();

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace XRW
