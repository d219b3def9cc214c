// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskSource.h"

#include "modules/disk/XRWDiskContentDigest.h"
#include "modules/disk/XRWDiskImageInfo.h"
#include "modules/disk/XRWDiskStreamFormat.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace XRW {

namespace {

// If the first byte is zero and each byte equals the one after it, all are zero. For 0 0 0 7
// memcmp() sets 0 0 0 against 0 0 7 and finds a difference. The overlap is allowed because
// memcmp() only reads, and the size test in front keeps bytes[0] from being read in an empty
// block.
bool allZero(const char* bytes, std::size_t size) {
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

} // namespace

XRWDiskSource::XRWDiskSource() = default;

// Also ends a server left over from a transfer that stopped half way.
XRWDiskSource::~XRWDiskSource() {
    close();
}

// Closes and resets first, so an object can be opened again for another disk. When openImage() or
// openDevice() fails part way, the close() below takes back whatever was already started, and
// m_open stays false so that send() refuses to run.
XRWStatus XRWDiskSource::open(const XRWDiskSourceOptions& options, XRWCancellation& cancellation) {
    close();
    m_options = options;
    m_dataBytes = 0;
    m_sentData = 0;
    m_covered = 0;
    m_virtualSize = 0;
    m_digest.clear();
    if (options.m_path.empty()) {
        return XRWStatus::failure(EINVAL, "no source path given");
    }
    XRWStatus status = options.m_kind == XRWDiskSourceOptions::Kind::Image ? openImage(cancellation)
                                                                           : openDevice();
    if (!status.ok()) {
        close();
        return status;
    }
    m_open = true;
    return status;
}

// Opens the file once and uses that descriptor for the type check, the inspection and the server,
// so all three see the same file even if the path is replaced meanwhile. The inspection comes
// before the server starts, so an unsuitable image or one over the size limit is refused early. On
// failure the caller, open(), does the cleaning up.
XRWStatus XRWDiskSource::openImage(XRWCancellation& cancellation) {
    const std::string& path = m_options.m_path;
    m_image.reset(
        retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }));
    if (!m_image.valid()) {
        return XRWStatus::failure(errno, "cannot open '" + path + "': " + std::strerror(errno));
    }
    struct stat status;
    if (::fstat(m_image.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return XRWStatus::failure(EINVAL, "'" + path +
                                              "' is not a regular file (read a block device "
                                              "as a device, not as an image)");
    }
    XRWDiskImageInfo info;
    XRWStatus checked = XRWDiskImageInfo::inspect(m_image.get(), m_options.m_format,
                                                  m_options.m_maxVirtualSize, &cancellation, info);
    if (!checked.ok()) {
        return XRWStatus::failure(checked.code(), "'" + path + "': " + checked.text());
    }
    boost::intrusive_ptr<XRWCancellation> token(&cancellation);
    checked = m_server.start(m_image.get(), m_options.m_format, false, token);
    if (checked.ok()) {
        checked = m_client.connect(m_server.socketPath());
        if (!checked.ok()) {
            // A failed connection often has its real cause in the server's own output, so that is
            // added to the message. It has to be fetched here, before open() reacts to the failure
            // by killing the server.
            const std::string said = m_server.errorText();
            if (!said.empty()) {
                checked = XRWStatus::failure(checked.code(), checked.text() + " (" + said + ")");
            }
        }
    }
    if (!checked.ok()) {
        return XRWStatus::failure(checked.code(), "cannot serve '" + path + "': " + checked.text());
    }
    m_virtualSize = m_client.size();
    // The size was learned twice, from the inspection and from the server. Info and End records
    // carry it, so a disagreement stops the transfer before anything is sent.
    if (m_virtualSize != info.m_virtualSize) {
        return XRWStatus::failure(EPROTO, "'" + path +
                                              "' is served with another size than "
                                              "qemu-img reported");
    }
    // One walk of the allocation, for the bytes of data to move.
    for (std::uint64_t at = 0; at < m_virtualSize;) {
        if (cancellation.isCancelled()) {
            return XRWStatus::failure(ECANCELED, cancellation.text());
        }
        std::vector<XRWDiskNbdClient::Extent> extents;
        XRWStatus walked = m_client.blockStatus(at, m_virtualSize - at, extents);
        if (!walked.ok()) {
            return XRWStatus::failure(walked.code(), "'" + path + "': " + walked.text());
        }
        for (const auto& extent : extents) {
            // Extents that read as zeros are left out of the total. With 1 MiB of data followed by
            // a 3 MiB zero extent, m_dataBytes is 1 MiB and the walk ends at 4 MiB.
            if (!extent.zero) {
                m_dataBytes += extent.length;
            }
            at = extent.offset + extent.length;
        }
    }
    return XRWStatus();
}

