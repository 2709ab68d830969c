// The test helper blk-tool as outside tools use it: images created, written
// from standard input, read back and compared with cmp, described, and
// mapped through a backing chain.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <string>

namespace {

// status is the exit status of the command line, or -1 if the shell did not exit normally.
struct Result {
    int status;
    std::string out;
};

// Runs a shell command line with blk-tool as $T in dir, standard error
// into the output.
Result sh(const std::string &dir, const std::string &cmd)
{
    // BLK_TOOL is a string literal set by the build. The parentheses make the redirection cover
    // the whole command list, and also keep "exit" and "exec" in a command inside a subshell.
    std::string line = "cd " + dir + " && T=" BLK_TOOL " && (" + cmd + ") 2>&1";
    Result r = {0, ""};
    FILE *p = popen(line.c_str(), "r");
    char buf[512];
    // Reads to the end before pclose(), so a command with much output does not block on a full
    // pipe. Appending stops at a NUL byte, which is why the tests send binary data through cmp or
    // od instead of returning it.
    while (fgets(buf, sizeof(buf), p)) {
        r.out += buf;
    }
    int st = pclose(p);
    // For a pipeline this is the status of its last command, so a failure of blk-tool before a "|"
    // shows only in the output.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class BlkToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/zyva-blk-tool-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    // Also runs after a SetUp that skipped the test. dir_ is then empty and the command names
    // nothing to remove.
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(BlkToolTest, WhatIsWrittenReadsBackThroughAJsonName)
{
    Result r = sh(dir_, "$T create raw a.img 64M && head -c 1M /dev/urandom >d && "
                        "$T -f raw write a.img 4096 <d && "
                        "$T read 'json:{\"driver\":\"raw\",\"file\":{\"driver\":\"file\","
                        "\"filename\":\"a.img\"}}' 4096 1M | cmp - d && echo same");
    // "same" is printed only if cmp found the 1 MiB read back equal to the input, since && stops
    // the list at the first failure.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "same\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a.img").c_str(), &st), 0);
    // The write lies inside the image and must leave its length at 64 MiB = 67108864 bytes.
    EXPECT_EQ(st.st_size, 64 << 20);

    r = sh(dir_, "$T info -f raw a.img");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "format: raw\nvirtual-size: 67108864\n");
    r = sh(dir_, "$T map -f raw a.img");
    // Each map line gives start, length and a status number in hex. 0x4000000 is the whole 64 MiB:
    // the raw image is one extent although only 1 MiB of it was written.
    EXPECT_EQ(r.out, "0x0 0x4000000 0x35\n");
}

TEST_F(BlkToolTest, AMapWalksTheBackingChain)
{
    Result r = sh(dir_, "$T create raw base.img 64k && head -c 64k /dev/zero | tr '\\0' b >b && "
                        "$T -f raw write base.img 0 <b && "
                        "$T create testcow -o backing_file=base.img,backing_fmt=raw top.cow 64k && "
                        "head -c 4k /dev/zero | tr '\\0' t >t && $T write top.cow 8k <t");
    // The base is 64 KiB of "b"; the top image has 4 KiB of "t" at 8 KiB and leaves the rest to
    // the base.
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(dir_, "$T map top.cow");
    EXPECT_EQ(r.status, 0) << r.out;
    // The first two extents have equal status numbers but stay apart, as the data comes from
    // different images: base up to 0x2000, top up to 0x3000, base again up to 0x10000.
    EXPECT_EQ(r.out, "0x0 0x2000 0x15\n0x2000 0x1000 0x15\n0x3000 0xd000 0x35\n");
    // The top's data begins at 8192, so bytes 8190 to 8193 cross from the base into it: two "b",
    // then two "t".
    r = sh(dir_, "$T read top.cow 8190 4 | od -An -c | tr -d ' \\n'");
    EXPECT_EQ(r.out, "bbtt");
    r = sh(dir_, "$T info top.cow");
    EXPECT_EQ(r.out, "format: testcow\nvirtual-size: 65536\ncluster-size: 4096\n"
                     "backing-file: base.img\n");
}

TEST_F(BlkToolTest, ErrorsExitOneWithTheirText)
{
    Result r = sh(dir_, "$T info nothing.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not open 'nothing.img': No such file or directory\n");
    // One pebibyte is more than the host lets a file have. The stat below checks that the failed
    // create left no file behind.
    r = sh(dir_, "$T create raw huge.img 1P");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not create file: File too large\n");
    struct stat st;
    EXPECT_NE(stat((dir_ + "/huge.img").c_str(), &st), 0);
    // An array is valid JSON but not an object, which is what a "json:" name needs.
    r = sh(dir_, "$T read 'json:[1]' 0 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid JSON object given\n");
}

// Asked for, the usage goes to standard output with status 0; without a
// command it is the error it always was.
TEST_F(BlkToolTest, HelpPrintsTheUsage)
{
    const std::string usage =
        "usage: blk-tool info|read|write|map|create|serve|check|amend|io [-f FMT] "
        "[-r leaks|all] [-o K=V,...] [--object TYPE,K=V,...] OPERANDS\n";
    for (const char *ask : {"--help", "-h", "help"}) {
        // Standard error is thrown away here, so what comes back was written to standard output.
        // The last call below does the reverse and sees standard error alone.
        Result r = sh(dir_, std::string("$T ") + ask + " 2>/dev/null");
        EXPECT_EQ(r.status, 0) << ask;
        EXPECT_EQ(r.out, usage) << ask;
    }
    Result r = sh(dir_, "$T >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage);
}

TEST_F(BlkToolTest, Zcow2ImagesReadBackWhatWasWrittenAndMapThroughTheChain)
{
    Result r = sh(dir_, "$T create zcow2 base.zcow2 64M && head -c 3000000 /dev/urandom >d && "
                        "$T write base.zcow2 1000 <d && $T read base.zcow2 1000 3000000 | cmp - d && "
                        "echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "same\n");
    r = sh(dir_, "$T info base.zcow2");
    EXPECT_EQ(r.out, "format: zcow2\nvirtual-size: 67108864\ncluster-size: 65536\n");
    // The clusters written are host-contiguous: one data extent, then a hole.
    r = sh(dir_, "$T map base.zcow2");
    // The data ends at byte 1000 + 3000000 = 3001000, inside cluster 45. So 46 clusters are in
    // use, 46 * 65536 = 0x2e0000, and the hole of 0x3d20000 fills up the 64 MiB.
    EXPECT_EQ(r.out, "0x0 0x2e0000 0x15\n0x2e0000 0x3d20000 0x22\n");

    r = sh(dir_, "$T create zcow2 small.zcow2 1M && head -c 64k /dev/zero | tr '\\0' b >b && "
                 "$T write small.zcow2 0 <b && "
                 "$T create zcow2 -o backing_file=small.zcow2,backing_fmt=zcow2,cluster_size=4k "
                 "top.zcow2 1M && head -c 4k /dev/zero | tr '\\0' t >t && $T write top.zcow2 8k <t");
    // The two images differ in cluster size, 64 KiB in the base and 4 KiB in the top, so the 4 KiB
    // write takes one cluster of the top and hides only that much of the base.
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(dir_, "$T info top.zcow2");
    EXPECT_EQ(r.out, "format: zcow2\nvirtual-size: 1048576\ncluster-size: 4096\n"
                     "backing-file: small.zcow2\n");
    r = sh(dir_, "$T map top.zcow2");
    // Base, top and base again up to 0x10000, where the 64 KiB of "b" end. The last 0xf0000 bytes
    // are in neither image and complete the 1 MiB.
    EXPECT_EQ(r.out, "0x0 0x2000 0x15\n0x2000 0x1000 0x15\n0x3000 0xd000 0x15\n"
                     "0x10000 0xf0000 0x22\n");
    r = sh(dir_, "$T read top.zcow2 8190 4 | od -An -c | tr -d ' \\n'");
    EXPECT_EQ(r.out, "bbtt");
    // A raw base named with its format.
    r = sh(dir_, "head -c 1M /dev/zero | tr '\\0' r >base.raw && "
                 "$T create zcow2 raw-top.zcow2 64M -o backing_file=base.raw,backing_fmt=raw && "
                 "$T info raw-top.zcow2 && $T read raw-top.zcow2 1048575 2 | od -An -c | tr -d ' \\n'");
    EXPECT_EQ(r.status, 0) << r.out;
    // The top image is longer than its 1 MiB base. Byte 1048575 is the last "r" of the base and
    // the next one, past its end, reads as zero.
    EXPECT_EQ(r.out, "format: zcow2\nvirtual-size: 67108864\ncluster-size: 65536\n"
                     "backing-file: base.raw\nr\\0");
    r = sh(dir_, "$T check raw-top.zcow2");
    EXPECT_EQ(r.status, 0) << r.out;
    // 64 MiB in 64 KiB clusters makes 1024, none allocated yet. The end offset of 262144 is four
    // clusters, taken by the metadata of the empty image.
    EXPECT_EQ(r.out, "corruptions: 0\nleaks: 0\ncheck-errors: 0\ncorruptions-fixed: 0\n"
                     "leaks-fixed: 0\nimage-end-offset: 262144\nallocated-clusters: 0\n"
                     "total-clusters: 1024\nfragmented-clusters: 0\ncompressed-clusters: 0\n");
    // The header cluster counted twice: a leak (exit 3), mended by -r leaks.
    r = sh(dir_, "printf '\\000\\002' | dd of=raw-top.zcow2 bs=1 seek=131072 conv=notrunc "
                 "2>/dev/null; $T check raw-top.zcow2 >o; s=$?; grep leaks o; exit $s");
    // dd put a big-endian 2 at 131072, the start of cluster 2, where the 16-bit reference counts
    // begin with that of cluster 0. The check's status is kept in s, because grep would replace
    // it.
    EXPECT_EQ(r.status, 3) << r.out;
    // The "Leaked cluster" line reached the output through standard error, so neither the
    // redirection into o nor grep touched it.
    EXPECT_EQ(r.out, "Leaked cluster 0 refcount=2 reference=1\nleaks: 1\nleaks-fixed: 0\n");
    // The second check proves the repair: it exits 0 only if the image is clean again.
    r = sh(dir_, "$T check -r leaks raw-top.zcow2 >/dev/null && $T check raw-top.zcow2 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    // A referenced cluster counted 0: a corruption (exit 2).
    r = sh(dir_, "printf '\\000\\000' | dd of=raw-top.zcow2 bs=1 seek=131072 conv=notrunc "
                 "2>/dev/null; $T check raw-top.zcow2 >o; s=$?; grep corruptions: o; exit $s");
    EXPECT_EQ(r.status, 2) << r.out;
    // The colon in the grep pattern keeps the "corruptions-fixed" line out.
    EXPECT_EQ(r.out, "ERROR cluster 0 refcount=0 reference=1\ncorruptions: 1\n");
    // Joined with ";" since the status of the repair itself does not matter here; the check after
    // it decides.
    r = sh(dir_, "$T check -r all raw-top.zcow2 >/dev/null 2>&1; $T check raw-top.zcow2 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    // Amend: a downgrade reports its progress; an unchangeable option exits 1.
    r = sh(dir_, "$T amend -p raw-top.zcow2 -o compat=0.10 && od -An -tx1 -j4 -N4 raw-top.zcow2");
    EXPECT_EQ(r.status, 0) << r.out;
    // Bytes 4 to 7 of the header hold the version in big-endian order, which is 2 after the
    // downgrade to compat=0.10.
    EXPECT_EQ(r.out, "progress: 1/1\n 00 00 00 02\n");
    r = sh(dir_, "$T amend raw-top.zcow2 -o cluster_size=4k");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Changing the cluster size is not supported\n"
                     "Error while amending options: Operation not supported\n");
    // Only the exit status is compared for a missing image, not the text.
    r = sh(dir_, "$T check nosuch.zcow2");
    EXPECT_EQ(r.status, 1);
    r = sh(dir_, "$T create zcow2 -o cluster_size=1000 bad.zcow2 1M");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cluster size must be a power of two between 512 and 2048k\n");
}

TEST_F(BlkToolTest, AFailedZcow2CreateRemovesOnlyTheFileItMade)
{
    struct Case {
        const char *args;
        const char *message;
    };
    // Refused before anything is written, and after the header is.
    const Case cases[] = {
        {"-o cluster_size=1000 new.zcow2 1M",
         "Cluster size must be a power of two between 512 and 2048k\n"},
        {"new.zcow2 1E", "The image size is too large for file format 'zcow2' (try using a "
                         "larger cluster size)\n"},
        {"file:new.zcow2 1E", "The image size is too large for file format 'zcow2' (try using a "
                              "larger cluster size)\n"},
    };
    for (const Case &c : cases) {
        // The output is the message, the status and then the directory listing. That nothing
        // follows the "1" shows that no file was left.
        Result r = sh(dir_, std::string("$T create zcow2 ") + c.args + "; echo $?; ls");
        EXPECT_EQ(r.out, std::string(c.message) + "1\n") << c.args;
    }
    // A file that was there before stays.
    Result r = sh(dir_, "echo keep >old.zcow2 && $T create zcow2 old.zcow2 1E; echo $?; ls");
    // The listing shows only that the old file is still there; the next test compares contents.
    EXPECT_EQ(r.out, std::string(cases[1].message) + "1\nold.zcow2\n");
}

TEST_F(BlkToolTest, ARefusedCreateLeavesTheFileAsItWas)
{
    struct Case {
        const char *args;
        const char *message;
    };
    // The limit depends on the cluster size: below, 1P is too large with 512-byte clusters, while
    // 2P with the default size passes this check and fails at the host's limit.
    const char *const too_large_zcow2 =
        "The image size is too large for file format 'zcow2' (try using a larger cluster size)\n";
    // Expected where the format takes the size but the file would grow past the limit. For vdi, 1P
    // is 0x4000000000000, above its maximum of 0x1fffff8000000, while 100T is below it and is
    // stopped by the host.
    const char *const host_limit = "Could not create file: File too large\n";
    // Backing file names that resolve to b.img here: "./" n times first.
    auto named = [](int n) {
        // The option's name and "=" take 13 characters; the file name after them has 2 * n + 5
        // bytes, so 261 for n = 128.
        std::string name = "backing_file=";
        for (int i = 0; i < n; i++) {
            name += "./";
        }
        return name + "b.img";
    };
    // Refused by the format's limits, its options, the secret, the file's
    // driver, or the host's limit on a file's length (2 MiB here): each
    // where the tool would otherwise have written over the file.
    const Case cases[] = {
        {"raw e.img 4M", host_limit},
        {"zcow2 e.img 7000P", too_large_zcow2},
        {"zcow2 -o cluster_size=512 e.img 1P", too_large_zcow2},
        {"zcow2 -o cluster_size=1000 e.img 1M",
         "Cluster size must be a power of two between 512 and 2048k\n"},
        {"zcow2 -o refcount_bits=3 e.img 1M",
         "Refcount width must be a power of two and may not exceed 64 bits\n"},
        {"zcow2 -o compat=0.10,refcount_bits=8 e.img 1M",
         "Different refcount widths than 16 bits require compatibility level 1.1 or above (use "
         "version=v3 or greater)\n"},
        {"zcow2 e.img 2P", host_limit},
        {"zcow2 -o preallocation=metadata e.img 1G", host_limit},
        {"zcow2 -o preallocation=bogus e.img 1M", "Invalid parameter 'bogus'\n"},
        {"zcow2 -o preallocation=full e.img 1M", "Unsupported preallocation mode 'full'\n"},
        {"zcow2 -o preallocation=falloc e.img 1M", "Unsupported preallocation mode 'falloc'\n"},
        {"zcow2 -o preallocation=full,encrypt.format=luks,encrypt.key-secret=s e.img 1M",
         "Preallocation mode 'full' is not supported for encrypted images\n"},
        {"zcow2 -o encrypt.format=luks e.img 1M",
         "Parameter 'encrypt.key-secret' is required for cipher\n"},
        {"zcow2 -o encrypt.format=luks,encrypt.key-secret=nosuch e.img 1M",
         "No secret with id 'nosuch'\n"},
        {"luks e.img 1M", "Parameter 'key-secret' is required for cipher\n"},
        {"luks -o key-secret=nosuch e.img 1M", "No secret with id 'nosuch'\n"},
        {"luks -o key-secret=s,iter-time=10 e.img 4M", host_limit},
        {"zcow e.img 7000P", "The image size is too large for file format 'zcow'\n"},
        {"zcow e.img 1T", host_limit},
        {"vdi e.img 1P",
         "Unsupported VDI image size (size is 0x4000000000000, max supported is "
         "0x1fffff8000000)\n"},
        {"vdi -o static=on e.img 4M", host_limit},
        {"vdi e.img 100T", host_limit},
        {"vpc e.img 7000P", "The image size is too large for file format 'vpc'\n"},
        {"vpc -o force_size=on e.img 7000P", "The image size is too large for file format 'vpc'\n"},
        {"vpc -o subformat=fixed e.img 4M", host_limit},
        {"vpc e.img 2000G", host_limit},
        {"vmdk e.img 7000P", "The image size is too large for file format 'vmdk'\n"},
        {"vmdk -o subformat=monolithicFlat e.img 4M", host_limit},
        {"vmdk e.img 1T", host_limit},
        {"vmdk -o subformat=streamOptimized e.img 1T", host_limit},
        {"vmdk -o subformat=bogus e.img 1M", "Unknown subformat: 'bogus'\n"},
    };
    // Random contents make a partly overwritten or zeroed file show up in cmp. b.img is the
    // backing file that named() refers to.
    ASSERT_EQ(sh(dir_, "head -c 300000 /dev/urandom >orig && $T create raw b.img 1M").status, 0);
    // Each call starts from a new copy of orig, so one case cannot spoil the next. The limit and
    // the ignored signal are set in a subshell after the copy and pass through exec to the tool
    // alone; args goes to the shell unquoted and may hold several words.
    auto check = [&](const std::string &args, const char *message) {
        // SIGXFSZ ignored: a length past the limit fails with EFBIG.
        Result r = sh(dir_, "cp orig e.img && (trap '' XFSZ; ulimit -f 2048; exec $T --object "
                            "secret,id=s,data=x create " +
                                args + ")");
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, message) << args;
        r = sh(dir_, "cmp orig e.img && stat -c %s e.img && ls");
        // cmp is silent for equal files, then come the size and the listing. An extra file that a
        // refused create left, such as a separate vmdk extent, would appear here.
        EXPECT_EQ(r.out, "300000\nb.img\ne.img\norig\n") << args;
    };
    for (const Case &c : cases) {
        check(c.args, c.message);
    }
    // Names of 261 bytes, past what the formats record, and one of 253
    // that the header of 512-byte clusters has no room for.
    check("zcow -o " + named(128) + " e.img 1M", "Backing file name too long\n");
    check("zcow2 -o " + named(128) + " e.img 1M", "Backing file name too long\n");
    // These 253 bytes are fewer than the 259 accepted below, so it is the small header cluster
    // that refuses them and not the length limit.
    check("zcow2 -o cluster_size=512," + named(124) + " e.img 1M",
          "The backing file name does not fit in the image header (try using a larger cluster "
          "size)\n");
    // 259 bytes are recorded whole.
    for (const char *fmt : {"zcow", "zcow2"}) {
        // substr(13) drops "backing_file=" and leaves the bare name. The pattern is anchored at
        // both ends, so a shortened name would give a count of 0.
        Result r = sh(dir_, std::string("$T create ") + fmt + " -o " + named(127) +
                                " e.img 1M >/dev/null && $T info e.img | grep -c '^backing-file: " +
                                named(127).substr(13) + "$'");
        EXPECT_EQ(r.out, "1\n") << fmt;
    }

    // What the host takes still replaces the old contents, shorter or longer.
    Result r = sh(dir_, "cp orig e.img && $T create raw e.img 64k && stat -c %s e.img && "
                        "cmp -n 65536 e.img /dev/zero && $T create raw e.img 1M && "
                        "stat -c %s e.img && cmp -n 1048576 e.img /dev/zero && echo zero");
    EXPECT_EQ(r.status, 0) << r.out;
    // Going from 300000 to 65536 bytes and then to 1 MiB must bring back none of the old random
    // bytes; the cmp calls with /dev/zero see to that.
    EXPECT_EQ(r.out, "65536\n1048576\nzero\n");
}

TEST_F(BlkToolTest, ABackingChainThatLoopsIsRefusedAtOnce)
{
    // Each image records its backing file under a name that a rename then
    // gives to the image itself or to its own backing file.
    Result r = sh(dir_, "$T create zcow2 self.zcow2 1M && "
                        "$T create zcow2 -o backing_file=self.zcow2 s.zcow2 1M && "
                        "mv s.zcow2 self.zcow2 && "
                        "$T create zcow2 a.zcow2 1M && "
                        "$T create zcow2 -o backing_file=a.zcow2 b.zcow2 1M && "
                        "$T create zcow2 -o backing_file=b.zcow2 a2.zcow2 1M && "
                        "mv a2.zcow2 a.zcow2 && "
                        "$T create zcow2 j.zcow2 1M && "
                        "$T create zcow2 -o 'backing_file=json:{\"driver\":\"zcow2\",,"
                        "\"file\":{\"driver\":\"file\",,\"filename\":\"j.zcow2\"}}' "
                        "j2.zcow2 1M && mv j2.zcow2 j.zcow2");
    // The creates succeed because each backing file is still a good image at that time; only the
    // renames close the loops. In the "json:" name the commas are doubled, as a single one would
    // end the option's value.
    ASSERT_EQ(r.status, 0) << r.out;
    struct Case {
        const char *name;
        const char *message;
    };
    // The message is prefixed once for each image opened on the way. a.zcow2 is backed by b.zcow2
    // and that by a.zcow2 again, so the prefix appears twice; self.zcow2 meets itself one step
    // earlier. The last case makes its loop from node names instead of files.
    const Case cases[] = {
        {"self.zcow2",
         "Could not open backing file: Backing file 'self.zcow2' is already in its own backing "
         "chain\n"},
        {"a.zcow2", "Could not open backing file: Could not open backing file: Backing file "
                    "'a.zcow2' is already in its own backing chain\n"},
        {"j.zcow2",
         "Could not open backing file: Backing file 'j.zcow2' is already in its own backing "
         "chain\n"},
        {"json:{\"driver\":\"zcow2\",\"node-name\":\"a7\",\"backing\":\"a7\","
         "\"file\":{\"driver\":\"file\",\"filename\":\"b.zcow2\"}}",
         "Node 'a7' cannot be a child of 'a7': it would make a loop\n"},
    };
    for (const Case &c : cases) {
        // Bounded: the loop once ran until the stack overflowed.
        r = sh(dir_, std::string("timeout 60 $T read '") + c.name + "' 0 512");
        // timeout exits 124 when the time is up, so a hang fails this check as well.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, c.message) << c.name;
    }
}

// LUKS volumes against cryptsetup and python3-cryptography.
class BlkToolLuksTest : public BlkToolTest {
protected:
    void SetUp() override
    {
        // Runs in "/" because the temporary directory does not exist yet. GTEST_SKIP returns from
        // SetUp, so the directory and the password file are made only when both tools are present.
        if (sh("/", "command -v cryptsetup && /usr/bin/python3 -c 'import cryptography'").status) {
            GTEST_SKIP() << "cryptsetup or python3-cryptography is missing";
        }
        BlkToolTest::SetUp();
        // Without a newline, since cryptsetup takes all bytes of a key file as the passphrase.
        sh(dir_, "printf hunter2 >pw");
    }

    // The payload sectors 0 to 7 of v.img decrypted in python under the
    // volume key that cryptsetup reports, in hex.
    std::string python_decrypt(const std::string &mode)
    {
        // Keeps the output from "MK dump" to the end and strips the label and white space, which
        // leaves the volume key as one string of hex digits.
        Result key = sh(dir_, "cryptsetup luksDump --dump-volume-key -q --key-file pw v.img | "
                              "sed -n '/MK dump/,$p' | sed 's/MK dump://' | tr -d ' \\t\\n'");
        // cryptsetup gives the payload offset in 512-byte sectors, hence the factor in the script.
        // The newline at its end is cut off when the script is put together.
        Result off = sh(dir_, "cryptsetup luksDump v.img | sed -n 's/^Payload offset:\\s*//p'");
        // Decrypts 8 sectors, the 4096 bytes that the tests write at offset 0. Sector numbers
        // count from the start of the payload and become 16 little-endian bytes. XTS uses them
        // directly as the tweak; for CBC they are first encrypted with AES under the SHA-256 of
        // the volume key, which is the ESSIV scheme.
        std::string py =
            "import hashlib,sys\n"
            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
            "k=bytes.fromhex('" +
            key.out +
            "')\n"
            "f=open('v.img','rb'); f.seek(512*" +
            off.out.substr(0, off.out.size() - 1) +
            ")\n"
            "out=b''\n"
            "for s in range(8):\n"
            "  c=f.read(512); n=s.to_bytes(16,'little')\n"
            "  if '" +
            mode +
            "'=='xts': m=modes.XTS(n)\n"
            "  else:\n"
            "    e=Cipher(algorithms.AES(hashlib.sha256(k).digest()),modes.ECB()).encryptor()\n"
            "    m=modes.CBC(e.update(n))\n"
            "  d=Cipher(algorithms.AES(k),m).decryptor(); out+=d.update(c)+d.finalize()\n"
            "sys.stdout.write(out.hex())\n";
        FILE *f = fopen((dir_ + "/dec.py").c_str(), "w");
        fputs(py.c_str(), f);
        fclose(f);
        // The script runs in the test directory because it opens v.img by its bare name.
        return sh(dir_, "/usr/bin/python3 dec.py").out;
    }
};

TEST_F(BlkToolLuksTest, VolumeMadeHereIsReadByCryptsetup)
{
    Result r = sh(dir_, "$T --object secret,id=s0,file=pw create luks v.img 16M "
                        "-o key-secret=s0,iter-time=50");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(dir_, "cryptsetup luksDump v.img");
    ASSERT_EQ(r.status, 0) << r.out;
    // These are fragments of the luksDump text with its exact spacing and tabs. On a mismatch the
    // whole dump is printed.
    for (const char *line :
         {"Version:       \t1", "Cipher name:   \taes", "Cipher mode:   \txts-plain64",
          "Hash spec:     \tsha256", "Payload offset:\t4040", "Key Slot 0: ENABLED",
          "Key Slot 1: DISABLED"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Only tries the passphrase against the key slots and sets up no device mapping.
    r = sh(dir_, "cryptsetup open --test-passphrase --key-file pw v.img");
    EXPECT_EQ(r.status, 0) << r.out;

    r = sh(dir_, "head -c 4096 /dev/urandom >d && $T --object secret,id=s0,file=pw "
                 "write v.img 0 -o key-secret=s0 <d && od -An -v -tx1 d | tr -d ' \\n'");
    ASSERT_EQ(r.status, 0) << r.out;
    // r.out is the hex of the plain input, so this compares blk-tool's encryption with an
    // independent decryption, which a round trip through the tool alone could not do.
    EXPECT_EQ(python_decrypt("xts"), r.out);
}

TEST_F(BlkToolLuksTest, CryptsetupVolumesOpenHere)
{
    // Each row has the cipher, the key size in bits, the hash and the mode name for
    // python_decrypt(). XTS splits its key in two halves, so 512 bits there and 256 bits with CBC
    // both mean AES-256.
    const char *specs[][4] = {
        {"aes-xts-plain64", "512", "sha256", "xts"},
        {"aes-cbc-essiv:sha256", "256", "sha1", "cbc"},
    };
    for (auto &s : specs) {
        Result r = sh(dir_, std::string("rm -f v.img && truncate -s 8M v.img && "
                                        "cryptsetup luksFormat -q --type luks1 --cipher ") +
                                s[0] + " --key-size " + s[1] + " --hash " + s[2] +
                                " --iter-time 10 --key-file pw v.img");
        ASSERT_EQ(r.status, 0) << r.out;
        // The write names the format, while the read leaves it out and so also tests that the
        // volume is recognised.
        r = sh(dir_, "head -c 4096 /dev/urandom >d && $T --object secret,id=s0,file=pw "
                     "-f luks write v.img 0 -o key-secret=s0 <d && "
                     "$T --object secret,id=s0,file=pw read v.img 0 4096 -o key-secret=s0 | "
                     "cmp - d && od -An -v -tx1 d | tr -d ' \\n'");
        ASSERT_EQ(r.status, 0) << r.out;
        // The round trip above would pass even if reading and writing shared a mistake; the
        // decryption outside the tool would not.
        EXPECT_EQ(python_decrypt(s[3]), r.out) << s[0];
    }
}

TEST_F(BlkToolLuksTest, EncryptedZcow2ImagesCarryAHeaderCryptsetupReads)
{
    const std::string key = "--object secret,id=s0,file=pw ";
    // Offset 3584 is sector 7, away from a cluster boundary. The data ends at 203584, in cluster 3
    // and 320 bytes into a sector, so partly written clusters and a partly written sector are
    // covered.
    Result r = sh(dir_, "$T " + key +
                            "create zcow2 e.zcow2 16M "
                            "-o encrypt.format=luks,encrypt.key-secret=s0,encrypt.iter-time=10 && "
                            "head -c 200000 /dev/urandom >d && $T " +
                            key + "write e.zcow2 3584 -o encrypt.key-secret=s0 <d && $T " + key +
                            "read e.zcow2 3584 200000 -o encrypt.key-secret=s0 | cmp - d && "
                            "echo same");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "same\n");
    // What was written leaves the image consistent.
    r = sh(dir_, "$T " + key + "check e.zcow2 -o encrypt.key-secret=s0 | head -3");
    EXPECT_EQ(r.out, "corruptions: 0\nleaks: 0\ncheck-errors: 0\n");
    // The check runs a second time because the status of the pipeline above was that of head.
    r = sh(dir_, "$T " + key + "check e.zcow2 -o encrypt.key-secret=s0 >/dev/null");
    EXPECT_EQ(r.status, 0);
    // The header sits in the clusters after the L1 table.
    r = sh(dir_, "dd if=e.zcow2 of=h.img bs=64k skip=4 count=32 2>/dev/null && "
                 "cryptsetup luksDump h.img");
    // Skipping four 64 KiB blocks starts at cluster 4. The 32 blocks copied are 2 MiB, enough for
    // the header and key slots, which end before 4040 * 512 = 2068480.
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *line : {"Version:       \t1", "Cipher mode:   \txts-plain64",
                             "Payload offset:\t4040", "Key Slot 0: ENABLED"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // The passphrase given to blk-tool as a secret must open the key slot in the extracted header
    // as well.
    r = sh(dir_, "cryptsetup open --test-passphrase --key-file pw h.img");
    EXPECT_EQ(r.status, 0) << r.out;

    r = sh(dir_, "$T read e.zcow2 0 512");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Parameter 'encrypt.key-secret' is required for cipher\n");
    // The secret has the id the option asks for but other contents, so the failure comes from the
    // key slots and not from a missing secret.
    r = sh(dir_, "$T --object secret,id=s0,data=wrong read e.zcow2 0 512 -o encrypt.key-secret=s0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid password, cannot unlock any keyslot\n");
    // The legacy method is refused before any header is written.
    for (const char *o : {"encrypt.format=aes,encrypt.key-secret=s0", "encryption=on"}) {
        r = sh(dir_, "$T " + key + "create zcow2 a.zcow2 16M -o " + o);
        EXPECT_EQ(r.status, 1) << o;
        EXPECT_EQ(r.out, "Use of AES-CBC encrypted zcow2 images is no longer supported in "
                         "system emulators\n")
            << o;
        // test -s fails for a missing file as well as for an empty one, so either counts as no
        // header written.
        r = sh(dir_, "test -s a.zcow2 || echo empty");
        EXPECT_EQ(r.out, "empty\n") << o;
    }
}

TEST_F(BlkToolLuksTest, ObjectErrorsExitOne)
{
    // x.img does not exist, yet the error is about the object: objects are created before the
    // image is opened.
    Result r = sh(dir_, "$T --object secret,id=s0 info x.img");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Either 'file' or 'data' must be provided\n");
    r = sh(dir_, "$T --object nosuchtype,id=s0 info x.img");
    EXPECT_EQ(r.status, 1);
}

} // namespace
