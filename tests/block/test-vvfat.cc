// The vvfat driver: host directories read out through blk-tool and checked
// with dosfstools, mtools and python3.
#include "util/osdep.h"

#include "block/shell-fixture.h"

namespace {

// f(name) prints the fields python reads from a dumped disk: sector 0's
// partition entry and the boot sector at the partition's start.
constexpr const char *DISK_PY = R"(import struct, sys
b = open(sys.argv[1], 'rb').read()
def u(off, fmt): return struct.unpack_from(fmt, b, off)[0]
exec(sys.argv[2])
)";

// A tree whose short names cannot depend on the listing order.
constexpr const char *TREE = "mkdir -p d/sub/deep && echo hello >d/readme.txt && "
                             "head -c 20000 /dev/urandom >'d/Long File Name.text' && "
                             "head -c 8192 /dev/urandom >d/sub/exact.bin && "
                             "head -c 8193 /dev/urandom >d/sub/deep/over.bin && : >d/empty && "
                             "echo z >d/sub/deep/z.c && ";

// The trailing space makes this a shell assignment in front of one command, so it is repeated
// before each mtools call that needs it.
constexpr const char *MT = "MTOOLS_SKIP_CHECK=1 ";

// Puts disk.py into the test's working directory, where the shell commands find it by its bare
// name. A test runs "disk.py IMAGE CODE": the image is loaded as b, u(offset, format) unpacks one
// number from it, and CODE prints the fields to compare.
class VvfatTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("disk.py", DISK_PY);
    }
};

