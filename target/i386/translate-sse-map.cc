// The operation tables of the MMX, SSE and 3DNow! decoder.
#include "util/osdep.h"

#include "translate-sse-map.h"

namespace {

// Builds the tables that lead from an MMX, SSE or 3DNow! opcode to the helper that does its work.
// The main table has a row per second opcode byte and a column per mandatory prefix, in the order
// none, 66, F3, F2; an entry's kind says how to emit it, and a helper is stored where the opcode
// and prefix alone decide it. Small builders fill those rows. The other tables are indexed by a
// later opcode byte, a ModR/M field, an immediate or an operand type, and the 0F 38 and 0F 3A ones
// also record the cpuid bit needed.
constexpr SseEntry kInline{SseKind::Inline, nullptr, nullptr};

// For helpers without an immediate. Those that take one have another type and go in the third
// field, left null here.
SseEntry call(SseOp op)
{
    return SseEntry{SseKind::Call, op, nullptr};
}

// The MMX form without prefix, the XMM form with 66.
void pair(SseRow &row, SseOp mmx, SseOp xmm)
{
    // Both columns are written without a null check, so this suits opcodes that have both forms;
    // the F3 and F2 columns are not touched.
    row[0] = call(mmx);
    row[1] = call(xmm);
}

void inline_columns(SseRow &row, bool none, bool p66, bool f3, bool f2)
{
    // The order has to match the columns of a row. A false flag leaves its column as it was and
    // does not clear it.
    const bool which[4] = {none, p66, f3, f2};
    for (int c = 0; c < 4; c++) {
        if (which[c]) {
            row[size_t(c)] = kInline;
        }
    }
}

// The parameter names fit the usual floating-point layout, but position is what counts: none, 66,
// F3, F2. Row 0x7c passes haddpd second and haddps fourth, so F2 selects the single-precision form
// there.
void four(SseRow &row, SseOp ps, SseOp pd, SseOp ss, SseOp sd)
{
    const SseOp ops[4] = {ps, pd, ss, sd};
    for (int c = 0; c < 4; c++) {
        // A null marks a prefix with no operation. Passing it to call would make a Call entry with
        // no helper behind it.
        if (ops[c] != nullptr) {
            row[size_t(c)] = call(ops[c]);
        }
    }
}

} // namespace

