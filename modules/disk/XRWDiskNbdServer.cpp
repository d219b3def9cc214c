// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskNbdServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>

namespace XRW {

namespace {

// How long qemu-nbd may take to open the image and listen, and to end after its client left.
const std::chrono::seconds startLimit(60);
const std::chrono::seconds stopLimit(120);

} // namespace

XRWDiskNbdServer::~XRWDiskNbdServer() {
    kill();
}

// Ends any earlier child first, so one object can serve images in turn. On failure the directory
// is removed again, and an ok status leaves the child, the directory and the waker in place until
// stop() or kill().
XRWStatus XRWDiskNbdServer::start(int imageFd, const std::string& format, bool writable,
                                  boost::intrusive_ptr<XRWCancellation> cancellation) {
    kill();
    XRWStatus status = m_directory.create();
    if (!status.ok()) {
        return status;
    }
    m_socket = m_directory.path() + "/nbd.sock";
    std::vector<std::string> argv = {"qemu-nbd",       "--image-opts",      "--socket=" + m_socket,
                                     "--shared=1",     "--cache=writeback", "--aio=threads",
                                     "--discard=unmap"};
    if (!writable) {
        argv.push_back("--read-only");
    }
    // Naming both drivers keeps qemu from probing the format or reading the path as a protocol.
    // format goes into a comma-separated option string, so it must be one of the plain names
    // supportedFormat() accepts.
    argv.push_back("driver=" + format + ",file.driver=file,file.filename=/dev/fd/3");
    status = m_child.start(argv, {imageFd});
    if (!status.ok()) {
        m_directory.remove();
        return status;
    }
    m_cancellation = cancellation;
    if (m_cancellation) {
        // The pid stays ours until the child is reaped, which happens only after the waker
        // was removed, so this never signals a stranger.
        const pid_t pid = m_child.pid();
        m_waker = m_cancellation->onCancel([pid] { ::kill(pid, SIGKILL); });
    }
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    const int wake = m_cancellation ? m_cancellation->wakeDescriptor() : -1;
    for (;;) {
        struct stat socketStatus;
        // The socket file appears at bind, slightly before qemu-nbd listens, which is why the
        // client's connect() retries a refusal.
        if (::stat(m_socket.c_str(), &socketStatus) == 0 && S_ISSOCK(socketStatus.st_mode)) {
            return XRWStatus();
        }
        if (m_cancellation && m_cancellation->isCancelled()) {
            // The reason is copied first because kill() lets go of the token.
            std::string why = m_cancellation->text();
            kill();
            return XRWStatus::failure(ECANCELED, "qemu-nbd was stopped: " + why);
        }
        if (!m_child.running()) {
            // Collects the exit status and error text of a child that has already ended. Even a
            // clean exit is a failure here, as nothing was served.
            status = m_child.wait(nullptr, std::chrono::milliseconds(0));
            std::string why =
                status.ok() ? "qemu-nbd ended before it served the image" : status.text();
            kill();
            return XRWStatus::failure(EIO, why);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill();
            return XRWStatus::failure(ETIMEDOUT, "qemu-nbd did not start serving within " +
                                                     std::to_string(startLimit.count()) + " s");
        }
        // A cancellation wakes the poll at once. Without a token it watches no descriptor and is
        // simply a 5 ms sleep between looks at the socket.
        struct pollfd ready = {wake, POLLIN, 0};
        ::poll(&ready, wake >= 0 ? 1 : 0, 5);
    }
}

// Can be called repeatedly: once the token is released, a second call finds nothing to remove.
void XRWDiskNbdServer::dropWaker() {
    if (m_cancellation) {
        m_cancellation->removeWaker(m_waker);
    }
    m_waker = 0;
    m_cancellation.reset();
}

// Disconnect the client first, or qemu-nbd has no reason to end and the wait can run to stopLimit.
// The status is taken before kill(), which then deals with a child that outlasted the wait.
XRWStatus XRWDiskNbdServer::stop() {
    if (m_child.pid() < 0) {
        m_directory.remove();
        dropWaker();
        return XRWStatus();
    }
    XRWStatus status = m_child.wait(m_cancellation.get(), stopLimit);
    dropWaker();
    m_child.kill();
    m_directory.remove();
    return status;
}

// The waker goes first because it signals by pid, and that number may be reused once the child is
// reaped.
void XRWDiskNbdServer::kill() {
    dropWaker();
    m_child.kill();
    m_directory.remove();
}

} // namespace XRW
