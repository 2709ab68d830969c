// The cloop driver over images that python3's zlib makes.
#include "util/osdep.h"

#include <string>

#include "block/shell-fixture.h"

namespace {

// mk.py OUT BLOCK_SIZE SRC [EDIT]: SRC cut into blocks, each deflated with
// a zlib header; EDIT may change bs (block size field), n (count field),
// offs (the offsets) or blocks (the stored streams) before writing.
constexpr const char *MK_PY = R"(import struct, sys, zlib
out, bsz, src = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read()
pre = b'#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n'
blocks = [zlib.compress(src[i:i + bsz].ljust(bsz, b'\0')) for i in range(0, len(src), bsz)]
bs, n = bsz, len(blocks)
edit = sys.argv[4] if len(sys.argv) > 4 else ''
exec(edit.split('|')[0])
offs = [136 + 8 * (len(blocks) + 1)]
for b in blocks: offs.append(offs[-1] + len(b))
exec(edit.split('|')[1] if '|' in edit else '')
with open(out, 'wb') as f:
    f.write(pre.ljust(128, b'\0') + struct.pack('>II', bs, n))
    f.write(b''.join(struct.pack('>Q', o) for o in offs) + b''.join(blocks))
)";

class CloopTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("mk.py", MK_PY);
        ASSERT_EQ(sh("head -c 655360 /dev/urandom >src").status, 0);
    }
};

TEST_F(CloopTest, ReadsBackItsSource)
{
    ShellResult r = sh("$PY mk.py a.cloop 65536 src && $T info a.cloop && "
                       "$T read a.cloop 0 655360 | cmp - src && "
                       "dd if=src bs=512 skip=127 count=3 status=none >part && "
                       "$T read a.cloop 65024 1536 | cmp - part && echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    // Probed (a low score, but no other driver knows it); 10 blocks of
    // 64 KiB are 1280 sectors.  A writable open turns read-only.
    EXPECT_NE(r.out.find("format: cloop\nvirtual-size: 655360\nsame\n"), std::string::npos)
        << r.out;
    r = sh("echo x | $T write a.cloop 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Opening cloop images without an explicit read-only=on option"),
              std::string::npos)
        << r.out;
}

// The Debian tool's images, when they carry the version 2 preamble this
// driver reads.
TEST_F(CloopTest, CreateCompressedFsImagesReadBack)
{
    if (sh("command -v create_compressed_fs").status != 0) {
        GTEST_SKIP() << "create_compressed_fs is not installed";
    }
    ShellResult r = sh("head -c 200000 /dev/zero >>src && "
                       "create_compressed_fs -q -B 65536 src c.cloop >/dev/null 2>&1 && "
                       "head -c 128 c.cloop | grep -c '#V2.0 Format'");
    if (r.out != "1\n") {
        GTEST_SKIP() << "create_compressed_fs writes another format: " << r.out;
    }
    // 855360 bytes fill 14 blocks; the last one's tail reads as zeroes.
    r = sh("$T info c.cloop && $T read c.cloop 0 917504 >back && head -c 855360 back | "
           "cmp - src && tail -c 62144 back | cmp - /dev/zero -n 62144 && echo same");
    EXPECT_EQ(r.out, "format: cloop\nvirtual-size: 917504\nsame\n") << r.out;
}

struct Case {
    const char *edit;
    const char *message;
};

const Case cases[] = {
    {"bs = 65537", "block_size 65537 must be a multiple of 512"},
    {"bs = 0", "block_size cannot be zero"},
    {"bs = 64 * 1024 * 1024 + 512", "block_size 67109376 must be 64 MB or less"},
    {"n = 0x20000000", "n_blocks 536870912 must be 536870911 or less"},
    {"n = 0x1FFFFFFF", "image requires too many offsets, try increasing block size"},
    {"n = 0x1000000", "lies past the file end"},
    {"|offs[2] = offs[1] - 1", "offsets not monotonically increasing at index 2"},
    {"|offs[1] = offs[0] + 0x8000001", "invalid compressed block size at index 1"},
};

TEST_F(CloopTest, GarbledHeadersAreRefused)
{
    for (const Case &c : cases) {
        ShellResult r = sh(std::string("$PY mk.py a.cloop 65536 src '") + c.edit +
                           "' && $T -f cloop info a.cloop");
        EXPECT_EQ(r.status, 1) << c.edit << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.edit << ": " << r.out;
    }
    // Just within: a compressed block of exactly 128 MiB is a valid size.
    ShellResult r = sh("$PY mk.py a.cloop 65536 src '|offs[-1] = offs[-2] + 0x8000000' && "
                       "$T -f cloop info a.cloop | grep virtual");
    EXPECT_NE(r.out.find("virtual-size: 655360\n"), std::string::npos) << r.out;
}

TEST_F(CloopTest, ShortOrBrokenBlocksFailTheRead)
{
    // Block 1 inflates to half a block; block 2 is not a zlib stream.
    ShellResult r = sh("$PY mk.py a.cloop 65536 src \"blocks[1] = zlib.compress(bytes(32768)); "
                       "blocks[2] = b'garbage'\" && $T read a.cloop 0 512 | wc -c && "
                       "($T read a.cloop 65536 512; $T read a.cloop 131072 512)");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("512\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read failed: Input/output error"), std::string::npos) << r.out;
}

} // namespace
