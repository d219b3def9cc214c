// SPDX-License-Identifier: Apache-2.0
// The File haul control: copies a file, or standard input, to a file, or standard output,
// in-process.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "xrw/stream/XRWStreamHaulControl.h"

namespace XRW {

// A streaming haul (XRWStreamHaulControl does the transfer, cancellation and deadlines)
// that takes its endpoints from the kit's File Serializer and File Deserializer registries
// under m_endpointName. Only this module's file endpoints (or endpoints derived from them)
// are accepted; anything else fails with a clear error text. Both parameter records given to
// start() are XRWFileHaulParams.
//
// Only when both sides succeeded, the byte counts agree and, if both records ask for it,
// the SHA-256 digests of what was read and what was written agree, is the destination put
// in place; otherwise, cancelled or timed out included, it is left as it was. Afterwards
// each record's m_bytes holds the bytes its side moved and, when it asked for it and the
// haul succeeded, m_digest the digest.
//
// Held through shared_ptr; one haul at a time, run by one thread.
class XRW_FILEHAUL_API XRWFileHaulControl : public XRWStreamHaulControl {
public:
    // The creator name of this module's control and endpoints in the File registries.
    static const char* const m_endpointName;

    explicit XRWFileHaulControl(boost::intrusive_ptr<XRWAccessProviderPrototype> provider =
                                    boost::intrusive_ptr<XRWAccessProviderPrototype>());
    XRWFileHaulControl(const XRWFileHaulControl& other);
    XRWFileHaulControl& operator=(const XRWFileHaulControl& other);
    ~XRWFileHaulControl() override;

protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override;
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override;
};

} // namespace XRW
