// Scatter-gather I/O vectors: copy, fill, slice, trim, compare, clone, and
// transfer over sockets and file descriptors.
#include "util/osdep.h"

#include "util/iov.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include <sys/socket.h>

#include "util/buffer-is-zero.h"
#include "util/cutils.h"

namespace {

// One host call moves at most this much.  Linux caps a single read, write,
// send or receive a little below 2 GiB and reports the rest as a short
// transfer, which the callers here would take for the end of the data; with
// calls kept below the cap, elements of any size move in full.
constexpr size_t DEFAULT_MAX_TRANSFER = size_t{1} << 30;

std::atomic<size_t> max_transfer{DEFAULT_MAX_TRANSFER};

// Elements passed to one host call; the host refuses more than IOV_MAX.
constexpr unsigned int TRANSFER_BATCH = 64;
static_assert(TRANSFER_BATCH <= IOV_MAX);

char *byte_ptr(void *p)
{
    return static_cast<char *>(p);
}

// Moves the elements in order with as few host calls as the limits allow.
// A call that moves less than it was given (0 included) ends the transfer
// with the count so far, so the count is always a prefix of the elements;
// EINTR is retried; another error gives the count so far, or -1 with errno
// when nothing moved.
template <typename HostCall>
ssize_t transfer_elements(const struct iovec *iov, unsigned int iov_cnt, HostCall host_call)
{
    const size_t limit = max_transfer.load(std::memory_order_relaxed);
    struct iovec batch[TRANSFER_BATCH];
    size_t done = 0;
    unsigned int i = 0;  // first element not yet fully moved
    size_t skip = 0;     // bytes of iov[i] already moved

    while (i < iov_cnt) {
        unsigned int n = 0;
        size_t want = 0;
        unsigned int next = i;
        size_t next_skip = skip;
        while (next < iov_cnt && n < TRANSFER_BATCH && want < limit) {
            const size_t len = iov[next].iov_len - next_skip;
            const size_t take = std::min(len, limit - want);
            if (take) {
                batch[n].iov_base = byte_ptr(iov[next].iov_base) + next_skip;
                batch[n].iov_len = take;
                n++;
                want += take;
            }
            if (take < len) {
                next_skip += take;  // the rest of this element goes in the next call
                break;
            }
            next++;
            next_skip = 0;
        }
        if (!want) {
            break;  // only empty elements were left
        }

        ssize_t ret;
        do {
            ret = host_call(batch, n);
        } while (ret < 0 && errno == EINTR);
        if (ret < 0) {
            return done ? static_cast<ssize_t>(done) : -1;
        }
        done += ret;
        if (static_cast<size_t>(ret) < want) {
            break;
        }
        i = next;
        skip = next_skip;
    }
    return static_cast<ssize_t>(done);
}

ssize_t socket_transfer(int sockfd, const struct iovec *iov, unsigned int iov_cnt, bool do_send)
{
    return transfer_elements(iov, iov_cnt, [sockfd, do_send](struct iovec *batch, unsigned int n) {
        struct msghdr msg = {};
        msg.msg_iov = batch;
        msg.msg_iovlen = n;
        // A peer that has gone away is an EPIPE error for the caller, not
        // a signal that ends the process.
        return do_send ? sendmsg(sockfd, &msg, MSG_NOSIGNAL) : recvmsg(sockfd, &msg, 0);
    });
}

// Walks the bytes [offset, offset + bytes) of the vector, calling
// fn(element bytes, bytes done before them, length) for each non-empty
// piece; returns how many bytes were covered, less than asked when the
// vector ends first.  An offset past the end of the vector is a caller bug.
template <typename Fn>
size_t iov_for_each_piece(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                          size_t bytes, Fn fn)
{
    size_t done = 0;
    for (unsigned int i = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        const size_t len = std::min(iov[i].iov_len - offset, bytes - done);
        if (len) {
            fn(byte_ptr(iov[i].iov_base) + offset, done, len);
        }
        done += len;
        offset = 0;
    }
    g_assert(offset == 0);
    return done;
}

} // namespace

