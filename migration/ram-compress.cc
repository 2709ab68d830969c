// The RAM handler's worker threads: "compress" threads that zlib pages on
// the sending side and "decompress" threads that inflate them on the
// loading side.
//
// A worker's done flag is the hand-off token: false while it owns a job or
// output not yet taken, true when the main side may use it.  The shared
// done lock is taken before a worker's own lock; a worker takes the done
// lock only after releasing its own.  Compressed pages reach the stream in
// hand-off order, each record with its own address; every page of another
// block forces a flush first, so the workers' records all carry the
// continue flag.
#include "util/osdep.h"

#include <cassert>

#include <zlib.h>

#include "exec/ramblock.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/zyva-file.h"
#include "ram-internal.h"
#include "util/error-report.h"

namespace {

// The zlib bound for one page, and room for it.
constexpr size_t COMPRESS_BUF_SIZE = RAM_PAGE_SIZE + RAM_PAGE_SIZE / 64 + 64;

struct CompressWorker {
    bool done;
    bool quit;
    // Memory-only: collects one record until the next hand-off or flush.
    ZYVAFile *file;
    ZyvaMutex mutex;
    ZyvaCond cond;
    RAMBlock *block;
    uint64_t offset;
    // Kept from page to page: setting zlib up for each page costs more
    // than compressing it, and in several threads at once the allocator's
    // returns of that memory to the host serialise them.  Owned by the
    // worker's thread; valid while level is not NO_STREAM.
    z_stream stream;
    int level;
    uint8_t out[COMPRESS_BUF_SIZE];
};

constexpr int NO_STREAM = -2;

struct DecompressWorker {
    bool done;
    bool quit;
    ZyvaMutex mutex;
    ZyvaCond cond;
    void *des;
    uint8_t *compbuf;
    uint32_t len;
};

constexpr ZYVAFileOps empty_ops = {};

CompressWorker *comp_param;
ZyvaThread *compress_threads;
int compress_count;
ZYVAFile *comp_dst_file;
ZyvaMutex comp_done_lock;
ZyvaCond comp_done_cond;

DecompressWorker *decomp_param;
ZyvaThread *decompress_threads;
int decompress_count;
ZyvaMutex decomp_done_lock;
ZyvaCond decomp_done_cond;
// A page failed to inflate since the last wait; under decomp_done_lock.
bool decomp_failed;

// The page's zlib stream into out: its length, or -EIO after reporting.
ssize_t compress_page(const uint8_t *page, uint8_t *out)
{
    uLongf len = COMPRESS_BUF_SIZE;
    if (compress2(out, &len, page, RAM_PAGE_SIZE, migrate_compress_level()) != Z_OK) {
        error_report("compressed data failed!");
        return -EIO;
    }
    return ssize_t(len);
}

// As compress_page, through the worker's stream, which gives the same
// bytes as compress2; compress2 itself when no stream can be had.
ssize_t compress_page_kept(CompressWorker *w, const uint8_t *page)
{
    const int level = migrate_compress_level();
    if (w->level != level) {
        if (w->level != NO_STREAM) {
            deflateEnd(&w->stream);
        }
        w->stream = z_stream{};
        w->level = deflateInit(&w->stream, level) == Z_OK ? level : NO_STREAM;
    }
    if (w->level == NO_STREAM) {
        return compress_page(page, w->out);
    }
    z_stream *zs = &w->stream;
    zs->next_in = const_cast<Bytef *>(page);
    zs->avail_in = RAM_PAGE_SIZE;
    zs->next_out = w->out;
    zs->avail_out = COMPRESS_BUF_SIZE;
    const int ret = deflate(zs, Z_FINISH);
    const ssize_t len = ssize_t(zs->total_out);
    if (deflateReset(zs) != Z_OK) {
        deflateEnd(zs);
        w->level = NO_STREAM;
    }
    if (ret != Z_STREAM_END) {
        error_report("compressed data failed!");
        return -EIO;
    }
    return len;
}

void compress_one(CompressWorker *w, RAMBlock *block, uint64_t offset)
{
    ssize_t len = compress_page_kept(w, block->host + offset);
    if (len < 0) {
        // Nothing is written: a header without its data would make the
        // rest of the stream unreadable.
        zyva_file_set_error(comp_dst_file, int(len));
        return;
    }
    zyva_file_put_be64(w->file, offset | RAM_SAVE_FLAG_CONTINUE | RAM_SAVE_FLAG_COMPRESS_PAGE);
    zyva_file_put_be32(w->file, unsigned(len));
    zyva_file_put_buffer(w->file, w->out, size_t(len));
    ram_release_pages(block->idstr, offset, 1);
}

void *compress_thread(void *opaque)
{
    auto *w = static_cast<CompressWorker *>(opaque);
    zyva_mutex_lock(&w->mutex);
    while (!w->quit) {
        if (!w->block) {
            zyva_cond_wait(&w->cond, &w->mutex);
            continue;
        }
        RAMBlock *block = w->block;
        uint64_t offset = w->offset;
        w->block = nullptr;
        zyva_mutex_unlock(&w->mutex);

        compress_one(w, block, offset);

        zyva_mutex_lock(&comp_done_lock);
        w->done = true;
        zyva_cond_signal(&comp_done_cond);
        zyva_mutex_unlock(&comp_done_lock);
        zyva_mutex_lock(&w->mutex);
    }
    zyva_mutex_unlock(&w->mutex);
    return nullptr;
}

int compress_with_worker(RAMState *rs, RAMBlock *block, uint64_t offset)
{
    zyva_mutex_lock(&comp_done_lock);
    for (;;) {
        for (int i = 0; i < compress_count; i++) {
            CompressWorker *w = &comp_param[i];
            if (!w->done) {
                continue;
            }
            w->done = false;
            ram_counters.transferred += zyva_file_put_file(rs->f, w->file);
            zyva_mutex_lock(&w->mutex);
            w->block = block;
            w->offset = offset;
            zyva_cond_signal(&w->cond);
            zyva_mutex_unlock(&w->mutex);
            ram_counters.normal++;
            zyva_mutex_unlock(&comp_done_lock);
            return 1;
        }
        zyva_cond_wait(&comp_done_cond, &comp_done_lock);
    }
}

void *decompress_thread(void *opaque)
{
    auto *w = static_cast<DecompressWorker *>(opaque);
    zyva_mutex_lock(&w->mutex);
    while (!w->quit) {
        if (!w->des) {
            zyva_cond_wait(&w->cond, &w->mutex);
            continue;
        }
        auto *des = static_cast<uint8_t *>(w->des);
        uint32_t len = w->len;
        w->des = nullptr;
        zyva_mutex_unlock(&w->mutex);

        uLongf pagesize = RAM_PAGE_SIZE;
        int ret = uncompress(des, &pagesize, w->compbuf, len);

        zyva_mutex_lock(&decomp_done_lock);
        if (ret != Z_OK || pagesize != RAM_PAGE_SIZE) {
            decomp_failed = true;
        }
        w->done = true;
        zyva_cond_signal(&decomp_done_cond);
        zyva_mutex_unlock(&decomp_done_lock);
        zyva_mutex_lock(&w->mutex);
    }
    zyva_mutex_unlock(&w->mutex);
    return nullptr;
}

} // namespace

