// SPDX-License-Identifier: Apache-2.0
// scripts/check-layers.sh: a copy of the source tree passes; each kind of upward reference,
// made in a copy, fails with a line that names it.
#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One edit of a copied file: `find` replaced by `replace`, or `replace` appended when `find`
// is empty.
struct Edit {
    // Path relative to the root of the copied tree. A null pointer means no edit: apply returns
    // before it looks at the other two members.
    const char* file;
    // Must point to a string whenever `file` is set, because apply reads its first character to
    // choose between appending and replacing.
    const char* find;
    // Goes into the file exactly as written, so an appended line brings its own newline.
    const char* replace;
};

// One row of the table. `says` is looked up only when `exitCode` is not 0; a passing row is
// checked against the script's standard output instead.
struct LayerCase {
    const char* what;
    Edit edit;
    int exitCode;
    const char* says; // a part of the script's standard error; empty when it passes
};

// The first row is the control: without an edit the script must pass, or the failures below would
// prove nothing. Every other row has to cause exactly one problem, since the test also looks for a
// count of 1. That is why the last row takes the kit's link to XRWHaulControl away while adding
// the opposite one, so that the two libraries do not link each other.
const LayerCase kCases[] = {
    {"the tree as it is", {nullptr, "", ""}, 0, ""},
    {"a fixed-class header includes a kit header",
     {"xrw/haul/XRWHaulControl.h", "", "#include \"xrw/module/XRWHaulKind.h\"\n"},
     1,
     "xrw/haul/XRWHaulControl.h:"},
    {"a request header includes the haul control",
     {"xrw/request/XRWRequestModificator.h", "", "#include \"xrw/haul/XRWHaulControl.h\"\n"},
     1,
     "includes xrw/haul/XRWHaulControl.h: xrw/request is below xrw/haul"},
    {"the runtime includes an endpoint header",
     {"xrw/runtime/XRWRequest.h", "", "#include \"xrw/endpoint/XRWHaulSerializerPrototype.h\"\n"},
     1,
     "xrw/runtime is below xrw/endpoint"},
    {"a fixed-class source includes a kit header",
     {"xrw/haul/XRWHaulControl.cpp", "", "#include \"xrw/stream/XRWStreamSink.h\"\n"},
     1,
     "the library of xrw/haul is below that of xrw/stream"},
    {"a kit source includes an agent header",
     {"xrw/module/XRWModuleLoader.cpp", "", "#include \"xrw/agent/XRWAgentClient.h\"\n"},
     1,
     "the library of xrw/module is below that of xrw/agent"},
    {"a module includes an internal header of the runtime",
     {"modules/file/XRWSha256.cpp", "", "#include \"xrw/runtime/internal/XRWPipeIO.h\"\n"},
     1,
     "includes xrw/runtime/internal/XRWPipeIO.h, internal to xrw/runtime"},
    {"the kit includes an internal header of the runtime",
     {"xrw/fs/XRWSendFile.cpp", "", "#include \"xrw/runtime/internal/XRWPipeIO.h\"\n"},
     1,
     "internal to xrw/runtime"},
    {"a module includes an agent header",
     {"modules/tree/XRWTreeHaulModule.cpp", "", "#include \"xrw/agent/XRWAgentClient.h\"\n"},
     1,
     "a module builds on the kit only"},
    {"a folder of xrw/ in no layer",
     {"xrw/extra/XRWExtra.h", "", "#pragma once\n"},
     1,
     "xrw/extra is in no layer"},
    {"a module links the fixed classes' library",
     {"modules/file/CMakeLists.txt", "",
      "target_link_libraries(XRWFileHaul PRIVATE XRWHaulControl)\n"},
     1,
     "modules target XRWFileHaul links XRWHaulControl"},
    {"a tool links the runtime",
     {"tools/xrw-haul/CMakeLists.txt", "", "target_link_libraries(xrw-haul PRIVATE XRWRuntime)\n"},
     1,
     "tools target xrw-haul links XRWRuntime"},
    {"the fixed classes' library links the kit",
     {"xrw/CMakeLists.txt",
      "target_link_libraries(XRWHaulKit PUBLIC XRWHaulControl PRIVATE xrw_warnings)",
      "target_link_libraries(XRWHaulKit PRIVATE xrw_warnings)\n"
      "target_link_libraries(XRWHaulControl PRIVATE XRWHaulKit)"},
     1,
     "target XRWHaulControl links XRWHaulKit, a layer above it"},
};

