// The vmdk driver against libvmdk (vmdkinfo, python3-libvmdk) and python3
// editing of headers and descriptors.
#include "util/osdep.h"

#include "block/shell-fixture.h"

namespace {

// h(off, fmt) unpacks from the sparse header (file offsets), seth writes
// it; gd(i) is grain directory entry i.
constexpr const char *VMDK_PY = R"(import struct, sys
fh = open(sys.argv[1], 'r+b')
b = bytearray(fh.read())
def h(off, fmt='<I'): return struct.unpack_from(fmt, b, off)[0]
def seth(off, v, fmt='<I'): struct.pack_into(fmt, b, off, v)
def setgd(i, v): struct.pack_into('<I', b, h(56, '<Q') * 512 + 4 * i, v)
def setrgd(i, v): struct.pack_into('<I', b, h(48, '<Q') * 512 + 4 * i, v)
exec(sys.argv[2])
fh.seek(0); fh.write(b); fh.truncate(len(b))
)";

// Reads LEN bytes at OFF through libvmdk and compares them with a file.
constexpr const char *READ_PY = R"(import pyvmdk, sys
h = pyvmdk.handle(); h.open(sys.argv[1]); h.open_extent_data_files()
h.seek(int(sys.argv[2])); d = h.read(int(sys.argv[3]))
print(d == open(sys.argv[4], 'rb').read())
)";

// Fixture for tests that compare the driver with libvmdk; without the libvmdk tools its tests are
// skipped rather than failed.
class VmdkTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        // One command probes both needs: the status is nonzero if vmdkinfo is not on the path or
        // if python cannot import pyvmdk. GTEST_SKIP returns from SetUp at once, so the scripts
        // are not written and the test body does not run.
        if (sh("command -v vmdkinfo && $PY -c 'import pyvmdk'").status) {
            GTEST_SKIP() << "libvmdk-utils or python3-libvmdk is missing";
        }
        // The shell commands in the tests refer to the scripts by these two names, so a rename
        // here has to be made there too.
        put("vmdk.py", VMDK_PY);
        put("rd.py", READ_PY);
    }
};

// Only python3 edits the files.
class VmdkTablesTest : public ShellTest {
protected:
    // Leaves out the probe for libvmdk and writes no rd.py, so the table tests still run on a
    // machine that has python3 but not the library.
    void SetUp() override
    {
        ShellTest::SetUp();
        put("vmdk.py", VMDK_PY);
    }
};

// A grain table has 512 entries of 128 sectors, 32 MiB in all, so byte 33554432 (sector 65536) is
// the first one looked up through directory entry 1. The patches put that entry out of range in
// the grain directory or in the redundant one, and either is enough to fail the write.
TEST_F(VmdkTablesTest, AGrainTablePastTheEndOfTheFileIsCorruption)
{
    // 64 MiB: two grain tables, the second for the grains from 32 MiB on,
    // in a file of 128 sectors.
    const char *cases[] = {
        "setgd(1, 0x7ffffff0)",
        "setrgd(1, 0x7ffffff0)",
        "setgd(1, 128)", // the first sector past the end
    };
    // The image is made anew for each patch. Semicolons follow the write because it is expected to
    // fail and stat and check must still run. The size stays at 65536 bytes, so the refused write
    // did not grow the file, and check names sector 65536, the one the write began at.
    for (const char *patch : cases) {
        ShellResult r = sh(std::string("rm -f a.vmdk && $T create vmdk a.vmdk 64M && "
                                       "$PY vmdk.py a.vmdk '") +
                           patch +
                           "' && head -c 4096 /dev/urandom >p; $T write a.vmdk 33554432 <p; "
                           "stat -c %s a.vmdk; $T check a.vmdk | head -1");
        // Sector 128 starts at byte 128 * 512 = 65536, which equals the file size, so it is the
        // lowest table position that is refused.
        EXPECT_EQ(r.out, "write failed: Invalid argument\n65536\n"
                         "ERROR: could not get cluster_offset for sector 65536\n"
                         "corruptions: 1\n")
            << patch;
    }
    // The table just inside still works.
    ShellResult r = sh("rm -f a.vmdk && $T create vmdk a.vmdk 64M && "
                       "$PY vmdk.py a.vmdk 'setgd(1, 127)' && $T write a.vmdk 33554432 <p && "
                       "$T read a.vmdk 33554432 4096 | cmp - p && echo same");
    // Sector 127 starts at byte 65024, still within the file. The data in p is left from the last
    // round of the loop, whose rm removes only the image.
    EXPECT_EQ(r.out, "same\n");
}

