// zcow2 requests: reads of every cluster kind, zero writes and discards,
// compressed clusters against python3's zlib, the order in which metadata
// reaches the file, the metadata cache's write-back errors, corruption and
// the corrupt bit, and requests failed at a named debug event.
#include "util/osdep.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "event-log.h"
#include "util/iov.h"
#include "zcow2-test.h"

namespace {

// Cluster size that the tests with a default fixture rely on. It is 64-bit so that offsets such as
// 104 * CS stay in 64-bit arithmetic, while the request calls take an int length, hence the
// int(CS) casts.
constexpr int64_t CS = 65536;

class Zcow2IoTest : public Zcow2Test {
protected:
    // Opens an image through a BlockBackend, naming the driver in the options so that the format
    // does not have to be probed. The caller owns the result and drops it with blk_unref.
    BlockBackend *backend(const char *name, int flags = BDRV_O_RDWR)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(path(name).c_str(), nullptr, options, flags, &err);
        EXPECT_EQ(take_error(err), "");
        return blk;
    }
    // Looks up a raw L2 entry, flags included, in a copy of the file's bytes, without the driver's
    // help. It reads L1 entry 0 at cluster 3 and no other, so guest must stay below the range of
    // one L2 table, which is 65536 * 8192 bytes = 512 MiB at 64 KiB clusters. Guest offset 131072
    // gives index 2, the big-endian word at byte 16 of the L2 table.
    static uint64_t l2_entry_of(const std::vector<uint8_t> &file, int64_t cs, uint64_t guest)
    {
        uint64_t l1 = zc_be64(file.data() + 3 * cs) & L1E_OFFSET_MASK;
        return zc_be64(file.data() + l1 + 8 * (guest / uint64_t(cs)));
    }
};

// The same seed gives the same bytes on each run, so a test can compare against them later. The
// output is close to random, which the compression test needs for a cluster that deflate cannot
// shrink.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v) {
        b = uint8_t(rng());
    }
    return v;
}

// Text that deflates well, different per seed.
std::vector<uint8_t> compressible(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // The text is 26 characters long and its letters are shifted by 0, 1 or 2, changing every
        // 4096 bytes. With seed 0 byte 4096 is the 's' at index 14 shifted by one, a 't'. Seeds
        // that are equal modulo 3 would give identical data.
        v[i] = uint8_t("zyva compresses this line "[i % 26] + (i / 4096 + size_t(seed)) % 3);
    }
    return v;
}

TEST_F(Zcow2IoTest, AReadSpansNormalZeroAndCompressedClusters)
{
    make("a.zcow2", Zcow2Fixture{});
    BlockBackend *blk = backend("a.zcow2");
    std::vector<uint8_t> normal = pattern(CS, 1), packed = compressible(CS, 0);
    ASSERT_EQ(blk_pwrite(blk, 0, normal.data(), int(CS), 0), CS);
    // Cluster 1 gets real data before it is zeroed, so a read that ignored the zero flag and
    // followed the host offset would return this pattern.
    ASSERT_EQ(blk_pwrite(blk, CS, normal.data(), int(CS), 0), CS);
    ASSERT_EQ(blk_pwrite_zeroes(blk, CS, int(CS), 0), 0);
    ASSERT_GE(blk_pwrite_compressed(blk, 2 * CS, packed.data(), int(CS)), 0);

    std::vector<uint8_t> buf(size_t(4 * CS));
    // One request covers four clusters of different kinds: normal, zero, compressed and never
    // written. The read has to change its treatment at each cluster boundary within a single call.
    ASSERT_EQ(blk_pread(blk, 0, buf.data(), int(buf.size())), int(buf.size()));
    EXPECT_TRUE(std::equal(normal.begin(), normal.end(), buf.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + CS, buf.begin() + 2 * CS, [](uint8_t b) { return !b; }));
    EXPECT_TRUE(std::equal(packed.begin(), packed.end(), buf.begin() + 2 * CS));
    EXPECT_TRUE(std::all_of(buf.begin() + 3 * CS, buf.end(), [](uint8_t b) { return !b; }));

    // Block status: data at a host offset, a zero cluster with its
    // allocation, compressed data without an offset, then a hole.
    BlockNode *bs = blk_bs(blk);
    int64_t pnum, map;
    BlockNode *file;
    // The query covers four clusters, but the run has to stop after the first, because the next
    // cluster is of another kind.
    int ret = bdrv_block_status(bs, 0, 4 * CS, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID),
              BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, CS);
    ret = bdrv_block_status(bs, CS, 3 * CS, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_HAS_DATA), BDRV_BLOCK_READS_ZERO);
    // Two clusters are asked for and pnum must come back as 65536, not 131072: compressed data and
    // the hole behind it may not be merged into one run.
    ret = bdrv_block_status(bs, 2 * CS, 2 * CS, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_OFFSET_VALID), BDRV_BLOCK_HAS_DATA);
    EXPECT_EQ(pnum, CS);
    blk_unref(blk);
}

