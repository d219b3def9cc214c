// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWStripedChannelEnd.h"

#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWHandle.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace XRW {

// Carries one ordered byte stream over one or more TLS connections, with a thread for each. When
// sending, the owner's writes fill chunks that are dealt in turn to one queue per connection, and
// each thread writes out its own queue. When receiving, each thread fills its queue and
// blockedRead takes the chunks back in the same turn. Several connections need a header on each
// chunk; a lone one carries plain bytes. The queues, free buffers and state flags are shared under
// m_lock. A sender must call finish before closeHandle, or the stream counts as broken.
constexpr unsigned XRWStripedChannelEnd::m_maxConnections;
constexpr std::size_t XRWStripedChannelEnd::m_chunkSize;
constexpr std::size_t XRWStripedChannelEnd::m_queueDepth;
constexpr std::size_t XRWStripedChannelEnd::m_headerSize;

namespace {

constexpr std::uint32_t kEndFlag = 1;

// The most significant byte goes first, whatever the host's own order: 258 becomes six zero bytes,
// then 1 and 2.
void put64(char* at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

void put32(char* at, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        at[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
}

std::uint64_t get64(const char* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the bits
        // gathered so far.
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    }
    return value;
}

std::uint32_t get32(const char* at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(at[i]);
    }
    return value;
}

// Fills 24 bytes: sequence at 0, offset at 8, length at 16, flags at 20. readStripedChunk reads
// the same positions, so both must change together.
void encodeHeader(char* at, std::uint64_t sequence, std::uint64_t offset, std::uint32_t length,
                  std::uint32_t flags) {
    put64(at, sequence);
    put64(at + 8, offset);
    put32(at + 16, length);
    put32(at + 20, flags);
}

} // namespace

// The threads start last, when the members they use are ready. A bad count or a thread that can't
// start is not thrown to the caller but leaves the object failed, with the reason in m_error.
XRWStripedChannelEnd::XRWStripedChannelEnd(
    std::vector<boost::intrusive_ptr<XRWChannelEndSsl>> pipes, Direction direction,
    std::string what)
    : m_pipes(std::move(pipes))
    , m_direction(direction)
    , m_what(std::move(what))
    , m_striped(m_pipes.size() > 1)
    , m_stripeWake(m_pipes.size())
    , m_queues(m_pipes.size())
    , m_ended(m_pipes.size(), false) {
    if (m_pipes.empty() || m_pipes.size() > m_maxConnections) {
        m_failed = true;
        m_error = m_what + ": " + std::to_string(m_pipes.size()) + " data connections (1 to " +
                  std::to_string(m_maxConnections) + " are allowed)";
        for (auto& pipe : m_pipes) {
            pipe->shutdown();
        }
        return;
    }
    try {
        for (unsigned stripe = 0; stripe < m_pipes.size(); ++stripe) {
            if (m_direction == Direction::Send) {
                m_threads.emplace_back([this, stripe] { sendLoop(stripe); });
            } else {
                m_threads.emplace_back([this, stripe] { receiveLoop(stripe); });
            }
        }
    } catch (const std::system_error& problem) {
        // Threads already started are woken by this and return; the destructor joins them, since
        // the constructor itself still completes.
        fail(m_what + ": can't start a thread for a data connection: " + problem.what());
    }
}

XRWStripedChannelEnd::~XRWStripedChannelEnd() {
    stop();
}

// Needs m_lock held. Allocates only when no used buffer was given back. The room in front of the
// payload lets sendLoop send header and payload with one write.
std::unique_ptr<char[]> XRWStripedChannelEnd::takeBuffer() {
    if (!m_free.empty()) {
        std::unique_ptr<char[]> buffer = std::move(m_free.back());
        m_free.pop_back();
        return buffer;
    }
    return std::unique_ptr<char[]>(new char[m_headerSize + m_chunkSize]);
}

// Needs m_lock held. Only the first reason is kept: shutting the connections down makes other
// threads' reads and writes fail too, and their errors would hide the cause. The shutdown is for
// threads busy in a connection, the wake-up for those waiting on a queue.
void XRWStripedChannelEnd::failLocked(const std::string& reason) {
    if (!m_failed) {
        m_failed = true;
        m_error = reason;
    }
    for (auto& pipe : m_pipes) {
        pipe->shutdown();
    }
    wakeAll();
}

