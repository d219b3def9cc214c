// SPDX-License-Identifier: Apache-2.0
// The TLS pipe on 127.0.0.1 with certificates from scripts/make-test-pki.sh: handshake and
// transfers both ways, messages and their size limit, the buffered end over a TLS channel
// end, a closed or vanished peer, every refusal during the handshake, shutdown waking
// blocked transfers, signals during transfers, and the credentials' checks.
#include "tests/support/OpenFdCount.h"
#include "tests/support/ReplacedOperatorNew.h"
#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/agent/transport/XRWSslPipe.h"
#include "xrw/agent/transport/XRWTcpListener.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

using Clock = std::chrono::steady_clock;
using boost::intrusive_ptr;
using XRW::XRWEID;
using XRW::XRWMessage;
using XRW::XRWSslContext;
using XRWTest::SideOutcome;
using XRWTest::TestPki;
using XRWTest::TestSslPipe;

std::vector<char> randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<char> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// Writes all of `data` in chunks cycling through a few sizes; false on a failed write.
bool writeAll(TestSslPipe& pipe, const std::vector<char>& data) {
    static const int chunks[] = {1, 100, 16384, 65536, 1 << 20, 777};
    std::size_t done = 0;
    for (int turn = 0; done < data.size(); ++turn) {
        int size = static_cast<int>(std::min<std::size_t>(chunks[turn % 6], data.size() - done));
        int put = pipe.write(data.data() + done, size);
        if (put != size) {
            ADD_FAILURE() << "write of " << size << " gave " << put << ": "
                          << XRW::getErrorMessage();
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Reads exactly `size` bytes; what arrived before a failure or end of stream otherwise.
std::vector<char> readExactly(TestSslPipe& pipe, std::size_t size) {
    std::vector<char> data(size);
    std::size_t done = 0;
    while (done < size) {
        int got = pipe.read(data.data() + done,
                            static_cast<int>(std::min<std::size_t>(size - done, 300000)));
        if (got <= 0) {
            ADD_FAILURE() << "read gave " << got << " after " << done
                          << " bytes: " << XRW::getErrorMessage();
            data.resize(done);
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return data;
}

class TlsPipe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pki->ok()) << "no test PKI"; }

    // A connected pair: the client is agent-a, the server agent-b.
    void connect(TestSslPipe& client, TestSslPipe& server) {
        XRWTest::connectPair(client, server, pki->context("agent-a"), pki->context("agent-b"),
                             pki->eid("agent-b"), {pki->eid("agent-a")});
        ASSERT_TRUE(client.isConnected() && server.isConnected());
    }

    static TestPki* pki;
};

TestPki* TlsPipe::pki = nullptr;

TEST_F(TlsPipe, HandshakeNamesBothPeersAndCarriesBytesBothWaysAtOnce) {
    boost::intrusive_ptr<TestSslPipe> client(new TestSslPipe), server(new TestSslPipe);
    connect(*client, *server);
    EXPECT_EQ(pki->eid("agent-b"), client->getPeerEID());
    EXPECT_EQ(pki->eid("agent-a"), server->getPeerEID());
    EXPECT_EQ("TLS_AES_128_GCM_SHA256", client->getCipherName());
    EXPECT_EQ(0u, client->getPeerAddress().find("127.0.0.1:"));

    // Both directions at once, each with its own reader and writer thread: the TLS state is
    // shared by the two directions of one pipe.
    const auto up = randomBytes((3u << 20) + 17, 1);
    const auto down = randomBytes((2u << 20) + 5, 2);
    std::vector<char> gotUp, gotDown;
    std::thread t1([&] { writeAll(*client, up); });
    std::thread t2([&] { writeAll(*server, down); });
    std::thread t3([&] { gotUp = readExactly(*server, up.size()); });
    gotDown = readExactly(*client, down.size());
    t1.join();
    t2.join();
    t3.join();
    EXPECT_TRUE(gotUp == up) << "bytes from client to server differ";
    EXPECT_TRUE(gotDown == down) << "bytes from server to client differ";

    // A pipe that closes ends the stream cleanly for its peer.
    client->close(0);
    char byte;
    EXPECT_EQ(0, server->read(&byte, 1)) << XRW::getErrorMessage();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(-1, client->read(&byte, 1));
}

TEST_F(TlsPipe, MessagesKeepTheirBoundariesAndTheLimitIsCheckedBeforeAllocating) {
    boost::intrusive_ptr<TestSslPipe> client(new TestSslPipe), server(new TestSslPipe);
    connect(*client, *server);
    XRWMessage* unframed = nullptr;
    EXPECT_NE(0, server->readMessage(unframed)) << "framing is off on a new pipe";
    client->setMessageType(true);
    server->setMessageType(true);

    const std::size_t sizes[] = {0, 1, 70000, XRWMessage::m_maxSize};
    std::thread writer([&] {
        for (std::size_t size : sizes) {
            auto payload = randomBytes(size, static_cast<unsigned>(size));
            XRWMessage message(std::string(payload.begin(), payload.end()));
            EXPECT_EQ(0, client->writeMessage(&message)) << XRW::getErrorMessage();
        }
        // One byte over the limit: refused before anything is sent, so the stream stays
        // intact for the next message.
        XRWMessage tooLarge(std::string(XRWMessage::m_maxSize + 1, 'x'));
        EXPECT_NE(0, client->writeMessage(&tooLarge));
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "exceeds the limit"));
        XRWMessage after("after");
        EXPECT_EQ(0, client->writeMessage(&after)) << XRW::getErrorMessage();
    });
    for (std::size_t size : sizes) {
        SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
        XRWMessage* message = nullptr;
        ASSERT_EQ(0, server->readMessage(message)) << XRW::getErrorMessage();
        std::unique_ptr<XRWMessage> owned(message);
        auto payload = randomBytes(size, static_cast<unsigned>(size));
        EXPECT_TRUE(owned->getPayload() == std::string(payload.begin(), payload.end()));
    }
    XRWMessage* message = nullptr;
    ASSERT_EQ(0, server->readMessage(message)) << XRW::getErrorMessage();
    EXPECT_EQ("after", message->getPayload());
    delete message;
    writer.join();

    // A header that announces 4 GiB - 1 is refused without allocating for it.
    const unsigned char header[4] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(4, client->write(reinterpret_cast<const char*>(header), 4));
    XRWMessage* untouched = reinterpret_cast<XRWMessage*>(&message);
    XRWMessage* refused = untouched;
    XRWTest::resetLargestAllocation();
    EXPECT_NE(0, server->readMessage(refused));
    EXPECT_LT(XRWTest::largestAllocation(), 1024u * 1024u);
    EXPECT_EQ(untouched, refused);
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "exceeds the limit"))
        << XRW::getErrorMessage();
}

