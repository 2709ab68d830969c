// The writable virtual FAT disk: a guest session played through a writable
// NBD export of blk-tool, with mtools (or python3 for what mtools cannot
// do) as the guest's file system, checked on the host directory.
#include "util/osdep.h"

#include <string>

#include "block/shell-fixture.h"

namespace {

// fat.py get URI LEN OUT         the first LEN bytes of the export
// fat.py put OLD NEW URI [desc] [WATCH]
//                                the sectors in which the partition images
//                                OLD and NEW differ, one request per run
//                                (last run first with desc); prints the run
//                                count, and with WATCH the run after which
//                                that host path first existed; "refused"
//                                and status 3 when a write fails
// fat.py lfn IMG OLD NEW         renames a long name in place
// fat.py attr IMG NAME BITS      ors BITS into a short entry's attributes
// fat.py first IMG NAME          the byte offset of the file's first cluster
// fat.py poke URI OFF LEN        LEN bytes of 'X' written at OFF
// fat.py second IMG DIR          sets the read-only attribute of a short
//                                entry in DIR's second cluster; prints the
//                                directory's byte offset
constexpr const char *FAT_PY = R"(import os, struct, sys
import nbd
# The partition's byte offset: BASE=0 for a floppy.
PART = int(os.environ.get('BASE', 63 * 512))
def connect(uri):
    h = nbd.NBD()
    h.connect_uri(uri)
    return h
def geometry(b):
    spf = struct.unpack_from('<H', b, 22)[0]
    root = 1 + 2 * spf
    return root * 512, root * 512 + 512 * 32
def entries(b, off, n):
    for i in range(n):
        yield off + 32 * i
def lfn_name(b, offs):
    pos = [1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30]
    s = b''
    for o in reversed(offs):
        for p in pos:
            s += b[o + p:o + p + 2]
    s = s.decode('utf-16-le')
    return s.split('\0')[0]
def find_lfn(b, name):
    # Every directory cluster of the partition image, searched as entries.
    for off in range(geometry(b)[0], len(b) - 32, 32):
        if b[off] & 0x40 and b[off + 11] == 0x0F:
            n = b[off] & 0x3F
            offs = [off + 32 * i for i in range(n)]
            if lfn_name(b, offs) == name:
                return offs
    raise SystemExit('no long name ' + name)
cmd = sys.argv[1]
if cmd == 'get':
    h = connect(sys.argv[2])
    open(sys.argv[4], 'wb').write(h.pread(int(sys.argv[3]), 0))
    h.shutdown()
elif cmd == 'put':
    old = open(sys.argv[2], 'rb').read()
    new = open(sys.argv[3], 'rb').read()
    order = sys.argv[5] if len(sys.argv) > 5 else 'asc'
    watch = sys.argv[6] if len(sys.argv) > 6 else None
    runs = []
    for s in range(len(new) // 512):
        if old[s * 512:(s + 1) * 512] != new[s * 512:(s + 1) * 512]:
            if runs and runs[-1][1] == s:
                runs[-1][1] = s + 1
            else:
                runs.append([s, s + 1])
    if order == 'desc':
        runs.reverse()
    h = connect(sys.argv[4])
    seen = None
    for i, (a, b) in enumerate(runs):
        try:
            h.pwrite(new[a * 512:b * 512], PART + a * 512)
        except nbd.Error:
            print('refused')
            sys.exit(3)
        if watch and seen is None and os.path.exists(watch):
            seen = i + 1
    h.flush()
    h.shutdown()
    print(len(runs), *(['seen', seen] if watch else []))
elif cmd == 'lfn':
    b = bytearray(open(sys.argv[2], 'rb').read())
    offs = find_lfn(b, sys.argv[3])
    u = sys.argv[4].encode('utf-16-le') + b'\0\0'
    u += b'\xff' * (26 * len(offs) - len(u))
    pos = [1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30]
    for k, o in enumerate(reversed(offs)):
        for j, p in enumerate(pos):
            b[o + p:o + p + 2] = u[(13 * k + j) * 2:(13 * k + j) * 2 + 2]
    open(sys.argv[2], 'wb').write(b)
elif cmd in ('attr', 'first'):
    b = bytearray(open(sys.argv[2], 'rb').read())
    offs = find_lfn(b, sys.argv[3])
    short = offs[-1] + 32
    if cmd == 'attr':
        b[short + 11] |= int(sys.argv[4])
        open(sys.argv[2], 'wb').write(b)
    else:
        c = struct.unpack_from('<H', b, short + 26)[0]
        print(PART + geometry(b)[0] + c * 8192)
elif cmd == 'second':
    b = bytearray(open(sys.argv[2], 'rb').read())
    short = find_lfn(b, sys.argv[3])[-1] + 32
    start = geometry(b)[0] + struct.unpack_from('<H', b, short + 26)[0] * 8192
    for off in range(start + 8192, start + 16384, 32):
        if b[off] not in (0, 0xE5) and b[off + 11] != 0x0F:
            b[off + 11] |= 1
            break
    else:
        raise SystemExit('no entry in the second cluster')
    open(sys.argv[2], 'wb').write(b)
    print(start)
elif cmd == 'poke':
    h = connect(sys.argv[2])
    try:
        h.pwrite(b'X' * int(sys.argv[4]), int(sys.argv[3]))
        h.shutdown()
        print('written')
    except nbd.Error:
        print('refused')
)";

// start DIR-NAME serves it writable as $P (overlay under ./tmp), or fails
// saying why; stop ends
// the server and waits for it; dump N makes disk and part from the first N
// bytes.  Every wait is bounded.
constexpr const char *PRELUDE =
    "export MTOOLS_SKIP_CHECK=1; mkdir -p tmp; TMPD=$PWD/tmp; F=$PWD/fat.py; "
    "start() { rm -f port; (TMPDIR=$TMPD $T serve -w -f vvfat \"$1\" >port 2>err & "
    "echo $! >pid); for i in $(seq 1 1200); do grep -qs port port && break; sleep 0.1; done; "
    "grep -qs port port || { echo \"the server gave no port: $(cat err)\"; return 1; }; "
    "P=nbd://127.0.0.1:$(sed -n 's/port //p' port); }; "
    "stop() { kill $(cat pid); for i in $(seq 1 300); do kill -0 $(cat pid) 2>/dev/null || "
    "break; sleep 0.1; done; }; "
    "dump() { $PY $F get $P $1 disk && dd if=disk of=part bs=512 skip=63 status=none && "
    "cp part orig; }; ";

class VvfatWriteTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        put("fat.py", FAT_PY);
    }
    ShellResult run(const std::string &cmd) { return sh(std::string(PRELUDE) + cmd); }
};

