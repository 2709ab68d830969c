// The x86 target's rows of the code generator's helper table, produced
// from the helper list: each row's function, registered name, call flags
// and size mask, in list order.  The code generator enters them into its
// table by function address when it starts.
#include "util/osdep.h"

#include "helper-table.h"

#include <iterator>

namespace {

// Size-mask bits of each signature word at position 0: bit 0 = 64-bit,
// bit 1 = signed.  A word at position n is shifted left by 2n.
#define X86_HELPER_MASK_void 0u
#define X86_HELPER_MASK_uint32 0u
#define X86_HELPER_MASK_int32 2u
#define X86_HELPER_MASK_uint64 1u
#define X86_HELPER_MASK_int64 3u
#define X86_HELPER_MASK_env 1u
#define X86_HELPER_MASK_regptr 1u
#define X86_HELPER_MASK_mmxreg 1u
#define X86_HELPER_MASK_xmmreg 1u
#define X86_HELPER_MASK(w, n) (X86_HELPER_MASK_##w << (2 * (n)))

#define X86_HELPER_FLAGS_CALL_ANY 0u
#define X86_HELPER_FLAGS_NO_WRITE_GLOBALS uint32_t(HELPER_NO_WRITE_GLOBALS)
#define X86_HELPER_FLAGS_NO_GLOBALS uint32_t(HELPER_NO_GLOBALS)
#define X86_HELPER_FLAGS_PURE uint32_t(HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS)

#define X86_HELPER_ROW(name, flags, mask) \
    {reinterpret_cast<void *>(&helper_##name), #name, X86_HELPER_FLAGS_##flags, (mask)},

const HelperInfo x86_rows[] = {
#define X86_HELPER_1(name, flags, emit, r, a1) \
    X86_HELPER_ROW(name, flags, X86_HELPER_MASK(r, 0) | X86_HELPER_MASK(a1, 1))
#define X86_HELPER_2(name, flags, emit, r, a1, a2) \
    X86_HELPER_ROW(name, flags,                    \
                   X86_HELPER_MASK(r, 0) | X86_HELPER_MASK(a1, 1) | X86_HELPER_MASK(a2, 2))
#define X86_HELPER_3(name, flags, emit, r, a1, a2, a3)                                    \
    X86_HELPER_ROW(name, flags,                                                           \
                   X86_HELPER_MASK(r, 0) | X86_HELPER_MASK(a1, 1) | X86_HELPER_MASK(a2, 2) | \
                       X86_HELPER_MASK(a3, 3))
#define X86_HELPER_4(name, flags, emit, r, a1, a2, a3, a4)                                \
    X86_HELPER_ROW(name, flags,                                                           \
                   X86_HELPER_MASK(r, 0) | X86_HELPER_MASK(a1, 1) | X86_HELPER_MASK(a2, 2) | \
                       X86_HELPER_MASK(a3, 3) | X86_HELPER_MASK(a4, 4))
#define X86_HELPER_5(name, flags, emit, r, a1, a2, a3, a4, a5)                            \
    X86_HELPER_ROW(name, flags,                                                           \
                   X86_HELPER_MASK(r, 0) | X86_HELPER_MASK(a1, 1) | X86_HELPER_MASK(a2, 2) | \
                       X86_HELPER_MASK(a3, 3) | X86_HELPER_MASK(a4, 4) |                  \
                       X86_HELPER_MASK(a5, 5))
#include "target/i386/helper-list.h"
#undef X86_HELPER_1
#undef X86_HELPER_2
#undef X86_HELPER_3
#undef X86_HELPER_4
#undef X86_HELPER_5
};
static_assert(std::size(x86_rows) == X86_HELPER_COUNT);

TCG_HELPER_TABLE(x86_rows)

} // namespace

std::span<const HelperInfo> x86_helper_rows()
{
    return x86_rows;
}
