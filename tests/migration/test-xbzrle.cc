// The XBZRLE page cache and delta encoding: cache sizes and ageing,
// encodings of hand-made pages, the decoder's refusals, round trips, and
// an encoder of python3's own agreeing byte for byte.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "migration/page-cache.h"
#include "migration/xbzrle.h"
#include "program-run.h"
#include "util/error.h"

namespace {

using testing::ElementsAreArray;

// The page size shared by the cache and encoder tests. The slot numbers, encoded lengths and
// page-end cases below are all worked out for 4096.
constexpr int PAGE = 4096;

// total is in bytes. A non-null error is the expected end of the message, and slots is then not
// looked at.
struct CacheSize {
    int64_t total;
    int64_t slots;
    const char *error;
};

class PageCacheInit : public testing::TestWithParam<CacheSize> {};

TEST_P(PageCacheInit, SlotsOrError)
{
    const CacheSize &c = GetParam();
    Error *err = nullptr;
    PageCache *cache = cache_init(c.total, PAGE, &err);
    // A failure has two signs that must agree, no cache and an error set. The error belongs to the
    // test and is freed here.
    if (c.error) {
        ASSERT_EQ(cache, nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_message(err)),
                  std::string("Parameter 'cache size' expects ") + c.error);
        error_free(err);
        return;
    }
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(cache->max_num_items, c.slots);
    EXPECT_EQ(cache->num_items, 0);
    // An empty slot holds the all-ones address. That is not a multiple of the page size, so an
    // unused slot cannot be mistaken for page 0.
    for (int64_t i = 0; i < cache->max_num_items; i++) {
        EXPECT_EQ(cache->page_cache[i].it_addr, ~uint64_t(0));
        EXPECT_EQ(cache->page_cache[i].it_age, 0u);
        EXPECT_EQ(cache->page_cache[i].it_data, nullptr);
    }
    cache_fini(cache);
}

// The slot count is the size divided by 4096, so 65536 gives 16. 61440 would give 15, which is not
// a power of two. 2048 and -4096 both fall below one page and share a message.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PageCacheInit,
    testing::Values(CacheSize{65536, 16, nullptr}, CacheSize{4096, 1, nullptr},
                    CacheSize{64 * 1024 * 1024, 16384, nullptr},
                    CacheSize{61440, 0, "is not a power of two number of pages"},
                    CacheSize{2048, 0, "is smaller than one target page size"},
                    CacheSize{-4096, 0, "is smaller than one target page size"}));

std::vector<uint8_t> page_of(uint8_t fill)
{
    return std::vector<uint8_t>(PAGE, fill);
}

TEST(PageCache, SharedSlotIsKeptWithinTheLifetime)
{
    PageCache *cache = cache_init(65536, PAGE, &error_abort);
    const uint64_t a = 0;
    const uint64_t b = 16 * PAGE;
    // With 16 slots the position is the page number modulo 16, so pages 0 and 16 compete for slot
    // 0. For 17 * PAGE + 12 the offset in the page drops out and 17 leaves slot 1.
    ASSERT_EQ(cache_get_cache_pos(cache, a), cache_get_cache_pos(cache, b));
    EXPECT_EQ(cache_get_cache_pos(cache, 17 * PAGE + 12), 1u);

    auto pa = page_of(0xaa);
    auto pb = page_of(0xbb);
    EXPECT_EQ(cache_insert(cache, a, pa.data(), 4), 0);
    EXPECT_EQ(cache->num_items, 1);
    EXPECT_TRUE(cache_is_cached(cache, a, 4));
    EXPECT_FALSE(cache_is_cached(cache, b, 4));

    // The page in the slot was stored at age 4. At 5 it is still too young to be displaced, so the
    // insert returns -1 and leaves it as it was. At 6, two steps later, the newcomer gets the
    // slot.
    EXPECT_EQ(cache_insert(cache, b, pb.data(), 5), -1);
    EXPECT_EQ(get_cached_data(cache, a)[0], 0xaa);
    EXPECT_EQ(cache_insert(cache, b, pb.data(), 6), 0);
    EXPECT_TRUE(cache_is_cached(cache, b, 6));
    EXPECT_FALSE(cache_is_cached(cache, a, 6));
    EXPECT_EQ(get_cached_data(cache, b)[PAGE - 1], 0xbb);
    // The copy was reused, not added.
    EXPECT_EQ(cache->num_items, 1);
    cache_fini(cache);
}

