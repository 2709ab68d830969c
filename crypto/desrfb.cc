// DES in the RFB scheme's key order: each key byte's bits are mirrored and
// the result is standard DES (nettle).  nettle's weak-key answer is ignored:
// the scheme accepts every key.
#include "util/osdep.h"

#include "crypto/desrfb.h"

namespace {

uint8_t mirror(uint8_t b)
{
    b = uint8_t((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = uint8_t((b & 0xcc) >> 2 | (b & 0x33) << 2);
    b = uint8_t((b & 0xaa) >> 1 | (b & 0x55) << 1);
    return b;
}

} // namespace

void des_rfb_load_key(DesRfbSchedule *sched, const uint8_t key[8], DesRfbDirection dir)
{
    uint8_t mirrored[8];
    for (int i = 0; i < 8; i++) {
        mirrored[i] = mirror(key[i]);
    }
    (void)des_set_key(&sched->ctx, mirrored);
    explicit_bzero(mirrored, sizeof(mirrored));
    sched->dir = dir;
}

void des_rfb_block(const DesRfbSchedule *sched, const uint8_t in[8], uint8_t out[8])
{
    if (sched->dir == DES_RFB_ENCRYPT) {
        des_encrypt(&sched->ctx, 8, out, in);
    } else {
        des_decrypt(&sched->ctx, 8, out, in);
    }
}
