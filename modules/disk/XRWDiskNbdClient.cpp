// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskNbdClient.h"

#include <libnbd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace XRW {

// Moves image data over one NBD connection: reads and extent queries are synchronous, while
// writes, zeroes and trims are queued. A queued command carries a heap-allocated Pending, which
// completionCallback passes to completed() and freePending deletes once libnbd is done with it.
// The issuing methods count commands in flight, and waitForRoom() and drain() run nbd_poll so that
// completions arrive. The first failed completion stays in m_failure until the next connect().
// Pending points back at its client, so the client must outlive its commands; its destructor
// closes the handle for that reason.
struct XRWDiskNbdClient::Pending {
    XRWDiskNbdClient* client;
    const char* what;
    std::uint64_t offset;
    std::uint64_t length;
    std::unique_ptr<char[]> data;
};

namespace {

// Runs inside libnbd calls made on the client's thread, such as nbd_poll, so the counters need no
// lock. Returning 1 matters because nothing here asks for a command's result by its cookie;
// unretired commands would pile up in the handle.
int completionCallback(void* userData, int* error) {
    auto* pending = static_cast<XRWDiskNbdClient::Pending*>(userData);
    pending->client->completed(*pending, error ? *error : 0);
    return 1; // retire the command
}

// libnbd calls this when it no longer needs the callback, so the copied bytes in data live as long
// as the transfer that reads them.
void freePending(void* userData) {
    delete static_cast<XRWDiskNbdClient::Pending*>(userData);
}

std::string range(std::uint64_t offset, std::uint64_t length) {
    return std::to_string(length) + " bytes at offset " + std::to_string(offset);
}

// Carries one blockStatus() call through the C callback; it lives on that call's stack, which
// works because nbd_block_status returns only after the reply was handled.
struct ExtentCollector {
    std::uint64_t offset;
    std::vector<XRWDiskNbdClient::Extent>* out;
    bool seen = false;
};

// Turns the reply's pairs of length and flags into extents laid end to end. From offset 0, the
// entries {65536, ZERO, 4096, 0} give a zero extent at 0 of 65536 bytes and a data extent at 65536
// of 4096 bytes. Other metadata contexts and a second call are ignored.
int extentCallback(void* userData, const char* metacontext, std::uint64_t offset,
                   std::uint32_t* entries, std::size_t count, int* error) {
    auto* collector = static_cast<ExtentCollector*>(userData);
    if (std::strcmp(metacontext, LIBNBD_CONTEXT_BASE_ALLOCATION) != 0 || collector->seen) {
        return 0;
    }
    collector->seen = true;
    // The lengths carry no positions of their own, so a reply that starts elsewhere would shift
    // each extent.
    if (offset != collector->offset) {
        *error = EPROTO;
        return -1;
    }
    std::uint64_t at = offset;
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        // A zero length would make no progress for a caller that walks the image extent by extent.
        if (entries[i] == 0) {
            *error = EPROTO;
            return -1;
        }
        XRWDiskNbdClient::Extent extent;
        extent.offset = at;
        extent.length = entries[i];
        extent.zero = (entries[i + 1] & LIBNBD_STATE_ZERO) != 0;
        at += extent.length;
        collector->out->push_back(extent);
    }
    return 0;
}

} // namespace

XRWDiskNbdClient::XRWDiskNbdClient() = default;

XRWDiskNbdClient::~XRWDiskNbdClient() {
    close();
}

// libnbd keeps its last error per thread, so call this straight after the failed call, before
// close() or another libnbd call can replace it. An error without an errno becomes EIO, since a
// failure must not carry code 0.
XRWStatus XRWDiskNbdClient::fail(const std::string& what) {
    const char* why = nbd_get_error();
    int code = nbd_get_errno();
    return XRWStatus::failure(code != 0 ? code : EIO,
                              what + ": " + (why && *why ? why : "unknown NBD error"));
}

