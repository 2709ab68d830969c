// The vpc driver against libvhdi (vhdiinfo, python3-libvhdi) and python3's
// reading of the footer and the allocation table.
#include "util/osdep.h"

#include "block/shell-fixture.h"

namespace {

// f(off, fmt) unpacks from the footer at the file's end, d(off, fmt) from
// the dynamic header, bat(i) is table entry i; setf and setb change both
// footers, refoot() and redyn() put right checksums on them and on the
// dynamic header.
constexpr const char *VHD_PY = R"(import struct, sys
fh = open(sys.argv[1], 'r+b')
b = bytearray(fh.read())
end = len(b) - 512
def f(off, fmt='>I'): return struct.unpack_from(fmt, b, end + off)[0]
def d(off, fmt='>I'): return struct.unpack_from(fmt, b, 512 + off)[0]
def bat(i): return struct.unpack_from('>I', b, d(16, '>Q') + 4 * i)[0]
def setf(off, v, fmt='>I'):
    for base in {0, end} if b[:8] == b'conectix' else {end}:
        struct.pack_into(fmt, b, base + off, v)
def setb(off, v):
    for base in {0, end} if b[:8] == b'conectix' else {end}:
        b[base + off:base + off + len(v)] = v
def setd(off, v, fmt='>I'): struct.pack_into(fmt, b, 512 + off, v)
def refoot():
    for base in {0, end} if b[:8] == b'conectix' else {end}:
        struct.pack_into('>I', b, base + 64, 0)
        s = (~sum(b[base:base + 512])) & 0xffffffff
        struct.pack_into('>I', b, base + 64, s)
def redyn():
    struct.pack_into('>I', b, 512 + 36, 0)
    struct.pack_into('>I', b, 512 + 36, (~sum(b[512:1536])) & 0xffffffff)
exec(sys.argv[2])
fh.seek(0); fh.write(b); fh.truncate(len(b))
)";

class VpcTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        if (sh("command -v vhdiinfo && $PY -c 'import pyvhdi'").status) {
            GTEST_SKIP() << "libvhdi-utils or python3-libvhdi is missing";
        }
        put("vhd.py", VHD_PY);
    }
};

// 2081 * 16 * 63 is 2097648 sectors or 1073995776 bytes, while 2080 cylinders would fall short of
// 1 GiB. At 2 MiB a block that takes 513 table entries, one more than an exact 1 GiB. The forced
// image carries the largest geometry, 65535/16/255, and another creator, and its size comes from
// the size field. The fixed disk is not forced, so its 10 MiB round up as well.
TEST_F(VpcTest, SizesAsVhdiinfoReadsThem)
{
    // 1 GiB rounds up to the geometry 2081/16/63; forced, it stays exact.
    ShellResult r = sh("$T create vpc a.vhd 1G && $T create -o force_size=on vpc b.vhd 1G && "
                       "$T create -o subformat=fixed vpc c.vhd 10M && "
                       "for i in a b c; do vhdiinfo $i.vhd | grep -E 'Disk type|Media size'; done "
                       "&& $PY vhd.py a.vhd 'print(f(56,\">H\"), b[end+58], b[end+59], "
                       "b[end+28:end+32], d(28), d(32))' && "
                       "$PY vhd.py b.vhd 'print(f(56,\">H\"), b[end+58], b[end+59], "
                       "b[end+28:end+32])'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "\tDisk type\t\t: Dynamic\n\tMedia size\t\t: 1.0 GiB (1073995776 bytes)\n"
                     "\tDisk type\t\t: Dynamic\n\tMedia size\t\t: 1.0 GiB (1073741824 bytes)\n"
                     "\tDisk type\t\t: Fixed\n\tMedia size\t\t: 10 MiB (10514432 bytes)\n"
                     "2081 16 63 bytearray(b'zyva') 513 2097152\n"
                     "65535 16 255 bytearray(b'zyv2')\n");
    // The driver must read back the exact size too, not one computed from the geometry stored in
    // b.vhd.
    r = sh("$T -f vpc info b.vhd");
    EXPECT_EQ(r.out, "format: vpc\nvirtual-size: 1073741824\ncluster-size: 2097152\n");
}

