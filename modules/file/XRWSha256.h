// SPDX-License-Identifier: Apache-2.0
// A streaming SHA-256 digest, computed with OpenSSL's libcrypto.
#pragma once

#include "modules/file/XRWFileHaulExport.h"

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace XRW {

// Feed the bytes with update() in order, then take hexDigest() once. Construction throws
// std::bad_alloc when libcrypto cannot make its context and std::runtime_error when the
// digest cannot be started; update() and hexDigest() throw std::runtime_error when
// libcrypto fails. Not copyable; one thread at a time.
class XRW_FILEHAUL_API XRWSha256 {
public:
    XRWSha256();
    ~XRWSha256();
    XRWSha256(const XRWSha256&) = delete;
    XRWSha256& operator=(const XRWSha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest of every byte given so far, as 64 lower-case hexadecimal digits. Ends the
    // digest: a later update() or hexDigest() throws.
    std::string hexDigest();

private:
    EVP_MD_CTX* m_context;
    bool m_finished;
};

} // namespace XRW
