// SPDX-License-Identifier: Apache-2.0
// A pipe over operating-system handles: blocking byte and message transfer.
#pragma once

#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWMessage.h"

#include <memory>

namespace XRW {

// A new pipe has no handles: transfers on it fail, closing it does nothing. attach() gives
// it a read handle and a write handle (on Linux one handle may serve as both). Transfers
// block the calling thread, retry when a signal interrupts them, and never raise SIGPIPE:
// a write to a closed peer fails with a negative result. One reader and one writer may use
// a pipe at once; attach and close while no transfer runs.
//
// On Windows the two handles of createPipes are the server and the client end of a named
// pipe of a unique name, opened for overlapped I/O (so that one thread may read while
// another writes through the same handle; each transfer still blocks until it is done).
// Whoever uses such a HANDLE directly passes an OVERLAPPED. A read after the other end has
// closed gives 0, a write -1.
class XRW_RUNTIME_API XRWIOPipePrototype : public virtual XRWBufferedPipePrototype {
public:
    XRWIOPipePrototype() = default;

    virtual int attach(std::shared_ptr<XRWHandle> read, std::shared_ptr<XRWHandle> write);

    // Makes two handles joined to each other: what is written through one is read through
    // the other. `duplex` true gives a connected socket pair, each handle reading and
    // writing; false gives a one-way pipe, `h1` writing and `h2` reading. `inheritable`
    // false keeps the handles out of child processes (close-on-exec). Returns 0 and fills
    // both holders; non-zero with the reason in the agent's error text and both holders
    // untouched.
    static int createPipes(std::shared_ptr<XRWHandle>& h1, std::shared_ptr<XRWHandle>& h2,
                           bool duplex, bool inheritable);

    // Moves up to `size` bytes in one system call. Returns the count (0 from read means the
    // peer has closed), or a negative value on failure or when no handle is attached.
    // The first write of at least 64 KiB after attach() also enlarges the write handle's
    // send buffer (on Linux to 1 MiB, as far as the system allows; best effort), so that a
    // pipe carrying bulk data keeps both sides busy with fewer wake-ups, while pipes that
    // only pass small messages keep the system's default and pay nothing when made.
    int read(char* data, int size);
    int write(const char* data, int size);

    // Receives one message into a new XRWMessage that the caller owns and deletes, or sends
    // one. Returns 0; non-zero when the pipe is not set to framed messages, no handle is
    // attached, the peer has closed, a frame is truncated, a length exceeds
    // XRWMessage::m_maxSize (nothing is allocated for it), or the transfer fails. On
    // failure `message` is left untouched.
    int readMessage(XRWMessage*& message);
    int writeMessage(XRWMessage* message);

    std::shared_ptr<XRWHandle> getReadHandle() const { return m_read; }
    std::shared_ptr<XRWHandle> getWriteHandle() const { return m_write; }

protected:
    ~XRWIOPipePrototype() override;

    // Drops the pipe's references to its handles (a handle closes when its last holder
    // goes). Returns 0.
    int close(int reason) override;

private:
    std::shared_ptr<XRWHandle> m_read;
    std::shared_ptr<XRWHandle> m_write;
    // Whether write() has enlarged the send buffer of m_write; used by the writer only.
    bool m_bulkSendBuffer = false;
};

} // namespace XRW
