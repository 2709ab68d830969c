// The "ram" handler in-process: the records its sending side writes for
// hand-made blocks, round trips through its loading side under each
// capability set, the loader's refusals of bad records, the page request
// queue, and the worker and channel threads.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "exec/memory.h"
#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "migration-object-env.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "ram-stream.h"
#include "sysemu/cpu-timers.h"
#include "util/bitmap.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi-gen/zapi-events.h"
#include "zapi/zapi-schema-test.h"

namespace {

using testing::HasSubstr;

// Literal numbers throughout the tests assume a page of 0x1000 bytes: a block of 0x10000 is
// counted as 16 pages, and its last page starts at 0xf000.
constexpr uint64_t PAGE = RAM_PAGE_SIZE;

struct Record {
    uint64_t flags;
    // The header word without its flag bits: the page's offset in its block, or the sum of the
    // block sizes in a MEM_SIZE record.
    uint64_t addr;
    // Empty for continue records.
    std::string id;
    // What follows the header: the fill byte of a zero page, the 4096 raw bytes of a plain page,
    // or the encoded bytes of an XBZRLE or compressed page without their length prefix. Empty for
    // MEM_SIZE and EOS.
    std::vector<uint8_t> data;
};

// Reads eight bytes, most significant first. The at() calls throw past the end of the vector, so a
// truncated stream ends the test instead of reading foreign memory.
uint64_t be64(const std::vector<uint8_t> &b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) {
        v = v << 8 | b.at(at + i);
    }
    return v;
}

// compressBound gives the worst-case size, so the output fits whatever the data. len goes in as
// the capacity and comes back as the bytes used, to which the vector is then cut. The default
// level matches the compress_level that SetUp sets.
std::vector<uint8_t> zlib_of(const uint8_t *data, size_t size, int level = 1)
{
    std::vector<uint8_t> out(compressBound(uLong(size)));
    uLongf len = uLongf(out.size());
    compress2(out.data(), &len, data, uLong(size), level);
    out.resize(len);
    return out;
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t> &data)
{
    return zlib_of(data.data(), data.size());
}

// The records of RAM payloads written one after another (each ends with
// EOS); MEM_SIZE entries are skipped.
std::vector<Record> parse(const std::vector<uint8_t> &b)
{
    std::vector<Record> out;
    size_t at = 0;
    while (at < b.size()) {
        uint64_t word = be64(b, at);
        at += 8;
        // Offsets are page aligned, which leaves the low bits of the word free for flags. 0x1022
        // splits into address 0x1000 and flags 0x22: a zero page (0x02) that continues (0x20) in
        // the block named last.
        Record r{word & RAM_SAVE_FLAG_MASK, word & ~RAM_SAVE_FLAG_MASK, {}, {}};
        uint64_t kind = r.flags & ~RAM_SAVE_FLAG_CONTINUE;
        if (kind == RAM_SAVE_FLAG_MEM_SIZE) {
            // The header carries the total, not a number of entries, so the walk subtracts block
            // lengths until nothing is left. They must add up exactly: left is unsigned and would
            // wrap if a length overshot it.
            for (uint64_t left = r.addr; left;) {
                size_t n = b.at(at);
                at += 1 + n;
                left -= be64(b, at);
                at += 8;
            }
        } else if (kind != RAM_SAVE_FLAG_EOS) {
            if (!(r.flags & RAM_SAVE_FLAG_CONTINUE)) {
                size_t n = b.at(at);
                r.id.assign(reinterpret_cast<const char *>(&b.at(at + 1)), n);
                at += 1 + n;
            }
            size_t len = 0;
            if (kind == RAM_SAVE_FLAG_ZERO) {
                len = 1;
            } else if (kind == RAM_SAVE_FLAG_PAGE) {
                len = PAGE;
            } else if (kind == RAM_SAVE_FLAG_XBZRLE) {
                // One encoding byte comes first and is stepped over, then the length in two bytes,
                // high byte first.
                len = size_t(b.at(at + 1)) << 8 | b.at(at + 2);
                at += 3;
            } else if (kind == RAM_SAVE_FLAG_COMPRESS_PAGE) {
                // This length is four bytes wide. Eight are read and the upper half kept, which
                // works because the compressed data and the closing EOS lie behind it.
                len = size_t(be64(b, at) >> 32);
                at += 4;
            } else {
                // The size of an unknown record can't be told, so the next header can't be found
                // either. The records read so far are returned with the failure.
                ADD_FAILURE() << "record flags " << r.flags;
                return out;
            }
            r.data.assign(b.begin() + long(at), b.begin() + long(at + len));
            at += len;
        }
        // MEM_SIZE and EOS are stored as records too. This is why a pass that sends 16 pages
        // parses to 17 records, and one that sends nothing to a single record.
        out.push_back(r);
    }
    return out;
}

// The continue bit is masked off, so a page counts the same whether or not its record repeats the
// block name.
int count_kind(const std::vector<Record> &recs, uint64_t kind)
{
    int n = 0;
    for (const Record &r : recs) {
        n += (r.flags & ~RAM_SAVE_FLAG_CONTINUE) == kind;
    }
    return n;
}

// Linux lists one directory per thread of the process here, next to "." and "..", which the
// leading dot rules out. The result is 0 if the directory can't be opened.
int thread_count_now()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = d ? readdir(d) : nullptr) {
        n += e->d_name[0] != '.';
    }
    if (d) {
        closedir(d);
    }
    return n;
}

// The count once it is want: a joined thread may still be listed for a
// moment after its join returned.  Bounded; the last count otherwise.
int thread_count(int want = -1)
{
    int n = thread_count_now();
    // At most 2000 waits of 5 ms, so about ten seconds before a wrong count is returned for the
    // caller to report. With the default want of -1 the loop is skipped and the first count
    // stands.
    for (int i = 0; n != want && want >= 0 && i < 2000; i++) {
        g_usleep(5000);
        n = thread_count_now();
    }
    return n;
}

// One stream for a whole migration, as the migration thread has it, with
// the bytes of each handler call told apart.
class Output {
public:
    Output() : f_(zyva_file_new_output_buffer(arr_)) {}
    ~Output()
    {
        // The file writes into the array, so it has to be closed while the array still exists.
        zyva_file_close(f_);
        g_byte_array_free(arr_, TRUE);
    }
    ZYVAFile *f() { return f_; }
    // Ends the bytes of one call.
    void mark()
    {
        // Bytes still in the file's own buffer are missing from the array. Without the flush they
        // would be counted to the part of a later call.
        zyva_file_flush(f_);
        ends_.push_back(arr_->len);
    }
    // Part i runs from the previous mark to its own. The tests call setup() first, so part 0 is
    // the setup section and the passes start at part 1.
    std::vector<uint8_t> part(size_t i) const
    {
        size_t from = i ? ends_.at(i - 1) : 0;
        return std::vector<uint8_t>(arr_->data + from, arr_->data + ends_.at(i));
    }
    std::vector<uint8_t> all() const
    {
        // Ends at the last mark, so bytes written after it are left out. Before the first mark the
        // result is empty.
        return std::vector<uint8_t>(arr_->data, arr_->data + (ends_.empty() ? 0 : ends_.back()));
    }
    size_t count() const { return ends_.size(); }

private:
    // Members are built in the order of declaration, so the array must stay above f_, whose
    // initialiser uses it.
    GByteArray *arr_ = g_byte_array_new();
    ZYVAFile *f_;
    std::vector<size_t> ends_;
};

