// SPDX-License-Identifier: Apache-2.0
// Fuzz target: XRWBufferedChannelEnd driven by an arbitrary sequence of writes, flushes,
// reads, copies and assignments against a fake end that answers with short counts, zeros,
// over-long counts and failures as the input dictates.
//
// The input is read from both sides: operations from the front, the fake end's answers
// from the back; when they meet the operations stop and the end accepts everything. The
// harness keeps a model of the pending bytes (never more than 262144) and checks after each
// operation that the calls on the end are exactly the ones the rules allow:
//  - a write that fits makes no call and is buffered; one that does not fit first sends
//    every pending byte in calls of at most 262144 bytes, then (only if that succeeded and
//    it is over the limit) passes the caller's own memory on, without a copy;
//  - each call after a short one offers the rest, from the first byte not yet accepted;
//  - no call after the end has failed, answered 0 or claimed more than it was offered (the
//    transfer then fails with the end's code, or with -1), so every loop ends;
//  - the bytes the end accepted are, in order, exactly the model's stream; a failed flush
//    drops the pending bytes, and so does a write whose flush fails, its own bytes with them;
//  - reads do not flush, store the end's bytes in order and succeed only with all of them;
//  - copies carry the pending bytes, assignment and destruction drop them unsent;
//  - without an end every transfer of a non-zero count fails with -1.
// Writes and reads of sizes far beyond memory (up to ULONG_MAX) are made over real buffers
// of a few hundred KiB: the fake end never touches a byte beyond the buffer and fails once
// it reaches its end, so such a transfer must fail without reading or writing out of bounds.
#include "fuzz/FuzzCheck.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using boost::intrusive_ptr;
using XRW::XRWBufferedChannelEnd;

const unsigned long limit = 262144;
const std::size_t sourceSize = limit + limit / 2;
const std::size_t destinationSize = limit + limit / 4;
// The stream that reads deliver repeats the source's first streamPeriod bytes (a prime, so
// that the period lines up with no buffer or block size).
const std::size_t streamPeriod = 65521;
const std::size_t maxOperations = 48;
const unsigned long ulongMax = std::numeric_limits<unsigned long>::max();
// 2^32 where unsigned long is wider than 32 bits: a size that wraps to 0 in 32-bit
// arithmetic.
const unsigned long wrap32 = std::numeric_limits<unsigned long>::digits > 32
                                 ? static_cast<unsigned long>(std::uint64_t(1) << 32)
                                 : ulongMax;
// The code the fake end fails with when a transfer reaches the end of its real buffer.
const int outOfBufferCode = -1000;

// The bytes that writes take their data from: a fixed pseudo-random pattern, so that bytes
// sent out of order or from the wrong place do not compare equal.
const std::vector<char>& source() {
    static const std::vector<char> bytes = [] {
        std::vector<char> out(sourceSize);
        std::uint32_t state = 0x9e3779b9u;
        for (char& c : out) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state >> 24);
        }
        return out;
    }();
    return bytes;
}

// Copies `count` bytes of the read stream, from `position` on, to `to`.
void copyStream(char* to, std::uint64_t position, unsigned long count) {
    while (count != 0) {
        std::size_t at = static_cast<std::size_t>(position % streamPeriod);
        std::size_t chunk = std::min<unsigned long>(count, streamPeriod - at);
        std::memcpy(to, source().data() + at, chunk);
        to += chunk;
        position += chunk;
        count -= chunk;
    }
}

// Whether the `count` bytes at `at` are the read stream's from `position` on.
bool matchesStream(const char* at, std::uint64_t position, unsigned long count) {
    while (count != 0) {
        std::size_t offset = static_cast<std::size_t>(position % streamPeriod);
        std::size_t chunk = std::min<unsigned long>(count, streamPeriod - offset);
        if (std::memcmp(at, source().data() + offset, chunk) != 0) {
            return false;
        }
        at += chunk;
        position += chunk;
        count -= chunk;
    }
    return true;
}

