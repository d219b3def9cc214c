// SPDX-License-Identifier: Apache-2.0
// The striped channel end over real TLS pipe pairs on 127.0.0.1: every byte in order over 1
// to 16 connections, and a peer that breaks the stream (a connection ended, cut, out of
// order, malformed, or ends that disagree) fails the reader instead of giving it a shorter
// stream.
#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/client/XRWStripedChannelEnd.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using XRW::XRWChannelEndSsl;
using XRW::XRWStripedChannelEnd;
using Pipes = std::vector<boost::intrusive_ptr<XRWChannelEndSsl>>;

// The same seed and size give the same bytes in every run, so a failure here can be repeated with
// identical content.
std::string randomText(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        // The generator yields 32-bit values and the cast keeps the low 8 bits, so every byte
        // value can turn up, zero included. Code that handles the result must go by its size, not
        // by a terminator.
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// The 24-byte chunk header, as the striped end writes it.
std::string header(std::uint64_t sequence, std::uint64_t offset, std::uint32_t length,
                   std::uint32_t flags) {
    // Four big-endian fields: sequence in bytes 0 to 7, offset in 8 to 15, length in 16 to 19,
    // flags in 20 to 23. Byte i counts from the least significant end, so a length of 1000 (0x3e8)
    // puts 0xe8 in out[19] and 0x03 in out[18].
    std::string out(24, '\0');
    for (int i = 0; i < 8; ++i) {
        out[7 - i] = static_cast<char>((sequence >> (8 * i)) & 0xff);
        out[15 - i] = static_cast<char>((offset >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < 4; ++i) {
        out[19 - i] = static_cast<char>((length >> (8 * i)) & 0xff);
        out[23 - i] = static_cast<char>((flags >> (8 * i)) & 0xff);
    }
    return out;
}

// The key material is made once and shared by the tests of the suite, while each test builds its
// own connections from it. It is static because the suite's setup runs before any fixture object
// exists.
class StripedChannelEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new XRWTest::TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    // A fatal failure in SetUp() keeps the test body from running, so no test tries a handshake
    // with incomplete key material.
    void SetUp() override { ASSERT_TRUE(pki->ok()); }

    // `count` connected pairs: senders[k] dials receivers[k].
    void connect(unsigned count, Pipes& senders, Pipes& receivers) {
        // Pairs are appended, so callers pass empty vectors. Both vectors then use the same index
        // for the two ends of one connection, which the striped ends depend on when they place
        // chunks by connection.
        for (unsigned k = 0; k < count; ++k) {
            senders.emplace_back(new XRWChannelEndSsl());
            receivers.emplace_back(new XRWChannelEndSsl());
            XRWTest::connectPair(*senders.back(), *receivers.back(), pki->context("agent-a"),
                                 pki->context("agent-b"), pki->eid("agent-b"),
                                 {pki->eid("agent-a")});
            ASSERT_TRUE(senders.back()->isConnected() && receivers.back()->isConnected());
        }
    }

    // Reads `end` to its end or its failure: what came, and 0 (end of stream) or -1.
    static int drain(XRWStripedChannelEnd& end, std::string& got, std::string* error = nullptr) {
        std::vector<char> block(300000);
        // Request sizes change from turn to turn (1, then 7920, then 15839 bytes), so reads begin
        // and end at places unrelated to the chunk boundaries. The turn limit bounds a stream that
        // never ends.
        for (int turn = 0; turn < 1000000; ++turn) {
            unsigned long n = 0;
            if (end.blockedRead(block.data(), 1 + (turn * 7919) % block.size(), &n) != 0) {
                if (error != nullptr) {
                    *error = XRW::getErrorMessage();
                }
                return -1;
            }
            // A successful read of zero bytes is the end of the stream; a read that merely returns
            // less than was asked for is not, and the loop goes on.
            if (n == 0) {
                return 0;
            }
            got.append(block.data(), n);
        }
        // Neither an end nor a failure came within the turn limit. The value differs from both
        // results the tests expect, so a runaway stream fails the test.
        return -2;
    }

    static XRWTest::TestPki* pki;
};

XRWTest::TestPki* StripedChannelEnd::pki = nullptr;

TEST_F(StripedChannelEnd, EveryByteArrivesInOrderOverOneToSixteenConnections) {
    const std::size_t chunk = XRWStripedChannelEnd::m_chunkSize;
    struct Case {
        unsigned connections;
        std::size_t size;
    };
    // The sizes sit around the chunk limit: nothing at all, a single byte, one byte under a chunk,
    // exact multiples, and multiples with a remainder. With size 0 the writer's loop never runs,
    // so the reader has only the end of the stream to find.
    const Case cases[] = {
        {1, 0},
        {1, (3u << 20) + 11},
        {2, 0},
        {2, 1},
        {2, chunk - 1},
        {2, 2 * chunk},
        {3, 5 * chunk + 7},
        {5, (9u << 20) + 3},
        {16, 3 * chunk},
        {16, (20u << 20) + 999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections, " + std::to_string(c.size) +
                     " bytes");
        Pipes senders;
        Pipes receivers;
        connect(c.connections, senders, receivers);
        const std::string bytes = randomText(c.size, c.connections);
        boost::intrusive_ptr<XRWStripedChannelEnd> out(new XRWStripedChannelEnd(
            senders, XRWStripedChannelEnd::Direction::Send, "test sender"));
        boost::intrusive_ptr<XRWStripedChannelEnd> in(new XRWStripedChannelEnd(
            receivers, XRWStripedChannelEnd::Direction::Receive, "test receiver"));
        // Stays -1 if a write or the flush fails, so the check after the join catches a writer
        // that gave up early.
        int written = -1;
        // Writing needs its own thread: a stream of 20 MiB does not normally fit in the socket
        // buffers, so a writer on the reading thread would block with nobody draining the
        // connections.
        std::thread writer([&] {
            // Small writes gathered by a buffered end, and writes larger than a chunk.
            XRW::XRWBufferedChannelEnd buffered(out);
            std::size_t done = 0;
            for (std::size_t turn = 0; done < bytes.size(); ++turn) {
                // Turn 0 writes 1 byte, turns 1 and 2 write chunk + 6 and chunk + 7, and turn 3
                // writes 4. The minimum trims the last write to what is left.
                std::size_t size =
                    std::min(bytes.size() - done, turn % 3 == 0 ? 1 + turn % 97 : chunk + 5 + turn);
                if (buffered.write(bytes.data() + done, size) != 0) {
                    return;
                }
                done += size;
            }
            // The flush must come first: it hands the gathered bytes to the striped end before
            // finish() declares the stream complete. If it fails, finish() is not called.
            written = buffered.flush() == 0 ? out->finish() : -1;
            out->closeHandle();
        });
        std::string got;
        EXPECT_EQ(0, drain(*in, got)) << XRW::getErrorMessage();
        // Joining before `written` is read makes the thread's last store visible here.
        writer.join();
        EXPECT_EQ(0, written);
        EXPECT_EQ(bytes.size(), got.size());
        EXPECT_TRUE(got == bytes) << "the bytes came out of order or changed";
        // Starts at a nonzero value so that the zero checked below must have been stored by the
        // read.
        unsigned long n = 7;
        char byte;
        EXPECT_EQ(0, in->blockedRead(&byte, 1, &n));
        EXPECT_EQ(0u, n) << "the end of the stream stays the end";
        in->closeHandle();
    }
}

// A peer that breaks the striped stream: the reader fails with a reason, never sees an end.
TEST_F(StripedChannelEnd, ABrokenStreamFailsTheReaderInsteadOfEndingIt) {
    const std::string first = randomText(1000, 1);
    const std::string second = randomText(500, 2);
    struct Case {
        const char* name;
        unsigned connections;
        // Writes to the raw sending pipes.
        std::function<void(Pipes&)> write;
        std::size_t mostBytes; // at most this many bytes may come before the failure
    };
    auto put = [](XRWChannelEndSsl& pipe, const std::string& text) {
        pipe.write(text.data(), static_cast<int>(text.size()));
    };
    const Case cases[] = {
        {"a connection ends without its end header", 2,
         [&](Pipes& pipes) {
             // Connection 0 is complete, with its chunk and an end header (length 0, flag 1)
             // giving the total of 1000. The missing end header on connection 1 is the only
             // defect.
             put(*pipes[0], header(0, 0, 1000, 0) + first + header(1, 1000, 0, 1));
             pipes[1]->closeHandle();
             pipes[0]->closeHandle();
         },
         1000},
        {"a connection is cut mid-stream", 2,
         [&](Pipes& pipes) {
             put(*pipes[0], header(0, 0, 1000, 0) + first);
             // The header announces 500 bytes and none follow, so the cut falls inside a chunk.
             // Only the 1000 bytes of chunk 0 may be delivered.
             put(*pipes[1], header(1, 1000, 500, 0));
             pipes[1]->shutdown();
         },
         1000},
        {"a chunk comes on the wrong connection", 2,
         [&](Pipes& pipes) {
             // Chunk 0 belongs on connection 0, which carries sequence 1 instead. The reader must
             // refuse before giving out anything, hence the limit of 0 bytes.
             put(*pipes[0], header(1, 0, 1000, 0) + first);
             put(*pipes[1], header(0, 0, 500, 0) + second);
         },
         0},
        {"a chunk's offset leaves a gap", 2,
         [&](Pipes& pipes) {
             // Chunk 0 covers offsets 0 to 999, so the next must start at 1000, not 1001. The
             // sequence numbers and both end headers agree with each other, leaving the offset as
             // the only thing to object to.
             put(*pipes[0], header(0, 0, 1000, 0) + first + header(2, 1500, 0, 1));
             put(*pipes[1], header(1, 1001, 500, 0) + second + header(2, 1500, 0, 1));
         },
         1000},
        {"a chunk longer than the limit", 2,
         [&](Pipes& pipes) {
             // One byte over the limit, so the length field alone has to cause the refusal and
             // none of the payload may come out.
             put(*pipes[0], header(0, 0, XRWStripedChannelEnd::m_chunkSize + 1, 0) + first);
         },
         0},
        {"the connections' ends disagree", 2,
         [&](Pipes& pipes) {
             // One end header says one chunk and 1000 bytes, the other three chunks and 9000
             // bytes. The data before them is valid and may be delivered, but the end may not.
             put(*pipes[0], header(0, 0, 1000, 0) + first + header(1, 1000, 0, 1));
             put(*pipes[1], header(3, 9000, 0, 1));
         },
         1000},
        {"the sender closes without finishing", 3,
         [&](Pipes& pipes) {
             boost::intrusive_ptr<XRWStripedChannelEnd> out(new XRWStripedChannelEnd(
                 pipes, XRWStripedChannelEnd::Direction::Send, "test sender"));
             unsigned long moved = 0;
             std::string data = randomText(2u << 20, 3);
             // All 2 MiB may reach the reader, yet without finish() it must still report a
             // failure: closing alone does not mark the stream as whole.
             out->blockedWrite(&data[0], data.size(), &moved);
             out->closeHandle();
         },
         2u << 20},
        {"one connection is cut mid-stream", 1,
         [&](Pipes& pipes) {
             // With a single connection the payload is sent without a chunk header, and up to all
             // 1000 bytes may arrive before the cut is reported.
             put(*pipes[0], first);
             pipes[0]->shutdown();
         },
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipes senders;
        Pipes receivers;
        connect(c.connections, senders, receivers);
        boost::intrusive_ptr<XRWStripedChannelEnd> in(new XRWStripedChannelEnd(
            receivers, XRWStripedChannelEnd::Direction::Receive, "test receiver"));
        std::thread writer([&] { c.write(senders); });
        std::string got;
        std::string error;
        EXPECT_EQ(-1, drain(*in, got, &error)) << "a broken stream ended as if whole";
        // The message must carry the label given to the constructor, which tells a reader of the
        // log which end failed.
        EXPECT_NE(std::string::npos, error.find("test receiver")) << error;
        EXPECT_LE(got.size(), c.mostBytes);
        in->closeHandle();
        // Shutting the pipes down before the join lets a writer still blocked in a send return.
        // They are closed only after it, because the thread may be using them until then.
        for (auto& pipe : senders) {
            pipe->shutdown();
        }
        writer.join();
        for (auto& pipe : senders) {
            pipe->closeHandle();
        }
    }
}

// A receiver that goes away (its connections cut) fails the sender's writes or its finish,
// and shutdown() wakes a reader blocked on a silent peer.
TEST_F(StripedChannelEnd, ACutReceiverFailsTheSenderAndShutdownWakesABlockedReader) {
    for (unsigned connections : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(connections) + " connections");
        Pipes senders;
        Pipes receivers;
        connect(connections, senders, receivers);
        boost::intrusive_ptr<XRWStripedChannelEnd> out(new XRWStripedChannelEnd(
            senders, XRWStripedChannelEnd::Direction::Send, "test sender"));
        // Only the last connection is cut. With four, the other three stay open, so losing one has
        // to fail the whole striped end.
        receivers[connections - 1]->shutdown();
        std::string data = randomText(1u << 20, 4);
        int result = 0;
        // Early writes can succeed because the bytes merely reach a socket buffer, so up to 256
        // writes of 1 MiB are tried before finish() has to report the loss.
        for (int turn = 0; turn < 256 && result == 0; ++turn) {
            unsigned long moved = 0;
            result = out->blockedWrite(&data[0], data.size(), &moved);
        }
        if (result == 0) {
            result = out->finish();
        }
        EXPECT_EQ(-1, result) << "the sender did not notice its receiver was gone";
        EXPECT_NE(std::string::npos, std::string(XRW::getErrorMessage()).find("test sender"))
            << XRW::getErrorMessage();
        out->closeHandle();

        // Fresh pairs whose senders never write, so the reader has neither data nor an end to
        // return with.
        Pipes quietSenders;
        Pipes quietReceivers;
        connect(connections, quietSenders, quietReceivers);
        boost::intrusive_ptr<XRWStripedChannelEnd> in(new XRWStripedChannelEnd(
            quietReceivers, XRWStripedChannelEnd::Direction::Receive, "test receiver"));
        std::thread stopper([&] {
            // The delay gives drain() time to block in its read before the shutdown. The result
            // must be -1, since a local shutdown is not an end of the stream.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            in->shutdown();
        });
        std::string got;
        EXPECT_EQ(-1, drain(*in, got));
        // The stopper uses `in`, so it has to be done before the handle is closed.
        stopper.join();
        in->closeHandle();
        for (auto& pipe : quietSenders) {
            pipe->closeHandle();
        }
        for (auto& pipe : receivers) {
            pipe->closeHandle();
        }
    }
}

} // namespace
