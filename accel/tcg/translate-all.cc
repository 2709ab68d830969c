// Block generation: the translator's start-up, tb_gen_code, the restore data
// written after each block's code and the restore of the guest state from a
// host address, the recompilation of an I/O instruction, and the monitor's
// translator statistics.
#include "util/osdep.h"

#include <atomic>

#include "exec/exec-all.h"

#include "accel/tcg/tb-cache.h"
#include "exec/cpu-exec.h"
#include "hw/core/cpu.h"
#include "monitor/disas.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/tcg.h"
#include "tcg/tcg-code-buffer.h"
#include "tcg/tcg-region.h"
#include "tcg/tcg.h"
#include "trace/trace-accel_tcg.h"
#include "util/log.h"
#include "util/zdist.h"

// ---------------------------------------------------------------------------
// Start-up.

bool tcg_exec_init(uint64_t tb_size, Error **errp)
{
    // The code generator refuses a buffer it cannot split before it sets
    // anything up; the caches follow only a buffer that exists.
    if (!tcg_code_gen_init(tb_size, errp)) {
        return false;
    }
    tcg_allowed.store(true, std::memory_order_relaxed);
    tb_cache_init();
    return true;
}

void tcg_flush_softmmu_tlb(CPUState *cpu)
{
    tlb_flush(cpu);
}

// ---------------------------------------------------------------------------
// Restore data.

uint8_t *encode_sleb128(uint8_t *p, int32_t val)
{
    bool more;
    do {
        uint8_t byte = val & 0x7f;
        val >>= 7;
        more = !((val == 0 && (byte & 0x40) == 0) || (val == -1 && (byte & 0x40) != 0));
        if (more) {
            byte |= 0x80;
        }
        *p++ = byte;
    } while (more);
    return p;
}

int32_t decode_sleb128(const uint8_t **pp)
{
    const uint8_t *p = *pp;
    uint32_t val = 0;
    unsigned shift = 0;
    uint8_t byte;
    do {
        byte = *p++;
        if (shift < 32) {
            val |= uint32_t(byte & 0x7f) << shift;
        }
        shift += 7;
    } while (byte & 0x80);
    if (shift < 32 && (byte & 0x40)) {
        val |= ~uint32_t(0) << shift;
    }
    *pp = p;
    return int32_t(val);
}

namespace {

// Writes the rows of the restore data at block: per instruction the
// differences of its two start words and of its host end offset against the
// previous instruction.  Its size, or -1 when it passed the high-water mark.
int encode_search(TranslationBlock *tb, uint8_t *block)
{
    TCGContext *s = tcg_ctx;
    uint8_t *highwater = s->code_gen_highwater;
    uint8_t *p = block;

    for (unsigned i = 0; i < tb->icount; i++) {
        for (int j = 0; j < TARGET_INSN_START_WORDS; j++) {
            uint32_t prev = i ? s->insn_start_words[i - 1][j] : (j == 0 ? tb->pc : 0);
            p = encode_sleb128(p, int32_t(s->insn_start_words[i][j] - prev));
        }
        uint32_t prev_end = i ? s->insn_end_offsets[i - 1] : 0;
        p = encode_sleb128(p, int32_t(s->insn_end_offsets[i] - prev_end));
        // The margin above the high-water mark holds one more row.
        if (unlikely(p > highwater)) {
            return -1;
        }
    }
    return int(p - block);
}

}  // namespace

int cpu_restore_state_from_tb(CPUState *cpu, TranslationBlock *tb, uintptr_t host_pc,
                              bool reset_icount)
{
    uint32_t data[TARGET_INSN_START_WORDS] = {tb->pc, 0};
    uintptr_t host = uintptr_t(tb->tc.ptr);
    const uint8_t *p = tb->tc.ptr + tb->tc.size;
    // host_pc is a return address: the call lies before it, and one byte
    // back may already be the next instruction's.
    uintptr_t searched = host_pc - 2;

    if (searched < host) {
        return -1;
    }
    unsigned i;
    for (i = 0; i < tb->icount; i++) {
        for (int j = 0; j < TARGET_INSN_START_WORDS; j++) {
            data[j] += uint32_t(decode_sleb128(&p));
        }
        host += uintptr_t(intptr_t(decode_sleb128(&p)));
        if (host > searched) {
            break;
        }
    }
    if (i == tb->icount) {
        return -1;
    }

    if (reset_icount && (tb_cflags(tb) & CF_USE_ICOUNT)) {
        g_assert(use_icount.load(std::memory_order_relaxed));
        // The instructions of the block that did not complete go back to
        // the budget.
        cpu->icount_decr.u16.low = uint16_t(cpu->icount_decr.u16.low + (tb->icount - i));
    }
    restore_state_to_opc(cpu, tb, data);
    return 0;
}

