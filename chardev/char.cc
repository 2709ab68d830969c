// The character device core: the abstract type "chardev", the write path
// with its log file and record/replay, delivery of received bytes and
// events to the front end, creation and opening of devices, the
// "/chardevs" container and the machine-done hook.
//
// Writes may come from any thread: one pass of zyva_chr_write_buffer()
// holds write_lock from the first chr_write to the end of its log append,
// so the log holds exactly the bytes the back-end took, in order, however
// many threads write.  Everything else runs on the main loop thread.
#include "util/osdep.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unistd.h>
#include <utility>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "sysemu/runstate.h"
#include "sysemu/replay.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/notify.h"

namespace {

// How long a whole write or a log append waits before retrying after
// EAGAIN.
constexpr gulong EAGAIN_RETRY_US = 100;

// Guards the filename of every device (zyva_chr_set_filename()).
std::mutex filename_lock;

bool is_replayed(Chardev *chr)
{
    return zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY);
}

// Appends what the back-end took to the log; failures other than EAGAIN
// give up silently (the log is a convenience, not part of the stream).
void zyva_chr_write_log(Chardev *chr, const uint8_t *buf, size_t len)
{
    if (chr->log_fd < 0) {
        return;
    }
    size_t done = 0;
    while (done < len) {
        ssize_t ret = write(chr->log_fd, buf + done, len - done);
        if (ret < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (errno == EAGAIN) {
                g_usleep(EAGAIN_RETRY_US);
            }
            continue;
        }
        if (ret <= 0) {
            return;
        }
        done += size_t(ret);
    }
}

// The common members of any backend description.
ChardevCommon *backend_common(ChardevBackend *backend)
{
    switch (backend->type) {
    case CHARDEV_BACKEND_KIND_FILE:
        return backend->u.file.data;
    case CHARDEV_BACKEND_KIND_SERIAL:
        return backend->u.serial.data;
    case CHARDEV_BACKEND_KIND_PARALLEL:
        return backend->u.parallel.data;
    case CHARDEV_BACKEND_KIND_PIPE:
        return backend->u.pipe.data;
    case CHARDEV_BACKEND_KIND_SOCKET:
        return backend->u.socket.data;
    case CHARDEV_BACKEND_KIND_UDP:
        return backend->u.udp.data;
    case CHARDEV_BACKEND_KIND_PTY:
        return backend->u.pty.data;
    case CHARDEV_BACKEND_KIND_NULL:
        return backend->u.null.data;
    case CHARDEV_BACKEND_KIND_MUX:
        return backend->u.mux.data;
    case CHARDEV_BACKEND_KIND_MSMOUSE:
        return backend->u.msmouse.data;
    case CHARDEV_BACKEND_KIND_WCTABLET:
        return backend->u.wctablet.data;
    case CHARDEV_BACKEND_KIND_BRAILLE:
        return backend->u.braille.data;
    case CHARDEV_BACKEND_KIND_TESTDEV:
        return backend->u.testdev.data;
    case CHARDEV_BACKEND_KIND_STDIO:
        return backend->u.stdio.data;
    case CHARDEV_BACKEND_KIND_CONSOLE:
        return backend->u.console.data;
    case CHARDEV_BACKEND_KIND_SPICEVMC:
        return backend->u.spicevmc.data;
    case CHARDEV_BACKEND_KIND_SPICEPORT:
        return backend->u.spiceport.data;
    case CHARDEV_BACKEND_KIND_VC:
        return backend->u.vc.data;
    case CHARDEV_BACKEND_KIND_RINGBUF:
        return backend->u.ringbuf.data;
    case CHARDEV_BACKEND_KIND_MEMORY:
        return backend->u.memory.data;
    case CHARDEV_BACKEND_KIND__MAX:
        break;
    }
    g_assert_not_reached();
}

// ---- The base type ----

// The base class's writer: takes every byte and drops it.
int null_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    return len;
}

void char_default_be_event(Chardev *chr, ChrEvent event)
{
    CharFrontEnd *fe = chr->frontend;
    if (fe && fe->chr_event) {
        fe->chr_event(fe->opaque, event);
    }
}

void char_init(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    chr->log_fd = -1;
    zyva_mutex_init(&chr->write_lock);
}

