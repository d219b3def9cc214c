// SPDX-License-Identifier: Apache-2.0
// A small command over the tree engines alone, for timing them beside tar and bsdtar:
//   xrw_tree_tool backup SRC-DIR ARCHIVE [zstd-level]
//   xrw_tree_tool restore ARCHIVE TARGET-DIR
// Prints the outcome's warnings and error on standard error; exit status 0 on success.
#include "modules/tree/XRWTreeArchiveExtractor.h"
#include "modules/tree/XRWTreeArchiveWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Warnings are printed even when the run succeeded and leave the status alone; only an outcome
// that is not ok() prints its error and gives 1. Both commands return this value as the exit
// status.
int report(const XRW::XRWTreeOutcome& outcome) {
    for (const auto& warning : outcome.warnings) {
        std::fprintf(stderr, "warning: %s\n", warning.c_str());
    }
    if (!outcome.ok()) {
        std::fprintf(stderr, "error: %s\n", outcome.error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The level is optional, so four or more arguments are accepted here and anything after the
    // fifth is ignored. Restore needs exactly four; every other command line falls through to the
    // usage text and status 2.
    if (argc >= 4 && std::strcmp(argv[1], "backup") == 0) {
        // O_TRUNC empties an existing archive at once, before writer.write() is called.
        const int out = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            std::perror(argv[3]);
            return 1;
        }
        XRW::XRWTreeArchiveWriter::Options options;
        options.root = argv[2];
        options.scanTotal = false;
        // Without a level argument both compression fields keep the defaults of Options.
        if (argc >= 5) {
            options.compression = XRW::XRWTreeArchiveWriter::Compression::Zstd;
            options.zstdLevel = std::atoi(argv[4]);
        }
        XRW::XRWTreeArchiveWriter writer(
            options, [out](const void* data, std::size_t size, std::string& reason) {
                const char* bytes = static_cast<const char*>(data);
                // write() may take fewer bytes than it was offered, so the loop goes on from the
                // first byte not taken: if 60000 of 100000 are accepted, the next call offers
                // 40000 from bytes + 60000.
                while (size > 0) {
                    const ssize_t written = ::write(out, bytes, size);
                    // An interrupted call wrote nothing, so the same range is offered again.
                    if (written < 0 && errno == EINTR) {
                        continue;
                    }
                    if (written <= 0) {
                        reason = std::strerror(errno);
                        return false;
                    }
                    bytes += written;
                    size -= static_cast<std::size_t>(written);
                }
                return true;
            });
        // The callback holds only the descriptor number, so the descriptor has to stay open until
        // write() has returned.
        const int status = report(writer.write());
        ::close(out);
        return status;
    }
    if (argc == 4 && std::strcmp(argv[1], "restore") == 0) {
        const int in = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            std::perror(argv[2]);
            return 1;
        }
        XRW::XRWTreeArchiveExtractor::Options options;
        options.target = argv[3];
        XRW::XRWTreeArchiveExtractor extractor(
            options,
            [in](void* buffer, std::size_t capacity, std::size_t& got, std::string& reason) {
                ssize_t read = 0;
                // Only interruption is retried; a short read is handed on as it is, with its size
                // in got.
                do {
                    read = ::read(in, buffer, capacity);
                } while (read < 0 && errno == EINTR);
                if (read < 0) {
                    reason = std::strerror(errno);
                    return false;
                }
                // At end of file read() returns 0, which is passed on as success with got at 0,
                // not as an error.
                got = static_cast<std::size_t>(read);
                return true;
            });
        const int status = report(extractor.extract());
        ::close(in);
        return status;
    }
    std::fprintf(stderr, "usage: xrw_tree_tool backup SRC-DIR ARCHIVE [zstd-level]\n"
                         "       xrw_tree_tool restore ARCHIVE TARGET-DIR\n");
    return 2;
}
