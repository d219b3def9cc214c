// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWSplicePipe.h"

#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace XRW {

namespace {

// The pipe's size asked for: a bulk transfer's block, as unprivileged processes may have
// (fs.pipe-max-size defaults to 1 MiB).
const int wantedCapacity = 1 << 20;

// Whether a splice failure says the kernel cannot splice between these two descriptors.
bool refused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV ||
           error == EBADF;
}

// Records a failed splice: a refusal by the kernel (then the caller copies instead), or
// `error` in the side's slot.
void failed(int error, int& slot, XRWSplicePipe::Result& result) {
    if (refused(error)) {
        result.unsupported = true;
    } else {
        slot = error;
    }
}

} // namespace

// No pipe exists yet; the first move() creates it through open().
XRWSplicePipe::XRWSplicePipe()
    : m_capacity(0)
    , m_pending(0) {}

XRWSplicePipe::~XRWSplicePipe() = default;

// Keeps a pipe that is already open, together with any bytes still in it, so repeated moves share
// one pair.
bool XRWSplicePipe::open() {
    if (m_read.valid()) {
        return true;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    m_read.reset(ends[0]);
    m_write.reset(ends[1]);
    ::fcntl(m_write.get(), F_SETPIPE_SZ, wantedCapacity); // best effort
    // Reads the size back because the kernel may have refused or rounded the request; move() uses
    // it as the upper limit of one fill.
    const int capacity = ::fcntl(m_write.get(), F_GETPIPE_SZ);
    m_capacity = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
    m_pending = 0;
    return true;
}

// Bytes still in the pipe are lost here, so a caller that needs them calls takePending() first.
void XRWSplicePipe::close() {
    m_read.reset();
    m_write.reset();
    m_capacity = 0;
    m_pending = 0;
}

// Alternates two splices: fill the empty pipe from `in`, then drain it completely into `out`. For
// length 100000 and capacity 65536, the fills ask for at most 65536 bytes and then, if that came
// whole, 34464. Only bytes that reached `out` count as moved, so after an output failure m_pending
// holds what was taken from `in` but not written.
XRWSplicePipe::Result XRWSplicePipe::move(int in, int out, std::int64_t* offset,
                                          std::uint64_t length) {
    Result result;
    if (!open()) {
        result.unsupported = true;
        return result;
    }
    // The second condition drains bytes left by an earlier call, even when length is 0. It also
    // means an empty pipe implies moved < length, so the subtraction below cannot wrap.
    while (result.moved < length || m_pending > 0) {
        if (m_pending == 0) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(length - result.moved, m_capacity));
            ssize_t got = retryOnInterrupt([&] {
                return ::splice(in, nullptr, m_write.get(), nullptr, want,
                                SPLICE_F_MOVE | SPLICE_F_MORE);
            });
            // The pipe is empty at this point, so an input failure or end leaves no bytes stranded
            // in it.
            if (got < 0) {
                failed(errno, result.inputError, result);
                return result;
            }
            if (got == 0) {
                result.inputEnded = true;
                return result;
            }
            m_pending = static_cast<std::size_t>(got);
        }
        // Without an offset, `out` is written at its own file position, which is also what a pipe
        // or socket needs, as splice rejects an offset for them.
        loff_t position = offset ? static_cast<loff_t>(*offset) : 0;
        ssize_t put = retryOnInterrupt([&] {
            return ::splice(m_read.get(), nullptr, out, offset ? &position : nullptr, m_pending,
                            SPLICE_F_MOVE);
        });
        // A zero result with bytes pending would repeat forever, so it is reported as EIO.
        if (put <= 0) {
            failed(put == 0 ? EIO : errno, result.outputError, result);
            return result;
        }
        // The kernel advanced position by the bytes it wrote, so after a short splice the next
        // round continues right behind them.
        if (offset) {
            *offset = static_cast<std::int64_t>(position);
        }
        m_pending -= static_cast<std::size_t>(put);
        result.moved += static_cast<std::uint64_t>(put);
    }
    return result;
}

// Recovers by plain read the bytes that move() could not deliver. Each read asks for no more than
// m_pending: the write end is open in this object, so reading an empty pipe would block instead of
// returning 0. With a buffer smaller than m_pending, further calls return the rest in order.
std::size_t XRWSplicePipe::takePending(void* data, std::size_t size) {
    std::size_t taken = 0;
    char* next = static_cast<char*>(data);
    while (taken < size && m_pending > 0 && m_read.valid()) {
        ssize_t got = retryOnInterrupt(
            [&] { return ::read(m_read.get(), next + taken, std::min(size - taken, m_pending)); });
        if (got <= 0) {
            break;
        }
        taken += static_cast<std::size_t>(got);
        m_pending -= static_cast<std::size_t>(got);
    }
    return taken;
}

} // namespace XRW
