// Record and replay of a guest that reads its disks: the Xbox image reads
// the IDE disk and the DVD drive by DMA, each transfer ended by an
// interrupt, and prints each sector's sum and how long it waited for the
// interrupt.  The recording's output is checked against the images, and
// replays of its log print the same, waits included: each completion
// reaches the guest at the instruction where it did in the recording,
// also when the recording was stopped and continued during transfers.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "gl-probe.h"
#include "program-run.h"
#include "temp-file.h"

namespace {

using namespace zyva_test;

constexpr size_t SECTOR = 512;
constexpr size_t DISC_SECTOR = 2048;
constexpr size_t DISK_SECTORS = 1024;
constexpr size_t DISC_SECTORS = 64;
constexpr int DISK_ROUNDS = 12;
constexpr int DISC_ROUNDS = 6;
// The guest's exit through isa-debug-exit with value 0x21.
constexpr int GUEST_STATUS = 67;
// A whole run, even on a loaded machine under the sanitizers.
constexpr int RUN_SECONDS = 240;

std::string image_bytes(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    uint32_t x = seed;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

std::string hex32(uint32_t v)
{
    char buf[9];
    snprintf(buf, sizeof(buf), "%08x", v);
    return buf;
}

// " s s ..." of count sectors of size bytes from byte offset at.
std::string sums(const std::string &img, size_t at, size_t size, int count)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        uint32_t sum = 0;
        for (size_t j = 0; j < size; j += 4) {
            const auto *p = reinterpret_cast<const uint8_t *>(img.data() + at + i * size + j);
            sum += uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24;
        }
        out += " " + hex32(sum);
    }
    return out;
}

// The guest's lines without their wait counts, which the recording's
// timing decides.
std::string without_waits(const std::string &out)
{
    std::string r;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        size_t wait = line.find(" wait ");
        r += (wait == std::string::npos ? line : line.substr(0, wait)) + "\n";
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return r;
}

// The block completions among log-form.py's lines ("async C 4 ID").
int block_events(const std::string &form)
{
    int n = 0;
    for (size_t at = form.find("async "); at != std::string::npos;
         at = form.find("async ", at + 1)) {
        size_t kind = form.find(' ', at + 6);
        if (kind != std::string::npos && form.compare(kind, 3, " 4 ") == 0) {
            n++;
        }
    }
    return n;
}

class DiskReplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board's graphics processor needs OpenGL.
        ZYVA_SKIP_WITHOUT_GL();
        ASSERT_TRUE(write_file(dir_.path("xbox-disks.bin"), read_file(XBOX_DISKS)));
        disk_ = image_bytes(DISK_SECTORS * SECTOR, 1);
        disc_ = image_bytes(DISC_SECTORS * DISC_SECTOR, 2);
        ASSERT_TRUE(write_file(dir_.path("hdd.img"), disk_));
        ASSERT_TRUE(write_file(dir_.path("disc.iso"), disc_));
    }

    // drive adds options to both drives, extra to the command line.
    ProgramRun run(const std::string &rr, const std::string &out, const std::string &drive = "",
                   const std::string &extra = "")
    {
        return run_command(dir_.dir(),
                           ZYVA_BINARY " -machine xbox -bios xbox-disks.bin -nodefaults "
                                       "-display none -device isa-debug-exit "
                                       "-drive file=hdd.img,format=raw,index=0,media=disk" +
                               drive +
                               " -drive file=disc.iso,format=raw,index=1,media=cdrom" + drive +
                               " -serial file:" + out + " -icount shift=7," + rr + extra,
                           RUN_SECONDS);
    }

    std::string expected() const
    {
        std::string want;
        for (int r = 0; r < DISK_ROUNDS; r++) {
            want += "disk " + hex32(uint32_t(r * 37)) + sums(disk_, r * 37 * SECTOR, SECTOR, 4) +
                    "\n";
        }
        for (int r = 0; r < DISC_ROUNDS; r++) {
            want += "disc " + hex32(uint32_t(16 + r * 5)) +
                    sums(disc_, (16 + r * 5) * DISC_SECTOR, DISC_SECTOR, 2) + "\n";
        }
        return want + "done\n";
    }

    TempDir dir_{"replay-disks"};
    std::string disk_;
    std::string disc_;
};

