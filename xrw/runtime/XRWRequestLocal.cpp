// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWRequestLocal.h"

#include <cstdint>

namespace XRW {

namespace {

// Forwards progress to the handler set on the request at the moment of the report.
class ProgressForwarder final : public XRWRequestSyncHandlerPrototype {
public:
    explicit ProgressForwarder(boost::intrusive_ptr<XRWRequestContextPrototype> context)
        : m_context(std::move(context)) {}

    void onProgress(std::uint64_t done, std::uint64_t total) override {
        boost::intrusive_ptr<XRWRequestHandlerPrototype> target = m_context->m_handler;
        if (target && target.get() != this) {
            target->onProgress(done, total);
        }
    }

    // Called when the request lets go of this forwarder. A context whose handler is this
    // forwarder (a request made synchronous with its own progress handler) would otherwise
    // keep itself and the forwarder alive in a cycle; the link goes nowhere anyway.
    void detach() {
        if (m_context->m_handler.get() == this) {
            m_context->m_handler.reset();
        }
    }

private:
    ~ProgressForwarder() override = default;

    boost::intrusive_ptr<XRWRequestContextPrototype> m_context;
};

} // namespace

XRWRequestLocal::XRWRequestLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , m_provider(std::move(provider))
    , m_openCommands(0)
    , m_cancellation(new XRWCancellation()) {}

XRWRequestLocal::XRWRequestLocal(const XRWRequestLocal& other)
    : XRWRequest(other)
    , m_provider(other.m_provider)
    , m_openCommands(0)
    , m_cancellation(new XRWCancellation()) {}

XRWRequestLocal& XRWRequestLocal::operator=(const XRWRequestLocal& other) {
    if (this != &other) {
        XRWRequest::operator=(other);
        m_provider = other.m_provider;
        // The context was replaced, so a forwarder made earlier no longer points at it.
        detachProgressHandler();
    }
    return *this;
}

XRWRequestLocal::~XRWRequestLocal() {
    detachProgressHandler();
}

void XRWRequestLocal::detachProgressHandler() {
    if (m_progressHandler) {
        static_cast<ProgressForwarder*>(m_progressHandler.get())->detach();
        m_progressHandler.reset();
    }
}

void XRWRequestLocal::beginCommand() {
    ++m_openCommands;
}

int XRWRequestLocal::endCommand(const XRWRequestErrorData& record) {
    if (m_openCommands == 0) {
        return record.m_code;
    }
    --m_openCommands;
    boost::intrusive_ptr<XRWRequestContextPrototype> context = getContext();
    context->m_lastCode = record.m_code;
    // A counter, not an identifier: it stops at its maximum rather than overflow.
    if (context->m_commandCount < INT32_MAX) {
        ++context->m_commandCount;
    }
    if (m_openCommands > 0 || context->m_sync || !context->m_handler) {
        return record.m_code;
    }
    boost::intrusive_ptr<XRWRequestHandlerPrototype> handler = context->m_handler;
    context->m_completed = true;
    handler->onComplete(record);
    return 0;
}

void XRWRequestLocal::cancel() {
    m_cancellation->cancel(XRWCancellation::Reason::Cancelled);
}

boost::intrusive_ptr<XRWCancellation> XRWRequestLocal::getCancellation() const {
    return m_cancellation;
}

boost::intrusive_ptr<XRWRequestSyncHandlerPrototype> XRWRequestLocal::getProgressHandler() const {
    if (!m_progressHandler) {
        m_progressHandler.reset(new ProgressForwarder(getContext()));
    }
    return m_progressHandler;
}

boost::intrusive_ptr<XRWRequestContextPrototype> XRWRequestLocal::createContext() const {
    boost::intrusive_ptr<XRWRequestContextPrototype> context(new XRWRequestContextPrototype());
    context->m_name = "XRWRequestLocal";
    return context;
}

} // namespace XRW
