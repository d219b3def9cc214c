// SPDX-License-Identifier: Apache-2.0
// The tree module's hauls in-process, as a host runs them from the registries: Backup then
// Restore and SelectiveRestore of a real tree, parameter errors, refused archives and
// cancellation, each leaving nothing behind.
#include "tests/modules/tree/TreeTestSupport.h"
#include "tests/support/ResultsRecordingHandler.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/stream/XRWNamedHaulControl.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace XRW;
using namespace XRWTreeTest;

// The registry calls below all pass this factory, so the names a test looks up and the controls a
// Haul runs come from the same source.
XRWHaulControlFactory& kit() {
    return XRWFunctionality<XRWHaulControlFactory>::kit();
}

// One haul of `kind` under "tar", run as a host does: control from the registry, records
// built from text, the outcome and the results through the asynchronous handler.
struct Haul {
    // The access provider prototype passed here is null and the creator is picked by the name
    // "tar" alone. If no control comes back, run() reports it, since a constructor cannot hold a
    // fatal assertion.
    explicit Haul(XRWHaulKind kind)
        : control(XRWHaulRegistries::control(kit(), kind)
                      .getLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), "tar")) {}

    // The completion check directly follows start(), so the haul must be finished by the time
    // start() returns. ASSERT_TRUE leaves only this function, not the calling test, which is why
    // callers go on to check the handler's last code themselves.
    void run(XRWParameterRecord::Values sourceValues, XRWParameterRecord::Values sinkValues) {
        ASSERT_TRUE(control);
        source = boost::make_shared<XRWParameterRecord>(std::move(sourceValues));
        sink = boost::make_shared<XRWParameterRecord>(std::move(sinkValues));
        boost::shared_ptr<XRWConnectionInfo> info =
            boost::make_shared<XRWConnectionInfo>("tree", "test");
        // These are copies made before the start. The haul receives the shared records themselves,
        // so comparing against the same pointers afterwards would prove nothing.
        const XRWParameterRecord sourceGiven = *source;
        const XRWParameterRecord sinkGiven = *sink;
        control->async(handler, "")->start(info, source, info, sink);
        EXPECT_TRUE(handler->completed());
        // The results come back through the handler; the records stay as they were given.
        EXPECT_EQ(source->values(), sourceGiven.values());
        EXPECT_EQ(sink->values(), sinkGiven.values());
    }
    // Returns "(none)" for a key that was not reported, which keeps a missing result apart from an
    // empty one: a check that "warnings" equals "" also requires the key to be present.
    std::string result(const std::string& key) const {
        // The results are kept in a local so that they outlive the pointer taken from them until
        // its string has been copied.
        const XRWHaulResults results = handler->lastResults();
        const std::string* value = results.get(key);
        return value != nullptr ? *value : "(none)";
    }

    boost::shared_ptr<XRWHaulControl> control;
    // Created together with the Haul rather than in run(), so a test can set onEachProgress before
    // the haul starts.
    boost::intrusive_ptr<XRWTest::ResultsRecordingHandler> handler{
        new XRWTest::ResultsRecordingHandler()};
    boost::shared_ptr<XRWParameterRecord> source;
    boost::shared_ptr<XRWParameterRecord> sink;
};

