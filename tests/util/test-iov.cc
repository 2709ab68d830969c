// Scatter-gather I/O vectors.
#include "util/osdep.h"

#include "util/iov.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "util/cutils.h"

namespace {

// Checks the iovec helpers and the growable IOVector by comparing them with plain byte copies of
// the same data. Most tests lay elements out in a TestVec, fill them with a known pattern, call
// the function under test and compare contents and returned counts with a simple prediction. The
// transfer tests push such elements through socket pairs, pipes and temporary files, and use a
// second thread where one side would otherwise block. The per-call transfer limit outlasts the
// call that sets it, so TransferLimit scopes it. Death tests run the aborting call in a child
// process, which leaves the parent's objects usable afterwards.
constexpr uint8_t GUARD = 0xee;
constexpr size_t GUARD_LEN = 3;

// Elements of the given lengths laid out in one block of memory with guard
// bytes between them, so that a write past an element shows.
struct TestVec {
    // The elements in iov point into this block, so it must not be resized after construction. A
    // copied TestVec would have its own mem but still point into the original's.
    std::vector<uint8_t> mem;
    std::vector<struct iovec> iov;
    std::vector<size_t> starts;  // offset of each element in mem

    explicit TestVec(const std::vector<size_t> &lens)
    {
        // Guards also stand before the first element and after the last. Lengths {3, 0, 5} give
        // starts 3, 9 and 12 and a block of 20 bytes.
        size_t pos = GUARD_LEN;
        for (size_t len : lens) {
            starts.push_back(pos);
            pos += len + GUARD_LEN;
        }
        // Positions are computed first and the block is sized once, because the pointers taken in
        // the next loop would dangle if mem grew later.
        mem.assign(pos, GUARD);
        for (size_t i = 0; i < lens.size(); i++) {
            iov.push_back({mem.data() + starts[i], lens[i]});
        }
    }

    unsigned int cnt() const { return static_cast<unsigned int>(iov.size()); }
    // Relies on iov_size, itself one of the helpers, so expected totals in the tests are only as
    // good as that function.
    size_t total() const { return iov_size(iov.data(), cnt()); }

    // The concatenated contents.
    std::vector<uint8_t> flat() const
    {
        // Walks the elements directly instead of calling iov_to_buf, which keeps the expected
        // contents independent of the copy helpers under test.
        std::vector<uint8_t> out;
        for (const struct iovec &e : iov) {
            const auto *p = static_cast<const uint8_t *>(e.iov_base);
            out.insert(out.end(), p, p + e.iov_len);
        }
        return out;
    }

    // Fewer bytes than the total fill only the front; more make the assertion fail. A failing
    // ASSERT returns from this method only, so the calling test goes on with the failure recorded.
    void fill(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(iov_from_buf(iov.data(), cnt(), 0, bytes.data(), bytes.size()), bytes.size());
    }

    bool guards_intact() const
    {
        // Marks the bytes that belong to elements; what stays unmarked is guard space. It uses the
        // current lengths in iov, so shortening an element would turn its cut bytes into guard
        // space, where pattern data counts as damage.
        std::vector<bool> owned(mem.size());
        for (size_t e = 0; e < iov.size(); e++) {
            std::fill_n(owned.begin() + starts[e], iov[e].iov_len, true);
        }
        for (size_t pos = 0; pos < mem.size(); pos++) {
            if (!owned[pos] && mem[pos] != GUARD) {
                return false;
            }
        }
        return true;
    }

