// A hand-made translated block for tests of the code that must drop
// translated code (writes to RAM, breakpoints, watchpoints): it is linked
// into the block cache at a RAM range like a real block, so a test sees
// whether that code was invalidated.  Its "host code" is a small buffer of
// its own, with one restore row for an instruction at pc.
#pragma once

#include "util/osdep.h"

#include <memory>

#include "accel/tcg/tb-cache.h"
#include "exec/exec-all.h"

struct TbProbe {
    TranslationBlock tb;
    alignas(16) uint8_t code[64];

    bool invalid() const { return (tb_cflags(&tb) & CF_INVALID) != 0; }
    // A host address inside its code, as the return address of an access
    // made by its one instruction.
    uintptr_t host_pc() const { return uintptr_t(code) + 8; }
};

// Links a block of size guest bytes at RAM address start (guest pc pc).
// Linking write-protects the page: it clears the page's code dirty bit.
inline std::unique_ptr<TbProbe> tb_probe_link(ram_addr_t start, uint16_t size, uint32_t pc = 0)
{
    tb_cache_init();
    auto p = std::make_unique<TbProbe>();
    TranslationBlock *tb = &p->tb;
    memset(tb, 0, sizeof(*tb));
    tb->pc = pc ? pc : uint32_t(start);
    tb->size = size;
    tb->icount = 1;
    tb->tc.ptr = p->code;
    tb->tc.size = 32;
    tb->jmp_reset_offset[0] = tb->jmp_reset_offset[1] = TB_JMP_RESET_OFFSET_INVALID;
    tb->jmp_list_first = tb_link_make(tb, 2);
    // One instruction: start words (pc, 0), its code ends at offset 16.
    uint8_t *r = p->code + tb->tc.size;
    r = encode_sleb128(r, 0);
    r = encode_sleb128(r, 0);
    encode_sleb128(r, 16);

    tb_page_addr_t last = (start + size - 1) & TB_PAGE_MASK;
    bool locked = tb_lock_held();
    if (!locked) {
        tb_lock();
    }
    tb_link_page(tb, start, last != (start & TB_PAGE_MASK) ? last : TB_PAGE_ADDR_NONE);
    g_tree_insert(tb_ctx.tb_tree, &tb->tc, tb);
    if (!locked) {
        tb_unlock();
    }
    return p;
}

// Takes the block out of the cache again (before its memory goes).
inline void tb_probe_unlink(TbProbe *p)
{
    bool locked = tb_lock_held();
    if (!locked) {
        tb_lock();
    }
    tb_phys_invalidate(&p->tb, TB_PAGE_ADDR_NONE);
    tb_remove(&p->tb);
    if (!locked) {
        tb_unlock();
    }
}

struct TbProbeDeleter {
    void operator()(TbProbe *p) const
    {
        tb_probe_unlink(p);
        delete p;
    }
};
using TbProbePtr = std::unique_ptr<TbProbe, TbProbeDeleter>;

inline TbProbePtr tb_probe(ram_addr_t start, uint16_t size, uint32_t pc = 0)
{
    return TbProbePtr(tb_probe_link(start, size, pc).release());
}
