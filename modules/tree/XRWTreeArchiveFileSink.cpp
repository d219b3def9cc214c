// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeArchiveFileSink.h"

#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <vector>

namespace XRW {

// Moves an archive from the data channel into a replacement file in blocks of up to 1 MiB. onInit
// loads the parameters and opens the file, receive() fills it until the stream ends, and
// complete() commits it. The count in m_bytes spans these calls and is published as a parameter
// only after the commit succeeds. complete() commits whatever has been written so far, so it
// belongs after a receive() that returned 0.
XRWTreeArchiveFileSink::XRWTreeArchiveFileSink(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamDeserializerLocal(provider)
    , m_parameters(XRWTreeHaulSchemas::archiveSink()) {}

XRWTreeArchiveFileSink::~XRWTreeArchiveFileSink() = default;

int XRWTreeArchiveFileSink::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                   boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    if (const int code = m_parameters.load(params, "Backup destination")) {
        return code;
    }
    // Drops what an earlier run left open, so that the sink can be initialised again.
    m_file.discard();
    m_bytes = 0;
    XRWReplacementFile::Options options;
    options.m_noSync = !m_parameters.flag("sync");
    return m_file.open(m_parameters.text("path"), options);
}

int XRWTreeArchiveFileSink::receive(XRWChannelEndPrototype& in, XRWStreamContext&) {
    std::vector<char> block(1 << 20);
    for (;;) {
        unsigned long got = 0;
        if (in.blockedRead(block.data(), block.size(), &got) != 0) {
            setErrorMessage("cannot receive the archive: the data channel failed");
            return -1;
        }
        // A successful read of zero bytes marks the end of the stream.
        if (got == 0) {
            return 0;
        }
        if (const int code = m_file.write(block.data(), got)) {
            return code;
        }
        m_bytes += got;
    }
}

int XRWTreeArchiveFileSink::complete(XRWStreamContext& context) {
    context.setPhase("syncing");
    if (const int code = m_file.commit()) {
        return code;
    }
    m_parameters.set("archive-bytes", std::to_string(m_bytes));
    return 0;
}

int XRWTreeArchiveFileSink::onFinish() {
    m_file.discard();
    return 0;
}

} // namespace XRW