TEST(PageCache, LookupReagesAndSameAddressReplaces)
{
    PageCache *cache = cache_init(65536, PAGE, &error_abort);
    auto p1 = page_of(1);
    auto p2 = page_of(2);
    auto other = page_of(3);
    ASSERT_EQ(cache_insert(cache, PAGE, p1.data(), 1), 0);
    // Used again at 9: a neighbour in the slot must wait until 11.
    EXPECT_TRUE(cache_is_cached(cache, PAGE, 9));
    // The lookup moved the age from 1 to 9, so at 10 the slot is one step old and the other page
    // is refused. Without that renewal the age would be nine steps and the page would be lost.
    EXPECT_EQ(cache_insert(cache, 17 * PAGE, other.data(), 10), -1);
    // Its own address is always stored.
    EXPECT_EQ(cache_insert(cache, PAGE, p2.data(), 10), 0);
    EXPECT_EQ(get_cached_data(cache, PAGE)[7], 2);
    EXPECT_EQ(cache_get_by_addr(cache, PAGE)->it_age, 10u);
    cache_fini(cache);
    // cache_fini accepts a null pointer as well.
    cache_fini(nullptr);
}

// Word-aligned pages, as the encoder wants them.
struct Pages {
    // Both buffers start on a 16-byte boundary. Callers keep the pair in one object, so the
    // alignment holds on the heap and on the stack.
    alignas(16) uint8_t old_page[PAGE];
    alignas(16) uint8_t new_page[PAGE];
};

std::vector<uint8_t> encode(const Pages &p, int cap, int *len)
{
    // The buffer is 16 bytes longer than the limit told to the encoder. Callers get just the
    // encoded bytes, and for 0 or -1 an empty vector, so they need len to tell equal pages from an
    // encoding that did not fit.
    std::vector<uint8_t> out(size_t(cap) + 16);
    *len = xbzrle_encode_buffer(p.old_page, p.new_page, PAGE, out.data(), cap);
    out.resize(*len > 0 ? size_t(*len) : 0);
    return out;
}

// The runs in changes must be in ascending order, because the test takes the end of the last one
// as the expected coverage. A len of 0 means equal pages, and -1 means that cap was too small.
struct EncodeCase {
    const char *name;
    // Offsets and lengths of runs changed by xor with 0x5a.
    std::vector<std::pair<int, int>> changes;
    int cap;
    int len;
    // Expected leading bytes of the encoding, lengths only ("-" runs of
    // new bytes are checked by the decode).
    std::vector<uint8_t> head;
};

class XbzrleEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(XbzrleEncode, HandMadePages)
{
    const EncodeCase &c = GetParam();
    auto p = std::make_unique<Pages>();
    // Neighbouring bytes differ in this pattern, so a decode that is off by one position shows up.
    // The xor with 0x5a alters each byte it touches, so the runs are exactly those listed.
    for (int i = 0; i < PAGE; i++) {
        p->old_page[i] = uint8_t(i * 7 + 3);
    }
    memcpy(p->new_page, p->old_page, PAGE);
    for (auto [off, n] : c.changes) {
        for (int i = off; i < off + n; i++) {
            p->new_page[i] ^= 0x5a;
        }
    }
    int len = 0;
    auto enc = encode(*p, c.cap, &len);
    ASSERT_EQ(len, c.len);
    ASSERT_GE(enc.size(), c.head.size());
    EXPECT_THAT(std::vector<uint8_t>(enc.begin(), enc.begin() + long(c.head.size())),
                ElementsAreArray(c.head));
    // There is nothing to decode for 0 or -1. Returning here also keeps the case without changes
    // away from the calls to back() below.
    if (len <= 0) {
        return;
    }
    std::vector<uint8_t> page(p->old_page, p->old_page + PAGE);
    // The decoder starts from the old page and returns the offset just past the last changed run.
    // For the run of 2 bytes at 10 that is 12.
    EXPECT_EQ(xbzrle_decode_buffer(enc.data(), len, page.data(), PAGE),
              c.changes.back().first + c.changes.back().second);
    EXPECT_EQ(memcmp(page.data(), p->new_page, PAGE), 0);
}

// Repeats the test's page formula and its xor, so the case table can name the new byte at an
// offset without building a page.
uint8_t changed(int i)
{
    return uint8_t(i * 7 + 3) ^ 0x5a;
}