// Drives the handler through its registered table of operations, as a migration would, without a
// second process. Blocks made by add_block() belong to the fixture and live until TearDown, so a
// test can send them, overwrite their memory and load the stream back into the same blocks.
class RamMigrationTest : public zapi_schema_test::EventRecorder {
protected:
    // gtest runs this once for each suite that uses the fixture, the parameterised ones included,
    // so one run of the program can register the handler more than once.
    static void SetUpTestSuite() { register_ram_handler(); }

    void SetUp() override
    {
        EventRecorder::SetUp();
        MigrationState *ms = migration_get_current();
        // The migration state outlives a single test. Switching off what an earlier test enabled,
        // and setting the parameters again below, keeps the tests independent of their order.
        for (bool &on : ms->enabled_capabilities) {
            on = false;
        }
        ms->parameters.compress_threads = 2;
        ms->parameters.decompress_threads = 2;
        ms->parameters.compress_level = 1;
        ms->parameters.x_multifd_channels = 3;
        // 1 MiB, which is room for 256 pages. The auto-converge test relies on this, as its block
        // has exactly that many.
        ms->parameters.xbzrle_cache_size = 1 << 20;
        // The walk doesn't stop at a match, so with several entries named "ram" the last one is
        // used.
        for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
            if (!strcmp(se->idstr, "ram")) {
                se_ = se;
            }
        }
        ASSERT_NE(se_, nullptr);
    }

    void TearDown() override
    {
        // blocks_[i] and owners_[i] belong together. The block goes first, since it was allocated
        // for that region, and unparenting the region is done under the big lock. A test that
        // frees a block itself must remove the entry from both vectors, or it would be freed twice
        // here.
        for (size_t i = 0; i < blocks_.size(); i++) {
            ram_block_free(blocks_[i]);
            BigLockIfNeeded lock;
            object_unparent(OBJECT(owners_[i].get()));
        }
        EventRecorder::TearDown();
    }

    RAMBlock *add_block(const char *name, uint64_t size)
    {
        // The block is given the region's address. Holding each region by pointer keeps that
        // address fixed when owners_ grows.
        owners_.push_back(std::make_unique<MemoryRegion>());
        MemoryRegion *mr = owners_.back().get();
        memory_region_init(mr, nullptr, name, size);
        RAMBlock *rb = ram_block_alloc_fixed(size, false, mr, &error_abort);
        // This is the name that the records carry and by which the loader finds the block again,
        // so it must match the name a test writes into a hand-made stream.
        ram_block_set_idstr(rb, name, nullptr);
        blocks_.push_back(rb);
        return rb;
    }

    void set_cap(MigrationCapability cap, bool on = true)
    {
        migration_get_current()->enabled_capabilities[cap] = on;
    }

    // The migration client's log says the page was written.
    static void dirty(RAMBlock *rb, uint64_t offset)
    {
        // A plain store through host leaves no mark in the dirty log, so a test that changes a
        // page which was already sent has to call this as well. The log is indexed by the block's
        // place in the whole RAM address space, hence rb->offset.
        cpu_physical_memory_set_dirty_range(rb->offset + offset, PAGE, DIRTY_CLIENTS_ALL);
    }

    int setup(Output &out)
    {
        int ret = se_->ops->save_setup(out.f(), se_->opaque);
        out.mark();
        return ret;
    }
    // Returns 1 once nothing is left to send and 0 when the call stopped earlier. A loop on == 0
    // therefore runs one pass to its end, and it also ends on a negative error.
    int iterate(Output &out)
    {
        int ret = se_->ops->save_live_iterate(out.f(), se_->opaque);
        out.mark();
        return ret;
    }
    // Folds the dirty log into the bitmaps, as the migration thread's
    // pending query does when little is left.
    void sync()
    {
        uint64_t a = 0, b = 0, c = 0;
        // Syncing depends on the amount left being below the threshold. With UINT64_MAX that holds
        // for any block size used here.
        se_->ops->save_live_pending(nullptr, se_->opaque, UINT64_MAX, &a, &b, &c);
    }
    int complete(Output &out)
    {
        int ret = se_->ops->save_live_complete_precopy(out.f(), se_->opaque);
        out.mark();
        return ret;
    }
    void cleanup() { se_->ops->save_cleanup(se_->opaque); }

    // Every part through the loader, one section each: the first failure.
    int load(const std::vector<uint8_t> &bytes, size_t sections, int version = RAM_SAVE_VERSION)
    {
        ZYVAFile *f = zyva_file_new_input_buffer(bytes);
        int ret = se_->ops->load_setup(f, se_->opaque);
        // One load_state call reads up to an EOS, and every handler call on the sending side ended
        // with one. For a whole migration, sections is thus the number of marks in its Output.
        for (size_t i = 0; !ret && i < sections; i++) {
            ret = se_->ops->load_state(f, se_->opaque, version);
        }
        // Runs after failures too, so a refused stream leaves no loader state or threads to the
        // next test.
        se_->ops->load_cleanup(se_->opaque);
        zyva_file_close(f);
        return ret;
    }

    SaveStateEntry *se_ = nullptr;
    std::vector<std::unique_ptr<MemoryRegion>> owners_;
    std::vector<RAMBlock *> blocks_;
};