ssize_t compress_page_record(RAMState *rs, ZYVAFile *f, RAMBlock *block, uint64_t offset,
                             const uint8_t *page)
{
    uint8_t out[COMPRESS_BUF_SIZE];
    ssize_t len = compress_page(page, out);
    if (len < 0) {
        zyva_file_set_error(f, int(len));
        return len;
    }
    size_t header = save_page_header(rs, f, block, offset | RAM_SAVE_FLAG_COMPRESS_PAGE);
    zyva_file_put_be32(f, unsigned(len));
    zyva_file_put_buffer(f, out, size_t(len));
    return ssize_t(header) + 4 + len;
}

void compress_workers_start(ZYVAFile *f)
{
    if (!migrate_use_compression()) {
        return;
    }
    assert(compressBound(RAM_PAGE_SIZE) <= COMPRESS_BUF_SIZE);
    compress_count = migrate_compress_threads();
    comp_dst_file = f;
    compress_threads = g_new0(ZyvaThread, compress_count);
    comp_param = new CompressWorker[compress_count]{};
    zyva_mutex_init(&comp_done_lock);
    zyva_cond_init(&comp_done_cond);
    for (int i = 0; i < compress_count; i++) {
        CompressWorker *w = &comp_param[i];
        w->file = zyva_file_open_ops(nullptr, &empty_ops);
        w->done = true;
        w->quit = false;
        w->level = NO_STREAM;
        zyva_mutex_init(&w->mutex);
        zyva_cond_init(&w->cond);
        zyva_thread_create(&compress_threads[i], "compress", compress_thread, w,
                           ZYVA_THREAD_JOINABLE);
    }
}

void compress_workers_stop()
{
    if (!comp_param) {
        return;
    }
    for (int i = 0; i < compress_count; i++) {
        CompressWorker *w = &comp_param[i];
        zyva_mutex_lock(&w->mutex);
        w->quit = true;
        zyva_cond_signal(&w->cond);
        zyva_mutex_unlock(&w->mutex);
        zyva_thread_join(&compress_threads[i]);
        if (w->level != NO_STREAM) {
            deflateEnd(&w->stream);
        }
        zyva_file_close(w->file);
        zyva_mutex_destroy(&w->mutex);
        zyva_cond_destroy(&w->cond);
    }
    zyva_mutex_destroy(&comp_done_lock);
    zyva_cond_destroy(&comp_done_cond);
    g_free(compress_threads);
    delete[] comp_param;
    compress_threads = nullptr;
    comp_param = nullptr;
    comp_dst_file = nullptr;
    compress_count = 0;
}

void compress_flush(RAMState *rs)
{
    if (!comp_param) {
        return;
    }
    zyva_mutex_lock(&comp_done_lock);
    for (int i = 0; i < compress_count; i++) {
        while (!comp_param[i].done) {
            zyva_cond_wait(&comp_done_cond, &comp_done_lock);
        }
    }
    zyva_mutex_unlock(&comp_done_lock);
    for (int i = 0; i < compress_count; i++) {
        CompressWorker *w = &comp_param[i];
        zyva_mutex_lock(&w->mutex);
        if (!w->quit) {
            ram_counters.transferred += zyva_file_put_file(rs->f, w->file);
        }
        zyva_mutex_unlock(&w->mutex);
    }
}

