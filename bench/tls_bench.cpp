// SPDX-License-Identifier: Apache-2.0
// Throughput of the TLS pipe against a raw OpenSSL TLS 1.3 loop (blocking SSL_write /
// SSL_read on a TCP socket) with the same cipher suite, the same certificates and the same
// block size (1 MiB), both over 127.0.0.1 in the same run. Prints, after the runs, the
// ratio of the two rates. Certificates come from scripts/make-test-pki.sh, made in a
// scratch directory under $TMPDIR that is removed at the end.
#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/agent/transport/XRWSslPipe.h"
#include "xrw/agent/transport/XRWTcpListener.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/ssl.h>

namespace {

using boost::intrusive_ptr;

constexpr std::size_t kBlock = 1u << 20;
// 64 MiB, so one iteration makes 64 writes of kBlock. It has to stay a multiple of kBlock, or the
// write loops would send more than the byte counts assume.
constexpr std::size_t kPerIteration = 64u << 20;
const char* const kCipher = "TLS_AES_128_GCM_SHA256";

// Set once by main before any benchmark runs; eidOf, contextOf and rawContext build their file
// paths from it.
std::string pkiDir;
std::map<std::string, double> rates; // bytes per second of the last run of each benchmark

// The private destructor rules out a Pipe on the stack, so it is held through intrusive_ptr and
// goes with its last reference.
class Pipe : public XRW::XRWSslPipe {
    ~Pipe() override = default;
};

// The extraction stops at the first white space, so a newline at the end of the file does not
// reach fromString.
XRW::XRWEID eidOf(const std::string& name) {
    std::ifstream in(pkiDir + "/" + name + ".eid");
    std::string text;
    in >> text;
    XRW::XRWEID eid;
    eid.fromString(text.c_str());
    return eid;
}

// Ends the process when the context cannot be made, so callers need no null check.
boost::intrusive_ptr<XRW::XRWSslContext> contextOf(const std::string& name) {
    auto made = XRW::XRWSslContext::create(pkiDir + "/" + name + ".crt",
                                           pkiDir + "/" + name + ".key", pkiDir + "/ca.crt");
    if (!made) {
        std::fprintf(stderr, "tls_bench: %s\n", XRW::getErrorMessage());
        std::exit(1);
    }
    return made;
}

// Runs `read(buffer, size)` (count, <= 0 to stop) on a thread until `total` bytes came.
template <class Read>
std::thread reader(std::size_t total, std::atomic<std::size_t>& got, Read read) {
    // `got` is captured by reference and `read` by copy; the caller must join the thread before
    // `got`, or anything `read` refers to, goes out of scope.
    return std::thread([total, &got, read]() mutable {
        std::vector<char> buffer(kBlock);
        std::size_t done = 0;
        while (done < total) {
            long n = read(buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            // A read may bring less than a full buffer, so progress is counted in bytes and not in
            // blocks.
            done += static_cast<std::size_t>(n);
            got.store(done, std::memory_order_release);
        }
        // Also reached when `read` stopped early: publishing the full total releases a waitFor
        // that would otherwise spin for bytes that can no longer come.
        got.store(total, std::memory_order_release);
    });
}

// `count` is cumulative since the start of the run, not per iteration: after the third iteration
// it is 3 * 64 = 192 MiB. The acquire load pairs with the reader's release stores.
void waitFor(const std::atomic<std::size_t>& got, std::size_t count) {
    while (got.load(std::memory_order_acquire) < count) {
        std::this_thread::yield();
    }
}

void BM_TlsPipe(benchmark::State& state) {
    boost::intrusive_ptr<Pipe> client(new Pipe), server(new Pipe);
    XRW::XRWTcpListener listener;
    // Port 0 lets the system pick a free port, which getPort() then gives to the connecting side.
    listener.listen("127.0.0.1", 0);
    int accepted = -1;
    // Both ends of the handshake wait for each other, so the server side needs its own thread.
    // `accepted` is read only after the join, which makes the plain int sufficient.
    std::thread acceptor([&] {
        auto socket = listener.accept(std::chrono::seconds(10));
        accepted = server->accept(contextOf("agent-b"), socket, {eidOf("agent-a")},
                                  std::chrono::seconds(10));
    });
    int connected = client->connect(contextOf("agent-a"), "127.0.0.1", listener.getPort(),
                                    eidOf("agent-b"), std::chrono::seconds(10));
    acceptor.join();
    // A different suite would make the comparison with the raw loop meaningless, so the run is
    // skipped instead of measured.
    if (connected != 0 || accepted != 0 || client->getCipherName() != kCipher) {
        state.SkipWithError("no TLS pipe connection with the expected cipher");
        return;
    }
    // The iteration count is fixed before the loop starts, so the sink can be told the exact byte
    // total: 10 iterations make 640 MiB.
    std::size_t total = static_cast<std::size_t>(state.max_iterations) * kPerIteration;
    std::atomic<std::size_t> got{0};
    std::thread sink = reader(total, got, [&](char* data, std::size_t size) {
        return static_cast<long>(server->read(data, static_cast<int>(size)));
    });
    std::vector<char> block(kBlock, 'x');
    std::size_t sent = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < kPerIteration; done += kBlock) {
            if (client->write(block.data(), static_cast<int>(kBlock)) != static_cast<int>(kBlock)) {
                state.SkipWithError(XRW::getErrorMessage());
                break;
            }
        }
        sent += kPerIteration;
        // Waiting for the receiver keeps reading and decryption inside the timed iteration;
        // without it the last blocks could still sit in socket buffers when the clock stops.
        waitFor(got, sent);
    }
    client->shutdown();
    sink.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}

