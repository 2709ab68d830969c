// Contexts, temps, handles, labels, the arena and the helper table.
#include "util/osdep.h"

#include "tcg-test-util.h"
#include "tcg/tcg-region.h"

#include <gtest/gtest.h>

#include <span>
#include <thread>

using namespace tcgtest;

namespace {

// Only the address of this function matters here: the table below pairs it with a name, and no
// test in this program part calls it.
uint64_t helper_ctx_probe(uint64_t x)
{
    return x + 1;
}

const HelperInfo ctx_test_helpers[] = {
    {reinterpret_cast<void *>(helper_ctx_probe), "ctx_probe", HELPER_NO_GLOBALS, 0x15},
};
TCG_HELPER_TABLE(ctx_test_helpers)

class TcgContextTest : public ::testing::Test {
  protected:
    // The fixture borrows the context and has no TearDown, so a test must not free s.
    void SetUp() override
    {
        s = start();
    }
    TCGContext *s = nullptr;
};

// Allocates, frees and allocates again with every combination that matters: same type and
// locality, type changed, locality changed in either direction. A freed slot keeps its type and
// locality, so a mismatch must yield another slot.
TEST_F(TcgContextTest, FreedTempIsReusedOnlyBySameTypeAndLocality)
{
    struct Case {
        TCGType type1;
        bool local1;
        TCGType type2;
        bool local2;
        bool same_slot;
    };
    const Case cases[] = {
        {TCG_TYPE_I32, false, TCG_TYPE_I32, false, true},
        {TCG_TYPE_I64, true, TCG_TYPE_I64, true, true},
        {TCG_TYPE_I32, false, TCG_TYPE_I64, false, false},
        {TCG_TYPE_I32, false, TCG_TYPE_I32, true, false},
        {TCG_TYPE_I64, true, TCG_TYPE_I64, false, false},
    };
    for (const Case &c : cases) {
        // Each case starts from a reset block. Otherwise a slot freed by an earlier case could
        // satisfy the second allocation and blur the comparison.
        tcg_start_block(s);
        TCGTemp *a = tcg_temp_new_internal(c.type1, c.local1);
        tcg_temp_free_internal(a);
        TCGTemp *b = tcg_temp_new_internal(c.type2, c.local2);
        // Pointer equality is slot equality, because a temp is an element of the context's temps
        // array.
        EXPECT_EQ(a == b, c.same_slot) << int(c.type1) << c.local1 << int(c.type2) << c.local2;
        EXPECT_EQ(b->type, c.type2);
        EXPECT_EQ(bool(b->temp_local), c.local2);
        EXPECT_TRUE(b->temp_allocated);
    }
}

TEST_F(TcgContextTest, LowestFreedSlotIsTakenFirst)
{
    TCGTemp *t[3];
    for (auto &x : t) {
        x = tcg_temp_new_internal(TCG_TYPE_I64, false);
    }
    // Slot 2 is freed before slot 0, so handing slots out in the order they were freed would give
    // t[2] first and fail the next check.
    tcg_temp_free_internal(t[2]);
    tcg_temp_free_internal(t[0]);
    EXPECT_EQ(tcg_temp_new_internal(TCG_TYPE_I64, false), t[0]);
    EXPECT_EQ(tcg_temp_new_internal(TCG_TYPE_I64, false), t[2]);
}

TEST_F(TcgContextTest, SlotsEndAt512)
{
    // Globals occupy slots too, so the loop counts on nb_temps instead of making 512 allocations.
    while (s->nb_temps < TCG_MAX_TEMPS) {
        tcg_temp_new_internal(TCG_TYPE_I32, false);
    }
    EXPECT_EQ(s->nb_temps, 512);
    // The death test allocates in a child process, so the full table of the parent is left as it
    // was.
    EXPECT_DEATH(tcg_temp_new_internal(TCG_TYPE_I32, false), "n < TCG_MAX_TEMPS");
}

// A reset drops the translation's own state but keeps the globals: nb_temps falls back to the
// number of globals, and label ids count from 0 again.
TEST_F(TcgContextTest, ResetForgetsTempsAndLabels)
{
    // After a reset the globals are the only temps left, so this count is what nb_temps must
    // return to.
    int globals = s->nb_globals;
    tcg_temp_new_i32();
    EXPECT_EQ(gen_new_label()->id, 0u);
    EXPECT_EQ(gen_new_label()->id, 1u);
    tcg_start_block(s);
    EXPECT_EQ(s->nb_temps, globals);
    EXPECT_EQ(gen_new_label()->id, 0u);
    EXPECT_EQ(s->op_list.first, nullptr);
}

// A handle is the byte offset of the temp from the start of the TCGContext, not a pointer. The
// same handle therefore names the matching slot in whichever context tcg_ctx selects, which the
// thread test further down relies on.
TEST_F(TcgContextTest, HandlesNameTheSameTemp)
{
    TCGHandleI64 h = tcg_temp_new_i64();
    TCGTemp *ts = tcg_handle_to_temp(h);
    EXPECT_EQ(tcg_temp_to_handle<TCGHandleI64>(ts), h);
    EXPECT_EQ(size_t(ts - s->temps), temp_idx(ts));
    EXPECT_EQ(h.off, offsetof(TCGContext, temps) + temp_idx(ts) * sizeof(TCGTemp));
    // A byte offset inside a slot is not a handle.
    EXPECT_DEATH(tcg_handle_to_temp(TCGHandleI64{h.off + 8}), "n >= 0 && n < tcg_ctx->nb_temps");
}

TEST_F(TcgContextTest, MemoryGlobalsAreDirectOrIndirect)
{
    InitCtxSnapshot snap;
    // The counters below are read through s, so s must be the initial context that receives the
    // new globals. The reset that follows drops leftover temps, because a global can only be added
    // while nb_globals equals nb_temps.
    s = &tcg_init_ctx;
    tcg_start_block(s);

    // The base pointer lives in memory at env + 0x40. As env is held in a fixed register, one
    // access reaches it and it counts as direct.
    TCGHandlePtr base = tcg_global_mem_new_ptr(cpu_env, 0x40, "base");
    TCGTemp *base_ts = tcg_handle_to_temp(base);
    EXPECT_FALSE(base_ts->indirect_reg);
    EXPECT_FALSE(base_ts->indirect_base);
    EXPECT_EQ(base_ts->mem_base, tcg_handle_to_temp(cpu_env));

    // The count is compared with its earlier value, so globals that exist already do not disturb
    // the test.
    int before = s->nb_indirect_globals;
    // The base is itself in memory and has to be loaded before this global can be reached. That
    // makes the new global indirect and marks the base as an indirect base, a flag that was still
    // clear above.
    TCGHandleI32 ind = tcg_global_mem_new_i32(base, 0x10, "ind");
    TCGTemp *ind_ts = tcg_handle_to_temp(ind);
    EXPECT_TRUE(ind_ts->indirect_reg);
    EXPECT_TRUE(base_ts->indirect_base);
    EXPECT_EQ(ind_ts->mem_base, base_ts);
    EXPECT_EQ(ind_ts->mem_offset, 0x10);
    EXPECT_EQ(s->nb_indirect_globals, before + 1);

    // This one is still allowed, since its own base is direct. Using it as a base would need a
    // second level of loading, and only one level is supported.
    TCGHandlePtr ind_ptr = tcg_global_mem_new_ptr(base, 0x18, "ind_ptr");
    EXPECT_DEATH(tcg_global_mem_new_i32(ind_ptr, 0, "twice"), "!base->indirect_reg");
}

// Globals fill the front of the temps array and temps follow them, so a single live temp closes
// the door to further globals.
TEST_F(TcgContextTest, GlobalsOnlyBeforeTemps)
{
    tcg_temp_new_i32();
    EXPECT_DEATH(tcg_global_mem_new_i32(cpu_env, 0, "late"), "nb_globals == s->nb_temps");
}

TEST_F(TcgContextTest, FreeingGlobalOrUnallocatedTempIsRefused)
{
    EXPECT_DEATH(tcg_temp_free_i64(g64[0]), "temp_global == 0");
    TCGHandleI32 t = tcg_temp_new_i32();
    tcg_temp_free_i32(t);
    // The first free was valid and cleared temp_allocated; the second one trips over that cleared
    // flag.
    EXPECT_DEATH(tcg_temp_free_i32(t), "temp_allocated != 0");
}

TEST_F(TcgContextTest, EachExcessFreePrintsOnceAndGoesOn)
{
    TCGHandleI32 a = tcg_temp_new_i32();
    TCGHandleI64 b = tcg_temp_new_i64();
    // Clearing the count while two temps are live makes both later frees excess ones. Both types
    // share one count, so the message is expected twice, and neither free aborts.
    tcg_clear_temp_count();
    testing::internal::CaptureStderr();
    tcg_temp_free_i32(a);
    tcg_temp_free_i64(b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "More temporaries freed than allocated!\n"
              "More temporaries freed than allocated!\n");
}

// The check resets the count when it reports, so the same leaked temp gives 1 on the first call
// and 0 on the next.
TEST_F(TcgContextTest, TempCountReportsLeakOnce)
{
    EXPECT_EQ(tcg_check_temp_count(), 0);
    tcg_temp_new_i32();
    EXPECT_EQ(tcg_check_temp_count(), 1);
    EXPECT_EQ(tcg_check_temp_count(), 0);
}

TEST_F(TcgContextTest, ConstTempsAreLoadedSignExtended)
{
    TCGHandleI32 c = tcg_const_i32(-2);
    TCGHandleI64 l = tcg_const_local_i64(INT64_MIN);
    // Both constants were created right after a reset, so their loads are the first two ops of the
    // list, in creation order.
    TCGOp *op1 = s->op_list.first;
    TCGOp *op2 = op1->next;
    EXPECT_EQ(op1->opc, INDEX_op_movi_i32);
    EXPECT_EQ(arg_temp(op1->args[0]), tcg_handle_to_temp(c));
    // The op argument is wider than the 32-bit constant and holds it sign extended: -2 is stored
    // as 0xfffffffffffffffe, not as 0xfffffffe.
    EXPECT_EQ(op1->args[1], TCGArg(int64_t(-2)));
    EXPECT_EQ(op2->opc, INDEX_op_movi_i64);
    EXPECT_EQ(op2->args[1], TCGArg(INT64_MIN));
    EXPECT_TRUE(tcg_handle_to_temp(l)->temp_local);
    tcg_temp_free_i32(c);
    tcg_temp_free_i64(l);
    EXPECT_EQ(tcg_check_temp_count(), 0);
}

TEST_F(TcgContextTest, ArenaServesChunkSizedRequestsFromNormalChunks)
{
    // Sizes are rounded up to 8: the 3-byte request takes 8 bytes, so the next allocation starts
    // exactly 8 bytes further on.
    void *p = tcg_arena_alloc(s, 3);
    void *q = tcg_arena_alloc(s, 1);
    EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(p, 8));
    EXPECT_EQ(static_cast<uint8_t *>(q) - static_cast<uint8_t *>(p), 8);

