// SPDX-License-Identifier: Apache-2.0
// The file-haul module through the kit: registration, the error text of every failure,
// the destination left as it was on failure, the source thread joined on every path,
// progress and digests.
#include "tests/modules/file/FileHaulTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpenFdCount.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"
#include "xrw/stream/XRWNamedHaulControl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/make_shared.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

using namespace XRW;
using namespace XRWTest;

// Each test builds a FileHaul, gives it a source and a destination record and reads the outcome
// back from the haul's handler: the last code and text, the progress reports and the results.
// Failure tests also compare the scratch directory, and some the open descriptors and the thread
// count, before and after the haul, so that anything left behind shows as a difference. To act in
// the middle of a haul, a test hooks onEachProgress. Resource limits, the handling of a signal and
// the registries reached here belong to the whole process, so the tests that change them restore
// them.
XRWHaulControlFactory& kit() {
    return XRWFunctionality<XRWHaulControlFactory>::kit();
}

// The expected "digest" result wherever a test writes the three bytes "abc" to the source, in
// lower-case hex as the haul reports it.
const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Puts the scratch directory into a table's text: "{dir}/src" with "/tmp/a" gives "/tmp/a/src".
// Text without the marker, such as "/dev/full" or an empty path, comes back unchanged.
std::string filled(std::string text, const std::string& dir) {
    // The search starts from the front again after each replacement, so `dir` must not contain
    // "{dir}" itself or the loop would not end.
    for (std::string::size_type at; (at = text.find("{dir}")) != std::string::npos;) {
        text.replace(at, 5, dir);
    }
    return text;
}

// The temporary file of a haul in progress in `dir`, or "".
std::string temporaryIn(const ScratchDirectory& dir) {
    // The first match is returned, which is enough because a test has one haul at a time in its
    // directory.
    for (const std::string& name : dir.entries()) {
        if (name.find(".xrw-") != std::string::npos) {
            return dir.file(name);
        }
    }
    // An unnamed (O_TMPFILE) temporary has no name in the directory: this process reaches it
    // through its descriptor, whose link reads "DIR/#INODE (deleted)".
    for (const std::string& fd : ScratchDirectory::entriesOf("/proc/self/fd")) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + fd;
        // readlink adds no terminating zero, so the text below is built from the returned length.
        ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        // A descriptor may be closed between the listing and this call; its failed readlink is
        // simply passed over.
        if (length > 0) {
            const std::string text(target, static_cast<std::size_t>(length));
            // The size plus 2 covers the "/#" after the directory: for "/tmp/a" the first 8
            // characters must be "/tmp/a/#". An ordinary open file in the same directory does not
            // match.
            if (text.compare(0, dir.path().size() + 2, dir.path() + "/#") == 0 &&
                text.find(" (deleted)") != std::string::npos) {
                // The link is returned and not its target, since the target names no file that
                // could be opened, while opening the link opens the same inode again.
                return link;
            }
        }
    }
    return "";
}

