// SPDX-License-Identifier: Apache-2.0
// Reading a Debian system's package state through dpkg and apt, and Debian's version order.
#include "modules/packages/XRWPackageSystem.h"

#include "xrw/runtime/XRWLogger.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace XRW {

namespace {

// Empty lines are dropped, so callers may look at the first character of a line without checking
// its size. A last line without a newline is kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// Empty parts in the middle are kept, but std::getline yields nothing after a final separator:
// "a||b" gives three parts and "a|b|" only two. Callers that test the number of fields therefore
// skip a record whose last field is empty.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

// Text of nothing but whitespace gives an empty string, as the first loop then runs up to `end`.
std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The keyring paths a source file names: "Signed-By:" fields of deb822 stanzas that hold a
// path (not an inline key), and "signed-by=" options of one-line entries.
std::vector<std::string> signedBy(const std::string& content) {
    std::vector<std::string> paths;
    // Both forms may list several values, separated by commas or blanks. Only words starting with
    // '/' are kept, which leaves out key fingerprints: "/a.gpg,0123ABCD" adds just "/a.gpg".
    auto addAll = [&paths](const std::string& value) {
        std::string list = value;
        for (char& c : list) {
            if (c == ',') {
                c = ' ';
            }
        }
        std::istringstream words(list);
        std::string word;
        while (words >> word) {
            if (!word.empty() && word[0] == '/') {
                paths.push_back(word);
            }
        }
    };
    for (const std::string& raw : lines(content)) {
        const std::string line = trimmed(raw);
        // A line that starts with whitespace continues a deb822 field, as the lines of an inline
        // key do, so it cannot open a field of its own. The test needs `raw`, since `line` has
        // lost its indentation.
        if (line.empty() || line[0] == '#' || std::isspace(static_cast<unsigned char>(raw[0]))) {
            continue;
        }
        // "signed-by:" is 10 characters long. Field names in deb822 ignore case, hence
        // strncasecmp.
        if (line.size() > 10 && strncasecmp(line.c_str(), "signed-by:", 10) == 0) {
            addAll(line.substr(10));
            continue;
        }
        const std::size_t open = line.find('[');
        const std::size_t close = line.find(']');
        if ((line.rfind("deb ", 0) == 0 || line.rfind("deb-src ", 0) == 0) &&
            open != std::string::npos && close != std::string::npos && open < close) {
            // Only the text between the brackets is split into options: "deb [arch=amd64
            // signed-by=/usr/share/keyrings/a.gpg]" yields "arch=amd64", which is passed over, and
            // the option whose path is kept.
            std::istringstream options(line.substr(open + 1, close - open - 1));
            std::string option;
            while (options >> option) {
                if (option.rfind("signed-by=", 0) == 0) {
                    addAll(option.substr(10));
                }
            }
        }
    }
    return paths;
}

// Reads up to end of file, leaving `fd` open for the caller to close. The limit is tested after
// each block, so memory use passes it by at most one block of 64 KiB; a file of exactly `limit`
// bytes is accepted. On failure `content` may hold a part of the file.
XRWStatus readWhole(int fd, std::size_t limit, const std::string& what, std::string* content) {
    content->clear();
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return XRWStatus::fromErrno(errno, "cannot read '" + what + "'");
        }
        if (got == 0) {
            return XRWStatus();
        }
        content->append(block, static_cast<std::size_t>(got));
        if (content->size() > limit) {
            return XRWStatus::failure(EFBIG, "'" + what + "' is larger than " +
                                                 std::to_string(limit) + " bytes");
        }
    }
}

const char* const dpkgQuery = "/usr/bin/dpkg-query";
const char* const dpkg = "/usr/bin/dpkg";
const char* const aptMark = "/usr/bin/apt-mark";
const char* const aptConfig = "/usr/bin/apt-config";

// Ranks a character as Debian's version order does: '~' comes before everything, even the end of
// the text, which counts as 0 like a digit. Letters keep their codes, and adding 256 puts the
// other characters after all letters.
int order(char c) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
        return 0;
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
        return c;
    }
    if (c == '~') {
        return -1;
    }
    return c ? c + 256 : 0;
}

