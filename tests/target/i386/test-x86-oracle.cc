// The host CPU as the oracle of the integer instructions: every form of the
// table runs natively and in the emulator from the same random starting
// states (registers, flags, data and stack memory), and the registers, the
// defined flags and the memory must agree.  Forms that 64-bit mode lacks
// run natively as 32-bit code in the kernel's 32-bit user segment, 16-bit
// code in a 16-bit code segment of the process's local descriptor table.
//
// The guest mirrors the host region: its code, data and stack segments have
// a base that maps the host region's 32-bit addresses onto guest RAM, so
// addresses and register values are the same on both sides.
//
// Where the architecture leaves a result undefined or the decoder accepts
// more than the host, the expected result is the one the decoder documents
// (the second half of the file): those tests pass on hosts of either
// vendor.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cpuid.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <ios>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oracle-guest.h"
#include "oracle-native.h"
#include "target/i386/x86-fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rng = std::mt19937;

constexpr uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, DF = 0x400, OF = 0x800;
constexpr uint32_t ARITH = CF | PF | AF | ZF | SF | OF;
constexpr uint32_t COMPARED_FLAGS = ARITH | DF;

// Where the guest holds its copy of the host region.
constexpr uint32_t GUEST_REGION = 0x100000;

enum Reg { EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI };

// One starting state: registers, flags, and the bytes of the data area and
// of the stack below the 32-bit snippets' ESP (less the bytes the switch to
// 32-bit code takes).
struct Start {
    OracleRegs regs{};
    Bytes data;
    Bytes stack;
};

// The flags the architecture leaves undefined for this start, on top of
// the form's fixed mask.
using UndefFn = std::function<uint32_t(const Start &)>;
// Narrows a random start to the inputs the form needs (pointers into the
// data area, divisors that do not overflow ...).
using PrepFn = std::function<void(Start &, Rng &, uint32_t region)>;

struct Form {
    std::string name;
    OracleMode mode;
    Bytes code;
    uint32_t undef = 0;
    PrepFn prep;
    UndefFn undef_of;
};

uint32_t biased(Rng &rng)
{
    static const uint32_t special[] = {0,          1,          2,          0x7f,
                                       0x80,       0xff,       0x7fff,     0x8000,
                                       0xffff,     0x7fffffff, 0x80000000, 0xffffffff,
                                       0xfffffffe, 0x10,       0x1f,       0x20};
    switch (rng() % 4) {
    case 0:
        return special[rng() % std::size(special)];
    case 1:
        return rng() & 0xff;
    default:
        return uint32_t(rng());
    }
}

Start random_start(Rng &rng)
{
    Start s;
    for (int r = 0; r < 8; r++) {
        s.regs.r[r] = biased(rng);
    }
    s.regs.eflags = uint32_t(rng()) & ARITH;
    s.data.resize(ORACLE_DATA_SIZE);
    for (auto &b : s.data) {
        b = uint8_t(rng());
    }
    s.stack.resize(ORACLE_STACK_FREE_END - ORACLE_STACK);
    for (auto &b : s.stack) {
        b = uint8_t(rng());
    }
    return s;
}

// ---- Input shaping ----

// reg points into the middle of the data area (room on both sides).
PrepFn ptr(Reg reg)
{
    return [reg](Start &s, Rng &rng, uint32_t region) {
        s.regs.r[reg] = region + ORACLE_DATA + 0x800 + (rng() % 0x800);
    };
}

PrepFn both(PrepFn a, PrepFn b)
{
    return [a, b](Start &s, Rng &rng, uint32_t region) {
        a(s, rng, region);
        b(s, rng, region);
    };
}

PrepFn small(Reg reg, uint32_t below)
{
    return [reg, below](Start &s, Rng &rng, uint32_t) { s.regs.r[reg] = rng() % below; };
}

// Bit offsets that keep a memory bit test inside the data area.
PrepFn bit_offset(Reg reg)
{
    return [reg](Start &s, Rng &rng, uint32_t) { s.regs.r[reg] = uint32_t(int32_t(rng() % 4096) - 2048); };
}

PrepFn with_df(bool random_df)
{
    return [random_df](Start &s, Rng &rng, uint32_t) {
        s.regs.eflags = (s.regs.eflags & ~DF) | (random_df && (rng() & 1) ? DF : 0);
    };
}

PrepFn nonzero(Reg reg)
{
    return [reg](Start &s, Rng &rng, uint32_t) {
        if (s.regs.r[reg] == 0) {
            s.regs.r[reg] = uint32_t(rng()) | 1;
        }
    };
}

// Unsigned division without overflow at each size: the high half of the
// dividend below the divisor.
PrepFn div_ok(int bits)
{
    return [bits](Start &s, Rng &rng, uint32_t) {
        uint32_t mask = bits == 32 ? 0xffffffff : (1u << bits) - 1;
        uint32_t d = s.regs.r[EBX] & mask;
        if (d == 0) {
            d = 1 + rng() % mask;
        }
        s.regs.r[EBX] = (s.regs.r[EBX] & ~mask) | d;
        uint32_t hi = uint32_t(rng()) % d;
        if (bits == 32) {
            s.regs.r[EDX] = hi;
        } else if (bits == 16) {
            s.regs.r[EDX] = (s.regs.r[EDX] & ~0xffffu) | hi;
        } else {
            s.regs.r[EAX] = (s.regs.r[EAX] & ~0xff00u) | (hi << 8);
        }
    };
}

// Signed 32-bit division without overflow: a sign-extended dividend.
PrepFn idiv_ok()
{
    return [](Start &s, Rng &rng, uint32_t) {
        if (s.regs.r[EBX] == 0) {
            s.regs.r[EBX] = uint32_t(rng()) | 1;
        }
        s.regs.r[EDX] = uint32_t(int32_t(s.regs.r[EAX]) >> 31);
        if (s.regs.r[EBX] == 0xffffffff && s.regs.r[EAX] == 0x80000000) {
            s.regs.r[EAX] = 1;
            s.regs.r[EDX] = 0;
        }
    };
}

// A far pointer at [EBX] with the user data selector.
PrepFn far_pointer()
{
    return [](Start &s, Rng &rng, uint32_t region) {
        ptr(EBX)(s, rng, region);
        uint32_t off = s.regs.r[EBX] - region - ORACLE_DATA;
        s.data[off + 4] = 0x2b;
        s.data[off + 5] = 0x00;
    };
}

// ---- Undefined flags that depend on the count ----

// Shifts by CL (or an immediate): nothing is undefined for a zero count;
// else AF, OF unless the count is 1, and CF of SHL/SHR at counts of the
// width or more.
UndefFn shift_undef(int width, int imm = -1)
{
    return [width, imm](const Start &s) -> uint32_t {
        unsigned count = (imm >= 0 ? unsigned(imm) : s.regs.r[ECX]) & 31;
        if (count == 0) {
            return 0;
        }
        uint32_t u = AF;
        if (count != 1) {
            u |= OF;
        }
        if (int(count) >= width) {
            u |= CF;
        }
        return u;
    };
}

UndefFn rotate_undef(int imm = -1)
{
    return [imm](const Start &s) -> uint32_t {
        unsigned count = (imm >= 0 ? unsigned(imm) : s.regs.r[ECX]) & 31;
        return count != 1 && count != 0 ? OF : 0;
    };
}

UndefFn double_shift_undef(int width, int imm = -1)
{
    return [width, imm](const Start &s) -> uint32_t {
        unsigned count = (imm >= 0 ? unsigned(imm) : s.regs.r[ECX]) & 31;
        if (count == 0) {
            return 0;
        }
        uint32_t u = AF;
        if (count != 1) {
            u |= OF;
        }
        if (int(count) > width) {
            u |= ARITH;
        }
        return u;
    };
}

// ---- The emulator side ----

struct Result {
    int vector = -1; // -1: ran to its end
    OracleRegs regs{};
    Bytes data;
    Bytes stack;
};

class Emulator : public OracleGuest {
  public:
    // The user segments map the host region onto the guest's copy.
    explicit Emulator(uint32_t host_region) : OracleGuest(host_region, GUEST_REGION) {}

    X86Machine &machine() { return m_; }

    // The guest's side of OracleNative::install_ldt_data_segment: an LDT
    // whose entry 0 covers the guest's copy of the data area.
    void install_ldt_data_segment(uint32_t limit)
    {
        write_ldt_entry(0, GUEST_REGION + ORACLE_DATA, limit, DATA32_DPL3);
    }

    // The guest's side of OracleNative::install_ldt_stack16_segment: entry
    // 2, a 16-bit data segment over the guest's copy of the region.
    void install_ldt_stack16_segment() { write_ldt_entry(2, GUEST_REGION, 0xffff, DATA16_DPL3); }

