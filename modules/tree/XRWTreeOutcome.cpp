// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeOutcome.h"

#include "xrw/runtime/XRWLogger.h"

namespace XRW {

// Turns the fields of a finished run into a status, log lines and named results, changing nothing
// in the outcome, so the three calls do not depend on each other's order.
XRWStatus XRWTreeOutcome::status() const {
    return ok() ? XRWStatus() : XRWStatus::failure(code, error);
}

void XRWTreeOutcome::logWarnings() const {
    for (const std::string& warning : warnings) {
        Log.put(2, "[XRWTreeHaul] warning: %s", warning.c_str());
    }
}

void XRWTreeOutcome::addResults(XRWHaulResults& results) const {
    std::string lines;
    for (const std::string& warning : warnings) {
        lines += warning + "\n";
    }
    results.setCount("entries", entries);
    results.setCount("bytes", dataBytes);
    results.set("warnings", lines);
}

} // namespace XRW
