// The buffered saved-state stream: creation, the error latch, copying and
// by-reference writes through the write vector, flushing, and reads through
// the refillable buffer.
#include "util/osdep.h"

#include "migration/zyva-file.h"
#include "zyva-file-internal.h"

#include "util/error-report.h"
#include "util/oslib.h"
#include "util/tsan-access.h"

#include <algorithm>
#include <atomic>
#include <sys/mman.h>

#include "trace/trace-migration.h"

namespace {

bool may_free_bit(const ZYVAFile *f, unsigned int entry)
{
    return (f->may_free >> entry) & 1;
}

// Gives the may-free entries just sent back to the host, joining adjacent
// ones into one run.
void release_sent_pages(ZYVAFile *f)
{
    uint8_t *run = nullptr;
    size_t run_len = 0;
    auto advise = [&] {
        if (run_len && zyva_madvise(run, run_len, MADV_DONTNEED) < 0) {
            error_report("migrate: madvise DONTNEED failed %p %zd: %s", run, run_len,
                         strerror(errno));
        }
    };
    for (unsigned int i = 0; i < f->iovcnt; i++) {
        if (!may_free_bit(f, i)) {
            continue;
        }
        auto *base = static_cast<uint8_t *>(f->iov[i].iov_base);
        if (run && run + run_len == base) {
            run_len += f->iov[i].iov_len;
            continue;
        }
        advise();
        run = base;
        run_len = f->iov[i].iov_len;
    }
    advise();
    f->may_free = 0;
}

// Enters the size bytes just copied at buf_index and advances past them.
void add_buf_to_iovec(ZYVAFile *f, size_t size)
{
    if (zyva_file_add_to_iovec(f, f->buf + f->buf_index, size, false)) {
        return;
    }
    f->buf_index += size;
    if (f->buf_index == IO_BUF_SIZE) {
        zyva_file_flush(f);
    }
}

// True when no more bytes fit: a stream that cannot flush has filled its
// buffer.  The write is refused with -ENOSPC rather than overrun it.
bool buffer_full(ZYVAFile *f)
{
    if (f->buf_index < IO_BUF_SIZE) {
        return false;
    }
    zyva_file_set_error(f, -ENOSPC);
    return true;
}

// Moves the unread bytes to the front and reads more behind them: the
// channel's result.
ssize_t fill_buffer(ZYVAFile *f)
{
    g_assert(!zyva_file_is_writable(f));
    int pending = f->buf_size - f->buf_index;
    if (pending > 0) {
        memmove(f->buf, f->buf + f->buf_index, pending);
    }
    f->buf_index = 0;
    f->buf_size = pending;

    ssize_t len = 0;
    if (f->ops->get_buffer) {
        len = f->ops->get_buffer(f->opaque, f->buf + pending, f->pos, IO_BUF_SIZE - pending);
    }
    if (len > 0) {
        f->buf_size += len;
        f->pos += len;
    } else if (len == 0) {
        zyva_file_set_error(f, -EIO);
    } else if (len != -EAGAIN) {
        zyva_file_set_error(f, int(len));
    }
    return len;
}

// The write vector holds the stream's own buffer and, by reference, guest
// pages that the running guest may store to meanwhile.  The channel's write
// of them runs in a leaf that the thread sanitizer's suppressions name; the
// stream's own bytes are declared to it here, outside that leaf, so that a
// race on them is still reported.
void declare_own_bytes_read(const ZYVAFile *f)
{
    for (unsigned int i = 0; i < f->iovcnt; i++) {
        const auto *base = static_cast<const uint8_t *>(f->iov[i].iov_base);
        if (base >= f->buf && base < f->buf + IO_BUF_SIZE) {
            zyva_tsan_read_range(base, f->iov[i].iov_len);
        }
    }
}

} // namespace

bool zyva_file_add_to_iovec(ZYVAFile *f, const uint8_t *buf, size_t size, bool may_free)
{
    if (f->iovcnt > 0) {
        struct iovec &last = f->iov[f->iovcnt - 1];
        if (static_cast<uint8_t *>(last.iov_base) + last.iov_len == buf &&
            may_free_bit(f, f->iovcnt - 1) == may_free) {
            last.iov_len += size;
            return false;
        }
    }
    if (f->iovcnt >= MAX_IOV_SIZE) {
        // Only a stream that cannot flush (no writev_buffer) gets here.
        zyva_file_set_error(f, -ENOSPC);
        return false;
    }
    if (may_free) {
        f->may_free |= uint64_t(1) << f->iovcnt;
    } else {
        f->may_free &= ~(uint64_t(1) << f->iovcnt);
    }
    f->iov[f->iovcnt].iov_base = const_cast<uint8_t *>(buf);
    f->iov[f->iovcnt].iov_len = size;
    f->iovcnt++;
    if (f->iovcnt >= MAX_IOV_SIZE) {
        zyva_file_flush(f);
        return f->iovcnt == 0;
    }
    return false;
}