    Result run(OracleMode mode, const Bytes &code, const Start &s)
    {
        Bytes c = code;
        c.push_back(0xcc); // INT3 marks the end
        m_.load(GUEST_REGION + ORACLE_SNIPPET, c);
        m_.load(GUEST_REGION + ORACLE_DATA, s.data);
        m_.load(GUEST_REGION + ORACLE_STACK, s.stack);
        if (mode == OracleMode::Code16) {
            // The host's 16-bit LDT code segment: its base is the region.
            m_.load_seg(R_CS, 0x0f, GUEST_REGION, 0xffff, 0x0000fb00);
        } else {
            load_user_code32();
        }
        load_user_data32();
        for (int r = 0; r < 8; r++) {
            m_.reg(r) = s.regs.r[r];
        }
        if (mode == OracleMode::Compat32) {
            m_.reg(ESP) = host_ + ORACLE_ESP32;
        } else if (mode == OracleMode::Code16) {
            m_.reg(ESP) = host_ + ORACLE_ESP16;
        }
        m_.set_eflags((s.regs.eflags & COMPARED_FLAGS) | 0x200);
        const uint32_t start = mode == OracleMode::Code16 ? ORACLE_SNIPPET : host_ + ORACLE_SNIPPET;
        m_.env()->eip = start;
        // The time bound only stops a runaway: a snippet takes microseconds.
        X86RunResult r = m_.run(100, 10000);
        Result out;
        if (r.stop == X86Stop::Exception) {
            bool at_end = r.vector == 3 && r.is_int && r.eip == start + code.size();
            out.vector = at_end ? -1 : r.vector;
        } else {
            out.vector = 1000 + int(r.stop);
        }
        for (int r2 = 0; r2 < 8; r2++) {
            out.regs.r[r2] = m_.reg(r2);
        }
        out.regs.eflags = m_.eflags();
        out.data.assign(m_.ram() + GUEST_REGION + ORACLE_DATA,
                        m_.ram() + GUEST_REGION + ORACLE_DATA + ORACLE_DATA_SIZE);
        out.stack.assign(m_.ram() + GUEST_REGION + ORACLE_STACK,
                         m_.ram() + GUEST_REGION + ORACLE_STACK_FREE_END);
        return out;
    }

  private:
    static constexpr uint32_t LDT = 0x4000;
    // The second dword of a byte-granular, present, writable data
    // descriptor of DPL 3, without base and limit: B set or clear.
    static constexpr uint32_t DATA32_DPL3 = 0x0040f300;
    static constexpr uint32_t DATA16_DPL3 = 0x0000f300;

    // Writes LDT entry index and widens the loaded LDT's limit to it.
    void write_ldt_entry(uint32_t index, uint32_t base, uint32_t limit, uint32_t flags)
    {
        const uint32_t at = LDT + index * 8;
        m_.write32(at, (base << 16) | (limit & 0xffff));
        m_.write32(at + 4, (base & 0xff000000) | ((base >> 16) & 0xff) | flags | (limit & 0xf0000));
        X86SegmentCache &ldt = m_.env()->ldt;
        ldt.selector = 0x40;
        ldt.base = LDT;
        ldt.limit = std::max(ldt.limit, at - LDT + 7);
        ldt.flags = 0x00008200;
    }
};

// ---- Running both sides ----

Result run_native(OracleMode mode, const Bytes &code, const Start &s)
{
    OracleNative &n = oracle_native();
    memcpy(n.data(), s.data.data(), ORACLE_DATA_SIZE);
    memcpy(n.stack(), s.stack.data(), s.stack.size());
    OracleOutcome o = n.run(mode, code, s.regs);
    Result r;
    r.vector = o.vector;
    r.regs = o.regs;
    r.data.assign(n.data(), n.data() + ORACLE_DATA_SIZE);
    r.stack.assign(n.stack(), n.stack() + s.stack.size());
    return r;
}

std::string hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x ", x);
        s += t;
    }
    return s;
}

std::string describe(const Start &s)
{
    char buf[200];
    snprintf(buf, sizeof(buf),
             "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x fl=%03x",
             s.regs.r[0], s.regs.r[1], s.regs.r[2], s.regs.r[3], s.regs.r[4], s.regs.r[5],
             s.regs.r[6], s.regs.r[7], s.regs.eflags);
    return buf;
}

const char *const reg_names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

// Compares one run; returns false (with failures added) on a mismatch.
bool compare(const Form &f, const Start &s, const Result &want, const Result &got,
             uint32_t extra_undef = 0)
{
    std::string where = f.name + " [" + hex(f.code) + "] from " + describe(s);
    if (want.vector != got.vector) {
        ADD_FAILURE() << where << ": host vector " << want.vector << ", emulator " << got.vector;
        return false;
    }
    if (want.vector >= 0) {
        return true; // both faulted the same way
    }
    bool ok = true;
    for (int r = 0; r < 8; r++) {
        if (want.regs.r[r] != got.regs.r[r]) {
            ADD_FAILURE() << where << ": " << reg_names[r] << " host 0x" << std::hex
                          << want.regs.r[r] << ", emulator 0x" << got.regs.r[r];
            ok = false;
        }
    }
    uint32_t mask = COMPARED_FLAGS & ~(f.undef | extra_undef | (f.undef_of ? f.undef_of(s) : 0));
    if ((want.regs.eflags & mask) != (got.regs.eflags & mask)) {
        ADD_FAILURE() << where << ": flags (mask 0x" << std::hex << mask << ") host 0x"
                      << (want.regs.eflags & mask) << ", emulator 0x" << (got.regs.eflags & mask);
        ok = false;
    }
    for (size_t i = 0; i < want.data.size(); i++) {
        if (want.data[i] != got.data[i]) {
            ADD_FAILURE() << where << ": data byte " << i << " host 0x" << std::hex
                          << int(want.data[i]) << ", emulator 0x" << int(got.data[i]);
            ok = false;
            break;
        }
    }
    if (f.mode != OracleMode::Long64) {
        for (size_t i = 0; i < want.stack.size(); i++) {
            if (want.stack[i] != got.stack[i]) {
                ADD_FAILURE() << where << ": stack byte at esp-" << (want.stack.size() - i)
                              << " host 0x" << std::hex << int(want.stack[i]) << ", emulator 0x"
                              << int(got.stack[i]);
                ok = false;
                break;
            }
        }
    }
    return ok;
}

bool host_has(unsigned leaf, int reg, unsigned bit)
{
    unsigned r[4];
    if (!__get_cpuid_count(leaf, 0, &r[0], &r[1], &r[2], &r[3])) {
        return false;
    }
    return (r[reg] >> bit) & 1;
}

class Oracle : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (oracle_native().usable()) {
            emu_ = new Emulator(oracle_native().region_addr());
        }
    }
    static void TearDownTestSuite()
    {
        delete emu_;
        emu_ = nullptr;
    }
    void SetUp() override
    {
        if (emu_ == nullptr) {
            GTEST_SKIP() << "no executable memory below 4 GiB";
        }
    }

    // Runs every form from states random states each.  With to_the_end, a
    // form the host does not run to its end is a failure too (instead of
    // a fault both sides agree on).
    void check_forms(const std::vector<Form> &forms, int states = 64, bool to_the_end = false)
    {
        for (const Form &f : forms) {
            if (f.mode == OracleMode::Compat32 && !oracle_native().compat32_available()) {
                continue;
            }
            if (f.mode == OracleMode::Code16 && !oracle_native().code16_available()) {
                continue;
            }
            // X86_ORACLE_TRACE=1 names each form before it runs (to find
            // the one that takes the program down).
            if (getenv("X86_ORACLE_TRACE") != nullptr) {
                fprintf(stderr, "form %s\n", f.name.c_str());
            }
            Rng rng(uint32_t(std::hash<std::string>()(f.name)));
            int failures = 0;
            for (int i = 0; i < states && failures < 3; i++) {
                Start s = random_start(rng);
                s.regs.eflags &= ~DF;
                if (f.prep) {
                    f.prep(s, rng, oracle_native().region_addr());
                }
                Result want = run_native(f.mode, f.code, s);
                Result got = emu_->run(f.mode, f.code, s);
                if (to_the_end && want.vector >= 0) {
                    ADD_FAILURE() << f.name << " [" << hex(f.code) << "]: the host stopped at vector "
                                  << want.vector;
                    failures++;
                } else if (!compare(f, s, want, got)) {
                    failures++;
                }
            }
        }
    }

    static Emulator *emu_;
};

Emulator *Oracle::emu_;

constexpr OracleMode L = OracleMode::Long64;
constexpr OracleMode C = OracleMode::Compat32;
constexpr OracleMode W = OracleMode::Code16;

// ---- The forms ----

