// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWConfigurationLoader.h"

#include "xrw/runtime/XRWConfigurationStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace XRW {

// Reads a configuration file into memory under a size limit, parses it into a local store and
// installs that store only after the parse succeeded, so a failure leaves the process's
// configuration as it was. Interrupted opens and reads are retried.
bool XRWConfigurationLoader::load(const std::string& path, std::string& error) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "cannot read '" + path + "': " + std::strerror(errno);
        return false;
    }
    // The one byte beyond the limit tells a file of exactly 1048576 bytes, which is accepted, from
    // a larger one, whose reading stops at 1048577.
    std::string content(maxBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(fd, &content[filled], content.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = "cannot read '" + path + "': " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (filled > maxBytes) {
        error = "'" + path + "' is larger than 1 MiB, the most a configuration file may hold";
        return false;
    }
    content.resize(filled);
    XRWConfigurationStore store;
    std::string reason;
    if (XRWConfigurationStore::parse(content, store, reason) != 0) {
        error = "'" + path + "': " + reason;
        return false;
    }
    XRWConfigurationStore::install(store);
    return true;
}

} // namespace XRW