TEST_F(DiskReplay, ReplaysOfTheLogPrintWhatTheRecordingPrinted)
{
    ProgramRun rec = run("rr=record,rrfile=r.log", "rec.txt");
    std::string recorded = read_file(dir_.path("rec.txt"));
    ASSERT_EQ(rec.status, GUEST_STATUS) << rec.err << recorded;
    ASSERT_EQ(without_waits(recorded), expected()) << recorded;

    // The completions are events of the log.
    const std::string form = std::string(PYTHON3 " " LOG_FORM " '") + dir_.path("r.log") + "'";
    ProgramRun events = run_command(dir_.dir(), form, RUN_SECONDS);
    ASSERT_EQ(events.status, 0) << events.out << events.err;
    EXPECT_GE(block_events(events.out), DISK_ROUNDS + DISC_ROUNDS) << events.out;

    for (int round = 0; round < 3; round++) {
        ProgramRun rep = run("rr=replay,rrfile=r.log", "rep.txt");
        std::string replayed = take_file(dir_.path("rep.txt"));
        EXPECT_EQ(rep.status, GUEST_STATUS) << "replay " << round << ": " << rep.err << replayed;
        EXPECT_EQ(replayed, recorded) << "replay " << round;
    }
}

// Sends "stop" and "cont" over the monitor at path, a few milliseconds
// apart, until it is told to end; counts the pairs.
class StopCont {
public:
    explicit StopCont(std::string path) : thread_([this, path] { run(path); }) {}
    ~StopCont() { end(); }
    StopCont(const StopCont &) = delete;
    StopCont &operator=(const StopCont &) = delete;

    int end()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return pairs_;
    }

private:
    void run(const std::string &path)
    {
        int fd = -1;
        while (!done_ && fd < 0) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        char buf[4096];
        while (!done_) {
            if (!say(fd, "stop\n")) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (!say(fd, "cont\n")) {
                break;
            }
            pairs_++;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    static bool say(int fd, const char *line)
    {
        return send(fd, line, strlen(line), MSG_NOSIGNAL) == ssize_t(strlen(line));
    }

    std::atomic<bool> done_{false};
    int pairs_ = 0;
    std::thread thread_;
};

// The requests wait in a throttle, so that stops come while they are in
// flight: what the stop's drain completes is logged at the instruction of
// the stop, where the replay, which does not stop, delivers it too.
TEST_F(DiskReplay, ARecordingStoppedAndContinuedDuringTransfersReplays)
{
    const std::string throttle = ",throttling.iops-total=40";
    StopCont stops(dir_.path("m.sock"));
    ProgramRun rec =
        run("rr=record,rrfile=r.log", "rec.txt", throttle, " -monitor unix:m.sock,server=on,wait=off");
    int pairs = stops.end();
    std::string recorded = read_file(dir_.path("rec.txt"));
    ASSERT_EQ(rec.status, GUEST_STATUS) << rec.err << recorded;
    ASSERT_EQ(without_waits(recorded), expected()) << recorded;
    EXPECT_GE(pairs, 3) << "the recording was hardly stopped";

    for (int round = 0; round < 2; round++) {
        ProgramRun rep = run("rr=replay,rrfile=r.log", "rep.txt", throttle);
        std::string replayed = take_file(dir_.path("rep.txt"));
        EXPECT_EQ(rep.status, GUEST_STATUS) << "replay " << round << ": " << rep.err << replayed;
        EXPECT_EQ(replayed, recorded) << "replay " << round;
    }
}

} // namespace