// Clears the kept failure and the byte count, so a client can be used again after an error. The
// capabilities are read once here and hold for the connection.
XRWStatus XRWDiskNbdClient::connect(const std::string& socketPath) {
    close();
    m_failure = XRWStatus();
    m_completed = 0;
    // The server's socket exists from its bind on; until its listen a connection is refused,
    // so a refusal is tried again for a moment (a handle that failed to connect is spent).
    for (int attempt = 0;; ++attempt) {
        m_handle = nbd_create();
        if (!m_handle) {
            return fail("cannot make an NBD handle");
        }
        // Metadata contexts are agreed during the handshake, so the request has to precede the
        // connect.
        if (nbd_add_meta_context(m_handle, LIBNBD_CONTEXT_BASE_ALLOCATION) != 0) {
            XRWStatus status = fail("cannot ask for allocation extents");
            close();
            return status;
        }
        if (nbd_connect_unix(m_handle, socketPath.c_str()) == 0) {
            break;
        }
        const bool refused = nbd_get_errno() == ECONNREFUSED;
        XRWStatus status = fail("cannot connect to the image server");
        close();
        // Only a refusal is retried: attempts 0 to 199 each sleep 10 ms, and attempt 200 gives up
        // after about two seconds of waiting.
        if (!refused || attempt >= 200) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int64_t size = nbd_get_size(m_handle);
    if (size < 0) {
        XRWStatus status = fail("cannot read the size of the image");
        close();
        return status;
    }
    m_size = static_cast<std::uint64_t>(size);
    // These calls return -1 on error, so comparing with 1 treats an unanswered question as a
    // missing capability.
    m_canZero = nbd_can_zero(m_handle) == 1;
    m_canTrim = nbd_can_trim(m_handle) == 1;
    m_canFlush = nbd_can_flush(m_handle) == 1;
    m_allocation = nbd_can_meta_context(m_handle, LIBNBD_CONTEXT_BASE_ALLOCATION) == 1;
    return XRWStatus();
}

XRWStatus XRWDiskNbdClient::blockStatus(std::uint64_t offset, std::uint64_t length,
                                        std::vector<Extent>& out) {
    if (!m_handle) {
        return XRWStatus::failure(ENOTCONN, "not connected to the image server");
    }
    length = std::min<std::uint64_t>(length, m_requestLimit);
    // Refusing an offset at or past the end keeps the subtraction below from wrapping. In an image
    // of 100 bytes, offset 90 with length 64 is cut to 10.
    if (length == 0 || offset >= m_size) {
        return XRWStatus::failure(EINVAL, "no extents asked for");
    }
    length = std::min(length, m_size - offset);
    if (!m_allocation) {
        out.push_back(Extent{offset, length, false});
        return XRWStatus();
    }
    // Extents are gathered apart from out, so a failed query adds nothing to the caller's list.
    std::vector<Extent> found;
    ExtentCollector collector{offset, &found};
    if (nbd_block_status(m_handle, length, offset,
                         nbd_extent_callback{extentCallback, &collector, nullptr}, 0) != 0) {
        return fail("cannot read the allocation of " + range(offset, length));
    }
    if (found.empty()) {
        return XRWStatus::failure(EPROTO, "the image server described no extent of " +
                                              range(offset, length));
    }
    // The last extent may reach past what was asked; it is cut at the image's end.
    for (Extent& extent : found) {
        // An extent that starts at or past the end would make the subtraction below wrap to a huge
        // length.
        if (extent.offset >= m_size) {
            break;
        }
        extent.length = std::min(extent.length, m_size - extent.offset);
        out.push_back(extent);
    }
    return XRWStatus();
}

// Reports a kept write failure before reading. It does not wait for queued writes, and NBD lets a
// server reorder commands in flight, so call drain() before reading back what was just written.
XRWStatus XRWDiskNbdClient::read(void* data, std::size_t size, std::uint64_t offset) {
    if (!m_failure.ok()) {
        return m_failure;
    }
    if (!m_handle) {
        return XRWStatus::failure(ENOTCONN, "not connected to the image server");
    }
    char* at = static_cast<char*>(data);
    while (size > 0) {
        // Reads go out in pieces of at most 32 MiB: 70 MiB becomes 32, 32 and 6. If a later piece
        // fails, the buffer already holds the earlier ones.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, 32u << 20));
        if (nbd_pread(m_handle, at, piece, offset, 0) != 0) {
            return fail("cannot read " + range(offset, piece) + " of the image");
        }
        at += piece;
        offset += piece;
        size -= piece;
    }
    return XRWStatus();
}

void XRWDiskNbdClient::completed(const Pending& pending, int error) {
    m_inFlightBytes -= std::min(m_inFlightBytes, pending.length);
    if (m_inFlightCommands > 0) {
        --m_inFlightCommands;
    }
    if (error != 0) {
        // Only the first error is kept, since later ones are often its consequences.
        if (m_failure.ok()) {
            m_failure = XRWStatus::failure(
                error, std::string("the image server failed to ") + pending.what + " " +
                           range(pending.offset, pending.length) + ": " + std::strerror(error));
        }
        return;
    }
    m_completed += pending.length;
}

// Polls until another command fits. With 8 MiB writes alone, four fill the 32 MiB window, and a
// fifth waits because 32 + 8 is over it; small writes meet the limit of 16 commands first. With
// nothing in flight it returns at once, because a poll without a timeout would then have no
// completion to wait for.
XRWStatus XRWDiskNbdClient::waitForRoom(std::uint64_t bytes) {
    while (m_failure.ok() && m_inFlightCommands > 0 &&
           (m_inFlightCommands >= m_windowCommands || m_inFlightBytes + bytes > m_windowBytes)) {
        if (nbd_poll(m_handle, -1) < 0) {
            return fail("the connection to the image server failed");
        }
    }
    return m_failure;
}

// An ok status means the pieces were queued, not that they were written; a failure may show up
// only in a later call or in drain(). Earlier pieces may already be on their way when a later one
// fails.
XRWStatus XRWDiskNbdClient::write(const void* data, std::size_t size, std::uint64_t offset) {
    if (!m_handle) {
        return XRWStatus::failure(ENOTCONN, "not connected to the image server");
    }
    const char* from = static_cast<const char*>(data);
    while (size > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, 8u << 20));
        XRWStatus status = waitForRoom(piece);
        if (!status.ok()) {
            return status;
        }
        std::unique_ptr<Pending> pending(new Pending{this, "write", offset, piece, nullptr});
        pending->data.reset(new char[piece]);
        std::memcpy(pending->data.get(), from, piece);
        // The address is taken before release(), as the heap buffer stays in place while ownership
        // of the struct moves.
        const char* bytes = pending->data.get();
        Pending* raw = pending.release();
        // From here libnbd owns `raw` and frees it, also when the call fails.
        if (nbd_aio_pwrite(m_handle, bytes, piece, offset,
                           nbd_completion_callback{completionCallback, raw, freePending}, 0) < 0) {
            return fail("cannot write " + range(offset, piece) + " of the image");
        }
        ++m_inFlightCommands;
        m_inFlightBytes += piece;
        from += piece;
        offset += piece;
        size -= piece;
    }
    return m_failure;
}

