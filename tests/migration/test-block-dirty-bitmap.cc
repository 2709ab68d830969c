// The "dirty-bitmap" section in-process: what the sending side writes for
// bitmaps of null and zcow2 nodes, decoded here; round trips into fresh
// nodes of the same names, in precopy and in postcopy; refusals while
// collecting; crafted records against the loading side; and the source's
// persistent bitmaps after a migration that did not complete.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/dirty-bitmap.h"
#include "block/zcow2-test.h"
#include "migration-object-env.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/migration.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "zapi-gen/zapi-commands-block-core.h"

namespace {

using testing::HasSubstr;

// The bits of a record's flags byte, which combine: 0x42 is BITS | ZEROES, a range with no data
// after it. They also decide which fields follow, in the order that decode reads them.
constexpr uint8_t EOS = 0x01;
constexpr uint8_t ZEROES = 0x02;
constexpr uint8_t BITMAP_NAME = 0x04;
constexpr uint8_t DEVICE_NAME = 0x08;
constexpr uint8_t START = 0x10;
constexpr uint8_t COMPLETE = 0x20;
constexpr uint8_t BITS = 0x40;

// Bits of the byte that follows the granularity in a START record. A record with 0x03 here
// announces a bitmap that is both enabled and persistent.
constexpr uint8_t START_ENABLED = 0x01;
constexpr uint8_t START_PERSISTENT = 0x02;

constexpr uint64_t GiB = uint64_t(1) << 30;

// Section bytes written by hand.
struct Bytes {
    // The writers append in call order and return the object, so that a record reads as one
    // expression. None of them adds the closing EOS; a case that leaves it out has a section cut
    // short.
    std::vector<uint8_t> b;
    Bytes &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    // Most significant byte first: be32(1000) appends 00 00 03 e8.
    Bytes &be32(uint32_t v)
    {
        for (int i = 3; i >= 0; i--) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
        return *this;
    }
    Bytes &be64(uint64_t v)
    {
        for (int i = 7; i >= 0; i--) {
            b.push_back(uint8_t(v >> (8 * i)));
        }
        return *this;
    }
    // One length byte, then the characters with no terminator. The length has to fit that byte, so
    // names here stay within 255 bytes.
    Bytes &str(const std::string &s)
    {
        b.push_back(uint8_t(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Adds no length of its own. For the data of a BITS record the caller writes the size with
    // be64 first, which lets a case announce one size and supply another.
    Bytes &raw(const std::vector<uint8_t> &v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
};

// One record as the sender writes it (one flags byte); EOS alone is a
// record of its own here.
struct Record {
    // A field whose flag is absent keeps its default. An empty node or bitmap therefore means that
    // the record gave no name and goes on with the one named before it.
    uint8_t flags = 0;
    std::string node;
    std::string bitmap;
    uint32_t granularity = 0;
    uint8_t start_flags = 0;
    uint64_t first_sector = 0;
    uint32_t nr_sectors = 0;
    std::vector<uint8_t> data;
};

// Holds a reference to the bytes, not a copy, so the vector must outlive the reader. decode meets
// this by keeping the reader local to the call.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t> &b) : b_(b) {}
    bool done() const { return at_ >= b_.size(); }
    // The checked at() throws when a record ends too early, so a truncated fixed-size field fails
    // the test at once.
    uint8_t u8() { return b_.at(at_++); }
    // Each byte read pushes the earlier ones up by eight bits: 00 01 00 00 gives 65536.
    uint64_t be(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | u8();
        }
        return v;
    }
    std::string str()
    {
        size_t len = u8();
        std::string s(b_.begin() + long(at_), b_.begin() + long(at_ + len));
        at_ += len;
        return s;
    }
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> v(b_.begin() + long(at_), b_.begin() + long(at_ + n));
        at_ += n;
        return v;
    }

private:
    const std::vector<uint8_t> &b_;
    size_t at_ = 0;
};

// Splits a sender's output into records. There are no separators, so a field read in the wrong
// order or width would shift all that follows; the tests' exact record counts catch such a slip.
std::vector<Record> decode(const std::vector<uint8_t> &b)
{
    std::vector<Record> out;
    Reader r(b);
    while (!r.done()) {
        Record rec;
        rec.flags = r.u8();
        if (rec.flags & DEVICE_NAME) {
            rec.node = r.str();
        }
        if (rec.flags & BITMAP_NAME) {
            rec.bitmap = r.str();
        }
        if (rec.flags & START) {
            rec.granularity = uint32_t(r.be(4));
            rec.start_flags = r.u8();
        }
        if (rec.flags & BITS) {
            rec.first_sector = r.be(8);
            rec.nr_sectors = uint32_t(r.be(4));
            // A zero range ends after its sector count. Otherwise a 64-bit size follows and then
            // that many bytes, both taken in the one expression.
            if (!(rec.flags & ZEROES)) {
                rec.data = r.bytes(size_t(r.be(8)));
            }
        }
        out.push_back(rec);
    }
    return out;
}

// A writing stream whose bytes are read after each handler call.
class Output {
public:
    // arr_ is declared before f_, so the array already exists when the stream is opened on it.
    // Swapping the two members would hand over an uninitialised pointer.
    Output() : f_(zyva_file_new_output_buffer(arr_)) {}
    ~Output()
    {
        // The stream writes into the array, so it is closed before the array is freed.
        zyva_file_close(f_);
        g_byte_array_free(arr_, TRUE);
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ZYVAFile *f() { return f_; }
    // The bytes written since the last take.
    std::vector<uint8_t> take()
    {
        // Bytes may still sit in the stream's own buffer. Without the flush they would show up in
        // a later take and be counted to the wrong handler call.
        zyva_file_flush(f_);
        std::vector<uint8_t> v(arr_->data + taken_, arr_->data + arr_->len);
        // The array is not trimmed; taken_ marks where the next take begins.
        taken_ = arr_->len;
        return v;
    }

private:
    GByteArray *arr_ = g_byte_array_new();
    ZYVAFile *f_;
    size_t taken_ = 0;
};

// Drives the section's handlers directly, without a migration thread or a second process. Source
// and destination share this process, so a test saves, drops its nodes, creates new ones under the
// same names and loads the saved bytes into those.
class DirtyBitmapMigrationTest : public Zcow2Test {
protected:
    static void SetUpTestSuite()
    {
        Zcow2Test::SetUpTestSuite();
        // This function runs for each suite built on the fixture, the derived load suite included.
        // The static makes the registration happen once in the process.
        static bool registered = (dirty_bitmap_mig_init(), true);
        (void)registered;
    }