// Freeze and Snapshot are refused before the device is touched, so a caller who asked for them
// never gets a plain read instead.
XRWStatus XRWDiskSource::openDevice() {
    switch (m_options.m_consistency) {
    case XRWDiskSourceOptions::Consistency::Refuse:
        break;
    case XRWDiskSourceOptions::Consistency::Freeze:
    case XRWDiskSourceOptions::Consistency::Snapshot:
        return XRWStatus::failure(EOPNOTSUPP, "consistency freeze and snapshot are not available; "
                                              "unmount the file system or use consistency refuse");
    }
    XRWStatus status = m_device.open(m_options.m_path, false);
    if (!status.ok()) {
        return status;
    }
    m_virtualSize = m_device.size();
    // A device has no allocation map, so all of it counts as data. The sink uses this number for
    // its free-space check: a 100 GiB device makes it ask for 100 GiB by default, even if most of
    // the device turns out to be zeros.
    m_dataBytes = m_virtualSize;
    ::posix_fadvise(m_device.descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return status;
}

// Like the sink's fail(), but worded for reading; -1 marks a failure without an errno value, such
// as a broken channel.
int XRWDiskSource::fail(const std::string& text, int code) {
    setErrorMessage("cannot read '%s': %s", m_options.m_path.c_str(), text.c_str());
    return code;
}

// Writes the start and the Info record, then leaves the rest to the method for the kind. The
// counts and the digest are cleared first, so results() describes the latest run only.
int XRWDiskSource::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    m_sentData = 0;
    m_covered = 0;
    m_digest.clear();
    if (!m_open) {
        setErrorMessage("the disk source was not opened");
        return EBADF;
    }
    context.setPhase("sending");
    // Info must be the first record: the sink creates its image or checks its device from these
    // two numbers before it accepts data.
    if (XRWDiskStreamFormat::writeStart(out) != 0 ||
        XRWDiskStreamFormat::writeRecord(out, XRWDiskStreamFormat::Info, m_virtualSize,
                                         m_dataBytes) != 0) {
        return fail("the data channel failed");
    }
    int code = m_options.m_kind == XRWDiskSourceOptions::Kind::Image ? sendImage(out, context)
                                                                     : sendDevice(out, context);
    return code;
}

