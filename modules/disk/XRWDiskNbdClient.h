// SPDX-License-Identifier: Apache-2.0
// A client of one NBD export over a Unix socket (libnbd): allocation extents, reads, and
// writes, zeroes, trims and flushes whose every completion is checked.
#pragma once

#include "modules/disk/XRWDiskExport.h"
#include "xrw/module/XRWStatus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct nbd_handle;

namespace XRW {

// connect() asks for the "base:allocation" metadata context and connects. Reads and block
// status are synchronous. Writes, zeroes and trims are asynchronous: each is queued with a
// completion callback (the bytes of a write are copied, so the caller's buffer is free at
// once), at most m_windowBytes / m_windowCommands in flight; the first failed completion is
// kept and every later call returns it, so no failure is lost. drain() waits for everything
// in flight; flush() drains, then asks the server to put it on stable storage.
// completedBytes() counts the bytes of writes, zeroes and trims whose completion reported
// success, never those only issued.
//
// Every failed status names the operation, the range and the error of libnbd or the server.
// Not copyable; one thread at a time.
class XRW_DISK_API XRWDiskNbdClient {
public:
    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool zero = false; // reads as zeros (a hole, or zero clusters)
    };

    enum : std::uint64_t { m_windowBytes = 32u << 20 };
    enum : unsigned { m_windowCommands = 16 };
    // The longest single request sent (the protocol carries 32-bit lengths).
    enum : std::uint64_t { m_requestLimit = 1u << 30 };

    XRWDiskNbdClient();
    ~XRWDiskNbdClient();
    XRWDiskNbdClient(const XRWDiskNbdClient&) = delete;
    XRWDiskNbdClient& operator=(const XRWDiskNbdClient&) = delete;

    XRWStatus connect(const std::string& socketPath);
    bool connected() const { return m_handle != nullptr; }
    std::uint64_t size() const { return m_size; }
    bool canZero() const { return m_canZero; }
    bool canTrim() const { return m_canTrim; }
    bool canFlush() const { return m_canFlush; }
    // Whether the server reports allocation; without it every range is data.
    bool reportsAllocation() const { return m_allocation; }

    // The extents from `offset` on, covering at least one byte and at most `length` bytes
    // (the server may describe less), appended to `out` in order.
    XRWStatus blockStatus(std::uint64_t offset, std::uint64_t length, std::vector<Extent>& out);
    XRWStatus read(void* data, std::size_t size, std::uint64_t offset);

    XRWStatus write(const void* data, std::size_t size, std::uint64_t offset);
    // Zeroes `length` bytes at `offset`; with `punch` the server may deallocate them.
    XRWStatus zero(std::uint64_t offset, std::uint64_t length, bool punch);
    XRWStatus trim(std::uint64_t offset, std::uint64_t length);
    XRWStatus drain();
    XRWStatus flush();
    std::uint64_t completedBytes() const { return m_completed; }

    // Ends the connection politely (what is in flight is drained first) and closes the handle.
    XRWStatus disconnect();
    // Closes the handle at once, dropping what is in flight.
    void close();

    // For the completion callbacks.
    struct Pending;
    void completed(const Pending& pending, int error);

private:
    XRWStatus fail(const std::string& what);
    XRWStatus waitForRoom(std::uint64_t bytes);
    XRWStatus queueZero(std::uint64_t offset, std::uint64_t length, bool trim, bool punch);

    nbd_handle* m_handle = nullptr;
    std::uint64_t m_size = 0;
    bool m_canZero = false;
    bool m_canTrim = false;
    bool m_canFlush = false;
    bool m_allocation = false;
    std::uint64_t m_inFlightBytes = 0;
    unsigned m_inFlightCommands = 0;
    std::uint64_t m_completed = 0;
    XRWStatus m_failure;
};

} // namespace XRW