    void SetUp() override
    {
        Zcow2Test::SetUp();
        MigrationState *ms = migration_get_current();
        // Other tests in the process share this migration object, so the capabilities start from a
        // known state with just the one under test switched on.
        for (bool &on : ms->enabled_capabilities) {
            on = false;
        }
        ms->enabled_capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = true;
        ms->state = MIGRATION_STATUS_ACTIVE;
        // The handlers are reached through the registry entry, which supplies both the function
        // table and the opaque pointer that each call needs.
        for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
            if (!strcmp(se->idstr, "dirty-bitmap")) {
                se_ = se;
            }
        }
        ASSERT_NE(se_, nullptr);
    }

    void TearDown() override
    {
        // Whatever a test left collected is let go, then the nodes.
        ops()->save_cleanup(se_->opaque);
        dirty_bitmap_mig_before_vm_start();
        // drop_disk erases its own entry from disks_, and that is what ends this loop.
        while (!disks_.empty()) {
            drop_disk(disks_.back());
        }
        MigrationState *ms = migration_get_current();
        ms->state = MIGRATION_STATUS_NONE;
        ms->enabled_capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = false;
        Zcow2Test::TearDown();
    }

    const SaveVMHandlers *ops() const { return se_->ops; }

    // A backend named name over a node opened from options (JSON).
    BlockNode *disk_from(const char *name, const std::string &json)
    {
        BlockNode *bs = bdrv_open(nullptr, nullptr, opts(json.c_str()), BDRV_O_RDWR, &error_abort);
        BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        // The backend holds its own reference to the node by now, so the one from bdrv_open is
        // given up. The returned pointer is borrowed and goes stale once drop_disk has run.
        bdrv_unref(bs);
        monitor_add_blk(blk, name, &error_abort);
        disks_.push_back(blk);
        return bs;
    }
    BlockNode *disk(const char *name, uint64_t size)
    {
        // null-co stores no data, which is enough here: the tests need a node of a certain size to
        // hang bitmaps on, not its contents.
        return disk_from(name, "{\"driver\": \"null-co\", \"size\": " + std::to_string(size) + "}");
    }
    // Undoes disk_from, but first brings the node's bitmaps into a state in which the node can be
    // closed. The name is free for another disk afterwards.
    void drop_disk(BlockBackend *blk)
    {
        std::erase(disks_, blk);
        if (BlockNode *bs = blk_bs(blk)) {
            // A bitmap left frozen by a failed load cannot be released.
            for (DirtyBitmap *bm = bdrv_dirty_bitmap_next(bs, nullptr); bm;
                 bm = bdrv_dirty_bitmap_next(bs, bm)) {
                if (bdrv_dirty_bitmap_frozen(bm)) {
                    bdrv_reclaim_dirty_bitmap(bs, bm, &error_abort);
                }
            }
            // Closing releases the named ones only.
            while (DirtyBitmap *anon = first_anonymous(bs)) {
                // The search starts again from the head after each release, because the entry an
                // iterator would stand on is gone.
                bdrv_release_dirty_bitmap(bs, anon);
            }
        }
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
    void drop_disk(const char *name) { drop_disk(blk_by_name(name)); }
    // Returns null when all the remaining bitmaps have names, which is how drop_disk knows that it
    // is finished.
    static DirtyBitmap *first_anonymous(BlockNode *bs)
    {
        for (DirtyBitmap *bm = bdrv_dirty_bitmap_next(bs, nullptr); bm;
             bm = bdrv_dirty_bitmap_next(bs, bm)) {
            if (!bdrv_dirty_bitmap_name(bm)) {
                return bm;
            }
        }
        return nullptr;
    }

    // A null name makes an anonymous bitmap. The granularity is in bytes, and an error ends the
    // process through error_abort, so callers need not check the result.
    static DirtyBitmap *add(BlockNode *bs, const char *name, uint32_t granularity)
    {
        return bdrv_create_dirty_bitmap(bs, granularity, name, &error_abort);
    }

    // One section's payload through the loading side.
    int load(const std::vector<uint8_t> &bytes, int version = 1)
    {
        // The stream lasts for one call, but the receiving state does not: a test may feed a
        // migration in several pieces, as long as they come in the order they were sent.
        ZYVAFile *f = zyva_file_new_input_buffer(bytes);
        int ret = ops()->load_state(f, se_->opaque, version);
        zyva_file_close(f);
        return ret;
    }
    int load_capturing(const std::vector<uint8_t> &bytes, std::string *err)
    {
        // Refusals put their text on stderr, so it is captured around the load and handed back
        // along with the return code.
        testing::internal::CaptureStderr();
        int ret = load(bytes);
        *err = testing::internal::GetCapturedStderr();
        return ret;
    }

    int setup(Output &out) { return ops()->save_setup(out.f(), se_->opaque); }
    int complete(Output &out) { return ops()->save_live_complete_precopy(out.f(), se_->opaque); }
    // Returns 0 in precopy, where no bits are sent yet. In postcopy 0 means that there is more to
    // send and 1 that the bits are all out.
    int iterate(Output &out) { return ops()->save_live_iterate(out.f(), se_->opaque); }
    void cleanup(MigrationStatus final_state)
    {
        // The final state has to be set before the handler runs, since it decides whether the
        // source's bitmaps become persistent again.
        migration_get_current()->state = final_state;
        ops()->save_cleanup(se_->opaque);
    }
    // The amount left is counted in granules, so a bitmap of 64 KiB granules on a 1 GiB node adds
    // 16384 before completion. It must all land in the postcopy figure, as bitmaps do not hold
    // back the switch to the destination.
    uint64_t pending_postcopy()
    {
        uint64_t pre = 0, compat = 0, post = 0;
        ops()->save_live_pending(nullptr, se_->opaque, 0, &pre, &compat, &post);
        EXPECT_EQ(pre, 0u);
        EXPECT_EQ(compat, 0u);
        return post;
    }

    // Covers the whole content of a bitmap in one comparable value. The digest string belongs to
    // the caller and is freed after the copy.
    static std::string sha256(DirtyBitmap *bm)
    {
        char *digest = bdrv_dirty_bitmap_sha256(bm, &error_abort);
        std::string s = digest;
        g_free(digest);
        return s;
    }

    SaveStateEntry *se_ = nullptr;
    std::vector<BlockBackend *> disks_;
};

TEST_F(DirtyBitmapMigrationTest, SetupAnnouncesEachBitmapNamingOnlyWhatChanged)
{
    BlockNode *d0 = disk("d0", GiB);
    BlockNode *d1 = disk("d1", 64 << 20);
    // A node's newest bitmap comes first.
    DirtyBitmap *b = add(d0, "b", 4096);
    DirtyBitmap *a = add(d0, "a", 65536);
    // The newest bitmap on d0, yet it gets no record: without a name the destination could not
    // find it. The records start with a instead.
    add(d0, nullptr, 65536);
    DirtyBitmap *c = add(d1, "c", 512);
    bdrv_disable_dirty_bitmap(b);
    bdrv_dirty_bitmap_set_persistent(a, true);

    Output out;
    ASSERT_EQ(setup(out), 0);
    std::vector<Record> recs = decode(out.take());
    // Three named bitmaps and the closing EOS.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].flags, DEVICE_NAME | BITMAP_NAME | START);
    EXPECT_EQ(recs[0].node, "d0");
    EXPECT_EQ(recs[0].bitmap, "a");
    EXPECT_EQ(recs[0].granularity, 65536u);
    EXPECT_EQ(recs[0].start_flags, START_ENABLED | START_PERSISTENT);
    // b is on the same node as the record before it, so the node name is left out. c below is on
    // another node and brings both names again.
    EXPECT_EQ(recs[1].flags, BITMAP_NAME | START);
    EXPECT_EQ(recs[1].bitmap, "b");
    EXPECT_EQ(recs[1].granularity, 4096u);
    EXPECT_EQ(recs[1].start_flags, 0);
    EXPECT_EQ(recs[2].flags, DEVICE_NAME | BITMAP_NAME | START);
    EXPECT_EQ(recs[2].node, "d1");
    EXPECT_EQ(recs[2].bitmap, "c");
    EXPECT_EQ(recs[2].start_flags, START_ENABLED);
    EXPECT_EQ(recs[3].flags, EOS);

    // Collected: locked, and no longer stored by the source's images.
    for (DirtyBitmap *bm : {a, b, c}) {
        EXPECT_TRUE(bdrv_dirty_bitmap_is_locked(bm)) << bdrv_dirty_bitmap_name(bm);
        EXPECT_FALSE(bdrv_dirty_bitmap_get_persistent(bm));
    }
    // Every granule is still to send, and none holds up postcopy.
    EXPECT_EQ(pending_postcopy(), GiB / 65536 + GiB / 4096 + (64 << 20) / 512);

    cleanup(MIGRATION_STATUS_COMPLETED);
    for (DirtyBitmap *bm : {a, b, c}) {
        EXPECT_FALSE(bdrv_dirty_bitmap_is_locked(bm));
    }
    // After a completed migration the destination is the one to store the bitmap, so the source
    // does not take the flag back.
    EXPECT_FALSE(bdrv_dirty_bitmap_get_persistent(a));
}

TEST_F(DirtyBitmapMigrationTest, CompletionSendsChunksOfEightThousandGranulesAndZeroChunksBare)
{
    BlockNode *d0 = disk("d0", GiB);
    // 1 GiB in 64 KiB granules is 16384 granules, which makes two chunks of 8192. The bits below
    // all fall in the first, so the second is sent as zeroes.
    DirtyBitmap *a = add(d0, "a", 65536);
    // Granules 0, 7 and 8191: the first chunk's first and last bytes.
    bdrv_set_dirty_bitmap(a, 0, 1);
    bdrv_set_dirty_bitmap(a, 7 * 65536, 65536);
    bdrv_set_dirty_bitmap(a, 8191 * 65536, 1);

    Output out;
    ASSERT_EQ(setup(out), 0);
    // Drops setup's records, so that the indexes below count from completion's first one.
    out.take();
    ASSERT_EQ(complete(out), 0);
    std::vector<Record> recs = decode(out.take());
    ASSERT_EQ(recs.size(), 4u);

    // Setup's record named them already.
    EXPECT_EQ(recs[0].flags, BITS);
    EXPECT_EQ(recs[0].first_sector, 0u);
    // 8192 granules of 128 sectors each. At one bit per granule the data takes 8192 / 8 = 1024
    // bytes.
    EXPECT_EQ(recs[0].nr_sectors, 1048576u);
    ASSERT_EQ(recs[0].data.size(), 1024u);
    // Bit k of the range is bit k % 8 of byte k / 8.
    std::vector<uint8_t> want(1024, 0);
    // Granules 0 and 7 give 0x01 | 0x80 in byte 0. Granule 8191 is 1023 * 8 + 7, the top bit of
    // byte 1023.
    want[0] = 0x81;
    want[1023] = 0x80;
    EXPECT_EQ(recs[0].data, want);

    EXPECT_EQ(recs[1].flags, BITS | ZEROES);
    EXPECT_EQ(recs[1].first_sector, 1048576u);
    EXPECT_EQ(recs[1].nr_sectors, 1048576u);
    EXPECT_TRUE(recs[1].data.empty());

    EXPECT_EQ(recs[2].flags, COMPLETE);
    EXPECT_EQ(recs[3].flags, EOS);
    EXPECT_EQ(pending_postcopy(), 0u);
    cleanup(MIGRATION_STATUS_COMPLETED);
}

TEST_F(DirtyBitmapMigrationTest, PrecopyRoundTripRecreatesEveryBitmapBitForBit)
{
    // Plain copies of what the source had, since its nodes and bitmaps are gone by the time the
    // destination is checked.
    struct Want {
        std::string node;
        std::string name;
        uint32_t granularity;
        bool enabled;
        bool persistent;
        std::string sha;
    };
    std::vector<Want> want;
    {
        BlockNode *d0 = disk("d0", GiB);
        // Not a whole number of chunks: the last one is short.
        BlockNode *d1 = disk("d1", (100 << 20) + 4096);
        DirtyBitmap *a = add(d0, "a", 65536);
        DirtyBitmap *b = add(d0, "b", 4096);
        DirtyBitmap *c = add(d1, "c", 4096);
        bdrv_dirty_bitmap_set_persistent(a, true);
        bdrv_set_dirty_bitmap(a, 123 << 20, 5 << 20);
        // The last byte of the node, so the last granule, 16383, in the second of a's two chunks.
        bdrv_set_dirty_bitmap(a, GiB - 1, 1);
        bdrv_set_dirty_bitmap(b, 0, 12345);
        // c has 25601 granules: three full chunks of 8192 and one of 1025. This sets the very last
        // granule, so a short chunk that was lost or misplaced would change the digest.
        bdrv_set_dirty_bitmap(c, 100 << 20, 4096);
        bdrv_set_dirty_bitmap(c, 7 << 20, 1);
        bdrv_disable_dirty_bitmap(b);
        // Recorded before setup runs, because setup takes the persistent flag off the source's
        // bitmaps and a later reading would expect false.
        for (DirtyBitmap *bm : {a, b, c}) {
            want.push_back({bm == c ? "d1" : "d0", bdrv_dirty_bitmap_name(bm),
                            bdrv_dirty_bitmap_granularity(bm), bdrv_dirty_bitmap_enabled(bm),
                            bdrv_dirty_bitmap_get_persistent(bm), sha256(bm)});
        }
    }
    Output out;
    ASSERT_EQ(setup(out), 0);
    std::vector<uint8_t> start_part = out.take();
    // Precopy never sends bits before completion.
    EXPECT_EQ(iterate(out), 0);
    std::vector<uint8_t> iterate_part = out.take();
    EXPECT_EQ(iterate_part, std::vector<uint8_t>{EOS});
    ASSERT_EQ(complete(out), 0);
    std::vector<uint8_t> end_part = out.take();
    // Lets go of the source's bitmaps while their nodes still exist; the nodes are dropped next.
    cleanup(MIGRATION_STATUS_COMPLETED);

    // The destination: fresh nodes under the same names.
    drop_disk("d0");
    drop_disk("d1");
    BlockNode *d0 = disk("d0", GiB);
    BlockNode *d1 = disk("d1", (100 << 20) + 4096);
    ASSERT_EQ(load(start_part), 0);
    // Created disabled; an enabled one records the destination's writes
    // aside until its bits are in.
    DirtyBitmap *a = bdrv_find_dirty_bitmap(d0, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(a));
    EXPECT_TRUE(bdrv_dirty_bitmap_frozen(a));
    ASSERT_EQ(load(iterate_part), 0);
    ASSERT_EQ(load(end_part), 0);
    // Here the destination starts after all bits have arrived. The postcopy test makes the same
    // call before them.
    dirty_bitmap_mig_before_vm_start();

    for (const Want &w : want) {
        BlockNode *bs = w.node == "d0" ? d0 : d1;
        DirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, w.name.c_str());
        ASSERT_NE(bm, nullptr) << w.name;
        EXPECT_EQ(bdrv_dirty_bitmap_granularity(bm), w.granularity) << w.name;
        EXPECT_EQ(bdrv_dirty_bitmap_enabled(bm), w.enabled) << w.name;
        EXPECT_EQ(bdrv_dirty_bitmap_get_persistent(bm), w.persistent) << w.name;
        EXPECT_FALSE(bdrv_dirty_bitmap_frozen(bm)) << w.name;
        EXPECT_EQ(sha256(bm), w.sha) << w.name;
    }
}

TEST_F(DirtyBitmapMigrationTest, PostcopySendsUnderTheRateLimitAndMergesTheDestinationsWrites)
{
    BlockNode *src = disk("d0", GiB);
    DirtyBitmap *a = add(src, "a", 65536);
    bdrv_set_dirty_bitmap(a, 0, 65536);
    // Granule 9600, in a's second chunk (8192 to 16383). Granule 0 is in the first, so both chunks
    // carry data.
    bdrv_set_dirty_bitmap(a, 600 << 20, 65536);
    // Four chunks, each of 256 granules.
    DirtyBitmap *small = add(src, "s", 512);
    // Granule 6144, within the first 4 MiB chunk, so the first chunk sent has a bit in it.
    bdrv_set_dirty_bitmap(small, 3 << 20, 512);

    Output out;
    ASSERT_EQ(setup(out), 0);
    std::vector<std::vector<uint8_t>> parts{out.take()};
    // From here on iterate sends bits; in the active state it would write EOS and nothing more.
    migration_get_current()->state = MIGRATION_STATUS_POSTCOPY_ACTIVE;
    // One chunk's worth of bytes per call at most.
    zyva_file_set_rate_limit(out.f(), 1);
    int ret = 0;
    int calls = 0;
    // The count is a stop for the test itself, in case the handler should not report that it is
    // done.
    while (ret == 0 && calls < 1000) {
        // Gives each call a fresh allowance of one byte. A single chunk overruns it, so the call
        // ends after that chunk.
        zyva_file_reset_rate_limit(out.f());
        ret = iterate(out);
        parts.push_back(out.take());
        calls++;
    }
    ASSERT_EQ(ret, 1);
    // s (1 GiB at 512 bytes: 256 chunks) first, then a's two; the last
    // call finds nothing left.
    EXPECT_EQ(calls, 259);
    std::vector<Record> first_iter = decode(parts[1]);
    ASSERT_EQ(first_iter.size(), 2u);
    // Setup announced a last, so the first chunk of s has to name its bitmap again. The mask
    // leaves that extra flag out of the comparison.
    EXPECT_EQ(first_iter[0].flags & BITS, BITS);
    EXPECT_EQ(first_iter[1].flags, EOS);
    EXPECT_EQ(pending_postcopy(), 0u);
    ASSERT_EQ(complete(out), 0);
    parts.push_back(out.take());
    // Taken while the source's node is still there; drop_disk releases the bitmap below.
    std::string src_a = sha256(a);
    cleanup(MIGRATION_STATUS_COMPLETED);
    drop_disk("d0");

    BlockNode *dst = disk("d0", GiB);
    // Setup's part alone: it creates the bitmaps on the destination, still without bits.
    ASSERT_EQ(load(parts[0]), 0);
    // The destination starts running before any bits arrive: its writes
    // go to the successors and join the bitmaps at completion.
    dirty_bitmap_mig_before_vm_start();
    // Marks a write on the node, not on one bitmap, so it reaches both a and s.
    bdrv_set_dirty(dst, 900 << 20, 1);
    for (size_t i = 1; i < parts.size(); i++) {
        ASSERT_EQ(load(parts[i]), 0) << i;
    }
    DirtyBitmap *got = bdrv_find_dirty_bitmap(dst, "a");
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(got));
    EXPECT_FALSE(bdrv_dirty_bitmap_frozen(got));
    // The count is in bytes: the source's granules at 0 and 600 MiB and the destination's at 900
    // MiB, 65536 each.
    EXPECT_EQ(bdrv_get_dirty_count(got), 3 * 65536);
    EXPECT_EQ(bdrv_get_dirty_locked(dst, got, 900 << 20), 1);
    // Takes the destination's own write out again. What is left must equal the source's bitmap bit
    // for bit.
    bdrv_reset_dirty_bitmap(got, 900 << 20, 65536);
    EXPECT_EQ(sha256(got), src_a);
    DirtyBitmap *got_small = bdrv_find_dirty_bitmap(dst, "s");
    ASSERT_NE(got_small, nullptr);
    // One granule from the source and one from the destination's write, which at this granularity
    // covers 512 bytes.
    EXPECT_EQ(bdrv_get_dirty_count(got_small), 512 + 512);
}

TEST_F(DirtyBitmapMigrationTest, CollectionRefusesFrozenAndLockedBitmapsAndKeepsNothing)
{
    struct Case {
        const char *what;
        // Prepares the obstacle, either by changing x or by adding a further bitmap to the node.
        std::function<void(BlockNode *, DirtyBitmap *)> make;
        const char *text;
    };
    const Case cases[] = {
        {"frozen",
         [](BlockNode *bs, DirtyBitmap *bm) {
             bdrv_dirty_bitmap_create_successor(bs, bm, &error_abort);
         },
         "Can't migrate frozen dirty bitmap: 'x"},
        {"locked", [](BlockNode *, DirtyBitmap *bm) { bdrv_dirty_bitmap_set_locked(bm, true); },
         "Can't migrate locked dirty bitmap: 'x"},
        // A counted string cannot carry it.
        {"long name",
         [](BlockNode *bs, DirtyBitmap *) {
             bdrv_create_dirty_bitmap(bs, 65536, std::string(256, 'n').c_str(), &error_abort);
         },
         "names are limited to 255 bytes"},
    };
    for (const Case &c : cases) {
        BlockNode *bs = disk("d0", 64 << 20);
        DirtyBitmap *x = add(bs, "x", 65536);
        // Collected before x is met.
        DirtyBitmap *ok = add(bs, "ok", 65536);
        bdrv_dirty_bitmap_set_persistent(ok, true);
        c.make(bs, x);

        Output out;
        testing::internal::CaptureStderr();
        // The whole save fails on one unsuitable bitmap; it is not skipped in favour of the
        // others.
        EXPECT_EQ(setup(out), -1) << c.what;
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.text)) << c.what;
        // Checked before cleanup is called, so it is the failed setup itself that must have
        // unlocked ok and given its persistent flag back.
        EXPECT_FALSE(bdrv_dirty_bitmap_is_locked(ok)) << c.what;
        EXPECT_TRUE(bdrv_dirty_bitmap_get_persistent(ok)) << c.what;
        cleanup(MIGRATION_STATUS_FAILED);
        // The test put x into this state, so the test also takes it out before the node goes. The
        // next case starts on a new d0.
        if (bdrv_dirty_bitmap_frozen(x)) {
            bdrv_reclaim_dirty_bitmap(bs, x, &error_abort);
        }
        bdrv_dirty_bitmap_set_locked(x, false);
        drop_disk("d0");
    }
}