TEST_F(TlsPipe, BufferedEndOverTlsChannelEndsCarriesAWholeStream) {
    boost::intrusive_ptr<XRW::XRWChannelEndSsl> source(new XRW::XRWChannelEndSsl);
    boost::intrusive_ptr<XRW::XRWChannelEndSsl> sink(new XRW::XRWChannelEndSsl);
    XRWTest::connectPair(*source, *sink, pki->context("agent-a"), pki->context("agent-b"),
                         pki->eid("agent-b"), {pki->eid("agent-a")});
    ASSERT_TRUE(source->isConnected() && sink->isConnected());
    EXPECT_NE(XRW::XRWHandle::invalidHandle(), source->getReadHandle());

    // Small writes gathered into blocks, a direct write larger than a block, and a message
    // through the channel-end interface.
    const auto bytes = randomBytes(3u << 20, 3);
    std::thread writer([&] {
        XRW::XRWBufferedChannelEnd out(source);
        std::size_t done = 0;
        for (std::size_t turn = 0; done < bytes.size() - (1u << 20); ++turn) {
            std::size_t size = 7 + turn % 293;
            ASSERT_EQ(0, out.write(bytes.data() + done, size));
            done += size;
        }
        ASSERT_EQ(0, out.write(bytes.data() + done, bytes.size() - done));
        ASSERT_EQ(0, out.flush());
        XRWMessage message("end of data");
        ASSERT_EQ(0, source->sendMessage(&message)) << XRW::getErrorMessage();
        source->closeHandle();
    });
    XRW::XRWBufferedChannelEnd in(sink);
    std::vector<char> got(bytes.size());
    std::size_t done = 0;
    for (std::size_t size = 1; done < got.size(); size = size * 3 + 1) {
        std::size_t take = std::min(size % 400000 + 1, got.size() - done);
        ASSERT_EQ(0, in.read(got.data() + done, take)) << XRW::getErrorMessage();
        done += take;
    }
    EXPECT_TRUE(got == bytes);
    XRWMessage* message = nullptr;
    ASSERT_EQ(0, sink->recvMessage(message)) << XRW::getErrorMessage();
    EXPECT_EQ("end of data", message->getPayload());
    delete message;
    writer.join();
    unsigned long transferred = 99;
    char byte;
    EXPECT_EQ(0, sink->blockedRead(&byte, 1, &transferred)) << XRW::getErrorMessage();
    EXPECT_EQ(0u, transferred) << "the closed source ends the stream";
    EXPECT_NE(0, in.read(&byte, 1)) << "the buffered end fails a read past the end";
}