// lstat does not follow links, so a dangling symlink left at the path still counts as existing.
// Any lstat failure reads as absent.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(XRWTreeHaul, RegistersTarInTheThreeKindsWithTheirSchemas) {
    const XRWHaulKind kinds[] = {XRWHaulKind::Backup, XRWHaulKind::Restore,
                                 XRWHaulKind::SelectiveRestore};
    for (const XRWHaulKind kind : kinds) {
        SCOPED_TRACE(toString(kind));
        // Each kind needs all three roles, both as a creator name in the registry and as an entry
        // in the catalog; a role registered in only one of the two fails here.
        for (const XRWHaulRole role :
             {XRWHaulRole::Control, XRWHaulRole::Serializer, XRWHaulRole::Deserializer}) {
            const auto names = XRWHaulRegistries::localCreatorNames(kit(), kind, role);
            EXPECT_NE(std::find(names.begin(), names.end(), "tar"), names.end());
            const auto entry = XRWModuleCatalog::instance().find(kind, role, "tar");
            ASSERT_TRUE(entry.has_value());
        }
        // What a host reads before it runs the haul: it keeps deadlines and counts bytes.
        const auto entry = XRWModuleCatalog::instance().find(kind, XRWHaulRole::Control, "tar");
        ASSERT_TRUE(entry.has_value());
        EXPECT_TRUE(entry->capabilities.deadlines);
        EXPECT_TRUE(entry->capabilities.progress);
        EXPECT_TRUE(entry->capabilities.countsBytes());
        EXPECT_FALSE(entry->capabilities.verification);
        Haul haul(kind);
        // kind() and name() are read through XRWNamedHaulControl, so the cast must succeed. A null
        // control from the registry also ends as a null pointer here and is stopped by the
        // assertion before it is used.
        const auto* control = dynamic_cast<const XRWNamedHaulControl*>(haul.control.get());
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->kind(), kind);
        EXPECT_EQ(control->name(), "tar");
    }
    const auto sink = XRWModuleCatalog::instance().find(XRWHaulKind::SelectiveRestore,
                                                        XRWHaulRole::Deserializer, "tar");
    ASSERT_TRUE(sink.has_value());
    EXPECT_NE(sink->schema.find("select"), nullptr);
    EXPECT_NE(sink->schema.find("in-place"), nullptr);
    // Nothing under "tar" in a kind the module does not serve.
    EXPECT_TRUE(
        XRWHaulRegistries::localCreatorNames(kit(), XRWHaulKind::MigrateV2V, XRWHaulRole::Control)
            .empty());
}

// The tree holds a directory, a 300000-byte file, a 2-byte file with an extended attribute, a
// symlink and a second hard link to the small file. Expected counts in the tests are derived from
// it, so a change in SetUp() must be carried over to them. A fatal assertion in SetUp() makes
// GoogleTest skip the test body.
class TreeHaulTest : public ::testing::Test {
protected:
    void SetUp() override {
        source = scratch / "source";
        ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((source + "/dir").c_str(), 0750), 0);
        writeFile(source + "/dir/a", std::string(300000, 'a'));
        writeFile(source + "/b", "b\n");
        // The link text is relative to the directory holding the link, so it resolves inside a
        // restored copy as well, not back into the source.
        ASSERT_EQ(::symlink("dir/a", (source + "/link").c_str()), 0);
        ASSERT_EQ(::link((source + "/b").c_str(), (source + "/dir/b-again").c_str()), 0);
        // The scratch directory must be on a file system that accepts user extended attributes;
        // otherwise this fails and no test of the fixture runs.
        ASSERT_EQ(::setxattr((source + "/b").c_str(), "user.k", "v", 1, 0), 0);
        // Only the path is set; no file exists there until a test or a Backup writes one.
        archive = scratch / "tree.tar";
    }

    ScratchDirectory scratch;
    std::string source;
    std::string archive;
};