// Writes the same data in each subformat, then reads it back through both libvmdk and the driver.
// A 5 GiB disk is split into extents of 2, 2 and 1 GiB by the two twoGbMaxExtent formats, hence
// the count of 3.
TEST_F(VmdkTest, FiveSubformatsReadBackInLibvmdk)
{
    // type and extents hold text exactly as vmdkinfo prints it, since they are pasted into the
    // expected output.
    struct Case {
        const char *subformat;
        const char *type;
        const char *extents;
    };
    const Case cases[] = {
        {"monolithicSparse", "Monolithic sparse", "1"},
        {"monolithicFlat", "Monolithic flat", "1"},
        {"twoGbMaxExtentSparse", "2GB extent sparse", "3"},
        {"twoGbMaxExtentFlat", "2GB extent flat", "3"},
        {"streamOptimized", "Stream optimized", "1"},
    };
    ASSERT_EQ(sh("head -c 3000000 /dev/urandom >p").status, 0);
    for (const Case &c : cases) {
        // The files stay in place after the loop, because the listing and the checks below use
        // them by these names.
        std::string f = std::string(c.subformat) + ".vmdk";
        // Across the first 2 GiB extent boundary, from a grain's start.
        ShellResult r = sh("$T create -o subformat=" + std::string(c.subformat) + " vmdk " + f +
                           " 5G && $T write " + f + " 2146435072 <p && $PY rd.py " + f +
                           " 2146435072 3000000 p && $T read " + f +
                           " 2146435072 3000000 | cmp - p && vmdkinfo " + f +
                           " | grep -E 'Disk type|Media size|Number of extents'");
        // The commands are joined by &&, so a failed step ends the chain and the output shows how
        // far it got. Offset 2146435072 is 2 GiB less 1 MiB: the first 1048576 of the 3000000
        // bytes go to the first extent and the other 1951424 to the second. It is 32752 * 65536,
        // so no grain is entered in its middle at the start of the write.
        EXPECT_EQ(r.status, 0) << c.subformat << ": " << r.out;
        EXPECT_EQ(r.out, std::string("True\n\tDisk type:\t\t\t") + c.type +
                             "\n\tMedia size:\t\t\t5.0 GiB (5368709120 bytes)\n"
                             "\tNumber of extents:\t\t" +
                             c.extents + "\n")
            << c.subformat;
    }
    // The split formats leave a descriptor file beside their extents, numbered from f001 for flat
    // and s001 for sparse.
    ShellResult r = sh("ls twoGbMaxExtentSparse* twoGbMaxExtentFlat*");
    EXPECT_EQ(r.out, "twoGbMaxExtentFlat-f001.vmdk\ntwoGbMaxExtentFlat-f002.vmdk\n"
                     "twoGbMaxExtentFlat-f003.vmdk\ntwoGbMaxExtentFlat.vmdk\n"
                     "twoGbMaxExtentSparse-s001.vmdk\ntwoGbMaxExtentSparse-s002.vmdk\n"
                     "twoGbMaxExtentSparse-s003.vmdk\ntwoGbMaxExtentSparse.vmdk\n");
    // The write across the boundary must also leave the grain tables of both sparse images
    // consistent.
    r = sh("$T check monolithicSparse.vmdk && $T check twoGbMaxExtentSparse.vmdk");
    EXPECT_EQ(r.status, 0) << r.out;
}

