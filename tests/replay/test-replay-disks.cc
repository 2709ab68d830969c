// Record and replay of a guest that reads its disks: the Xbox image reads
// the IDE disk and the DVD drive by DMA, each transfer ended by an
// interrupt, and prints each sector's sum and how long it waited for the
// interrupt.  The recording's output is checked against the images, and
// replays of its log print the same, waits included: each completion
// reaches the guest at the instruction where it did in the recording.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

    ProgramRun run(const std::string &rr, const std::string &out)
    {
        return run_command(dir_.dir(),
                           ZYVA_BINARY " -machine xbox -bios xbox-disks.bin -nodefaults "
                                       "-display none -device isa-debug-exit "
                                       "-drive file=hdd.img,format=raw,index=0,media=disk "
                                       "-drive file=disc.iso,format=raw,index=1,media=cdrom "
                                       "-serial file:" +
                               out + " -icount shift=7," + rr,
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

} // namespace
