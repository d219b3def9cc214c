// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWSha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace XRW {

// Hashes bytes through an OpenSSL digest context that the object owns from construction to
// destruction. The constructor makes and starts it, update() adds bytes, and hexDigest() closes it
// and sets m_finished, which both methods test before they touch the context again.
XRWSha256::XRWSha256()
    : m_context(EVP_MD_CTX_new())
    , m_finished(false) {
    if (m_context == nullptr) {
        throw std::bad_alloc();
    }
    if (EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_MD_CTX_free(m_context);
        throw std::runtime_error("cannot start a SHA-256 digest");
    }
}

XRWSha256::~XRWSha256() {
    EVP_MD_CTX_free(m_context);
}

void XRWSha256::update(const void* data, std::size_t size) {
    if (m_finished || EVP_DigestUpdate(m_context, data, size) != 1) {
        throw std::runtime_error("cannot update a SHA-256 digest");
    }
}

std::string XRWSha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_finished || EVP_DigestFinal_ex(m_context, digest, &length) != 1) {
        throw std::runtime_error("cannot finish a SHA-256 digest");
    }
    m_finished = true;
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits go first: 0xa5 becomes "a5".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0f];
    }
    return text;
}

} // namespace XRW
