// SPDX-License-Identifier: Apache-2.0
// The package migration's source: a system's package state read and sent as a manifest.
#pragma once

#include "modules/packages/XRWPackageManifest.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/stream/XRWHaulSource.h"

#include <string>

namespace XRW {

// Reads the state of `root` (default "/") in open(), never writing to it, and sends it as
// one JSON manifest (XRWPackageManifest); "debconf=yes" adds debconf's answers. One run.
class XRWPackagesSource : public XRWHaulSource {
public:
    static XRWParameterSchema schema();

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    std::uint64_t expectedSize() const override { return m_document.size(); }
    XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;

private:
    std::string m_document;
    std::uint64_t m_packages = 0;
};

} // namespace XRW
