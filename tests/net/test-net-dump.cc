// filter-dump: captures that capinfos, tshark, tcpdump and scapy read back
// as the frames sent, snap lengths, stamps on the ztest accelerator's
// virtual clock, creation errors and a record write error on a full
// file system (a 16 KiB tmpfs mounted in a mount namespace of the test's
// own; skipped where that is not permitted).
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command-output.h"
#include "net/filter-fixture.h"
#include "program-run.h"
#include "sysemu/rtc-options.h"

namespace {

using zyva_test::FilterLink;

// An Ethernet frame of size bytes (local experimental type), its payload
// a pattern that differs per seed.
std::string frame(size_t size, int seed)
{
    std::string f(size, '\0');
    const uint8_t head[14] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57, 0x52,
                              0x54, 0x00, 0x12, 0x34, 0x56, 0x88, 0xb5};
    // The minimum keeps a frame shorter than 14 bytes from being overrun; it then holds only the
    // start of the header, and the payload loop does not run.
    std::copy(head, head + std::min(size, sizeof(head)), f.begin());
    for (size_t i = sizeof(head); i < size; i++) {
        // With seed 1 the first payload byte is 14 * 7 + 1 = 99. Seeds that differ modulo 256
        // change every payload byte, so swapped frames cannot compare equal.
        f[i] = char((i * 7 + seed) & 0xff);
    }
    return f;
}

// A record in the file is a 16-byte header of four 32-bit fields followed by caplen bytes of data.
// When the frame was cut, caplen is smaller than len, the size it had when sent.
struct Record {
    int32_t sec;
    int32_t usec;
    uint32_t caplen;
    uint32_t len;
    std::string data;
};