TEST_F(Oracle, ArithmeticAndLogic)
{
    std::vector<Form> forms = {
        {"add r32", L, {0x01, 0xd8}},
        {"adc r32", L, {0x11, 0xd8}},
        {"sbb r32", L, {0x19, 0xd8}},
        {"sub r32", L, {0x29, 0xd8}},
        {"cmp r32", L, {0x39, 0xd8}},
        {"and r32", L, {0x21, 0xd8}, AF},
        {"or r32", L, {0x09, 0xd8}, AF},
        {"xor r32", L, {0x31, 0xd8}, AF},
        {"xor self", L, {0x31, 0xc0}, AF},
        {"test r32", L, {0x85, 0xd8}, AF},
        {"add ah,bl", L, {0x00, 0xdc}},
        {"adc bl,ah", L, {0x10, 0xe3}},
        {"sbb al,bh", L, {0x18, 0xf8}},
        {"sub ah,al", L, {0x28, 0xc4}},
        {"cmp bh,ch", L, {0x38, 0xef}},
        {"add r16", L, {0x66, 0x01, 0xd8}},
        {"sbb r16", L, {0x66, 0x19, 0xd8}},
        {"sub r16 r/m", L, {0x66, 0x2b, 0xc3}},
        {"add eax,imm8", L, {0x83, 0xc0, 0x7f}},
        {"sub eax,-128", L, {0x83, 0xe8, 0x80}},
        {"xor ebx,imm32", L, {0x81, 0xf3, 0x78, 0x56, 0x34, 0x12}, AF},
        {"adc ah,0xff", L, {0x80, 0xd4, 0xff}},
        {"sbb ax,1", L, {0x66, 0x83, 0xd8, 0x01}},
        {"add eax,imm32", L, {0x05, 0x00, 0x00, 0x00, 0x80}},
        {"sub al,1", L, {0x2c, 0x01}},
        {"cmp ax,imm16", L, {0x66, 0x3d, 0x00, 0x80}},
        {"test al,imm8", L, {0xa8, 0x81}, AF},
        {"inc eax", L, {0xff, 0xc0}},
        {"dec ecx", L, {0xff, 0xc9}},
        {"inc ah", L, {0xfe, 0xc4}},
        {"dec bx", L, {0x66, 0xff, 0xcb}},
        {"not eax", L, {0xf7, 0xd0}},
        {"neg eax", L, {0xf7, 0xd8}},
        {"neg ah", L, {0xf6, 0xdc}},
        {"neg bx", L, {0x66, 0xf7, 0xdb}},
        {"cwde", L, {0x98}},
        {"cbw", L, {0x66, 0x98}},
        {"cdq", L, {0x99}},
        {"cwd", L, {0x66, 0x99}},
        {"add then adc", L, {0x01, 0xd8, 0x11, 0xca}},
        {"sub then sbb", L, {0x29, 0xd8, 0x19, 0xca}},
        {"cmc", L, {0xf5}},
        {"clc stc", L, {0xf8, 0xf9}},
        {"lock add to a register", L, {0xf0, 0x01, 0xd8}},
    };
    check_forms(forms);
}

TEST_F(Oracle, MultiplyAndDivide)
{
    const uint32_t MUL_UNDEF = SF | ZF | AF | PF;
    std::vector<Form> forms = {
        {"mul r32", L, {0xf7, 0xe3}, MUL_UNDEF},
        {"mul r8", L, {0xf6, 0xe3}, MUL_UNDEF},
        {"mul r16", L, {0x66, 0xf7, 0xe3}, MUL_UNDEF},
        {"imul r32", L, {0xf7, 0xeb}, MUL_UNDEF},
        {"imul r8", L, {0xf6, 0xeb}, MUL_UNDEF},
        {"imul r16", L, {0x66, 0xf7, 0xeb}, MUL_UNDEF},
        {"imul r32,r/m", L, {0x0f, 0xaf, 0xc3}, MUL_UNDEF},
        {"imul r16,r/m", L, {0x66, 0x0f, 0xaf, 0xc3}, MUL_UNDEF},
        {"imul r32,imm32", L, {0x69, 0xc3, 0x39, 0x30, 0x00, 0x00}, MUL_UNDEF},
        {"imul r32,imm8", L, {0x6b, 0xc3, 0xf0}, MUL_UNDEF},
        {"imul r16,imm", L, {0x66, 0x69, 0xc3, 0x2c, 0x01}, MUL_UNDEF},
        {"div r32", L, {0xf7, 0xf3}, ARITH, div_ok(32)},
        {"div r16", L, {0x66, 0xf7, 0xf3}, ARITH, div_ok(16)},
        {"div r8", L, {0xf6, 0xf3}, ARITH, div_ok(8)},
        {"idiv r32", L, {0xf7, 0xfb}, ARITH, idiv_ok()},
        // Random operands: mostly a divide error on both sides.
        {"div r32 any", L, {0xf7, 0xf3}, ARITH},
        {"idiv r8 any", L, {0xf6, 0xfb}, ARITH},
    };
    check_forms(forms);
}

TEST_F(Oracle, ShiftsAndRotates)
{
    std::vector<Form> forms = {
        {"shl r32,cl", L, {0xd3, 0xe0}, 0, nullptr, shift_undef(32)},
        {"shr r32,cl", L, {0xd3, 0xe8}, 0, nullptr, shift_undef(32)},
        {"sar r32,cl", L, {0xd3, 0xf8}, 0, nullptr, shift_undef(32)},
        {"shl r8,cl", L, {0xd2, 0xe4}, 0, nullptr, shift_undef(8)},
        {"shr r8,cl", L, {0xd2, 0xe8}, 0, nullptr, shift_undef(8)},
        {"sar r16,cl", L, {0x66, 0xd3, 0xf8}, 0, nullptr, shift_undef(16)},
        {"shl r16,cl", L, {0x66, 0xd3, 0xe0}, 0, nullptr, shift_undef(16)},
        {"rol r32,cl", L, {0xd3, 0xc0}, 0, nullptr, rotate_undef()},
        {"ror r32,cl", L, {0xd3, 0xc8}, 0, nullptr, rotate_undef()},
        {"rol r8,cl", L, {0xd2, 0xc0}, 0, nullptr, rotate_undef()},
        {"ror r16,cl", L, {0x66, 0xd3, 0xc8}, 0, nullptr, rotate_undef()},
        {"rcl r32,cl", L, {0xd3, 0xd0}, 0, nullptr, rotate_undef()},
        {"rcr r32,cl", L, {0xd3, 0xd8}, 0, nullptr, rotate_undef()},
        {"rcl r8,cl", L, {0xd2, 0xd0}, 0, nullptr, rotate_undef()},
        {"rcr r16,cl", L, {0x66, 0xd3, 0xd8}, 0, nullptr, rotate_undef()},
        {"shl r32,5", L, {0xc1, 0xe0, 0x05}, 0, nullptr, shift_undef(32, 5)},
        {"sar r32,31", L, {0xc1, 0xf8, 0x1f}, 0, nullptr, shift_undef(32, 31)},
        {"shl r32,1", L, {0xd1, 0xe0}, 0, nullptr, shift_undef(32, 1)},
        {"shr r8,1", L, {0xd0, 0xec}, 0, nullptr, shift_undef(8, 1)},
        {"rcr r32,1", L, {0xd1, 0xd8}, 0, nullptr, rotate_undef(1)},
        {"rol r8,8", L, {0xc0, 0xc0, 0x08}, 0, nullptr, rotate_undef(8)},
        {"ror r8,3", L, {0xc0, 0xc8, 0x03}, 0, nullptr, rotate_undef(3)},
        {"rol r32,0", L, {0xc1, 0xc0, 0x00}, 0, nullptr, rotate_undef(0)},
        {"shl r32,cl after sub", L, {0x29, 0xd8, 0xd3, 0xe0}, 0, nullptr, shift_undef(32)},
        {"shld r32,cl", L, {0x0f, 0xa5, 0xd8}, 0, nullptr, double_shift_undef(32)},
        {"shrd r32,cl", L, {0x0f, 0xad, 0xd8}, 0, nullptr, double_shift_undef(32)},
        {"shld r32,4", L, {0x0f, 0xa4, 0xd8, 0x04}, 0, nullptr, double_shift_undef(32, 4)},
        {"shrd r32,28", L, {0x0f, 0xac, 0xd8, 0x1c}, 0, nullptr, double_shift_undef(32, 28)},
        // 16-bit counts up to 16 only: above, the result is undefined (see
        // the documented results below).
        {"shld r16,cl", L, {0x66, 0x0f, 0xa5, 0xd8}, 0, small(ECX, 17), double_shift_undef(16)},
        {"shrd r16,cl", L, {0x66, 0x0f, 0xad, 0xd8}, 0, small(ECX, 17), double_shift_undef(16)},
    };
    check_forms(forms);
}

TEST_F(Oracle, BitInstructions)
{
    // ZF too: one vendor keeps it, the other leaves it undefined.
    const uint32_t BT_UNDEF = OF | SF | AF | PF | ZF;
    const uint32_t SCAN_UNDEF = CF | OF | SF | AF | PF;
    std::vector<Form> forms = {
        {"bt r32,r32", L, {0x0f, 0xa3, 0xd8}, BT_UNDEF},
        {"bts r32,r32", L, {0x0f, 0xab, 0xd8}, BT_UNDEF},
        {"btr r32,r32", L, {0x0f, 0xb3, 0xd8}, BT_UNDEF},
        {"btc r32,r32", L, {0x0f, 0xbb, 0xd8}, BT_UNDEF},
        {"bt r16,r16", L, {0x66, 0x0f, 0xa3, 0xd8}, BT_UNDEF},
        {"bt r32,5", L, {0x0f, 0xba, 0xe0, 0x05}, BT_UNDEF},
        {"btc r32,31", L, {0x0f, 0xba, 0xf8, 0x1f}, BT_UNDEF},
        {"bts r16,17", L, {0x66, 0x0f, 0xba, 0xe8, 0x11}, BT_UNDEF},
        {"bsf", L, {0x0f, 0xbc, 0xc3}, SCAN_UNDEF, nonzero(EBX)},
        {"bsr", L, {0x0f, 0xbd, 0xc3}, SCAN_UNDEF, nonzero(EBX)},
        {"bsf r16", L, {0x66, 0x0f, 0xbc, 0xc3}, SCAN_UNDEF,
         [](Start &s, Rng &rng, uint32_t) { s.regs.r[EBX] = (s.regs.r[EBX] & ~0xffffu) | (1 + rng() % 0xffff); }},
        {"bswap eax", L, {0x0f, 0xc8}},
        {"bswap ebx", L, {0x0f, 0xcb}},
    };
    if (host_has(0x80000001, 2, 5)) {
        forms.push_back({"lzcnt", L, {0xf3, 0x0f, 0xbd, 0xc3}, OF | SF | AF | PF});
        forms.push_back({"lzcnt r16", L, {0x66, 0xf3, 0x0f, 0xbd, 0xc3}, OF | SF | AF | PF});
    }
    if (host_has(7, 1, 3)) {
        forms.push_back({"tzcnt", L, {0xf3, 0x0f, 0xbc, 0xc3}, OF | SF | AF | PF});
    }
    if (host_has(1, 2, 23)) {
        forms.push_back({"popcnt", L, {0xf3, 0x0f, 0xb8, 0xc3}});
        forms.push_back({"popcnt r16", L, {0x66, 0xf3, 0x0f, 0xb8, 0xc3}});
    }
    check_forms(forms);
}