bool cpu_restore_state(CPUState *cpu, uintptr_t host_pc, bool will_exit)
{
    // Not generated code (a fault while translating, a helper that passed
    // no return address): nothing to restore, and no lock taken.
    if (host_pc - uintptr_t(tcg_code_buffer.base) >= tcg_code_buffer.size) {
        return false;
    }
    bool r = false;
    tb_lock();
    TranslationBlock *tb = tb_find_by_tc(host_pc);
    if (tb) {
        cpu_restore_state_from_tb(cpu, tb, host_pc, will_exit);
        if (tb_cflags(tb) & CF_NOCACHE) {
            // Run once: its code is never entered again.
            tb_phys_invalidate(tb, TB_PAGE_ADDR_NONE);
            tb_remove(tb);
        }
        r = true;
    }
    tb_unlock();
    return r;
}

void cpu_io_recompile(CPUState *cpu, uintptr_t host_pc)
{
    tb_lock();
    TranslationBlock *tb = tb_find_by_tc(host_pc);
    if (!tb) {
        cpu_abort(cpu, "cpu_io_recompile: could not find TB for pc=%p",
                  reinterpret_cast<void *>(host_pc));
    }
    cpu_restore_state_from_tb(cpu, tb, host_pc, true);

    // The I/O instruction alone, allowed to do I/O.
    cpu->cflags_next_tb = curr_cflags() | CF_LAST_IO | 1;

    if (tb_cflags(tb) & CF_NOCACHE) {
        if (tb->orig_tb) {
            // The cached block this one was made from would repeat the
            // access mid-block.
            tb_phys_invalidate(tb->orig_tb, TB_PAGE_ADDR_NONE);
        }
        tb_remove(tb);
    }
    // The execution loop releases the block lock after the jump.
    cpu_loop_exit_noexc(cpu);
}

// ---------------------------------------------------------------------------
// Generation.

namespace {

void log_out_asm(TranslationBlock *tb, int gen_code_size)
{
    FILE *logfile = zyva_logfile.load();
    if (!zyva_log_mask_has(CPU_LOG_TB_OUT_ASM) || !zyva_log_in_addr_range(tb->pc) || !logfile) {
        return;
    }
    TCGContext *s = tcg_ctx;
    zyva_log_lock();
    zyva_log("OUT: [size=%d]\n", gen_code_size);
    if (s->code_gen_data) {
        size_t code_size = size_t(s->code_gen_data - tb->tc.ptr);
        disas_host_code(logfile, tb->tc.ptr, code_size);
        for (size_t i = code_size; i + 8 <= size_t(gen_code_size); i += 8) {
            uint64_t word;
            memcpy(&word, tb->tc.ptr + i, sizeof(word));
            zyva_log("0x%08llx:  .quad  0x%016llx\n",
                     static_cast<unsigned long long>(uintptr_t(tb->tc.ptr + i)),
                     static_cast<unsigned long long>(word));
        }
    } else {
        disas_host_code(logfile, tb->tc.ptr, size_t(gen_code_size));
    }
    zyva_log("\n");
    zyva_log_flush();
    zyva_log_unlock();
}

// Makes the next header allocation take a new region: the current one
// overflowed.
void tb_region_overflow(TCGContext *s)
{
    tcg_code_gen_ptr_store(s, s->code_gen_highwater);
}

}  // namespace

