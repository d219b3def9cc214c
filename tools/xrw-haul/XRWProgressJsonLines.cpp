// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWProgressJsonLines.h"

#include "tools/xrw-haul/XRWJson.h"

#include <cerrno>
#include <unistd.h>

namespace XRW {

// Writes progress reports as JSON lines on a descriptor. The entry points settle the phase and the
// byte counts, then write() adds the time and the rate since construction. update() stores its
// numbers even when the 100 ms limit drops the line, so that a later phase() or failed finish()
// reports the newest ones.
XRWProgressJsonLines::XRWProgressJsonLines(int fd)
    : m_fd(fd)
    , m_phase("sending")
    , m_done(0)
    , m_total(0)
    , m_written(false)
    , m_start(std::chrono::steady_clock::now())
    , m_last(m_start) {}

void XRWProgressJsonLines::write(std::uint64_t done, std::uint64_t total) {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    nlohmann::ordered_json line;
    line["phase"] = m_phase;
    line["bytes"] = done;
    line["total"] = total > 0 ? nlohmann::ordered_json(total) : nlohmann::ordered_json(nullptr);
    // 2097152 bytes after 0.5 s give 4194304 bytes per second; no elapsed time gives 0 rather than
    // a division by zero.
    line["rate"] = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    line["seconds"] = seconds;
    XRWJson::writeLine(m_fd, line);
    m_written = true;
    m_last = now;
}

void XRWProgressJsonLines::update(std::uint64_t done, std::uint64_t total) {
    m_done = done;
    m_total = total;
    const bool last = total > 0 && done >= total;
    if (!last && m_written &&
        std::chrono::steady_clock::now() - m_last < std::chrono::milliseconds(100)) {
        return;
    }
    write(done, total);
}

void XRWProgressJsonLines::phase(const std::string& name) {
    if (name == m_phase) {
        return;
    }
    m_phase = name;
    write(m_done, m_total);
}

void XRWProgressJsonLines::finish(bool succeeded, std::uint64_t bytes) {
    m_phase = succeeded ? "done" : "failed";
    write(succeeded ? bytes : m_done, succeeded ? bytes : m_total);
}

} // namespace XRW
