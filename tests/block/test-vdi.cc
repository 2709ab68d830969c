// The vdi driver against python3's reading of the header and map, file(1)
// and blk-tool reading back what it wrote.
#include "util/osdep.h"

#include <string>

#include "block/shell-fixture.h"

namespace {

// Field access in python: h(off, fmt) unpacks from the header, m(i) is map
// entry i.
constexpr const char *VDI_PY = R"(import struct, sys
f = open(sys.argv[1], 'r+b')
b = bytearray(f.read())
def h(off, fmt='<I'): return struct.unpack_from(fmt, b, off)[0]
def m(i): return struct.unpack_from('<I', b, h(340) + 4 * i)[0]
def seth(off, v, fmt='<I'): struct.pack_into(fmt, b, off, v)
def setm(i, v): struct.pack_into('<I', b, h(340) + 4 * i, v)
exec(sys.argv[2])
f.seek(0); f.write(b); f.truncate(len(b))
)";

class VdiTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("vdi.py", VDI_PY);
    }
};

TEST_F(VdiTest, CreatedHeaderHasTheFieldsOfTheFormat)
{
    ShellResult r = sh("$T create vdi a.vdi 3000000 && $PY vdi.py a.vdi '"
                       "print(b[:35].decode().rstrip(), hex(h(64)), hex(h(68)), h(72), h(76), "
                       "h(80), h(340), h(344), h(360), h(368, \"<Q\"), h(376), h(384), h(388), "
                       "b[399] >> 4, b[415] >> 4, b[424:456] == bytes(32), len(b))'");
    ASSERT_EQ(r.status, 0) << r.out;
    // 3,000,000 bytes round up to whole sectors: 3,000,320, three blocks;
    // the UUIDs' version nibble sits in the high byte of their swapped third
    // field.
    EXPECT_EQ(r.out, "<<< ZYVA VM Virtual Disk Image >>> 0xbeda107f 0x10001 384 1 0 512 1024 "
                     "512 3000320 1048576 3 0 4 4 True 1024\n");
    r = sh("file a.vdi");
    EXPECT_NE(r.out.find("VirtualBox Disk Image, major 1, minor 1"), std::string::npos) << r.out;
}

