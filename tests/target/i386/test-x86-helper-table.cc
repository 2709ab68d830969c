// The x86 target's rows of the code generator's helper table: their order,
// names, call flags and size masks, their registration by function address,
// and what the flags mean for calls in an op list.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "target/i386/helper-gen.h"
#include "target/i386/helper-table.h"
#include "tcg/tcg-test-util.h"

namespace {

const HelperInfo *row_named(std::string_view name)
{
    for (const HelperInfo &row : x86_helper_rows()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

int index_of(std::string_view name)
{
    const auto rows = x86_helper_rows();
    for (size_t i = 0; i < rows.size(); i++) {
        if (name == rows[i].name) {
            return int(i);
        }
    }
    return -1;
}

// The size-mask bits of one C++ type, independently of the list's words.
template <class T>
constexpr uint32_t type_bits()
{
    if constexpr (std::is_void_v<T>) {
        return 0;
    } else if constexpr (std::is_pointer_v<T>) {
        return 1;
    } else {
        static_assert(std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8));
        return (sizeof(T) == 8 ? 1u : 0u) | (std::is_signed_v<T> ? 2u : 0u);
    }
}

template <class R, class... A>
constexpr uint32_t mask_of_type(R (*)(A...))
{
    uint32_t mask = type_bits<R>();
    int n = 1;
    ((mask |= type_bits<A>() << (2 * n++)), ...);
    return mask;
}

struct DeclaredMask {
    const char *name;
    uint32_t mask;
};

// The mask of every helper from the C++ type of its declaration.
const DeclaredMask declared_masks[] = {
#define X86_HELPER_1(name, ...) {#name, mask_of_type(&helper_##name)},
#define X86_HELPER_2(name, ...) {#name, mask_of_type(&helper_##name)},
#define X86_HELPER_3(name, ...) {#name, mask_of_type(&helper_##name)},
#define X86_HELPER_4(name, ...) {#name, mask_of_type(&helper_##name)},
#define X86_HELPER_5(name, ...) {#name, mask_of_type(&helper_##name)},
#include "target/i386/helper-list.h"
#undef X86_HELPER_1
#undef X86_HELPER_2
#undef X86_HELPER_3
#undef X86_HELPER_4
#undef X86_HELPER_5
};

struct EmitterRow {
    const char *name;
    bool has_emitter;
};

// Which rows the list gives an emitter.
#define X86_TEST_EMITS_EMIT true
#define X86_TEST_EMITS_NOEMIT false
const EmitterRow emitter_rows[] = {
#define X86_HELPER_1(name, flags, emit, ...) {#name, X86_TEST_EMITS_##emit},
#define X86_HELPER_2(name, flags, emit, ...) {#name, X86_TEST_EMITS_##emit},
#define X86_HELPER_3(name, flags, emit, ...) {#name, X86_TEST_EMITS_##emit},
#define X86_HELPER_4(name, flags, emit, ...) {#name, X86_TEST_EMITS_##emit},
#define X86_HELPER_5(name, flags, emit, ...) {#name, X86_TEST_EMITS_##emit},
#include "target/i386/helper-list.h"
#undef X86_HELPER_1
#undef X86_HELPER_2
#undef X86_HELPER_3
#undef X86_HELPER_4
#undef X86_HELPER_5
};

} // namespace

TEST(X86HelperTable, RowsAreTheListInOrderWithUniqueNamesAndFunctions)
{
    const auto rows = x86_helper_rows();
    ASSERT_EQ(rows.size(), 555u);
    std::set<std::string> names;
    std::set<const void *> funcs;
    for (const HelperInfo &row : rows) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_TRUE(funcs.insert(row.func).second) << row.name;
    }
    // The families follow each other in this order, each starting here.
    const struct {
        const char *first;
        int index;
    } families[] = {
        {"cc_compute_all", 0},  {"divb_AL", 4},    {"cr4_testbit", 10}, {"aam", 17},
        {"lsl", 23},            {"read_crN", 36},  {"sysenter", 43},    {"check_iob", 71},
        {"svm_check_intercept_param", 81},         {"flds_FT0", 91},    {"fxsave", 171},
        {"pdep", 180},          {"ldmxcsr", 182},  {"movq", 185},       {"psrlw_xmm", 281},
        {"rclb", 518},          {"probe_write", 524}, {"fadd_ST0_m32", 525},
        {"fadd_ST0_STN", 537},
    };
    for (const auto &f : families) {
        EXPECT_EQ(index_of(f.first), f.index) << f.first;
    }
    EXPECT_STREQ(rows.back().name, "fdivr_ST0_i32");
}