void XRWStripedChannelEnd::wakeAll() {
    for (auto& wake : m_stripeWake) {
        wake.notify_all();
    }
    m_ownerWake.notify_all();
}

// Takes m_lock itself, so code that already holds it must call failLocked instead.
void XRWStripedChannelEnd::fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    failLocked(reason);
}

// Stripes count from 0 but the text from 1: stripe 0 of 4 reads "connection 1 of 4".
std::string XRWStripedChannelEnd::connectionText(unsigned stripe) const {
    if (!m_striped) {
        return m_what;
    }
    return m_what + ", connection " + std::to_string(stripe + 1) + " of " +
           std::to_string(m_pipes.size());
}

// Can be called from another thread, as a cancellation does, while the owner waits: the waits
// release m_lock, and connections are read and written without it.
void XRWStripedChannelEnd::shutdown() {
    fail(m_what + ": the transfer was stopped");
}

// Used for striped connections only. They announce their end with a header, so a connection that
// just stops is a failure here, even between two chunks.
bool XRWStripedChannelEnd::readExact(unsigned stripe, char* data, std::size_t size,
                                     std::string& error) {
    std::size_t done = 0;
    while (done < size) {
        int got = m_pipes[stripe]->read(data + done, static_cast<int>(size - done));
        if (got < 0) {
            error = connectionText(stripe) + ": " + getErrorMessage();
            return false;
        }
        if (got == 0) {
            error = connectionText(stripe) + ": the connection ended before the end of the stream";
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Writes with the lock released, so the owner can go on queueing meanwhile. A failure drops what
// is still queued, while closing alone lets the queue drain first.
void XRWStripedChannelEnd::sendLoop(unsigned stripe) {
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_stripeWake[stripe].wait(
                lock, [&] { return m_failed || m_closing || !m_queues[stripe].empty(); });
            if (m_failed || m_queues[stripe].empty()) {
                return;
            }
            chunk = std::move(m_queues[stripe].front());
            m_queues[stripe].pop_front();
            m_ownerWake.notify_one();
        }
        if (chunk.end) {
            // A lone connection gets no end header; readPlainChunk likewise takes the connection's
            // own end as the end of the stream.
            if (m_striped) {
                char header[m_headerSize];
                encodeHeader(header, chunk.sequence, chunk.offset, 0, kEndFlag);
                if (m_pipes[stripe]->write(header, static_cast<int>(m_headerSize)) !=
                    static_cast<int>(m_headerSize)) {
                    fail(connectionText(stripe) + ": " + getErrorMessage());
                    return;
                }
            }
            std::lock_guard<std::mutex> lock(m_lock);
            // finish waits for this entry of every connection, which is set only after all the
            // chunks queued before the end mark were written.
            m_ended[stripe] = true;
            m_ownerWake.notify_one();
            return;
        }
        // The payload lies behind the header's room. Striped, the write starts at that room, so
        // 1000 payload bytes go out as 1000 + m_headerSize; otherwise the room is skipped.
        char* start = chunk.buffer.get() + m_headerSize;
        std::size_t size = chunk.length;
        if (m_striped) {
            start -= m_headerSize;
            size += m_headerSize;
            encodeHeader(start, chunk.sequence, chunk.offset,
                         static_cast<std::uint32_t>(chunk.length), 0);
        }
        if (m_pipes[stripe]->write(start, static_cast<int>(size)) != static_cast<int>(size)) {
            fail(connectionText(stripe) + ": " + getErrorMessage());
            return;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_free.push_back(std::move(chunk.buffer));
    }
}

// Fills a chunk until it is full or the connection ends. If bytes came before the end, they are
// returned as an ordinary chunk, and endSeen makes the next call return the end chunk without
// reading again.
bool XRWStripedChannelEnd::readPlainChunk(unsigned stripe, Chunk& chunk, bool& endSeen) {
    // Whole chunks (what one read gives may be one TLS record): the endpoint's thread is
    // woken once per chunk, not once per record.
    char* payload = chunk.buffer.get() + m_headerSize;
    chunk.end = endSeen;
    while (!chunk.end && chunk.length < m_chunkSize) {
        int got = m_pipes[stripe]->read(payload + chunk.length,
                                        static_cast<int>(m_chunkSize - chunk.length));
        if (got < 0) {
            fail(connectionText(stripe) + ": " + getErrorMessage());
            return false;
        }
        if (got == 0) {
            endSeen = true;
            chunk.end = chunk.length == 0;
            break;
        }
        chunk.length += static_cast<std::size_t>(got);
    }
    return true;
}

// `expected` is the number this connection must bring next. An end header is not held against it,
// as it carries the chunk count of the whole stream, which endsMatchLocked compares later.
bool XRWStripedChannelEnd::readStripedChunk(unsigned stripe, Chunk& chunk, std::uint64_t expected) {
    char header[m_headerSize];
    std::string error;
    if (!readExact(stripe, header, m_headerSize, error)) {
        fail(error);
        return false;
    }
    chunk.sequence = get64(header);
    chunk.offset = get64(header + 8);
    std::uint32_t length = get32(header + 16);
    std::uint32_t flags = get32(header + 20);
    if (flags == kEndFlag && length == 0) {
        chunk.end = true;
        return true;
    }
    // The length must be checked before the payload is read, because the buffer has room for
    // m_chunkSize payload bytes only. An empty chunk without the end flag is refused too.
    if (flags != 0 || length == 0 || length > m_chunkSize || chunk.sequence != expected) {
        fail(connectionText(stripe) + ": a chunk header out of order or malformed " + "(sequence " +
             std::to_string(chunk.sequence) + ", expected " + std::to_string(expected) +
             ", length " + std::to_string(length) + ", flags " + std::to_string(flags) + ")");
        return false;
    }
    if (!readExact(stripe, chunk.buffer.get() + m_headerSize, length, error)) {
        fail(error);
        return false;
    }
    chunk.length = length;
    return true;
}

void XRWStripedChannelEnd::receiveLoop(unsigned stripe) {
    const std::uint64_t step = m_pipes.size();
    // Of 3 connections, connection 1 must bring chunks 1, 4, 7 and so on: it starts at its own
    // index and steps by the number of connections.
    std::uint64_t expected = stripe;
    bool endSeen = false; // one connection: its end came behind the last chunk's bytes
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Reading only while the queue has room bounds the memory a slow owner can cause. No
            // other thread adds to this queue when receiving, so the room is still there when the
            // chunk is pushed later.
            m_stripeWake[stripe].wait(lock, [&] {
                return m_failed || m_closing || m_queues[stripe].size() < m_queueDepth;
            });
            if (m_failed || m_closing) {
                return;
            }
            chunk.buffer = takeBuffer();
        }
        if (!m_striped ? !readPlainChunk(stripe, chunk, endSeen)
                       : !readStripedChunk(stripe, chunk, expected)) {
            return;
        }
        if (m_striped && !chunk.end) {
            expected += step;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        bool end = chunk.end;
        if (end) {
            m_free.push_back(std::move(chunk.buffer));
            m_ended[stripe] = true;
        }
        m_queues[stripe].push_back(std::move(chunk));
        m_ownerWake.notify_one();
        if (end) {
            return;
        }
    }
}

// Deals the current chunk to connection m_sequence % n, waiting while that queue is full: with 3
// connections, chunks 0 to 4 go to 0, 1, 2, 0, 1. The turn is fixed, so one slow connection holds
// the owner back even if others have room. The chunk must not be empty, as the receiving side
// refuses that.
int XRWStripedChannelEnd::submitCurrent() {
    std::unique_lock<std::mutex> lock(m_lock);
    unsigned stripe = static_cast<unsigned>(m_sequence % m_pipes.size());
    m_ownerWake.wait(lock, [&] { return m_failed || m_queues[stripe].size() < m_queueDepth; });
    if (m_failed) {
        setErrorMessage("%s", m_error.c_str());
        return -1;
    }
    m_current.sequence = m_sequence;
    m_current.offset = m_offset;
    ++m_sequence;
    m_offset += m_current.length;
    m_queues[stripe].push_back(std::move(m_current));
    // A move need not clear plain members such as the length; left over, it would make the next
    // write start behind bytes that are not there.
    m_current = Chunk();
    m_stripeWake[stripe].notify_one();
    return 0;
}

// Success means the bytes were copied, not sent. A part-filled chunk stays in m_current until
// later writes or finish, and a connection's failure may show only in a later call.
int XRWStripedChannelEnd::blockedWrite(void* data, unsigned long size, unsigned long* transferred) {
    if (m_direction != Direction::Send) {
        setErrorMessage("%s: the receiving end of a transfer can't be written", m_what.c_str());
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_failed) {
            setErrorMessage("%s", m_error.c_str());
            return -1;
        }
        if (m_finished) {
            setErrorMessage("%s: written after the end of the stream", m_what.c_str());
            return -1;
        }
        if (!m_current.buffer) {
            m_current.buffer = takeBuffer();
        }
    }
    const char* in = static_cast<const char*>(data);
    unsigned long left = size;
    while (left > 0) {
        if (!m_current.buffer) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_current.buffer = takeBuffer();
        }
        std::size_t room = m_chunkSize - m_current.length;
        // With 10 bytes of room and 25 to write, 10 complete this chunk and the other 15 go on
        // into a fresh one.
        std::size_t piece = static_cast<std::size_t>(std::min<unsigned long>(room, left));
        std::memcpy(m_current.buffer.get() + m_headerSize + m_current.length, in, piece);
        m_current.length += piece;
        in += piece;
        left -= piece;
        if (m_current.length == m_chunkSize && submitCurrent() != 0) {
            return -1;
        }
    }
    *transferred = size;
    return 0;
}