// Lowers a soft resource limit for the life of the object.
class SoftLimit {
public:
    // Only the soft limit is lowered. The hard limit keeps its value, so the destructor may raise
    // the soft one again without privileges.
    SoftLimit(int resource, rlim_t value)
        : m_resource(resource) {
        ::getrlimit(resource, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = value;
        EXPECT_EQ(0, ::setrlimit(resource, &lowered));
    }
    // The limit holds for every thread of the process, the haul's source thread included, until
    // this runs.
    ~SoftLimit() { ::setrlimit(m_resource, &m_saved); }

private:
    int m_resource;
    struct rlimit m_saved;
};

TEST(XRWFileHaulModule, RegistersUnderLocalInTheThreeFileRegistriesOnly) {
    int rows = 0;
// Expands to one block of checks for each registry row of the .def file. Kind and Role are pasted
// into the getter's name, so File and Serializer give getFileSerializerMultiplexer(). "local" must
// be present where Kind is File and absent everywhere else.
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    {                                                                                              \
        SCOPED_TRACE(#Kind " " #Role);                                                             \
        const bool file = std::string(#Kind) == "File";                                            \
        const std::vector<std::string> names =                                                     \
            kit().get##Kind##Role##Multiplexer().localCreatorNames();                              \
        EXPECT_EQ(file, std::find(names.begin(), names.end(), "local") != names.end());            \
        EXPECT_TRUE(kit().get##Kind##Role##Multiplexer().agentCreatorNames().empty());             \
        ++rows;                                                                                    \
    }
#include "xrw/factory/XRWHaulControlFactory.def"
    // Shows that the include really expanded: with no rows, none of the checks above would have
    // run. A row added to the .def file needs this number raised.
    EXPECT_EQ(24, rows);
    FileHaul haul;
    const XRWNamedHaulControl* control = dynamic_cast<XRWNamedHaulControl*>(haul.control.get());
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(XRWHaulKind::File, control->kind());
    EXPECT_EQ("local", control->name());
    // What a host reads before it runs the haul: it keeps deadlines, verifies, counts bytes.
    auto entry =
        XRWModuleCatalog::instance().find(XRWHaulKind::File, XRWHaulRole::Control, "local");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->capabilities.deadlines);
    EXPECT_TRUE(entry->capabilities.verification);
    EXPECT_TRUE(entry->capabilities.countsBytes());
}

TEST(XRWFileHaulModule, CopiesWithProgressUpToTheSizeAndGivesTheResults) {
    ScratchDirectory dir;
    // 5242883 bytes, an odd size, so the copy cannot consist of whole blocks only.
    const std::string content = patternBytes((5u << 20) + 3);
    writeFile(dir.file("src"), content);
    FileHaul haul;
    haul.run(fileRecord(dir.file("src")), fileRecord(dir.file("dst")));
    EXPECT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
    EXPECT_TRUE(readFile(dir.file("dst")) == content);
    ASSERT_EQ(1u, haul.handler->haulResults.size());
    EXPECT_EQ(std::to_string(content.size()), haul.result("bytes"));
    // Neither record asks for verification, so no digest is given and "verified" is "no".
    EXPECT_EQ("", haul.result("digest"));
    EXPECT_EQ("no", haul.result("verified"));
    ASSERT_FALSE(haul.handler->progress.empty());
    std::uint64_t previous = 0;
    for (const std::pair<std::uint64_t, std::uint64_t>& report : haul.handler->progress) {
        // Reports must grow strictly from above 0, so neither a report of 0 bytes nor a repeated
        // one is accepted. The last one has to reach the full size, which is checked after the
        // loop.
        EXPECT_GT(report.first, previous);
        EXPECT_EQ(content.size(), report.second);
        previous = report.first;
    }
    EXPECT_EQ(content.size(), previous);
}

// "verified" is only given when the destination read back had the digest the source took, so
// the one digest in the results is both sides'.
TEST(XRWFileHaulModule, VerifyGivesTheSha256OfTheContentOnBothSides) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "abc");
    FileHaul haul;
    haul.run(fileRecord(dir.file("src"), {{"verify", true}}),
             fileRecord(dir.file("dst"), {{"verify", true}}));
    EXPECT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
    EXPECT_EQ(abc, haul.result("digest"));
    EXPECT_EQ("yes", haul.result("verified"));
    EXPECT_EQ("3", haul.result("bytes"));
}

// The records a host builds: every way of writing the destination is reached through its
// key, the results come back through the handler and the records stay as they were given; a
// record the schema refuses fails before anything opens, with the side and the key named.
TEST(XRWFileHaulModule, RecordsRunTheHaulAndTheResultsReachTheHandler) {
    struct Case {
        const char* name;
        XRWParameterRecord::Values source; // "{dir}" stands for the scratch directory
        XRWParameterRecord::Values destination;
        const char* error; // empty: the haul succeeds
        // The complete set of results. It is compared as a whole, so an unexpected key, such as a
        // digest in a plain copy, fails too.
        XRWHaulResults::Values results;
    };
    // When only the source digests, the digest is reported but "verified" stays "no", because the
    // destination was not asked to read its copy back.
    const Case cases[] = {
        {"plain copy",
         {{"path", "{dir}/src"}},
         {{"path", "{dir}/dst"}},
         "",
         {{"bytes", "3"}, {"verified", "no"}}},
        {"verified on both sides",
         {{"path", "{dir}/src"}, {"verify", "yes"}},
         {{"path", "{dir}/dst"}, {"verify", "yes"}},
         "",
         {{"bytes", "3"}, {"digest", abc}, {"verified", "yes"}}},
        {"only the source digests",
         {{"path", "{dir}/src"}, {"verify", "yes"}},
         {{"path", "{dir}/dst"}},
         "",
         {{"bytes", "3"}, {"digest", abc}, {"verified", "no"}}},
        {"in place keeps the inode",
         {{"path", "{dir}/src"}},
         {{"path", "{dir}/old"}, {"in-place", "yes"}, {"no-sync", "yes"}},
         "",
         {{"bytes", "3"}, {"verified", "no"}}},
        {"bad flag value",
         {{"path", "{dir}/src"}},
         {{"path", "{dir}/dst"}, {"verify", "maybe"}},
         "destination: parameter 'verify': 'maybe' is not a flag",
         {}},
        {"unknown key",
         {{"path", "{dir}/src"}, {"patch", "x"}},
         {{"path", "{dir}/dst"}},
         "source: unknown parameter 'patch' (did you mean 'path'?)",
         {}},
        {"missing path",
         {{"path", "{dir}/src"}},
         {{"verify", "no"}},
         "destination: missing required parameter 'path'",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir.file("src"), "abc");
        // Its 8 bytes are longer than the 3 of "abc", so the in-place row also fails if the old
        // tail is not cut off.
        writeFile(dir.file("old"), "previous");
        struct stat before;
        ASSERT_EQ(0, ::stat(dir.file("old").c_str(), &before));
        // Builds a fresh record for each side with the markers filled in, so no row sees a record
        // that an earlier haul has used.
        auto record = [&](const XRWParameterRecord::Values& values) {
            boost::shared_ptr<XRWParameterRecord> made = boost::make_shared<XRWParameterRecord>();
            for (const auto& entry : values) {
                made->set(entry.first, filled(entry.second, dir.path()));
            }
            return made;
        };
        boost::shared_ptr<XRWParameterRecord> source = record(c.source);
        boost::shared_ptr<XRWParameterRecord> destination = record(c.destination);
        // Copies of the records themselves, not of the pointers: the haul works on the same
        // objects, and only a separate copy can show that it changed one.
        const XRWParameterRecord sourceGiven = *source;
        const XRWParameterRecord destinationGiven = *destination;
        FileHaul haul;
        haul.runWith(source, destination);
        if (*c.error != '\0') {
            EXPECT_NE(0, haul.handler->last().m_code);
            EXPECT_THAT(haul.handler->last().m_text, HasSubstr(c.error));
            EXPECT_FALSE(exists(dir.file("dst")));
            EXPECT_TRUE(haul.handler->haulResults.empty()) << "results of sides never opened";
            continue;
        }
        ASSERT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
        // The filled-in path tells which file this row wrote, "dst" or "old".
        const std::string* written = destination->get("path");
        ASSERT_NE(nullptr, written);
        EXPECT_EQ("abc", readFile(*written));
        EXPECT_EQ(c.results, haul.results().values());
        EXPECT_EQ(sourceGiven, *source);
        EXPECT_EQ(destinationGiven, *destination);
        // The content alone cannot tell the two ways of writing apart. A temporary file renamed
        // over "old" would bring an inode of its own; writing into the existing file keeps the
        // number.
        if (destination->has("in-place")) {
            struct stat after;
            ASSERT_EQ(0, ::stat(dir.file("old").c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino) << "in-place was not passed on";
        }
    }
}

// The module says what it takes: the catalog holds both sides' schemas.
TEST(XRWFileHaulModule, CatalogHoldsTheDeclaredParametersOfBothSides) {
    for (XRWHaulRole role : {XRWHaulRole::Serializer, XRWHaulRole::Deserializer}) {
        SCOPED_TRACE(toString(role));
        auto entry = XRWModuleCatalog::instance().find(XRWHaulKind::File, role, "local");
        ASSERT_TRUE(entry);
        EXPECT_EQ("file", entry->module.name);
        // An ASSERT, because the next line dereferences what find returns.
        ASSERT_NE(nullptr, entry->schema.find("path"));
        EXPECT_TRUE(entry->schema.find("path")->required);
        EXPECT_NE(nullptr, entry->schema.find("verify"));
        for (const char* key : {"preserve", "in-place", "sparse-zeros", "no-sync", "kernel-copy"}) {
            SCOPED_TRACE(key);
            // Checks both directions at once: each of these keys must be in the deserializer's
            // schema and must be missing from the serializer's.
            EXPECT_EQ(role == XRWHaulRole::Deserializer, entry->schema.find(key) != nullptr);
        }
        if (role == XRWHaulRole::Deserializer) {
            // The kernel copies between regular files unless the record says otherwise.
            ASSERT_TRUE(entry->schema.find("kernel-copy")->defaultValue);
            EXPECT_EQ("yes", *entry->schema.find("kernel-copy")->defaultValue);
        }
    }
}

TEST(XRWFileHaulModule, EveryFailureHasItsErrorTextAndLeavesTheDestinationAsItWas) {
    // FileRecord is a proper record with a path and "verify" set, BaseRecord an object of the base
    // parameter type without text keys, NoRecord a null pointer.
    enum Record { FileRecord, BaseRecord, NoRecord };
    struct Case {
        const char* name;
        const char* source;
        const char* destination;
        std::size_t sourceSize;
        // The RLIMIT_FSIZE in force while the haul runs.
        rlim_t fileSizeLimit;
        Record sourceRecord;
        Record destinationRecord;
        // The whole text expected from the handler, compared for equality once "{dir}" is filled
        // in.
        const char* error;
    };
    const rlim_t unlimited = RLIM_INFINITY;
    // Sizes matter in two rows. Every write to /dev/full fails for lack of space, and 16 MiB of
    // source leaves plenty unsent at that moment. The file size row sets 8 MiB against a limit of
    // 1 MiB, so it fails after part of the destination has been written.
    const Case cases[] = {
        {"missing source", "{dir}/missing", "{dir}/dst", 0, unlimited, FileRecord, FileRecord,
         "cannot open '{dir}/missing': No such file or directory"},
        {"source is a directory", "{dir}/sub", "{dir}/dst", 0, unlimited, FileRecord, FileRecord,
         "cannot read '{dir}/sub': Is a directory"},
        {"destination directory missing", "{dir}/src", "{dir}/none/dst", 1000, unlimited,
         FileRecord, FileRecord,
         "cannot open the directory of '{dir}/none/dst': No such file or directory"},
        {"destination is a directory", "{dir}/src", "{dir}/sub", 1000, unlimited, FileRecord,
         FileRecord, "cannot write '{dir}/sub': Is a directory"},
        {"destination below a file", "{dir}/src", "{dir}/src/dst", 1000, unlimited, FileRecord,
         FileRecord, "cannot write '{dir}/src/dst': Not a directory"},
        {"dangling link as destination", "{dir}/src", "{dir}/dangling", 1000, unlimited, FileRecord,
         FileRecord, "not writing through dangling symbolic link '{dir}/dangling'"},
        {"disk full while the source is blocked writing", "{dir}/src", "/dev/full", 16u << 20,
         unlimited, FileRecord, FileRecord, "cannot write '/dev/full': No space left on device"},
        {"file size limit part-way", "{dir}/src", "{dir}/dst", 8u << 20, 1u << 20, FileRecord,
         FileRecord, "cannot write '{dir}/dst': File too large"},
        {"source record of another kind", "{dir}/src", "{dir}/dst", 1000, unlimited, BaseRecord,
         FileRecord, "source: the parameters are not a record of text keys (XRWParameterRecord)"},
        {"no destination record", "{dir}/src", "{dir}/dst", 1000, unlimited, FileRecord, NoRecord,
         "destination: the parameters are not a record of text keys (XRWParameterRecord)"},
        {"empty source path", "", "{dir}/dst", 1000, unlimited, FileRecord, FileRecord,
         "source: parameter 'path': '' is empty; expected a path"},
    };
    {
        ScratchDirectory probe;
        std::uint64_t largest = 0;
        for (const Case& c : cases) {
            largest = std::max<std::uint64_t>(largest, c.sourceSize);
        }
        // The largest source is 16 MiB, so this asks for 2 * 16 + 8 = 40 MiB: the source, a
        // temporary copy of it and some room.
        XRW_SKIP_UNLESS_SPACE(probe, 2 * largest + (8u << 20));
    }
    LogCapture log;
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead, which is the "File too large" of the table.
    std::signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("nowhere", dir.file("dangling").c_str()));
        writeFile(dir.file("src"), patternBytes(c.sourceSize));
        // "dst" exists in every row, also where the haul is aimed elsewhere, so its content and
        // its mode 0600 can be checked after each one.
        writeFile(dir.file("dst"), "old", 0600);
        const std::set<std::string> before = dir.entries();
        auto record = [&](Record kind,
                          const char* path) -> boost::shared_ptr<XRWHaulSerializerBaseParams> {
            if (kind == FileRecord) {
                return boost::make_shared<XRWParameterRecord>(
                    fileRecord(filled(path, dir.path()), {{"verify", true}}));
            }
            return kind == BaseRecord ? boost::make_shared<XRWHaulSerializerBaseParams>()
                                      : boost::shared_ptr<XRWHaulSerializerBaseParams>();
        };
        // Counted once the files are prepared and before the haul is built, so that a difference
        // later on comes from the haul.
        const int fds = openFdCount();
        const int threads = threadCount();
        {
            FileHaul haul;
            // Set only now because the 8 MiB source could not have been written under the 1 MiB
            // limit. It is lifted at the end of this block.
            SoftLimit limit(RLIMIT_FSIZE, c.fileSizeLimit);
            haul.runWith(record(c.sourceRecord, c.source),
                         record(c.destinationRecord, c.destination));
            EXPECT_NE(0, haul.handler->last().m_code);
            EXPECT_EQ(filled(c.error, dir.path()), haul.handler->last().m_text);
        }
        EXPECT_EQ(before, dir.entries());
        EXPECT_EQ("old", readFile(dir.file("dst")));
        EXPECT_EQ(0600, permissions(dir.file("dst")));
        // Compared after the block has destroyed the haul, so descriptors it may hold for its own
        // lifetime are not taken for leaks.
        EXPECT_EQ(fds, openFdCount());
        EXPECT_EQ(threads, settledThreadCount(threads));
    }
    std::signal(SIGXFSZ, SIG_DFL);
}

