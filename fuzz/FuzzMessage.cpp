// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the pipe transport's message framing reader fed arbitrary bytes through a
// real socket pair.
//
// The input is written into one handle of a pair made by XRWIOPipePrototype::createPipes,
// that side is closed, and readMessage is called on a framed pipe attached to the other
// handle until it fails (the closed writer guarantees that it does). Checks: every accepted
// message is at most XRWMessage::m_maxSize bytes and carries exactly the payload that a
// plain reading of the frames (4-byte big-endian length, then the payload) finds at that
// place; the reader stops exactly where that reading says the stream becomes invalid; a
// failed call leaves the message pointer untouched and its reason in the error text; both handles
// are released at the end. Leaks are left to the sanitizer.
#include "fuzz/FuzzCheck.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A framed pipe of the transport; the protected destructor of the pipe classes is reached
// through the reference count.
class FramedPipe : public XRW::XRWIOPipePrototype {
public:
    FramedPipe() { setMessageType(true); }
};

// Inputs up to this size fit in the socket's buffer and are written before reading starts;
// longer ones (replayed files) are written by a second thread.
const std::size_t directWriteLimit = 64 * 1024;

// Returns false when a write fails (the reader has closed its side).
bool writeAll(XRW::XRWIOPipePrototype& pipe, const std::uint8_t* data, std::size_t size) {
    const char* next = reinterpret_cast<const char*>(data);
    while (size != 0) {
        int chunk = size > (1u << 20) ? (1 << 20) : static_cast<int>(size);
        int put = pipe.write(next, chunk);
        if (put <= 0) {
            return false;
        }
        next += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// The frames that a correct reader accepts: whole frames with a length within the limit,
// up to the first truncated or oversized one.
std::vector<std::string> expectedPayloads(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> payloads;
    std::size_t at = 0;
    while (size - at >= 4) {
        std::uint32_t length = (std::uint32_t(data[at]) << 24) |
                               (std::uint32_t(data[at + 1]) << 16) |
                               (std::uint32_t(data[at + 2]) << 8) | std::uint32_t(data[at + 3]);
        if (length > XRW::XRWMessage::m_maxSize || size - at - 4 < length) {
            break;
        }
        payloads.emplace_back(reinterpret_cast<const char*>(data) + at + 4, length);
        at += 4 + length;
    }
    return payloads;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<XRW::XRWHandle> writeHandle;
    std::shared_ptr<XRW::XRWHandle> readHandle;
    XRW_FUZZ_CHECK(XRW::XRWIOPipePrototype::createPipes(writeHandle, readHandle, true, false) == 0,
                   "a socket pair can be made");
    XRW_FUZZ_CHECK(writeHandle && readHandle, "createPipes fills both holders");
    std::weak_ptr<XRW::XRWHandle> writeWatch = writeHandle;
    std::weak_ptr<XRW::XRWHandle> readWatch = readHandle;

    boost::intrusive_ptr<FramedPipe> writer(new FramedPipe);
    writer->attach(writeHandle, writeHandle);
    writeHandle.reset();
    std::thread writerThread;
    if (size <= directWriteLimit) {
        XRW_FUZZ_CHECK(writeAll(*writer, data, size), "the writer sends into an open socket");
        writer.reset();
    } else {
        // The reader may stop early and close its side, which ends the writer's sends.
        writerThread = std::thread([&writer, data, size] {
            writeAll(*writer, data, size);
            writer.reset();
        });
    }

    boost::intrusive_ptr<FramedPipe> reader(new FramedPipe);
    reader->attach(readHandle, readHandle);
    readHandle.reset();

    std::vector<std::string> expected = expectedPayloads(data, size);
    std::size_t accepted = 0;
    for (;;) {
        static XRW::XRWMessage untouchedMessage;
        XRW::XRWMessage* const untouched = &untouchedMessage;
        XRW::XRWMessage* message = untouched;
        XRW::setErrorMessage("%s", "");
        int result = reader->readMessage(message);
        if (result != 0) {
            XRW_FUZZ_CHECK(message == untouched, "a failed readMessage leaves the pointer alone");
            XRW_FUZZ_CHECK(XRW::getErrorMessage()[0] != '\0', "a failed readMessage says why");
            break;
        }
        XRW_FUZZ_CHECK(message != nullptr && message != untouched, "an accepted message is given");
        std::unique_ptr<XRW::XRWMessage> owned(message);
        XRW_FUZZ_CHECK(owned->getPayload().size() <= XRW::XRWMessage::m_maxSize,
                       "an accepted message of %zu bytes is within the limit",
                       owned->getPayload().size());
        XRW_FUZZ_CHECK(accepted < expected.size(),
                       "message %zu is accepted beyond the valid frames", accepted);
        XRW_FUZZ_CHECK(owned->getPayload() == expected[accepted],
                       "message %zu carries the payload of its frame", accepted);
        ++accepted;
    }
    XRW_FUZZ_CHECK(accepted == expected.size(), "%zu of %zu valid frames were read", accepted,
                   expected.size());

    reader.reset();
    if (writerThread.joinable()) {
        writerThread.join();
    }
    XRW_FUZZ_CHECK(writeWatch.expired() && readWatch.expired(), "both handles are released");
    return 0;
}
