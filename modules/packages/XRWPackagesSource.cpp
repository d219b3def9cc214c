// SPDX-License-Identifier: Apache-2.0
// Reading a system's package state and sending it as a manifest.
#include "modules/packages/XRWPackagesSource.h"

#include "modules/packages/XRWPackageSystem.h"
#include "xrw/module/XRWParameterSpec.h"

#include <algorithm>

namespace XRW {

// Reads a system's whole package state into one JSON text when opened, then streams that text out
// in pieces. open() has to succeed first: it fills the document that send() writes and the package
// count that results() reports. Nothing is read from the system while sending, so the size of the
// document is known before its first byte goes out.
XRWParameterSchema XRWPackagesSource::schema() {
    XRWParameterSchema schema;
    schema.add(
        XRWParameterSpec::path("root", "the root directory of the system to read").byDefault("/"));
    schema.add(XRWParameterSpec::flag("debconf", "also carry debconf's answers").byDefault("no"));
    return schema;
}

XRWStatus XRWPackagesSource::open(const XRWParameters& parameters, XRWStreamContext& context) {
    context.setPhase("reading");
    std::string root;
    XRWStatus status = XRWPackageSystem::absoluteRoot(parameters.text("root"), &root);
    if (!status.ok()) {
        return status;
    }
    XRWPackageManifest state;
    const XRWPackageSystem system(root);
    status = system.read(parameters.flag("debconf"), context.cancellation().get(), &state);
    if (!status.ok()) {
        // A cancel can be what made the read fail, so it is reported ahead of the read's own
        // error.
        return context.isCancelled() ? context.cancellationStatus() : status;
    }
    m_packages = state.m_packages.size();
    m_document = state.toJson();
    return XRWStatus();
}

XRWStatus XRWPackagesSource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    std::size_t done = 0;
    while (done < m_document.size()) {
        // Small pieces let a cancel take effect between writes: 150000 bytes go out as 65536,
        // 65536 and 18928.
        const std::size_t chunk = std::min<std::size_t>(m_document.size() - done, 65536);
        if (context.isCancelled() || out.write(m_document.data() + done, chunk) != 0) {
            return XRWStatus::failure(-1, "apt: the data channel failed");
        }
        done += chunk;
        context.reportProgress(done, m_document.size());
    }
    return XRWStatus();
}

void XRWPackagesSource::results(XRWHaulResults& results) const {
    results.setCount("packages", m_packages);
}

} // namespace XRW