// Compares runs of non-digits and runs of digits in turn, the first by order() and the second as
// numbers of any length, without converting them. "1.0~rc1" sorts before "1.0" because '~' ranks
// -1 against 0 for the end.
int comparePart(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        int firstDifference = 0;
        while ((i < a.size() && !std::isdigit(static_cast<unsigned char>(a[i]))) ||
               (j < b.size() && !std::isdigit(static_cast<unsigned char>(b[j])))) {
            const int ac = i < a.size() ? order(a[i]) : 0;
            const int bc = j < b.size() ? order(b[j]) : 0;
            if (ac != bc) {
                return ac - bc;
            }
            ++i;
            ++j;
        }
        // Leading zeros do not count, so "1.05" equals "1.5". An absent number equals 0 for the
        // same reason.
        while (i < a.size() && a[i] == '0') {
            ++i;
        }
        while (j < b.size() && b[j] == '0') {
            ++j;
        }
        while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])) && j < b.size() &&
               std::isdigit(static_cast<unsigned char>(b[j]))) {
            // The first differing digit decides only if both numbers turn out equally long. For
            // "10" against "9" it is '1' - '9' = -8, but the first still has a digit left
            // afterwards, so the result is 1.
            if (!firstDifference) {
                firstDifference = a[i] - b[j];
            }
            ++i;
            ++j;
        }
        if (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) {
            return 1;
        }
        if (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) {
            return -1;
        }
        if (firstDifference) {
            return firstDifference;
        }
    }
    return 0;
}

// "1:2.0-3-4" splits into epoch 1, upstream "2.0-3" and revision "4". A missing epoch is 0 and a
// missing revision is empty; comparePart finds an empty revision equal to "0", so "1.0" and
// "1.0-0" compare as equal, which Debian's rules ask for.
void splitVersion(const std::string& version, unsigned long* epoch, std::string* upstream,
                  std::string* revision) {
    std::string rest = version;
    *epoch = 0;
    const std::size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        *epoch = std::strtoul(rest.substr(0, colon).c_str(), nullptr, 10);
        rest = rest.substr(colon + 1);
    }
    const std::size_t dash = rest.rfind('-');
    *upstream = dash == std::string::npos ? rest : rest.substr(0, dash);
    *revision = dash == std::string::npos ? "" : rest.substr(dash + 1);
}

} // namespace

XRWPackageSystem::XRWPackageSystem(std::string root)
    : m_root(std::move(root)) {
    // The other methods append paths that start with '/' and compare m_root as a prefix, so
    // trailing slashes are cut. A root of "/" is kept, as it would otherwise become empty.
    while (m_root.size() > 1 && m_root.back() == '/') {
        m_root.pop_back();
    }
}

// Resolves links, "." and ".." as well as making the path absolute. `root` is written only after
// the result has proved to be a directory.
XRWStatus XRWPackageSystem::absoluteRoot(const std::string& given, std::string* root) {
    char resolved[PATH_MAX];
    if (!::realpath(given.c_str(), resolved)) {
        return XRWStatus::fromErrno(errno, "cannot reach the root '" + given + "'");
    }
    struct stat info;
    if (::stat(resolved, &info) != 0) {
        return XRWStatus::fromErrno(errno, "cannot reach the root '" + given + "'");
    }
    if (!S_ISDIR(info.st_mode)) {
        return XRWStatus::failure(ENOTDIR, "the root '" + given + "' is not a directory");
    }
    *root = resolved;
    return XRWStatus();
}

// Only the sign of the result has a meaning, since comparePart returns differences of ranks. The
// epoch outweighs the rest: "1:1.0" is later than "2.0". The revision is looked at only when the
// upstream parts are equal.
int XRWPackageSystem::compareVersions(const std::string& a, const std::string& b) {
    unsigned long epochA, epochB;
    std::string upstreamA, upstreamB, revisionA, revisionB;
    splitVersion(a, &epochA, &upstreamA, &revisionA);
    splitVersion(b, &epochB, &upstreamB, &revisionB);
    if (epochA != epochB) {
        return epochA < epochB ? -1 : 1;
    }
    const int upstream = comparePart(upstreamA, upstreamB);
    return upstream != 0 ? upstream : comparePart(revisionA, revisionB);
}

