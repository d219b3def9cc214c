// SPDX-License-Identifier: Apache-2.0
// The image sink against streams made by hand, as a hostile or broken peer would send them:
// malformed records and a digest that does not match are refused, and no image is left; and
// the content digest's independence of how zeros were stored.
#include "modules/disk/XRWDiskContentDigest.h"
#include "modules/disk/XRWDiskSink.h"
#include "modules/disk/XRWDiskStreamFormat.h"
#include "tests/modules/disk/DiskTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace XRWTest;
using XRW::XRWDiskStreamFormat;

// Sends the records it was given, in order, with `payload` bytes after each Data record.
class HandMadeSource : public XRW::XRWStreamSource {
public:
    // The length goes into the record header as given and the payload is sent as it is, so the two
    // need not agree: a case can announce more bytes than it sends. An Info record carries the
    // disk's size in the offset field and the number of data bytes in the length field.
    struct Record {
        XRWDiskStreamFormat::Kind kind;
        std::uint64_t offset;
        std::uint64_t length;
        std::string payload;
    };
    // With a false start the source sends five wrong bytes in place of the stream's opening.
    explicit HandMadeSource(std::vector<Record> records, bool start = true)
        : m_records(std::move(records))
        , m_start(start) {}
    int send(XRW::XRWBufferedChannelEnd& out, XRW::XRWStreamContext&) override {
        // A failure this early makes the send itself fail with -1, unlike a failure in the record
        // loop, which returns 0 and leaves the verdict to the sink.
        if (m_start && XRWDiskStreamFormat::writeStart(out) != 0) {
            return -1;
        }
        if (!m_start && out.write("NOTD!", 5) != 0) {
            return -1;
        }
        for (const Record& record : m_records) {
            // The header goes out before its payload, and nothing is added at the end: a list
            // without an End record is simply cut off there.
            if (XRWDiskStreamFormat::writeRecord(out, record.kind, record.offset, record.length) !=
                    0 ||
                out.write(record.payload.data(),
                          static_cast<unsigned long>(record.payload.size())) != 0) {
                // The sink refused and shut the channel: what the sink said is what counts.
                return 0;
            }
        }
        return 0;
    }

private:
    std::vector<Record> m_records;
    bool m_start;
};

// 4 MiB, or 4194304 bytes, the size most of the streams announce.
const std::uint64_t diskSize = 4u << 20;

// Digests the content a good stream describes: the data, then a run of zeros given only by its
// length, which is how the records send it too.
std::string digestOf(const std::string& data, std::uint64_t zerosAfter) {
    XRW::XRWDiskContentDigest digest;
    digest.data(data.data(), data.size());
    digest.zeros(zerosAfter);
    return digest.finish();
}