// ---- Creation and teardown ----

ZYVAFile *zyva_file_open_ops(void *opaque, const ZYVAFileOps *ops)
{
    ZYVAFile *f = g_new0(ZYVAFile, 1);
    f->opaque = opaque;
    f->ops = ops;
    return f;
}

bool zyva_file_is_writable(ZYVAFile *f)
{
    return f->ops->writev_buffer != nullptr;
}

int zyva_file_close(ZYVAFile *f)
{
    zyva_file_flush(f);
    int ret = zyva_file_get_error(f);
    if (f->ops->close) {
        int close_ret = f->ops->close(f->opaque);
        if (ret >= 0) {
            ret = close_ret;
        }
    }
    trace_zyva_file_fclose();
    g_free(f);
    return ret;
}

void zyva_file_set_hooks(ZYVAFile *f, const ZYVAFileHooks *hooks)
{
    f->hooks = hooks;
}

int zyva_file_shutdown(ZYVAFile *f)
{
    if (!f->ops->shut_down) {
        return -ENOSYS;
    }
    return f->ops->shut_down(f->opaque, true, true);
}

ZYVAFile *zyva_file_get_return_path(ZYVAFile *f)
{
    if (!f->ops->get_return_path) {
        return nullptr;
    }
    return f->ops->get_return_path(f->opaque);
}

void zyva_file_set_blocking(ZYVAFile *f, bool enabled)
{
    if (f->ops->set_blocking) {
        f->ops->set_blocking(f->opaque, enabled);
    }
}

// ---- Errors ----

int zyva_file_get_error(ZYVAFile *f)
{
    return f->last_error;
}

void zyva_file_set_error(ZYVAFile *f, int ret)
{
    if (f->last_error == 0) {
        f->last_error = ret;
    }
}

// ---- Writing ----

void zyva_file_flush(ZYVAFile *f)
{
    if (!zyva_file_is_writable(f)) {
        return;
    }
    ssize_t expect = 0;
    ssize_t ret = 0;
    if (f->iovcnt > 0) {
        for (unsigned int i = 0; i < f->iovcnt; i++) {
            expect += f->iov[i].iov_len;
        }
        // Again after the write: locking inside the channel may leave the
        // leaf's read as the one a later race is matched with.
        declare_own_bytes_read(f);
        ret = f->ops->writev_buffer(f->opaque, f->iov, int(f->iovcnt), f->pos);
        declare_own_bytes_read(f);
        release_sent_pages(f);
    }
    if (ret >= 0) {
        f->pos += ret;
    }
    if (ret != expect) {
        zyva_file_set_error(f, ret < 0 ? int(ret) : -EIO);
    }
    f->buf_index = 0;
    f->iovcnt = 0;
}

void zyva_file_put_byte(ZYVAFile *f, int v)
{
    if (f->last_error || buffer_full(f)) {
        return;
    }
    f->buf[f->buf_index] = uint8_t(v);
    f->bytes_xfer++;
    add_buf_to_iovec(f, 1);
}

void zyva_file_put_buffer(ZYVAFile *f, const uint8_t *buf, size_t size)
{
    while (size > 0 && !f->last_error && !buffer_full(f)) {
        size_t l = std::min<size_t>(IO_BUF_SIZE - f->buf_index, size);
        memcpy(f->buf + f->buf_index, buf, l);
        f->bytes_xfer += l;
        add_buf_to_iovec(f, l);
        buf += l;
        size -= l;
    }
}

void zyva_file_put_buffer_async(ZYVAFile *f, const uint8_t *buf, size_t size, bool may_free)
{
    if (f->last_error) {
        return;
    }
    f->bytes_xfer += size;
    zyva_file_add_to_iovec(f, buf, size, may_free);
}

void zyva_file_put_be16(ZYVAFile *f, unsigned int v)
{
    zyva_file_put_byte(f, v >> 8);
    zyva_file_put_byte(f, v);
}

void zyva_file_put_be32(ZYVAFile *f, unsigned int v)
{
    zyva_file_put_byte(f, v >> 24);
    zyva_file_put_byte(f, v >> 16);
    zyva_file_put_byte(f, v >> 8);
    zyva_file_put_byte(f, v);
}

void zyva_file_put_be64(ZYVAFile *f, uint64_t v)
{
    zyva_file_put_be32(f, unsigned(v >> 32));
    zyva_file_put_be32(f, unsigned(v));
}

void zyva_file_put_counted_string(ZYVAFile *f, const char *str)
{
    size_t len = strlen(str);
    g_assert(len < 256);
    zyva_file_put_byte(f, int(len));
    zyva_file_put_buffer(f, reinterpret_cast<const uint8_t *>(str), len);
}

// ---- Reading ----

