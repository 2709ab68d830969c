// The block commands of the machine protocol against the Xbox machine's
// IDE drives, with the guest side driven through the ztest protocol: the
// DVD drive's tray walk (DEVICE_TRAY_MOVED only on a change, the guest
// seeing the medium go and come), a resize that IDENTIFY reports, a mirror
// completed under the running disk, and the images' share locks seen by
// python3's fcntl from another process.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command-output.h"
#include "gl-probe.h"
#include "hw/ide/ide-regs.h"
#include "hw/ide/ztest-machine.h"
#include "program-run.h"
#include "util/error.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

using namespace zyva_test;

constexpr size_t SECTOR = 512;
// 16384 sectors of 512 bytes make an 8 MiB disk; the resize test relies on this being smaller than
// the 16777216 bytes it asks for.
constexpr size_t HDD_SECTORS = 16384;

// A machine-protocol client on the program's unix socket: one JSON value
// a line; events that arrive between replies are kept in order.
class ZmpSocket {
public:
    // Retries because the program may not have created its socket yet when the test gets here.
    // Once connected, the greeting has to be taken off the stream first, then capabilities are
    // negotiated; the empty return object, "{}", is what counts as success.
    bool connect_to(const std::string &path)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            g_strlcpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path));
            if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                break;
            }
            // Each attempt gets a new socket, as one whose connect failed can't portably be
            // reused. Resetting the descriptor to -1 also keeps the destructor from closing it
            // again after a timeout.
            close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ZDict *greeting = next();
        zobject_unref(greeting);
        return greeting && cmd(R"({"execute": "zmp_capabilities"})") == "{}";
    }
    ~ZmpSocket()
    {
        for (ZDict *e : events_) {
            zobject_unref(e);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // The reply's "return" as JSON text, or "error: <desc>".
    std::string cmd(const std::string &request)
    {
        // The newline ends the request, as the protocol carries one JSON value a line.
        std::string line = request + "\n";
        if (write(fd_, line.data(), line.size()) != ssize_t(line.size())) {
            return "<lost>";
        }
        for (;;) {
            ZDict *obj = next();
            if (!obj) {
                return "<no reply>";
            }
            // Events may arrive ahead of the reply, so they are queued for wait_event() and
            // take_events(), and the first object without an "event" key is taken as the answer.
            // This works because only one request is outstanding at a time.
            if (zdict_haskey(obj, "event")) {
                events_.push_back(obj);
                continue;
            }
            std::string r;
            // The value found here still belongs to obj, so only the text made from it is released
            // separately; obj goes after the result has been copied out.
            if (ZObject *ret = zdict_get(obj, "return")) {
                ZString *text = zobject_to_json(ret);
                r = zstring_get_str(text);
                zobject_unref(text);
            } else {
                r = std::string("error: ") +
                    zdict_get_str(zdict_get_zdict(obj, "error"), "desc");
            }
            zobject_unref(obj);
            return r;
        }
    }
    // Takes the first kept or coming event of that name: its "data" as
    // JSON text, or "<none>" after 30 s.
    std::string wait_event(const char *name)
    {
        // Looks through the queue before reading, since cmd() may already have stored the event.
        // Events with other names stay queued in their order, and each newly read object is
        // appended and the queue searched again.
        for (;;) {
            for (size_t i = 0; i < events_.size(); i++) {
                if (std::string(zdict_get_str(events_[i], "event")) == name) {
                    ZString *text = zobject_to_json(zdict_get(events_[i], "data"));
                    // The text is copied into a std::string before the JSON string and the event
                    // are released.
                    std::string data = zstring_get_str(text);
                    zobject_unref(text);
                    zobject_unref(events_[i]);
                    events_.erase(events_.begin() + long(i));
                    return data;
                }
            }
            ZDict *obj = next();
            if (!obj) {
                return "<none>";
            }
            events_.push_back(obj);
        }
    }
    // The names of the events kept so far, which are then dropped.
    std::vector<std::string> take_events()
    {
        // Nothing is read from the socket here: the result covers only events that cmd() or
        // wait_event() met while reading. A test that expects no event therefore issues a command
        // first, whose wait for the reply collects what came before it.
        std::vector<std::string> names;
        for (ZDict *e : events_) {
            names.push_back(zdict_get_str(e, "event"));
            zobject_unref(e);
        }
        events_.clear();
        return names;
    }

private:
    // Returns the next object, which the caller must release, or null on timeout, end of stream,
    // read error or a line that isn't JSON. Bytes after the newline stay in buf_ for the next
    // call, so several lines in one read, or a line split over reads, both work.
    ZDict *next()
    {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.find_first_not_of(" \r\t") == std::string::npos) {
                    continue;
                }
                Error *err = nullptr;
                ZObject *obj = zobject_from_json(line.c_str(), &err);
                if (!obj) {
                    error_free(err);
                    ADD_FAILURE() << "not JSON: " << line;
                    return nullptr;
                }
                return zobject_to<ZDict>(obj);
            }
            // The 30 seconds apply to each wait for more bytes and start again whenever some
            // arrive.
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) {
                return nullptr;
            }
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0) {
                return nullptr;
            }
            buf_.append(chunk, size_t(n));
        }
    }

    int fd_ = -1;
    std::string buf_;
    // Holds one reference to each queued event, given up by whoever removes it or by the
    // destructor.
    std::vector<ZDict *> events_;
};

