// The zcow (version 1) driver against python3's reading and writing of its
// tables, with zlib's raw deflate for compressed clusters.
#include "util/osdep.h"

#include <string>

#include "block/shell-fixture.h"

namespace {

// zc.py FILE EDIT: h(off, fmt) / seth(off, v, fmt) on the header; l1(i),
// l2(i) (in the first L2 table); compress(i, data) stores cluster i of the
// first table compressed at the end of the file.
constexpr const char *ZC_PY = R"(import struct, sys, zlib
fh = open(sys.argv[1], 'r+b')
b = bytearray(fh.read())
def h(off, fmt='>I'): return struct.unpack_from(fmt, b, off)[0]
def seth(off, v, fmt='>I'): struct.pack_into(fmt, b, off, v)
def l1(i): return struct.unpack_from('>Q', b, h(40, '>Q') + 8 * i)[0]
def l2(i): return struct.unpack_from('>Q', b, l1(0) + 8 * i)[0]
def compress(i, data):
    global b
    cb = b[32]
    c = zlib.compressobj(6, zlib.DEFLATED, -12); z = c.compress(data) + c.flush()
    if l1(0) == 0:
        t = (len(b) + 4095) // 4096 * 4096
        b = b.ljust(t + 8 * (1 << b[33]), b'\0'); struct.pack_into('>Q', b, h(40, '>Q'), t)
    off = len(b); b += z
    struct.pack_into('>Q', b, l1(0) + 8 * i, (1 << 63) | (len(z) << (63 - cb)) | off)
exec(sys.argv[2])
fh.seek(0); fh.write(b); fh.truncate(len(b))
)";

class ZcowTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("zc.py", ZC_PY);
    }
};

TEST_F(ZcowTest, CreateWriteReopenCompare)
{
    ShellResult r = sh("$T create zcow a.zcow 64M && head -c 3000000 /dev/urandom >p && "
                       "$T write a.zcow 1000448 <p && $T read a.zcow 1000448 3000000 | cmp - p && "
                       "$T read a.zcow 0 4096 | cmp - /dev/zero -n 4096 && $T info a.zcow && "
                       "$PY zc.py a.zcow 'print(hex(h(0)), h(4), h(24, \">Q\"), b[32], b[33], "
                       "h(36), h(40, \">Q\"))'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "format: zcow\nvirtual-size: 67108864\ncluster-size: 4096\n"
                     "0x5a4649fb 1 67108864 12 9 0 48\n");
}

TEST_F(ZcowTest, CompressedClustersInflate)
{
    // Cluster 1 is stored deflated; then 1 KiB lands in its middle, which
    // moves the whole cluster, uncompressed, to the end of the file.
    ShellResult r = sh("$T create zcow a.zcow 1M && head -c 4096 /dev/urandom | base64 | "
                       "head -c 4096 >c && $PY zc.py a.zcow \"compress(1, open('c','rb').read())\""
                       " && $T read a.zcow 4096 4096 | cmp - c && $T map a.zcow | head -3 && "
                       "head -c 1024 /dev/urandom >k && $T write a.zcow 5120 <k && "
                       "$PY -c \"c = bytearray(open('c','rb').read()); "
                       "c[1024:2048] = open('k','rb').read(); open('want','wb').write(c)\" && "
                       "$T read a.zcow 4096 4096 | cmp - want && "
                       "$PY zc.py a.zcow 'print(l2(1) >> 63, l2(1) % 4096)'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "0x0 0x1000 0x0\n0x1000 0x1000 0x11\n0x2000 0x1000 0x0\n0 0\n");
}

TEST_F(ZcowTest, PartialWriteOverBackingKeepsTheBackingBytes)
{
    // An image with 4 KiB clusters over a raw base: a 512-byte write into
    // a new cluster keeps the base's other 3.5 KiB.
    ShellResult r =
        sh("$T create raw base.img 1M && head -c 1M /dev/urandom >base && "
           "$T -f raw write base.img 0 <base && "
           "$T create -o backing_file=base.img zcow top.zcow 1M && "
           "$PY zc.py top.zcow 'b[32] = 12; b[33] = 9' && "
           "head -c 512 /dev/urandom >p && $T -o backing.driver=raw write top.zcow 5120 <p && "
           "$PY -c \"b = bytearray(open('base','rb').read()); "
           "b[5120:5632] = open('p','rb').read(); open('want','wb').write(b)\" && "
           "$T -o backing.driver=raw read top.zcow 0 1M | cmp - want && echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "same\n");
}

struct Case {
    const char *edit;
    const char *message;
};

const Case cases[] = {
    {"seth(0, 0x5A4649FA)", "Image not in zcow format"},
    {"seth(4, 2)", "Unsupported zcow version 2"},
    {"seth(24, 1, '>Q')", "Image size is too small (must be at least 2 bytes)"},
    {"b[32] = 8", "Cluster size must be between 512 and 64k"},
    {"b[32] = 17", "Cluster size must be between 512 and 64k"},
    {"b[33] = 5", "L2 table size must be between 512 and 64k"},
    {"b[33] = 14", "L2 table size must be between 512 and 64k"},
    {"seth(36, 1)", "Use of AES-CBC encrypted zcow images is no longer supported"},
    {"seth(36, 2)", "invalid encryption method in zcow header"},
    {"seth(24, 0xFFFFFFFFFFFFF000, '>Q')", "Image too large"},
    {"seth(24, 1 << 40, '>Q')", "lies past the file end"},
    {"seth(8, 48, '>Q'); seth(16, 260)", "Backing file name too long"},
};

TEST_F(ZcowTest, GarbledHeadersAreRefused)
{
    for (const Case &c : cases) {
        ShellResult r = sh(std::string("rm -f a.zcow && $T create zcow a.zcow 1M && "
                                       "$PY zc.py a.zcow \"") +
                           c.edit + "\" && $T -f zcow info a.zcow");
        EXPECT_EQ(r.status, 1) << c.edit << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.edit << ": " << r.out;
    }
    // Just within: the extreme cluster and table sizes, and a 259-byte
    // backing file name (which the driver takes; the file is not there).
    ShellResult r = sh("$T create zcow a.zcow 1M && $PY zc.py a.zcow 'b[32] = 16; b[33] = 6' && "
                       "$T -f zcow info a.zcow && $PY zc.py a.zcow \"b[32] = 9; b[33] = 13; "
                       "seth(8, 4096, '>Q'); seth(16, 259); b = b.ljust(4096 + 259, b'x')\" && "
                       "$T -f zcow info a.zcow");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cluster-size: 65536\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Could not open backing file: Could not open 'xxx"), std::string::npos)
        << r.out;
}

TEST_F(ZcowTest, EncryptedCreationIsRefusedBeforeWriting)
{
    for (const char *o : {"encryption=on", "encrypt.format=aes"}) {
        ShellResult r = sh(std::string("$T create -o ") + o + " zcow e.zcow 1M; ls e.zcow");
        EXPECT_NE(r.out.find("Use of AES-CBC encrypted zcow images is no longer supported"),
                  std::string::npos)
            << o << ": " << r.out;
        EXPECT_NE(r.out.find("No such file"), std::string::npos) << o;
    }
}

} // namespace
