// SPDX-License-Identifier: Apache-2.0
// A recording request handler that also takes a stream haul's results.
#pragma once

#include "tests/support/RecordingHandler.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamResultHandler.h"

#include <vector>

namespace XRWTest {

// RecordingHandler, and every run's results in haulResults, in order. Held through
// intrusive_ptr; read once the run has returned.
class ResultsRecordingHandler : public RecordingHandler, public XRW::XRWStreamResultHandler {
public:
    void onResults(const XRW::XRWHaulResults& given) override { haulResults.push_back(given); }

    // The last run's results; empty when none came.
    XRW::XRWHaulResults lastResults() const {
        return haulResults.empty() ? XRW::XRWHaulResults() : haulResults.back();
    }

    std::vector<XRW::XRWHaulResults> haulResults;

protected:
    ~ResultsRecordingHandler() override = default;
};

} // namespace XRWTest
