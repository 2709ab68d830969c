// The TFTP server in process: transfers of files around the block size,
// modes, options, refused and missing names, the session limit on the
// test's clock (finished sessions giving way to new ones), offsets beyond
// 4 GiB, lost blocks and repeated acknowledgements (a late block must not
// double the rest of the transfer), and clients over IPv6.
//
// The served directory is a temporary one; nothing on the host is
// addressed.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "slirp-fixture.h"

using namespace slirp_test;

namespace {

constexpr uint16_t RRQ = 1, DATA = 3, ACK = 4, ERROR = 5, OACK = 6;

struct Reply {
    uint16_t sport;
    uint16_t dport;
    Bytes data;
    uint16_t opcode() const { return data.size() >= 2 ? get16(data, 0) : 0; }
    uint16_t number() const { return data.size() >= 4 ? get16(data, 2) : 0; }
    std::string text() const
    {
        return data.size() > 4 ? std::string(data.begin() + 4, data.end() - 1) : "";
    }
    Bytes payload() const { return Bytes(data.begin() + 4, data.end()); }
};

class TftpTest : public StackTest {
protected:
    void SetUp() override
    {
        StackTest::SetUp();
        char tmpl[] = "/tmp/slirp-tftp-XXXXXX";
        top_ = mkdtemp(tmpl);
        dir_ = top_ + "/served";
        mkdir(dir_.c_str(), 0700);
        make_stack(0, nullptr, nullptr, nullptr, dir_.c_str());
        learn_guest();
        learn_guest6();
        pass();
    }
    void TearDown() override
    {
        StackTest::TearDown();
        system(("rm -rf '" + top_ + "'").c_str());
    }

    void write_file(const std::string &name, const Bytes &data)
    {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!data.empty()) {
            fwrite(data.data(), 1, data.size(), f);
        }
        fclose(f);
    }

    void send(uint16_t port, const Bytes &msg)
    {
        if (v6) {
            Ip6 h;
            h.nh = 17;
            send_ip6(h, udp6(h, port, 69, msg));
        } else {
            Ip4 h;
            send_ip(h, udp(port, 69, msg));
        }
    }

    static Bytes rrq(const std::string &name, const std::string &mode = "octet",
                     const std::vector<std::string> &options = {})
    {
        Bytes m = {0, RRQ};
        for (const std::string &s : {name, mode}) {
            m.insert(m.end(), s.begin(), s.end());
            m.push_back(0);
        }
        for (const std::string &s : options) {
            m.insert(m.end(), s.begin(), s.end());
            m.push_back(0);
        }
        return m;
    }

    static Bytes ack(uint16_t n) { return {0, ACK, uint8_t(n >> 8), uint8_t(n)}; }

    // The TFTP replies sent since the last call, in order.
    std::vector<Reply> replies()
    {
        pass();
        std::vector<Reply> out;
        for (const Bytes &f : frames) {
            if (f.size() < 14 + 28) {
                continue;
            }
            const uint16_t type = get16(f, 12);
            size_t l4;
            if (type == ETH_P_IP && f[14 + 9] == 17) {
                l4 = 14 + size_t(f[14] & 15) * 4;
                EXPECT_EQ(f[14 + 1], IPTOS_LOWDELAY);
            } else if (type == ETH_P_IPV6 && f.size() >= 62 && f[14 + 6] == 17) {
                l4 = 14 + 40;
            } else {
                continue;
            }
            out.push_back(
                {get16(f, l4), get16(f, l4 + 2), Bytes(f.begin() + long(l4 + 8), f.end())});
        }
        frames.clear();
        return out;
    }

    // A whole transfer acknowledging every block; false when it did not
    // end with a short block.
    bool fetch(const std::string &name, Bytes *out, uint16_t port = 2000)
    {
        out->clear();
        send(port, rrq(name));
        for (uint16_t expect = 1;; expect++) {
            auto r = replies();
            if (r.size() != 1 || r[0].opcode() != DATA || r[0].number() != expect ||
                r[0].sport != 69 || r[0].dport != port) {
                ADD_FAILURE() << name << ": block " << expect << " not received";
                return false;
            }
            const Bytes p = r[0].payload();
            out->insert(out->end(), p.begin(), p.end());
            send(port, ack(expect));
            if (p.size() < 512) {
                return replies().empty();
            }
        }
    }

