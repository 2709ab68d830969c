// A random-number back-end reached over a character device speaking the
// entropy-gathering daemon's protocol: {0x02, n} asks for n bytes (1 to
// 255), which come back with no header.
#include "util/osdep.h"

#include "sysemu/rng.h"

#include "chardev/char-fe.h"
#include "util/error.h"

#include <algorithm>

namespace {

// Turns entropy requests into daemon commands and deals the reply bytes out to waiting requests.
// The opened hook finds the character device by name and installs the read handlers; afterwards
// request_entropy sends commands, chr_can_read reports how many bytes are still owed, and chr_read
// fills and completes requests. Replies carry no tag, so the order of the shared requests list is
// all that ties a byte to its request.
#define RNG_EGD(obj) OBJECT_CHECK(RngEgd, (obj), TYPE_RNG_EGD)

constexpr uint8_t EGD_READ_BLOCKING = 0x02;
constexpr size_t EGD_MAX_COUNT = 255;

struct RngEgd {
    // Must stay first: the read handlers receive an RngEgd pointer as opaque and cast it straight
    // to RngBackend.
    RngBackend parent;
    CharFrontEnd chr;
    char *chr_name;
};

void request_entropy(RngBackend *b, RngRequest *req)
{
    RngEgd *s = RNG_EGD(b);
    // The count has to fit one byte, so large requests are split: 600 bytes become commands for
    // 255, 255 and 90.
    for (size_t remaining = req->size; remaining > 0;) {
        size_t n = std::min(remaining, EGD_MAX_COUNT);
        const uint8_t header[2] = {EGD_READ_BLOCKING, uint8_t(n)};
        // The daemon's answers come in the order asked; the write blocks
        // until the whole command is out.
        zyva_chr_fe_write_all(&s->chr, header, sizeof(header));
        remaining -= n;
    }
}

int chr_can_read(void *opaque)
{
    RngBackend *b = static_cast<RngBackend *>(opaque);
    size_t size = 0;
    for (RngRequest *req = b->requests.first; req; req = req->next.next) {
        size += req->size - req->offset;
    }
    // The sum is capped because the handler returns an int. With nothing pending it is 0, so no
    // input is invited.
    return int(std::min<size_t>(size, INT32_MAX));
}

void chr_read(void *opaque, const uint8_t *buf, int size)
{
    RngBackend *b = static_cast<RngBackend *>(opaque);
    size_t pos = 0;
    size_t len = size_t(size);
    // One chunk may span requests: with 10 and 20 bytes owed, 16 arriving bytes complete the first
    // and leave the second at offset 6. Bytes beyond the last request are dropped.
    while (len > 0 && b->requests.first) {
        RngRequest *req = b->requests.first;
        size_t n = std::min(len, req->size - req->offset);
        memcpy(req->data + req->offset, buf + pos, n);
        req->offset += n;
        pos += n;
        len -= n;
        if (req->offset == req->size) {
            // The receiver must use or copy the data during this call, since the next line frees
            // both the buffer and the request.
            req->receive_entropy(req->opaque, req->data, req->size);
            rng_backend_finalize_request(b, req);
        }
    }
}

void opened(RngBackend *b, Error **errp)
{
    RngEgd *s = RNG_EGD(b);
    if (!s->chr_name) {
        error_set_generic(errp, "Parameter '%s' expects %s", "chardev", "a valid character device");
        return;
    }
    Chardev *chr = zyva_chr_find(s->chr_name);
    if (!chr) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", s->chr_name);
        return;
    }
    if (!zyva_chr_fe_init(&s->chr, chr, errp)) {
        return;
    }
    zyva_chr_fe_set_handlers(&s->chr, chr_can_read, chr_read, nullptr, nullptr, s, nullptr, true);
}

char *get_chardev(Object *obj, Error **)
{
    RngEgd *s = RNG_EGD(obj);
    Chardev *chr = zyva_chr_fe_get_driver(&s->chr);
    // Reports the device actually attached, not the stored name, so a name that was set but not
    // yet opened reads as null.
    return chr ? g_strdup(chr->label) : nullptr;
}

void set_chardev(Object *obj, const char *value, Error **errp)
{
    RngEgd *s = RNG_EGD(obj);
    // The name is used just once, on opening, so a later change would have no effect on the
    // connection.
    if (s->parent.opened) {
        error_set_generic(errp, "Insufficient permission to perform this operation");
        return;
    }
    g_free(s->chr_name);
    s->chr_name = g_strdup(value);
}

void egd_finalize(Object *obj)
{
    RngEgd *s = RNG_EGD(obj);
    zyva_chr_fe_deinit(&s->chr, false);
    g_free(s->chr_name);
}

void egd_class_init(ObjectClass *klass, void *)
{
    RngBackendClass *rbc = RNG_BACKEND_CLASS(klass);
    rbc->request_entropy = request_entropy;
    rbc->opened = opened;
    object_class_property_add_str(klass, "chardev", get_chardev, set_chardev, &error_abort);
}

const TypeRegistration egd_info = {
    .name = TYPE_RNG_EGD,
    .parent = TYPE_RNG_BACKEND,
    .instance_size = sizeof(RngEgd),
    .instance_finalize = egd_finalize,
    .class_init = egd_class_init,
};

void register_types()
{
    type_register_static(&egd_info);
}

} // namespace

type_init(register_types)
