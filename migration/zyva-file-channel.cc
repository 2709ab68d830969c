// Saved-state streams over an I/O channel.  Every channel failure other
// than would-block becomes -EIO; the channel's own error is dropped.
//
// A stream and its return paths share one count of open streams: the
// transport is closed with the last of them, so closing one direction
// leaves the other usable.
#include "util/osdep.h"

#include "migration/zyva-file-channel.h"

#include "io/channel.h"
#include "migration/zyva-file.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/tsan-access.h"
#include "zom/object.h"

namespace {

struct ChannelStream {
    ZIOChannel *ioc;
    int *open_streams;
};

ZIOChannel *channel_of(void *opaque)
{
    return static_cast<ChannelStream *>(opaque)->ioc;
}

ZYVAFile *open_stream(ZIOChannel *ioc, int *open_streams, const ZYVAFileOps *ops)
{
    object_ref(OBJECT(ioc));
    auto *cs = g_new(ChannelStream, 1);
    cs->ioc = ioc;
    cs->open_streams = open_streams ? open_streams : g_new0(int, 1);
    ++*cs->open_streams;
    return zyva_file_open_ops(cs, ops);
}

// One write of the vector, which holds guest pages by reference: the
// running guest may store to them meanwhile (a page written after it was
// read is dirty and sent again).  The thread sanitizer's suppressions name
// this leaf; the stream's own bytes in the vector are declared to it by the
// stream before the flush, and the retry and the wait stay outside.
ZYVA_TSAN_LEAF ssize_t channel_writev_guest_pages(ZIOChannel *ioc, const struct iovec *iov,
                                                  unsigned int niov)
{
    return zio_channel_writev(ioc, iov, niov, nullptr);
}

ssize_t channel_writev_buffer(void *opaque, struct iovec *iov, int iovcnt, int64_t pos)
{
    ZIOChannel *ioc = channel_of(opaque);
    // The caller's vector stays as it was.
    g_autofree struct iovec *local_iov = g_new(struct iovec, size_t(iovcnt));
    memcpy(local_iov, iov, sizeof(struct iovec) * size_t(iovcnt));
    struct iovec *left = local_iov;
    unsigned int nleft = unsigned(iovcnt);
    ssize_t done = 0;
    while (nleft > 0) {
        ssize_t len = channel_writev_guest_pages(ioc, left, nleft);
        if (len == ZIO_CHANNEL_WOULD_BLOCK) {
            zio_channel_wait(ioc, G_IO_OUT);
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        iov_discard_front(&left, &nleft, size_t(len));
        done += len;
    }
    return done;
}

ssize_t channel_get_buffer(void *opaque, uint8_t *buf, int64_t pos, size_t size)
{
    ZIOChannel *ioc = channel_of(opaque);
    for (;;) {
        ssize_t ret = zio_channel_read(ioc, reinterpret_cast<char *>(buf), size, nullptr);
        if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
            // Reading streams on non-blocking channels are read from
            // coroutines only.
            zio_channel_yield(ioc, G_IO_IN);
            continue;
        }
        return ret < 0 ? -EIO : ret;
    }
}

int channel_close(void *opaque)
{
    auto *cs = static_cast<ChannelStream *>(opaque);
    if (--*cs->open_streams == 0) {
        zio_channel_close(cs->ioc, nullptr);
        g_free(cs->open_streams);
    }
    object_unref(OBJECT(cs->ioc));
    g_free(cs);
    return 0;
}

int channel_shutdown(void *opaque, bool rd, bool wr)
{
    ZIOChannel *ioc = channel_of(opaque);
    if (!zio_channel_has_feature(ioc, ZIO_FEATURE_SHUTDOWN)) {
        return 0;
    }
    ZIOChannelShutdown how = rd && wr ? ZIO_SHUTDOWN_BOTH
                             : rd     ? ZIO_SHUTDOWN_READ
                                      : ZIO_SHUTDOWN_WRITE;
    return zio_channel_shutdown(ioc, how, nullptr) < 0 ? -EIO : 0;
}

int channel_set_blocking(void *opaque, bool enabled)
{
    return zio_channel_set_blocking(channel_of(opaque), enabled, nullptr) < 0 ? -1 : 0;
}

extern const ZYVAFileOps channel_input_ops;
extern const ZYVAFileOps channel_output_ops;

ZYVAFile *channel_get_input_return_path(void *opaque)
{
    auto *cs = static_cast<ChannelStream *>(opaque);
    return open_stream(cs->ioc, cs->open_streams, &channel_output_ops);
}

ZYVAFile *channel_get_output_return_path(void *opaque)
{
    auto *cs = static_cast<ChannelStream *>(opaque);
    return open_stream(cs->ioc, cs->open_streams, &channel_input_ops);
}

const ZYVAFileOps channel_input_ops = {
    .get_buffer = channel_get_buffer,
    .close = channel_close,
    .set_blocking = channel_set_blocking,
    .get_return_path = channel_get_input_return_path,
    .shut_down = channel_shutdown,
};

const ZYVAFileOps channel_output_ops = {
    .close = channel_close,
    .set_blocking = channel_set_blocking,
    .writev_buffer = channel_writev_buffer,
    .get_return_path = channel_get_output_return_path,
    .shut_down = channel_shutdown,
};

} // namespace

ZYVAFile *zyva_file_open_channel_input(ZIOChannel *ioc)
{
    return open_stream(ioc, nullptr, &channel_input_ops);
}

ZYVAFile *zyva_file_open_channel_output(ZIOChannel *ioc)
{
    return open_stream(ioc, nullptr, &channel_output_ops);
}