    bool v6 = false;
    std::string top_;
    std::string dir_;
};

TEST_F(TftpTest, FilesAroundTheBlockSizeArriveWhole)
{
    for (bool over6 : {false, true}) {
        v6 = over6;
        for (size_t size : {size_t(0), size_t(511), size_t(512), size_t(513), size_t(1) << 20}) {
            const std::string name = "f" + std::to_string(size);
            write_file(name, pattern(size));
            Bytes got;
            ASSERT_TRUE(fetch(name, &got)) << size << (v6 ? " over IPv6" : "");
            EXPECT_EQ(got, pattern(size)) << size;
        }
    }
}

TEST_F(TftpTest, TheLastShortBlockIsKeptUntilItIsAcknowledged)
{
    write_file("k", pattern(1024));
    send(2000, rrq("k"));
    EXPECT_EQ(replies()[0].number(), 1);
    send(2000, ack(1));
    EXPECT_EQ(replies()[0].payload().size(), 512u);
    send(2000, ack(2));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].number(), 3);
    EXPECT_TRUE(r[0].payload().empty());
    // The last block was lost: the repeated acknowledgement of the one
    // before gets it again.
    send(2000, ack(2));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opcode(), DATA);
    EXPECT_EQ(r[0].number(), 3);
    EXPECT_TRUE(r[0].payload().empty());
    // Its acknowledgement ends the session: nothing is left to answer.
    send(2000, ack(3));
    send(2000, ack(2));
    EXPECT_TRUE(replies().empty());
}

TEST_F(TftpTest, ALostLastBlockOfAShortFileIsSentAgain)
{
    const Bytes file = pattern(700);
    write_file("short", file);
    send(2000, rrq("short"));
    EXPECT_EQ(replies()[0].number(), 1);
    send(2000, ack(1));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].number(), 2);
    const Bytes last = r[0].payload();
    EXPECT_EQ(last, Bytes(file.begin() + 512, file.end()));
    send(2000, ack(1));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].number(), 2);
    EXPECT_EQ(r[0].payload(), last);
    // The idle reclaim frees a session whose client never acknowledges.
    clock_ms += 5001;
    pass();
    for (uint16_t port = 3000; port < 3020; port++) {
        send(port, rrq("short"));
        EXPECT_EQ(replies().size(), 1u) << port;
    }
}

TEST_F(TftpTest, WithoutADirectoryEveryRequestIsRefused)
{
    make_stack(0);
    learn_guest();
    send(2000, rrq("x"));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opcode(), ERROR);
    EXPECT_EQ(r[0].number(), 2);
    EXPECT_EQ(r[0].text(), "Access violation");
}

TEST_F(TftpTest, OnlyOctetModeIsServed)
{
    write_file("m", pattern(10));
    send(2000, rrq("m", "netascii"));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opcode(), ERROR);
    EXPECT_EQ(r[0].number(), 4);
    EXPECT_EQ(r[0].text(), "Unsupported transfer mode");
    send(2000, rrq("m", "OCTET"));
    r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opcode(), DATA);
    EXPECT_EQ(r[0].payload(), pattern(10));
}

TEST_F(TftpTest, BlockSizeAndSizeOptionsAreAcknowledged)
{
    write_file("o", pattern(5000));
    send(2000, rrq("o", "octet", {"BLKSIZE", "8192", "tsize", "0", "timeout", "3"}));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].opcode(), OACK);
    const std::string want("\0\6blksize\0"
                           "1428\0tsize\0"
                           "5000\0",
                           26);
    EXPECT_EQ(std::string(r[0].data.begin(), r[0].data.end()), want);
    // Acknowledging the OACK starts the transfer with blocks of 1428.
    Bytes got;
    for (uint16_t n = 0; n < 4; n++) {
        send(2000, ack(n));
        r = replies();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].number(), n + 1);
        const Bytes p = r[0].payload();
        got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, pattern(5000));
}