TEST(XRWFileHaulModule, SourceThatShrinksDuringTheHaulIsAShortRead) {
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 2 * (64u << 20) + (8u << 20));
    writeFile(dir.file("src"), patternBytes(64u << 20));
    writeFile(dir.file("dst"), "old");
    LogCapture log;
    FileHaul haul;
    // Stays -1 until truncate has been called and becomes 0 once it succeeds. A failed attempt is
    // repeated at the next report, a successful one is not.
    int truncated = -1;
    haul.handler->onEachProgress = [&](std::uint64_t, std::uint64_t) {
        if (truncated != 0) {
            truncated = ::truncate(dir.file("src").c_str(), 0);
        }
    };
    // Verified, so the bytes go through the channel and the haul lasts past its first
    // progress report; a copy by descriptor may end before it (its shrinking source is
    // covered by the extent copy's tests).
    haul.run(fileRecord(dir.file("src"), {{"verify", true}}),
             fileRecord(dir.file("dst"), {{"verify", true}}));
    EXPECT_EQ(0, truncated);
    EXPECT_EQ(-1, haul.handler->last().m_code);
    // How many bytes were read before the cut depends on timing, so only the text on either side
    // of that number is compared. The total is fixed: 64 MiB is 67108864 bytes.
    EXPECT_EQ(0u, haul.handler->last().m_text.find("cannot read '" + dir.file("src") +
                                                   "': it ended after "))
        << haul.handler->last().m_text;
    EXPECT_THAT(haul.handler->last().m_text, HasSubstr(" of its 67108864 bytes"));
    EXPECT_EQ("old", readFile(dir.file("dst")));
    EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
}

