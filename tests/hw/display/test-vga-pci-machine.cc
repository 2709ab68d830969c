// The PCI display cards on the Xbox's bus 0 as a user runs them.
//
// "VGA" (guests/xbox-std-vga.asm): its legacy ports answer in the board's
// I/O space, its register window in BAR 2, and the board's RAM lies over
// its legacy window.
//
// "secondary-vga", and "VGA" with the same image built for its class: a
// flash image (guests/xbox-secondary-vga.asm) places the card's BARs, sets 640x480x32
// through the register window, fills the frame and selects the big-endian
// frame buffer; the monitor's screendump of the card shows the frame with
// its bytes swapped.  The monitor then turns the card's
// "big-endian-framebuffer" off, the guest sees it in the register, and the
// next screendump shows the frame as written.
#include "util/osdep.h"

#include "gl-probe.h"
#include "program-run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zyva_test::read_file;

constexpr int W = 640, H = 480;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// A binary PPM (maxval 255) as a picture; an empty one when it is not one.
Picture read_ppm(const std::string &path)
{
    Picture p;
    std::string data = read_file(path);
    int w = 0, h = 0, maxval = 0, header = 0;
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxval, &header) != 3 || maxval != 255) {
        return p;
    }
    header++; // the single white-space byte after maxval
    if (w <= 0 || h <= 0 || data.size() < size_t(header) + size_t(w) * h * 3) {
        return p;
    }
    p.width = w;
    p.height = h;
    p.rgb.assign(data.begin() + header, data.begin() + header + size_t(w) * h * 3);
    return p;
}

uint32_t pattern(uint32_t i)
{
    return (i * 0x9e3779b1u) & 0xffffff;
}

// How many pixels differ from what the pixel function gives; the first
// one's index in *first.
template <typename F> int mismatches(const Picture &p, F want, int *first)
{
    int bad = 0;
    *first = -1;
    for (int i = 0; i < W * H; i++) {
        uint32_t rgb[3];
        want(pattern(uint32_t(i)), rgb);
        if (p.rgb[size_t(i) * 3] != rgb[0] || p.rgb[size_t(i) * 3 + 1] != rgb[1] ||
            p.rgb[size_t(i) * 3 + 2] != rgb[2]) {
            if (*first < 0) {
                *first = i;
            }
            bad++;
        }
    }
    return bad;
}

// With no option ROM ("romfile=") and with the default one, which no
// package ships: the card is the same.
TEST(StandardVgaMachine, PortsAndWindowAnswerAndRamCoversTheLegacyWindow)
{
    ZYVA_SKIP_WITHOUT_GL();
    for (const char *card : {"VGA,romfile=", "VGA"}) {
        SCOPED_TRACE(card);
        zyva_test::TempDir tmp("std-vga");
        zyva_test::BiosRun r = zyva_test::run_bios(
            tmp.dir(), XBOX_STD_VGA, std::string("-machine xbox -device isa-debug-exit -device ") + card);
        EXPECT_EQ(r.status, 67) << r.err;
        EXPECT_EQ(r.debugcon, "ports ok\nwindow ok\nram ok\n");
    }
}

struct ScreenCard {
    const char *device;
    const char *image;
};

class PciVgaScreen : public ::testing::TestWithParam<ScreenCard> {};

INSTANTIATE_TEST_SUITE_P(Cards, PciVgaScreen,
                         ::testing::Values(ScreenCard{"secondary-vga", XBOX_SECONDARY_VGA},
                                           ScreenCard{"VGA", XBOX_STD_VGA_SCREEN}),
                         [](const ::testing::TestParamInfo<ScreenCard> &info) {
                             return info.index == 0 ? std::string("Secondary")
                                                    : std::string("Standard");
                         });

TEST_P(PciVgaScreen, ScreendumpShowsTheFrameInTheGuestsByteOrder)
{
    ZYVA_SKIP_WITHOUT_GL();
    const ScreenCard &card = GetParam();
    zyva_test::TempDir tmp("pci-vga-screen");
    ASSERT_TRUE(zyva_test::write_file(tmp.path("flash.bin"), read_file(card.image)));
    // Each wait for the guest is bounded (1200 x 0.1 s), and so is the run.
    const std::string wait = "i=0; while [ $i -lt 1200 ] && ! grep -q %s out.txt 2>/dev/null; do "
                             "sleep 0.1; i=$((i+1)); done; ";
    auto wait_for = [&](const char *word) {
        std::string w = wait;
        w.replace(w.find("%s"), 2, word);
        return w;
    };
    const std::string script =
        "cd '" + tmp.dir() + "' && ( " + wait_for("drawn") +
        "echo 'screendump big.ppm v1'; "
        "echo 'zom-set /machine/peripheral/v1 big-endian-framebuffer false'; " +
        wait_for("little") +
        "echo 'screendump little.ppm v1'; echo quit ) | timeout -s KILL 180 " ZYVA_BINARY
        " -machine xbox -nodefaults -display none -debugcon file:out.txt -device isa-debug-exit"
        " -device " + card.device + ",id=v1 -bios flash.bin -monitor stdio >monitor.txt 2>stderr.txt";
    int st = system(script.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(tmp.path("stderr.txt"));
    ASSERT_EQ(read_file(tmp.path("out.txt")), "drawn\nlittle\n");

    struct Case {
        const char *file;
        void (*want)(uint32_t v, uint32_t rgb[3]);
    };
    const Case cases[] = {
        // Each dword read big-endian: its bytes 1 and 2 are red and green,
        // byte 3 (zero) is blue.
        {"big.ppm",
         [](uint32_t v, uint32_t rgb[3]) {
             rgb[0] = (v >> 8) & 0xff;
             rgb[1] = (v >> 16) & 0xff;
             rgb[2] = 0;
         }},
        {"little.ppm",
         [](uint32_t v, uint32_t rgb[3]) {
             rgb[0] = (v >> 16) & 0xff;
             rgb[1] = (v >> 8) & 0xff;
             rgb[2] = v & 0xff;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Picture p = read_ppm(tmp.path(c.file));
        ASSERT_EQ(p.width, W);
        ASSERT_EQ(p.height, H);
        int first = -1;
        EXPECT_EQ(mismatches(p, c.want, &first), 0) << "first at pixel " << first;
    }
}

} // namespace