    // A request of exactly one chunk still fits a normal chunk. One byte more goes to the list of
    // large chunks, which a reset empties.
    tcg_arena_alloc(s, ARENA_CHUNK_SIZE);
    EXPECT_EQ(s->arena_large, nullptr);

    void *big = tcg_arena_alloc(s, ARENA_CHUNK_SIZE + 1);
    ASSERT_NE(s->arena_large, nullptr);
    EXPECT_EQ(static_cast<void *>(s->arena_large->data), big);
    // Writing the whole block shows that the large chunk really has room for the size requested.
    memset(big, 0xa5, ARENA_CHUNK_SIZE + 1);

    tcg_start_block(s);
    EXPECT_EQ(s->arena_large, nullptr);
    // The normal chunks stay for the next translation.
    EXPECT_NE(s->arena_chunks, nullptr);
    // The reset rewinds to the start of the first normal chunk, so the memory is used again from
    // its beginning.
    EXPECT_EQ(tcg_arena_alloc(s, 8), static_cast<void *>(s->arena_chunks->data));
}

TEST_F(TcgContextTest, HelperNamesComeFromTheTable)
{
    EXPECT_STREQ(tcg_helper_name(s, reinterpret_cast<void *>(helper_ctx_probe)), "ctx_probe");
    // The address of a stack variable belongs to no helper, so the lookup must report that with
    // null.
    int local;
    EXPECT_EQ(tcg_helper_name(s, &local), nullptr);
}