TEST(XRWFileHaulModule, DestinationChangedBehindTheHaulFailsVerification) {
    ScratchDirectory dir;
    const std::string content = patternBytes(4u << 20);
    writeFile(dir.file("src"), content);
    writeFile(dir.file("dst"), "old");
    LogCapture log;
    FileHaul haul;
    // Becomes true only when the byte has really been overwritten. Until then each progress report
    // looks for the temporary file again.
    bool tampered = false;
    haul.handler->onEachProgress = [&](std::uint64_t, std::uint64_t) {
        const std::string temporary = temporaryIn(dir);
        if (!tampered && !temporary.empty()) {
            // A descriptor of its own, so that the haul's file position is not moved.
            int fd = ::open(temporary.c_str(), O_WRONLY);
            // Flipping the lowest bit guarantees a different byte, whatever the pattern starts
            // with: 0x41 becomes 0x40. The file keeps its length, so only the content can give the
            // change away.
            const char changed = static_cast<char>(content[0] ^ 1);
            tampered = fd >= 0 && ::pwrite(fd, &changed, 1, 0) == 1;
            ::close(fd);
        }
    };
    haul.run(fileRecord(dir.file("src"), {{"verify", true}}),
             fileRecord(dir.file("dst"), {{"verify", true}}));
    // Without the change the haul would rightly succeed, and the checks below would say nothing
    // about verification.
    ASSERT_TRUE(tampered);
    EXPECT_EQ(-1, haul.handler->last().m_code);
    EXPECT_EQ(0u, haul.handler->last().m_text.find("verification failed: '" + dir.file("src") +
                                                   "' has SHA-256 "))
        << haul.handler->last().m_text;
    EXPECT_EQ("old", readFile(dir.file("dst")));
    EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
}

