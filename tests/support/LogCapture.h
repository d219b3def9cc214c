// SPDX-License-Identifier: Apache-2.0
// Test fixture: captures the logger's lines (level and text) while it lives.
#pragma once

#include "xrw/runtime/XRWLogger.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace XRWTest {

struct LogLine {
    int level;
    std::string text;
    friend bool operator==(const LogLine& a, const LogLine& b) {
        return a.level == b.level && a.text == b.text;
    }
};

// Installs a sink and raises the threshold so that every level is captured; restores both
// on destruction. Lines may arrive from any thread.
class LogCapture {
public:
    explicit LogCapture(int threshold = 100);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // The captured lines whose text contains `part`.
    std::vector<LogLine> matching(const std::string& part) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
    XRW::Logger::Sink m_previousSink;
    int m_previousThreshold;
};

} // namespace XRWTest

// Prints lines readably in assertion failures.
#include <ostream>
namespace XRWTest {
inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "{" << line.level << ", \"" << line.text << "\"}";
}
} // namespace XRWTest
