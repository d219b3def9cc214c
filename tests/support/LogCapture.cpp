// SPDX-License-Identifier: Apache-2.0
#include "tests/support/LogCapture.h"

namespace XRWTest {

// Records log lines by swapping the logger's sink for a lambda that appends to a vector under a
// mutex. Readers take the same mutex and return copies, so their results stay valid while logging
// goes on.
LogCapture::LogCapture(int threshold)
    : m_previousThreshold(XRW::Log.threshold()) {
    m_previousSink = XRW::Log.setSink([this](int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(LogLine{level, text});
    });
    XRW::Log.setThreshold(threshold);
}

LogCapture::~LogCapture() {
    // The lambda holds `this`, so it is replaced before the members it uses are destroyed.
    XRW::Log.setSink(std::move(m_previousSink));
    XRW::Log.setThreshold(m_previousThreshold);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<LogLine> LogCapture::matching(const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LogLine> found;
    for (const LogLine& line : m_lines) {
        if (line.text.find(part) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

} // namespace XRWTest