// The data runs from 1000448 to 4000448 and so crosses the block boundary at 2097152: blocks 0 and
// 1 get allocated, and entry 2 keeps 4294967295, the mark of an unallocated block.
TEST_F(VpcTest, WrittenDataReadsBackInLibvhdi)
{
    const char *check = "import pyvhdi, sys\nf = pyvhdi.file(); f.open(sys.argv[1])\n"
                        "f.seek(int(sys.argv[2])); d = f.read(int(sys.argv[3]))\n"
                        "print(d == open(sys.argv[4], 'rb').read())\n";
    put("rd.py", check);
    ShellResult r = sh("$T create vpc a.vhd 64M && head -c 3000000 /dev/urandom >p && "
                       "$PY vhd.py a.vhd 'print(len(b), bat(0))' && "
                       "$T write a.vhd 1000448 <p && $PY rd.py a.vhd 1000448 3000000 p && "
                       "$PY vhd.py a.vhd 'print(len(b), bat(0), bat(1), bat(2), f(0, \">Q\"))' "
                       "&& $T read a.vhd 1000448 3000000 | cmp - p && "
                       "$T read a.vhd 0 4096 | cmp - /dev/zero -n 4096 && echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    // The first block (bitmap 512, data 2 MiB) starts where the footer was;
    // the footer moves by block + bitmap each time.
    EXPECT_EQ(r.out, "2560 4294967295\nTrue\n" + std::to_string(2048 + 2 * (2097152 + 512) + 512) +
                         " 4 4101 4294967295 " + std::to_string(0x636f6e6563746978ULL) +
                         "\nsame\n");
    // Reuses p and rd.py on a fixed disk, where the data lies at its own offset with no table
    // between. The size that vhdiinfo prints must not change with the write.
    r = sh("$T create -o subformat=fixed vpc c.vhd 10M && $T -f vpc write c.vhd 4096 <p && "
           "$PY rd.py c.vhd 4096 3000000 p && vhdiinfo c.vhd | grep 'Media size'");
    EXPECT_EQ(r.out, "True\n\tMedia size\t\t: 10 MiB (10514432 bytes)\n") << r.out;
}

// An edit for vhd.py, the exit status expected from the info pipeline, and a text that its output
// must contain.
struct FooterCase {
    const char *edit;
    int status;
    const char *out;
};

// The first two cases differ only in the creator: 100 * 16 * 63 sectors are 51609600 bytes,
// against a current size of 64 MiB. A wrong footer checksum gives a message but the image still
// opens. 64 MiB needs 32 table entries, so 31 is one short; 0x20000000 is the first count over the
// limit, and one less passes that test and fails on the file size. Both footer copies are wiped in
// the case that expects an invalid image.
const FooterCase footer_cases[] = {
    // Creator "vpc " sizes by geometry, "win " by the current size.
    {"setb(28, b'vpc '); setf(56, 100, '>H'); setb(58, bytes([16, 63])); refoot()", 0,
     "virtual-size: 51609600\n"},
    {"setb(28, b'win '); setf(56, 100, '>H'); setb(58, bytes([16, 63])); refoot()", 0,
     "virtual-size: 67108864\n"},
    {"setf(64, 0)", 0, "The header checksum of 'a.vhd' is incorrect."},
    {"setd(32, 3000); redyn()", 1, "Invalid block size 3000"},
    {"setd(32, 256); redyn()", 1, "Invalid block size 256"},
    {"b[512:520] = b'cxsparsX'", 1, "Invalid header magic"},
    {"setd(28, 31); redyn()", 1, "Page table too small"},
    {"setd(28, 0x20000000); redyn()", 1, "Max Table Entries too large (536870912)"},
    // A table that the header sizes past the file's end.
    {"setd(28, 0x1FFFFFFF); redyn()", 1, "lies past the file end"},
    {"b[0:8] = b'xxxxxxxx'; b[end:end+8] = b'xxxxxxxx'", 1, "invalid VPC image"},
    {"del b[:]", 1, "File too small for a VHD header"},
    // A fixed footer at 0 would be overwritten by the disk's first sector.
    {"setf(60, 2); refoot()", 1, "Fixed VHD image has its footer at offset 0"},
};

TEST_F(VpcTest, GarbledFootersAndHeaders)
{
    for (const FooterCase &c : footer_cases) {
        // force_size keeps the disk at exactly 64 MiB, on which the sizes and the 32 entries in
        // the cases depend. The final grep hides the format and cluster lines and itself returns 1
        // if no line is left to print.
        ShellResult r = sh(std::string("rm -f a.vhd && $T create -o force_size=on vpc a.vhd 64M "
                                       "&& $PY vhd.py a.vhd \"") +
                           c.edit + "\" && $T -f vpc info a.vhd | grep -v -e format -e cluster");
        EXPECT_EQ(r.status, c.status) << c.edit << ": " << r.out;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.edit << ": " << r.out;
    }
}

// The file is 1048576 bytes of data and a footer of 512. A current size of 1049088 equals the
// whole file, so the disk's last sector would be the footer itself.
TEST_F(VpcTest, FixedDiskRunningIntoItsFooterIsRefused)
{
    ShellResult r = sh("$T create -o subformat=fixed,force_size=on vpc c.vhd 1M && "
                       "$PY vhd.py c.vhd 'setf(48, 1049088, \">Q\"); refoot()' && "
                       "$T -f vpc info c.vhd");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("runs into the footer"), std::string::npos) << r.out;
    // With the size back at 1048576 the disk ends exactly where the footer begins, which must be
    // accepted; the refusal above starts one sector later.
    r = sh("$PY vhd.py c.vhd 'setf(48, 1048576, \">Q\"); refoot()' && $T -f vpc info c.vhd");
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