namespace {

// Sends records and keeps the digest and the counts for one run of send().
class Emitter {
public:
    // The counts are references to the source's members, so results() can report what was sent
    // even when the run fails half way. Without a digest m_digest stays null, no Digest record is
    // sent, and a sink asked to verify will fail.
    Emitter(XRWBufferedChannelEnd& out, bool digest, std::uint64_t& sent, std::uint64_t& covered)
        : m_out(out)
        , m_sent(sent)
        , m_covered(covered) {
        if (digest) {
            m_digest.reset(new XRWDiskContentDigest());
        }
    }
    // Cuts the bytes into records of at most m_dataLimit, the size of the buffer the sink reads
    // them into. A run of two and a half limits becomes two full records and a half one. Offsets
    // come from m_covered, so callers must pass the disk in order and without gaps.
    bool data(const char* bytes, std::size_t size) {
        while (size > 0) {
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::uint64_t>(size, XRWDiskStreamFormat::m_dataLimit));
            if (XRWDiskStreamFormat::writeRecord(m_out, XRWDiskStreamFormat::Data, m_covered,
                                                 piece) != 0 ||
                m_out.write(bytes, static_cast<unsigned long>(piece)) != 0) {
                return false;
            }
            // Hashed only after the record was written, in the same order as on the wire.
            if (m_digest) {
                m_digest->data(bytes, piece);
            }
            m_covered += piece;
            m_sent += piece;
            bytes += piece;
            size -= piece;
        }
        return true;
    }
    // A length of 0 succeeds without a record, which ZeroRunSplitter counts on when nothing is
    // pending. Any other run becomes a single record whatever its length, and it raises the
    // covered count but not the sent one.
    bool zero(std::uint64_t length) {
        if (length == 0) {
            return true;
        }
        if (XRWDiskStreamFormat::writeRecord(m_out, XRWDiskStreamFormat::Zero, m_covered, length) !=
            0) {
            return false;
        }
        if (m_digest) {
            m_digest->zeros(length);
        }
        m_covered += length;
        return true;
    }
    // The digest has to go before End, because the sink stops reading at End. The flush pushes out
    // what the buffered channel still holds; without it the sink could wait for an End that was
    // never sent.
    bool end(std::uint64_t size, std::string& digest) {
        if (m_digest) {
            digest = m_digest->finish();
            if (XRWDiskStreamFormat::writeRecord(m_out, XRWDiskStreamFormat::Digest, 0,
                                                 digest.size()) != 0 ||
                m_out.write(digest.data(), static_cast<unsigned long>(digest.size())) != 0) {
                return false;
            }
        }
        return XRWDiskStreamFormat::writeRecord(m_out, XRWDiskStreamFormat::End, size, 0) == 0 &&
               m_out.flush() == 0;
    }

private:
    XRWBufferedChannelEnd& m_out;
    std::unique_ptr<XRWDiskContentDigest> m_digest;
    std::uint64_t& m_sent;
    std::uint64_t& m_covered;
};

// What the source read, sent with its runs of whole zero pieces (XRWDiskSource::m_zeroRunSize)
// as Zero records, merged with the zero extents the image reported: a format that reports no
// allocation (vhdx, say) still moves only its data.
class ZeroRunSplitter {
public:
    explicit ZeroRunSplitter(Emitter& emit)
        : m_emit(emit) {}

    // Only adds up. Nothing is sent until data follows or finish() is called, so neighbouring zero
    // extents become one record.
    void zeros(std::uint64_t length) { m_pending += length; }

    // Looks at the block piece by piece and sends the data collected so far whenever a zero piece
    // turns up. For data, zero, data: the second piece sends the first and becomes pending, and
    // the final send() writes the Zero record and then the third. Zeros at the end of a block stay
    // pending and join those of the next call. A short last piece is tested at its real length.
    bool data(const char* bytes, std::size_t size) {
        std::size_t dataFrom = 0;
        for (std::size_t piece = 0; piece < size; piece += XRWDiskSource::m_zeroRunSize) {
            const std::size_t length =
                std::min<std::size_t>(XRWDiskSource::m_zeroRunSize, size - piece);
            if (allZero(bytes + piece, length)) {
                if (!send(bytes + dataFrom, piece - dataFrom)) {
                    return false;
                }
                m_pending += length;
                dataFrom = piece + length;
            }
        }
        return send(bytes + dataFrom, size - dataFrom);
    }

    // The zeros still pending.
    bool finish() {
        const bool sent = m_emit.zero(m_pending);
        m_pending = 0;
        return sent;
    }

private:
    // Returning early for an empty run is what lets zeros from several calls merge; otherwise each
    // zero piece would push out the ones before it.
    bool send(const char* bytes, std::size_t size) {
        if (size == 0) {
            return true;
        }
        // The zeros lie before these bytes on the disk, so they must be sent first: the Emitter
        // takes the data's offset from what it has covered so far.
        const bool sent = m_emit.zero(m_pending) && m_emit.data(bytes, size);
        m_pending = 0;
        return sent;
    }

    Emitter& m_emit;
    std::uint64_t m_pending = 0; // zeros read or reported and not yet sent
};

} // namespace