// Opens a path as if `root` were the file system's root and returns a descriptor that the caller
// must close, or -1 with errno set. A leading '/' in `relative` is allowed and also starts at
// `root`.
int XRWPackageSystem::openInRoot(const std::string& root, const std::string& relative, int flags,
                                 unsigned mode) {
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        return -1;
    }
    open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses openat2 with EINVAL if a mode is given without a flag that creates a
    // file.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_IN_ROOT makes absolute links and ".." stay below the root, as in a chroot, so a link
    // to /etc in the tree leads to the tree's own etc. RESOLVE_NO_MAGICLINKS refuses the links in
    // /proc that jump straight to an open object.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const std::string path = relative.empty() ? "." : relative;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    // close may change errno, which callers read to tell a missing file from other failures.
    const int saved = errno;
    ::close(rootFd);
    errno = saved;
    return fd;
}

// Finds where `relative` really leads once links are followed inside the root, and returns that
// without the root and without a leading '/'. The kernel does the resolving in openInRoot; the
// name is then read back from the descriptor's link in /proc.
std::string XRWPackageSystem::resolvedInRoot(const std::string& root, const std::string& relative) {
    const int fd = openInRoot(root, relative, O_PATH);
    if (fd < 0) {
        return std::string();
    }
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating NUL, so `length` is what bounds the string below.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    const int saved = errno;
    ::close(fd);
    char realRoot[PATH_MAX];
    if (length < 0 || !::realpath(root.c_str(), realRoot)) {
        errno = length < 0 ? saved : errno;
        return std::string();
    }
    const std::string full(target, static_cast<std::size_t>(length));
    std::string base = realRoot;
    // The general case would look for "//" here, which no resolved path starts with. "/etc/apt"
    // becomes "etc/apt".
    if (base == "/") {
        return full.substr(1);
    }
    if (full == base) {
        return std::string();
    }
    // The slash is part of the comparison, so with the root "/srv/a" a path in "/srv/ab" does not
    // count as inside.
    if (full.compare(0, base.size() + 1, base + "/") != 0) {
        errno = EXDEV;
        return std::string();
    }
    return full.substr(base.size() + 1);
}

// The callers put these options between the program's name and its command.
std::vector<std::string> XRWPackageSystem::aptOptions() const {
    // Dir moves every apt path under the root; the caches off keep apt from writing there.
    return {"-o", "Dir=" + m_root, "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache="};
}

// Checks the root first, so a wrong path is reported as such and not as a failure of dpkg. The
// state is gathered in a local and moved out only when each part has been read, so a failure
// leaves `state` unchanged.
XRWStatus XRWPackageSystem::read(bool debconf, const XRWCancellation* cancellation,
                                 XRWPackageManifest* state) const {
    struct stat info;
    if (::stat(m_root.c_str(), &info) != 0) {
        return XRWStatus::fromErrno(errno, "cannot reach the root '" + m_root + "'");
    }
    if (!S_ISDIR(info.st_mode)) {
        return XRWStatus::failure(ENOTDIR, "the root '" + m_root + "' is not a directory");
    }
    XRWPackageManifest read;
    XRWStatus status = readPackages(cancellation, &read);
    if (status.ok()) {
        status = readSources(cancellation, &read);
    }
    if (status.ok() && debconf) {
        status = readDebconf(cancellation, &read);
    }
    if (status.ok()) {
        *state = std::move(read);
    }
    return status;
}

