// The dmg driver over images that python3 makes with zlib and bz2, with
// the block tables in a resource fork and in an XML property list.
#include "util/osdep.h"

#include <string>

#include "block/shell-fixture.h"

namespace {

// mk.py OUT FORM [EDIT]: sectors 0-7 raw, 8-15 zero, 16-23 zlib, 24-31
// bzip2, an entry of unknown type 0, then 32-39 raw with only 1000 bytes
// stored; the disk has 48 sectors.  FORM is "rsrc" or "xml" (anything
// else: no tables).  EDIT may
// change ents (type, first, count, offset, length) or total.
constexpr const char *MK_PY = R"(import base64, bz2, struct, sys, zlib
out, form = sys.argv[1], sys.argv[2]
src = open('src', 'rb').read()
parts = [src[0:4096], b'', zlib.compress(src[8192:12288]), bz2.compress(src[12288:16384]),
         b'', src[16384:17384]]
ents, off = [], 0
for (t, first, count), p in zip([(1, 0, 8), (2, 8, 8), (0x80000005, 16, 8),
                                 (0x80000006, 24, 8), (0, 30, 2), (1, 32, 8)], parts):
    ents.append([t, first, count, off, len(p)]); off += len(p)
total = 48
exec(sys.argv[3] if len(sys.argv) > 3 else '')
data = b''.join(parts)
mish = bytearray(204); mish[0:4] = b'mish'
for e in ents: mish += struct.pack('>I4xQQQQ', *e)
body = bytearray(data)
rsrc_off = rsrc_len = xml_off = xml_len = 0
if form == 'rsrc':
    rsrc_off = len(body)
    fork = struct.pack('>I4xI4x', 16, 4 + len(mish)) + struct.pack('>I', len(mish)) + mish
    body += fork; rsrc_len = len(fork)
elif form == 'xml':
    xml_off = len(body)
    b64 = base64.b64encode(bytes(mish)).decode()
    xml = ('<plist><dict><array><dict><key>Data</key>\n\t\t<data>\n\t\t' +
           '\n\t\t'.join(b64[i:i + 52] for i in range(0, len(b64), 52)) +
           '\n\t\t</data></dict></array></dict></plist>\n').encode()
    body += xml; xml_len = len(xml)
koly = bytearray(512); koly[0:4] = b'koly'
struct.pack_into('>Q', koly, 0x18, 0)
struct.pack_into('>QQ', koly, 0x28, rsrc_off, rsrc_len)
struct.pack_into('>QQ', koly, 0xD8, xml_off, xml_len)
struct.pack_into('>Q', koly, 0x1EC, total)
open(out, 'wb').write(body + koly)
want = bytearray(src[0:4096]) + bytes(4096) + src[8192:16384] + src[16384:17384] + bytes(3096)
open('want', 'wb').write(want)
)";

// mk2.py OUT: raw, zero, zlib, bzip2 and zlib chunks ended by a terminator,
// the table in a whole property list (resource-fork, blkx, Name) as
// dmg2img reads it; "want" gets the 80 sectors it holds.
constexpr const char *MK2_PY = R"(import base64, bz2, struct, sys, zlib
# A disk of raw, zero, zlib and bzip2 chunks with a whole property list, as
# dmg2img reads it.
src = open('src', 'rb').read()
chunks = [(1, src[0:8192]), (2, bytes(8192)), (0x80000005, src[8192:16384]),
          (0x80000006, src[16384:20480]), (0x80000005, src[20480:32768])]