uint32_t le32(const std::string &s, size_t at)
{
    // Each char goes through uint8_t first, because a signed char of 0x80 or more would otherwise
    // set all the higher bits. The caller makes sure that four bytes exist at the offset.
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
           uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

// The records of a capture; its file header must be 24 bytes.
std::vector<Record> records(const std::string &file)
{
    std::string s = zyva_test::read_file(file);
    std::vector<Record> out;
    EXPECT_GE(s.size(), 24u);
    // The loop ends when less than a whole record header is left, so an empty or cut file gives
    // fewer records instead of reading past the end. A 60-byte first record puts the second at 24
    // + 16 + 60 = 100.
    for (size_t at = 24; at + 16 <= s.size();) {
        Record r = {int32_t(le32(s, at)), int32_t(le32(s, at + 4)), le32(s, at + 8),
                    le32(s, at + 12), ""};
        r.data = s.substr(at + 16, r.caplen);
        at += 16 + r.caplen;
        out.push_back(r);
    }
    return out;
}

int64_t stamp_us(const Record &r)
{
    // The product needs 64 bits: in 32 it would overflow after 2147 seconds.
    return int64_t(r.sec) * 1000000 + r.usec;
}

// The output of a shell command, which must exit 0.
std::string sh(const std::string &cmd)
{
    // Starting at -1 makes the check fail if no exit status is stored.
    int status = -1;
    std::string out = command_output(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

class NetDump : public FilterLink {
protected:
    // The text in more is appended as it stands, so it has to begin with a comma.
    std::string dump(const std::string &id, const std::string &file, const std::string &more = "")
    {
        return add("filter-dump", id, "'netdev': 'b0', 'file': '" + file + "'" + more);
    }
    // Sends frames from the NIC and from the back-end in turn, one part
    // as three buffers.
    std::vector<std::string> send_some()
    {
        std::vector<std::string> sent = {frame(60, 1), frame(1514, 2), frame(100, 3)};
        EXPECT_EQ(send(nic(), sent[0]), 60);
        EXPECT_EQ(send(backend(), sent[1]), 1514);
        struct iovec iov[3] = {
            {sent[2].data(), 30}, {sent[2].data() + 30, 30}, {sent[2].data() + 60, 40}};
        // The three pieces of 30, 30 and 40 bytes must end up in one record of 100 bytes, not in
        // three.
        EXPECT_EQ(net_sendv_packet(nic(), iov, 3), 100);
        return sent;
    }
    zyva_test::TempDir dir{"dump"};
};

TEST_F(NetDump, OutsideToolsReadTheFramesSent)
{
    const std::string file = dir.dir() + "/a.pcap";
    ASSERT_EQ(dump("d", file), "");
    std::vector<std::string> sent = send_some();
    // The frames went on unchanged.
    EXPECT_EQ(backend_end.got, (std::vector<std::string>{sent[0], sent[2]}));
    EXPECT_EQ(nic_end.got, (std::vector<std::string>{sent[1]}));
    // The filter is deleted before the tools read the file, so the capture is finished by then.
    ASSERT_EQ(del("d"), "");

    std::string info = sh("capinfos -E -l -c '" + file + "'");
    EXPECT_NE(info.find("Ethernet"), std::string::npos) << info;
    // No maxlen was given, so this is the default snap length.
    EXPECT_NE(info.find("65536"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of packets:   3"), std::string::npos) << info;
    // Dropping stderr keeps the tool's warnings out of an output that is compared exactly.
    EXPECT_EQ(sh("tshark -r '" + file + "' -T fields -e frame.len -e frame.cap_len 2>/dev/null"),
              "60\t60\n1514\t1514\n100\t100\n");
    EXPECT_EQ(sh("tcpdump --count -r '" + file + "' 2>/dev/null"), "3 packets\n");

    // The script uses real newlines because Python does not accept a for statement after a
    // semicolon.
    std::string hex = sh(PYTHON3 " -c \"import sys\nfrom scapy.all import rdpcap\n"
                                 "for p in rdpcap(sys.argv[1]): print(bytes(p).hex())\" '" +
                         file + "'");
    std::string want;
    for (const std::string &f : sent) {
        // The unsigned type matters: a negative char shifted right would give a negative index
        // into digits.
        for (unsigned char c : f) {
            static constexpr char digits[] = "0123456789abcdef";
            want += digits[c >> 4];
            want += digits[c & 15];
        }
        want += '\n';
    }
    EXPECT_EQ(hex, want);
}

TEST_F(NetDump, MaxlenCutsEachRecordAndKeepsTheOriginalLength)
{
    const std::string file = dir.dir() + "/cut.pcap";
    ASSERT_EQ(dump("d", file, ", 'maxlen': 64"), "");
    EXPECT_EQ(zyva_test::zmp_get("/objects/d", "maxlen"), "64");
    std::vector<std::string> sent = send_some();
    ASSERT_EQ(del("d"), "");
    // The 60-byte frame is below the limit and stays whole; the other two keep 64 bytes each but
    // still report 1514 and 100.
    EXPECT_EQ(sh("tshark -r '" + file + "' -T fields -e frame.len -e frame.cap_len 2>/dev/null"),
              "60\t60\n1514\t64\n100\t64\n");
    std::string info = sh("capinfos -l '" + file + "'");
    EXPECT_NE(info.find("64 bytes"), std::string::npos) << info;
    std::vector<Record> recs = records(file);
    ASSERT_EQ(recs.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(recs[i].data, sent[i].substr(0, 64)) << i;
        EXPECT_EQ(recs[i].len, sent[i].size()) << i;
    }
}

TEST_F(NetDump, StampsFollowTheVirtualClockOnly)
{
    const std::string file = dir.dir() + "/t.pcap";
    ASSERT_EQ(dump("d", file), "");
    send(nic(), frame(60, 1));
    // The step is in microseconds, so the second record must be exactly 1.5 s after the first.
    step_us(1500000);
    send(nic(), frame(60, 2));
    // No step: however long the host takes, the stamp stays.
    send(backend(), frame(60, 3));
    // Nor while the machine is stopped and host time passes.
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, false);
    // The 20 ms would show up as a difference of about 20000 in the last stamp if host time leaked
    // into it.
    usleep(20000);
    send(backend(), frame(60, 4));
    zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    ASSERT_EQ(del("d"), "");
    std::vector<Record> recs = records(file);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(stamp_us(recs[1]) - stamp_us(recs[0]), 1500000);
    EXPECT_EQ(stamp_us(recs[2]), stamp_us(recs[1]));
    EXPECT_EQ(stamp_us(recs[3]), stamp_us(recs[1]));
}

TEST_F(NetDump, StartTimeIsEpochSecondsWhateverTheZone)
{
    const char *saved_tz = getenv("TZ");
    // The value is copied because setenv and unsetenv may invalidate the pointer getenv returned.
    std::string saved = saved_tz ? saved_tz : "";
    int saved_utc = rtc_utc;
    // POSIX zone strings count westward, so JST-9 is nine hours ahead of UTC and EST5EDT five
    // behind. A start time wrongly taken from local time would be off by hours, far beyond the two
    // seconds allowed.
    const struct {
        int utc;
        const char *tz;
    } cases[] = {{1, "UTC0"}, {1, "JST-9"}, {0, "JST-9"}, {0, "EST5EDT"}};
    for (const auto &c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the new TZ value before the dump is created.
        tzset();
        rtc_utc = c.utc;
        const std::string file = dir.dir() + "/z.pcap";
        ASSERT_EQ(dump("d", file), "");
        int64_t before = time(nullptr);
        send(nic(), frame(60, 1));
        int64_t after = time(nullptr);
        ASSERT_EQ(del("d"), "");
        std::vector<Record> recs = records(file);
        ASSERT_EQ(recs.size(), 1u);
        // A stamp is the start time plus the virtual clock, which counts nanoseconds, so its whole
        // seconds are taken off again.
        int64_t start = recs[0].sec - vclock() / 1000000000;
        // The slack covers the fraction lost in the division and the time between creating the
        // dump and reading the host clock.
        EXPECT_GE(start, before - 2) << c.tz << " utc=" << c.utc;
        EXPECT_LE(start, after + 2) << c.tz << " utc=" << c.utc;
    }
    rtc_utc = saved_utc;
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to an
    // empty string.
    if (saved_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST_F(NetDump, CreationErrorsLeaveNoFilter)
{
    const std::string missing = dir.dir() + "/no/such/dir.pcap";
    // The /dev/full case opens without trouble, but every write to it fails with ENOSPC, so this
    // error comes from writing the file header during creation.
    const struct {
        std::string props;
        std::string error;
    } cases[] = {
        {"'netdev': 'b0'", "dump filter needs 'file' property set!"},
        {"'netdev': 'b0', 'file': 'x.pcap', 'maxlen': 0",
         "Property 'filter-dump.maxlen' doesn't take value '0'"},
        {"'netdev': 'b0', 'file': '" + missing + "'",
         "net dump: can't open " + missing + ": No such file or directory"},
        {"'netdev': 'b0', 'file': '/dev/full'", "net dump write error: No space left on device"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add("filter-dump", "d", c.props), c.error) << c.props;
        EXPECT_FALSE(exists("d")) << c.props;
    }
    // A failed creation must also leave nothing linked to the netdev, where it would still be
    // offered packets.
    EXPECT_EQ(backend()->filters.first, nullptr);
}

TEST_F(NetDump, TwoDumpsWriteTwoFilesAndStatusOffSkipsRecords)
{
    const std::string a = dir.dir() + "/a.pcap", b = dir.dir() + "/b.pcap";
    ASSERT_EQ(dump("da", a), "");
    // For the netdev, rx means frames that come from the NIC, so this dump misses the 70-byte
    // frame sent by the back-end.
    ASSERT_EQ(dump("db", b, ", 'queue': 'rx'"), "");
    send(nic(), frame(60, 1));
    send(backend(), frame(70, 2));
    // Only the first dump is switched off: the 80-byte frame is absent from a and present in b.
    ASSERT_EQ(set("da", "status", "'off'"), "");
    send(nic(), frame(80, 3));
    ASSERT_EQ(set("da", "status", "'on'"), "");
    send(nic(), frame(90, 4));
    ASSERT_EQ(del("da"), "");
    ASSERT_EQ(del("db"), "");
    auto lengths = [](const std::string &file) {
        std::vector<uint32_t> v;
        for (const Record &r : records(file)) {
            v.push_back(r.len);
        }
        return v;
    };
    // Each frame once, in the direction it travels.
    EXPECT_EQ(lengths(a), (std::vector<uint32_t>{60, 70, 90}));
    EXPECT_EQ(lengths(b), (std::vector<uint32_t>{60, 80, 90}));
}

TEST_F(NetDump, ARecordWriteErrorIsReportedOnceAndEndsTheCapture)
{
    const std::string mnt = dir.dir() + "/mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string err = dir.dir() + "/stderr.txt";
    constexpr int kNotPermitted = 77;
    // In the child, in a mount namespace of its own with a 16 KiB tmpfs at
    // mnt: 0 when every frame still went through the filled-up dump.
    auto fill_a_small_tmpfs = [&]() -> int {
        // The mounts are made private before the tmpfs is added, because on a shared root the new
        // mount would spread to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("zt-dump", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) {
            return kNotPermitted;
        }
        if (!dump("d", mnt + "/full.pcap").empty()) {
            return 3;
        }
        // A record takes 16 + 1514 = 1530 bytes, so at most ten fit in 16384 bytes after the
        // 24-byte file header. Twenty frames leave plenty to send once the write has failed.
        constexpr size_t kFrames = 20;
        for (size_t i = 0; i < kFrames; i++) {
            // The dump only watches the traffic, so its write error must not change what the
            // sender is told.
            if (send(nic(), frame(1514, int(i))) != 1514) {
                return 4;
            }
        }
        return backend_end.got.size() == kFrames ? 0 : 5;
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never returns into the test runner or runs the
    // fixture's teardown. Its exit code tells which step failed: 3 for the creation, 4 for a frame
    // not sent whole, 5 for frames missing at the back-end.
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The redirection comes before the dump is created, so that the error message lands in the
        // file the parent reads.
        dup2(fd, STDERR_FILENO);
        _exit(fill_a_small_tmpfs());
    }
    int status = 0;
    // Bounded: a child that hangs is killed.
    for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) != pid; waited_ms += 10) {
        if (waited_ms > 60000) {
            kill(pid, SIGKILL);
            // Collects the killed child. Its status then shows a signal instead of an exit, and
            // the WIFEXITED check fails.
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    // The tmpfs was mounted only in the child's namespace, so here the directory is empty and can
    // be removed.
    rmdir(mnt.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died";
    if (WEXITSTATUS(status) == kNotPermitted) {
        GTEST_SKIP() << "needs a mount namespace and tmpfs mounts";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = zyva_test::read_file(err);
    const std::string msg = "network dump write error - stopping dump";
    size_t first = text.find(msg);
    EXPECT_NE(first, std::string::npos) << text;
    // The search resumes one character after the first hit, so a second report is found. If there
    // was no hit, npos + 1 wraps to 0 and the whole text is searched again.
    EXPECT_EQ(text.find(msg, first + 1), std::string::npos) << text;
}

} // namespace