TEST_F(DirtyBitmapMigrationTest, WithoutBitmapsTheSectionGoesQuietAndTheNextSaveLooksAgain)
{
    BlockNode *bs = disk("d0", 64 << 20);
    Output out;
    // Active although there is no bitmap yet: the section learns that only when setup looks for
    // them. After an empty setup it reports itself inactive, until cleanup resets that.
    EXPECT_TRUE(ops()->is_active(se_->opaque));
    ASSERT_EQ(setup(out), 0);
    EXPECT_EQ(out.take(), std::vector<uint8_t>{EOS});
    EXPECT_FALSE(ops()->is_active(se_->opaque));
    cleanup(MIGRATION_STATUS_COMPLETED);

    add(bs, "late", 65536);
    // cleanup left the state at completed, so it is put back to active for the second save.
    migration_get_current()->state = MIGRATION_STATUS_ACTIVE;
    EXPECT_TRUE(ops()->is_active(se_->opaque));
    ASSERT_EQ(setup(out), 0);
    // The START record for late, then EOS.
    EXPECT_EQ(decode(out.take()).size(), 2u);
    cleanup(MIGRATION_STATUS_COMPLETED);

    // The capability outweighs the rest: with it off the section stays out even though the node
    // now has a bitmap.
    migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = false;
    EXPECT_FALSE(ops()->is_active(se_->opaque));
}

