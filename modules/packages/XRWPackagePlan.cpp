// SPDX-License-Identifier: Apache-2.0
// The steps from a target's package state to a manifest's.
#include "modules/packages/XRWPackagePlan.h"

#include "modules/packages/XRWPackageSystem.h"

#include <nlohmann/json.hpp>

namespace XRW {

namespace {

// Whether `offered` (pairs "architecture version" for the name) has `version` for `package`;
// an empty version asks for any.
bool isOffered(const std::map<std::string, std::set<std::string>>& offered,
               const XRWPackageManifest::Package& package, const std::string& version) {
    // Offers are filed under the bare name, so the architecture has to be matched inside each
    // pair.
    const auto found = offered.find(package.m_name);
    if (found == offered.end()) {
        return false;
    }
    for (const std::string& pair : found->second) {
        // For "amd64 1.2-3" the space at 5 gives the architecture "amd64" and the version "1.2-3".
        // XRWPackageSystem::offered writes the pairs in this form.
        const std::size_t space = pair.find(' ');
        const std::string architecture = pair.substr(0, space);
        const std::string offeredVersion = pair.substr(space + 1);
        // "all" packages are listed in every architecture's index.
        const bool sameArchitecture =
            package.m_architecture == "all" || architecture == package.m_architecture;
        if (sameArchitecture && (version.empty() || offeredVersion == version)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Walks the manifest once and compares each package with the target's entry of the same key.
// Installs and version changes go straight into the plan, while marks and holds are collected
// apart and appended at the end. Nothing is run here.
XRWPackagePlan XRWPackagePlan::make(const XRWPackageManifest& manifest,
                                    const XRWPackageManifest& target,
                                    const std::map<std::string, std::set<std::string>>& offered,
                                    const Options& options) {
    // The map points into target.m_packages, so `target` must stay unchanged while the plan is
    // made.
    std::map<std::string, const XRWPackageManifest::Package*> present;
    for (const XRWPackageManifest::Package& package : target.m_packages) {
        present[package.key()] = &package;
    }
    XRWPackagePlan plan;
    std::vector<Step> marks, holds;
    std::set<std::string> wanted;
    for (const XRWPackageManifest::Package& package : manifest.m_packages) {
        // The key is noted before any `continue`, so a package that turns out unavailable still
        // counts as wanted and is not removed as an extra.
        wanted.insert(package.key());
        const auto found = present.find(package.key());
        const XRWPackageManifest::Package* have = found == present.end() ? nullptr : found->second;
        if (!have) {
            // Without exact versions the step's version is empty and any offered version will do;
            // the plan then leaves the choice to apt.
            const std::string version = options.m_exactVersions ? package.m_version : "";
            if (!isOffered(offered, package, version)) {
                plan.m_steps.push_back({Action::Unavailable, package.key(), package.m_version, ""});
                continue;
            }
            plan.m_steps.push_back({Action::Install, package.key(), version, ""});
        } else if (options.m_exactVersions && have->m_version != package.m_version) {
            // A package whose wanted version is not offered stays at its present version, and the
            // `continue` also skips its mark and hold.
            if (!isOffered(offered, package, package.m_version)) {
                plan.m_steps.push_back({Action::Unavailable, package.key(), package.m_version, ""});
                continue;
            }
            const bool newer =
                XRWPackageSystem::compareVersions(package.m_version, have->m_version) > 0;
            plan.m_steps.push_back({newer ? Action::Upgrade : Action::Downgrade, package.key(),
                                    package.m_version, have->m_version});
        }
        // Mark and hold steps report the version the target has now, even when the same plan
        // upgrades the package, and the manifest's version for a package it lacks.
        const std::string version = have ? have->m_version : package.m_version;
        if (have && have->m_manual != package.m_manual) {
            marks.push_back({package.m_manual ? Action::MarkManual : Action::MarkAuto,
                             package.key(), version, ""});
        }
        // A hold is also planned for a package that this plan installs, as it has no earlier state
        // to compare with.
        if (package.m_hold && !(have && have->m_hold)) {
            holds.push_back({Action::Hold, package.key(), version, ""});
        } else if (!package.m_hold && have && have->m_hold) {
            holds.push_back({Action::Unhold, package.key(), version, ""});
        }
    }
    if (options.m_removeExtra) {
        for (const XRWPackageManifest::Package& package : target.m_packages) {
            if (wanted.count(package.key()) == 0) {
                plan.m_steps.push_back({Action::Remove, package.key(), package.m_version, ""});
            }
        }
    }
    // Holds come last because a held package resists being changed by apt, and one that is newly
    // installed must exist before it can be held.
    plan.m_steps.insert(plan.m_steps.end(), marks.begin(), marks.end());
    plan.m_steps.insert(plan.m_steps.end(), holds.begin(), holds.end());
    return plan;
}

std::uint64_t XRWPackagePlan::count(Action action) const {
    return steps(action).size();
}

// The pointers refer into m_steps, in step order, and are invalid once that vector is changed or
// the plan is gone.
std::vector<const XRWPackagePlan::Step*> XRWPackagePlan::steps(Action action) const {
    std::vector<const Step*> found;
    for (const Step& step : m_steps) {
        if (step.m_action == action) {
            found.push_back(&step);
        }
    }
    return found;
}

const char* XRWPackagePlan::name(Action action) {
    // With no default case, compilers can warn when a new Action has no name here.
    switch (action) {
    case Action::Install:
        return "install";
    case Action::Upgrade:
        return "upgrade";
    case Action::Downgrade:
        return "downgrade";
    case Action::Remove:
        return "remove";
    case Action::Hold:
        return "hold";
    case Action::Unhold:
        return "unhold";
    case Action::MarkAuto:
        return "mark-auto";
    case Action::MarkManual:
        return "mark-manual";
    case Action::Unavailable:
        return "unavailable";
    }
    return "?";
}

std::string XRWPackagePlan::toJson() const {
    nlohmann::json steps = nlohmann::json::array();
    for (const Step& step : m_steps) {
        nlohmann::json entry = {{"action", name(step.m_action)},
                                {"package", step.m_package},
                                {"version", step.m_version}};
        // make() fills m_from only for upgrades and downgrades, so other entries carry no "from".
        if (!step.m_from.empty()) {
            entry["from"] = step.m_from;
        }
        steps.push_back(entry);
    }
    return steps.dump();
}

} // namespace XRW