std::array<SseRow, 256> make_sse_ops()
{
    // Value-initialized, so opcodes and columns not named below keep null helpers. No column of an
    // opcode is assigned twice, so the groups can stand in any order.
    std::array<SseRow, 256> t{};
    // The MMX and XMM forms of one integer family.
    pair(t[0x60], gen_helper_punpcklbw_mmx, gen_helper_punpcklbw_xmm);
    pair(t[0x61], gen_helper_punpcklwd_mmx, gen_helper_punpcklwd_xmm);
    pair(t[0x62], gen_helper_punpckldq_mmx, gen_helper_punpckldq_xmm);
    pair(t[0x63], gen_helper_packsswb_mmx, gen_helper_packsswb_xmm);
    pair(t[0x64], gen_helper_pcmpgtb_mmx, gen_helper_pcmpgtb_xmm);
    pair(t[0x65], gen_helper_pcmpgtw_mmx, gen_helper_pcmpgtw_xmm);
    pair(t[0x66], gen_helper_pcmpgtl_mmx, gen_helper_pcmpgtl_xmm);
    pair(t[0x67], gen_helper_packuswb_mmx, gen_helper_packuswb_xmm);
    pair(t[0x68], gen_helper_punpckhbw_mmx, gen_helper_punpckhbw_xmm);
    pair(t[0x69], gen_helper_punpckhwd_mmx, gen_helper_punpckhwd_xmm);
    pair(t[0x6a], gen_helper_punpckhdq_mmx, gen_helper_punpckhdq_xmm);
    pair(t[0x6b], gen_helper_packssdw_mmx, gen_helper_packssdw_xmm);
    pair(t[0x74], gen_helper_pcmpeqb_mmx, gen_helper_pcmpeqb_xmm);
    pair(t[0x75], gen_helper_pcmpeqw_mmx, gen_helper_pcmpeqw_xmm);
    pair(t[0x76], gen_helper_pcmpeql_mmx, gen_helper_pcmpeql_xmm);
    // Here the shift count comes from the second operand. The forms with an immediate count are
    // opcodes 0x71 to 0x73, marked Inline below, with their helpers in kSseShiftOps.
    pair(t[0xd1], gen_helper_psrlw_mmx, gen_helper_psrlw_xmm);
    pair(t[0xd2], gen_helper_psrld_mmx, gen_helper_psrld_xmm);
    pair(t[0xd3], gen_helper_psrlq_mmx, gen_helper_psrlq_xmm);
    pair(t[0xd4], gen_helper_paddq_mmx, gen_helper_paddq_xmm);
    pair(t[0xd5], gen_helper_pmullw_mmx, gen_helper_pmullw_xmm);
    pair(t[0xd8], gen_helper_psubusb_mmx, gen_helper_psubusb_xmm);
    pair(t[0xd9], gen_helper_psubusw_mmx, gen_helper_psubusw_xmm);
    pair(t[0xda], gen_helper_pminub_mmx, gen_helper_pminub_xmm);
    pair(t[0xdb], gen_helper_pand_mmx, gen_helper_pand_xmm);
    pair(t[0xdc], gen_helper_paddusb_mmx, gen_helper_paddusb_xmm);
    pair(t[0xdd], gen_helper_paddusw_mmx, gen_helper_paddusw_xmm);
    pair(t[0xde], gen_helper_pmaxub_mmx, gen_helper_pmaxub_xmm);
    pair(t[0xdf], gen_helper_pandn_mmx, gen_helper_pandn_xmm);
    pair(t[0xe0], gen_helper_pavgb_mmx, gen_helper_pavgb_xmm);
    pair(t[0xe1], gen_helper_psraw_mmx, gen_helper_psraw_xmm);
    pair(t[0xe2], gen_helper_psrad_mmx, gen_helper_psrad_xmm);
    pair(t[0xe3], gen_helper_pavgw_mmx, gen_helper_pavgw_xmm);
    pair(t[0xe4], gen_helper_pmulhuw_mmx, gen_helper_pmulhuw_xmm);
    pair(t[0xe5], gen_helper_pmulhw_mmx, gen_helper_pmulhw_xmm);
    pair(t[0xe8], gen_helper_psubsb_mmx, gen_helper_psubsb_xmm);
    pair(t[0xe9], gen_helper_psubsw_mmx, gen_helper_psubsw_xmm);
    pair(t[0xea], gen_helper_pminsw_mmx, gen_helper_pminsw_xmm);
    pair(t[0xeb], gen_helper_por_mmx, gen_helper_por_xmm);
    pair(t[0xec], gen_helper_paddsb_mmx, gen_helper_paddsb_xmm);
    pair(t[0xed], gen_helper_paddsw_mmx, gen_helper_paddsw_xmm);
    pair(t[0xee], gen_helper_pmaxsw_mmx, gen_helper_pmaxsw_xmm);
    pair(t[0xef], gen_helper_pxor_mmx, gen_helper_pxor_xmm);
    pair(t[0xf1], gen_helper_psllw_mmx, gen_helper_psllw_xmm);
    pair(t[0xf2], gen_helper_pslld_mmx, gen_helper_pslld_xmm);
    pair(t[0xf3], gen_helper_psllq_mmx, gen_helper_psllq_xmm);
    pair(t[0xf4], gen_helper_pmuludq_mmx, gen_helper_pmuludq_xmm);
    pair(t[0xf5], gen_helper_pmaddwd_mmx, gen_helper_pmaddwd_xmm);
    pair(t[0xf6], gen_helper_psadbw_mmx, gen_helper_psadbw_xmm);
    pair(t[0xf8], gen_helper_psubb_mmx, gen_helper_psubb_xmm);
    pair(t[0xf9], gen_helper_psubw_mmx, gen_helper_psubw_xmm);
    pair(t[0xfa], gen_helper_psubl_mmx, gen_helper_psubl_xmm);
    pair(t[0xfb], gen_helper_psubq_mmx, gen_helper_psubq_xmm);
    pair(t[0xfc], gen_helper_paddb_mmx, gen_helper_paddb_xmm);
    pair(t[0xfd], gen_helper_paddw_mmx, gen_helper_paddw_xmm);
    pair(t[0xfe], gen_helper_paddl_mmx, gen_helper_paddl_xmm);

    // FEMMS, the 3DNow! escape and EMMS do not fit the common operand decoding: FEMMS and EMMS
    // have no ModR/M byte, and a 3DNow! instruction has its real opcode after the operands.
    t[0x0e][0] = SseEntry{SseKind::Early, nullptr, nullptr};
    t[0x0f][0] = SseEntry{SseKind::Early, nullptr, nullptr};
    t[0x77][0] = SseEntry{SseKind::Early, nullptr, nullptr};
    // Inline entries carry no helper. For 0x38 and 0x3a the row merely leads on to the three-byte
    // opcodes, which have their own tables.
    for (int b : {0x10, 0x11, 0x12, 0x2a, 0x2b, 0x2c, 0x2d, 0x38, 0x3a}) {
        inline_columns(t[size_t(b)], true, true, true, true);
    }
    for (int b : {0x13, 0x17, 0x28, 0x29, 0x50, 0x6e, 0x71, 0x72, 0x73, 0xc4, 0xc5, 0xd7, 0xe7}) {
        inline_columns(t[size_t(b)], true, true, false, false);
    }
    for (int b : {0x16, 0x6f, 0x7e, 0x7f}) {
        inline_columns(t[size_t(b)], true, true, true, false);
    }
    // These three rows have no form without a prefix. 0x78 holds the immediate forms of EXTRQ (66)
    // and INSERTQ (F2), whose register forms are in row 0x79.
    inline_columns(t[0x78], false, true, false, true);
    inline_columns(t[0xd6], false, true, true, true);
    inline_columns(t[0xf0], false, false, false, true);

    // Interleaving single floats moves the same bits as interleaving dwords, and doubles the same
    // as quadwords, so the integer unpack helpers serve UNPCKLPS and UNPCKLPD too.
    four(t[0x14], gen_helper_punpckldq_xmm, gen_helper_punpcklqdq_xmm, nullptr, nullptr);
    four(t[0x15], gen_helper_punpckhdq_xmm, gen_helper_punpckhqdq_xmm, nullptr, nullptr);
    // These scalar comparisons are told apart by no prefix and 66, unlike the scalar arithmetic
    // below, which uses F3 and F2.
    four(t[0x2e], gen_helper_ucomiss, gen_helper_ucomisd, nullptr, nullptr);
    four(t[0x2f], gen_helper_comiss, gen_helper_comisd, nullptr, nullptr);
    four(t[0x51], gen_helper_sqrtps, gen_helper_sqrtpd, gen_helper_sqrtss, gen_helper_sqrtsd);
    // The reciprocal estimates exist in single precision only, so the 66 and F2 columns stay
    // empty.
    four(t[0x52], gen_helper_rsqrtps, nullptr, gen_helper_rsqrtss, nullptr);
    four(t[0x53], gen_helper_rcpps, nullptr, gen_helper_rcpss, nullptr);
    // Bitwise operations do not depend on the element type, so the integer XMM helpers are shared
    // with the floating-point opcodes.
    four(t[0x54], gen_helper_pand_xmm, gen_helper_pand_xmm, nullptr, nullptr);
    four(t[0x55], gen_helper_pandn_xmm, gen_helper_pandn_xmm, nullptr, nullptr);
    four(t[0x56], gen_helper_por_xmm, gen_helper_por_xmm, nullptr, nullptr);
    four(t[0x57], gen_helper_pxor_xmm, gen_helper_pxor_xmm, nullptr, nullptr);
    four(t[0x58], gen_helper_addps, gen_helper_addpd, gen_helper_addss, gen_helper_addsd);
    four(t[0x59], gen_helper_mulps, gen_helper_mulpd, gen_helper_mulss, gen_helper_mulsd);
    // The column names the source type: packed single, packed double, scalar single, scalar
    // double.
    four(t[0x5a], gen_helper_cvtps2pd, gen_helper_cvtpd2ps, gen_helper_cvtss2sd,
         gen_helper_cvtsd2ss);
    four(t[0x5b], gen_helper_cvtdq2ps, gen_helper_cvtps2dq, gen_helper_cvttps2dq, nullptr);
    four(t[0x5c], gen_helper_subps, gen_helper_subpd, gen_helper_subss, gen_helper_subsd);
    four(t[0x5d], gen_helper_minps, gen_helper_minpd, gen_helper_minss, gen_helper_minsd);
    four(t[0x5e], gen_helper_divps, gen_helper_divpd, gen_helper_divss, gen_helper_divsd);
    four(t[0x5f], gen_helper_maxps, gen_helper_maxpd, gen_helper_maxss, gen_helper_maxsd);
    four(t[0x6c], nullptr, gen_helper_punpcklqdq_xmm, nullptr, nullptr);
    four(t[0x6d], nullptr, gen_helper_punpckhqdq_xmm, nullptr, nullptr);
    four(t[0x79], nullptr, gen_helper_extrq_r, nullptr, gen_helper_insertq_r);
    four(t[0x7c], nullptr, gen_helper_haddpd, nullptr, gen_helper_haddps);
    four(t[0x7d], nullptr, gen_helper_hsubpd, nullptr, gen_helper_hsubps);
    four(t[0xd0], nullptr, gen_helper_addsubpd, nullptr, gen_helper_addsubps);
    // The prefixes do not follow the usual types here: 66 truncates doubles to integers, F2 rounds
    // them by the current mode, and F3 converts integers to doubles.
    four(t[0xe6], nullptr, gen_helper_cvttpd2dq, gen_helper_cvtdq2pd, gen_helper_cvtpd2dq);

    // Shuffles take an immediate, hence the separate helper type and entry field. The form without
    // a prefix works on MMX registers, the other three on XMM.
    const SseShuffleOp shuffles70[4] = {gen_helper_pshufw_mmx, gen_helper_pshufd_xmm,
                                        gen_helper_pshufhw_xmm, gen_helper_pshuflw_xmm};
    for (int c = 0; c < 4; c++) {
        t[0x70][size_t(c)] = SseEntry{SseKind::Shuffle, nullptr, shuffles70[c]};
    }
    t[0xc6][0] = SseEntry{SseKind::Shuffle, nullptr, gen_helper_shufps};
    t[0xc6][1] = SseEntry{SseKind::Shuffle, nullptr, gen_helper_shufpd};
    // The helper depends on the predicate in the immediate byte, which is not part of this table's
    // index, so the entry holds the kind alone; kSseCmpOps has the helpers.
    for (int c = 0; c < 4; c++) {
        t[0xc2][size_t(c)] = SseEntry{SseKind::Compare, nullptr, nullptr};
    }
    // The byte-masked store writes to an address implied by DS:EDI instead of a ModR/M memory
    // operand, so it has a kind of its own.
    t[0xf7][0] = SseEntry{SseKind::MaskMov, nullptr, nullptr};
    t[0xf7][1] = SseEntry{SseKind::MaskMov, nullptr, nullptr};
    return t;
}