// The baseline: what a program using OpenSSL directly would write.
SSL_CTX* rawContext(const std::string& name) {
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    // TLS_method() alone would also negotiate older versions. With 1.3 as the minimum, only the
    // suite set on the next line can be agreed, so the benchmark does not check the cipher
    // afterwards.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, kCipher);
    SSL_CTX_use_certificate_chain_file(context, (pkiDir + "/" + name + ".crt").c_str());
    SSL_CTX_use_PrivateKey_file(context, (pkiDir + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(context, (pkiDir + "/ca.crt").c_str(), nullptr);
    // One function serves both ends: the client ignores the second flag, while on the server it
    // makes a client without a certificate fail the handshake. The caller owns the returned
    // context.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return context;
}

void BM_RawOpenSslLoop(benchmark::State& state) {
    XRW::XRWTcpListener listener;
    listener.listen("127.0.0.1", 0);
    std::shared_ptr<XRW::XRWHandle> serverSocket;
    std::thread acceptor([&] { serverSocket = listener.accept(std::chrono::seconds(10)); });
    int clientSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.getPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(clientSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int on = 1;
    ::setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    acceptor.join();
    SSL_CTX* clientContext = rawContext("agent-a");
    SSL_CTX* serverContext = rawContext("agent-b");
    SSL* client = SSL_new(clientContext);
    SSL* server = SSL_new(serverContext);
    SSL_set_fd(client, clientSocket);
    // SSL_set_fd does not take ownership of the descriptor: serverSocket must live until the SSL
    // objects are done, and clientSocket is closed by hand at the end.
    SSL_set_fd(server, serverSocket->descriptor());
    int accepted = 0;
    std::thread handshake([&] { accepted = SSL_accept(server); });
    int connected = SSL_connect(client);
    handshake.join();
    if (connected == 1 && accepted == 1) {
        std::size_t total = static_cast<std::size_t>(state.max_iterations) * kPerIteration;
        std::atomic<std::size_t> got{0};
        std::thread sink = reader(total, got, [&](char* data, std::size_t size) {
            return static_cast<long>(SSL_read(server, data, static_cast<int>(size)));
        });
        std::vector<char> block(kBlock, 'x');
        std::size_t sent = 0;
        for (auto _ : state) {
            for (std::size_t done = 0; done < kPerIteration; done += kBlock) {
                // On a blocking socket, without partial writes enabled, SSL_write returns after
                // the whole block has gone out, so any other count is a failure.
                if (SSL_write(client, block.data(), static_cast<int>(kBlock)) !=
                    static_cast<int>(kBlock)) {
                    state.SkipWithError("SSL_write failed");
                    break;
                }
            }
            sent += kPerIteration;
            waitFor(got, sent);
        }
        ::shutdown(clientSocket, SHUT_RDWR);
        // The socket shutdown comes first so that an SSL_read still waiting for data returns and
        // the join can finish.
        sink.join();
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
    } else {
        state.SkipWithError("no raw TLS connection");
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(clientContext);
    SSL_CTX_free(serverContext);
    ::close(clientSocket);
}

// Keeps each benchmark's rate for the ratio line: the median of the repetitions when there
// are several, else the run's own.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("bytes_per_second");
            // The counter comes from SetBytesProcessed, so a run that failed to connect has none
            // and leaves no rate.
            if (found == run.counters.end()) {
                continue;
            }
            std::string name = run.benchmark_name();
            // UseRealTime adds a suffix to the name: "BM_TlsPipe/real_time" is cut to
            // "BM_TlsPipe", the key main looks up.
            name = name.substr(0, name.find('/'));
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Single runs overwrite each other until a median arrives; from then on `medians`
            // keeps later single runs of that name from replacing it.
            if (median || (run.run_type == Run::RT_Iteration && medians.count(name) == 0)) {
                rates[name] = found->second.value;
            }
            if (median) {
                medians.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::set<std::string> medians;
};

} // namespace

// Wall time is used because part of the work happens on the sink thread, which the main thread's
// CPU time would not include.
BENCHMARK(BM_TlsPipe)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpenSslLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The raw loop's socket BIO writes with write(2); a bench program may hold SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xrw-tls-bench.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer; the final
    // name is read back from it afterwards.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        std::perror("tls_bench: mkdtemp");
        return 1;
    }
    std::string scratch = name.data();
    pkiDir = scratch + "/pki";
    // The quotes keep a path with spaces as one argument. Only standard output is dropped, so the
    // script's error messages still show.
    std::string command =
        std::string("bash '") + XRW_MAKE_TEST_PKI + "' '" + pkiDir + "' agent-a agent-b >/dev/null";
    int made = std::system(command.c_str());
    int status = 1;
    if (made == 0) {
        benchmark::Initialize(&argc, argv);
        RateReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        // With a filter that selects just one of the two benchmarks there is no ratio to print.
        if (rates.count("BM_TlsPipe") != 0 && rates.count("BM_RawOpenSslLoop") != 0) {
            double pipe = rates["BM_TlsPipe"];
            double raw = rates["BM_RawOpenSslLoop"];
            std::printf(
                "tls pipe vs raw OpenSSL loop (%s, 1 MiB blocks, loopback): pipe %.3f GB/s, "
                "raw %.3f GB/s, ratio %.3f\n",
                kCipher, pipe / 1e9, raw / 1e9, pipe / raw);
        }
        status = 0;
    } else {
        std::fprintf(stderr, "tls_bench: make-test-pki.sh failed\n");
    }
    // The error_code overload reports a failed removal without throwing, so cleanup cannot change
    // the exit status.
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