void iov_set_max_transfer_for_testing(size_t max_bytes)
{
    max_transfer.store(max_bytes ? std::min(max_bytes, DEFAULT_MAX_TRANSFER) : DEFAULT_MAX_TRANSFER);
}

size_t iov_from_buf(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                    const void *buf, size_t bytes)
{
    return iov_for_each_piece(iov, iov_cnt, offset, bytes, [buf](char *dst, size_t done, size_t len) {
        memcpy(dst, static_cast<const char *>(buf) + done, len);
    });
}

size_t iov_to_buf(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                  void *buf, size_t bytes)
{
    return iov_for_each_piece(iov, iov_cnt, offset, bytes, [buf](char *src, size_t done, size_t len) {
        memcpy(static_cast<char *>(buf) + done, src, len);
    });
}

size_t iov_memset(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                  int fillc, size_t bytes)
{
    return iov_for_each_piece(iov, iov_cnt, offset, bytes, [fillc](char *dst, size_t, size_t len) {
        memset(dst, fillc, len);
    });
}

size_t iov_size(const struct iovec *iov, unsigned int iov_cnt)
{
    size_t len = 0;
    for (unsigned int i = 0; i < iov_cnt; i++) {
        len += iov[i].iov_len;
    }
    return len;
}

unsigned int iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt,
                      const struct iovec *iov, unsigned int iov_cnt,
                      size_t offset, size_t bytes)
{
    unsigned int j = 0;
    for (unsigned int i = 0; (offset || bytes) && i < iov_cnt && j < dst_iov_cnt; i++) {
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        const size_t len = std::min(bytes, iov[i].iov_len - offset);
        dst_iov[j].iov_base = byte_ptr(iov[i].iov_base) + offset;
        dst_iov[j].iov_len = len;
        j++;
        bytes -= len;
        offset = 0;
    }
    g_assert(offset == 0);
    return j;
}

size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes)
{
    size_t total = 0;
    struct iovec *cur = *iov;

    while (*iov_cnt > 0) {
        if (cur->iov_len > bytes) {
            cur->iov_base = byte_ptr(cur->iov_base) + bytes;
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        cur++;
        *iov_cnt -= 1;
    }
    *iov = cur;
    return total;
}

size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes)
{
    size_t total = 0;

    while (*iov_cnt > 0) {
        struct iovec *cur = &iov[*iov_cnt - 1];
        if (cur->iov_len > bytes) {
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }
        bytes -= cur->iov_len;
        total += cur->iov_len;
        *iov_cnt -= 1;
    }
    return total;
}

ssize_t iov_send_recv(int sockfd, const struct iovec *caller_iov, unsigned int iov_cnt,
                      size_t offset, size_t bytes, bool do_send)
{
    if (bytes == 0) {
        return 0;
    }

    // Work on a private copy of the range: its elements are advanced and cut
    // for each pass, and the caller's array stays untouched.
    std::vector<struct iovec> local_iov(iov_cnt);
    struct iovec *iov = local_iov.data();
    iov_cnt = iov_copy(iov, iov_cnt, caller_iov, iov_cnt, offset, bytes);
    offset = 0;  // from here on: bytes of the copy already moved
    ssize_t total = 0;

    while (bytes > 0) {
        // Drop the elements that earlier passes moved completely.
        unsigned int niov;
        for (niov = 0; niov < iov_cnt && offset >= iov[niov].iov_len; ++niov) {
            offset -= iov[niov].iov_len;
        }
        g_assert(niov < iov_cnt);
        iov += niov;
        iov_cnt -= niov;

        if (offset) {
            iov[0].iov_base = byte_ptr(iov[0].iov_base) + offset;
            iov[0].iov_len -= offset;
        }

        // Find the elements that hold the remaining bytes; cut the last one
        // to the part still wanted.
        size_t tail = bytes;
        for (niov = 0; niov < iov_cnt && iov[niov].iov_len <= tail; ++niov) {
            tail -= iov[niov].iov_len;
        }
        size_t orig_len = 0;
        if (tail) {
            g_assert(niov < iov_cnt);
            g_assert(iov[niov].iov_len > tail);
            orig_len = iov[niov].iov_len;
            iov[niov++].iov_len = tail;
        }

        ssize_t ret = socket_transfer(sockfd, iov, niov, do_send);

        if (tail) {
            iov[niov - 1].iov_len = orig_len;
        }
        if (offset) {
            iov[0].iov_base = byte_ptr(iov[0].iov_base) - offset;
            iov[0].iov_len += offset;
        }

        if (ret < 0) {
            g_assert(errno != EINTR);
            if (errno == EAGAIN && total > 0) {
                return total;
            }
            return -1;
        }
        if (ret == 0 && !do_send) {
            break;  // the peer shut down
        }
        offset += ret;
        total += ret;
        bytes -= ret;
    }
    return total;
}

