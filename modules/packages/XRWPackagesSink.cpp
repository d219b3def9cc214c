// SPDX-License-Identifier: Apache-2.0
// Planning a manifest against a target system, and applying it with apt and dpkg there.
#include "modules/packages/XRWPackagesSink.h"

#include "modules/packages/XRWChildProcess.h"
#include "modules/packages/XRWPackageSystem.h"
#include "xrw/module/XRWParameterSpec.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace XRW {

namespace {

using Action = XRWPackagePlan::Action;

// Takes a package manifest from the data channel, works out the steps that bring the system at
// m_root to it and, in apply mode, carries them out. open() stores the settings, receive() gathers
// the bytes, and complete() parses them and calls plan() before any apply(). plan() leaves
// m_before and m_plan behind, and apply() needs both. Planning refreshes apt's indexes in an
// overlay over the target, while applying changes the target itself through ApplySteps. A status
// is passed from step to step, so a failure keeps the later changes from starting.
const char* const aptGet = "/usr/bin/apt-get";

// Picks the plan's steps with one of `actions`, in plan order, as words for a command line. A
// package "curl" with version "7.88-1" gives "curl=7.88-1" with `withVersion` and "curl" without
// it; a step that has no version gives the plain name either way.
std::vector<std::string> keys(const XRWPackagePlan& plan, std::initializer_list<Action> actions,
                              bool withVersion) {
    std::vector<std::string> out;
    for (const XRWPackagePlan::Step& step : plan.m_steps) {
        for (const Action action : actions) {
            if (step.m_action == action) {
                out.push_back(withVersion && !step.m_version.empty()
                                  ? step.m_package + "=" + step.m_version
                                  : step.m_package);
            }
        }
    }
    return out;
}

// Writes `content` to `relative` under `root` (inside it; a link cannot lead out) with
// `mode`, through a temporary renamed over it; parents are made as needed.
XRWStatus writeInRoot(const std::string& root, const std::string& relative,
                      const std::string& content, unsigned mode) {
    // "etc/apt/sources.list" splits into parent "etc/apt" and name "sources.list". A path without
    // a slash has an empty parent and is written directly in the root.
    const std::size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
    const std::string name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string made;
    for (const std::string& part : [&] {
             std::vector<std::string> parts;
             std::size_t start = 0;
             while (start < parent.size()) {
                 // After the last part find() gives npos, which min() turns into the length, so
                 // start moves past the end and the loop stops. An empty parent yields no parts.
                 const std::size_t end = std::min(parent.find('/', start), parent.size());
                 parts.push_back(parent.substr(start, end - start));
                 start = end + 1;
             }
             return parts;
         }()) {
        // Grows by one part each round, "etc" and then "etc/apt", so every directory is there
        // before the next one is made in it.
        made += (made.empty() ? "" : "/") + part;
        const int fd = XRWPackageSystem::openInRoot(root, made, O_PATH | O_DIRECTORY);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // The missing directory is made through a descriptor of the one above it, opened inside
        // the root, so mkdirat gets a single name and has no links to follow on the way.
        const std::string above =
            made.find('/') == std::string::npos ? "" : made.substr(0, made.rfind('/'));
        const int dir = XRWPackageSystem::openInRoot(root, above, O_PATH | O_DIRECTORY);
        // EEXIST is accepted because another process may have made the directory since the check
        // above.
        if (dir < 0 || (::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST)) {
            // Kept before close(), which may overwrite errno.
            const int saved = errno;
            if (dir >= 0) {
                ::close(dir);
            }
            return XRWStatus::fromErrno(saved, "cannot make '/" + made + "' in the target");
        }
        ::close(dir);
    }
    const int dir = XRWPackageSystem::openInRoot(root, parent, O_PATH | O_DIRECTORY);
    if (dir < 0) {
        return XRWStatus::fromErrno(errno, "cannot open '/" + parent + "' in the target");
    }
    // In the same directory as the final file, because a rename replaces a file in one step only
    // within a file system. "sources.list" is first written as ".sources.list.xrw-new".
    const std::string temporary = "." + name + ".xrw-new";
    // O_EXCL refuses a name that is already taken, and 0600 keeps the content from other users
    // until the wanted mode is set below.
    const int fd = ::openat(dir, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    XRWStatus status;
    if (fd < 0) {
        status = XRWStatus::fromErrno(errno, "cannot write '/" + relative + "' in the target");
    } else {
        std::size_t done = 0;
        // write() may take only part of the content, so `done` moves on by what was taken. An
        // interrupted call (EINTR) changes nothing and is repeated.
        while (done < content.size() && status.ok()) {
            const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
            if (wrote < 0 && errno != EINTR) {
                status = XRWStatus::fromErrno(errno, "cannot write '/" + relative + "'");
            } else if (wrote > 0) {
                done += static_cast<std::size_t>(wrote);
            }
        }
        // fchmod sets the exact mode, which the umask would otherwise cut down at creation. fsync
        // comes before the rename so that after a crash the final name does not stand for content
        // that never reached the disk.
        if (status.ok() && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) {
            status = XRWStatus::fromErrno(errno, "cannot finish '/" + relative + "'");
        }
        ::close(fd);
        if (status.ok() && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
            status = XRWStatus::fromErrno(errno, "cannot put '/" + relative + "' in place");
        }
        // A failed write leaves the file of the final name as it was, and the partial temporary is
        // removed.
        if (!status.ok()) {
            ::unlinkat(dir, temporary.c_str(), 0);
        }
    }
    ::close(dir);
    return status;
}

// O_PATH finds the file without needing permission to read it. Whatever makes the open fail, a
// link that leads nowhere included, counts as not there.
bool existsInRoot(const std::string& root, const std::string& relative) {
    const int fd = XRWPackageSystem::openInRoot(root, relative, O_PATH);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return false;
}

// Relative to the root, as openInRoot and writeInRoot take it: "sources.list" is apt's main file,
// and another name such as "extra.list" becomes "etc/apt/sources.list.d/extra.list".
std::string sourcePath(const XRWPackageManifest::SourceFile& file) {
    return file.m_name == "sources.list" ? "etc/apt/sources.list"
                                         : "etc/apt/sources.list.d/" + file.m_name;
}

} // namespace

// open() reads these parameters by the same names, so a renamed one must change in both places.
// With the defaults a run only plans, and sources, removals and debconf answers each have to be
// asked for.
XRWParameterSchema XRWPackagesSink::schema() {
    XRWParameterSchema schema;
    schema.add(XRWParameterSpec::path("root", "the root directory of the system to change")
                   .byDefault("/"));
    schema.add(XRWParameterSpec::enumeration("mode", {"plan", "apply"},
                                             "plan: say what would change; apply: change it")
                   .byDefault("plan"));
    schema.add(XRWParameterSpec::enumeration(
                   "versions", {"exact", "candidate"},
                   "exact: the manifest's versions; candidate: what the archives offer")
                   .byDefault("exact"));
    schema.add(XRWParameterSpec::flag("sources", "add the manifest's apt sources and keyrings")
                   .byDefault("no"));
    schema.add(XRWParameterSpec::flag("remove-extra", "remove packages the manifest lacks")
                   .byDefault("no"));
    schema.add(XRWParameterSpec::flag("debconf", "set the manifest's debconf answers first")
                   .byDefault("no"));
    // With 0 the dpkg lock is looked at once, and a held one fails the run without waiting.
    schema.add(
        XRWParameterSpec::integer("lock-timeout", "seconds to wait for apt's and dpkg's locks")
            .byDefault("60")
            .between(0, 3600));
    return schema;
}

XRWStatus XRWPackagesSink::open(const XRWParameters& parameters, XRWStreamContext&) {
    // Later paths are built by appending to m_root, and the chroot needs it too, so it is resolved
    // before anything else is stored.
    XRWStatus status = XRWPackageSystem::absoluteRoot(parameters.text("root"), &m_root);
    if (!status.ok()) {
        return status.within("the target");
    }
    m_apply = parameters.text("mode") == "apply";
    m_options.m_exactVersions = parameters.text("versions") == "exact";
    m_options.m_removeExtra = parameters.flag("remove-extra");
    m_sources = parameters.flag("sources");
    m_debconf = parameters.flag("debconf");
    m_lockTimeout = parameters.integer("lock-timeout");
    // Checked for a plan as well, since planning also runs its commands in a chroot. Failing here
    // comes before any data is read.
    if (::geteuid() != 0) {
        return XRWStatus::failure(EPERM, "planning and applying need root (a chroot in a "
                                         "private mount namespace)");
    }
    return XRWStatus();
}

// Collects the manifest in blocks of up to 64 KiB until a read of 0 bytes marks the end. Nothing
// is parsed here, because the text can be judged only as a whole.
XRWStatus XRWPackagesSink::receive(XRWChannelEndPrototype& in, XRWStreamContext&) {
    char block[65536];
    unsigned long got = 0;
    do {
        if (in.blockedRead(block, sizeof block, &got) != 0) {
            return XRWStatus::failure(-1, "apt: the data channel failed");
        }
        // Tested before the append, so m_received never grows past the limit, however much the
        // other side sends.
        if (m_received.size() + got > XRWPackageManifest::m_maximumSize) {
            return XRWStatus::failure(EFBIG, "the package manifest is refused: it is larger "
                                             "than " +
                                                 std::to_string(XRWPackageManifest::m_maximumSize) +
                                                 " bytes");
        }
        m_received.append(block, got);
    } while (got != 0);
    return XRWStatus();
}

XRWStatus XRWPackagesSink::complete(XRWStreamContext& context) {
    XRWStatus status = XRWPackageManifest::parse(m_received, &m_manifest);
    // The text is not needed once parsed, and it may be large.
    m_received.clear();
    if (!status.ok()) {
        return status;
    }
    status = plan(context);
    if (status.ok() && m_apply) {
        status = apply(context);
    }
    // A cancel makes a running command fail with an error of its own, so the cancellation is
    // reported in place of that error.
    return context.isCancelled() ? context.cancellationStatus() : status;
}

// Fills m_before, the state that apply() later compares with, and m_plan. The steps build on each
// other: sources and architectures have to be in the overlay before the update, and the update
// before the versions are asked for.
XRWStatus XRWPackagesSink::plan(XRWStreamContext& context) {
    context.setPhase("planning");
    const XRWCancellation* cancel = context.cancellation().get();
    XRWStatus status = XRWPackageSystem(m_root).read(false, cancel, &m_before);
    if (!status.ok()) {
        return status;
    }
    // apt's view of the archives, refreshed in an overlay over the target so the target
    // itself is left as it was; the manifest's sources there too when they are to be added.
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in this string itself, which is why it must be
    // writable. An empty TMPDIR is treated like an unset one.
    std::string overlay = std::string(tmp && *tmp ? tmp : "/tmp") + "/xrw-apt-plan-XXXXXX";
    if (!::mkdtemp(overlay.data())) {
        return XRWStatus::fromErrno(errno, "cannot make a directory for the plan");
    }
    // Stored as soon as the directory exists, so that close() removes it whichever return below is
    // taken.
    m_overlay = overlay;
    XRWChildProcess::Options chroot;
    chroot.m_root = m_root;
    chroot.m_overlay = overlay;
    if (m_sources) {
        // The overlay's upper layer: a file put here shows up in the chroot as if the target had
        // it.
        const std::string upper = overlay + "/upper";
        ::mkdir(upper.c_str(), 0700);
        auto place = [&](const std::string& relative, const std::string& content, unsigned mode) {
            // A file the target already has is left alone, as writeSources() does when applying,
            // so the plan sees the sources that an apply would use.
            if (existsInRoot(m_root, relative)) {
                return XRWStatus();
            }
            const std::size_t slash = relative.rfind('/');
            // The upper layer needs the real place of the directory. If the target has a link
            // there, a plain directory of the same name in the upper layer would hide the link and
            // all that lies behind it.
            std::string parent =
                XRWPackageSystem::resolvedInRoot(m_root, relative.substr(0, slash));
            // A directory that cannot be resolved, such as one not there yet, keeps its written
            // path, and writeInRoot makes it in the upper layer.
            if (parent.empty()) {
                parent = relative.substr(0, slash);
            }
            // substr(slash) keeps the slash, so "etc/apt" and "/sources.list" join without another
            // one.
            return writeInRoot(upper, parent + relative.substr(slash), content, mode);
        };
        for (const auto& file : m_manifest.m_sources) {
            status = place(sourcePath(file), file.m_content, 0644);
            if (!status.ok()) {
                return status;
            }
        }
        for (const auto& keyring : m_manifest.m_keyrings) {
            // substr(1) drops the leading '/' of the keyring's absolute path, since paths inside a
            // root are given without it.
            status = place(keyring.m_path.substr(1), keyring.m_content, keyring.m_mode);
            if (!status.ok()) {
                return status;
            }
        }
    }
    // apt fetches indexes for the architectures dpkg knows, so the foreign ones are added before
    // the update. With the overlay in `chroot` the target's own list stays as it is.
    for (const std::string& architecture : m_manifest.m_foreignArchitectures) {
        status = XRWChildProcess::run({"/usr/bin/dpkg", "--add-architecture", architecture}, chroot,
                                      cancel, nullptr);
        if (!status.ok()) {
            return status;
        }
    }
    status = XRWChildProcess::run({aptGet, "-q", "update"}, chroot, cancel, nullptr);
    if (!status.ok()) {
        return status.within("cannot refresh apt's indexes for the plan");
    }
    std::set<std::string> names;
    for (const auto& package : m_manifest.m_packages) {
        // apt-cache lists another architecture's versions only when asked for by name:arch.
        const bool native =
            package.m_architecture == m_before.m_architecture || package.m_architecture == "all";
        // On an amd64 target a package for amd64 or "all" is asked for as "libc6", one for i386 as
        // "libc6:i386". Both answers arrive under "libc6", told apart by the architecture in front
        // of each version.
        names.insert(native ? package.m_name : package.key());
    }
    std::map<std::string, std::set<std::string>> offered;
    status = XRWPackageSystem::offered(chroot, names, cancel, &offered);
    if (!status.ok()) {
        return status;
    }
    m_plan = XRWPackagePlan::make(m_manifest, m_before, offered, m_options);
    // Set only when all of the above worked; until then results() reports nothing.
    m_planned = true;
    return XRWStatus();
}

// Looks whether another process holds dpkg's frontend lock and waits up to m_lockTimeout seconds
// for it to be released. The lock is only probed, not taken, so the apt commands that follow carry
// a lock timeout of their own.
XRWStatus XRWPackagesSink::waitForDpkgLock(XRWStreamContext& context) {
    const std::string lock = m_root + "/var/lib/dpkg/lock-frontend";
    // The steady clock keeps the wait at its length when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_lockTimeout);
    for (;;) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return XRWStatus(); // no lock file yet: dpkg makes it
        }
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // F_GETLK asks whether a write lock could be placed: it sets l_type to F_UNLCK if so, and
        // otherwise describes the lock in the way, with the holder's process number in l_pid.
        const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        ::close(fd);
        if (!held) {
            return XRWStatus();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return XRWStatus::failure(EBUSY, "dpkg in '" + m_root + "' is locked by process " +
                                                 std::to_string(probe.l_pid) + " (waited " +
                                                 std::to_string(m_lockTimeout) + " s)");
        }
        pollfd wake = {context.cancellation()->wakeDescriptor(), POLLIN, 0};
        // Sleeps for 250 ms between probes, about four a second, but wakes at once when the
        // cancellation's descriptor becomes readable.
        if (::poll(&wake, 1, 250) > 0) {
            return context.cancellationStatus();
        }
    }
}

