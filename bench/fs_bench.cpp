// SPDX-License-Identifier: Apache-2.0
// File copies through the replacement file (extents with copy_file_range, holes kept, no
// fsync) against `cp --sparse=auto` of the same file in the same run: a 4 GiB image holding
// 5 MiB of data, and a 256 MiB file of data.
#include "xrw/fs/XRWReplacementFile.h"

#include "bench/BenchFiles.h"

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

// Passed to posix_spawnp so that cp runs with this process's own environment.
extern char** environ;

namespace {

using XRWBench::kMiB;
using Files = XRWBench::BenchFiles;

Files& files() {
    // Built on the first call and kept until the program exits, so the benchmarks share one set of
    // source files and pay for making them once, before a timed loop begins.
    static Files instance("xrw-fs-bench");
    return instance;
}

void copyThroughReplacement(benchmark::State& state, const std::string& source) {
    const std::string destination = files().directory + "/copy";
    for (auto _ : state) {
        ::unlink(destination.c_str());
        // The clock starts after the unlink, so freeing the previous copy is not charged to this
        // one.
        auto start = std::chrono::steady_clock::now();
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        XRW::XRWReplacementFile::Options options;
        options.m_noSync = true; // as cp: no fsync
        // The options take what they need from the open source descriptor, so this must come
        // before file.open() receives them.
        if (in < 0 || options.m_source.read(in) != 0) {
            state.SkipWithError("cannot open the source");
            break;
        }
        // A new object for each copy. It is destroyed at the end of the loop body, after
        // SetIterationTime, so its destructor is not in the measured time.
        XRW::XRWReplacementFile file;
        // The chain stops at the first step that fails, so commit() is reached only after a
        // complete copyFrom().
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
        // st_blocks counts units of 512 bytes whatever the file system's block size: 10240 blocks
        // are 5 MiB. A copy of the sparse image that filled its holes would show about 4096 here
        // instead of about 5.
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
        // posix_spawnp returns an error number rather than -1, hence the test against 0. waitpid
        // comes second because pid has a value only after a successful spawn. The measured time
        // includes starting the process and waiting for it.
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

// With manual time the library uses the values given to SetIterationTime, which leaves the unlink
// out of the result.
BENCHMARK(BM_SparseImageReplacementFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseImageCp)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFileReplacementFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DenseFileCp)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