TEST_F(VvfatWriteTest, GuestSessionReachesTheHostDirectory)
{
    ShellResult r =
        run("mkdir -p d/sub d/emptydir && echo hello >d/readme.txt && echo bye >d/sub/old.txt && "
            "head -c 20000 /dev/urandom >d/big.bin && echo gone >d/gone.txt && "
            "head -c 30000 /dev/urandom >new.bin && head -c 40000 /dev/urandom >grow.bin && "
            "start fat:rw:d && ls $TMPD | grep -c '^zyv' && dump 4194304 && "
            "mcopy -i part new.bin ::new.bin && mren -i part ::readme.txt ::renamed.txt && "
            "mmd -i part ::newdir && mcopy -i part new.bin ::newdir/inner.bin && "
            "mcopy -o -i part grow.bin ::big.bin && mren -i part ::sub ::moved && "
            "mdel -i part ::gone.txt && mrd -i part ::emptydir && "
            "$PY $F put orig part $P >/dev/null && "
            "(cd d && find . | sort) && cmp new.bin d/new.bin && cmp new.bin d/newdir/inner.bin && "
            "cmp grow.bin d/big.bin && cat d/renamed.txt d/moved/old.txt && "
            // A committed image passes fsck and reads its files from the host:
            // a host change after the commit shows through.
            "dump 4194304 && cp part whole && truncate -s 528450048 whole && "
            "fsck.fat -n whole >/dev/null && echo fsck-clean && "
            "printf XYZ | dd of=d/new.bin conv=notrunc status=none && dump 4194304 && "
            "mtype -i part ::new.bin | cmp - d/new.bin && echo host-bytes && "
            // Below the renamed directory the paths followed it.
            "echo rewritten >old.txt && mcopy -o -i part old.txt ::moved/old.txt && "
            "$PY $F put orig part $P >/dev/null && cat d/moved/old.txt && "
            "stop && ls $TMPD | grep -c '^zyv'");
    EXPECT_EQ(r.out, "1\n"
                     ".\n./big.bin\n./gone.txt\n./moved\n./moved/old.txt\n./new.bin\n"
                     "./newdir\n./newdir/inner.bin\n./renamed.txt\n"
                     "hello\nbye\nfsck-clean\nhost-bytes\nrewritten\n0\n")
        << r.out;
}