// A table of 512 four-byte entries takes 4 sectors and a directory of 32 entries takes 1. The
// redundant directory at 21 is followed by its tables at 22 to 149, the grain directory at 150 by
// its own at 151 to 278. The first grain starts at the next multiple of 128 sectors, which is 384.
TEST_F(VmdkTest, CreatedSparseExtentLayout)
{
    // 1 GiB: 16384 grains in 32 tables; redundant directory at 21, grain
    // directory at 150, first grain at 384.
    ShellResult r = sh("$T create vmdk a.vmdk 1G && $PY vmdk.py a.vmdk "
                       "'print(b[:4], h(4), hex(h(8)), h(12, \"<Q\"), h(20, \"<Q\"), h(44), "
                       "h(48, \"<Q\"), h(56, \"<Q\"), h(64, \"<Q\"), h(21 * 512), h(150 * 512))'");
    ASSERT_EQ(r.status, 0) << r.out;
    // The last two numbers are entry 0 of each directory: 22 and 151 show that both point to the
    // table right behind them.
    EXPECT_EQ(r.out, "bytearray(b'KDMV') 1 0x3 2097152 128 512 21 150 384 22 151\n");
}

// Byte 69632 is 4096 bytes into the second grain, so the first write allocates that grain and the
// part before it must read as zeros. The second write goes to this unwritten part, yet is refused,
// because the grain as a whole is already allocated.
TEST_F(VmdkTest, StreamOptimisedGrainIsWrittenOnce)
{
    ShellResult r = sh("$T create -o subformat=streamOptimized vmdk s.vmdk 64M && "
                       "head -c 4096 /dev/urandom >p && $T write s.vmdk 69632 <p && "
                       "$T read s.vmdk 69632 4096 | cmp - p && "
                       "$T read s.vmdk 65536 4096 | cmp - /dev/zero -n 4096 && echo same && "
                       "$T write s.vmdk 65536 <p");
    // The status is that of the last write. The word "same" in the output proves that the steps
    // before it passed, so the failure cannot come from them.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "same\nCould not write to allocated cluster for streamOptimized\n"
                     "write failed: Input/output error\n");
}

// The reads take three paths. Byte 0 finds the mapped grain; byte 8192 is the second grain of 16
// sectors, whose table entry is 0, so it reads as zeros; byte 33554432 is sector 65536, the first
// one beyond the single directory entry, and must give an error rather than zeros.
TEST_F(VmdkTest, FailingGrainLookupIsAnError)
{
    // A legacy sparse file whose one directory entry covers 65536 of its
    // 131072 sectors: the second half has no table to look in.  Its table
    // at sector 5 maps the first grain to sector 6; the CIDs sit where a
    // sparse file keeps its descriptor.
    ShellResult r =
        sh("$PY -c \"import struct; b = bytearray(6 * 512 + 8192); "
           "b[0:4] = b'COWD'; struct.pack_into('<10I', b, 4, 1, 3, 131072, 16, 4, 1, "
           "0, 0, 0, 0); struct.pack_into('<I', b, 2048, 5); "
           "struct.pack_into('<I', b, 2560, 6); b[3072:3080] = b'grain0..'; "
           "d = b'CID=1\\nparentCID=ffffffff\\n'; b[512:512 + len(d)] = d; "
           "open('c.vmdk', 'wb').write(b)\" && $T read c.vmdk 0 8 && echo && "
           "$T read c.vmdk 8192 512 | cmp - /dev/zero -n 512 && $T map c.vmdk | head -2 "
           "&& $T read c.vmdk 33554432 512");
    EXPECT_EQ(r.status, 1);
    // The first nine characters are the eight bytes read from the grain and the newline from echo.
    // The lines that map prints are not compared, which is why the error is searched for instead
    // of matching the whole output.
    EXPECT_EQ(r.out.substr(0, 9), "grain0..\n") << r.out;
    EXPECT_NE(r.out.find("read failed: Input/output error"), std::string::npos) << r.out;
}