data, ents, sector = b'', [], 0
for t, plain in chunks:
    stored = plain if t == 1 else b'' if t == 2 else (
        zlib.compress(plain) if t == 0x80000005 else bz2.compress(plain))
    ents.append((t, 0, sector, len(plain) // 512, len(data), len(stored)))
    data += stored
    sector += len(plain) // 512
ents.append((0xFFFFFFFF, 0, sector, 0, len(data), 0))
mish = bytearray(204)
mish[0:4] = b'mish'
struct.pack_into('>IQQQII', mish, 4, 1, 0, sector, 0, 0, 0)
struct.pack_into('>I', mish, 200, len(ents))
for e in ents:
    mish += struct.pack('>IIQQQQ', *e)
b64 = base64.b64encode(bytes(mish)).decode()
lines = '\n'.join('\t\t\t\t' + b64[i:i + 52] for i in range(0, len(b64), 52))
xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
       '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
       '"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
       '<plist version="1.0">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n'
       '\t\t<key>blkx</key>\n\t\t<array>\n\t\t\t<dict>\n'
       '\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n'
       '\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>whole disk (Apple_HFS : 0)</string>\n'
       '\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n' + lines + '\n\t\t\t\t</data>\n'
       '\t\t\t\t<key>ID</key>\n\t\t\t\t<string>0</string>\n'
       '\t\t\t\t<key>Name</key>\n\t\t\t\t<string>whole disk (Apple_HFS : 0)</string>\n'
       '\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n').encode()
koly = bytearray(512)
koly[0:4] = b'koly'
struct.pack_into('>III', koly, 4, 4, 512, 1)
struct.pack_into('>QQQ', koly, 0x10, 0, 0, len(data))
struct.pack_into('>QQ', koly, 0xD8, len(data), len(xml))
struct.pack_into('>Q', koly, 0x1EC, sector)
open(sys.argv[1], 'wb').write(data + xml + koly)
open('want', 'wb').write(src[0:8192] + bytes(8192) + src[8192:32768])
)";

class DmgTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("mk.py", MK_PY);
        put("mk2.py", MK2_PY);
        ASSERT_EQ(sh("head -c 32768 /dev/urandom >src").status, 0);
    }
};

TEST_F(DmgTest, ChunksOfEveryKindReadBackInBothTableForms)
{
    for (const char *form : {"rsrc", "xml"}) {
        ShellResult r = sh(std::string("$PY mk.py a.dmg ") + form +
                           " && $T info a.dmg && $T read a.dmg 0 20480 | cmp - want && echo same "
                           "&& $T read a.dmg 20480 512");
        EXPECT_EQ(r.status, 1) << form;
        // Sectors past the last chunk are no chunk's: an error.
        EXPECT_EQ(r.out, "format: dmg\nvirtual-size: 24576\nsame\nread failed: Input/output "
                         "error\n")
            << form;
    }
    // The probe goes by the name alone, case-sensitively.
    ShellResult r = sh("$PY mk.py a.dmg rsrc && cp a.dmg A.DMG && $T info A.DMG | head -1");
    EXPECT_EQ(r.out, "format: raw\n");
}

TEST_F(DmgTest, Dmg2imgAndTheDriverAgree)
{
    if (sh("command -v dmg2img").status != 0) {
        GTEST_SKIP() << "dmg2img is not installed";
    }
    ShellResult r = sh("$PY mk2.py b.dmg && dmg2img -s b.dmg out.img && cmp out.img want && "
                       "$T read b.dmg 0 40960 | cmp - out.img && echo same");
    EXPECT_EQ(r.out, "same\n") << r.out;
}

struct Case {
    const char *edit;
    const char *message;
};

const Case cases[] = {
    {"ents[2][2] = 131073", "sector count 131073 for chunk 2 is larger than max (131072)"},
    {"ents[0][4] = 67108865", "length 67108865 for chunk 0 is larger than max (67108864)"},
    {"form = 'none'", "Invalid argument"},
    {"total = 1 << 63", "Invalid argument"},
};

TEST_F(DmgTest, GarbledTablesAreRefused)
{
    for (const Case &c : cases) {
        ShellResult r =
            sh(std::string("$PY mk.py a.dmg rsrc \"") + c.edit + "\" && $T -f dmg info a.dmg");
        EXPECT_EQ(r.status, 1) << c.edit << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.edit << ": " << r.out;
    }
    // A zero chunk of 10 million sectors is fine.
    ShellResult r = sh("$PY mk.py a.dmg xml 'ents[1][2] = 10000000; total = 10000008' && "
                       "$T info a.dmg | grep virtual");
    EXPECT_EQ(r.out, "virtual-size: 5120004096\n") << r.out;
    r = sh(": >s.dmg && $T -f dmg info s.dmg");
    EXPECT_NE(r.out.find("dmg file must be at least 512 bytes long"), std::string::npos) << r.out;
    r = sh("head -c 4096 /dev/zero >n.dmg && $T -f dmg info n.dmg");
    EXPECT_NE(r.out.find("Could not locate UDIF trailer in dmg file"), std::string::npos) << r.out;
}

} // namespace