// The commands of one apply in the target root: each stops at a cancel, and apt, dpkg and
// apt-mark runs are transactions that are never cut off half-way (see XRWChildProcess).
struct XRWPackagesSink::ApplySteps {
    // Held by reference, so the context must outlive this object; apply() keeps the object only
    // for its own call.
    XRWStreamContext& context;
    // For commands that may be stopped midway. No overlay is set, so they act on the target
    // itself.
    XRWChildProcess::Options chroot;
    XRWChildProcess::Options transaction;
    std::string lockWait;

    ApplySteps(XRWStreamContext& runContext, const std::string& root, int lockTimeout)
        : context(runContext)
        , lockWait("DPkg::Lock::Timeout=" + std::to_string(lockTimeout)) {
        chroot.m_root = root;
        chroot.m_environment.push_back("DEBIAN_FRONTEND=noninteractive");
        // Copied after the root and environment are filled in, so the two sets of options differ
        // only in being uninterruptible.
        transaction = chroot;
        transaction.m_uninterruptible = true;
    }

    XRWStatus step(const std::vector<std::string>& argv,
                   const XRWChildProcess::Options& options) const {
        // Asked before each command, because one run with `transaction` does not stop for a cancel
        // once started; this is where the cancel takes effect.
        if (context.isCancelled()) {
            return context.cancellationStatus();
        }
        return XRWChildProcess::run(argv, options, context.cancellation().get(), nullptr);
    }