// A peer that closes its pipe ends the stream (0); one that vanishes without ending the
// TLS session (a killed process) makes reads fail. Either way writes to it fail with -1
// and never raise SIGPIPE, which at its default action would end this process.
TEST_F(TlsPipe, ClosedOrVanishedPeerEndsReadsAndFailsWritesWithoutSignal) {
    struct Case {
        const char* name;
        bool vanish;
        int readResult;
        const char* readError;
    };
    const Case cases[] = {
        {"peer closed its pipe", false, 0, ""},
        {"peer vanished", true, -1, "without ending the TLS session"},
    };
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGPIPE, &byDefault, &previous));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<TestSslPipe> client(new TestSslPipe), server(new TestSslPipe);
        connect(*client, *server);
        if (c.vanish) {
            server->shutdown();
        }
        server.reset();
        char byte;
        XRW::setErrorMessage("%s", "");
        EXPECT_EQ(c.readResult, client->read(&byte, 1));
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), c.readError))
            << XRW::getErrorMessage();
        std::vector<char> block(65536, 'x');
        int result = 0;
        for (int i = 0; i < 1000 && result >= 0; ++i) {
            result = client->write(block.data(), static_cast<int>(block.size()));
        }
        EXPECT_EQ(-1, result) << "writes to a gone peer fail";
        EXPECT_NE('\0', XRW::getErrorMessage()[0]);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

// How a peer is dialled for the refusal table.
enum class Dialler {
    Pipe,          // a TLS pipe with the case's certificate
    NoCertificate, // a bare OpenSSL client that presents no certificate
    Tls12Only,     // a bare OpenSSL client that speaks at most TLS 1.2
    PlainText,     // a TCP client that sends an HTTP request
};

// A bare OpenSSL client, as Dialler says; its failures do not matter, only the server's.
void bareClient(std::uint16_t port, Dialler dialler) {
    // SSL_set_fd's writes may raise SIGPIPE when the server has gone: held for this thread.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (dialler == Dialler::PlainText) {
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            ::send(descriptor, request, sizeof request - 1, MSG_NOSIGNAL);
            char sink[256];
            while (::recv(descriptor, sink, sizeof sink, 0) > 0) {
            }
        } else {
            SSL_CTX* context = SSL_CTX_new(TLS_client_method());
            if (dialler == Dialler::Tls12Only) {
                SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
            }
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, descriptor);
            if (SSL_connect(ssl) == 1) {
                char byte;
                SSL_read(ssl, &byte, 1);
            }
            SSL_free(ssl);
            SSL_CTX_free(context);
            ERR_clear_error();
        }
    }
    ::close(descriptor);
}

