// The x86 instruction decoder: prefixes, operand and address sizes, the
// instruction-length limit and the dispatch of every opcode to its family.
#include "util/osdep.h"

#include <array>
#include <csetjmp>

#include "translate-families.h"
#include "translate-internal.h"

namespace {

// Who translates an opcode value (0x000-0x1FF).
enum class Family : uint8_t {
    Unknown, // refused: #UD, logged
    Arith,
    Datamov,
    ShiftBit,
    StringIo,
    Control,
    System,
    Group5,
    X87,
    // MMX/SSE/3DNow! and the 0F 38 / 0F 3A maps.
    Sse,
};

struct OpRange {
    int first;
    int last;
    Family family;
};

// The opcode map; values not listed are unknown.  The prefix bytes never
// reach the dispatch, so their one-byte values stay unknown here.
constexpr OpRange kOpcodeRanges[] = {
    // ALU group: 00-05, 08-0D, ... 38-3D (expanded below), BCD adjusts.
    {0x27, 0x27, Family::Arith},
    {0x2f, 0x2f, Family::Arith},
    {0x37, 0x37, Family::Arith},
    {0x3f, 0x3f, Family::Arith},
    {0x40, 0x4f, Family::Arith}, // INC, DEC
    {0x69, 0x69, Family::Arith},
    {0x6b, 0x6b, Family::Arith},
    {0x80, 0x85, Family::Arith}, // group 1, TEST
    {0x98, 0x99, Family::Arith},
    {0xa8, 0xa9, Family::Arith},
    {0xd4, 0xd5, Family::Arith}, // AAM, AAD
    {0xf6, 0xf7, Family::Arith}, // group 3
    {0xfe, 0xfe, Family::Arith}, // group 4
    {0xff, 0xff, Family::Group5},

    {0x06, 0x07, Family::Datamov},
    {0x0e, 0x0e, Family::Datamov},
    {0x16, 0x17, Family::Datamov},
    {0x1e, 0x1f, Family::Datamov},
    {0x50, 0x62, Family::Datamov}, // PUSH, POP, PUSHA, POPA, BOUND
    {0x68, 0x68, Family::Datamov},
    {0x6a, 0x6a, Family::Datamov},
    {0x86, 0x97, Family::Datamov}, // XCHG, MOV, LEA, POP r/m, NOP, XCHG eAX
    {0x9c, 0x9f, Family::Datamov},
    {0xa0, 0xa3, Family::Datamov},
    {0xb0, 0xbf, Family::Datamov},
    {0xc4, 0xc9, Family::Datamov}, // LES, LDS, MOV imm, ENTER, LEAVE
    {0xd6, 0xd7, Family::Datamov}, // SALC, XLAT
    {0xf5, 0xf5, Family::Datamov},
    {0xf8, 0xfd, Family::Datamov}, // CLC STC CLI STI CLD STD

    {0xc0, 0xc1, Family::ShiftBit},
    {0xd0, 0xd3, Family::ShiftBit},

    {0x6c, 0x6f, Family::StringIo},
    {0xa4, 0xa7, Family::StringIo},
    {0xaa, 0xaf, Family::StringIo},
    {0xe4, 0xe7, Family::StringIo},
    {0xec, 0xef, Family::StringIo},

    {0x70, 0x7f, Family::Control},
    {0x9a, 0x9a, Family::Control},
    {0xc2, 0xc3, Family::Control},
    {0xca, 0xcf, Family::Control}, // RET far, INT3, INT n, INTO, IRET
    {0xe0, 0xe3, Family::Control},
    {0xe8, 0xeb, Family::Control},
    {0xf4, 0xf4, Family::Control},

    {0x63, 0x63, Family::System}, // ARPL

    {0x9b, 0x9b, Family::X87}, // FWAIT
    {0xd8, 0xdf, Family::X87},

    // Two-byte opcodes.
    {0x100, 0x103, Family::System},
    {0x106, 0x106, Family::System},
    {0x108, 0x109, Family::System},
    {0x10d, 0x10d, Family::Datamov},
    {0x10e, 0x10f, Family::Sse}, // FEMMS, 3DNow!
    {0x110, 0x117, Family::Sse},
    {0x118, 0x119, Family::Datamov},
    {0x11a, 0x11b, Family::System}, // MPX
    {0x11c, 0x11f, Family::Datamov},
    {0x120, 0x123, Family::System},
    {0x128, 0x12f, Family::Sse},
    {0x130, 0x133, Family::System},
    {0x134, 0x135, Family::Control},
    {0x138, 0x13a, Family::Sse}, // the 0F 38 and 0F 3A maps
    {0x140, 0x14f, Family::Datamov}, // CMOVcc
    {0x150, 0x179, Family::Sse},
    {0x17c, 0x17f, Family::Sse},
    {0x180, 0x18f, Family::Control},
    {0x190, 0x19f, Family::Datamov}, // SETcc
    {0x1a0, 0x1a1, Family::Datamov},
    {0x1a2, 0x1a2, Family::System},
    {0x1a3, 0x1a5, Family::ShiftBit},
    {0x1a8, 0x1a9, Family::Datamov},
    {0x1aa, 0x1aa, Family::System},
    {0x1ab, 0x1ad, Family::ShiftBit},
    {0x1ae, 0x1ae, Family::System},
    {0x1af, 0x1b1, Family::Arith}, // IMUL, CMPXCHG
    {0x1b2, 0x1b2, Family::Datamov},
    {0x1b3, 0x1b3, Family::ShiftBit},
    {0x1b4, 0x1b7, Family::Datamov}, // LFS, LGS, MOVZX
    {0x1b8, 0x1b8, Family::ShiftBit},
    {0x1ba, 0x1bd, Family::ShiftBit},
    {0x1be, 0x1bf, Family::Datamov},
    {0x1c0, 0x1c1, Family::Arith}, // XADD
    {0x1c2, 0x1c2, Family::Sse},
    {0x1c3, 0x1c3, Family::Datamov}, // MOVNTI
    {0x1c4, 0x1c6, Family::Sse},
    {0x1c7, 0x1c7, Family::Arith},    // CMPXCHG8B
    {0x1c8, 0x1cf, Family::ShiftBit}, // BSWAP
    {0x1d0, 0x1fe, Family::Sse},
};

constexpr std::array<Family, 0x200> make_opcode_map()
{
    std::array<Family, 0x200> map{};
    for (int b = 0; b < 0x40; b++) {
        if ((b & 7) < 6) {
            map[size_t(b)] = Family::Arith;
        }
    }
    for (const OpRange &r : kOpcodeRanges) {
        for (int b = r.first; b <= r.last; b++) {
            map[size_t(b)] = r.family;
        }
    }
    return map;
}

constexpr std::array<Family, 0x200> kOpcodeMap = make_opcode_map();

static_assert(kOpcodeMap[0xf1] == Family::Unknown);
static_assert(kOpcodeMap[0x10b] == Family::Unknown && kOpcodeMap[0x1ff] == Family::Unknown);
static_assert(kOpcodeMap[0x1b9] == Family::Unknown && kOpcodeMap[0x1a6] == Family::Unknown);
static_assert(kOpcodeMap[0x38] == Family::Arith && kOpcodeMap[0x3e] == Family::Unknown);

// VEX pp: the legacy prefix it stands for.
constexpr int kVexImpliedPrefix[4] = {0, PFX_OPSIZE, PFX_REP, PFX_REPNE};

bool dispatch_group5(X86DisasContext *s, CPUX86State *env)
{
    int modrm = int(fetch_u8(s));
    switch ((modrm >> 3) & 7) {
    case 0:
    case 1:
        return disas_group5_incdec(s, env, modrm);
    case 2:
    case 3:
    case 4:
    case 5:
        return disas_group5_branch(s, env, modrm);
    case 6:
        return disas_group5_push(s, env, modrm);
    default:
        return false;
    }
}

bool dispatch(X86DisasContext *s, CPUX86State *env, int b)
{
    switch (kOpcodeMap[size_t(b)]) {
    case Family::Arith:
        return disas_arith(s, env, b);
    case Family::Datamov:
        return disas_datamov(s, env, b);
    case Family::ShiftBit:
        return disas_shift_bit(s, env, b);
    case Family::StringIo:
        return disas_string_io(s, env, b);
    case Family::Control:
        return disas_control(s, env, b);
    case Family::System:
        return disas_system(s, env, b);
    case Family::Group5:
        return dispatch_group5(s, env);
    case Family::X87:
        return disas_x87(s, env, b);
    case Family::Sse:
        if (b == 0x10e || b == 0x10f) {
            // FEMMS and 3DNow! take no operand-size or repeat prefix.
            s->prefixes &= ~(PFX_OPSIZE | PFX_REP | PFX_REPNE);
        }
        return disas_sse(s, env, b);
    case Family::Unknown:
        break;
    }
    return false;
}

// Everything after the length-limit recovery point.  Kept out of
// x86_decode_insn so that no local of that frame changes between setjmp
// and a longjmp.
[[gnu::noinline]] void decode_insn_body(X86DisasContext *s, CPUX86State *env)
{
    int prefixes = 0;
    int b;
    for (;;) {
        b = int(fetch_u8(s));
        switch (b) {
        case 0xf3:
            prefixes |= PFX_REP;
            continue;
        case 0xf2:
            prefixes |= PFX_REPNE;
            continue;
        case 0xf0:
            prefixes |= PFX_LOCK;
            continue;
        case 0x66:
            prefixes |= PFX_OPSIZE;
            continue;
        case 0x67:
            prefixes |= PFX_ADSIZE;
            continue;
        case 0x26:
            s->override_seg = R_ES;
            continue;
        case 0x2e:
            s->override_seg = R_CS;
            continue;
        case 0x36:
            s->override_seg = R_SS;
            continue;
        case 0x3e:
            s->override_seg = R_DS;
            continue;
        case 0x64:
            s->override_seg = R_FS;
            continue;
        case 0x65:
            s->override_seg = R_GS;
            continue;
        case 0x0f:
            b = 0x100 | int(fetch_u8(s));
            break;
        case 0xc4:
        case 0xc5: {
            if (!s->code32 || s->vm86) {
                break; // LES, LDS
            }
            int p1 = int(fetch_u8(s));
            if ((p1 & 0xc0) != 0xc0) {
                // A ModR/M byte with a memory form: LES or LDS.
                s->decode_pc--;
                break;
            }
            if (prefixes & (PFX_REP | PFX_REPNE | PFX_LOCK | PFX_OPSIZE)) {
                s->prefixes = prefixes;
                gen_raise_ud(s);
                return;
            }
            int p2 = p1;
            int map = 1;
            if (b == 0xc4) {
                map = p1 & 0x1f;
                p2 = int(fetch_u8(s));
            }
            s->vex_v = (~p2 >> 3) & 15;
            s->vex_l = (p2 >> 2) & 1;
            prefixes |= kVexImpliedPrefix[p2 & 3] | PFX_VEX;
            switch (map) {
            case 1:
                b = 0x100 | int(fetch_u8(s));
                break;
            case 2:
                b = 0x138;
                break;
            case 3:
                b = 0x13a;
                break;
            default:
                s->prefixes = prefixes;
                gen_raise_ud_logged(s);
                return;
            }
            break;
        }
        default:
            break;
        }
        break;
    }

    s->prefixes = prefixes;
    s->addr_size = (s->code32 != 0) != ((prefixes & PFX_ADSIZE) != 0) ? MO_32 : MO_16;
    s->op_size = (s->code32 != 0) != ((prefixes & PFX_OPSIZE) != 0) ? MO_32 : MO_16;

    if (!dispatch(s, env, b)) {
        gen_raise_ud_logged(s);
    }
}

} // namespace

uint32_t x86_decode_insn(X86DisasContext *s, CPUState *cpu)
{
    CPUX86State *env = x86_cpu_env(cpu);
    s->insn_start = s->base.pc_next;
    s->decode_pc = s->base.pc_next;
    s->override_seg = -1;
    s->prefixes = 0;
    s->vex_v = 0;
    s->vex_l = 0;
    s->esp_pop_adjust = 0;

    if (setjmp(s->too_long_exit) != 0) {
        // More than 15 bytes: #GP(0) at the first byte; what was emitted
        // for the instruction before the escape stays in front of it.
        s->esp_pop_adjust = 0;
        gen_raise(s, X86_EXCP_GP, s->insn_start - s->cs_base);
        return s->decode_pc;
    }
    decode_insn_body(s, env);
    return s->decode_pc;
}
