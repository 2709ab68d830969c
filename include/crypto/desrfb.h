// Single DES with the key-bit order of the RFB authentication scheme: every
// key byte is read least significant bit first.
#pragma once

#include "util/osdep.h"

#include <nettle/des.h>

enum DesRfbDirection { DES_RFB_ENCRYPT, DES_RFB_DECRYPT };

// The subkeys of one call, kept by the caller so that calls never share
// state.
struct DesRfbSchedule {
    des_ctx ctx;
    DesRfbDirection dir;
};

void des_rfb_load_key(DesRfbSchedule *sched, const uint8_t key[8], DesRfbDirection dir);
// One 8-byte block; in and out may be the same buffer.
void des_rfb_block(const DesRfbSchedule *sched, const uint8_t in[8], uint8_t out[8]);
