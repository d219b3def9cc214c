// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeArchiveFileSink.h"

#include "xrw/channel/XRWChannelEndPrototype.h"

#include <vector>

namespace XRW {

// Copies an archive from a channel into a replacement file that is put in place only by a commit.
// open() prepares the file, receive() drains the channel and counts the bytes, complete() commits,
// and close() discards. results() gives the count only after a commit that succeeded.
XRWStatus XRWTreeArchiveFileSink::open(const XRWParameters& parameters, XRWStreamContext& context) {
    XRWReplacementFile::Options options;
    options.m_noSync = !parameters.flag("sync");
    options.m_cancellation = context.cancellation().get();
    return XRWStatus::fromErrorText(m_file.open(parameters.text("path"), options));
}

XRWStatus XRWTreeArchiveFileSink::receive(XRWChannelEndPrototype& in, XRWStreamContext&) {
    std::vector<char> block(1 << 20);
    for (;;) {
        unsigned long got = 0;
        if (in.blockedRead(block.data(), block.size(), &got) != 0) {
            return XRWStatus::failure(-1, "cannot receive the archive: the data channel failed");
        }
        // A successful read of no bytes is the end of the stream. Nothing is put in place yet,
        // since the haul may still fail; that waits for complete().
        if (got == 0) {
            return XRWStatus();
        }
        if (const int code = m_file.write(block.data(), got)) {
            return XRWStatus::fromErrorText(code);
        }
        m_bytes += got;
    }
}

XRWStatus XRWTreeArchiveFileSink::complete(XRWStreamContext& context) {
    context.setPhase("syncing");
    const XRWStatus committed = XRWStatus::fromErrorText(m_file.commit());
    m_committed = committed.ok();
    return committed;
}

void XRWTreeArchiveFileSink::results(XRWHaulResults& results) const {
    if (m_committed) {
        results.setCount("archive-bytes", m_bytes);
    }
}

void XRWTreeArchiveFileSink::close() {
    m_file.discard();
}

} // namespace XRW
