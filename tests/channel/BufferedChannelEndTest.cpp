// SPDX-License-Identifier: Apache-2.0
// The buffered channel end against a scripted fake end: gathering, flush rules, partial
// transfers, failures, and transfers that cannot progress.
#include "xrw/channel/XRWBufferedChannelEnd.h"

#include "tests/support/FakeChannelEnd.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::intrusive_ptr;
using XRW::XRWBufferedChannelEnd;
using XRWTest::FakeChannelEnd;
using Kind = FakeChannelEnd::Kind;

// Runs XRWBufferedChannelEnd over a scripted fake end and checks which calls reach it, with what
// sizes and from whose memory, and which bytes arrive. The core is a table: a row gives the fake's
// replies, the operations to perform and the transfers they must cause, and the first test plays
// each row on a fresh pair of ends. Three more tests cover source alignment, sizes near the top of
// unsigned long, and a buffer without an end. The first two tests draw their data from makeStream,
// so a lost, repeated or shifted piece shows in the comparison.
constexpr unsigned long kLimit = 262144;
// Negative, so it cannot be mistaken for an offset into the caller's bytes, which starts at 0.
constexpr long kFromBuffer = -1;

// The steps a row can perform. The two that involve a second buffered end flush both ends within
// one action, so their transfer count covers both flushes.
enum class Op {
    Write,             // write the next `size` bytes of the stream
    Flush,             // flush()
    Read,              // read `size` bytes into the destination, after what was read before
    Destroy,           // destroy the buffered end (pending bytes are dropped)
    CopyThenFlushBoth, // copy the buffered end; flush the copy, then the original
    AssignOverOtherThenFlushBoth // another buffered end with `size` pending bytes of its own is
                                 // assigned from this one; flush it, then the original
};

// One step of a row. `size` has no effect for Flush, Destroy and CopyThenFlushBoth.
struct Action {
    Op op;
    unsigned long size;
    int expected;               // the operation's result (both results for the two-end ops)
    // A running total, not a count per action. Checked after each action, it shows which one
    // caused a transfer: a write that should only have been buffered but was sent is caught at
    // once, not at the next flush.
    std::size_t transfersAfter; // blockedRead/blockedWrite calls made so far
};

// One call the fake must have received. `size` is what the call offered or asked for, not what was
// moved, so a short transfer shows as a following call with the remainder.
struct Transfer {
    Kind kind;
    unsigned long size;
    long callerOffset; // offset into the caller's bytes the call was given, or kFromBuffer
};

// A piece of the stream given by start and length. A case lists several when the bytes are not
// contiguous or arrive twice, as when a copy and its original both send bytes 0 to 999.
struct Range {
    std::size_t from;
    std::size_t length;
};

// The table fills this by position, so the order of the fields matters. `transfers` lists what was
// offered and `delivered` what was accepted; the two differ in rows where a call fails or falls
// short.
struct Case {
    const char* name;
    std::vector<FakeChannelEnd::Step> script;
    std::vector<Action> actions;
    std::vector<Transfer> transfers;
    std::vector<Range> delivered; // stream ranges the end accepted, in order
    std::size_t readBack;         // leading destination bytes that must equal the stream
};

// accept(0) scripts a success that moves nothing, and a count above the size of the call makes the
// fake claim more than it was given; both are used to check that a transfer ends with -1.
FakeChannelEnd::Step accept(unsigned long count) {
    return FakeChannelEnd::accept(count);
}
FakeChannelEnd::Step fail(int code) {
    return FakeChannelEnd::fail(code);
}

