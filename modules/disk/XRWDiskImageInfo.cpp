// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskImageInfo.h"

#include "modules/disk/XRWDiskChildProcess.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace XRW {

namespace {

// Decides whether a disk image may be used, going by the format its caller names and by what
// qemu-img reports about it. inspect() tests the format against this list, looks at the first
// bytes of a vmdk, then runs qemu-img on the open descriptor and hands the JSON to check().
// check() judges that text alone, without touching the image, and fills the caller's info as it
// goes. The list also supplies the names shown in error messages, so a format added here is
// accepted and advertised together.
const char* const formats[] = {"raw", "qcow2", "qed", "vmdk", "vhdx", "vpc", "vdi"};

// How long qemu-img may take to read an image's metadata.
const std::chrono::seconds infoLimit(120);

// The name the image has inside the child.
const char* const childName = "/dev/fd/3";

} // namespace

// Compares the whole name and its case: "qcow2" matches, while "QCOW2" and an empty string do not.
bool XRWDiskImageInfo::supportedFormat(const std::string& format) {
    for (const char* known : formats) {
        if (format == known) {
            return true;
        }
    }
    return false;
}

std::string XRWDiskImageInfo::supportedFormats() {
    std::string list;
    for (const char* known : formats) {
        // The separator goes before a name and is left out while the list is still empty, so the
        // text starts "raw, qcow2" with no comma at either end.
        list += list.empty() ? "" : ", ";
        list += known;
    }
    return list;
}

// Answers from the format name alone, without looking at an image; an unknown name gives false.
bool XRWDiskImageInfo::hasBackingFiles(const std::string& format) {
    return format == "qcow2" || format == "qed" || format == "vmdk";
}

// The cheap tests come first, so a wrong format or a descriptor vmdk is refused before a child is
// started. info is written by check() alone, so an earlier failure leaves it as it was.
XRWStatus XRWDiskImageInfo::inspect(int imageFd, const std::string& format,
                                    std::uint64_t maxVirtualSize, XRWCancellation* cancellation,
                                    XRWDiskImageInfo& info) {
    // supportedFormat() would refuse an empty name too; testing it first gives the user a message
    // about the missing format.
    if (format.empty()) {
        return XRWStatus::failure(EINVAL, "no image format given: name it (one of " +
                                              supportedFormats() + "); a format is never guessed");
    }
    if (!supportedFormat(format)) {
        return XRWStatus::failure(EINVAL, "image format '" + format +
                                              "' is not supported (use one of " +
                                              supportedFormats() + ")");
    }
    if (format == "vmdk") {
        // A vmdk that is a text descriptor keeps its data in files it names, which qemu would
        // open even to describe it: only the single-file kinds (a sparse header first) are read.
        unsigned char magic[4] = {};
        // pread leaves the descriptor's file position alone, which the child shares. A read error
        // or a file shorter than four bytes counts as a mismatch and is refused.
        if (::pread(imageFd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
            std::memcmp(magic, "KDMV", sizeof magic) != 0) {
            return XRWStatus::failure(
                EPERM, "the image is not a single-file vmdk (a descriptor keeps its data in "
                       "another file); only monolithicSparse and streamOptimized vmdk are read");
        }
    }
    // qemu-img reads the hostile metadata with bounded memory and CPU time.
    const XRWDiskChildProcess::Limits limits{std::uint64_t(1) << 30, 30};
    std::string json;
    // The descriptor passed here is what childName refers to in the child. infoLimit bounds
    // elapsed time, which the CPU limit cannot do for a child that is merely waiting.
    XRWStatus status =
        XRWDiskChildProcess::run({"qemu-img", "info", "--output=json", "-f", format, childName},
                                 {imageFd}, cancellation, infoLimit, &json, limits);
    if (!status.ok()) {
        // The child's code is passed on unchanged and only the text gains a prefix, so callers can
        // still tell causes apart by code.
        return XRWStatus::failure(status.code(),
                                  "cannot open the image as " + format + ": " + status.text());
    }
    return check(json, format, maxVirtualSize, "the image", info);
}

// info is filled between the checks, so its values count only when the returned status is ok. An
// extent list is accepted only if it names childName, so the JSON must come from a run on that
// path.
XRWStatus XRWDiskImageInfo::check(const std::string& json, const std::string& format,
                                  std::uint64_t maxVirtualSize, const std::string& name,
                                  XRWDiskImageInfo& info) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // turns into a status.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return XRWStatus::failure(EPROTO, "qemu-img gave no readable description of " + name);
    }
    // A missing key or a value of another type reads as an empty string, so a report without a
    // format fails the comparison below and does not throw.
    auto text = [&parsed](const char* key) {
        auto found = parsed.find(key);
        return found != parsed.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
    };
    // Takes only integers parsed as unsigned: -1, 1.5 and "10" all return false and leave value
    // untouched.
    auto number = [](const nlohmann::json& object, const char* key, std::uint64_t& value) {
        auto found = object.find(key);
        if (found == object.end() || !found->is_number_unsigned()) {
            return false;
        }
        value = found->get<std::uint64_t>();
        return true;
    };
    if (text("format") != format) {
        return XRWStatus::failure(EPROTO, "qemu-img read " + name + " as '" + text("format") +
                                              "', not as " + format);
    }
    // The presence of either key is enough, whatever its value; if it is not a string, the message
    // shows an empty name.
    if (parsed.contains("backing-filename") || parsed.contains("full-backing-filename")) {
        return XRWStatus::failure(
            EPERM, name + " has a backing file ('" + text("backing-filename") +
                       "'); an image that reads from another file is refused (convert it to a "
                       "standalone image first)");
    }
    info.m_format = format;
    if (!number(parsed, "virtual-size", info.m_virtualSize)) {
        return XRWStatus::failure(EPROTO, "qemu-img gave no virtual size for " + name);
    }
    // The actual size is optional: the reset keeps a reused info from showing an earlier image's
    // figure, and 0 then stands for not reported.
    info.m_actualSize = 0;
    number(parsed, "actual-size", info.m_actualSize);
    auto specific = parsed.find("format-specific");
    if (specific != parsed.end() && specific->is_object()) {
        auto data = specific->find("data");
        if (data != specific->end() && data->is_object()) {
            if (data->contains("data-file")) {
                return XRWStatus::failure(EPERM, name + " keeps its data in an external file; "
                                                        "such an image is refused");
            }
            auto corrupt = data->find("corrupt");
            if (corrupt != data->end() && corrupt->is_boolean() && corrupt->get<bool>()) {
                return XRWStatus::failure(EIO, name + " is marked corrupt");
            }
            auto extents = data->find("extents");
            if (extents != data->end() && extents->is_array()) {
                for (const auto& extent : *extents) {
                    auto file = extent.find("filename");
                    // qemu-img was given childName, so an extent with that name lies in the image
                    // itself. Any other name, or an entry of an unexpected shape, is refused.
                    if (!extent.is_object() || file == extent.end() || !file->is_string() ||
                        file->get<std::string>() != childName) {
                        return XRWStatus::failure(
                            EPERM, name + " has an extent in another file; only single-file "
                                          "images are read");
                    }
                }
            }
        }
    }
    // The virtual size is only what the image's metadata claims, so a tiny file can claim
    // terabytes. A size equal to the limit passes.
    if (info.m_virtualSize > maxVirtualSize) {
        return XRWStatus::failure(
            EFBIG, name + " claims a virtual size of " + std::to_string(info.m_virtualSize) +
                       " bytes, more than the limit of " + std::to_string(maxVirtualSize));
    }
    return XRWStatus();
}

} // namespace XRW