TEST_F(TcgContextTest, EnvIsAFixedRegisterGlobal)
{
    TCGTemp *env = tcg_handle_to_temp(cpu_env);
    EXPECT_STREQ(env->name, "env");
    EXPECT_TRUE(env->fixed_reg);
    EXPECT_TRUE(env->temp_global);
    EXPECT_EQ(env->reg, uint8_t(tcg_target_env_reg));
    // The register is also reserved, which keeps the register allocator from giving it to another
    // temp.
    EXPECT_TRUE(tcg_regset_test_reg(s->reserved_regs, tcg_target_env_reg));
    ASSERT_NE(s->frame_temp, nullptr);
    EXPECT_STREQ(s->frame_temp->name, "_frame");
}

// The bases of indirect globals prefer registers that survive calls.
TEST_F(TcgContextTest, IndirectOrderStartsWithCalleeSavedReversed)
{
    std::span<const TCGReg> order = tcg_target_reg_alloc_order;
    size_t n_saved = 0;
    // Counts the callee-saved registers at the head of the order. The order must contain a
    // call-clobbered register, because that is what ends the loop.
    while (!tcg_regset_test_reg(tcg_target_call_clobber_regs, order[n_saved])) {
        n_saved++;
    }
    // With fewer than two saved registers a reversal could not be told from the original order.
    ASSERT_GT(n_saved, 1u);
    for (size_t i = 0; i < order.size(); i++) {
        // Only the saved part is reversed. With saved A, B, C before clobbered D, E, the expected
        // order is C, B, A, D, E.
        TCGReg expect = i < n_saved ? order[n_saved - 1 - i] : order[i];
        EXPECT_EQ(indirect_reg_alloc_order[i], expect) << i;
    }
}