// Splits the range at m_requestLimit, so 2.5 GiB takes three commands of 1, 1 and 0.5 GiB. punch
// matters only for zeroes: without it, NO_HOLE tells the server to keep the range allocated.
XRWStatus XRWDiskNbdClient::queueZero(std::uint64_t offset, std::uint64_t length, bool trim,
                                      bool punch) {
    if (!m_handle) {
        return XRWStatus::failure(ENOTCONN, "not connected to the image server");
    }
    while (length > 0) {
        std::uint64_t piece = std::min<std::uint64_t>(length, m_requestLimit);
        // A zero or trim moves no payload: it takes a command slot, not window bytes.
        XRWStatus status = waitForRoom(0);
        if (!status.ok()) {
            return status;
        }
        Pending* raw = new Pending{this, trim ? "trim" : "zero", offset, piece, nullptr};
        nbd_completion_callback callback{completionCallback, raw, freePending};
        int64_t cookie =
            trim ? nbd_aio_trim(m_handle, piece, offset, callback, 0)
                 : nbd_aio_zero(m_handle, piece, offset, callback,
                                punch ? 0 : static_cast<std::uint32_t>(LIBNBD_CMD_FLAG_NO_HOLE));
        if (cookie < 0) {
            return fail(std::string("cannot ") + (trim ? "trim " : "zero ") + range(offset, piece) +
                        " of the image");
        }
        ++m_inFlightCommands;
        offset += piece;
        length -= piece;
    }
    return m_failure;
}

XRWStatus XRWDiskNbdClient::zero(std::uint64_t offset, std::uint64_t length, bool punch) {
    if (!m_canZero) {
        return XRWStatus::failure(EOPNOTSUPP, "the image server cannot write zeroes");
    }
    return queueZero(offset, length, false, punch);
}

XRWStatus XRWDiskNbdClient::trim(std::uint64_t offset, std::uint64_t length) {
    if (!m_canTrim) {
        return XRWStatus::failure(EOPNOTSUPP, "the image server cannot trim");
    }
    return queueZero(offset, length, true, true);
}

// Stops at the first failure, even if other commands are still in flight; close() drops those.
XRWStatus XRWDiskNbdClient::drain() {
    while (m_handle && m_failure.ok() && m_inFlightCommands > 0) {
        if (nbd_poll(m_handle, -1) < 0) {
            return fail("the connection to the image server failed");
        }
    }
    if (!m_handle && m_failure.ok()) {
        return XRWStatus::failure(ENOTCONN, "not connected to the image server");
    }
    return m_failure;
}

// An NBD flush covers only writes that have completed, hence the drain first. If the server cannot
// flush, an ok status says no more than that the commands completed.
XRWStatus XRWDiskNbdClient::flush() {
    XRWStatus status = drain();
    if (!status.ok()) {
        return status;
    }
    if (m_canFlush && nbd_flush(m_handle, 0) != 0) {
        return fail("cannot flush the image");
    }
    return XRWStatus();
}

// The handle is closed on every path, and the first failure is what the caller gets. After a
// failed drain the polite shutdown is skipped.
XRWStatus XRWDiskNbdClient::disconnect() {
    if (!m_handle) {
        return m_failure;
    }
    XRWStatus status = drain();
    if (status.ok() && nbd_shutdown(m_handle, 0) != 0) {
        status = fail("cannot end the connection to the image server");
    }
    close();
    return status;
}

// The counts are cleared so that the next connection starts with an empty window. m_failure stays,
// so a later call can still report it.
void XRWDiskNbdClient::close() {
    if (m_handle) {
        nbd_close(m_handle);
        m_handle = nullptr;
    }
    m_inFlightBytes = 0;
    m_inFlightCommands = 0;
}

} // namespace XRW
