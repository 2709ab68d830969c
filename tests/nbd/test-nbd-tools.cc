// The NBD server through blk-tool serve, with Debian's NBD clients (nbdinfo,
// nbdcopy, nbdsh, fio's nbd engine) as outside oracles, and a raw-socket
// script for what those clients never send.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Result {
    int status;
    std::string out;
};

// Shell helpers: serve ARGS starts blk-tool serve in the background and
// sets $P to its port (waiting at most 30 s for the "port" line; the last
// server's line is removed first, as the new one may not have opened the
// file yet); stop ends it with SIGTERM and fails unless it exits 0.  A
// server that no stop ended (a command before it failed) is killed and
// reaped when the commands end.  Debian's python3 comes first, for nbdsh's
// module.
const char *const helpers =
    "export PATH=/usr/bin:$PATH; "
    "serve() { rm -f port.out; \"$T\" serve \"$@\" >port.out 2>serve.err & SPID=$!; "
    "  trap '[ -z \"$SPID\" ] || { kill -KILL $SPID; wait $SPID; } 2>/dev/null' EXIT; "
    "  for i in $(seq 300); do grep -qs '^port ' port.out && break; sleep 0.1; done; "
    "  P=$(sed -n 's/^port //p' port.out); [ -n \"$P\" ] || { cat serve.err; return 1; }; }; "
    "stop() { kill -TERM $SPID; wait $SPID; set -- $?; SPID=; return $1; }; ";

Result sh(const std::string &dir, const std::string &cmd)
{
    std::string line = "cd " + dir + " && T=" BLK_TOOL " && " + helpers + "(" + cmd + ") 2>&1";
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

class NbdToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-nbd-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

TEST_F(NbdToolsTest, NbdinfoDescribesARawExport)
{
    Result r = sh(dir_, "truncate -s 1M raw.img && serve -f raw raw.img && "
                        "timeout 60 nbdinfo nbd://127.0.0.1:$P; stop");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *line :
         {"export-size: 1048576", "is_read_only: true", "can_flush: true", "can_df: true",
          "block_size_minimum: 512", "block_size_preferred: 4096", "block_size_maximum: 33554432",
          "base:allocation", "using structured packets"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

TEST_F(NbdToolsTest, ListShowsTheExportsInOrder)
{
    Result r = sh(dir_, "truncate -s 1M raw.img && serve --name disk0 -f raw raw.img && "
                        "timeout 60 nbdinfo --list nbd://127.0.0.1:$P; stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("export=\"disk0\""), std::string::npos) << r.out;
}

TEST_F(NbdToolsTest, MapShowsDataHoleAndZeroRanges)
{
    // 64 KiB of data, then zeroes written without a hole over the next
    // 128 KiB (zcow2 keeps the cluster that reads as zeroes anyway
    // unallocated and marks the next one zero), the rest never written.
    Result r = sh(dir_, "\"$T\" create zcow2 z.zcow2 1M && head -c 65536 /dev/urandom >d && "
                        "\"$T\" -f zcow2 write z.zcow2 0 <d && serve -w -f zcow2 z.zcow2 && "
                        "timeout 60 nbdsh -u nbd://127.0.0.1:$P "
                        "-c 'h.zero(65536, 131072, nbd.CMD_FLAG_NO_HOLE)' && stop && "
                        "serve -f zcow2 z.zcow2 && timeout 60 nbdinfo --map nbd://127.0.0.1:$P; "
                        "stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "         0       65536    0  data\n"
                     "     65536       65536    3  hole,zero\n"
                     "    131072       65536    2  zero\n"
                     "    196608      851968    3  hole,zero\n");
}

TEST_F(NbdToolsTest, NbdcopyIntoAWritableExportAndBackOut)
{
    Result r = sh(dir_, "\"$T\" create zcow2 z.zcow2 8M && head -c 3M /dev/urandom >in.raw && "
                        "truncate -s 8M in.raw && serve -w -f zcow2 z.zcow2 && "
                        "timeout 120 nbdcopy in.raw nbd://127.0.0.1:$P && "
                        "timeout 120 nbdcopy nbd://127.0.0.1:$P out.raw && stop && "
                        "cmp in.raw out.raw && echo same");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("same"), std::string::npos) << r.out;
}

TEST_F(NbdToolsTest, ReadPastTheEndIsEinvalFromTheServer)
{
    Result r = sh(dir_, "truncate -s 1M raw.img && serve -f raw raw.img && "
                        "timeout 60 nbdsh -c '\n"
                        "h.set_strict_mode(0)\n"
                        "h.connect_uri(\"nbd://127.0.0.1:'$P'\")\n"
                        "try:\n"
                        "    h.pread(512, h.get_size())\n"
                        "    print(\"no error\")\n"
                        "except nbd.Error as e:\n"
                        "    print(\"errno\", e.errno)\n"
                        "'; stop");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("errno EINVAL"), std::string::npos) << r.out;
}

TEST_F(NbdToolsTest, FioVerifiesSixteenRequestsInFlight)
{
    Result r = sh(dir_, "\"$T\" create zcow2 z.zcow2 64M && serve -w -f zcow2 z.zcow2 && "
                        "timeout 300 fio --name=nbd --ioengine=nbd --uri=nbd://127.0.0.1:$P "
                        "--rw=randwrite --bsrange=4k-128k --iodepth=16 --size=32M "
                        "--verify=crc32c --do_verify=1 --output-format=terse >fio.out && "
                        "stop && echo fio ok");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("fio ok"), std::string::npos) << r.out;
}

// A failed command between serve and stop leaves no server running.
TEST_F(NbdToolsTest, AServerThatNoStopEndedEndsWithTheCommands)
{
    Result r =
        sh(dir_, "truncate -s 1M raw.img && serve -f raw raw.img && echo $SPID && false && stop");
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string pid = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(pid.empty()) << r.out;
    EXPECT_NE(access(("/proc/" + pid).c_str(), F_OK), 0) << "server " << pid << " still runs";
}

TEST_F(NbdToolsTest, ServeFailsBeforeThePortLine)
{
    Result r = sh(dir_, "\"$T\" serve -f raw missing.img");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("port"), std::string::npos) << r.out;
}

// One row per raw-socket case of nbd-raw.py.
class NbdRawTest : public NbdToolsTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(NbdRawTest, Case)
{
    Result r = sh(dir_, std::string("/usr/bin/python3 " NBD_RAW_SCRIPT " \"$T\" . ") + GetParam());
    EXPECT_EQ(r.status, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, NbdRawTest,
                         ::testing::Values("flags", "client_flags", "list_length", "go_unknown",
                                           "name_length", "info_block_size", "meta_before_sr",
                                           "option_too_long", "write_read_only", "too_long",
                                           "df_without_sr", "bad_type", "block_status_zero",
                                           "starttls", "reads", "abort", "export_name",
                                           "sparse_read"));

} // namespace
