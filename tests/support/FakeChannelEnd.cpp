// SPDX-License-Identifier: Apache-2.0
#include "tests/support/FakeChannelEnd.h"

#include <algorithm>
#include <cstring>

namespace XRWTest {

// Plays a channel end from a script, so code using one can be tested without a real channel. Each
// call is logged first, then a transfer takes its next step from nextStep, which decides between
// failure and a byte count. Reads advance through the read source and writes collect in m_written,
// while message and handle calls are logged but offer nothing.
FakeChannelEnd::~FakeChannelEnd() = default;

std::vector<FakeChannelEnd::Call> FakeChannelEnd::transfers() const {
    std::vector<Call> found;
    for (const Call& call : m_calls) {
        if (call.kind == Kind::Read || call.kind == Kind::Write) {
            found.push_back(call);
        }
    }
    return found;
}

FakeChannelEnd::Step FakeChannelEnd::nextStep(unsigned long size) {
    if (m_script.empty()) {
        return Step{0, size};
    }
    Step step = m_script.front();
    m_script.pop_front();
    // Only a successful step has `all` replaced by the offered size; the count of a failing step
    // is never used.
    if (step.result == 0 && step.count == all) {
        step.count = size;
    }
    return step;
}

int FakeChannelEnd::blockedRead(void* data, unsigned long size, unsigned long* transferred) {
    m_calls.push_back(Call{Kind::Read, data, size});
    Step step = nextStep(size);
    if (step.result != 0) {
        return step.result;
    }
    std::size_t left = m_readSource.size() - m_readOffset;
    // Limited by the script, the caller's buffer and the remaining source. With accept(10), a size
    // of 4 and 3 bytes left, 3 bytes are copied but 10 are reported; with accept(2), 2 are copied
    // and reported, and the next read continues from there.
    std::size_t copied = std::min<std::size_t>({step.count, size, left});
    if (copied > 0) {
        std::memcpy(data, m_readSource.data() + m_readOffset, copied);
        m_readOffset += copied;
    }
    // A count beyond the offered size is reported as scripted, to play a broken end.
    *transferred = step.count > size ? step.count : copied;
    return 0;
}

int FakeChannelEnd::blockedWrite(void* data, unsigned long size, unsigned long* transferred) {
    m_calls.push_back(Call{Kind::Write, data, size});
    Step step = nextStep(size);
    if (step.result != 0) {
        return step.result;
    }
    // The append stays within the caller's buffer even if the script claims more: for 5 bytes
    // offered and accept(9), 5 are stored and 9 reported.
    unsigned long accepted = std::min(step.count, size);
    m_written.append(static_cast<const char*>(data), accepted);
    *transferred = step.count;
    return 0;
}

int FakeChannelEnd::closeHandle() {
    m_calls.push_back(Call{Kind::CloseHandle, nullptr, 0});
    return 0;
}

int FakeChannelEnd::recvMessage(XRW::XRWMessage*&) {
    // Logged although it fails, so a test can tell that a message was asked for; the caller's
    // pointer is left unchanged.
    m_calls.push_back(Call{Kind::RecvMessage, nullptr, 0});
    return -1;
}

int FakeChannelEnd::sendMessage(XRW::XRWMessage*) {
    m_calls.push_back(Call{Kind::SendMessage, nullptr, 0});
    return -1;
}

void* FakeChannelEnd::getReadHandle() {
    m_calls.push_back(Call{Kind::GetReadHandle, nullptr, 0});
    return nullptr;
}

void* FakeChannelEnd::getWriteHandle() {
    m_calls.push_back(Call{Kind::GetWriteHandle, nullptr, 0});
    return nullptr;
}

} // namespace XRWTest
