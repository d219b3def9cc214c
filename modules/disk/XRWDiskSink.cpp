// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskSink.h"

#include "modules/disk/XRWDiskChildProcess.h"
#include "modules/disk/XRWDiskContentDigest.h"
#include "modules/disk/XRWDiskImageInfo.h"
#include "modules/disk/XRWDiskStreamFormat.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace XRW {

namespace {

// How long qemu-img may take to make an image (preallocation=full writes all of it).
const std::chrono::hours createLimit(2);

// Accepts ASCII letters, digits, '.', '_' and '-', and refuses an empty value. A comma must stay
// out because qemu-img separates the parts of "-o" with it: "full,size=1" would be read as two
// options. The cast matters because isalnum() is undefined for a negative char.
bool plainValue(const std::string& value) {
    for (char c : value) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) {
            return false;
        }
    }
    return !value.empty();
}

// The comparison is exact and case-sensitive, so "Fixed" does not match "fixed".
bool oneOf(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* candidate : allowed) {
        if (value == candidate) {
            return true;
        }
    }
    return false;
}

} // namespace

XRWDiskSink::XRWDiskSink() = default;

// Destroying a sink that never reached commit() goes through close(), which ends the server and
// discards the temporary image.
XRWDiskSink::~XRWDiskSink() {
    close();
}

// Builds the value by appending key=value pairs in a fixed order, each checked against the format
// first. For qcow2 with compat 1.1, cluster size 65536 and preallocation metadata the result is
// "compat=1.1,cluster_size=65536,preallocation=metadata". After a failure `out` may hold the pairs
// added before the refused one, so callers must look at the status first.
XRWStatus XRWDiskSink::createOptions(const XRWDiskSinkOptions& options, std::string& out) {
    out.clear();
    // Puts the comma before a pair and not after it, so the first pair gets none and the string
    // never ends in one.
    auto add = [&out](const std::string& key, const std::string& value) {
        out += out.empty() ? "" : ",";
        out += key + "=" + value;
    };
    const std::string& format = options.m_format;
    if (!options.m_subformat.empty()) {
        // The subformat is tied to its format: "fixed" passes for vhdx and vpc but is refused for
        // vmdk, and any subformat is refused for qcow2.
        const bool known = (format == "vmdk" &&
                            oneOf(options.m_subformat, {"monolithicSparse", "streamOptimized"})) ||
                           ((format == "vhdx" || format == "vpc") &&
                            oneOf(options.m_subformat, {"dynamic", "fixed"}));
        if (!known) {
            return XRWStatus::failure(
                EINVAL, "subformat '" + options.m_subformat + "' is not available for " + format +
                            " (vmdk: monolithicSparse or streamOptimized; vhdx, vpc: dynamic or "
                            "fixed)");
        }
        add("subformat", options.m_subformat);
    }
    if (!options.m_compat.empty()) {
        if (format != "qcow2" || !oneOf(options.m_compat, {"0.10", "1.1", "v2", "v3"})) {
            return XRWStatus::failure(EINVAL, "compat '" + options.m_compat +
                                                  "' is not available for " + format +
                                                  " (qcow2: 0.10 or 1.1)");
        }
        add("compat", options.m_compat);
    }
    if (options.m_clusterSize != 0) {
        // The same setting has a different key by format: cluster_size for qcow2 and qed,
        // block_size for vhdx. For the others the key stays null and the request is refused
        // instead of being dropped silently.
        const char* key = format == "qcow2" || format == "qed" ? "cluster_size"
                          : format == "vhdx"                   ? "block_size"
                                                               : nullptr;
        if (!key) {
            return XRWStatus::failure(EINVAL, "a cluster size cannot be chosen for " + format);
        }
        add(key, std::to_string(options.m_clusterSize));
    }
    if (!options.m_preallocation.empty()) {
        if (!plainValue(options.m_preallocation) ||
            !oneOf(options.m_preallocation, {"off", "metadata", "falloc", "full"})) {
            return XRWStatus::failure(EINVAL, "preallocation '" + options.m_preallocation +
                                                  "' is not one of off, metadata, falloc, "
                                                  "full");
        }
        add("preallocation", options.m_preallocation);
    }
    if (format == "vpc") {
        // The exact size, not one rounded to a disk geometry.
        add("force_size", "on");
    }
    return XRWStatus();
}