// Shifts by an immediate, indexed by element size in the order of opcodes 0x71, 0x72, 0x73, then
// by the ModR/M reg field, then MMX or XMM. Opcode 0x72 with reg 4 is [1][4], PSRAD. The byte
// shifts of the whole register, [2][3] and [2][7], exist for XMM only. Other reg values are null
// and must be rejected before a call.
const SseOp kSseShiftOps[3][8][2] = {
    {{}, {}, {gen_helper_psrlw_mmx, gen_helper_psrlw_xmm}, {},
     {gen_helper_psraw_mmx, gen_helper_psraw_xmm}, {}, {gen_helper_psllw_mmx, gen_helper_psllw_xmm}, {}},
    {{}, {}, {gen_helper_psrld_mmx, gen_helper_psrld_xmm}, {},
     {gen_helper_psrad_mmx, gen_helper_psrad_xmm}, {}, {gen_helper_pslld_mmx, gen_helper_pslld_xmm}, {}},
    {{}, {}, {gen_helper_psrlq_mmx, gen_helper_psrlq_xmm}, {nullptr, gen_helper_psrldq_xmm}, {}, {},
     {gen_helper_psllq_mmx, gen_helper_psllq_xmm}, {nullptr, gen_helper_pslldq_xmm}},
};

// Single first, then double. The last argument is a 32-bit value and not a register pointer, so
// these have a table of their own.
void (*const kSseCvtFromInt[2])(TCGv_ptr, TCGv_ptr, TCGv_i32) = {gen_helper_cvtsi2ss,
                                                                 gen_helper_cvtsi2sd};

