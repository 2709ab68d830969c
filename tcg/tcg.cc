// Code-generator contexts, temps, labels and the per-translation arena.
#include "util/osdep.h"

#include "sysemu/sysemu.h"
#include "tcg/tcg.h"
#include "tcg-internal.h"

#include <atomic>
#include <bit>
#include <span>

TCGContext tcg_init_ctx;
thread_local TCGContext *tcg_ctx;
TCGHandlePtr cpu_env;
std::atomic<TCGContext *> *tcg_ctxs;
std::atomic<unsigned> n_tcg_ctxs;
TCGReg indirect_reg_alloc_order[TCG_TARGET_NB_REGS];

// One run of constraint records and argument orders per op definition;
// allocated once, refilled by every tcg_context_init.
static TCGArgConstraint *op_args_ct;
static int *op_sorted_args;

static void tcg_assign_op_constraint_slots()
{
    size_t total = 0;
    for (const TCGOpDef &def : tcg_op_defs) {
        total += def.nb_oargs + def.nb_iargs;
    }
    if (!op_args_ct) {
        op_args_ct = g_new0(TCGArgConstraint, total);
        op_sorted_args = g_new0(int, total);
    } else {
        memset(op_args_ct, 0, total * sizeof(*op_args_ct));
        memset(op_sorted_args, 0, total * sizeof(*op_sorted_args));
    }
    size_t next = 0;
    for (TCGOpDef &def : tcg_op_defs) {
        def.args_ct = op_args_ct + next;
        def.sorted_args = op_sorted_args + next;
        next += def.nb_oargs + def.nb_iargs;
    }
}

// Bases of indirect globals prefer the registers that survive calls: the
// leading callee-saved run of the allocation order, reversed, then the rest.
static void tcg_build_indirect_reg_alloc_order()
{
    std::span<const TCGReg> order = tcg_target_reg_alloc_order;
    assert(order.size() <= ARRAY_SIZE(indirect_reg_alloc_order));
    size_t n_saved = 0;
    while (n_saved < order.size() &&
           !tcg_regset_test_reg(tcg_target_call_clobber_regs, order[n_saved])) {
        n_saved++;
    }
    for (size_t i = 0; i < n_saved; i++) {
        indirect_reg_alloc_order[i] = order[n_saved - 1 - i];
    }
    for (size_t i = n_saved; i < order.size(); i++) {
        indirect_reg_alloc_order[i] = order[i];
    }
}

void tcg_context_init(TCGContext *s)
{
    memset(s, 0, sizeof(*s));
    s->nb_globals = 0;

    tcg_assign_op_constraint_slots();
    tcg_helper_table_init();

    tcg_host_init(s);
    tcg_parse_op_constraints(s);
    tcg_build_indirect_reg_alloc_order();

    tcg_ctx = s;
    // Only a test builds the initial context twice; registered contexts
    // themselves are never freed.
    delete[] tcg_ctxs;
    tcg_ctxs = new std::atomic<TCGContext *>[size_t(max_cpus)]();
    n_tcg_ctxs.store(0);

    assert(!tcg_regset_test_reg(s->reserved_regs, tcg_target_env_reg));
    TCGTemp *ts = tcg_global_reg_new(s, TCG_TYPE_PTR, tcg_target_env_reg, "env");
    cpu_env = tcg_temp_to_handle<TCGHandlePtr>(ts);
}

void tcg_register_thread()
{
    TCGContext *s = static_cast<TCGContext *>(g_malloc(sizeof(*s)));
    memcpy(s, &tcg_init_ctx, sizeof(*s));

    // A global's base is a slot of the same copy.
    int n = tcg_init_ctx.nb_globals;
    for (int i = 0; i < n; i++) {
        TCGTemp *base = tcg_init_ctx.temps[i].mem_base;
        if (base) {
            ptrdiff_t b = base - tcg_init_ctx.temps;
            assert(b >= 0 && b < n);
            s->temps[i].mem_base = &s->temps[b];
        }
    }
    // The arena chunks belong to the context that allocated them: a copy
    // starts with none of its own.
    s->arena_next = s->arena_end = nullptr;
    s->arena_chunks = s->arena_current = s->arena_large = nullptr;
    s->op_list = s->free_op_list = TCGOpList{};

    unsigned idx = n_tcg_ctxs.fetch_add(1);
    assert(idx < unsigned(max_cpus));
    tcg_ctxs[idx].store(s, std::memory_order_release);

    tcg_ctx = s;
    tcg_region_initial_alloc(s);
}

