// SPDX-License-Identifier: Apache-2.0
#include "tests/modules/file/FileHaulTestSupport.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWConnectionInfo.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace XRWTest {

using namespace XRW;

// A flag that is not listed stays out of the record altogether, which is not the same as giving it
// "no".
XRWParameterRecord fileRecord(const std::string& path,
                              std::initializer_list<std::pair<const char*, bool>> flags) {
    XRWParameterRecord record{{"path", path}};
    for (const std::pair<const char*, bool>& flag : flags) {
        record.set(flag.first, flag.second ? "yes" : "no");
    }
    return record;
}

// The control stays a member, so a test can reach it while the haul runs, as the cancelling helper
// does from a progress report.
FileHaul::FileHaul()
    : control(XRWFunctionality<XRWHaulControlFactory>::kit().getFileControlLocal(
          boost::intrusive_ptr<XRWAccessProviderPrototype>(), "local")) {}

// Copies both records into shared ones, so the caller's may be temporaries.
void FileHaul::run(const XRWParameterRecord& source, const XRWParameterRecord& destination) {
    runWith(boost::make_shared<XRWParameterRecord>(source),
            boost::make_shared<XRWParameterRecord>(destination));
}

void FileHaul::runWith(boost::shared_ptr<XRWHaulSerializerBaseParams> source,
                       boost::shared_ptr<XRWHaulSerializerBaseParams> destination) {
    // A failed assertion only returns from this function; the caller goes on with a handler that
    // saw no haul.
    ASSERT_TRUE(control);
    boost::shared_ptr<XRWConnectionInfo> info =
        boost::make_shared<XRWConnectionInfo>("file", "test");
    // The 0 says only that the haul was started; how it ended has to be read from the handler.
    // Both sides share one connection info.
    EXPECT_EQ(0, control->async(handler, "")->start(info, source, info, destination));
    EXPECT_TRUE(handler->completed());
}

std::string FileHaul::result(const std::string& key) const {
    // The results are kept in a local because get() gives a pointer; the string is copied out
    // before they go.
    const XRWHaulResults all = results();
    const std::string* found = all.get(key);
    return found != nullptr ? *found : std::string();
}

FifoReader::FifoReader(std::string path)
    : m_path(std::move(path)) {
    // On failure no thread is started, and this is how made() comes to say false.
    if (::mkfifo(m_path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << m_path << ": " << std::strerror(errno);
        return;
    }
    // Opening a FIFO for reading blocks until a writer opens it, so the reading needs its own
    // thread.
    m_reader = std::thread([this] { m_received = readFile(m_path); });
}

// Harmless after an explicit finish(): the thread is then no longer joinable and nothing is done
// twice.
FifoReader::~FifoReader() {
    finish();
}

const std::string& FifoReader::finish() {
    if (m_reader.joinable()) {
        // A reader still waiting in open() for a writer gets one that closes at once, and
        // so sees the end; once a reader has opened it, this only adds a writer that goes.
        const int writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The open fails with ENXIO when nobody has the FIFO open for reading, for instance when
        // the reader has already finished; there is then nothing to close.
        if (writer >= 0) {
            ::close(writer);
        }
        // The thread fills the received string without a lock, so it may be read only after the
        // join.
        m_reader.join();
        ::unlink(m_path.c_str());
    }
    return m_received;
}

void expectCancelledAtFirstProgress(
    const ScratchDirectory& dir, const XRWParameterRecord& source,
    const XRWParameterRecord& destination,
    const std::function<void(std::uint64_t cancelledAt, std::uint64_t bytes)>& bound) {
    // The order matters, as both passes share the directory: the new-file pass must leave no "dst"
    // before the second one writes its own.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a file" : "a new file");
        if (existing) {
            writeFile(dir.file("dst"), "old");
        }
        FileHaul haul;
        std::uint64_t cancelledAt = 0;
        haul.handler->onEachProgress = [&](std::uint64_t done, std::uint64_t) {
            // Zero means not cancelled yet. Once a report above zero is taken, later ones neither
            // change the figure nor cancel again.
            if (cancelledAt == 0) {
                cancelledAt = done;
                haul.control->cancel();
            }
        };
        haul.run(source, destination);
        EXPECT_EQ(XRWCancellation::m_cancelledCode, haul.handler->last().m_code)
            << haul.handler->last().m_text;
        EXPECT_EQ("cancelled", haul.handler->last().m_text);
        EXPECT_GT(cancelledAt, 0u);
        bound(cancelledAt, haul.results().count("bytes", UINT64_MAX));
        if (existing) {
            EXPECT_EQ("old", readFile(dir.file("dst")));
            // The whole listing is compared, so a leftover temporary under any name fails the
            // test. The extra parentheses keep the macro from splitting its arguments at the comma
            // inside the braces.
            EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
        } else {
            EXPECT_EQ((std::set<std::string>{"src"}), dir.entries());
        }
    }
}

} // namespace XRWTest