// The rows rely on calls beyond the end of the script being accepted in full. In the first one
// 100000 + 100000 stays below 262144 and is only gathered; the third write would make 300000, so
// the 200000 pending bytes go out first and the new 100000 are kept for the flush.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"three writes of 100000: two buffered, the third flushes 200000",
         {},
         {{Op::Write, 100000, 0, 0},
          {Op::Write, 100000, 0, 0},
          {Op::Write, 100000, 0, 1},
          {Op::Flush, 0, 0, 2}},
         {{Kind::Write, 200000, kFromBuffer}, {Kind::Write, 100000, kFromBuffer}},
         {{0, 300000}},
         0},
        {"exactly the limit is only buffered; one more byte sends the block",
         {},
         {{Op::Write, kLimit, 0, 0}, {Op::Write, 1, 0, 1}, {Op::Flush, 0, 0, 2}},
         {{Kind::Write, kLimit, kFromBuffer}, {Kind::Write, 1, kFromBuffer}},
         {{0, kLimit + 1}},
         0},
        {"one byte over the limit goes straight from the caller's memory",
         {},
         {{Op::Write, kLimit + 1, 0, 1}, {Op::Flush, 0, 0, 1}},
         {{Kind::Write, kLimit + 1, 0}},
         {{0, kLimit + 1}},
         0},
        {"pending bytes are sent before a direct write",
         {},
         {{Op::Write, 10, 0, 0}, {Op::Write, 300000, 0, 2}, {Op::Flush, 0, 0, 2}},
         {{Kind::Write, 10, kFromBuffer}, {Kind::Write, 300000, 10}},
         {{0, 300010}},
         0},
        {"a 0-byte write changes nothing",
         {},
         {{Op::Write, 0, 0, 0}, {Op::Flush, 0, 0, 0}},
         {},
         {},
         0},
        {"a 0-byte write on a full buffer does not flush it",
         {},
         {{Op::Write, kLimit, 0, 0}, {Op::Write, 0, 0, 0}, {Op::Flush, 0, 0, 1}},
         {{Kind::Write, kLimit, kFromBuffer}},
         {{0, kLimit}},
         0},
        {"flushing an empty buffer makes no call", {}, {{Op::Flush, 0, 0, 0}}, {}, {}, 0},
        {"a failed flush returns the code and drops the pending bytes",
         {fail(-1)},
         {{Op::Write, 1000, 0, 0},
          {Op::Flush, 0, -1, 1},
          {Op::Flush, 0, 0, 1},
          {Op::Write, 10, 0, 1},
          {Op::Flush, 0, 0, 2}},
         {{Kind::Write, 1000, kFromBuffer}, {Kind::Write, 10, kFromBuffer}},
         {{1000, 10}},
         0},
        {"a write whose flush fails is neither sent nor kept",
         {fail(-1)},
         {{Op::Write, 200000, 0, 0}, {Op::Write, 100000, -1, 1}, {Op::Flush, 0, 0, 1}},
         {{Kind::Write, 200000, kFromBuffer}},
         {},
         0},
        {"a failing end's own code is returned unchanged",
         {fail(-7)},
         {{Op::Write, kLimit + 1, -7, 1}},
         {{Kind::Write, kLimit + 1, 0}},
         {},
         0},
        {"short direct writes continue at the first byte not accepted",
         {accept(1000), accept(5000)},
         {{Op::Write, kLimit + 1, 0, 3}},
         {{Kind::Write, kLimit + 1, 0},
          {Kind::Write, kLimit + 1 - 1000, 1000},
          {Kind::Write, kLimit + 1 - 6000, 6000}},
         {{0, kLimit + 1}},
         0},
        {"short writes during a flush continue in the buffer",
         {accept(30), accept(1)},
         {{Op::Write, 100, 0, 0}, {Op::Flush, 0, 0, 3}},
         {{Kind::Write, 100, kFromBuffer},
          {Kind::Write, 70, kFromBuffer},
          {Kind::Write, 69, kFromBuffer}},
         {{0, 100}},
         0},
        {"destroying a buffered end sends nothing",
         {},
         {{Op::Write, 1000, 0, 0}, {Op::Destroy, 0, 0, 0}},
         {},
         {},
         0},
        {"a copy carries the pending bytes: flushing both sends them twice",
         {},
         {{Op::Write, 1000, 0, 0}, {Op::CopyThenFlushBoth, 0, 0, 2}},
         {{Kind::Write, 1000, kFromBuffer}, {Kind::Write, 1000, kFromBuffer}},
         {{0, 1000}, {0, 1000}},
         0},
        {"assignment drops the target's own pending bytes unsent",
         {},
         {{Op::Write, 1000, 0, 0}, {Op::AssignOverOtherThenFlushBoth, 50, 0, 2}},
         {{Kind::Write, 1000, kFromBuffer}, {Kind::Write, 1000, kFromBuffer}},
         {{0, 1000}, {0, 1000}},
         0},
        {"a read collects exactly the size asked over short reads",
         {accept(1), accept(1000)},
         {{Op::Read, 300000, 0, 3}},
         {{Kind::Read, 300000, 0}, {Kind::Read, 299999, 1}, {Kind::Read, 298999, 1001}},
         {},
         300000},
        {"a read is not buffered and does not flush pending writes",
         {},
         {{Op::Write, 100, 0, 0}, {Op::Read, 10, 0, 1}, {Op::Flush, 0, 0, 2}},
         {{Kind::Read, 10, 0}, {Kind::Write, 100, kFromBuffer}},
         {{0, 100}},
         10},
        {"a 0-byte read makes no call", {}, {{Op::Read, 0, 0, 0}}, {}, {}, 0},
        {"a failed read returns the end's code; bytes that came stay",
         {accept(4), fail(-3)},
         {{Op::Read, 10, -3, 2}},
         {{Kind::Read, 10, 0}, {Kind::Read, 6, 4}},
         {},
         4},
        // An end that reports success without moving a byte while bytes remain (the local
        // end at end of stream) must end the transfer with -1, not loop forever.
        {"a direct write that the end stops accepting fails with -1",
         {accept(100), accept(0)},
         {{Op::Write, kLimit + 1, -1, 2}},
         {{Kind::Write, kLimit + 1, 0}, {Kind::Write, kLimit + 1 - 100, 100}},
         {{0, 100}},
         0},
        {"a flush that the end stops accepting fails with -1 and drops the bytes",
         {accept(0)},
         {{Op::Write, 10, 0, 0}, {Op::Flush, 0, -1, 1}, {Op::Flush, 0, 0, 1}},
         {{Kind::Write, 10, kFromBuffer}},
         {},
         0},
        {"a read that reaches end of stream fails with -1 instead of hanging",
         {accept(40), accept(0)},
         {{Op::Read, 100, -1, 2}},
         {{Kind::Read, 100, 0}, {Kind::Read, 60, 40}},
         {},
         40},
        {"an end that claims more bytes than offered fails the write",
         {accept(20000)},
         {{Op::Write, 10, 0, 0}, {Op::Flush, 0, -1, 1}},
         {{Kind::Write, 10, kFromBuffer}},
         {{0, 10}},
         0},
        {"an end that claims more bytes than asked fails the read",
         {accept(11)},
         {{Op::Read, 10, -1, 1}},
         {{Kind::Read, 10, 0}},
         {},
         0},
    };
    return table;
}

