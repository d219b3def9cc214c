// SPDX-License-Identifier: Apache-2.0
// Whole File hauls in this process (the file module's control and endpoints, as the runner
// uses them) against cp in the same run: a 256 MiB file without fsync against `cp`, with
// fsync against `cp` followed by an fsync of the copy, through the kernel copy and through
// the stream, and a 4 GiB image holding 5 MiB of data against `cp --sparse=auto`.
#include "modules/file/XRWFileHaulParams.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"

#include "bench/BenchFiles.h"

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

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

using XRWBench::kMiB;
using Files = XRWBench::BenchFiles;

void haulOnce(const std::string& source, const std::string& destination, bool sync, bool kernelCopy,
              int& code);

Files& files() {
    static Files instance("xrw-file-haul-bench");
    // The first haul of the process costs several times the others (first use of the
    // module's code and of the block memory): one of each kind, untimed, before any is timed.
    static const bool warmed = [] {
        int code = 0;
        haulOnce(instance.dense, instance.copy, false, true, code);
        haulOnce(instance.dense, instance.copy, false, false, code);
        return code == 0;
    }();
    (void)warmed;
    return instance;
}

class Outcome : public XRW::XRWRequestSyncHandlerPrototype {
public:
    void onComplete(const XRW::XRWRequestErrorData& result) override { code = result.m_code; }
    void onProgress(std::uint64_t, std::uint64_t) override {}
    int code = -1;
};

// Before each copy: the old copy gone and its writeback done, so no copy pays for another.
void prepare() {
    ::unlink(files().copy.c_str());
    ::sync();
}

// One File haul from `source` to `destination`; `code` is its outcome.
void haulOnce(const std::string& source, const std::string& destination, bool sync, bool kernelCopy,
              int& code) {
    boost::shared_ptr<XRW::XRWConnectionInfo> info =
        boost::make_shared<XRW::XRWConnectionInfo>("file", "bench");
    boost::shared_ptr<XRW::XRWHaulControl> control =
        XRW::XRWFunctionality<XRW::XRWHaulControlFactory>::kit().getFileControlLocal(
            boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>(), "local");
    auto from = boost::make_shared<XRW::XRWFileHaulParams>(source);
    auto to = boost::make_shared<XRW::XRWFileHaulParams>(destination);
    to->m_noSync = !sync;
    to->m_kernelCopy = kernelCopy;
    boost::intrusive_ptr<Outcome> outcome(new Outcome());
    code = control && control->async(outcome, "")->start(info, from, info, to) == 0 ? outcome->code
                                                                                    : -1;
}

void haul(benchmark::State& state, const std::string& source, bool sync, bool kernelCopy) {
    for (auto _ : state) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        int code = 0;
        haulOnce(source, files().copy, sync, kernelCopy, code);
        if (code != 0) {
            state.SkipWithError("the haul failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

bool spawn(const std::vector<const char*>& command) {
    std::vector<char*> argv;
    for (const char* word : command) {
        argv.push_back(const_cast<char*>(word));
    }
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
           ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// cp, and with `sync` then an fsync of the copy (coreutils' `sync FILE`).
void cp(benchmark::State& state, const std::string& source, bool sync) {
    for (auto _ : state) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        if (!spawn({"cp", "--sparse=auto", source.c_str(), files().copy.c_str()}) ||
            (sync && !spawn({"sync", files().copy.c_str()}))) {
            state.SkipWithError("cp failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_FileHaulNoSync(benchmark::State& state) {
    haul(state, files().dense, false, true);
}
void BM_FileHaulStreamNoSync(benchmark::State& state) {
    haul(state, files().dense, false, false);
}
void BM_Cp(benchmark::State& state) {
    cp(state, files().dense, false);
}
void BM_FileHaulSync(benchmark::State& state) {
    haul(state, files().dense, true, true);
}
void BM_FileHaulStreamSync(benchmark::State& state) {
    haul(state, files().dense, true, false);
}
void BM_CpSync(benchmark::State& state) {
    cp(state, files().dense, true);
}
void BM_FileHaulSparseNoSync(benchmark::State& state) {
    haul(state, files().sparse, false, true);
}
void BM_CpSparse(benchmark::State& state) {
    cp(state, files().sparse, false);
}

BENCHMARK(BM_FileHaulNoSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileHaulStreamNoSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileHaulSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileHaulStreamSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileHaulSparseNoSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpSparse)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
