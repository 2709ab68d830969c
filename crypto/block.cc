// The block encryption context: one table of format operations and the
// sector loop that the formats share.
#include "util/osdep.h"

#include <unistd.h>

#include <algorithm>

#include "block-priv.h"
#include "util/error.h"

namespace {

// Indexed by CryptoBlockFormat, so the entries must stand in the order of the enum.
const ZCryptoBlockFormatOps *const format_ops[CRYPTO_BLOCK_FORMAT__MAX] = {
    &zcrypto_block_zcow,
    &zcrypto_block_luks,
};

const ZCryptoBlockFormatOps *ops_for(CryptoBlockFormat format, Error **errp)
{
    // The cast turns a negative value into a large one, so one comparison covers both ends of the
    // range. It must come before the table is read.
    if (unsigned(format) >= CRYPTO_BLOCK_FORMAT__MAX || !format_ops[format]) {
        error_set_generic(errp, "Unsupported block driver %s",
                          unsigned(format) < CRYPTO_BLOCK_FORMAT__MAX
                              ? zapi_enum_lookup(&CryptoBlockFormat_lookup, format)
                              : "(unknown)");
        return nullptr;
    }
    return format_ops[format];
}

// The sectors whose IVs are worked out before one call of the cipher.
constexpr size_t sector_batch = 64;

// Runs whole sectors in place, each with the IV of its own number, in batches: 200 sectors go as
// 64, 64, 64 and 8. On failure it returns -1 and the batches already done stay converted in buf,
// so the caller must not use the buffer as either plain or encrypted data.
int sector_loop(bool enc, ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen, int sectorsize,
                uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    // IVs belong to whole sectors, so a start or an end inside one has no IV that would fit it.
    g_assert(offset % uint64_t(sectorsize) == 0);
    g_assert(len % size_t(sectorsize) == 0);
    if (!niv) {
        // Without an IV the whole buffer is one stream of blocks.
        return enc ? zcrypto_cipher_encrypt(cipher, buf, buf, len, errp)
                   : zcrypto_cipher_decrypt(cipher, buf, buf, len, errp);
    }
    // Sectors are counted in units of sectorsize, so the size is part of the format: offset 4096
    // is sector 8 with 512-byte sectors but sector 1 with 4096-byte ones.
    uint64_t sector = offset / uint64_t(sectorsize);
    size_t sectors = len / size_t(sectorsize);
    // Room for one batch, reused by the next; with 16-byte IVs that is at most 1024 bytes. For an
    // empty buffer the size is zero and the loop below does not run.
    uint8_t *ivs = g_new0(uint8_t, niv * std::min(sectors, sector_batch));
    int ret = 0;
    while (sectors) {
        size_t n = std::min(sectors, sector_batch);
        for (size_t i = 0; i < n; i++) {
            if (zcrypto_ivgen_calculate(ivgen, sector + i, ivs + i * niv, niv, errp) < 0) {
                ret = -1;
                // Leaves just the inner loop; the test of ret below then ends the outer one.
                break;
            }
        }
        // ret is tested first, so a batch whose IVs are incomplete never reaches the cipher.
        if (ret < 0 ||
            (enc ? zcrypto_cipher_encrypt_units(cipher, ivs, niv, size_t(sectorsize), n, buf, errp)
                 : zcrypto_cipher_decrypt_units(cipher, ivs, niv, size_t(sectorsize), n, buf,
                                                errp)) < 0) {
            ret = -1;
            break;
        }
        sector += n;
        buf += n * size_t(sectorsize);
        sectors -= n;
    }
    g_free(ivs);
    return ret;
}

// Pairs for the data path: one per processor, as no more run at once, up
// to a bound on the key copies a volume keeps.
constexpr long max_pairs = 16;

// sysconf gives -1 when it cannot tell, which the clamp turns into one pair; 64 processors give
// 16.
size_t pair_count()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return size_t(std::clamp(n, 1L, max_pairs));
}

// Makes a cipher and an IV generator from the same keying. The pair must come in zeroed, because
// the failure path frees both members, including one that was never made. On failure it is left
// zeroed again.
bool make_pair(const ZCryptoBlockKeying &k, ZCryptoBlockPair *pair, Error **errp)
{
    auto make_cipher = [&] {
        pair->cipher = zcrypto_cipher_new(k.cipher_alg, k.cipher_mode, k.key, k.nkey, errp);
        return pair->cipher != nullptr;
    };
    auto make_ivgen = [&] {
        pair->ivgen = zcrypto_ivgen_new(k.ivgen_alg, k.ivgen_cipher, k.ivgen_hash, k.ivgen_key,
                                        k.ivgen_nkey, errp);
        return pair->ivgen != nullptr;
    };
    // The && stops at the first failure, so errp is set once. cipher_first decides which of the
    // two errors a caller sees when both would fail.
    if (k.cipher_first ? make_cipher() && make_ivgen() : make_ivgen() && make_cipher()) {
        return true;
    }
    zcrypto_cipher_free(pair->cipher);
    zcrypto_ivgen_free(pair->ivgen);
    *pair = {};
    return false;
}