int compress_send_page(RAMState *rs, RAMBlock *block, uint64_t page, bool last_stage)
{
    uint64_t offset = page << RAM_PAGE_BITS;
    uint8_t *p = block->host + offset;
    uint64_t bytes_xmit = 0;
    int ret = ram_control_save_page(rs->f, block->offset, offset, RAM_PAGE_SIZE, &bytes_xmit);
    if (ret != RAM_SAVE_CONTROL_NOT_SUPP) {
        ram_counters.transferred += int64_t(bytes_xmit);
        if (ret != RAM_SAVE_CONTROL_DELAYED) {
            if (bytes_xmit > 0) {
                ram_counters.normal++;
            } else {
                ram_counters.duplicate++;
            }
        }
        return bytes_xmit ? 1 : 0;
    }

    if (block != rs->last_sent_block) {
        // The first page of a block names it, so the workers' output of
        // the previous block goes first.
        compress_flush(rs);
        int pages = save_zero_page(rs, block, offset);
        if (pages == -1) {
            ssize_t len = compress_page_record(rs, rs->f, block, offset, p);
            if (len < 0) {
                return -1;
            }
            ram_counters.transferred += len;
            ram_counters.normal++;
            pages = 1;
        }
        ram_release_pages(block->idstr, offset, pages);
        return pages;
    }
    int pages = save_zero_page(rs, block, offset);
    if (pages == -1) {
        return compress_with_worker(rs, block, offset);
    }
    ram_release_pages(block->idstr, offset, pages);
    return pages;
}

void decompress_workers_start()
{
    if (!migrate_use_compression()) {
        return;
    }
    decompress_count = migrate_decompress_threads();
    decompress_threads = g_new0(ZyvaThread, decompress_count);
    decomp_param = new DecompressWorker[decompress_count]{};
    zyva_mutex_init(&decomp_done_lock);
    zyva_cond_init(&decomp_done_cond);
    decomp_failed = false;
    for (int i = 0; i < decompress_count; i++) {
        DecompressWorker *w = &decomp_param[i];
        zyva_mutex_init(&w->mutex);
        zyva_cond_init(&w->cond);
        w->compbuf = static_cast<uint8_t *>(g_malloc0(compressBound(RAM_PAGE_SIZE)));
        w->done = true;
        w->quit = false;
        zyva_thread_create(&decompress_threads[i], "decompress", decompress_thread, w,
                           ZYVA_THREAD_JOINABLE);
    }
}

void decompress_workers_stop()
{
    if (!decomp_param) {
        return;
    }
    for (int i = 0; i < decompress_count; i++) {
        DecompressWorker *w = &decomp_param[i];
        zyva_mutex_lock(&w->mutex);
        w->quit = true;
        zyva_cond_signal(&w->cond);
        zyva_mutex_unlock(&w->mutex);
    }
    for (int i = 0; i < decompress_count; i++) {
        DecompressWorker *w = &decomp_param[i];
        zyva_thread_join(&decompress_threads[i]);
        zyva_mutex_destroy(&w->mutex);
        zyva_cond_destroy(&w->cond);
        g_free(w->compbuf);
    }
    zyva_mutex_destroy(&decomp_done_lock);
    zyva_cond_destroy(&decomp_done_cond);
    g_free(decompress_threads);
    delete[] decomp_param;
    decompress_threads = nullptr;
    decomp_param = nullptr;
    decompress_count = 0;
}

bool decompress_workers_running()
{
    return decomp_param != nullptr;
}

void decompress_page_async(ZYVAFile *f, void *host, int len)
{
    zyva_mutex_lock(&decomp_done_lock);
    for (;;) {
        for (int i = 0; i < decompress_count; i++) {
            DecompressWorker *w = &decomp_param[i];
            if (!w->done) {
                continue;
            }
            w->done = false;
            zyva_mutex_lock(&w->mutex);
            zyva_file_get_buffer(f, w->compbuf, size_t(len));
            w->des = host;
            w->len = uint32_t(len);
            zyva_cond_signal(&w->cond);
            zyva_mutex_unlock(&w->mutex);
            zyva_mutex_unlock(&decomp_done_lock);
            return;
        }
        zyva_cond_wait(&decomp_done_cond, &decomp_done_lock);
    }
}

int decompress_wait()
{
    if (!decomp_param) {
        return 0;
    }
    zyva_mutex_lock(&decomp_done_lock);
    for (int i = 0; i < decompress_count; i++) {
        while (!decomp_param[i].done) {
            zyva_cond_wait(&decomp_done_cond, &decomp_done_lock);
        }
    }
    bool failed = decomp_failed;
    decomp_failed = false;
    zyva_mutex_unlock(&decomp_done_lock);
    if (failed) {
        error_report("Failed to decompress page data");
        return -EINVAL;
    }
    return 0;
}
