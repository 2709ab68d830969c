// The op semantics written plainly, one case per op, for comparison with
// generated code.
#include "util/osdep.h"

#include "tcg-ref-interp.h"

#include <bit>
#include <unordered_map>
#include <vector>

namespace {

// The value state of one run. Globals live in memory behind env, so helpers and host loads see
// each write at once; other temps live in vals. A 32-bit value is kept zero-extended, which write
// enforces.
struct Interp {
    TCGContext *s;
    void *env;
    // One slot per temp, indexed by its position in s->temps. Slots start at zero, so a temp read
    // before it is written gives 0.
    std::vector<uint64_t> vals;

    TCGTemp *temp(const TCGOp *op, int i) const { return arg_temp(op->args[i]); }

    // A global's address comes from its base temp, which is read by the same function; the
    // recursion ends at a fixed_reg temp, whose value is env.
    uint64_t read(TCGTemp *ts)
    {
        if (ts->fixed_reg) {
            return reinterpret_cast<uintptr_t>(env);
        }
        if (ts->temp_global) {
            uint8_t *p = reinterpret_cast<uint8_t *>(read(ts->mem_base)) + ts->mem_offset;
            // A 32-bit global owns four bytes only; a wider read would take in whatever lies next
            // to it.
            if (ts->type == TCG_TYPE_I32) {
                uint32_t v;
                memcpy(&v, p, 4);
                return v;
            }
            uint64_t v;
            memcpy(&v, p, 8);
            return v;
        }
        return vals[size_t(ts - s->temps)];
    }

    // Cuts the value to the temp's type, so the op cases may hand over results with stray upper
    // bits. An add_i32 of 0xffffffff and 1 arrives as 0x100000000 and is stored as 0.
    void write(TCGTemp *ts, uint64_t v)
    {
        if (ts->type == TCG_TYPE_I32) {
            v = uint32_t(v);
        }
        if (ts->fixed_reg) {
            return;  // the env pointer never changes
        }
        if (ts->temp_global) {
            uint8_t *p = reinterpret_cast<uint8_t *>(read(ts->mem_base)) + ts->mem_offset;
            if (ts->type == TCG_TYPE_I32) {
                uint32_t w = uint32_t(v);
                memcpy(p, &w, 4);
            } else {
                memcpy(p, &v, 8);
            }
            return;
        }
        vals[size_t(ts - s->temps)] = v;
    }

    uint64_t in(const TCGOp *op, int i) { return read(temp(op, i)); }
    void out(const TCGOp *op, int i, uint64_t v) { write(temp(op, i), v); }
};

// Compares at the op's width. For 32 bits, 0x80000000 becomes 0xffffffff80000000: below 1 when
// signed and above 1 when unsigned, just as in 32-bit registers.
bool cond_holds(TCGCond c, uint64_t a, uint64_t b, bool is64)
{
    if (!is64) {
        a = uint64_t(int64_t(int32_t(a)));
        b = uint64_t(int64_t(int32_t(b)));
    }
    int64_t sa = int64_t(a), sb = int64_t(b);
    // Sign-extending both halves keeps the unsigned 32-bit order.
    switch (c) {
    case TCG_COND_NEVER: return false;
    case TCG_COND_ALWAYS: return true;
    case TCG_COND_EQ: return a == b;
    case TCG_COND_NE: return a != b;
    case TCG_COND_LT: return sa < sb;
    case TCG_COND_GE: return sa >= sb;
    case TCG_COND_LE: return sa <= sb;
    case TCG_COND_GT: return sa > sb;
    case TCG_COND_LTU: return a < b;
    case TCG_COND_GEU: return a >= b;
    case TCG_COND_LEU: return a <= b;
    case TCG_COND_GTU: return a > b;
    }
    // A condition value with no case above ends the process instead of yielding a made-up result.
    abort();
}

// Copies into the low bytes of v, which relies on a little-endian host. With sign set, the byte
// 0x80 is shifted up by 56 and back down arithmetically, giving 0xffffffffffffff80; a 32-bit
// output then keeps 0xffffff80.
uint64_t load_host(const uint8_t *p, unsigned bytes, bool sign)
{
    uint64_t v = 0;
    memcpy(&v, p, bytes);
    if (sign && bytes < 8) {
        unsigned sh = 64 - 8 * bytes;
        v = uint64_t(int64_t(v << sh) >> sh);
    }
    return v;
}

// Rotates the low w bits left; w is 32 or 64, so w - 1 serves as the count mask. Example:
// 0x80000001 by 4 at width 32 gives 0x18.
uint64_t rol(uint64_t x, unsigned n, unsigned w)
{
    n &= w - 1;
    uint64_t mask = w == 64 ? ~uint64_t(0) : (uint64_t(1) << w) - 1;
    x &= mask;
    // A count of 0 is handled apart because x >> (w - n) would then shift by w, which is undefined
    // for 64.
    return n ? ((x << n) | (x >> (w - n))) & mask : x;
}

// Bits above the field are ignored: sext(0x1ff, 8) is all ones. bits must be 1 to 64, since 0
// would shift by 64.
uint64_t sext(uint64_t x, unsigned bits)
{
    unsigned sh = 64 - bits;
    return uint64_t(int64_t(x << sh) >> sh);
}

}  // namespace