// Runs the probe in a separate python3 process, so it sees the locks as another program would. The
// tests expect "read" for an image held read-only, "write" for one in use by a writable disk and
// "free" for a released one.
std::string lock_probe(const std::string &path)
{
    std::string out = command_output(std::string("python3 ") + OFD_LOCK_SCRIPT + " probe '" +
                                     path + "'");
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

std::string image(size_t sectors, uint8_t seed)
{
    std::string s(sectors * SECTOR, '\0');
    for (size_t i = 0; i < s.size(); i++) {
        // The last term shifts the pattern from sector to sector, so neighbouring sectors differ
        // and a misplaced read shows up. With seed 1, sector 0 starts with byte 1 and sector 1
        // with 1 + 512 * 7 + 31 = 3616, which is 32 modulo 256. The pattern repeats after 256
        // sectors.
        s[i] = char(seed + i * 7 + (i >> 9) * 31);
    }
    return s;
}

class IdeBlockdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZYVA_SKIP_WITHOUT_GL();
        ASSERT_TRUE(write_file(dir_.path("flash.bin"), std::string(65536, '\0')));
        hdd_ = image(HDD_SECTORS, 1);
        ASSERT_TRUE(write_file(dir_.path("hdd.img"), hdd_));
        // Two "discs" of 2048-byte sectors with different bytes.
        ASSERT_TRUE(write_file(dir_.path("one.iso"), std::string(64 * 2048, 'o')));
        ASSERT_TRUE(write_file(dir_.path("two.iso"), std::string(64 * 2048, 't')));
    }
    // Starts the machine with the given drives, then sets up the IDE controller as firmware would,
    // and connects the protocol client last. Each test calls this itself because the drive options
    // differ.
    bool boot(const std::string &drives)
    {
        if (!m_.start(dir_.dir(), "-machine xbox -bios flash.bin "
                                  "-zmp unix:z.sock,server=on,wait=off " +
                                      drives)) {
            return false;
        }
        // Offset 0x20 is BAR 4, the bus master register block. It is placed before the command
        // register write, whose value 0x05 turns on I/O decoding (bit 0) and bus mastering (bit
        // 2).
        m_.pci_write(PIIX_DEVFN, 0x20, 4, BM_BASE);
        m_.pci_write(PIIX_DEVFN, 0x04, 2, 0x05);
        return zmp_.connect_to(dir_.path("z.sock"));
    }

    // The capacity IDENTIFY reports: LBA28 words 60-61 and LBA48 100-103.
    std::pair<uint32_t, uint64_t> capacity()
    {
        ch0_.select(0);
        std::vector<uint8_t> id = ch0_.identify();
        EXPECT_EQ(id.size(), 512u);
        if (id.size() != 512) {
            return {};
        }
        // IDENTIFY words are little-endian byte pairs. Widening to 64 bits lets word 103 be
        // shifted by 48 without overflow. For 16384 sectors, word 60 is 0x4000 and the other words
        // are 0.
        auto word = [&](int w) { return uint64_t(id[size_t(2 * w)] | id[size_t(2 * w + 1)] << 8); };
        return {uint32_t(word(60) | word(61) << 16),
                word(100) | word(101) << 16 | word(102) << 32 | word(103) << 48};
    }
    // PIO write with WRITE SECTORS (0x30): the drive asks for each sector with DRQ before it may
    // be sent. The data must be whole sectors, and the count has to fit the 8-bit sector count
    // register.
    void write_sectors(uint32_t lba, const std::vector<uint8_t> &data)
    {
        ch0_.select(0);
        ch0_.lba28(lba, uint8_t(data.size() / SECTOR));
        ch0_.set(ATA_COMMAND, 0x30);
        for (size_t i = 0; i < data.size(); i += SECTOR) {
            ASSERT_TRUE(ch0_.wait_drq());
            ch0_.write_data({data.begin() + long(i), data.begin() + long(i + SECTOR)});
        }
        ASSERT_TRUE(ch0_.wait_not_busy());
        // FLUSH CACHE, so that the data has been pushed to the image before a test compares the
        // files from the host side.
        ch0_.set(ATA_COMMAND, 0xe7);
        ASSERT_TRUE(ch0_.wait_not_busy());
    }
    std::vector<uint8_t> read_sectors(uint32_t lba, uint8_t count)
    {
        ch0_.select(0);
        ch0_.lba28(lba, count);
        // READ SECTORS (0x20) hands over one sector per DRQ, so the loop waits again before each
        // 512 bytes.
        ch0_.set(ATA_COMMAND, 0x20);
        std::vector<uint8_t> got;
        for (int i = 0; i < count; i++) {
            EXPECT_TRUE(ch0_.wait_drq());
            std::vector<uint8_t> d = ch0_.read_data(SECTOR);
            got.insert(got.end(), d.begin(), d.end());
        }
        EXPECT_TRUE(ch0_.wait_not_busy());
        return got;
    }
    // ATAPI on the DVD drive (master of the second channel): the sense key
    // and code after TEST UNIT READY, 0 when ready.
    int unit_ready()
    {
        ch1_.select(0);
        ch1_.packet({0x00});
        ch1_.wait_not_busy();
        if (!(ch1_.reg(ATA_STATUS) & ST_ERR)) {
            return 0;
        }
        // A set error bit only says that the command failed; REQUEST SENSE with an 18-byte
        // allocation fetches the reason.
        ch1_.packet({0x03, 0, 0, 0, 18});
        std::vector<uint8_t> s = ch1_.packet_reply();
        EXPECT_EQ(s.size(), 18u);
        // Puts the sense key above the additional sense code: key 2 with code 0x3a gives 0x23a. A
        // reply of the wrong length gives -1, which can't be mistaken for ready.
        return s.size() == 18 ? (s[2] & 0x0f) << 8 | s[12] : -1;
    }
    // A human-monitor command's output, as the JSON text of its reply.
    std::string human(const std::string &line)
    {
        // The command line is pasted into the JSON unescaped, so it must contain no quotes or
        // backslashes.
        std::string r = zmp_.cmd(R"({"execute": "human-monitor-command", "arguments": )"
                                 R"({"command-line": ")" +
                                 line + R"("}})");
        ZObject *obj = zobject_from_json(r.c_str(), nullptr);
        // An error reply from cmd() is not JSON and is handed back unchanged, so a failed command
        // shows up in the test's message.
        if (!obj || zobject_type(obj) != ZTYPE_ZSTRING) {
            zobject_unref(obj);
            return r;
        }
        std::string text = zstring_get_str(zobject_to<ZString>(obj));
        zobject_unref(obj);
        return text;
    }
    // The next DEVICE_TRAY_MOVED as "<device> open|closed".
    std::string tray_moved()
    {
        std::string data = zmp_.wait_event("DEVICE_TRAY_MOVED");
        ZObject *obj = zobject_from_json(data.c_str(), nullptr);
        if (!obj) {
            return data;
        }
        ZDict *d = zobject_to<ZDict>(obj);
        std::string r = std::string(zdict_get_str(d, "device")) +
                        (zdict_get_bool(d, "tray-open") ? " open" : " closed");
        zobject_unref(obj);
        return r;
    }
    std::vector<uint8_t> read_disc_sector(uint32_t lba)
    {
        ch1_.select(0);
        // READ(10) carries the block address big-endian in bytes 2 to 5 and the block count in
        // bytes 7 and 8, here 1. A block on the disc is 2048 bytes.
        ch1_.packet({0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8),
                     uint8_t(lba), 0, 0, 1});
        return ch1_.packet_reply();
    }

    // Members are destroyed in reverse order, so the client and the machine go before the
    // directory that holds their socket and images. The channels keep a pointer to m_, which must
    // therefore be declared before them.
    TempDir dir_{"ide-blockdev"};
    ZtestMachine m_;
    ZmpSocket zmp_;
    IdeChannel ch0_{&m_, 0x1f0, 0x3f6, BM_BASE};
    // The second channel's bus master registers follow the first's 8 bytes later in the same
    // block.
    IdeChannel ch1_{&m_, 0x170, 0x376, BM_BASE + 8};
    std::string hdd_;
};

