// SPDX-License-Identifier: Apache-2.0
// File copies through the replacement file (extents with copy_file_range, holes kept, no
// fsync) against `cp --sparse=auto` of the same file in the same run: a 4 GiB image holding
// 5 MiB of data, and a 256 MiB file of data.
#include "xrw/fs/XRWReplacementFile.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr off_t kMiB = 1 << 20;

// The scratch folder and its two sources, made on first use and removed at exit.
struct Files {
    std::string directory;
    std::string sparse;
    std::string dense;

    Files() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/xrw-fs-bench-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        directory = pattern;
        sparse = directory + "/sparse";
        dense = directory + "/dense";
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
    ~Files() {
        for (const std::string& name : {sparse, dense, directory + "/copy"}) {
            ::unlink(name.c_str());
        }
        ::rmdir(directory.c_str());
    }
};

Files& files() {
    static Files instance;
    return instance;
}

void copyThroughReplacement(benchmark::State& state, const std::string& source) {
    const std::string destination = files().directory + "/copy";
    for (auto _ : state) {
        ::unlink(destination.c_str());
        auto start = std::chrono::steady_clock::now();
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        XRW::XRWReplacementFile::Options options;
        options.m_noSync = true; // as cp: no fsync
        if (in < 0 || options.m_source.read(in) != 0) {
            state.SkipWithError("cannot open the source");
            break;
        }
        XRW::XRWReplacementFile file;
        if (file.open(destination, options) != 0 || file.copyFrom(in, nullptr, nullptr) != 0 ||
            file.commit() != 0) {
            state.SkipWithError("the copy failed");
        }
        ::close(in);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    struct stat status;
    if (::stat(destination.c_str(), &status) == 0) {
        state.counters["allocated_MiB"] = static_cast<double>(status.st_blocks) * 512 / kMiB;
    }
}

void copyWithCp(benchmark::State& state, const std::string& source) {
    const std::string destination = files().directory + "/copy";
    for (auto _ : state) {
        ::unlink(destination.c_str());
        auto start = std::chrono::steady_clock::now();
        const char* argv[] = {"cp", "--sparse=auto", source.c_str(), destination.c_str(), nullptr};
        pid_t pid;
        int status = 0;
        if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("cp failed");
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    struct stat status;
    if (::stat(destination.c_str(), &status) == 0) {
        state.counters["allocated_MiB"] = static_cast<double>(status.st_blocks) * 512 / kMiB;
    }
}

void BM_SparseImageReplacementFile(benchmark::State& state) {
    copyThroughReplacement(state, files().sparse);
}
void BM_SparseImageCp(benchmark::State& state) {
    copyWithCp(state, files().sparse);
}
void BM_DenseFileReplacementFile(benchmark::State& state) {
    copyThroughReplacement(state, files().dense);
}
void BM_DenseFileCp(benchmark::State& state) {
    copyWithCp(state, files().dense);
}

BENCHMARK(BM_SparseImageReplacementFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseImageCp)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFileReplacementFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFileCp)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