    // Whether d lies inside the memory of one element.
    bool points_inside(const struct iovec &d) const
    {
        const auto *p = static_cast<const uint8_t *>(d.iov_base);
        for (const struct iovec &e : iov) {
            const auto *b = static_cast<const uint8_t *>(e.iov_base);
            // Both ends must lie in the same element, so a slice that runs across a guard gap is
            // rejected. An empty slice sitting exactly at an element's end is accepted.
            if (p >= b && p + d.iov_len <= b + e.iov_len) {
                return true;
            }
        }
        return false;
    }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // The multiples of 7 alone would repeat after 256 bytes. Adding i >> 8 makes byte i + 256
        // one larger than byte i, so data shifted by a whole 256-byte block is still noticed.
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return v;
}

// Covers the empty array, a lone empty element, and empties at the front, in the middle, side by
// side and at the end. The totals stay at 16 bytes or below, so the tests can try each offset and
// length.
const std::vector<std::vector<size_t>> LAYOUTS = {
    {}, {0}, {5}, {3, 0, 5, 1, 0, 7}, {0, 0, 4}, {16}, {1, 1, 1, 1}, {9, 0},
};

TEST(IovBuffers, ToFromMemsetAgreeWithFlatCopy)
{
    for (const auto &lens : LAYOUTS) {
        // Used only for its total; the inner loop builds a fresh vector each time because two of
        // the three calls overwrite the contents.
        TestVec proto(lens);
        const size_t total = proto.total();
        for (size_t offset = 0; offset <= total; offset++) {
            // Goes two bytes past what remains after offset, to show that the calls clip and
            // return the shorter count. The subtraction cannot wrap, since offset never exceeds
            // total.
            for (size_t bytes = 0; bytes <= total - offset + 2; bytes++) {
                SCOPED_TRACE(testing::Message() << "layout of " << lens.size() << " total " << total
                                                << " offset " << offset << " bytes " << bytes);
                const size_t want = std::min(bytes, total - offset);
                const std::vector<uint8_t> content = pattern(total, 1);

                TestVec v(lens);
                v.fill(content);
                // The extra byte guarantees that out[want] exists even when nothing is clipped, so
                // the check below can see a write just past the copied data.
                std::vector<uint8_t> out(bytes + 1, 0x55);
                ASSERT_EQ(iov_to_buf(v.iov.data(), v.cnt(), offset, out.data(), bytes), want);
                ASSERT_TRUE(std::equal(out.begin(), out.begin() + want, content.begin() + offset));
                ASSERT_EQ(out[want], 0x55);

                // A different seed makes the new bytes differ from the old content, so a skipped
                // write is visible.
                const std::vector<uint8_t> src = pattern(bytes, 100);
                ASSERT_EQ(iov_from_buf(v.iov.data(), v.cnt(), offset, src.data(), bytes), want);
                // The same change is applied to a flat copy, and the whole contents are compared.
                // This also catches writes to element bytes before or after the range.
                std::vector<uint8_t> expect = content;
                std::copy(src.begin(), src.begin() + want, expect.begin() + offset);
                ASSERT_EQ(v.flat(), expect);
                ASSERT_TRUE(v.guards_intact());

                ASSERT_EQ(iov_memset(v.iov.data(), v.cnt(), offset, 0xa5, bytes), want);
                std::fill(expect.begin() + offset, expect.begin() + offset + want, 0xa5);
                ASSERT_EQ(v.flat(), expect);
                ASSERT_TRUE(v.guards_intact());
            }
        }
    }
}

// An offset equal to the total is legal, as the loops over offset <= total show. Here the total is
// 8, so 9 is the first offset that aborts, and it does so even for a request of 0 bytes. The
// quoted text is matched against what the dying child prints.
TEST(IovBuffersDeathTest, OffsetBeyondTheArrayAborts)
{
    TestVec v({3, 0, 5});
    uint8_t buf[4];
    EXPECT_DEATH(iov_to_buf(v.iov.data(), v.cnt(), 9, buf, 1), "offset == 0");
    EXPECT_DEATH(iov_from_buf(v.iov.data(), v.cnt(), 9, buf, 0), "offset == 0");
    EXPECT_DEATH(iov_memset(v.iov.data(), v.cnt(), 100, 0, 1), "offset == 0");
}

TEST(IovCopy, SlicesPointIntoTheSource)
{
    for (const auto &lens : LAYOUTS) {
        TestVec v(lens);
        const size_t total = v.total();
        const std::vector<uint8_t> content = pattern(total, 3);
        v.fill(content);
        for (size_t offset = 0; offset <= total; offset++) {
            for (size_t bytes = 0; bytes <= total - offset + 1; bytes++) {
                SCOPED_TRACE(testing::Message() << "offset " << offset << " bytes " << bytes);
                // One entry more than the capacity passed below, so that dst has storage even for
                // the layout without elements.
                std::vector<struct iovec> dst(v.cnt() + 1);
                const unsigned int n = iov_copy(dst.data(), v.cnt(), v.iov.data(), v.cnt(), offset, bytes);
                ASSERT_LE(n, v.cnt());
                const size_t want = std::min(bytes, total - offset);
                ASSERT_EQ(iov_size(dst.data(), n), want);
                std::vector<uint8_t> got(want);
                // Reads the data back through the slices, which proves their order and start
                // positions as well as the total length checked above.
                ASSERT_EQ(iov_to_buf(dst.data(), n, 0, got.data(), want), want);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + offset));
                for (unsigned int i = 0; i < n; i++) {
                    ASSERT_TRUE(v.points_inside(dst[i])) << i;
                }
            }
        }
    }
}

// From offset 1 the slices are 2 bytes of the first element and all 5 of the third; the empty one
// takes no slot. The last element no longer fits in two slots, so only 7 of the 8 available bytes
// are described, without an error.
TEST(IovCopy, StopsAtTheDestinationCapacity)
{
    TestVec v({3, 0, 5, 1});
    struct iovec dst[2];
    ASSERT_EQ(iov_copy(dst, 2, v.iov.data(), v.cnt(), 1, 100), 2u);
    EXPECT_EQ(dst[0].iov_base, v.mem.data() + v.starts[0] + 1);
    EXPECT_EQ(dst[0].iov_len, 2u);
    EXPECT_EQ(dst[1].iov_base, v.iov[2].iov_base);
    EXPECT_EQ(dst[1].iov_len, 5u);
}

struct DiscardCase {
    std::vector<size_t> lens;
    size_t bytes;
    // Bytes really discarded, which is less than asked when the elements run out.
    size_t ret;
    unsigned int cnt;      // elements left
    // For the front this is checked even when nothing is left, where it is one past the last
    // element; for the back it is ignored when nothing is left.
    size_t edge_index;     // front: index of the new first element; back: of the last
    size_t edge_skip;      // front: bytes cut from the new first element
    size_t edge_len;       // length of that element afterwards
};

TEST(IovDiscard, Front)
{
    static const DiscardCase cases[] = {
        {{3, 5}, 3, 3, 1, 1, 0, 5},  // exactly the first element: pointer at the second
        {{3, 5}, 0, 0, 2, 0, 0, 3},
        {{0, 0, 4, 0}, 0, 0, 2, 2, 0, 4},  // 0 bytes still drops leading empties
        {{3, 5}, 4, 4, 1, 1, 1, 4},
        {{3, 0, 5}, 3, 3, 1, 2, 0, 5},  // the empty element after the cut goes too
        {{3, 5}, 8, 8, 0, 2, 0, 0},
        {{3, 5}, 100, 8, 0, 2, 0, 0},  // ran out: less than asked
        {{}, 5, 0, 0, 0, 0, 0},
    };
    for (const DiscardCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "elements " << c.lens.size() << " bytes " << c.bytes);
        TestVec v(c.lens);
        // The call moves this local pointer and lowers cnt. The array in v stays where it is, so
        // the pointer can be compared with v.iov.data() afterwards.
        struct iovec *iov = v.iov.data();
        unsigned int cnt = v.cnt();
        EXPECT_EQ(iov_discard_front(&iov, &cnt, c.bytes), c.ret);
        EXPECT_EQ(cnt, c.cnt);
        EXPECT_EQ(iov, v.iov.data() + c.edge_index);
        if (cnt) {
            // Cutting into an element moves its base forward and shortens it. Dropping 4 bytes
            // from {3, 5} removes the first element and one byte of the second, leaving 4 bytes
            // that start 1 byte in.
            EXPECT_EQ(iov[0].iov_base, v.mem.data() + v.starts[c.edge_index] + c.edge_skip);
            EXPECT_EQ(iov[0].iov_len, c.edge_len);
        }
    }
}

