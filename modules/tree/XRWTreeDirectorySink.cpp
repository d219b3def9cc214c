// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeDirectorySink.h"

#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cerrno>
#include <unistd.h>

namespace XRW {

// Restores an archive from a haul's channel into a directory in separate steps that share
// m_options and m_extractor. open() turns the parameters into options and refuses bad ones,
// receive() builds the extractor and feeds it from the channel, and complete() commits what it
// extracted. The extractor exists only between a successful receive() and complete() or close(),
// and the outcome kept by complete() is what results() reports.
XRWTreeDirectorySink::XRWTreeDirectorySink(bool selective)
    : m_selective(selective) {}

XRWTreeDirectorySink::~XRWTreeDirectorySink() = default;

XRWStatus XRWTreeDirectorySink::open(const XRWParameters& parameters, XRWStreamContext&) {
    m_options = XRWTreeArchiveExtractor::Options();
    m_options.target = parameters.text("path");
    m_options.intoEmptyDirectory = parameters.flag("in-place");
    m_options.allowSpecial = parameters.flag("special");
    m_options.numericOwner = parameters.flag("numeric-owner");
    m_options.sync = parameters.flag("sync");
    if (m_selective) {
        m_options.selectors = XRWTreeHaulSchemas::splitList(parameters.text("select"));
        if (m_options.selectors.empty()) {
            return XRWStatus::failure(EINVAL,
                                      "the SelectiveRestore destination: parameter 'select' "
                                      "names no entry; expected names or globs, comma-separated");
        }
    }
    if (m_options.allowSpecial && ::geteuid() != 0) {
        return XRWStatus::failure(EPERM, "special=yes needs root: only root may restore device "
                                         "nodes and set-user-ID bits");
    }
    return XRWStatus();
}

XRWStatus XRWTreeDirectorySink::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    m_options.expectedSize = context.expectedSize();
    // The callback holds `in` by reference, and the extractor outlives this call until complete()
    // or close(). Nothing after receive() may therefore make it read again.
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
        // Dropping the extractor here makes a later complete() answer "nothing was restored"
        // instead of committing a partial tree.
        m_extractor.reset();
        return outcome.status();
    }
    // The extractor read through the end-of-archive blocks (and the compressed member that
    // holds them) and no further: what may follow is not waited for.
    context.setRestNotWanted();
    return XRWStatus();
}

XRWStatus XRWTreeDirectorySink::complete(XRWStreamContext&) {
    // Without an extractor there is nothing to commit: receive() did not run, it failed, or
    // close() came first.
    if (!m_extractor) {
        return XRWStatus::failure(EINVAL, "nothing was restored");
    }
    // The outcome is copied into a member before the extractor goes, because results() is asked
    // for it later.
    m_outcome = m_extractor->commit();
    m_extractor.reset();
    m_committed = true;
    m_outcome.logWarnings();
    return m_outcome.status();
}

void XRWTreeDirectorySink::results(XRWHaulResults& results) const {
    if (m_committed) {
        m_outcome.addResults(results);
    }
}

// After complete() the pointer is already null and this does nothing; before it, the extractor is
// destroyed without a commit.
void XRWTreeDirectorySink::close() {
    m_extractor.reset();
}

} // namespace XRW