TEST_F(TftpTest, NamesOutsideTheDirectoryAreRefused)
{
    // A file beside the served directory, reachable through "a/../../".
    FILE *f = fopen((top_ + "/secret").c_str(), "wb");
    fputs("secret", f);
    fclose(f);
    mkdir((dir_ + "/a").c_str(), 0700);
    mkdir((dir_ + "/x").c_str(), 0700);
    for (const std::string &name :
         std::vector<std::string>{"..", "../secret", "a/..", "a/../..", "a/../../secret", "x/", "",
                                  "/../secret", "a/./../../secret", std::string(512, 'n')}) {
        send(2000, rrq(name));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u) << name;
        EXPECT_EQ(r[0].opcode(), ERROR) << name;
        EXPECT_EQ(r[0].number(), 2) << name;
        EXPECT_EQ(r[0].text(), "Access violation") << name;
    }
}

TEST_F(TftpTest, MissingFilesAndOtherThanRegularFilesAreNotFound)
{
    mkfifo((dir_ + "/fifo").c_str(), 0600);
    mkdir((dir_ + "/sub").c_str(), 0700);
    // Names that stay inside are looked up, even at 511 characters.
    for (const std::string &name :
         std::vector<std::string>{"missing", "fifo", "sub", "a..b", std::string(511, 'n')}) {
        send(2000, rrq(name));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u) << name;
        EXPECT_EQ(r[0].opcode(), ERROR) << name;
        EXPECT_EQ(r[0].number(), 1) << name;
        EXPECT_EQ(r[0].text(), "File not found") << name;
    }
    // A leading slash names the served directory.
    write_file("here", pattern(3));
    Bytes got;
    ASSERT_TRUE(fetch("/here", &got));
    EXPECT_EQ(got, pattern(3));
}

TEST_F(TftpTest, TwentySessionsAtMostUntilOneIdles)
{
    write_file("big", pattern(4096));
    for (uint16_t port = 3000; port < 3020; port++) {
        send(port, rrq("big"));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u) << port;
        EXPECT_EQ(r[0].dport, port);
    }
    send(3020, rrq("big"));
    EXPECT_TRUE(replies().empty());
    // Keep one session busy, let the others idle past 5 s.
    clock_ms += 5000;
    pass();
    send(3020, rrq("big"));
    EXPECT_TRUE(replies().empty()) << "5000 ms is not idle enough";
    send(3000, ack(1));
    EXPECT_EQ(replies().size(), 1u);
    clock_ms += 1;
    pass();
    send(3020, rrq("big"));
    auto r = replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].dport, 3020);
    // The busy session was kept; the reclaimed one is gone.
    send(3000, ack(2));
    EXPECT_EQ(replies().size(), 1u);
    send(3001, ack(1));
    EXPECT_TRUE(replies().empty());
}

TEST_F(TftpTest, BlocksBeyondFourGigabytesAreReadAtTheirOffset)
{
    const std::string path = dir_ + "/sparse";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, off_t(5) << 30) != 0) {
        close(fd);
        GTEST_SKIP() << "no room for a sparse 5 GiB file";
    }
    const uint32_t blocks[] = {3000000, 3010000};
    for (uint32_t b : blocks) {
        const Bytes mark = pattern(1428 + b % 7);
        ASSERT_EQ(pwrite(fd, mark.data(), 1428, off_t(b) * 1428), 1428);
    }
    close(fd);
    for (uint32_t b : blocks) {
        send(2000, rrq("sparse", "octet", {"blksize", "1428"}));
        ASSERT_EQ(replies()[0].opcode(), OACK);
        TftpSession *spt = nullptr;
        for (TftpSession &s : slirp->tftp_sessions) {
            if (s.slirp) {
                spt = &s;
            }
        }
        ASSERT_NE(spt, nullptr);
        // As if b blocks had gone already.
        spt->block_nr = b;
        send(2000, ack(uint16_t(b)));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].opcode(), DATA) << r[0].text();
        EXPECT_EQ(r[0].number(), uint16_t(b + 1));
        const Bytes mark = pattern(1428 + b % 7);
        EXPECT_EQ(r[0].payload(), Bytes(mark.begin(), mark.begin() + 1428)) << b;
    }
}

