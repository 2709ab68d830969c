// Test back-end "chardev-capture": keeps every byte written to it, may take
// only part of each write, and can stand in as the underlying device of a
// multiplexer (its input is what a test "types" on it).
#pragma once

#include "util/osdep.h"

#include <mutex>
#include <string>
#include <string_view>

#include "chardev/char.h"
#include "util/error.h"
#include "zom/object.h"

#define TYPE_CHARDEV_CAPTURE "chardev-capture"

struct CaptureChardev {
    Chardev parent;
    // Every byte taken, in order (a GString: records have no constructors).
    GString *out;
    // Bytes taken per write; 0 or less takes all.
    int take_limit;
    // Also copies what it takes to stderr (for death tests).
    bool echo_stderr;
    // chr_write calls.
    int writes;
};

#define CAPTURE_CHARDEV(obj) OBJECT_CHECK(CaptureChardev, (obj), TYPE_CHARDEV_CAPTURE)

namespace capture_chardev_detail {

inline int capture_write(Chardev *chr, const uint8_t *buf, int len)
{
    CaptureChardev *c = CAPTURE_CHARDEV(chr);
    c->writes++;
    const int n = c->take_limit > 0 && c->take_limit < len ? c->take_limit : len;
    g_string_append_len(c->out, reinterpret_cast<const char *>(buf), n);
    if (c->echo_stderr) {
        fwrite(buf, 1, static_cast<size_t>(n), stderr);
        fflush(stderr);
    }
    return n;
}

// Fires at once: enough to see that a watch was asked of this device.
inline GSource *capture_add_watch(Chardev *chr, GIOCondition cond)
{
    return g_idle_source_new();
}

inline void capture_init(Object *obj)
{
    CAPTURE_CHARDEV(obj)->out = g_string_new(nullptr);
}

inline void capture_finalize(Object *obj)
{
    g_string_free(CAPTURE_CHARDEV(obj)->out, TRUE);
}

inline void capture_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = capture_write;
    cc->chr_add_watch = capture_add_watch;
}

inline const TypeRegistration capture_info = {
    .name = TYPE_CHARDEV_CAPTURE,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(CaptureChardev),
    .instance_init = capture_init,
    .instance_finalize = capture_finalize,
    .class_init = capture_class_init,
};

} // namespace capture_chardev_detail

// Registers the object types of the program and the capture type, once.
inline void register_chardev_test_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        module_call_init(MODULE_INIT_ZOM);
        type_register_static(&capture_chardev_detail::capture_info);
    });
}

// A capture device with the id, owned by "/chardevs".
inline CaptureChardev *capture_new(const char *id, int take_limit = 0)
{
    Chardev *chr = zyva_chardev_new(id, TYPE_CHARDEV_CAPTURE, nullptr, &error_abort);
    CaptureChardev *c = CAPTURE_CHARDEV(chr);
    c->take_limit = take_limit;
    return c;
}

inline std::string capture_text(const CaptureChardev *c)
{
    return std::string(c->out->str, c->out->len);
}

inline void capture_clear(CaptureChardev *c)
{
    g_string_truncate(c->out, 0);
}

// Delivers text as received input, the way a gated input watch does: one
// byte at a time while the front end says it can take one.  The count
// delivered; the rest is held back.
inline size_t type_on(Chardev *chr, std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && zyva_chr_be_can_write(chr) > 0) {
        zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>(text.data() + i), 1);
        i++;
    }
    return i;
}