// Checks the compressed format against a second decoder. The test takes the descriptors from the
// raw file, cuts out the bytes they name and lets Python inflate them, so a mistake shared by the
// driver's own compressor and decompressor would still show.
TEST_F(Zcow2IoTest, CompressedClustersInflateWithPython3sZlib)
{
    make("c.zcow2", Zcow2Fixture{});
    BlockBackend *blk = backend("c.zcow2");
    std::vector<uint8_t> packed = compressible(CS, 1), noise = pattern(CS, 2);
    ASSERT_GE(blk_pwrite_compressed(blk, 0, packed.data(), int(CS)), 0);
    ASSERT_GE(blk_pwrite_compressed(blk, CS, compressible(CS, 2).data(), int(CS)), 0);
    ASSERT_GE(blk_pwrite_compressed(blk, 2 * CS, noise.data(), int(CS)), 0);
    // The backend has to be closed before the file is read, since L2 entries may until then exist
    // only in the metadata cache.
    blk_unref(blk);

    std::vector<uint8_t> file = zcow2_fixture_read(path("c.zcow2"));
    // The position of the size field depends on the cluster size. For 16 cluster bits it is 62 - 8
    // = 54: bits 0 to 53 hold the byte offset of the data and the eight bits from 54 hold the
    // sector count less one.
    const int csize_shift = 62 - (16 - 8);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        uint64_t desc = l2_entry_of(file, CS, uint64_t(i) * CS);
        ASSERT_TRUE(desc & ZCOW_OFLAG_COMPRESSED);
        ASSERT_FALSE(desc & ZCOW_OFLAG_COPIED);
        uint64_t off = desc & ((1ULL << csize_shift) - 1);
        uint64_t sectors = ((desc >> csize_shift) & 0xff) + 1;
        // The count covers 512-byte sectors from the one that contains the first byte, so the part
        // of that sector before the data is subtracted. With off = 327780 and a stored count of 2,
        // three sectors make 1536 bytes, off & 511 is 100, and 1436 bytes remain.
        uint64_t len = sectors * 512 - (off & 511);
        // The last counted sector may reach past the end of the file, as compressed data need not
        // end on a sector boundary. Up to 512 bytes of excess are accepted here and cut off by the
        // std::min in the write below.
        ASSERT_LE(off + len, file.size() + 512);
        std::string dump = path("desc.bin");
        FILE *fp = fopen(dump.c_str(), "wb");
        fwrite(file.data() + off, 1, std::min<uint64_t>(len, file.size() - off), fp);
        fclose(fp);
        // The negative window size selects a raw deflate stream without a zlib header, with a
        // window of 2^12 = 4096 bytes. Because the length is rounded to sectors, other bytes may
        // follow the stream; decompressobj stops at the end of the stream and sets them aside.
        std::string cmd = "python3 -c \"import sys, zlib; "
                          "sys.stdout.buffer.write(zlib.decompressobj(-12).decompress("
                          "open(sys.argv[1], 'rb').read()))\" " +
                          dump + " > " + path("out.bin");
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::vector<uint8_t> out = zcow2_fixture_read(path("out.bin"));
        EXPECT_EQ(out, compressible(CS, i + 1));
    }
    // Incompressible data is stored as a normal cluster.
    uint64_t entry = l2_entry_of(file, CS, 2 * CS);
    EXPECT_EQ(entry & (ZCOW_OFLAG_COMPRESSED | ZCOW_OFLAG_COPIED), ZCOW_OFLAG_COPIED);
    EXPECT_TRUE(std::equal(noise.begin(), noise.end(), file.begin() + int64_t(entry & L2E_OFFSET_MASK)));
}

