// SPDX-License-Identifier: Apache-2.0
// The scratch files the file benchmarks copy: a mostly empty image and a dense file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace XRWBench {

constexpr off_t kMiB = 1 << 20;

// The scratch folder of a file benchmark and its two sources: a 4 GiB image holding 5 MiB
// of data in five 1 MiB extents, and a 256 MiB dense file; `copy` is where a benchmark writes.
// Made by the constructor (under $TMPDIR, a folder named PREFIX-XXXXXX), removed by the
// destructor; the process exits with a message when they cannot be made.
struct BenchFiles {
    std::string directory;
    std::string sparse;
    std::string dense;
    std::string copy;

    explicit BenchFiles(const char* prefix) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        directory = pattern;
        sparse = directory + "/sparse";
        dense = directory + "/dense";
        copy = directory + "/copy";
        std::vector<char> block(static_cast<std::size_t>(kMiB));
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 2654435761u >> 24);
        }
        int fd = ::open(sparse.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::ftruncate(fd, 4096 * kMiB) == 0;
        const off_t offsets[] = {0, 1024 * kMiB, 2048 * kMiB, 3072 * kMiB, 4095 * kMiB};
        for (off_t offset : offsets) {
            ok = ok && ::pwrite(fd, block.data(), block.size(), offset) == kMiB;
        }
        ok = ok && ::close(fd) == 0;
        fd = ::open(dense.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        for (int i = 0; i < 256 && ok; ++i) {
            block[0] = static_cast<char>(i);
            ok = ::write(fd, block.data(), block.size()) == kMiB;
        }
        ok = ok && ::close(fd) == 0;
        if (!ok) {
            std::perror("making the benchmark files");
            std::exit(1);
        }
    }
    ~BenchFiles() {
        for (const std::string& name : {sparse, dense, copy}) {
            ::unlink(name.c_str());
        }
        ::rmdir(directory.c_str());
    }
};

} // namespace XRWBench
