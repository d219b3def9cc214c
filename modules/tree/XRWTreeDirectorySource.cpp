// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeDirectorySource.h"

#include "modules/tree/XRWTreeEntryName.h"
#include "modules/tree/XRWTreeHaulSchemas.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace XRW {

// Turns the loaded parameters into writer options, tries the root directory early, and then
// streams the archive into the channel. m_options carries the settings from onInit() to send(), so
// onInit() must have succeeded first. The writer lives only inside send(), so its callbacks can
// refer to the channel and the context without outliving them.
XRWTreeDirectorySource::XRWTreeDirectorySource(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamSerializerLocal(provider)
    , m_parameters(XRWTreeHaulSchemas::directorySource()) {}

XRWTreeDirectorySource::~XRWTreeDirectorySource() = default;

int XRWTreeDirectorySource::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                   boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    if (const int code = m_parameters.load(params, "Backup source")) {
        return code;
    }
    // Begins with the defaults, since compression and level are set only for zstd and would
    // otherwise keep the values of an earlier run.
    m_options = XRWTreeArchiveWriter::Options();
    m_options.root = m_parameters.text("path");
    m_options.excludes = XRWTreeHaulSchemas::splitList(m_parameters.text("exclude"));
    m_options.oneFileSystem = m_parameters.flag("one-file-system");
    // The level is read only for zstd: "zstd" with level 19 gives Zstd and 19, while another
    // compression value leaves None and the level unused.
    if (m_parameters.text("compression") == "zstd") {
        m_options.compression = XRWTreeArchiveWriter::Compression::Zstd;
        m_options.zstdLevel = static_cast<int>(m_parameters.integer("level"));
    }
    // Refused before any byte moves: a source that is not a directory we can open.
    const int fd = ::open(m_options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_DIRECTORY makes the open fail for anything but a directory. The descriptor is only a
    // probe: the writer is given the path, so the root can still change or vanish before send().
    if (fd < 0) {
        // Saved at once, because building the message may change errno before it is returned.
        const int error = errno;
        setErrorMessage("cannot open the directory %s: %s",
                        XRWTreeEntryName::display(m_options.root).c_str(), std::strerror(error));
        return error;
    }
    ::close(fd);
    return 0;
}

int XRWTreeDirectorySource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    // The writer takes its options by value and write() may be called once, so each send() builds
    // its own from m_options.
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
    const XRWTreeOutcome outcome = writer.write();
    // Failed runs are recorded too, not only successful ones.
    return m_parameters.recordOutcome(outcome);
}

} // namespace XRW