TEST(IovDiscard, Back)
{
    static const DiscardCase cases[] = {
        {{3, 5}, 5, 5, 1, 0, 0, 3},
        {{3, 5}, 0, 0, 2, 1, 0, 5},
        {{4, 0, 0}, 0, 0, 1, 0, 0, 4},  // 0 bytes still drops trailing empties
        {{3, 5}, 6, 6, 1, 0, 0, 2},
        {{5, 0, 3}, 3, 3, 1, 0, 0, 5},
        {{3, 5}, 100, 8, 0, 0, 0, 0},
        {{}, 1, 0, 0, 0, 0, 0},
    };
    for (const DiscardCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "elements " << c.lens.size() << " bytes " << c.bytes);
        TestVec v(c.lens);
        unsigned int cnt = v.cnt();
        EXPECT_EQ(iov_discard_back(v.iov.data(), &cnt, c.bytes), c.ret);
        EXPECT_EQ(cnt, c.cnt);
        if (cnt) {
            EXPECT_EQ(cnt - 1, c.edge_index);
            // Cutting from the back changes only the length, so the base must still be the
            // element's start. Dropping 6 bytes from {3, 5} removes the last element and one byte
            // of the first, which keeps its base and has 2 bytes left.
            EXPECT_EQ(v.iov[cnt - 1].iov_base, v.mem.data() + v.starts[c.edge_index]);
            EXPECT_EQ(v.iov[cnt - 1].iov_len, c.edge_len);
        }
    }
}

TEST(IovHexdump, DumpsTheFirstBytesUpToTheLimit)
{
    TestVec v({3, 0, 20, 1, 17});
    const std::vector<uint8_t> content = pattern(v.total(), 0x20);
    v.fill(content);
    // The total is 41 bytes, so the limits cover nothing, a cut inside an element, the exact end
    // and a value beyond it.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{16}, size_t{30}, size_t{41}, size_t{1000}}) {
        char *got = nullptr, *want = nullptr;
        size_t got_len = 0, want_len = 0;
        // The stream's buffer and length are valid only after a flush or close, so each stream is
        // closed before its text is compared. The buffer then belongs to the caller and must be
        // freed.
        FILE *f = open_memstream(&got, &got_len);
        iov_hexdump(v.iov.data(), v.cnt(), f, "pfx", limit);
        fclose(f);
        f = open_memstream(&want, &want_len);
        // The expected text comes from dumping the same bytes as one flat buffer, so element
        // borders must leave no trace in the output. The flat call needs the limit clipped by
        // hand, because content holds only 41 bytes.
        zyva_hexdump(content.data(), f, "pfx", std::min(limit, content.size()));
        fclose(f);
        EXPECT_STREQ(got, want) << "limit " << limit;
        free(got);
        free(want);
    }
}

TEST(IOVector, GrowsToTwicePlusOne)
{
    IOVector q;
    zyva_iovec_init(&q, 0);
    EXPECT_EQ(q.niov, 0);
    EXPECT_EQ(q.nalloc, 0);
    EXPECT_EQ(q.size, 0u);
    // Capacity after each of the eight adds. A full array of n entries grows to 2n + 1, so the
    // steps are 0, 1, 3, 7 and 15.
    static constexpr int32_t capacities[] = {1, 3, 3, 7, 7, 7, 7, 15};
    char buf[8];
    for (size_t i = 0; i < ARRAY_SIZE(capacities); i++) {
        // Lengths run from 0 to 7 and sum to 28. The first add has length 0 and still takes an
        // entry, unlike the empty elements that concat leaves out.
        zyva_iovec_add(&q, buf + i, i);
        EXPECT_EQ(q.nalloc, capacities[i]) << i;
        EXPECT_EQ(q.niov, static_cast<int32_t>(i + 1));
    }
    EXPECT_EQ(q.size, 28u);
    EXPECT_EQ(q.iov[7].iov_base, buf + 7);
    EXPECT_EQ(q.iov[7].iov_len, 7u);

    // Reset forgets the entries but keeps the storage for reuse; destroy gives the storage up and
    // returns the vector to its empty state.
    zyva_iovec_reset(&q);
    EXPECT_EQ(q.niov, 0);
    EXPECT_EQ(q.size, 0u);
    EXPECT_EQ(q.nalloc, 15);  // the array is kept
    zyva_iovec_destroy(&q);
    EXPECT_EQ(q.iov, nullptr);
    EXPECT_EQ(q.nalloc, 0);
    EXPECT_EQ(q.niov, 0);
}

TEST(IOVector, ExternalBorrowsTheArray)
{
    TestVec v({3, 0, 5});
    IOVector q;
    zyva_iovec_init_external(&q, v.iov.data(), v.cnt());
    EXPECT_EQ(q.iov, v.iov.data());
    EXPECT_EQ(q.niov, 3);
    // A capacity of -1 marks the array as borrowed. Calls that would change the vector itself
    // check for it, and the caller remains responsible for the array.
    EXPECT_EQ(q.nalloc, -1);
    EXPECT_EQ(q.size, 8u);

    const std::vector<uint8_t> in = pattern(8, 9);
    // Asks for 100 bytes although in holds only 8, so the call must clip to the vector's size
    // before it reads the source. The calls below clip the same way: 6 bytes remain from offset 2,
    // and 1 from offset 7.
    EXPECT_EQ(zyva_iovec_from_buf(&q, 0, in.data(), 100), 8u);
    std::vector<uint8_t> out(8);
    EXPECT_EQ(zyva_iovec_to_buf(&q, 2, out.data(), 100), 6u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 6, in.begin() + 2));
    EXPECT_EQ(zyva_iovec_memset(&q, 7, 0, 100), 1u);
    EXPECT_EQ(v.flat().back(), 0);
    // Zero bytes from anything is a no-op, even into a borrowed vector.
    EXPECT_EQ(zyva_iovec_concat_iov(&q, v.iov.data(), v.cnt(), 0, 0), 0u);
}