// Takes bytes from the front (operations) or the back (the end's answers) of the input.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : m_front(data)
        , m_back(data + size) {}

    bool empty() const { return m_front == m_back; }
    // 0 when the input is used up.
    std::uint8_t front() { return empty() ? 0 : *m_front++; }
    std::uint8_t back() { return empty() ? 0 : *--m_back; }
    std::uint32_t frontBytes(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = value << 8 | front();
        }
        return value;
    }

private:
    const std::uint8_t* m_front;
    const std::uint8_t* m_back;
};

struct Call {
    const char* data;
    unsigned long size;
    unsigned long accepted; // bytes the end took (0 for a failure or a bad count)
};

// A channel end that answers as the input dictates and records what it is given. It knows
// the harness's real buffers, so that it never reads or writes beyond them.
class FakeEnd : public XRW::XRWChannelEndPrototype {
public:
    explicit FakeEnd(InputReader& input)
        : m_input(input) {}

    // Forgets the calls of the previous operation.
    void beginOperation() {
        m_writes.clear();
        m_reads.clear();
        m_written.clear();
        m_stopped = false;
        m_expectedResult = 0;
    }

    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override {
        const char* bytes = static_cast<const char*>(data);
        unsigned long available = availableFrom(bytes, size, source().data(), sourceSize);
        unsigned long count = 0;
        int result = answer(size, available, transferred, count);
        m_written.append(bytes, count);
        m_writes.push_back({bytes, size, count});
        return result;
    }

    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override {
        char* bytes = static_cast<char*>(data);
        unsigned long available = availableFrom(bytes, size, m_destination, destinationSize);
        unsigned long count = 0;
        int result = answer(size, available, transferred, count);
        copyStream(bytes, m_readPosition, count);
        m_readPosition += count;
        m_reads.push_back({bytes, size, count});
        return result;
    }

    int closeHandle() override { return unused("closeHandle"); }
    int recvMessage(XRW::XRWMessage*&) override { return unused("recvMessage"); }
    int sendMessage(XRW::XRWMessage*) override { return unused("sendMessage"); }
    void* getReadHandle() override {
        unused("getReadHandle");
        return nullptr;
    }
    void* getWriteHandle() override {
        unused("getWriteHandle");
        return nullptr;
    }

    void setDestination(char* destination) { m_destination = destination; }

    const std::vector<Call>& writes() const { return m_writes; }
    const std::vector<Call>& reads() const { return m_reads; }
    const std::string& written() const { return m_written; }
    std::uint64_t readPosition() const { return m_readPosition; }
    // Whether the end refused to go on in this operation, and the result the buffered end
    // must then give.
    bool stopped() const { return m_stopped; }
    int expectedResult() const { return m_expectedResult; }

protected:
    ~FakeEnd() override = default;

private:
    int unused(const char* operation) {
        XRW_FUZZ_CHECK(false, "the buffered end calls only blockedRead and blockedWrite, not %s",
                       operation);
        return -1;
    }

    // How many bytes at `data` lie inside [base, base + length); `size` for memory of the
    // buffered end's own.
    static unsigned long availableFrom(const char* data, unsigned long size, const char* base,
                                       std::size_t length) {
        std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data);
        std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(base);
        if (base == nullptr || at < begin || at > begin + length) {
            return size;
        }
        return std::min<unsigned long>(size, begin + length - at);
    }

    // Decides one answer; `count` is the number of bytes really moved.
    int answer(unsigned long size, unsigned long available, unsigned long* transferred,
               unsigned long& count) {
        static const int failureCodes[] = {-1, 1, 7, 422, -422, INT_MAX, INT_MIN, -2};
        XRW_FUZZ_CHECK(!m_stopped, "no call on the end after it refused to go on");
        XRW_FUZZ_CHECK(size != 0, "no call on the end for 0 bytes");
        XRW_FUZZ_CHECK(transferred != nullptr, "the end is given a place for the count");
        count = 0;
        // A used-up input accepts everything, so that every transfer can complete.
        bool scripted = !m_input.empty();
        std::uint8_t choice = m_input.back();
        unsigned long wanted = size;
        switch (scripted ? choice % 16 : 3) {
        case 0:
            return stop(failureCodes[(choice / 16) % 8]);
        case 1:
            *transferred = 0;
            m_stopped = true;
            m_expectedResult = -1;
            return 0;
        case 2:
            if (size != ulongMax) {
                *transferred = size + 1;
                m_stopped = true;
                m_expectedResult = -1;
                return 0;
            }
            break;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
            break;
        default: {
            unsigned long fraction = m_input.back();
            wanted = size <= (1ul << 24) ? 1 + (size - 1) * fraction / 256
                                         : 1 + (size - 1) / 256 * fraction;
            break;
        }
        }
        count = std::min(wanted, available);
        if (count == 0) {
            return stop(outOfBufferCode);
        }
        *transferred = count;
        return 0;
    }

    int stop(int code) {
        m_stopped = true;
        m_expectedResult = code;
        return code;
    }

    InputReader& m_input;
    char* m_destination = nullptr;
    std::vector<Call> m_writes;
    std::vector<Call> m_reads;
    std::string m_written;
    std::uint64_t m_readPosition = 0;
    bool m_stopped = false;
    int m_expectedResult = 0;
};

