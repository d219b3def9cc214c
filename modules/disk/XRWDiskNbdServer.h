// SPDX-License-Identifier: Apache-2.0
// qemu-nbd serving one open image on a Unix socket in a private directory, as a child that
// never outlives its haul.
#pragma once

#include "modules/disk/XRWDiskChildProcess.h"
#include "modules/disk/XRWDiskExport.h"
#include "modules/disk/XRWDiskScratchDirectory.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <string>

namespace XRW {

// start() makes a 0700 scratch directory, runs
//   qemu-nbd --image-opts driver=FORMAT,file.driver=file,file.filename=/dev/fd/3 ...
// on the open descriptor given (read-only unless `writable`; one client; discards passed on),
// and returns once the socket is there to connect to, or when qemu-nbd ended first (its
// standard error is the reason), the token was cancelled or the start took too long. From
// then until stop() the token's cancellation kills the child, so a transfer blocked on the
// socket fails at once.
//
// stop() waits (bounded) for qemu-nbd to end by itself, as it does once its client has
// disconnected and everything is written, and says whether it ended well; kill() and the
// destructor end it at once. Both reap it and remove the directory with its socket.
// Not copyable; start and stop on one thread (see XRWDiskChildProcess on the parent-death
// signal).
class XRW_DISK_API XRWDiskNbdServer {
public:
    XRWDiskNbdServer() = default;
    ~XRWDiskNbdServer();
    XRWDiskNbdServer(const XRWDiskNbdServer&) = delete;
    XRWDiskNbdServer& operator=(const XRWDiskNbdServer&) = delete;

    XRWStatus start(int imageFd, const std::string& format, bool writable,
                    boost::intrusive_ptr<XRWCancellation> cancellation);
    XRWStatus stop();
    void kill();

    const std::string& socketPath() const { return m_socket; }
    // The pid of qemu-nbd while it runs, else -1.
    pid_t pid() const { return m_child.pid(); }
    // What qemu-nbd wrote on standard error so far.
    std::string errorText() const { return m_child.errorText(); }

private:
    void dropWaker();

    XRWDiskScratchDirectory m_directory;
    XRWDiskChildProcess m_child;
    std::string m_socket;
    boost::intrusive_ptr<XRWCancellation> m_cancellation;
    std::uint64_t m_waker = 0;
};

} // namespace XRW