    // Runs one apt-get command without questions. For a changed configuration file dpkg takes its
    // default action where there is one (confdef) and otherwise keeps the installed file
    // (confold), so no prompt holds up the run.
    XRWStatus apt(std::vector<std::string> words, const std::vector<std::string>& packages) const {
        std::vector<std::string> argv = {aptGet,
                                         "-q",
                                         "-y",
                                         "-o",
                                         lockWait,
                                         "-o",
                                         "Dpkg::Options::=--force-confdef",
                                         "-o",
                                         "Dpkg::Options::=--force-confold"};
        argv.insert(argv.end(), words.begin(), words.end());
        // Ends the options, so a package word is not read as one.
        argv.push_back("--");
        argv.insert(argv.end(), packages.begin(), packages.end());
        return step(argv, transaction);
    }

    XRWStatus mark(const char* what, const std::vector<std::string>& packages) const {
        // An empty list counts as done, so callers pass their lists unchecked; for apt() they test
        // the list first.
        if (packages.empty()) {
            return XRWStatus();
        }
        std::vector<std::string> argv = {"/usr/bin/apt-mark", "-o", lockWait, what, "--"};
        argv.insert(argv.end(), packages.begin(), packages.end());
        return step(argv, transaction);
    }
};

XRWStatus XRWPackagesSink::apply(XRWStreamContext& context) {
    context.setPhase("applying");
    // Set before the first command, so that results() reports an apply even when it stops early.
    m_applied = true;
    const ApplySteps steps(context, m_root, m_lockTimeout);
    XRWStatus status = prepareTarget(steps);
    if (status.ok()) {
        // Holds are lifted before the install, since apt-get with -y refuses to change a held
        // package.
        status = steps.mark("unhold", keys(m_plan, {Action::Unhold}, false));
    }
    const std::vector<std::string> install =
        keys(m_plan, {Action::Install, Action::Upgrade, Action::Downgrade}, true);
    if (status.ok() && !install.empty()) {
        // --allow-downgrades is needed because -y alone stops at a downgrade. Recommended packages
        // are left out so that they do not come in beside the planned ones.
        status = steps.apt({"install", "--no-install-recommends", "--allow-downgrades"}, install);
    }
    const std::vector<std::string> remove = keys(m_plan, {Action::Remove}, false);
    if (status.ok() && !remove.empty()) {
        status = steps.apt({"remove"}, remove);
    }
    if (status.ok()) {
        status = setMarks(steps);
    }
    // What really changed, from the state before and after, on every path.
    XRWPackageManifest final;
    // Read without a cancellation, so that a cancelled or failed apply still finds out what it had
    // changed.
    if (XRWPackageSystem(m_root).read(false, nullptr, &final).ok()) {
        std::map<std::string, std::set<std::string>> present;
        for (const auto& package : final.m_packages) {
            present[package.m_name].insert(package.m_architecture + " " + package.m_version);
        }
        // Here the final state plays the manifest and m_before the system, so the steps of this
        // plan are the differences between the two. The versions now present are given as those on
        // offer, which keeps the comparison independent of the archives.
        m_changed = XRWPackagePlan::make(final, m_before, present, {true, true});
    }
    return status.within("apply in '" + m_root + "' stopped");
}