static void tcg_arena_reset(TCGContext *s)
{
    TCGArenaChunk *c = s->arena_large;
    while (c) {
        TCGArenaChunk *next = c->next;
        g_free(c);
        c = next;
    }
    s->arena_large = nullptr;
    s->arena_next = s->arena_end = nullptr;
    s->arena_current = nullptr;
}

void tcg_start_block(TCGContext *s)
{
    tcg_arena_reset(s);

    s->nb_temps = s->nb_globals;
    memset(s->free_temp_sets, 0, sizeof(s->free_temp_sets));
    s->nb_labels = 0;
    s->frame_next = s->frame_start;
    s->goto_tb_issue_mask = 0;

    s->op_list = TCGOpList{};
    s->free_op_list = TCGOpList{};
}

static void *tcg_arena_alloc_chunk(TCGContext *s, size_t size)
{
    if (size > ARENA_CHUNK_SIZE) {
        auto *c = static_cast<TCGArenaChunk *>(g_malloc(sizeof(TCGArenaChunk) + size));
        c->size = uint32_t(size);
        c->next = s->arena_large;
        s->arena_large = c;
        return c->data;
    }

    TCGArenaChunk *c = s->arena_current ? s->arena_current->next : s->arena_chunks;
    if (!c) {
        c = static_cast<TCGArenaChunk *>(g_malloc(sizeof(TCGArenaChunk) + ARENA_CHUNK_SIZE));
        c->size = ARENA_CHUNK_SIZE;
        c->next = nullptr;
        if (s->arena_current) {
            s->arena_current->next = c;
        } else {
            s->arena_chunks = c;
        }
    }
    s->arena_current = c;
    s->arena_next = c->data + size;
    s->arena_end = c->data + c->size;
    return c->data;
}

void *tcg_arena_alloc(TCGContext *s, size_t size)
{
    size = ROUND_UP(size, size_t(8));
    if (s->arena_next && size <= size_t(s->arena_end - s->arena_next)) {
        void *p = s->arena_next;
        s->arena_next += size;
        return p;
    }
    return tcg_arena_alloc_chunk(s, size);
}

TCGTemp *tcg_temp_slot_new(TCGContext *s)
{
    int n = s->nb_temps++;
    assert(n < TCG_MAX_TEMPS);
    TCGTemp *ts = &s->temps[n];
    memset(ts, 0, sizeof(*ts));
    return ts;
}

static TCGTemp *tcg_global_slot_new(TCGContext *s)
{
    assert(s->nb_globals == s->nb_temps);
    s->nb_globals++;
    TCGTemp *ts = tcg_temp_slot_new(s);
    ts->temp_global = 1;
    return ts;
}

TCGTemp *tcg_global_reg_new(TCGContext *s, TCGType type, TCGReg reg, const char *name)
{
    TCGTemp *ts = tcg_global_slot_new(s);
    ts->base_type = type;
    ts->type = type;
    ts->fixed_reg = 1;
    ts->reg = uint8_t(reg);
    ts->name = name;
    s->reserved_regs = tcg_regset_set_reg(s->reserved_regs, reg);
    return ts;
}

void tcg_set_frame(TCGContext *s, TCGReg reg, intptr_t start, intptr_t size)
{
    s->frame_start = start;
    s->frame_end = start + size;
    s->frame_temp = tcg_global_reg_new(s, TCG_TYPE_PTR, reg, "_frame");
}

TCGTemp *tcg_global_mem_new(TCGType type, TCGTemp *base, intptr_t offset, const char *name)
{
    TCGContext *s = tcg_ctx;
    bool indirect = false;

    if (!base->fixed_reg) {
        // One level of indirection only: the lowering loads a base from a
        // direct global.
        assert(!base->indirect_reg);
        base->indirect_base = 1;
        s->nb_indirect_globals++;
        indirect = true;
    }

    TCGTemp *ts = tcg_global_slot_new(s);
    ts->base_type = type;
    ts->type = type;
    ts->indirect_reg = indirect;
    ts->mem_allocated = 1;
    ts->mem_base = base;
    ts->mem_offset = offset;
    ts->name = name;
    return ts;
}

