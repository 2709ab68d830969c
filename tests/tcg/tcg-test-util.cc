/*
 * Drives the translator for tests on the one initial context. init sets it up once, start begins a
 * fresh op list on it, gen turns that list into host code described by the caller's block, and run
 * enters that code through the prologue. Calls go in that order, as gen works on whatever tcg_ctx
 * start left current. Beside this path, logged_ops captures the op dump and InitCtxSnapshot undoes
 * changes to the context.
 */
#include "util/osdep.h"

#include "tcg-test-util.h"

#include "tcg/tcg-code-buffer.h"
#include "util/error.h"
#include "util/log.h"

namespace tcgtest {

TCGHandleI64 g64[NUM_G];
TCGHandleI32 g32[NUM_G];

static const char *const g64_names[NUM_G] = {"g64_0", "g64_1", "g64_2", "g64_3",
                                             "g64_4", "g64_5", "g64_6", "g64_7"};
static const char *const g32_names[NUM_G] = {"g32_0", "g32_1", "g32_2", "g32_3",
                                             "g32_4", "g32_5", "g32_6", "g32_7"};

void init()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    tcg_exec_init(32 * 1024 * 1024, &error_abort);
    tcg_ctx = &tcg_init_ctx;
    for (int i = 0; i < NUM_G; i++) {
        g64[i] = tcg_global_mem_new_i64(cpu_env, offsetof(TestEnv, g64) + 8 * i, g64_names[i]);
    }
    for (int i = 0; i < NUM_G; i++) {
        g32[i] = tcg_global_mem_new_i32(cpu_env, offsetof(TestEnv, g32) + 4 * i, g32_names[i]);
    }
}

TCGContext *start()
{
    init();
    TCGContext *s = &tcg_init_ctx;
    tcg_ctx = s;
    tcg_start_block(s);
    tcg_clear_temp_count();
    return s;
}

int gen(TranslationBlock *tb)
{
    TCGContext *s = tcg_ctx;
    memset(tb, 0, sizeof(*tb));
    tb->tc.ptr = s->code_gen_ptr;
    // 0xffff marks a jump slot as unused; a goto_tb in the list overwrites its slot's entry.
    tb->jmp_reset_offset[0] = tb->jmp_reset_offset[1] = 0xffff;
    s->tb_jump_reset_offsets = tb->jmp_reset_offset;
    s->tb_jump_insn_offsets = tb->jmp_target_arg;
    s->tb_jump_target_addrs = nullptr;
    // As tb_alloc does: set again only when this block has constants.
    s->code_gen_data = nullptr;
    int size = tcg_gen_code(s, tb);
    if (size >= 0) {
        tb->tc.size = size_t(size);
    }
    return size;
}

uintptr_t run(const TranslationBlock &tb, TestEnv *env)
{
    auto enter = reinterpret_cast<uintptr_t (*)(void *, const void *)>(
        tcg_init_ctx.code_gen_prologue);
    return enter(env, tb.tc.ptr);
}

InitCtxSnapshot::InitCtxSnapshot() : saved_(new TCGContext)
{
    memcpy(saved_, &tcg_init_ctx, sizeof(TCGContext));
}

InitCtxSnapshot::~InitCtxSnapshot()
{
    // Frees the oversize arena chunks of the test's translation; its normal
    // chunks stay with the context, which reuses them.
    tcg_start_block(&tcg_init_ctx);
    // Chunks may have been added since the snapshot, so the current list head is carried across
    // the copy.
    TCGArenaChunk *chunks = tcg_init_ctx.arena_chunks;
    memcpy(&tcg_init_ctx, saved_, sizeof(TCGContext));
    tcg_init_ctx.arena_chunks = chunks;
    tcg_start_block(&tcg_init_ctx);
    delete saved_;
}

std::string logged_ops(TCGContext *s)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // The old stream goes back before fclose, so zyva_logfile is not left pointing at a closed
    // stream.
    FILE *old = zyva_logfile.exchange(f);
    tcg_log_ops(s);
    zyva_logfile.store(old);
    // Closing the stream makes buf and len final; the buffer is then the caller's to free.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

}  // namespace tcgtest