// Starts by closing whatever an earlier open() left, so one object can be used again. An image
// gets only its temporary file here; qemu-img and qemu-nbd wait for prepare(), because the virtual
// size arrives with the stream. m_open becomes true only at the end of a branch, so receive()
// refuses to run after a failed open().
XRWStatus XRWDiskSink::open(const XRWDiskSinkOptions& options, XRWCancellation& cancellation) {
    close();
    m_options = options;
    // Holds a counted reference until close(), since prepare() hands the same object to the child
    // processes later.
    m_cancellation.reset(&cancellation);
    m_virtualSize = 0;
    m_dataBytes = 0;
    m_written = 0;
    m_sourceDigest.clear();
    m_received = false;
    m_verified = false;
    if (options.m_path.empty()) {
        return XRWStatus::failure(EINVAL, "no destination path given");
    }
    // A device returns from this branch before the format and image options are looked at, so
    // those are ignored for it.
    if (options.m_kind == XRWDiskSinkOptions::Kind::Device) {
        XRWStatus status = m_device.open(options.m_path, true);
        if (!status.ok()) {
            return status;
        }
        m_open = true;
        return status;
    }
    if (options.m_format.empty()) {
        return XRWStatus::failure(EINVAL, "no image format given for '" + options.m_path +
                                              "' (one of " + XRWDiskImageInfo::supportedFormats() +
                                              ")");
    }
    if (!XRWDiskImageInfo::supportedFormat(options.m_format)) {
        return XRWStatus::failure(EINVAL, "image format '" + options.m_format +
                                              "' is not supported (use one of " +
                                              XRWDiskImageInfo::supportedFormats() + ")");
    }
    std::string createOpts;
    // Run here only for its checks, so that a bad option is reported before a temporary exists and
    // before any data is sent. prepare() builds the string again for the command line.
    XRWStatus status = createOptions(options, createOpts);
    if (!status.ok()) {
        return status;
    }
    XRWReplacementFile::Options fileOptions;
    // qemu-img writes the temporary through its own descriptor; a named one is in the
    // clean-up registry, and its name is what a leftover would show.
    fileOptions.m_namedTemporary = true;
    if (m_file.open(options.m_path, fileOptions) != 0) {
        return XRWStatus::failure(EIO, getErrorMessage());
    }
    // Only a target that can be replaced by renaming the temporary over it is accepted. For
    // anything else the file object is discarded at once and the caller is told to use the device
    // kind.
    if (m_file.mode() != XRWReplacementFile::Replacement) {
        m_file.discard();
        return XRWStatus::failure(EINVAL, "'" + options.m_path +
                                              "' is not a regular file or a new name; write a "
                                              "block device as a device");
    }
    m_open = true;
    return XRWStatus();
}

// Records the reason together with the destination path and passes the code through, so callers
// can write "return fail(...)". The text goes in as a %s argument, which keeps a '%' in a path or
// message from being read as a format. The default -1 serves failures that have no errno value to
// give.
int XRWDiskSink::fail(const std::string& text, int code) {
    setErrorMessage("cannot write '%s': %s", m_options.m_path.c_str(), text.c_str());
    return code;
}