// Borrowing blocks changes to the list of elements, not to the bytes they point at. Concat with a
// single byte aborts here, while a request for zero bytes is accepted.
TEST(IOVectorDeathTest, BorrowedVectorMayNotChange)
{
    TestVec v({3, 5});
    IOVector q;
    zyva_iovec_init_external(&q, v.iov.data(), v.cnt());
    char c;
    EXPECT_DEATH(zyva_iovec_add(&q, &c, 1), "ziov->nalloc != -1");
    EXPECT_DEATH(zyva_iovec_reset(&q), "ziov->nalloc != -1");
    EXPECT_DEATH(zyva_iovec_destroy(&q), "ziov->nalloc != -1");
    EXPECT_DEATH(zyva_iovec_concat_iov(&q, v.iov.data(), v.cnt(), 0, 1), "dst->nalloc != -1");
}

TEST(IOVector, ConcatAppendsTheCoveringElements)
{
    TestVec v({3, 0, 5, 1, 0, 7});
    const size_t total = v.total();
    const std::vector<uint8_t> content = pattern(total, 11);
    v.fill(content);
    IOVector src;
    zyva_iovec_init_external(&src, v.iov.data(), v.cnt());
    for (size_t offset = 0; offset <= total; offset++) {
        for (size_t bytes = 0; bytes <= total - offset + 1; bytes++) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " bytes " << bytes);
            IOVector q;
            // Room for one entry, taken at once by head, so appending anything has to grow the
            // array and keep the existing entry in front.
            zyva_iovec_init(&q, 1);
            char head = 'h';
            zyva_iovec_add(&q, &head, 1);
            const size_t want = std::min(bytes, total - offset);
            ASSERT_EQ(zyva_iovec_concat(&q, &src, offset, bytes), want);
            ASSERT_EQ(q.size, want + 1);
            ASSERT_EQ(q.iov[0].iov_base, &head);
            std::vector<uint8_t> got(want);
            // Starts at offset 1 to step over the byte of head that precedes the appended data.
            ASSERT_EQ(zyva_iovec_to_buf(&q, 1, got.data(), want), want);
            ASSERT_TRUE(std::equal(got.begin(), got.end(), content.begin() + offset));
            for (int32_t i = 1; i < q.niov; i++) {
                ASSERT_TRUE(v.points_inside(q.iov[i]));
                // Empty source elements, and elements that the range does not touch, must not be
                // appended as empty entries.
                ASSERT_NE(q.iov[i].iov_len, 0u);
            }
            zyva_iovec_destroy(&q);
        }
    }
}

TEST(IOVectorDeathTest, ConcatFromBeyondTheSourceAborts)
{
    TestVec v({3, 5});
    IOVector q;
    zyva_iovec_init(&q, 0);
    EXPECT_DEATH(zyva_iovec_concat_iov(&q, v.iov.data(), v.cnt(), 9, 1), "soffset == 0");
    zyva_iovec_destroy(&q);
}

TEST(IOVector, IsZeroSeesEveryByte)
{
    // Lengths on both sides of the 16-byte multiples that the fast test takes.
    const std::vector<size_t> lens = {0, 1, 15, 16, 17, 31, 32, 33, 64, 100};
    TestVec v(lens);
    // Needed because a new TestVec starts out filled with the guard value, which is not zero.
    std::vector<uint8_t> zeros(v.total());
    v.fill(zeros);
    IOVector q;
    zyva_iovec_init_external(&q, v.iov.data(), v.cnt());
    EXPECT_TRUE(zyva_iovec_is_zero(&q));
    for (size_t pos = 0; pos < v.total(); pos++) {
        const uint8_t one = 1;
        // Sets a single byte and clears it again at the end of the pass, so each of the 309
        // positions is tested as the only nonzero byte. A test that skipped the tail after a
        // 16-byte block would miss some of them.
        iov_from_buf(v.iov.data(), v.cnt(), pos, &one, 1);
        ASSERT_FALSE(zyva_iovec_is_zero(&q)) << pos;
        iov_memset(v.iov.data(), v.cnt(), pos, 0, 1);
    }
    EXPECT_TRUE(zyva_iovec_is_zero(&q));

    IOVector empty;
    zyva_iovec_init(&empty, 0);
    // A vector without elements counts as zero.
    EXPECT_TRUE(zyva_iovec_is_zero(&empty));
    zyva_iovec_destroy(&empty);
}

TEST(IOVector, CompareGivesTheFirstDifferingOffset)
{
    const std::vector<size_t> lens = {4, 0, 6, 5};
    TestVec a(lens), b(lens);
    const std::vector<uint8_t> content = pattern(a.total(), 5);
    a.fill(content);
    b.fill(content);
    IOVector qa, qb;
    zyva_iovec_init_external(&qa, a.iov.data(), a.cnt());
    zyva_iovec_init_external(&qb, b.iov.data(), b.cnt());
    // Equal contents give -1, because 0 is a valid result that means the first byte differs.
    EXPECT_EQ(zyva_iovec_compare(&qa, &qb), -1);
    for (size_t pos = 0; pos < content.size(); pos++) {
        std::vector<uint8_t> changed = content;
        changed[pos] ^= 0x80;
        b.fill(changed);
        // The offset counts across elements and not within one: a change in the first byte of the
        // 6-byte element gives 4.
        ASSERT_EQ(zyva_iovec_compare(&qa, &qb), static_cast<ssize_t>(pos));
    }
    // Differing only in the last byte of the third non-empty element.
    std::vector<uint8_t> changed = content;
    changed.back() ^= 1;
    b.fill(changed);
    EXPECT_EQ(zyva_iovec_compare(&qa, &qb), 4 + 6 + 5 - 1);

    IOVector empty1, empty2;
    zyva_iovec_init(&empty1, 0);
    zyva_iovec_init(&empty2, 0);
    EXPECT_EQ(zyva_iovec_compare(&empty1, &empty2), -1);
    zyva_iovec_destroy(&empty1);
    zyva_iovec_destroy(&empty2);
}