// Calls the driver's callbacks directly where its own return code matters, since the generic layer
// may answer -ENOTSUP with a fallback such as writing zeroes. The later steps use the public
// functions and follow cluster 2 from data to a zero cluster with an allocation and then to one
// without.
TEST_F(Zcow2IoTest, ZeroWritesAndDiscardsFollowTheClusterKind)
{
    make("z.zcow2", Zcow2Fixture{});
    BlockNode *bs = open("z.zcow2", BDRV_O_RDWR | BDRV_O_UNMAP);
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    std::vector<uint8_t> data = pattern(size_t(CS), 3);
    ASSERT_EQ(bdrv_pwrite(c, 2 * CS, data.data(), int(CS)), CS);

    // 4 KiB of an unallocated cluster: the whole cluster becomes a zero
    // cluster.  The same on a normal cluster is not the driver's to do.
    EXPECT_EQ(run_co(bs, [&] { return bs->drv->co_pwrite_zeroes(bs, 0, 4096, BlockRequestFlags(0)); }), 0);
    EXPECT_EQ(run_co(bs, [&] { return bs->drv->co_pwrite_zeroes(bs, 2 * CS, 4096, BlockRequestFlags(0)); }),
              -ENOTSUP);
    // Half a cluster is no discard.
    EXPECT_EQ(run_co(bs, [&] { return bs->drv->co_pdiscard(bs, 2 * CS, int(CS / 2)); }), -ENOTSUP);

    int64_t pnum, map;
    BlockNode *file;
    EXPECT_EQ(bdrv_block_status(bs, 0, CS, &pnum, &map, &file) & BDRV_BLOCK_READS_ZERO,
              BDRV_BLOCK_READS_ZERO);
    EXPECT_EQ(pnum, CS);

    // A zero write without unmap keeps the allocation (a preallocated
    // zero cluster); a discard drops it.
    ASSERT_EQ(bdrv_pwrite_zeroes(c, 2 * CS, int(CS), BlockRequestFlags(0)), 0);
    // Comparing against this mask checks absent flags as well as present ones. After the zero
    // write READS_ZERO and OFFSET_VALID must be set; after the discard OFFSET_VALID must be gone
    // and READS_ZERO must stay.
    constexpr int KIND = BDRV_BLOCK_HAS_DATA | BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_OFFSET_VALID;
    ASSERT_EQ(bdrv_block_status(bs, 2 * CS, CS, &pnum, &map, &file) & KIND,
              BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_OFFSET_VALID);
    ASSERT_EQ(bdrv_pdiscard(bs, 2 * CS, int(CS)), 0);
    EXPECT_EQ(bdrv_block_status(bs, 2 * CS, CS, &pnum, &map, &file) & KIND, BDRV_BLOCK_READS_ZERO);
    // The buffer starts as 0xaa so that zeroes in it can only have come from the read.
    std::vector<uint8_t> back(size_t(CS), 0xaa);
    ASSERT_EQ(bdrv_pread(c, 2 * CS, back.data(), int(CS)), CS);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return !b; }));
    unlink_child(c);
}

// Runs one small write over a recording node and checks the order of the logged requests. The L2
// entry must come last: if it reached the disk first, a crash could leave it pointing at stale
// bytes, or at a cluster that the refcounts still call free and that could be allocated again.
TEST_F(Zcow2IoTest, MetadataReachesTheFileAfterTheDataAndRefcountsItNeeds)
{
    make("o.zcow2", Zcow2Fixture{});
    BlockNode *rec = recording_from_file(path("o.zcow2"), "rec-order");
    BlockNode *bs = open_over("rec-order");
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    RecordingState *rs = recording_state(rec);
    // The log is emptied after the open, so it holds just the requests of the write and the flush.
    rs->log.clear();
    std::vector<uint8_t> data = pattern(4096, 4);
    ASSERT_EQ(bdrv_pwrite(c, 4096, data.data(), 4096), 4096);
    // Cached refcount blocks and L2 tables need not be in the file until this flush, and the
    // lookups below read both the recorded bytes and the log.
    ASSERT_EQ(bdrv_flush(bs), 0);

    uint64_t l2 = zc_be64(rs->data.data() + 3 * CS) & L1E_OFFSET_MASK;
    uint64_t host = zc_be64(rs->data.data() + l2) & L2E_OFFSET_MASK;
    ASSERT_NE(l2, 0u);
    ASSERT_NE(host, 0u);
    // Finds the last write that starts exactly at off, or -1 if there is none. The last one counts
    // because a table can be written more than once, for instance when it is created and again
    // once it holds the new entry.
    auto last_write_at = [&](uint64_t off) {
        int idx = -1;
        for (size_t i = 0; i < rs->log.size(); i++) {
            if (rs->log[i].op == REC_WRITE && uint64_t(rs->log[i].offset) == off) {
                idx = int(i);
            }
        }
        return idx;
    };
    // Looks for a disk flush strictly between two log positions. The log order alone would not be
    // enough, as a disk may reorder writes that no flush separates. If a is not below b the loop
    // does not run and the result is false.
    auto flush_between = [&](int a, int b) {
        for (int i = a + 1; i < b; i++) {
            if (rs->log[size_t(i)].op == REC_FLUSH_DISK) {
                return true;
            }
        }
        return false;
    };
    int data_idx = last_write_at(host);
    int refblock_idx = last_write_at(2 * CS);
    // No separate check for -1 is needed here: data_idx is asserted to be at least 0, so a missing
    // L2 write would fail the comparison below.
    int l2_idx = last_write_at(l2);
    ASSERT_GE(data_idx, 0);
    ASSERT_GE(refblock_idx, 0);
    // The 4096 bytes at guest offset 4096 leave 4096 bytes before them and 57344 after them in a
    // fresh cluster. A logged length of 65536 shows that all three parts went out in one request.
    EXPECT_EQ(rs->log[size_t(data_idx)].bytes, CS) << "the COW regions and the data in one write";
    EXPECT_LT(data_idx, l2_idx);
    EXPECT_TRUE(flush_between(data_idx, l2_idx));
    EXPECT_LT(refblock_idx, l2_idx);
    EXPECT_TRUE(flush_between(refblock_idx, l2_idx));
    unlink_child(c);
    bdrv_unref(rec);
}