// Both constants use the form unit_ready() returns: sense key times 256 plus the additional sense
// code.
constexpr int NOT_READY_NO_MEDIUM = 0x23a;
constexpr int UNIT_ATTENTION_MEDIUM_CHANGED = 0x628;

TEST_F(IdeBlockdevTest, TheTrayWalkMovesTheTrayOnceAndTheGuestSeesTheNewDisc)
{
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk "
                     "-drive id=dvd,file=one.iso,format=raw,index=2,media=cdrom"));
    // The first disc's own change report, then ready.
    for (int i = 0; i < 3 && unit_ready() != 0; i++) {
    }
    ASSERT_EQ(unit_ready(), 0);
    EXPECT_EQ(read_disc_sector(5), std::vector<uint8_t>(2048, 'o'));
    // Drops whatever arrived during startup, so that the empty lists expected below speak only of
    // this test's own commands.
    zmp_.take_events();

    const std::string closed = human("info block dvd");
    EXPECT_NE(closed.find("    Attached to:      /machine/"), std::string::npos) << closed;
    EXPECT_NE(closed.find("    Removable device: not locked, tray closed\r\n"), std::string::npos)
        << closed;
    EXPECT_EQ(zmp_.cmd(R"({"execute": "blockdev-open-tray", "arguments": {"device": "dvd"}})"),
              "{}");
    EXPECT_EQ(tray_moved(), "dvd open");
    const std::string open = human("info block dvd");
    EXPECT_NE(open.find("    Removable device: not locked, tray open\r\n"), std::string::npos)
        << open;
    // Already open: no event.
    EXPECT_EQ(zmp_.cmd(R"({"execute": "blockdev-open-tray", "arguments": {"device": "dvd"}})"),
              "{}");
    // The tray is already open, so taking the disc out moves nothing and must send no event.
    EXPECT_EQ(zmp_.cmd(R"({"execute": "eject", "arguments": {"device": "dvd"}})"), "{}");
    EXPECT_EQ(zmp_.take_events(), std::vector<std::string>{});
    EXPECT_EQ(unit_ready(), NOT_READY_NO_MEDIUM);

    // The whole round: insert while open, then close.
    EXPECT_EQ(zmp_.cmd(R"({"execute": "blockdev-change-medium", "arguments": {"device": "dvd",
                           "filename": "two.iso", "format": "raw"}})"),
              "{}");
    EXPECT_EQ(tray_moved(), "dvd closed");
    // Changing the medium has already closed the tray, so this request succeeds without a second
    // event.
    EXPECT_EQ(zmp_.cmd(R"({"execute": "blockdev-close-tray", "arguments": {"device": "dvd"}})"),
              "{}");
    EXPECT_EQ(zmp_.take_events(), std::vector<std::string>{});
    // The guest is told that the medium changed before the drive is ready.
    std::vector<int> senses;
    // Polls until the drive reports ready, at most four times, and keeps every result, because the
    // change report shows up in one poll and is gone in a later one.
    for (int i = 0; i < 4 && (senses.empty() || senses.back() != 0); i++) {
        senses.push_back(unit_ready());
    }
    EXPECT_NE(std::find(senses.begin(), senses.end(), UNIT_ATTENTION_MEDIUM_CHANGED),
              senses.end());
    EXPECT_EQ(senses.back(), 0);
    EXPECT_EQ(read_disc_sector(5), std::vector<uint8_t>(2048, 't'));
    // The new disc opens read-only as the old one did.
    EXPECT_EQ(lock_probe(dir_.path("two.iso")), "read");
    EXPECT_EQ(lock_probe(dir_.path("one.iso")), "free");
}

