// SPDX-License-Identifier: Apache-2.0
// A complete streaming module: a Backup haul named "example" that copies one file to
// another, putting the copy in place only when every byte arrived.
#include "ExampleParams.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamHaulControl.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace XRW;

namespace {

// Both endpoints take their path from here. The cast yields null for a null pointer or for a
// record of another type, and the result is then an empty string; no error is raised at this
// point.
std::string pathOf(const boost::shared_ptr<XRWHaulSerializerBaseParams>& params) {
    auto* example = dynamic_cast<ExampleParams*>(params.get());
    return example ? example->path : std::string();
}

// Reads the file named by its record (opened in onInit, closed in onFinish and destructor).
class ExampleSource : public XRWStreamSerializerLocal {
public:
    // Passes the file on in blocks of up to 64 KiB: a file of 150000 bytes goes out as 65536,
    // 65536 and 18928 bytes, and the next fread gives 0. Cancellation is looked at once per block,
    // before that block is written, and is reported with the same message and code as a failed
    // write.
    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override {
        char block[65536];
        std::size_t got;
        while ((got = std::fread(block, 1, sizeof block, m_file)) > 0) {
            if (context.isCancelled() || out.write(block, got) != 0) {
                setErrorMessage("example: the data channel failed");
                return -1;
            }
        }
        // fread gives 0 both at end of file and on an error, so ferror must tell them apart;
        // otherwise a read error would pass for a complete, shorter file.
        if (std::ferror(m_file)) {
            setErrorMessage("example: cannot read the source");
            return EIO;
        }
        return 0;
    }

protected:
    // During destruction the call resolves to this class's own onFinish. It may already have run,
    // which is harmless because it sets m_file to null after closing.
    ~ExampleSource() override { onFinish(); }
    int onInit(boost::shared_ptr<XRWConnectionInfo>,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override {
        m_file = std::fopen(pathOf(params).c_str(), "rb");
        if (m_file == nullptr) {
            setErrorMessage("example: cannot open '%s': %s", pathOf(params).c_str(),
                            std::strerror(errno));
            return errno;
        }
        return 0;
    }
    int onFinish() override {
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        return 0;
    }

private:
    std::FILE* m_file = nullptr;
};

// Writes a temporary file beside the destination and renames it into place in complete();
// onFinish (and the destructor) remove a temporary that was not completed.
class ExampleSink : public XRWStreamDeserializerLocal {
public:
    // Appends whatever each read delivers to the temporary file until a read succeeds with 0
    // bytes, which marks the end of the stream. The destination itself is not touched here.
    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override {
        char block[65536];
        std::uint64_t done = 0;
        for (;;) {
            unsigned long got = 0;
            if (in.blockedRead(block, sizeof block, &got) != 0) {
                setErrorMessage("example: the data channel failed");
                return -1;
            }
            if (got == 0) {
                return 0;
            }
            if (std::fwrite(block, 1, got, m_file) != got) {
                setErrorMessage("example: cannot write '%s'", m_temporary.c_str());
                return EIO;
            }
            // Progress is the running total, not the block size: two full blocks report 65536 and
            // then 131072.
            context.reportProgress(done += got, context.expectedSize());
        }
    }
    // Closes before renaming because stdio may still hold buffered bytes, and a failure to write
    // those shows up only in fclose. If either step fails, m_temporary keeps its name so that
    // onFinish removes the file.
    int complete(XRWStreamContext&) override {
        const bool written = std::fclose(m_file) == 0;
        // After fclose the stream is unusable even if it failed, so the pointer is cleared before
        // any return to keep onFinish from closing it twice.
        m_file = nullptr;
        if (!written || std::rename(m_temporary.c_str(), m_destination.c_str()) != 0) {
            setErrorMessage("example: cannot put '%s' in place", m_destination.c_str());
            return EIO;
        }
        // The temporary name no longer exists after the rename; clearing it tells onFinish that
        // there is nothing to remove.
        m_temporary.clear();
        return 0;
    }

protected:
    ~ExampleSink() override { onFinish(); }
    int onInit(boost::shared_ptr<XRWConnectionInfo>,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override {
        m_destination = pathOf(params);
        // The suffix keeps the temporary in the destination's own directory, since rename cannot
        // move a file between file systems.
        m_temporary = m_destination + ".part";
        m_file = std::fopen(m_temporary.c_str(), "wbx");
        if (m_file == nullptr) {
            setErrorMessage("example: cannot create '%s': %s", m_temporary.c_str(),
                            std::strerror(errno));
            return errno;
        }
        return 0;
    }
    // Clears each member once it is dealt with, so a second call, such as the destructor's, does
    // nothing.
    int onFinish() override {
        if (m_file != nullptr) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        if (!m_temporary.empty()) {
            std::remove(m_temporary.c_str());
            m_temporary.clear();
        }
        return 0;
    }

private:
    std::string m_destination;
    std::string m_temporary;
    std::FILE* m_file = nullptr;
};

// The control only says where its endpoints come from; the library runs the haul.
class ExampleControl : public XRWStreamHaulControl {
protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override {
        // The endpoint's destructor is protected, so it is released through its reference count
        // and cannot be deleted directly from here.
        return boost::intrusive_ptr<XRWHaulSerializerPrototype>(new ExampleSource());
    }
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(new ExampleSink());
    }
};

// Registered while the module is loaded; the scope takes the entries out at unload.
struct Registration {
    XRWScopedRegistration scope;
    Registration() {
        // Hosts must ask for exactly this name, as ExampleCopy.cpp does with
        // getBackupControlLocal. Each call of the creator makes a new control and ignores the
        // access provider.
        scope.addLocalCreator(
            XRWFunctionality<XRWHaulControlFactory>::kit().getBackupControlMultiplexer(), "example",
            [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
                return boost::shared_ptr<XRWHaulControl>(new ExampleControl());
            });
    }
} const registration;

} // namespace
