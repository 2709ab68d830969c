// The zcow2 consistency check: every host cluster's references counted
// afresh from the metadata, compared with the stored refcounts, reported on
// standard error and, on request, repaired; the refcount structure is
// rebuilt whole when it cannot be trusted.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <immintrin.h>
#include <optional>
#include <vector>

#include "block/aio.h"
#include "block/zcow2.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"

namespace {

enum { CHECK_FRAG_INFO = 0x2 };

// Metadata clusters read from the image file ahead of their use, several
// at once, each by a coroutine of its own: the check's tables lie far
// apart in the file, and one read after the other waits on the file's
// worker threads once per table.  Only for reads whose clusters nothing
// writes until they are used; a result is what a read at the time of use
// would have given.  The reads still running are waited for on
// destruction.
class ReadAhead {
public:
    // At most this many bytes in flight or held.
    static constexpr size_t BUDGET = size_t(8) << 20;

    // Reads of `bytes` each from child; none are issued outside a
    // coroutine or when the buffers cannot be had (take() then reads).
    ReadAhead(BlockChild *child, int bytes, size_t slots)
        : child_(child), bytes_(bytes)
    {
        slots = std::min(slots, std::max(BUDGET / size_t(bytes), size_t(1)));
        if (slots < 2 || !zyva_in_coroutine()) {
            return;
        }
        buffers_ = static_cast<uint8_t *>(g_try_malloc(slots * size_t(bytes)));
        if (!buffers_) {
            return;
        }
        reads_.resize(slots);
        for (size_t i = 0; i < slots; i++) {
            reads_[i].buf = buffers_ + i * size_t(bytes);
        }
    }
    ~ReadAhead()
    {
        for (Read &r : reads_) {
            wait(r);
        }
        g_free(buffers_);
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    bool active() const { return !reads_.empty(); }
    size_t slots() const { return reads_.size(); }

    // Starts the read of offset in slot (whose last result its user is
    // done with).
    void start(size_t slot, int64_t offset)
    {
        Read &r = reads_[slot];
        wait(r);
        r.owner = this;
        r.offset = offset;
        r.ret = 0;
        r.running = true;
        r.started = true;
        Coroutine *co = zyva_coroutine_create(read_entry, &r);
        zyva_aio_coroutine_enter(bdrv_get_aio_context(child_->bs), co);
    }

    // Whether slot holds (or is reading) offset.
    bool holds(size_t slot, int64_t offset) const
    {
        return reads_[slot].started && reads_[slot].offset == offset;
    }

    // The result of slot's read, as bdrv_pread's: its buffer in *buf.
    int result(size_t slot, void **buf)
    {
        Read &r = reads_[slot];
        wait(r);
        *buf = r.buf;
        return r.ret;
    }

private:
    struct Read {
        ReadAhead *owner = nullptr;
        uint8_t *buf = nullptr;
        int64_t offset = 0;
        int ret = 0;
        bool started = false;
        bool running = false;
        Coroutine *waiter = nullptr;
    };

    static void read_entry(void *opaque)
    {
        auto *r = static_cast<Read *>(opaque);
        struct iovec iov = {.iov_base = r->buf, .iov_len = size_t(r->owner->bytes_)};
        IOVector qiov;
        zyva_iovec_init_external(&qiov, &iov, 1);
        int ret = bdrv_co_preadv(r->owner->child_, r->offset, unsigned(r->owner->bytes_), &qiov,
                                 BlockRequestFlags(0));
        r->ret = ret < 0 ? ret : r->owner->bytes_;
        r->running = false;
        if (Coroutine *w = r->waiter) {
            r->waiter = nullptr;
            aio_co_wake(w);
        }
    }

    static void wait(Read &r)
    {
        while (r.running) {
            r.waiter = zyva_coroutine_self();
            zyva_coroutine_yield();
        }
    }

    BlockChild *child_;
    int bytes_;
    uint8_t *buffers_ = nullptr;
    std::vector<Read> reads_;
};

// The image's first refcount blocks, read ahead for a check that writes
// nothing (a read-only node checked without repairs): they stand in for
// the cache's reads of them.
class PrereadRefblocks {
public:
    static constexpr size_t MAX_BLOCKS = 128;

    explicit PrereadRefblocks(BlockNode *bs)
        : s_(zcow2_state(bs)),
          ahead_(bs->file, int(s_->cluster_size),
                 std::min(uint64_t(s_->refcount_table_size), uint64_t(MAX_BLOCKS)))
    {
        for (uint64_t i = 0; ahead_.active() && i < s_->refcount_table_size; i++) {
            uint64_t offset = s_->refcount_table[i] & REFT_OFFSET_MASK;
            if (!offset || offset_into_cluster(s_, int64_t(offset))) {
                continue;
            }
            if (index_.size() == ahead_.slots()) {
                break;
            }
            ahead_.start(index_.size(), int64_t(offset));
            index_.push_back(i);
        }
    }

    // The block of refcount table entry index at offset, when it was read
    // ahead without error.
    const void *block(uint64_t index, uint64_t offset)
    {
        auto it = std::lower_bound(index_.begin(), index_.end(), index);
        if (it == index_.end() || *it != index) {
            return nullptr;
        }
        size_t slot = size_t(it - index_.begin());
        if (!ahead_.holds(slot, int64_t(offset))) {
            return nullptr;
        }
        void *buf;
        return ahead_.result(slot, &buf) < 0 ? nullptr : buf;
    }

private:
    Zcow2State *s_;
    ReadAhead ahead_;
    std::vector<uint64_t> index_; // per slot, ascending
};

// The counted refcounts are packed as the image's refcount blocks are, in
// whole clusters, so that any cluster of them can be written as a block.
size_t refcount_array_byte_size(const Zcow2State *s, uint64_t entries)
{
    g_assert(entries < (UINT64_C(1) << (64 - 9)));
    return size_t(DIV_ROUND_UP(entries << s->refcount_order, uint64_t(8)));
}

int realloc_refcount_array(const Zcow2State *s, void **array, int64_t *size, int64_t new_size)
{
    g_assert(new_size > 0);
    if (new_size <= *size) {
        return 0;
    }
    size_t old_bytes = ROUND_UP(refcount_array_byte_size(s, uint64_t(*size)),
                                size_t(s->cluster_size));
    size_t new_bytes = ROUND_UP(refcount_array_byte_size(s, uint64_t(new_size)),
                                size_t(s->cluster_size));
    if (new_bytes != old_bytes) {
        void *grown = g_try_realloc(*array, new_bytes);
        if (!grown) {
            return -ENOMEM;
        }
        memset(static_cast<uint8_t *>(grown) + old_bytes, 0, new_bytes - old_bytes);
        *array = grown;
    }
    *size = new_size;
    return 0;
}

// Entry i of an array packed as refcount blocks are; the common 16-bit
// width is read without a call.
inline uint64_t refcount_at(const Zcow2State *s, const void *array, uint64_t i)
{
    if (s->refcount_order == 4) {
        return zc_be16(static_cast<const uint8_t *>(array) + 2 * i);
    }
    return s->get_refcount(array, i);
}

// The stored refcounts, read a refcount block at a time: the block last
// loaded stays referenced in the cache while the clusters asked for fall
// in it.  Whoever changes refcounts or tables releases it first.
class StoredRefcounts {
public:
    // load()'s answer for a block whose offset is not cluster aligned:
    // zcow2_get_refcount reports that one cluster at a time.
    static constexpr int UNALIGNED_BLOCK = 1;

    // With preread, the blocks it holds are not read again.
    explicit StoredRefcounts(BlockNode *bs, PrereadRefblocks *preread = nullptr)
        : bs_(bs), s_(zcow2_state(bs)), preread_(preread)
    {
    }
    ~StoredRefcounts() { release(); }
    StoredRefcounts(const StoredRefcounts &) = delete;
    StoredRefcounts &operator=(const StoredRefcounts &) = delete;

    void release()
    {
        if (block_) {
            zcow2_cache_put(s_->refcount_block_cache, &block_);
        }
        block_offset_ = 0;
    }