// A tray the guest locked stays closed: an open request only asks the
// guest, eject is refused unless forced.
TEST_F(IdeBlockdevTest, AGuestLockedTrayOpensOnlyWhenForced)
{
    ASSERT_TRUE(boot("-drive file=hdd.img,format=raw,index=0,media=disk "
                     "-drive id=dvd,file=one.iso,format=raw,index=2,media=cdrom"));
    for (int i = 0; i < 3 && unit_ready() != 0; i++) {
    }
    // PREVENT ALLOW MEDIUM REMOVAL: prevent.
    ch1_.select(0);
    // Byte 4 of the command holds the prevent flag; 1 locks the tray.
    ch1_.packet({0x1e, 0, 0, 0, 1});
    ASSERT_TRUE(ch1_.wait_not_busy());
    EXPECT_EQ(ch1_.reg(ATA_STATUS) & ST_ERR, 0);
    const std::string locked = human("info block dvd");
    EXPECT_NE(locked.find("    Removable device: locked, tray closed\r\n"), std::string::npos)
        << locked;
    zmp_.take_events();

    EXPECT_EQ(zmp_.cmd(R"({"execute": "eject", "arguments": {"device": "dvd"}})"),
              "error: Device 'dvd' is locked and force was not specified, wait for tray to open "
              "and try again");
    // The request is accepted although the tray stays shut, so the empty event list and the still
    // ready drive below are what prove that nothing moved.
    EXPECT_EQ(zmp_.cmd(R"({"execute": "blockdev-open-tray", "arguments": {"device": "dvd"}})"),
              "{}");
    EXPECT_EQ(zmp_.take_events(), std::vector<std::string>{});
    EXPECT_EQ(unit_ready(), 0);

    EXPECT_EQ(zmp_.cmd(R"({"execute": "eject", "arguments": {"device": "dvd", "force": true}})"),
              "{}");
    EXPECT_EQ(tray_moved(), "dvd open");
    EXPECT_EQ(unit_ready(), NOT_READY_NO_MEDIUM);
}