// Asks dpkg for the architectures and the package list and apt-mark for the automatic marks, then
// joins the two by name. The programs are the host's own, pointed at the root's databases.
XRWStatus XRWPackageSystem::readPackages(const XRWCancellation* cancellation,
                                         XRWPackageManifest* state) const {
    const std::string admin = "--admindir=" + m_root + "/var/lib/dpkg";
    const XRWChildProcess::Options options;
    XRWChildProcess::Result result;
    // The architecture of the installed dpkg package is the native one, so a root whose database
    // lacks dpkg cannot be read.
    XRWStatus status =
        XRWChildProcess::run({dpkgQuery, admin, "-W", "-f", "${Architecture}", "--", "dpkg"},
                             options, cancellation, &result);
    if (!status.ok()) {
        return status.within("cannot read the dpkg database of '" + m_root + "'");
    }
    state->m_architecture = trimmed(result.m_out);
    if (!XRWPackageSyntax::isArchitecture(state->m_architecture)) {
        return XRWStatus::failure(EIO, "dpkg in '" + m_root + "' has no native architecture");
    }
    status = XRWChildProcess::run({dpkg, admin, "--print-foreign-architectures"}, options,
                                  cancellation, &result);
    if (!status.ok()) {
        return status;
    }
    for (const std::string& line : lines(result.m_out)) {
        if (XRWPackageSyntax::isArchitecture(trimmed(line))) {
            state->m_foreignArchitectures.push_back(trimmed(line));
        }
    }
    // The doubled backslashes pass "\t" and "\n" on as they are for dpkg-query to expand, giving
    // one line of five tab-separated fields for each package.
    status = XRWChildProcess::run(
        {dpkgQuery, admin, "-W", "-f",
         "${Package}\\t${Architecture}\\t${Version}\\t${db:Status-Want}\\t${db:Status-Status}\\n"},
        options, cancellation, &result);
    if (!status.ok()) {
        return status.within("cannot list the packages of '" + m_root + "'");
    }
    std::vector<std::string> apt = {aptMark};
    const std::vector<std::string> rooted = aptOptions();
    apt.insert(apt.end(), rooted.begin(), rooted.end());
    apt.push_back("showauto");
    XRWChildProcess::Result autoResult;
    status = XRWChildProcess::run(apt, options, cancellation, &autoResult);
    if (!status.ok()) {
        return status.within("cannot read apt's marks in '" + m_root + "'");
    }
    // apt records which packages are automatic, so one that is absent from this set is manual.
    // Below, both the plain name and "name:architecture" are looked up, as the output may use
    // either.
    std::set<std::string> automatic;
    for (const std::string& line : lines(autoResult.m_out)) {
        automatic.insert(trimmed(line));
    }
    for (const std::string& line : lines(result.m_out)) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.size() != 5) {
            continue;
        }
        const std::string& statusWord = fields[4];
        // dpkg also lists packages that are removed but keep their configuration, or are only half
        // installed. The two trigger states belong to packages that are configured and merely have
        // triggers outstanding.
        if (statusWord != "installed" && statusWord != "triggers-pending" &&
            statusWord != "triggers-awaited") {
            continue;
        }
        XRWPackageManifest::Package package;
        package.m_name = fields[0];
        package.m_architecture = fields[1];
        package.m_version = fields[2];
        package.m_hold = fields[3] == "hold";
        // Entries outside the syntax are left out because XRWPackageManifest::parse would refuse
        // the whole document for one of them.
        if (!XRWPackageSyntax::isPackageName(package.m_name) ||
            !XRWPackageSyntax::isArchitecture(package.m_architecture) ||
            !XRWPackageSyntax::isVersion(package.m_version)) {
            continue;
        }
        // apt-mark names packages of the native architecture and "all" without one.
        const bool plain =
            package.m_architecture == state->m_architecture || package.m_architecture == "all";
        package.m_manual = automatic.count(plain ? package.m_name : package.key()) == 0 &&
                           automatic.count(package.key()) == 0;
        state->m_packages.push_back(std::move(package));
    }
    return XRWStatus();
}

