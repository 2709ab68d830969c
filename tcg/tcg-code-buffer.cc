// The executable code buffer: its size, its mapping near the program's
// text, the prologue at its head, and the translator's start-up.
#include "util/osdep.h"

#include "tcg/tcg-code-buffer.h"

#include "monitor/disas.h"
#include "sysemu/sysemu.h"
#include "tcg/tcg-region.h"
#include "util/error.h"
#include "util/log.h"
#include "util/pagesize.h"

#include <algorithm>
#include <cassert>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>

TCGCodeBuffer tcg_code_buffer;

namespace {

constexpr uint64_t MIN_CODE_GEN_BUFFER_SIZE = 1 * 1024 * 1024;
constexpr uint64_t MAX_CODE_GEN_BUFFER_SIZE = uint64_t(2) * 1024 * 1024 * 1024;

// rel32 reach: a displacement between any byte of the buffer and any byte
// of the text must stay below 2 GiB.
constexpr uintptr_t REL32_REACH = uintptr_t(1) << 31;
constexpr uintptr_t PLACEMENT_ALIGN = 2 * 1024 * 1024;
constexpr uintptr_t PLACEMENT_STEP = 64 * 1024 * 1024;

constexpr int CODE_PROT = PROT_READ | PROT_WRITE | PROT_EXEC;
constexpr int CODE_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS;

bool within_reach(uintptr_t b, size_t size, uintptr_t text_lo, uintptr_t text_hi)
{
    uintptr_t lo = b < text_lo ? b : text_lo;
    uintptr_t hi = b + size > text_hi ? b + size : text_hi;
    return hi - lo < REL32_REACH;
}

// The loaded image that holds this code: the program, or the shared library
// that test programs link the project from.  Its text is where the calls of
// generated code go.
struct ImageBounds {
    uintptr_t text_lo = UINTPTR_MAX;
    uintptr_t text_hi = 0;
    uintptr_t end = 0;
};

ImageBounds own_image_bounds()
{
    struct Search {
        uintptr_t inside;
        ImageBounds bounds;
    } search{uintptr_t(&within_reach), {}};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) -> int {
            auto *s = static_cast<Search *>(data);
            ImageBounds b;
            bool holds = false;
            for (int i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) {
                    continue;
                }
                uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                uintptr_t hi = lo + ph.p_memsz;
                holds |= s->inside >= lo && s->inside < hi;
                b.end = std::max(b.end, hi);
                if (ph.p_flags & PF_X) {
                    b.text_lo = std::min(b.text_lo, lo);
                    b.text_hi = std::max(b.text_hi, hi);
                }
            }
            if (!holds) {
                return 0;
            }
            s->bounds = b;
            return 1;
        },
        &search);
    return search.bounds;
}

uint8_t *try_map_at(uintptr_t b, size_t size)
{
    void *p = mmap(reinterpret_cast<void *>(b), size, CODE_PROT, CODE_FLAGS | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (uintptr_t(p) != b) {
        // A kernel that does not know the flag took it as a hint.
        munmap(p, size);
        return nullptr;
    }
    return static_cast<uint8_t *>(p);
}

}  // namespace

size_t size_code_gen_buffer(uint64_t tb_size)
{
    if (tb_size == 0) {
        tb_size = ram_size / 4;
    }
    if (tb_size < MIN_CODE_GEN_BUFFER_SIZE) {
        tb_size = MIN_CODE_GEN_BUFFER_SIZE;
    }
    if (tb_size > MAX_CODE_GEN_BUFFER_SIZE) {
        tb_size = MAX_CODE_GEN_BUFFER_SIZE;
    }
    return size_t(tb_size);
}

