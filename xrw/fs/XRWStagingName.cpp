// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWStagingName.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace XRW {

namespace {

// XRWStagingName::m_randomLength characters from [0-9A-Za-z]; when the kernel has no random
// bytes to give at once, a seed of the time, the process and the stack (O_EXCL settles any
// collision either way).
std::string randomCharacters() {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[XRWStagingName::m_randomLength];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr)) ^
                             (static_cast<std::uint64_t>(::getpid()) << 32) ^
                             reinterpret_cast<std::uintptr_t>(&seed);
        for (unsigned char& byte : bytes) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            byte = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string text;
    for (unsigned char byte : bytes) {
        text += alphabet[byte % (sizeof alphabet - 1)];
    }
    return text;
}

} // namespace

std::string XRWStagingName::prefix(const std::string& finalName) {
    std::string name = finalName;
    const std::size_t fixed = 1 + std::strlen(marker()) + m_randomLength;
    if (name.size() + fixed > NAME_MAX) {
        name.resize(NAME_MAX - fixed);
    }
    return "." + name + marker();
}

std::string XRWStagingName::make(const std::string& finalName) {
    return prefix(finalName) + randomCharacters();
}

} // namespace XRW