// Asks apt where its source files lie, reads them, and then reads the keyrings they name. Files
// are opened through openInRoot, so links in the tree cannot lead outside it.
XRWStatus XRWPackageSystem::readSources(const XRWCancellation* cancellation,
                                        XRWPackageManifest* state) const {
    std::vector<std::string> argv = {aptConfig};
    const std::vector<std::string> rooted = aptOptions();
    argv.insert(argv.end(), rooted.begin(), rooted.end());
    // The suffixes "/f" and "/d" ask apt-config for the full path of a file and of a directory.
    // "shell" prints them as assignments to the names LIST and PARTS.
    argv.insert(argv.end(),
                {"shell", "LIST", "Dir::Etc::sourcelist/f", "PARTS", "Dir::Etc::sourceparts/d"});
    XRWChildProcess::Result result;
    XRWStatus status =
        XRWChildProcess::run(argv, XRWChildProcess::Options(), cancellation, &result);
    if (!status.ok()) {
        return status.within("cannot read apt's configuration in '" + m_root + "'");
    }
    std::string list, parts;
    for (const std::string& line : lines(result.m_out)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || line.size() < equals + 3) {
            continue;
        }
        // Cuts the name, the '=' and the two quotes. With the root "/srv/r",
        // PARTS='/srv/r/etc/apt/sources.list.d/' leaves /srv/r/etc/apt/sources.list.d/ and, once
        // the prefix is gone, /etc/apt/sources.list.d/.
        std::string value = line.substr(equals + 2, line.size() - equals - 3);
        // For the root "/" nothing may be cut, or the path would lose its leading slash.
        const std::string prefix = m_root == "/" ? "" : m_root;
        if (value.compare(0, prefix.size(), prefix) != 0) {
            continue; // a path apt places outside the root is none of this system's
        }
        value = value.substr(prefix.size());
        (line.compare(0, equals, "LIST") == 0 ? list : parts) = value;
    }
    std::vector<std::pair<std::string, std::string>> files; // name, path in the root
    if (!list.empty()) {
        files.emplace_back("sources.list", list);
    }
    if (!parts.empty()) {
        // A directory that cannot be opened counts as having no files, since a system may keep all
        // its sources in sources.list.
        const int dir = openInRoot(m_root, parts, O_RDONLY | O_DIRECTORY);
        if (dir >= 0) {
            std::vector<std::string> names;
            // On success the stream owns `dir` and closedir closes it; only if fdopendir fails is
            // it still ours to close.
            if (DIR* stream = ::fdopendir(dir)) {
                while (const dirent* entry = ::readdir(stream)) {
                    // The name "sources.list" stands for the main list in a manifest, and parse()
                    // refuses a repeated name, so a file called that in the directory is passed
                    // over.
                    if (XRWPackageSyntax::isSourceFileName(entry->d_name) &&
                        std::string(entry->d_name) != "sources.list") {
                        names.push_back(entry->d_name);
                    }
                }
                ::closedir(stream);
            } else {
                ::close(dir);
            }
            // readdir gives no fixed order; sorting makes the result the same for the same system.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                files.emplace_back(name, parts + (parts.back() == '/' ? "" : "/") + name);
            }
        }
    }
    // Several sources often share a keyring, and parse() refuses a repeated path, so the paths are
    // gathered in a set.
    std::set<std::string> keyrings;
    for (const auto& file : files) {
        // With O_NOFOLLOW, a source file that is itself a symbolic link makes the read fail
        // instead of being followed. A missing file is skipped, as a system may have no
        // sources.list.
        const int fd = openInRoot(m_root, file.second, O_RDONLY | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT) {
                continue;
            }
            return XRWStatus::fromErrno(errno, "cannot open '" + file.second + "' in the root");
        }
        XRWPackageManifest::SourceFile source;
        source.m_name = file.first;
        // The limit is the one parse() applies, so a larger file fails here and not on the
        // receiving side.
        status =
            readWhole(fd, XRWPackageManifest::m_maximumFileSize, file.second, &source.m_content);
        ::close(fd);
        if (!status.ok()) {
            return status;
        }
        for (const std::string& path : signedBy(source.m_content)) {
            keyrings.insert(path);
        }
        state->m_sources.push_back(std::move(source));
    }
    for (const std::string& path : keyrings) {
        if (!XRWPackageSyntax::isKeyringPath(path)) {
            // Only keyrings in apt's own directories travel: a sink never writes elsewhere.
            Log.put(2,
                    "[XRWPackages] keyring '%s' named by a source is not in apt's keyring "
                    "directories and is left out",
                    path.c_str());
            continue;
        }
        const int fd = openInRoot(m_root, path.substr(1), O_RDONLY);
        if (fd < 0) {
            continue; // a source naming a missing keyring fails in apt, as it does here
        }
        struct stat info;
        XRWPackageManifest::Keyring keyring;
        keyring.m_path = path;
        // Anything but a regular file is left out without an error, as `status` is still ok from
        // the steps before.
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            // Only the permission bits are kept, because parse() refuses a mode above 0777.
            keyring.m_mode = info.st_mode & 07777 & 0777;
            status = readWhole(fd, XRWPackageManifest::m_maximumFileSize, path, &keyring.m_content);
            if (status.ok()) {
                state->m_keyrings.push_back(std::move(keyring));
            }
        }
        ::close(fd);
        if (!status.ok()) {
            return status;
        }
    }
    return XRWStatus();
}

