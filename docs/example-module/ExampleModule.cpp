// SPDX-License-Identifier: Apache-2.0
// A complete stream module: a Backup haul named "example" that copies one file to another,
// putting the copy in place only when every byte arrived.
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWParameterSpec.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

XRW_MODULE("example", "1.0.0", "Apache-2.0", "Copies one file to another, as an example");

namespace {

using namespace XRW;

XRWParameterSchema pathSchema(const char* description) {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", description).require());
    return schema;
}

// Reads the file named by "path".
class ExampleSource : public XRWHaulSource {
public:
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext&) override {
        const std::string path = parameters.text("path");
        m_file = std::fopen(path.c_str(), "rb");
        return m_file ? XRWStatus() : XRWStatus::fromErrno(errno, "cannot open '" + path + "'");
    }

    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        char block[65536];
        std::size_t got;
        while ((got = std::fread(block, 1, sizeof block, m_file)) > 0) {
            if (context.isCancelled() || out.write(block, got) != 0) {
                return XRWStatus::failure(-1, "example: the data channel failed");
            }
            m_bytes += got;
            context.reportProgress(m_bytes, 0);
        }
        return std::ferror(m_file) ? XRWStatus::failure(EIO, "example: cannot read the source")
                                   : XRWStatus();
    }

    void close() override {
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

private:
    std::FILE* m_file = nullptr;
    std::uint64_t m_bytes = 0;
};

// Writes "path" through a temporary beside it, renamed over it by complete().
class ExampleSink : public XRWHaulSink {
public:
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override {
        XRWReplacementFile::Options options;
        options.m_cancellation = context.cancellation().get(); // a FIFO's wait ends on cancel
        return XRWStatus::fromErrorText(m_file.open(parameters.text("path"), options));
    }

    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext&) override {
        char block[65536];
        unsigned long got = 0;
        do {
            if (in.blockedRead(block, sizeof block, &got) != 0) {
                return XRWStatus::failure(-1, "example: the data channel failed");
            }
            if (got != 0 && m_file.write(block, got) != 0) {
                return XRWStatus::fromErrorText(EIO);
            }
            m_bytes += got;
        } while (got != 0);
        return XRWStatus();
    }

    XRWStatus complete(XRWStreamContext&) override {
        return XRWStatus::fromErrorText(m_file.commit()); // fsync, rename, fsync the directory
    }

    void results(XRWHaulResults& results) const override { results.setCount("bytes", m_bytes); }

    void close() override { m_file.discard(); } // nothing if complete() committed

private:
    XRWReplacementFile m_file;
    std::uint64_t m_bytes = 0;
};

// Registered while the module is loaded, taken out when it is unloaded.
const XRWStreamModuleRegistration registrations([](XRWStreamModuleRegistration& module) {
    module.addStreamHaul(
        XRWHaulKind::Backup, "example", "copies one file to another",
        pathSchema("the file to read"), pathSchema("the file to write"),
        [] { return std::make_unique<ExampleSource>(); },
        [] { return std::make_unique<ExampleSink>(); });
});

} // namespace