void iov_hexdump(const struct iovec *iov, unsigned int iov_cnt, FILE *fp,
                 const char *prefix, size_t limit)
{
    const size_t size = std::min(iov_size(iov, iov_cnt), limit);
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    iov_to_buf(iov, iov_cnt, 0, buf.get(), size);
    zyva_hexdump(buf.get(), fp, prefix, size);
}

ssize_t fd_readv(int fd, const struct iovec *iov, unsigned int iov_cnt)
{
    return transfer_elements(iov, iov_cnt, [fd](struct iovec *batch, unsigned int n) {
        return readv(fd, batch, static_cast<int>(n));
    });
}

ssize_t fd_writev(int fd, const struct iovec *iov, unsigned int iov_cnt)
{
    return transfer_elements(iov, iov_cnt, [fd](struct iovec *batch, unsigned int n) {
        return writev(fd, batch, static_cast<int>(n));
    });
}

void zyva_iovec_init(IOVector *ziov, int32_t alloc_hint)
{
    ziov->iov = g_new(struct iovec, alloc_hint);
    ziov->niov = 0;
    ziov->nalloc = alloc_hint;
    ziov->size = 0;
}

void zyva_iovec_init_external(IOVector *ziov, struct iovec *iov, int32_t niov)
{
    ziov->iov = iov;
    ziov->niov = niov;
    ziov->nalloc = -1;
    ziov->size = iov_size(iov, niov);
}

void zyva_iovec_add(IOVector *ziov, void *base, size_t len)
{
    g_assert(ziov->nalloc != -1);

    if (ziov->niov == ziov->nalloc) {
        ziov->nalloc = 2 * ziov->nalloc + 1;
        ziov->iov = g_renew(struct iovec, ziov->iov, ziov->nalloc);
    }
    ziov->iov[ziov->niov].iov_base = base;
    ziov->iov[ziov->niov].iov_len = len;
    ziov->size += len;
    ++ziov->niov;
}

size_t zyva_iovec_concat_iov(IOVector *dst, const struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes)
{
    if (!sbytes) {
        return 0;
    }
    g_assert(dst->nalloc != -1);

    size_t done = 0;
    for (unsigned int i = 0; i < src_cnt && done < sbytes; i++) {
        if (soffset >= src_iov[i].iov_len) {
            soffset -= src_iov[i].iov_len;
            continue;
        }
        const size_t len = std::min(src_iov[i].iov_len - soffset, sbytes - done);
        zyva_iovec_add(dst, byte_ptr(src_iov[i].iov_base) + soffset, len);
        done += len;
        soffset = 0;
    }
    g_assert(soffset == 0);
    return done;
}

size_t zyva_iovec_concat(IOVector *dst, const IOVector *src, size_t soffset, size_t sbytes)
{
    return zyva_iovec_concat_iov(dst, src->iov, src->niov, soffset, sbytes);
}

