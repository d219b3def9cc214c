// SPDX-License-Identifier: Apache-2.0
// A channel end that carries one transfer's byte stream over 1 to 16 TLS data connections.
#pragma once

#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace XRW {

// Made over connected TLS pipes (each already past its token message), in one direction.
// Each connection has a thread of its own that does its TLS work (encrypting on the sending
// side, decrypting on the receiving side), so the thread that produces or consumes the
// stream (the endpoint's) only copies bytes in and out of buffers.
//
// Wire format, after each connection's token message:
//  - One connection: the stream's bytes as they are, ended by TLS close_notify; the same
//    bytes on the wire as a single TLS pipe carries.
//  - N > 1 connections (stripes 0..N-1): the stream is cut into chunks of at most
//    m_chunkSize bytes; chunk s goes on connection s mod N behind a 24-byte header, all
//    fields big-endian: u64 sequence (s), u64 offset (the stream's bytes before the chunk),
//    u32 length (1..m_chunkSize), u32 flags (0). Each connection then carries an end header:
//    sequence = the number of chunks, offset = the stream's length, length 0, flags 1, and
//    close_notify. The receiver checks every header (sequence s on connection s mod N, the
//    offsets contiguous, the length within the limit, the same end on every connection).
// A connection that fails, ends early or sends anything else fails the whole stream: the
// reader of the receiving end sees -1 with the reason, never a shorter stream, and every
// connection is cut (shut down) so the peer's side fails too.
//
// Memory: each connection queues at most m_queueDepth chunks, so an end holds at most
// (N * (m_queueDepth + 1) + 1) * m_chunkSize bytes of buffers (3 MiB for one connection,
// 40.5 MiB for 16).
//
// Results of the channel-end operations:
//  - blockedRead (receiving end only): 0 with up to `size` bytes in order and the count in
//    *transferred, 0 with a count of 0 at the verified end of the stream; -1 with the reason
//    in the agent's error text.
//  - blockedWrite (sending end only): 0 with all `size` bytes taken (queued: a failure of a
//    connection shows at a later call or at finish()); -1 with the reason.
//  - finish() (sending end): sends what is pending and the end of the stream and waits until
//    every connection has sent it; 0, or -1 with the reason. Whoever writes must call it.
//  - closeHandle: an end that did not reach its end of stream (receiving) or was not
//    finished (sending) cuts its connections, so the peer never takes what came for a whole
//    stream; then it joins its threads and closes the pipes. Returns 0. The destructor
//    calls it.
//  - recvMessage / sendMessage: -1 (a striped stream carries bytes only).
//  - getReadHandle / getWriteHandle: the first connection's socket (for logs).
// Threads: one thread reads or writes; shutdown() from any thread makes every blocked call
// return -1 (how a transfer is cancelled).
class XRW_API XRWStripedChannelEnd : public XRWChannelEndPrototype {
public:
    enum class Direction { Send, Receive };

    static constexpr unsigned m_maxConnections = 16;
    static constexpr std::size_t m_chunkSize = 512 * 1024;
    static constexpr std::size_t m_queueDepth = 4;
    static constexpr std::size_t m_headerSize = 24;

    // `pipes`: 1..m_maxConnections connected pipes, stripe k at index k. `what` names the
    // transfer in error texts ("the data connections to ...").
    XRWStripedChannelEnd(std::vector<boost::intrusive_ptr<XRWChannelEndSsl>> pipes,
                         Direction direction, std::string what);

    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override;
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override;
    int closeHandle() override;
    int recvMessage(XRWMessage*& message) override;
    int sendMessage(XRWMessage* message) override;
    void* getReadHandle() override;
    void* getWriteHandle() override;

    int finish();
    void shutdown();
    unsigned connections() const { return static_cast<unsigned>(m_pipes.size()); }

protected:
    ~XRWStripedChannelEnd() override;

private:
    struct Chunk {
        std::unique_ptr<char[]> buffer; // m_headerSize bytes of room, then the payload
        std::size_t length = 0;
        std::uint64_t sequence = 0;
        std::uint64_t offset = 0;
        bool end = false;
    };

    void sendLoop(unsigned stripe);
    void receiveLoop(unsigned stripe);
    // The next chunk of stripe `stripe` into `chunk` (its buffer taken): over one connection
    // up to a whole chunk of the plain stream (`endSeen` once its end came); striped, one
    // framed chunk, which must be number `expected`. False once the transfer failed.
    bool readPlainChunk(unsigned stripe, Chunk& chunk, bool& endSeen);
    bool readStripedChunk(unsigned stripe, Chunk& chunk, std::uint64_t expected);
    // Receiving, striped: waits for every connection's next chunk and checks that each is the
    // end, right after the last chunk; false (the transfer failed) otherwise. m_lock held.
    bool endsMatchLocked(std::unique_lock<std::mutex>& lock);
    // Reads exactly `size` bytes from stripe `stripe`; false with the reason in `error`.
    bool readExact(unsigned stripe, char* data, std::size_t size, std::string& error);
    // Records the first failure, cuts every connection and wakes every waiter; m_lock held.
    void failLocked(const std::string& reason);
    void wakeAll();
    void fail(const std::string& reason);
    std::unique_ptr<char[]> takeBuffer(); // m_lock held
    int submitCurrent();
    // "WHAT, connection K of N" (just WHAT for one connection).
    std::string connectionText(unsigned stripe) const;
    void stop();

    std::vector<boost::intrusive_ptr<XRWChannelEndSsl>> m_pipes;
    Direction m_direction;
    std::string m_what;
    bool m_striped;

    std::mutex m_lock;
    // Each connection's thread waits on its own condition (a chunk to send, room for one
    // received); the endpoint's thread on m_ownerWake (room to queue, a chunk received).
    std::vector<std::condition_variable> m_stripeWake;
    std::condition_variable m_ownerWake;
    std::vector<std::deque<Chunk>> m_queues; // one per connection
    std::vector<std::unique_ptr<char[]>> m_free;
    std::vector<bool> m_ended; // per connection: its thread has finished its part
    bool m_failed = false;
    std::string m_error;
    bool m_closing = false;
    bool m_closed = false;
    bool m_finished = false; // sending: finish() succeeded; receiving: end of stream seen
    std::vector<std::thread> m_threads;

    // The producing or consuming thread's position in the stream.
    Chunk m_current;
    std::size_t m_position = 0; // receiving: bytes of m_current already handed out
    std::uint64_t m_sequence = 0;
    std::uint64_t m_offset = 0;
};

} // namespace XRW