size_t zyva_file_peek_buffer(ZYVAFile *f, uint8_t **buf, size_t size, size_t offset)
{
    g_assert(!zyva_file_is_writable(f));
    g_assert(offset < size_t(IO_BUF_SIZE));
    g_assert(size <= IO_BUF_SIZE - offset);

    ssize_t index = f->buf_index + ssize_t(offset);
    ssize_t pending = f->buf_size - index;
    while (pending < ssize_t(size)) {
        // The refill moves the unread bytes to the front even when it
        // brings nothing new.
        ssize_t received = fill_buffer(f);
        index = f->buf_index + ssize_t(offset);
        pending = f->buf_size - index;
        if (received <= 0) {
            break;
        }
    }
    if (pending <= 0) {
        return 0;
    }
    *buf = f->buf + index;
    return std::min<size_t>(size, pending);
}

void zyva_file_skip(ZYVAFile *f, int size)
{
    if (size >= 0 && f->buf_index + size <= f->buf_size) {
        f->buf_index += size;
    }
}

size_t zyva_file_get_buffer(ZYVAFile *f, uint8_t *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        uint8_t *src;
        size_t res = zyva_file_peek_buffer(f, &src, std::min<size_t>(size - done, IO_BUF_SIZE), 0);
        if (res == 0) {
            break;
        }
        memcpy(buf + done, src, res);
        zyva_file_skip(f, int(res));
        done += res;
    }
    return done;
}

size_t zyva_file_get_buffer_in_place(ZYVAFile *f, uint8_t **buf, size_t size)
{
    if (size < size_t(IO_BUF_SIZE)) {
        uint8_t *src;
        size_t res = zyva_file_peek_buffer(f, &src, size, 0);
        if (res == size) {
            zyva_file_skip(f, int(res));
            *buf = src;
            return res;
        }
    }
    return zyva_file_get_buffer(f, *buf, size);
}

int zyva_file_peek_byte(ZYVAFile *f, int offset)
{
    g_assert(!zyva_file_is_writable(f));
    g_assert(offset >= 0 && offset < IO_BUF_SIZE);
    int index = f->buf_index + offset;
    if (index >= f->buf_size) {
        fill_buffer(f);
        index = f->buf_index + offset;
        if (index >= f->buf_size) {
            return 0;
        }
    }
    return f->buf[index];
}

int zyva_file_get_byte(ZYVAFile *f)
{
    int result = zyva_file_peek_byte(f, 0);
    zyva_file_skip(f, 1);
    return result;
}

unsigned int zyva_file_get_be16(ZYVAFile *f)
{
    unsigned int v = unsigned(zyva_file_get_byte(f)) << 8;
    return v | unsigned(zyva_file_get_byte(f));
}

unsigned int zyva_file_get_be32(ZYVAFile *f)
{
    unsigned int v = unsigned(zyva_file_get_byte(f)) << 24;
    v |= unsigned(zyva_file_get_byte(f)) << 16;
    v |= unsigned(zyva_file_get_byte(f)) << 8;
    return v | unsigned(zyva_file_get_byte(f));
}

uint64_t zyva_file_get_be64(ZYVAFile *f)
{
    uint64_t v = uint64_t(zyva_file_get_be32(f)) << 32;
    return v | zyva_file_get_be32(f);
}

size_t zyva_file_get_counted_string(ZYVAFile *f, char buf[256])
{
    size_t len = size_t(zyva_file_get_byte(f));
    size_t res = zyva_file_get_buffer(f, reinterpret_cast<uint8_t *>(buf), len);
    buf[res] = 0;
    return res == len ? res : 0;
}

// ---- Positions and rate limiting ----

int64_t zyva_file_tell_fast(ZYVAFile *f)
{
    int64_t ret = f->pos;
    for (unsigned int i = 0; i < f->iovcnt; i++) {
        ret += f->iov[i].iov_len;
    }
    return ret;
}

int64_t zyva_file_tell(ZYVAFile *f)
{
    zyva_file_flush(f);
    return f->pos;
}

void zyva_file_update_position(ZYVAFile *f, int64_t size)
{
    f->pos += size;
}

void zyva_file_set_rate_limit(ZYVAFile *f, int64_t limit)
{
    std::atomic_ref<int64_t>(f->xfer_limit).store(limit, std::memory_order_relaxed);
}

int64_t zyva_file_get_rate_limit(ZYVAFile *f)
{
    return std::atomic_ref<int64_t>(f->xfer_limit).load(std::memory_order_relaxed);
}

void zyva_file_reset_rate_limit(ZYVAFile *f)
{
    f->bytes_xfer = 0;
}

bool zyva_file_rate_limit(ZYVAFile *f)
{
    if (zyva_file_get_error(f)) {
        return true;
    }
    const int64_t limit = zyva_file_get_rate_limit(f);
    return limit > 0 && f->bytes_xfer > limit;
}