static size_t free_set_index(TCGType type, bool temp_local)
{
    return size_t(type) + (temp_local ? TCG_TYPE_COUNT : 0);
}

TCGTemp *tcg_temp_new_internal(TCGType type, bool temp_local)
{
    TCGContext *s = tcg_ctx;
    uint64_t *set = s->free_temp_sets[free_set_index(type, temp_local)];
    TCGTemp *ts = nullptr;

    for (size_t w = 0; w < ARRAY_SIZE(s->free_temp_sets[0]); w++) {
        if (set[w]) {
            size_t bit = size_t(std::countr_zero(set[w]));
            set[w] &= set[w] - 1;
            ts = &s->temps[w * 64 + bit];
            ts->temp_allocated = 1;
            // A freed slot keeps its type and locality for ever.
            assert(ts->base_type == type);
            assert(ts->temp_local == temp_local);
            break;
        }
    }
    if (!ts) {
        ts = tcg_temp_slot_new(s);
        ts->base_type = type;
        ts->type = type;
        ts->temp_allocated = 1;
        ts->temp_local = temp_local;
    }
    s->allocated_temp_count++;
    return ts;
}

TCGHandleVec tcg_temp_new_vec(TCGType type)
{
    switch (type) {
    case TCG_TYPE_V64:
    case TCG_TYPE_V128:
        assert(host_has_avx1);
        break;
    case TCG_TYPE_V256:
        assert(host_has_avx2);
        break;
    default:
        g_assert_not_reached();
    }
    return tcg_temp_to_handle<TCGHandleVec>(tcg_temp_new_internal(type, false));
}

TCGHandleVec tcg_temp_new_vec_matching(TCGHandleVec match)
{
    TCGTemp *t = tcg_handle_to_temp(match);
    assert(t->temp_allocated != 0);
    return tcg_temp_to_handle<TCGHandleVec>(tcg_temp_new_internal(TCGType(t->base_type), false));
}

void tcg_temp_free_internal(TCGTemp *ts)
{
    TCGContext *s = tcg_ctx;

    if (--s->allocated_temp_count < 0) {
        fprintf(stderr, "More temporaries freed than allocated!\n");
    }
    assert(ts->temp_global == 0);
    assert(ts->temp_allocated != 0);
    ts->temp_allocated = 0;

    size_t idx = temp_idx(ts);
    s->free_temp_sets[free_set_index(TCGType(ts->base_type), ts->temp_local)][idx / 64] |=
        uint64_t(1) << (idx % 64);
}

static TCGTemp *tcg_const_new(TCGType type, bool temp_local, int64_t val)
{
    TCGTemp *ts = tcg_temp_new_internal(type, temp_local);
    tcg_gen_op2(type == TCG_TYPE_I32 ? INDEX_op_movi_i32 : INDEX_op_movi_i64, temp_arg(ts),
                TCGArg(val));
    return ts;
}

TCGHandleI32 tcg_const_i32(int32_t val)
{
    return tcg_temp_to_handle<TCGHandleI32>(tcg_const_new(TCG_TYPE_I32, false, val));
}

TCGHandleI64 tcg_const_i64(int64_t val)
{
    return tcg_temp_to_handle<TCGHandleI64>(tcg_const_new(TCG_TYPE_I64, false, val));
}

TCGHandleI32 tcg_const_local_i32(int32_t val)
{
    return tcg_temp_to_handle<TCGHandleI32>(tcg_const_new(TCG_TYPE_I32, true, val));
}

TCGHandleI64 tcg_const_local_i64(int64_t val)
{
    return tcg_temp_to_handle<TCGHandleI64>(tcg_const_new(TCG_TYPE_I64, true, val));
}

void tcg_clear_temp_count()
{
    tcg_ctx->allocated_temp_count = 0;
}

int tcg_check_temp_count()
{
    TCGContext *s = tcg_ctx;
    if (s->allocated_temp_count) {
        s->allocated_temp_count = 0;
        return 1;
    }
    return 0;
}

TCGLabel *gen_new_label()
{
    TCGContext *s = tcg_ctx;
    auto *l = static_cast<TCGLabel *>(tcg_arena_alloc(s, sizeof(TCGLabel)));
    memset(l, 0, sizeof(*l));
    l->id = unsigned(s->nb_labels++);
    return l;
}