// Two entries per source type, truncating first, then rounding by the current mode, which is also
// the order of opcodes 0x2c and 0x2d. CVTSD2SI is at 2 for double plus 1 for rounding, or 3.
void (*const kSseCvtToInt[4])(TCGv_i32, TCGv_ptr, TCGv_ptr) = {
    gen_helper_cvttss2si, gen_helper_cvtss2si, gen_helper_cvttsd2si, gen_helper_cvtsd2si};

// The row is the predicate from the immediate and the column the prefix, as in the main table: F2
// with immediate 2 is [2][3], CMPLESD. There are eight rows, so the immediate has to be below 8
// before it is used as an index.
const SseOp kSseCmpOps[8][4] = {
    {gen_helper_cmpeqps, gen_helper_cmpeqpd, gen_helper_cmpeqss, gen_helper_cmpeqsd},
    {gen_helper_cmpltps, gen_helper_cmpltpd, gen_helper_cmpltss, gen_helper_cmpltsd},
    {gen_helper_cmpleps, gen_helper_cmplepd, gen_helper_cmpless, gen_helper_cmplesd},
    {gen_helper_cmpunordps, gen_helper_cmpunordpd, gen_helper_cmpunordss, gen_helper_cmpunordsd},
    {gen_helper_cmpneqps, gen_helper_cmpneqpd, gen_helper_cmpneqss, gen_helper_cmpneqsd},
    {gen_helper_cmpnltps, gen_helper_cmpnltpd, gen_helper_cmpnltss, gen_helper_cmpnltsd},
    {gen_helper_cmpnleps, gen_helper_cmpnlepd, gen_helper_cmpnless, gen_helper_cmpnlesd},
    {gen_helper_cmpordps, gen_helper_cmpordpd, gen_helper_cmpordss, gen_helper_cmpordsd},
};