    // The refcount block of refcount table entry index in *block, nullptr
    // when the table has none (its refcounts are all 0); a negative errno
    // when it cannot be read, UNALIGNED_BLOCK as above.
    int load(uint64_t index, const void **block)
    {
        *block = nullptr;
        if (index >= s_->refcount_table_size) {
            return 0;
        }
        uint64_t offset = s_->refcount_table[index] & REFT_OFFSET_MASK;
        if (!offset) {
            return 0;
        }
        if (offset == block_offset_) {
            *block = block_;
            return 0;
        }
        if (offset_into_cluster(s_, int64_t(offset))) {
            return UNALIGNED_BLOCK;
        }
        release();
        zcow2_debug_event(bs_->file, BLKDBG_REFBLOCK_LOAD);
        int ret;
        const void *preread = preread_ ? preread_->block(index, offset) : nullptr;
        if (preread && !zcow2_cache_is_table_offset(s_->refcount_block_cache, offset)) {
            ret = zcow2_cache_get_empty(bs_, s_->refcount_block_cache, offset, &block_);
            if (ret >= 0) {
                memcpy(block_, preread, size_t(s_->cluster_size));
            }
        } else {
            ret = zcow2_cache_get(bs_, s_->refcount_block_cache, offset, &block_);
        }
        if (ret < 0) {
            block_ = nullptr;
            return ret;
        }
        block_offset_ = offset;
        block_index_ = index;
        *block = block_;
        return 0;
    }

    // As get(), but UNALIGNED_BLOCK where that would report the block.
    int peek(int64_t cluster, uint64_t *refcount)
    {
        uint64_t index = uint64_t(cluster) >> s_->refcount_block_bits;
        const void *block;
        if (int ret = load(index, &block); ret != 0) {
            return ret;
        }
        *refcount = block ? refcount_at(s_, block,
                                        uint64_t(cluster) & uint64_t(s_->refcount_block_size - 1))
                          : 0;
        return 0;
    }

    // As zcow2_get_refcount.
    int get(int64_t cluster, uint64_t *refcount)
    {
        uint64_t index = uint64_t(cluster) >> s_->refcount_block_bits;
        uint64_t in_block = uint64_t(cluster) & uint64_t(s_->refcount_block_size - 1);
        if (block_ && index == block_index_) {
            *refcount = refcount_at(s_, block_, in_block);
            return 0;
        }
        const void *block;
        int ret = load(index, &block);
        if (ret == UNALIGNED_BLOCK) {
            return zcow2_get_refcount(bs_, cluster, refcount);
        }
        if (ret < 0) {
            return ret;
        }
        *refcount = block ? refcount_at(s_, block, in_block) : 0;
        return 0;
    }

private:
    BlockNode *bs_;
    Zcow2State *s_;
    PrereadRefblocks *preread_;
    void *block_ = nullptr;
    uint64_t block_offset_ = 0;
    uint64_t block_index_ = 0;
};

// The first cluster in [i, stop) whose counted refcount differs from the
// stored one in block (nullptr: all 0), whose entry 0 is cluster base; stop
// when they all agree.  *highest_cluster becomes each agreeing cluster
// that has references, as the comparison one cluster at a time would set it.
int64_t first_difference(const Zcow2State *s, const uint8_t *counted, const uint8_t *block,
                         int64_t base, int64_t i, int64_t stop, int64_t *highest_cluster)
{
    const int order = s->refcount_order;
    const int64_t per_word = 64 >> order;
    auto differs = [&](int64_t k) {
        uint64_t c = refcount_at(s, counted, uint64_t(k));
        if (c != (block ? refcount_at(s, block, uint64_t(k - base)) : 0)) {
            return true;
        }
        if (c) {
            *highest_cluster = k;
        }
        return false;
    };

    // One entry at a time up to a word boundary, then whole words: the
    // array and the block are both cluster aligned, so their words hold
    // the same clusters.
    int64_t k = i;
    for (; k < stop && (k & (per_word - 1)); k++) {
        if (differs(k)) {
            return k;
        }
    }
    int64_t last_nonzero_word = -1;
    if (int64_t words = (stop - k) / per_word; words > 0 && block) {
        // The usual case, all agreeing, by the library's comparison; then
        // the last counted word with a reference, from the end.
        const uint8_t *a = counted + (k << order) / 8;
        const uint8_t *b = block + ((k - base) << order) / 8;
        if (!memcmp(a, b, size_t(words) * 8)) {
            for (int64_t w = words - 1; w >= 0; w--) {
                uint64_t v;
                memcpy(&v, a + w * 8, 8);
                if (v) {
                    last_nonzero_word = k + w * per_word;
                    break;
                }
            }
            k += words * per_word;
        }
    }
    for (; k + per_word <= stop; k += per_word) {
        uint64_t a, b = 0;
        memcpy(&a, counted + (k << order) / 8, 8);
        if (block) {
            memcpy(&b, block + ((k - base) << order) / 8, 8);
        }
        if (a != b) {
            break;
        }
        if (a) {
            last_nonzero_word = k;
        }
    }
    if (last_nonzero_word >= 0) {
        for (int64_t e = last_nonzero_word + per_word - 1;; e--) {
            if (refcount_at(s, counted, uint64_t(e))) {
                *highest_cluster = e;
                break;
            }
        }
    }
    // The differing word, or the entries after the last whole word.
    for (; k < stop; k++) {
        if (differs(k)) {
            return k;
        }
    }
    return stop;
}

// The first cluster from i on, below end, whose stored refcount differs
// from the counted one or could not be had; *status is load()'s answer for
// its block.
int64_t skip_agreeing(const Zcow2State *s, StoredRefcounts &stored, const void *counted,
                      int64_t i, int64_t end, int64_t *highest_cluster, int *status)
{
    *status = 0;
    while (i < end) {
        uint64_t index = uint64_t(i) >> s->refcount_block_bits;
        const void *block;
        *status = stored.load(index, &block);
        if (*status != 0) {
            return i;
        }
        int64_t base = int64_t(index << s->refcount_block_bits);
        int64_t stop = std::min(end, base + s->refcount_block_size);
        int64_t k = first_difference(s, static_cast<const uint8_t *>(counted),
                                     static_cast<const uint8_t *>(block), base, i, stop,
                                     highest_cluster);
        if (k < stop) {
            return k;
        }
        i = stop;
    }
    return i;
}

} // namespace

int zcow2_inc_refcounts_imrt(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                             int64_t *refcount_table_size, int64_t offset, int64_t size)
{
    Zcow2State *s = zcow2_state(bs);
    if (size <= 0) {
        return 0;
    }
    uint64_t start = uint64_t(start_of_cluster(s, offset));
    uint64_t last = uint64_t(start_of_cluster(s, offset + size - 1));
    for (uint64_t cluster_offset = start; cluster_offset <= last;
         cluster_offset += uint64_t(s->cluster_size)) {
        int64_t k = int64_t(cluster_offset >> s->cluster_bits);
        if (k >= *refcount_table_size) {
            // The clusters after it lie past the end too: one corruption.
            fprintf(stderr, "ERROR cluster offset=%#llx is past the end of the image file\n",
                    (unsigned long long)cluster_offset);
            res->corruptions++;
            return 0;
        }
        uint64_t refcount = s->get_refcount(*refcount_table, uint64_t(k));
        if (refcount == s->refcount_max) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%llx\n",
                    (unsigned long long)cluster_offset);
            fprintf(stderr, "Use zyva-img amend to increase the refcount entry width or "
                            "zyva-img convert to create a clean copy if the image cannot be "
                            "opened for writing\n");
            res->corruptions++;
            continue;
        }
        s->set_refcount(*refcount_table, uint64_t(k), refcount + 1);
    }
    return 0;
}