TEST_F(Zcow2IoTest, ACacheWriteKeepsGoingAfterErrorsAndReportsNoSpace)
{
    make("w.zcow2", Zcow2Fixture{});
    BlockNode *rec = recording_from_file(path("w.zcow2"), "rec-cache");
    BlockNode *bs = open_over("rec-cache");
    ASSERT_NE(bs, nullptr);
    RecordingState *rs = recording_state(rec);

    // Tables at clusters 100..104 start their lookups at slots 0, 4, 3, 2, 1.
    Zcow2Cache *cache = zcow2_cache_create(bs, 5, unsigned(CS));
    ASSERT_NE(cache, nullptr);
    // The expected slots equal four times the cluster number modulo five: cluster 101 gives 404
    // and so slot 4, cluster 102 gives 408 and so slot 3. Neighbouring tables therefore land in
    // different slots and none of the five evicts another.
    const int slot_of[5] = {0, 4, 3, 2, 1};
    for (int k = 0; k < 5; k++) {
        void *table;
        ASSERT_EQ(zcow2_cache_get_empty(bs, cache, uint64_t(100 + k) * CS, &table), 0);
        EXPECT_EQ(table, static_cast<uint8_t *>(cache->table_array) + slot_of[k] * CS);
        // Each table gets its own letter, so that the file shows which one was written: cluster
        // 102 is k = 2 and holds 'c'.
        memset(table, 'a' + k, size_t(CS));
        zcow2_cache_entry_mark_dirty(cache, table);
        zcow2_cache_put(cache, &table);
    }
    // In slot order the -ENOSPC comes first and the -EIO later. The result must still be -ENOSPC,
    // so a later error may not replace it, and the good table between the two must still be
    // written.
    rs->fail_write_at = {{103 * CS, -ENOSPC}, {101 * CS, -EIO}};
    rs->log.clear();
    EXPECT_EQ(zcow2_cache_write(bs, cache), -ENOSPC);
    std::vector<int64_t> written;
    for (const RecordingEntry &e : rs->log) {
        if (e.op == REC_WRITE) {
            written.push_back(e.offset / CS);
        }
    }
    // Slot order: 0 (cluster 100), 1 (104), 2 (103, fails), 3 (102), 4 (101, fails).
    EXPECT_EQ(written, (std::vector<int64_t>{100, 104, 103, 102, 101}));
    EXPECT_EQ(rs->data[size_t(102 * CS)], 'c');
    // A table whose write failed stays dirty, so its contents are not lost and can be written
    // again. The neighbour that succeeded becomes clean.
    EXPECT_EQ(cache->entries[2].dirty, true);
    EXPECT_EQ(cache->entries[3].dirty, false);
    // The injected errors are removed before the teardown, so that they cannot hit a write made
    // while the cache and the node go away.
    rs->fail_write_at.clear();
    zcow2_cache_destroy(cache);
    bdrv_unref(bs);
    bdrv_unref(rec);
}

