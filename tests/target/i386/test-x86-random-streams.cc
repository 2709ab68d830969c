// Random byte streams as guest code, in every mode the translator runs:
// translating and running them never takes the program down, and every
// stop is one a guest can cause (an exception of the architecture's list
// for the mode, a software interrupt, HLT, the exit port, the time bound).
// Streams are deterministic (fixed seeds); each run is bounded in time.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "target/i386/x86-fixture.h"

namespace {

enum class Mode { Real, Vm86, Protected16, Protected32, User32 };

struct ModeCase {
    const char *name;
    Mode mode;
    uint32_t seed;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint32_t CODE32 = 0x10000;
constexpr uint32_t CODE16 = 0x3000; // inside the 16-bit segments' 64 KiB
constexpr uint32_t STREAM_BYTES = 4096;
constexpr int STREAMS = 200;

// The exceptions guest code can raise; anything else would be a decoder or
// helper fault.  Software interrupts (INT n) may carry any vector.
const std::set<int> guest_vectors = {
    0,  // #DE
    1,  // #DB (single step once TF is set by the stream)
    3,  // #BP raised by a debug register match
    4,  // #OF
    5,  // #BR
    6,  // #UD: every refused opcode
    7,  // #NM
    10, // #TS
    11, // #NP
    12, // #SS
    13, // #GP: privilege, limits, the 15-byte limit
    14, // #PF: a stream may turn paging on
    16, // #MF
    17, // #AC
};

class RandomStreams : public ::testing::TestWithParam<ModeCase> {};

void place(X86Machine &m, Mode mode)
{
    switch (mode) {
    case Mode::Real:
        m.enter_real(CODE32 >> 4, 0);
        break;
    case Mode::Vm86:
        m.enter_vm86(CODE32 >> 4, 0, 0x600, 0x1000);
        break;
    case Mode::Protected16:
        m.enter_protected(CODE16, 0, 0x6000);
        m.load_seg(R_CS, X86_SEL_CODE16, 0, 0xffff, 0x00009b00);
        m.load_seg(R_SS, X86_SEL_DATA16, 0, 0xffff, 0x00009300);
        break;
    case Mode::Protected32:
        m.enter_protected(CODE32, 0, 0x6000);
        break;
    case Mode::User32:
        m.enter_protected(CODE32, 3, 0x6000);
        break;
    }
}

TEST_P(RandomStreams, NeverAbortAndStopOnlyAsAGuestCan)
{
    const ModeCase &c = GetParam();
    X86Machine m(4 << 20, "pentium3");
    m.trap_exceptions(true);
    std::mt19937 rng(c.seed);
    std::map<std::string, int> outcomes;
    uint32_t code = c.mode == Mode::Protected16 ? CODE16 : CODE32;
    for (int i = 0; i < STREAMS; i++) {
        std::vector<uint8_t> bytes(STREAM_BYTES);
        for (auto &b : bytes) {
            b = uint8_t(rng());
        }
        m.load(code, bytes);
        place(m, c.mode);
        for (int r = 0; r < 8; r++) {
            if (r != R_ESP) {
                m.reg(r) = rng();
            }
        }
        X86RunResult r = m.run(50, 20);
        std::string what = x86_stop_name(r.stop);
        if (r.stop == X86Stop::Exception) {
            what += (r.is_int ? " int " : " vector ") + std::to_string(r.vector);
            if (!r.is_int) {
                EXPECT_TRUE(guest_vectors.count(r.vector))
                    << c.name << " stream " << i << ": vector " << r.vector << " at eip 0x"
                    << std::hex << r.eip;
            }
        }
        outcomes[what]++;
    }
    std::string summary;
    for (auto &[what, n] : outcomes) {
        summary += what + ": " + std::to_string(n) + "; ";
    }
    RecordProperty("outcomes", summary);
    printf("%s: %s\n", c.name, summary.c_str());
}

const ModeCase mode_cases[] = {
    {"real", Mode::Real, 0x5eed0001},
    {"vm86", Mode::Vm86, 0x5eed0002},
    {"protected16", Mode::Protected16, 0x5eed0003},
    {"protected32", Mode::Protected32, 0x5eed0004},
    {"user32", Mode::User32, 0x5eed0005},
};

INSTANTIATE_TEST_SUITE_P(Modes, RandomStreams, ::testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
