// The disk exerciser: its reports, messages and help texts against a raw
// file through blk-tool io, and in-process against the recording test
// driver for failed requests and the crash command.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <algorithm>
#include <csignal>

#include <regex>
#include <string>

#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/zyva-io.h"
#include "monitor/hmp.h"

namespace {

// status is the shell's exit code, or -1 when it did not exit normally.
struct Result {
    int status;
    std::string out;
};

// Runs a shell command line in dir with blk-tool as $T; stdout, then (with
// err) standard error appended.
Result sh(const std::string &dir, const std::string &cmd, bool err = true)
{
    // The parentheses make the redirection cover the whole of cmd, including each stage of a
    // pipeline or an && list. BLK_TOOL is a string literal joined in by the preprocessor.
    std::string line =
        "cd " + dir + " && T=" BLK_TOOL " && (" + cmd + ")" + (err ? " 2>&1" : " 2>/dev/null");
    Result r = {0, ""};
    FILE *p = popen(line.c_str(), "r");
    char buf[512];
    // Lines longer than the buffer arrive in pieces and are joined again by the append.
    while (fgets(buf, sizeof(buf), p)) {
        r.out += buf;
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Each test gets its own temporary directory with a sparse 1 MiB a.img that reads as zeroes, so
// tests cannot see each other's writes.
class ZyvaIoToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array: mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zyva-io-XXXXXX";
        dir_ = mkdtemp(tmpl);
        sh(dir_, "truncate -s 1M a.img");
    }
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }
    // blk-tool io on a.img with the given quoted lines.
    Result io(const std::string &lines, bool err = true)
    {
        // Each single-quoted word in lines reaches blk-tool as one argument and is run as one
        // command, in order, within the same process.
        return sh(dir_, "$T -f raw io a.img " + lines, err);
    }
    std::string dir_;
};

// The second report line's timing varies; only its start is fixed.
std::string first_lines(const std::string &s, int n)
{
    // pos ends just past the n-th newline: "a\nb\n" with n = 1 gives "a\n". With fewer lines it
    // becomes npos, and substr then returns the whole string.
    size_t pos = 0;
    for (int i = 0; i < n && pos != std::string::npos; i++) {
        pos = s.find('\n', pos);
        if (pos != std::string::npos) {
            pos++;
        }
    }
    return s.substr(0, pos);
}

// Twenty bytes are dumped as one full row of 16 and a short row of 4, whose text column follows
// directly without padding.
TEST_F(ZyvaIoToolTest, ReadReportsAndDumpsWhatWasWritten)
{
    Result r = io("'write -q -P 0x41 0 4k' 'read -v 0 20' 'read -P 0x41 0 512'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(first_lines(r.out, 3),
              "00000000:  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
              "00000010:  41 41 41 41  AAAA\n"
              "read 20/20 bytes at offset 0\n");
    // The leading newline ties the match to the start of a line; the timing that follows is left
    // open.
    EXPECT_NE(r.out.find("\n20 bytes, 1 ops; "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read 512/512 bytes at offset 0\n512 bytes, 1 ops; 0."), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Pattern verification failed"), std::string::npos);
    // What the exerciser wrote is what the file holds.
    EXPECT_EQ(sh(dir_, "head -c 4096 a.img | tr -d A | wc -c").out, "0\n");
}