// Checks the size limits first, then makes, serves and connects to the image, in that order: the
// server needs a finished image and the client needs the server's socket. A failure part way
// leaves the child and the temporary to close(). For a device only the size is checked.
XRWStatus XRWDiskSink::prepare(std::uint64_t virtualSize, std::uint64_t dataBytes,
                               XRWStreamContext&) {
    if (virtualSize > m_options.m_maxVirtualSize) {
        return XRWStatus::failure(EFBIG, "the disk is " + std::to_string(virtualSize) +
                                             " bytes, more than the limit of " +
                                             std::to_string(m_options.m_maxVirtualSize));
    }
    if (m_options.m_kind == XRWDiskSinkOptions::Kind::Device) {
        // A device larger than the disk is accepted; only a smaller one is refused.
        if (m_device.size() < virtualSize) {
            return XRWStatus::failure(
                ENOSPC, "the device is too small: it holds " + std::to_string(m_device.size()) +
                            " bytes, the disk is " + std::to_string(virtualSize));
        }
        return XRWStatus();
    }
    std::string createOpts;
    XRWStatus status = createOptions(m_options, createOpts);
    if (!status.ok()) {
        return status;
    }
    const bool compressed = m_options.m_subformat == "streamOptimized";
    // These choices allocate the full virtual size; otherwise only the data is expected to take
    // space. A 10 GiB disk with 2 GiB of data needs 2 GiB by default, but 10 GiB with "full",
    // "falloc" or "fixed". Format metadata is not part of the estimate.
    const bool whole = m_options.m_preallocation == "full" ||
                       m_options.m_preallocation == "falloc" || m_options.m_subformat == "fixed";
    const std::uint64_t needed = whole ? virtualSize : dataBytes;
    struct statvfs space;
    // A compressed image's final size cannot be known beforehand, so it skips the check. So does a
    // file system that cannot report its space: the estimate is a help for failing early, not a
    // condition for writing.
    if (!compressed && ::fstatvfs(m_file.descriptor(), &space) == 0) {
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks
        // of 4096 bytes give 4096000 bytes. Both are widened first so the product is computed in
        // 64 bits.
        const std::uint64_t free =
            static_cast<std::uint64_t>(space.f_bavail) * static_cast<std::uint64_t>(space.f_frsize);
        if (needed > free) {
            return XRWStatus::failure(ENOSPC, "not enough free space: the image needs " +
                                                  std::to_string(needed) + " bytes, " +
                                                  std::to_string(free) + " are free");
        }
    }
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", m_options.m_format};
    if (!createOpts.empty()) {
        argv.push_back("-o");
        argv.push_back(createOpts);
    }
    // The child reaches the temporary as descriptor 3, so the image is made in the very file that
    // m_file holds and its name does not appear on the command line.
    argv.push_back("/dev/fd/3");
    argv.push_back(std::to_string(virtualSize));
    status =
        XRWDiskChildProcess::run(argv, {m_file.descriptor()}, m_cancellation.get(), createLimit);
    if (!status.ok()) {
        return XRWStatus::failure(status.code(), "cannot create the image: " + status.text());
    }
    status = m_server.start(m_file.descriptor(), m_options.m_format, true, m_cancellation);
    if (status.ok()) {
        status = m_client.connect(m_server.socketPath());
    }
    if (!status.ok()) {
        return XRWStatus::failure(status.code(), "cannot serve the new image: " + status.text());
    }
    // Only a smaller image is an error, as the end of the disk would have no place. A larger one
    // passes, which is why verify() stops at m_virtualSize and not at the end of the image.
    if (m_client.size() < virtualSize) {
        return XRWStatus::failure(EPROTO, "the new image holds " + std::to_string(m_client.size()) +
                                              " bytes, fewer than the disk's " +
                                              std::to_string(virtualSize));
    }
    return XRWStatus();
}

