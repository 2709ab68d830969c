// Run-time helpers of the code generator: the integer fallbacks that the op
// emitters call when the host lacks an instruction.
#include "util/osdep.h"

#include "tcg/tcg-runtime.h"

#include <bit>

uint32_t helper_ctpop_i32(uint32_t arg)
{
    return uint32_t(std::popcount(arg));
}

uint64_t helper_ctpop_i64(uint64_t arg)
{
    return uint64_t(std::popcount(arg));
}

// Pure functions of their arguments: the calls may be dropped when their
// result is unused, and globals stay in their registers across them.
static const HelperInfo tcg_runtime_helpers[] = {
    {reinterpret_cast<void *>(&helper_ctpop_i32), "ctpop_i32",
     HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0x0},
    {reinterpret_cast<void *>(&helper_ctpop_i64), "ctpop_i64",
     HELPER_NO_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0x5},
};
TCG_HELPER_TABLE(tcg_runtime_helpers)
