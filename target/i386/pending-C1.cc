// TEMPORARY: weak fallbacks of the instruction families that are still
// being written, so that the decoder links: each refuses its opcodes with
// #UD.  Deleted at integration.
#include "util/osdep.h"

#include "translate-families.h"
#include "translate-internal.h"

[[gnu::weak]] bool disas_string_io(X86DisasContext *, CPUX86State *, int)
{
    return false;
}

[[gnu::weak]] bool disas_control(X86DisasContext *, CPUX86State *, int)
{
    return false;
}

[[gnu::weak]] bool disas_system(X86DisasContext *, CPUX86State *, int)
{
    return false;
}

[[gnu::weak]] bool disas_group5_branch(X86DisasContext *, CPUX86State *, int)
{
    return false;
}