// Asks the server for the allocation again, extent by extent, and reads only what is not reported
// as zero. The splitter lives for the whole walk, so a zero extent can merge with zeros found in
// the data on either side. Cancellation is checked before each read.
int XRWDiskSource::sendImage(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    Emitter emit(out, m_options.m_verify, m_sentData, m_covered);
    ZeroRunSplitter split(emit);
    std::unique_ptr<char[]> block(new char[m_readSize]);
    std::uint64_t walked = 0; // reported by block status so far
    std::uint64_t read = 0;   // data bytes read, for progress against expectedSize()
    while (walked < m_virtualSize) {
        if (context.isCancelled()) {
            return fail(context.cancellation()->text());
        }
        std::vector<XRWDiskNbdClient::Extent> extents;
        XRWStatus status = m_client.blockStatus(walked, m_virtualSize - walked, extents);
        if (!status.ok()) {
            return fail(status.text(), status.code());
        }
        for (const auto& extent : extents) {
            // Moved on before the extent is read, which is fine because the reads below use the
            // extent's own offset. The next block status request starts at the end of the last
            // extent.
            walked = extent.offset + extent.length;
            if (extent.zero) {
                split.zeros(extent.length);
                continue;
            }
            for (std::uint64_t done = 0; done < extent.length;) {
                if (context.isCancelled()) {
                    return fail(context.cancellation()->text());
                }
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(extent.length - done, m_readSize));
                status = m_client.read(block.get(), piece, extent.offset + done);
                if (!status.ok()) {
                    return fail(status.text(), status.code());
                }
                if (!split.data(block.get(), piece)) {
                    return fail("the data channel failed");
                }
                done += piece;
                // Counts bytes read, including those found to be zero and not sent as data. That
                // matches m_dataBytes, which was also summed from the extents, so progress can
                // reach its total.
                read += piece;
                context.reportProgress(read, m_dataBytes);
            }
        }
    }
    if (!split.finish() || !emit.end(m_virtualSize, m_digest)) {
        return fail("the data channel failed");
    }
    return 0;
}

// Reads the device from start to end, since nothing tells beforehand where its zeros are. They are
// found by the splitter and still save traffic, though not reading.
int XRWDiskSource::sendDevice(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    Emitter emit(out, m_options.m_verify, m_sentData, m_covered);
    ZeroRunSplitter split(emit);
    std::unique_ptr<char[]> block(new char[m_readSize]);
    const int fd = m_device.descriptor();
    for (std::uint64_t at = 0; at < m_virtualSize;) {
        if (context.isCancelled()) {
            return fail(context.cancellation()->text());
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(m_virtualSize - at, m_readSize));
        std::size_t got = 0;
        // pread() may return less than asked, so the block is filled before it is handed on; zero
        // detection and the advance of `at` both count on `want` bytes being there. An end of file
        // before that means the device is shorter than its reported size, and the run fails rather
        // than sending stale buffer contents.
        while (got < want) {
            ssize_t read = retryOnInterrupt([&] {
                return ::pread(fd, block.get() + got, want - got, static_cast<off_t>(at + got));
            });
            if (read < 0) {
                return fail(std::strerror(errno), errno);
            }
            if (read == 0) {
                return fail("the device ended before its size");
            }
            got += static_cast<std::size_t>(read);
        }
        if (!split.data(block.get(), want)) {
            return fail("the data channel failed");
        }
        at += want;
        // Zeros count as done too: the total for a device is its size.
        context.reportProgress(at, m_virtualSize);
    }
    // Zeros at the end of the disk are still pending here. They must go out before End, or the
    // records would not cover the full size.
    if (!split.finish() || !emit.end(m_virtualSize, m_digest)) {
        return fail("the data channel failed");
    }
    return 0;
}

// "bytes" can be lower than "data-bytes", because zeros found while reading are sent without their
// content. The digest appears only if a run of send() produced one. close() keeps these values, so
// this works afterwards too.
void XRWDiskSource::results(std::map<std::string, std::string>& out) const {
    out["bytes"] = std::to_string(m_sentData);
    out["data-bytes"] = std::to_string(m_dataBytes);
    out["virtual-size"] = std::to_string(m_virtualSize);
    if (!m_digest.empty()) {
        out["digest"] = XRWDiskContentDigest::hex(m_digest);
    }
}

// Safe to repeat, and open() runs it before it starts anything. The connection and the server end
// before the image descriptor that the server was started on is released.
void XRWDiskSource::close() {
    m_client.close();
    m_server.kill();
    m_device.close();
    m_image.reset();
    m_open = false;
}

} // namespace XRW