TEST_F(Oracle, DataMovement)
{
    std::vector<Form> forms = {
        {"cmovl", L, {0x0f, 0x4c, 0xc3}},
        {"cmovbe", L, {0x0f, 0x46, 0xc3}},
        {"cmovp r16", L, {0x66, 0x0f, 0x4a, 0xc3}},
        {"setg", L, {0x0f, 0x9f, 0xc0}},
        {"setb ah", L, {0x0f, 0x92, 0xc4}},
        {"setno after add", L, {0x01, 0xd8, 0x0f, 0x91, 0xc1}},
        {"movzx r32,r8", L, {0x0f, 0xb6, 0xc7}},
        {"movsx r32,r16", L, {0x0f, 0xbf, 0xc3}},
        {"movsx r16,r8", L, {0x66, 0x0f, 0xbe, 0xc4}},
        {"xchg ah,al", L, {0x86, 0xc4}},
        {"xchg eax,ebx", L, {0x93}},
        {"lea sib", L, {0x8d, 0x04, 0x5b}},
        {"lea sib disp8", L, {0x8d, 0x44, 0x8e, 0x10}},
        {"lea r16", L, {0x66, 0x8d, 0x84, 0x8e, 0x00, 0x00, 0x01, 0x00}},
        {"xadd r8", L, {0x0f, 0xc0, 0xc3}},
        {"xadd same register", L, {0x0f, 0xc1, 0xc0}},
        {"cmpxchg r8", L, {0x0f, 0xb0, 0xcb}},
        {"cmpxchg r32", L, {0x0f, 0xb1, 0xcb}},
        {"cmpxchg r32 equal", L, {0x89, 0xd8, 0x0f, 0xb1, 0xcb}},
        {"jcc taken or not", L, {0x29, 0xd8, 0x7c, 0x02, 0x31, 0xc9, 0x90}},
        {"loop-free setcc chain", L, {0x39, 0xd8, 0x0f, 0x97, 0xc0, 0x0f, 0x9c, 0xc4}},
    };
    check_forms(forms);
}

TEST_F(Oracle, MemoryOperands)
{
    std::vector<Form> forms = {
        {"add [ebx],eax", L, {0x01, 0x03}, 0, ptr(EBX)},
        {"add eax,[ebx]", L, {0x03, 0x03}, 0, ptr(EBX)},
        {"sub [ebx+16],eax", L, {0x29, 0x43, 0x10}, 0, ptr(EBX)},
        {"adc [ebx] r16", L, {0x66, 0x11, 0x03}, 0, ptr(EBX)},
        {"xor byte [ebx],imm", L, {0x80, 0x33, 0x5a}, AF, ptr(EBX)},
        {"cmp dword [ebx+esi*4-8],0", L, {0x83, 0x7c, 0xb3, 0xf8, 0x00}, 0, both(ptr(EBX), small(ESI, 64))},
        {"add byte [ebx],al", L, {0x00, 0x03}, 0, ptr(EBX)},
        {"sbb [ebx],eax", L, {0x19, 0x03}, 0, ptr(EBX)},
        {"or word [ebx],imm8", L, {0x66, 0x83, 0x0b, 0x5a}, AF, ptr(EBX)},
        {"and [ebx+ecx],eax", L, {0x21, 0x04, 0x0b}, AF, both(ptr(EBX), small(ECX, 256))},
        {"inc dword [ebx]", L, {0xff, 0x03}, 0, ptr(EBX)},
        {"neg dword [ebx]", L, {0xf7, 0x1b}, 0, ptr(EBX)},
        {"not byte [ebx]", L, {0xf6, 0x13}, 0, ptr(EBX)},
        {"mov [ebx],ax", L, {0x66, 0x89, 0x03}, 0, ptr(EBX)},
        {"mov eax,[ebx+ecx]", L, {0x8b, 0x04, 0x0b}, 0, both(ptr(EBX), small(ECX, 256))},
        {"mov byte [ebx],imm", L, {0xc6, 0x03, 0xa5}, 0, ptr(EBX)},
        {"lock add [ebx],eax", L, {0xf0, 0x01, 0x03}, 0, ptr(EBX)},
        {"lock xadd [ebx],eax", L, {0xf0, 0x0f, 0xc1, 0x03}, 0, ptr(EBX)},
        {"lock dec word [ebx]", L, {0xf0, 0x66, 0xff, 0x0b}, 0, ptr(EBX)},
        {"lock neg [ebx]", L, {0xf0, 0xf7, 0x1b}, 0, ptr(EBX)},
        {"lock neg byte [ebx]", L, {0xf0, 0xf6, 0x1b}, 0, ptr(EBX)},
        {"cmpxchg [ebx],ecx", L, {0x0f, 0xb1, 0x0b}, 0, ptr(EBX)},
        {"lock cmpxchg [ebx] equal", L, {0x8b, 0x03, 0xf0, 0x0f, 0xb1, 0x0b}, 0, ptr(EBX)},
        {"cmpxchg8b [esi]", L, {0x0f, 0xc7, 0x0e}, 0, ptr(ESI)},
        {"cmpxchg8b [esi] equal", L, {0x8b, 0x06, 0x8b, 0x56, 0x04, 0x0f, 0xc7, 0x0e}, 0, ptr(ESI)},
        {"xchg [ebx],eax", L, {0x87, 0x03}, 0, ptr(EBX)},
        {"bt [ebx],eax", L, {0x0f, 0xa3, 0x03}, OF | SF | ZF | AF | PF, both(ptr(EBX), bit_offset(EAX))},
        {"bts [ebx],eax", L, {0x0f, 0xab, 0x03}, OF | SF | ZF | AF | PF, both(ptr(EBX), bit_offset(EAX))},
        {"lock btr [ebx],eax", L, {0xf0, 0x0f, 0xb3, 0x03}, OF | SF | ZF | AF | PF, both(ptr(EBX), bit_offset(EAX))},
        {"btc word [ebx],ax", L, {0x66, 0x0f, 0xbb, 0x03}, OF | SF | ZF | AF | PF, both(ptr(EBX), bit_offset(EAX))},
        {"bt [ebx],imm", L, {0x0f, 0xba, 0x23, 0x25}, OF | SF | ZF | AF | PF, ptr(EBX)},
        {"shl dword [ebx],cl", L, {0xd3, 0x23}, 0, ptr(EBX), shift_undef(32)},
        {"rcr word [ebx],1", L, {0x66, 0xd1, 0x1b}, 0, ptr(EBX), rotate_undef(1)},
        {"shrd [ebx],eax,cl", L, {0x0f, 0xad, 0x03}, 0, ptr(EBX), double_shift_undef(32)},
        {"imul eax,[ebx],7", L, {0x6b, 0x03, 0x07}, SF | ZF | AF | PF, ptr(EBX)},
        {"movzx eax,byte [ebx]", L, {0x0f, 0xb6, 0x03}, 0, ptr(EBX)},
        {"cmovne eax,[ebx]", L, {0x0f, 0x45, 0x03}, 0, ptr(EBX)},
        {"setc [ebx]", L, {0x0f, 0x92, 0x03}, 0, ptr(EBX)},
    };
    check_forms(forms);
}

TEST_F(Oracle, StringInstructions)
{
    auto str = [](uint32_t count_below) {
        return both(both(ptr(ESI), ptr(EDI)), both(small(ECX, count_below), with_df(true)));
    };
    std::vector<Form> forms = {
        {"movsb", L, {0xa4}, 0, str(1)},
        {"movsd", L, {0xa5}, 0, str(1)},
        {"movsw", L, {0x66, 0xa5}, 0, str(1)},
        {"rep movsb", L, {0xf3, 0xa4}, 0, str(200)},
        {"rep movsd", L, {0xf3, 0xa5}, 0, str(64)},
        {"rep stosd", L, {0xf3, 0xab}, 0, str(64)},
        {"rep stosb", L, {0xf3, 0xaa}, 0, str(300)},
        {"lodsw", L, {0x66, 0xad}, 0, str(1)},
        {"cmpsb", L, {0xa6}, 0, str(1)},
        {"repe cmpsb", L, {0xf3, 0xa6}, 0, str(64)},
        {"repne scasb", L, {0xf2, 0xae}, 0, str(64)},
        {"repe scasd", L, {0xf3, 0xaf}, 0, str(32)},
        {"rep lodsb", L, {0xf3, 0xac}, 0, str(32)},
    };
    check_forms(forms);
}