// Indexed by the suffix byte that ends a 3DNow! instruction. Suffixes not listed stay null, so a
// lookup needs a null check before the call.
std::array<SseOp, 256> make_3dnow_ops()
{
    std::array<SseOp, 256> t{};
    t[0x0c] = gen_helper_pi2fw;
    t[0x0d] = gen_helper_pi2fd;
    t[0x1c] = gen_helper_pf2iw;
    t[0x1d] = gen_helper_pf2id;
    t[0x8a] = gen_helper_pfnacc;
    t[0x8e] = gen_helper_pfpnacc;
    t[0x90] = gen_helper_pfcmpge;
    t[0x94] = gen_helper_pfmin;
    t[0x96] = gen_helper_pfrcp;
    t[0x97] = gen_helper_pfrsqrt;
    t[0x9a] = gen_helper_pfsub;
    t[0x9e] = gen_helper_pfadd;
    t[0xa0] = gen_helper_pfcmpgt;
    t[0xa4] = gen_helper_pfmax;
    t[0xa6] = gen_helper_movq; // the reciprocal refinement steps copy
    t[0xa7] = gen_helper_movq;
    t[0xaa] = gen_helper_pfsubr;
    t[0xae] = gen_helper_pfacc;
    t[0xb0] = gen_helper_pfcmpeq;
    t[0xb4] = gen_helper_pfmul;
    t[0xb6] = gen_helper_movq;
    t[0xb7] = gen_helper_pmulhrw_mmx;
    t[0xbb] = gen_helper_pswapd;
    // PAVGUSB rounds its unsigned byte averages up just as PAVGB does, so the MMX helper is
    // reused.
    t[0xbf] = gen_helper_pavgb_mmx;
    return t;
}