TEST_F(ZyvaIoToolTest, MachineReadableReport)
{
    // The elapsed time depends on the machine's load: only its form is fixed.
    Result r = io("'read -C 0 512'");
    // Accepts for example "512,1,0:00:00.01," and requires the comma after the time, so another
    // field has to follow.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^512,1,[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{2},")))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST_F(ZyvaIoToolTest, MessagesOfTheCommands)
{
    // Expected standard output of one command on the zero-filled image. The limit 2147483136 is
    // 2^31 - 512, the largest multiple of 512 that fits an int. The two readv lines reach it
    // differently: 2147483136 and 1 are each acceptable but their sum is not, while 2147483137 is
    // refused as a single argument.
    struct Case {
        const char *line;
        const char *out;
    } cases[] = {
        {"read -q -P 0xab 0 512", "Pattern verification failed at offset 0, 512 bytes\n"},
        {"read -q -P 0 -s 100 -l 10 0 512", ""},
        {"read -q -P 0xab -s 100 -l 10 0 512",
         "Pattern verification failed at offset 100, 10 bytes\n"},
        {"read -s 1 0 512", "read [-abCqv] [-P pattern [-s off] [-l len]] off len -- reads a "
                            "number of bytes at a specified offset\n"},
        {"read -P 1 -l 600 0 512", "pattern verification range exceeds end of read data\n"},
        {"read 0 3G", "length cannot exceed 2147483136, given 3G\n"},
        {"write 0 3G", "length cannot exceed 2147483136, given 3G\n"},
        {"discard 0 2G", "length cannot exceed 2147483136, given 2G\n"},
        {"read 0 1x", "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- "
                      "1x\n"},
        {"read -P 256 0 1", "256 is not a valid pattern byte\n"},
        {"write -b 1 512", "1 is not a sector-aligned value for 'offset'\n"},
        {"read -b 0 100", "100 is not a sector-aligned value for 'count'\n"},
        {"write -b -z 0 512", "-b and -z cannot be specified at the same time\n"},
        {"write -f -c 0 512", "-f and -b or -c cannot be specified at the same time\n"},
        {"write -z -P 1 0 1", "-z and -P cannot be specified at the same time\n"},
        {"write -u 0 1", "-u requires -z to be specified\n"},
        {"aio_write -z -P 1 0 1", "-z and -P cannot be specified at the same time\n"},
        {"aio_write -z 0 1k 1k", "-z supports only a single length parameter\n"},
        {"aio_read -i 0 1", "injecting invalid read request\n"},
        {"readv 0 2147483136 1", "The total number of bytes exceed the maximum size 2147483136\n"},
        {"readv 0 2147483137", "Argument '2147483137' exceeds maximum size 2147483136\n"},
        {"length", "1 MiB\n"},
        {"alloc 0", "512/512 bytes allocated at offset 0 bytes\n"},
        {"sigraise 24", "signal argument '24' is too large to be a valid signal\n"},
        {"sleep -1", "-1 is not a valid number\n"},
        {"sleep 5", ""},
        {"break ev tag", "Could not set breakpoint: Operation not supported\n"},
        {"remove_break tag", "Could not remove breakpoint tag: Operation not supported\n"},
        {"resume tag", "Could not resume request: Operation not supported\n"},
        {"wait_break tag", "Operation not supported\n"},
        {"help nosuch", "command nosuch not found\n"},
        {"info", "format name: raw\n"},
        // Several blanks are one separator; a tab belongs to its word.
        {"length   ", "1 MiB\n"},
    };
    for (const Case &c : cases) {
        // Every case starts a new blk-tool process, so options and state do not carry over.
        // Standard error is dropped, which makes this a check of the stream as well as the text. A
        // line must not contain a single quote, as that would end the shell word.
        EXPECT_EQ(io(std::string("'") + c.line + "'", false).out, c.out) << c.line;
    }
}

TEST_F(ZyvaIoToolTest, ArgumentCountsAndUnknownWordsOnStandardError)
{
    // Five faulty commands give five messages, so an error does not stop the ones after it. The
    // tab is a real character inside the quotes; since it does not separate words, the command
    // looked up is "r", tab, "0".
    Result r = io("'read' 'alloc 0 1 2' 'truncate' 'nosuch' 'r\t0 1'");
    EXPECT_EQ(r.out, "bad argument count 0 to read, expected at least 2 arguments\n"
                     "bad argument count 3 to alloc, expected between 1 and 2 arguments\n"
                     "bad argument count 0 to truncate, expected 1 arguments\n"
                     "command \"nosuch\" not found\n"
                     "command \"r\t0\" not found\n");
    // The same kind of errors with standard error discarded leave nothing, which shows that they
    // are not printed on standard output.
    EXPECT_EQ(io("'read' 'nosuch'", false).out, "");
}

TEST_F(ZyvaIoToolTest, VectoredAndAsynchronousRequests)
{
    // Each aio_flush waits for the request before it; without the first one the aio_read could run
    // before the pattern 9 is on disk. The closing read covers the 2 KiB that held 9, so it passes
    // only if the zero write replaced them.
    Result r = io("'writev -P 7 0 1k 1k' 'readv -P 7 0 1k 1k' 'aio_write -q -P 9 4k 1k 1k' "
                  "'aio_flush' 'aio_read -P 9 4k 2k' 'aio_flush' 'aio_write -z 4k 64k' "
                  "'aio_flush' 'read -q -P 0 4k 64k'");
    // One missing message stands for all the pattern checks in the sequence, synchronous and
    // asynchronous.
    EXPECT_EQ(r.out.find("Pattern verification failed"), std::string::npos) << r.out;
    // Two buffers of 1 KiB are reported as a single operation of 2 KiB.
    EXPECT_NE(r.out.find("wrote 2048/2048 bytes at offset 0\n2 KiB, 1 ops; "), std::string::npos);
    EXPECT_NE(r.out.find("read 2048/2048 bytes at offset 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("read 2048/2048 bytes at offset 4096\n"), std::string::npos);
    EXPECT_NE(r.out.find("wrote 65536/65536 bytes at offset 4096\n64 KiB, 1 ops; "),
              std::string::npos)
        << r.out;
}

TEST_F(ZyvaIoToolTest, SizesMapAndAllocOfSmallImages)
{
    // The host file's length counts in whole sectors: the 256-byte image is
    // 512 bytes long, and a count past that end is shortened.
    sh(dir_, "truncate -s 256 b.img && truncate -s 1G c.img && truncate -s 1536 d.img");
    EXPECT_EQ(sh(dir_, "$T -f raw io b.img 'alloc 0' 'alloc 0 1k'").out,
              "512/512 bytes allocated at offset 0 bytes\n"
              "512/512 bytes allocated at offset 0 bytes\n");
    // A whole number of units is printed without decimals, while 1536 bytes below become "1.500
    // KiB".
    EXPECT_EQ(sh(dir_, "$T -f raw io c.img length").out, "1 GiB\n");
    EXPECT_EQ(sh(dir_, "$T -f raw io d.img length").out, "1.500 KiB\n");
    // A zcow2 image with its first 64 KiB written.
    sh(dir_, "$T create zcow2 e.img 1M");
    // Of the 1 MiB image one 64 KiB cluster is written, which leaves 1048576 - 65536 = 983040
    // bytes, the 960 KiB (0xf0000) in the map. Over the first 128 KiB just half counts as
    // allocated.
    Result r = sh(dir_, "$T io e.img 'write -q 0 64k' map 'alloc 0 128k'");
    // The first 57 characters end right after "vm state offset: ", so the value itself is not
    // compared.
    EXPECT_EQ(sh(dir_, "$T io e.img info").out.substr(0, 57),
              "format name: zcow2\ncluster size: 64 KiB\nvm state offset: ");
    EXPECT_EQ(r.out, "64 KiB (0x10000) bytes     allocated at offset 0 bytes (0x0)\n"
                     "960 KiB (0xf0000) bytes not allocated at offset 64 KiB (0x10000)\n"
                     "65536/131072 bytes allocated at offset 0 bytes\n");
}

TEST_F(ZyvaIoToolTest, DiscardAndTruncate)
{
    // length runs in the same process as truncate and must report the new size, not the 1 MiB the
    // image was opened with.
    Result r = io("'discard 0 64k' 'truncate 64k' 'length'");
    EXPECT_EQ(first_lines(r.out, 1), "discard 65536/65536 bytes at offset 0\n") << r.out;
    EXPECT_NE(r.out.find("\n64 KiB\n"), std::string::npos) << r.out;
}

TEST_F(ZyvaIoToolTest, HelpListsTheCommandsSorted)
{
    Result r = io("help");
    // The 25 newlines include the blank line and the closing hint, which leaves 23 for the command
    // list. Adding or removing a command changes this number.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 25) << r.out;
    EXPECT_EQ(first_lines(r.out, 2), "abort -- simulate a program crash using abort(3)\n"
                                     "aio_flush -- completes all outstanding aio requests\n");
    EXPECT_NE(r.out.find("\nmap  -- prints the allocated areas of a file\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nsleep -- waits for the given value in milliseconds\n"),
              std::string::npos);
    // The hint with its two leading newlines and the final one is 44 characters long.
    EXPECT_EQ(r.out.substr(r.out.size() - 44), "\n\nUse 'help commandname' for extended help.\n");

    // Help can be asked for by a short name, and the usage line then starts with "r" as typed, not
    // with "read".
    r = io("'help r' 'help sigraise'");
    EXPECT_EQ(first_lines(r.out, 3), "r [-abCqv] [-P pattern [-s off] [-l len]] off len -- reads "
                                     "a number of bytes at a specified offset\n"
                                     "\n"
                                     " reads a range of bytes from the given offset\n");
    EXPECT_NE(r.out.find(" 'sigraise 15' - raises SIGTERM\n"), std::string::npos);
}

TEST_F(ZyvaIoToolTest, ReopenChangesDriverOptions)
{
    sh(dir_, "$T create zcow2 e.img 1M");
    // The first two reopens succeed silently, so the whole output is the message for the unknown
    // option.
    EXPECT_EQ(sh(dir_, "$T io e.img 'reopen -o lazy-refcounts=on' 'reopen -c none' "
                       "'reopen -o nosuch=1'")
                  .out,
              "Cannot change the option 'nosuch'\n");
}

TEST_F(ZyvaIoToolTest, ReopenReadOnlyRefusesWrites)
{
    // The first write is refused while the image is read-only; the second must succeed after
    // reopen -w. The remaining commands are rejected for conflicting flags, an unknown cache mode
    // and a stray argument, the last of which prints the usage line.
    Result r = io("'reopen -r' 'write -q 0 1' 'reopen -w' 'write -q 0 1' 'reopen -r -w' "
                  "'reopen -c nosuch' 'reopen x'");
    EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Only one -r/-w option may be given"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Invalid cache option: nosuch"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reopen [(-r|-w)] [-c cache] [-o options] -- reopens"), std::string::npos);
    // Holds for both writes: the refused one is stopped with the read-only message and not
    // reported as a failed request, and the later one goes through.
    EXPECT_EQ(r.out.find("write failed"), std::string::npos) << r.out;
}

// In-process, on the recording driver.
class ZyvaIoTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        bs_ = recording_open();
        // Only consistent reads are requested here, so a write command has to obtain the write
        // permission itself; FailedRequestsAreReported depends on this.
        blk_ = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk_, bs_, &error_abort), 0);
        // The backend keeps its own reference after the insert, so bs_ remains usable as a
        // borrowed pointer until TearDown drops blk_.
        bdrv_unref(bs_);
        // Held through the whole test body and released first thing in TearDown.
        zyva_mutex_lock_iothread();
    }
    void TearDown() override
    {
        zyva_mutex_unlock_iothread();
        blk_unref(blk_);
    }
    std::string run(const char *line)
    {
        // Captures standard output alone; tests that expect messages on standard error capture
        // that themselves.
        testing::internal::CaptureStdout();
        zyva_io_command(blk_, line);
        // Buffered text has to reach the descriptor before the capture ends, or it would be
        // missing from the result.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    BlockNode *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(ZyvaIoTest, FailedFlushIsReported)
{
    EXPECT_EQ(run("write -q 0 512"), "");
    EXPECT_EQ(run("flush"), "");
    // Writes again after the clean flush, so that the failing flush has new data behind it.
    EXPECT_EQ(run("write -q 0 512"), "");
    recording_state(bs_)->inject[REC_FLUSH_DISK] = -EIO;
    recording_state(bs_)->inject[REC_FLUSH_OS] = -EIO;
    // The short name runs the same command, but the message names it "flush".
    EXPECT_EQ(run("f"), "flush failed: Input/output error\n");
}

TEST_F(ZyvaIoTest, FailedRequestsAreReported)
{
    // An injected error stays in force over several commands: the read error set here also fails
    // the readv and the aio_read further down.
    recording_state(bs_)->inject[REC_READ] = -EIO;
    recording_state(bs_)->inject[REC_WRITE] = -ENOSPC;
    EXPECT_EQ(run("read 0 512"), "read failed: Input/output error\n");
    EXPECT_EQ(run("readv 0 512"), "readv failed: Input/output error\n");
    // The write permission is taken for the command and kept.
    EXPECT_EQ(run("write 0 512"), "write failed: No space left on device\n");
    // The backend started with the consistent-read permission alone, so a write bit found now was
    // added by the failed write and not given back.
    uint64_t perm, shared;
    blk_get_perm(blk_, &perm, &shared);
    EXPECT_TRUE(perm & BLK_PERM_WRITE);
    EXPECT_EQ(run("writev 0 512"), "writev failed: No space left on device\n");
    // Asynchronous failures print from their completion, run by aio_flush.
    EXPECT_EQ(run("aio_write 0 512"), "");
    EXPECT_EQ(run("aio_flush"), "aio_write failed: No space left on device\n");
    EXPECT_EQ(run("aio_read 0 512"), "");
    // The failed aio_read is reported under the name "readv", whereas aio_write uses its own name.
    EXPECT_EQ(run("aio_flush"), "readv failed: Input/output error\n");
}

TEST_F(ZyvaIoTest, WithoutAFileOnlySomeCommandsRun)
{
    testing::internal::CaptureStderr();
    // A line of blanks is accepted quietly: it returns false and adds nothing to the captured
    // error output.
    EXPECT_FALSE(zyva_io_command(nullptr, "   "));
    zyva_io_command(nullptr, "length");
    zyva_io_command(nullptr, "sleep 1");
    // One message for three commands: length needs an open file, while the blank line and sleep do
    // not.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no file open, try 'help open'\n");
    testing::internal::CaptureStdout();
    zyva_io_command(nullptr, "help length");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "length -- gets the length of the current file\n");
}

