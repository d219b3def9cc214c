// SPDX-License-Identifier: Apache-2.0
// Progress for programs (--progress=json): one JSON object a line.
#pragma once

#include "tools/xrw-haul/XRWProgressDisplay.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace XRW {

// Each line is one object: {"phase": "sending", "bytes": 1048576, "total": 4194304,
// "rate": 52428800.0, "seconds": 0.02} — "total" is null while the size is unknown, "rate"
// is in bytes per second since the start. A line is written at most every 100 ms, and
// always for a phase change and for the last byte. After a successful haul the last line
// has the phase "done" and "bytes" and "total" both equal to the bytes moved; after a
// failure its phase is "failed". Write errors are ignored: progress never fails a haul.
class XRWProgressJsonLines : public XRWProgressDisplay {
public:
    explicit XRWProgressJsonLines(int fd);

    void update(std::uint64_t done, std::uint64_t total) override;
    void phase(const std::string& name) override;
    void finish(bool succeeded, std::uint64_t bytes) override;

private:
    void write(std::uint64_t done, std::uint64_t total);

    int m_fd;
    std::string m_phase;
    std::uint64_t m_done;
    std::uint64_t m_total;
    bool m_written;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last;
};

} // namespace XRW
