// SPDX-License-Identifier: Apache-2.0
// A one-line progress bar on a terminal: bytes done, rate and time left.
#pragma once

#include "tools/xrw-haul/XRWProgressDisplay.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace XRW {

// Redraws one line of `fd` with a carriage return, at most every 100 ms and once more for
// the last report and for each phase change; finish() erases it, so that what is written
// next starts on a clean line. A disabled bar writes nothing. With a total of 0 (size
// unknown) it shows bytes and rate only. After the bytes are sent, a phase other than
// "sending" ("syncing", "verifying") replaces the time left, so the line never sits at
// "100% 0:00 left" while the haul still works. One thread at a time.
class XRWProgressBar : public XRWProgressDisplay {
public:
    XRWProgressBar(int fd, bool enabled);

    void update(std::uint64_t done, std::uint64_t total) override;
    void phase(const std::string& name) override;
    void finish(bool succeeded, std::uint64_t bytes) override;

    bool enabled() const { return m_enabled; }

    // The text of one redraw (without the carriage return), `width` columns at most; an
    // empty `phase` or "sending" shows the time left.
    static std::string format(std::uint64_t done, std::uint64_t total, double seconds, int width,
                              const std::string& phase = std::string());

private:
    void draw(std::uint64_t done, std::uint64_t total);

    int m_fd;
    bool m_enabled;
    bool m_drawn;
    std::string m_phase;
    std::uint64_t m_done;
    std::uint64_t m_total;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

} // namespace XRW
