// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileKernelCopy.h"

#include "modules/file/XRWFileSerializerLocal.h"
#include "modules/file/XRWPageAlignedBlock.h"
#include "modules/file/XRWSha256.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

// The bytes copied between two requests to start writing them back.
const std::uint64_t writebackRun = 8u << 20;

int endedEarly(const std::string& path, std::uint64_t got, std::uint64_t expected) {
    setErrorMessage("cannot read '%s': it ended after %llu of its %llu bytes", path.c_str(),
                    static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(expected));
    return -1;
}

// The kernel does not say which of the two files a failed copy_file_range was about: the
// errors that only a destination gives name the destination, as writing it on the stream
// does; any other names both.
int copyFailure(int error, const std::string& source, const std::string& destination) {
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
        setErrorMessage("cannot write '%s': %s", destination.c_str(), std::strerror(error));
        break;
    default:
        setErrorMessage("cannot copy '%s' to '%s': %s", source.c_str(), destination.c_str(),
                        std::strerror(error));
    }
    return error;
}

} // namespace

bool XRWFileKernelCopy::applies(const XRWFileSerializerLocal& source,
                                const XRWFileHaulParams& destinationParams,
                                const XRWReplacementFile& destination) {
    shared_ptr<XRWFileHaulParams> sourceParams = source.fileParams();
    if (!destinationParams.m_kernelCopy || destinationParams.m_sparseZeros || !sourceParams ||
        sourceParams->isStandardStream() || !source.sizeKnown() || source.descriptor() < 0) {
        return false;
    }
    if (destination.mode() == XRWReplacementFile::Replacement) {
        return true;
    }
    struct stat status;
    return destination.mode() == XRWReplacementFile::InPlace &&
           ::fstat(destination.descriptor(), &status) == 0 && S_ISREG(status.st_mode);
}

int XRWFileKernelCopy::copy(int sourceFd, std::uint64_t expectedSize, const std::string& sourcePath,
                            XRWReplacementFile& destination, XRWStreamContext& context,
                            bool earlyWriteback, std::uint64_t& copied) {
    const std::uint64_t before = destination.size();
    // As on the stream: a report each time bytes arrived, against the size the haul
    // announced.
    const std::uint64_t announced = context.expectedSize();
    std::uint64_t reported = 0;
    std::uint64_t writtenBack = 0;
    const int fd = destination.descriptor();
    int code = destination.copyFrom(
        sourceFd,
        [&](std::uint64_t done, std::uint64_t total) {
            if (done <= reported) {
                return;
            }
            reported = done;
            context.reportProgress(done, announced != 0 ? announced : total);
            if (earlyWriteback && done - writtenBack >= writebackRun) {
                // A hint: it starts the writing and waits for nothing, so it takes no error
                // away from the fsync at commit, which reports every failure.
                ::sync_file_range(fd, static_cast<off_t>(before + writtenBack),
                                  static_cast<off_t>(done - writtenBack), SYNC_FILE_RANGE_WRITE);
                writtenBack = done;
            }
        },
        [&context]() { return context.isCancelled(); });
    copied = destination.size() - before;
    if (code == ECANCELED && context.isCancelled()) {
        return code;
    }
    if (code != 0) {
        return copyFailure(code, sourcePath, destination.path());
    }
    // A source cut short while it was copied may have left holes where its data was: what
    // it holds now decides, as a read that ends early does on the stream.
    struct stat status;
    if (::fstat(sourceFd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < copied) {
        return endedEarly(sourcePath, static_cast<std::uint64_t>(status.st_size), expectedSize);
    }
    if (copied < expectedSize) {
        return endedEarly(sourcePath, copied, expectedSize);
    }
    return 0;
}

int XRWFileKernelCopy::awaitEnd(XRWChannelEndPrototype& in, const std::string& path) {
    char byte;
    unsigned long got = 0;
    if (in.blockedRead(&byte, 1, &got) != 0) {
        setErrorMessage("cannot receive the data for '%s': the data channel failed", path.c_str());
        return -1;
    }
    if (got != 0) {
        setErrorMessage("cannot receive the data for '%s': the data stream is malformed (bytes "
                        "where the source was to send none)",
                        path.c_str());
        return -1;
    }
    return 0;
}

int XRWFileKernelCopy::digest(int fd, std::uint64_t size, const std::string& path,
                              std::string& hex) {
    XRWPageAlignedBlock block(1 << 20);
    XRWSha256 digest;
    for (std::uint64_t done = 0; done < size;) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size()));
        ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int error = errno;
            setErrorMessage("cannot read '%s': %s", path.c_str(), std::strerror(error));
            return error;
        }
        if (got == 0) {
            return endedEarly(path, done, size);
        }
        digest.update(block.data(), static_cast<std::size_t>(got));
        done += static_cast<std::uint64_t>(got);
    }
    hex = digest.hexDigest();
    return 0;
}

} // namespace XRW