// Produces the same bytes on each run, so a failure can be repeated, and a shorter stream is a
// prefix of a longer one.
std::string makeStream(std::size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits from the upper half of the state, because the lowest bits of a generator of
        // this kind repeat after very few steps and would hide shifted data.
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Plays each row in three stages: perform the actions while checking results and running totals,
// compare the recorded calls with the expected ones, then compare the bytes that arrived on either
// side.
TEST(BufferedChannelEnd, FollowsFlushRulesAndPartialTransfersOverAScriptedEnd) {
    // One MiB, well above the 300010 bytes of the largest row, so the cursors stay inside it and
    // the region at farOffset is out of their reach.
    const std::string stream = makeStream(1 << 20);
    const std::size_t farOffset = 900000; // bytes no case may ever deliver
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<FakeChannelEnd> fake(new FakeChannelEnd());
        fake->script(c.script);
        fake->setReadSource(stream);
        std::vector<char> destination(stream.size());
        // Optional, so that the Destroy action can end the object's life in the middle of a row
        // while the fake stays to be examined. No action may use it after that.
        std::optional<XRWBufferedChannelEnd> buffered;
        buffered.emplace(fake);
        std::size_t writeCursor = 0;
        std::size_t readCursor = 0;

        for (std::size_t i = 0; i < c.actions.size(); ++i) {
            const Action& action = c.actions[i];
            SCOPED_TRACE("action " + std::to_string(i));
            switch (action.op) {
            case Op::Write:
                // The write is given a pointer into the stream itself, not a copy, so that the
                // later pointer check can tell a direct transfer from a buffered one.
                EXPECT_EQ(action.expected,
                          buffered->write(stream.data() + writeCursor, action.size));
                // Moves on even when the write failed. This is why the row with the failed flush
                // expects its next 10 bytes from offset 1000, not from 0.
                writeCursor += action.size;
                break;
            case Op::Flush:
                EXPECT_EQ(action.expected, buffered->flush());
                break;
            case Op::Read:
                EXPECT_EQ(action.expected,
                          buffered->read(destination.data() + readCursor, action.size));
                // Advances by the size asked for, even after a failed read; `readBack` covers just
                // the leading bytes that really came.
                readCursor += action.size;
                break;
            case Op::Destroy:
                buffered.reset();
                break;
            case Op::CopyThenFlushBoth: {
                // The copy is made while bytes are pending and flushed first. The original must
                // then still have its own bytes to send, which gives two transfers for one write.
                XRWBufferedChannelEnd copy(*buffered);
                EXPECT_EQ(action.expected, copy.flush());
                EXPECT_EQ(action.expected, buffered->flush());
                break;
            }
            case Op::AssignOverOtherThenFlushBoth: {
                XRWBufferedChannelEnd other(fake);
                // These bytes fit in the buffer, so no call is made yet. Had the assignment sent
                // them, the running total would be 3 instead of 2.
                ASSERT_EQ(0, other.write(stream.data() + farOffset, action.size));
                other = *buffered;
                EXPECT_EQ(action.expected, other.flush());
                EXPECT_EQ(action.expected, buffered->flush());
                break;
            }
            }
            EXPECT_EQ(action.transfersAfter, fake->transfers().size());
        }

        std::vector<FakeChannelEnd::Call> made = fake->transfers();
        // Must stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(c.transfers.size(), made.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE("transfer " + std::to_string(i));
            const Transfer& expected = c.transfers[i];
            EXPECT_EQ(expected.kind, made[i].kind);
            EXPECT_EQ(expected.size, made[i].size);
            const char* base = expected.kind == Kind::Read ? destination.data() : stream.data();
            // The recorded pointer is compared but not read through: the buffer it points into may
            // belong to a copy that is already destroyed.
            const char* offered = static_cast<const char*>(made[i].data);
            if (expected.callerOffset == kFromBuffer) {
                // The buffer's address is not known here, so the check is that the pointer lies
                // outside the stream. The table uses kFromBuffer for writes only; reads are always
                // expected to go straight into the destination.
                EXPECT_TRUE(offered < stream.data() || offered >= stream.data() + stream.size())
                    << "bytes were offered from the caller's memory, not from the buffer";
            } else {
                // For a write continued after 1000 accepted bytes the expected address is
                // stream.data() + 1000, which proves that the rest was neither copied nor sent
                // again from the start.
                EXPECT_EQ(static_cast<const void*>(base + expected.callerOffset), made[i].data);
            }
        }

        std::string delivered;
        for (const Range& range : c.delivered) {
            delivered += stream.substr(range.from, range.length);
        }
        // Compared as a plain condition, so that a mismatch prints the two sizes and not hundreds
        // of thousands of raw bytes.
        EXPECT_TRUE(delivered == fake->written())
            << "delivered " << fake->written().size() << " bytes, expected " << delivered.size();
        // With a `readBack` of 0 the range is empty and the check passes.
        EXPECT_TRUE(std::equal(destination.begin(),
                               destination.begin() + static_cast<long>(c.readBack),
                               stream.begin()));
    }
}

