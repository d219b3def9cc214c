// SPDX-License-Identifier: Apache-2.0
// The parameter record of a file-haul endpoint: the file it reads or writes, and what the
// haul reports back about it.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"

#include <cstdint>
#include <string>

namespace XRW {

// Given to the source endpoint as the source's record and to the sink endpoint as the
// destination's. The caller fills m_path and m_verify; the haul fills m_bytes and m_digest
// on the calling thread before start() returns, so a caller that keeps its own reference
// to the record reads them afterwards. One thread at a time.
class XRW_FILEHAUL_API XRWFileHaulParams : public XRWHaulSerializerBaseParams {
public:
    // The path that stands for standard input (source) or standard output (sink).
    static const char* const standardStreamPath;

    explicit XRWFileHaulParams(std::string path = std::string(), bool verify = false);
    ~XRWFileHaulParams() override;

    bool isStandardStream() const { return m_path == standardStreamPath; }

    // The file to read (source) or to write (sink); "-" for the standard stream.
    std::string m_path;
    // Compute the SHA-256 digest of the bytes read (source) or written (sink); the haul
    // fails when both sides computed one and the two differ.
    bool m_verify;

    // Bytes read from the source or written to the destination by the last haul.
    std::uint64_t m_bytes;
    // The lower-case hexadecimal SHA-256 digest when m_verify was set and the side's part of
    // the haul completed; empty otherwise.
    std::string m_digest;
};

} // namespace XRW
