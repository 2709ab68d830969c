// "chardev-ringbuf" keeps the most recent output of its front end in a
// power-of-two ring in memory; the machine-protocol commands ringbuf-read
// and ringbuf-write take bytes out and put bytes in.  "chardev-memory" is
// the same device under a second name.
//
// Threads: front-end writes may come from any thread and reach the ring
// under the device's write lock (the write path takes it); ringbuf-read
// and ringbuf-write run on the main thread and take the same lock, so a
// vCPU writing at the same time cannot tear prod and cons.
#include "util/osdep.h"

#include <algorithm>
#include <climits>

#include "chardev/char.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-char.h"

namespace {

// Without a "size", the ring holds 64 KiB.
constexpr int64_t RINGBUF_DEFAULT_SIZE = 65536;
// The largest power of two in the signed 32-bit range: the ring's size is
// a signed 32-bit value where it enters.
constexpr int64_t RINGBUF_MAX_SIZE = int64_t{1} << 30;

struct RingBufChardev {
    Chardev parent;
    // A power of two.
    int64_t size;
    // Bytes ever written and ever read or skipped; 0 <= prod - cons <= size.
    int64_t prod;
    int64_t cons;
    // size bytes; a counter's position is counter & (size - 1).
    uint8_t *cbuf;
};

#define RINGBUF_CHARDEV(obj) OBJECT_CHECK(RingBufChardev, (obj), TYPE_CHARDEV_RINGBUF)
#define CHARDEV_IS_RINGBUF(chr) (object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_RINGBUF) != nullptr)

int64_t ringbuf_count(const RingBufChardev *d)
{
    return d->prod - d->cons;
}

// Appends every byte; when the ring is full the oldest bytes are
// overwritten and skipped.  The caller holds the write lock.
int ringbuf_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    if (!buf || len < 0) {
        errno = EINVAL;
        return -1;
    }
    const int64_t mask = d->size - 1;
    for (int i = 0; i < len; i++) {
        d->cbuf[d->prod++ & mask] = buf[i];
        if (d->prod - d->cons > d->size) {
            d->cons = d->prod - d->size;
        }
    }
    return len;
}

// Takes up to len of the oldest bytes; the count.
int ringbuf_chr_read(Chardev *chr, uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    const int64_t mask = d->size - 1;
    int i = 0;
    zyva_mutex_lock(&chr->write_lock);
    for (; i < len && d->cons != d->prod; i++) {
        buf[i] = d->cbuf[d->cons++ & mask];
    }
    zyva_mutex_unlock(&chr->write_lock);
    return i;
}

// As ringbuf_chr_read, but stops after the first NUL: a text reply ends
// there, so the bytes after it stay in the ring for the next read.
int ringbuf_read_text(Chardev *chr, uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    const int64_t mask = d->size - 1;
    int i = 0;
    zyva_mutex_lock(&chr->write_lock);
    while (i < len && d->cons != d->prod) {
        buf[i] = d->cbuf[d->cons++ & mask];
        if (buf[i++] == 0) {
            break;
        }
    }
    zyva_mutex_unlock(&chr->write_lock);
    return i;
}

void zyva_chr_open_ringbuf(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    RingBufChardev *d = RINGBUF_CHARDEV(chr);
    ChardevRingbuf *opts = nullptr;
    if (backend) {
        opts = backend->type == CHARDEV_BACKEND_KIND_MEMORY ? backend->u.memory.data
                                                            : backend->u.ringbuf.data;
    }
    int64_t size = opts && opts->has_size ? opts->size : RINGBUF_DEFAULT_SIZE;

    // The ring's size is a signed 32-bit value: beyond that it is refused
    // instead of being narrowed to something else.
    if (size > RINGBUF_MAX_SIZE) {
        error_set_generic(errp, "size of ringbuf chardev must be at most %" PRId64,
                          RINGBUF_MAX_SIZE);
        return;
    }
    if (size <= 0 || (size & (size - 1)) != 0) {
        error_set_generic(errp, "size of ringbuf chardev must be power of two");
        return;
    }
    // A ring the host cannot give is a failed creation, not a dead process.
    auto *cbuf = static_cast<uint8_t *>(g_try_malloc0(static_cast<gsize>(size)));
    if (!cbuf) {
        error_set_generic(errp, "cannot allocate %" PRId64 " bytes for ringbuf chardev", size);
        return;
    }
    d->size = size;
    d->prod = 0;
    d->cons = 0;
    d->cbuf = cbuf;
}

