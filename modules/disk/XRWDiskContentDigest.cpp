// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskContentDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace XRW {

namespace {

// Computes a two-level SHA-256 in which an outer digest takes a marker for each block and an inner
// one takes the bytes of a block holding data. data() keeps a block's bytes in `pending` until a
// non-zero one appears, then feeds the inner digest directly; closeBlock() passes the block's
// result to the outer digest and readies the state for the next. zeros() skips the byte work for
// whole blocks, and finish() closes a short last block. DigestContext owns the OpenSSL context,
// which must be reset after final() before it can take more bytes.
struct DigestContext {
    DigestContext()
        : context(EVP_MD_CTX_new()) {
        if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("cannot start a SHA-256 digest");
        }
    }
    ~DigestContext() { EVP_MD_CTX_free(context); }
    void reset() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    void update(const void* bytes, std::size_t size) { EVP_DigestUpdate(context, bytes, size); }
    std::string final() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context, out, &size);
        return std::string(reinterpret_cast<char*>(out), size);
    }
    EVP_MD_CTX* context;
};

// Comparing the buffer with itself shifted by one byte shows that each byte equals the next, so a
// first byte of 0 means all are 0. For 0, 0, 5 it compares 0, 0 with 0, 5 and finds the
// difference.
bool allZero(const unsigned char* bytes, std::size_t size) {
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

} // namespace

struct XRWDiskContentDigest::State {
    DigestContext outer;
    DigestContext block;
    std::size_t filled = 0;             // bytes of the current block taken in
    bool blockHasData = false;          // whether a non-zero byte may be in it
    std::vector<unsigned char> pending; // the current block's bytes while they may be all zero
    // Empty until finish() has run.
    std::string result;
};

// `pending` never holds more than one block, so this single reservation spares data() any
// reallocation.
XRWDiskContentDigest::XRWDiskContentDigest()
    : m_state(new State()) {
    m_state->pending.reserve(m_blockSize);
}

XRWDiskContentDigest::~XRWDiskContentDigest() = default;

void XRWDiskContentDigest::closeBlock() {
    State& s = *m_state;
    // A disk that ends exactly on a block border gets no marker for an empty block after it.
    if (s.filled == 0) {
        return;
    }
    if (!s.blockHasData && allZero(s.pending.data(), s.pending.size())) {
        const unsigned char marker = 0;
        s.outer.update(&marker, 1);
    } else {
        if (!s.blockHasData) {
            s.block.update(s.pending.data(), s.pending.size());
        }
        const unsigned char marker = 1;
        s.outer.update(&marker, 1);
        std::string inner = s.block.final();
        s.outer.update(inner.data(), inner.size());
    }
    s.block.reset();
    s.pending.clear();
    s.filled = 0;
    s.blockHasData = false;
}

void XRWDiskContentDigest::data(const void* bytes, std::size_t size) {
    State& s = *m_state;
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        // A piece never crosses a block border, so the digest does not depend on how the caller
        // splits its data. With 1048000 bytes filled and 1000 arriving, 576 complete the block and
        // 424 begin the next.
        std::size_t piece = std::min(size, m_blockSize - s.filled);
        if (!s.blockHasData) {
            s.pending.insert(s.pending.end(), at, at + piece);
            if (!allZero(at, piece)) {
                // Known to hold data: what was kept goes into the block's digest, and the
                // rest of the block goes there directly.
                s.block.update(s.pending.data(), s.pending.size());
                s.pending.clear();
                s.blockHasData = true;
            }
        } else {
            s.block.update(at, piece);
        }
        s.filled += piece;
        at += piece;
        size -= piece;
        if (s.filled == m_blockSize) {
            closeBlock();
        }
    }
}

void XRWDiskContentDigest::zeros(std::uint64_t length) {
    State& s = *m_state;
    static const unsigned char zeroBlock[4096] = {};
    // The rest of a block already begun takes real zeros.
    while (length > 0 && s.filled != 0) {
        std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>({length, m_blockSize - s.filled, sizeof zeroBlock}));
        data(zeroBlock, piece);
        length -= piece;
    }
    // Whole blocks of zeros: one marker each.
    const unsigned char marker = 0;
    // Adding markers directly is right only on a block border, which the loop above ensures. From
    // there, 3 MiB and 10 bytes give three markers, and the 10 bytes go through data().
    while (length >= m_blockSize) {
        s.outer.update(&marker, 1);
        length -= m_blockSize;
    }
    while (length > 0) {
        std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof zeroBlock));
        data(zeroBlock, piece);
        length -= piece;
    }
}

const std::string& XRWDiskContentDigest::finish() {
    State& s = *m_state;
    // The outer digest can be finalised only once, so the result is kept for later calls.
    if (s.result.empty()) {
        closeBlock();
        s.result = s.outer.final();
    }
    return s.result;
}

std::string XRWDiskContentDigest::hex(const std::string& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char would index outside `digits`. Byte 0xa7 becomes
    // "a7".
    for (unsigned char byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

} // namespace XRW
