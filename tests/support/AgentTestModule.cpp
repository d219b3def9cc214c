// SPDX-License-Identifier: Apache-2.0
// A module for the agent tests: File endpoints named "bytes" on the streaming haul. The
// source sends the file "path" (and fails after "fail_after" bytes when given); the sink
// writes "path.part" and renames it to "path" when the haul completes, removing it
// otherwise, and reports the byte count as "bytes". "delay_ms" makes the source pause before
// each block (for tests that act while a haul runs).
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWModuleRegistration.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Copies a file through the haul's channel in blocks and gives the copy its final name only once
// everything has been written. Each endpoint opens its descriptor in onInit, uses it in send or in
// receive and complete, and gives it up in onFinish or, failing that, in its destructor. The two
// share no state: parameters arrive in each side's record, and the sink puts its byte count into
// its own. A global object registers both when the module is loaded.
XRW_MODULE("agent-test", "1.0.0", "Apache-2.0", "File endpoints for the agent tests");

namespace {

using boost::intrusive_ptr;
using boost::shared_ptr;

// 1 MiB, 1048576 bytes: the most that one read moves, and the step at which the source notices a
// cancel.
const std::size_t kBlock = 1 << 20;

std::string parameter(const boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>& params,
                      const char* key) {
    // The cast gives null for a null pointer as well as for another params type, so both end as an
    // empty string, just like a missing key. Callers can't tell a missing key from an empty value.
    auto* record = dynamic_cast<XRW::XRWParameterRecord*>(params.get());
    const std::string* value = record != nullptr ? record->get(key) : nullptr;
    return value != nullptr ? *value : std::string();
}

class FileSource : public XRW::XRWStreamSerializerLocal {
public:
    int send(XRW::XRWBufferedChannelEnd& out, XRW::XRWStreamContext& context) override {
        std::vector<char> block(kBlock);
        std::uint64_t sent = 0;
        for (;;) {
            // Checked once per block, before the pause and the read, so a cancel during either is
            // noticed in the next round.
            if (context.isCancelled()) {
                XRW::setErrorMessage("cancelled");
                return -1;
            }
            if (m_delayMs > 0) {
                ::usleep(static_cast<useconds_t>(m_delayMs) * 1000);
            }
            ssize_t got = ::read(m_file, block.data(), block.size());
            // A signal interrupted the read before any data came; going round again repeats the
            // cancel check and the pause too.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                XRW::setErrorMessage("Can't read %s: %s", m_path.c_str(), std::strerror(errno));
                return -1;
            }
            if (got == 0) {
                return 0;
            }
            // Tested before the write, so the block that would cross the limit is held back whole.
            // With fail_after 1500000 and full blocks, the first 1048576 bytes go out; the second
            // block would make 2097152, so the send fails with sent at 1048576. A file no longer
            // than the limit is sent normally, and 0 turns the check off.
            if (m_failAfter > 0 && sent + static_cast<std::uint64_t>(got) > m_failAfter) {
                XRW::setErrorMessage("injected failure of the source after %llu bytes",
                                     static_cast<unsigned long long>(sent));
                // Differs from the -1 of the real errors, so a test can recognise the injected
                // failure by its code.
                return 5;
            }
            if (out.write(block.data(), static_cast<unsigned long>(got)) != 0) {
                XRW::setErrorMessage("the channel broke");
                return -1;
            }
            sent += static_cast<std::uint64_t>(got);
        }
    }
    std::uint64_t expectedSize() const override { return m_size; }

protected:
    // Covers a source that goes away without onFinish; after onFinish it finds -1 and does
    // nothing.
    ~FileSource() override { closeFile(); }
    int onInit(boost::shared_ptr<XRW::XRWConnectionInfo>,
               boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> params) override {
        m_path = parameter(params, "path");
        std::string failAfter = parameter(params, "fail_after");
        m_failAfter = failAfter.empty() ? 0 : std::stoull(failAfter);
        std::string delay = parameter(params, "delay_ms");
        m_delayMs = delay.empty() ? 0 : std::stoul(delay);
        m_file = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_file < 0) {
            XRW::setErrorMessage("Can't open %s: %s", m_path.c_str(), std::strerror(errno));
            return -1;
        }
        struct stat status;
        // Taken once at open, so later growth of the file is not reflected; 0 stands in when fstat
        // fails.
        m_size = ::fstat(m_file, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
        return 0;
    }
    int onFinish() override {
        closeFile();
        return 0;
    }

private:
    void closeFile() {
        if (m_file >= 0) {
            ::close(m_file);
            // Marks the descriptor as given up, so a second call can't close a number the system
            // has since handed to another file.
            m_file = -1;
        }
    }
    std::string m_path;
    int m_file = -1;
    std::uint64_t m_size = 0;
    std::uint64_t m_failAfter = 0;
    unsigned long m_delayMs = 0;
};