TEST_F(Zcow2IoTest, AWriteOverMetadataMarksTheImageCorrupt)
{
    Zcow2Fixture f;
    // The L2 entry of guest cluster 0 names the active L1 table as its data cluster. An in-place
    // write to guest offset 0 would land at 3 * 65536 = 196608, the offset that the event below
    // reports.
    f.l2_points_at_l1 = true;
    make("bad.zcow2", f);
    BlockNode *bs = open("bad.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    // An unnamed node: the event carries no node-name.
    std::string name = bs->node_name;
    bs->node_name.clear();
    event_log_start();
    // The message goes to stderr as well as into the event, so both are captured around the same
    // write and compared word for word.
    testing::internal::CaptureStderr();
    uint8_t buf[512] = {1};
    EXPECT_EQ(bdrv_pwrite(c, 0, buf, sizeof(buf)), -EIO);
    std::string err = testing::internal::GetCapturedStderr();
    event_log_stop();
    EXPECT_EQ(err, "zcow2: Marking image as corrupt: Preventing invalid write on metadata "
                   "(overlaps with active L1 table); further corruption events will be "
                   "suppressed\n");
    ASSERT_EQ(event_log().size(), 1u);
    EXPECT_EQ(event_log()[0], "BLOCK_IMAGE_CORRUPTED device=\"\" fatal=true msg=\"Preventing "
                              "invalid write on metadata (overlaps with active L1 table)\" "
                              "offset=196608 size=512");
    // The node serves no more requests.
    EXPECT_EQ(bdrv_pwrite(c, 0, buf, sizeof(buf)), -ENOMEDIUM);
    bs->node_name = name;
    unlink_child(c);

    // The corrupt mark is the bit of value 2 in byte 79 of the header. It is read from the file
    // itself, which shows that the mark outlives the node.
    EXPECT_EQ(zcow2_fixture_read(path("bad.zcow2"))[79] & 2, 2);
    EXPECT_EQ(open_fails("bad.zcow2", BDRV_O_RDWR),
              "zcow2: Image is corrupt; cannot be opened read/write");
    bdrv_unref(open("bad.zcow2", 0));
    bdrv_unref(open("bad.zcow2", BDRV_O_RDWR | BDRV_O_CHECK));
}

// A request failed at a named debug event; after a reopen every cluster
// of the range holds either its old or its new contents.
struct FaultCase {
    const char *event_name;
    // The recorder is told to fail once this event has been seen, so the event selects the step of
    // the request that breaks.
    Zcow2DebugEvent event;
    int64_t offset;
    int64_t bytes;
    // Selects the VM state functions in place of a guest write; both the save and the load then
    // start at position 0.
    bool vmstate;
};

// The ranges are chosen for 512-byte clusters, where an L2 table has 64 entries and maps 32 KiB.
// Offset 64 KiB is thus under L1 entry 2 and needs a new L2 table; 200 KiB takes 400 clusters and
// has to allocate a refcount block. The range 4196 to 7196 starts 100 bytes into cluster 8 and
// ends 28 bytes into cluster 14, so both ends need copy-on-write.
const FaultCase fault_cases[] = {
    {"l2_alloc_write", BLKDBG_L2_ALLOC_WRITE, 64 * 1024, 4096, false},
    {"refblock_alloc_write", BLKDBG_REFBLOCK_ALLOC_WRITE, 0, 200 * 1024, false},
    {"cow_write", BLKDBG_COW_WRITE, 4096 + 100, 3000, false},
    {"l1_grow_write_table", BLKDBG_L1_GROW_WRITE_TABLE, 0, 4096, true},
};

TEST_F(Zcow2IoTest, ARequestFailedAtADebugEventLeavesWholeClusters)
{
    constexpr int64_t SMALL = 512;
    constexpr int64_t SIZE = 1 << 20;
    for (const FaultCase &fc : fault_cases) {
        SCOPED_TRACE(fc.event_name);
        Zcow2Fixture f;
        f.cluster_bits = 9;
        f.size = SIZE;
        make("f.zcow2", f);
        BlockNode *rec = recording_from_file(path("f.zcow2"), "rec-fault");
        BlockNode *bs = open_over("rec-fault");
        ASSERT_NE(bs, nullptr);
        BlockChild *c = link(bs);
        RecordingState *rs = recording_state(rec);

        // Old contents: a pattern over the first clusters, except for the
        // fresh ranges the cases need.
        std::vector<uint8_t> old_img(size_t(SIZE), 0);
        if (!fc.vmstate && fc.offset + fc.bytes <= 64 * 1024 && fc.event != BLKDBG_COW_WRITE) {
            std::vector<uint8_t> p = pattern(4096, 5);
            ASSERT_EQ(bdrv_pwrite(c, 0, p.data(), 4096), 4096);
            std::copy(p.begin(), p.end(), old_img.begin());
        }
        std::vector<uint8_t> data = pattern(size_t(fc.bytes), 6);
        std::vector<uint8_t> new_img = old_img;
        // Outside the request the new image equals the old one. A cluster written in part
        // therefore counts as new only if the bytes around the request were kept too.
        std::copy(data.begin(), data.end(), new_img.begin() + fc.offset);

        rs->events.clear();
        rs->fail_after_event = fc.event;
        rs->fail_errno = -EIO;
        int ret = fc.vmstate ? bdrv_save_vmstate(bs, data.data(), 0, int(fc.bytes))
                             : bdrv_pwrite(c, fc.offset, data.data(), int(fc.bytes));
        EXPECT_LT(ret, 0);
        // A failed request proves nothing about this case unless the named step was reached, so
        // the recorded events are searched as well.
        EXPECT_TRUE(std::find(rs->events.begin(), rs->events.end(), int(fc.event)) !=
                    rs->events.end());
        // Both fields are reset, as a failure still armed would otherwise strike the requests of
        // the reopen.
        rs->fail_after_event = -1;
        rs->fail_armed = false;

        // Reopen over the same bytes.
        bdrv_ref(rec);
        unlink_child(c);
        bs = open_over("rec-fault");
        ASSERT_NE(bs, nullptr);
        c = link(bs);
        std::vector<uint8_t> now(size_t(fc.vmstate ? fc.bytes : SIZE));
        if (fc.vmstate) {
            ASSERT_EQ(bdrv_load_vmstate(bs, now.data(), 0, int(fc.bytes)), int(fc.bytes));
            bool all_old = std::all_of(now.begin(), now.end(), [](uint8_t b) { return !b; });
            EXPECT_TRUE(all_old || now == data);
        } else {
            ASSERT_EQ(bdrv_pread(c, 0, now.data(), int(SIZE)), int(SIZE));
            // Clusters are judged one by one, because a failed request may have completed some of
            // its allocations and not others. A mixture inside one cluster is the error looked
            // for.
            for (int64_t cl = 0; cl < SIZE; cl += SMALL) {
                bool is_old = std::equal(now.begin() + cl, now.begin() + cl + SMALL,
                                         old_img.begin() + cl);
                bool is_new = std::equal(now.begin() + cl, now.begin() + cl + SMALL,
                                         new_img.begin() + cl);
                ASSERT_TRUE(is_old || is_new) << "cluster at " << cl;
            }
        }
        unlink_child(c);
        // Two references are dropped: the one from creating the recorder and the extra one that
        // kept its bytes alive across the close and reopen.
        bdrv_unref(rec);
        bdrv_unref(rec);
    }
}

TEST_F(Zcow2IoTest, TheVmStateLivesBehindTheVirtualDisk)
{
    make("vm.zcow2", Zcow2Fixture{});
    BlockNode *bs = open("vm.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> state = pattern(100000, 7), back(100000);
    // The position is unaligned and the range runs to byte 112345, past the first 65536-byte
    // cluster, so the save has to handle partial clusters and a boundary.
    ASSERT_EQ(bdrv_save_vmstate(bs, state.data(), 12345, int(state.size())), int(state.size()));
    bdrv_unref(bs);
    bs = open("vm.zcow2", 0);
    ASSERT_EQ(bdrv_load_vmstate(bs, back.data(), 12345, int(back.size())), int(back.size()));
    EXPECT_EQ(back, state);
    BlockDriverInfo bdi = {};
    ASSERT_EQ(bdrv_get_info(bs, &bdi), 0);
    // The expected offset is 65536 * 8192 = 512 MiB, the range of one full L2 table. The state
    // thus begins under L1 entry 1, beyond the entry that maps the disk.
    EXPECT_EQ(bdi.vm_state_offset, int64_t(CS) * (CS / 8));
    bdrv_unref(bs);
}

TEST_F(Zcow2IoTest, GrowingAndShrinkingKeepTheData)
{
    Zcow2Fixture f;
    f.size = 1 << 20;
    make("t.zcow2", f);
    BlockNode *bs = open("t.zcow2", BDRV_O_RDWR | BDRV_O_RESIZE);
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    std::vector<uint8_t> data = pattern(size_t(CS), 8);
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), int(CS)), CS);
    Error *err = nullptr;
    // At 1 GiB the disk needs two L1 entries, since each maps 512 MiB. The write to the last
    // cluster below goes through the second one.
    ASSERT_EQ(bdrv_truncate(c, 1LL << 30, PREALLOC_MODE_OFF, &err), 0) << take_error(err);
    ASSERT_EQ(bdrv_pwrite(c, (1LL << 30) - CS, data.data(), int(CS)), CS);
    ASSERT_EQ(bdrv_truncate(c, 8 << 20, PREALLOC_MODE_FALLOC, &err), -EINVAL);
    EXPECT_EQ(take_error(err), "Preallocation can't be used for shrinking an image");
    ASSERT_EQ(bdrv_truncate(c, 8 << 20, PREALLOC_MODE_OFF, &err), 0) << take_error(err);
    ASSERT_EQ(bdrv_truncate(c, 16 << 20, PREALLOC_MODE_METADATA, &err), 0) << take_error(err);
    std::vector<uint8_t> back(static_cast<size_t>(CS));
    ASSERT_EQ(bdrv_pread(c, 0, back.data(), int(CS)), CS);
    EXPECT_EQ(back, data);
    // The buffer still holds the pattern from the previous read, so the zeroes must come from this
    // one.
    ASSERT_EQ(bdrv_pread(c, (16 << 20) - CS, back.data(), int(CS)), CS);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return !b; }));
    int64_t pnum, map;
    BlockNode *file;
    // Offset 12 MiB lies in the part added with metadata preallocation. It must report data
    // although nothing was written there, because its clusters are already mapped.
    EXPECT_EQ(bdrv_block_status(bs, 12 << 20, CS, &pnum, &map, &file) & BDRV_BLOCK_HAS_DATA,
              BDRV_BLOCK_HAS_DATA);
    EXPECT_EQ(bdrv_getlength(bs), 16 << 20);
    unlink_child(c);
    // The virtual size is the big-endian word at byte 24 of the header, checked in the file after
    // the node has been released.
    EXPECT_EQ(zc_be64(zcow2_fixture_read(path("t.zcow2")).data() + 24), uint64_t(16 << 20));
}

