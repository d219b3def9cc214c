// SPDX-License-Identifier: Apache-2.0
#include "tests/support/TlsTestSupport.h"

#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace XRWTest {

// Creates a scratch PKI by running a shell script and connects two TLS pipes over loopback with
// credentials from it. The constructor sets m_dir only once the script has succeeded, so an empty
// m_dir means failure, and callers check ok() before looking up EIDs or contexts. connectPair
// accepts on a second thread while the calling thread connects, then hands each side's outcome to
// the caller or checks it itself.
TestPki::TestPki() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xrw-tls-test.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern;
        return;
    }
    std::string dir = buffer.data();
    std::string command = std::string("bash '") + XRW_MAKE_TEST_PKI + "' '" + dir +
                          "/pki' agent-a agent-b agent-c >'" + dir + "/pki.log' 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::ifstream log(dir + "/pki.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << "make-test-pki.sh failed: " << text;
        // m_dir is still empty here and the destructor skips an empty one, so the directory has to
        // go now, after the log has been read.
        std::filesystem::remove_all(dir);
        return;
    }
    m_dir = dir + "/pki";
}

TestPki::~TestPki() {
    if (!m_dir.empty()) {
        std::error_code ignored;
        // m_dir is the pki subdirectory; its parent also holds pki.log, so the parent is removed.
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(std::filesystem::path(m_dir).parent_path(), ignored);
    }
}

XRW::XRWEID TestPki::eid(const std::string& name) const {
    std::ifstream in(file(name + ".eid"));
    std::string text;
    in >> text;
    XRW::XRWEID eid;
    // A failure is recorded but does not stop the test, and the EID is returned all the same.
    EXPECT_EQ(0, eid.fromString(text.c_str())) << name << ".eid: " << text;
    return eid;
}

boost::intrusive_ptr<XRW::XRWSslContext> TestPki::context(const std::string& name) const {
    auto made =
        XRW::XRWSslContext::create(file(name + ".crt"), file(name + ".key"), file("ca.crt"));
    EXPECT_TRUE(made) << name << ": " << XRW::getErrorMessage();
    return made;
}

template <class Pipe>
void connectPair(Pipe& client, Pipe& server, boost::intrusive_ptr<XRW::XRWSslContext> clientContext,
                 boost::intrusive_ptr<XRW::XRWSslContext> serverContext,
                 const XRW::XRWEID& clientExpects, const std::vector<XRW::XRWEID>& serverAllows,
                 SideOutcome* clientOutcome, SideOutcome* serverOutcome,
                 std::chrono::milliseconds timeout) {
    XRW::XRWTcpListener listener;
    // Port 0 lets the system choose a free port. Listening starts before the thread does, so the
    // connect below cannot come too early, and a failure here leaves no thread to join.
    ASSERT_EQ(0, listener.listen("127.0.0.1", 0)) << XRW::getErrorMessage();
    SideOutcome accepted;
    std::thread acceptor([&] {
        auto socket = listener.accept(timeout);
        if (!socket) {
            // result keeps its initial -1, so a missing socket counts as a failed accept.
            accepted.error = XRW::getErrorMessage();
            return;
        }
        accepted.result = server.accept(serverContext, socket, serverAllows, timeout);
        accepted.error = XRW::getErrorMessage();
    });
    SideOutcome connected;
    connected.result =
        client.connect(clientContext, "127.0.0.1", listener.getPort(), clientExpects, timeout);
    connected.error = XRW::getErrorMessage();
    // The thread writes accepted by reference, so it must end before accepted is read or goes out
    // of scope.
    acceptor.join();
    if (clientOutcome != nullptr) {
        *clientOutcome = connected;
    } else {
        EXPECT_EQ(0, connected.result) << connected.error;
    }
    if (serverOutcome != nullptr) {
        *serverOutcome = accepted;
    } else {
        EXPECT_EQ(0, accepted.result) << accepted.error;
    }
}

// The template's body is in this source file, so a test that uses another pipe type needs its own
// instantiation here.
template void connectPair<TestSslPipe>(TestSslPipe&, TestSslPipe&,
                                       boost::intrusive_ptr<XRW::XRWSslContext>,
                                       boost::intrusive_ptr<XRW::XRWSslContext>, const XRW::XRWEID&,
                                       const std::vector<XRW::XRWEID>&, SideOutcome*, SideOutcome*,
                                       std::chrono::milliseconds);
template void connectPair<XRW::XRWChannelEndSsl>(XRW::XRWChannelEndSsl&, XRW::XRWChannelEndSsl&,
                                                 boost::intrusive_ptr<XRW::XRWSslContext>,
                                                 boost::intrusive_ptr<XRW::XRWSslContext>,
                                                 const XRW::XRWEID&,
                                                 const std::vector<XRW::XRWEID>&, SideOutcome*,
                                                 SideOutcome*, std::chrono::milliseconds);

} // namespace XRWTest