TEST_F(ZyvaIoTest, AbortEndsTheProgram)
{
    // In this style the child runs the test program afresh instead of continuing from a fork,
    // which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any error output; what counts is that the child dies. The sigraise
    // check below also requires the signal to be SIGTERM.
    EXPECT_DEATH(zyva_io_command(nullptr, "abort"), "");
    EXPECT_EXIT(zyva_io_command(nullptr, "sigraise 15"), testing::KilledBySignal(SIGTERM), "");
}

TEST_F(ZyvaIoTest, AsynchronousRequestsAreAccounted)
{
    BlockAcctStats *stats = blk_get_stats(blk_);
    // The -i flag counts an invalid operation without sending a request. Together with the
    // malformed length below that makes two invalid reads, against one invalid write.
    EXPECT_EQ(run("aio_read -i 0 512"), "injecting invalid read request\n");
    EXPECT_EQ(run("aio_write -i 0 512"), "injecting invalid write request\n");
    // A vector that cannot be built counts as invalid too.
    EXPECT_EQ(run("aio_read 0 1x"),
              "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- 1x\n");
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_READ], 2u);
    EXPECT_EQ(stats->invalid_ops[BLOCK_ACCT_WRITE], 1u);
    // Taken as a baseline, so the checks below measure the zero write alone.
    uint64_t ops = stats->nr_ops[BLOCK_ACCT_WRITE];
    uint64_t bytes = stats->nr_bytes[BLOCK_ACCT_WRITE];
    run("aio_write -q -z 0 64k");
    // The request is accounted when it completes, so the counters are read after the flush.
    run("aio_flush");
    EXPECT_EQ(stats->nr_ops[BLOCK_ACCT_WRITE] - ops, 1u);
    // A zero write carries no buffer but still counts with its full length, 64 KiB.
    EXPECT_EQ(stats->nr_bytes[BLOCK_ACCT_WRITE] - bytes, 65536u);
}