// The destination of the crafted records: a 1 MiB node (2048 sectors) with
// a bitmap "old" of 512-byte granules (loaded in units of 64 sectors).
class DirtyBitmapLoadTest : public DirtyBitmapMigrationTest {
protected:
    void SetUp() override
    {
        DirtyBitmapMigrationTest::SetUp();
        dst_ = disk("dst", 1 << 20);
        old_ = add(dst_, "old", 512);
    }

    // The first record names both, as a sender's first record does.
    static Bytes named(uint8_t flags, const char *bitmap = "old")
    {
        Bytes b;
        // The node name goes before the bitmap name, as the loader reads them. Callers pass the
        // remaining flags and append the fields that those call for.
        b.u8(flags | DEVICE_NAME | BITMAP_NAME).str("dst").str(bitmap);
        return b;
    }

    BlockNode *dst_ = nullptr;
    DirtyBitmap *old_ = nullptr;
};

TEST_F(DirtyBitmapLoadTest, CraftedRecordsAreRefusedWithTheirTextOrLoaded)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int ret;
        // An empty text matches any output, so the loop checks separately that an accepted record
        // printed nothing.
        const char *text;
    };
    const std::vector<uint8_t> sixteen(16, 0);
    // The node ends at sector 2048. A range of 128 sectors from 1984 would reach 2112, and sector
    // 2^55 times 512 is 2^64, which wraps to 0, so a check done in bytes alone would let it
    // through. Sector 1 is off the 64-sector units. For 64 granules the bits take 8 bytes: 4 is
    // too few and 32 is more than padding allows. Starting at 2048 with a count of 0 touches
    // nothing and is accepted.
    const Case cases[] = {
        {"granularity not a power of two", named(START, "new").be32(1000).u8(0).u8(EOS).b, -EINVAL,
         "Granularity must be power of 2 and at least 512"},
        {"granularity below a sector", named(START, "new").be32(256).u8(0).u8(EOS).b, -EINVAL,
         "Granularity must be power of 2 and at least 512"},
        {"reserved start flag", named(START, "new").be32(512).u8(0x08).u8(EOS).b, -EINVAL,
         "Unknown flags in migrated dirty bitmap header: 8"},
        {"start flag 0x04 ignored", named(START, "new").be32(512).u8(0x04).u8(EOS).b, 0, ""},
        {"bitmap already there", named(START).be32(512).u8(0).u8(EOS).b, -EINVAL,
         "Bitmap with the same name ('old') already exists on destination"},
        {"unknown node", Bytes().u8(DEVICE_NAME | BITMAP_NAME | BITS).str("nope").b, -EINVAL,
         "Cannot find device=nope nor node_name=nope"},
        {"unknown bitmap", named(BITS | ZEROES, "ghost").be64(0).be32(64).u8(EOS).b, -EINVAL,
         "Error: unknown dirty bitmap 'ghost' for block device 'dst'"},
        {"short node name", Bytes().u8(DEVICE_NAME).u8(10).raw({'d', 's', 't'}).b, -EINVAL,
         "Unable to read node name string"},
        {"range across the end", named(BITS | ZEROES).be64(1984).be32(128).u8(EOS).b, -EINVAL,
         "Migrated bitmap range is outside bitmap 'old'"},
        {"first sector that wraps to 0 in bytes",
         named(BITS | ZEROES).be64(uint64_t(1) << 55).be32(64).u8(EOS).b, -EINVAL,
         "Migrated bitmap range is outside bitmap 'old'"},
        {"count far past the end", named(BITS | ZEROES).be64(0).be32(0xffffffff).u8(EOS).b, -EINVAL,
         "Migrated bitmap range is outside bitmap 'old'"},
        {"range off the serialisation units", named(BITS | ZEROES).be64(1).be32(64).u8(EOS).b,
         -EINVAL, "Migrated bitmap granularity doesn't match the destination bitmap 'old'"},
        {"data smaller than the range", named(BITS).be64(0).be32(64).be64(4).raw({0, 0, 0, 0}).b,
         -EINVAL, "Migrated bitmap granularity doesn't match the destination bitmap 'old'"},
        {"data above the padded size", named(BITS).be64(0).be32(64).be64(32).b, -EINVAL,
         "Migrated bitmap granularity doesn't match the destination bitmap 'old'"},
        {"data cut short", named(BITS).be64(0).be32(64).be64(16).raw({1, 2, 3}).b, -EIO,
         "Failed to read bitmap bits"},
        {"empty range at the end", named(BITS | ZEROES).be64(2048).be32(0).u8(EOS).b, 0, ""},
        {"two-byte flags", Bytes().u8(0x80).u8(EOS).b, 0, ""},
        {"four-byte flags", Bytes().u8(0x80).u8(0x80).u8(0).u8(EOS).b, 0, ""},
        {"cut before the end", named(BITS | ZEROES).be64(0).be32(64).b, -EIO, ""},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(load_capturing(c.bytes, &err), c.ret) << c.what << ": " << err;
        EXPECT_THAT(err, HasSubstr(c.text)) << c.what;
        if (c.ret == 0) {
            EXPECT_EQ(err, "") << c.what;
        }
        // Nothing reached the bitmap already there.
        EXPECT_EQ(bdrv_get_dirty_count(old_), 0) << c.what;
        if (DirtyBitmap *made = bdrv_find_dirty_bitmap(dst_, "new")) {
            // A refused one stays as the refusal left it.
            if (c.ret == 0) {
                EXPECT_FALSE(bdrv_dirty_bitmap_enabled(made)) << c.what;
            } else {
                // This refusal comes once the bitmap exists. The granularity refusals come before
                // that and leave none behind.
                EXPECT_STREQ(c.what, "reserved start flag");
            }
            EXPECT_FALSE(bdrv_dirty_bitmap_get_persistent(made)) << c.what;
            // The node is shared by all cases, so without this the next START for new would be
            // refused as a duplicate name.
            bdrv_release_dirty_bitmap(dst_, made);
        }
    }
}

