// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWJson.h"

#include <cerrno>
#include <unistd.h>

namespace XRW {

// Turns a JSON value into one line of text and writes it to a descriptor, looping over short
// writes until all of it is out.
std::string XRWJson::line(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool XRWJson::writeLine(int fd, const nlohmann::ordered_json& value) {
    const std::string text = line(value);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, so the loop cannot spin without progress.
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace XRW