void char_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    if (chr->frontend) {
        chr->frontend->chr = nullptr;
    }
    g_free(chr->filename);
    g_free(chr->label);
    if (chr->log_fd != -1) {
        close(chr->log_fd);
    }
    zyva_mutex_destroy(&chr->write_lock);
}

void char_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = null_chr_write;
    cc->chr_be_event = char_default_be_event;
}

const TypeRegistration char_type_info = {
    .name = TYPE_CHARDEV,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Chardev),
    .instance_init = char_init,
    .instance_finalize = char_finalize,
    .abstract = true,
    .class_size = sizeof(ChardevClass),
    .class_init = char_class_init,
};

// ---- Machine-done hook ----

int chardev_machine_done_notify_one(Object *child, void *opaque)
{
    Chardev *chr = reinterpret_cast<Chardev *>(object_dynamic_cast(child, TYPE_CHARDEV));
    if (!chr) {
        return 0;
    }
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->chr_machine_done ? cc->chr_machine_done(chr) : 0;
}

void chardev_machine_done_hook(Notifier *notify, void *data)
{
    int ret = object_child_foreach(zyva_chr_get_chardevs_root(), chardev_machine_done_notify_one,
                                   nullptr);
    if (ret) {
        error_report("Failed to call chardev machine_done hooks");
        exit(1);
    }
}

Notifier chardev_machine_done_notify = {.notify = chardev_machine_done_hook};

void register_types()
{
    type_register_static(&char_type_info);
    // Devices created after machine creation completes never get the hook.
    zyva_add_machine_init_done_notifier(&chardev_machine_done_notify);
}

type_init(register_types)

} // namespace

// ---- Writing ----

int zyva_chr_write_buffer(Chardev *chr, const uint8_t *buf, int len, int *offset, bool write_all)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    int res = 0;
    *offset = 0;

    zyva_mutex_lock(&chr->write_lock);
    while (*offset < len) {
        res = cc->chr_write(chr, buf + *offset, len - *offset);
        if (res < 0 && errno == EAGAIN && write_all) {
            g_usleep(EAGAIN_RETRY_US);
            continue;
        }
        if (res <= 0) {
            break;
        }
        *offset += res;
        if (!write_all) {
            break;
        }
    }
    if (*offset > 0) {
        zyva_chr_write_log(chr, buf, size_t(*offset));
    }
    zyva_mutex_unlock(&chr->write_lock);
    return res;
}

int zyva_chr_write(Chardev *chr, const uint8_t *buf, int len, bool write_all)
{
    int offset = 0;
    int res;

    if (is_replayed(chr) && replay_mode == REPLAY_MODE_PLAY) {
        replay_char_write_event_load(&res, &offset);
        // A log that claims more than the caller wrote must not make the
        // device read past the caller's buffer.
        offset = std::clamp(offset, 0, len);
        int ignored;
        zyva_chr_write_buffer(chr, buf, offset, &ignored, true);
        // The caller sees what it saw when recording: the count, or the
        // error (the last chr_write result alone would differ for a whole
        // write that the back-end took in pieces).
        return res < 0 ? res : offset;
    }

    res = zyva_chr_write_buffer(chr, buf, len, &offset, write_all);
    if (is_replayed(chr) && replay_mode == REPLAY_MODE_RECORD) {
        replay_char_write_event_save(res, offset);
    }
    return res < 0 ? res : offset;
}

// ---- Delivery to the front end ----

int zyva_chr_be_can_write(Chardev *chr)
{
    CharFrontEnd *fe = chr->frontend;
    if (!fe || !fe->chr_can_read) {
        return 0;
    }
    return fe->chr_can_read(fe->opaque);
}

void zyva_chr_be_write_impl(Chardev *chr, const uint8_t *buf, int len)
{
    CharFrontEnd *fe = chr->frontend;
    if (fe && fe->chr_read) {
        fe->chr_read(fe->opaque, buf, len);
    }
}

void zyva_chr_be_write(Chardev *chr, const uint8_t *buf, int len)
{
    if (!is_replayed(chr)) {
        zyva_chr_be_write_impl(chr, buf, len);
        return;
    }
    // In play mode the log supplies the input.
    if (replay_mode == REPLAY_MODE_PLAY) {
        return;
    }
    replay_chr_be_write(chr, buf, len);
}

