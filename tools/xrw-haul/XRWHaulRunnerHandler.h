// SPDX-License-Identifier: Apache-2.0
// The handler that the xrw-haul runner sets on its control: progress and the outcome.
#pragma once

#include "tools/xrw-haul/XRWProgressDisplay.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamPhaseHandler.h"
#include "xrw/stream/XRWStreamResultHandler.h"

#include <cstdint>

namespace XRW {

// Set with async() on the control: the run's endpoints report progress to the control's
// forwarder, which calls onProgress here, a streaming haul's phases arrive in onPhase, and
// the run's outcome record in onComplete, its results in onResults. Progress and phases may come
// from the library's data thread but never overlap; what they store is read after start() returned.
// Reference counted; the display must outlive the handler's use.
class XRWHaulRunnerHandler : public XRWRequestHandlerPrototype,
                             public XRWStreamPhaseHandler,
                             public XRWStreamResultHandler {
public:
    explicit XRWHaulRunnerHandler(XRWProgressDisplay& display);

    void onComplete(const XRWRequestErrorData& result) override;
    void onProgress(std::uint64_t done, std::uint64_t total) override;
    void onPhase(const std::string& phase) override;
    void onResults(const XRWHaulResults& results) override { m_results = results; }

    bool completed() const { return m_completed; }
    const XRWRequestErrorData& result() const { return m_result; }
    std::uint64_t lastDone() const { return m_done; }
    const XRWHaulResults& results() const { return m_results; }

protected:
    ~XRWHaulRunnerHandler() override;

private:
    XRWProgressDisplay& m_display;
    bool m_completed;
    XRWRequestErrorData m_result;
    std::uint64_t m_done;
    XRWHaulResults m_results;
};

} // namespace XRW
