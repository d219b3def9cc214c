// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileHaulControl.h"

#include "modules/file/XRWFileDeserializerLocal.h"
#include "modules/file/XRWFileSerializerLocal.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <cstdint>
#include <exception>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

namespace XRW {

namespace {

// What the source side's thread reports back: its code, whether the channel (rather than
// the source) failed, and its error text, which lives in that thread's own error text.
struct SourceOutcome {
    int code = 0;
    bool channelFailed = false;
    std::string text;
};

// Closes the sink's end and joins the source thread when it goes out of scope, on every
// path: a source blocked writing into a full channel then fails at once.
class SourceJoiner {
public:
    SourceJoiner(std::thread& thread, intrusive_ptr<XRWChannelEndPrototype>& sinkEnd)
        : m_thread(thread)
        , m_sinkEnd(sinkEnd) {}
    ~SourceJoiner() {
        if (m_sinkEnd) {
            m_sinkEnd->closeHandle();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    SourceJoiner(const SourceJoiner&) = delete;
    SourceJoiner& operator=(const SourceJoiner&) = delete;

private:
    std::thread& m_thread;
    intrusive_ptr<XRWChannelEndPrototype>& m_sinkEnd;
};

// The local channel is a socket pair whose default send buffer holds a fraction of one of
// the source's blocks, so every block costs several hand-overs between the two threads;
// room for a whole block lets each one cross in one go. Best effort: an end that is not a
// socket, or a system that caps the size lower, only makes the haul slower.
void widenSendBuffer(const intrusive_ptr<XRWChannelEndPrototype>& end) {
    const int descriptor = static_cast<int>(reinterpret_cast<std::intptr_t>(end->getWriteHandle()));
    const int size = static_cast<int>(XRWFileSerializerLocal::m_blockSize);
    if (descriptor >= 0) {
        ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
}

int failWith(int code, const std::string& text) {
    setErrorMessage("%s", text.c_str());
    return code;
}

} // namespace

const char* const XRWFileHaulControl::m_endpointName = "local";

XRWFileHaulControl::XRWFileHaulControl(intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulControl>()
    , XRWHaulControl(provider) {}

XRWFileHaulControl::XRWFileHaulControl(const XRWFileHaulControl& other)
    : XRWRequest(other)
    , XRWRequestModificatorImpl<XRWHaulControl>(other)
    , XRWHaulControl(other) {}

XRWFileHaulControl& XRWFileHaulControl::operator=(const XRWFileHaulControl& other) {
    XRWHaulControl::operator=(other);
    return *this;
}

XRWFileHaulControl::~XRWFileHaulControl() = default;

XRWHaulControl* XRWFileHaulControl::getThis() {
    return this;
}

intrusive_ptr<XRWHaulSerializerPrototype> XRWFileHaulControl::createSerializer() {
    intrusive_ptr<XRWHaulSerializerPrototype> endpoint =
        XRWFunctionality<XRWHaulControlFactory>::kit().getFileSerializerLocal(getAccessProvider(),
                                                                              m_endpointName);
    if (!endpoint) {
        setErrorMessage("no File serializer is registered under the name '%s'", m_endpointName);
    }
    return endpoint;
}

intrusive_ptr<XRWHaulDeserializerPrototype> XRWFileHaulControl::createDeserializer() {
    intrusive_ptr<XRWHaulDeserializerPrototype> endpoint =
        XRWFunctionality<XRWHaulControlFactory>::kit().getFileDeserializerLocal(getAccessProvider(),
                                                                                m_endpointName);
    if (!endpoint) {
        setErrorMessage("no File deserializer is registered under the name '%s'", m_endpointName);
    }
    return endpoint;
}

int XRWFileHaulControl::process() {
    intrusive_ptr<XRWFileSerializerLocal> source(
        dynamic_cast<XRWFileSerializerLocal*>(m_serializer.get()));
    intrusive_ptr<XRWFileDeserializerLocal> sink(
        dynamic_cast<XRWFileDeserializerLocal*>(m_deserializer.get()));
    if (!source || !sink) {
        setErrorMessage("the File %s registered as '%s' is not one of the file-haul endpoints",
                        source ? "deserializer" : "serializer", m_endpointName);
        return -1;
    }
    shared_ptr<XRWFileHaulParams> sourceParams = source->fileParams();
    shared_ptr<XRWFileHaulParams> sinkParams = sink->fileParams();
    if (!sourceParams || !sinkParams) {
        setErrorMessage("the file-haul endpoints were not initialised with file-haul records");
        return -1;
    }
    if (!m_serializerConnector || !m_deserializerConnector) {
        setErrorMessage("the file-haul endpoints gave no connector");
        return -1;
    }
    intrusive_ptr<XRWChannelPrototype> channel =
        m_serializerConnector->connect(m_deserializerConnector);
    if (!channel) {
        std::string reason = getErrorMessage();
        setErrorMessage("cannot make the data channel from '%s' to '%s': %s",
                        sourceParams->m_path.c_str(), sinkParams->m_path.c_str(), reason.c_str());
        return -1;
    }
    intrusive_ptr<XRWChannelEndPrototype> sourceEnd = channel->getSrc();
    intrusive_ptr<XRWChannelEndPrototype> sinkEnd = channel->getDst();
    channel.reset();
    widenSendBuffer(sourceEnd);

    Log.put(4, "[XRWFileHaulControl::process] Copying '%s' to '%s'", sourceParams->m_path.c_str(),
            sinkParams->m_path.c_str());
    SourceOutcome sent;
    int received = 0;
    std::string receivedText;
    {
        std::thread sender;
        try {
            sender = std::thread([&sent, source, end = std::move(sourceEnd)]() mutable {
                try {
                    XRWBufferedChannelEnd out(end);
                    sent.code = source->send(out);
                    sent.channelFailed = source->channelFailed();
                    if (sent.code != 0) {
                        sent.text = getErrorMessage();
                    }
                } catch (const std::exception& error) {
                    sent.code = -1;
                    sent.text = std::string("the File source failed: ") + error.what();
                } catch (...) {
                    sent.code = -1;
                    sent.text = "the File source failed with an unknown exception";
                }
                end->closeHandle();
                end.reset();
            });
        } catch (const std::system_error& error) {
            setErrorMessage("cannot start the thread that reads '%s': %s",
                            sourceParams->m_path.c_str(), error.what());
            return -1;
        }
        SourceJoiner joiner(sender, sinkEnd);
        received = sink->receive(sinkEnd, source->sizeKnown() ? source->expectedSize() : 0);
        if (received != 0) {
            receivedText = getErrorMessage();
        }
    }
    sourceParams->m_bytes = source->bytesSent();
    sinkParams->m_bytes = sink->bytesReceived();

    // The side whose own file failed is the cause; the other side then only saw the
    // channel break.
    if (received != 0 && !sink->channelFailed()) {
        return failWith(received, receivedText);
    }
    if (sent.code != 0 && !sent.channelFailed) {
        return failWith(sent.code, sent.text);
    }
    if (received != 0) {
        return failWith(received, receivedText);
    }
    if (sent.code != 0) {
        return failWith(sent.code, sent.text);
    }
    if (sink->bytesReceived() != source->bytesSent()) {
        setErrorMessage(
            "'%s' received %llu of the %llu bytes read from '%s'", sinkParams->m_path.c_str(),
            static_cast<unsigned long long>(sink->bytesReceived()),
            static_cast<unsigned long long>(source->bytesSent()), sourceParams->m_path.c_str());
        return -1;
    }
    int code = sink->complete();
    if (code != 0) {
        return code;
    }
    if (sourceParams->m_verify && sinkParams->m_verify && source->digest() != sink->digest()) {
        setErrorMessage("verification failed: '%s' has SHA-256 %s, but '%s' holds %s",
                        sourceParams->m_path.c_str(), source->digest().c_str(),
                        sinkParams->m_path.c_str(), sink->digest().c_str());
        return -1;
    }
    code = sink->commit();
    if (code != 0) {
        return code;
    }
    sourceParams->m_digest = source->digest();
    sinkParams->m_digest = sink->digest();
    Log.put(4, "[XRWFileHaulControl::process] Copied %llu bytes from '%s' to '%s'",
            static_cast<unsigned long long>(sink->bytesReceived()), sourceParams->m_path.c_str(),
            sinkParams->m_path.c_str());
    return 0;
}

} // namespace XRW
