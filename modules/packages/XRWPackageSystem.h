// SPDX-License-Identifier: Apache-2.0
// A Debian system under a root directory, reached only through dpkg and apt themselves.
#pragma once

#include "modules/packages/XRWChildProcess.h"
#include "modules/packages/XRWPackageManifest.h"
#include "modules/packages/XRWPackagesExport.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace XRW {

// Reads the package state of the system at `root` (a directory; "/" is this host) without
// writing to it: dpkg-query and dpkg with --admindir, apt-mark and apt-config with Dir set to
// the root (and apt's caches off, so nothing is written), source files and the keyrings they
// name opened inside the root (a link cannot lead out of it), and, when asked, debconf's
// answers through debconf-get-selections over the root's databases, read-only.
//
// Every child runs through XRWChildProcess and ends when `cancellation` fires. One object per
// root; not shared between threads.
class XRW_PACKAGES_API XRWPackageSystem {
public:
    explicit XRWPackageSystem(std::string root);

    const std::string& root() const { return m_root; }

    // `given` as an absolute path with its links resolved (a chroot and apt's Dir need one),
    // checked to be a directory.
    static XRWStatus absoluteRoot(const std::string& given, std::string* root);

    // The installed packages ("installed" or awaiting triggers), architectures, marks and
    // holds, the apt sources and their keyrings, and debconf's answers with `debconf`.
    XRWStatus read(bool debconf, const XRWCancellation* cancellation,
                   XRWPackageManifest* state) const;

    // For each name asked ("name", or "name:architecture" for another architecture than the
    // native one), the versions apt can install, under the plain name: "architecture version",
    // from `apt-cache madison` run in `root` (or an overlay over it) with its own indexes.
    // Names must have passed XRWPackageSyntax::isPackageName.
    static XRWStatus offered(const XRWChildProcess::Options& chroot,
                             const std::set<std::string>& names,
                             const XRWCancellation* cancellation,
                             std::map<std::string, std::set<std::string>>* versions);

    // Debian's order of versions (as dpkg --compare-versions): <0, 0, >0.
    static int compareVersions(const std::string& a, const std::string& b);

    // The path of `relative` inside `root`, links resolved as if `root` were "/", without
    // leading '/': what a file's real place in the root is ("usr/share/keyrings" for
    // "share/keyrings" under a merged /usr); empty, with errno set, when it cannot be reached.
    static std::string resolvedInRoot(const std::string& root, const std::string& relative);

    // A descriptor of `relative` opened inside `root` (links and ".." cannot leave it), or -1
    // with errno set.
    static int openInRoot(const std::string& root, const std::string& relative, int flags,
                          unsigned mode = 0);

private:
    XRWStatus readPackages(const XRWCancellation* cancellation, XRWPackageManifest* state) const;
    XRWStatus readSources(const XRWCancellation* cancellation, XRWPackageManifest* state) const;
    XRWStatus readDebconf(const XRWCancellation* cancellation, XRWPackageManifest* state) const;
    std::vector<std::string> aptOptions() const;

    std::string m_root;
};

} // namespace XRW
