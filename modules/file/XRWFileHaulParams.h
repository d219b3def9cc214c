// SPDX-License-Identifier: Apache-2.0
// The parameter record of a file-haul endpoint: the file it reads or writes, and what the
// haul reports back about it.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"

#include <cstdint>
#include <string>

namespace XRW {

// Given to the source endpoint as the source's record and to the sink endpoint as the
// destination's. The caller fills m_path and m_verify; the haul fills m_bytes and m_digest
// on the calling thread before start() returns, so a caller that keeps its own reference
// to the record reads them afterwards. One thread at a time.
//
// The endpoints take a string-keyed XRWParameterRecord as well (what a generic host such as
// xrw-haul run or an agent builds), with the keys of sourceSchema() and destinationSchema();
// they build this typed record from it (forEndpoint) and write their results back into it
// as text: "bytes" (decimal), "digest" (when there is one) and, for the destination,
// "verified" ("yes" or "no").
class XRW_FILEHAUL_API XRWFileHaulParams : public XRWHaulSerializerBaseParams {
public:
    // The path that stands for standard input (source) or standard output (sink).
    static const char* const standardStreamPath;

    explicit XRWFileHaulParams(std::string path = std::string(), bool verify = false);
    ~XRWFileHaulParams() override;

    bool isStandardStream() const { return m_path == standardStreamPath; }

    // The declared keys of the source's string-keyed record (path, verify) and of the
    // destination's (path, verify, preserve, in-place, sparse-zeros, no-sync); each call
    // builds a fresh copy.
    static XRWParameterSchema sourceSchema();
    static XRWParameterSchema destinationSchema();

    // The typed record an endpoint works with, given the record handed to its init():
    // `params` itself when it is an XRWFileHaulParams; when it is an XRWParameterRecord, a
    // typed record built from it after it was checked against the side's schema (defaults
    // filled in), with the string record in *strings for the results. Null, with the reason
    // in *error, for any other record or a string record the schema refuses.
    static boost::shared_ptr<XRWFileHaulParams>
    forEndpoint(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params, bool destination,
                boost::shared_ptr<XRWParameterRecord>* strings, std::string* error);

    // Writes m_bytes, m_digest (when not empty) and, for a destination, m_verified into
    // `strings` under "bytes", "digest" and "verified".
    void writeResults(XRWParameterRecord& strings, bool destination) const;

    // The file to read (source) or to write (sink); "-" for the standard stream.
    std::string m_path;
    // Compute the SHA-256 digest of the bytes read (source) or written (sink); the haul
    // fails when both sides computed one and the two differ.
    bool m_verify;

    // How the destination is written (the sink's record only; see XRWReplacementFile):
    // m_preserve gives it the source's mode, ownership, timestamps and extended attributes
    // instead of the replaced file's (cp -p); m_inPlace writes an existing regular file where
    // it is, keeping its inode and hard links, without atomicity; m_sparseZeros turns runs of
    // zeros that cover whole blocks into holes (besides the source's own holes, always kept);
    // m_noSync leaves out the fsync of the file and its directory (gives up durability).
    bool m_preserve = false;
    bool m_inPlace = false;
    bool m_sparseZeros = false;
    bool m_noSync = false;
    // Lets the sink copy the data from the source's descriptor in the kernel when both are
    // regular files of this process (copy_file_range, extent by extent, which may share blocks
    // as cp's --reflink=auto does); false moves every byte through the haul's stream. The
    // sink's record only.
    bool m_kernelCopy = true;

    // Bytes read from the source or written to the destination by the last haul (holes
    // count: the file's size).
    std::uint64_t m_bytes;
    // The lower-case hexadecimal SHA-256 digest when m_verify was set and the side's part of
    // the haul completed; empty otherwise. The destination's is taken from what it holds,
    // read back: a destination that cannot be read back (standard output, a device, a FIFO)
    // has none, and m_verified stays false.
    std::string m_digest;
    // Sink's record: true when the destination was read back and matched the source's digest.
    bool m_verified = false;
};

} // namespace XRW
