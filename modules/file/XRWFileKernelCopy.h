// SPDX-License-Identifier: Apache-2.0
// The data path of a file haul between two regular files of this host: the kernel copies
// the source extent by extent into the destination, instead of the bytes crossing the
// haul's stream.
#pragma once

#include "modules/file/XRWFileHaulParams.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cstdint>
#include <string>

namespace XRW {

class XRWFileSerializerLocal;

// Used by the file sink when its paired source is in this process. The sink decides in
// init() (applies()); the source then sends an empty stream (no bytes at all, only its end)
// and the sink, in receive(), copies the data itself with copy() and waits for that end with
// awaitEnd(). Everything else of the haul stays as it is: the destination is the same
// XRWReplacementFile (temporary file, fsync, rename), complete() verifies by reading back,
// progress goes through the sink's context, and a cancelled run stops the copy between two
// chunks of at most XRWExtentCopy::m_chunk bytes.
//
// copy() moves the source's data extents (SEEK_DATA/SEEK_HOLE) with copy_file_range, which
// shares blocks where the file system can (reflinks on XFS, btrfs), and keeps holes as
// holes; where the kernel refuses copy_file_range between the two files it falls back to
// read and write. A source that grew is copied to its end, as the stream would carry it; one
// that shrank fails as the stream's source fails ("it ended after N of its M bytes").
//
// Stateless; each member runs on the sink's thread.
class XRWFileKernelCopy {
public:
    // Whether this path applies: the source is an open regular file of known size (not
    // standard input, not a pseudo file), the destination a temporary or a regular file
    // written in place (not standard output, a device or a FIFO), and the destination's
    // record neither turns runs of zeros into holes (only the stream finds those) nor asks
    // for the stream (m_kernelCopy false).
    static bool applies(const XRWFileSerializerLocal& source,
                        const XRWFileHaulParams& destinationParams,
                        const XRWReplacementFile& destination);

    // Copies the source (its descriptor `sourceFd`, of `expectedSize` bytes when init()
    // looked, named `sourcePath` in messages) into `destination`, reporting progress through
    // `context`. 0 with `copied` set to the bytes now at the destination (holes count), or an
    // errno value (the destination's failure, ECANCELED when the run was cancelled) or -1
    // (the source shrank), with the reason in the error text. With `earlyWriteback` (a
    // destination that will be fsynced) the kernel is asked after each chunk to start writing
    // it to the disk, as the stream's writes do, so that the fsync waits less.
    static int copy(int sourceFd, std::uint64_t expectedSize, const std::string& sourcePath,
                    XRWReplacementFile& destination, XRWStreamContext& context, bool earlyWriteback,
                    std::uint64_t& copied);

    // Reads `in` to its end of stream: 0 when it ends with no byte; -1 when bytes came (the
    // source did not leave the data to the sink) or the channel failed. `path` is the
    // destination's, for messages.
    static int awaitEnd(XRWChannelEndPrototype& in, const std::string& path);

    // The SHA-256 digest of the first `size` bytes of `fd` (read with pread), as the stream's
    // source takes it of what it sends. 0, or an errno value or -1 (the file is shorter now)
    // with the reason in the error text.
    static int digest(int fd, std::uint64_t size, const std::string& path, std::string& hex);
};

} // namespace XRW