// Checks the write calls of one operation that sent `pending` (from the buffered end's own
// memory) and then, if `direct` is given, `directSize` bytes straight from `direct`, whose
// first `directAvailable` bytes are real. Returns whether every byte was sent.
bool checkSent(const FakeEnd& end, int result, const std::string& pending, const char* direct,
               unsigned long directSize, unsigned long directAvailable) {
    unsigned long done = 0;
    const char* firstBuffered = nullptr;
    for (const Call& call : end.writes()) {
        if (done < pending.size()) {
            unsigned long rest = pending.size() - done;
            XRW_FUZZ_CHECK(call.size == rest,
                           "a flush call offers the %lu pending bytes left, not %lu", rest,
                           call.size);
            XRW_FUZZ_CHECK(call.size <= limit, "a flush call offers at most the limit");
            if (firstBuffered == nullptr) {
                firstBuffered = call.data;
            }
            XRW_FUZZ_CHECK(call.data == firstBuffered + done,
                           "a flush call starts at the first byte not yet accepted");
        } else {
            XRW_FUZZ_CHECK(direct != nullptr,
                           "no call beyond the pending bytes for this operation");
            unsigned long offset = done - pending.size();
            XRW_FUZZ_CHECK(call.data == direct + offset,
                           "a large write passes the caller's memory on in place, from byte %lu",
                           offset);
            XRW_FUZZ_CHECK(call.size == directSize - offset,
                           "a direct call offers the %lu bytes left, not %lu", directSize - offset,
                           call.size);
        }
        done += call.accepted;
    }
    const std::string& written = end.written();
    std::size_t fromPending = std::min(written.size(), pending.size());
    std::size_t fromDirect = written.size() - fromPending;
    XRW_FUZZ_CHECK(fromDirect <= (direct != nullptr ? directAvailable : 0),
                   "the end got no more than the model's %zu bytes", written.size());
    XRW_FUZZ_CHECK(
        std::memcmp(written.data(), pending.data(), fromPending) == 0 &&
            (fromDirect == 0 || std::memcmp(written.data() + fromPending, direct, fromDirect) == 0),
        "the end got the model's stream in order (%zu bytes)", written.size());
    if (end.stopped()) {
        XRW_FUZZ_CHECK(result == end.expectedResult(), "the end's refusal gives %d, not %d",
                       end.expectedResult(), result);
        return false;
    }
    XRW_FUZZ_CHECK(result == 0, "a transfer the end completed gives 0, not %d", result);
    std::size_t total = pending.size() + (direct != nullptr ? directSize : 0);
    XRW_FUZZ_CHECK(written.size() == total, "all %zu bytes were sent, not %zu", total,
                   written.size());
    return true;
}

class Harness {
public:
    Harness(const std::uint8_t* data, std::size_t size)
        : m_input(data, size)
        , m_end(new FakeEnd(m_input))
        , m_destination(destinationSize) {
        m_end->setDestination(m_destination.data());
        m_buffered.emplace(boost::intrusive_ptr<XRW::XRWChannelEndPrototype>(m_end));
    }