namespace {

// Short names for the cpuid bits stored as the third field of the entries in the two tables below.
constexpr uint32_t SSSE3 = CPUID_EXT_SSSE3;
constexpr uint32_t SSE41 = CPUID_EXT_SSE41;
constexpr uint32_t SSE42 = CPUID_EXT_SSE42;
constexpr uint32_t PCLMUL = CPUID_EXT_PCLMULQDQ;
constexpr uint32_t AES = CPUID_EXT_AES;

} // namespace

std::array<Sse38Entry, 256> make_sse_ops_0f38()
{
    // An entry lists the MMX helper, the XMM helper, the cpuid bit and a flag that most entries
    // leave at its default.
    std::array<Sse38Entry, 256> t{};
    const SseOp ssse3_mmx[12] = {
        gen_helper_pshufb_mmx,    gen_helper_phaddw_mmx,  gen_helper_phaddd_mmx,
        gen_helper_phaddsw_mmx,   gen_helper_pmaddubsw_mmx, gen_helper_phsubw_mmx,
        gen_helper_phsubd_mmx,    gen_helper_phsubsw_mmx, gen_helper_psignb_mmx,
        gen_helper_psignw_mmx,    gen_helper_psignd_mmx,  gen_helper_pmulhrsw_mmx};
    const SseOp ssse3_xmm[12] = {
        gen_helper_pshufb_xmm,    gen_helper_phaddw_xmm,  gen_helper_phaddd_xmm,
        gen_helper_phaddsw_xmm,   gen_helper_pmaddubsw_xmm, gen_helper_phsubw_xmm,
        gen_helper_phsubd_xmm,    gen_helper_phsubsw_xmm, gen_helper_psignb_xmm,
        gen_helper_psignw_xmm,    gen_helper_psignd_xmm,  gen_helper_pmulhrsw_xmm};
    // Opcodes 0x00 to 0x0b are contiguous, so the array position is the opcode. Both arrays must
    // keep the same order, or the MMX and XMM forms of an opcode would differ.
    for (size_t i = 0; i < 12; i++) {
        t[i] = {ssse3_mmx[i], ssse3_xmm[i], SSSE3};
    }
    t[0x1c] = {gen_helper_pabsb_mmx, gen_helper_pabsb_xmm, SSSE3};
    t[0x1d] = {gen_helper_pabsw_mmx, gen_helper_pabsw_xmm, SSSE3};
    t[0x1e] = {gen_helper_pabsd_mmx, gen_helper_pabsd_xmm, SSSE3};
    // From here on the MMX helper is null: these operations have XMM forms only.
    t[0x10] = {nullptr, gen_helper_pblendvb_xmm, SSE41};
    t[0x14] = {nullptr, gen_helper_blendvps_xmm, SSE41};
    t[0x15] = {nullptr, gen_helper_blendvpd_xmm, SSE41};
    t[0x17] = {nullptr, gen_helper_ptest_xmm, SSE41};
    const SseOp movsx[6] = {gen_helper_pmovsxbw_xmm, gen_helper_pmovsxbd_xmm,
                            gen_helper_pmovsxbq_xmm, gen_helper_pmovsxwd_xmm,
                            gen_helper_pmovsxwq_xmm, gen_helper_pmovsxdq_xmm};
    const SseOp movzx[6] = {gen_helper_pmovzxbw_xmm, gen_helper_pmovzxbd_xmm,
                            gen_helper_pmovzxbq_xmm, gen_helper_pmovzxwd_xmm,
                            gen_helper_pmovzxwq_xmm, gen_helper_pmovzxdq_xmm};
    // Both arrays run through the same widths, bw, bd, bq, wd, wq, dq, so 0x33 is index 3 and
    // zero-extends words to dwords.
    for (size_t i = 0; i < 6; i++) {
        t[0x20 + i] = {nullptr, movsx[i], SSE41};
        t[0x30 + i] = {nullptr, movzx[i], SSE41};
    }
    t[0x28] = {nullptr, gen_helper_pmuldq_xmm, SSE41};
    t[0x29] = {nullptr, gen_helper_pcmpeqq_xmm, SSE41};
    // Both helpers are null, as in an entry that was not filled; the flag and the cpuid bit tell
    // the two apart.
    t[0x2a] = {nullptr, nullptr, SSE41, true}; // MOVNTDQA
    t[0x2b] = {nullptr, gen_helper_packusdw_xmm, SSE41};
    t[0x37] = {nullptr, gen_helper_pcmpgtq_xmm, SSE42};
    const SseOp minmax[8] = {gen_helper_pminsb_xmm, gen_helper_pminsd_xmm, gen_helper_pminuw_xmm,
                             gen_helper_pminud_xmm, gen_helper_pmaxsb_xmm, gen_helper_pmaxsd_xmm,
                             gen_helper_pmaxuw_xmm, gen_helper_pmaxud_xmm};
    // The four minima come first, then the maxima: 0x3d is index 5, PMAXSD.
    for (size_t i = 0; i < 8; i++) {
        t[0x38 + i] = {nullptr, minmax[i], SSE41};
    }
    t[0x40] = {nullptr, gen_helper_pmulld_xmm, SSE41};
    t[0x41] = {nullptr, gen_helper_phminposuw_xmm, SSE41};
    t[0xdb] = {nullptr, gen_helper_aesimc_xmm, AES};
    t[0xdc] = {nullptr, gen_helper_aesenc_xmm, AES};
    t[0xdd] = {nullptr, gen_helper_aesenclast_xmm, AES};
    t[0xde] = {nullptr, gen_helper_aesdec_xmm, AES};
    t[0xdf] = {nullptr, gen_helper_aesdeclast_xmm, AES};
    return t;
}