// Copies what configuring the project reads into `to`.
void copySourceTree(const std::string& to) {
    std::vector<std::string> argv = {"/bin/cp", "-a"};
    // The scripts folder is not copied: the script under test is run from the real source tree and
    // pointed at the copy with --source.
    for (const char* part : {"CMakeLists.txt", "cmake", "xrw", "modules", "tools", "docs"}) {
        argv.push_back(std::string(XRW_SOURCE_DIR) + "/" + part);
    }
    // cp takes its last argument as the destination. With several sources that has to be an
    // existing directory, so the caller creates it first.
    argv.push_back(to);
    const XRWTest::ProcessResult copy = XRWTest::runProcess(argv);
    // A fatal assertion in a helper returns from the helper only. The test has to ask for the
    // failure itself before it goes on.
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
}

void apply(const std::string& tree, const Edit& edit) {
    if (edit.file == nullptr) {
        return;
    }
    const std::string path = tree + "/" + edit.file;
    // Cuts the file name off to get the folder: for xrw/extra/XRWExtra.h that leaves
    // <tree>/xrw/extra, which the source tree need not have. mkdir -p also succeeds when the
    // folder already exists.
    const std::size_t slash = path.rfind('/');
    const XRWTest::ProcessResult mkdir =
        XRWTest::runProcess({"/bin/mkdir", "-p", path.substr(0, slash)});
    ASSERT_EQ(mkdir.exitCode, 0) << mkdir.err;
    // A file that does not exist yet starts as empty text, so a row that appends can also create a
    // file.
    std::string text = XRWTest::exists(path) ? XRWTest::readFile(path) : std::string();
    if (*edit.find == '\0') {
        text += edit.replace;
    } else {
        const std::size_t at = text.find(edit.find);
        // If the source changes and the text to replace is gone, the row stops here rather than
        // running the script on an unedited tree.
        ASSERT_NE(at, std::string::npos) << edit.file << " has no '" << edit.find << "'";
        // Replaces the first occurrence only; later ones in the same file stay as they are.
        text.replace(at, std::string(edit.find).size(), edit.replace);
    }
    XRWTest::writeFile(path, text);
}

TEST(CheckLayers, EachUpwardReferenceFailsWithALineThatNamesIt) {
    for (const LayerCase& c : kCases) {
        SCOPED_TRACE(c.what);
        // A new directory per row keeps edits from adding up. It is also what the last check
        // lists, so nothing but the tree may be put in it.
        XRWTest::ScratchDirectory scratch;
        const std::string tree = scratch.file("tree");
        ASSERT_EQ(XRWTest::runProcess({"/bin/mkdir", tree}).exitCode, 0);
        copySourceTree(tree);
        apply(tree, c.edit);
        // Covers both helpers above: after a failed copy or edit the script's verdict would say
        // nothing about the row, so the whole test ends.
        if (testing::Test::HasFatalFailure()) {
            return;
        }

        XRWTest::ProcessOptions options;
        // The script's scratch build tree goes below this test's own.
        options.environment = {"TMPDIR=" + scratch.path()};
        const XRWTest::ProcessResult run = XRWTest::runProcess(
            {XRW_BASH, std::string(XRW_SOURCE_DIR) + "/scripts/check-layers.sh", "--source", tree},
            options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode == 0) {
            EXPECT_NE(run.out.find("keep to their layers"), std::string::npos) << run.out;
        } else {
            // Looks for a part of the output, so a row can give just the words that identify its
            // rule and leave out the rest of the line.
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            // One edit, one problem.
            EXPECT_NE(run.err.find("check-layers: 1 upward reference(s)"), std::string::npos)
                << run.err;
        }
        // Its own scratch build tree is gone again.
        EXPECT_EQ(XRWTest::ScratchDirectory::entriesOf(scratch.path()),
                  (std::set<std::string>{"tree"}));
    }
}

} // namespace