TEST_F(TreeHaulTest, BackupThenRestoreGivesTheSameTree) {
    // The second pass backs up onto the archive left by the first, so replacing an existing
    // archive is covered too.
    for (const char* compression : {"none", "zstd"}) {
        SCOPED_TRACE(compression);
        Haul backup(XRWHaulKind::Backup);
        backup.run({{"path", source}, {"compression", compression}, {"level", "5"}},
                   {{"path", archive}});
        ASSERT_EQ(backup.handler->last().m_code, 0) << backup.handler->last().m_text;
        // The hard-linked content counts once: 300000 for dir/a plus 2 for b, with nothing added
        // for dir/b-again.
        EXPECT_EQ(backup.result("bytes"), std::to_string(300000 + 2));
        // SetUp() makes five names below the source; the expected count is one more than that.
        EXPECT_EQ(backup.result("entries"), "6");
        EXPECT_EQ(backup.result("warnings"), "");
        const auto archived = static_cast<std::uint64_t>(readFile(archive).size());
        EXPECT_EQ(backup.result("archive-bytes"), std::to_string(archived));
        // Must be fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(backup.handler->progress.empty());
        const std::pair<std::uint64_t, std::uint64_t> last(300002, 300002);
        EXPECT_EQ(backup.handler->progress.back(), last);

        // Each pass gets its own target, since a Restore refuses one that already exists.
        const std::string target = scratch / (std::string("restored-") + compression);
        Haul restore(XRWHaulKind::Restore);
        restore.run({{"path", archive}}, {{"path", target}, {"sync", "no"}});
        ASSERT_EQ(restore.handler->last().m_code, 0) << restore.handler->last().m_text;
        EXPECT_EQ(listing(target), listing(source));
        EXPECT_EQ(restore.result("entries"), "6");
        EXPECT_EQ(restore.result("bytes"), std::to_string(300000 + 2));
        EXPECT_EQ(restore.result("warnings"), "");
        const auto size = static_cast<std::uint64_t>(readFile(archive).size());
        ASSERT_FALSE(restore.handler->progress.empty());
        // A Restore's final report is in bytes of the archive file, whereas the Backup's above is
        // in bytes of file content, so the two differ for the same tree.
        EXPECT_EQ(restore.handler->progress.back(), std::make_pair(size, size));
    }
}

TEST_F(TreeHaulTest, SelectiveRestoreTakesTheSelectedEntriesOrNamesTheUnmatched) {
    Haul backup(XRWHaulKind::Backup);
    backup.run({{"path", source}}, {{"path", archive}});
    ASSERT_EQ(backup.handler->last().m_code, 0) << backup.handler->last().m_text;

    const std::string target = scratch / "selected";
    Haul selected(XRWHaulKind::SelectiveRestore);
    // Two patterns separated by a comma: "dir" brings its contents along, and "lin?" matches
    // "link" because '?' stands for one character. The entry b matches neither.
    selected.run({{"path", archive}}, {{"path", target}, {"select", "dir,lin?"}});
    ASSERT_EQ(selected.handler->last().m_code, 0) << selected.handler->last().m_text;
    // dir/b-again is a hard link to b, which was not selected: it gets b's data all the same.
    EXPECT_EQ(names(target), (std::vector<std::string>{"dir", "dir/a", "dir/b-again", "link"}));
    EXPECT_EQ(readFile(target + "/dir/b-again"), readFile(source + "/b"));

    Haul unmatched(XRWHaulKind::SelectiveRestore);
    // "b" does match, yet the one unmatched pattern fails the whole haul, and not even b may be
    // left behind.
    unmatched.run({{"path", archive}}, {{"path", scratch / "none"}, {"select", "b,missing"}});
    EXPECT_NE(unmatched.handler->last().m_code, 0);
    EXPECT_EQ(unmatched.handler->last().m_text, "nothing in the archive matches 'missing'");
    EXPECT_FALSE(exists(scratch / "none"));
}