TEST(X86HelperTable, WorkedSizeMasks)
{
    const struct {
        const char *name;
        uint32_t mask;
    } cases[] = {
        {"write_eflags", 0x4},   {"aam", 0x24},          {"load_seg", 0xa4},
        {"lcall_real", 0xa24},   {"fildll_ST0", 0x34},   {"fistll_ST0", 0x7},
        {"bndldx32", 0x5},       {"bndstx32", 0x504},    {"cc_compute_all", 0x200},
        {"pdep", 0x0},           {"pshufw_mmx", 0x94},   {"cvtss2si", 0x16},
        {"insertq_i", 0xa54},    {"svm_check_intercept_param", 0x44},
    };
    for (const auto &c : cases) {
        const HelperInfo *row = row_named(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->sizemask, c.mask) << c.name;
    }
}

TEST(X86HelperTable, EverySizeMaskMatchesTheDeclaredSignature)
{
    const auto rows = x86_helper_rows();
    ASSERT_EQ(std::size(declared_masks), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_STREQ(rows[i].name, declared_masks[i].name);
        EXPECT_EQ(rows[i].sizemask, declared_masks[i].mask) << rows[i].name;
    }
}

TEST(X86HelperTable, CallFlagsAsListed)
{
    const std::set<std::string> keep_globals = {
        "cr4_testbit", "bndck",  "bndldx32", "bndldx64", "bndstx32", "bndstx64",
        "set_dr",      "get_dr", "bpt_io",   "fxsave",   "fxrstor",  "xsave",
        "xsaveopt",    "xrstor", "xgetbv",   "xsetbv",   "rdpkru",   "wrpkru",
        "probe_write"};
    const std::set<std::string> pure = {"cc_compute_all", "cc_compute_c", "pdep", "pext"};
    // The SSE add, subtract and multiply forms touch only XMM slots and the
    // SSE status.
    const std::set<std::string> no_globals = {"addps", "addss", "addpd", "addsd",
                                              "subps", "subss", "subpd", "subsd",
                                              "mulps", "mulss", "mulpd", "mulsd"};
    // The x87 arithmetic and square root touch only the register stack and
    // the x87 status.
    const std::set<std::string> x87_no_globals = {
        "fadd_ST0_FT0",  "fmul_ST0_FT0",  "fsub_ST0_FT0",  "fsubr_ST0_FT0", "fdiv_ST0_FT0",
        "fdivr_ST0_FT0", "fadd_STN_ST0",  "fmul_STN_ST0",  "fsub_STN_ST0",  "fsubr_STN_ST0",
        "fdiv_STN_ST0",  "fdivr_STN_ST0", "fadd_ST0_m32",  "fmul_ST0_m32",  "fsub_ST0_m32",
        "fsubr_ST0_m32", "fdiv_ST0_m32",  "fdivr_ST0_m32", "fadd_ST0_m64",  "fmul_ST0_m64",
        "fsub_ST0_m64",  "fsubr_ST0_m64", "fdiv_ST0_m64",  "fdivr_ST0_m64", "fsqrt",
        "fadd_ST0_STN",  "fmul_ST0_STN",  "fsub_ST0_STN",  "fsubr_ST0_STN", "fdiv_ST0_STN",
        "fdivr_ST0_STN", "faddp_STN_ST0", "fmulp_STN_ST0", "fsubp_STN_ST0", "fsubrp_STN_ST0",
        "fdivp_STN_ST0", "fdivrp_STN_ST0", "fadd_ST0_i32", "fmul_ST0_i32",  "fsub_ST0_i32",
        "fsubr_ST0_i32", "fdiv_ST0_i32",  "fdivr_ST0_i32"};
    for (const HelperInfo &row : x86_helper_rows()) {
        uint32_t expected = 0;
        if (keep_globals.count(row.name)) {
            expected = HELPER_NO_WRITE_GLOBALS;
        } else if (pure.count(row.name)) {
            expected = HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS;
        } else if (no_globals.count(row.name) || x87_no_globals.count(row.name)) {
            expected = HELPER_NO_GLOBALS;
        }
        EXPECT_EQ(row.flags, expected) << row.name;
    }
    EXPECT_EQ(row_named("pdep")->flags, 80u);
    EXPECT_EQ(row_named("xgetbv")->flags, 32u);
    EXPECT_EQ(row_named("mulsd")->flags, 16u);
    EXPECT_EQ(row_named("fadd_ST0_m64")->flags, 16u);
}