namespace {

// One reference to the cluster at offset, as zcow2_inc_refcounts_imrt
// counts it; the usual case, an aligned cluster inside the array whose
// count has room, without the call.
inline int inc_cluster_refcount_imrt(BlockNode *bs, Zcow2State *s, BdrvCheckResult *res,
                                     void **refcount_table, int64_t *refcount_table_size,
                                     uint64_t offset)
{
    uint64_t k = offset >> s->cluster_bits;
    if (!offset_into_cluster(s, int64_t(offset)) && k < uint64_t(*refcount_table_size)) {
        if (s->refcount_order == 4) {
            // A typed store: the compiler need not reload the state after it.
            uint16_t *p = static_cast<uint16_t *>(*refcount_table) + k;
            uint16_t refcount = __builtin_bswap16(*p);
            if (refcount != s->refcount_max) {
                *p = __builtin_bswap16(uint16_t(refcount + 1));
                return 0;
            }
        } else {
            uint64_t refcount = s->get_refcount(*refcount_table, k);
            if (refcount != s->refcount_max) {
                s->set_refcount(*refcount_table, k, refcount + 1);
                return 0;
            }
        }
    }
    return zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                    int64_t(offset), s->cluster_size);
}

// The number of entries from i on (below end, at least 1) that map
// clusters one after the other from a first one at an aligned offset:
// the usual layout, which the walks take a run at a time.  0 when entry i
// maps no such cluster.  Zero flags do not end a run; with same_copied,
// a change of the copied flag does.
// With bits, the AND and the OR of the run's entries as stored go to
// bits[0] and bits[1].
// The scan of cluster_run over whole groups of eight entries from j on,
// with 256-bit vectors: the first group not all in the run, or the last
// whole group's end.  offset is entry j's expected cluster; all and any
// take in the groups passed.
__attribute__((target("avx2"))) int run_groups_avx2(const uint64_t *l2_table, int j, int end,
                                                    uint64_t offset, uint64_t cluster_size,
                                                    uint64_t flags, uint64_t mask,
                                                    uint64_t *all, uint64_t *any)
{
    // Each 64-bit lane's bytes reversed.
    const __m256i swap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8,
                                          7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i vmask = _mm256_set1_epi64x(int64_t(mask));
    const __m256i vflags = _mm256_set1_epi64x(int64_t(flags));
    const __m256i step = _mm256_set1_epi64x(int64_t(4 * cluster_size));
    __m256i lo = _mm256_setr_epi64x(int64_t(offset), int64_t(offset + cluster_size),
                                    int64_t(offset + 2 * cluster_size),
                                    int64_t(offset + 3 * cluster_size));
    __m256i hi = _mm256_add_epi64(lo, step);
    const __m256i step2 = _mm256_add_epi64(step, step);
    __m256i a = _mm256_set1_epi64x(-1), o = _mm256_setzero_si256();
    for (; j + 8 <= end; j += 8) {
        __m256i e0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(l2_table + j));
        __m256i e1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(l2_table + j + 4));
        __m256i d0 = _mm256_xor_si256(_mm256_and_si256(_mm256_shuffle_epi8(e0, swap), vmask),
                                      _mm256_or_si256(lo, vflags));
        __m256i d1 = _mm256_xor_si256(_mm256_and_si256(_mm256_shuffle_epi8(e1, swap), vmask),
                                      _mm256_or_si256(hi, vflags));
        __m256i d = _mm256_or_si256(d0, d1);
        if (!_mm256_testz_si256(d, d)) {
            break;
        }
        a = _mm256_and_si256(a, _mm256_and_si256(e0, e1));
        o = _mm256_or_si256(o, _mm256_or_si256(e0, e1));
        lo = _mm256_add_epi64(lo, step2);
        hi = _mm256_add_epi64(hi, step2);
    }
    alignas(32) uint64_t av[4], ov[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(av), a);
    _mm256_store_si256(reinterpret_cast<__m256i *>(ov), o);
    *all &= av[0] & av[1] & av[2] & av[3];
    *any |= ov[0] | ov[1] | ov[2] | ov[3];
    return j;
}

// Asked once, at load; the processor model must be read first there.
const bool have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

int cluster_run(const Zcow2State *s, const uint64_t *l2_table, int i, int end, bool same_copied,
                uint64_t *bits = nullptr)
{
    uint64_t first = zc_be64(&l2_table[i]);
    uint64_t offset = first & L2E_OFFSET_MASK;
    if ((first & ZCOW_OFLAG_COMPRESSED) || !offset || offset_into_cluster(s, int64_t(offset))) {
        return 0;
    }
    const uint64_t cluster_size = uint64_t(s->cluster_size);
    const uint64_t flags_mask = ZCOW_OFLAG_COMPRESSED | (same_copied ? ZCOW_OFLAG_COPIED : 0);
    const uint64_t flags = first & flags_mask;
    // Eight entries at a time without a branch each (byte-swapped as a
    // vector), then one by one to find where the run ends.
    const uint64_t mask = L2E_OFFSET_MASK | flags_mask;
    const uint64_t mask_be = __builtin_bswap64(mask);
    uint64_t all = l2_table[i], any = l2_table[i];
    int j = i + 1;
    offset += cluster_size;
    if (have_avx2) {
        int k = run_groups_avx2(l2_table, j, end, offset, cluster_size, flags, mask, &all, &any);
        offset += uint64_t(k - j) * cluster_size;
        j = k;
    }
    for (; j + 8 <= end; j += 8, offset += 8 * cluster_size) {
        uint64_t differ = 0, a = ~uint64_t(0), o = 0;
        for (int k = 0; k < 8; k++) {
            const uint64_t e = l2_table[j + k];
            differ |= (__builtin_bswap64(e) & mask) ^ ((offset + uint64_t(k) * cluster_size) | flags);
            a &= e;
            o |= e;
        }
        if (differ) {
            break;
        }
        all &= a;
        any |= o;
    }
    for (; j < end; j++, offset += cluster_size) {
        if ((l2_table[j] & mask_be) != __builtin_bswap64(offset | flags)) {
            break;
        }
        all &= l2_table[j];
        any |= l2_table[j];
    }
    if (bits) {
        bits[0] = all;
        bits[1] = any;
    }
    return j - i;
}