TEST_F(TreeHaulTest, EachFailureNamesItsCauseAndLeavesNothing) {
    // This text serves two purposes: the file a failed Backup must leave untouched, and the input
    // that a Restore cannot read as an archive.
    writeFile(archive, "the old archive");
    const std::string hostile = scratch / "hostile.tar";
    writeFile(hostile, archiveOf({{Entry::File, "../escape", "x"}}));
    struct Case {
        const char* name;
        XRWHaulKind kind;
        XRWParameterRecord::Values source;
        XRWParameterRecord::Values sink;
        std::string text;
    };
    // The text of each case is searched for inside the message, so "cannot read the archive: "
    // leaves the detail after the colon open. The misspelt 'compresion' is intended, as it
    // triggers the suggestion. In the last case the archive is the hostile one as well, but the
    // existing target is the cause that must be reported.
    const Case cases[] = {
        {"unknown key",
         XRWHaulKind::Backup,
         {{"path", source}, {"compresion", "zstd"}},
         {{"path", archive}},
         "source: unknown parameter 'compresion' (did you mean 'compression'?)"},
        {"missing path",
         XRWHaulKind::Restore,
         {{"path", archive}},
         {},
         "destination: missing required parameter 'path'"},
        {"bad level",
         XRWHaulKind::Backup,
         {{"path", source}, {"level", "99"}},
         {{"path", archive}},
         "parameter 'level': '99' is out of range"},
        {"missing source directory",
         XRWHaulKind::Backup,
         {{"path", scratch / "nowhere"}},
         {{"path", archive}},
         "cannot open the directory '" + scratch / "nowhere" + "'"},
        {"not an archive",
         XRWHaulKind::Restore,
         {{"path", archive}},
         {{"path", scratch / "target"}},
         "cannot read the archive: "},
        {"hostile archive",
         XRWHaulKind::Restore,
         {{"path", hostile}},
         {{"path", scratch / "target"}},
         "entry '../escape': a '..' component would be restored outside the target"},
        {"existing target",
         XRWHaulKind::Restore,
         {{"path", hostile}},
         {{"path", source}},
         "the target '" + source + "' exists"},
    };
    // Taken once, after both input files are written, so they belong to the baseline. Two cases
    // use the same "target" path, which works only because the earlier one leaves nothing there.
    const std::vector<std::string> before = names(scratch.path());
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Haul haul(item.kind);
        haul.run(item.source, item.sink);
        EXPECT_NE(haul.handler->last().m_code, 0);
        EXPECT_NE(haul.handler->last().m_text.find(item.text), std::string::npos)
            << haul.handler->last().m_text;
        // Only the side whose own resource failed is named.
        EXPECT_EQ(haul.handler->last().m_text.find("also failed"), std::string::npos)
            << haul.handler->last().m_text;
        // names() lists nested entries too, so this also notices anything added to or removed from
        // the source tree. It compares names only; the archive's content needs its own check.
        EXPECT_EQ(names(scratch.path()), before);
        EXPECT_EQ(readFile(archive), "the old archive");
    }
}

TEST_F(TreeHaulTest, CancelledHaulsLeaveNoArchiveAndNoTree) {
    // 16 files of 2 << 20 = 2097152 bytes add 32 MiB, so plenty of work remains when the first
    // progress report triggers the cancel.
    for (int i = 0; i < 16; ++i) {
        writeFile(source + "/big" + std::to_string(i), std::string(2 << 20, 'z'));
    }
    // The later Restore needs a complete archive, so it is made first under another name and
    // becomes part of the baseline.
    Haul made(XRWHaulKind::Backup);
    made.run({{"path", source}}, {{"path", scratch / "whole.tar"}});
    ASSERT_EQ(made.handler->last().m_code, 0) << made.handler->last().m_text;
    const std::vector<std::string> before = names(scratch.path());

    Haul backup(XRWHaulKind::Backup);
    // The callback captures this raw pointer by value, so reusing the variable for the Restore
    // does not affect the first callback. The Haul owns both the control and the handler, so the
    // pointer is valid throughout run(). Later reports may call cancel() again.
    XRWHaulControl* control = backup.control.get();
    // The first report passes at once (later ones at most every 100 ms, which a fast run
    // may not reach): the cancel comes while the archive is being written.
    backup.handler->onEachProgress = [control](std::uint64_t, std::uint64_t) { control->cancel(); };
    backup.run({{"path", source}}, {{"path", archive}});
    EXPECT_EQ(backup.handler->last().m_code, XRWCancellation::m_cancelledCode);
    EXPECT_EQ(backup.handler->last().m_text, "cancelled");
    // The archive did not exist before, so a partial file under its own name or a temporary one
    // would show up as an extra name.
    EXPECT_EQ(names(scratch.path()), before);

    Haul restore(XRWHaulKind::Restore);
    control = restore.control.get();
    restore.handler->onEachProgress = [control](std::uint64_t, std::uint64_t) {
        control->cancel();
    };
    restore.run({{"path", scratch / "whole.tar"}}, {{"path", scratch / "target"}});
    EXPECT_EQ(restore.handler->last().m_code, XRWCancellation::m_cancelledCode);
    EXPECT_EQ(names(scratch.path()), before);
}

