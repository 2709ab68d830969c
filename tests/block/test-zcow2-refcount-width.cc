// Changing the refcount width of zcow2 images through blk-tool amend: the
// guest bytes read back through blk-tool stay the same at every width, the
// check stays clean, the header and refcount table follow the new width,
// and a width too narrow for a refcount is refused without change.
#include "util/osdep.h"

#include <vector>

#include "zcow2-test.h"

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/shell-fixture.h"
#include "block/snapshot.h"

namespace {

class Zcow2RefcountWidthTest : public Zcow2Test {
protected:
    ShellResult sh(const std::string &cmd) { return shell_run(dir_, cmd); }

    BlockBackend *open_blk(const char *name)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        Error *err = nullptr;
        BlockBackend *blk =
            blk_new_open(path(name).c_str(), nullptr, options, BDRV_O_RDWR, &err);
        EXPECT_EQ(take_error(err), "");
        return blk;
    }
};

// The header's refcount order and the non-zero entries of the refcount
// table, as "order N blocks M".
const char *const SHOW_REFCOUNTS =
    "$PY -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
    "order=struct.unpack('>I',d[96:100])[0]; cb=struct.unpack('>I',d[20:24])[0]; "
    "off=struct.unpack('>Q',d[48:56])[0]; n=struct.unpack('>I',d[56:60])[0]<<(cb-3); "
    "t=[struct.unpack('>Q',d[off+8*i:off+8*i+8])[0] for i in range(n)]; "
    "print('order', order, 'blocks', sum(1 for e in t if e))\" ";

TEST_F(Zcow2RefcountWidthTest, EveryWidthKeepsEveryByteAndACleanImage)
{
    ShellResult r = sh("$T create zcow2 w.zcow2 64M -o cluster_size=4096 >/dev/null && "
                       "$PY -c \"import random; random.seed(7); "
                       "open('data','wb').write(random.randbytes(3000000))\" && "
                       "$T write w.zcow2 1M <data && "
                       "$T read w.zcow2 0 64M >before && "
                       "for b in 1 2 4 8 16 32 64 16; do "
                       "  $T amend w.zcow2 -o refcount_bits=$b || exit 1; "
                       "  $T check w.zcow2 >/dev/null || { echo check failed at $b; exit 1; }; "
                       "  $T read w.zcow2 0 64M | cmp -s - before || "
                       "    { echo bytes differ at $b; exit 1; }; " +
                       std::string(SHOW_REFCOUNTS) + "w.zcow2; done");
    EXPECT_EQ(r.status, 0) << r.out;
    // About 750 clusters of 4 KiB in use: a block covers 32768 of them at
    // 1 bit, 1024 at 32 bits and 512 at 64 bits.
    EXPECT_EQ(r.out, "order 0 blocks 1\n"
                     "order 1 blocks 1\n"
                     "order 2 blocks 1\n"
                     "order 3 blocks 1\n"
                     "order 4 blocks 1\n"
                     "order 5 blocks 1\n"
                     "order 6 blocks 2\n"
                     "order 4 blocks 1\n");
}

TEST_F(Zcow2RefcountWidthTest, TheLargestClustersChangeWidthBothWays)
{
    // 2 MiB clusters: a 1-bit block covers 16M clusters, the table after
    // it 256K blocks, nearly all of them absent.
    ShellResult r = sh("$T create zcow2 w.zcow2 64M -o cluster_size=2M >/dev/null && "
                       "head -c 3000000 /dev/urandom >data && $T write w.zcow2 5M <data && "
                       "for b in 1 64 16; do $T amend w.zcow2 -o refcount_bits=$b && "
                       "$T check w.zcow2 >/dev/null && "
                       "$T read w.zcow2 5M 3000000 | cmp - data && " +
                       std::string(SHOW_REFCOUNTS) + "w.zcow2 || exit 1; done");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "order 0 blocks 1\norder 6 blocks 1\norder 4 blocks 1\n");
}