TEST(XRWFileHaulModule, ExceptionInTheMiddleJoinsTheSourceThreadAndDiscardsTheTemporaryFile) {
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 2 * (16u << 20) + (8u << 20));
    writeFile(dir.file("src"), patternBytes(16u << 20));
    writeFile(dir.file("dst"), "old");
    const int threads = threadCount();
    const int fds = openFdCount();
    {
        FileHaul haul;
        haul.handler->onEachProgress = [](std::uint64_t, std::uint64_t) {
            throw std::runtime_error("stop");
        };
        boost::shared_ptr<XRWConnectionInfo> info =
            boost::make_shared<XRWConnectionInfo>("file", "test");
        // start() is called directly here because the test needs the exception itself, thrown in
        // the progress callback, to come out of the call.
        EXPECT_THROW(
            haul.control->async(haul.handler, "")
                ->start(info, boost::make_shared<XRWParameterRecord>(fileRecord(dir.file("src"))),
                        info, boost::make_shared<XRWParameterRecord>(fileRecord(dir.file("dst")))),
            std::runtime_error);
        // Checked while the haul object still exists: the source thread must have been joined as
        // the exception left start(), not later by the haul's destructor. Descriptors are compared
        // only after the block.
        EXPECT_EQ(threads, settledThreadCount(threads));
    }
    EXPECT_EQ(fds, openFdCount());
    EXPECT_EQ("old", readFile(dir.file("dst")));
    EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
}