// Every way a connection must be refused during the handshake, with the text each side
// gives. The accepting side is agent-b unless the case says otherwise; the connecting side
// expects the accepting side's EID and the accepting side allows the connecting side's,
// unless the case names another.
TEST_F(TlsPipe, HandshakeRefusesEveryPeerThatIsNotTheOneExpected) {
    struct Case {
        const char* name;
        Dialler dialler;
        const char* client;        // certificate of the connecting pipe
        const char* server;        // certificate of the accepting pipe
        const char* clientExpects; // nullptr: the server's own EID
        const char* serverAllows;  // nullptr: the client's own EID
        const char* serverError;   // in the accepting side's error text
        const char* clientError;   // in the connecting side's error text (pipe diallers only)
    };
    const Case cases[] = {
        {"client certificate from another CA", Dialler::Pipe, "foreign", "agent-b", nullptr,
         nullptr, "peer certificate: unable to get local issuer certificate",
         "refused by the peer: tlsv1 alert unknown ca"},
        {"server certificate from another CA", Dialler::Pipe, "agent-a", "foreign", nullptr,
         nullptr, "refused by the peer: tlsv1 alert unknown ca",
         "peer certificate: unable to get local issuer certificate"},
        {"expired client certificate", Dialler::Pipe, "expired", "agent-b", nullptr, nullptr,
         "peer certificate: certificate has expired", "refused by the peer"},
        {"expired server certificate", Dialler::Pipe, "agent-a", "expired", nullptr, nullptr,
         "refused by the peer: sslv3 alert certificate expired",
         "peer certificate: certificate has expired"},
        {"server certificate for another EID", Dialler::Pipe, "agent-a", "agent-b", "agent-c",
         nullptr, "refused by the peer", "peer certificate names EID"},
        {"client not allowed by the server", Dialler::Pipe, "agent-a", "agent-b", nullptr,
         "agent-c", "peer certificate names EID", "refused by the peer"},
        {"client certificate without EID", Dialler::Pipe, "noeid", "agent-b", nullptr, "agent-a",
         "names no EID", "refused by the peer"},
        {"client without certificate", Dialler::NoCertificate, nullptr, "agent-b", nullptr,
         "agent-a", "peer did not return a certificate", nullptr},
        {"client speaking TLS 1.2", Dialler::Tls12Only, nullptr, "agent-b", nullptr, "agent-a",
         "does not offer TLS 1.3", nullptr},
        {"plain TCP client", Dialler::PlainText, nullptr, "agent-b", nullptr, "agent-a",
         "does not speak TLS", nullptr},
    };
    // The EID-less certificate cannot make a context of this library: its pipe is made from
    // a context that presents it anyway, through a CA-signed file pair loaded by OpenSSL.
    int descriptorsBefore = XRWTest::openFdCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<XRWSslContext> serverContext = pki->context(c.server);
        XRWEID expected = pki->eid(c.clientExpects != nullptr ? c.clientExpects : c.server);
        XRWEID allowed = pki->eid(c.serverAllows != nullptr ? c.serverAllows : c.client);
        boost::intrusive_ptr<TestSslPipe> client(new TestSslPipe), server(new TestSslPipe);
        SideOutcome clientOutcome, serverOutcome;
        if (c.dialler == Dialler::Pipe) {
            boost::intrusive_ptr<XRWSslContext> clientContext;
            if (std::strcmp(c.client, "noeid") == 0) {
                EXPECT_FALSE(XRWSslContext::create(pki->file("noeid.crt"), pki->file("noeid.key"),
                                                   pki->file("ca.crt")));
                EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "names no EID"));
                continue;
            }
            clientContext = pki->context(c.client);
            XRWTest::connectPair(*client, *server, clientContext, serverContext, expected,
                                 {allowed}, &clientOutcome, &serverOutcome);
            EXPECT_NE(0, clientOutcome.result);
            EXPECT_NE(std::string::npos, clientOutcome.error.find(c.clientError))
                << "connecting side: " << clientOutcome.error;
            EXPECT_FALSE(client->isConnected());
        } else {
            XRW::XRWTcpListener listener;
            ASSERT_EQ(0, listener.listen("127.0.0.1", 0)) << XRW::getErrorMessage();
            std::thread dialler(bareClient, listener.getPort(), c.dialler);
            auto socket = listener.accept(std::chrono::seconds(10));
            ASSERT_TRUE(socket) << XRW::getErrorMessage();
            serverOutcome.result =
                server->accept(serverContext, socket, {allowed}, std::chrono::seconds(10));
            serverOutcome.error = XRW::getErrorMessage();
            socket.reset();
            server.reset();
            dialler.join();
        }
        EXPECT_NE(0, serverOutcome.result);
        EXPECT_NE(std::string::npos, serverOutcome.error.find(c.serverError))
            << "accepting side: " << serverOutcome.error;
        EXPECT_NE(std::string::npos, serverOutcome.error.find("TLS handshake"))
            << serverOutcome.error;
        if (server) {
            EXPECT_FALSE(server->isConnected());
        }
    }
    EXPECT_EQ(descriptorsBefore, XRWTest::openFdCount()) << "a refused connection leaks nothing";
}

