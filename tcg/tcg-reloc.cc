// Label relocations: branches to a label that is not bound yet record the
// field to patch; binding the label patches them all.
#include "util/osdep.h"

#include "tcg/i386/tcg-encoder.h"
#include "tcg/tcg.h"

#include <cassert>

void tcg_add_reloc(TCGContext *s, void *field, int type, TCGLabel *l, intptr_t addend)
{
    if (l->has_value) {
        tcg_patch_reloc(field, type, intptr_t(l->u.value), addend);
        return;
    }
    auto *r = static_cast<TCGRelocation *>(tcg_arena_alloc(s, sizeof(TCGRelocation)));
    r->type = type;
    r->ptr = field;
    r->addend = addend;
    r->next = l->u.first_reloc;
    l->u.first_reloc = r;
}

void tcg_bind_label(TCGContext *s, TCGLabel *l, const void *addr)
{
    assert(!l->has_value);
    intptr_t value = reinterpret_cast<intptr_t>(addr);
    for (TCGRelocation *r = l->u.first_reloc; r; r = r->next) {
        tcg_patch_reloc(r->ptr, r->type, value, r->addend);
    }
    l->has_value = 1;
    l->u.value = uintptr_t(value);
}