TEST(XRWFileHaulModule, NoDescriptorsLeftForTheChannelIsReportedAndDiscardsTheTemporaryFile) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), patternBytes(1000));
    writeFile(dir.file("dst"), "old");
    LogCapture log;
    {
        // A first haul with descriptors to spare takes every path once, so that nothing of
        // the process's own machinery (such as a sanitizer's first check of a type, which
        // needs a pipe) has to make a descriptor while the limit is low.
        FileHaul warmUp;
        warmUp.run(fileRecord(dir.file("src")), fileRecord(dir.file("warm-up")));
        ASSERT_EQ(0, warmUp.handler->last().m_code) << warmUp.handler->last().m_text;
        // Removed so that the directory check at the end expects nothing but "src" and "dst".
        ASSERT_EQ(0, ::unlink(dir.file("warm-up").c_str()));
    }
    // The limit leaves exactly three free descriptor numbers: the source file, the
    // destination's directory and the temporary file take them, so the channel's socket
    // pair cannot be made.
    int free = 0;
    int limit = 0;
    while (free < 3) {
        // F_GETFD fails for a number that is not open. With 0 to 5 open, the numbers 6, 7 and 8
        // are counted and `limit` ends at 9, one above the highest number allowed, which is how
        // RLIMIT_NOFILE counts. Gaps between open descriptors are counted as free too.
        if (::fcntl(limit, F_GETFD) < 0) {
            ++free;
        }
        ++limit;
    }
    FileHaul haul;
    {
        // Low only for the run itself: the checks below open files and the directory, and need
        // descriptors again.
        SoftLimit lowered(RLIMIT_NOFILE, static_cast<rlim_t>(limit));
        haul.run(fileRecord(dir.file("src")), fileRecord(dir.file("dst")));
    }
    EXPECT_EQ(-1, haul.handler->last().m_code);
    EXPECT_EQ("cannot make the data channel: Can't create a pipe pair: Too many open files",
              haul.handler->last().m_text);
    EXPECT_EQ("old", readFile(dir.file("dst")));
    EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
}

