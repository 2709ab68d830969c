// The test helper blk-tool as outside tools use it: images created, written
// from standard input, read back and compared with cmp, described, and
// mapped through a backing chain.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

struct Result {
    int status;
    std::string out;
};

// Runs a shell command line with blk-tool as $T in dir, standard error
// into the output.
Result sh(const std::string &dir, const std::string &cmd)
{
    std::string line = "cd " + dir + " && T=" BLK_TOOL " && (" + cmd + ") 2>&1";
    Result r = {0, ""};
    FILE *p = popen(line.c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) {
        r.out += buf;
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class BlkToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-blk-tool-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(BlkToolTest, WhatIsWrittenReadsBackThroughAJsonName)
{
    Result r = sh(dir_, "$T create raw a.img 64M && head -c 1M /dev/urandom >d && "
                        "$T -f raw write a.img 4096 <d && "
                        "$T read 'json:{\"driver\":\"raw\",\"file\":{\"driver\":\"file\","
                        "\"filename\":\"a.img\"}}' 4096 1M | cmp - d && echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "same\n");
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/a.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);

    r = sh(dir_, "$T info -f raw a.img");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "format: raw\nvirtual-size: 67108864\n");
    r = sh(dir_, "$T map -f raw a.img");
    EXPECT_EQ(r.out, "0x0 0x4000000 0x35\n");
}

TEST_F(BlkToolTest, AMapWalksTheBackingChain)
{
    Result r = sh(dir_, "$T create raw base.img 64k && head -c 64k /dev/zero | tr '\\0' b >b && "
                        "$T -f raw write base.img 0 <b && "
                        "$T create testcow -o backing_file=base.img,backing_fmt=raw top.cow 64k && "
                        "head -c 4k /dev/zero | tr '\\0' t >t && $T write top.cow 8k <t");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(dir_, "$T map top.cow");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "0x0 0x2000 0x15\n0x2000 0x1000 0x15\n0x3000 0xd000 0x35\n");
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
    r = sh(dir_, "$T create raw huge.img 1P");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Could not create file: File too large\n");
    struct stat st;
    EXPECT_NE(stat((dir_ + "/huge.img").c_str(), &st), 0);
    r = sh(dir_, "$T read 'json:[1]' 0 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Invalid JSON object given\n");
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
    EXPECT_EQ(r.out, "0x0 0x2e0000 0x15\n0x2e0000 0x3d20000 0x22\n");

    r = sh(dir_, "$T create zcow2 small.zcow2 1M && head -c 64k /dev/zero | tr '\\0' b >b && "
                 "$T write small.zcow2 0 <b && "
                 "$T create zcow2 -o backing_file=small.zcow2,backing_fmt=zcow2,cluster_size=4k "
                 "top.zcow2 1M && head -c 4k /dev/zero | tr '\\0' t >t && $T write top.zcow2 8k <t");
    ASSERT_EQ(r.status, 0) << r.out;
    r = sh(dir_, "$T info top.zcow2");
    EXPECT_EQ(r.out, "format: zcow2\nvirtual-size: 1048576\ncluster-size: 4096\n"
                     "backing-file: small.zcow2\n");
    r = sh(dir_, "$T map top.zcow2");
    EXPECT_EQ(r.out, "0x0 0x2000 0x15\n0x2000 0x1000 0x15\n0x3000 0xd000 0x15\n"
                     "0x10000 0xf0000 0x22\n");
    r = sh(dir_, "$T read top.zcow2 8190 4 | od -An -c | tr -d ' \\n'");
    EXPECT_EQ(r.out, "bbtt");
    r = sh(dir_, "$T create zcow2 -o cluster_size=1000 bad.zcow2 1M");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cluster size must be a power of two between 512 and 2048k\n");
}

} // namespace