TranslationBlock *tb_gen_code(CPUState *cpu, uint32_t pc, uint32_t cs_base, uint32_t flags,
                              uint32_t cflags)
{
    assert_tb_locked();
    TCGContext *s = tcg_ctx;

    tb_page_addr_t phys_pc = get_page_addr_code(cpu->env_ptr, pc);
    // Instruction limit of this translation only; 0: the one of cflags.
    uint32_t insn_limit = 0;
    TranslationBlock *tb;
    int gen_code_size;
    int search_size;

    for (;;) {
        tb = tcg_tb_alloc(s);
        if (unlikely(!tb)) {
            // No region left: flush everything as soon as the loop can.
            tb_flush(cpu);
            cpu->exception_index = EXCP_INTERRUPT;
            cpu_loop_exit(cpu);
        }
        for (;;) {
            tb->tc.ptr = s->code_gen_ptr;
            tb->tc.size = 0;
            tb->pc = pc;
            tb->cs_base = cs_base;
            tb->flags = flags;
            tb->size = 0;
            tb->icount = 0;
            // The translator loop takes its limit from the count bits; a
            // halved retry lowers them for its translation only.
            tb->cflags = insn_limit ? (cflags & ~CF_COUNT_MASK) | insn_limit : cflags;
            tb->trace_vcpu_dstate = cpu->trace_dstate.load(std::memory_order_relaxed);
            tb->orig_tb = nullptr;
            s->block_cflags = cflags;
            tcg_start_block(s);

            s->cpu = cpu;
            gen_intermediate_code(cpu, tb);
            s->cpu = nullptr;
            tb->cflags = cflags;

            trace_translate_block(tb, tb->pc, tb->tc.ptr);

            tb->jmp_reset_offset[0] = TB_JMP_RESET_OFFSET_INVALID;
            tb->jmp_reset_offset[1] = TB_JMP_RESET_OFFSET_INVALID;
            s->tb_jump_reset_offsets = tb->jmp_reset_offset;
            s->tb_jump_insn_offsets = tb->jmp_target_arg;
            s->tb_jump_target_addrs = nullptr;

            gen_code_size = tcg_gen_code(s, tb);
            if (gen_code_size != TCG_GEN_CODE_TOO_LARGE) {
                break;
            }
            // Host-code offsets are 16 bits wide: the same place again with
            // half the instructions.
            if (tb->icount <= 1) {
                tcg_abort();
            }
            insn_limit = tb->icount / 2u;
        }
        if (unlikely(gen_code_size < 0)) {
            tb_region_overflow(s);
            continue;
        }
        search_size = encode_search(tb, tb->tc.ptr + gen_code_size);
        if (unlikely(search_size < 0)) {
            tb_region_overflow(s);
            continue;
        }
        break;
    }
    tb->tc.size = size_t(gen_code_size);

    log_out_asm(tb, gen_code_size);

    tcg_code_gen_ptr_store(s, reinterpret_cast<uint8_t *>(ROUND_UP(
                                  uintptr_t(tb->tc.ptr) + gen_code_size + search_size, 16)));

    g_assert(((uintptr_t)tb & 3) == 0);
    tb->jmp_list_first = tb_link_make(tb, 2);
    tb->jmp_list_next[0] = 0;
    tb->jmp_list_next[1] = 0;
    // Unchained jumps lead to their own exit code.
    for (int n = 0; n < 2; n++) {
        if (tb->jmp_reset_offset[n] != TB_JMP_RESET_OFFSET_INVALID) {
            tb_set_jmp_target(tb, n, uintptr_t(tb->tc.ptr + tb->jmp_reset_offset[n]));
        }
    }

    tb_page_addr_t phys_page2 = TB_PAGE_ADDR_NONE;
    uint32_t virt_page2 = (pc + tb->size - 1) & uint32_t(TB_PAGE_MASK);
    if ((pc & uint32_t(TB_PAGE_MASK)) != virt_page2) {
        phys_page2 = get_page_addr_code(cpu->env_ptr, virt_page2);
    }
    tb_link_page(tb, phys_pc, phys_page2);
    g_tree_insert(tb_ctx.tb_tree, &tb->tc, tb);
    return tb;
}

// ---------------------------------------------------------------------------
// The monitor's statistics.