// An encoding is a series of pairs: unchanged length, changed length, new bytes. Lengths carry
// seven bits per byte, low part first, with the top bit set when more follows. So 200 is 0xc8,
// 0x01 and 4095 is 0xff, 0x1f. A fully changed page needs 1 + 2 + 4096 bytes, three more than a
// page. In the two-run case one unchanged byte separates the runs, giving 2 + 9 + 2 + 20 = 33.
INSTANTIATE_TEST_SUITE_P(
    Cases, XbzrleEncode,
    testing::Values(
        EncodeCase{"equal", {}, PAGE, 0, {}},
        EncodeCase{"bytes_10_11", {{10, 2}}, PAGE, 4, {0x0a, 0x02, changed(10), changed(11)}},
        EncodeCase{"first_byte", {{0, 1}}, PAGE, 3, {0x00, 0x01, changed(0)}},
        EncodeCase{"run_of_200_at_0", {{0, 200}}, PAGE, 203, {0x00, 0xc8, 0x01, changed(0)}},
        EncodeCase{"last_byte", {{PAGE - 1, 1}}, PAGE, 4, {0xff, 0x1f, 0x01, changed(PAGE - 1)}},
        EncodeCase{"two_runs_unaligned", {{3, 9}, {13, 20}}, PAGE, 33, {0x03, 0x09}},
        EncodeCase{"run_across_words", {{6, 21}}, PAGE, 23, {0x06, 0x15, changed(6)}},
        EncodeCase{"whole_page", {{0, PAGE}}, PAGE, -1, {}},
        EncodeCase{"whole_page_with_room", {{0, PAGE}}, PAGE + 3, PAGE + 3, {0x00, 0x80, 0x20}},
        EncodeCase{"no_room_for_bytes", {{100, 10}}, 11, -1, {}},
        // Room for the pair, and for the two length bytes that the scan of
        // the trailing run asks for first.
        EncodeCase{"room_exactly", {{100, 10}}, 14, 12, {0x64, 0x0a}},
        EncodeCase{"no_room_before_trailing_run", {{100, 10}}, 13, -1, {}},
        EncodeCase{"no_room_for_second_length", {{100, 10}, {2000, 1}}, 13, -1, {}}),
    [](const testing::TestParamInfo<EncodeCase> &info) { return std::string(info.param.name); });

struct DecodeRefusal {
    const char *name;
    std::vector<uint8_t> input;
};

class XbzrleDecodeRefuses : public testing::TestWithParam<DecodeRefusal> {};

TEST_P(XbzrleDecodeRefuses, MalformedInput)
{
    std::vector<uint8_t> page(PAGE, 0x11);
    const auto &in = GetParam().input;
    EXPECT_EQ(xbzrle_decode_buffer(in.data(), int(in.size()), page.data(), PAGE), -1);
}

// Each input breaks one rule. Lengths take at most two bytes, and an unchanged length of 0 is
// allowed in the first pair but not later. 0x81, 0x20 is 1 + 32 * 128 = 4097, past the page, and
// 0xff, 0x1f, 0x02 starts at 4095 with two bytes where one fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, XbzrleDecodeRefuses,
    testing::Values(DecodeRefusal{"ends_after_unchanged_length", {0x05, 0x01, 0xaa, 0x04}},
                    DecodeRefusal{"one_byte_left", {0x05}},
                    DecodeRefusal{"zero_changed_length", {0x05, 0x00, 0xaa}},
                    DecodeRefusal{"second_pair_unchanged_zero", {0x05, 0x01, 0xaa, 0x00, 0x01, 0xbb}},
                    DecodeRefusal{"unchanged_length_third_byte", {0x80, 0x80, 0x01, 0x01, 0xaa}},
                    DecodeRefusal{"changed_length_third_byte", {0x00, 0x80, 0x80, 0xaa}},
                    DecodeRefusal{"unchanged_past_page", {0x81, 0x20, 0x01, 0xaa}},
                    DecodeRefusal{"changed_past_page", {0xff, 0x1f, 0x02, 0xaa, 0xbb}},
                    DecodeRefusal{"bytes_missing", {0x05, 0x03, 0xaa, 0xbb}}),
    [](const testing::TestParamInfo<DecodeRefusal> &info) { return std::string(info.param.name); });