// Sends the part-filled last chunk, then waits until every connection's thread has dealt with its
// end mark. Another call after success returns 0 and sends nothing.
int XRWStripedChannelEnd::finish() {
    if (m_direction != Direction::Send) {
        setErrorMessage("%s: only the sending end of a transfer is finished", m_what.c_str());
        return -1;
    }
    if (m_current.length > 0 && submitCurrent() != 0) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_finished) {
        return 0;
    }
    if (!m_failed) {
        for (auto& queue : m_queues) {
            Chunk end;
            end.end = true;
            // Each end mark carries the totals, not a number of its connection's own: after 5
            // chunks all of them say 5 and the full byte count, so the receiver can tell when
            // chunks are lacking.
            end.sequence = m_sequence;
            end.offset = m_offset;
            queue.push_back(std::move(end));
        }
        wakeAll();
    }
    m_ownerWake.wait(lock, [&] {
        return m_failed || std::all_of(m_ended.begin(), m_ended.end(), [](bool e) { return e; });
    });
    if (m_failed) {
        setErrorMessage("%s", m_error.c_str());
        return -1;
    }
    m_finished = true;
    return 0;
}

// Needs `lock` held; the wait releases it meanwhile. Since the owner has met one end mark, each
// queue's front must be one too, with the owner's own counts. After 5 chunks read, a mark saying
// 6, or a further data chunk, fails the stream instead of ending it short.
bool XRWStripedChannelEnd::endsMatchLocked(std::unique_lock<std::mutex>& lock) {
    // Every connection must end at the same place, right after the last chunk.
    m_ownerWake.wait(lock, [&] {
        return m_failed ||
               std::all_of(m_queues.begin(), m_queues.end(),
                           [](const std::deque<Chunk>& queue) { return !queue.empty(); });
    });
    for (unsigned other = 0; other < m_queues.size() && !m_failed; ++other) {
        const Chunk& last = m_queues[other].front();
        if (!last.end || last.sequence != m_sequence || last.offset != m_offset) {
            failLocked(connectionText(other) + ": the stream's end does not match what came (" +
                       std::to_string(m_sequence) + " chunks, " + std::to_string(m_offset) +
                       " bytes)");
        }
    }
    return !m_failed;
}