// Brings the target to the point where packages can be installed. Sources and architectures come
// before the update so that the new indexes cover them, and debconf's answers come last but still
// before the install, whose package scripts read them.
XRWStatus XRWPackagesSink::prepareTarget(const ApplySteps& steps) {
    XRWStatus status = waitForDpkgLock(steps.context);
    if (status.ok()) {
        // Finishes whatever an interrupted run left unpacked or half-configured.
        status = steps.step({"/usr/bin/dpkg", "--configure", "-a"}, steps.transaction);
    }
    if (status.ok() && m_sources) {
        status = writeSources(m_root);
    }
    for (const std::string& architecture : m_manifest.m_foreignArchitectures) {
        if (status.ok()) {
            status =
                steps.step({"/usr/bin/dpkg", "--add-architecture", architecture}, steps.chroot);
        }
    }
    if (status.ok()) {
        status = steps.step({aptGet, "-q", "-o", steps.lockWait, "update"}, steps.chroot);
    }
    // Needs both the parameter and a manifest that carries answers.
    if (status.ok() && m_debconf && m_manifest.m_debconf) {
        XRWChildProcess::Options withInput = steps.chroot;
        // The answers reach the command as its input, so no file with them is written in the
        // target.
        withInput.m_input = *m_manifest.m_debconf;
        status = steps.step({"/usr/bin/debconf-set-selections"}, withInput);
    }
    return status;
}