// Compare walks both vectors element by element and so requires equal counts and equal lengths.
// Here b has one element too many, while c has the right count but a second element of 5 bytes
// instead of 6.
TEST(IOVectorDeathTest, CompareNeedsTheSameShape)
{
    TestVec a({4, 6}), b({4, 6, 1}), c({4, 5});
    IOVector qa, qb, qc;
    zyva_iovec_init_external(&qa, a.iov.data(), a.cnt());
    zyva_iovec_init_external(&qb, b.iov.data(), b.cnt());
    zyva_iovec_init_external(&qc, c.iov.data(), c.cnt());
    EXPECT_DEATH(zyva_iovec_compare(&qa, &qb), "a->niov == b->niov");
    // The pattern is a regular expression, so the brackets are escaped to match literally.
    EXPECT_DEATH(zyva_iovec_compare(&qa, &qc), "a->iov\\[i\\].iov_len == b->iov\\[i\\].iov_len");
}

TEST(IOVector, CloneSharesBufferBytesOfOverlappingElements)
{
    char parent[32];
    struct iovec src_iov[] = {{parent + 0, 10}, {parent + 4, 8}};
    IOVector src, dst;
    zyva_iovec_init_external(&src, src_iov, 2);
    zyva_iovec_init(&dst, 0);
    // The lengths add up to 18, but the two elements together cover only parent[0] to parent[11].
    // Twelve bytes are enough because the shared ones are placed once.
    char buf[12];
    zyva_iovec_clone(&dst, &src, buf);
    ASSERT_EQ(dst.niov, 2);
    EXPECT_EQ(dst.iov[0].iov_base, buf + 0);
    EXPECT_EQ(dst.iov[0].iov_len, 10u);
    EXPECT_EQ(dst.iov[1].iov_base, buf + 4);  // the same byte as parent[4]
    EXPECT_EQ(dst.iov[1].iov_len, 8u);
    EXPECT_EQ(dst.size, 18u);
    zyva_iovec_destroy(&dst);
}

// Random element sets: elements whose memory intersects keep their relative
// position in the buffer, disjoint ones get disjoint buffer bytes, and the
// buffer needs no more than the union of the source memory.
TEST(IOVector, CloneKeepsTheOverlapStructure)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(1141);
    static char parent[256];
    for (int round = 0; round < 300; round++) {
        const int n = 1 + rng() % 8;
        std::vector<struct iovec> src_iov;
        for (int i = 0; i < n; i++) {
            // The highest start is 199 and the greatest length 50, so an element ends at 249 at
            // the latest and stays within the 256 bytes of parent. About one in five elements is
            // empty.
            const size_t start = rng() % 200;
            const size_t len = rng() % 5 == 0 ? 0 : 1 + rng() % 50;
            src_iov.push_back({parent + start, len});
        }
        std::vector<bool> covered(sizeof(parent));
        for (const struct iovec &e : src_iov) {
            const size_t s = static_cast<char *>(e.iov_base) - parent;
            std::fill_n(covered.begin() + s, e.iov_len, true);
        }
        // Counts each covered byte once, however many elements share it. This is the most buffer
        // space that clone may use.
        const size_t union_size = std::count(covered.begin(), covered.end(), true);

        IOVector src, dst;
        zyva_iovec_init_external(&src, src_iov.data(), n);
        zyva_iovec_init(&dst, 0);
        char marker;
        zyva_iovec_add(&dst, &marker, 1);  // clone appends
        // The spare byte gives the buffer an address even if the elements of a round are all
        // empty. The bounds check below uses union_size, so use of the spare byte would still be
        // noticed.
        std::vector<char> buf(union_size + 1);
        zyva_iovec_clone(&dst, &src, buf.data());
        ASSERT_EQ(dst.niov, n + 1);
        ASSERT_EQ(dst.iov[0].iov_base, &marker);
        for (int i = 0; i < n; i++) {
            // Entry 0 is the marker, so the clone of source element i is entry i + 1.
            const struct iovec &d = dst.iov[i + 1];
            ASSERT_EQ(d.iov_len, src_iov[i].iov_len);
            const char *db = static_cast<char *>(d.iov_base);
            ASSERT_GE(db, buf.data());
            ASSERT_LE(db + d.iov_len, buf.data() + union_size);
        }
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                const char *si = static_cast<char *>(src_iov[i].iov_base);
                const char *sj = static_cast<char *>(src_iov[j].iov_base);
                const char *di = static_cast<char *>(dst.iov[i + 1].iov_base);
                const char *dj = static_cast<char *>(dst.iov[j + 1].iov_base);
                const size_t li = src_iov[i].iov_len, lj = src_iov[j].iov_len;
                // An empty element has no bytes to share, so its position relative to the others
                // is not checked.
                if (!li || !lj) {
                    continue;
                }
                // Two half-open ranges meet when each starts before the other ends. Ranges that
                // merely touch do not meet, so their clones need not be adjacent.
                const bool src_meet = si < sj + lj && sj < si + li;
                const bool dst_meet = di < dj + lj && dj < di + li;
                ASSERT_EQ(src_meet, dst_meet) << "round " << round << " " << i << "," << j;
                if (src_meet) {
                    ASSERT_EQ(di - dj, si - sj) << "round " << round << " " << i << "," << j;
                }
            }
        }
        zyva_iovec_destroy(&dst);
    }
}

TEST(IOVector, DiscardBackDropsExactly)
{
    IOVector q;
    zyva_iovec_init(&q, 0);
    char buf[16];
    zyva_iovec_add(&q, buf, 4);
    zyva_iovec_add(&q, buf + 4, 0);
    zyva_iovec_add(&q, buf + 4, 6);
    // Of the 10 bytes, 6 go with the last element; the empty one goes too, and 1 byte is cut from
    // the first, which leaves 3.
    zyva_iovec_discard_back(&q, 7);
    EXPECT_EQ(q.niov, 1);
    EXPECT_EQ(q.size, 3u);
    EXPECT_EQ(q.iov[0].iov_len, 3u);
    zyva_iovec_discard_back(&q, 3);
    EXPECT_EQ(q.niov, 0);
    EXPECT_EQ(q.size, 0u);
    zyva_iovec_destroy(&q);
}

