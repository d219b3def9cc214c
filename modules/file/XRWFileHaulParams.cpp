// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileHaulParams.h"

#include "xrw/module/XRWParameterSpec.h"

#include <boost/make_shared.hpp>

#include <utility>

namespace XRW {

// Turns the parameters given to an endpoint into a typed record and carries the results back. The
// sink calls forEndpoint() when it is initialised: a typed record passes straight through, while a
// string-keyed one is checked against the schema of its side and converted. writeResults() later
// puts the outcome into that string record. The keys in the schemas and in forEndpoint() have to
// match.
const char* const XRWFileHaulParams::standardStreamPath = "-";

XRWFileHaulParams::XRWFileHaulParams(std::string path, bool verify)
    : m_path(std::move(path))
    , m_verify(verify)
    , m_bytes(0) {}

XRWFileHaulParams::~XRWFileHaulParams() = default;

// This verify and the destination's are separate flags; the sink compares digests only when both
// are set.
XRWParameterSchema XRWFileHaulParams::sourceSchema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("path", "the file to read ('-': standard input)").require())
        .add(XRWParameterSpec::flag("verify", "take the SHA-256 digest of the bytes read, for the "
                                              "destination to compare with")
                 .byDefault("no"));
    return schema;
}

XRWParameterSchema XRWFileHaulParams::destinationSchema() {
    XRWParameterSchema schema;
    schema
        .add(XRWParameterSpec::path("path", "the file to write ('-': standard output); it is "
                                            "replaced only when the whole haul succeeded")
                 .require())
        .add(XRWParameterSpec::flag("verify", "read the file back and compare its SHA-256 "
                                              "digest with the source's before putting it in "
                                              "place")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("preserve", "give the file the source's mode, ownership, "
                                                "timestamps and extended attributes (cp -p)")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("in-place", "write an existing regular file where it is, "
                                                "keeping its inode and hard links; not atomic")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("sparse-zeros", "turn runs of zero blocks into holes")
                 .byDefault("no"))
        .add(XRWParameterSpec::flag("no-sync", "leave out the fsync of the file and its "
                                               "directory (not durable across a crash)")
                 .byDefault("no"));
    return schema;
}

// A typed record is returned as the caller's own object, so results stored in its fields reach the
// caller directly and strings stays null. A string record yields a new typed object, and strings
// then shares the caller's record. On failure the result and strings are null and error holds the
// reason.
boost::shared_ptr<XRWFileHaulParams>
XRWFileHaulParams::forEndpoint(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params,
                               bool destination, boost::shared_ptr<XRWParameterRecord>* strings,
                               std::string* error) {
    // Cleared first, so that initialising again cannot leave results going to an earlier haul's
    // record.
    strings->reset();
    if (boost::shared_ptr<XRWFileHaulParams> typed =
            boost::dynamic_pointer_cast<XRWFileHaulParams>(params)) {
        return typed;
    }
    boost::shared_ptr<XRWParameterRecord> record =
        boost::dynamic_pointer_cast<XRWParameterRecord>(params);
    const char* side = destination ? "destination" : "source";
    if (!record) {
        *error = std::string("the File ") + side + " needs a file-haul parameter record";
        return boost::shared_ptr<XRWFileHaulParams>();
    }
    const XRWParameterSchema schema = destination ? destinationSchema() : sourceSchema();
    std::string problem;
    if (!schema.validate(*record, &problem)) {
        *error = std::string("the File ") + side + ": " + problem;
        return boost::shared_ptr<XRWFileHaulParams>();
    }
    // Validation comes first because path has no default to fall back on. A destination record
    // with only path set gets false for all five flags.
    const XRWParameterRecord values = schema.withDefaults(*record);
    boost::shared_ptr<XRWFileHaulParams> typed = boost::make_shared<XRWFileHaulParams>(
        schema.getText(values, "path"), schema.getFlag(values, "verify"));
    if (destination) {
        typed->m_preserve = schema.getFlag(values, "preserve");
        typed->m_inPlace = schema.getFlag(values, "in-place");
        typed->m_sparseZeros = schema.getFlag(values, "sparse-zeros");
        typed->m_noSync = schema.getFlag(values, "no-sync");
    }
    *strings = record;
    return typed;
}

void XRWFileHaulParams::writeResults(XRWParameterRecord& strings, bool destination) const {
    strings.set("bytes", std::to_string(m_bytes));
    if (!m_digest.empty()) {
        strings.set("digest", m_digest);
    } else {
        // A reused record may still hold an earlier haul's digest, which would otherwise pass for
        // this one's.
        strings.erase("digest");
    }
    if (destination) {
        // A digest can stand beside "no": when only the destination asks to verify, it has a
        // digest but nothing to compare it with.
        strings.set("verified", m_verified ? "yes" : "no");
    }
}

} // namespace XRW
