// The anti-forensic information splitter of LUKS version 1.
#pragma once

#include "util/osdep.h"

#include "crypto/hash.h"

// in: blocklen bytes; out: blocklen * stripes bytes.  0 or -1.
int zcrypto_afsplit_encode(ZCryptoHash hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp);
// in: blocklen * stripes bytes; out: blocklen bytes.  0 or -1.
int zcrypto_afsplit_decode(ZCryptoHash hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp);
