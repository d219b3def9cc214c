// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeDirectorySource.h"

#include "modules/tree/XRWTreeEntryName.h"
#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace XRW {

XRWStatus XRWTreeDirectorySource::open(const XRWParameters& parameters, XRWStreamContext&) {
    m_options = XRWTreeArchiveWriter::Options();
    m_options.root = parameters.text("path");
    m_options.excludes = XRWTreeHaulSchemas::splitList(parameters.text("exclude"));
    m_options.oneFileSystem = parameters.flag("one-file-system");
    if (parameters.text("compression") == "zstd") {
        m_options.compression = XRWTreeArchiveWriter::Compression::Zstd;
        m_options.zstdLevel = static_cast<int>(parameters.integer("level"));
    }
    // Refused before any byte moves: a source that is not a directory we can open.
    const int fd = ::open(m_options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return XRWStatus::fromErrno(errno, "cannot open the directory " +
                                               XRWTreeEntryName::display(m_options.root));
    }
    ::close(fd);
    return XRWStatus();
}

XRWStatus XRWTreeDirectorySource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    XRWTreeArchiveWriter writer(m_options,
                                [&out](const void* data, std::size_t size, std::string& reason) {
                                    if (out.write(data, size) != 0) {
                                        reason = "cannot send the archive: the data channel "
                                                 "failed";
                                        return false;
                                    }
                                    return true;
                                });
    // Stopped by the request or its deadline; when the sink failed, the next write into the
    // channel fails instead, so the run names the sink and not this side.
    writer.setCancelled([&context] {
        return context.isCancelled() &&
               context.cancellation()->reason() != XRWCancellation::Reason::Failed;
    });
    writer.setProgress([&context](std::uint64_t done, std::uint64_t total) {
        context.reportProgress(done, total);
    });
    context.setPhase("sending");
    m_outcome = writer.write();
    m_outcome.logWarnings();
    return m_outcome.status();
}

void XRWTreeDirectorySource::results(XRWHaulResults& results) const {
    m_outcome.addResults(results);
}

} // namespace XRW