TEST_F(DirtyBitmapLoadTest, BitsLandInTheirRangeAndZeroesClearIt)
{
    // Everything is dirty at first, so the zero range below has something to clear and granules
    // left over would show in the count.
    bdrv_set_dirty_bitmap(old_, 0, 1 << 20);
    std::vector<uint8_t> data(16, 0);
    // Granules 64 and 66, then granule 2047, the last one.
    data[0] = 0x05;
    // Covers the whole node and names the bitmap. The two BITS records after it leave the names
    // out and rely on this one.
    Bytes b = named(BITS | ZEROES).be64(0).be32(2048);
    // 0x05 has bits 0 and 2 set, which counted from sector 64 are granules 64 and 66. The 64 bits
    // need 8 bytes; the 16 given here include padding, while the next record sends exactly 8, and
    // both sizes are accepted.
    b.u8(BITS).be64(64).be32(64).be64(16).raw(data);
    std::vector<uint8_t> last(8, 0);
    // The top bit of byte 7 is bit 63 of the range: 1984 + 63 = 2047.
    last[7] = 0x80;
    b.u8(BITS).be64(1984).be32(64).be64(8).raw(last);
    // Both flags in one byte: the loader has to finish the bitmap and then also end the section.
    b.u8(COMPLETE | EOS);
    std::string err;
    ASSERT_EQ(load_capturing(b.b, &err), 0) << err;
    EXPECT_EQ(bdrv_get_dirty_count(old_), 3 * 512);
    for (int64_t granule : {64, 66, 2047}) {
        EXPECT_EQ(bdrv_get_dirty_locked(dst_, old_, granule * 512), 1) << granule;
    }
    // The same payload loads under version 1 in other sections; a section version of 2 is refused
    // whatever it holds.
    EXPECT_EQ(load(Bytes().u8(EOS).b, 2), -EINVAL);
}