// Reads the system again, because the install and removal have changed which packages there are
// and how they are marked, and then passes on only the differences.
XRWStatus XRWPackagesSink::setMarks(const ApplySteps& steps) {
    // Marks as the manifest has them, for the packages installed now as for the rest.
    XRWPackageManifest after;
    XRWStatus status =
        XRWPackageSystem(m_root).read(false, steps.context.cancellation().get(), &after);
    std::vector<std::string> toAuto, toManual, toHold;
    // Points into after.m_packages, which must not change while this map is in use.
    std::map<std::string, const XRWPackageManifest::Package*> now;
    for (const auto& package : after.m_packages) {
        now[package.key()] = &package;
    }
    for (const auto& wanted : m_manifest.m_packages) {
        const auto found = now.find(wanted.key());
        // A wanted package that is not installed, for example one the archives do not offer, has
        // nothing to mark.
        if (found == now.end()) {
            continue;
        }
        if (found->second->m_manual != wanted.m_manual) {
            (wanted.m_manual ? toManual : toAuto).push_back(wanted.key());
        }
        // Only adds holds; those to be lifted were handled by the unhold step before the install.
        if (wanted.m_hold && !found->second->m_hold) {
            toHold.push_back(wanted.key());
        }
    }
    // The status of the read above is tested only here: when it failed, no mark is set, whatever
    // the lists hold.
    if (status.ok()) {
        status = steps.mark("auto", toAuto);
    }
    if (status.ok()) {
        status = steps.mark("manual", toManual);
    }
    return status.ok() ? steps.mark("hold", toHold) : status;
}