    void run() {
        for (std::size_t i = 0; i < maxOperations && !m_input.empty(); ++i) {
            m_end->beginOperation();
            step(m_input.front());
            XRW_FUZZ_CHECK(m_pending.size() <= limit, "at most the limit is pending");
        }
        m_end->beginOperation();
        m_buffered.reset();
        XRW_FUZZ_CHECK(m_end->writes().empty(), "destroying a buffered end sends nothing");
        XRW_FUZZ_CHECK(m_end->refCount() == 1, "every buffered end released the end");
    }

private:
    void step(std::uint8_t operation) {
        switch (operation % 12) {
        case 0:
            return write(m_input.frontBytes(2) % 4097);
        case 1:
            return write(boundarySize());
        case 2:
            return write(m_input.frontBytes(3) % (sourceSize + 1));
        case 3:
            return write(hugeSize());
        case 4:
            return flush(*m_buffered, true);
        case 5:
            return read(m_input.frontBytes(2) % 8193);
        case 6:
            return read(hugeReadSize());
        case 7: {
            XRWBufferedChannelEnd copy(*m_buffered);
            flush(copy, false);
            return;
        }
        case 8:
            return assignFromOther(m_input.frontBytes(2) % 4097);
        case 9:
            m_buffered.reset();
            m_buffered.emplace(boost::intrusive_ptr<XRW::XRWChannelEndPrototype>(m_end));
            m_pending.clear();
            XRW_FUZZ_CHECK(m_end->writes().empty(), "destruction and construction send nothing");
            return;
        case 10: {
            XRWBufferedChannelEnd& self = *m_buffered;
            *m_buffered = self;
            XRW_FUZZ_CHECK(m_end->writes().empty(), "assignment to itself sends nothing");
            return;
        }
        default:
            return withoutEnd(m_input.frontBytes(3) % (sourceSize + 1));
        }
    }

    unsigned long boundarySize() {
        unsigned long room = limit - m_pending.size();
        const unsigned long sizes[] = {
            0,        1,         limit - 1, limit,      limit + 1,
            room,     room + 1,  room - 1,  sourceSize, limit + limit / 4,
            room / 2, limit / 2, 4096,      65536,      65537};
        return sizes[m_input.front() % (sizeof sizes / sizeof sizes[0])];
    }

    unsigned long hugeSize() {
        unsigned long pending = m_pending.size();
        const unsigned long sizes[] = {wrap32,
                                       wrap32 + 1,
                                       wrap32 - 1,
                                       wrap32 - pending + 1,
                                       wrap32 + limit,
                                       ulongMax,
                                       ulongMax - pending,
                                       ulongMax - pending + 1,
                                       ulongMax - limit + 1,
                                       ulongMax / 2 + 1,
                                       sourceSize + 1,
                                       static_cast<unsigned long>(INT_MAX) + 1};
        return sizes[m_input.front() % (sizeof sizes / sizeof sizes[0])];
    }

    unsigned long hugeReadSize() {
        const unsigned long sizes[] = {0,
                                       1,
                                       limit,
                                       limit + 1,
                                       destinationSize,
                                       destinationSize + 1,
                                       wrap32,
                                       ulongMax,
                                       static_cast<unsigned long>(INT_MAX) + 1};
        return sizes[m_input.front() % (sizeof sizes / sizeof sizes[0])];
    }

    // Where a write of `size` bytes takes its data from, and how many of them are real.
    const char* writeSource(unsigned long size, unsigned long& available) {
        std::size_t real = std::min<unsigned long>(size, sourceSize);
        std::size_t offset = m_input.frontBytes(3) % (sourceSize - real + 1);
        available = std::min<unsigned long>(size, sourceSize - offset);
        return source().data() + offset;
    }

    void write(unsigned long size) {
        unsigned long available = 0;
        const char* data = writeSource(size, available);
        bool fits = size <= limit - m_pending.size();
        int result = m_buffered->write(data, size);
        if (fits) {
            XRW_FUZZ_CHECK(m_end->writes().empty(), "a write of %lu that fits makes no call", size);
            XRW_FUZZ_CHECK(result == 0, "a write that fits gives 0, not %d", result);
            m_pending.append(data, size);
            return;
        }
        bool direct = size > limit;
        bool sent = checkSent(*m_end, result, m_pending, direct ? data : nullptr, size, available);
        m_pending.clear();
        if (sent && !direct) {
            m_pending.assign(data, size);
        }
    }

