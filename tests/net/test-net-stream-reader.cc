// The length-prefixed frame reassembler: frames split at any byte, several
// in one read, empty frames, the vnet header length field and the
// oversized-length refusal.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/stream-reader.h"

namespace {

// The defaulted comparison covers both fields, so comparing two frame vectors checks payloads,
// vnet header lengths, number and order at once.
struct Frame {
    std::string payload;
    uint32_t vnet_hdr_len;
    bool operator==(const Frame &) const = default;
};

// The reader first, so that finalize finds the record it belongs to.
struct Collector {
    StreamReadState rs;
    std::vector<Frame> frames;
};

void collect(StreamReadState *rs)
{
    auto *c = reinterpret_cast<Collector *>(rs);
    // The copy is bounded by packet_len and not by a terminator, so zero bytes inside a payload
    // survive and an empty frame gives an empty string.
    c->frames.push_back({std::string(reinterpret_cast<const char *>(rs->buf), rs->packet_len),
                         rs->vnet_hdr_len});
}

void put_be32(std::string *out, uint32_t v)
{
    // Most significant byte first: 0x01020304 goes out as 01 02 03 04, the cast keeping the low
    // eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>(v >> shift));
    }
}

std::string encode(const std::vector<Frame> &frames, bool vnet)
{
    std::string out;
    for (const Frame &f : frames) {
        // The length counts the payload alone, not the vnet field after it: "abc" with a vnet
        // length of 10 becomes 00 00 00 03, 00 00 00 0a and the three letters, 11 bytes. Without
        // vnet the field is left out, so such a frame must hold 0 to compare equal afterwards.
        put_be32(&out, f.payload.size());
        if (vnet) {
            put_be32(&out, f.vnet_hdr_len);
        }
        out += f.payload;
    }
    return out;
}

// Feeds bytes [from, to) and hands back the reader's answer, 0 or -1 for a refusal. from may equal
// to, which passes a size of 0.
int fill(Collector *c, const std::string &bytes, size_t from, size_t to)
{
    return net_stream_reader_fill(&c->rs, reinterpret_cast<const uint8_t *>(bytes.data()) + from,
                                  to - from);
}

std::unique_ptr<Collector> make_collector(bool vnet)
{
    auto c = std::make_unique<Collector>();
    net_stream_reader_init(&c->rs, collect, vnet);
    return c;
}

// An empty frame inside the stream: it completes because bytes follow it.
// The plain variant delivers a vnet header length of 0.
std::vector<Frame> sample_frames(bool vnet)
{
    std::string ethernet(60, '\0');
    // The values run 1, 8, 15 and wrap after 253 to 4. As 7 is odd, the 60 bytes all differ, so a
    // lost, repeated or swapped byte changes the payload.
    for (size_t i = 0; i < ethernet.size(); i++) {
        ethernet[i] = static_cast<char>(i * 7 + 1);
    }
    return {{"abc", vnet ? 10u : 0u},
            {"", vnet ? 12u : 0u},
            {ethernet, 0},
            {"z", vnet ? 0x01020304u : 0u}};
}

class StreamReaderVariant : public ::testing::TestWithParam<bool> {};

TEST_P(StreamReaderVariant, AStreamSplitAtAnyByteYieldsTheSameFramesInOrder)
{
    const bool vnet = GetParam();
    const std::vector<Frame> frames = sample_frames(vnet);
    const std::string bytes = encode(frames, vnet);
    // The plain stream is 80 bytes and the vnet one 96. The bounds are inclusive, so the first and
    // the last cut also make one of the two reads empty.
    for (size_t cut = 0; cut <= bytes.size(); cut++) {
        SCOPED_TRACE(cut);
        auto c = make_collector(vnet);
        ASSERT_EQ(fill(c.get(), bytes, 0, cut), 0);
        ASSERT_EQ(fill(c.get(), bytes, cut, bytes.size()), 0);
        EXPECT_EQ(c->frames, frames);
    }
}

TEST_P(StreamReaderVariant, OneByteAtATimeYieldsTheSameFrames)
{
    const bool vnet = GetParam();
    const std::vector<Frame> frames = sample_frames(vnet);
    const std::string bytes = encode(frames, vnet);
    auto c = make_collector(vnet);
    // Here a length field is put together over four calls, and a payload never arrives together
    // with its header.
    for (size_t i = 0; i < bytes.size(); i++) {
        ASSERT_EQ(fill(c.get(), bytes, i, i + 1), 0);
    }
    EXPECT_EQ(c->frames, frames);
}

