// SPDX-License-Identifier: Apache-2.0
// A request handler for tests that records every outcome and progress report it receives.
#pragma once

#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace XRWTest {

// Usable as a plain and as a sync handler. `onEachComplete` and `onEachProgress`, when set,
// run inside each call (on the reporting thread), after it was recorded: to change the world
// in the middle of a haul, or to throw from the handler. Held through intrusive_ptr; the
// records are read once the reports have stopped.
class RecordingHandler : public XRW::XRWRequestSyncHandlerPrototype {
public:
    void onComplete(const XRW::XRWRequestErrorData& result) override {
        results.push_back(result);
        if (onEachComplete) {
            onEachComplete(result);
        }
    }
    void onProgress(std::uint64_t done, std::uint64_t total) override {
        progress.emplace_back(done, total);
        if (onEachProgress) {
            onEachProgress(done, total);
        }
    }

    bool completed() const { return !results.empty(); }
    // The last outcome; a code of 99 and no text while there is none.
    XRW::XRWRequestErrorData last() const {
        return results.empty() ? XRW::XRWRequestErrorData(99, "") : results.back();
    }
    // Every outcome as (code, text), for comparing with a list.
    std::vector<std::pair<int, std::string>> outcomes() const {
        std::vector<std::pair<int, std::string>> all;
        for (const XRW::XRWRequestErrorData& result : results) {
            all.emplace_back(result.m_code, result.m_text);
        }
        return all;
    }

    std::vector<XRW::XRWRequestErrorData> results;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::function<void(const XRW::XRWRequestErrorData&)> onEachComplete;
    std::function<void(std::uint64_t, std::uint64_t)> onEachProgress;

protected:
    ~RecordingHandler() override = default;
};

} // namespace XRWTest