TEST_F(VvfatWriteTest, DeletedFilesLeaveTheHostUnlessTheirSlotIsTaken)
{
    struct Case {
        const char *guest;
        const char *expect; // the host directory afterwards
    } cases[] = {
        // A free entry drops the mapping only.
        {"mdel -i part ::gone.txt", "gone.txt\nkeep.txt\n"},
        // "otherfile.txt" takes the two entries gone.txt had.
        {"mdel -i part ::gone.txt && echo other >o && mcopy -i part o ::otherfile.txt",
         "keep.txt\notherfile.txt\n"},
    };
    for (const Case &c : cases) {
        ShellResult r = run(std::string("rm -rf d && mkdir d && echo a >d/keep.txt && "
                                        "echo gone >d/gone.txt && start fat:rw:d && "
                                        "dump 1048576 && ") +
                            c.guest + " && $PY $F put orig part $P >/dev/null; stop; ls d");
        EXPECT_EQ(r.out, c.expect) << c.guest;
    }
}

TEST_F(VvfatWriteTest, DirectoriesGrowPastOneCluster)
{
    // 150 long names need 300 entries, two clusters; a second commit then
    // finds its way through the rebuilt directory.
    ShellResult r =
        run("mkdir -p d/sub src && echo a >d/sub/first.txt && for i in $(seq 1 150); do "
            "echo \"file $i\" >\"src/a long file name $i.txt\"; done && start fat:rw:d && "
            "dump 4194304 && mcopy -i part src/* ::sub/ && $PY $F put orig part $P >/dev/null && "
            "ls d/sub | wc -l && cat 'd/sub/a long file name 77.txt' && dump 4194304 && "
            "echo changed >c && mcopy -o -i part c '::sub/a long file name 150.txt' && "
            "mmd -i part ::sub/inner && $PY $F put orig part $P >/dev/null && "
            "cat 'd/sub/a long file name 150.txt' && ls -d d/sub/inner && dump 4194304 && stop && "
            "mkdir out && mcopy -s -i part '::*' out/ && diff -r d out && echo same");
    EXPECT_EQ(r.out, "151\nfile 77\nchanged\nd/sub/inner\nsame\n") << r.out;
}

TEST_F(VvfatWriteTest, FloppyWritesReachTheHost)
{
    // FAT12 entries, and no partition before the boot sector.
    ShellResult r = run("mkdir d && echo a >d/a.txt && head -c 50000 /dev/urandom >n.bin && "
                        "start fat:floppy:rw:d && $PY $F get $P 1474560 fl && cp fl flo && "
                        "mcopy -i fl n.bin ::n.bin && mmd -i fl ::x && "
                        "BASE=0 $PY $F put flo fl $P >/dev/null && stop && cmp n.bin d/n.bin && "
                        "ls d");
    EXPECT_EQ(r.out, "a.txt\nn.bin\nx\n") << r.out;
}