TEST_F(Zcow2IoTest, ExpandingZeroClustersLeavesNoZeroFlag)
{
    std::vector<uint8_t> base(size_t(4 * CS), 0xbb);
    FILE *fp = fopen(path("b.raw").c_str(), "wb");
    fwrite(base.data(), 1, base.size(), fp);
    fclose(fp);
    Zcow2Fixture f;
    f.size = uint64_t(4 * CS);
    f.backing_file = "b.raw";
    f.backing_fmt = "raw";
    make("e.zcow2", f);
    BlockNode *bs = open("e.zcow2", BDRV_O_RDWR);
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    std::vector<uint8_t> data = pattern(size_t(CS), 9);
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), int(CS)), CS);
    // A preallocated zero cluster, then a plain one over the backing file.
    ASSERT_EQ(bdrv_pwrite_zeroes(c, 0, int(CS), BlockRequestFlags(0)), 0);
    // Cluster 1 has no host cluster of its own. Clearing its flag without allocating and zeroing
    // one would let the 0xbb bytes of the backing file show through.
    ASSERT_EQ(bdrv_pwrite_zeroes(c, CS, int(CS), BlockRequestFlags(0)), 0);

    std::vector<int64_t> progress;
    auto cb = [](BlockNode *, int64_t done, int64_t total, void *opaque) {
        // Packs both numbers into one value: 101 means 1 done of 1, and a single element means a
        // single call.
        static_cast<std::vector<int64_t> *>(opaque)->push_back(done * 100 + total);
    };
    Zcow2State *s = zcow2_state(bs);
    ASSERT_EQ(run_co(bs,
                     [&] {
                         zyva_co_mutex_lock(&s->lock);
                         int ret = zcow2_expand_zero_clusters(bs, cb, &progress);
                         zyva_co_mutex_unlock(&s->lock);
                         return ret;
                     }),
              0);
    EXPECT_EQ(progress, (std::vector<int64_t>{101}));
    unlink_child(c);

    std::vector<uint8_t> file = zcow2_fixture_read(path("e.zcow2"));
    for (int i = 0; i < 2; i++) {
        uint64_t entry = l2_entry_of(file, CS, uint64_t(i) * CS);
        // With the offset masked out just COPIED may remain, which rules out the zero flag and the
        // compressed flag together.
        EXPECT_EQ(entry & ~L2E_OFFSET_MASK, ZCOW_OFLAG_COPIED) << i;
        uint64_t host = entry & L2E_OFFSET_MASK;
        ASSERT_NE(host, 0u);
        EXPECT_TRUE(std::all_of(file.begin() + int64_t(host), file.begin() + int64_t(host) + CS,
                                [](uint8_t b) { return !b; }));
    }
    // Cluster 2 was never touched and must stay unallocated, so that it still reads 0xbb from the
    // backing file.
    EXPECT_EQ(l2_entry_of(file, CS, 2 * CS), 0u);
    bs = open("e.zcow2", 0);
    c = link(bs, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> back(size_t(3 * CS));
    ASSERT_EQ(bdrv_pread(c, 0, back.data(), int(back.size())), int(back.size()));
    EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 2 * CS, [](uint8_t b) { return !b; }));
    EXPECT_TRUE(std::all_of(back.begin() + 2 * CS, back.end(), [](uint8_t b) { return b == 0xbb; }));
    unlink_child(c);
}

