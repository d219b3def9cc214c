// SPDX-License-Identifier: Apache-2.0
// A module for the runner tests: a Backup haul "probe" whose two sides declare parameters of
// every type. The source sends a header line with the values it read through its schema,
// then `count` blocks of `block` bytes; with mode=stall it sends nothing and waits for the
// haul's cancellation. The sink writes what it receives to `path` and hands back "bytes".
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamHaulControl.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

// Registers a Backup haul when the library loads: ProbeControl pairs a ProbeSource with a
// ProbeSink, and each side checks its parameter record against its own schema in onInit() before
// moving data. The source keeps a copy of its record, while the sink keeps a pointer to the
// caller's, because its byte count goes back through it. Data then flows from send() through the
// channel to receive(), which runs until a read returns nothing, and complete() publishes the
// count. The mode parameter can make the source hold the haul open instead, so that tests can
// cancel it or let it time out.
XRW_MODULE("runner-probe", "1.2.3", "Apache-2.0", "Probe hauls for the runner tests");

namespace {

using namespace XRW;

// Both bounds of count are accepted: 1000 passes and 1001 is refused. Only count is required, and
// origin has no default, so its key can be missing from a valid record.
XRWParameterSchema sourceSchema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::integer("count", "blocks to send").between(0, 1000).require())
        .add(XRWParameterSpec::size("block", "bytes per block").byDefault("4KiB"))
        .add(XRWParameterSpec::text("label", "a label written into the header").byDefault(""))
        .add(XRWParameterSpec::flag("header", "send the header line first").byDefault("yes"))
        .add(XRWParameterSpec::enumeration("mode", {"fast", "stall", "deaf"},
                                           "stall: send nothing until cancelled; deaf: send "
                                           "nothing and ignore the cancel for 30 s")
                 .byDefault("fast"))
        .add(XRWParameterSpec::path("origin", "a path, only echoed in the header"));
    return schema;
}

XRWParameterSchema sinkSchema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the file to write").require());
    return schema;
}

// Gives null both for a null pointer and for parameters of another type, so onInit() needs a
// single check.
const XRWParameterRecord* recordOf(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params) {
    return dynamic_cast<const XRWParameterRecord*>(params.get());
}

// Works from its own copy of the record, so send() does not depend on the caller's parameters
// staying alive.
class ProbeSource : public XRWStreamSerializerLocal {
public:
    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        const XRWParameterSchema schema = sourceSchema();
        if (schema.getText(m_record, "mode") == "deaf") {
            // Stands for a module that blocks where no cancel reaches it.
            ::poll(nullptr, 0, 30000);
            setErrorMessage("probe: deaf for 30 s");
            return -1;
        }
        if (schema.getText(m_record, "mode") == "stall") {
            // The poll ends as soon as the cancellation's descriptor becomes readable, or after 60
            // s, so a haul nobody cancels still ends. Both ways lead to the same failure.
            struct pollfd wake = {context.cancellation()->wakeDescriptor(), POLLIN, 0};
            ::poll(&wake, 1, 60000);
            setErrorMessage("probe: stalled until cancelled");
            return -1;
        }
        const std::int64_t count = schema.getInteger(m_record, "count");
        const std::uint64_t block = schema.getSize(m_record, "block");
        std::string header;
        if (schema.getFlag(m_record, "header")) {
            // Reads the raw entry, since null is how an origin that was not given shows; the
            // header then says "(none)".
            const std::string* origin = m_record.get("origin");
            header = "count=" + std::to_string(count) + " block=" + std::to_string(block) +
                     " label=" + schema.getText(m_record, "label") +
                     " mode=" + schema.getText(m_record, "mode") +
                     " origin=" + (origin ? *origin : "(none)") + "\n";
        }
        // The total includes the header, so progress ends exactly at it: count=3 and block=2048
        // with a 66-byte header give 2114, 4162 and 6210 of 6210. The cast is sound because the
        // schema keeps count from being negative.
        const std::uint64_t total = header.size() + static_cast<std::uint64_t>(count) * block;
        if (out.write(header.data(), header.size()) != 0) {
            setErrorMessage("probe: the channel failed");
            return -1;
        }
        const std::string data(block, 'x');
        std::uint64_t done = header.size();
        for (std::int64_t i = 0; i < count; ++i) {
            // Cancellation is looked at once per block, so a cancel takes effect before the next
            // block, not within a write.
            if (context.isCancelled() || out.write(data.data(), data.size()) != 0) {
                setErrorMessage("probe: the channel failed");
                return -1;
            }
            context.reportProgress(done += block, total);
        }
        return 0;
    }