TEST_F(DirtyBitmapLoadTest, ARecordBeforeAnyNodeNameIsRefused)
{
    // The receiver keeps the names of earlier loads: a fresh process, not
    // a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the result: 0 if the load returned -EINVAL, 1 for anything
    // else. The text is matched against the child's stderr.
    EXPECT_EXIT(
        {
            int ret = load(Bytes().u8(BITS | ZEROES).be64(0).be32(64).u8(EOS).b);
            _exit(ret == -EINVAL ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Error: block device name is not set");
}

TEST_F(DirtyBitmapMigrationTest, PersistentBitmapsAreStoredAgainUnlessTheMigrationCompleted)
{
    struct Case {
        MigrationStatus end;
        bool kept;
    };
    const Case cases[] = {
        {MIGRATION_STATUS_FAILED, true},
        {MIGRATION_STATUS_CANCELLING, true},
        {MIGRATION_STATUS_COMPLETED, false},
    };
    for (const Case &c : cases) {
        // A real image file, as the question here is what is still on disk after the node has been
        // closed.
        make("img.zcow2", Zcow2Fixture{});
        BlockNode *bs =
            disk_from("disk", "{\"driver\": \"zcow2\", \"file\": {\"driver\": \"file\", "
                              "\"filename\": \"" +
                                  path("img.zcow2") + "\"}}");
        Error *err = nullptr;
        zmp_block_dirty_bitmap_add("disk", "keep", true, 65536, true, true, false, false, &err);
        ASSERT_EQ(take_error(err), "");
        DirtyBitmap *keep = bdrv_find_dirty_bitmap(bs, "keep");
        ASSERT_NE(keep, nullptr);
        bdrv_set_dirty_bitmap(keep, 5 << 20, 1);

        // The case before ended in some final state, so each one starts again from an active
        // migration.
        migration_get_current()->state = MIGRATION_STATUS_ACTIVE;
        Output out;
        ASSERT_EQ(setup(out), 0);
        EXPECT_FALSE(bdrv_dirty_bitmap_get_persistent(keep));
        // The end state is the only difference between the cases. Cancelling counts as not
        // completed, so the source keeps its bitmap then too.
        cleanup(c.end);
        EXPECT_EQ(bdrv_dirty_bitmap_get_persistent(keep), c.kept) << c.end;
        // Closing the image stores what is persistent.
        drop_disk("disk");

        // Opened anew from the file, because bs and keep went with the first opening. What is
        // found now can only have come from the image.
        bs = open("img.zcow2", BDRV_O_RDWR);
        ASSERT_NE(bs, nullptr);
        DirtyBitmap *again = bdrv_find_dirty_bitmap(bs, "keep");
        EXPECT_EQ(again != nullptr, c.kept) << c.end;
        if (again) {
            // The bit at 5 MiB has to come back as well, which shows that the content was stored
            // and not just the name.
            EXPECT_EQ(bdrv_get_dirty_locked(bs, again, 5 << 20), 1);
            EXPECT_TRUE(bdrv_dirty_bitmap_get_persistent(again));
        }
        // This node was opened without a backend and is not in disks_, so TearDown would not
        // release it.
        bdrv_unref(bs);
        unlink(path("img.zcow2").c_str());
    }
}

} // namespace