TEST_F(RamMigrationTest, ZeroBlockGivesSixteenZeroRecords)
{
    add_block("zero64k", 0x10000);
    // The counters run on across the tests in one process, so the check further down uses the
    // difference and not the value.
    const int64_t dup = ram_counters.duplicate;
    Output out;
    ASSERT_EQ(setup(out), 0);
    EXPECT_EQ(ram_bytes_remaining(), 0x10000u);
    EXPECT_EQ(iterate(out), 1);
    cleanup();

    // MEM_SIZE with the one block, then EOS.
    std::vector<uint8_t> want = {0, 0, 0, 0, 0, 1, 0, 4, 7, 'z', 'e', 'r', 'o', '6', '4', 'k',
                                 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    // The first word is 0x10004: the total of 0x10000 bytes with flag 4 in its low bits. Then come
    // the name's length 7, the name, the block's own size in eight bytes, and the EOS word 0x10.
    EXPECT_EQ(out.part(0), want);

    std::vector<uint8_t> it = out.part(1);
    // The first record takes 17 bytes: header, name length, name and fill byte. The other 15
    // continue it with header and fill byte alone, 9 bytes each, and EOS adds 8: 17 + 135 + 8 =
    // 160.
    ASSERT_EQ(it.size(), size_t(8 + 1 + 7 + 1 + 15 * 9 + 8));
    const std::vector<uint8_t> first = {0, 0, 0, 0, 0, 0, 0, 0x02, 7, 'z', 'e', 'r', 'o', '6', '4', 'k', 0};
    EXPECT_EQ(std::vector<uint8_t>(it.begin(), it.begin() + 17), first);
    for (int i = 1; i < 16; i++) {
        // Record i starts at 17 + (i - 1) * 9, so page 1 is at byte 17 with the word 0x1022.
        EXPECT_EQ(be64(it, size_t(17 + (i - 1) * 9)), uint64_t(i) * PAGE | 0x22) << i;
        EXPECT_EQ(it[size_t(17 + (i - 1) * 9 + 8)], 0) << i;
    }
    EXPECT_EQ(be64(it, it.size() - 8), RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(ram_counters.duplicate - dup, 16);
    EXPECT_EQ(ram_bytes_remaining(), 0u);
}

struct CapabilitySet {
    const char *name;
    bool compress;
    bool xbzrle;
    // Records that must appear.
    std::vector<uint64_t> kinds;
};

class RamRoundTrip : public RamMigrationTest, public testing::WithParamInterface<CapabilitySet> {};

// Two blocks sent over three passes with pages changed in between, then
// loaded over scribbled memory: it comes back as the last pass left it.
TEST_P(RamRoundTrip, MemoryComesBackAsLastSent)
{
    // The capabilities must be set before setup(), which prepares what they need, such as the
    // compression workers.
    const CapabilitySet &c = GetParam();
    set_cap(MIGRATION_CAPABILITY_COMPRESS, c.compress);
    set_cap(MIGRATION_CAPABILITY_XBZRLE, c.xbzrle);
    RAMBlock *a = add_block("ram-a", 0x40000);
    RAMBlock *b = add_block("ram-b", 0x10000);
    std::mt19937 rng(99);
    for (uint64_t i = 0; i < a->used_length; i++) {
        // Pages 0, 5, 10 and so on are zero and the rest are random, so the first pass has both
        // kinds. The fixed seed makes each run send the same data.
        a->host[i] = (i / PAGE) % 5 == 0 ? 0 : uint8_t(rng());
    }
    for (uint64_t i = 0; i < b->used_length; i++) {
        b->host[i] = uint8_t(i * 3);
    }
    const int64_t xpages = xbzrle_counters.pages;
    const int64_t overflow = xbzrle_counters.overflow;

    Output out;
    ASSERT_EQ(setup(out), 0);
    while (iterate(out) == 0) {
    }
    // Twice: a page enters the XBZRLE cache the first time, goes as a
    // delta the second.
    for (int pass = 0; pass < 2; pass++) {
        // None of these is a multiple of five, so they all hold random data. One byte changes in
        // each pass, at 100 and then at 101, which makes for a very short delta.
        for (uint64_t page : {1, 2, 7, 11, 30}) {
            a->host[page * PAGE + 100 + uint64_t(pass)] ^= 0x5a;
            dirty(a, page * PAGE);
        }
        // A page changed all over (no delta fits) and one that became zero.
        for (uint64_t i = 0; i < PAGE; i++) {
            // In the first round page 3 just enters the cache. In the second it differs nearly
            // everywhere from the cached copy, which is what makes the overflow counter rise.
            a->host[3 * PAGE + i] = uint8_t(rng());
        }
        dirty(a, 3 * PAGE);
        memset(b->host + 2 * PAGE, 0, PAGE);
        dirty(b, 2 * PAGE);
        sync();
        if (pass == 0) {
            while (iterate(out) == 0) {
            }
        } else {
            // The last pass goes through the completing call, so the stream has all three kinds of
            // section that a migration writes: setup, iterate and complete.
            ASSERT_EQ(complete(out), 0);
        }
    }
    cleanup();
    // Copied only now, as the stream has to reproduce the state after the last change and not the
    // first contents.
    std::vector<uint8_t> want_a(a->host, a->host + a->used_length);
    std::vector<uint8_t> want_b(b->host, b->host + b->used_length);

    std::vector<uint8_t> bytes = out.all();
    auto recs = parse(bytes);
    for (uint64_t kind : c.kinds) {
        EXPECT_GT(count_kind(recs, kind), 0) << "kind " << kind;
    }
    if (!c.compress) {
        EXPECT_EQ(count_kind(recs, RAM_SAVE_FLAG_COMPRESS_PAGE), 0);
    }
    if (c.xbzrle) {
        EXPECT_GT(xbzrle_counters.pages, xpages);
        EXPECT_GT(xbzrle_counters.overflow, overflow);
    } else {
        EXPECT_EQ(count_kind(recs, RAM_SAVE_FLAG_XBZRLE), 0);
    }
    for (const Record &r : recs) {
        if ((r.flags & ~RAM_SAVE_FLAG_CONTINUE) == RAM_SAVE_FLAG_COMPRESS_PAGE) {
            std::vector<uint8_t> page(PAGE);
            uLongf len = PAGE;
            // Each record has to be a complete zlib stream of its own that yields exactly one
            // page, since the loader may hand records to different workers.
            EXPECT_EQ(uncompress(page.data(), &len, r.data.data(), uLong(r.data.size())), Z_OK);
            EXPECT_EQ(len, PAGE);
        }
    }

    // The same blocks serve as the destination. A fill that is not zero also shows up zero pages
    // which the loader failed to write.
    memset(a->host, 0xee, a->used_length);
    memset(b->host, 0xee, b->used_length);
    ASSERT_EQ(load(bytes, out.count()), 0);
    EXPECT_TRUE(std::equal(want_a.begin(), want_a.end(), a->host));
    EXPECT_TRUE(std::equal(want_b.begin(), want_b.end(), b->host));
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, RamRoundTrip,
    testing::Values(
        CapabilitySet{"plain", false, false, {RAM_SAVE_FLAG_PAGE, RAM_SAVE_FLAG_ZERO}},
        CapabilitySet{"compress", true, false, {RAM_SAVE_FLAG_COMPRESS_PAGE, RAM_SAVE_FLAG_ZERO}},
        CapabilitySet{"xbzrle", false, true, {RAM_SAVE_FLAG_PAGE, RAM_SAVE_FLAG_XBZRLE}},
        // Compression in the first pass only, deltas after it.
        CapabilitySet{"xbzrle_compress",
                      true,
                      true,
                      {RAM_SAVE_FLAG_COMPRESS_PAGE, RAM_SAVE_FLAG_XBZRLE, RAM_SAVE_FLAG_PAGE}}),
    [](const testing::TestParamInfo<CapabilitySet> &info) { return std::string(info.param.name); });

// The workers keep their zlib state from page to page: each record is
// still what compress2 makes of the page, at the level of the moment.
TEST_F(RamMigrationTest, CompressedPagesAreCompress2OfThePageAtTheCurrentLevel)
{
    set_cap(MIGRATION_CAPABILITY_COMPRESS);
    RAMBlock *a = add_block("ram-k", 0x20000);
    std::mt19937 rng(7);
    for (uint64_t i = 0; i < a->used_length; i++) {
        // Two bytes of three hold the page number and the third is random. The pages compress
        // well, and even page 0 is not a zero page, which would go out as a zero record and upset
        // the count at the end.
        a->host[i] = i % 3 ? uint8_t(i / PAGE) : uint8_t(rng());
    }
    const uint64_t pages = a->used_length / PAGE;
    Output out;
    ASSERT_EQ(setup(out), 0);
    while (iterate(out) == 0) {
    }
    // Counts the setup part too, so parts 1 to first_pass - 1 were sent at level 1 and the later
    // ones at level 9. The memory stays the same in between, and one copy of it serves to check
    // both passes.
    const size_t first_pass = out.count();
    migration_get_current()->parameters.compress_level = 9;
    for (uint64_t p = 0; p < pages; p++) {
        dirty(a, p * PAGE);
    }
    sync();
    while (iterate(out) == 0) {
    }
    cleanup();

    for (size_t part = 1; part < out.count(); part++) {
        const int level = part < first_pass ? 1 : 9;
        for (const Record &r : parse(out.part(part))) {
            if ((r.flags & ~RAM_SAVE_FLAG_CONTINUE) != RAM_SAVE_FLAG_COMPRESS_PAGE) {
                continue;
            }
            ASSERT_LT(r.addr, a->used_length);
            EXPECT_EQ(r.data, zlib_of(a->host + r.addr, PAGE, level))
                << "page " << r.addr / PAGE << " level " << level;
        }
    }
    // Every page went compressed in both passes.
    EXPECT_EQ(count_kind(parse(out.all()), RAM_SAVE_FLAG_COMPRESS_PAGE), int(2 * pages));
}

TEST_F(RamMigrationTest, UnchangedCachedPageSendsNothing)
{
    set_cap(MIGRATION_CAPABILITY_XBZRLE);
    RAMBlock *a = add_block("ram-x", 0x10000);
    memset(a->host, 0x33, a->used_length);
    Output out;
    ASSERT_EQ(setup(out), 0);
    while (iterate(out) == 0) {
    }
    // In the cache after this pass, whole on the wire.
    dirty(a, 5 * PAGE);
    sync();
    ASSERT_EQ(iterate(out), 1);
    auto recs = parse(out.part(out.count() - 1));
    // The page and the EOS.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].flags & ~RAM_SAVE_FLAG_CONTINUE, RAM_SAVE_FLAG_PAGE);
    // Written again with the same bytes: handled, nothing sent.
    dirty(a, 5 * PAGE);
    sync();
    EXPECT_EQ(ram_bytes_remaining(), PAGE);
    ASSERT_EQ(iterate(out), 1);
    // The EOS alone. The page still counted as remaining before the call and no longer does after
    // it, so it was dealt with although no record was written for it.
    EXPECT_EQ(parse(out.part(out.count() - 1)).size(), 1u);
    EXPECT_EQ(ram_bytes_remaining(), 0u);
    cleanup();
}

// A case without a message expects the call to print nothing at all.
struct QueueCase {
    const char *name;
    const char *block;
    uint64_t start;
    uint64_t len;
    int result;
    const char *message;
};

class RamQueuePages : public RamMigrationTest, public testing::WithParamInterface<QueueCase> {};

TEST_P(RamQueuePages, RangeIsChecked)
{
    const QueueCase &c = GetParam();
    add_block("ram-q", 0x10000);
    Output out;
    ASSERT_EQ(setup(out), 0);
    testing::internal::CaptureStderr();
    int ret = ram_save_queue_pages(c.block, c.start, c.len);
    std::string err = testing::internal::GetCapturedStderr();
    // Whatever was queued is served, inside the block.
    EXPECT_EQ(iterate(out), 1);
    // 16 pages and the EOS: a queued page is sent early but not a second time, and a refused
    // request doesn't keep any page from being sent.
    EXPECT_EQ(parse(out.part(1)).size(), 17u);
    cleanup();
    EXPECT_EQ(ret, c.result);
    if (c.message) {
        EXPECT_THAT(err, HasSubstr(c.message));
    } else {
        EXPECT_EQ(err, "");
    }
}

// A range may end exactly at the block's end, even an empty one that starts there. 0xf000 + 0x2000
// gives 0x11000, which is past 0x10000 and refused. In the wrapping case 0x1000 +
// 0xfffffffffffff000 comes to 0, so a check of the sum alone would let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, RamQueuePages,
    testing::Values(
        QueueCase{"whole_block", "ram-q", 0, 0x10000, 0, nullptr},
        QueueCase{"last_page", "ram-q", 0xf000, 0x1000, 0, nullptr},
        QueueCase{"past_the_end", "ram-q", 0xf000, 0x2000, -1,
                  "ram_save_queue_pages request overrun start=f000 len=2000 blocklen=10000"},
        QueueCase{"empty_at_the_end", "ram-q", 0x10000, 0, 0, nullptr},
        QueueCase{"start_past_the_end", "ram-q", 0x11000, 0, -1, "request overrun start=11000"},
        // start + len wraps to a small number.
        QueueCase{"wrapping_length", "ram-q", 0x1000, ~uint64_t(0) - 0xfff, -1,
                  "request overrun start=1000 len=fffffffffffff000 blocklen=10000"},
        QueueCase{"unknown_block", "nosuch", 0, 0x1000, -1, "ram_save_queue_pages no block 'nosuch'"}),
    [](const testing::TestParamInfo<QueueCase> &info) { return std::string(info.param.name); });

TEST_F(RamMigrationTest, QueuedPageGoesFirstAndUnnamedRequestUsesLastBlock)
{
    RAMBlock *a = add_block("ram-r", 0x10000);
    memset(a->host, 0x44, a->used_length);
    Output out;
    ASSERT_EQ(setup(out), 0);
    ASSERT_EQ(ram_save_queue_pages("ram-r", 9 * PAGE, PAGE), 0);
    // Without a name the request applies to the block of the request before it, so this one
    // depends on the line above.
    ASSERT_EQ(ram_save_queue_pages(nullptr, 4 * PAGE, PAGE), 0);
    EXPECT_EQ(iterate(out), 1);
    cleanup();
    auto recs = parse(out.part(1));
    ASSERT_EQ(recs.size(), 17u);
    EXPECT_EQ(recs[0].addr, 9 * PAGE);
    EXPECT_EQ(recs[1].addr, 4 * PAGE);
}

// A block added during the migration resets the search; with nothing
// dirty the search still ends.  Bounded: before the mend it never did.
TEST_F(RamMigrationTest, AnIterateAfterABlockWasAddedEndsWithNothingDirty)
{
    add_block("first", 16 * PAGE);
    Output out;
    ASSERT_EQ(setup(out), 0);
    EXPECT_EQ(iterate(out), 1);
    add_block("added", 16 * PAGE);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    // The call runs in a thread of its own so that the test can stop waiting for it.
    std::thread it([&] { result.set_value(iterate(out)); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the search did not end";
        // A thread that is still searching can't be joined, and destroying it unjoined would call
        // std::terminate. Leaving at once skips the destructors and reports a plain failure.
        std::_Exit(1);
    }
    it.join();
    EXPECT_EQ(done.get(), 1);
    cleanup();
}

// Release-ram in postcopy: every run of pages sent and not dirtied since
// is discarded (which also drops them from the received bitmap); the
// dirtied ones are kept for sending.
TEST_F(RamMigrationTest, ReleasingSentRamDiscardsTheCleanRuns)
{
    RAMBlock *rb = add_block("rel", 16 * PAGE);
    Output out;
    ASSERT_EQ(setup(out), 0);
    EXPECT_EQ(iterate(out), 1);
    for (uint64_t p : {3, 9, 10}) {
        dirty(rb, p * PAGE);
    }
    sync();
    // The test supplies this bitmap itself, one bit per page with all 16 set, so that a cleared
    // bit shows a discarded page.
    rb->receivedmap = g_new0(uint32_t, bits_to_words(16));
    bitmap_set(rb->receivedmap, 0, 16);
    // A host without discard says so; the bitmap is what is checked.
    testing::internal::CaptureStderr();
    ram_release_sent_memory();
    testing::internal::GetCapturedStderr();
    std::string kept;
    for (uint64_t p = 0; p < 16; p++) {
        kept += test_bit(p, rb->receivedmap) ? '1' : '0';
    }
    // One character per page, from page 0 on. Pages 3, 9 and 10 were dirtied and stay, while the
    // runs 0-2, 4-8 and 11-15 are gone.
    EXPECT_EQ(kept, "0001000001100000");
    g_free(rb->receivedmap);
    // The map was the test's own. Clearing the pointer keeps the block from holding freed memory
    // when TearDown frees the block.
    rb->receivedmap = nullptr;
    cleanup();
}

// One discard command: the block and its (start, length) byte ranges.
struct Discard {
    std::string block;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    bool operator==(const Discard &) const = default;
};

// Lets gtest print a mismatch as block name and hexadecimal ranges instead of raw bytes. It has to
// be in the same namespace as Discard to be found.
std::ostream &operator<<(std::ostream &os, const Discard &d)
{
    os << d.block << ":";
    for (auto [start, len] : d.ranges) {
        os << " " << std::hex << start << "+" << len << std::dec;
    }
    return os;
}

// The stream holds nothing but discard commands.
std::vector<Discard> parse_discards(const std::vector<uint8_t> &b)
{
    std::vector<Discard> out;
    size_t at = 0;
    // A command is a type byte, a two-byte command number and a two-byte payload length, then the
    // payload. Fewer than five bytes left over end the loop and show up in the size check after
    // it.
    while (at + 5 <= b.size()) {
        EXPECT_EQ(b[at], 0x08) << at;
        EXPECT_EQ(b[at + 1] << 8 | b[at + 2], 6) << at;
        size_t len = size_t(b[at + 3]) << 8 | b[at + 4];
        const uint8_t *d = &b.at(at + 5);
        EXPECT_EQ(d[0], 0) << "version";
        size_t n = d[1];
        Discard disc{std::string(reinterpret_cast<const char *>(d + 2), n), {}};
        EXPECT_EQ(d[2 + n], 0) << "terminator";
        // The payload opens with a version byte, the name's length, the name and a zero byte, so
        // the pairs start at 3 + n. For "disc" that is byte 7, and a command with twelve ranges
        // has a payload of 7 + 12 * 16 = 199 bytes.
        for (size_t p = 3 + n; p + 16 <= len; p += 16) {
            std::vector<uint8_t> pair(d + p, d + p + 16);
            disc.ranges.push_back({be64(pair, 0), be64(pair, 8)});
        }
        EXPECT_EQ((len - 3 - n) % 16, 0u);
        out.push_back(disc);
        at += 5 + len;
    }
    EXPECT_EQ(at, b.size());
    return out;
}

struct DiscardCase {
    const char *name;
    // Target pages per host page.
    uint64_t host_ratio;
    // After everything was sent once: pages dirtied again, and pages
    // marked never sent.
    std::vector<uint64_t> dirtied;
    std::vector<uint64_t> unsent;
    std::vector<Discard> want;
    // Pages the host-page fix-up made dirty.
    uint64_t more_dirty;
};

// Single pages with a gap of one between them: every_other(25, 12) gives pages 25, 27 and so on up
// to 47. Such runs can't be joined, so each takes a range of its own.
std::vector<std::pair<uint64_t, uint64_t>> every_other(uint64_t from, uint64_t count)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (uint64_t i = 0; i < count; i++) {
        out.push_back({(from + 2 * i) * PAGE, PAGE});
    }
    return out;
}

TEST_F(RamMigrationTest, RunsOfUnsentPagesBecomeDiscardCommands)
{
    // The 32 odd pages of the block. With twelve ranges to a command they are split 12, 12 and 8,
    // starting at pages 1, 25 and 49.
    std::vector<uint64_t> odd;
    for (uint64_t p = 1; p < 64; p += 2) {
        odd.push_back(p);
    }
    const std::vector<DiscardCase> cases = {
        {"nothing stale", 1, {}, {}, {}, 0},
        // Runs join across the two reasons.
        {"runs", 1, {3, 4, 5, 9, 21}, {20, 63},
         {{"disc", {{3 * PAGE, 3 * PAGE}, {9 * PAGE, PAGE}, {20 * PAGE, 2 * PAGE}, {63 * PAGE, PAGE}}}},
         0},
        // Twelve ranges to a command.
        {"32 runs", 1, odd, {},
         {{"disc", every_other(1, 12)}, {"disc", every_other(25, 12)}, {"disc", every_other(49, 8)}},
         0},
        // Host pages of four target pages: a dirty page inside one takes
        // the whole host page, announced by the fix-up and again with the
        // unsent runs.
        {"dirty in a host page", 4, {5}, {},
         {{"disc", {{4 * PAGE, 4 * PAGE}}}, {"disc", {{4 * PAGE, 4 * PAGE}}}}, 3},
        // A run of sent pages that ends inside a host page.
        {"sent run ends inside", 4, {}, {6},
         {{"disc", {{4 * PAGE, 4 * PAGE}}}, {"disc", {{4 * PAGE, 4 * PAGE}}}}, 4},
        // Aligned whole host pages need no fix-up.
        {"aligned", 4, {8, 9, 10, 11}, {},
         {{"disc", {{8 * PAGE, 4 * PAGE}}}}, 0},
    };
    set_cap(MIGRATION_CAPABILITY_POSTCOPY_RAM);
    MigrationState *ms = migration_get_current();
    for (const DiscardCase &c : cases) {
        RAMBlock *rb = add_block("disc", 64 * PAGE);
        // Stands in for a host with larger pages: a ratio of 4 makes the code treat each four
        // target pages as one unit, without needing huge pages on the machine.
        rb->page_size = c.host_ratio * PAGE;
        Output out;
        ASSERT_EQ(setup(out), 0) << c.name;
        EXPECT_EQ(iterate(out), 1) << c.name;
        for (uint64_t p : c.dirtied) {
            dirty(rb, p * PAGE);
        }
        for (uint64_t p : c.unsent) {
            // Only the unsent bit is set and the page stays clean in the dirty bitmap. That lets a
            // case tell the two reasons for a discard apart.
            set_bit(p, rb->unsentmap);
        }
        const std::vector<uint8_t> before = out.all();
        // The discard commands go to the migration's own outgoing file and not to one passed in,
        // so it is pointed at this test's stream. It is reset after the call because out ends with
        // the loop body.
        ms->to_dst_file = out.f();
        {
            BigLockIfNeeded lock;
            // No sync() comes before this, so the call itself has to fold in the dirty log for the
            // dirtied pages to appear among the ranges.
            EXPECT_EQ(ram_postcopy_send_discard_bitmap(ms), 0) << c.name;
        }
        ms->to_dst_file = nullptr;
        out.mark();
        EXPECT_EQ(parse_discards(out.part(out.count() - 1)), c.want) << c.name;
        // Page 5 dirtied in a host page of four makes pages 4, 6 and 7 dirty as well: 1 + 3 pages.
        // With page 6 only marked unsent, none was dirty before and all four are added: 0 + 4.
        EXPECT_EQ(ram_bytes_remaining(), (c.dirtied.size() + c.more_dirty) * PAGE) << c.name;
        cleanup();
        // Each case uses the name "disc" again, so its block has to go before the next one is
        // made. Both vectors are popped so that TearDown doesn't free the pair a second time.
        ram_block_free(blocks_.back());
        blocks_.pop_back();
        BigLockIfNeeded lock;
        object_unparent(OBJECT(owners_.back().get()));
        owners_.pop_back();
    }
}

TEST_F(RamMigrationTest, ABlockAddedAfterSetupStopsTheDiscardBitmap)
{
    set_cap(MIGRATION_CAPABILITY_POSTCOPY_RAM);
    add_block("disc", 16 * PAGE);
    Output out;
    ASSERT_EQ(setup(out), 0);
    add_block("late", 16 * PAGE);
    MigrationState *ms = migration_get_current();
    ms->to_dst_file = out.f();
    testing::internal::CaptureStderr();
    {
        BigLockIfNeeded lock;
        EXPECT_EQ(ram_postcopy_send_discard_bitmap(ms), -EINVAL);
    }
    // The whole text is compared, so the refusal must print this line and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "migration ram resized during precopy phase\n");
    ms->to_dst_file = nullptr;
    cleanup();
}

struct LoadCase {
    const char *name;
    bool compress;
    std::vector<uint8_t> stream;
    int result;
    // Lines the loader prints, in order.
    std::vector<const char *> messages;
};

class RamLoadRefuses : public RamMigrationTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(RamLoadRefuses, BadRecord)
{
    const LoadCase &c = GetParam();
    set_cap(MIGRATION_CAPABILITY_COMPRESS, c.compress);
    add_block("ram-l", 0x10000);
    testing::internal::CaptureStderr();
    // A first record names the block, so that continue records have one.
    int ret = load(cat({be(RAM_SAVE_FLAG_ZERO, 8), id("ram-l"), {0}, c.stream}), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, c.result) << err;
    size_t at = 0;
    for (const char *m : c.messages) {
        // Searching from the last match on is what checks the order of the lines. A message that
        // is missing leaves the position as it was, so the ones after it are still looked for.
        size_t found = err.find(m, at);
        EXPECT_NE(found, std::string::npos) << "no \"" << m << "\" in:\n" << err;
        at = found == std::string::npos ? at : found;
    }
    if (c.messages.empty()) {
        EXPECT_EQ(err, "");
    }
}

const std::vector<uint8_t> PAGE_OF_55(PAGE, 0x55);

// Words with 0x20 set continue in ram-l and need no name. The bad lengths lie just past a limit or
// far from it: 4097 is one more than a page, 0x100000 is reported as 1048576, and 0x80000000 is
// read as a signed number and comes out as -2147483648. In the short case the zlib stream itself
// is valid but yields 3 bytes instead of a page.
INSTANTIATE_TEST_SUITE_P(
    Cases, RamLoadRefuses,
    testing::Values(
        LoadCase{"good_zero_and_page",
                 false,
                 cat({be(PAGE | 0x22, 8), {0x55}, be(2 * PAGE | 0x28, 8), PAGE_OF_55, EOS}),
                 0,
                 {}},
        LoadCase{"compressed_page_without_compress",
                 false,
                 cat({be(0x120, 8), be(10, 4)}),
                 -EINVAL,
                 {"Received an unexpected compressed page"}},
        LoadCase{"unused_flag", false, be(0x01, 8), -EINVAL,
                 {"Unknown combination of migration flags: 0x1"}},
        LoadCase{"hook_without_hooks", false, be(RAM_SAVE_FLAG_HOOK, 8), -EINVAL, {}},
        // A stream that ends early is an I/O error, not a record of flags 0
        // or an unknown block.
        LoadCase{"ends_before_a_header", false, {}, -EIO, {}},
        LoadCase{"ends_inside_a_header", false, {0x00, 0x00, 0x10}, -EIO, {}},
        LoadCase{"ends_inside_a_block_id", false, cat({be(PAGE | RAM_SAVE_FLAG_PAGE, 8), {5, 'r', 'a'}}),
                 -EIO, {}},
        LoadCase{"unknown_block", false, cat({be(0x08, 8), id("nosuch")}), -EINVAL,
                 {"Can't find block nosuch", "Illegal RAM offset 0"}},
        LoadCase{"offset_past_block", false, be(0x10000 | 0x28, 8), -EINVAL,
                 {"Illegal RAM offset 10000"}},
        LoadCase{"unknown_ramblock_in_mem_size", false,
                 cat({be(0x1000 | RAM_SAVE_FLAG_MEM_SIZE, 8), id("nosuch"), be(0x1000, 8)}), -EINVAL,
                 {"Unknown ramblock \"nosuch\", cannot accept migration"}},
        LoadCase{"fixed_block_resized", false,
                 cat({be(0x20000 | RAM_SAVE_FLAG_MEM_SIZE, 8), id("ram-l"), be(0x20000, 8)}),
                 -EINVAL,
                 {"ram-l"}},
        LoadCase{"xbzrle_length_4097", false, cat({be(0x60, 8), {1}, be(4097, 2)}), -EINVAL,
                 {"Failed to load XBZRLE page - len overflow!",
                  "Failed to decompress XBZRLE page at 0"}},
        LoadCase{"xbzrle_wrong_encoding", false, cat({be(PAGE | 0x60, 8), {2}, be(3, 2)}), -EINVAL,
                 {"Failed to load XBZRLE page - wrong compression!",
                  "Failed to decompress XBZRLE page at 1000"}},
        LoadCase{"xbzrle_decode_error", false, cat({be(0x60, 8), {1}, be(3, 2), {5, 0, 1}}),
                 -EINVAL, {"Failed to load XBZRLE page - decode error!"}},
        LoadCase{"compressed_length_too_big", true, cat({be(0x120, 8), be(0x100000, 4)}), -EINVAL,
                 {"Invalid compressed data length: 1048576"}},
        LoadCase{"compressed_length_negative", true, cat({be(0x120, 8), be(0x80000000, 4)}),
                 -EINVAL, {"Invalid compressed data length: -2147483648"}},
        LoadCase{"good_compressed_page",
                 true,
                 cat({be(0x120, 8), be(zlib_of(PAGE_OF_55).size(), 4), zlib_of(PAGE_OF_55), EOS}),
                 0,
                 {}},
        // Not a zlib stream: the load fails once the workers are done.
        LoadCase{"corrupt_compressed_page",
                 true,
                 cat({be(0x120, 8), be(16, 4), std::vector<uint8_t>(16, 0xa5), EOS}),
                 -EINVAL,
                 {"Failed to decompress page data"}},
        LoadCase{"compressed_page_too_short",
                 true,
                 cat({be(0x120, 8), be(zlib_of({1, 2, 3}).size(), 4), zlib_of({1, 2, 3}), EOS}),
                 -EINVAL,
                 {"Failed to decompress page data"}}),
    [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

TEST_F(RamMigrationTest, LoadAppliesRecordsAndOldVersionIsRefused)
{
    RAMBlock *rb = add_block("ram-v", 0x10000);
    auto stream = cat({be(PAGE | 0x02, 8), id("ram-v"), {0x55}, EOS});
    EXPECT_EQ(load(stream, 1, 3), -EINVAL);
    // The refusal comes before any record is applied, so the page still has the zeros of a new
    // block.
    EXPECT_EQ(rb->host[PAGE], 0);
    EXPECT_EQ(load(stream, 1), 0);
    EXPECT_EQ(rb->host[PAGE], 0x55);
    // The fill byte reaches the last byte of page 1, and the check after it shows that page 2 is
    // left alone.
    EXPECT_EQ(rb->host[2 * PAGE - 1], 0x55);
    EXPECT_EQ(rb->host[2 * PAGE], 0);
}

// A continue record before any record named a block that still exists
// (a fresh process, or one whose last named block was freed since).
TEST_F(RamMigrationTest, ContinueRecordWithoutNamedBlockIsRefused)
{
    add_block("ram-c", 0x10000);
    // 0x28 is a plain page at offset 0 that continues in a block, but no name came before it.
    auto stream = cat({be(0x28, 8), PAGE_OF_55, EOS});
    // The statement runs in a child process, so the load's result has to travel back as an exit
    // code: 0 for the expected -EINVAL, 1 for anything else. The message is matched against what
    // the child wrote to stderr.
    EXPECT_EXIT(
        {
            int ret = load(stream, 1);
            exit(ret == -EINVAL ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Ack, bad migration stream!");
}

TEST_F(RamMigrationTest, RateLimitedIterateIsNotDone)
{
    RAMBlock *a = add_block("ram-rl", 0x10000);
    // The pages must not be zero. Sixteen zero records take some 150 bytes and would stay far
    // below the limit of 12288.
    memset(a->host, 0x66, a->used_length);
    Output out;
    ASSERT_EQ(setup(out), 0);
    zyva_file_set_rate_limit(out.f(), 3 * PAGE);
    int rounds = 0;
    int ret;
    while ((ret = iterate(out)) == 0) {
        zyva_file_reset_rate_limit(out.f());
        // Gives up if the calls make no progress, so a handler that keeps returning 0 fails the
        // test and doesn't hang it.
        ASSERT_LT(++rounds, 16);
    }
    EXPECT_EQ(ret, 1);
    // Each call stops at the limit: a few pages each, all of them in the end.
    EXPECT_GE(rounds, 3);
    size_t pages = 0;
    for (size_t i = 1; i < out.count(); i++) {
        pages += size_t(count_kind(parse(out.part(i)), RAM_SAVE_FLAG_PAGE));
    }
    // The 16 pages spread over the calls show that stopping at the limit neither loses a page nor
    // sends one twice.
    EXPECT_EQ(pages, 16u);
    cleanup();
}

TEST_F(RamMigrationTest, PendingCountsDirtyBytesAsPrecopyOnly)
{
    RAMBlock *a = add_block("ram-p", 0x10000);
    Output out;
    ASSERT_EQ(setup(out), 0);
    uint64_t pre = 0, compat = 0, post = 0;
    // Above the threshold: no sync, the bitmap as it is.
    se_->ops->save_live_pending(out.f(), se_->opaque, 0, &pre, &compat, &post);
    // Setup marks the whole block as still to be sent.
    EXPECT_EQ(pre, 0x10000u);
    EXPECT_EQ(compat + post, 0u);
    while (iterate(out) == 0) {
    }
    dirty(a, 0);
    dirty(a, 3 * PAGE);
    // Starting from zero again makes the checks hold whether the handler sets its counters or adds
    // to them.
    pre = 0;
    se_->ops->save_live_pending(out.f(), se_->opaque, 0, &pre, &compat, &post);
    // The two pages are in the dirty log but not yet in the bitmap, and a threshold of 0 doesn't
    // bring them in.
    EXPECT_EQ(pre, 0u);
    // Below it: the dirty log is folded in first.
    se_->ops->save_live_pending(out.f(), se_->opaque, UINT64_MAX, &pre, &compat, &post);
    EXPECT_EQ(pre, 2 * PAGE);
    EXPECT_EQ(ram_bytes_remaining(), 2 * PAGE);
    cleanup();
    // The two pages were not sent, yet cleanup drops the bitmap and nothing is counted as
    // remaining.
    EXPECT_EQ(ram_bytes_remaining(), 0u);
}

TEST_F(RamMigrationTest, XbzrleCacheResize)
{
    set_cap(MIGRATION_CAPABILITY_XBZRLE);
    add_block("ram-z", 0x10000);
    // Without a cache only the parameter changes, which is the caller's.
    EXPECT_EQ(xbzrle_cache_resize(3 * PAGE, &error_abort), 0);
    Output out;
    ASSERT_EQ(setup(out), 0);
    Error *err = nullptr;
    EXPECT_EQ(xbzrle_cache_resize(3 * PAGE, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err),
                 "Parameter 'cache size' expects is not a power of two number of pages");
    error_free(err);
    // 2 MiB is 512 pages, a power of two and twice the size the cache started with.
    EXPECT_EQ(xbzrle_cache_resize(1 << 21, &error_abort), 0);
    // The cache in use is the new one: the migration goes on.
    while (iterate(out) == 0) {
    }
    EXPECT_EQ(ram_bytes_remaining(), 0u);
    cleanup();
}

TEST_F(RamMigrationTest, EverySyncSendsMigrationPassWithTheEventsCapability)
{
    add_block("ram-e", 0x10000);
    Output out;
    ASSERT_EQ(setup(out), 0);
    sync();
    // The sync before this must leave no event, so three syncs give two of them.
    set_cap(MIGRATION_CAPABILITY_EVENTS);
    sync();
    sync();
    cleanup();
    std::vector<int64_t> passes;
    for (const Emitted &e : emitted()) {
        if (e.event == ZAPI_EVENT_MIGRATION_PASS) {
            passes.push_back(zdict_get_int(zdict_get_zdict(e.dict, "data"), "pass"));
        }
    }
    const int64_t now = ram_counters.dirty_sync_count;
    // An event carries the sync count at its time. That count runs on across tests, so the two
    // passes are given relative to its last value.
    EXPECT_EQ(passes, (std::vector<int64_t>{now - 1, now}));
}

// Sync periods last at least a second: each step waits that long (a lower
// bound, whatever the load) before the sync that closes its period.
TEST_F(RamMigrationTest, AutoConvergeAndCacheMissRatePerSyncPeriod)
{
    // The throttle's timer, as the program's start makes it.
    static bool ticks;
    // The main loop can be set up once per process. The static flag covers a test that is run
    // repeatedly in the same program.
    if (!ticks) {
        ASSERT_EQ(zyva_init_main_loop(&error_abort), 0);
        cpu_ticks_init();
        ticks = true;
    }
    set_cap(MIGRATION_CAPABILITY_AUTO_CONVERGE);
    set_cap(MIGRATION_CAPABILITY_XBZRLE);
    migration_get_current()->parameters.cpu_throttle_initial = 20;
    migration_get_current()->parameters.cpu_throttle_increment = 10;
    // Counted from this test on.
    ram_counters.transferred = 0;
    xbzrle_counters.cache_miss = 0;
    // 256 pages, as many as the XBZRLE cache holds, so later misses can't come from pages pushing
    // each other out.
    RAMBlock *a = add_block("ram-ac", 0x100000);
    memset(a->host, 0x77, a->used_length);
    const uint64_t pages = a->used_length / PAGE;

    Output out;
    ASSERT_EQ(setup(out), 0);
    // One period: send what is dirty, wait until the period is long enough to be closed, then
    // dirty every page and sync. The rates checked afterwards describe the sending at the start of
    // this call, while the change made here is sent by the next one.
    auto period = [&](uint8_t change) {
        while (iterate(out) == 0) {
        }
        g_usleep(1100 * 1000);
        for (uint64_t p = 0; p < pages; p++) {
            a->host[p * PAGE + 8] += change;
            dirty(a, p * PAGE);
        }
        sync();
    };
    // Every pass dirties the whole block: more than half of what was sent.
    period(0);
    EXPECT_FALSE(cpu_throttle_active());
    EXPECT_GT(ram_counters.dirty_pages_rate.load(), 0);
    EXPECT_LE(ram_counters.dirty_pages_rate.load(), int64_t(2 * pages));
    EXPECT_EQ(xbzrle_counters.cache_miss_rate, 0.0);
    // Pages enter the cache: every page a miss.
    period(1);
    // Throttling takes two periods of heavy dirtying for a step. The first call leaves it off, the
    // second sets the initial 20, the third changes nothing, and the fourth adds the increment of
    // 10.
    EXPECT_EQ(cpu_throttle_get_percentage(), 20);
    EXPECT_EQ(xbzrle_counters.cache_miss_rate, 1.0);
    // Deltas: no misses.
    period(1);
    EXPECT_EQ(cpu_throttle_get_percentage(), 20);
    EXPECT_EQ(xbzrle_counters.cache_miss_rate, 0.0);
    period(1);
    EXPECT_EQ(cpu_throttle_get_percentage(), 30);
    cleanup();
    // The throttle is shared by the whole process and would stay on for the tests that follow.
    cpu_throttle_stop();
}

TEST_F(RamMigrationTest, CompressWorkersLiveFromSetupToCleanup)
{
    set_cap(MIGRATION_CAPABILITY_COMPRESS);
    migration_get_current()->parameters.compress_threads = 3;
    add_block("ram-t", 0x10000);
    // Threads from elsewhere in the process may exist already, so the counts are relative to this
    // one.
    const int before = thread_count();
    Output out;
    ASSERT_EQ(setup(out), 0);
    EXPECT_EQ(thread_count(before + 3), before + 3);
    cleanup();
    EXPECT_EQ(thread_count(before), before);
}

TEST_F(RamMigrationTest, MultifdChannelsStartAndStopOnlyWithTheCapability)
{
    const int before = thread_count();
    EXPECT_EQ(multifd_send_start(), 0);
    EXPECT_EQ(thread_count(before), before);
    EXPECT_EQ(multifd_send_stop(), 0);

    set_cap(MIGRATION_CAPABILITY_X_MULTIFD);
    EXPECT_EQ(multifd_send_start(), 0);
    EXPECT_EQ(thread_count(before + 3), before + 3);
    // Changed while three sending channels run. The receiving side starts two, which makes five,
    // and stopping the senders must still end the three that were started, not the two the
    // parameter now says.
    migration_get_current()->parameters.x_multifd_channels = 2;
    EXPECT_EQ(multifd_recv_start(), 0);
    EXPECT_EQ(thread_count(before + 5), before + 5);
    EXPECT_EQ(multifd_send_stop(), 0);
    EXPECT_EQ(thread_count(before + 2), before + 2);
    EXPECT_EQ(multifd_recv_stop(), 0);
    EXPECT_EQ(thread_count(before), before);
}

} // namespace