void zyva_chr_be_event(Chardev *chr, ChrEvent event)
{
    switch (event) {
    case CHR_EVENT_OPENED:
        chr->be_open = 1;
        break;
    case CHR_EVENT_CLOSED:
        chr->be_open = 0;
        break;
    case CHR_EVENT_BREAK:
    case CHR_EVENT_MUX_IN:
    case CHR_EVENT_MUX_OUT:
        break;
    }
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->chr_be_event) {
        cc->chr_be_event(chr, event);
    }
}

void zyva_chr_be_update_read_handlers(Chardev *chr, GMainContext *context)
{
    // Published: the machine-done hook reads it from the main thread while
    // an I/O thread sets it.
    std::atomic_ref(chr->main_context).store(context, std::memory_order_release);
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->chr_update_read_handler) {
        cc->chr_update_read_handler(chr);
    }
}

void zyva_chr_set_filename(Chardev *chr, char *filename)
{
    char *old;
    {
        std::lock_guard guard(filename_lock);
        old = std::exchange(chr->filename, filename);
    }
    g_free(old);
}

char *zyva_chr_dup_filename(Chardev *chr)
{
    std::lock_guard guard(filename_lock);
    return g_strdup(chr->filename);
}

// ---- Class slots with defaults ----

int zyva_chr_add_client(Chardev *chr, int fd)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->chr_add_client ? cc->chr_add_client(chr, fd) : -1;
}

int zyva_chr_wait_connected(Chardev *chr, Error **errp)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    return cc->chr_wait_connected ? cc->chr_wait_connected(chr, errp) : 0;
}

bool zyva_chr_has_feature(Chardev *chr, ChardevFeature feature)
{
    return (chr->features >> unsigned(feature)) & 1;
}

void zyva_chr_set_feature(Chardev *chr, ChardevFeature feature)
{
    chr->features |= 1ul << unsigned(feature);
}

bool zyva_chr_is_busy(Chardev *chr)
{
    // A multiplexer's slot count never falls below 0, so it always counts
    // as busy.
    if (CHARDEV_IS_MUX(chr)) {
        return true;
    }
    return chr->frontend != nullptr;
}

// ---- The container ----

Object *zyva_chr_get_chardevs_root()
{
    return container_get(object_get_root(), "/chardevs");
}

Chardev *zyva_chr_find(const char *id)
{
    Object *obj = object_resolve_path_component(zyva_chr_get_chardevs_root(), id);
    return reinterpret_cast<Chardev *>(object_dynamic_cast(obj, TYPE_CHARDEV));
}

void zyva_chr_cleanup()
{
    object_unparent(zyva_chr_get_chardevs_root());
}

// ---- Opening and creation ----

void zyva_char_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevCommon *common = backend ? backend_common(backend) : nullptr;
    if (common && common->has_logfile) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        flags |= common->has_logappend && common->logappend ? O_APPEND : O_TRUNC;
        chr->log_fd = open(common->logfile, flags, 0666);
        if (chr->log_fd < 0) {
            error_set_errno(errp, errno, "Unable to open logfile %s", common->logfile);
            return;
        }
    }
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->open) {
        cc->open(chr, backend, be_opened, errp);
    }
}

Chardev *zyva_chardev_new(const char *id, const char *typename_, ChardevBackend *backend,
                          Error **errp)
{
    g_assert(g_str_has_prefix(typename_, CHARDEV_TYPE_PREFIX));

    Object *obj = object_new(typename_);
    Chardev *chr = CHARDEV(obj);
    chr->label = g_strdup(id);

    bool be_opened = true;
    Error *local_err = nullptr;
    zyva_char_open(chr, backend, &be_opened, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        object_unref(obj);
        return nullptr;
    }

    if (!chr->filename) {
        chr->filename = g_strdup(typename_ + CHARDEV_TYPE_PREFIX_LEN);
    }
    if (be_opened) {
        // Only records be_open: no front end is bound yet.
        zyva_chr_be_event(chr, CHR_EVENT_OPENED);
    }

    if (id) {
        object_property_add_child(zyva_chr_get_chardevs_root(), id, obj, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            object_unref(obj);
            return nullptr;
        }
        // The container owns it now.
        object_unref(obj);
    }
    return chr;
}

GSource *zyva_chr_timeout_add_ms(Chardev *chr, guint ms, ChrTimeoutFunc *func, void *opaque)
{
    g_assert(func);
    GSource *source = g_timeout_source_new(ms);
    g_source_set_callback(source, func, opaque, nullptr);
    g_source_attach(source, chr->main_context);
    return source;
}