TEST_F(TftpTest, RepeatedAcknowledgementResendsTheLostBlock)
{
    const Bytes file = pattern(512 * 6 + 100);
    write_file("lossy", file);
    send(2000, rrq("lossy"));
    Bytes got;
    for (uint16_t n = 1;; n++) {
        auto r = replies();
        ASSERT_EQ(r.size(), 1u) << n;
        ASSERT_EQ(r[0].opcode(), DATA);
        ASSERT_EQ(r[0].number(), n);
        if (n == 3 && got.size() == 2 * 512) {
            // Block 3 is lost: the client repeats its ACK of block 2 and
            // gets the same block again.
            const Bytes lost = r[0].payload();
            send(2000, ack(2));
            r = replies();
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].number(), 3);
            EXPECT_EQ(r[0].payload(), lost);
        }
        const Bytes p = r[0].payload();
        got.insert(got.end(), p.begin(), p.end());
        // Other numbers and truncated acknowledgements change nothing.
        send(2000, ack(uint16_t(n + 5)));
        if (n > 1) {
            send(2000, ack(uint16_t(n - 2)));
        }
        send(2000, {0, ACK, 0});
        EXPECT_TRUE(replies().empty()) << n;
        if (p.size() < 512) {
            break;
        }
        send(2000, ack(n));
    }
    EXPECT_EQ(got, file);
}

TEST_F(TftpTest, ClientErrorEndsTheSession)
{
    write_file("e", pattern(2000));
    send(2000, rrq("e"));
    EXPECT_EQ(replies().size(), 1u);
    send(2000, {0, ERROR, 0, 0, 'x', 0});
    send(2000, ack(1));
    EXPECT_TRUE(replies().empty());
    // Write requests and unknown opcodes get nothing.
    send(2000, {0, 2, 'e', 0, 'o', 'c', 't', 'e', 't', 0});
    send(2000, {0, 9});
    EXPECT_TRUE(replies().empty());
}

// A client as RFC 1350 has it, on the fixture's lossless wire: it
// acknowledges every DATA it gets, duplicates too, and when nothing more
// is coming (its timeout) repeats its last acknowledgement, or its request
// while it has nothing. Each case adds one mishap.
struct AckCase {
    const char *what;
    std::vector<std::string> options;
    int requests;               // copies of the read request sent at once
    uint16_t late;              // the ACK of this block goes twice (DATA late)
    std::vector<uint16_t> lost; // the first copy of these blocks is lost
    int extra_max;              // DATA beyond one per block, at most
};