// Gathered bytes must arrive intact whatever the source's position relative to the buffer
// (large copies take a different path when the two nearly alias modulo 4 KiB).
TEST(BufferedChannelEnd, LargeGatheredWritesArriveIntactFromEverySourceAlignment) {
    // 65536 bytes are enough: the highest offset is 4064, and 4064 + 10000 stays well inside.
    const std::string stream = makeStream(1 << 16);
    // Three pending bytes make the large copy start at an odd place in the buffer; none makes it
    // start at the beginning.
    for (std::size_t pending : {0u, 3u}) {
        // Steps of 32 over 4096 give 128 source positions, one full round of the distances modulo
        // 4 KiB.
        for (std::size_t offset = 0; offset < 4096; offset += 32) {
            SCOPED_TRACE("pending " + std::to_string(pending) + ", source offset " +
                         std::to_string(offset));
            boost::intrusive_ptr<FakeChannelEnd> fake(new FakeChannelEnd());
            XRWBufferedChannelEnd buffered(fake);
            ASSERT_EQ(0, buffered.write(stream.data(), pending));
            // 10003 bytes at most are pending after this, far below the limit, so the data has to
            // pass through the buffer and leaves it at the flush.
            ASSERT_EQ(0, buffered.write(stream.data() + offset, 10000));
            ASSERT_EQ(0, buffered.flush());
            ASSERT_TRUE(stream.substr(0, pending) + stream.substr(offset, 10000) ==
                        fake->written());
        }
    }
}

