// Read-modify-write pairing as before/after op lists: which load and store
// become one lookup, and everything that keeps them two.
#include "util/osdep.h"

#include "op-text.h"
#include "exec/exec-all.h"
#include "tcg/tcg-op.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

void test_helper(uint32_t) {}

const HelperInfo test_helpers[] = {
    {reinterpret_cast<void *>(&test_helper), "helper", HELPER_NO_GLOBALS, 0},
};
TCG_HELPER_TABLE(test_helpers)

using G = const TestGlobals &;

struct PairCase {
    const char *what;
    std::function<void(G)> emit;
    const char *after;
};

void check_paired(const std::vector<PairCase> &cases)
{
    for (const PairCase &c : cases) {
        G g = test_tcg_start();
        c.emit(g);
        tcg_pair_read_modify_write(tcg_ctx);
        EXPECT_EQ(op_list_text(tcg_ctx), c.after) << c.what;
    }
}

// r2 = [a] + b; [a] = r2, with the load's and the store's memory ops.
void add_to_memory(G g, MemOp load, MemOp store, unsigned store_idx = 0)
{
    tcg_gen_guest_ld_i32(g.r, g.a, 0, load);
    tcg_gen_add_i32(g.r2, g.r, g.b);
    tcg_gen_guest_st_i32(g.r2, g.a, store_idx, store);
}

TEST(TcgPairRmw, ALoadAndTheStoreOfItsAccessPair)
{
    check_paired({
        {"add to memory",
         [](G g) { add_to_memory(g, MO_LE | MO_UL, MO_LE | MO_UL); },
         "zyva_ld_rmw_i32 r,tmp0,a,0x20; add_i32 r2,r,b; zyva_st_rmw_i32 r2,tmp0,a,0x20"},
        {"a signed load: the store has no sign",
         [](G g) { add_to_memory(g, MO_LE | MO_SW, MO_LE | MO_UW); },
         "zyva_ld_rmw_i32 r,tmp0,a,0x50; add_i32 r2,r,b; zyva_st_rmw_i32 r2,tmp0,a,0x10"},
        {"aligned bytes in big-endian order",
         [](G g) { add_to_memory(g, MO_BE | MO_UW | MO_ALIGN, MO_BE | MO_UW | MO_ALIGN); },
         "zyva_ld_rmw_i32 r,tmp0,a,0x790; add_i32 r2,r,b; zyva_st_rmw_i32 r2,tmp0,a,0x790"},
        {"two pairs share the host-address temp",
         [](G g) {
             tcg_gen_insn_start(0, 0);
             add_to_memory(g, MO_UB, MO_UB);
             tcg_gen_insn_start(1, 0);
             add_to_memory(g, MO_UB, MO_UB);
         },
         "insn_start 0,0; zyva_ld_rmw_i32 r,tmp0,a,0x0; add_i32 r2,r,b; "
         "zyva_st_rmw_i32 r2,tmp0,a,0x0; insn_start 1,0; zyva_ld_rmw_i32 r,tmp0,a,0x0; "
         "add_i32 r2,r,b; zyva_st_rmw_i32 r2,tmp0,a,0x0"},
        {"a load between: the second load pairs",
         [](G g) {
             tcg_gen_guest_ld_i32(g.c, g.a, 0, MO_UB);
             add_to_memory(g, MO_UB, MO_UB);
         },
         "zyva_ld_i32 c,a,0x0; zyva_ld_rmw_i32 r,tmp0,a,0x0; add_i32 r2,r,b; "
         "zyva_st_rmw_i32 r2,tmp0,a,0x0"},
    });
}

TEST(TcgPairRmw, WhatKeepsTheTwoAccessesApart)
{
    TCGLabel *label = nullptr;
    check_paired({
        {"another size",
         [](G g) { add_to_memory(g, MO_LE | MO_UL, MO_LE | MO_UW); },
         "zyva_ld_i32 r,a,0x20; add_i32 r2,r,b; zyva_st_i32 r2,a,0x10"},
        {"another byte order",
         [](G g) { add_to_memory(g, MO_LE | MO_UL, MO_BE | MO_UL); },
         "zyva_ld_i32 r,a,0x20; add_i32 r2,r,b; zyva_st_i32 r2,a,0xa0"},
        {"another alignment",
         [](G g) { add_to_memory(g, MO_LE | MO_UL, MO_LE | MO_UL | MO_ALIGN); },
         "zyva_ld_i32 r,a,0x20; add_i32 r2,r,b; zyva_st_i32 r2,a,0x720"},
        {"another MMU index",
         [](G g) { add_to_memory(g, MO_LE | MO_UL, MO_LE | MO_UL, 1); },
         "zyva_ld_i32 r,a,0x20; add_i32 r2,r,b; zyva_st_i32 r2,a,0x21"},
        {"another address",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             tcg_gen_guest_st_i32(g.r, g.b, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; zyva_st_i32 r,b,0x0"},
        {"the address changes between",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             tcg_gen_addi_i32(g.a, g.a, 1);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; movi_i32 tmp0,1; add_i32 a,a,tmp0; zyva_st_i32 r,a,0x0"},
        {"the load overwrites its address",
         [](G g) {
             tcg_gen_guest_ld_i32(g.a, g.a, 0, MO_UB);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 a,a,0x0; zyva_st_i32 r,a,0x0"},
        {"a store between",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             tcg_gen_guest_st_i32(g.r, g.b, 0, MO_UB);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; zyva_st_i32 r,b,0x0; zyva_st_i32 r,a,0x0"},
        {"a call between",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             TCGTemp *args[1] = {tcg_handle_to_temp(g.r)};
             tcg_gen_callN(reinterpret_cast<void *>(&test_helper), nullptr, 1, args);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; call helper r; zyva_st_i32 r,a,0x0"},
        {"a barrier between",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             tcg_gen_op1(INDEX_op_mb, TCG_MO_ALL);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; mb 15; zyva_st_i32 r,a,0x0"},
        {"the next instruction",
         [](G g) {
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             tcg_gen_insn_start(1, 0);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; insn_start 1,0; zyva_st_i32 r,a,0x0"},
        {"a label between",
         [&label](G g) {
             label = gen_new_label();
             tcg_gen_guest_ld_i32(g.r, g.a, 0, MO_UB);
             gen_set_label(label);
             tcg_gen_guest_st_i32(g.r, g.a, 0, MO_UB);
         },
         "zyva_ld_i32 r,a,0x0; set_label L0; zyva_st_i32 r,a,0x0"},
        {"a 64-bit load and store",
         [](G g) {
             tcg_gen_guest_ld_i64(g.R, g.a, 0, MO_LE | MO_Q);
             tcg_gen_guest_st_i64(g.R, g.a, 0, MO_LE | MO_Q);
         },
         "zyva_ld_i64 R,a,0x30; zyva_st_i64 R,a,0x30"},
    });
}

} // namespace