// The connecting side meets something that is not a TLS agent, or nothing at all.
TEST_F(TlsPipe, ConnectFailsClearlyAndInTimeWhenThePeerIsNoTlsAgent) {
    enum class Peer { Garbage, ClosesAtOnce, Silent, NotListening };
    struct Case {
        const char* name;
        Peer peer;
        const char* error;
    };
    const Case cases[] = {
        {"peer sends plain text", Peer::Garbage, "does not speak TLS"},
        {"peer closes after the hello", Peer::ClosesAtOnce, "closed the connection"},
        {"peer never answers", Peer::Silent, "no answer in time"},
        {"nothing listens", Peer::NotListening, "Connection refused"},
    };
    auto context = pki->context("agent-a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRW::XRWTcpListener listener;
        ASSERT_EQ(0, listener.listen("127.0.0.1", 0));
        std::uint16_t port = listener.getPort();
        std::atomic<bool> done{false};
        std::thread peer;
        if (c.peer != Peer::NotListening) {
            peer = std::thread([&] {
                auto socket = listener.accept(std::chrono::seconds(10));
                if (!socket) {
                    return;
                }
                if (c.peer == Peer::ClosesAtOnce) {
                    // Takes the client's hello first, so that the close is a clean end of
                    // stream rather than a reset for unread bytes.
                    char hello[16384];
                    ::recv(socket->descriptor(), hello, sizeof hello, 0);
                }
                if (c.peer == Peer::Garbage) {
                    const char text[] = "220 hello, this is not TLS at all\r\n";
                    ::send(socket->descriptor(), text, sizeof text - 1, MSG_NOSIGNAL);
                }
                for (int i = 0; i < 200 && !done && c.peer != Peer::ClosesAtOnce; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        boost::intrusive_ptr<TestSslPipe> pipe(new TestSslPipe);
        if (c.peer == Peer::NotListening) {
            // A port nobody listens on: one just released by a listener of its own.
            auto gone = std::make_unique<XRW::XRWTcpListener>();
            ASSERT_EQ(0, gone->listen("127.0.0.1", 0));
            port = gone->getPort();
        }
        auto started = Clock::now();
        EXPECT_NE(0, pipe->connect(context, "127.0.0.1", port, pki->eid("agent-b"),
                                   std::chrono::milliseconds(300)));
        auto took = Clock::now() - started;
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), c.error)) << XRW::getErrorMessage();
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_FALSE(pipe->isConnected());
        done = true;
        if (peer.joinable()) {
            peer.join();
        }
    }
}

// shutdown() from another thread makes a blocked read or write return at once; later
// transfers fail too. This is how a cancelled haul unblocks its data thread.
TEST_F(TlsPipe, ShutdownWakesABlockedReadOrWrite) {
    struct Case {
        const char* name;
        bool blockInWrite;
    };
    const Case cases[] = {{"read with an idle peer", false},
                          {"write to a peer that does not read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<TestSslPipe> client(new TestSslPipe), server(new TestSslPipe);
        connect(*client, *server);
        std::atomic<int> result{1};
        std::atomic<bool> finished{false};
        std::string error;
        std::thread blocked([&] {
            if (c.blockInWrite) {
                std::vector<char> block(1 << 20, 'y');
                int put = 0;
                for (int i = 0; i < 1024 && put >= 0; ++i) { // at most 1 GiB
                    put = client->write(block.data(), static_cast<int>(block.size()));
                }
                result = put;
            } else {
                char byte;
                result = client->read(&byte, 1);
            }
            error = XRW::getErrorMessage();
            finished = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(finished) << "the transfer blocks before the shutdown";
        auto started = Clock::now();
        client->shutdown();
        blocked.join();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_EQ(-1, result.load());
        EXPECT_NE(std::string::npos, error.find("shut down")) << error;
        char byte = 0;
        EXPECT_EQ(-1, client->read(&byte, 1));
        EXPECT_EQ(-1, client->write(&byte, 1));
    }
}

void ignoreSignal(int) {}

// A signal that interrupts the waiting of a transfer (handler installed without
// SA_RESTART) does not fail it: the transfer waits on and completes.
TEST_F(TlsPipe, SignalsDuringABlockedReadDoNotFailIt) {
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreSignal;
    sigemptyset(&interrupt.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &interrupt, &previous));
    boost::intrusive_ptr<TestSslPipe> client(new TestSslPipe), server(new TestSslPipe);
    connect(*client, *server);
    const auto bytes = randomBytes(1u << 20, 4);
    std::vector<char> got;
    std::atomic<bool> started{false};
    std::thread reader([&] {
        started = true;
        got = readExactly(*server, bytes.size());
    });
    while (!started) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    EXPECT_TRUE(writeAll(*client, bytes));
    reader.join();
    EXPECT_TRUE(got == bytes);
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(TlsPipe, CredentialsAreCheckedWhenLoaded) {
    namespace fs = std::filesystem;
    std::string openKey = pki->file("open.key");
    fs::copy_file(pki->file("agent-a.key"), openKey);
    ::chmod(openKey.c_str(), 0644);
    struct Case {
        const char* name;
        std::string certificate, key, ca;
        const char* error;
    };
    const Case cases[] = {
        {"missing certificate", pki->file("none.crt"), pki->file("agent-a.key"),
         pki->file("ca.crt"), "Can't load the TLS certificate"},
        {"key readable by others", pki->file("agent-a.crt"), openKey, pki->file("ca.crt"),
         "accessible to other users"},
        {"key of another certificate", pki->file("agent-a.crt"), pki->file("agent-b.key"),
         pki->file("ca.crt"), "does not belong to the certificate"},
        {"certificate without EID", pki->file("noeid.crt"), pki->file("noeid.key"),
         pki->file("ca.crt"), "names no EID"},
        {"missing CA", pki->file("agent-a.crt"), pki->file("agent-a.key"), pki->file("none.crt"),
         "Can't load the TLS CA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(XRWSslContext::create(c.certificate, c.key, c.ca));
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), c.error)) << XRW::getErrorMessage();
    }

    XRW::XRWConfigurationStore::clear();
    XRW::XRWConfigurationStore::setValue(XRWSslContext::m_certificateKey, pki->file("agent-a.crt"));
    XRW::XRWConfigurationStore::setValue(XRWSslContext::m_keyKey, pki->file("agent-a.key"));
    EXPECT_FALSE(XRWSslContext::fromConfiguration());
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "/system/tls/ca"))
        << XRW::getErrorMessage();
    XRW::XRWConfigurationStore::setValue(XRWSslContext::m_caKey, pki->file("ca.crt"));
    auto configured = XRWSslContext::fromConfiguration();
    ASSERT_TRUE(configured) << XRW::getErrorMessage();
    EXPECT_EQ(pki->eid("agent-a"), configured->getOwnEID());
    XRW::XRWConfigurationStore::clear();
}

} // namespace