bool zyva_iovec_is_zero(const IOVector *ziov)
{
    for (int32_t i = 0; i < ziov->niov; i++) {
        const char *p = static_cast<const char *>(ziov->iov[i].iov_base);
        const size_t len = ziov->iov[i].iov_len;
        // The fast test works on multiples of 16 bytes; the odd tail is
        // checked byte by byte.
        size_t offs = len & ~size_t{15};
        if (offs >= 16 && !buffer_is_zero(p, offs)) {
            return false;
        }
        for (; offs < len; offs++) {
            if (p[offs]) {
                return false;
            }
        }
    }
    return true;
}

void zyva_iovec_reset(IOVector *ziov)
{
    g_assert(ziov->nalloc != -1);

    ziov->niov = 0;
    ziov->size = 0;
}

void zyva_iovec_destroy(IOVector *ziov)
{
    g_assert(ziov->nalloc != -1);

    zyva_iovec_reset(ziov);
    g_free(ziov->iov);
    ziov->nalloc = 0;
    ziov->iov = nullptr;
}

size_t zyva_iovec_to_buf(const IOVector *ziov, size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf(ziov->iov, ziov->niov, offset, buf, bytes);
}

size_t zyva_iovec_from_buf(const IOVector *ziov, size_t offset, const void *buf, size_t bytes)
{
    return iov_from_buf(ziov->iov, ziov->niov, offset, buf, bytes);
}

size_t zyva_iovec_memset(const IOVector *ziov, size_t offset, int fillc, size_t bytes)
{
    return iov_memset(ziov->iov, ziov->niov, offset, fillc, bytes);
}

ssize_t zyva_iovec_compare(const IOVector *a, const IOVector *b)
{
    g_assert(a->niov == b->niov);

    size_t offset = 0;
    for (int32_t i = 0; i < a->niov; i++) {
        g_assert(a->iov[i].iov_len == b->iov[i].iov_len);
        const size_t len = a->iov[i].iov_len;
        const auto *p = static_cast<const unsigned char *>(a->iov[i].iov_base);
        const auto *q = static_cast<const unsigned char *>(b->iov[i].iov_base);
        size_t same = 0;
        while (same < len && p[same] == q[same]) {
            same++;
        }
        offset += same;
        if (same != len) {
            return static_cast<ssize_t>(offset);
        }
    }
    return -1;
}

void zyva_iovec_clone(IOVector *dest, const IOVector *src, void *buf)
{
    struct CloneElement {
        uintptr_t base;
        size_t len;
        char *dest_base;
    };
    const size_t n = src->niov > 0 ? static_cast<size_t>(src->niov) : 0;
    std::vector<CloneElement> elems(n);
    std::vector<size_t> by_base(n);

    for (size_t i = 0; i < n; i++) {
        elems[i] = {reinterpret_cast<uintptr_t>(src->iov[i].iov_base), src->iov[i].iov_len, nullptr};
        by_base[i] = i;
    }
    std::sort(by_base.begin(), by_base.end(),
              [&elems](size_t x, size_t y) { return elems[x].base < elems[y].base; });

    // `pos` is the buffer position that corresponds to the address `end`,
    // the highest end seen so far; an element starting below `end` shares
    // the buffer bytes of the memory it overlaps.
    size_t pos = 0;
    uintptr_t end = 0;
    bool have_end = false;
    for (size_t idx : by_base) {
        CloneElement &e = elems[idx];
        const size_t rewind = have_end && e.base < end ? end - e.base : 0;
        e.dest_base = static_cast<char *>(buf) + pos - rewind;
        pos += e.len - std::min(rewind, e.len);
        end = have_end ? std::max(end, e.base + e.len) : e.base + e.len;
        have_end = true;
    }

    for (const CloneElement &e : elems) {
        zyva_iovec_add(dest, e.dest_base, e.len);
    }
}

void zyva_iovec_discard_back(IOVector *ziov, size_t bytes)
{
    g_assert(ziov->size >= bytes);

    unsigned int niov = ziov->niov;
    size_t total = iov_discard_back(ziov->iov, &niov, bytes);
    g_assert(total == bytes);

    ziov->niov = niov;
    ziov->size -= bytes;
}
