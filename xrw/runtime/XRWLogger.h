// SPDX-License-Identifier: Apache-2.0
// The process-wide logger: printf-style lines with a level, written to standard error.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <functional>
#include <string>

namespace XRW {

// One line per put(): "YYYY-MM-DD HH:MM:SS.mmm [level] text" on standard error. Lines whose
// level is above the threshold are dropped before they are formatted. The threshold comes
// from the environment variable XRW_LOG_LEVEL when the process starts (default 2, so
// levels 1 and 2 show) and can be changed with setThreshold.
//
// A sink installed with setSink receives every line at or under the threshold (level and
// formatted text, without time) instead of standard error; tests use it to capture lines.
// put() may be called from any thread; setSink and setThreshold while no other thread logs.
class XRW_RUNTIME_API Logger {
public:
    using Sink = std::function<void(int level, const std::string& text)>;

    void put(int level, const char* format, ...) XRW_PRINTF_FORMAT(3, 4);

    int threshold() const;
    void setThreshold(int level);

    // Returns the sink that was installed before; an empty sink restores standard error.
    Sink setSink(Sink sink);
};

// The global logger, alive for the whole life of the runtime library.
XRW_RUNTIME_API extern Logger Log;

} // namespace XRW
