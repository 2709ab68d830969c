// The growing redolog driver over images that python3 makes.
#include "util/osdep.h"

#include <string>

#include "block/shell-fixture.h"

namespace {

// mk.py OUT [EDIT]: a version 2 image of a 1 MiB disk with 4 KiB extents
// and 512-byte bitmaps; virtual extent 3 is stored as extent 0 with its
// sectors 0 and 2 present ("A" and "C" bytes), the rest unstored.  EDIT
// may change ver, size, hsize, cat (the catalog), bmsize, ext before
// writing, or hfield: a header size field other than the layout's.
constexpr const char *MK_PY = R"(import struct, sys
ver, size, hsize, bmsize, ext = 0x20000, 1 << 20, 512, 512, 4096
hfield = None
cat = [0xFFFFFFFF] * 256
cat[3] = 0
exec(sys.argv[2] if len(sys.argv) > 2 else '')
h = bytearray(512)
h[0:22] = b'Bochs Virtual HD Image'; h[32:39] = b'Redolog'; h[48:55] = b'Growing'
struct.pack_into('<IIIII', h, 64, ver, hfield or hsize, len(cat), bmsize, ext)
struct.pack_into('<Q', h, 84 if ver == 0x10000 else 88, size)
bitmap = bytearray(512); bitmap[0] = 0b101
data = b'A' * 512 + b'B' * 512 + b'C' * 512 + b'D' * 512 * 5
body = h.ljust(hsize, b'\0') + b''.join(struct.pack('<I', c) for c in cat)
open(sys.argv[1], 'wb').write(body + bitmap + data)
)";

class BochsTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("mk.py", MK_PY);
    }
};

TEST_F(BochsTest, StoredSectorsReadBackOthersAreZero)
{
    for (const char *ver : {"", "ver = 0x10000"}) {
        ShellResult r = sh(std::string("$PY mk.py a.img '") + ver +
                           "' && $T info a.img && $T read a.img 12288 1536 | od -An -c | "
                           "tr -s ' ' | sort -u | head -5 && $T read a.img 0 12288 | "
                           "cmp - /dev/zero -n 12288 && echo zero");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "format: bochs\nvirtual-size: 1048576\n A A A A A A A A A A A A A A A "
                         "A\n C C C C C C C C C C C C C C C C\n \\0 \\0 \\0 \\0 \\0 \\0 \\0 \\0 "
                         "\\0 \\0 \\0 \\0 \\0 \\0 \\0 \\0\n*\nzero\n")
            << ver;
    }
    ShellResult r = sh("$PY mk.py a.img && echo x | $T write a.img 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Opening bochs images without an explicit read-only=on option"),
              std::string::npos)
        << r.out;
}

struct Case {
    const char *edit;
    const char *message;
};

const Case cases[] = {
    {"ver = 0x30000", "Image not in Bochs format"},
    {"cat = [0xFFFFFFFF] * 0x100001", "Catalog size is too large"},
    {"ext = 256", "Extent size must be at least 512"},
    {"ext = 3072", "Extent size 3072 is not a power of two"},
    {"ext = 0x1000000; cat = [0xFFFFFFFF]", "Extent size 16777216 is too large"},
    {"cat = [0xFFFFFFFF] * 255", "Catalog size is too small for this disk size"},
    {"hfield = 1 << 30", "lies past the file end"},
};

TEST_F(BochsTest, GarbledHeadersAreRefused)
{
    for (const Case &c : cases) {
        ShellResult r =
            sh(std::string("$PY mk.py a.img '") + c.edit + "' && $T -f bochs info a.img");
        EXPECT_EQ(r.status, 1) << c.edit << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.edit << ": " << r.out;
    }
    // The limits themselves open.
    ShellResult r = sh("$PY mk.py a.img 'ext = 0x800000; cat = [0xFFFFFFFF]' && "
                       "$T -f bochs info a.img && $PY mk.py a.img 'ext = 512; cat = [0xFFFFFFFF] "
                       "* 2048' && $T -f bochs info a.img");
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