// The fit test "pending + size > limit" must hold for every unsigned long size: a size
// that wraps around in 32 or 64 bits must still take the direct path, never be copied.
TEST(BufferedChannelEnd, HugeSizesGoStraightToTheEndWithoutWrappingTheFitTest) {
    struct HugeCase {
        const char* name;
        unsigned long pending;
        unsigned long size;
    };
    // The sizes are chosen so that a sum that wraps looks small enough to fit. With 100 bytes
    // pending and a 64-bit ULONG_MAX - 50, the sum wraps to 49; with 200 pending and 2^32 - 100, a
    // 32-bit sum gives 100. Either would pass a plain comparison with the limit of 262144.
    const HugeCase hugeCases[] = {
#if ULONG_MAX > 0xFFFFFFFFul
        {"2^32 (0 in 32 bits)", 0, 1ul << 32},
        {"2^32 + 5 (5 in 32 bits) after pending bytes", 100, (1ul << 32) + 5},
        {"2^32 - 100 (wraps a 32-bit sum with 200 pending)", 200, (1ul << 32) - 100},
#else
        // A 32-bit unsigned long (Windows): above the largest int, and wrapping its own sum.
        {"2^31 (negative as an int)", 0, 1ul << 31},
        {"2^31 + 5 after pending bytes", 100, (1ul << 31) + 5},
        {"ULONG_MAX - 100 (wraps a 32-bit sum with 200 pending)", 200, ULONG_MAX - 100},
#endif
        {"ULONG_MAX", 0, ULONG_MAX},
        {"ULONG_MAX - 50 (wraps a 64-bit sum with 100 pending)", 100, ULONG_MAX - 50},
    };
    char pending[256] = {};
    // Just 8 bytes stand behind the huge sizes, so the block must be handed on by address and not
    // copied.
    char tiny[8] = {};
    for (const HugeCase& c : hugeCases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<FakeChannelEnd> fake(new FakeChannelEnd());
        // The end accepts the flush of the pending bytes, then refuses the huge block
        // without touching its memory.
        if (c.pending > 0) {
            fake->script({FakeChannelEnd::accept(FakeChannelEnd::all), FakeChannelEnd::fail(-9)});
        } else {
            fake->script({FakeChannelEnd::fail(-9)});
        }
        XRWBufferedChannelEnd buffered(fake);
        ASSERT_EQ(0, buffered.write(pending, c.pending));
        // -9 is the fake's own code, so getting it back shows that the call reached the end and
        // was not refused earlier.
        EXPECT_EQ(-9, buffered.write(tiny, c.size));
        std::vector<FakeChannelEnd::Call> made = fake->transfers();
        ASSERT_EQ(c.pending > 0 ? 2u : 1u, made.size());
        // The end must see the full size, neither cut to 32 bits nor split into smaller pieces.
        EXPECT_EQ(c.size, made.back().size);
        EXPECT_EQ(static_cast<const void*>(tiny), made.back().data);
        // The refused block must not have been kept: this flush succeeds without making a call.
        EXPECT_EQ(0, buffered.flush());
        EXPECT_EQ(made.size(), fake->transfers().size());
    }
}

// Gathering needs no end, so the first write succeeds and the lack of one shows at the flush. That
// flush also drops the bytes, which is why the second returns 0.
TEST(BufferedChannelEnd, WithoutAnEndTransfersFailInsteadOfCrashing) {
    XRWBufferedChannelEnd buffered{boost::intrusive_ptr<XRW::XRWChannelEndPrototype>()};
    char bytes[kLimit + 1] = {};
    EXPECT_EQ(0, buffered.write(bytes, 10));
    EXPECT_EQ(-1, buffered.flush());
    EXPECT_EQ(0, buffered.flush());
    // One byte over the limit, so this takes the direct path, which has to check for a missing end
    // on its own.
    EXPECT_EQ(-1, buffered.write(bytes, sizeof bytes));
    EXPECT_EQ(-1, buffered.read(bytes, 10));
    // Nothing has to be moved, so this succeeds even without an end.
    EXPECT_EQ(0, buffered.read(bytes, 0));
}

} // namespace