TEST_P(StreamReaderVariant, SeveralFramesInOneReadAreAllDelivered)
{
    const bool vnet = GetParam();
    const std::vector<Frame> frames = sample_frames(vnet);
    const std::string bytes = encode(frames, vnet);
    auto c = make_collector(vnet);
    ASSERT_EQ(fill(c.get(), bytes, 0, bytes.size()), 0);
    EXPECT_EQ(c->frames, frames);
}

// The name generator must return letters and digits, as the result becomes part of the test name,
// such as the Vnet suffix.
INSTANTIATE_TEST_SUITE_P(PlainAndVnet, StreamReaderVariant, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Vnet" : "Plain"; });

TEST(StreamReader, AnEmptyFrameCompletesWhenTheNextBytesArrive)
{
    auto c = make_collector(false);
    std::string bytes;
    put_be32(&bytes, 0);
    ASSERT_EQ(fill(c.get(), bytes, 0, bytes.size()), 0);
    EXPECT_TRUE(c->frames.empty());
    // The first byte of the next length field.
    ASSERT_EQ(net_stream_reader_fill(&c->rs, reinterpret_cast<const uint8_t *>("\0"), 1), 0);
    EXPECT_EQ(c->frames, (std::vector<Frame>{{"", 0}}));
}

TEST(StreamReader, AFrameFillingTheWholeBufferIsAccepted)
{
    auto c = make_collector(false);
    // NET_BUFSIZE is the largest payload that fits; the next test starts one byte above it.
    const std::vector<Frame> frames = {{std::string(NET_BUFSIZE, 'x'), 0}};
    const std::string bytes = encode(frames, false);
    ASSERT_EQ(fill(c.get(), bytes, 0, bytes.size()), 0);
    EXPECT_EQ(c->frames, frames);
}

// The refusal comes once bytes beyond the buffer arrive, whether with the
// header or in a later read; the reader is then back at a length field.
TEST(StreamReader, ALengthBeyondTheBufferIsRefusedAndTheReaderStartsOver)
{
    std::string bytes;
    put_be32(&bytes, NET_BUFSIZE + 1);
    bytes += std::string(NET_BUFSIZE + 1, 'y');
    // Where the first read ends: the whole frame, or the header and a part
    // that still fits.
    for (size_t first_read : {bytes.size(), size_t{4 + 100}}) {
        SCOPED_TRACE(first_read);
        auto c = make_collector(false);
        testing::internal::CaptureStderr();
        int ret = fill(c.get(), bytes, 0, first_read);
        // With a first read of 104 bytes the header and 100 payload bytes still fit, so the answer
        // is 0 and the refusal falls to the second read.
        if (first_read < bytes.size()) {
            EXPECT_EQ(ret, 0);
            ret = fill(c.get(), bytes, first_read, bytes.size());
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(err, "serious error: oversized packet received,connection terminated.\n");
        EXPECT_TRUE(c->frames.empty());
        EXPECT_EQ(c->rs.state, 0);
        EXPECT_EQ(c->rs.index, 0u);

        const std::string next = encode({{"ok", 0}}, false);
        ASSERT_EQ(fill(c.get(), next, 0, next.size()), 0);
        EXPECT_EQ(c->frames, (std::vector<Frame>{{"ok", 0}}));
    }
}

TEST(StreamReader, InitClearsAReaderLeftMidFrame)
{
    auto c = make_collector(true);
    const std::string bytes = encode({{"partial", 5}}, true);
    // Nine bytes are both four-byte fields and the "p" of the payload, so packet_len is 7 and
    // vnet_hdr_len 5 when init runs. Had init kept any of it, the plain frame below would be read
    // wrongly.
    ASSERT_EQ(fill(c.get(), bytes, 0, 9), 0);
    net_stream_reader_init(&c->rs, collect, false);
    EXPECT_EQ(c->rs.state, 0);
    EXPECT_EQ(c->rs.index, 0u);
    EXPECT_EQ(c->rs.packet_len, 0u);
    EXPECT_EQ(c->rs.vnet_hdr_len, 0u);
    EXPECT_FALSE(c->rs.vnet_hdr);
    const std::string plain = encode({{"whole", 0}}, false);
    ASSERT_EQ(fill(c.get(), plain, 0, plain.size()), 0);
    EXPECT_EQ(c->frames, (std::vector<Frame>{{"whole", 0}}));
}

} // namespace