TEST(XbzrleDecode, KeepsUnchangedBytesAndReportsCoverage)
{
    std::vector<uint8_t> page(PAGE, 0x11);
    const uint8_t in[] = {0x02, 0x01, 0xaa, 0x03, 0x02, 0xbb, 0xcc};
    // Skips 2 bytes, writes one at offset 2, skips 3 to offset 6 and writes two there, so coverage
    // ends at 8. The 0x11 bytes in between must survive. An empty input covers nothing and returns
    // 0.
    EXPECT_EQ(xbzrle_decode_buffer(in, sizeof(in), page.data(), PAGE), 8);
    const uint8_t want[] = {0x11, 0x11, 0xaa, 0x11, 0x11, 0x11, 0xbb, 0xcc, 0x11};
    EXPECT_EQ(memcmp(page.data(), want, sizeof(want)), 0);
    EXPECT_EQ(xbzrle_decode_buffer(in, 0, page.data(), PAGE), 0);
}

// Pages that differ in a few random runs, now and then everywhere.
void random_pair(std::mt19937 &rng, Pages &p)
{
    for (auto &b : p.old_page) {
        b = uint8_t(rng());
    }
    memcpy(p.new_page, p.old_page, PAGE);
    // One kind in ten makes equal pages and one makes 400 runs of up to 64 bytes, which may encode
    // to more than a page. The rest make 0 to 39 runs of up to 24 bytes.
    const int kind = int(rng() % 10);
    const int runs = kind == 0 ? 0 : kind == 9 ? 400 : int(rng() % 40);
    for (int r = 0; r < runs; r++) {
        int off = int(rng() % PAGE);
        int n = 1 + int(rng() % (kind == 9 ? 64 : 24));
        // Runs near the end are cut at the page boundary. Runs may overlap, and since new bytes
        // derive from the old page, a later run can turn a changed byte back.
        for (int i = off; i < std::min(off + n, PAGE); i++) {
            // Sometimes the same value: an unchanged byte inside a run.
            p.new_page[i] = rng() % 8 ? uint8_t(p.old_page[i] ^ (1 + rng() % 255)) : p.old_page[i];
        }
    }
}

TEST(Xbzrle, RandomRoundTrips)
{
    // The fixed seed makes the sequence repeatable, so the number printed on a failure leads to
    // the same pair again.
    std::mt19937 rng(12345);
    auto p = std::make_unique<Pages>();
    std::vector<uint8_t> out(PAGE);
    for (int n = 0; n < 2000; n++) {
        random_pair(rng, *p);
        int len = xbzrle_encode_buffer(p->old_page, p->new_page, PAGE, out.data(), PAGE);
        // The output is limited to one page, and a pair that needs more gives a negative length
        // with nothing to decode.
        if (len < 0) {
            continue;
        }
        std::vector<uint8_t> page(p->old_page, p->old_page + PAGE);
        ASSERT_GE(xbzrle_decode_buffer(out.data(), len, page.data(), PAGE), 0) << n;
        ASSERT_EQ(memcmp(page.data(), p->new_page, PAGE), 0) << n;
    }
}

TEST(Xbzrle, AgreesWithAnEncoderInPython)
{
    zyva_test::TempDir tmp("xbzrle-oracle");
    std::mt19937 rng(777);
    auto p = std::make_unique<Pages>();
    std::vector<uint8_t> out(PAGE);
    std::string file;
    for (int n = 0; n < 1000; n++) {
        random_pair(rng, *p);
        int len = xbzrle_encode_buffer(p->old_page, p->new_page, PAGE, out.data(), PAGE);
        file.append(reinterpret_cast<const char *>(p->old_page), PAGE);
        file.append(reinterpret_cast<const char *>(p->new_page), PAGE);
        // A record in the file is the old page, the new page, a four-byte big-endian length and
        // the encoding. A length of -1 is stored as four 0xff bytes and, like 0, has no encoding
        // after it.
        const uint32_t be = uint32_t(len);
        const char hdr[4] = {char(be >> 24), char(be >> 16), char(be >> 8), char(be)};
        file.append(hdr, 4);
        if (len > 0) {
            file.append(reinterpret_cast<const char *>(out.data()), size_t(len));
        }
    }
    ASSERT_TRUE(zyva_test::write_file(tmp.path("pairs.bin"), file));
    // The two macros are string literals that join with the rest into one command. It runs in the
    // temporary directory, so the relative name pairs.bin finds the file just written.
    zyva_test::ProgramRun r =
        zyva_test::run_command(tmp.dir(), PYTHON3 " " XBZRLE_ORACLE " pairs.bin", 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "PASS\n") << r.err;
}

} // namespace