// Runs the host's debconf-get-selections on the root's databases through a temporary configuration
// file, which is removed whether or not the program succeeds.
XRWStatus XRWPackageSystem::readDebconf(const XRWCancellation* cancellation,
                                        XRWPackageManifest* state) const {
    const std::string program = "/usr/bin/debconf-get-selections";
    if (::access(program.c_str(), X_OK) != 0) {
        return XRWStatus::failure(ENOENT, "debconf=yes needs debconf-get-selections "
                                          "(package debconf-utils) on this host");
    }
    const std::string cache = m_root + "/var/cache/debconf/";
    // The path is written into a configuration made of lines, where a newline in it would end the
    // Filename field and begin another.
    for (const char c : cache) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return XRWStatus::failure(EINVAL, "the root's path has control characters");
        }
    }
    // A debconf configuration naming the root's two databases, read-only, in a file of ours.
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/xrw-debconf-XXXXXX";
    // mkstemp replaces the six X's in `path` itself and creates the file for the current user
    // only, so `path` names the real file from here on.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        return XRWStatus::fromErrno(errno, "cannot make a debconf configuration file");
    }
    const std::string configuration =
        "Config: configdb\nTemplates: templatedb\n\n"
        "Name: configdb\nDriver: File\nReadonly: true\nFilename: " +
        cache + "config.dat\n\nName: templatedb\nDriver: File\nReadonly: true\nFilename: " + cache +
        "templates.dat\n";
    const bool written = ::write(fd, configuration.data(), configuration.size()) ==
                         static_cast<ssize_t>(configuration.size());
    ::close(fd);
    XRWStatus status;
    if (written) {
        XRWChildProcess::Options options;
        // debconf reads the system-wide configuration from the file this variable names instead of
        // the host's own.
        options.m_environment.push_back("DEBCONF_SYSTEMRC=" + path);
        XRWChildProcess::Result result;
        status = XRWChildProcess::run({program}, options, cancellation, &result);
        if (status.ok()) {
            state->m_debconf = result.m_out;
        }
    } else {
        status = XRWStatus::fromErrno(errno, "cannot write a debconf configuration file");
    }
    ::unlink(path.c_str());
    return status.within("cannot read debconf's answers in '" + m_root + "'");
}

// Asks apt-cache which versions exist for `names` and files them as "architecture version" under
// the bare name, the form XRWPackagePlan::make expects. `versions` is emptied first; if a later
// batch fails, it keeps what the earlier ones found.
XRWStatus XRWPackageSystem::offered(const XRWChildProcess::Options& chroot,
                                    const std::set<std::string>& names,
                                    const XRWCancellation* cancellation,
                                    std::map<std::string, std::set<std::string>>* versions) {
    versions->clear();
    std::vector<std::string> batch;
    auto flush = [&]() -> XRWStatus {
        if (batch.empty()) {
            return XRWStatus();
        }
        std::vector<std::string> argv = {"/usr/bin/apt-cache", "madison", "--"};
        argv.insert(argv.end(), batch.begin(), batch.end());
        // The names are in `argv` by now, and the next batch must start empty.
        batch.clear();
        XRWChildProcess::Result result;
        XRWStatus status = XRWChildProcess::run(argv, chroot, cancellation, &result);
        if (!status.ok()) {
            return status.within("cannot ask apt which versions it offers");
        }
        // "  name | version | URI suite/component ARCH Packages"
        for (const std::string& line : lines(result.m_out)) {
            const std::vector<std::string> fields = split(line, '|');
            if (fields.size() != 3) {
                continue;
            }
            std::istringstream where(fields[2]);
            std::vector<std::string> words;
            std::string word;
            while (where >> word) {
                words.push_back(word);
            }
            // Source packages are listed too, on lines ending in "Sources", and are skipped.
            // Testing the size first keeps back() and the index size - 2 within bounds.
            if (words.size() < 2 || words.back() != "Packages") {
                continue;
            }
            // "libc6 | 2.36-9 | MIRROR stable/main amd64 Packages" adds "amd64 2.36-9" under
            // "libc6": the architecture is the last word but one. A name with an architecture
            // after a colon is cut there.
            const std::string name = trimmed(fields[0]);
            (*versions)[name.substr(0, name.find(':'))].insert(words[words.size() - 2] + " " +
                                                               trimmed(fields[1]));
        }
        return XRWStatus();
    };
    for (const std::string& name : names) {
        batch.push_back(name);
        // Batches of 500 keep the command line bounded however many names there are; 1200 names
        // make runs of 500, 500 and 200.
        if (batch.size() == 500) {
            XRWStatus status = flush();
            if (!status.ok()) {
                return status;
            }
        }
    }
    // Sends the names left over from the last full batch. With none left, flush returns at once,
    // so an empty set of names runs no program.
    return flush();
}

} // namespace XRW