// Every condition after every kind of flag-producing instruction: the
// lazy flags as SETcc and Jcc read them.  Only instructions whose CF, PF,
// ZF, SF and OF are all defined (AF, which no condition reads, may not be).
TEST_F(Oracle, ConditionsAfterEachFlagProducer)
{
    struct Producer {
        const char *name;
        Bytes code;
        uint32_t undef;
    } producers[] = {
        {"add", {0x01, 0xd8}, 0},           {"adc", {0x11, 0xd8}, 0},
        {"sub", {0x29, 0xd8}, 0},           {"sbb", {0x19, 0xd8}, 0},
        {"cmp", {0x39, 0xd8}, 0},           {"cmp r8", {0x38, 0xd8}, 0},
        {"sub r16", {0x66, 0x29, 0xd8}, 0}, {"add r8", {0x00, 0xd8}, 0},
        {"and", {0x21, 0xd8}, AF},          {"test r16", {0x66, 0x85, 0xd8}, AF},
        {"xor self", {0x31, 0xc0}, AF},     {"or r8", {0x08, 0xd8}, AF},
        {"inc", {0xff, 0xc0}, 0},           {"dec r8", {0xfe, 0xc8}, 0},
        {"neg", {0xf7, 0xd8}, 0},           {"neg r16", {0x66, 0xf7, 0xd8}, 0},
        {"shl 1", {0xd1, 0xe0}, AF},        {"sar r8 1", {0xd0, 0xf8}, AF},
        {"shr 1", {0xd1, 0xe8}, AF},        {"rol 1", {0xd1, 0xc0}, 0},
        {"rcr 1", {0xd1, 0xd8}, 0},         {"stc", {0xf9}, 0},
        {"cmc after sub", {0x29, 0xd8, 0xf5}, 0},
        {"sahf-free: add then inc", {0x01, 0xd8, 0xff, 0xc1}, 0},
    };
    std::vector<Form> forms;
    for (const Producer &p : producers) {
        // SETcc of conditions 0-7, then 8-15, into the eight byte registers.
        for (int half = 0; half < 2; half++) {
            Bytes code = p.code;
            for (int r = 0; r < 8; r++) {
                code.insert(code.end(), {0x0f, uint8_t(0x90 + half * 8 + r), uint8_t(0xc0 + r)});
            }
            forms.push_back({std::string(p.name) + (half ? " setcc 8-15" : " setcc 0-7"), L, code,
                             p.undef});
        }
        // Jcc of each condition over an increment of ECX.
        for (int cc = 0; cc < 16; cc++) {
            Bytes code = p.code;
            code.insert(code.end(), {uint8_t(0x70 + cc), 0x02, 0xff, 0xc1});
            forms.push_back({std::string(p.name) + " jcc " + std::to_string(cc), L, code, p.undef});
        }
    }
    check_forms(forms, 24);
}

// INC and DEC keep CF: right at the start of a block the flags' kind is
// known only at run time.  Each target follows each kind of flag producer
// across a taken jump, in a loop that branches to itself, after IRET
// (32-bit code) and, for shifts by CL, which leave the kind to run time,
// in the same block.  In the loop, RCL ESI,1 after the target records
// each pass's carry; the loop's last pass ends in the target again.  After
// a jump, the target is also followed by instructions that pass CF on and
// then one that reads or one that overwrites it.
TEST_F(Oracle, IncDecKeepTheCarryAtABlockStart)
{
    struct Producer {
        const char *name;
        Bytes code;
        bool run_time_kind = false; // the kind after it is left to run time
    };
    std::vector<Producer> producers = {
        {"nothing", {}},
        {"add", {0x01, 0xd8}},
        {"add r8", {0x00, 0xd8}},
        {"add r16", {0x66, 0x01, 0xd8}},
        {"adc", {0x11, 0xd8}},
        {"sbb r8", {0x18, 0xd8}},
        {"sub", {0x29, 0xd8}},
        {"cmp r16", {0x66, 0x39, 0xd8}},
        {"neg r8", {0xf6, 0xd8}},
        {"and", {0x21, 0xd8}},
        {"test r8", {0x84, 0xd8}},
        {"or r16", {0x66, 0x09, 0xd8}},
        {"xor self", {0x31, 0xc0}},
        {"inc", {0xff, 0xc0}},
        {"inc r8", {0xfe, 0xc0}},
        {"dec r16", {0x66, 0xff, 0xc8}},
        {"imul r32", {0x0f, 0xaf, 0xc3}},
        {"imul r8", {0xf6, 0xeb}},
        {"imul r16", {0x66, 0x0f, 0xaf, 0xc3}},
        {"shl 1", {0xd1, 0xe0}},
        {"shl r8 1", {0xd0, 0xe0}},
        {"sar 1", {0xd1, 0xf8}},
        {"shr r16 1", {0x66, 0xd1, 0xe8}},
        {"bt", {0x0f, 0xa3, 0xd8}},
        {"rcr 1", {0xd1, 0xd8}},
        {"rol 1", {0xd1, 0xc0}},
        {"stc", {0xf9}},
        {"clc", {0xf8}},
        {"cmc after sub", {0x29, 0xd8, 0xf5}},
        {"shl cl", {0xd3, 0xe0}, true},
        {"sub then shr r8 cl", {0x29, 0xd8, 0xd2, 0xe8}, true},
        {"inc then sar r16 cl", {0xff, 0xc0, 0x66, 0xd3, 0xf8}, true},
    };
    if (host_has(1, 2, 23)) {
        producers.push_back({"popcnt", {0xf3, 0x0f, 0xb8, 0xc3}});
    }
    if (host_has(7, 1, 3)) {
        producers.push_back({"blsr", {0xc4, 0xe2, 0x78, 0xf3, 0xcb}});
    }
    if (host_has(7, 1, 19)) {
        producers.push_back({"adcx", {0x66, 0x0f, 0x38, 0xf6, 0xc3}});
        producers.push_back({"adox", {0xf3, 0x0f, 0x38, 0xf6, 0xc3}});
        producers.push_back({"adcx adox", {0x66, 0x0f, 0x38, 0xf6, 0xc3, 0xf3, 0x0f, 0x38, 0xf6, 0xd8}});
    }
    struct Target {
        const char *name;
        Bytes code;
        OracleMode mode; // C: only 32-bit code has the form
    };
    const Target targets[] = {
        {"inc edx", {0xff, 0xc2}, L},
        {"dec dl", {0xfe, 0xca}, L},
        {"inc dx", {0x66, 0xff, 0xc2}, L},
        {"dec dh", {0xfe, 0xce}, L},
        {"inc dword [edi]", {0xff, 0x07}, L},
        {"dec word [edi]", {0x66, 0xff, 0x0f}, L},
        {"inc byte [edi]", {0xfe, 0x07}, L},
        {"lock dec dword [edi]", {0xf0, 0xff, 0x0f}, L},
        {"lock inc word [edi]", {0xf0, 0x66, 0xff, 0x07}, L},
        {"lock dec byte [edi]", {0xf0, 0xfe, 0x0f}, L},
        {"inc edx (42)", {0x42}, C},
        {"dec dx (66 4a)", {0x66, 0x4a}, C},
    };
    // EDI into the data area; ECX a small shift count, or the loop's.
    auto prep = [](bool loop) -> PrepFn {
        return [loop](Start &s, Rng &rng, uint32_t region) {
            ptr(EDI)(s, rng, region);
            s.regs.r[ECX] = loop ? 1 + rng() % 4 : rng() % 3;
        };
    };
    auto cat = [](std::initializer_list<const Bytes *> parts) {
        Bytes out;
        for (const Bytes *p : parts) {
            out.insert(out.end(), p->begin(), p->end());
        }
        return out;
    };
    const Bytes jump = {0xeb, 0x00};
    const Bytes rcl_esi = {0xd1, 0xd6};
    // PUSHFD; PUSH CS; CALL next; next: ADD DWORD [ESP],5; IRETD: back to
    // the byte after the IRETD with the flags pushed first.
    const Bytes iret = {0x9c, 0x0e, 0xe8, 0x00, 0x00, 0x00, 0x00, 0x83, 0x04, 0x24, 0x05, 0xcf};
    std::vector<Form> forms;
    for (const Target &t : targets) {
        for (const Producer &p : producers) {
            const std::string name = std::string(t.name) + " after " + p.name;
            forms.push_back({name + " and a jump", t.mode, cat({&p.code, &jump, &t.code}), 0,
                             prep(false)});
            // LOOP by ECX: 32-bit code's own address size, else the 67 prefix.
            Bytes loop = cat({&t.code, &rcl_esi, &p.code});
            if (t.mode == L) {
                loop.push_back(0x67);
            }
            loop.push_back(0xe2);
            loop.push_back(uint8_t(-int(loop.size() + 1)));
            forms.push_back({name + " in a loop", t.mode, cat({&loop, &t.code}), 0, prep(true)});
            if (p.run_time_kind) {
                forms.push_back({name + " in one block", t.mode, cat({&p.code, &t.code}), 0,
                                 prep(false)});
            }
        }
        auto producer = [&](const char *name) {
            return std::find_if(producers.begin(), producers.end(),
                                [name](const Producer &q) { return q.name == std::string(name); });
        };
        // IRET leaves the kind to run time whatever came before it.
        for (const char *before : {"nothing", "sub", "stc", "clc", "dec r16"}) {
            forms.push_back({std::string(t.name) + " after " + before + " and iret", C,
                             cat({&producer(before)->code, &iret, &t.code}), 0, prep(false)});
        }
        // Instructions after the target that pass CF on, then one that
        // reads it or one that overwrites it.
        for (const char *before : {"nothing", "add", "sub", "and", "dec r16", "stc", "clc", "shl cl"}) {
            const Bytes &p = producer(before)->code;
            const std::string name = std::string(t.name) + " after " + before + " and a jump, then";
            // mov ebp,esi; inc ebp; mov bh,0x12; mov esi,imm32; dec bp
            const Bytes pass_on = {0x89, 0xf5, 0x45, 0xb7, 0x12, 0xbe, 0x78, 0x56, 0x34, 0x12, 0x66, 0x4d};
            const Bytes adc = {0x11, 0xdd};      // adc ebp,ebx
            const Bytes cmp = {0x66, 0x39, 0xdd}; // cmp bp,bx
            const Bytes sub_imm = {0x2c, 0x05};   // sub al,5
            const Bytes or_imm = {0x83, 0xcd, 0x01}; // or ebp,1
            forms.push_back({name + " adc", C, cat({&p, &jump, &t.code, &pass_on, &adc}), 0, prep(false)});
            forms.push_back({name + " cmp", C, cat({&p, &jump, &t.code, &pass_on, &cmp}), 0, prep(false)});
            forms.push_back({name + " sub al", t.mode, cat({&p, &jump, &t.code, &sub_imm}), 0, prep(false)});
            forms.push_back({name + " or imm8", t.mode, cat({&p, &jump, &t.code, &or_imm}), 0, prep(false)});
        }
    }
    check_forms(forms, 8, true);
}

