// Random byte streams as guest code, in every mode the translator runs:
// translating and running them never takes the program down, and every
// stop is one a guest can cause (an exception of the architecture's list
// for the mode, a software interrupt, HLT, the exit port, the time bound).
// A second set lets the CPU deliver what the streams raise, through a
// vector table or IDT of random bytes (random gates, selectors and task
// switches).  Streams are deterministic (fixed seeds); each run is bounded
// in time.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "target/i386/x86-fixture.h"

namespace {

enum class Mode { Real, Vm86, Protected16, Protected32, User32 };

struct ModeCase {
    const char *name;
    Mode mode;
    uint32_t seed;
    // Deliver exceptions through random tables instead of stopping.
    bool deliver = false;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr uint32_t CODE32 = 0x10000;
constexpr uint32_t CODE16 = 0x3000; // inside the 16-bit segments' 64 KiB
constexpr uint32_t STREAM_BYTES = 4096;
constexpr int STREAMS = 200;
constexpr uint32_t IDT = 0x20000;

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
    m.trap_exceptions(!c.deliver);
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
        if (c.deliver) {
            // The vector table (real mode: at 0) or IDT: half of the
            // entries plausible (into the stream, through the fixture's
            // selectors, of every gate kind), the rest random bytes.
            std::vector<uint8_t> table(0x800);
            for (auto &b : table) {
                b = uint8_t(rng());
            }
            for (size_t v = 0; v < 256; v++) {
                if (rng() & 1) {
                    continue;
                }
                uint8_t *g = &table[v * 8];
                uint32_t off = rng() % STREAM_BYTES;
                if (c.mode == Mode::Real) {
                    uint16_t seg = CODE32 >> 4;
                    memcpy(&table[v * 4], &off, 2);
                    memcpy(&table[v * 4 + 2], &seg, 2);
                    continue;
                }
                static const uint16_t sels[] = {X86_SEL_CODE32, X86_SEL_CODE16,
                                                X86_SEL_USER_CODE32, X86_SEL_TSS,
                                                X86_SEL_DATA32};
                static const uint8_t types[] = {0x8e, 0x8f, 0xee, 0xef, 0x85, 0x86, 0x87, 0x0e};
                uint16_t sel = sels[rng() % std::size(sels)];
                uint32_t lin = code + off;
                g[0] = uint8_t(lin);
                g[1] = uint8_t(lin >> 8);
                g[2] = uint8_t(sel);
                g[3] = uint8_t(sel >> 8);
                g[4] = 0;
                g[5] = types[rng() % std::size(types)];
                g[6] = uint8_t(lin >> 16);
                g[7] = uint8_t(lin >> 24);
            }
            if (c.mode == Mode::Real) {
                m.load(0, std::span<const uint8_t>(table).first(0x400));
            } else {
                m.load(IDT, table);
                m.env()->idt.base = IDT;
                m.env()->idt.limit = 0x7ff;
            }
        }
        for (int r = 0; r < 8; r++) {
            if (r != R_ESP) {
                m.reg(r) = rng();
            }
        }
        X86RunResult r = m.run(50, 10);
        std::string what = x86_stop_name(r.stop);
        if (c.deliver) {
            EXPECT_NE(r.stop, X86Stop::Exception);
        }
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
    {"real_delivered", Mode::Real, 0x5eed0011, true},
    {"vm86_delivered", Mode::Vm86, 0x5eed0012, true},
    {"protected16_delivered", Mode::Protected16, 0x5eed0013, true},
    {"protected32_delivered", Mode::Protected32, 0x5eed0014, true},
    {"user32_delivered", Mode::User32, 0x5eed0015, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, RandomStreams, ::testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