    // Flushes `buffered`, which holds the model's pending bytes; `drops` says whether the
    // model's bytes are gone afterwards (false for a copy).
    void flush(XRWBufferedChannelEnd& buffered, bool drops) {
        int result = buffered.flush();
        if (m_pending.empty()) {
            XRW_FUZZ_CHECK(m_end->writes().empty(), "flushing an empty buffer makes no call");
            XRW_FUZZ_CHECK(result == 0, "flushing an empty buffer gives 0, not %d", result);
        } else {
            checkSent(*m_end, result, m_pending, nullptr, 0, 0);
        }
        if (drops) {
            m_pending.clear();
        }
    }

    void read(unsigned long size) {
        std::fill_n(m_destination.begin(), std::min<unsigned long>(size, destinationSize), '\0');
        std::uint64_t start = m_end->readPosition();
        int result = m_buffered->read(m_destination.data(), size);
        XRW_FUZZ_CHECK(m_end->writes().empty(), "a read does not flush");
        unsigned long done = 0;
        for (const Call& call : m_end->reads()) {
            XRW_FUZZ_CHECK(call.data == m_destination.data() + done,
                           "a read call stores from the first byte not yet read");
            XRW_FUZZ_CHECK(call.size == size - done, "a read call asks for the %lu bytes left",
                           size - done);
            done += call.accepted;
        }
        XRW_FUZZ_CHECK(m_end->readPosition() - start == done, "the fake end's count");
        XRW_FUZZ_CHECK(matchesStream(m_destination.data(), start, done),
                       "the %lu bytes read are the end's, in order", done);
        if (m_end->stopped()) {
            XRW_FUZZ_CHECK(result == m_end->expectedResult(), "a refused read gives %d, not %d",
                           m_end->expectedResult(), result);
        } else {
            XRW_FUZZ_CHECK(result == 0, "a completed read gives 0, not %d", result);
            XRW_FUZZ_CHECK(done == size, "a read of %lu bytes succeeds with all of them", size);
        }
    }

    // Another buffered end over the same end gets `size` bytes of its own and this one is
    // assigned from it: this one's old bytes are dropped unsent and it carries the other's.
    void assignFromOther(unsigned long size) {
        unsigned long available = 0;
        const char* data = writeSource(size, available);
        {
            XRWBufferedChannelEnd other{boost::intrusive_ptr<XRW::XRWChannelEndPrototype>(m_end)};
            XRW_FUZZ_CHECK(other.write(data, size) == 0, "a small write is buffered");
            *m_buffered = other;
        }
        XRW_FUZZ_CHECK(m_end->writes().empty(), "assignment and destruction send nothing");
        m_pending.assign(data, size);
    }

    // A buffered end made over an empty handle fails every transfer of a non-zero count.
    void withoutEnd(unsigned long size) {
        unsigned long available = 0;
        const char* data = writeSource(size, available);
        XRWBufferedChannelEnd none{boost::intrusive_ptr<XRW::XRWChannelEndPrototype>()};
        int result = none.write(data, size);
        XRW_FUZZ_CHECK(result == (size > limit ? -1 : 0), "a write of %lu without an end gives %d",
                       size, result);
        result = none.flush();
        XRW_FUZZ_CHECK(result == (size != 0 && size <= limit ? -1 : 0),
                       "a flush without an end gives %d", result);
        XRW_FUZZ_CHECK(none.flush() == 0, "a failed flush leaves nothing pending");
        result = none.read(m_destination.data(), size % destinationSize);
        XRW_FUZZ_CHECK(result == (size % destinationSize != 0 ? -1 : 0),
                       "a read without an end gives %d", result);
    }

    InputReader m_input;
    boost::intrusive_ptr<FakeEnd> m_end;
    std::vector<char> m_destination;
    std::optional<XRWBufferedChannelEnd> m_buffered;
    std::string m_pending;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness harness(data, size);
    harness.run();
    return 0;
}
