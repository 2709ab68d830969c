// Stand-in for the indirect-jump lookup of generated code.
//
// Until the translation-block cache exists no block can be found, so the
// lookup always answers with the epilogue, which returns 0 to the execution
// loop: exactly what the real lookup does on a miss.
#include "util/osdep.h"

#include "tcg/tcg-runtime.h"

const void *helper_lookup_tb_ptr(CPUArchState *env)
{
    (void)env;
    return tcg_ctx->code_gen_epilogue;
}

// Reads globals (the guest pc) but never writes them.
static const HelperInfo lookup_tb_ptr_helper[] = {
    {reinterpret_cast<void *>(&helper_lookup_tb_ptr), "lookup_tb_ptr",
     HELPER_NO_WRITE_GLOBALS | HELPER_NO_SIDE_EFFECTS, 0x5},
};
TCG_HELPER_TABLE(lookup_tb_ptr_helper)
