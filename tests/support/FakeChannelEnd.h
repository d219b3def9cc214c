// SPDX-License-Identifier: Apache-2.0
// Test fixture: a channel end that records every call and answers as scripted.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"

#include <climits>
#include <deque>
#include <string>
#include <vector>

namespace XRWTest {

// Transfers follow a script of steps, one step per blockedRead or blockedWrite call in
// call order; once the script is used up, every call moves everything it is offered (a
// read moves what is left of the read source, 0 at its end). A step either fails (its
// result is returned and *transferred left alone) or succeeds with a count, which may be
// short, 0, or more than offered (a misbehaving end); `all` means the whole size.
// Accepted write bytes are appended to written(); reads deliver the next bytes of the read
// source. A failing step never touches the data, so huge sizes are safe with it.
// Made with new and held through intrusive_ptr, like every channel end; one thread.
class FakeChannelEnd : public XRW::XRWChannelEndPrototype {
public:
    static constexpr unsigned long all = ULONG_MAX;

    struct Step {
        int result;          // 0: success with `count`; otherwise the failure code
        unsigned long count; // bytes moved on success (all: the whole size)
    };
    enum class Kind {
        Read,
        Write,
        CloseHandle,
        RecvMessage,
        SendMessage,
        GetReadHandle,
        GetWriteHandle
    };
    struct Call {
        Kind kind;
        const void* data;   // the pointer offered (transfers only)
        unsigned long size; // the size offered (transfers only)
    };

    FakeChannelEnd() = default;

    static Step accept(unsigned long count) { return Step{0, count}; }
    static Step fail(int result) { return Step{result, 0}; }

    void script(std::vector<Step> steps) { m_script.assign(steps.begin(), steps.end()); }
    void setReadSource(std::string bytes) {
        m_readSource = std::move(bytes);
        m_readOffset = 0;
    }

    const std::vector<Call>& calls() const { return m_calls; }
    // The transfers only, in order.
    std::vector<Call> transfers() const;
    const std::string& written() const { return m_written; }
    void clear() {
        m_calls.clear();
        m_written.clear();
    }

    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override;
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override;
    int closeHandle() override;
    int recvMessage(XRW::XRWMessage*& message) override;
    int sendMessage(XRW::XRWMessage* message) override;
    void* getReadHandle() override;
    void* getWriteHandle() override;

protected:
    ~FakeChannelEnd() override;

private:
    Step nextStep(unsigned long size);

    std::deque<Step> m_script;
    std::vector<Call> m_calls;
    std::string m_written;
    std::string m_readSource;
    std::size_t m_readOffset = 0;
};

} // namespace XRWTest