uint8_t *tcg_code_buffer_map(size_t size)
{
    ImageBounds image = own_image_bounds();
    uintptr_t text_lo = image.text_lo;
    uintptr_t text_hi = image.text_hi;
    uintptr_t image_end = image.end;

    if (text_lo < text_hi && size + (text_hi - text_lo) < REL32_REACH) {
        // Below the image first: the heap grows upwards from its end.
        uintptr_t top = ZYVA_ALIGN_DOWN(text_lo, PLACEMENT_ALIGN);
        for (uintptr_t gap = 0; top > size + gap; gap += PLACEMENT_STEP) {
            uintptr_t b = ZYVA_ALIGN_DOWN(top - size - gap, PLACEMENT_ALIGN);
            if (!within_reach(b, size, text_lo, text_hi)) {
                break;
            }
            if (uint8_t *p = try_map_at(b, size)) {
                return p;
            }
        }
        // Then above it, leaving room for the heap.
        for (uintptr_t gap = PLACEMENT_STEP;; gap += PLACEMENT_STEP) {
            uintptr_t b = ZYVA_ALIGN_UP(image_end + gap, PLACEMENT_ALIGN);
            if (!within_reach(b, size, text_lo, text_hi)) {
                break;
            }
            if (uint8_t *p = try_map_at(b, size)) {
                return p;
            }
        }
    }
    // Anywhere: calls to helpers then go through the constant pool.
    void *p = mmap(nullptr, size, CODE_PROT, CODE_FLAGS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

void tcg_prologue_init(TCGContext *s)
{
    uint8_t *buf0 = s->code_gen_buffer;
    size_t total_size = s->code_gen_buffer_size;

    s->code_cursor = s->code_start = buf0;
    s->code_gen_data = nullptr;
    s->code_gen_prologue = buf0;
    s->code_gen_highwater = buf0 + total_size - CODE_HIGHWATER_MARGIN;
    s->const_pool = nullptr;

    tcg_emit_prologue(s);
    [[maybe_unused]] bool ok = tcg_out_const_pool(s);
    assert(ok);

    size_t prologue_size = tcg_current_code_size(s);
    s->code_gen_ptr = s->code_gen_buffer = s->code_start = s->code_cursor;
    s->code_gen_buffer_size = total_size - prologue_size;

    FILE *logfile = zyva_logfile.load();
    if (zyva_log_mask_has(CPU_LOG_TB_OUT_ASM) && logfile) {
        zyva_log_lock();
        zyva_log("PROLOGUE: [size=%zu]\n", prologue_size);
        if (s->code_gen_data) {
            size_t code_size = size_t(s->code_gen_data - buf0);
            disas_host_code(logfile, buf0, code_size);
            for (size_t i = code_size; i + 8 <= prologue_size; i += 8) {
                uint64_t word;
                memcpy(&word, buf0 + i, sizeof(word));
                zyva_log("0x%08llx:  .quad  0x%016llx\n",
                         static_cast<unsigned long long>(uintptr_t(buf0 + i)),
                         static_cast<unsigned long long>(word));
            }
        } else {
            disas_host_code(logfile, buf0, prologue_size);
        }
        zyva_log("\n");
        zyva_log_flush();
        zyva_log_unlock();
    }

    // exit_tb and the indirect-jump lookup return through it.
    assert(s->code_gen_epilogue != nullptr);
}

bool tcg_code_gen_init(uint64_t tb_size, Error **errp)
{
    size_t size = size_code_gen_buffer(tb_size);

    // Refuse a buffer that the first vCPU thread could not split, before
    // anything is set up.  The buffer is page-aligned and the prologue far
    // shorter than a page, so the split starts at the buffer's second page.
    size_t page = host_page_size;
    size_t n = tcg_region_count(size);
    if (ZYVA_ALIGN_DOWN((size - page) / n, page) < 2 * page) {
        error_set_generic(errp, "Translation buffer of %zu bytes is too small for %zu code regions",
                          size, n);
        error_append_hint(errp, "Each region needs %zu bytes: raise -tb-size or lower the vCPU count.\n",
                          2 * page);
        return false;
    }

    tcg_context_init(&tcg_init_ctx);

    uint8_t *buf = tcg_code_buffer_map(size);
    if (!buf) {
        fprintf(stderr, "Could not allocate dynamic translator buffer\n");
        exit(1);
    }
    tcg_code_buffer.base = buf;
    tcg_code_buffer.size = size;

    tcg_init_ctx.code_gen_buffer = buf;
    tcg_init_ctx.code_gen_buffer_size = size;
    tcg_prologue_init(&tcg_init_ctx);
    return true;
}
