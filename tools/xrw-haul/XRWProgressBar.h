// SPDX-License-Identifier: Apache-2.0
// A one-line progress bar on a terminal: bytes done, rate and time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace XRW {

// Redraws one line of `fd` with a carriage return, at most every 100 ms and once more for
// the last report; finish() erases it, so that what is written next starts on a clean line.
// A disabled bar writes nothing. With a total of 0 (size unknown) it shows bytes and rate
// only. One thread at a time.
class XRWProgressBar {
public:
    XRWProgressBar(int fd, bool enabled);

    void update(std::uint64_t done, std::uint64_t total);
    void finish();

    bool enabled() const { return m_enabled; }

    // The text of one redraw (without the carriage return), `width` columns at most.
    static std::string format(std::uint64_t done, std::uint64_t total, double seconds, int width);

private:
    void draw(std::uint64_t done, std::uint64_t total);

    int m_fd;
    bool m_enabled;
    bool m_drawn;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDraw;
};

} // namespace XRW
