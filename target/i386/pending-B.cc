// TEMPORARY: a weak fallback of the decoder entry point, so that the
// translator frame links while the decoder is being written.  It refuses
// every instruction with #UD.  Deleted at integration.
#include "util/osdep.h"

#include "translate-families.h"
#include "translate-internal.h"

[[gnu::weak]] uint32_t x86_decode_insn(X86DisasContext *s, CPUState *)
{
    (void)fetch_u8(s);
    gen_raise_ud_logged(s);
    return s->decode_pc;
}
