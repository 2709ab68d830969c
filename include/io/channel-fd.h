// Transfers on plain descriptors, shared by the channels that own one or
// two of them (file and command channels).
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

struct Error;

// One vectored read from fd, retried while interrupted: the count (0 at end
// of file), ZIO_CHANNEL_WOULD_BLOCK when a non-blocking fd has nothing yet,
// or -1 with errp set to `failure` and the errno.
ssize_t zio_fd_readv(int fd, const struct iovec *iov, size_t niov, const char *failure,
                     Error **errp);
// The same for a write; an empty vector moves nothing and returns 0.
ssize_t zio_fd_writev(int fd, const struct iovec *iov, size_t niov, const char *failure,
                      Error **errp);
// Makes fd blocking or non-blocking.
void zio_fd_set_blocking(int fd, bool enabled);
// Closes *fd, when not -1, and sets it to -1 whatever close() says:
// close() frees the descriptor even when it fails (EINTR, EIO), so keeping
// the number would close an unrelated descriptor later.  0, or the errno of
// the failure.
int zio_fd_close(int *fd);