// "size" is a size option; 0 counts as absent.  Sizes beyond what a ring
// can have are refused here rather than narrowed to 32 bits (4G would
// otherwise become 0 and so the default).
void zyva_chr_parse_ringbuf(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const uint64_t val = zyva_opt_get_size(opts, "size", 0);
    backend->type = CHARDEV_BACKEND_KIND_RINGBUF;
    auto *ringbuf = g_new0(ChardevRingbuf, 1);
    backend->u.ringbuf.data = ringbuf;
    zyva_chr_parse_common(opts, ringbuf);
    if (val > static_cast<uint64_t>(RINGBUF_MAX_SIZE)) {
        error_set_generic(errp, "size of ringbuf chardev must be at most %" PRId64,
                          RINGBUF_MAX_SIZE);
        return;
    }
    if (val != 0) {
        ringbuf->has_size = true;
        ringbuf->size = static_cast<int64_t>(val);
    }
}

void char_ringbuf_finalize(Object *obj)
{
    RingBufChardev *d = RINGBUF_CHARDEV(obj);
    g_free(d->cbuf);
    d->cbuf = nullptr;
}

void char_ringbuf_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_ringbuf;
    cc->open = zyva_chr_open_ringbuf;
    cc->chr_write = ringbuf_chr_write;
}

const TypeRegistration char_ringbuf_type_info = {
    .name = TYPE_CHARDEV_RINGBUF,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(RingBufChardev),
    .instance_finalize = char_ringbuf_finalize,
    .class_init = char_ringbuf_class_init,
};

// Everything inherited.
const TypeRegistration char_memory_type_info = {
    .name = TYPE_CHARDEV_MEMORY,
    .parent = TYPE_CHARDEV_RINGBUF,
};

void register_types()
{
    type_register_static(&char_ringbuf_type_info);
    type_register_static(&char_memory_type_info);
}

// The ring device with that id; null with the error set.
Chardev *find_ringbuf(const char *device, Error **errp)
{
    Chardev *chr = zyva_chr_find(device);
    if (!chr) {
        error_set_generic(errp, "Device '%s' not found", device);
        return nullptr;
    }
    if (!CHARDEV_IS_RINGBUF(chr)) {
        error_set_generic(errp, "%s is not a ringbuf device", device);
        return nullptr;
    }
    return chr;
}

} // namespace

type_init(register_types)

    void zmp_ringbuf_write(const char *device, const char *data, bool has_format, DataFormat format,
                           Error **errp)
{
    Chardev *chr = find_ringbuf(device, errp);
    if (!chr) {
        return;
    }

    const uint8_t *write_data;
    uint8_t *decoded = nullptr;
    size_t write_count;
    if (has_format && format == DATA_FORMAT_BASE64) {
        decoded = zbase64_decode(data, SIZE_MAX, &write_count, errp);
        if (!decoded) {
            return;
        }
        write_data = decoded;
    } else {
        write_data = reinterpret_cast<const uint8_t *>(data);
        write_count = strlen(data);
    }

    // Straight into the ring (no log file), but under the write lock that
    // the front end's writers hold.
    int ret = 0;
    zyva_mutex_lock(&chr->write_lock);
    while (write_count > 0 && ret >= 0) {
        const int chunk = static_cast<int>(std::min<size_t>(write_count, INT_MAX));
        ret = ringbuf_chr_write(chr, write_data, chunk);
        write_data += chunk;
        write_count -= static_cast<size_t>(chunk);
    }
    zyva_mutex_unlock(&chr->write_lock);
    g_free(decoded);

    if (ret < 0) {
        error_set_generic(errp, "Failed to write to device %s", device);
    }
}

char *zmp_ringbuf_read(const char *device, int64_t size, bool has_format, DataFormat format,
                       Error **errp)
{
    Chardev *chr = find_ringbuf(device, errp);
    if (!chr) {
        return nullptr;
    }
    if (size <= 0) {
        error_set_generic(errp, "size must be greater than zero");
        return nullptr;
    }

    // The fill level never exceeds the ring's size, which fits an int.
    zyva_mutex_lock(&chr->write_lock);
    const int64_t count = ringbuf_count(RINGBUF_CHARDEV(chr));
    zyva_mutex_unlock(&chr->write_lock);
    const int want = static_cast<int>(std::min(size, count));

    const bool base64 = has_format && format == DATA_FORMAT_BASE64;
    auto *data = static_cast<uint8_t *>(g_malloc(static_cast<size_t>(want) + 1));
    const int got = base64 ? ringbuf_chr_read(chr, data, want) : ringbuf_read_text(chr, data, want);
    data[got] = 0;

    if (base64) {
        char *text = g_base64_encode(data, static_cast<gsize>(got));
        g_free(data);
        return text;
    }
    // The bytes as they are; the JSON writer replaces what is not UTF-8.
    return reinterpret_cast<char *>(data);
}
