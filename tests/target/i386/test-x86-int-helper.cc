// The integer helpers against the host CPU: DIV and IDIV (results and the
// cases that raise #DE, which the host reports as SIGFPE), rotate through
// carry, PDEP and PEXT; and CMPXCHG8B, BOUND and the decimal adjustments on
// the x86 test machine.
#include "util/osdep.h"

#include <cpuid.h>
#include <setjmp.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <ios>
#include <utility>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/helper.h"
#include "target/i386/x86-fixture.h"
#include "target/i386/x86-raise.h"

namespace {

// ---- The host's division, with its divide error caught ----

sigjmp_buf host_fault_jmp;

void on_sigfpe(int)
{
    siglongjmp(host_fault_jmp, 1);
}

// Installs the SIGFPE handler for the life of the object.
struct HostDivideErrorTrap {
    struct sigaction old {};
    HostDivideErrorTrap()
    {
        struct sigaction sa {};
        sa.sa_handler = on_sigfpe;
        // The handler leaves by a long jump: let the next fault in.
        sa.sa_flags = SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGFPE, &sa, &old);
    }
    ~HostDivideErrorTrap() { sigaction(SIGFPE, &old, nullptr); }
};

struct HostDiv {
    bool fault;
    uint32_t eax, edx;
};

enum class DivOp { Divb, Idivb, Divw, Idivw, Divl, Idivl };

// Runs the host's DIV or IDIV on EDX:EAX (only the named parts used) with
// the divisor; the byte and word forms keep the other bits as they were.
[[gnu::noinline]] void host_div_raw(DivOp op, uint32_t *eax, uint32_t *edx, uint32_t divisor)
{
    uint32_t ra = *eax, rd = *edx;
    switch (op) {
    case DivOp::Divb:
        asm volatile("divb %b2" : "+a"(ra), "+d"(rd) : "q"(divisor) : "cc");
        break;
    case DivOp::Idivb:
        asm volatile("idivb %b2" : "+a"(ra), "+d"(rd) : "q"(divisor) : "cc");
        break;
    case DivOp::Divw:
        asm volatile("divw %w2" : "+a"(ra), "+d"(rd) : "r"(divisor) : "cc");
        break;
    case DivOp::Idivw:
        asm volatile("idivw %w2" : "+a"(ra), "+d"(rd) : "r"(divisor) : "cc");
        break;
    case DivOp::Divl:
        asm volatile("divl %2" : "+a"(ra), "+d"(rd) : "r"(divisor) : "cc");
        break;
    case DivOp::Idivl:
        asm volatile("idivl %2" : "+a"(ra), "+d"(rd) : "r"(divisor) : "cc");
        break;
    }
    *eax = ra;
    *edx = rd;
}

// The same, with a divide error (SIGFPE) caught: fault set, registers not
// meaningful.
HostDiv host_div(DivOp op, uint32_t eax, uint32_t edx, uint32_t divisor)
{
    static uint32_t regs[2];
    regs[0] = eax;
    regs[1] = edx;
    // The mask is saved and restored so that the jump out of the handler
    // leaves the thread's signal state as the sanitizers expect it.
    if (sigsetjmp(host_fault_jmp, 1) != 0) {
        return {true, 0, 0};
    }
    host_div_raw(op, &regs[0], &regs[1], divisor);
    return {false, regs[0], regs[1]};
}

void (*const div_helpers[])(CPUX86State *, uint32_t) = {
    helper_divb_AL, helper_idivb_AL, helper_divw_AX, helper_idivw_AX, helper_divl_EAX, helper_idivl_EAX,
};
const char *const div_names[] = {"divb", "idivb", "divw", "idivw", "divl", "idivl"};

class IntHelpers : public testing::Test {
  protected:
    X86Machine m;
    void SetUp() override { m.enter_protected(0x20000); }
    CPUX86State *env() { return m.env(); }
    CPUState *cs() { return m.cs(); }