namespace {

struct TreeStats {
    size_t nb_tbs;
    size_t host_size;
    size_t target_size;
    size_t max_target_size;
    size_t cross_page;
    size_t direct_jmp_count;
    size_t direct_jmp2_count;
};

gboolean tb_tree_stats_iter(gpointer key, gpointer value, gpointer data)
{
    auto *tb = static_cast<const TranslationBlock *>(value);
    auto *tst = static_cast<TreeStats *>(data);
    tst->nb_tbs++;
    tst->host_size += tb->tc.size;
    tst->target_size += tb->size;
    if (tb->size > tst->max_target_size) {
        tst->max_target_size = tb->size;
    }
    if (tb->page_addr[1] != TB_PAGE_ADDR_NONE) {
        tst->cross_page++;
    }
    if (tb->jmp_reset_offset[0] != TB_JMP_RESET_OFFSET_INVALID) {
        tst->direct_jmp_count++;
        if (tb->jmp_reset_offset[1] != TB_JMP_RESET_OFFSET_INVALID) {
            tst->direct_jmp2_count++;
        }
    }
    return false;
}

size_t ratio(size_t a, size_t b)
{
    return b ? a / b : 0;
}

void print_zht_statistics(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...),
                          const ZhtStats &hst)
{
    if (!hst.n_heads) {
        return;
    }
    cpu_fprintf(f, "TB hash buckets     %zu/%zu (%0.2f%% head buckets used)\n",
                size_t(hst.n_used_heads), size_t(hst.n_heads),
                double(hst.n_used_heads) / double(hst.n_heads) * 100);

    uint32_t hgram_opts = ZDIST_PR_BORDER | ZDIST_PR_LABELS;
    hgram_opts |= ZDIST_PR_100X | ZDIST_PR_PERCENT;
    if (zdist_xmax(&hst.chain_fill) - zdist_xmin(&hst.chain_fill) == 1) {
        hgram_opts |= ZDIST_PR_NODECIMAL;
    }
    char *hgram = zdist_pr(&hst.chain_fill, 10, hgram_opts);
    cpu_fprintf(f, "TB hash occupancy   %0.2f%% avg chain occ. Histogram: %s\n",
                zdist_avg(&hst.chain_fill) * 100, hgram);
    g_free(hgram);

    hgram_opts = ZDIST_PR_BORDER | ZDIST_PR_LABELS;
    size_t hgram_bins = size_t(zdist_xmax(&hst.chain_len) - zdist_xmin(&hst.chain_len));
    if (hgram_bins > 10) {
        hgram_bins = 10;
    } else {
        hgram_bins = 0;
        hgram_opts |= ZDIST_PR_NODECIMAL | ZDIST_PR_NOBINRANGE;
    }
    hgram = zdist_pr(&hst.chain_len, hgram_bins, hgram_opts);
    cpu_fprintf(f, "TB hash avg chain   %0.3f buckets. Histogram: %s\n",
                zdist_avg(&hst.chain_len), hgram);
    g_free(hgram);
}

}  // namespace

void dump_exec_info(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...))
{
    TreeStats tst{};
    tb_lock();
    g_tree_foreach(tb_ctx.tb_tree, tb_tree_stats_iter, &tst);

    cpu_fprintf(f, "Translation buffer state:\n");
    cpu_fprintf(f, "gen code size       %zu/%zu\n", tcg_code_size(), tcg_code_capacity());
    cpu_fprintf(f, "TB count            %zu\n", tst.nb_tbs);
    cpu_fprintf(f, "TB avg target size  %zu max=%zu bytes\n", ratio(tst.target_size, tst.nb_tbs),
                tst.max_target_size);
    cpu_fprintf(f, "TB avg host size    %zu bytes (expansion ratio: %0.1f)\n",
                ratio(tst.host_size, tst.nb_tbs),
                tst.target_size ? double(tst.host_size) / double(tst.target_size) : 0.0);
    cpu_fprintf(f, "cross page TB count %zu (%zu%%)\n", tst.cross_page,
                ratio(tst.cross_page * 100, tst.nb_tbs));
    cpu_fprintf(f, "direct jump count   %zu (%zu%%) (2 jumps=%zu %zu%%)\n", tst.direct_jmp_count,
                ratio(tst.direct_jmp_count * 100, tst.nb_tbs), tst.direct_jmp2_count,
                ratio(tst.direct_jmp2_count * 100, tst.nb_tbs));

    ZhtStats hst;
    zht_statistics_init(&tb_ctx.htable, &hst);
    print_zht_statistics(f, cpu_fprintf, hst);
    zht_statistics_destroy(&hst);

    cpu_fprintf(f, "\nStatistics:\n");
    cpu_fprintf(f, "TB flush count      %u\n", tb_ctx.tb_flush_count.load());
    cpu_fprintf(f, "TB invalidate count %d\n", tb_ctx.tb_phys_invalidate_count);
    cpu_fprintf(f, "TLB flush count     %zu\n", size_t(tlb_flush_count_total()));
    tcg_print_profile(f, cpu_fprintf);
    tb_unlock();
}

void dump_opcount_info(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...))
{
    tcg_print_op_counts(f, cpu_fprintf);
}