// A FIFO that nobody opens from the other side: the archive source's open and the archive
// sink's both wait on it, and the deadline ends the wait. Should the wait not end, the other
// side is opened after 20 s so the haul ends and fails the check instead of hanging.
TEST_F(TreeHaulTest, DeadlineEndsTheWaitForTheOtherEndOfAFifo) {
    struct Case {
        const char* name;
        XRWHaulKind kind;
        bool fifoIsSource;
        int unblockFlags; // how the rescue opens the other end
    };
    // The rescue opens the end the haul lacks: write-only for the Restore, which reads the FIFO,
    // and read-only for the Backup, which writes it. Opening a FIFO normally blocks until the
    // opposite end is opened.
    const Case cases[] = {
        {"Restore from a FIFO without a writer", XRWHaulKind::Restore, true, O_WRONLY | O_CLOEXEC},
        {"Backup into a FIFO without a reader", XRWHaulKind::Backup, false, O_RDONLY | O_CLOEXEC},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string fifo = scratch / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The FIFO is already in this list, so the check at the end also requires that the failed
        // haul did not remove it.
        const std::vector<std::string> before = names(scratch.path());
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        bool rescued = false;
        // From here to join() no fatal assertion may return from the test: destroying a thread
        // that is still joinable calls std::terminate.
        std::thread rescue([&] {
            std::unique_lock<std::mutex> held(lock);
            // The predicate makes the order irrelevant: if done is set before the thread starts
            // waiting, it returns at once. A false result means that done was still unset after 20
            // s.
            if (!changed.wait_for(held, std::chrono::seconds(20), [&] { return done; })) {
                rescued = true;
                const int end = ::open(fifo.c_str(), item.unblockFlags);
                if (end >= 0) {
                    ::close(end);
                }
            }
        });
        Haul haul(item.kind);
        // Must come before run(), which starts the haul. One second is far below the rescue's 20,
        // so a working deadline ends the wait long before the other end is opened.
        haul.control->timeout(1, false);
        if (item.fifoIsSource) {
            haul.run({{"path", fifo}}, {{"path", scratch / "target"}});
        } else {
            haul.run({{"path", source}}, {{"path", fifo}});
        }
        {
            // Setting the flag under the mutex keeps the rescue thread from missing the
            // notification between testing the predicate and going to sleep.
            std::lock_guard<std::mutex> held(lock);
            done = true;
        }
        changed.notify_all();
        // Joining comes before rescued is read without the lock, and before the mutex and the
        // condition variable go out of scope.
        rescue.join();
        EXPECT_FALSE(rescued) << "the wait ended only when the other end was opened";
        EXPECT_EQ(haul.handler->last().m_code, XRWCancellation::m_timedOutCode)
            << haul.handler->last().m_text;
        EXPECT_EQ(haul.handler->last().m_text, "timed out after 1 s");
        EXPECT_EQ(names(scratch.path()), before);
        // The next pass creates a FIFO at the same path, and mkfifo fails if the name still
        // exists.
        ASSERT_EQ(::unlink(fifo.c_str()), 0);
    }
}

} // namespace