TEST_F(VvfatWriteTest, FileAppearsWhenDataFatAndEntryAgree)
{
    // Written last run first: the data, then the directory entry, then the
    // FAT; only the last write makes the three agree.
    ShellResult r = run("mkdir d && echo a >d/a.txt && head -c 50000 /dev/urandom >f.bin && "
                        "start fat:rw:d && dump 2097152 && mcopy -i part f.bin ::f.bin && "
                        "$PY $F put orig part $P desc d/f.bin && stop && cmp f.bin d/f.bin "
                        "&& echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    // mcopy touches the FAT's two copies, the root directory and one run of
    // data: the file appears after the last of them.
    unsigned runs = 0, seen = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%u seen %u", &runs, &seen), 2) << r.out;
    EXPECT_GE(runs, 3U);
    EXPECT_EQ(seen, runs);
    EXPECT_NE(r.out.find("same"), std::string::npos);
}

TEST_F(VvfatWriteTest, GuestNamesStayInsideTheDirectory)
{
    struct Case {
        const char *name;
        const char *expect; // the host tree afterwards
    } cases[] = {
        {"../x", "./aaaaaaaaaaaa.txt\n./sub\n"},
        {"sub/x", "./aaaaaaaaaaaa.txt\n./sub\n"},
        {"..", "./aaaaaaaaaaaa.txt\n./sub\n"},
        {".", "./aaaaaaaaaaaa.txt\n./sub\n"},
        {"a\\\\b", "./aaaaaaaaaaaa.txt\n./sub\n"},
        {"x\\001y", "./aaaaaaaaaaaa.txt\n./sub\n"},
        // The same edit with a plain name renames the host file.
        {"plain name.txt", "./plain name.txt\n./sub\n"},
    };
    for (const Case &c : cases) {
        ShellResult r =
            run(std::string("rm -rf w x && mkdir -p w/d/sub && cd w && "
                            "echo data >d/aaaaaaaaaaaa.txt && start fat:rw:d && "
                            "dump 1048576 && $PY $F lfn part aaaaaaaaaaaa.txt \"$(printf '") +
                c.name +
                "')\" && $PY $F put orig part $P >/dev/null; stop; "
                "(cd d && find . -mindepth 1 | sort); ls .. | grep -cx x");
        EXPECT_EQ(r.out, std::string(c.expect) + "0\n") << c.name;
    }
}

TEST_F(VvfatWriteTest, ReadOnlyHostFilesAndEntriesRefuseWrites)
{
    // A read-only host file: a write to any of its clusters is refused.
    ShellResult r =
        run("mkdir -p d && head -c 20000 /dev/urandom >d/protected-file && "
            "chmod a-w d/protected-file && cp d/protected-file keep && "
            "start fat:rw:d && dump 1048576 && o=$($PY $F first part protected-file) && "
            "$PY $F poke $P $o 512 && $PY $F poke $P $((o + 16384)) 512 && "
            "stop && cmp keep d/protected-file && grep -c "
            "'Tried to write to write-protected file protected-file' err");
    EXPECT_EQ(r.out, "refused\nrefused\n2\n") << r.out;

    // Nor does the guest replace it with a new file of its name.
    r = run("head -c 9000 /dev/urandom >other && start fat:rw:d && dump 1048576 && "
            "mcopy -o -i part other ::protected-file && $PY $F put orig part $P >/dev/null; "
            "stop; cmp keep d/protected-file && echo kept");
    EXPECT_EQ(r.out, "kept\n") << r.out;

    // A short entry written with the read-only attribute must stay as it is.
    r = run(
        "rm -rf d && mkdir -p d && echo a >d/some-file.txt && start fat:rw:d && dump 1048576 && "
        "$PY $F attr part some-file.txt 1 && $PY $F put orig part $P; stop; "
        "grep -c 'tried to write to write-protected file' err");
    EXPECT_EQ(r.out, "refused\n1\n") << r.out;

    // Each touched cluster is checked: one write of a two-cluster directory
    // whose second cluster holds the changed entry.
    r = run("rm -rf d && mkdir -p d/many && for i in $(seq 1 130); do : >\"d/many/long name "
            "$i\"; done && start fat:rw:d && dump 1048576 && o=$($PY $F second part many) && "
            "$PY -c \"import nbd; b = open('part', 'rb').read(); h = nbd.NBD(); "
            "h.connect_uri('$P'); h.pwrite(b[$o:$o + 16384], 63 * 512 + $o)\" 2>/dev/null; "
            "echo $?; stop");
    EXPECT_EQ(r.out, "1\n") << r.out;
}

TEST_F(VvfatWriteTest, BootSectorsAreRefusedAndTheFatIsNot)
{
    struct Case {
        const char *offset;
        const char *expect;
    } cases[] = {
        {"0", "refused"},       // partition table
        {"32256", "refused"},   // boot sector
        {"32768", "written"},   // the FAT (inconsistent: nothing commits)
        {"1048576", "written"}, // a free cluster
    };
    for (const Case &c : cases) {
        ShellResult r = run(std::string("rm -rf d && mkdir d && echo a >d/a && start fat:rw:d && "
                                        "$PY $F poke $P ") +
                            c.offset + " 512; stop; cat d/a; ls d");
        EXPECT_EQ(r.out, std::string(c.expect) + "\na\na\n") << c.offset;
    }
}

TEST_F(VvfatWriteTest, FailedCommitStopsFurtherWrites)
{
    // A host file made after the open stands where the guest makes a
    // directory: the commit fails, the host file survives, and later
    // writes are refused.
    ShellResult r =
        run("mkdir d && echo a >d/a && start fat:rw:d && dump 1048576 && echo x >d/newdir && "
            "mmd -i part ::newdir && { $PY $F put orig part $P >/dev/null; true; } && "
            "cp part orig && echo b >b && mcopy -i part b ::b && "
            "$PY $F put orig part $P; stop; cat d/newdir; ls d; "
            "grep -c 'commit to the host directory failed' err");
    EXPECT_EQ(r.out, "refused\nx\na\nnewdir\n1\n") << r.out;
}

TEST_F(VvfatWriteTest, RwNeedsAWritableNode)
{
    ShellResult r = sh("mkdir d && $T info fat:rw:d");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unable to set VVFAT to 'rw' when drive is read-only"), std::string::npos)
        << r.out;
}

} // namespace