// The x87 arithmetic on FT0 has no call site (each form is one helper taking
// its operand); its rows keep their place in the table.
TEST(X86HelperTable, AllButTheRowsWithoutACallSiteHaveAnEmitter)
{
    const std::set<std::string> without = {
        "cr4_testbit",  "bndldx64",     "bndstx64",     "fmov_ST0_FT0",  "fadd_ST0_FT0",
        "fmul_ST0_FT0", "fsub_ST0_FT0", "fsubr_ST0_FT0", "fdiv_ST0_FT0", "fdivr_ST0_FT0"};
    int emitters = 0;
    for (const EmitterRow &row : emitter_rows) {
        EXPECT_EQ(row.has_emitter, !without.count(row.name)) << row.name;
        emitters += row.has_emitter;
    }
    EXPECT_EQ(emitters, 545);
}

TEST(X86HelperTable, EveryRowIsRegisteredByItsFunction)
{
    tcgtest::init();
    for (const HelperInfo &row : x86_helper_rows()) {
        EXPECT_STREQ(tcg_helper_name(&tcg_init_ctx, row.func), row.name);
    }
    // The rows without a call site are registered all the same.
    for (const char *name : {"cr4_testbit", "bndldx64", "bndstx64", "fmov_ST0_FT0"}) {
        const HelperInfo *row = row_named(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_STREQ(tcg_helper_name(&tcg_init_ctx, row->func), name);
    }
}

namespace {

int count_calls(TCGContext *s)
{
    int n = 0;
    TCG_FOREACH_OP(op, s)
    {
        n += op->opc == INDEX_op_call;
    }
    return n;
}

} // namespace

TEST(X86HelperTable, DeadResultDropsOnlyThePureCalls)
{
    TCGContext *s = tcgtest::start();
    TCGv_i32 unused = tcg_temp_new_i32();
    emit_helper_cc_compute_all(unused, tcgtest::g32[0], tcgtest::g32[1], tcgtest::g32[2],
                               tcgtest::g32[3]);
    emit_helper_pext(unused, tcgtest::g32[0], tcgtest::g32[1]);
    tcg_gen_exit_tb(0);
    ASSERT_EQ(count_calls(s), 2);
    tcg_liveness_analysis(s);
    EXPECT_EQ(count_calls(s), 0);

    // Flags 0, 32 and 16: the call stays even with its result dead (or
    // with none, its effect being on the state).
    s = tcgtest::start();
    unused = tcg_temp_new_i32();
    emit_helper_read_eflags(unused, cpu_env);
    emit_helper_get_dr(unused, cpu_env, tcgtest::g32[0]);
    TCGv_ptr slot = tcg_temp_new_ptr();
    emit_helper_addss(cpu_env, slot, slot);
    tcg_gen_exit_tb(0);
    tcg_liveness_analysis(s);
    EXPECT_EQ(count_calls(s), 3);
}

TEST(X86HelperTable, NoEnvShufflesTakeTheDestinationSlotFirst)
{
    TCGContext *s = tcgtest::start();
    TCGv_ptr dst = tcg_temp_new_ptr();
    TCGv_ptr src = tcg_temp_new_ptr();
    TCGv_i32 order = tcg_const_i32(0x1b);
    emit_helper_pshufw_mmx(dst, src, order);
    TCGOp *call = s->op_list.last;
    ASSERT_EQ(call->opc, INDEX_op_call);
    ASSERT_EQ(TCGOP_CALLO(call), 0u);
    ASSERT_EQ(TCGOP_CALLI(call), 3u);
    EXPECT_EQ(arg_temp(call->args[0]), tcg_handle_to_temp(dst));
    EXPECT_EQ(arg_temp(call->args[1]), tcg_handle_to_temp(src));
    EXPECT_EQ(arg_temp(call->args[2]), tcg_handle_to_temp(order));
}