// The forms that only 32-bit code has.
TEST_F(Oracle, LegacyForms)
{
    if (!oracle_native().compat32_available()) {
        GTEST_SKIP() << "the kernel runs no 32-bit user code";
    }
    std::vector<Form> forms = {
        {"daa", C, {0x27}, OF},
        {"das", C, {0x2f}, OF},
        {"aaa", C, {0x37}, OF | SF | ZF | PF},
        {"aas", C, {0x3f}, OF | SF | ZF | PF},
        {"add then daa", C, {0x00, 0xd8, 0x27}, OF},
        {"sub then das", C, {0x28, 0xd8, 0x2f}, OF},
        {"aam", C, {0xd4, 0x0a}, OF | AF | CF},
        {"aam 7", C, {0xd4, 0x07}, OF | AF | CF},
        {"aad", C, {0xd5, 0x0a}, OF | AF | CF},
        {"aad 16", C, {0xd5, 0x10}, OF | AF | CF},
        {"aam 0", C, {0xd4, 0x00}, OF | AF | CF},
        {"inc eax (40)", C, {0x40}},
        {"dec edi (4f)", C, {0x4f}},
        {"inc bx (66 43)", C, {0x66, 0x43}},
        {"dec esp and back", C, {0x4c, 0x44}},
        {"pusha", C, {0x60, 0x8d, 0x64, 0x24, 0x20}},
        {"pushaw", C, {0x66, 0x60, 0x8d, 0x64, 0x24, 0x10}},
        {"popa", C, {0x8d, 0x64, 0x24, 0xc0, 0x61, 0x8d, 0x64, 0x24, 0x20}},
        {"popaw", C, {0x8d, 0x64, 0x24, 0xe0, 0x66, 0x61, 0x8d, 0x64, 0x24, 0x10}},
        {"push es pop ds", C, {0x06, 0x1f}},
        {"push ss pop es", C, {0x16, 0x07}},
        {"push cs pop eax", C, {0x0e, 0x58}},
        {"push ds pop ss", C, {0x1e, 0x17}},
        {"push es pop ax", C, {0x06, 0x66, 0x58, 0x8d, 0x64, 0x24, 0x02}},
        {"push pop r32", C, {0x50, 0x5b}},
        {"push imm8 pop", C, {0x6a, 0x80, 0x59}},
        {"push [ebx] pop [ebx+4]", C, {0xff, 0x33, 0x8f, 0x43, 0x04}, 0, ptr(EBX)},
        {"bound", C, {0x62, 0x03}, 0,
         [](Start &s, Rng &rng, uint32_t region) {
             ptr(EBX)(s, rng, region);
             uint32_t off = s.regs.r[EBX] - region - ORACLE_DATA;
             int32_t lo = int32_t(rng() % 200) - 100, hi = lo + int32_t(rng() % 200);
             memcpy(&s.data[off], &lo, 4);
             memcpy(&s.data[off + 4], &hi, 4);
             s.regs.r[EAX] = uint32_t(int32_t(rng() % 400) - 200);
         }},
        {"bound r16", C, {0x66, 0x62, 0x03}, 0, ptr(EBX)},
        {"les", C, {0xc4, 0x03, 0x8c, 0xc1}, 0, far_pointer()},
        {"lds", C, {0xc5, 0x03, 0x8c, 0xd9, 0x1e, 0x07}, 0, far_pointer()},
        {"into", C, {0xce}},
        {"add then into", C, {0x01, 0xd8, 0xce}},
        {"82 as 80", C, {0x82, 0xc0, 0x05}},
        {"82 sbb", C, {0x82, 0xdc, 0x7f}},
        {"lahf", C, {0x9f}},
        {"sahf", C, {0x9e}},
        {"lea [bx+si]", C, {0x67, 0x8d, 0x00}},
        {"lea [bx+di+disp8]", C, {0x67, 0x8d, 0x41, 0x7f}},
        {"lea [bp+si-1]", C, {0x67, 0x8d, 0x42, 0xff}},
        {"lea [bx+disp16]", C, {0x67, 0x8d, 0x87, 0x34, 0x12}},
        {"lea [disp16]", C, {0x67, 0x8d, 0x06, 0x78, 0x56}},
        {"lea ax,[bp-128]", C, {0x67, 0x66, 0x8d, 0x46, 0x80}},
        {"lea [di+disp16]", C, {0x67, 0x8d, 0x8d, 0xff, 0xff}},
        {"lea [si]", C, {0x67, 0x8d, 0x1c}},
        {"jcxz not taken", C, {0x67, 0xe3, 0x01, 0x90}},
        {"loopd", C, {0x31, 0xc0, 0x40, 0xe2, 0xfd}, 0,
         [](Start &s, Rng &rng, uint32_t) { s.regs.r[ECX] = 1 + rng() % 99; }},
        {"enter leave", C, {0xc8, 0x10, 0x00, 0x00, 0xc9}},
        // Nesting levels copy frame pointers from the old frame at EBP.
        {"enter level 3", C, {0xc8, 0x08, 0x00, 0x03, 0xc9}, 0,
         [](Start &s, Rng &rng, uint32_t region) {
             s.regs.r[EBP] = region + ORACLE_STACK + 0x1000 + (rng() % 0x1000);
         }},
        {"enter level 1 r16", C, {0x66, 0xc8, 0x04, 0x00, 0x01, 0x66, 0xc9}, 0,
         [](Start &s, Rng &rng, uint32_t region) {
             s.regs.r[EBP] = region + ORACLE_STACK + 0x1000 + (rng() % 0x1000);
         }},
        // With a 16-bit operand size only BP takes the frame pointer: the
        // upper half of EBP is random and kept (LEA drops the frame).
        {"enter r16 keeps the upper half of ebp", C,
         {0x66, 0xc8, 0x04, 0x00, 0x00, 0x8d, 0x64, 0x24, 0x06}},
        {"enter level 1 r16 keeps the upper half of ebp", C,
         {0x66, 0xc8, 0x04, 0x00, 0x01, 0x8d, 0x64, 0x24, 0x08}},
        {"pushfd pop", C, {0x9c, 0x58}},
        // POPFD of the arithmetic flags and DF only (AC would make the
        // host's own code fault).
        {"popfd", C, {0x25, 0xd5, 0x0c, 0x00, 0x00, 0x50, 0x9d}},
        {"pushf popf r16", C, {0x66, 0x9c, 0x66, 0x9d}},
        {"xlat", C, {0xd7}, 0, ptr(EBX)},
    };
    check_forms(forms);
}