// Reads the size record and prepares the destination, then reads records until End. m_received is
// cleared first and set only when all of it succeeded; complete() relies on it to refuse a partial
// disk.
int XRWDiskSink::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    m_received = false;
    if (!m_open) {
        setErrorMessage("the disk destination was not opened");
        return EBADF;
    }
    context.setPhase("receiving");
    int code = receiveInfo(in, context);
    if (code == 0) {
        code = receiveRecords(in, context);
    }
    // The flush comes before m_received is set, so a write error that shows only now still fails
    // the transfer. The completed count is then read again, because it can have grown since the
    // last record. A device has its fsync in complete() instead.
    if (code == 0 && m_options.m_kind == XRWDiskSinkOptions::Kind::Image) {
        const XRWStatus status = m_client.flush();
        if (!status.ok()) {
            return fail(status.text(), status.code());
        }
        m_written = m_client.completedBytes();
        context.reportProgress(m_written, m_dataBytes);
    }
    m_received = code == 0;
    return code;
}

// Code 2 from readStart() means the bytes were read but are not this format; other non-zero codes
// count as a failed channel. The Info record must come first, since nothing can be created or
// checked for space before the size is known.
int XRWDiskSink::receiveInfo(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    int code = XRWDiskStreamFormat::readStart(in);
    if (code == 2) {
        return fail("the stream is not a disk stream", EPROTO);
    }
    XRWDiskStreamFormat::Record record;
    if (code != 0 || XRWDiskStreamFormat::readRecord(in, record) != 0) {
        return fail("the data channel failed before the disk's size arrived");
    }
    if (record.kind != XRWDiskStreamFormat::Info) {
        return fail("the stream does not start with the disk's size", EPROTO);
    }
    // An Info record reuses the two general fields: offset carries the virtual size and length the
    // number of data bytes.
    m_virtualSize = record.offset;
    m_dataBytes = record.length;
    const XRWStatus status = prepare(m_virtualSize, m_dataBytes, context);
    return status.ok() ? 0 : fail(status.text(), status.code());
}

// `position` is how much of the disk the Zero and Data records have covered so far, and
// checkNext() compares each record with it and with the virtual size. One buffer of m_dataLimit
// bytes serves all Data records.
int XRWDiskSink::receiveRecords(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    std::unique_ptr<char[]> block(new char[XRWDiskStreamFormat::m_dataLimit]);
    std::uint64_t position = 0;
    for (;;) {
        XRWDiskStreamFormat::Record record;
        if (XRWDiskStreamFormat::readRecord(in, record) != 0) {
            return fail("the data channel failed after " + std::to_string(position) + " bytes");
        }
        const char* wrong = XRWDiskStreamFormat::checkNext(record, position, m_virtualSize);
        // checkNext() answers with text, and an empty string means the record is acceptable. The
        // test has to stay ahead of the writes, which use the record's offset and length as they
        // are.
        if (*wrong) {
            return fail(std::string("the stream is malformed: ") + wrong, EPROTO);
        }
        if (record.kind == XRWDiskStreamFormat::End) {
            return 0;
        }
        // The digest describes the disk and covers no part of it, so the loop goes on without
        // moving `position`. It is only stored here; verify() compares it after the whole disk has
        // arrived.
        if (record.kind == XRWDiskStreamFormat::Digest) {
            m_sourceDigest.resize(XRWDiskStreamFormat::m_digestSize);
            if (XRWDiskStreamFormat::readExact(in, &m_sourceDigest[0], m_sourceDigest.size()) !=
                0) {
                return fail("the data channel failed in the digest");
            }
            continue;
        }
        const int code = record.kind == XRWDiskStreamFormat::Zero
                             ? writeZeros(record)
                             : writeData(in, record, block.get(), position);
        if (code != 0) {
            return code;
        }
        // Both kinds move the position, but only data raises m_written. A 4 MiB Zero record
        // followed by 1 MiB of data gives position 5 MiB and, once the write has completed, 1 MiB
        // written.
        position += record.length;
        context.reportProgress(m_written, m_dataBytes);
    }
}