// Checks one dump of the disk in three ways: python reads the raw fields, fsck.fat judges the
// partition, and mcopy takes the tree back out for a diff with the host directory. The later shell
// calls use the disk and part files that the first one left behind.
TEST_F(VvfatTest, HardDiskPassesFsckAndCopiesBackTheTree)
{
    // The numbers fit together: 528482304 bytes are 1032192 sectors, and less the 63 before the
    // partition that leaves the 1032129 in its entry. dd cuts the partition out at 63 * 512 =
    // 32256; skip_bytes lets it do so with 64K blocks. The output of sh() includes stderr, as
    // OpenErrors relies on, so the tool's messages are dropped to keep the text exact.
    ShellResult r =
        sh(std::string(TREE) +
           "$T info fat:d 2>/dev/null && $T read fat:d 0 528482304 2>/dev/null | sparse disk && "
           "$PY disk.py disk 'print(hex(b[446]), hex(b[450]), u(454, \"<I\"), "
           "u(458, \"<I\"), hex(u(440, \"<I\")), b[510:512].hex(), "
           "u(63*512+22, \"<H\"), b[63*512+21], b[63*512+54:63*512+62], "
           "b[63*512+43:63*512+54])' && "
           "dd if=disk of=part bs=64K iflag=skip_bytes skip=32256 conv=sparse status=none && fsck.fat -n -v part "
           ">fsck.out && grep -c 'sectors total' fsck.out && mkdir out && " +
           std::string(MT) + "mcopy -s -i part '::*' out/ && diff -r d out && echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "format: raw\nvirtual-size: 528482304\n"
                     "0x80 0x6 63 1032129 0xbe1afdfa 55aa 252 248 b'FAT16   ' b'ZYVA VVFAT '\n"
                     "1\nsame\n");
    // Short names with their long names; the root directory starts at 568.
    r = sh(std::string(MT) + "mdir -i part :: | grep -E 'README|LONGFI'");
    // The size is that of "hello" and its newline. In the long name's short form below, the spaces
    // are gone, the base is cut to six characters to make room for ~1, and the extension is cut to
    // three.
    EXPECT_NE(r.out.find("README   TXT         6"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("readme.txt"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LONGFI~1 TEX     20000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Long File Name.text"), std::string::npos) << r.out;
    // Sector 568 is 63 before the partition, one boot sector and two FATs of 252 sectors. The
    // first entry there is the volume label: attribute 0x28 is the label bit 0x08 with the archive
    // bit 0x20.
    r = sh("$PY disk.py disk 'e = b[568*512:568*512+32]; print(e[:11], hex(e[11]))'");
    EXPECT_EQ(r.out, "b'ZYVA VVFAT ' 0x28\n");
}

// Copies the whole export with nbdcopy and compares it with a direct read of the same directory.
// The copy's status is kept in st before the kill, so the server is stopped even when the copy
// fails. If no port appears within 300 waits of 0.1 s, p stays empty and the copy fails instead of
// hanging.
TEST_F(VvfatTest, NbdExportEqualsTheLocalRead)
{
    // The server prints its port; the wait for it is bounded.
    ShellResult r = sh(std::string(TREE) +
                       "($T serve fat:d >port 2>/dev/null & echo $! >pid) && "
                       "for i in $(seq 1 300); do grep -qs port port && break; sleep 0.1; done && "
                       "p=$(sed -n 's/port //p' port) && nbdcopy nbd://127.0.0.1:$p disk; "
                       "st=$?; kill $(cat pid); [ $st = 0 ] && "
                       "$T read fat:d 0 528482304 2>/dev/null | cmp - disk && "
                       "dd if=disk of=part bs=64K iflag=skip_bytes skip=32256 conv=sparse status=none && fsck.fat -n part "
                       ">/dev/null && echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "same\n");
}

TEST_F(VvfatTest, OutsideReadersOfTheNbdExport)
{
    // Only the hard disk case calls sfdisk, but without it the floppy case is skipped too.
    if (sh("command -v sfdisk").status != 0) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    struct Case {
        const char *name;
        // Runs after the server has been stopped and must leave the copied tree in out, which the
        // common diff then compares with d. The floppy case hands disk itself to the tools, as it
        // has no partition to cut out.
        const char *check; // on the dumped disk
        const char *expect;
    } cases[] = {
        {"fat:d",
         "sfdisk -d disk | grep -o 'start= *63, size= *1032129, type=6' | tr -s ' ' && "
         "dd if=disk of=part bs=64K iflag=skip_bytes skip=32256 conv=sparse status=none && fsck.fat -n -v part >/dev/null && "
         "echo fsck-clean && mkdir out && mcopy -s -i part '::*' out/",
         "start= 63, size= 1032129, type=6\nfsck-clean\nsame\n"},
        {"fat:floppy:12:d",
         "fsck.fat -n -v disk >/dev/null && echo fsck-clean && mkdir out && "
         "mcopy -s -i disk '::*' out/",
         "fsck-clean\nsame\n"},
    };
    // Each round clears what the last one left. The old port file matters most: the wait loop
    // would find its line at once and the copy would go to a server that is already gone.
    for (const Case &c : cases) {
        ShellResult r =
            sh(std::string("rm -rf d out disk part && ") + TREE + MT +
               "export MTOOLS_SKIP_CHECK && rm -f port && ($T serve " + c.name +
               " >port 2>/dev/null & echo $! >pid) && "
               "for i in $(seq 1 300); do grep -qs port port && break; sleep 0.1; "
               "done && p=$(sed -n 's/port //p' port) && "
               "nbdcopy nbd://127.0.0.1:$p disk; st=$?; kill $(cat pid); [ $st = 0 ] && " +
               c.check + " && diff -r d out && echo same");
        EXPECT_EQ(r.out, c.expect) << c.name;
    }
}

// Reads the boot sector fields of each floppy: media byte, sectors per track, heads, sectors per
// FAT, total sectors, type string and drive number. The sizes follow from the totals: 2880 * 512 =
// 1474560 and 5760 * 512 = 2949120. Reading x/y.txt back through mtype adds the final "a".
TEST_F(VvfatTest, FloppiesHaveTheirGeometry)
{
    struct Case {
        const char *name;
        const char *size;
        const char *expect;
        // The check run on the dumped image fl; "true" stands in where fsck.fat would read the
        // volume as another FAT type.
        const char *fsck;
    } cases[] = {
        {"fat:floppy:12:f", "1474560", "0xf0 18 2 1 2880 b'FAT12   ' 0\n", "fsck.fat -n fl"},
        {"fat:floppy:f", "2949120", "0xf0 36 2 2 5760 b'FAT12   ' 0\n", "fsck.fat -n fl"},
        // 357 clusters are too few for FAT16: fsck.fat takes the volume
        // for FAT12 by its cluster count, mtools follows the type.
        {"fat:floppy:16:f", "2949120", "0xf0 36 2 2 5760 b'FAT16   ' 0\n", "true"},
    };
    for (const Case &c : cases) {
        ShellResult r = sh(std::string("rm -rf f && mkdir -p f/x && echo a >f/x/y.txt && "
                                       "$T info ") +
                           c.name +
                           " 2>/dev/null | grep size && "
                           "$T read " +
                           c.name + " 0 " + c.size +
                           " 2>/dev/null >fl && "
                           "$PY disk.py fl 'print(hex(b[21]), u(24, \"<H\"), u(26, \"<H\"), "
                           "u(22, \"<H\"), u(19, \"<H\"), b[54:62], b[36])' && " +
                           c.fsck + " >/dev/null && " + MT + "mtype -i fl ::x/y.txt");
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out, std::string("virtual-size: ") + c.size + "\n" + c.expect + "a\n")
            << c.name;
    }
}

// The long names must all survive, whatever happens to the short ones: mtype opens "a+b.txt" by
// its long name, and the diff finds all four files with their own contents. Listings are sorted
// because the order of the host directory is not fixed.
TEST_F(VvfatTest, NumericTailsAvoidEqualShortNames)
{
    // "ab.txt" is exact, "a+b.txt" loses its "+": AB~1 in either order;
    // "AB.TXT" repeats the exact name of one of them: the later gets ~1.
    ShellResult r =
        sh("mkdir d && echo 1 >d/ab.txt && echo 2 >'d/a+b.txt' && mkdir d/s && "
           "echo 3 >d/s/ab.txt && echo 4 >d/s/AB.TXT && "
           "$T read fat:d 0 1M 2>/dev/null >disk && $T read fat:d 4M 4M "
           "2>/dev/null >>/dev/null && "
           "$T read fat:d 0 528482304 2>/dev/null | sparse disk && "
           "dd if=disk of=part bs=64K iflag=skip_bytes skip=32256 conv=sparse status=none && fsck.fat -n part "
           ">/dev/null && " +
           std::string(MT) + "mtype -i part '::a+b.txt' && " + MT +
           "mdir -i part -b :: | sort && " + MT + "mdir -i part -b ::s | sort && mkdir out && " +
           MT + "mcopy -s -i part '::*' out/ && diff -r d out && echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "2\n::/a+b.txt\n::/ab.txt\n::/s/\n::/s/AB.TXT\n::/s/ab.txt\nsame\n");
    // AB.TXT and ab.txt differ only in case, so both want the short name AB.TXT. One keeps it and
    // the other becomes AB~1; which is which depends on the listing order, so only the pair is
    // checked.
    r = sh(std::string(MT) + "mdir -i part ::s | grep -oE '^AB[~1]* +TXT' | tr -s ' ' | sort");
    EXPECT_EQ(r.out, "AB TXT\nAB~1 TXT\n");
}

// The read starts at cluster 2: 290816, the root directory's offset (sector 568), plus its 32
// sectors gives 307200. It covers two clusters of 8192 bytes, and the short file's 100 bytes need
// 8092 zeroes to fill its own. Both orders are accepted, since the host listing decides which file
// comes first.
TEST_F(VvfatTest, FileTailsReadAsZeroes)
{
    // One file fills cluster 2 or 3 whole, the other has 100 bytes: read
    // in one request, the short file's cluster holds no bytes of the other.
    ShellResult r = sh("mkdir d && head -c 8192 /dev/urandom >d/full && "
                       "head -c 100 /dev/urandom >d/short && "
                       "$T read fat:d 307200 16384 2>/dev/null >c && "
                       "$PY -c \"import sys; c = open('c', 'rb').read(); "
                       "f = open('d/full', 'rb').read(); s = open('d/short', 'rb').read(); "
                       "z = s + bytes(8092); print(c in (f + z, z + f))\"");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "True\n");
}

// A long-name entry holds 13 characters, so 255 of them need 20 entries. As the tail gains digits
// the base gives up letters to stay within eight: LONGNA~9, LONGN~99, LONG~100. The last grep
// looks for tails on both sides of each step, not for particular files, because the listing order
// hands them out.
TEST_F(VvfatTest, HostNamesThatDoNotFit)
{
    // A name that is not UTF-8 keeps its short name only; a 255-byte name
    // takes 20 long-name entries; 300 lossy names run the tails past ~99.
    ShellResult r =
        sh("mkdir -p d/many && echo a >\"d/$(printf 'bad\\377name')\" && "
           "echo b >\"d/$(head -c 251 /dev/zero | tr '\\0' x).txt\" && "
           "for i in $(seq 1 300); do : >\"d/many/long name $i.x\"; done && "
           "$T read fat:d 0 528482304 2>err | sparse disk; grep -c 'invalid UTF-8' err && "
           "dd if=disk of=part bs=64K iflag=skip_bytes skip=32256 conv=sparse status=none && fsck.fat -n part "
           ">/dev/null && " +
           std::string(MT) + "mdir -i part -b ::many | wc -l && " + MT +
           "mdir -i part :: | grep -c xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx && " + MT +
           "mdir -i part ::many | grep -cE '^(LONGNA~1|LONGNA~9|LONGN~99|LONG~100|LONG~300) X'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "1\n300\n1\n5\n");
}

TEST_F(VvfatTest, OpenErrors)
{
    // Each setup is a piece of shell that ends in "&& " or is empty, and runs beside a fresh,
    // empty d. The "c:/nosuch" case shows that a colon inside the path is kept once the leading
    // options are taken off. For the FAT12 limit, 4020 * 8192 = 32931840, so a file one byte
    // larger needs a cluster too many.
    struct Case {
        const char *setup;
        const char *name;
        const char *message;
    } cases[] = {
        {"", "json:{\"driver\":\"vvfat\",\"dir\":\"d\",\"label\":\"ABCDEFGHIJKL\"}",
         "vvfat label cannot be longer than 11 bytes"},
        {"", "json:{\"driver\":\"vvfat\",\"label\":\"A\"}",
         "vvfat block driver requires a 'dir' option"},
        {"", "fat:32:d", "vvfat does not support FAT32"},
        {"", "json:{\"driver\":\"vvfat\",\"dir\":\"d\",\"fat-type\":24}",
         "Valid FAT types are only 12, 16 and 32"},
        {"", "fat:nosuch", "Could not read directory nosuch"},
        {"", "fat:floppy:c:/nosuch", "Could not read directory c:/nosuch"},
        {"", "dir:d", "Unknown protocol"},
        {"truncate -s 2G d/big && ", "fat:d", "File big is larger than 2GB"},
        // A FAT12 hard disk has 4020 data clusters.
        {"truncate -s 32931841 d/big && ", "fat:12:d", "Directory does not fit in FAT12"},
        {"truncate -s 2147483647 d/big && ", "fat:d", "Directory does not fit in FAT16"},
        {"for i in $(seq 1 600); do : >d/f$i; done && ", "fat:d",
         "Too many entries in root directory"},
    };
    // The info command only has to open the disk, so these failures come from the open itself, not
    // from a later read.
    for (const Case &c : cases) {
        ShellResult r =
            sh(std::string("rm -rf d && mkdir d && ") + c.setup + "$T info '" + c.name + "'");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    }
    // Just below the limit: the FAT12 disk's last cluster taken, its chain
    // ending there.
    ShellResult r = sh("rm -rf d && mkdir d && truncate -s 32931840 d/big && "
                       "$T read fat:12:d 0 33030144 2>/dev/null | sparse disk && "
                       "dd if=disk of=part bs=64K iflag=skip_bytes skip=32256 conv=sparse status=none && fsck.fat -n part | "
                       "tail -1 && $T read fat:12:d 33021952 8192 2>/dev/null | cmp - /dev/zero "
                       "-n 8192 && echo zero");
    // A file of exactly 4020 * 8192 bytes fits. The pipeline's status is that of tail, so the
    // summary line is what proves fsck.fat was satisfied. The second read takes the last 8192
    // bytes of the disk, 33030144 - 8192 = 33021952, which lie past the file's last cluster and
    // must be zero.
    EXPECT_EQ(r.out, "part: 2 files, 4020/4024 clusters\nzero\n");
}

TEST_F(VvfatTest, ShortLabelIsPadded)
{
    // Offset 32256 is the boot sector of the partition, and its bytes 43 to 53 hold the label. The
    // three letters are filled up with spaces, not zero bytes, to the full 11.
    ShellResult r = sh("mkdir d && $T read 'json:{\"driver\":\"vvfat\",\"dir\":\"d\","
                       "\"label\":\"ABC\"}' 32256 512 2>/dev/null | $PY -c \"import sys; "
                       "print(sys.stdin.buffer.read()[43:54])\"");
    EXPECT_EQ(r.out, "b'ABC        '\n");
}

} // namespace

namespace {

// sfdisk comes with fdisk (scripts/install-deps); without it the python
// reading of the partition entry above stands alone.
TEST_F(VvfatTest, SfdiskShowsTheFatPartition)
{
    if (sh("command -v sfdisk").status != 0) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    // Only the 63 sectors before the partition are read; truncate then extends the file with a
    // hole to the full disk size, so that the partition entry points inside it.
    ShellResult r = sh("mkdir d && echo a >d/a && $T read fat:d 0 32256 2>/dev/null >disk && "
                       "truncate -s 528482304 disk && sfdisk -d disk | grep '^disk1'");
    ASSERT_EQ(r.status, 0) << r.out;
    // The blanks are part of sfdisk's column layout and must match exactly; "bootable" comes from
    // the 0x80 flag in the entry.
    EXPECT_NE(r.out.find("start=          63, size=     1032129, type=6, bootable"),
              std::string::npos)
        << r.out;
}

} // namespace