// Hands out the pair given back last and waits while all are in use. The block must have been
// keyed: without pairs nobody would ever signal.
ZCryptoBlockPair *pair_take(ZCryptoBlock *block)
{
    zyva_mutex_lock(&block->lock);
    // A loop, as a wait can end without a signal and another thread may take the pair first.
    while (!block->nfree) {
        zyva_cond_wait(&block->pair_freed, &block->lock);
    }
    ZCryptoBlockPair *pair = block->free_pairs[--block->nfree];
    zyva_mutex_unlock(&block->lock);
    return pair;
}

// Only for pairs from pair_take, so free_pairs, which has room for every pair, cannot overflow.
// One pair serves one waiter, hence a signal and not a broadcast.
void pair_give(ZCryptoBlock *block, ZCryptoBlockPair *pair)
{
    zyva_mutex_lock(&block->lock);
    block->free_pairs[block->nfree++] = pair;
    zyva_cond_signal(&block->pair_freed);
    zyva_mutex_unlock(&block->lock);
}

// The zeroed memory matters: zcrypto_block_key asserts that no cipher or pairs are set, and equal
// counts of zero let block_delete work on a block that was never keyed.
ZCryptoBlock *block_new(CryptoBlockFormat format, const ZCryptoBlockFormatOps *ops)
{
    auto *block = g_new0(ZCryptoBlock, 1);
    block->format = format;
    block->driver = ops;
    zyva_mutex_init(&block->lock);
    zyva_cond_init(&block->pair_freed);
    return block;
}

void block_delete(ZCryptoBlock *block)
{
    zcrypto_block_unkey(block);
    zyva_cond_destroy(&block->pair_freed);
    zyva_mutex_destroy(&block->lock);
    g_free(block);
}

} // namespace

// Makes one set for zcrypto_block_get_cipher and zcrypto_block_get_ivgen, then the pairs of the
// data path: with 4 processors that is 5 ciphers under one key. All are built before it returns,
// and on failure the block is left without keys. A keyed block must be unkeyed before it is keyed
// again.
bool zcrypto_block_key(ZCryptoBlock *block, const ZCryptoBlockKeying &keying, Error **errp)
{
    g_assert(!block->cipher && !block->pairs);
    ZCryptoBlockPair first = {};
    if (!make_pair(keying, &first, errp)) {
        return false;
    }
    // Stored before the loop, so that zcrypto_block_unkey frees them too if a later pair fails.
    block->cipher = first.cipher;
    block->ivgen = first.ivgen;
    size_t n = pair_count();
    block->pairs = g_new0(ZCryptoBlockPair, n);
    block->free_pairs = g_new0(ZCryptoBlockPair *, n);
    for (size_t i = 0; i < n; i++) {
        if (!make_pair(keying, &block->pairs[i], errp)) {
            zcrypto_block_unkey(block);
            return false;
        }
        // Both counts rise together and only once the pair is complete, which keeps the assertion
        // in zcrypto_block_unkey true when the loop stops halfway.
        block->npairs++;
        block->free_pairs[block->nfree++] = &block->pairs[i];
    }
    return true;
}

// Puts the block back to its state before keying, so it can be keyed again; also fine on a block
// without keys. niv is not touched and stays with the format driver.
void zcrypto_block_unkey(ZCryptoBlock *block)
{
    // A missing pair is still in use by some thread, and its cipher would be freed under it.
    g_assert(block->nfree == block->npairs);
    for (size_t i = 0; i < block->npairs; i++) {
        zcrypto_cipher_free(block->pairs[i].cipher);
        zcrypto_ivgen_free(block->pairs[i].ivgen);
    }
    g_free(block->pairs);
    g_free(block->free_pairs);
    block->pairs = nullptr;
    block->free_pairs = nullptr;
    block->npairs = block->nfree = 0;
    zcrypto_cipher_free(block->cipher);
    zcrypto_ivgen_free(block->ivgen);
    block->cipher = nullptr;
    block->ivgen = nullptr;
}

// A cipher carries its current IV as state, so two threads must not share one. Each call borrows a
// whole pair for its full length, which lets as many calls run at once as there are pairs; further
// ones wait.
int zcrypto_block_crypt_sectors(ZCryptoBlock *block, bool enc, int sectorsize, uint64_t offset,
                                uint8_t *buf, size_t len, Error **errp)
{
    g_assert(block->npairs);
    ZCryptoBlockPair *pair = pair_take(block);
    int ret =
        sector_loop(enc, pair->cipher, block->niv, pair->ivgen, sectorsize, offset, buf, len, errp);
    // Given back after a failure as well, or the block would run out of pairs.
    pair_give(block, pair);
    return ret;
}