// The condition encoding against the comparisons themselves.
TEST(TcgCondTest, InvertSwapAndSignedFormsMatchTheComparisons)
{
    // Evaluates a condition directly with C++ comparisons, independent of how the enum values are
    // encoded. A value that matches no case falls out of the switch and is reported as a failure.
    auto holds = [](TCGCond c, int64_t a, int64_t b) {
        uint64_t ua = uint64_t(a), ub = uint64_t(b);
        switch (c) {
        case TCG_COND_NEVER: return false;
        case TCG_COND_ALWAYS: return true;
        case TCG_COND_EQ: return a == b;
        case TCG_COND_NE: return a != b;
        case TCG_COND_LT: return a < b;
        case TCG_COND_GE: return a >= b;
        case TCG_COND_LE: return a <= b;
        case TCG_COND_GT: return a > b;
        case TCG_COND_LTU: return ua < ub;
        case TCG_COND_GEU: return ua >= ub;
        case TCG_COND_LEU: return ua <= ub;
        case TCG_COND_GTU: return ua > ub;
        }
        ADD_FAILURE() << "unnamed condition " << int(c);
        return false;
    };
    const TCGCond conds[] = {TCG_COND_NEVER, TCG_COND_ALWAYS, TCG_COND_EQ,  TCG_COND_NE,
                             TCG_COND_LT,    TCG_COND_GE,     TCG_COND_LE,  TCG_COND_GT,
                             TCG_COND_LTU,   TCG_COND_GEU,    TCG_COND_LEU, TCG_COND_GTU};
    // The values include those whose signed and unsigned orders differ: -1 is below 0 when signed
    // but the largest value when unsigned.
    const int64_t vals[] = {0, 1, -1, 5, INT64_MIN, INT64_MAX};
    for (TCGCond c : conds) {
        bool is_unsigned = c == TCG_COND_LTU || c == TCG_COND_GEU || c == TCG_COND_LEU ||
                           c == TCG_COND_GTU;
        for (int64_t a : vals) {
            for (int64_t b : vals) {
                // Inverting negates the result for the same operands; swapping keeps it when the
                // operands trade places, so a < b becomes b > a.
                EXPECT_EQ(holds(tcg_invert_cond(c), a, b), !holds(c, a, b)) << int(c);
                EXPECT_EQ(holds(tcg_swap_cond(c), b, a), holds(c, a, b)) << int(c);
                TCGCond sc = tcg_signed_cond(c);
                if (is_unsigned) {
                    // Same relation on signed values: flip the sign bits.
                    EXPECT_EQ(holds(sc, a ^ INT64_MIN, b ^ INT64_MIN), holds(c, a, b)) << int(c);
                } else {
                    EXPECT_EQ(sc, c);
                }
            }
        }
    }
}