TEST_F(VdiTest, StaticImageHasEveryBlock)
{
    ShellResult r = sh("$T create -o static=on vdi s.vdi 3M && $PY vdi.py s.vdi "
                       "'print(h(76), h(388), [m(i) for i in range(3)], len(b))'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "2 3 [0, 1, 2] " + std::to_string(1024 + 3 * (1 << 20)) + "\n");
}

TEST_F(VdiTest, WritesAllocateBlocksInOrderAndReadBack)
{
    // A 4 KiB write into block 2, then one across blocks 0 and 1.
    ShellResult r = sh("$T create vdi a.vdi 4M && head -c 4096 /dev/urandom >p && "
                       "$T write a.vdi 2101248 <p && $PY vdi.py a.vdi "
                       "'print(h(388), [m(i) for i in range(4)], len(b))' && "
                       "head -c 8192 /dev/urandom >q && $T write a.vdi 1044480 <q && "
                       "$PY vdi.py a.vdi 'print(h(388), [m(i) for i in range(4)], len(b))' && "
                       "$T read a.vdi 2101248 4096 | cmp - p && $T read a.vdi 1044480 8192 | "
                       "cmp - q && $T read a.vdi 2097152 4096 | cmp - /dev/zero -n 4096 && "
                       "$T read a.vdi 3145728 1M | cmp - /dev/zero -n 1048576 && echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1 [4294967295, 4294967295, 0, 4294967295] 1049600\n"
                     "3 [1, 2, 0, 4294967295] 3146752\nsame\n");
    r = sh("$T map a.vdi");
    EXPECT_EQ(r.out, "0x0 0x100000 0x15\n0x100000 0x100000 0x15\n0x200000 0x100000 0x15\n"
                     "0x300000 0x100000 0x22\n");
    r = sh("$T check a.vdi");
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(VdiTest, DiscardedEntriesReadAsZeroes)
{
    ShellResult r = sh("$T create -o static=on vdi s.vdi 2M && head -c 2M /dev/urandom | "
                       "$T write s.vdi 0 && $PY vdi.py s.vdi 'setm(1, 0xFFFFFFFE)' && "
                       "$T read s.vdi 1M 1M | cmp - /dev/zero -n 1048576 && echo zero");
    EXPECT_EQ(r.out, "zero\n");
}

struct HeaderCase {
    const char *edit;
    const char *message;
};

// Each limit of the header, just past it and (where one exists) just
// within it.
const HeaderCase header_cases[] = {
    {"seth(68, 0x00010000)", "unsupported VDI image (version 1.0)"},
    {"seth(64, 0xBEDA107E)", "Image not in VDI format (bad signature beda107e)"},
    {"seth(340, 513)", "unsupported VDI image (unaligned block map offset 0x201)"},
    {"seth(344, 1025)", "unsupported VDI image (unaligned data offset 0x401)"},
    {"seth(360, 4096)", "unsupported VDI image (sector size 4096 is not 512)"},
    {"seth(376, 2097152)", "unsupported VDI image (block size 2097152 is not 1048576)"},
    {"seth(368, 4194305, \"<Q\")",
     "unsupported VDI image (disk size 4194816, image bitmap has room for 4194304)"},
    {"seth(368, 0x1FFFFF8000001, \"<Q\")",
     "Unsupported VDI image size (size is 0x1fffff8000001, max supported is 0x1fffff8000000)"},
    {"b[424] = 1", "unsupported VDI image (non-NULL link UUID)"},
    {"b[455] = 1", "unsupported VDI image (non-NULL parent UUID)"},
    {"seth(368, 0, \"<Q\"); seth(384, 0x1FFFFF81)",
     "unsupported VDI image (too many blocks 536870785, max is 536870784)"},
    // A map that the header sizes past the file's end.
    {"seth(368, 0, \"<Q\"); seth(384, 0x1FFFFF80)", "lies past the file end"},
};

TEST_F(VdiTest, GarbledHeadersAreRefused)
{
    for (const HeaderCase &c : header_cases) {
        ShellResult r = sh(std::string("rm -f a.vdi && $T create vdi a.vdi 4M && $PY vdi.py "
                                       "a.vdi '") +
                           c.edit + "' && $T -f vdi info a.vdi");
        EXPECT_EQ(r.status, 1) << c.edit;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.edit << ": " << r.out;
    }
}

TEST_F(VdiTest, LimitsJustWithinOpen)
{
    // A disk size that is no multiple of 512 rounds up; room for exactly
    // the blocks given opens.
    ShellResult r = sh("$T create vdi a.vdi 4M && $PY vdi.py a.vdi 'seth(368, 1000, \"<Q\")' && "
                       "$T info a.vdi && $PY vdi.py a.vdi 'seth(368, 4194304, \"<Q\")' && "
                       "$T info a.vdi");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "format: vdi\nvirtual-size: 1024\ncluster-size: 1048576\n"
                     "format: vdi\nvirtual-size: 4194304\ncluster-size: 1048576\n");
}

TEST_F(VdiTest, MapsInconsistentWithTheCounterOpenReadOnlyOnly)
{
    const char *edits[] = {
        // An entry at or past the allocation counter: a new block would
        // land on it.
        "setm(0, 0); setm(1, 1); seth(388, 1)",
        // More allocated than the image has.
        "seth(388, 5)",
        // Data that starts inside the map.
        "seth(344, 512)",
    };
    for (const char *e : edits) {
        ShellResult r = sh(std::string("rm -f a.vdi && $T create -o static=on vdi a.vdi 4M && "
                                       "$PY vdi.py a.vdi '") +
                           e + "' && $T read a.vdi 0 512 | wc -c && echo x | $T write a.vdi 0");
        EXPECT_EQ(r.status, 1) << e;
        EXPECT_EQ(r.out.substr(0, 4), "512\n") << e << ": " << r.out;
        EXPECT_NE(r.out.find("it can only be opened read-only"), std::string::npos) << r.out;
    }
}

TEST_F(VdiTest, CheckReportsSharedAndOutOfRangeBlocks)
{
    ShellResult r = sh("$T create -o static=on vdi a.vdi 4M && "
                       "$PY vdi.py a.vdi 'setm(1, 0); setm(2, 9)' && $T check a.vdi");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.rfind("ERROR: block index 0 also used by 0\n"
                          "ERROR: block index 2 too large, is 9\n"
                          "ERROR: allocated blocks mismatch, is 2, should be 4\n"
                          "corruptions: 3\nleaks: 0\ncheck-errors: 0\n",
                          0),
              0u)
        << r.out;
}

} // namespace