protected:
    int onInit(boost::shared_ptr<XRWConnectionInfo>,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override {
        const XRWParameterRecord* record = recordOf(params);
        std::string error;
        // The null test must come first, as validate() takes the record by reference. The message
        // below makes the same distinction, because error is filled only when there was a record
        // to validate.
        if (record == nullptr || !sourceSchema().validate(*record, &error)) {
            setErrorMessage("probe source: %s", record ? error.c_str() : "no parameter record");
            return EINVAL;
        }
        m_record = *record;
        return 0;
    }

private:
    XRWParameterRecord m_record;
};

// Writes straight into the target path, without a temporary, so whatever arrived before a failure
// stays in the file.
class ProbeSink : public XRWStreamDeserializerLocal {
public:
    int receive(XRWChannelEndPrototype& in, XRWStreamContext&) override {
        char block[65536];
        for (;;) {
            unsigned long got = 0;
            if (in.blockedRead(block, sizeof block, &got) != 0) {
                setErrorMessage("probe: the channel failed");
                return -1;
            }
            // A successful read of zero bytes is the end of the stream, and the only way this loop
            // ends without an error.
            if (got == 0) {
                return 0;
            }
            // A short write counts as a failure too; the rest of the block is not retried.
            if (::write(m_fd, block, got) != static_cast<ssize_t>(got)) {
                setErrorMessage("probe: cannot write: %s", std::strerror(errno));
                return EIO;
            }
            m_bytes += got;
        }
    }
    // Stores the count as text under "bytes" in the caller's record, which is how it reaches the
    // haul's results.
    int complete(XRWStreamContext&) override {
        if (m_record) {
            m_record->set("bytes", std::to_string(m_bytes));
        }
        return 0;
    }

protected:
    // The descriptor is still -1 when onInit() failed before or at the open, and then there is
    // nothing to close.
    ~ProbeSink() override {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int onInit(boost::shared_ptr<XRWConnectionInfo>,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override {
        // Cast to a non-const record, unlike the source's, because complete() writes to it.
        m_record = dynamic_cast<XRWParameterRecord*>(params.get());
        std::string error;
        if (m_record == nullptr || !sinkSchema().validate(*m_record, &error)) {
            setErrorMessage("probe sink: %s", m_record ? error.c_str() : "no parameter record");
            return EINVAL;
        }
        const std::string path = sinkSchema().getText(*m_record, "path");
        // Creates or empties the file before any data arrives. The runner tests rely on this: the
        // file's appearance tells them that a stalled haul is under way.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            setErrorMessage("probe: cannot open '%s': %s", path.c_str(), std::strerror(errno));
            return errno;
        }
        return 0;
    }

private:
    // Not owned: it points into the parameters given to onInit(), which must outlive complete().
    XRWParameterRecord* m_record = nullptr;
    int m_fd = -1;
    std::uint64_t m_bytes = 0;
};

// Creates both endpoints directly, without going through the serializer and deserializer creators
// registered below.
class ProbeControl : public XRWStreamHaulControl {
protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRWHaulSerializerPrototype>(new ProbeSource());
    }
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(new ProbeSink());
    }
};

// The constructor of the one static object does the registering, so it happens while the library
// is being loaded. The schemas given here are the ones onInit() validates against, so what the
// runner describes and what the endpoints accept stay the same.
struct Registrations {
    XRWModuleRegistration module;
    Registrations() {
        module.addControl(XRWHaulKind::Backup, "probe", "moves probe blocks into a file",
                          XRWHaulCapabilities::stream(),
                          [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                              return boost::shared_ptr<XRWHaulControl>(new ProbeControl());
                          });
        module.addSerializer(XRWHaulKind::Backup, "probe", "sends probe blocks", sourceSchema(),
                             [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                 return boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                                     new ProbeSource());
                             });
        module.addDeserializer(XRWHaulKind::Backup, "probe", "writes what arrives into a file",
                               sinkSchema(), [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                                   return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
                                       new ProbeSink());
                               });
    }
} const registrations;

} // namespace
