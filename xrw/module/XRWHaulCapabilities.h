// SPDX-License-Identifier: Apache-2.0
// What a haul declares it does, so a host asks instead of guessing from the control's class.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>
#include <utility>

namespace XRW {

// Declared once per haul at registration (XRWStreamModuleRegistration::addStreamHaul fills
// it for every stream haul) and kept in the catalog entry of the haul's control, where a host
// such as the runner reads it before it runs the haul:
//
//   deadlines      the haul ends, with its destination left as it was, when the request's
//                  timeout(...) passes or cancel() is called, also while a side opens
//   verification   the sink compares what it wrote with what the source read when its
//                  record asks for it ("verify")
//   progress       the haul reports progress; progressUnit names what it counts
//   progressUnit   "bytes" (the default) or the plural name of the items counted ("rows",
//                  "entries"); a host shows the figures with that name, and sizes only for
//                  bytes
//
// A control registered without a declaration (XRWModuleRegistration::addControl) gets the
// default: nothing promised.
struct XRW_KIT_API XRWHaulCapabilities {
    bool deadlines = false;
    bool verification = false;
    bool progress = false;
    std::string progressUnit = "bytes";

    bool countsBytes() const { return progressUnit == "bytes"; }

    // What every stream haul of the kit promises: deadlines, progress in bytes.
    static XRWHaulCapabilities stream() {
        XRWHaulCapabilities capabilities;
        capabilities.deadlines = true;
        capabilities.progress = true;
        return capabilities;
    }
    // The same with verification declared.
    XRWHaulCapabilities withVerification() const {
        XRWHaulCapabilities copy = *this;
        copy.verification = true;
        return copy;
    }
    // The same counting `unit` ("rows") instead of bytes.
    XRWHaulCapabilities counting(std::string unit) const {
        XRWHaulCapabilities copy = *this;
        copy.progressUnit = std::move(unit);
        return copy;
    }
};

} // namespace XRW
