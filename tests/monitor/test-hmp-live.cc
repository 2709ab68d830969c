// The human monitor's dumps of guest-virtual memory and of the registers
// while the guest runs: the program on the ISA-only PC whose BIOS image
// flips CR0.WP and reloads CR3 for ever (guests/isapc-cr-spin.asm), a
// monitor on the standard streams fed the same command many times once the
// guest says it runs with paging on.  Every answer must be the one a
// stopped machine gives;
// under the thread sanitizer, the run must also end without a report
// (the page walk, the display's mode and the register dump read the
// registers the vCPU's thread is changing).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>

#include "program-run.h"

namespace {

using zyva_test::TempDir;

constexpr int kRepeats = 100;

// How often needle occurs in text, the occurrences apart.
int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}

std::string without_cr(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// objdump's listing of the image's spin loop, at linear 0xf1000 in 32-bit
// code, as "0x%08x:  text" lines: its first count instructions.
std::string objdump_spin(int count)
{
    TempDir dir("hmp-live-objdump");
    const auto r = zyva_test::run_command(
        dir.dir(),
        "objdump -D -b binary -m i386 --adjust-vma=0xf0000 --start-address=0xf1000 "
        "--stop-address=0xf1020 '" ISAPC_CR_SPIN "'",
        30);
    EXPECT_EQ(r.status, 0) << r.err;
    static const std::regex line(R"(^\s*([0-9a-f]+):\t(?:[0-9a-f]{2} )+\s*\t(.*)$)");
    std::string out;
    std::istringstream in(r.out);
    for (std::string l; count > 0 && std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            char head[32];
            snprintf(head, sizeof(head), "0x%08llx:  ",
                     static_cast<unsigned long long>(strtoull(m[1].str().c_str(), nullptr, 16)));
            out += head + m[2].str() + "\n";
            count--;
        }
    }
    return out;
}

struct LiveCase {
    const char *name;
    const char *line;
    std::string (*answer)();
    // The answer is the whole reply, else a piece of it that every reply
    // holds once.
    bool whole = true;
};

void PrintTo(const LiveCase &c, std::ostream *os)
{
    *os << c.line;
}

std::string pattern_words()
{
    // The bytes 0..63 the guest wrote at physical 0x2000, seen at linear
    // 0x400000 through its page tables.
    std::string out;
    for (int row = 0; row < 4; row++) {
        char text[80];
        int n = snprintf(text, sizeof(text), "%08x:", 0x400000 + row * 16);
        for (int w = 0; w < 4; w++) {
            const int b = row * 16 + w * 4;
            n += snprintf(text + n, sizeof(text) - size_t(n), " 0x%02x%02x%02x%02x", b + 3, b + 2,
                          b + 1, b);
        }
        out += std::string(text) + "\n";
    }
    return out;
}

std::string spin_listing()
{
    return objdump_spin(4);
}

std::string unmapped()
{
    return "00800000: Cannot access memory\n";
}

// Where the loop reloads CR3 with the same directory and leaves CR4 alone.
std::string paging_registers()
{
    return "CR2=00000000 CR3=00010000 CR4=00000000\n";
}

class LiveGuestDump : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LiveGuestDump, EveryAnswerIsTheStoppedMachinesWhileTheGuestChangesItsRegisters)
{
    const LiveCase &c = GetParam();
    const std::string want = c.answer();
    ASSERT_NE(want, "");
    TempDir tmp("hmp-live");
    std::string lines;
    for (int i = 0; i < kRepeats; i++) {
        lines += std::string(c.line) + "\n";
    }
    lines += "quit\n";
    ASSERT_TRUE(zyva_test::write_file(tmp.path("lines.txt"), lines));
    // The commands go in once the guest has paging on, or once the program
    // has ended without it; the wait for that is bounded, and the program
    // is killed should it not quit.
    ASSERT_TRUE(zyva_test::write_file(tmp.path("feed.sh"),
                                      "for i in $(seq 900); do\n"
                                      "  grep -q ready debugcon.txt 2>/dev/null && break\n"
                                      "  [ -e ended ] && break\n"
                                      "  sleep 0.1\n"
                                      "done\n"
                                      "cat lines.txt\n"));
    const std::string cmd = std::string("sh -c 'sh feed.sh | (timeout -s KILL 150 ") + ZYVA_BINARY +
                            " -machine isapc -nodefaults -display none -bios " ISAPC_CR_SPIN
                            " -debugcon file:debugcon.txt -monitor stdio; st=$?; : >ended; "
                            "exit $st)'";
    const zyva_test::ProgramRun r = zyva_test::run_command(tmp.dir(), cmd, 200);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(zyva_test::read_file(tmp.path("debugcon.txt")), "ready\n");
    const std::string out = without_cr(r.out);
    EXPECT_EQ(occurrences(out, std::string(c.line) + "\n"), kRepeats) << out;
    EXPECT_EQ(occurrences(out, c.whole ? std::string(c.line) + "\n" + want : want), kRepeats)
        << out;
}

const LiveCase kCases[] = {
    {"WordsThroughThePageTables", "x /16wx 0x400000", pattern_words},
    {"Instructions", "x /4i 0xf1000", spin_listing},
    {"UnmappedPage", "x /4xw 0x800000", unmapped},
    {"Registers", "info registers", paging_registers, false},
};

INSTANTIATE_TEST_SUITE_P(Commands, LiveGuestDump, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LiveCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