int XRWDiskSink::writeZeros(const XRWDiskStreamFormat::Record& record) {
    // A new image reads as zeros already; a device is zeroed.
    if (m_options.m_kind == XRWDiskSinkOptions::Kind::Image) {
        return 0;
    }
    if (int error = m_device.zero(record.offset, record.length)) {
        return fail("cannot zero " + std::to_string(record.length) + " bytes at offset " +
                        std::to_string(record.offset) + ": " + std::strerror(error),
                    error);
    }
    return 0;
}

// `block` must have room for record.length bytes. The payload is read in full before anything is
// written, so a channel that breaks inside a record writes none of that record.
int XRWDiskSink::writeData(XRWChannelEndPrototype& in, const XRWDiskStreamFormat::Record& record,
                           char* block, std::uint64_t position) {
    const std::size_t size = static_cast<std::size_t>(record.length);
    if (XRWDiskStreamFormat::readExact(in, block, size) != 0) {
        return fail("the data channel failed after " + std::to_string(position) + " bytes");
    }
    if (m_options.m_kind == XRWDiskSinkOptions::Kind::Image) {
        const XRWStatus status = m_client.write(block, size, record.offset);
        if (!status.ok()) {
            return fail(status.text(), status.code());
        }
        // Assigned from the client's own count and not added to, because the count covers
        // completed writes, which need not include the one just passed on.
        m_written = m_client.completedBytes();
        return 0;
    }
    // pwrite() may take fewer bytes than asked, so the loop goes on from where it stopped. If
    // 262144 of 1048576 bytes were taken, the next call writes 786432 bytes from block + 262144 at
    // the offset raised by the same amount.
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = retryOnInterrupt([&] {
            return ::pwrite(m_device.descriptor(), block + done, size - done,
                            static_cast<off_t>(record.offset + done));
        });
        if (put <= 0) {
            // A result of 0 sets no errno, so EIO stands in for it; trying again could loop
            // forever.
            const int error = put < 0 ? errno : EIO;
            return fail("cannot write at offset " + std::to_string(record.offset + done) + ": " +
                            std::strerror(error),
                        error);
        }
        done += static_cast<std::size_t>(put);
    }
    m_written += size;
    return 0;
}

// Reads the destination from offset 0 to m_virtualSize in disk order and compares digests. Source
// and sink may split the disk into data and zeros differently, so the comparison relies on the
// digest being the same whether zeros arrive through zeros() or as bytes. Without a digest from
// the source it fails rather than passing unverified. An image needs the NBD connection still
// open.
XRWStatus XRWDiskSink::verify(XRWStreamContext& context) {
    if (m_sourceDigest.empty()) {
        return XRWStatus::failure(EPROTO, "the source sent no digest to verify against");
    }
    context.setPhase("verifying");
    XRWDiskContentDigest digest;
    std::unique_ptr<char[]> block(new char[XRWDiskStreamFormat::m_dataLimit]);
    const bool image = m_options.m_kind == XRWDiskSinkOptions::Kind::Image;
    for (std::uint64_t at = 0; at < m_virtualSize;) {
        if (context.isCancelled()) {
            return XRWStatus::failure(ECANCELED, context.cancellation()->text());
        }
        std::vector<XRWDiskNbdClient::Extent> extents;
        // The server may describe less than the range asked for; the outer loop then asks again
        // from `at`. A device has no such map, so it is treated as one data extent and read back
        // completely, zeros included.
        if (image) {
            XRWStatus status = m_client.blockStatus(at, m_virtualSize - at, extents);
            if (!status.ok()) {
                return status;
            }
        } else {
            extents.push_back(XRWDiskNbdClient::Extent{at, m_virtualSize - at, false});
        }
        for (const auto& extent : extents) {
            // An extent can reach past the disk when the image is larger than it. With a virtual
            // size of 1000 and an extent of 0 to 1024, only the first 1000 bytes go into the
            // digest.
            const std::uint64_t end = std::min(extent.offset + extent.length, m_virtualSize);
            if (extent.zero) {
                digest.zeros(end - extent.offset);
                at = end;
                continue;
            }
            for (at = extent.offset; at < end;) {
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(end - at, XRWDiskStreamFormat::m_dataLimit));
                if (image) {
                    XRWStatus status = m_client.read(block.get(), piece, at);
                    if (!status.ok()) {
                        return status;
                    }
                } else {
                    std::size_t done = 0;
                    while (done < piece) {
                        ssize_t got = retryOnInterrupt([&] {
                            return ::pread(m_device.descriptor(), block.get() + done, piece - done,
                                           static_cast<off_t>(at + done));
                        });
                        // End of file counts as an error too: all of these bytes were accepted
                        // earlier, so a shorter device means something went wrong.
                        if (got <= 0) {
                            return XRWStatus::failure(got < 0 ? errno : EIO,
                                                      "cannot read back what was written");
                        }
                        done += static_cast<std::size_t>(got);
                    }
                }
                digest.data(block.get(), piece);
                at += piece;
            }
        }
    }
    if (digest.finish() != m_sourceDigest) {
        return XRWStatus::failure(EIO, "what was written differs from the source (content "
                                       "digest " +
                                           XRWDiskContentDigest::hex(digest.finish()) +
                                           ", the source's " +
                                           XRWDiskContentDigest::hex(m_sourceDigest) + ")");
    }
    m_verified = true;
    return XRWStatus();
}