// Gives at most the rest of one chunk, so a caller must be ready for fewer bytes than it asked
// for. With a size above 0, success with 0 bytes means the end, and later calls repeat it.
int XRWStripedChannelEnd::blockedRead(void* data, unsigned long size, unsigned long* transferred) {
    if (m_direction != Direction::Receive) {
        setErrorMessage("%s: the sending end of a transfer can't be read", m_what.c_str());
        return -1;
    }
    if (size == 0) {
        *transferred = 0;
        return 0;
    }
    if (!m_current.buffer || m_position == m_current.length) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_current.buffer) {
            m_free.push_back(std::move(m_current.buffer));
            m_current = Chunk();
        }
        if (m_finished) {
            *transferred = 0;
            return 0;
        }
        // The next chunk can only come on this connection, so the owner waits for it even when
        // other queues hold later chunks.
        unsigned stripe = static_cast<unsigned>(m_sequence % m_pipes.size());
        m_ownerWake.wait(lock, [&] { return m_failed || !m_queues[stripe].empty(); });
        if (m_failed) {
            setErrorMessage("%s", m_error.c_str());
            return -1;
        }
        Chunk& front = m_queues[stripe].front();
        // The end mark stays in its queue, because endsMatchLocked looks at the front of every
        // queue, this one included.
        if (front.end) {
            if (m_striped && !endsMatchLocked(lock)) {
                setErrorMessage("%s", m_error.c_str());
                return -1;
            }
            m_finished = true;
            *transferred = 0;
            return 0;
        }
        // receiveLoop checked the sequence already, but the offset depends on the chunks of all
        // connections, which only the owner adds up.
        if (m_striped && (front.sequence != m_sequence || front.offset != m_offset)) {
            failLocked(connectionText(stripe) + ": chunk " + std::to_string(front.sequence) +
                       " at offset " + std::to_string(front.offset) + " came where chunk " +
                       std::to_string(m_sequence) + " at offset " + std::to_string(m_offset) +
                       " belongs");
            setErrorMessage("%s", m_error.c_str());
            return -1;
        }
        m_current = std::move(front);
        m_queues[stripe].pop_front();
        m_position = 0;
        ++m_sequence;
        m_offset += m_current.length;
        // receiveLoop may be waiting for the place this frees.
        m_stripeWake[stripe].notify_one();
    }
    std::size_t piece =
        static_cast<std::size_t>(std::min<unsigned long>(size, m_current.length - m_position));
    // The chunk has left the queue and belongs to the owner, so the copy needs no lock and holds
    // up no connection's thread.
    std::memcpy(data, m_current.buffer.get() + m_headerSize + m_position, piece);
    m_position += piece;
    *transferred = piece;
    return 0;
}