// Writing 512 bytes at 1024 allocates a whole 64 KiB grain in top.vmdk, so the rest of that grain
// has to come from the base. The file want is g with bytes 1024 to 1535 replaced by p. Comparing
// base.vmdk with g afterwards shows that the write did not reach the backing file.
TEST_F(VmdkTest, WritesOverABackingFileKeepItsBytes)
{
    ShellResult r =
        sh("$T create vmdk base.vmdk 64M && head -c 65536 /dev/urandom >g && "
           "$T write base.vmdk 0 <g && $T create -o backing_file=base.vmdk vmdk top.vmdk 64M && "
           "head -c 512 /dev/urandom >p && $T write top.vmdk 1024 <p && "
           "$PY -c \"g = bytearray(open('g','rb').read()); g[1024:1536] = open('p','rb').read(); "
           "open('want','wb').write(g)\" && $T read top.vmdk 0 65536 | cmp - want && "
           "$T read base.vmdk 0 65536 | cmp - g && grep -a parentFileNameHint top.vmdk");
    EXPECT_EQ(r.status, 0) << r.out;
    // cmp prints nothing when its inputs agree, so the grep line is the whole output. It needs -a
    // because the descriptor text sits inside a binary file.
    EXPECT_EQ(r.out, "parentFileNameHint=\"base.vmdk\"\n");
}

// An extent line to put into an otherwise valid descriptor, and a part of the error that opening
// it must give.
struct DescCase {
    const char *extent_line;
    const char *message;
};

// The name "sub/../../x" starts in a subdirectory but climbs out of the descriptor's directory
// with its second "..", so looking at the start of a name is not enough. The VMFS line with an
// offset and the FLAT line without one are refused for their form, and the message repeats the
// line.
const DescCase desc_cases[] = {
    {"RW 2048 FLAT \"/etc/passwd\" 0", "must be relative to the descriptor's directory"},
    {"RW 2048 FLAT \"../x\" 0", "must be relative to the descriptor's directory"},
    {"RW 2048 FLAT \"sub/../../x\" 0", "must be relative to the descriptor's directory"},
    {"RW 2048 FLAT \"json:{}\" 0", "must be relative to the descriptor's directory"},
    {"RW 2048 FLAT \"file:x\" 0", "must be relative to the descriptor's directory"},
    {"RW 2048 VMFS \"x\" 0", "Invalid extent line: RW 2048 VMFS \"x\" 0"},
    {"RW 2048 FLAT \"x\"", "Invalid extent line: RW 2048 FLAT \"x\""},
    // The extent is a sparse file whose own header names a descriptor.
    {"RW 2048 SPARSE \"nest.vmdk\"", "holds a descriptor of its own"},
};

// Prepares two files that the cases refer to: nest.vmdk, and x with 1 MiB, which is the 2048
// sectors the extent lines give. The 64 zero bytes after the new descriptor end its text, so that
// what remains of the old one is not read as part of it.
TEST_F(VmdkTest, DescriptorsNamingUnsafeExtentsAreRefused)
{
    // nest.vmdk: a sparse header with capacity 0 and a descriptor that
    // names itself.
    ASSERT_EQ(sh("$T create vmdk nest.vmdk 1M && $PY vmdk.py nest.vmdk \"seth(12, 0, '<Q'); "
                 "d = b'version=1\\nCID=1\\nparentCID=ffffffff\\ncreateType=\\\"vmfsSparse\\\"\\n"
                 "RW 2048 SPARSE \\\"nest.vmdk\\\"\\n'; b[512:512 + len(d)] = d + bytes(64)\" && "
                 "head -c 1M /dev/zero >x")
                  .status,
              0);
    // Opened directly, the file leads to itself through its own extent line. The refusal of a
    // nested descriptor is what ends this loop.
    ShellResult r = sh("$T -f vmdk info nest.vmdk");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("holds a descriptor of its own"), std::string::npos) << r.out;
    for (const DescCase &c : desc_cases) {
        put("d.vmdk", std::string("# Disk DescriptorFile\nversion=1\nCID=12345678\n"
                                  "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n") +
                          c.extent_line + "\n");
        r = sh("$T -f vmdk info d.vmdk");
        EXPECT_EQ(r.status, 1) << c.extent_line;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.extent_line << ": " << r.out;
    }
    // Read-only and unknown lines are skipped; a relative name opens.
    put("d.vmdk", "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                  "createType=\"monolithicFlat\"\nRDONLY 2048 FLAT \"/etc/passwd\" 0\n"
                  "RW 2048 ZERO \"y\"\nRW 2048 FLAT \"x\" 0\n");
    // The size is 2048 * 512 = 1048576, from the FLAT "x" line alone; counting either of the other
    // two lines would make it larger. The absolute path does no harm here because its line is
    // skipped before the name matters.
    r = sh("$T -f vmdk info d.vmdk");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "format: vmdk\nvirtual-size: 1048576\n");
}