// Unlike iov_discard_back, which returns a smaller count when asked for too much, the IOVector
// form treats this as a caller error and aborts.
TEST(IOVectorDeathTest, DiscardBackBeyondTheSizeAborts)
{
    IOVector q;
    zyva_iovec_init(&q, 0);
    char buf[4];
    zyva_iovec_add(&q, buf, 4);
    EXPECT_DEATH(zyva_iovec_discard_back(&q, 5), "ziov->size >= bytes");
    zyva_iovec_destroy(&q);
}

// Socket and descriptor transfers.

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
    void close_end(int i)
    {
        close(fd[i]);
        // Marks the end as closed so that the destructor does not close the same number again,
        // which could by then belong to another descriptor.
        fd[i] = -1;
    }
};

void set_nonblock(int fd)
{
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// Resets the per-call transfer limit however a test ends.
struct TransferLimit {
    explicit TransferLimit(size_t bytes) { iov_set_max_transfer_for_testing(bytes); }
    ~TransferLimit() { iov_set_max_transfer_for_testing(0); }
};

// Copies the pointers and lengths but not the bytes they refer to, so it shows changes to the
// element array only.
std::vector<struct iovec> snapshot(const TestVec &v)
{
    return v.iov;
}

bool same_elements(const std::vector<struct iovec> &a, const std::vector<struct iovec> &b)
{
    // The sizes are compared first because std::equal takes the length from a alone and would read
    // past a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const struct iovec &x, const struct iovec &y) {
               return x.iov_base == y.iov_base && x.iov_len == y.iov_len;
           });
}

// Sends a range of one layout and receives it into a range of another,
// through a socket pair, with the per-call limit given.
void round_trip(size_t limit)
{
    TransferLimit lim(limit);
    // The sending side holds 116 bytes and the receiving side 139, with element borders at
    // different places, so one side's elements rarely match the other's.
    TestVec out({3, 0, 5, 1, 0, 7, 100, 0});
    TestVec in({4, 4, 50, 0, 1, 80});
    const std::vector<uint8_t> content = pattern(out.total(), 21);
    out.fill(content);
    struct Case {
        size_t out_offset, bytes, in_offset;
    };
    // {2, 2, 3} crosses an element border on both sides. {8, 100, 39} ends at 139, the last
    // receiving byte, and {115, 1, 138} moves the last byte of one layout to the last of the
    // other.
    static constexpr Case cases[] = {
        {0, 116, 0}, {0, 1, 0}, {2, 2, 3}, {3, 6, 0}, {8, 100, 39}, {115, 1, 138}, {16, 100, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << limit << " out " << c.out_offset << "+"
                                        << c.bytes << " in " << c.in_offset);
        SocketPair sp;
        const auto out_before = snapshot(out), in_before = snapshot(in);
        // Sending and receiving run one after the other in this thread. That works because at most
        // 116 bytes are in flight and the socket buffer can hold them.
        ASSERT_EQ(iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), c.out_offset, c.bytes, true),
                  static_cast<ssize_t>(c.bytes));
        // Clears the target first, so that the checks below can tell bytes outside the range that
        // were written from those left alone.
        in.fill(std::vector<uint8_t>(in.total(), 0));
        ASSERT_EQ(iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), c.in_offset, c.bytes, false),
                  static_cast<ssize_t>(c.bytes));
        const std::vector<uint8_t> got = in.flat();
        ASSERT_TRUE(std::equal(got.begin() + c.in_offset, got.begin() + c.in_offset + c.bytes,
                               content.begin() + c.out_offset));
        // Nothing outside the receiving range was written.
        ASSERT_TRUE(std::all_of(got.begin(), got.begin() + c.in_offset, [](uint8_t b) { return b == 0; }));
        ASSERT_TRUE(std::all_of(got.begin() + c.in_offset + c.bytes, got.end(), [](uint8_t b) { return b == 0; }));
        // Partial transfers must not leave shortened or moved elements behind, even when a call
        // ended in the middle of one.
        ASSERT_TRUE(same_elements(out.iov, out_before)) << "caller's array changed";
        ASSERT_TRUE(same_elements(in.iov, in_before)) << "caller's array changed";
        ASSERT_TRUE(in.guards_intact());
    }
}

TEST(IovSendRecv, RoundTripOfRanges)
{
    round_trip(0);
}

TEST(IovSendRecv, RoundTripWithElementsSplitAcrossCalls)
{
    // At most 7 bytes per call means at least 17 calls for the 116-byte case, with the 100-byte
    // element split over many of them. A limit of 1 splits each longer element at each byte.
    round_trip(7);
    round_trip(1);
}

TEST(IovSendRecv, ZeroBytesDoesNothing)
{
    SocketPair sp;
    // If the call tried to receive, the empty non-blocking socket would give -1 at once instead of
    // hanging the test.
    set_nonblock(sp.fd[1]);
    EXPECT_EQ(iov_send_recv(sp.fd[1], nullptr, 0, 0, 0, false), 0);
}

// A blocking transfer larger than the socket buffers: the receiver gets it
// in many partial passes and must still see every byte in order.
TEST(IovSendRecv, LargeTransferThroughPartialPasses)
{
    std::mt19937 rng(41);
    std::vector<size_t> out_lens, in_lens;
    size_t total = 0;
    while (total < (4u << 20)) {
        const size_t len = rng() % 3 == 0 ? 0 : rng() % 70000;
        out_lens.push_back(len);
        total += len;
    }
    for (size_t left = total; left;) {
        // The length is at least 1 and at most what is left, so the loop ends and the receiving
        // lengths add up to exactly total.
        const size_t len = std::min<size_t>(left, 1 + rng() % 50000);
        in_lens.push_back(len);
        left -= len;
    }
    TestVec out(out_lens), in(in_lens);
    const std::vector<uint8_t> content = pattern(total, 77);
    out.fill(content);

    SocketPair sp;
    ssize_t sent = 0;
    // The sender needs its own thread: at least 4 MiB does not fit in the socket buffers, so a
    // send from this thread would wait for a receiver that never starts. The result in sent is
    // read only after the join.
    std::thread sender([&] { sent = iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), 0, total, true); });
    const ssize_t got = iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), 0, total, false);
    sender.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(total));
    EXPECT_EQ(got, static_cast<ssize_t>(total));
    EXPECT_TRUE(in.flat() == content);
}

