// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWProgressBar.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace XRW {

namespace {

// Draws a one-line progress display by rewriting the same terminal row. Updates store the byte
// counts and redraw at a limited rate, while a change of phase redraws at once from the stored
// counts. Both go through one drawing step, which measures the terminal each time and has the line
// formatted to fit. Finishing erases the row. When disabled, the object still records counts and
// phase but writes nothing.
std::string humanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // 1536 becomes 1.5 KiB; the limit of 4 is the last index of the table, so larger values stay
    // in TiB.
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

void writeAll(int fd, const std::string& text) {
    const char* next = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t put = ::write(fd, next, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Output is dropped on an error, so a failed write does not disturb the caller.
        if (put <= 0) {
            return;
        }
        next += put;
        left -= static_cast<std::size_t>(put);
    }
}

int terminalWidth(int fd) {
    struct winsize size;
    // A descriptor that is no terminal, or one that reports no columns, gets 80.
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace

XRWProgressBar::XRWProgressBar(int fd, bool enabled)
    : m_fd(fd)
    , m_enabled(enabled)
    , m_drawn(false)
    , m_done(0)
    , m_total(0)
    , m_start(std::chrono::steady_clock::now())
    , m_lastDraw(m_start) {}

std::string XRWProgressBar::format(std::uint64_t done, std::uint64_t total, double seconds,
                                   int width, const std::string& phase) {
    // An empty phase and "sending" show the time left; any other phase shows its name instead.
    const bool working = !phase.empty() && phase != "sending";
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    char tail[160];
    if (total > 0) {
        // Clamped so that the percentage stops at 100 and the unsigned total - shown below cannot
        // wrap.
        const std::uint64_t shown = std::min(done, total);
        const double fraction = static_cast<double>(shown) / static_cast<double>(total);
        // Uses the average rate, rounded to whole seconds: 25 of 100 MB in 5 s leaves 75 MB at 5
        // MB/s, shown as 0:15. -1 means no rate is known yet.
        long left =
            rate > 0 ? static_cast<long>(static_cast<double>(total - shown) / rate + 0.5) : -1;
        char eta[48];
        if (working) {
            std::snprintf(eta, sizeof eta, "%.40s...", phase.c_str());
        } else if (left >= 0) {
            std::snprintf(eta, sizeof eta, "%ld:%02ld left", left / 60, left % 60);
        } else {
            std::snprintf(eta, sizeof eta, "--:-- left");
        }
        std::snprintf(tail, sizeof tail, " %3d%%  %s / %s  %.1f MB/s  %s",
                      static_cast<int>(fraction * 100.0),
                      humanBytes(static_cast<double>(shown)).c_str(),
                      humanBytes(static_cast<double>(total)).c_str(), rate / 1e6, eta);
        std::string line = tail;
        // The 3 covers both brackets and one free column: width 80 and a 50-character tail give a
        // bar of 27. Below 10 the bar is left out.
        const int barWidth = std::min(40, width - static_cast<int>(line.size()) - 3);
        if (barWidth >= 10) {
            const int filled = static_cast<int>(fraction * barWidth);
            line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(barWidth - filled), '.') + "]" + line;
        }
        // Stays one short of the width, since a wrapped line could not be redrawn by a carriage
        // return alone.
        return line.substr(0, static_cast<std::size_t>(std::max(width - 1, 0)));
    }
    std::snprintf(tail, sizeof tail, "%s  %.1f MB/s%s%.40s%s",
                  humanBytes(static_cast<double>(done)).c_str(), rate / 1e6, working ? "  " : "",
                  working ? phase.c_str() : "", working ? "..." : "");
    std::string line = tail;
    return line.substr(0, static_cast<std::size_t>(std::max(width - 1, 0)));
}

void XRWProgressBar::draw(std::uint64_t done, std::uint64_t total) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // The closing escape erases what remains of a longer earlier line.
    writeAll(m_fd, "\r" + format(done, total, seconds, terminalWidth(m_fd), m_phase) + "\033[K");
    m_drawn = true;
}

void XRWProgressBar::update(std::uint64_t done, std::uint64_t total) {
    m_done = done;
    m_total = total;
    if (!m_enabled) {
        return;
    }
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    const bool last = total > 0 && done >= total;
    // At most one redraw per 100 ms, except for the first draw and for updates that reach a known
    // total.
    if (!last && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) {
        return;
    }
    m_lastDraw = now;
    draw(done, total);
}

void XRWProgressBar::phase(const std::string& name) {
    if (name == m_phase) {
        return;
    }
    m_phase = name;
    if (m_enabled) {
        // Restarts the interval, so an update right after this does not draw again.
        m_lastDraw = std::chrono::steady_clock::now();
        draw(m_done, m_total);
    }
}

void XRWProgressBar::finish(bool, std::uint64_t) {
    if (m_enabled && m_drawn) {
        writeAll(m_fd, "\r\033[K");
        // A second call then writes nothing, and a later update draws at once.
        m_drawn = false;
    }
}

} // namespace XRW