    // One division through the helper and the host; any difference is a
    // failure.  Returns whether it faulted.
    bool check_div(DivOp op, uint32_t eax, uint32_t edx, uint32_t divisor)
    {
        HostDiv host = host_div(op, eax, edx, divisor);
        env()->regs[R_EAX] = eax;
        env()->regs[R_EDX] = edx;
        int v = x86_raised(cs(), [&] { div_helpers[int(op)](env(), divisor); });
        bool fault = v != -1;
        EXPECT_EQ(fault, host.fault) << div_names[int(op)] << std::hex << " edx:eax=" << edx << ":" << eax
                                     << " divisor=" << divisor;
        if (fault) {
            EXPECT_EQ(v, X86_EXCP_DE);
            // Nothing changes before #DE.
            EXPECT_EQ(env()->regs[R_EAX], eax);
            EXPECT_EQ(env()->regs[R_EDX], edx);
        } else if (!host.fault) {
            EXPECT_EQ(env()->regs[R_EAX], host.eax) << div_names[int(op)] << std::hex << " edx:eax=" << edx
                                                    << ":" << eax << " divisor=" << divisor;
            EXPECT_EQ(env()->regs[R_EDX], host.edx) << div_names[int(op)];
        }
        return fault;
    }
};

uint32_t xorshift(uint32_t &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

TEST_F(IntHelpers, MostNegativeDividendByMinusOneRaisesDivideErrorAtEverySize)
{
    HostDivideErrorTrap trap;
    struct Row {
        DivOp op;
        uint32_t eax, edx, divisor;
    } rows[] = {
        {DivOp::Idivb, 0x8000, 0, 0xff},                  // -32768 / -1
        {DivOp::Idivb, 0xff80, 0, 0xff},                  // -128 / -1
        {DivOp::Idivw, 0x0000, 0x8000, 0xffff},           // -2^31 / -1
        {DivOp::Idivl, 0x00000000, 0x80000000, 0xffffffff}, // -2^63 / -1
    };
    for (const Row &r : rows) {
        EXPECT_TRUE(check_div(r.op, r.eax, r.edx, r.divisor)) << div_names[int(r.op)];
    }
}

TEST_F(IntHelpers, DivisionEdgesMatchTheHost)
{
    HostDivideErrorTrap trap;
    struct Row {
        DivOp op;
        uint32_t eax, edx, divisor;
        bool fault;
    } rows[] = {
        {DivOp::Divb, 0x0100, 0, 1, true},   // quotient 256
        {DivOp::Divb, 0x0100, 0, 2, false},  // AL = 0x80, AH = 0
        {DivOp::Idivb, 0xfff9, 0, 2, false}, // -7 / 2: AL = -3, AH = -1
        {DivOp::Idivb, 0x0080, 0, 0xff, false}, // 128 / -1 = -128 fits
        {DivOp::Idivb, 0xff81, 0, 0xff, false}, // -127 / -1 = 127
        {DivOp::Divw, 0x0000, 0x0001, 1, true},
        {DivOp::Divl, 0xffffffff, 0xfffffffe, 0xffffffff, false},
        {DivOp::Divl, 0, 1, 1, true},
        {DivOp::Idivl, 0x80000000, 0xffffffff, 0xffffffff, true}, // 2^31
        {DivOp::Idivl, 0x80000001, 0xffffffff, 0xffffffff, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(check_div(r.op, r.eax | 0x12340000 * (r.op == DivOp::Divb || r.op == DivOp::Idivb), r.edx,
                            r.divisor),
                  r.fault)
            << div_names[int(r.op)] << std::hex << " " << r.edx << ":" << r.eax << " / " << r.divisor;
    }
    for (int op = 0; op < 6; op++) {
        EXPECT_TRUE(check_div(DivOp(op), 5, 0, 0)) << div_names[op] << " by zero";
    }
}

TEST_F(IntHelpers, RandomDivisionsMatchTheHost)
{
    HostDivideErrorTrap trap;
    uint32_t x = 0x2545f491;
    for (int op = 0; op < 6; op++) {
        for (int i = 0; i < 20000; i++) {
            uint32_t eax = xorshift(x), edx = xorshift(x), divisor = xorshift(x);
            // Make quotients that fit common: small high halves, sign
            // extensions, and divisors of every magnitude.
            switch (i % 4) {
            case 0:
                edx = 0;
                break;
            case 1:
                edx = int32_t(eax) < 0 ? 0xffffffff : 0;
                break;
            case 2:
                divisor >>= (xorshift(x) % 32);
                break;
            default:
                break;
            }
            if (DivOp(op) == DivOp::Divb || DivOp(op) == DivOp::Idivb) {
                eax = (eax & 0xffff0000) | (i % 2 ? (eax & 0xff) : eax & 0xffff);
            }
            check_div(DivOp(op), eax, edx, divisor);
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---- Rotate through carry ----

enum class RotOp { Rcl, Rcr };

uint32_t (*const rcl_helpers[])(CPUX86State *, uint32_t, uint32_t) = {helper_rclb, helper_rclw, helper_rcll};
uint32_t (*const rcr_helpers[])(CPUX86State *, uint32_t, uint32_t) = {helper_rcrb, helper_rcrw, helper_rcrl};

// The host's rotate of value at size code 0/1/2 by count with CF in.
std::pair<uint32_t, uint32_t> host_rotate(RotOp op, int size, uint32_t value, uint32_t count, uint32_t cf)
{
    uint64_t f = cf | X86_EFLAGS_FIXED;
    uint8_t c = uint8_t(count);
#define ROT(insn, cons, T)                                                                          \
    {                                                                                               \
        T v = T(value);                                                                             \
        asm("lea -128(%%rsp), %%rsp\n\tpush %[f]\n\tpopfq\n\t" insn " %%cl, %[v]\n\tpushfq\n\t"     \
            "pop %[f]\n\tlea 128(%%rsp), %%rsp"                                                     \
            : [v] "+" cons(v), [f] "+r"(f)                                                          \
            : "c"(c)                                                                                \
            : "cc", "memory");                                                                      \
        value = v;                                                                                  \
    }
    if (op == RotOp::Rcl) {
        if (size == 0) ROT("rclb", "q", uint8_t) else if (size == 1) ROT("rclw", "r", uint16_t) else ROT("rcll", "r", uint32_t)
    } else {
        if (size == 0) ROT("rcrb", "q", uint8_t) else if (size == 1) ROT("rcrw", "r", uint16_t) else ROT("rcrl", "r", uint32_t)
    }
#undef ROT
    return {value, uint32_t(f)};
}

TEST_F(IntHelpers, RotateThroughCarryMatchesTheHost)
{
    std::vector<uint32_t> values;
    for (uint32_t v = 0; v < 256; v++) {
        values.push_back(v);
    }
    uint32_t x = 0x1234567;
    for (int i = 0; i < 256; i++) {
        values.push_back(xorshift(x));
    }
    for (RotOp op : {RotOp::Rcl, RotOp::Rcr}) {
        for (int size = 0; size < 3; size++) {
            uint32_t width = 8u << size;
            uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
            int mismatches = 0;
            for (uint32_t v : values) {
                for (uint32_t count = 0; count < 64; count++) {
                    for (uint32_t cf = 0; cf <= 1; cf++) {
                        auto [hv, hf] = host_rotate(op, size, v, count, cf);
                        // The other flags of the image pass through.
                        uint32_t flags_in = cf | X86_EFLAGS_ZF | X86_EFLAGS_AF;
                        env()->cc_src = flags_in;
                        uint32_t r = (op == RotOp::Rcl ? rcl_helpers : rcr_helpers)[size](env(), v, count);
                        uint32_t flags = env()->cc_src;
                        // OF is defined for a count of 1 only.
                        uint32_t defined = X86_EFLAGS_CF | ((count & 0x1f) == 1 ? X86_EFLAGS_OF : 0);
                        bool bad = (r & mask) != (hv & mask) || (flags & defined) != (hf & defined) ||
                                   (flags & ~(X86_EFLAGS_CF | X86_EFLAGS_OF)) != (flags_in & ~X86_EFLAGS_CF);
                        if (bad && mismatches++ == 0) {
                            ADD_FAILURE() << (op == RotOp::Rcl ? "rcl" : "rcr") << width << std::hex << " v=" << v
                                          << " count=" << count << " cf=" << cf << ": host " << hv << " flags "
                                          << hf << ", helper " << r << " flags " << flags;
                        }
                    }
                }
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
}

TEST_F(IntHelpers, RotateCountsThatReduceToZeroChangeNothing)
{
    env()->cc_src = X86_EFLAGS_CF | X86_EFLAGS_OF;
    EXPECT_EQ(helper_rclb(env(), 0x81, 9), 0x81u);
    EXPECT_EQ(helper_rclw(env(), 0x8001, 17), 0x8001u);
    EXPECT_EQ(env()->cc_src, X86_EFLAGS_CF | X86_EFLAGS_OF);
    // A 32-bit count of 33 is 1 after masking.
    env()->cc_src = 0;
    EXPECT_EQ(helper_rcll(env(), 0x80000001, 33), 0x00000002u);
    EXPECT_EQ(env()->cc_src & X86_EFLAGS_CF, X86_EFLAGS_CF);
}

// ---- PDEP, PEXT ----

bool host_has_bmi2()
{
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 8));
}

TEST(BitDepositExtract, MatchesTheHost)
{
    EXPECT_EQ(helper_pdep(0b101, 0xf0), 0x50u);
    EXPECT_EQ(helper_pext(0x50, 0xf0), 0b101u);
    if (!host_has_bmi2()) {
        GTEST_SKIP() << "the host has no BMI2";
    }
    uint32_t x = 0xdeadbeef;
    for (int i = 0; i < 20000; i++) {
        uint32_t src = xorshift(x), mask = xorshift(x);
        if (i % 3 == 0) {
            mask &= xorshift(x);
        }
        uint32_t dep, ext;
        asm("pdepl %2, %1, %0" : "=r"(dep) : "r"(src), "r"(mask));
        asm("pextl %2, %1, %0" : "=r"(ext) : "r"(src), "r"(mask));
        ASSERT_EQ(helper_pdep(src, mask), dep) << std::hex << src << " " << mask;
        ASSERT_EQ(helper_pext(src, mask), ext) << std::hex << src << " " << mask;
    }
}

// ---- Decimal adjustment ----

TEST_F(IntHelpers, DecimalAdjustments)
{
    env()->cc_op = CC_OP_EFLAGS;
    env()->cc_src = 0;
    env()->regs[R_EAX] = 0xabcd0207;
    helper_aad(env(), 10);
    EXPECT_EQ(env()->regs[R_EAX], 0xabcd001bu);
    EXPECT_EQ(env()->cc_dst, 0x1bu);
    env()->regs[R_EAX] = 0xabcd001b;
    helper_aam(env(), 10);
    EXPECT_EQ(env()->regs[R_EAX], 0xabcd0207u);
    EXPECT_EQ(env()->cc_dst, 7u);

    // AAA with AL = 0xfa and AF clear: the low digit 0xa > 9, AL = 0 and AH
    // goes up by 2 (the carry of AL + 6).
    env()->regs[R_EAX] = 0x05fa;
    env()->cc_src = 0;
    helper_aaa(env());
    EXPECT_EQ(env()->regs[R_EAX], 0x0700u);
    EXPECT_EQ(env()->cc_src & (X86_EFLAGS_CF | X86_EFLAGS_AF), X86_EFLAGS_CF | X86_EFLAGS_AF);

    // DAA with AL = 0x9a: AL = 0x00 with CF, AF and ZF.
    env()->regs[R_EAX] = 0x9a;
    env()->cc_src = 0;
    helper_daa(env());
    EXPECT_EQ(env()->regs[R_EAX] & 0xff, 0u);
    EXPECT_EQ(env()->cc_src, X86_EFLAGS_CF | X86_EFLAGS_AF | X86_EFLAGS_ZF | X86_EFLAGS_PF);

    // DAS of 0x00 with CF: 0x00 - 0x60 = 0xa0, CF kept.
    env()->regs[R_EAX] = 0x00;
    env()->cc_src = X86_EFLAGS_CF;
    helper_das(env());
    EXPECT_EQ(env()->regs[R_EAX] & 0xff, 0xa0u);
    EXPECT_EQ(env()->cc_src & X86_EFLAGS_CF, X86_EFLAGS_CF);
}

// ---- CMPXCHG8B, BOUND ----

constexpr uint32_t DATA = 0x40000;

TEST_F(IntHelpers, CompareExchangeEightBytes)
{
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        auto op = locked ? helper_cmpxchg8b : helper_cmpxchg8b_unlocked;
        m.write32(DATA, 0x11111111);
        m.write32(DATA + 4, 0x22222222);
        env()->cc_op = CC_OP_EFLAGS;
        env()->cc_src = X86_EFLAGS_CF;
        env()->regs[R_EAX] = 0x11111111;
        env()->regs[R_EDX] = 0x22222222;
        env()->regs[R_EBX] = 0x33333333;
        env()->regs[R_ECX] = 0x44444444;
        ASSERT_EQ(x86_raised(cs(), [&] { op(env(), DATA); }), -1);
        EXPECT_EQ(m.read32(DATA), 0x33333333u);
        EXPECT_EQ(m.read32(DATA + 4), 0x44444444u);
        EXPECT_EQ(env()->cc_src, X86_EFLAGS_CF | X86_EFLAGS_ZF);

        // A mismatch loads the old value and clears ZF.
        env()->regs[R_EAX] = 0;
        ASSERT_EQ(x86_raised(cs(), [&] { op(env(), DATA); }), -1);
        EXPECT_EQ(env()->regs[R_EAX], 0x33333333u);
        EXPECT_EQ(env()->regs[R_EDX], 0x44444444u);
        EXPECT_EQ(m.read32(DATA), 0x33333333u);
        EXPECT_EQ(env()->cc_src, X86_EFLAGS_CF);
    }
}

// The unlocked form stores even on a mismatch, so a read-only page faults.
TEST_F(IntHelpers, UnlockedCompareExchangeWritesBackOnMismatch)
{
    constexpr uint32_t PD = 0x10000, PT = 0x11000;
    m.write32(PD, PT | 0x27);
    for (uint32_t i = 0; i < 1024; i++) {
        // Identity map, supervisor read-only at DATA, writable elsewhere.
        m.write32(PT + i * 4, (i << 12) | ((i << 12) == DATA ? 0x61 : 0x63));
    }
    env()->cr[3] = PD;
    env()->cr[0] |= X86_CR0_PG | X86_CR0_WP;
    env()->regs[R_EAX] = 1; // mismatch
    EXPECT_EQ(x86_raised(cs(), [&] { helper_cmpxchg8b_unlocked(env(), DATA); }), X86_EXCP_PF);
    EXPECT_EQ(env()->error_code, 3);
}

TEST_F(IntHelpers, BoundChecksTheSignedIndexAgainstBothBounds)
{
    m.write16(DATA, uint16_t(-5));
    m.write16(DATA + 2, 7);
    m.write32(DATA + 8, uint32_t(-100000));
    m.write32(DATA + 12, 100000);
    struct Row {
        bool word;
        int32_t index;
        bool fault;
    } rows[] = {
        {true, -5, false},    {true, 7, false},      {true, -6, true},   {true, 8, true},
        {true, 0x10007, false}, // a 16-bit index: only its low half counts
        {false, -100000, false}, {false, 100000, false}, {false, -100001, true}, {false, 100001, true},
    };
    for (const Row &r : rows) {
        int v = x86_raised(cs(), [&] {
            if (r.word) {
                helper_boundw(env(), DATA, r.index);
            } else {
                helper_boundl(env(), DATA + 8, r.index);
            }
        });
        EXPECT_EQ(v, r.fault ? X86_EXCP_BR : -1) << (r.word ? "boundw " : "boundl ") << r.index;
    }
}

} // namespace

namespace {

// In guest code the #DE comes back at the IDIV itself (its state restored
// from the helper's return address), registers untouched.
TEST_F(IntHelpers, GuestIdivOfTheMostNegativeDividendByMinusOneRaisesDivideError)
{
    struct Row {
        const char *what;
        std::vector<uint8_t> code;
        uint32_t idiv_offset;
    };
    const Row rows[] = {
        {"idiv cl", {0x66, 0xb8, 0x00, 0x80, 0xb1, 0xff, 0xf6, 0xf9}, 6},
        {"idiv cx", {0x66, 0xb8, 0x00, 0x00, 0x66, 0xba, 0x00, 0x80, 0x66, 0xb9, 0xff, 0xff, 0x66, 0xf7, 0xf9}, 12},
        {"idiv ecx", {0xb8, 0x00, 0x00, 0x00, 0x80, 0x99, 0xb9, 0xff, 0xff, 0xff, 0xff, 0xf7, 0xf9}, 11},
    };
    constexpr uint32_t code = 0x20000;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> bytes = r.code;
        // mov al, 0; out exit, al; hlt
        bytes.insert(bytes.end(), {0xb0, 0x00, 0xe6, uint8_t(X86_EXIT_PORT), 0xf4});
        m.load(code, bytes);
        m.enter_protected(code);
        m.reg(R_EAX) = 0;
        m.reg(R_EDX) = 0;
        m.trap_exceptions(true);
        X86RunResult res = m.run();
        ASSERT_EQ(res.stop, X86Stop::Exception) << x86_stop_name(res.stop);
        EXPECT_EQ(res.vector, X86_EXCP_DE);
        EXPECT_EQ(res.eip, code + r.idiv_offset);
    }
    EXPECT_EQ(m.reg(R_EAX), 0x80000000u);
    EXPECT_EQ(m.reg(R_EDX), 0xffffffffu);
}

} // namespace