// One reference to each of n clusters from the aligned offset on, all
// inside the array, as inc_cluster_refcount_imrt counts them one by one.
int inc_run_refcounts_imrt(BlockNode *bs, Zcow2State *s, BdrvCheckResult *res,
                           void **refcount_table, int64_t *refcount_table_size, uint64_t offset,
                           int n)
{
    uint64_t k = offset >> s->cluster_bits;
    if (s->refcount_order == 4 && k + uint64_t(n) <= uint64_t(*refcount_table_size)) {
        uint16_t *p = static_cast<uint16_t *>(*refcount_table) + k;
        int full = 0;
        for (int j = 0; j < n; j++) {
            full += p[j] == 0xffff;
        }
        if (!full) {
            for (int j = 0; j < n; j++) {
                p[j] = __builtin_bswap16(uint16_t(__builtin_bswap16(p[j]) + 1));
            }
            return 0;
        }
    }
    for (int j = 0; j < n; j++, offset += uint64_t(s->cluster_size)) {
        int ret = inc_cluster_refcount_imrt(bs, s, res, refcount_table, refcount_table_size,
                                            offset);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Whether the copied flags of a table's data clusters agree with their
// stored refcounts, learnt while the table is counted; false too where a
// refcount is not at hand.  Nothing is reported.
struct CopiedAgreement {
    StoredRefcounts *stored;
    bool agree = true;

    // Entry e maps a data cluster.
    void entry(const Zcow2State *s, uint64_t e)
    {
        uint64_t refcount;
        if (stored->peek(int64_t((e & L2E_OFFSET_MASK) >> s->cluster_bits), &refcount) != 0 ||
            (refcount == 1) != ((e & ZCOW_OFLAG_COPIED) != 0)) {
            agree = false;
        }
    }

    // Entries i to i + n - 1 map clusters one after the other (a run);
    // all and any are the AND and the OR of them as stored.
    void run(const Zcow2State *s, const uint64_t *l2_table, int i, int n, uint64_t all,
             uint64_t any)
    {
        const uint64_t copied_be = __builtin_bswap64(ZCOW_OFLAG_COPIED);
        if ((all ^ any) & copied_be) {
            agree = false; // mixed flags: left to the walk
            return;
        }
        const bool copied = all & copied_be;
        uint64_t cluster = (zc_be64(&l2_table[i]) & L2E_OFFSET_MASK) >> s->cluster_bits;
        for (uint64_t end = cluster + uint64_t(n); agree && cluster < end;) {
            uint64_t index = cluster >> s->refcount_block_bits;
            uint64_t in_block = cluster & uint64_t(s->refcount_block_size - 1);
            uint64_t count = std::min(end - cluster, uint64_t(s->refcount_block_size) - in_block);
            const void *block;
            if (stored->load(index, &block) != 0) {
                agree = false;
            } else if (!block) {
                agree = !copied;
            } else if (s->refcount_order == 4) {
                const uint16_t *p = static_cast<const uint16_t *>(block) + in_block;
                const uint16_t one = __builtin_bswap16(1);
                uint32_t ones = 0; // count is at most a block's entries
                for (uint64_t k = 0; k < count; k++) {
                    ones += p[k] == one;
                }
                agree = ones == (copied ? count : 0);
            } else {
                for (uint64_t k = 0; k < count && agree; k++) {
                    agree = (refcount_at(s, block, in_block + k) == 1) == copied;
                }
            }
            cluster += count;
        }
    }
};

// Writes entry i of the L2 table at l2_offset as l2_table now holds it:
// 1 when written, 0 when the write failed (a check error), or the overlap
// check's error, after which the rest of the table goes unchecked.
int rewrite_l2_entry(BlockNode *bs, BdrvCheckResult *res, const uint64_t *l2_table,
                     int64_t l2_offset, int i)
{
    int64_t l2e_offset = l2_offset + int64_t(i) * 8;
    int ret =
        zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L2 | ZCOW2_OL_INACTIVE_L2, l2e_offset, 8);
    if (ret < 0) {
        fprintf(stderr, "ERROR: Overlap check failed\n");
        res->check_errors++;
        return ret;
    }
    ret = bdrv_pwrite_sync(bs->file, l2e_offset, &l2_table[i], 8);
    if (ret < 0) {
        fprintf(stderr, "ERROR: Failed to overwrite L2 table entry: %s\n", strerror(-ret));
        res->check_errors++;
        return 0;
    }
    return 1;
}

// An entry whose clusters reach past the end of the file (last_byte), where
// nothing is counted: *outside is set, the entry is reported and with
// error repair dropped (it reads as zeroes still, as it did, where the
// version has zero clusters).  0 or an error to return.
int check_l2_entry_in_file(BlockNode *bs, BdrvCheckResult *res, uint64_t *l2_table,
                           int64_t l2_offset, int i, uint64_t last_byte, const char *what,
                           BdrvCheckMode fix, int64_t nb_clusters, bool *outside)
{
    Zcow2State *s = zcow2_state(bs);
    *outside = false;
    if ((last_byte >> s->cluster_bits) < uint64_t(nb_clusters)) {
        return 0;
    }
    uint64_t l2_entry = zc_be64(&l2_table[i]);
    fprintf(stderr, "%s l2_entry=%llx: %s is past the end of the image file; L2 entry corrupted\n",
            (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", (unsigned long long)l2_entry, what);
    *outside = true;
    if (!(fix & BDRV_FIX_ERRORS)) {
        res->corruptions++;
        return 0;
    }
    zc_put_be64(&l2_table[i], s->zcow_version >= 3 ? ZCOW_OFLAG_ZERO : 0);
    int ret = rewrite_l2_entry(bs, res, l2_table, l2_offset, i);
    if (ret < 0) {
        return ret;
    }
    if (ret > 0) {
        res->corruptions_fixed++;
    } else {
        res->corruptions++;
    }
    return 0;
}

// l2_table is the table read from l2_offset, read_ret the read's result;
// with copied, the agreement of its copied flags is learnt too.
int check_refcounts_l2(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                       int64_t *refcount_table_size, int64_t l2_offset, int flags,
                       BdrvCheckMode fix, uint64_t *l2_table, int read_ret,
                       CopiedAgreement *copied = nullptr)
{
    Zcow2State *s = zcow2_state(bs);
    uint64_t next_contiguous_offset = 0;
    int ret = read_ret;

    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l2\n");
        res->check_errors++;
        return ret;
    }

    int one_by_one_until = 0;
    for (int i = 0; i < s->l2_size; i++) {
        uint64_t bits[2];
        int n =
            i >= one_by_one_until ? cluster_run(s, l2_table, i, s->l2_size, false, bits) : 0;
        uint64_t offset = zc_be64(&l2_table[i]) & L2E_OFFSET_MASK;
        if (n > 1 && (offset >> s->cluster_bits) + uint64_t(n) > uint64_t(*refcount_table_size)) {
            // Past the array's end counting grows it and may fail part
            // way, after what came before was counted: one by one.
            one_by_one_until = i + n;
            n = 0;
        }
        if (n > 1) {
            if (flags & CHECK_FRAG_INFO) {
                res->allocated_clusters += uint64_t(n);
                if (next_contiguous_offset && offset != next_contiguous_offset) {
                    res->fragmented_clusters++;
                }
                next_contiguous_offset = offset + uint64_t(n) * uint64_t(s->cluster_size);
            }
            ret = inc_run_refcounts_imrt(bs, s, res, refcount_table, refcount_table_size,
                                         offset, n);
            if (ret < 0) {
                return ret;
            }
            if (copied && copied->agree) {
                copied->run(s, l2_table, i, n, bits[0], bits[1]);
            }
            i += n - 1;
            continue;
        }
        uint64_t l2_entry = zc_be64(&l2_table[i]);
        switch (zcow2_get_cluster_type(l2_entry)) {
        case ZCOW2_CLUSTER_COMPRESSED: {
            if (l2_entry & ZCOW_OFLAG_COPIED) {
                fprintf(stderr,
                        "ERROR: cluster %lld: copied flag must never be set for compressed "
                        "clusters\n",
                        (long long)(l2_entry >> s->cluster_bits));
                l2_entry &= ~ZCOW_OFLAG_COPIED;
                res->corruptions++;
            }
            int nb_csectors = int((l2_entry >> s->csize_shift) & uint64_t(s->csize_mask)) + 1;
            uint64_t coffset = (l2_entry & s->cluster_offset_mask) & ~511ULL;
            bool outside;
            ret = check_l2_entry_in_file(bs, res, l2_table, l2_offset, i,
                                         coffset + uint64_t(nb_csectors) * 512 - 1,
                                         "Compressed cluster", fix, *refcount_table_size, &outside);
            if (ret < 0) {
                return ret;
            }
            if (outside) {
                continue;
            }
            ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                           int64_t(coffset), int64_t(nb_csectors) * 512);
            if (ret < 0) {
                return ret;
            }
            if (flags & CHECK_FRAG_INFO) {
                res->allocated_clusters++;
                res->compressed_clusters++;
                // Compressed clusters count as fragmented.
                res->fragmented_clusters++;
            }
            break;
        }
        case ZCOW2_CLUSTER_ZERO_ALLOC:
        case ZCOW2_CLUSTER_NORMAL: {
            uint64_t offset = l2_entry & L2E_OFFSET_MASK;
            if (copied && copied->agree) {
                copied->entry(s, l2_entry);
            }
            if (flags & CHECK_FRAG_INFO) {
                res->allocated_clusters++;
                if (next_contiguous_offset && offset != next_contiguous_offset) {
                    res->fragmented_clusters++;
                }
                next_contiguous_offset = offset + uint64_t(s->cluster_size);
            }
            bool outside;
            ret = check_l2_entry_in_file(bs, res, l2_table, l2_offset, i, offset, "Cluster", fix,
                                         *refcount_table_size, &outside);
            if (ret < 0) {
                return ret;
            }
            if (outside) {
                continue;
            }

            if (offset_into_cluster(s, int64_t(offset))) {
                if (zcow2_get_cluster_type(l2_entry) == ZCOW2_CLUSTER_ZERO_ALLOC) {
                    fprintf(stderr,
                            "%s offset=%llx: Preallocated zero cluster is not properly "
                            "aligned; L2 entry corrupted.\n",
                            (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR",
                            (unsigned long long)offset);
                    if (fix & BDRV_FIX_ERRORS) {
                        zc_put_be64(&l2_table[i], ZCOW_OFLAG_ZERO);
                        ret = rewrite_l2_entry(bs, res, l2_table, l2_offset, i);
                        if (ret < 0) {
                            return ret;
                        }
                        if (ret > 0) {
                            res->corruptions_fixed++;
                            // The entry no longer references the cluster.
                            continue;
                        }
                    } else {
                        res->corruptions++;
                    }
                } else {
                    fprintf(stderr,
                            "ERROR offset=%llx: Data cluster is not properly aligned; L2 entry "
                            "corrupted.\n",
                            (unsigned long long)offset);
                    res->corruptions++;
                }
            }

            ret = inc_cluster_refcount_imrt(bs, s, res, refcount_table, refcount_table_size,
                                            offset);
            if (ret < 0) {
                return ret;
            }
            break;
        }
        case ZCOW2_CLUSTER_ZERO_PLAIN:
        case ZCOW2_CLUSTER_UNALLOCATED:
            break;
        default:
            abort();
        }
    }
    return 0;
}

// What the copied-flag walk does with the entries from j on.
struct CopiedRun {
    enum How {
        AGREE,          // count entries in a run whose flags all agree: skipped
        ONE_BY_ONE,     // count entries to check one at a time
        UNREADABLE,     // entry j's refcount block failed to load: entry j is
                        // skipped and the other count - 1 go one at a time
    } how;
    int count;
};

// A run of entries from j on whose clusters follow each other inside one
// refcount block, and whether their copied flags agree with their stored
// refcounts.
CopiedRun copied_run(const Zcow2State *s, StoredRefcounts &stored, const uint64_t *l2_table,
                     int j, int end)
{
    int n = cluster_run(s, l2_table, j, end, true);
    if (n < 2) {
        return {CopiedRun::ONE_BY_ONE, 1};
    }
    uint64_t l2_entry = zc_be64(&l2_table[j]);
    uint64_t cluster = (l2_entry & L2E_OFFSET_MASK) >> s->cluster_bits;
    uint64_t index = cluster >> s->refcount_block_bits;
    uint64_t in_block = cluster & uint64_t(s->refcount_block_size - 1);
    n = int(std::min(uint64_t(n), uint64_t(s->refcount_block_size) - in_block));
    if (n < 2) {
        return {CopiedRun::ONE_BY_ONE, 1};
    }
    const void *block;
    if (int ret = stored.load(index, &block); ret != 0) {
        return {ret < 0 ? CopiedRun::UNREADABLE : CopiedRun::ONE_BY_ONE, n};
    }
    const bool copied = l2_entry & ZCOW_OFLAG_COPIED;
    bool agree = true;
    if (!block) {
        agree = !copied;
    } else if (s->refcount_order == 4) {
        const uint16_t *p = static_cast<const uint16_t *>(block) + in_block;
        const uint16_t one = __builtin_bswap16(1);
        int ones = 0;
        for (int k = 0; k < n; k++) {
            ones += p[k] == one;
        }
        agree = ones == (copied ? n : 0);
    } else {
        for (int k = 0; k < n && agree; k++) {
            agree = (refcount_at(s, block, in_block + uint64_t(k)) == 1) == copied;
        }
    }
    return {agree ? CopiedRun::AGREE : CopiedRun::ONE_BY_ONE, n};
}

// The active tables' copied flags must say whether the refcount is 1.
// The active L2 tables whose copied flags the count found in agreement
// with the stored refcounts, so that the copied-flag walk need not read
// them again.  Only where nothing can change in between: a read-only node
// checked without repairs.
struct AgreedL2Tables {
    std::vector<uint64_t> offsets; // per L1 index, 0: walk it
    // Nothing changes either for the refcount blocks read ahead.
    PrereadRefblocks *refblocks = nullptr;

    bool has(int l1_index, uint64_t l2_offset) const
    {
        return size_t(l1_index) < offsets.size() && offsets[size_t(l1_index)] == l2_offset;
    }
};

// With agreed, the tables read are tried for it (see AgreedL2Tables).
int check_refcounts_l1(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                       int64_t *refcount_table_size, int64_t l1_table_offset, int l1_size,
                       int flags, BdrvCheckMode fix, AgreedL2Tables *agreed = nullptr)
{
    Zcow2State *s = zcow2_state(bs);
    size_t l1_size2 = size_t(l1_size) * sizeof(uint64_t);
    int ret;

    ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size, l1_table_offset,
                                   int64_t(l1_size2));
    if (ret < 0) {
        return ret;
    }
    if (l1_size2 == 0) {
        return 0;
    }
    auto *l1_table = static_cast<uint64_t *>(g_try_malloc(l1_size2));
    if (!l1_table) {
        res->check_errors++;
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, l1_table_offset, l1_table, int(l1_size2));
    if (ret < 0) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        res->check_errors++;
        g_free(l1_table);
        return ret;
    }
    const int l2_bytes = int(size_t(s->l2_size) * sizeof(uint64_t));
    std::vector<uint64_t> l2_table(size_t(s->l2_size));
    StoredRefcounts stored(bs, agreed ? agreed->refblocks : nullptr);
    if (agreed) {
        agreed->offsets.assign(size_t(l1_size), 0);
    }
    // The tables are read ahead where this pass writes none of them.
    std::vector<int64_t> l2_offsets;
    if (!(fix & BDRV_FIX_ERRORS)) {
        for (int i = 0; i < l1_size; i++) {
            if (uint64_t l2_offset = zc_be64(&l1_table[i]) & L1E_OFFSET_MASK) {
                l2_offsets.push_back(int64_t(l2_offset));
            }
        }
    }
    ReadAhead ahead(bs->file, l2_bytes, std::min(l2_offsets.size(), size_t(16)));
    for (size_t k = 0; ahead.active() && k < ahead.slots(); k++) {
        ahead.start(k, l2_offsets[k]);
    }
    size_t table_number = 0;
    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = zc_be64(&l1_table[i]) & L1E_OFFSET_MASK;
        if (!l2_offset) {
            continue;
        }
        const size_t k = table_number++;
        if (ahead.active() && k > 0 && k - 1 + ahead.slots() < l2_offsets.size()) {
            // The last table's slot is free again.
            ahead.start((k - 1) % ahead.slots(), l2_offsets[k - 1 + ahead.slots()]);
        }
        if ((l2_offset >> s->cluster_bits) >= uint64_t(*refcount_table_size)) {
            // Only the active table is repaired: it alone has a copy in memory.
            bool repair = (fix & BDRV_FIX_ERRORS) && l1_table_offset == int64_t(s->l1_table_offset);
            fprintf(stderr,
                    "%s l2_offset=%llx: Table is past the end of the image file; L1 entry "
                    "corrupted\n",
                    repair ? "Repairing" : "ERROR", (unsigned long long)l2_offset);
            if (repair) {
                s->l1_table[i] = 0;
                ret = zcow2_write_l1_entry(bs, i);
                if (ret < 0) {
                    res->check_errors++;
                    break;
                }
                res->corruptions_fixed++;
            } else {
                res->corruptions++;
            }
            continue;
        }
        ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       int64_t(l2_offset), s->cluster_size);
        if (ret < 0) {
            break;
        }
        if (offset_into_cluster(s, int64_t(l2_offset))) {
            fprintf(stderr,
                    "ERROR l2_offset=%llx: Table is not cluster aligned; L1 entry corrupted\n",
                    (unsigned long long)l2_offset);
            res->corruptions++;
        }
        uint64_t *table = l2_table.data();
        int read_ret;
        if (ahead.active()) {
            void *buf;
            g_assert(ahead.holds(k % ahead.slots(), int64_t(l2_offset)));
            read_ret = ahead.result(k % ahead.slots(), &buf);
            table = static_cast<uint64_t *>(buf);
        } else {
            read_ret = bdrv_pread(bs->file, int64_t(l2_offset), table, l2_bytes);
        }
        CopiedAgreement copied{&stored};
        ret = check_refcounts_l2(bs, res, refcount_table, refcount_table_size,
                                 int64_t(l2_offset), flags, fix, table, read_ret,
                                 agreed ? &copied : nullptr);
        if (ret < 0) {
            break;
        }
        if (agreed && copied.agree) {
            agreed->offsets[size_t(i)] = l2_offset;
        }
    }
    g_free(l1_table);
    return ret < 0 ? ret : 0;
}