// Nothing becomes final until each step before it has succeeded. On an error the function simply
// returns, and an image that was not committed is removed by close().
int XRWDiskSink::complete(XRWStreamContext& context) {
    if (!m_received) {
        return fail("the disk was not received whole");
    }
    context.setPhase("syncing");
    if (m_options.m_kind == XRWDiskSinkOptions::Kind::Device) {
        if (retryOnInterrupt([&] { return ::fsync(m_device.descriptor()); }) != 0) {
            return fail(std::string("cannot sync the device: ") + std::strerror(errno), errno);
        }
        // Verification follows the fsync, so write errors the kernel held back are reported before
        // the reading starts.
        if (m_options.m_verify) {
            XRWStatus status = verify(context);
            if (!status.ok()) {
                return fail(status.text(), status.code());
            }
        }
        m_device.close();
        return 0;
    }
    // The image is read back through the running qemu-nbd, so this must come before the disconnect
    // below.
    if (m_options.m_verify) {
        XRWStatus status = verify(context);
        if (!status.ok()) {
            return fail(status.text(), status.code());
        }
    }
    // The client leaves first, then the server must end without error, and only then may the file
    // be renamed. Committing earlier could put an image in place while qemu-nbd still had
    // something to write to it.
    XRWStatus status = m_client.disconnect();
    if (status.ok()) {
        status = m_server.stop();
    }
    if (!status.ok()) {
        return fail(status.text(), status.code());
    }
    context.setPhase("committing");
    // commit() leaves its own reason in the error text.
    if (int error = m_file.commit()) {
        return error;
    }
    return 0;
}

// Stays usable after close(), which leaves the counters, the path and the verified flag as they
// are; the next open() resets them.
void XRWDiskSink::results(std::map<std::string, std::string>& out) const {
    out["bytes"] = std::to_string(m_written);
    out["virtual-size"] = std::to_string(m_virtualSize);
    out["path"] = m_options.m_path;
    out["verified"] = m_verified ? "yes" : "no";
}

// May be called in any state and more than once. The client and server go first, so that no
// process is writing to the temporary when it is discarded. After a successful commit() the file
// is expected to be closed already, and the mode test keeps the finished image from being
// discarded.
void XRWDiskSink::close() {
    m_client.close();
    m_server.kill();
    if (m_file.mode() != XRWReplacementFile::Closed) {
        m_file.discard();
    }
    m_device.close();
    m_cancellation.reset();
    m_open = false;
}

} // namespace XRW