// A python edit of a fresh image's header and a part of the expected error; an empty message means
// that the image must open.
struct HeaderCase {
    const char *edit;
    const char *message;
};

// The second entry sets a grain of 256 sectors, as the product in it is 0. An offset of 100000
// sectors is byte 51200000, the figure in the truncation message. A directory offset with all bits
// set means that the real header is a footer at the file's end, which this image lacks. With a
// wrong magic the file is tried as a text descriptor, hence the last message.
const HeaderCase header_cases[] = {
    {"seth(44, 513)", "L2 table size too big"},
    {"seth(20, 0x200001 * 0 + 256, '<Q'); seth(44, 512)", ""},
    {"seth(20, 0x400000, '<Q')", "Invalid granularity, image may be corrupt"},
    {"seth(20, 96, '<Q')", "it must be a power of two"},
    {"seth(20, 0, '<Q')", "L1 entry size is invalid"},
    {"seth(4, 4)", "Unsupported VMDK version 4"},
    {"seth(64, 100000, '<Q')", "File truncated, expecting at least 51200000 bytes"},
    {"seth(56, 0xFFFFFFFFFFFFFFFF, '<Q')", "Invalid footer"},
    {"seth(56, 100000, '<Q')", "lies past the file end"},
    {"b[0:4] = b'KDMX'", "invalid VMDK image descriptor"},
};