TEST_F(TftpTest, RepeatedAcknowledgementsCostAtMostTheirOwnResend)
{
    // 129 blocks of 512 bytes, the last one short.
    const Bytes file = pattern(128 * 512 + 100);
    write_file("f", file);
    const AckCase cases[] = {
        {"a normal transfer", {}, 1, 0, {}, 0},
        {"ACK 1 repeated once", {}, 1, 1, {}, 1},
        {"ACK 64 repeated once", {}, 1, 64, {}, 1},
        {"a lost middle DATA", {}, 1, 0, {60}, 1},
        {"a lost last DATA", {}, 1, 0, {129}, 1},
        {"a lost first DATA", {}, 1, 0, {1}, 1},
        // The one case where an echo and a timeout look alike: the repeat
        // of ACK 4 is taken for the echo of the resent DATA 4, and the
        // client's next timeout brings DATA 5.
        {"ACK 3 repeated, then DATA 5 lost", {}, 1, 3, {5}, 2},
        {"the request repeated", {}, 2, 0, {}, 1},
        {"the request with options repeated", {"blksize", "1024"}, 2, 0, {}, 1},
        {"ACK 0 of the OACK repeated", {"blksize", "1024"}, 1, 0xffff, {}, 1},
    };
    uint16_t port = 2000;
    for (const AckCase &c : cases) {
        SCOPED_TRACE(c.what);
        port++;
        const size_t block_size = c.options.empty() ? 512 : 1024;
        const int blocks = int(file.size() / block_size) + 1;
        std::set<uint16_t> lost(c.lost.begin(), c.lost.end());
        std::deque<Reply> inbox;
        const auto deliver = [&] {
            for (const Reply &r : replies()) {
                inbox.push_back(r);
            }
        };
        for (int i = 0; i < c.requests; i++) {
            send(port, rrq("f", "octet", c.options));
        }
        deliver();
        Bytes got;
        uint16_t have = 0;
        bool started = false, done = false, late_sent = false;
        int data = 0, timeouts = 0;
        while (timeouts <= 8) {
            if (inbox.empty()) {
                if (done) {
                    break;
                }
                timeouts++;
                send(port, started ? ack(have) : rrq("f", "octet", c.options));
                deliver();
                continue;
            }
            const Reply r = inbox.front();
            inbox.pop_front();
            ASSERT_EQ(r.dport, port);
            if (r.opcode() == OACK) {
                started = true;
                send(port, ack(0));
                if (c.late == 0xffff && !late_sent) {
                    late_sent = true;
                    send(port, ack(0));
                }
                deliver();
                continue;
            }
            ASSERT_EQ(r.opcode(), DATA) << r.text();
            data++;
            if (lost.erase(r.number())) {
                continue;
            }
            started = true;
            if (!done && r.number() == uint16_t(have + 1)) {
                const Bytes p = r.payload();
                got.insert(got.end(), p.begin(), p.end());
                have++;
                done = p.size() < block_size;
            }
            send(port, ack(r.number()));
            if (r.number() == c.late && !late_sent) {
                late_sent = true;
                send(port, ack(r.number()));
            }
            deliver();
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(got, file);
        EXPECT_GE(data, blocks + int(c.lost.size()));
        EXPECT_LE(data, blocks + c.extra_max);
        // Only the last block's acknowledgement ends the session.
        send(port, ack(have));
        EXPECT_TRUE(replies().empty());
    }
}

TEST_F(TftpTest, SessionsWhoseLastBlockWentOutGiveWayWhenTheTableIsFull)
{
    // One-block transfers whose clients never acknowledge the block: none
    // holds a slot that a new client needs.
    write_file("one", pattern(100));
    for (uint16_t port = 3000; port < 3025; port++) {
        clock_ms++;
        pass();
        send(port, rrq("one"));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u) << port;
        EXPECT_EQ(r[0].dport, port);
        EXPECT_EQ(r[0].opcode(), DATA);
    }
    // Sessions 3005-3024 are left; mid-transfer ones now fill half of the
    // table, oldest finished first, and a resend makes 3015 the newest.
    write_file("big", pattern(8192));
    clock_ms++;
    pass();
    send(3015, ack(0));
    ASSERT_EQ(replies().size(), 1u);
    for (uint16_t port = 4000; port < 4010; port++) {
        clock_ms++;
        pass();
        send(port, rrq("big"));
        ASSERT_EQ(replies().size(), 1u) << port;
    }
    // 3005-3014 gave way; 3015-3024 are still there for a repeated ACK.
    for (uint16_t port = 3005; port < 3025; port++) {
        send(port, ack(0));
        EXPECT_EQ(replies().size(), port < 3015 ? 0u : 1u) << port;
    }
    for (uint16_t port = 4010; port < 4020; port++) {
        clock_ms++;
        pass();
        send(port, rrq("big"));
        ASSERT_EQ(replies().size(), 1u) << port;
    }
    // Twenty sessions mid-transfer: none is taken, and all go on.
    send(4020, rrq("big"));
    EXPECT_TRUE(replies().empty());
    for (uint16_t port = 4000; port < 4020; port++) {
        send(port, ack(1));
        auto r = replies();
        ASSERT_EQ(r.size(), 1u) << port;
        EXPECT_EQ(r[0].number(), 2) << port;
    }
}

} // namespace
