// SPDX-License-Identifier: Apache-2.0
// The File haul control: copies a file, or standard input, to a file, or standard output,
// in-process.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "xrw/haul/XRWHaulControl.h"

namespace XRW {

class XRWFileSerializerLocal;
class XRWFileDeserializerLocal;

// Takes its endpoints from the kit's File Serializer and File Deserializer registries under
// m_endpointName, so it works with the file endpoints of this module (or endpoints derived
// from them) and fails with a clear error text otherwise. Both parameter records given to
// start() are XRWFileHaulParams.
//
// process() joins the two connectors with a local channel and moves the data: a second
// thread runs the source side (reads the source and writes it through an
// XRWBufferedChannelEnd into the channel's source end, flushes, and closes that end so that
// the sink sees the end of stream), while the calling thread runs the sink side (reads the
// sink end and writes the destination), reporting progress through the control's progress
// handler. When the sink fails it closes its end, so a source blocked in a write fails
// instead of waiting for ever; the second thread is joined on every path, exceptions
// included. Only when both sides succeeded, the byte counts agree and, if both records ask
// for it, the SHA-256 digests of what was read and what was written agree, is the
// destination put in place; otherwise it is left as it was.
//
// process() returns 0, or non-zero with the reason in the agent's error text of the calling
// thread: an errno value for a failed file operation, -1 for a failure of the data channel,
// a short transfer or differing digests. A failure of the source or the destination is
// reported before the channel failure it causes on the other side. Afterwards each record's
// m_bytes holds the bytes its side moved and, when it asked for it, m_digest the digest.
//
// Held through shared_ptr; one haul at a time, run by one thread.
class XRW_FILEHAUL_API XRWFileHaulControl : public XRWHaulControl {
public:
    // The creator name of this module's control and endpoints in the File registries.
    static const char* const m_endpointName;

    explicit XRWFileHaulControl(intrusive_ptr<XRWAccessProviderPrototype> provider =
                                    intrusive_ptr<XRWAccessProviderPrototype>());
    XRWFileHaulControl(const XRWFileHaulControl& other);
    XRWFileHaulControl& operator=(const XRWFileHaulControl& other);
    ~XRWFileHaulControl() override;

protected:
    int process() override;
    intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override;
    intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override;
    XRWHaulControl* getThis() override;
};

} // namespace XRW