// A thread's context is a copy: the globals of the initial context keep
// their handles, and their bases point into the copy.
TEST(TcgThreadTest, RegisteredThreadSeesGlobalsInItsOwnCopy)
{
    TCGContext *s = start();
    InitCtxSnapshot snap;
    TCGHandlePtr base = tcg_global_mem_new_ptr(cpu_env, 0x40, "tbase");
    TCGHandleI32 ind = tcg_global_mem_new_i32(base, 8, "tind");
    // The globals are created before the regions are set up and before the thread registers, so
    // that they are part of what the thread's context copies.
    tcg_region_init();

    TCGContext *copy = nullptr;
    TCGTemp *ind_ts = nullptr;
    TCGTemp *base_ts = nullptr;
    // Handles are resolved through tcg_ctx, so the lookups must run inside the thread to land in
    // its copy. The results are kept in outer variables and read only after the join, which orders
    // these writes before the reads.
    std::thread th([&] {
        tcg_register_thread();
        copy = tcg_ctx;
        ind_ts = tcg_handle_to_temp(ind);
        base_ts = tcg_handle_to_temp(base);
    });
    th.join();

    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, s);
    EXPECT_EQ(copy->nb_globals, s->nb_globals);
    EXPECT_STREQ(ind_ts->name, "tind");
    EXPECT_EQ(ind_ts->mem_base, base_ts);
    EXPECT_GE(ind_ts, copy->temps);
    EXPECT_LT(ind_ts, copy->temps + copy->nb_globals);
    // In this thread the handle resolves against s, which gives the slot index of env. The copied
    // base must point at that index in the copy, not back into s.
    ptrdiff_t env_idx = tcg_handle_to_temp(cpu_env) - s->temps;
    EXPECT_EQ(base_ts->mem_base, &copy->temps[env_idx]);
    // Only the registered thread is counted and listed; the initial context is not in the array.
    EXPECT_EQ(n_tcg_ctxs.load(), 1u);
    EXPECT_EQ(tcg_ctxs[0].load(), copy);
    // The copy has a code region of its own.
    EXPECT_NE(copy->code_gen_buffer, nullptr);
    EXPECT_EQ(copy->code_gen_highwater,
              copy->code_gen_buffer + copy->code_gen_buffer_size - CODE_HIGHWATER_MARGIN);
}

}  // namespace