// agreed: the tables the count found in agreement, or nullptr.
// Clusters from nb_clusters on lie past the end of the file, reported
// by the count already.
int check_oflag_copied(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                       const AgreedL2Tables *agreed, int64_t nb_clusters)
{
    Zcow2State *s = zcow2_state(bs);
    std::vector<uint64_t> l2_table;
    StoredRefcounts stored(bs, agreed ? agreed->refblocks : nullptr);
    int ret;

    for (int i = 0; i < s->l1_size; i++) {
        uint64_t l1_entry = s->l1_table[i];
        uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        if ((!l2_offset && !(l1_entry & ZCOW_OFLAG_COPIED)) ||
            (l2_offset >> s->cluster_bits) >= uint64_t(nb_clusters)) {
            continue;
        }
        // No table at all has no references: the copied flag must be clear.
        uint64_t refcount = 0;
        ret = l2_offset ? stored.get(int64_t(l2_offset >> s->cluster_bits), &refcount) : 0;
        if (ret < 0) {
            // Unreadable refcounts were reported by the comparison already.
            continue;
        }
        if ((refcount == 1) != ((l1_entry & ZCOW_OFLAG_COPIED) != 0)) {
            fprintf(stderr,
                    "%s OFLAG_COPIED L2 cluster: l1_index=%d l1_entry=%llx refcount=%llu\n",
                    (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", i,
                    (unsigned long long)l1_entry, (unsigned long long)refcount);
            if (fix & BDRV_FIX_ERRORS) {
                stored.release();
                s->l1_table[i] = refcount == 1 ? l1_entry | ZCOW_OFLAG_COPIED
                                               : l1_entry & ~ZCOW_OFLAG_COPIED;
                ret = zcow2_write_l1_entry(bs, i);
                if (ret < 0) {
                    res->check_errors++;
                    return ret;
                }
                res->corruptions_fixed++;
            } else {
                res->corruptions++;
            }
        }

        if (!l2_offset || (agreed && agreed->has(i, l2_offset))) {
            continue;
        }
        l2_table.resize(size_t(s->l2_size));
        uint64_t *table = l2_table.data();
        ret = bdrv_pread(bs->file, int64_t(l2_offset), table, int(s->l2_size * sizeof(uint64_t)));
        if (ret < 0) {
            fprintf(stderr, "ERROR: Could not read L2 table: %s\n", strerror(-ret));
            res->check_errors++;
            return ret;
        }
        bool l2_dirty = false;
        int one_by_one_until = 0;
        for (int j = 0; j < s->l2_size; j++) {
            if (j >= one_by_one_until) {
                CopiedRun run = copied_run(s, stored, table, j, s->l2_size);
                if (run.how == CopiedRun::AGREE) {
                    j += run.count - 1;
                    continue;
                }
                one_by_one_until = j + run.count;
                if (run.how == CopiedRun::UNREADABLE) {
                    continue;
                }
            }
            uint64_t l2_entry = zc_be64(&table[j]);
            ZCow2ClusterType type = zcow2_get_cluster_type(l2_entry);
            if (type != ZCOW2_CLUSTER_NORMAL && type != ZCOW2_CLUSTER_ZERO_ALLOC) {
                continue;
            }
            uint64_t data_offset = l2_entry & L2E_OFFSET_MASK;
            if ((data_offset >> s->cluster_bits) >= uint64_t(nb_clusters)) {
                continue;
            }
            ret = stored.get(int64_t(data_offset >> s->cluster_bits), &refcount);
            if (ret < 0) {
                continue;
            }
            if ((refcount == 1) != ((l2_entry & ZCOW_OFLAG_COPIED) != 0)) {
                fprintf(stderr, "%s OFLAG_COPIED data cluster: l2_entry=%llx refcount=%llu\n",
                        (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR",
                        (unsigned long long)l2_entry, (unsigned long long)refcount);
                if (fix & BDRV_FIX_ERRORS) {
                    zc_put_be64(&table[j], refcount == 1 ? l2_entry | ZCOW_OFLAG_COPIED
                                                         : l2_entry & ~ZCOW_OFLAG_COPIED);
                    l2_dirty = true;
                    res->corruptions_fixed++;
                } else {
                    res->corruptions++;
                }
            }
        }
        if (l2_dirty) {
            stored.release();
            ret = zcow2_pre_write_overlap_check(bs, ZCOW2_OL_ACTIVE_L2, int64_t(l2_offset),
                                                s->cluster_size);
            if (ret < 0) {
                fprintf(stderr,
                        "ERROR: Could not write L2 table; metadata overlap check failed: %s\n",
                        strerror(-ret));
                res->check_errors++;
                return ret;
            }
            ret = bdrv_pwrite(bs->file, int64_t(l2_offset), table, s->cluster_size);
            if (ret < 0) {
                fprintf(stderr, "ERROR: Could not write L2 table: %s\n", strerror(-ret));
                res->check_errors++;
                return ret;
            }
        }
    }
    return 0;
}

int check_refblocks(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix, bool *rebuild,
                    void **refcount_table, int64_t *nb_clusters)
{
    Zcow2State *s = zcow2_state(bs);
    int ret;

    for (int64_t i = 0; i < int64_t(s->refcount_table_size); i++) {
        uint64_t offset = s->refcount_table[i];
        uint64_t cluster = offset >> s->cluster_bits;

        if (offset_into_cluster(s, int64_t(offset))) {
            fprintf(stderr,
                    "ERROR refcount block %lld is not cluster aligned; refcount table entry "
                    "corrupted\n",
                    (long long)i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }

        if (cluster >= uint64_t(*nb_clusters)) {
            res->corruptions++;
            fprintf(stderr, "%s refcount block %lld is outside image\n",
                    (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", (long long)i);
            // Not grown to: it may point anywhere.  The rebuilt structure
            // drops it.
            if (fix & BDRV_FIX_ERRORS) {
                *rebuild = true;
            }
            continue;
        }

        if (offset != 0) {
            ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                           int64_t(offset), s->cluster_size);
            if (ret < 0) {
                return ret;
            }
            uint64_t counted = s->get_refcount(*refcount_table, cluster);
            if (counted != 1) {
                fprintf(stderr, "ERROR refcount block %lld refcount=%llu\n", (long long)i,
                        (unsigned long long)counted);
                res->corruptions++;
                *rebuild = true;
            }
        }
    }
    return 0;
}

int calculate_refcounts(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix, bool *rebuild,
                        void **refcount_table, int64_t *nb_clusters,
                        AgreedL2Tables *agreed = nullptr)
{
    Zcow2State *s = zcow2_state(bs);
    int ret;

    if (!*refcount_table) {
        int64_t old_size = 0;
        ret = realloc_refcount_array(s, refcount_table, &old_size, *nb_clusters);
        if (ret < 0) {
            res->check_errors++;
            return ret;
        }
    }

    // The header.
    ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters, 0, s->cluster_size);
    if (ret < 0) {
        return ret;
    }
    // The active tables.
    ret = check_refcounts_l1(bs, res, refcount_table, nb_clusters, int64_t(s->l1_table_offset),
                             s->l1_size, CHECK_FRAG_INFO, fix, agreed);
    if (ret < 0) {
        return ret;
    }
    // The snapshots' tables; a broken entry is counted and skipped.
    for (unsigned i = 0; i < s->nb_snapshots; i++) {
        const ZCowSnapshot *sn = &s->snapshots[i];
        if (offset_into_cluster(s, int64_t(sn->l1_table_offset))) {
            fprintf(stderr,
                    "ERROR snapshot %s (%s) l1_offset=%#llx: L1 table is not cluster aligned; "
                    "snapshot table entry corrupted\n",
                    sn->id_str, sn->name, (unsigned long long)sn->l1_table_offset);
            res->corruptions++;
            continue;
        }
        if (sn->l1_size > ZCOW_MAX_SNAPSHOT_L1_SIZE / sizeof(uint64_t)) {
            fprintf(stderr,
                    "ERROR snapshot %s (%s) l1_size=%#x: L1 table is too large; "
                    "snapshot table entry corrupted\n",
                    sn->id_str, sn->name, sn->l1_size);
            res->corruptions++;
            continue;
        }
        ret = check_refcounts_l1(bs, res, refcount_table, nb_clusters,
                                 int64_t(sn->l1_table_offset), int(sn->l1_size), 0, fix);
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                   int64_t(s->snapshots_offset), s->snapshots_size);
    if (ret < 0) {
        return ret;
    }
    ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                   int64_t(s->refcount_table_offset),
                                   int64_t(s->refcount_table_size) * int64_t(sizeof(uint64_t)));
    if (ret < 0) {
        return ret;
    }
    if (s->crypto_header.length) {
        ret = zcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                       int64_t(s->crypto_header.offset),
                                       int64_t(s->crypto_header.length));
        if (ret < 0) {
            return ret;
        }
    }
    ret = zcow2_count_bitmap_refs(bs, res, refcount_table, nb_clusters);
    if (ret < 0) {
        return ret;
    }
    return check_refblocks(bs, res, fix, rebuild, refcount_table, nb_clusters);
}

void compare_refcounts(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix, bool *rebuild,
                       int64_t *highest_cluster, void *refcount_table, int64_t nb_clusters,
                       PrereadRefblocks *preread = nullptr)
{
    Zcow2State *s = zcow2_state(bs);
    StoredRefcounts stored(bs, preread);
    for (int64_t i = 0; i < nb_clusters; i++) {
        int status;
        i = skip_agreeing(s, stored, refcount_table, i, nb_clusters, highest_cluster, &status);
        if (i == nb_clusters) {
            break;
        }
        uint64_t refcount1, refcount2;
        int ret = status < 0 ? status : stored.get(i, &refcount1);
        if (ret < 0) {
            fprintf(stderr, "Can't get refcount for cluster %lld: %s\n", (long long)i,
                    strerror(-ret));
            res->check_errors++;
            continue;
        }
        refcount2 = s->get_refcount(refcount_table, uint64_t(i));
        if (refcount1 > 0 || refcount2 > 0) {
            *highest_cluster = i;
        }
        if (refcount1 == refcount2) {
            continue;
        }
        int *num_fixed = nullptr;
        if (refcount1 == 0) {
            // The stored structure misses a used cluster.
            *rebuild = true;
        } else if (refcount1 > refcount2 && (fix & BDRV_FIX_LEAKS)) {
            num_fixed = &res->leaks_fixed;
        } else if (refcount1 < refcount2 && (fix & BDRV_FIX_ERRORS)) {
            num_fixed = &res->corruptions_fixed;
        }
        fprintf(stderr, "%s cluster %lld refcount=%llu reference=%llu\n",
                num_fixed               ? "Repairing"
                : refcount1 < refcount2 ? "ERROR"
                                        : "Leaked",
                (long long)i, (unsigned long long)refcount1, (unsigned long long)refcount2);
        if (num_fixed) {
            stored.release();
            ret = zcow2_update_cluster_refcount(bs, i, refcount_diff(refcount1, refcount2),
                                                refcount1 > refcount2, ZCOW2_DISCARD_ALWAYS);
            if (ret >= 0) {
                (*num_fixed)++;
                continue;
            }
        }
        if (refcount1 < refcount2) {
            res->corruptions++;
        } else {
            res->leaks++;
        }
    }
}

// Finds cluster_count free clusters in the counted refcounts from
// *first_free on, growing the array past its end when needed, and marks
// them used.
int64_t alloc_clusters_imrt(BlockNode *bs, int cluster_count, void **refcount_table,
                            int64_t *imrt_nb_clusters, int64_t *first_free_cluster)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t cluster = *first_free_cluster, i;
    bool first_gap = true;
    int contiguous_free_clusters;
    int ret;

    for (contiguous_free_clusters = 0;
         cluster < *imrt_nb_clusters && contiguous_free_clusters < cluster_count; cluster++) {
        if (!s->get_refcount(*refcount_table, uint64_t(cluster))) {
            contiguous_free_clusters++;
            if (first_gap) {
                *first_free_cluster = cluster;
                first_gap = false;
            }
        } else if (contiguous_free_clusters) {
            contiguous_free_clusters = 0;
        }
    }
    if (contiguous_free_clusters < cluster_count) {
        // The run goes on past the old end, whose new clusters are free.
        ret = realloc_refcount_array(s, refcount_table, imrt_nb_clusters,
                                     cluster + cluster_count - contiguous_free_clusters);
        if (ret < 0) {
            return ret;
        }
    }
    cluster -= contiguous_free_clusters;
    for (i = 0; i < cluster_count; i++) {
        s->set_refcount(*refcount_table, uint64_t(cluster + i), 1);
    }
    return cluster << s->cluster_bits;
}

