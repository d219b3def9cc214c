// SPDX-License-Identifier: Apache-2.0
// What a package migration would change on its target: the steps from one state to another.
#pragma once

#include "modules/packages/XRWPackageManifest.h"
#include "modules/packages/XRWPackagesExport.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace XRW {

// Made by make() from the manifest, the target's state and the versions the target's
// archives offer (XRWPackageSystem::offered); plain value type.
//
// A package of the manifest that the target lacks is installed (at its version with
// m_exactVersions, else at apt's candidate); one the target has at another version is
// upgraded or downgraded with m_exactVersions and left as it is otherwise. A package or
// version no archive offers is "unavailable" and left out of every other step. Marks and
// holds are set as the manifest has them; packages the manifest lacks are removed only with
// m_removeExtra, never one that is essential to the target (apt refuses those).
struct XRW_PACKAGES_API XRWPackagePlan {
    enum class Action {
        Install,
        Upgrade,
        Downgrade,
        Remove,
        Hold,
        Unhold,
        MarkAuto,
        MarkManual,
        Unavailable
    };
    struct Step {
        Action m_action;
        std::string m_package; // name:architecture
        std::string m_version; // the version to install, or the target's for the rest
        std::string m_from;    // the target's version for an upgrade or downgrade
    };
    struct Options {
        bool m_exactVersions = true;
        bool m_removeExtra = false;
    };

    std::vector<Step> m_steps;

    static XRWPackagePlan make(const XRWPackageManifest& manifest, const XRWPackageManifest& target,
                               const std::map<std::string, std::set<std::string>>& offered,
                               const Options& options);

    std::uint64_t count(Action action) const;
    std::vector<const Step*> steps(Action action) const;
    // One JSON array of {"action", "package", "version"[, "from"]}, in step order.
    std::string toJson() const;
    static const char* name(Action action);
};

} // namespace XRW