TEST(XRWFileHaulModule, CancelledOrTimedOutHaulOfAStalledSourceLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool deadline; // timeout(1) instead of cancel() from another thread
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"cancelled from another thread", false, XRWCancellation::m_cancelledCode, "cancelled"},
        {"deadline", true, XRWCancellation::m_timedOutCode, "timed out after 1 s"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0600));
        // A writer that never writes: the source opens at once and then waits for bytes.
        const int writer = ::open(dir.file("fifo").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        writeFile(dir.file("dst"), "old", 0600);
        // Counted with the writer already open. It is closed only after the comparison below, so
        // it is in both counts.
        const int fds = openFdCount();
        const int threads = threadCount();
        {
            FileHaul haul;
            XRWHaulControl* control = haul.control.get();
            ASSERT_NE(nullptr, control);
            // Stays without a thread in the deadline case, hence the joinable() test before the
            // join.
            std::thread canceller;
            if (c.deadline) {
                control->timeout(1, false);
            } else {
                canceller = std::thread([control]() {
                    // Gives the haul time to open both sides and block on the FIFO. The cancel has
                    // to come from another thread because run() occupies this one.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    control->cancel();
                });
            }
            const auto start = std::chrono::steady_clock::now();
            haul.run(fileRecord(dir.file("fifo")), fileRecord(dir.file("dst")));
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (canceller.joinable()) {
                // Joined before the block ends, since the thread uses `control`, which the haul
                // owns, and destroying a std::thread that is still joinable terminates the
                // process.
                canceller.join();
            }
            EXPECT_EQ(c.code, haul.handler->last().m_code);
            EXPECT_EQ(c.text, haul.handler->last().m_text);
            // The cancel comes after 0.3 s and the deadline after 1 s, so either case has at least
            // a second to unwind.
            EXPECT_LT(took, 2.0);
            // The temporary file was there while the haul waited, and is gone.
            EXPECT_EQ((std::set<std::string>{"dst", "fifo"}), dir.entries());
        }
        EXPECT_EQ("old", readFile(dir.file("dst")));
        EXPECT_EQ(fds, openFdCount());
        EXPECT_EQ(threads, settledThreadCount(threads));
        ::close(writer);
    }
}

TEST(XRWFileHaulModule, EndpointsMissingOrOfAnotherKindAreReported) {
    // Put foreign entries under "local" for the time of the test, then the module's own
    // registries back as they were.
    struct Restore {
        // Copies of the registries, taken when `restore` is constructed and so before the first
        // change. The destructor assigns them back however the test is left.
        XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulSerializerPrototype>> serializers =
            kit().getFileSerializerMultiplexer();
        XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulDeserializerPrototype>> deserializers =
            kit().getFileDeserializerMultiplexer();
        ~Restore() {
            kit().getFileSerializerMultiplexer() = serializers;
            kit().getFileDeserializerMultiplexer() = deserializers;
        }
    } restore;
    ScratchDirectory dir;
    writeFile(dir.file("src"), "data");
    LogCapture log;
    kit().getFileDeserializerMultiplexer().removeLocalCreator("local");
    {
        FileHaul haul;
        haul.run(fileRecord(dir.file("src")), fileRecord(dir.file("dst")));
        EXPECT_EQ(-1, haul.handler->last().m_code);
        EXPECT_EQ("no File deserializer is registered under the name 'local'",
                  haul.handler->last().m_text);
    }
    // Back to the module's own deserializer, so that the serializer is the only foreign endpoint
    // in the second half. This copies from `restore`, which keeps its contents for the destructor.
    kit().getFileDeserializerMultiplexer() = restore.deserializers;
    // A serializer that is not a stream source: a plain in-process source of the right role
    // from another module.
    struct ForeignSource : XRWHaulSerializerPrototype, XRWHaulSerializerBaseLocalPrototype {};
    kit().getFileSerializerMultiplexer().replaceLocalCreator(
        "local", [](boost::intrusive_ptr<XRWAccessProviderPrototype>) {
            return boost::intrusive_ptr<XRWHaulSerializerPrototype>(new ForeignSource());
        });
    {
        FileHaul haul;
        // The module's own serializer would refuse these base parameters as not being a record of
        // text keys. Here the type of the endpoint is what gets reported.
        haul.runWith(boost::make_shared<XRWHaulSerializerBaseParams>(),
                     boost::make_shared<XRWParameterRecord>(fileRecord(dir.file("dst"))));
        EXPECT_EQ(-1, haul.handler->last().m_code);
        EXPECT_EQ("the streaming haul's serializer is not a stream source",
                  haul.handler->last().m_text);
    }
    // Neither failed haul may have created "dst" or left a temporary file.
    EXPECT_EQ((std::set<std::string>{"src"}), dir.entries());
}

} // namespace