int rebuild_refcount_structure(BlockNode *bs, BdrvCheckResult *res, void **refcount_table,
                               int64_t *nb_clusters)
{
    Zcow2State *s = zcow2_state(bs);
    int64_t first_free_cluster = 0, reftable_offset = -1, cluster = 0;
    int64_t refblock_offset, refblock_start, refblock_index;
    uint32_t reftable_size = 0;
    uint64_t *on_disk_reftable = nullptr;
    int ret;

    zcow2_cache_empty(bs, s->refcount_block_cache);

write_refblocks:
    for (; cluster < *nb_clusters; cluster++) {
        if (!s->get_refcount(*refcount_table, uint64_t(cluster))) {
            continue;
        }
        refblock_index = cluster >> s->refcount_block_bits;
        refblock_start = refblock_index << s->refcount_block_bits;
        // A new block never goes inside a block already written.
        if (first_free_cluster < refblock_start) {
            first_free_cluster = refblock_start;
        }
        refblock_offset =
            alloc_clusters_imrt(bs, 1, refcount_table, nb_clusters, &first_free_cluster);
        if (refblock_offset < 0) {
            fprintf(stderr, "ERROR allocating refblock: %s\n", strerror(-int(refblock_offset)));
            res->check_errors++;
            ret = int(refblock_offset);
            goto fail;
        }

        if (uint64_t(reftable_size) <= uint64_t(refblock_index)) {
            uint32_t old_reftable_size = reftable_size;
            reftable_size = uint32_t(
                ROUND_UP(uint64_t(refblock_index + 1) * sizeof(uint64_t), uint64_t(s->cluster_size)) /
                sizeof(uint64_t));
            auto *new_table = static_cast<uint64_t *>(
                g_try_realloc(on_disk_reftable, reftable_size * sizeof(uint64_t)));
            if (!new_table) {
                res->check_errors++;
                ret = -ENOMEM;
                goto fail;
            }
            memset(new_table + old_reftable_size, 0,
                   (reftable_size - old_reftable_size) * sizeof(uint64_t));
            on_disk_reftable = new_table;
            // A place chosen before is too small; it stays used and leaks.
            reftable_offset = -1;
        }
        on_disk_reftable[refblock_index] = uint64_t(refblock_offset);

        // The last block: place the table now that its size is known.
        if (refblock_index == (*nb_clusters - 1) >> s->refcount_block_bits &&
            reftable_offset < 0) {
            uint64_t reftable_clusters =
                size_to_clusters(s, uint64_t(reftable_size) * sizeof(uint64_t));
            reftable_offset = alloc_clusters_imrt(bs, int(reftable_clusters), refcount_table,
                                                  nb_clusters, &first_free_cluster);
            if (reftable_offset < 0) {
                fprintf(stderr, "ERROR allocating reftable: %s\n",
                        strerror(-int(reftable_offset)));
                res->check_errors++;
                ret = int(reftable_offset);
                goto fail;
            }
        }

        ret = zcow2_pre_write_overlap_check(bs, 0, refblock_offset, s->cluster_size);
        if (ret < 0) {
            fprintf(stderr, "ERROR writing refblock: %s\n", strerror(-ret));
            goto fail;
        }
        // The array is in on-disk format already.
        {
            void *refblock_data = static_cast<uint8_t *>(*refcount_table) +
                                  refcount_array_byte_size(s, uint64_t(refblock_start));
            ret = bdrv_pwrite(bs->file, refblock_offset, refblock_data, s->cluster_size);
        }
        if (ret < 0) {
            fprintf(stderr, "ERROR writing refblock: %s\n", strerror(-ret));
            goto fail;
        }
        // Go on with the first cluster after this block's range.
        cluster = refblock_start + s->refcount_block_size - 1;
    }

    if (reftable_offset < 0) {
        uint64_t post_refblock_start =
            ROUND_UP(uint64_t(*nb_clusters), uint64_t(s->refcount_block_size));
        uint64_t reftable_clusters =
            size_to_clusters(s, uint64_t(reftable_size) * sizeof(uint64_t));
        // Not inside a block already written.
        if (uint64_t(first_free_cluster) < post_refblock_start) {
            first_free_cluster = int64_t(post_refblock_start);
        }
        reftable_offset = alloc_clusters_imrt(bs, int(reftable_clusters), refcount_table,
                                              nb_clusters, &first_free_cluster);
        if (reftable_offset < 0) {
            fprintf(stderr, "ERROR allocating reftable: %s\n", strerror(-int(reftable_offset)));
            res->check_errors++;
            ret = int(reftable_offset);
            goto fail;
        }
        // The table's own clusters may need blocks of their own.
        goto write_refblocks;
    }

    for (refblock_index = 0; refblock_index < int64_t(reftable_size); refblock_index++) {
        zc_put_be64(&on_disk_reftable[refblock_index], on_disk_reftable[refblock_index]);
    }
    ret = zcow2_pre_write_overlap_check(bs, 0, reftable_offset,
                                        int64_t(reftable_size) * int64_t(sizeof(uint64_t)));
    if (ret < 0) {
        fprintf(stderr, "ERROR writing reftable: %s\n", strerror(-ret));
        goto fail;
    }
    g_assert(reftable_size < INT_MAX / sizeof(uint64_t));
    ret = bdrv_pwrite(bs->file, reftable_offset, on_disk_reftable,
                      int(reftable_size * sizeof(uint64_t)));
    if (ret < 0) {
        fprintf(stderr, "ERROR writing reftable: %s\n", strerror(-ret));
        goto fail;
    }

    {
        uint8_t reftable_offset_and_clusters[12];
        zc_put_be64(reftable_offset_and_clusters, uint64_t(reftable_offset));
        zc_put_be32(reftable_offset_and_clusters + 8,
                    uint32_t(size_to_clusters(s, uint64_t(reftable_size) * sizeof(uint64_t))));
        ret = bdrv_pwrite_sync(bs->file, 48, reftable_offset_and_clusters,
                               int(sizeof(reftable_offset_and_clusters)));
        if (ret < 0) {
            fprintf(stderr, "ERROR setting reftable: %s\n", strerror(-ret));
            goto fail;
        }
    }

    for (refblock_index = 0; refblock_index < int64_t(reftable_size); refblock_index++) {
        on_disk_reftable[refblock_index] = zc_be64(&on_disk_reftable[refblock_index]);
    }
    g_free(s->refcount_table);
    s->refcount_table = on_disk_reftable;
    s->refcount_table_offset = uint64_t(reftable_offset);
    s->refcount_table_size = reftable_size;
    s->max_refcount_table_index = 0;
    for (uint32_t i = 0; i < reftable_size; i++) {
        if (on_disk_reftable[i] & REFT_OFFSET_MASK) {
            s->max_refcount_table_index = i;
        }
    }
    return 0;

fail:
    g_free(on_disk_reftable);
    return ret;
}

} // namespace