// 16-bit code: the default operand and address sizes are 16 bits (66 and
// 67 select 32), near branches and the stack operations are 16-bit.  The
// native side runs it in a 16-bit code segment of the local descriptor
// table.
TEST_F(Oracle, SixteenBitCode)
{
    if (!oracle_native().code16_available()) {
        GTEST_SKIP() << "the kernel runs no 16-bit code for the process";
    }
    std::vector<Form> forms = {
        {"add ax,bx", W, {0x01, 0xd8}},
        {"add eax,ebx", W, {0x66, 0x01, 0xd8}},
        {"sbb ax,imm16", W, {0x1d, 0x34, 0x12}},
        {"sub eax,imm32", W, {0x66, 0x2d, 0x78, 0x56, 0x34, 0x12}},
        {"inc ax (40)", W, {0x40}},
        {"dec edi (66 4f)", W, {0x66, 0x4f}},
        {"imul ax,bx,imm8", W, {0x6b, 0xc3, 0x85}, SF | ZF | AF | PF},
        {"mul bx", W, {0xf7, 0xe3}, SF | ZF | AF | PF},
        {"div bx", W, {0xf7, 0xf3}, ARITH, div_ok(16)},
        {"shl ax,cl", W, {0xd3, 0xe0}, 0, nullptr, shift_undef(16)},
        {"shld ax,bx,cl", W, {0x0f, 0xa5, 0xd8}, 0, small(ECX, 17), double_shift_undef(16)},
        {"bsf ax,bx", W, {0x0f, 0xbc, 0xc3}, CF | OF | SF | AF | PF,
         [](Start &s, Rng &rng, uint32_t) { s.regs.r[EBX] = (s.regs.r[EBX] & ~0xffffu) | (1 + rng() % 0xffff); }},
        {"cwd", W, {0x99}},
        {"cdq (66 99)", W, {0x66, 0x99}},
        {"cbw", W, {0x98}},
        {"movzx ax,bl", W, {0x0f, 0xb6, 0xc3}},
        {"movsx eax,bx", W, {0x66, 0x0f, 0xbf, 0xc3}},
        {"xchg ax,bx", W, {0x93}},
        {"lea ax,[bx+si+5]", W, {0x8d, 0x40, 0x05}},
        {"lea eax,[ebx+ecx*2] (67)", W, {0x67, 0x66, 0x8d, 0x04, 0x4b}},
        {"jcc rel8", W, {0x29, 0xd8, 0x7c, 0x01, 0x41}},
        {"jcc rel16", W, {0x29, 0xd8, 0x0f, 0x8c, 0x01, 0x00, 0x41}},
        {"jmp rel16", W, {0xe9, 0x01, 0x00, 0x41}},
        {"call rel16 and back", W, {0xe8, 0x01, 0x00, 0x41, 0x5b}},
        {"push pop r16", W, {0x50, 0x5b}},
        {"push pop r32 (66)", W, {0x66, 0x50, 0x66, 0x5b}},
        {"push imm16 pop", W, {0x68, 0x34, 0x12, 0x59}},
        {"pusha popa", W, {0x60, 0x61}},
        {"pushad (66)", W, {0x66, 0x60, 0x66, 0x67, 0x8d, 0x64, 0x24, 0x20}},
        {"pushf pop", W, {0x9c, 0x58}},
        {"push es pop ds", W, {0x06, 0x1f}},
        {"loop", W, {0x31, 0xc0, 0x40, 0xe2, 0xfd}, 0,
         [](Start &s, Rng &rng, uint32_t) { s.regs.r[ECX] = (s.regs.r[ECX] & ~0xffffu) | (1 + rng() % 99); }},
        {"jcxz", W, {0xe3, 0x01, 0x41}},
        // ENTER sets BP only; LEAVE then loads the whole ESP from EBP (the
        // stack segment is 32-bit): EBP's upper half is the region's.
        {"enter leave", W, {0xc8, 0x06, 0x00, 0x00, 0xc9}, 0,
         [](Start &s, Rng &, uint32_t region) {
             s.regs.r[EBP] = (region & 0xffff0000) | (s.regs.r[EBP] & 0xffff);
         }},
        {"aaa", W, {0x37}, OF | SF | ZF | PF},
        {"daa", W, {0x27}, OF},
        {"setcc", W, {0x39, 0xd8, 0x0f, 0x9c, 0xc0, 0x0f, 0x97, 0xc4}},
        {"cmov ax,bx", W, {0x0f, 0x44, 0xc3}},
    };
    check_forms(forms);
}

// Memory operands with 16-bit addresses: through a data segment of the
// local descriptor table over the data area (limit 0x1fff), loaded into DS
// around the instruction.  The upper halves of the address registers are
// random: 16-bit addressing must drop them.  The addresses stay within the
// limit: the translator checks no data segment limits (the host would
// raise #GP past it).
TEST_F(Oracle, SixteenBitAddressing)
{
    if (!oracle_native().compat32_available()) {
        GTEST_SKIP() << "the kernel runs no 32-bit user code";
    }
    if (!oracle_native().install_ldt_data_segment(0x1fff)) {
        GTEST_SKIP() << "the kernel keeps no local descriptor table for the process";
    }
    emu_->install_ldt_data_segment(0x1fff);
    // push ds; push 7; pop ds; the instruction; pop ds.
    auto in_ds = [](const Bytes &insn) {
        Bytes code(insn.size() + 5);
        const uint8_t enter[] = {0x1e, 0x6a, 0x07, 0x1f};
        memcpy(code.data(), enter, sizeof(enter));
        memcpy(code.data() + sizeof(enter), insn.data(), insn.size());
        code.back() = 0x1f;
        return code;
    };
    PrepFn low16 = [](Start &s, Rng &rng, uint32_t) {
        for (Reg r : {EBX, EBP, ESI, EDI}) {
            s.regs.r[r] = (s.regs.r[r] & 0xffff0000) | (8 + rng() % 0x7f0);
        }
    };
    std::vector<Form> forms = {
        {"mov eax,[bx+si]", C, in_ds({0x67, 0x8b, 0x00}), 0, low16},
        {"mov eax,[bx+di+0x10]", C, in_ds({0x67, 0x8b, 0x41, 0x10}), 0, low16},
        {"add eax,[si]", C, in_ds({0x67, 0x03, 0x04}), 0, low16},
        {"add [di],eax", C, in_ds({0x67, 0x01, 0x05}), 0, low16},
        {"mov eax,[bx]", C, in_ds({0x67, 0x8b, 0x07}), 0, low16},
        {"mov eax,[0x100]", C, in_ds({0x67, 0x8b, 0x06, 0x00, 0x01}), 0, low16},
        {"inc word [bx]", C, in_ds({0x67, 0x66, 0xff, 0x07}), 0, low16},
        {"mov eax,ds:[bp+si]", C, in_ds({0x67, 0x3e, 0x8b, 0x02}), 0, low16},
        {"mov eax,ds:[bp+di-8]", C, in_ds({0x67, 0x3e, 0x8b, 0x43, 0xf8}), 0, low16},
        {"xor [bx+si+0x1000],ax", C, in_ds({0x67, 0x66, 0x31, 0x80, 0x00, 0x10}), AF, low16},
        {"mov eax,[bx+si+0x800]", C, in_ds({0x67, 0x8b, 0x80, 0x00, 0x08}), 0, low16},
        {"lea then mov [bx+si]", C, in_ds({0x67, 0x8d, 0x00, 0x67, 0x8b, 0x00}), 0, low16},
    };
    check_forms(forms);
}

// ENTER on a 16-bit stack: SS is a 16-bit data segment of the local
// descriptor table over the region (SP = the offset in the region), loaded
// around the instruction with ESP taken from EBX, whose upper half is
// random; ESI receives ESP after ENTER.  Only SP moves, wrapping at
// 64 KiB, and the frame pointer is ESP after the push of EBP, upper half
// included.  When the push of EBP wraps SP, processors differ on the
// frame pointer's upper half (some borrow from it): the 32-bit forms start
// from an SP that does not wrap, and the wrap is documented below.
TEST_F(Oracle, EnterOnASixteenBitStack)
{
    if (!oracle_native().compat32_available()) {
        GTEST_SKIP() << "the kernel runs no 32-bit user code";
    }
    if (!oracle_native().install_ldt_stack16_segment()) {
        GTEST_SKIP() << "the kernel keeps no local descriptor table for the process";
    }
    emu_->install_ldt_stack16_segment();
    // mov cx, ss; mov edx, esp; push 0x17; pop ss; mov esp, ebx; the
    // instruction; mov esi, esp; mov ss, cx; mov esp, edx.
    auto on_stack16 = [](const Bytes &insn) {
        static const uint8_t before[] = {0x66, 0x8c, 0xd1, 0x89, 0xe2,
                                         0x6a, 0x17, 0x17, 0x89, 0xdc};
        static const uint8_t after[] = {0x89, 0xe6, 0x8e, 0xd1, 0x89, 0xd4};
        Bytes code(std::begin(before), std::end(before));
        code.insert(code.end(), insn.begin(), insn.end());
        code.insert(code.end(), std::begin(after), std::end(after));
        return code;
    };
    // SP and BP within the stack area (the nesting levels read below BP),
    // SP at times 0, so that the pushes wrap to the top of the segment (a
    // push across its limit would be #SS on the host).
    auto stack16 = [](bool may_wrap) -> PrepFn {
        return [may_wrap](Start &s, Rng &rng, uint32_t) {
            const bool wrap = may_wrap && rng() % 4 == 0;
            const uint32_t sp = wrap ? 0 : ORACLE_STACK + 0x800 + (rng() % 0x2000 & ~3u);
            s.regs.r[EBX] = (s.regs.r[EBX] & 0xffff0000) | sp;
            s.regs.r[EBP] = (s.regs.r[EBP] & 0xffff0000) | (ORACLE_STACK + 0x800 + rng() % 0x2000);
        };
    };
    std::vector<Form> forms = {
        {"enter 8,0", C, on_stack16({0xc8, 0x08, 0x00, 0x00}), 0, stack16(false)},
        {"enter 6,1", C, on_stack16({0xc8, 0x06, 0x00, 0x01}), 0, stack16(false)},
        {"enter 4,3", C, on_stack16({0xc8, 0x04, 0x00, 0x03}), 0, stack16(false)},
        {"enter 8,0 r16", C, on_stack16({0x66, 0xc8, 0x08, 0x00, 0x00}), 0, stack16(true)},
        {"enter 2,2 r16", C, on_stack16({0x66, 0xc8, 0x02, 0x00, 0x02}), 0, stack16(true)},
    };
    check_forms(forms);
}

