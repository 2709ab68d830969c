// The ISA-only PC's floppy controller under the test accelerator, driven
// through the ztest protocol, with the medium changed through the human
// monitor on a unix socket: the disk-change line (DIR bit 7) and the
// geometry of the new medium.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hw/ide/ztest-machine.h"
#include "program-run.h"

namespace {

constexpr uint16_t DOR = 0x3f2;
constexpr uint16_t MSR = 0x3f4;
constexpr uint16_t FIFO = 0x3f5;
constexpr uint16_t DIR = 0x3f7;

// A human-monitor client: each command's text up to the next prompt;
// every wait is bounded at 30 s.
class MonitorSocket {
public:
    bool connect_to(const std::string &path)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            g_strlcpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path));
            if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                return prompt() != "<no prompt>";
            }
            close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~MonitorSocket()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // What the command printed, without the echo of the line.
    std::string cmd(const std::string &line)
    {
        std::string out = line + "\n";
        if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) {
            return "<lost>";
        }
        std::string text = prompt();
        size_t echo_end = text.find("\r\n");
        return echo_end == std::string::npos ? text : text.substr(echo_end + 2);
    }

private:
    std::string prompt()
    {
        std::string text;
        for (;;) {
            size_t p = text.find("(zyva) ");
            if (p != std::string::npos) {
                return text.substr(0, p);
            }
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 30000) != 1) {
                return "<no prompt>";
            }
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) {
                return "<no prompt>";
            }
            text.append(buf, size_t(n));
        }
    }
    int fd_ = -1;
};

class FdcMachineTest : public ::testing::Test {
protected:
    void command(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes) {
            ASSERT_TRUE(m_.wait_port(MSR, 0xc0, 0x80));
            m_.outb(FIFO, b);
        }
    }
    std::vector<uint8_t> result(int n)
    {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; i++) {
            EXPECT_TRUE(m_.wait_port(MSR, 0xc0, 0xc0));
            v.push_back(m_.inb(FIFO));
        }
        return v;
    }
    void seek(uint8_t track)
    {
        command({0x0f, 0x00, track});
        command({0x08});
        EXPECT_EQ(result(2)[1], track);
    }

    zyva_test::TempDir dir_{"fdc-machine"};
    zyva_test::ZtestMachine m_;
    MonitorSocket mon_;
};

TEST_F(FdcMachineTest, MediumChangeSetsTheChangeLineUntilASeekToAnotherTrack)
{
    // The BIOS image never runs under the test accelerator.
    for (auto [name, size] :
         {std::pair{"a.img", 1474560}, std::pair{"b.img", 2949120}, std::pair{"bios.bin", 65536}}) {
        ASSERT_TRUE(zyva_test::write_file(dir_.path(name), std::string(size_t(size), '\0')));
    }
    ASSERT_TRUE(m_.start(dir_.dir(), "-bios bios.bin -monitor unix:m.sock,server=on,wait=off "
                                     "-drive if=floppy,format=raw,file=a.img"));
    ASSERT_TRUE(mon_.connect_to(dir_.path("m.sock")));
    m_.outb(DOR, 0x00);
    m_.outb(DOR, 0x1c);
    for (int i = 0; i < 4; i++) {
        command({0x08});
        result(2);
    }
    // Set from the start; a seek to another track clears it.
    EXPECT_EQ(m_.inb(DIR) & 0x80, 0x80);
    seek(3);
    EXPECT_EQ(m_.inb(DIR) & 0x80, 0);

    EXPECT_EQ(mon_.cmd("eject floppy0"), "");
    EXPECT_EQ(m_.inb(DIR) & 0x80, 0x80);
    EXPECT_EQ(mon_.cmd("change floppy0 b.img raw"), "");
    seek(3);
    EXPECT_EQ(m_.inb(DIR) & 0x80, 0x80);
    seek(5);
    EXPECT_EQ(m_.inb(DIR) & 0x80, 0);
    // DUMPREG: the new medium's 36 sectors per track.
    command({0x0e});
    EXPECT_EQ(result(10)[6], 36);
}

// A transfer whose drive the guest deselects for an empty slot ends with a
// data error instead of reading through the missing backend.
TEST_F(FdcMachineTest, DeselectingTheDriveMidTransferEndsIt)
{
    for (auto [name, size] : {std::pair{"a.img", 1474560}, std::pair{"bios.bin", 65536}}) {
        ASSERT_TRUE(zyva_test::write_file(dir_.path(name), std::string(size_t(size), '\0')));
    }
    ASSERT_TRUE(m_.start(dir_.dir(), "-bios bios.bin -drive if=floppy,format=raw,file=a.img"));
    m_.outb(DOR, 0x00);
    m_.outb(DOR, 0x14); // no DMA: the bytes come through the FIFO
    for (int i = 0; i < 4; i++) {
        command({0x08});
        result(2);
    }
    command({0x46, 0x00, 0, 0, 1, 2, 18, 0x1b, 0xff});
    ASSERT_EQ(m_.inb(MSR), 0xf0);
    // Before the first byte: the sector is read for it.
    m_.outb(DOR, 0x15);
    EXPECT_EQ(m_.inb(FIFO), 0);
    std::vector<uint8_t> res = result(7);
    EXPECT_EQ(res[0] & 0xc0, 0x40);
    EXPECT_EQ(res[1], 0x20);
    EXPECT_EQ(res[2], 0x20);
}

// READ ID answers 20 ms of virtual time later: nothing before, the result
// at once after.
TEST_F(FdcMachineTest, ReadIdAnswersAfterTwentyMillisecondsOfVirtualTime)
{
    for (auto [name, size] : {std::pair{"a.img", 1474560}, std::pair{"bios.bin", 65536}}) {
        ASSERT_TRUE(zyva_test::write_file(dir_.path(name), std::string(size_t(size), '\0')));
    }
    ASSERT_TRUE(m_.start(dir_.dir(), "-bios bios.bin -drive if=floppy,format=raw,file=a.img"));
    m_.outb(DOR, 0x00);
    m_.outb(DOR, 0x1c);
    for (int i = 0; i < 4; i++) {
        command({0x08});
        result(2);
    }
    command({0x0a, 0x00});
    EXPECT_EQ(m_.inb(MSR), 0x10);
    EXPECT_EQ(m_.cmd("clock_step 19999999").rfind("OK", 0), 0u);
    EXPECT_EQ(m_.inb(MSR), 0x10);
    EXPECT_EQ(m_.cmd("clock_step 1").rfind("OK", 0), 0u);
    EXPECT_EQ(m_.inb(MSR), 0xd0);
    // The next sector id passed under the head: sector 2.
    EXPECT_EQ(result(7), (std::vector<uint8_t>{0x00, 0, 0, 0, 0, 2, 2}));
}

} // namespace