TEST_F(IdeBlockdevTest, AResizeShowsInIdentify)
{
    ASSERT_TRUE(boot("-drive id=hd,file=hdd.img,format=raw,index=0,media=disk"));
    EXPECT_EQ(capacity(), (std::pair<uint32_t, uint64_t>{HDD_SECTORS, HDD_SECTORS}));
    EXPECT_EQ(zmp_.cmd(R"({"execute": "block_resize", "arguments": {"device": "hd",
                           "size": 16777216}})"),
              "{}");
    // 16777216 bytes / 512 = 32768 sectors, twice the old size, and both the LBA28 and the LBA48
    // fields must show it without a restart.
    EXPECT_EQ(capacity(), (std::pair<uint32_t, uint64_t>{32768, 32768}));
    EXPECT_EQ(file_size(dir_.path("hdd.img")), 16777216);
    // The new sectors read as zeroes.
    EXPECT_EQ(read_sectors(30000, 2), std::vector<uint8_t>(2 * SECTOR, 0));
}

// The mirror's target replaces the disk's node at completion while the
// guest keeps using it; the source file is released.
TEST_F(IdeBlockdevTest, AMirrorCompletesUnderTheRunningDisk)
{
    ASSERT_TRUE(boot("-drive id=hd,file=hdd.img,format=raw,index=0,media=disk"));
    EXPECT_EQ(lock_probe(dir_.path("hdd.img")), "write");
    const std::string target = dir_.path("b.img");
    EXPECT_EQ(zmp_.cmd(R"({"execute": "drive-mirror", "arguments": {"device": "hd",
                           "target": ")" +
                       target + R"(", "format": "raw", "sync": "full"}})"),
              "{}");
    // Completion is requested only after this event, which tells that the target has caught up
    // with the source.
    ASSERT_NE(zmp_.wait_event("BLOCK_JOB_READY"), "<none>");

    // Written while in sync: both copies get it.
    std::vector<uint8_t> before(2 * SECTOR, 0x5a);
    write_sectors(40, before);
    EXPECT_EQ(zmp_.cmd(R"({"execute": "block-job-complete", "arguments": {"device": "hd"}})"),
              "{}");
    const std::string done = zmp_.wait_event("BLOCK_JOB_COMPLETED");
    EXPECT_EQ(done.find("error"), std::string::npos) << done;
    // Has to run before the next guest write, which goes to the target alone and makes the files
    // differ.
    EXPECT_EQ(command_output("cmp '" + dir_.path("hdd.img") + "' '" + target + "' && echo same"),
              "same\n");

    // After completion the disk is the target.
    const std::string blocks = zmp_.cmd(R"({"execute": "query-block"})");
    EXPECT_NE(blocks.find(R"("file": ")" + target + "\""), std::string::npos) << blocks;
    std::vector<uint8_t> after(SECTOR, 0xc3);
    write_sectors(100, after);
    // Sectors 40 and 41 were written before the switch, so reading them now shows that the
    // mirrored data is served from the target.
    EXPECT_EQ(read_sectors(40, 2), before);
    EXPECT_EQ(read_sectors(100, 1), after);
    std::string src = read_file(dir_.path("hdd.img"));
    std::string dst = read_file(target);
    // The source must still hold its original pattern in sector 100, while the target has the new
    // bytes: the write after completion reached only the target.
    EXPECT_EQ(src.substr(100 * SECTOR, SECTOR), hdd_.substr(100 * SECTOR, SECTOR));
    EXPECT_EQ(dst.substr(100 * SECTOR, SECTOR), std::string(SECTOR, char(0xc3)));
    EXPECT_EQ(lock_probe(target), "write");
    EXPECT_EQ(lock_probe(dir_.path("hdd.img")), "free");
}

} // namespace
