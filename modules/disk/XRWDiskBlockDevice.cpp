// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskBlockDevice.h"

#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/fs.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace XRW {

namespace {

// Gives the decimal "major:minor" form, such as "8:1", which is both the name of the entry under
// /sys/dev/block and the third field of a mountinfo line, so one string serves for lookups and
// comparisons.
std::string deviceNumber(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A directory that can't be opened gives an empty list, just as an empty one does. Sorting matters
// because readdir promises no order, and inUse names the first entry in its message.
std::vector<std::string> entriesOf(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
        return names;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The device and, for a whole disk, its partitions, as (number, kernel name).
std::vector<std::pair<dev_t, std::string>> deviceAndPartitions(dev_t device) {
    std::vector<std::pair<dev_t, std::string>> all;
    const std::string base = "/sys/dev/block/" + deviceNumber(device);
    char target[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t length = ::readlink(base.c_str(), target, sizeof target - 1);
    std::string name;
    if (length > 0) {
        target[length] = '\0';
        name = target;
        // The link's last component is the kernel name. Without a slash, npos + 1 wraps to 0 and
        // the whole target is kept.
        name = name.substr(name.rfind('/') + 1);
    }
    all.emplace_back(device, name.empty() ? deviceNumber(device) : name);
    for (const std::string& entry : entriesOf(base)) {
        std::ifstream partition(base + "/" + entry + "/partition");
        std::ifstream number(base + "/" + entry + "/dev");
        unsigned majorNumber = 0, minorNumber = 0;
        char colon = 0;
        // Only a partition's subdirectory has a "partition" file, which filters out entries such
        // as "holders" and "queue". The "dev" file must read like "8:1".
        if (partition && number >> majorNumber >> colon >> minorNumber && colon == ':') {
            all.emplace_back(makedev(majorNumber, minorNumber), entry);
        }
    }
    return all;
}

// Mountinfo's escapes (\040 for a space and so on) made readable.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A first digit of at most 3 keeps the value within one byte: \040 gives 0 * 64 + 4 * 8 +
        // 0 = 32, a space. A backslash without three such digits is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                     (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

// Returns an empty string when no use is found, otherwise a phrase that open appends to its
// refusal. `writing` affects only the mount check; root, swap and holders rule out reading too.
// For a whole disk, a use of one of its partitions counts.
std::string XRWDiskBlockDevice::inUse(dev_t device, bool writing) {
    const auto devices = deviceAndPartitions(device);
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, number, root, point, options;
        if (!(fields >> id >> parent >> number >> root >> point >> options)) {
            continue;
        }
        for (const auto& candidate : devices) {
            if (number != deviceNumber(candidate.first)) {
                continue;
            }
            // Matches "rw" alone or as the first option, as in "rw,relatime". A reader is let past
            // a read-only mount, while a writer is stopped by either kind.
            const bool readWrite = options == "rw" || options.compare(0, 3, "rw,") == 0;
            if (writing || readWrite) {
                return candidate.second + " holds a file system mounted " +
                       (readWrite ? "read-write" : "read-only") + " at " + unescape(point);
            }
        }
    }
    struct stat rootStatus;
    // Catches a root mounted read-only, which the loop above lets a reader pass.
    if (::stat("/", &rootStatus) == 0) {
        for (const auto& candidate : devices) {
            if (rootStatus.st_dev == candidate.first) {
                return candidate.second + " holds the running root file system";
            }
        }
    }
    std::ifstream swaps("/proc/swaps");
    std::getline(swaps, line); // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string file;
        struct stat status;
        // Swap files are skipped here, since only a block device has an st_rdev to compare with
        // the candidates.
        if (fields >> file && ::stat(unescape(file).c_str(), &status) == 0 &&
            S_ISBLK(status.st_mode)) {
            for (const auto& candidate : devices) {
                if (status.st_rdev == candidate.first) {
                    return candidate.second + " is in use as swap";
                }
            }
        }
    }
    for (const auto& candidate : devices) {
        const std::vector<std::string> holders =
            entriesOf("/sys/dev/block/" + deviceNumber(candidate.first) + "/holders");
        if (!holders.empty()) {
            return candidate.second + " is held by " + holders.front() +
                   " (a member of LVM, md or dm in use)";
        }
    }
    return std::string();
}

// Every failure leaves m_fd empty and m_size 0, though m_path already holds the new path. The size
// is stored last, once all checks have passed.
XRWStatus XRWDiskBlockDevice::open(const std::string& path, bool writable) {
    m_fd.reset();
    m_size = 0;
    m_path = path;
    if (path.empty()) {
        return XRWStatus::failure(EINVAL, "no device given");
    }
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        return XRWStatus::failure(errno, "cannot use '" + path + "': " + std::strerror(errno));
    }
    if (!S_ISBLK(status.st_mode)) {
        return XRWStatus::failure(ENOTBLK, "'" + path + "' is not a block device");
    }
    std::string busy = inUse(status.st_rdev, writable);
    if (!busy.empty()) {
        return XRWStatus::failure(EBUSY, "refusing " +
                                             std::string(writable ? "to write" : "to read") + " '" +
                                             path + "': " + busy);
    }
    // On a block device, O_EXCL without O_CREAT makes the kernel refuse with EBUSY if the device
    // is in use, which covers a mount made after inUse looked.
    const int flags = (writable ? O_RDWR | O_EXCL : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    m_fd.reset(retryOnInterrupt([&] { return ::open(path.c_str(), flags); }));
    if (!m_fd.valid()) {
        // errno is saved first because building the message may change it.
        int error = errno;
        return XRWStatus::failure(error, "cannot open '" + path + "'" +
                                             (error == EBUSY ? " for exclusive writing" : "") +
                                             ": " + std::strerror(error));
    }
    struct stat opened;
    // The path may have come to name another device since stat, and inUse vouched only for the
    // number seen then.
    if (::fstat(m_fd.get(), &opened) != 0 || !S_ISBLK(opened.st_mode) ||
        opened.st_rdev != status.st_rdev) {
        m_fd.reset();
        return XRWStatus::failure(EAGAIN, "'" + path + "' changed while it was opened");
    }
    std::uint64_t size = 0;
    if (::ioctl(m_fd.get(), BLKGETSIZE64, &size) != 0) {
        int error = errno;
        m_fd.reset();
        return XRWStatus::failure(error, "cannot read the size of '" + path +
                                             "': " + std::strerror(error));
    }
    m_size = size;
    return XRWStatus();
}

// Returns 0 or an errno value. For offset 1000 and length 2000, first is 1024 and last is 2560: 24
// bytes are written, 1536 go to the ioctl, and the final 440 are written.
int XRWDiskBlockDevice::zero(std::uint64_t offset, std::uint64_t length) {
    // BLKZEROOUT takes whole 512-byte sectors; the ragged edges are written.
    static const unsigned char zeros[65536] = {};
    auto writeZeros = [&](std::uint64_t at, std::uint64_t count) {
        while (count > 0) {
            std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
            ssize_t put = retryOnInterrupt(
                [&] { return ::pwrite(m_fd.get(), zeros, piece, static_cast<off_t>(at)); });
            // A short write just advances the loop. A result of 0 becomes EIO, as retrying it
            // could loop forever.
            if (put <= 0) {
                return put < 0 ? errno : EIO;
            }
            at += static_cast<std::uint64_t>(put);
            count -= static_cast<std::uint64_t>(put);
        }
        return 0;
    };
    const std::uint64_t first = (offset + 511) / 512 * 512;
    const std::uint64_t end = offset + length;
    const std::uint64_t last = end / 512 * 512;
    // No whole sector lies inside the range: offset 100 and length 300 give first 512 and last 0,
    // so plain writes do it all.
    if (first >= last) {
        return writeZeros(offset, length);
    }
    if (int error = writeZeros(offset, first - offset)) {
        return error;
    }
    // The ioctl expects a start and a length, not a start and an end.
    std::uint64_t range[2] = {first, last - first};
    // Whatever the reason for the failure, the same sectors are then written as ordinary zeros,
    // and only an error from that is reported.
    if (::ioctl(m_fd.get(), BLKZEROOUT, range) != 0) {
        if (int error = writeZeros(first, last - first)) {
            return error;
        }
    }
    // When the range ends on a sector boundary the count is 0 and nothing is written.
    return writeZeros(last, end - last);
}

} // namespace XRW
