// SPDX-License-Identifier: Apache-2.0
// A test module that counts items, not bytes: the Backup haul "rows" sends `count` lines and
// its sink writes them to `path`, both counting rows; it declares "rows" as its unit.
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWParameterSpec.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

// Registers, on loading, a stream haul made of a RowSource that generates numbered JSON lines and
// a RowSink that counts and stores them. Each side takes its parameters in open(), data moves
// through send() and receive(), and the sink's file is committed only in complete(). Neither side
// reports bytes: progress and results are in rows, which is what the declared unit refers to.
XRW_MODULE("rows", "1.0.0", "Apache-2.0", "Test module: moves rows and counts them");

namespace {

using namespace XRW;

class RowSource : public XRWHaulSource {
public:
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext&) override {
        // The schema's lower bound of 0 is what makes this cast to unsigned sound.
        m_count = static_cast<std::uint64_t>(parameters.integer("count"));
        return XRWStatus();
    }
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        for (std::uint64_t row = 0; row < m_count; ++row) {
            std::string line = "{\"row\":" + std::to_string(row) + "}\n";
            if (out.write(&line[0], line.size()) != 0) {
                return XRWStatus::failure(-1, "rows: the data channel failed");
            }
            // Counts rows, not bytes: with count=7 the last call reports 7 of 7, although 70 bytes
            // were written.
            context.reportProgress(row + 1, m_count);
        }
        return XRWStatus();
    }

private:
    std::uint64_t m_count = 0;
};

// Keeps the output in m_file until complete() commits it; close() discards it.
class RowSink : public XRWHaulSink {
public:
    XRWStatus open(const XRWParameters& parameters, XRWStreamContext&) override {
        return XRWStatus::fromErrorText(m_file.open(parameters.text("path")));
    }
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext&) override {
        char block[4096];
        unsigned long got = 0;
        do {
            if (in.blockedRead(block, sizeof block, &got) != 0) {
                return XRWStatus::failure(-1, "rows: the data channel failed");
            }
            for (unsigned long i = 0; i < got; ++i) {
                // Counting newlines keeps the number right however the stream is cut: a row split
                // over two reads is counted once, in the read that brings its newline.
                m_rows += block[i] == '\n' ? 1 : 0;
            }
            // The last read returns zero bytes and ends the loop, so there is nothing to write for
            // it.
            if (got != 0 && m_file.write(block, got) != 0) {
                return XRWStatus::fromErrorText(EIO);
            }
        } while (got != 0);
        return XRWStatus();
    }
    XRWStatus complete(XRWStreamContext&) override {
        return XRWStatus::fromErrorText(m_file.commit());
    }
    // The count goes out under "items"; the word "rows" comes from the capabilities given at
    // registration.
    void results(XRWHaulResults& results) const override { results.setCount("items", m_rows); }
    void close() override { m_file.discard(); }

private:
    XRWReplacementFile m_file;
    std::uint64_t m_rows = 0;
};

// A count of 0 is valid: the source sends nothing and the sink stores an empty file.
XRWParameterSchema sourceSchema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::integer("count", "rows to send").between(0, 100000).require());
    return schema;
}

XRWParameterSchema sinkSchema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the file the rows go to").require());
    return schema;
}

// This static object runs the lambda while the library is being loaded. The two factories make a
// new source and a new sink at each call, so no count carries over from another haul.
const XRWStreamModuleRegistration registrations([](XRWStreamModuleRegistration& module) {
    module.addStreamHaul(
        XRWHaulKind::Backup, "rows", "moves rows as JSON lines", sourceSchema(), sinkSchema(),
        [] { return std::make_unique<RowSource>(); }, [] { return std::make_unique<RowSink>(); },
        XRWHaulCapabilities::stream().counting("rows"));
});

} // namespace