TEST_F(VmdkTest, GarbledSparseHeaders)
{
    for (const HeaderCase &c : header_cases) {
        // The edit is put between double quotes in the shell, since the edits themselves contain
        // single quotes; a new case must not use double quotes.
        ShellResult r = sh(std::string("rm -f a.vmdk && $T create vmdk a.vmdk 64M && "
                                       "$PY vmdk.py a.vmdk \"") +
                           c.edit + "\" && $T -f vmdk info a.vmdk");
        // The empty message needs its own branch: find("") succeeds on any output, so the search
        // below would prove nothing.
        if (!*c.message) {
            // Within the limits: a larger grain still opens.
            EXPECT_EQ(r.status, 0) << c.edit << ": " << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.edit << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.edit << ": " << r.out;
    }
}

// Zeroed grains raise the header version from 1 to 2 and add bit 4 to the flags, 0x3 becoming 0x7.
// The other commands cover create options that exclude each other, and the hardware version that
// compat6 writes when given alone.
TEST_F(VmdkTest, ZeroWritesNeedZeroedGrainsAndWholeGrains)
{
    ShellResult r = sh("$T create -o zeroed_grain=on vmdk z.vmdk 64M && $PY vmdk.py z.vmdk "
                       "'print(h(4), hex(h(8)))'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "2 0x7\n");
    r = sh("$T create -o subformat=monolithicFlat,zeroed_grain=on vmdk f.vmdk 64M");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Flat image can't enable zeroed grain"), std::string::npos) << r.out;
    r = sh("$T create -o compat6=on,hwversion=7 vmdk c.vmdk 64M");
    EXPECT_NE(r.out.find("compat6 cannot be enabled with hwversion set"), std::string::npos);
    r = sh("$T create -o compat6=on vmdk c.vmdk 64M && grep -a virtualHWVersion c.vmdk");
    EXPECT_EQ(r.out, "ddb.virtualHWVersion = \"6\"\n");
}

} // namespace

namespace {

// The sed pattern is anchored, so it changes the CID line and not parentCID. The copy is taken
// after that edit and before the write, so any later difference comes from the write.
TEST_F(VmdkTest, FirstWriteRewritesTheCidAndKeepsTheRest)
{
    // A long CID is replaced by a new one: the parentCID line and all after
    // it stay, and no old bytes remain after the new text's end.
    ShellResult r = sh("$T create -o subformat=monolithicFlat vmdk f.vmdk 1M && "
                       "sed -i 's/^CID=.*/CID=ffffffff/' f.vmdk && cp f.vmdk before && "
                       "echo x | $T write f.vmdk 0 && "
                       "$PY -c \"import sys; a = open('before','rb').read(); "
                       "b = open('f.vmdk','rb').read(); t = b.split(b'\\0')[0]; "
                       "print(t[t.index(b'parentCID'):] == a[a.index(b'parentCID'):], "
                       "t.split(b'\\n')[2] != b'CID=ffffffff', t.split(b'\\n')[2][:4], "
                       "set(b[len(t):]) <= {0})\" && vmdkinfo f.vmdk | grep 'Media size'");
    EXPECT_EQ(r.status, 0) << r.out;
    // The four python results are: the text from parentCID on is unchanged, the third line is no
    // longer the old CID, it still starts with "CID=", and what follows the first NUL is zeros
    // only or empty.
    EXPECT_EQ(r.out, "True True b'CID=' True\n\tMedia size:\t\t\t1.0 MiB (1048576 bytes)\n");
}

// One session writes a grain at the start of each of 20 grain tables (more
// than stay cached, so tables leave the cache with entries not yet in the
// file) and a run of 16 grains; libvmdk reads every one back and the check
// finds the image sound.
TEST_F(VmdkTest, ManyNewGrainsInOneSessionReadBackInLibvmdk)
{
    std::string cmds;
    for (int t = 0; t < 20; t++) {
        char hex[8];
        snprintf(hex, sizeof(hex), "0x%x", 0x41 + t);
        // One table covers 32 MiB, which is 1 << 25, so each t lands in a table of its own, with
        // its own fill byte from 0x41 to 0x54. The cast makes the shift 64 bits wide; t = 19 gives
        // 637534208, which would fit an int, but t = 64 would not.
        cmds +=
            std::string(" 'write -q -P ") + hex + " " + std::to_string(int64_t(t) << 25) + " 64k'";
    }
    // This run covers 1 MiB to 2 MiB, 16 grains in the first table, clear of the grain at 0 and of
    // the 4096 bytes after it that must read as zeros.
    cmds += " 'write -q -P 0x7a 1m 1m'";
    // The commands are arguments of a single io call, which keeps them in one session; separate
    // calls would reopen the image between writes and lose the pressure on the table cache.
    ShellResult r = sh("$T create vmdk m.vmdk 1G && $T io m.vmdk" + cmds +
                       " && $T check m.vmdk && $PY -c \"import pyvmdk, sys\n"
                       "h = pyvmdk.handle(); h.open('m.vmdk'); h.open_extent_data_files()\n"
                       "def at(o, n): h.seek(o); return h.read(n)\n"
                       "ok = [at(t << 25, 65536) == bytes([0x41 + t]) * 65536 and "
                       "at((t << 25) + 65536, 4096) == bytes(4096) for t in range(20)]\n"
                       "print(all(ok), at(1 << 20, 1 << 20) == b'z' * (1 << 20))\"");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("True True\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

} // namespace