TEST_F(Zcow2RefcountWidthTest, SixtyFourBitsLeaveTheOldStructuresFreeAndTrailingBlocksUnplaced)
{
    ShellResult r = sh("$T create zcow2 w.zcow2 1G >/dev/null && "
                       "head -c 5000000 /dev/urandom >data && $T write w.zcow2 100M <data && " +
                       std::string(SHOW_REFCOUNTS) + "w.zcow2 && " +
                       "$T amend -p w.zcow2 -o refcount_bits=64 | tail -1 && " +
                       std::string(SHOW_REFCOUNTS) +
                       "w.zcow2 && $T check w.zcow2 | grep -E '^(leaks|corruptions):' && "
                       "$T read w.zcow2 100M 5000000 | cmp - data && echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    // Three walks over the 8192 entries of the old table.  A clean check
    // says the old table and block are free; of the new blocks only the
    // first, which covers every cluster in use, is placed.
    EXPECT_EQ(r.out, "order 4 blocks 1\n"
                     "progress: 24576/24576\n"
                     "order 6 blocks 1\n"
                     "corruptions: 0\n"
                     "leaks: 0\n"
                     "same\n");
}

TEST_F(Zcow2RefcountWidthTest, AVersion2ImageIsUpgradedBeforeItsWidthChanges)
{
    ShellResult r = sh("$T create zcow2 v.zcow2 16M -o compat=0.10 >/dev/null && "
                       "head -c 100000 /dev/urandom >data && $T write v.zcow2 64k <data && "
                       "$T amend v.zcow2 -o compat=1.1,refcount_bits=32 && "
                       "$PY -c \"import struct; d=open('v.zcow2','rb').read(8); "
                       "print('version', struct.unpack('>I', d[4:8])[0])\" && " +
                       std::string(SHOW_REFCOUNTS) +
                       "v.zcow2 && $T check v.zcow2 >/dev/null && "
                       "$T read v.zcow2 64k 100000 | cmp - data && echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "version 3\norder 5 blocks 1\nsame\n");
}

TEST_F(Zcow2RefcountWidthTest, OneBitIsRefusedWhileASnapshotSharesClusters)
{
    constexpr int64_t CS = 65536;
    make("s.zcow2", Zcow2Fixture{});
    BlockBackend *blk = open_blk("s.zcow2");
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> data(2 * CS, 0x3c);
    ASSERT_EQ(blk_pwrite(blk, 0, data.data(), int(data.size()), 0), int(data.size()));
    BlockSnapshotInfo sn = {};
    g_strlcpy(sn.name, "s1", sizeof(sn.name));
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
    blk_unref(blk);
    std::vector<uint8_t> before = zcow2_fixture_read(path("s.zcow2"));
    // The L2 table comes before its data clusters: the first shared one.
    uint64_t l2 = zc_be64(&before[ZCOW2_FIXTURE_L1_CLUSTER * CS]) & L1E_OFFSET_MASK;
    ASSERT_LT(l2, zc_be64(&before[l2]) & L2E_OFFSET_MASK);

    ShellResult r = sh("$T amend s.zcow2 -o refcount_bits=1");
    EXPECT_EQ(r.status, 1);
    char want[160];
    snprintf(want, sizeof(want),
             "Cannot decrease refcount entry width to 1 bits: Cluster at offset %#llx has a "
             "refcount of 2\nError while amending options: Invalid argument\n",
             (unsigned long long)l2);
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(zcow2_fixture_read(path("s.zcow2")) == before);

    // Without the snapshot one bit holds every refcount.
    blk = open_blk("s.zcow2");
    ASSERT_NE(blk, nullptr);
    ASSERT_EQ(bdrv_snapshot_delete(blk_bs(blk), nullptr, "s1", &error_abort), 0);
    blk_unref(blk);
    r = sh("$T amend s.zcow2 -o refcount_bits=1 && " + std::string(SHOW_REFCOUNTS) +
           "s.zcow2 && $T check s.zcow2 >/dev/null && $T read s.zcow2 0 128k | "
           "$PY -c \"import sys; print(sys.stdin.buffer.read() == b'<' * 131072)\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "order 0 blocks 1\nTrue\n");
}

TEST_F(Zcow2RefcountWidthTest, AWidthTooNarrowForARefcountIsRefusedWithoutChange)
{
    constexpr int64_t CS = 65536;
    make("n.zcow2", Zcow2Fixture{});
    // Two compressed clusters share one host cluster: its refcount is 2.
    BlockBackend *blk = open_blk("n.zcow2");
    ASSERT_NE(blk, nullptr);
    std::vector<uint8_t> packed(CS, 'p');
    ASSERT_GE(blk_pwrite_compressed(blk, 0, packed.data(), int(CS)), 0);
    ASSERT_GE(blk_pwrite_compressed(blk, CS, packed.data(), int(CS)), 0);
    blk_unref(blk);
    std::vector<uint8_t> before = zcow2_fixture_read(path("n.zcow2"));
    uint64_t l2 = zc_be64(&before[ZCOW2_FIXTURE_L1_CLUSTER * CS]) & L1E_OFFSET_MASK;
    // The sector count sits above bit 54 for 64 KiB clusters.
    uint64_t host = zc_be64(&before[l2]) & ((1ULL << 54) - 1) & ~uint64_t(CS - 1);

    ShellResult r = sh("$T amend n.zcow2 -o refcount_bits=1");
    EXPECT_EQ(r.status, 1);
    char want[160];
    snprintf(want, sizeof(want),
             "Cannot decrease refcount entry width to 1 bits: Cluster at offset %#llx has a "
             "refcount of 2\nError while amending options: Invalid argument\n",
             (unsigned long long)host);
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(zcow2_fixture_read(path("n.zcow2")) == before);

    // Two bits hold it.
    r = sh("$T amend n.zcow2 -o refcount_bits=2 && " + std::string(SHOW_REFCOUNTS) +
           "n.zcow2 && $T check n.zcow2 >/dev/null && $T read n.zcow2 0 128k | "
           "$PY -c \"import sys; print(sys.stdin.buffer.read() == b'p' * 131072)\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "order 1 blocks 1\nTrue\n");
}

} // namespace