TEST(IovSendRecv, PeerClosingHalfwayGivesTheHalf)
{
    TestVec in({10, 0, 10, 12});
    SocketPair sp;
    const std::vector<uint8_t> half = pattern(16, 3);
    ASSERT_EQ(write(sp.fd[0], half.data(), half.size()), 16);
    // With the peer closed, the receiver sees end of data after the 16 queued bytes instead of
    // waiting for the other 16. The short count is the result, not an error.
    sp.close_end(0);
    EXPECT_EQ(iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), 0, 32, false), 16);
    const std::vector<uint8_t> got = in.flat();
    EXPECT_TRUE(std::equal(half.begin(), half.end(), got.begin()));
}

TEST(IovSendRecv, NonBlockingReceiveReportsProgressOrEagain)
{
    TestVec in({5, 5, 10});
    SocketPair sp;
    set_nonblock(sp.fd[1]);
    errno = 0;
    // With no byte moved, a call that would block reports -1 and EAGAIN.
    EXPECT_EQ(iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), 0, 20, false), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(write(sp.fd[0], "0123456789", 10), 10);
    // The queued bytes fill the first two elements before the third would block. The progress is
    // returned as 10, since an error here would hide bytes already taken from the socket.
    EXPECT_EQ(iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), 0, 20, false), 10);
    std::vector<uint8_t> got = in.flat();
    EXPECT_EQ(std::string(got.begin(), got.begin() + 10), "0123456789");
}

TEST(IovSendRecv, NonBlockingSendReportsProgressThenEagain)
{
    SocketPair sp;
    const int small = 4096;
    setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    set_nonblock(sp.fd[0]);
    const size_t total = 4u << 20;  // far more than both socket buffers hold
    // The contents are left at the guard value because this test looks only at counts and errors.
    TestVec out({total / 2, 0, total / 2});
    const ssize_t first = iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), 0, total, true);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<ssize_t>(total));
    errno = 0;
    // Resumes at offset first, as a caller would after a partial send. Nobody has read from the
    // peer, so there is still no room and no byte moves.
    EXPECT_EQ(iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), first, total - first, true), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(IovSendRecv, SendToAClosedPeerIsAnError)
{
    TestVec out({8});
    SocketPair sp;
    sp.close_end(1);
    errno = 0;
    // Fails with EPIPE instead of raising a signal that ends the process.
    EXPECT_EQ(iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), 0, 8, true), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(IovSendRecvDeathTest, RangeBeyondTheArrayAborts)
{
    TestVec out({8});
    SocketPair sp;
    // The range is one byte longer than the element, and the call aborts instead of sending the 8
    // bytes that exist.
    EXPECT_DEATH(iov_send_recv(sp.fd[0], out.iov.data(), out.cnt(), 0, 9, true), "niov < iov_cnt");
}

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process, and an
// ignored signal would not interrupt the blocked call.
void on_signal(int) {}

// Signals that interrupt a blocking receive do not end it early.
TEST(IovSendRecv, InterruptedCallsAreRetried)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_signal;  // no SA_RESTART: blocked calls fail with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    SocketPair sp;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    TestVec in({6, 6}), fin({5, 7});
    std::atomic<bool> done{false};
    ssize_t got = 0, fgot = 0;
    // Blocks first on the socket and then on the pipe, so both retry paths are tested in turn. The
    // results are plain variables and are read only after the join.
    std::thread reader([&] {
        got = iov_send_recv(sp.fd[1], in.iov.data(), in.cnt(), 0, 12, false);
        fgot = fd_readv(pipefd[0], fin.iov.data(), fin.cnt());
        done = true;
    });
    // Nothing has been written yet, so these signals reach the reader while it waits in the socket
    // receive. The second loop does the same for the pipe read.
    for (int i = 0; i < 20; i++) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(write(sp.fd[0], "abcdefghijkl", 12), 12);
    // The thread handle stays valid for pthread_kill even if the reader has finished, because the
    // join comes later.
    for (int i = 0; i < 20 && !done; i++) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(write(pipefd[1], "ABCDEFGHIJKL", 12), 12);
    reader.join();
    EXPECT_EQ(got, 12);
    EXPECT_EQ(fgot, 12);
    std::vector<uint8_t> g = in.flat(), fg = fin.flat();
    EXPECT_EQ(std::string(g.begin(), g.end()), "abcdefghijkl");
    EXPECT_EQ(std::string(fg.begin(), fg.end()), "ABCDEFGHIJKL");
    close(pipefd[0]);
    close(pipefd[1]);
    // The old handler comes back only after the reader has been joined, when no more signals are
    // sent to it.
    sigaction(SIGUSR1, &old, nullptr);
}

struct TempFile {
    int fd;
    TempFile()
    {
        // A writable array, since mkstemp replaces the X characters with the name it chose.
        char name[] = "/tmp/zyva-test-iov-XXXXXX";
        fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        // Removing the name at once means that no file is left behind, even if the test crashes.
        // The data lives on until the descriptor is closed.
        unlink(name);
    }
    ~TempFile() { close(fd); }
};

TEST(IovFd, ManyMoreElementsThanOneHostCallTakes)
{
    // 3000 one-byte elements: more than the host's limit on elements per call.
    constexpr size_t N = 3000;
    TestVec out(std::vector<size_t>(N, 1)), in(std::vector<size_t>(N, 1));
    const std::vector<uint8_t> content = pattern(N, 8);
    out.fill(content);
    TempFile f;
    EXPECT_EQ(fd_writev(f.fd, out.iov.data(), out.cnt()), static_cast<ssize_t>(N));
    // Reading and writing share one file position, so it must go back to the start or the read
    // would find only the end of the file.
    ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(fd_readv(f.fd, in.iov.data(), in.cnt()), static_cast<ssize_t>(N));
    EXPECT_TRUE(in.flat() == content);
}

