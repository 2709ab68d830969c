// Host files for the block layer's file drivers: opening with the host's
// cache on or off, the lock that lets readers share a file and keeps a
// writer alone, lengths and alignments, whole positioned transfers and
// creation.
//
// Failures are negative errno values.  The calls may run on any thread;
// transfers only touch the descriptor and the caller's buffers.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

// The lock byte: far past any real data, so that byte-range locks taken by
// other tools on the data itself do not meet it.
inline constexpr int64_t HOST_FILE_LOCK_BYTE = int64_t(1) << 62;

// open(2) read-only or read-write, close-on-exec, with O_DIRECT when
// direct; never creates.  A directory is refused.  -errno on failure (the
// caller words the message).
int host_file_open(const char *filename, bool rdwr, bool direct);
// Takes the lock of the open file: a read lock lets other readers in, a
// write lock keeps every other open out (also in this process).  0, or
// -EAGAIN when another open holds a conflicting lock, or the host's error
// (-ENOLCK, -EINVAL, -EOPNOTSUPP where locks are not supported).
int host_file_lock(int fd, bool write);
int host_file_unlock(int fd);
// Whether a lock error means only that the file system has no locks.
bool host_file_lock_unsupported(int err);

// The alignments O_DIRECT transfers need: from statx, else the device's
// logical sector size, else 4096.
void host_file_dio_align(int fd, uint32_t *mem_align, uint32_t *offset_align);

// Transfers all of count bytes at offset, going on after short transfers
// and interrupted calls.  A read returns fewer bytes only at the end of
// the file; a write returns count.  -errno on failure.
ssize_t host_file_preadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset, size_t count);
ssize_t host_file_pwritev(int fd, const struct iovec *iov, int iovcnt, int64_t offset,
                          size_t count);
// One read that never waits for the disk (preadv2 with RWF_NOWAIT): the
// bytes the host's page cache holds from offset on, which may be fewer
// than the vector's (part of the range cached, or the end of the file),
// -EAGAIN when the first byte would need the disk, -EOPNOTSUPP (or
// -EINVAL, -ENOSYS on hosts without the flag or the call) where the file
// cannot be read this way, -E2BIG for a vector longer than one call takes,
// else the host's error.
ssize_t host_file_preadv_cached(int fd, const struct iovec *iov, int iovcnt, int64_t offset);
int host_file_fdatasync(int fd);
// Turns the host's cache off (O_DIRECT) or on for an open file.
int host_file_set_direct(int fd, bool direct);

// Bytes of the file or block device.
int64_t host_file_length(int fd);
// Bytes the host has allocated to the file.
int64_t host_file_allocated(int fd);
bool host_file_is_block_device(int fd);
bool host_file_is_regular(int fd);
bool host_file_is_cdrom(int fd);
// Whether both descriptors are the same file.
bool host_file_same(int fd1, int fd2);
int host_file_truncate(int fd, int64_t size);
// A new file of size bytes (any old one is emptied first).  On failure a
// file this call made is removed again, and an old regular file whose new
// size the file system refuses is left as it was.
int host_file_create(const char *filename, int64_t size);