// Adds the manifest's source files and then its keyrings, and stops at the first that cannot be
// written. Files written before that stay, and a later run passes over them as existing.
XRWStatus XRWPackagesSink::writeSources(const std::string& root) {
    for (const auto& file : m_manifest.m_sources) {
        const std::string relative = sourcePath(file);
        if (existsInRoot(root, relative)) {
            continue; // the target's own file of that name is kept
        }
        XRWStatus status = writeInRoot(root, relative, file.m_content, 0644);
        if (!status.ok()) {
            return status;
        }
    }
    for (const auto& keyring : m_manifest.m_keyrings) {
        if (existsInRoot(root, keyring.m_path.substr(1))) {
            continue;
        }
        XRWStatus status =
            writeInRoot(root, keyring.m_path.substr(1), keyring.m_content, keyring.m_mode);
        if (!status.ok()) {
            return status;
        }
    }
    return XRWStatus();
}

// Reports what really changed after an apply and what would change after a plan, under the same
// names, so a reader tells them apart by "mode".
void XRWPackagesSink::results(XRWHaulResults& results) const {
    if (!m_planned) {
        return;
    }
    const XRWPackagePlan& counted = m_applied ? m_changed : m_plan;
    results.set("mode", m_applied ? "apply" : "plan");
    results.setCount("packages", m_manifest.m_packages.size());
    results.setCount("items", m_manifest.m_packages.size());
    results.setCount("installed", counted.count(Action::Install));
    results.setCount("upgraded", counted.count(Action::Upgrade));
    results.setCount("downgraded", counted.count(Action::Downgrade));
    results.setCount("removed", counted.count(Action::Remove));
    results.setCount("held", counted.count(Action::Hold));
    results.setCount("marked", counted.count(Action::MarkAuto) + counted.count(Action::MarkManual));
    // Taken from m_plan in both modes, because the comparison after an apply looks only at
    // packages that are installed.
    results.setCount("unavailable", m_plan.count(Action::Unavailable));
    std::string missing;
    for (const XRWPackagePlan::Step* step : m_plan.steps(Action::Unavailable)) {
        // Joined with single spaces, as in "foo=1.0 bar=2.1".
        missing += (missing.empty() ? "" : " ") + step->m_package + "=" + step->m_version;
    }
    if (!missing.empty()) {
        results.set("unavailable-packages", missing);
    }
    results.set("plan", m_plan.toJson());
    if (m_applied) {
        results.set("changes", m_changed.toJson());
    }
}

void XRWPackagesSink::close() {
    if (!m_overlay.empty()) {
        // Errors are dropped, so a directory that cannot be fully removed does not change the
        // outcome of the run.
        std::error_code ignored;
        std::filesystem::remove_all(m_overlay, ignored);
        // Makes a second close() do nothing.
        m_overlay.clear();
    }
}

} // namespace XRW
