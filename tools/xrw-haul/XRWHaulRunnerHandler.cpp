// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWHaulRunnerHandler.h"

namespace XRW {

// Passes progress and phases straight on to the display and keeps only the latest byte count and
// the outcome record; until onComplete arrives, the outcome reads as code 0 with an empty text.
XRWHaulRunnerHandler::XRWHaulRunnerHandler(XRWProgressDisplay& display)
    : m_display(display)
    , m_completed(false)
    , m_result(0, "")
    , m_done(0) {}

XRWHaulRunnerHandler::~XRWHaulRunnerHandler() = default;

void XRWHaulRunnerHandler::onComplete(const XRWRequestErrorData& result) {
    m_completed = true;
    m_result = result;
}

void XRWHaulRunnerHandler::onProgress(std::uint64_t done, std::uint64_t total) {
    m_done = done;
    m_display.update(done, total);
}

void XRWHaulRunnerHandler::onPhase(const std::string& phase) {
    m_display.phase(phase);
}

} // namespace XRW