// Runs its work once, so the destructor may follow closeHandle. The lock is released before the
// join because the threads need it to see that they must return, and the connections are closed
// only after it because the threads still use them.
void XRWStripedChannelEnd::stop() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_closed) {
            return;
        }
        m_closed = true;
        // Closing before finish, or before the reader met the end, shuts the connections down, so
        // that the join below does not wait for threads blocked in them.
        if (!m_finished || m_failed) {
            failLocked(m_what + ": closed before the end of the stream");
        }
        m_closing = true;
        wakeAll();
    }
    for (auto& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
    for (auto& pipe : m_pipes) {
        pipe->closeHandle();
    }
}

int XRWStripedChannelEnd::closeHandle() {
    stop();
    return 0;
}

int XRWStripedChannelEnd::recvMessage(XRWMessage*&) {
    setErrorMessage("%s: a striped transfer carries bytes, not messages", m_what.c_str());
    return -1;
}

int XRWStripedChannelEnd::sendMessage(XRWMessage*) {
    setErrorMessage("%s: a striped transfer carries bytes, not messages", m_what.c_str());
    return -1;
}

// Stands for the first connection alone, even when the stream is striped over several.
void* XRWStripedChannelEnd::getReadHandle() {
    return m_pipes.empty() ? XRWHandle::invalidHandle() : m_pipes.front()->getReadHandle();
}

void* XRWStripedChannelEnd::getWriteHandle() {
    return getReadHandle();
}

} // namespace XRW