std::array<Sse3aEntry, 256> make_sse_ops_0f3a()
{
    // Laid out like the 0F 38 table, but the helpers are of the SseImmOp type, since these
    // instructions end in an immediate byte.
    std::array<Sse3aEntry, 256> t{};
    const SseImmOp round_blend[7] = {gen_helper_roundps_xmm, gen_helper_roundpd_xmm,
                                     gen_helper_roundss_xmm, gen_helper_roundsd_xmm,
                                     gen_helper_blendps_xmm, gen_helper_blendpd_xmm,
                                     gen_helper_pblendw_xmm};
    // Opcodes 0x08 to 0x0e in order, so 0x0c is index 4, BLENDPS. PALIGNR at 0x0f is set apart
    // because it has an MMX form and needs SSSE3.
    for (size_t i = 0; i < 7; i++) {
        t[0x08 + i] = {nullptr, round_blend[i], SSE41};
    }
    t[0x0f] = {gen_helper_palignr_mmx, gen_helper_palignr_xmm, SSSE3};
    // Inserts and extracts, which can move data between an XMM register and a general register or
    // memory. They have no helper, so the flag marks them as present.
    for (size_t b : {0x14, 0x15, 0x16, 0x17, 0x20, 0x21, 0x22}) {
        t[b] = {nullptr, nullptr, SSE41, true};
    }
    t[0x40] = {nullptr, gen_helper_dpps_xmm, SSE41};
    t[0x41] = {nullptr, gen_helper_dppd_xmm, SSE41};
    t[0x42] = {nullptr, gen_helper_mpsadbw_xmm, SSE41};
    // Carry-less multiplication has its own cpuid bit and does not follow from SSE4 support.
    t[0x44] = {nullptr, gen_helper_pclmulqdq_xmm, PCLMUL};
    // Bit 0 of these four opcodes selects an index result over a mask, and bit 1 selects implicit,
    // null-terminated lengths over lengths given in registers.
    t[0x60] = {nullptr, gen_helper_pcmpestrm_xmm, SSE42};
    t[0x61] = {nullptr, gen_helper_pcmpestri_xmm, SSE42};
    t[0x62] = {nullptr, gen_helper_pcmpistrm_xmm, SSE42};
    t[0x63] = {nullptr, gen_helper_pcmpistri_xmm, SSE42};
    t[0xdf] = {nullptr, gen_helper_aeskeygenassist_xmm, AES};
    return t;
}