TEST(XRWDiskStream, SinkRefusesMalformedStreamsAndLeavesNoImage) {
    if (!qemuMissing().empty()) {
        GTEST_SKIP() << qemuMissing();
    }
    using K = XRWDiskStreamFormat;
    // 1 MiB of non-zero bytes. The good stream sends it as Data and the other 3 MiB as one Zero
    // record, so the records cover the disk from 0 to 4194304 without a gap.
    const std::string data(1 << 20, 'd');
    const std::string good = digestOf(data, diskSize - data.size());
    // Each bad stream is meant to break one rule. In "a gap" the first Zero record covers 0 to
    // 4096, so the next should start at 4096 but says 8192. "past the end" covers one byte more
    // than the disk has. "ends early" sends End with 4096 of 4194304 bytes covered. The over-long
    // Data record announces a 1 TiB disk, so that its length fits the disk and only the limit on a
    // single record is exceeded; it sends no payload.
    struct Case {
        const char* name;
        bool start;
        std::vector<HandMadeSource::Record> records;
        const char* reason; // "" for a stream that must be accepted
    } cases[] = {
        {"whole and well formed",
         true,
         {{K::Info, diskSize, data.size(), ""},
          {K::Data, 0, data.size(), data},
          {K::Zero, data.size(), diskSize - data.size(), ""},
          {K::Digest, 0, 32, good},
          {K::End, diskSize, 0, ""}},
         ""},
        {"not a disk stream", false, {{K::Info, diskSize, 0, ""}}, "not a disk stream"},
        {"no size first",
         true,
         {{K::Zero, 0, diskSize, ""}},
         "does not start with the disk's size"},
        {"a gap",
         true,
         {{K::Info, diskSize, 0, ""}, {K::Zero, 0, 4096, ""}, {K::Zero, 8192, 4096, ""}},
         "does not start where"},
        {"past the end",
         true,
         {{K::Info, diskSize, 0, ""}, {K::Zero, 0, diskSize + 1, ""}},
         "past the end"},
        {"data longer than allowed",
         true,
         {{K::Info, 1ull << 40, 0, ""}, {K::Data, 0, XRWDiskStreamFormat::m_dataLimit + 1, ""}},
         "longer than allowed"},
        {"ends early",
         true,
         {{K::Info, diskSize, 0, ""}, {K::Zero, 0, 4096, ""}, {K::End, diskSize, 0, ""}},
         "ended before the end"},
        {"cut off",
         true,
         {{K::Info, diskSize, 0, ""}, {K::Zero, 0, 4096, ""}},
         "data channel failed"},
        {"larger than the limit", true, {{K::Info, 1ull << 62, 0, ""}}, "more than the limit"},
        {"digest that does not match",
         true,
         {{K::Info, diskSize, data.size(), ""},
          {K::Data, 0, data.size(), data},
          {K::Zero, data.size(), diskSize - data.size(), ""},
          {K::Digest, 0, 32, digestOf(std::string(data.size(), 'e'), diskSize - data.size())},
          {K::End, diskSize, 0, ""}},
         "differs from the source"},
        {"no digest to verify against",
         true,
         {{K::Info, diskSize, 0, ""}, {K::Zero, 0, diskSize, ""}, {K::End, diskSize, 0, ""}},
         "sent no digest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Directory, token and sink are new for each case, so a refused stream can't affect the
        // next one.
        ScratchDirectory dir;
        const std::string target = dir.file("out.qcow2");
        boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
        XRW::XRWDiskSink sink;
        XRW::XRWDiskSinkOptions options = imageSink(target, "qcow2");
        // Verification is on in all the cases; the two digest refusals at the end of the table
        // depend on it.
        options.m_verify = true;
        ASSERT_TRUE(sink.open(options, *token).ok());
        HandMadeSource source(c.records, c.start);
        StreamPairOutcome outcome = runStreamPair(source, sink, token);
        // Closed before the checks, so that they see the directory as the sink leaves it.
        sink.close();
        if (*c.reason == '\0') {
            EXPECT_TRUE(outcome.ok()) << outcome.describe();
            EXPECT_TRUE(exists(target));
            continue;
        }
        EXPECT_FALSE(outcome.ok());
        // A refusal may show up while receiving or only on completion, as the digest's can. The
        // two texts are joined so that the search need not know which step spoke.
        const std::string said = outcome.receiveError + outcome.completeError;
        EXPECT_NE(said.find(c.reason), std::string::npos) << outcome.describe();
        // The message is evaluated only when the check fails, so begin() is never dereferenced on
        // an empty set.
        EXPECT_TRUE(dir.entries().empty()) << "left: " << *dir.entries().begin();
        EXPECT_TRUE(qemuChildren().empty());
    }
}

// The digest must depend on the bytes and the total length alone, not on how the calls were cut or
// whether zeros came as data() or zeros(). Each case is compared with one reference, and some must
// differ from it.
TEST(XRWDiskContentDigest, SameContentSameDigestWhateverItsShape) {
    const std::size_t block = XRW::XRWDiskContentDigest::m_blockSize;
    // Three blocks and 12345 bytes more, so the zeros that follow need not begin on a block
    // boundary.
    const std::string pattern = patternBytes(3 * block + 12345);
    // A new digest for every feed, because finish() ends the one it is called on.
    auto fed = [](const std::function<void(XRW::XRWDiskContentDigest&)>& feed) {
        XRW::XRWDiskContentDigest digest;
        feed(digest);
        return digest.finish();
    };
    // The reference: the pattern, then 5 blocks of zeros, given as written bytes in one piece.
    std::string whole = pattern + std::string(5 * block, '\0');
    const std::string reference =
        fed([&](XRW::XRWDiskContentDigest& d) { d.data(whole.data(), whole.size()); });
    struct Case {
        const char* name;
        std::function<void(XRW::XRWDiskContentDigest&)> feed;
        // Whether the feed describes the reference's content and must give its digest.
        bool same;
    } cases[] = {
        {"zeros as a hole",
         [&](XRW::XRWDiskContentDigest& d) {
             d.data(pattern.data(), pattern.size());
             d.zeros(5 * block);
         },
         true},
        {"small uneven pieces",
         [&](XRW::XRWDiskContentDigest& d) {
             // The pieces are 70001 bytes long, so their edges drift against the blocks. The last
             // one is cut to what remains; without the min it would read past the end of the
             // string.
             for (std::size_t at = 0; at < whole.size(); at += 70001) {
                 d.data(whole.data() + at, std::min<std::size_t>(70001, whole.size() - at));
             }
         },
         true},
        {"a range of the data zeroed",
         [&](XRW::XRWDiskContentDigest& d) {
             std::string withGap = pattern;
             // Bytes 1000 to 5999 become zero. The three calls after it still add up to the
             // pattern's length (1000 + 5000 + the rest from 6000), so the digest has to differ
             // because of the content, not the size.
             std::fill(withGap.begin() + 1000, withGap.begin() + 1000 + 5000, '\0');
             d.data(withGap.data(), 1000);
             d.zeros(5000);
             d.data(withGap.data() + 6000, withGap.size() - 6000);
             d.zeros(5 * block);
         },
         false},
        {"one byte changed",
         [&](XRW::XRWDiskContentDigest& d) {
             std::string changed = whole;
             // Flipping one bit is sure to change the byte, whatever the pattern holds there. The
             // index lies in the third block, inside the pattern.
             changed[2 * block + 7] ^= 1;
             d.data(changed.data(), changed.size());
         },
         false},
        {"one zero block fewer",
         [&](XRW::XRWDiskContentDigest& d) {
             d.data(pattern.data(), pattern.size());
             // Every byte given equals the reference's at the same place; only the total is a
             // block shorter. A digest that ignored trailing zeros would miss this.
             d.zeros(4 * block);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares two booleans, so a case marked false fails when the digests are equal.
        EXPECT_EQ(fed(c.feed) == reference, c.same);
    }
    // A hole in place of written zeros inside data gives the same as those zeros written.
    std::string withGap = pattern;
    // The end is exclusive: 5000 bytes, the same range that the hole below stands for.
    std::fill(withGap.begin() + 1000, withGap.begin() + 6000, '\0');
    EXPECT_EQ(fed([&](XRW::XRWDiskContentDigest& d) {
                  d.data(withGap.data(), 1000);
                  d.zeros(5000);
                  d.data(withGap.data() + 6000, withGap.size() - 6000);
              }),
              fed([&](XRW::XRWDiskContentDigest& d) { d.data(withGap.data(), withGap.size()); }));
}

} // namespace
