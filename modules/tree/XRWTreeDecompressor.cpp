// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeDecompressor.h"

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace XRW {

// One compression format: tells whether bytes begin a member or frame of it, and decodes
// one member at a time, reporting its end only after the member's check was made.
class XRWTreeDecompressor::Codec {
public:
    // Codecs are owned and destroyed through a pointer to this base, so the destructor has to be
    // virtual for the decoder state in a subclass to be freed.
    virtual ~Codec() = default;
    virtual const char* name() const = 0;
    // Whether `data` (`size` bytes, at least kMagic unless the stream ends sooner) begins a
    // member.
    virtual bool begins(const unsigned char* data, std::size_t size) const = 0;
    // Readies the decoder for a new member.
    virtual bool reset(std::string& reason) = 0;
    // Decodes from [in, inEnd) into [out, outEnd), advancing both; sets `ended` when the
    // member ended and its check passed. False with `reason` for damaged data.
    virtual bool step(const char*& in, const char* inEnd, char*& out, char* outEnd, bool& ended,
                      std::string& reason) = 0;
};

namespace {

// The most bytes any format needs to be told by its start.
constexpr std::size_t kMagic = 6;

// The size is compared first, so memcmp does not read past a short buffer; input shorter than the
// magic simply does not match.
bool startsWith(const unsigned char* data, std::size_t size, const unsigned char* magic,
                std::size_t length) {
    return size >= length && std::memcmp(data, magic, length) == 0;
}

// A skippable frame of the zstd and lz4 frame formats: 0x184D2A50..0x184D2A5F, little-endian.
bool skippableFrame(const unsigned char* data, std::size_t size) {
    // Masking the low four bits of the first byte accepts all sixteen values, so 50 2A 4D 18 and
    // 5F 2A 4D 18 both match.
    return size >= 4 && (data[0] & 0xF0) == 0x50 && data[1] == 0x2A && data[2] == 0x4D &&
           data[3] == 0x18;
}

class Gzip : public XRWTreeDecompressor::Codec {
public:
    ~Gzip() override {
        if (m_ready) {
            ::inflateEnd(&m_stream);
        }
    }
    const char* name() const override { return "gzip"; }
    bool begins(const unsigned char* data, std::size_t size) const override {
        static const unsigned char magic[] = {0x1F, 0x8B};
        return startsWith(data, size, magic, sizeof magic);
    }
    // The first call allocates the zlib state and later calls only rewind it, so a stream of many
    // members sets up once. m_ready also tells the destructor whether there is a state to free.
    bool reset(std::string& reason) override {
        // 16 + the largest window: a gzip wrapper, whose CRC-32 and length are checked.
        const int result = m_ready ? ::inflateReset(&m_stream) : ::inflateInit2(&m_stream, 16 + 15);
        if (result != Z_OK) {
            reason = "gzip: cannot set up the decoder";
            return false;
        }
        m_ready = true;
        return true;
    }
    bool step(const char*& in, const char* inEnd, char*& out, char* outEnd, bool& ended,
              std::string& reason) override {
        // zlib counts in 32-bit uInt while the buffers are measured in size_t. Larger ranges are
        // offered in part: with 5 GiB of input one step sees 4294967295 bytes, and decode() offers
        // the rest on later steps.
        const auto inSize = static_cast<uInt>(std::min<std::size_t>(inEnd - in, UINT_MAX));
        const auto outSize = static_cast<uInt>(std::min<std::size_t>(outEnd - out, UINT_MAX));
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        m_stream.avail_in = inSize;
        m_stream.next_out = reinterpret_cast<Bytef*>(out);
        m_stream.avail_out = outSize;
        const int result = ::inflate(&m_stream, Z_NO_FLUSH);
        in += inSize - m_stream.avail_in;
        // zlib leaves the unused space in avail_out, so the difference is what it wrote: 1000
        // offered and 300 left moves `out` by 700.
        out += outSize - m_stream.avail_out;
        if (result == Z_STREAM_END) {
            ended = true;
            return true;
        }
        // Z_BUF_ERROR only says that no progress was possible with these buffers. It is passed on
        // as success with nothing moved, and decode() answers that by reading more input or by
        // reporting truncation.
        if (result == Z_OK || result == Z_BUF_ERROR) {
            return true;
        }
        reason = std::string("gzip: ") + (m_stream.msg != nullptr ? m_stream.msg : "corrupt data");
        return false;
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

class Bzip2 : public XRWTreeDecompressor::Codec {
public:
    ~Bzip2() override { end(); }
    const char* name() const override { return "bzip2"; }
    bool begins(const unsigned char* data, std::size_t size) const override {
        // The fourth byte is the block size digit, so "BZh1" to "BZh9" match and "BZh0" does not.
        return size >= 4 && data[0] == 'B' && data[1] == 'Z' && data[2] == 'h' && data[3] >= '1' &&
               data[3] <= '9';
    }
    // libbz2 has no call to rewind a decoder, so each member gets a new one, and the old one is
    // released first to keep its memory from leaking. If the set-up fails, m_ready stays false and
    // the destructor has nothing to release.
    bool reset(std::string& reason) override {
        end();
        if (::BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK) {
            reason = "bzip2: cannot set up the decoder";
            return false;
        }
        m_ready = true;
        return true;
    }
    bool step(const char*& in, const char* inEnd, char*& out, char* outEnd, bool& ended,
              std::string& reason) override {
        const auto inSize = static_cast<unsigned>(std::min<std::size_t>(inEnd - in, UINT_MAX));
        const auto outSize = static_cast<unsigned>(std::min<std::size_t>(outEnd - out, UINT_MAX));
        m_stream.next_in = const_cast<char*>(in);
        m_stream.avail_in = inSize;
        m_stream.next_out = out;
        m_stream.avail_out = outSize;
        const int result = ::BZ2_bzDecompress(&m_stream);
        in += inSize - m_stream.avail_in;
        out += outSize - m_stream.avail_out;
        if (result == BZ_STREAM_END) {
            ended = true;
            return true;
        }
        // BZ_OK also covers a call that could do nothing for lack of input; decode() notices that
        // from the unmoved pointers.
        if (result == BZ_OK) {
            return true;
        }
        reason = result == BZ_MEM_ERROR ? "bzip2: out of memory"
                                        : "bzip2: the data is corrupt (a CRC or format error)";
        return false;
    }

private:
    void end() {
        if (m_ready) {
            ::BZ2_bzDecompressEnd(&m_stream);
            // Clearing the structure hands the next init null allocator pointers, which select the
            // library's defaults, and clearing m_ready makes a second end() do nothing.
            m_stream = bz_stream{};
            m_ready = false;
        }
    }
    bz_stream m_stream{};
    bool m_ready = false;
};

class Xz : public XRWTreeDecompressor::Codec {
public:
    ~Xz() override { ::lzma_end(&m_stream); }
    const char* name() const override { return "xz"; }
    bool begins(const unsigned char* data, std::size_t size) const override {
        static const unsigned char magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
        return startsWith(data, size, magic, sizeof magic);
    }
    // lzma_end accepts a stream that only holds LZMA_STREAM_INIT, so the first reset() and the
    // destructor need no flag to say whether a decoder exists.
    bool reset(std::string& reason) override {
        ::lzma_end(&m_stream);
        m_stream = LZMA_STREAM_INIT;
        // The flags are 0, without LZMA_CONCATENATED, so the decoder reports the end of each xz
        // stream by itself and decode() looks for the next one.
        if (::lzma_stream_decoder(&m_stream, UINT64_MAX, 0) != LZMA_OK) {
            reason = "xz: cannot set up the decoder";
            return false;
        }
        return true;
    }
    bool step(const char*& in, const char* inEnd, char*& out, char* outEnd, bool& ended,
              std::string& reason) override {
        m_stream.next_in = reinterpret_cast<const uint8_t*>(in);
        // liblzma counts in size_t, so the ranges need no clamping here, unlike in the zlib and
        // libbz2 codecs.
        m_stream.avail_in = static_cast<std::size_t>(inEnd - in);
        m_stream.next_out = reinterpret_cast<uint8_t*>(out);
        m_stream.avail_out = static_cast<std::size_t>(outEnd - out);
        const lzma_ret result = ::lzma_code(&m_stream, LZMA_RUN);
        in = reinterpret_cast<const char*>(m_stream.next_in);
        out = reinterpret_cast<char*>(m_stream.next_out);
        if (result == LZMA_STREAM_END) {
            ended = true;
            return true;
        }
        // LZMA_BUF_ERROR is not fatal: it follows repeated calls without progress, and decoding
        // can go on once more input or output space is given.
        if (result == LZMA_OK || result == LZMA_BUF_ERROR) {
            return true;
        }
        switch (result) {
        case LZMA_MEM_ERROR:
            reason = "xz: out of memory";
            break;
        case LZMA_OPTIONS_ERROR:
            reason = "xz: options this decoder does not support";
            break;
        default:
            reason = "xz: the data is corrupt (a check or format error)";
            break;
        }
        return false;
    }

private:
    lzma_stream m_stream = LZMA_STREAM_INIT;
};

class Zstd : public XRWTreeDecompressor::Codec {
public:
    // A failed allocation leaves a null pointer here; a constructor has no `reason` to fill, so
    // reset() reports it before the first step.
    Zstd()
        : m_stream(::ZSTD_createDStream()) {}
    ~Zstd() override { ::ZSTD_freeDStream(m_stream); }
    const char* name() const override { return "zstd"; }
    bool begins(const unsigned char* data, std::size_t size) const override {
        static const unsigned char magic[] = {0x28, 0xB5, 0x2F, 0xFD};
        return startsWith(data, size, magic, sizeof magic) || skippableFrame(data, size);
    }
    // Resetting the session only drops what is left of a frame and keeps the decoder's parameters
    // and its allocated memory.
    bool reset(std::string& reason) override {
        if (m_stream == nullptr ||
            ::ZSTD_isError(::ZSTD_DCtx_reset(m_stream, ZSTD_reset_session_only))) {
            reason = "zstd: cannot set up the decoder";
            return false;
        }
        return true;
    }
    bool step(const char*& in, const char* inEnd, char*& out, char* outEnd, bool& ended,
              std::string& reason) override {
        // Both positions start at 0 for each call, so after it `pos` is the number of bytes read
        // or written by this step alone.
        ZSTD_inBuffer input{in, static_cast<std::size_t>(inEnd - in), 0};
        ZSTD_outBuffer output{out, static_cast<std::size_t>(outEnd - out), 0};
        const std::size_t result = ::ZSTD_decompressStream(m_stream, &output, &input);
        in += input.pos;
        out += output.pos;
        if (::ZSTD_isError(result)) {
            reason = std::string("zstd: ") + ::ZSTD_getErrorName(result);
            return false;
        }
        // zstd returns 0 only when a frame is fully decoded and all its output handed over. Any
        // other value that is not an error is a hint of how much input to give next, so the member
        // goes on.
        ended = result == 0;
        return true;
    }

private:
    ZSTD_DStream* m_stream;
};

class Lz4 : public XRWTreeDecompressor::Codec {
public:
    Lz4() {
        // The context is forced to null on failure so that reset() can tell and report it.
        if (LZ4F_isError(::LZ4F_createDecompressionContext(&m_context, LZ4F_VERSION))) {
            m_context = nullptr;
        }
    }
    ~Lz4() override { ::LZ4F_freeDecompressionContext(m_context); }
    const char* name() const override { return "lz4"; }
    bool begins(const unsigned char* data, std::size_t size) const override {
        static const unsigned char magic[] = {0x04, 0x22, 0x4D, 0x18};
        return startsWith(data, size, magic, sizeof magic) || skippableFrame(data, size);
    }
    bool reset(std::string& reason) override {
        if (m_context == nullptr) {
            reason = "lz4: cannot set up the decoder";
            return false;
        }
        ::LZ4F_resetDecompressionContext(m_context);
        return true;
    }
    bool step(const char*& in, const char* inEnd, char*& out, char* outEnd, bool& ended,
              std::string& reason) override {
        // Each size goes in as the room or bytes offered and comes back as the amount used. With
        // 4096 bytes offered and 1500 consumed, inSize is 1500 afterwards and `in` moves by that
        // much.
        std::size_t inSize = static_cast<std::size_t>(inEnd - in);
        std::size_t outSize = static_cast<std::size_t>(outEnd - out);
        const std::size_t result =
            ::LZ4F_decompress(m_context, out, &outSize, in, &inSize, nullptr);
        in += inSize;
        out += outSize;
        if (LZ4F_isError(result)) {
            reason = std::string("lz4: ") + ::LZ4F_getErrorName(result);
            return false;
        }
        // As with zstd, 0 marks a finished frame and other values that are not errors are a hint
        // for the next input size.
        ended = result == 0;
        return true;
    }

private:
    LZ4F_dctx* m_context = nullptr;
};

// Builds one codec of each format and keeps the first whose begins() accepts the data; the others
// are destroyed on return. Order matters only for a skippable frame, which Zstd and Lz4 both
// accept: at the start of a stream it selects Zstd. Null means that no format matched.
std::unique_ptr<XRWTreeDecompressor::Codec> codecFor(const unsigned char* data, std::size_t size) {
    std::unique_ptr<XRWTreeDecompressor::Codec> codecs[] = {
        std::make_unique<Gzip>(), std::make_unique<Zstd>(), std::make_unique<Xz>(),
        std::make_unique<Bzip2>(), std::make_unique<Lz4>()};
    for (auto& codec : codecs) {
        if (codec->begins(data, size)) {
            // The element belongs to the local array, so it has to be moved out explicitly; a
            // unique_ptr cannot be copied.
            return std::move(codec);
        }
    }
    return nullptr;
}

} // namespace

// The buffer is kept at 4096 bytes or more, so a blockSize of 0 still leaves room for the bytes
// that identify a format, and doubling in fill() can make it grow.
XRWTreeDecompressor::XRWTreeDecompressor(Input input, std::size_t blockSize)
    : m_input(std::move(input))
    , m_in(std::max<std::size_t>(blockSize, 4096)) {}

// Defined here because the unique_ptr needs the complete Codec type to delete it, and the header
// only declares that class.
XRWTreeDecompressor::~XRWTreeDecompressor() = default;

const char* XRWTreeDecompressor::format() const {
    return m_codec ? m_codec->name() : "";
}

// Adds input behind the unread bytes. It may move or reallocate m_in, so pointers into the buffer
// are stale afterwards and callers must work them out again from m_begin and m_end.
bool XRWTreeDecompressor::fill(std::string& reason) {
    // Moves the unread bytes to the front to make room. With m_begin at 4000 and m_end at 4096, 96
    // bytes move and 4000 become free; the two ranges can overlap, hence memmove.
    if (m_begin > 0) {
        std::memmove(m_in.data(), m_in.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // Still full after the move means that all of it is unread and the decoder needs more at once.
    // Without growing, the request below would be for 0 bytes, and the 0 received would be taken
    // for the end of the input.
    if (m_end == m_in.size()) {
        m_in.resize(m_in.size() * 2);
    }
    std::size_t got = 0;
    if (!m_input(m_in.data() + m_end, m_in.size() - m_end, got, reason)) {
        return false;
    }
    // Keeps m_end within the buffer whatever count the input callback reports.
    got = std::min(got, m_in.size() - m_end);
    m_end += got;
    m_inputEnded = got == 0;
    return true;
}

// Gathers enough bytes to identify the format, looping because one read may bring fewer than
// kMagic. They stay unread in the buffer, so the codec or the plain copy in read() gets them
// again. An empty stream matches no format and passes through as empty.
bool XRWTreeDecompressor::start(std::string& reason) {
    while (m_end - m_begin < kMagic && !m_inputEnded) {
        if (!fill(reason)) {
            return false;
        }
    }
    // Set only after the input was read without error, so a failed start is tried again by the
    // next read().
    m_started = true;
    m_codec =
        codecFor(reinterpret_cast<const unsigned char*>(m_in.data() + m_begin), m_end - m_begin);
    return true;
}

// One step: returns once some output was made, a member ended, or the stream ended
// (m_done).
bool XRWTreeDecompressor::decode(char* out, std::size_t capacity, std::size_t& got,
                                 std::string& reason) {
    got = 0;
    const std::string format = m_codec->name();
    for (;;) {
        if (!m_inFrame) {
            // Between members the next start must be recognised, so more input is awaited while
            // fewer than kMagic bytes are held. After the end of input a shorter rest is judged as
            // it is: 0 bytes end the stream, and others must still begin a member.
            if (m_end - m_begin < kMagic && !m_inputEnded) {
                if (!fill(reason)) {
                    return false;
                }
                continue;
            }
            if (m_end == m_begin) {
                m_done = true;
                return true;
            }
            if (!m_codec->begins(reinterpret_cast<const unsigned char*>(m_in.data() + m_begin),
                                 m_end - m_begin)) {
                reason = format + ": data after the end of the compressed stream";
                return false;
            }
            if (!m_codec->reset(reason)) {
                return false;
            }
            m_inFrame = true;
        }
        // Inside a member an empty buffer is not a normal end: either more input comes or the
        // member was cut short.
        if (m_end == m_begin) {
            if (m_inputEnded) {
                reason = format + ": the compressed stream is truncated";
                return false;
            }
            if (!fill(reason)) {
                return false;
            }
            continue;
        }
        // Taken anew on each pass, since fill() may have reallocated the buffer.
        const char* in = m_in.data() + m_begin;
        char* next = out;
        bool ended = false;
        if (!m_codec->step(in, m_in.data() + m_end, next, out + capacity, ended, reason)) {
            return false;
        }
        const auto used = static_cast<std::size_t>(in - (m_in.data() + m_begin));
        m_begin += used;
        got = static_cast<std::size_t>(next - out);
        // Returns even when the member's last step gave no output. finish() relies on this to stop
        // at the boundary, before the next member is looked at.
        if (ended) {
            m_inFrame = false;
            return true;
        }
        if (got > 0) {
            return true;
        }
        // Neither input nor output moved, so calling step() again with the same bytes would loop
        // forever. When input was used without output, the loop just goes round again.
        if (used == 0) {
            // The decoder wants more than the input holds.
            if (m_inputEnded) {
                reason = format + ": the compressed stream is truncated";
                return false;
            }
            if (!fill(reason)) {
                return false;
            }
        }
    }
}

bool XRWTreeDecompressor::read(void* buffer, std::size_t capacity, std::size_t& got,
                               std::string& reason) {
    got = 0;
    if (!m_started && !start(reason)) {
        return false;
    }
    // Tested after start(), so even a read of capacity 0 settles format(). Such a read also gives
    // `got` as 0, which does not mean the end of the stream.
    if (capacity == 0 || m_done) {
        return true;
    }
    char* out = static_cast<char*>(buffer);
    if (!m_codec) {
        // Input is asked for only when no unread byte is left, so the bytes start() looked at are
        // handed out first. With 100 bytes held and a capacity of 40, the reads give 40, 40 and 20
        // before the next fill().
        if (m_end == m_begin && !m_inputEnded && !fill(reason)) {
            return false;
        }
        got = std::min(capacity, m_end - m_begin);
        std::memcpy(out, m_in.data() + m_begin, got);
        m_begin += got;
        // The capacity is not 0 here, so nothing copied can only mean that the input has ended.
        m_done = got == 0;
        return true;
    }
    // decode() may return without output at the end of a member, for example an empty one. The
    // loop hides that from the caller, to whom 0 bytes mean the end of the stream.
    while (got == 0 && !m_done) {
        if (!decode(out, capacity, got, reason)) {
            return false;
        }
    }
    return true;
}

bool XRWTreeDecompressor::finish(std::string& reason) {
    if (!m_codec) {
        return true;
    }
    // The rest of the member has to be decompressed for its check to be computed, but its content
    // is dropped.
    std::vector<char> scratch(64 * 1024);
    while (m_inFrame) {
        std::size_t got = 0;
        if (!decode(scratch.data(), scratch.size(), got, reason)) {
            return false;
        }
    }
    return true;
}

} // namespace XRW
