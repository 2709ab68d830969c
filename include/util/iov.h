// Scatter-gather I/O vectors.
//
// Two shapes: a plain array of struct iovec with a count, and IOVector, which
// owns (or borrows) such an array and keeps its total size.  Byte positions
// are offsets into the concatenation of the elements in order; elements of
// length 0 are legal everywhere and are skipped.  Nothing here allocates
// data buffers: elements point into memory that their owner keeps.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

// Array operations.  An offset beyond the end of the array is a caller bug
// and aborts; a byte count beyond it is cut to what the array holds.

// Bytes copied from buf into the array starting at offset.
size_t iov_from_buf(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                    const void *buf, size_t bytes);
// Bytes copied from the array starting at offset into buf.
size_t iov_to_buf(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                  void *buf, size_t bytes);
// Bytes of the array set to fillc starting at offset.
size_t iov_memset(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                  int fillc, size_t bytes);
size_t iov_size(const struct iovec *iov, unsigned int iov_cnt);

// Fills dst_iov (room for dst_iov_cnt elements) with elements that cover the
// byte range [offset, offset + bytes) of iov and point into its memory.
// Returns the number of elements written.
unsigned int iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt,
                      const struct iovec *iov, unsigned int iov_cnt,
                      size_t offset, size_t bytes);

// Drop bytes from the front (advancing *iov past whole elements) or from the
// back of an array; return the bytes dropped, less than asked only when the
// array ran out.  Dropping 0 bytes still removes empty elements at that end
// up to the first non-empty one.
size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes);

// Sends (do_send) or receives the byte range [offset, offset + bytes) of the
// array over a socket; the caller's array is not changed.  Blocks until the
// whole range moved on a blocking socket.  Returns the bytes moved; fewer
// when the peer shut down; -1 with errno on error, except that a socket that
// would block (EAGAIN) after some progress reports the progress.
ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned int iov_cnt,
                      size_t offset, size_t bytes, bool do_send);

// Prints the first min(limit, size) bytes of the array with zyva_hexdump().
void iov_hexdump(const struct iovec *iov, unsigned int iov_cnt, FILE *fp,
                 const char *prefix, size_t limit);

// Read or write the elements in order from or to a file descriptor.  End at
// the first short transfer or end of file; EINTR is retried.  Return the
// bytes moved, or -1 with errno when an error came before any byte moved.
ssize_t fd_readv(int fd, const struct iovec *iov, unsigned int iov_cnt);
ssize_t fd_writev(int fd, const struct iovec *iov, unsigned int iov_cnt);

// Largest number of bytes one host call moves; elements beyond it move in
// several calls.  Tests lower it to exercise the splitting on small buffers;
// 0 restores the default.
void iov_set_max_transfer_for_testing(size_t max_bytes);

// A vector of elements with its total size.
struct IOVector {
    struct iovec *iov;
    int32_t niov;
    // Elements allocated, or -1 for a vector that borrows the caller's array
    // and so may not grow, be reset or be destroyed.
    int32_t nalloc;
    // Sum of the lengths of the first niov elements.
    size_t size;
};

void zyva_iovec_init(IOVector *ziov, int32_t alloc_hint);
void zyva_iovec_init_external(IOVector *ziov, struct iovec *iov, int32_t niov);
void zyva_iovec_add(IOVector *ziov, void *base, size_t len);
// Append the elements that cover the byte range [soffset, soffset + sbytes)
// of the source; return the bytes added.
size_t zyva_iovec_concat_iov(IOVector *dst, const struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes);
size_t zyva_iovec_concat(IOVector *dst, const IOVector *src, size_t soffset, size_t sbytes);
bool zyva_iovec_is_zero(const IOVector *ziov);
void zyva_iovec_reset(IOVector *ziov);
void zyva_iovec_destroy(IOVector *ziov);
size_t zyva_iovec_to_buf(const IOVector *ziov, size_t offset, void *buf, size_t bytes);
size_t zyva_iovec_from_buf(const IOVector *ziov, size_t offset, const void *buf, size_t bytes);
size_t zyva_iovec_memset(const IOVector *ziov, size_t offset, int fillc, size_t bytes);
// Offset of the first differing byte of two vectors of the same shape, or
// -1 when all bytes are equal.
ssize_t zyva_iovec_compare(const IOVector *a, const IOVector *b);
// Appends to dest one element per element of src, of the same length,
// pointing into buf; elements of src that overlap in memory share bytes of
// buf.  buf must hold the union of src's memory.
void zyva_iovec_clone(IOVector *dest, const IOVector *src, void *buf);
void zyva_iovec_discard_back(IOVector *ziov, size_t bytes);