// A backend without a medium, as an empty removable drive has.
TEST_F(ZyvaIoTest, WithoutAMediumCommandsReportIt)
{
    // No node is ever inserted here. The fixture's run() works on blk_, so the loop below repeats
    // its capture steps for this backend.
    BlockBackend *empty = blk_new(0, BLK_PERM_ALL);
    struct Case {
        const char *line;
        const char *out;
    } cases[] = {
        {"info", "info failed: No medium found\n"},
        {"alloc 0", "alloc failed: No medium found\n"},
        {"reopen -r", "reopen failed: No medium found\n"},
        {"length", "getlength: No medium found\n"},
        {"read 0 512", "read failed: No medium found\n"},
        {"break ev tag", "Could not set breakpoint: No medium found\n"},
        {"wait_break tag", "Operation not supported\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        zyva_io_command(empty, c.line);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.line;
    }
    blk_unref(empty);
}

// The monitor's row takes a backend's name or a node's.
TEST_F(ZyvaIoTest, MonitorRowReachesBackendsAndNodes)
{
    // Going through the command table checks that the row exists and has a handler, not just that
    // the handler works.
    const HmpCommand *row = hmp_find_command("zyva-io");
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->cmd, nullptr);
    ASSERT_TRUE(monitor_add_blk(blk_, "io0", &error_abort));
    // This node is attached to no backend, so the monitor command can reach it by its node name
    // alone.
    BlockNode *node = recording_open("io-node");
    // Collects standard output followed by standard error, so callers need not know which stream a
    // message uses. Both captures must be ended before the next call, as gtest allows one per
    // stream at a time.
    auto hmp = [&](const char *device, const char *line) {
        ZDict *args = zdict_new();
        zdict_put_str(args, "device", device);
        zdict_put_str(args, "command", line);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        row->cmd(nullptr, args);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        out += testing::internal::GetCapturedStderr();
        // The test owns the dictionary and releases it after the handler returns.
        zobject_unref(args);
        return out;
    };
    EXPECT_EQ(hmp("io0", "length"), "1 MiB\n");
    EXPECT_EQ(hmp("io-node", "write -q -P 0x5a 0 512"), "");
    EXPECT_EQ(hmp("io-node", "read -q -P 0x5a 0 512"), "");
    // Looks into the driver's own memory: the read above could also succeed if both commands went
    // to the same wrong place.
    EXPECT_EQ(recording_state(node)->data[0], 0x5a);
    EXPECT_NE(hmp("nosuch", "length").find("Device 'nosuch' not found"), std::string::npos);
    // Undoes monitor_add_blk() before TearDown drops the backend, so the name "io0" does not
    // outlive this test.
    monitor_remove_blk(blk_);
    bdrv_unref(node);
}

} // namespace