// Executes the op list directly: one pass records where the labels are, then ops run one at a time
// from the first until exit_tb or an error. Results show up in the memory behind env and in res.
// An error return does not undo what earlier ops wrote.
RefInterpResult ref_interp_run(TCGContext *s, void *env, size_t max_steps, FILE *trace)
{
    RefInterpResult res;
    Interp it{s, env, std::vector<uint64_t>(size_t(s->nb_temps), 0)};

    // Filled before execution starts, because a branch may go forward to a label not yet reached.
    std::unordered_map<const TCGLabel *, const TCGOp *> label_pos;
    TCG_FOREACH_OP(op, s) {
        if (op->opc == INDEX_op_set_label) {
            label_pos[arg_label(op->args[0])] = op;
        }
    }
    // Returns null for a label with no set_label op; the check at the end of the loop turns that
    // into an error.
    auto jump = [&](TCGArg l) -> const TCGOp * {
        auto p = label_pos.find(arg_label(l));
        return p == label_pos.end() ? nullptr : p->second;
    };

    const TCGOp *op = s->op_list.first;
    // The limit ends op lists that loop through backward branches.
    for (size_t step = 0; step < max_steps; step++) {
        // True only for an empty list, as the loop's end returns before op could become null.
        if (!op) {
            res.error = "ran past the last op";
            return res;
        }
        // The default successor; a taken branch replaces it.
        const TCGOp *next = op->next;
        const TCGOpDef *def = &tcg_op_defs[op->opc];
        bool is64 = def->flags & TCG_OPF_64BIT;
        unsigned w = is64 ? 64 : 32;
        uint64_t wmask = is64 ? ~uint64_t(0) : 0xffffffffu;
        // Indexes count over outputs first, then inputs: with one output the first input is a(1),
        // with two it is a(2). Since o writes at once and an output may be the same temp as an
        // input, a case must read its inputs before its first o.
        auto a = [&](int i) { return it.in(op, i); };
        auto o = [&](int i, uint64_t v) { it.out(op, i, v); };
        // Constant arguments are taken raw from here and follow the outputs and inputs. For
        // setcond, with one output and two inputs, the condition is c[3].
        const TCGArg *c = op->args;

        switch (op->opc) {
        case INDEX_op_insn_start:
        case INDEX_op_discard:
        case INDEX_op_set_label:
        case INDEX_op_mb:
        case INDEX_op_goto_tb:  // unchained: falls through to the next op
            break;
        case INDEX_op_br:
            next = jump(c[0]);
            break;
        case INDEX_op_exit_tb:
            // The one way out that sets no error.
            res.exit_value = c[0];
            return res;

        case INDEX_op_call: {
            // The counts of a call are stored in the op itself, not in its definition. The
            // function pointer follows the last input.
            int nb_o = TCGOP_CALLO(op);
            int nb_i = TCGOP_CALLI(op);
            // The size matches the parameter count of Fn below; unused entries stay zero.
            uint64_t v[8] = {};
            if (nb_i > 8) {
                res.error = "call with more than 8 inputs";
                return res;
            }
            for (int i = 0; i < nb_i; i++) {
                TCGTemp *ts = it.temp(op, nb_o + i);
                // An argument slot without a temp is passed as 0.
                v[i] = ts ? it.read(ts) : 0;
            }
            // The helper sees the arguments in full 64-bit registers, as
            // from generated code.
            using Fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t);
            // Every helper is called through this one type, whatever its own signature. That
            // relies on the host calling convention letting a callee ignore surplus arguments and
            // the upper halves of narrow ones.
            auto fn = reinterpret_cast<Fn>(c[nb_o + nb_i]);
            uint64_t r = fn(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
            // For a helper that returns nothing, r has no meaning and must not be stored.
            if (nb_o) {
                o(0, r);
            }
            break;
        }

        case INDEX_op_mov_i32:
        case INDEX_op_mov_i64:
            o(0, a(1));
            break;
        case INDEX_op_movi_i32:
        case INDEX_op_movi_i64:
            o(0, c[1]);
            break;

        case INDEX_op_setcond_i32:
        case INDEX_op_setcond_i64:
            o(0, cond_holds(TCGCond(c[3]), a(1), a(2), is64));
            break;
        case INDEX_op_movcond_i32:
        case INDEX_op_movcond_i64:
            o(0, cond_holds(TCGCond(c[5]), a(1), a(2), is64) ? a(3) : a(4));
            break;
        case INDEX_op_brcond_i32:
        case INDEX_op_brcond_i64:
            if (cond_holds(TCGCond(c[2]), a(0), a(1), is64)) {
                // When the condition fails, next still points to the following op.
                next = jump(c[3]);
            }
            break;

        case INDEX_op_ld8u_i32:
        case INDEX_op_ld8u_i64:
        case INDEX_op_ld8s_i32:
        case INDEX_op_ld8s_i64:
        case INDEX_op_ld16u_i32:
        case INDEX_op_ld16u_i64:
        case INDEX_op_ld16s_i32:
        case INDEX_op_ld16s_i64:
        case INDEX_op_ld_i32:
        case INDEX_op_ld32u_i64:
        case INDEX_op_ld32s_i64:
        case INDEX_op_ld_i64: {
            // The base is a host address. The offset is converted to a signed type, so negative
            // offsets from the base work.
            auto *p = reinterpret_cast<const uint8_t *>(a(1)) + intptr_t(c[2]);
            unsigned bytes;
            bool sign;
            switch (op->opc) {
            case INDEX_op_ld8u_i32: case INDEX_op_ld8u_i64: bytes = 1; sign = false; break;
            case INDEX_op_ld8s_i32: case INDEX_op_ld8s_i64: bytes = 1; sign = true; break;
            case INDEX_op_ld16u_i32: case INDEX_op_ld16u_i64: bytes = 2; sign = false; break;
            case INDEX_op_ld16s_i32: case INDEX_op_ld16s_i64: bytes = 2; sign = true; break;
            case INDEX_op_ld32s_i64: bytes = 4; sign = true; break;
            case INDEX_op_ld_i64: bytes = 8; sign = false; break;
            // Covers ld_i32 and ld32u_i64, which both read four bytes zero-extended.
            default: bytes = 4; sign = false; break;
            }
            o(0, load_host(p, bytes, sign));
            break;
        }
        case INDEX_op_st8_i32:
        case INDEX_op_st8_i64:
        case INDEX_op_st16_i32:
        case INDEX_op_st16_i64:
        case INDEX_op_st_i32:
        case INDEX_op_st32_i64:
        case INDEX_op_st_i64: {
            // A store has no outputs, so the value is argument 0 and the base argument 1.
            auto *p = reinterpret_cast<uint8_t *>(a(1)) + intptr_t(c[2]);
            uint64_t v = a(0);
            unsigned bytes = 4;
            switch (op->opc) {
            case INDEX_op_st8_i32: case INDEX_op_st8_i64: bytes = 1; break;
            case INDEX_op_st16_i32: case INDEX_op_st16_i64: bytes = 2; break;
            case INDEX_op_st_i64: bytes = 8; break;
            default: break;
            }
            // Writes the low bytes of v, again counting on a little-endian host: st8 of 0x1234
            // stores 0x34.
            memcpy(p, &v, bytes);
            break;
        }

        // These ops share one 64-bit computation for both widths. The low 32 bits of each result
        // depend only on the low 32 bits of the inputs, and write drops the rest: sub_i32 of 0 and
        // 1 stores 0xffffffff.
        case INDEX_op_add_i32: case INDEX_op_add_i64: o(0, a(1) + a(2)); break;
        case INDEX_op_sub_i32: case INDEX_op_sub_i64: o(0, a(1) - a(2)); break;
        case INDEX_op_mul_i32: case INDEX_op_mul_i64: o(0, a(1) * a(2)); break;
        case INDEX_op_and_i32: case INDEX_op_and_i64: o(0, a(1) & a(2)); break;
        case INDEX_op_or_i32: case INDEX_op_or_i64: o(0, a(1) | a(2)); break;
        case INDEX_op_xor_i32: case INDEX_op_xor_i64: o(0, a(1) ^ a(2)); break;
        case INDEX_op_andc_i32: case INDEX_op_andc_i64: o(0, a(1) & ~a(2)); break;
        case INDEX_op_orc_i32: case INDEX_op_orc_i64: o(0, a(1) | ~a(2)); break;
        case INDEX_op_eqv_i32: case INDEX_op_eqv_i64: o(0, ~(a(1) ^ a(2))); break;
        case INDEX_op_nand_i32: case INDEX_op_nand_i64: o(0, ~(a(1) & a(2))); break;
        case INDEX_op_nor_i32: case INDEX_op_nor_i64: o(0, ~(a(1) | a(2))); break;
        case INDEX_op_not_i32: case INDEX_op_not_i64: o(0, ~a(1)); break;
        case INDEX_op_neg_i32: case INDEX_op_neg_i64: o(0, -a(1)); break;

        case INDEX_op_shl_i32: case INDEX_op_shl_i64:
            // Masking the count keeps the C++ shift defined: shl_i32 by 33 shifts by 1.
            o(0, (a(1) << (a(2) & (w - 1))) & wmask);
            break;
        case INDEX_op_shr_i32: case INDEX_op_shr_i64:
            // A right shift moves upper bits into the result, so the operand is cut to the op's
            // width before shifting, not after.
            o(0, (a(1) & wmask) >> (a(2) & (w - 1)));
            break;
        case INDEX_op_sar_i32: case INDEX_op_sar_i64:
            // The sign must sit in bit 63 for the arithmetic shift: 0x80000000 shifted by 4 at
            // width 32 stores 0xf8000000.
            o(0, uint64_t(int64_t(sext(a(1), w)) >> (a(2) & (w - 1))));
            break;
        case INDEX_op_rotl_i32: case INDEX_op_rotl_i64:
            o(0, rol(a(1), unsigned(a(2)), w));
            break;
        case INDEX_op_rotr_i32: case INDEX_op_rotr_i64:
            // Right by n is left by w - n. For n = 0 this passes w, which rol reduces to 0.
            o(0, rol(a(1), w - unsigned(a(2) & (w - 1)), w));
            break;

        case INDEX_op_div2_i32: {
            // The dividend's low half is a(2) and its high half a(3); output 0 takes the quotient
            // and output 1 the remainder. Halves 0xfffffff9 and 0xffffffff form -7, and dividing
            // by 2 stores 0xfffffffd (-3) and 0xffffffff (-1), rounding toward zero.
            int64_t n = int64_t((a(3) << 32) | uint32_t(a(2)));
            int64_t d = int32_t(a(4));
            // Tested before dividing, since a zero divisor is undefined in C++ and would take the
            // test program down.
            if (d == 0) {
                res.error = "division by zero";
                return res;
            }
            o(0, uint64_t(n / d));
            o(1, uint64_t(n % d));
            break;
        }
        case INDEX_op_divu2_i32: {
            uint64_t n = (a(3) << 32) | uint32_t(a(2));
            uint64_t d = uint32_t(a(4));
            if (d == 0) {
                res.error = "division by zero";
                return res;
            }
            // A quotient wider than 32 bits is cut by write: 0x100000000 divided by 1 stores 0.
            o(0, n / d);
            o(1, n % d);
            break;
        }
        case INDEX_op_div2_i64: {
            using u128 = unsigned __int128;
            // Joined as unsigned, so the low half is not sign-extended over the high one; only the
            // whole is then read as signed.
            __int128 n = __int128((u128(a(3)) << 64) | u128(a(2)));
            __int128 d = int64_t(a(4));
            if (d == 0) {
                res.error = "division by zero";
                return res;
            }
            o(0, uint64_t(n / d));
            o(1, uint64_t(n % d));
            break;
        }
        case INDEX_op_divu2_i64: {
            unsigned __int128 n = (static_cast<unsigned __int128>(a(3)) << 64) | a(2);
            unsigned __int128 d = a(4);
            if (d == 0) {
                res.error = "division by zero";
                return res;
            }
            o(0, uint64_t(n / d));
            o(1, uint64_t(n % d));
            break;
        }

        case INDEX_op_add2_i32:
        case INDEX_op_sub2_i32: {
            // Each operand is a low and high pair, joined so that the carry or borrow crosses bit
            // 32 by itself. Adding 1 to the pair 0xffffffff, 0 gives 0x100000000, stored as low 0
            // and high 1.
            uint64_t x = (a(3) << 32) | uint32_t(a(2));
            uint64_t y = (a(5) << 32) | uint32_t(a(4));
            uint64_t r = op->opc == INDEX_op_add2_i32 ? x + y : x - y;
            o(0, r);
            o(1, r >> 32);
            break;
        }
        case INDEX_op_add2_i64:
        case INDEX_op_sub2_i64: {
            // The same scheme one size up, with the carry or borrow crossing bit 64.
            unsigned __int128 x = (static_cast<unsigned __int128>(a(3)) << 64) | a(2);
            unsigned __int128 y = (static_cast<unsigned __int128>(a(5)) << 64) | a(4);
            unsigned __int128 r = op->opc == INDEX_op_add2_i64 ? x + y : x - y;
            o(0, uint64_t(r));
            o(1, uint64_t(r >> 64));
            break;
        }
        case INDEX_op_mulu2_i32: {
            // One factor is widened first; a 32-bit product would lose the high half that output 1
            // needs.
            uint64_t r = uint64_t(uint32_t(a(2))) * uint32_t(a(3));
            o(0, r);
            o(1, r >> 32);
            break;
        }
        case INDEX_op_muls2_i32: {
            // The factors are sign-extended, which changes only the high half compared with mulu2:
            // -1 times 2 stores low 0xfffffffe and high 0xffffffff.
            int64_t r = int64_t(int32_t(a(2))) * int32_t(a(3));
            o(0, uint64_t(r));
            o(1, uint64_t(r) >> 32);
            break;
        }
        case INDEX_op_mulu2_i64: {
            unsigned __int128 r = static_cast<unsigned __int128>(a(2)) * a(3);
            o(0, uint64_t(r));
            o(1, uint64_t(r >> 64));
            break;
        }
        case INDEX_op_muls2_i64: {
            __int128 r = __int128(int64_t(a(2))) * int64_t(a(3));
            o(0, uint64_t(r));
            // The high half is taken from the unsigned form, so the shift brings in zeros.
            o(1, uint64_t(static_cast<unsigned __int128>(r) >> 64));
            break;
        }

        case INDEX_op_deposit_i32:
        case INDEX_op_deposit_i64: {
            unsigned pos = unsigned(c[3]), len = unsigned(c[4]);
            // The mask covers the field in its final place. Full length is a case of its own
            // because a shift by 64 is undefined. With pos 8 and len 8 the mask is 0xff00, and
            // depositing 0xab into 0x11223344 gives 0x1122ab44.
            uint64_t mask = (len == 64 ? ~uint64_t(0) : (uint64_t(1) << len) - 1) << pos;
            o(0, (a(1) & ~mask) | ((a(2) << pos) & mask));
            break;
        }
        case INDEX_op_extract_i32:
        case INDEX_op_extract_i64: {
            unsigned pos = unsigned(c[2]), len = unsigned(c[3]);
            uint64_t mask = len == 64 ? ~uint64_t(0) : (uint64_t(1) << len) - 1;
            // With pos 8 and len 8, 0x11223344 gives 0x33.
            o(0, (a(1) >> pos) & mask);
            break;
        }
        case INDEX_op_sextract_i32:
        case INDEX_op_sextract_i64: {
            unsigned pos = unsigned(c[2]), len = unsigned(c[3]);
            // No mask is needed, as sext discards what lies above len: 0xf000 with pos 12 and len
            // 4 gives -1.
            o(0, sext(a(1) >> pos, len));
            break;
        }

        case INDEX_op_ext8s_i32: case INDEX_op_ext8s_i64: o(0, sext(a(1), 8)); break;
        case INDEX_op_ext16s_i32: case INDEX_op_ext16s_i64: o(0, sext(a(1), 16)); break;
        // A 32-bit input is held zero-extended, so widening it as signed has to rebuild the upper
        // half.
        case INDEX_op_ext32s_i64: case INDEX_op_ext_i32_i64: o(0, sext(a(1), 32)); break;
        case INDEX_op_ext8u_i32: case INDEX_op_ext8u_i64: o(0, a(1) & 0xff); break;
        case INDEX_op_ext16u_i32: case INDEX_op_ext16u_i64: o(0, a(1) & 0xffff); break;
        case INDEX_op_ext32u_i64: case INDEX_op_extu_i32_i64: o(0, a(1) & 0xffffffffu); break;
        case INDEX_op_extrl_i64_i32: o(0, a(1)); break;
        case INDEX_op_extrh_i64_i32: o(0, a(1) >> 32); break;

        // The byte swaps expect the bits above the swapped part to be zero.
        case INDEX_op_bswap16_i32:
        case INDEX_op_bswap16_i64: {
            uint64_t x = a(1);
            // Swaps the two low bytes and passes higher bits through unchanged: 0x1234 becomes
            // 0x3412.
            o(0, (x & ~uint64_t(0xffff)) | ((x & 0xff) << 8) | ((x >> 8) & 0xff));
            break;
        }
        case INDEX_op_bswap32_i32:
        case INDEX_op_bswap32_i64:
            // The 64-bit form ignores the input's upper half and leaves the result's upper half
            // zero.
            o(0, __builtin_bswap32(uint32_t(a(1))));
            break;
        case INDEX_op_bswap64_i64:
            o(0, __builtin_bswap64(a(1)));
            break;

        case INDEX_op_clz_i32: {
            // Narrowed so that zeros are counted within 32 bits: 1 gives 31, not 63.
            uint32_t x = uint32_t(a(1));
            // For a zero input the result is the op's second input, not the width.
            o(0, x ? uint64_t(std::countl_zero(x)) : a(2));
            break;
        }
        case INDEX_op_clz_i64: {
            uint64_t x = a(1);
            o(0, x ? uint64_t(std::countl_zero(x)) : a(2));
            break;
        }
        case INDEX_op_ctz_i32: {
            uint32_t x = uint32_t(a(1));
            // 8 gives 3; zero again selects the second input.
            o(0, x ? uint64_t(std::countr_zero(x)) : a(2));
            break;
        }
        case INDEX_op_ctz_i64: {
            uint64_t x = a(1);
            o(0, x ? uint64_t(std::countr_zero(x)) : a(2));
            break;
        }
        case INDEX_op_ctpop_i32: o(0, uint64_t(std::popcount(uint32_t(a(1))))); break;
        case INDEX_op_ctpop_i64: o(0, uint64_t(std::popcount(a(1)))); break;

        default:
            // An op with no case above stops the run by name, so it cannot pass as a silent no-op.
            res.error = std::string("no reference semantics for ") + def->name;
            return res;
        }
        // Printed after the op has run, with outputs read back from the state, so the values
        // appear as stored, already cut to their type. An op that returns from inside the switch
        // leaves no line.
        if (trace) {
            fprintf(trace, "%s", def->name);
            // A call's definition does not give its output count, so it is taken from the op.
            int nb_o = op->opc == INDEX_op_call ? int(TCGOP_CALLO(op)) : def->nb_oargs;
            for (int i = 0; i < nb_o; i++) {
                fprintf(trace, " -> 0x%" PRIx64, it.in(op, i));
            }
            fprintf(trace, "\n");
        }
        if (!next) {
            // If op->next exists, only a failed jump can have made next null; otherwise the list
            // has ended without exit_tb.
            res.error = op->next ? "branch to a label that is never set" : "ran past the last op";
            return res;
        }
        op = next;
    }
    res.error = "step limit reached";
    return res;
}