class FileSink : public XRW::XRWStreamDeserializerLocal {
public:
    int receive(XRW::XRWChannelEndPrototype& in, XRW::XRWStreamContext&) override {
        std::vector<char> block(kBlock);
        for (;;) {
            unsigned long got = 0;
            if (in.blockedRead(block.data(), block.size(), &got) != 0) {
                XRW::setErrorMessage("the channel broke after %llu bytes",
                                     static_cast<unsigned long long>(m_bytes));
                return -1;
            }
            if (got == 0) {
                return 0;
            }
            // write may take less than it was offered: if 60 of 100 bytes are taken, the next call
            // starts at offset 60 with 40 left.
            for (std::size_t done = 0; done < got;) {
                ssize_t put = ::write(m_file, block.data() + done, got - done);
                if (put < 0 && errno == EINTR) {
                    continue;
                }
                if (put < 0) {
                    XRW::setErrorMessage("Can't write %s: %s", m_part.c_str(),
                                         std::strerror(errno));
                    return -1;
                }
                done += static_cast<std::size_t>(put);
            }
            // Added only when the whole block is written, so the count never includes bytes still
            // in the buffer.
            m_bytes += got;
        }
    }
    int complete(XRW::XRWStreamContext&) override {
        // The data is forced to disk before the rename, so the final name does not appear ahead of
        // its contents. If fsync fails, the rename is skipped and release() removes the part file.
        // A rename replaces an existing file of that name in one step.
        if (::fsync(m_file) != 0 || ::rename(m_part.c_str(), m_path.c_str()) != 0) {
            XRW::setErrorMessage("Can't put %s in place: %s", m_path.c_str(), std::strerror(errno));
            return -1;
        }
        // Set only after the rename has succeeded, since it tells release() to leave the part name
        // alone.
        m_committed = true;
        // The count goes back through the record that brought the parameters; with another params
        // type it is left out and the haul still completes.
        if (auto* record = dynamic_cast<XRW::XRWParameterRecord*>(getParams().get())) {
            record->set("bytes", std::to_string(m_bytes));
        }
        return 0;
    }

protected:
    ~FileSink() override { release(); }
    int onInit(boost::shared_ptr<XRW::XRWConnectionInfo>,
               boost::shared_ptr<XRW::XRWHaulSerializerBaseParams> params) override {
        m_path = parameter(params, "path");
        // Sits in the same directory as the target, because rename can't move a file between file
        // systems.
        m_part = m_path + ".part";
        // O_EXCL makes an existing part file an error. m_file then stays -1, so release() does not
        // delete a file this sink did not create.
        m_file = ::open(m_part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (m_file < 0) {
            XRW::setErrorMessage("Can't create %s: %s", m_part.c_str(), std::strerror(errno));
            return -1;
        }
        return 0;
    }
    int onFinish() override {
        release();
        return 0;
    }

private:
    void release() {
        if (m_file >= 0) {
            ::close(m_file);
            m_file = -1;
            // Reached only with an open descriptor, so the part file removed is this sink's own
            // and is removed at most once.
            if (!m_committed) {
                ::unlink(m_part.c_str());
            }
        }
    }
    std::string m_path;
    std::string m_part;
    int m_file = -1;
    std::uint64_t m_bytes = 0;
    bool m_committed = false;
};

XRW::XRWParameterSchema pathSchema(const char* what) {
    XRW::XRWParameterSchema schema;
    schema.add(XRW::XRWParameterSpec::path("path", what).require());
    return schema;
}

struct Registrations {
    XRW::XRWModuleRegistration module;
    // Both creators ignore the access provider they are given and return a new endpoint on each
    // call, owned by the intrusive pointer.
    Registrations() {
        module.addSerializer(
            XRW::XRWHaulKind::File, "bytes", "reads a file", pathSchema("the file to read"),
            [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
                return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(new FileSource());
            });
        module.addDeserializer(
            XRW::XRWHaulKind::File, "bytes", "writes a file", pathSchema("the file to write"),
            [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>) {
                return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(new FileSink());
            });
    }
};

// Its constructor runs during static initialisation, so loading the module is enough to register
// both endpoints.
const Registrations registrations;

} // namespace