TEST_F(Zcow2IoTest, GrowingWithFallocMapsNewClustersAfterTheNewRefcountStructures)
{
    Zcow2Fixture f;
    f.size = 1 << 20;
    make("fa.zcow2", f);
    // This setting applies to the next recorder to be created, so it must come before
    // recording_from_file.
    recording_next().grows = true;
    BlockNode *rec = recording_from_file(path("fa.zcow2"), "rec-falloc", 0);
    BlockNode *bs = open_over("rec-falloc", BDRV_O_RDWR | BDRV_O_RESIZE);
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    RecordingState *rs = recording_state(rec);
    uint64_t old_end = rs->data.size();
    Error *err = nullptr;
    ASSERT_EQ(bdrv_truncate(c, 4 << 20, PREALLOC_MODE_FALLOC, &err), 0) << take_error(err);

    uint64_t reftable = zc_be64(rs->data.data() + ZH_REFCOUNT_TABLE_OFFSET);
    EXPECT_GE(reftable, old_end);
    uint64_t l2 = zc_be64(rs->data.data() + 3 * CS) & L1E_OFFSET_MASK;
    ASSERT_NE(l2, 0u);
    uint64_t first = 0;
    // Growing from 1 MiB to 4 MiB adds guest clusters 16 to 63. Their 48 host clusters must follow
    // one another, so entry 17 is first + 65536, and the file must end right after the last of
    // them.
    for (uint64_t i = 16; i < 64; i++) {
        uint64_t entry = zc_be64(rs->data.data() + l2 + 8 * i);
        ASSERT_EQ(entry & ~L2E_OFFSET_MASK, ZCOW_OFLAG_COPIED) << i;
        if (i == 16) {
            first = entry & L2E_OFFSET_MASK;
            EXPECT_GT(first, reftable);
        }
        EXPECT_EQ(entry & L2E_OFFSET_MASK, first + (i - 16) * CS) << i;
    }
    EXPECT_EQ(rs->data.size(), first + 48 * CS);
    std::vector<uint8_t> back(static_cast<size_t>(3 * CS), 0xee);
    ASSERT_EQ(bdrv_pread(c, 1 << 20, back.data(), int(back.size())), int(back.size()));
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return !b; }));
    EXPECT_EQ(bdrv_getlength(bs), 4 << 20);
    unlink_child(c);
    bdrv_unref(rec);
}

