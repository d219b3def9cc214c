// SPDX-License-Identifier: Apache-2.0
// The two proxy endpoints: bytes between the haul's channel end and the agent's data pipe.
#include "xrw/agent/client/internal/XRWRemoteConnector.h"
#include "xrw/agent/client/internal/XRWRemoteDeserializer.h"
#include "xrw/agent/client/internal/XRWRemoteSerializer.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <vector>

namespace XRW {

namespace {

constexpr int kBlock = 1 << 20;

// Shuts `pipe` down when the run is cancelled, for as long as it lives.
class CancelGuard {
public:
    CancelGuard(XRWStreamContext& context, boost::intrusive_ptr<XRWStripedChannelEnd> pipe)
        : m_cancellation(context.cancellation()) {
        m_waker = m_cancellation->onCancel([pipe] { pipe->shutdown(); });
    }
    ~CancelGuard() { m_cancellation->removeWaker(m_waker); }

private:
    boost::intrusive_ptr<XRWCancellation> m_cancellation;
    std::uint64_t m_waker;
};

// Sends what the haul's channel `in` gives over `pipe` to its end, then finishes `pipe`.
// Empty, or the failure (`dataFailed` when the data connections failed rather than `in`).
std::string sendAll(XRWChannelEndPrototype& in, XRWStripedChannelEnd& pipe,
                    const std::string& agent, bool& dataFailed) {
    std::vector<char> block(kBlock);
    for (;;) {
        unsigned long got = 0;
        if (in.blockedRead(block.data(), block.size(), &got) != 0) {
            return "The haul's channel broke while sending to " + agent;
        }
        if (got == 0) {
            if (pipe.finish() != 0) {
                dataFailed = true;
                return getErrorMessage();
            }
            return std::string();
        }
        unsigned long put = 0;
        if (pipe.blockedWrite(block.data(), got, &put) != 0) {
            dataFailed = true;
            return getErrorMessage();
        }
    }
}

} // namespace

XRWRemoteConnector::XRWRemoteConnector(
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint,
    XRWRemoteEndpointSession& session, bool source)
    : XRWHaulConnectorLocal(std::move(endpoint))
    , m_session(session)
    , m_source(source) {}

boost::intrusive_ptr<XRWChannelPrototype>
XRWRemoteConnector::connect(boost::shared_ptr<XRWHaulConnector> other) {
    auto* sink = dynamic_cast<XRWRemoteConnector*>(other.get());
    if (m_source && sink != nullptr && !sink->m_source &&
        m_session.directTo(sink->m_session) != 0) {
        return boost::intrusive_ptr<XRWChannelPrototype>();
    }
    return XRWHaulConnectorLocal::connect(other);
}

boost::shared_ptr<XRWHaulConnector> XRWRemoteSerializer::createConnectorFromSelf() {
    return boost::shared_ptr<XRWHaulConnector>(new XRWRemoteConnector(
        boost::intrusive_ptr<XRWHaulSerializerBasePrototype>(this), *m_session, true));
}

boost::shared_ptr<XRWHaulConnector> XRWRemoteDeserializer::createConnectorFromSelf() {
    return boost::shared_ptr<XRWHaulConnector>(new XRWRemoteConnector(
        boost::intrusive_ptr<XRWHaulSerializerBasePrototype>(this), *m_session, false));
}

XRWRemoteSerializer::XRWRemoteSerializer(std::unique_ptr<XRWRemoteEndpointSession> session)
    : m_session(std::move(session)) {}

XRWRemoteSerializer::~XRWRemoteSerializer() = default;

int XRWRemoteSerializer::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    return m_session->open(params);
}

int XRWRemoteSerializer::onFinish() {
    return m_session->finish();
}

std::uint64_t XRWRemoteSerializer::expectedSize() const {
    return m_session->expectedSize();
}

int XRWRemoteSerializer::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    if (m_session->isDirect()) {
        // The agent sends to the sink's agent itself; nothing comes through here.
        return m_session->wait(context);
    }
    // The connections' threads decrypt; this one only passes the ordered bytes on.
    boost::intrusive_ptr<XRWStripedChannelEnd> pipe;
    if (m_session->openData(pipe, XRWStripedChannelEnd::Direction::Receive) != 0) {
        return -1;
    }
    std::string failure;
    {
        CancelGuard guard(context, pipe);
        std::vector<char> block(kBlock);
        for (;;) {
            unsigned long got = 0;
            if (pipe->blockedRead(block.data(), block.size(), &got) != 0) {
                failure = getErrorMessage();
                break;
            }
            if (got == 0) {
                break;
            }
            if (out.write(block.data(), static_cast<unsigned long>(got)) != 0) {
                failure = "The haul's channel broke while receiving from " + m_session->describe();
                pipe->shutdown(); // the agent's source stops at once
                break;
            }
        }
    }
    if (failure.empty() && out.flush() != 0) {
        failure = "The haul's channel broke while receiving from " + m_session->describe();
    }
    pipe->closeHandle();
    // The agent's own result names the cause when its side failed.
    int result = m_session->wait(context);
    if (result != 0) {
        return result;
    }
    if (!failure.empty()) {
        setErrorMessage("%s", failure.c_str());
        return -1;
    }
    return 0;
}

XRWRemoteDeserializer::XRWRemoteDeserializer(std::unique_ptr<XRWRemoteEndpointSession> session)
    : m_session(std::move(session)) {}

XRWRemoteDeserializer::~XRWRemoteDeserializer() = default;

int XRWRemoteDeserializer::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                  boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    return m_session->open(params);
}

int XRWRemoteDeserializer::onFinish() {
    return m_session->finish();
}

int XRWRemoteDeserializer::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    if (m_session->isDirect()) {
        // The bytes come from the source's agent directly; the local channel carries none.
        int result = m_session->wait(context);
        if (result != 0) {
            return result;
        }
        char byte;
        unsigned long got = 0;
        if (in.blockedRead(&byte, 1, &got) != 0 || got != 0) {
            setErrorMessage("The local channel of a direct transfer to %s did not end",
                            m_session->describe().c_str());
            return -1;
        }
        return 0;
    }
    // The connections' threads encrypt; this one only reads the haul's channel.
    boost::intrusive_ptr<XRWStripedChannelEnd> pipe;
    if (m_session->openData(pipe, XRWStripedChannelEnd::Direction::Send) != 0) {
        return -1;
    }
    bool dataFailed = false; // the data connections failed, not the haul's channel
    std::string failure;
    {
        CancelGuard guard(context, pipe);
        failure = sendAll(in, *pipe, m_session->describe(), dataFailed);
    }
    if (!failure.empty()) {
        // Not a clean end: the agent's sink must see a broken stream, not its end.
        pipe->shutdown();
    }
    pipe->closeHandle();
    int result = m_session->wait(context);
    if (dataFailed && result != 0) {
        // The agent's own reason (it refused or lost the connections) names the cause.
        return result;
    }
    if (!failure.empty()) {
        setErrorMessage("%s", failure.c_str());
        return result != 0 ? result : -1;
    }
    return result;
}

int XRWRemoteDeserializer::complete(XRWStreamContext&) {
    return m_session->complete();
}

} // namespace XRW
