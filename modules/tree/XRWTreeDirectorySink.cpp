// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeDirectorySink.h"

#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamContext.h"

#include <unistd.h>

namespace XRW {

XRWTreeDirectorySink::XRWTreeDirectorySink(
    bool selective, boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamDeserializerLocal(provider)
    , m_selective(selective)
    , m_parameters(XRWTreeHaulSchemas::directorySink(selective)) {}

XRWTreeDirectorySink::~XRWTreeDirectorySink() = default;

int XRWTreeDirectorySink::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                 boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    m_extractor.reset();
    if (const int code = m_parameters.load(params, m_selective ? "SelectiveRestore destination"
                                                               : "Restore destination")) {
        return code;
    }
    m_options = XRWTreeArchiveExtractor::Options();
    m_options.target = m_parameters.text("path");
    m_options.intoEmptyDirectory = m_parameters.flag("in-place");
    m_options.allowSpecial = m_parameters.flag("special");
    m_options.numericOwner = m_parameters.flag("numeric-owner");
    m_options.sync = m_parameters.flag("sync");
    if (m_selective) {
        m_options.selectors = XRWTreeHaulSchemas::splitList(m_parameters.text("select"));
        if (m_options.selectors.empty()) {
            setErrorMessage("the SelectiveRestore destination: parameter 'select' names no "
                            "entry; expected names or globs, comma-separated");
            return EINVAL;
        }
    }
    if (m_options.allowSpecial && ::geteuid() != 0) {
        setErrorMessage("special=yes needs root: only root may restore device nodes and "
                        "set-user-ID bits");
        return EPERM;
    }
    return 0;
}

int XRWTreeDirectorySink::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    m_options.expectedSize = context.expectedSize();
    m_extractor.reset(
        new XRWTreeArchiveExtractor(m_options, [&in](void* buffer, std::size_t capacity,
                                                     std::size_t& got, std::string& reason) {
            unsigned long transferred = 0;
            if (in.blockedRead(buffer, capacity, &transferred) != 0) {
                reason = "cannot receive the archive: the data channel failed";
                return false;
            }
            got = transferred;
            return true;
        }));
    // Stopped by the request or its deadline; when the source failed, the next read from
    // the channel fails instead, so the run names the source and not this side.
    m_extractor->setCancelled([&context] {
        return context.isCancelled() &&
               context.cancellation()->reason() != XRWCancellation::Reason::Failed;
    });
    context.setPhase("restoring");
    const XRWTreeOutcome outcome = m_extractor->extractPending();
    if (!outcome.ok()) {
        m_extractor.reset();
        setErrorMessage("%s", outcome.error.c_str());
        return outcome.code;
    }
    // The extractor read through the end-of-archive blocks (and the compressed member that
    // holds them) and no further: what may follow is not waited for.
    context.setRestNotWanted();
    return 0;
}

int XRWTreeDirectorySink::complete(XRWStreamContext&) {
    if (!m_extractor) {
        setErrorMessage("nothing was restored");
        return EINVAL;
    }
    const XRWTreeOutcome outcome = m_extractor->commit();
    m_extractor.reset();
    return m_parameters.recordOutcome(outcome);
}

int XRWTreeDirectorySink::onFinish() {
    m_extractor.reset();
    return 0;
}

} // namespace XRW
