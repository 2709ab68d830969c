// The LUKS anti-forensic splitter: s stripes whose diffused XOR gives the
// block back, so that losing any stripe loses the block.
#include "util/osdep.h"

#include "crypto/afsplit.h"
#include "crypto/random.h"
#include "util/error.h"

#include <sys/uio.h>

namespace {

// Encoding fills all stripes but the last with random bytes, folding them one by one into a
// running block that is XORed and then hashed, and stores the input XORed with that block as the
// last stripe. Decoding replays the same folding over the stored stripes and XORs the last one to
// get the input back. Stripe order and hash must therefore match on both sides.
void xor_into(uint8_t *dst, const uint8_t *src, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        dst[i] ^= src[i];
    }
}

// Replaces the block, digest by digest, with hashes of its own pieces. A 24-byte block with a
// 20-byte digest takes two rounds, the last covering 4 bytes.
int afsplit_diffuse(ZCryptoHash hash, size_t blocklen, uint8_t *block, Error **errp)
{
    size_t digestlen = zcrypto_hash_digest_len(hash);
    size_t hashcount = blocklen / digestlen;
    size_t finallen = blocklen % digestlen;
    if (finallen) {
        hashcount++;
    } else {
        finallen = digestlen;
    }
    for (size_t i = 0; i < hashcount; i++) {
        uint8_t *out = nullptr;
        size_t outlen = 0;
        // The big-endian piece number is hashed in front, so equal pieces give different output.
        uint32_t iv = GUINT32_TO_BE(uint32_t(i));
        size_t piece = i == hashcount - 1 ? finallen : digestlen;
        struct iovec in[] = {
            {&iv, sizeof(iv)},
            {block + i * digestlen, piece},
        };
        if (zcrypto_hash_bytesv(hash, in, 2, &out, &outlen, errp) < 0) {
            return -1;
        }
        g_assert(outlen == digestlen && "outlen == digestlen");
        memcpy(block + i * digestlen, out, piece);
        explicit_bzero(out, outlen);
        g_free(out);
    }
    return 0;
}

} // namespace

int zcrypto_afsplit_encode(ZCryptoHash hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp)
{
    uint8_t *block = g_new0(uint8_t, blocklen);
    int ret = -1;
    // With one stripe the loop is skipped, the block stays zero and the output equals the input.
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        if (zcrypto_random_bytes(out + i * blocklen, blocklen, errp) < 0) {
            goto out;
        }
        xor_into(block, out + i * blocklen, blocklen);
        if (afsplit_diffuse(hash, blocklen, block, errp) < 0) {
            goto out;
        }
    }
    for (size_t j = 0; j < blocklen; j++) {
        out[(stripes - 1) * blocklen + j] = in[j] ^ block[j];
    }
    ret = 0;
out:
    // Runs on success as well, since the block can unmask the last stripe.
    explicit_bzero(block, blocklen);
    g_free(block);
    return ret;
}

int zcrypto_afsplit_decode(ZCryptoHash hash, size_t blocklen, uint32_t stripes, const uint8_t *in,
                           uint8_t *out, Error **errp)
{
    uint8_t *block = g_new0(uint8_t, blocklen);
    int ret = -1;
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        xor_into(block, in + i * blocklen, blocklen);
        if (afsplit_diffuse(hash, blocklen, block, errp) < 0) {
            goto out;
        }
    }
    for (size_t j = 0; j < blocklen; j++) {
        out[j] = in[(stripes - 1) * blocklen + j] ^ block[j];
    }
    ret = 0;
out:
    explicit_bzero(block, blocklen);
    g_free(block);
    return ret;
}