TEST_F(Zcow2IoTest, AZeroWriteBesideAnAllocationInFlightLeavesItsClusterAlone)
{
    make("r.zcow2", Zcow2Fixture{});
    BlockNode *rec = recording_from_file(path("r.zcow2"), "rec-race");
    BlockNode *bs = open_over("rec-race");
    ASSERT_NE(bs, nullptr);
    BlockChild *c = link(bs);
    RecordingState *rs = recording_state(rec);
    // Cluster 0 becomes a preallocated zero cluster.
    std::vector<uint8_t> data = pattern(size_t(CS), 10);
    ASSERT_EQ(bdrv_pwrite(c, 0, data.data(), int(CS)), CS);
    ASSERT_EQ(run_co(bs, [&] { return bs->drv->co_pwrite_zeroes(bs, 0, int(CS), BlockRequestFlags(0)); }), 0);
    ASSERT_EQ(bdrv_flush(bs), 0);
    uint64_t host = zc_be64(rs->data.data() + (zc_be64(rs->data.data() + 3 * CS) & L1E_OFFSET_MASK));
    ASSERT_EQ(host & (ZCOW_OFLAG_ZERO | ZCOW_OFLAG_COPIED), ZCOW_OFLAG_ZERO | ZCOW_OFLAG_COPIED);
    host &= L2E_OFFSET_MASK;

    // A write into it reuses the cluster; its data write is held.
    rs->hold_writes = true;
    std::vector<uint8_t> w1(4096, 0x77);
    // The coroutine entry takes a single pointer, so the arguments and the result travel in this
    // struct. It lives on the test's stack, which is why the test has to wait for done before it
    // returns.
    struct Ctx {
        BlockChild *c;
        uint8_t *buf;
        int ret;
        bool done;
    } w = {c, w1.data(), 0, false};
    Coroutine *co = zyva_coroutine_create(
        [](void *opaque) {
            auto *x = static_cast<Ctx *>(opaque);
            struct iovec iov = {x->buf, 4096};
            IOVector qiov;
            zyva_iovec_init_external(&qiov, &iov, 1);
            x->ret = bdrv_co_pwritev(x->c, 4096, 4096, &qiov, BlockRequestFlags(0));
            x->done = true;
        },
        &w);
    bdrv_coroutine_enter(bs, co);
    // Waits until the recorder holds the data write. The cluster has then been chosen for the
    // write, but the write is not complete.
    bdrv_poll_while(bs, [&] { return rs->held.empty(); });

    // Meanwhile a zero write with unmap elsewhere in the cluster: the rest
    // of the cluster reads as zeroes, but the cluster is being written.
    int zret = run_co(bs, [&] {
        return bs->drv->co_pwrite_zeroes(bs, 32768, 4096, BDRV_REQ_ALLOW_UNMAP);
    });
    // Freeing the cluster now would let the held write land in space that could be given to
    // someone else. The refusal leaves the allocation alone, and the refcount of 1 checked below
    // confirms it.
    EXPECT_EQ(zret, -ENOTSUP);
    recording_release(rec);
    rs->hold_writes = false;
    bdrv_poll_while(bs, [&] { return !w.done; });
    EXPECT_EQ(w.ret, 0);

    // The cluster is still counted and holds the write.
    Zcow2State *s = zcow2_state(bs);
    uint64_t rc = 0;
    ASSERT_EQ(run_co(bs,
                     [&] {
                         zyva_co_mutex_lock(&s->lock);
                         int ret = zcow2_get_refcount(bs, int64_t(host / CS), &rc);
                         zyva_co_mutex_unlock(&s->lock);
                         return ret;
                     }),
              0);
    EXPECT_EQ(rc, 1u);
    std::vector<uint8_t> back(static_cast<size_t>(CS));
    ASSERT_EQ(bdrv_pread(c, 0, back.data(), int(CS)), CS);
    std::vector<uint8_t> want(static_cast<size_t>(CS), 0);
    // Bytes 4096 to 8191 hold the write. The rest must read as zeroes, not as the pattern that
    // this cluster held first.
    std::fill(want.begin() + 4096, want.begin() + 8192, 0x77);
    EXPECT_TRUE(back == want);
    unlink_child(c);
    bdrv_unref(rec);
}

} // namespace