int zcow2_check_refcounts(BlockNode *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    Zcow2State *s = zcow2_state(bs);
    BdrvCheckResult pre_compare_res;
    int64_t size, highest_cluster = 0, nb_clusters;
    void *refcount_table = nullptr;
    // Declared before what refers to it: it outlives its reads.
    std::optional<PrereadRefblocks> preread;
    AgreedL2Tables agreed_l2;
    bool rebuild = false;
    int ret;

    size = bdrv_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return int(size);
    }
    nb_clusters = int64_t(size_to_clusters(s, uint64_t(size)));
    if (nb_clusters > INT_MAX) {
        res->check_errors++;
        return -EFBIG;
    }
    res->total_clusters = size_to_clusters(s, uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE);

    if (!fix && bdrv_is_read_only(bs)) {
        preread.emplace(bs);
        agreed_l2.refblocks = &*preread;
    }
    ret = calculate_refcounts(bs, res, fix, &rebuild, &refcount_table, &nb_clusters,
                              preread ? &agreed_l2 : nullptr);
    if (ret < 0) {
        goto fail;
    }

    // Reported first; repairs follow once it is known whether a rebuild
    // is needed.
    pre_compare_res = *res;
    compare_refcounts(bs, res, BdrvCheckMode(0), &rebuild, &highest_cluster, refcount_table,
                      nb_clusters, agreed_l2.refblocks);

    if (rebuild && (fix & BDRV_FIX_ERRORS)) {
        BdrvCheckResult old_res = *res;
        int fresh_leaks = 0;

        fprintf(stderr, "Rebuilding refcount structure\n");
        ret = rebuild_refcount_structure(bs, res, &refcount_table, &nb_clusters);
        if (ret < 0) {
            goto fail;
        }
        res->corruptions = 0;
        res->leaks = 0;
        rebuild = false;
        memset(refcount_table, 0, refcount_array_byte_size(s, uint64_t(nb_clusters)));
        ret = calculate_refcounts(bs, res, BdrvCheckMode(0), &rebuild, &refcount_table,
                                  &nb_clusters);
        if (ret < 0) {
            goto fail;
        }
        if (fix & BDRV_FIX_LEAKS) {
            // The old structure's clusters are leaked now and get freed.
            BdrvCheckResult saved_res = *res;
            *res = BdrvCheckResult{};
            compare_refcounts(bs, res, BDRV_FIX_LEAKS, &rebuild, &highest_cluster,
                              refcount_table, nb_clusters);
            if (rebuild) {
                fprintf(stderr, "ERROR rebuilt refcount structure is still broken\n");
            }
            fresh_leaks = res->leaks;
            *res = saved_res;
        }
        if (res->corruptions < old_res.corruptions) {
            res->corruptions_fixed += old_res.corruptions - res->corruptions;
        }
        if (res->leaks < old_res.leaks) {
            res->leaks_fixed += old_res.leaks - res->leaks;
        }
        res->leaks += fresh_leaks;
    } else if (fix) {
        if (rebuild) {
            fprintf(stderr, "ERROR need to rebuild refcount structures\n");
            res->check_errors++;
            ret = -EIO;
            goto fail;
        }
        if (res->leaks || res->corruptions) {
            *res = pre_compare_res;
            compare_refcounts(bs, res, fix, &rebuild, &highest_cluster, refcount_table,
                              nb_clusters);
        }
    }

    ret = check_oflag_copied(bs, res, fix, &agreed_l2, nb_clusters);
    if (ret < 0) {
        goto fail;
    }
    res->image_end_offset = (highest_cluster + 1) * s->cluster_size;
    ret = 0;

fail:
    g_free(refcount_table);
    return ret;
}
