// PBKDF2 over nettle's HMACs of md5, sha1, sha256 and sha512, and the
// calibration that finds how many iterations take a second of CPU time.
#include "util/osdep.h"

#include "crypto/pbkdf.h"
#include "crypto/hash.h"
#include "util/error.h"
#include "zapi-gen/zapi-types-crypto.h"

#include <nettle/hmac.h>
#include <nettle/pbkdf2.h>
#include <sys/resource.h>

namespace {

// nettle counts iterations in an unsigned int and asserts on 0.
constexpr uint64_t max_iterations = UINT32_MAX;

} // namespace

// Must list the same hashes as the switch in zcrypto_pbkdf2.
bool zcrypto_pbkdf2_hash_supported(ZCryptoHash hash)
{
    switch (hash) {
    case ZCRYPTO_HASH_ALG_MD5:
    case ZCRYPTO_HASH_ALG_SHA1:
    case ZCRYPTO_HASH_ALG_SHA256:
    case ZCRYPTO_HASH_ALG_SHA512:
        return true;
    default:
        return false;
    }
}

int zcrypto_pbkdf2(ZCryptoHash hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    // Checked before the narrowing to unsigned below, which would otherwise turn 2^32 into 0.
    if (iterations < 1 || iterations > max_iterations) {
        error_set_generic(errp, "PBKDF iterations %llu must be between 1 and %u",
                          (unsigned long long)iterations, unsigned(max_iterations));
        return -1;
    }
    // Comes before the choice of hash, so a request for no bytes succeeds whatever the hash is.
    if (nout == 0) {
        return 0;
    }
    unsigned iter = unsigned(iterations);
    switch (hash) {
    case ZCRYPTO_HASH_ALG_MD5: {
        // md5 uses nettle's generic PBKDF2 macro with an HMAC context of its own, which holds
        // state derived from the key and is wiped after use.
        hmac_md5_ctx ctx;
        hmac_md5_set_key(&ctx, nkey, key);
        PBKDF2(&ctx, hmac_md5_update, hmac_md5_digest, MD5_DIGEST_SIZE, iter, nsalt, salt, nout,
               out);
        explicit_bzero(&ctx, sizeof(ctx));
        return 0;
    }
    case ZCRYPTO_HASH_ALG_SHA1:
        pbkdf2_hmac_sha1(nkey, key, iter, nsalt, salt, nout, out);
        return 0;
    case ZCRYPTO_HASH_ALG_SHA256:
        pbkdf2_hmac_sha256(nkey, key, iter, nsalt, salt, nout, out);
        return 0;
    case ZCRYPTO_HASH_ALG_SHA512:
        pbkdf2_hmac_sha512(nkey, key, iter, nsalt, salt, nout, out);
        return 0;
    default:
        error_set_generic(errp, "PBKDF does not support hash algorithm %s",
                          (hash >= 0 && hash < ZCRYPTO_HASH_ALG__MAX)
                              ? zapi_enum_lookup(&ZCryptoHash_lookup, hash)
                              : "(unknown)");
        return -1;
    }
}

// Reports the calling thread's user time, leaving out system time and other threads. Whole
// milliseconds: 2 s and 345678 us give 2345.
int zcrypto_pbkdf2_get_thread_cpu(unsigned long long *val_ms, Error **errp)
{
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) < 0) {
        error_set_errno(errp, errno, "Unable to get thread CPU usage");
        return -1;
    }
    *val_ms = (unsigned long long)ru.ru_utime.tv_sec * 1000 +
              (unsigned long long)ru.ru_utime.tv_usec / 1000;
    return 0;
}

// Times real derivations with growing counts until one takes over 500 ms, then scales that count
// to one second. UINT64_MAX means failure, with errp set.
uint64_t zcrypto_pbkdf2_count_iters(ZCryptoHash hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout, Error **errp)
{
    uint64_t ret = UINT64_MAX;
    uint64_t iterations = 1u << 15;
    uint8_t *out = g_new(uint8_t, nout);
    while (true) {
        unsigned long long start_ms, end_ms;
        if (zcrypto_pbkdf2_get_thread_cpu(&start_ms, errp) < 0 ||
            zcrypto_pbkdf2(hash, key, nkey, salt, nsalt, iterations, out, nout, errp) < 0 ||
            zcrypto_pbkdf2_get_thread_cpu(&end_ms, errp) < 0) {
            break;
        }
        // For example, 32768 iterations in 40 ms lead to 327680; if those take 400 ms, the next
        // try is 819200, and a run of 1000 ms returns 819200.
        uint64_t delta_ms = end_ms - start_ms;
        if (delta_ms > 500) {
            ret = iterations * 1000 / delta_ms;
            break;
        }
        // Under 100 ms the clock is too coarse to scale by, and a delta of 0 would divide by zero,
        // so the count grows tenfold. From 100 to 500 ms it grows by a factor of 10 down to 2, so
        // the loop always advances.
        uint64_t next = delta_ms < 100 ? iterations * 10 : iterations * 1000 / delta_ms;
        // A count past what PBKDF2 accepts can never be measured.
        if (next > max_iterations) {
            error_set_generic(errp, "PBKDF iterations %llu larger than %u",
                              (unsigned long long)next, unsigned(max_iterations));
            break;
        }
        iterations = next;
    }
    // The trial output is a key derived from the caller's input, so it is wiped.
    explicit_bzero(out, nout);
    g_free(out);
    return ret;
}
