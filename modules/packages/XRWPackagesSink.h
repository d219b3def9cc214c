// SPDX-License-Identifier: Apache-2.0
// The package migration's sink: a manifest planned against a target system, and applied.
#pragma once

#include "modules/packages/XRWPackageManifest.h"
#include "modules/packages/XRWPackagePlan.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/stream/XRWHaulSink.h"

#include <string>

namespace XRW {

// receive() takes the manifest (at most XRWPackageManifest::m_maximumSize bytes) and checks
// it as hostile input; complete() plans it against `root` and, with mode=apply, applies the
// plan there with apt and dpkg in a chroot inside a private mount namespace. Results: the
// counts of the plan (mode=plan) or of what was changed (mode=apply, also after a failure
// part-way), and "plan", the steps as a JSON array.
//
// Apply's transactions (apt-get install and remove, dpkg --configure) are never cut off: a
// cancel or a deadline takes effect after the one running, and they outlive this process when
// it is killed, so dpkg's database is never left half-changed. apt and dpkg take their own
// locks; an apply that finds them held waits up to lock-timeout seconds, then fails saying so.
class XRWPackagesSink : public XRWHaulSink {
public:
    static XRWParameterSchema schema();

    XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context) override;
    XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    XRWStatus complete(XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;
    void close() override;

private:
    XRWStatus plan(XRWStreamContext& context);
    XRWStatus apply(XRWStreamContext& context);
    // The steps of apply(): the target made ready (locks, an interrupted run finished,
    // sources, architectures, apt's lists, debconf), and the marks and holds set at the end.
    struct ApplySteps;
    XRWStatus prepareTarget(const ApplySteps& steps);
    XRWStatus setMarks(const ApplySteps& steps);
    XRWStatus writeSources(const std::string& root);
    XRWStatus waitForDpkgLock(XRWStreamContext& context);

    std::string m_root;
    bool m_apply = false;
    bool m_sources = false;
    bool m_debconf = false;
    XRWPackagePlan::Options m_options;
    std::int64_t m_lockTimeout = 60;
    std::string m_received;
    XRWPackageManifest m_manifest;
    XRWPackageManifest m_before;
    XRWPackagePlan m_plan;
    XRWPackagePlan m_changed;
    bool m_planned = false;
    bool m_applied = false;
    std::string m_overlay;
};

} // namespace XRW
