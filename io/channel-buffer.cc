// Buffer channels: a growable byte array with one position.
//
// The position is only bounded by what a write can address: a seek past the
// valid bytes allocates nothing, the write that follows grows the array to
// its end (or twice its size, if larger) and zero-fills the gap.  A negative position, a write whose end
// does not fit in size_t and an array that cannot be allocated are refused
// with an error, never written past.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "io/channel-buffer.h"

#include "util/error.h"
#include "util/iov.h"

ZIOChannelBuffer *zio_channel_buffer_new(size_t capacity)
{
    auto *ioc = ZIO_CHANNEL_BUFFER(object_new(TYPE_ZIO_CHANNEL_BUFFER));
    if (capacity) {
        ioc->data = static_cast<uint8_t *>(g_malloc0(capacity));
        ioc->capacity = capacity;
    }
    return ioc;
}

static ssize_t zio_channel_buffer_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int **, size_t *, Error **)
{
    auto *bioc = ZIO_CHANNEL_BUFFER(ioc);
    ssize_t done = 0;

    for (size_t i = 0; i < niov; i++) {
        if (bioc->offset >= bioc->usage) {
            break;
        }
        size_t want = std::min(iov[i].iov_len, bioc->usage - bioc->offset);
        memcpy(iov[i].iov_base, bioc->data + bioc->offset, want);
        bioc->offset += want;
        done += want;
    }
    return done;
}

static ssize_t zio_channel_buffer_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int *, size_t, Error **errp)
{
    auto *bioc = ZIO_CHANNEL_BUFFER(ioc);
    size_t towrite = iov_size(iov, niov);

    if (towrite > SIZE_MAX - bioc->offset ||
        towrite > static_cast<size_t>(SSIZE_MAX)) {
        error_set_generic(errp, "Unable to write %zu bytes at buffer offset %zu", towrite,
                          bioc->offset);
        return -1;
    }
    size_t end = bioc->offset + towrite;
    if (end > bioc->capacity) {
        // Twice the size at least, so a stream of small writes reallocates
        // (and copies) a logarithmic number of times; just the end when
        // twice cannot be had.
        size_t want = bioc->capacity <= SIZE_MAX / 2 ? std::max(end, bioc->capacity * 2) : end;
        void *grown = g_try_realloc(bioc->data, want);
        if (!grown && want != end) {
            want = end;
            grown = g_try_realloc(bioc->data, want);
        }
        if (!grown) {
            error_set_generic(errp, "Unable to grow buffer to %zu bytes", end);
            return -1;
        }
        bioc->data = static_cast<uint8_t *>(grown);
        bioc->capacity = want;
    }

    if (bioc->offset > bioc->usage) {
        memset(bioc->data + bioc->usage, 0, bioc->offset - bioc->usage);
        bioc->usage = bioc->offset;
    }

    for (size_t i = 0; i < niov; i++) {
        memcpy(bioc->data + bioc->offset, iov[i].iov_base, iov[i].iov_len);
        bioc->offset += iov[i].iov_len;
    }
    bioc->usage = std::max(bioc->usage, bioc->offset);
    return static_cast<ssize_t>(towrite);
}

static int zio_channel_buffer_set_blocking(ZIOChannel *, bool, Error **)
{
    return 0;
}

// The origin is not used: the offset is always absolute.
static off_t zio_channel_buffer_seek(ZIOChannel *ioc, off_t offset, int, Error **errp)
{
    if (offset < 0) {
        error_set_generic(errp, "Unable to seek to negative buffer offset %lld",
                          static_cast<long long>(offset));
        return -1;
    }
    ZIO_CHANNEL_BUFFER(ioc)->offset = static_cast<size_t>(offset);
    return offset;
}

static void zio_channel_buffer_release(ZIOChannelBuffer *bioc)
{
    g_free(bioc->data);
    bioc->data = nullptr;
    bioc->capacity = bioc->usage = bioc->offset = 0;
}

// The channel can be written again afterwards.
static int zio_channel_buffer_close(ZIOChannel *ioc, Error **)
{
    zio_channel_buffer_release(ZIO_CHANNEL_BUFFER(ioc));
    return 0;
}

// The buffer's source: always ready for reading and writing, never for
// anything else.

namespace {
struct ZIOChannelBufferSource {
    GSource parent;
    ZIOChannelBuffer *bioc;
    GIOCondition condition;
};
} // namespace

static GIOCondition zio_channel_buffer_ready(GSource *source)
{
    auto *s = reinterpret_cast<ZIOChannelBufferSource *>(source);
    return static_cast<GIOCondition>(s->condition & (G_IO_IN | G_IO_OUT));
}

static gboolean zio_channel_buffer_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return zio_channel_buffer_ready(source) != 0;
}

static gboolean zio_channel_buffer_source_check(GSource *source)
{
    return zio_channel_buffer_ready(source) != 0;
}

static gboolean zio_channel_buffer_source_dispatch(GSource *source, GSourceFunc callback,
                                                   gpointer user_data)
{
    auto *s = reinterpret_cast<ZIOChannelBufferSource *>(source);
    auto *func = zio_channel_func_from_source(callback);
    if (!func) {
        return FALSE;
    }
    return func(ZIO_CHANNEL(s->bioc), zio_channel_buffer_ready(source), user_data);
}

static void zio_channel_buffer_source_finalize(GSource *source)
{
    auto *s = reinterpret_cast<ZIOChannelBufferSource *>(source);
    object_unref(OBJECT(s->bioc));
}

static GSourceFuncs zio_channel_buffer_source_funcs = {
    .prepare = zio_channel_buffer_source_prepare,
    .check = zio_channel_buffer_source_check,
    .dispatch = zio_channel_buffer_source_dispatch,
    .finalize = zio_channel_buffer_source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

static GSource *zio_channel_buffer_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    GSource *source =
        g_source_new(&zio_channel_buffer_source_funcs, sizeof(ZIOChannelBufferSource));
    auto *s = reinterpret_cast<ZIOChannelBufferSource *>(source);

    s->bioc = ZIO_CHANNEL_BUFFER(ioc);
    object_ref(OBJECT(ioc));
    s->condition = condition;
    return source;
}

static void zio_channel_buffer_finalize(Object *obj)
{
    zio_channel_buffer_release(ZIO_CHANNEL_BUFFER(obj));
}

static void zio_channel_buffer_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);

    ioc_klass->io_writev = zio_channel_buffer_writev;
    ioc_klass->io_readv = zio_channel_buffer_readv;
    ioc_klass->io_set_blocking = zio_channel_buffer_set_blocking;
    ioc_klass->io_seek = zio_channel_buffer_seek;
    ioc_klass->io_close = zio_channel_buffer_close;
    ioc_klass->io_create_watch = zio_channel_buffer_create_watch;
}

static const TypeRegistration zio_channel_buffer_info = {
    .name = TYPE_ZIO_CHANNEL_BUFFER,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_size = sizeof(ZIOChannelBuffer),
    .instance_finalize = zio_channel_buffer_finalize,
    .class_init = zio_channel_buffer_class_init,
};

static void zio_channel_buffer_register_types()
{
    type_register_static(&zio_channel_buffer_info);
}

type_init(zio_channel_buffer_register_types)