// Works on the caller's own cipher and IV generator, with no pair and no lock, so the caller must
// keep other threads off them during the call.
int zcrypto_block_decrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp)
{
    return sector_loop(false, cipher, niv, ivgen, sectorsize, offset, buf, len, errp);
}

int zcrypto_block_encrypt_helper(ZCryptoCipher *cipher, size_t niv, ZCryptoIvGen *ivgen,
                                 int sectorsize, uint64_t offset, uint8_t *buf, size_t len,
                                 Error **errp)
{
    return sector_loop(true, cipher, niv, ivgen, sectorsize, offset, buf, len, errp);
}

// Probing sets no error: an unknown format, or one without a probe, is simply not a match.
bool zcrypto_block_has_format(CryptoBlockFormat format, const uint8_t *buf, size_t buflen)
{
    if (unsigned(format) >= CRYPTO_BLOCK_FORMAT__MAX || !format_ops[format]->has_format) {
        return false;
    }
    return format_ops[format]->has_format(buf, buflen);
}

// The block returned belongs to the caller, who ends it with zcrypto_block_free.
ZCryptoBlock *zcrypto_block_open(CryptoBlockOpenOptions *options, const char *optprefix,
                                 ZCryptoBlockReadFunc readfunc, void *opaque, unsigned flags,
                                 Error **errp)
{
    const ZCryptoBlockFormatOps *ops = ops_for(options->format, errp);
    if (!ops) {
        return nullptr;
    }
    ZCryptoBlock *block = block_new(options->format, ops);
    // On failure cleanup is not called, only block_delete, which releases the keys. A driver must
    // itself undo whatever else its open set up.
    if (ops->open(block, options, optprefix ? optprefix : "", readfunc, opaque, flags, errp) < 0) {
        block_delete(block);
        return nullptr;
    }
    return block;
}

ZCryptoBlock *zcrypto_block_create(CryptoBlockCreateOptions *options, const char *optprefix,
                                   ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc,
                                   void *opaque, Error **errp)
{
    const ZCryptoBlockFormatOps *ops = ops_for(options->format, errp);
    if (!ops) {
        return nullptr;
    }
    // Same failure rule as for opening: block_delete without the driver's cleanup.
    ZCryptoBlock *block = block_new(options->format, ops);
    if (ops->create(block, options, optprefix ? optprefix : "", initfunc, writefunc, opaque, errp) <
        0) {
        block_delete(block);
        return nullptr;
    }
    return block;
}

// Checks options without making a block. A known format that has no check of its own accepts them.
bool zcrypto_block_check_create(const CryptoBlockCreateOptions *options, const char *optprefix,
                                Error **errp)
{
    const ZCryptoBlockFormatOps *ops = ops_for(options->format, errp);
    if (!ops) {
        return false;
    }
    return !ops->check_create || ops->check_create(options, optprefix ? optprefix : "", errp) == 0;
}

// The format is filled in for every block and a driver adds its details through the hook. The
// caller owns the result.
CryptoBlockInfo *zcrypto_block_get_info(ZCryptoBlock *block, Error **errp)
{
    auto *info = g_new0(CryptoBlockInfo, 1);
    info->format = block->format;
    if (block->driver->get_info && block->driver->get_info(block, info, errp) < 0) {
        zapi_free_CryptoBlockInfo(info);
        return nullptr;
    }
    return info;
}

// The driver chooses the sector size and checks the alignment before the shared loop runs.
int zcrypto_block_decrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->decrypt(block, offset, buf, len, errp);
}

int zcrypto_block_encrypt(ZCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len,
                          Error **errp)
{
    return block->driver->encrypt(block, offset, buf, len, errp);
}

// Lent, not given: the block frees it when it is unkeyed. It is not one of the pairs, so calls on
// the data path do not disturb its IV. Null before keying.
ZCryptoCipher *zcrypto_block_get_cipher(ZCryptoBlock *block)
{
    return block->cipher;
}

ZCryptoIvGen *zcrypto_block_get_ivgen(ZCryptoBlock *block)
{
    return block->ivgen;
}

ZCryptoHash zcrypto_block_get_kdf_hash(ZCryptoBlock *block)
{
    return block->kdfhash;
}

uint64_t zcrypto_block_get_payload_offset(ZCryptoBlock *block)
{
    return block->payload_offset;
}

uint64_t zcrypto_block_get_sector_size(ZCryptoBlock *block)
{
    return block->sector_size;
}

// The driver's cleanup runs first, while keys and lock still exist. No other call may be using the
// block.
void zcrypto_block_free(ZCryptoBlock *block)
{
    if (!block) {
        return;
    }
    block->driver->cleanup(block);
    block_delete(block);
}