TEST(IovFd, ShortFileEndsTheRead)
{
    TempFile f;
    ASSERT_EQ(write(f.fd, "0123456789ab", 12), 12);
    ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
    TestVec in({5, 0, 5, 10});
    // The elements could take 20 bytes, but the file ends after 12: two full elements and 2 bytes
    // of the last. The next call, already at the end, returns 0 and not -1.
    EXPECT_EQ(fd_readv(f.fd, in.iov.data(), in.cnt()), 12);
    std::vector<uint8_t> g = in.flat();
    EXPECT_EQ(std::string(g.begin(), g.begin() + 12), "0123456789ab");
    EXPECT_EQ(fd_readv(f.fd, in.iov.data(), in.cnt()), 0);
}

TEST(IovFd, ErrorBeforeAnyByteIsMinusOne)
{
    TestVec v({4});
    // Cleared before each call so that the EBADF found afterwards comes from that call.
    errno = 0;
    EXPECT_EQ(fd_readv(-1, v.iov.data(), v.cnt()), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(fd_writev(-1, v.iov.data(), v.cnt()), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(IovFd, ElementsSplitAcrossCallsArriveWhole)
{
    TransferLimit lim(5);
    // Both sides hold 24 bytes with different borders. At 5 bytes per call the 12-byte and 20-byte
    // elements must be resumed in the middle several times.
    TestVec out({12, 0, 3, 9}), in({1, 20, 3});
    const std::vector<uint8_t> content = pattern(24, 90);
    out.fill(content);
    TempFile f;
    EXPECT_EQ(fd_writev(f.fd, out.iov.data(), out.cnt()), 24);
    ASSERT_EQ(lseek(f.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(fd_readv(f.fd, in.iov.data(), in.cnt()), 24);
    EXPECT_TRUE(in.flat() == content);
}

// Read-only zero pages, mapped lazily: elements of several GiB that cost no
// memory as long as nothing writes to them.
struct HugeZeroes {
    size_t len;
    void *mem;
    explicit HugeZeroes(size_t n) : len(n)
    {
        // The pages are read-only, so these elements can serve only as a source; receiving into
        // them would fail.
        mem = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(mem, MAP_FAILED);
        // Best effort, for speed only: map the huge zero page up front
        // instead of taking half a million faults during the transfer.
        madvise(mem, len, MADV_HUGEPAGE);
        madvise(mem, len, MADV_POPULATE_READ);
    }
    ~HugeZeroes() { munmap(mem, len); }
};

// The thread sanitizer checks every byte a writev or sendmsg reads through
// its shadow memory, which it fills in for the whole range: elements of
// several GiB take about twice their size in resident memory (17 GiB for
// the write below), more than a machine running the suite in parallel has.
#if defined(ZYVA_TSAN) || defined(__SANITIZE_THREAD__)
constexpr bool shadow_of_huge_elements = true;
#else
// A constant instead of conditional compilation around the tests, so their bodies are still
// compiled when they are skipped.
constexpr bool shadow_of_huge_elements = false;
#endif
constexpr const char *SHADOW_TOO_BIG =
    "the thread sanitizer's shadow of elements of several GiB needs about twice their size in "
    "memory";

TEST(IovHuge, WriteOfElementsOverTwoAndFourGibMovesEverything)
{
    if (shadow_of_huge_elements) {
        GTEST_SKIP() << SHADOW_TOO_BIG;
    }
    // Both lengths go beyond a signed 32-bit count, and the second also beyond an unsigned one:
    // cut to 32 bits it would be 3. The small odd parts make such a cut show in the total.
    const size_t big = (size_t{3} << 30) + 5, bigger = (size_t{4} << 30) + 3;
    HugeZeroes z(bigger);
    int devnull = open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    char tail[10] = {};
    // One mapping of the larger size serves both big elements. The short one between them checks
    // that the transfer moves on correctly after a huge element, for 7 GiB + 18 bytes in total.
    struct iovec iov[] = {{z.mem, big}, {tail, sizeof(tail)}, {z.mem, bigger}};
    EXPECT_EQ(fd_writev(devnull, iov, 3), static_cast<ssize_t>(big + sizeof(tail) + bigger));
    close(devnull);
}

TEST(IovHuge, SendOfAnElementOverTwoGibArrivesWhole)
{
    if (shadow_of_huge_elements) {
        GTEST_SKIP() << SHADOW_TOO_BIG;
    }
    const size_t big = (size_t{2} << 30) + 4097;
    HugeZeroes z(big);
    SocketPair sp;
    size_t received = 0;
    bool all_zero = true;
    std::thread reader([&] {
        std::vector<char> buf(1 << 20);
        const std::vector<char> zeros(1 << 20);
        for (;;) {
            const ssize_t n = read(sp.fd[1], buf.data(), buf.size());
            // The loop ends when the sending end is closed and the data has been drained; a read
            // error ends it too, and the byte count below then falls short.
            if (n <= 0) {
                break;
            }
            // The sticky flag keeps one bad chunk visible to the end. It also catches the byte of
            // head, which is not zero and must not be sent.
            all_zero &= memcmp(buf.data(), zeros.data(), n) == 0;
            received += n;
        }
    });
    char head = 'h';
    struct iovec iov[] = {{&head, 1}, {z.mem, big}};
    // Offset 1 skips head, so the transfer starts exactly at the huge element.
    const ssize_t sent = iov_send_recv(sp.fd[0], iov, 2, 1, big, true);
    // Must come before the join: the reader stops only at end of data, and with this end still
    // open it would wait forever.
    sp.close_end(0);
    reader.join();
    EXPECT_EQ(sent, static_cast<ssize_t>(big));
    EXPECT_EQ(received, big);
    EXPECT_TRUE(all_zero);
}

} // namespace
