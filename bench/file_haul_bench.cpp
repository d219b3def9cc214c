// SPDX-License-Identifier: Apache-2.0
// Whole File hauls in this process (the file module's control and endpoints, as the runner
// uses them) against cp in the same run: a 256 MiB file without fsync against `cp`, with
// fsync against `cp` followed by an fsync of the copy, through the kernel copy and through
// the stream, and a 4 GiB image holding 5 MiB of data against `cp --sparse=auto`. The
// stream (file -> channel socket -> file) is also set beside the raw system-call loops it
// can be built from, in two threads over a socket pair: pread/send/recv/write through
// 1 MiB blocks, and sendfile/splice without a block; and beside `cat SRC > DST`.
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"

#include "bench/BenchFiles.h"

#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
    auto from =
        boost::make_shared<XRW::XRWParameterRecord>(XRW::XRWParameterRecord{{"path", source}});
    auto to = boost::make_shared<XRW::XRWParameterRecord>(
        XRW::XRWParameterRecord{{"path", destination},
                                {"no-sync", sync ? "no" : "yes"},
                                {"kernel-copy", kernelCopy ? "yes" : "no"}});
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

// Copies the dense file to the copy over a socket pair between two threads, no fsync:
// `kernel` false reads 1 MiB blocks and sends them, and receives and writes them (each byte
// copied four times); true sends with sendfile and moves the received bytes with splice
// through a pipe into the file (once). false when a call failed.
bool rawCopy(bool kernel) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    const int in = ::open(files().dense.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(files().copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat status {};
    ::fstat(in, &status);
    const off_t size = status.st_size;
    // The library's bulk send buffer.
    const int sendBuffer = 1 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    bool sent = true;
    std::thread sender([&] {
        std::vector<char> block(kernel ? 0 : static_cast<std::size_t>(kMiB));
        for (off_t done = 0; done < size && sent;) {
            ssize_t moved;
            if (kernel) {
                off_t offset = done;
                moved =
                    ::sendfile(pair[0], in, &offset,
                               static_cast<std::size_t>(std::min<off_t>(size - done, 8 * kMiB)));
            } else {
                moved = ::pread(in, block.data(), block.size(), done);
                for (ssize_t put = 0, step; moved > 0 && put < moved; put += step) {
                    step = ::send(pair[0], block.data() + put,
                                  static_cast<std::size_t>(moved - put), MSG_NOSIGNAL);
                    if (step <= 0) {
                        moved = -1;
                    }
                }
            }
            sent = moved > 0;
            done += moved > 0 ? moved : 0;
        }
        ::shutdown(pair[0], SHUT_WR);
    });
    bool received = in >= 0 && out >= 0;
    int pipeEnds[2] = {-1, -1};
    if (kernel && (::pipe2(pipeEnds, O_CLOEXEC) != 0 ||
                   ::fcntl(pipeEnds[1], F_SETPIPE_SZ, static_cast<int>(kMiB)) < 0)) {
        received = false;
    }
    std::vector<char> block(kernel ? 0 : static_cast<std::size_t>(kMiB));
    for (off_t done = 0; received && done < size;) {
        ssize_t got;
        if (kernel) {
            got = ::splice(pair[1], nullptr, pipeEnds[1], nullptr, static_cast<std::size_t>(kMiB),
                           SPLICE_F_MOVE);
            for (ssize_t put = 0, step; got > 0 && put < got; put += step) {
                step = ::splice(pipeEnds[0], nullptr, out, nullptr,
                                static_cast<std::size_t>(got - put), SPLICE_F_MOVE);
                if (step <= 0) {
                    got = -1;
                }
            }
        } else {
            got = ::recv(pair[1], block.data(), block.size(), 0);
            if (got > 0 && ::write(out, block.data(), static_cast<std::size_t>(got)) != got) {
                got = -1;
            }
        }
        received = got > 0;
        done += got > 0 ? got : 0;
    }
    ::shutdown(pair[1], SHUT_RDWR);
    sender.join();
    for (int fd : {pair[0], pair[1], in, out, pipeEnds[0], pipeEnds[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return sent && received;
}

void raw(benchmark::State& state, bool kernel) {
    for (auto _ : state) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        if (!rawCopy(kernel)) {
            state.SkipWithError("the raw copy failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// `cat SRC > DST`: what a shell's copy through standard output costs.
void BM_CatToFile(benchmark::State& state) {
    for (auto _ : state) {
        prepare();
        auto start = std::chrono::steady_clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files().copy.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(files().dense.c_str()),
                        nullptr};
        pid_t pid;
        int status = 0;
        const bool ok = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0 &&
                        ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (!ok) {
            state.SkipWithError("cat failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_RawSocketBlocks(benchmark::State& state) {
    raw(state, false);
}
void BM_RawSendfileSplice(benchmark::State& state) {
    raw(state, true);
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
BENCHMARK(BM_RawSocketBlocks)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSendfileSplice)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatToFile)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