// ---- Results the architecture leaves open or the host refuses: as the
// decoder documents them ----

class Documented : public Oracle {
  protected:
    // Runs code in the emulator from a random start prepared by prep.
    Result emulate(const Bytes &code, Start &s)
    {
        return emu_->run(L, code, s);
    }
};

// A LOCK prefix on an instruction that cannot be locked is ignored: the
// result is that of the instruction without it (the host refuses it).
TEST_F(Documented, LockOnUnlockableInstructionsIsIgnored)
{
    struct Case {
        const char *name;
        Bytes locked, plain;
        uint32_t undef;
    } cases[] = {
        {"lock mov load", {0xf0, 0x8b, 0x03}, {0x8b, 0x03}, 0},
        {"lock mov store", {0xf0, 0x89, 0x03}, {0x89, 0x03}, 0},
        {"lock cmp mem", {0xf0, 0x39, 0x03}, {0x39, 0x03}, 0},
        {"lock bt mem", {0xf0, 0x0f, 0xa3, 0x03}, {0x0f, 0xa3, 0x03}, OF | SF | ZF | AF | PF},
        {"lock movzx", {0xf0, 0x0f, 0xb6, 0x03}, {0x0f, 0xb6, 0x03}, 0},
        {"lock xadd register", {0xf0, 0x0f, 0xc1, 0xd8}, {0x0f, 0xc1, 0xd8}, 0},
    };
    Rng rng(17);
    for (const Case &c : cases) {
        for (int i = 0; i < 16; i++) {
            Start s = random_start(rng);
            s.regs.eflags &= ~DF;
            s.regs.r[EAX] &= 0x7f;
            ptr(EBX)(s, rng, oracle_native().region_addr());
            Result want = run_native(L, c.plain, s);
            Result got = emulate(c.locked, s);
            Form f{c.name, L, c.locked, c.undef};
            if (!compare(f, s, want, got)) {
                break;
            }
        }
    }
}

// ENTER with a 32-bit operand on a 16-bit stack whose SP is 0: the push
// of EBP wraps SP to 0xfffc and the frame pointer is ESP after it, upper
// half kept (the processors that borrow from the upper half differ).
TEST_F(Documented, EnterWrappingASixteenBitStackKeepsTheUpperHalf)
{
    if (!oracle_native().compat32_available()) {
        GTEST_SKIP() << "the kernel runs no 32-bit user code";
    }
    emu_->install_ldt_stack16_segment();
    // mov cx, ss; mov edx, esp; push 0x17; pop ss; mov esp, ebx; enter 8,0;
    // mov esi, esp; mov ss, cx; mov esp, edx.
    const Bytes code = {0x66, 0x8c, 0xd1, 0x89, 0xe2, 0x6a, 0x17, 0x17, 0x89, 0xdc,
                        0xc8, 0x08, 0x00, 0x00, 0x89, 0xe6, 0x8e, 0xd1, 0x89, 0xd4};
    Rng rng(29);
    for (uint32_t upper : {0x00000000u, 0x12340000u, 0xffff0000u}) {
        Start s = random_start(rng);
        s.regs.r[EBX] = upper;
        Result got = emu_->run(C, code, s);
        ASSERT_LT(got.vector, 0) << std::hex << upper;
        EXPECT_EQ(got.regs.r[EBP], upper | 0xfffc) << std::hex << upper;
        EXPECT_EQ(got.regs.r[ESI], upper | 0xfff4) << std::hex << upper;
    }
}

// C6, C7 and 8F ignore the reg field of their ModR/M byte: the result is
// that of reg field 0 (the host refuses the others).
TEST_F(Documented, MovAndPopIgnoreTheRegField)
{
    struct Case {
        const char *name;
        OracleMode mode;
        Bytes any_reg, reg0;
    } cases[] = {
        {"c7 /1", L, {0xc7, 0xc8, 0x78, 0x56, 0x34, 0x12}, {0xc7, 0xc0, 0x78, 0x56, 0x34, 0x12}},
        {"c6 /7", L, {0xc6, 0xfb, 0x5a}, {0xc6, 0xc3, 0x5a}},
        {"c7 /3 mem", L, {0xc7, 0x1b, 0x01, 0x02, 0x03, 0x04}, {0xc7, 0x03, 0x01, 0x02, 0x03, 0x04}},
        {"8f /2", C, {0x6a, 0x11, 0x8f, 0xd1}, {0x6a, 0x11, 0x8f, 0xc1}},
    };
    Rng rng(23);
    for (const Case &c : cases) {
        if (c.mode == C && !oracle_native().compat32_available()) {
            continue;
        }
        for (int i = 0; i < 8; i++) {
            Start s = random_start(rng);
            s.regs.eflags &= ~DF;
            ptr(EBX)(s, rng, oracle_native().region_addr());
            Result want = run_native(c.mode, c.reg0, s);
            Result got = emu_->run(c.mode, c.any_reg, s);
            Form f{c.name, c.mode, c.any_reg};
            if (!compare(f, s, want, got)) {
                break;
            }
        }
    }
}

TEST_F(Documented, F1IsRefused)
{
    Rng rng(1);
    Start s = random_start(rng);
    Result r = emulate({0x90, 0xf1}, s);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(emu_->machine().env()->eip, oracle_native().region_addr() + ORACLE_SNIPPET + 1);
}

// BSWAP swaps all four bytes whatever the operand size.
TEST_F(Documented, BswapWithOperandSizePrefixSwapsTheWholeRegister)
{
    Rng rng(2);
    for (int i = 0; i < 16; i++) {
        Start s = random_start(rng);
        s.regs.eflags &= ~DF;
        Result want = run_native(L, {0x0f, 0xc9}, s);
        Result got = emulate({0x66, 0x0f, 0xc9}, s);
        Form f{"66 bswap ecx", L, {0x66, 0x0f, 0xc9}};
        if (!compare(f, s, want, got)) {
            break;
        }
    }
}

// SALC: AL = CF ? 0xff : 0; nothing else changes.
TEST_F(Documented, SalcSetsAlFromCarry)
{
    Rng rng(3);
    for (uint32_t cf : {0u, 1u}) {
        Start s = random_start(rng);
        s.regs.eflags = (s.regs.eflags & ~(DF | CF)) | cf;
        Result r = emulate({0xd6}, s);
        ASSERT_EQ(r.vector, -1);
        EXPECT_EQ(r.regs.r[EAX], (s.regs.r[EAX] & ~0xffu) | (cf ? 0xff : 0));
        EXPECT_EQ(r.regs.eflags & COMPARED_FLAGS, s.regs.eflags & COMPARED_FLAGS);
        for (int reg = 1; reg < 8; reg++) {
            if (reg != ESP) {
                EXPECT_EQ(r.regs.r[reg], s.regs.r[reg]);
            }
        }
    }
}

// BSF and BSR of zero leave the destination and set ZF.
TEST_F(Documented, BitScanOfZeroKeepsTheDestination)
{
    Rng rng(4);
    for (const Bytes &code : {Bytes{0x0f, 0xbc, 0xc3}, Bytes{0x0f, 0xbd, 0xc3},
                              Bytes{0x66, 0x0f, 0xbc, 0xc3}, Bytes{0x66, 0x0f, 0xbd, 0xc3}}) {
        Start s = random_start(rng);
        s.regs.eflags &= ~DF;
        s.regs.r[EBX] = code[0] == 0x66 ? 0xabcd0000 : 0;
        Result r = emulate(code, s);
        ASSERT_EQ(r.vector, -1);
        EXPECT_EQ(r.regs.r[EAX], s.regs.r[EAX]) << hex(code);
        EXPECT_NE(r.regs.eflags & ZF, 0u) << hex(code);
    }
}

// 16-bit SHLD and SHRD with counts of 17 to 31 shift through a 32-bit
// value made of both operands, as Intel processors do.
TEST_F(Documented, SixteenBitDoubleShiftsAboveSixteen)
{
    Rng rng(5);
    for (bool right : {false, true}) {
        for (unsigned count = 17; count < 32; count++) {
            Start s = random_start(rng);
            s.regs.eflags &= ~DF;
            s.regs.r[ECX] = count | (uint32_t(rng()) & ~31u);
            Bytes code = {0x66, 0x0f, uint8_t(right ? 0xad : 0xa5), 0xd8};
            Result r = emulate(code, s);
            ASSERT_EQ(r.vector, -1);
            uint32_t dst = s.regs.r[EAX] & 0xffff, src = s.regs.r[EBX] & 0xffff;
            uint32_t res;
            if (right) {
                uint32_t wide = dst | (src << 16);
                res = (wide >> count) | (dst << (32 - count));
            } else {
                uint32_t wide = dst | (src << 16);
                res = (dst << count) | (wide >> (32 - count));
            }
            EXPECT_EQ(r.regs.r[EAX], (s.regs.r[EAX] & 0xffff0000) | (res & 0xffff))
                << (right ? "shrd" : "shld") << " count " << count << " dst " << std::hex << dst
                << " src " << src;
        }
    }
}

} // namespace
