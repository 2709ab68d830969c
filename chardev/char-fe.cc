// The front end of the character devices: binding a device model's record
// to a device (or to a slot of a multiplexer), its callbacks, and every
// operation a front end performs on its device.
//
// A device's finalization clears the bound record's chr, so each function
// tests for the device first; a record without one makes every operation a
// no-op with the documented "not available" result.
#include "util/osdep.h"

#include <algorithm>

#include "chardev/char-fe.h"
#include "chardev/char-io.h"
#include "chardev/char-mux.h"
#include "chardev/char.h"
#include "sysemu/replay.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// How long a blocking read waits before retrying after EAGAIN.
constexpr gulong READ_RETRY_US = 100;
// A blocking read gives up after this many successful partial reads, so a
// trickling back-end cannot hold the caller forever.
constexpr int READ_ALL_MAX_READS = 11;
// zyva_chr_fe_printf() cuts longer output.
constexpr size_t PRINTF_BUFFER_SIZE = 4096;

// Callers must have tested be->chr first, as the class is looked up through it with no check here.
ChardevClass *class_of(CharFrontEnd *be)
{
    return CHARDEV_GET_CLASS(be->chr);
}

} // namespace

// Binds the record and the device to each other. A plain device holds one front end in
// chr->frontend, while a multiplexer keeps up to MAX_MUX of them in an array. Both refusals return
// before b is written, so a failed call leaves the record as it was. A null chr is accepted and
// gives a record with no device.
bool zyva_chr_fe_init(CharFrontEnd *b, Chardev *chr, Error **errp)
{
    int tag = 0;
    if (chr) {
        if (CHARDEV_IS_MUX(chr)) {
            MuxChardev *d = MUX_CHARDEV(chr);
            if (d->mux_cnt >= MAX_MUX) {
                error_set_generic(errp, "Device '%s' is in use", chr->label);
                return false;
            }
            d->frontends[d->mux_cnt] = b;
            // The tag is the index of the slot just filled: the first front end gets 0 and mux_cnt
            // becomes 1. Focus changes and deinit find the slot again through this tag.
            tag = d->mux_cnt++;
        } else if (chr->frontend) {
            error_set_generic(errp, "Device '%s' is in use", chr->label);
            return false;
        } else {
            chr->frontend = b;
        }
    }
    b->fe_open = 0;
    b->tag = tag;
    b->chr = chr;
    return true;
}

void zyva_chr_fe_deinit(CharFrontEnd *b, bool del)
{
    g_assert(b);
    Chardev *chr = b->chr;
    if (!chr) {
        return;
    }
    // This has to run while b->chr is still set, because zyva_chr_fe_set_handlers() returns at
    // once without a device. With everything null it removes the input watch and marks the front
    // end closed.
    zyva_chr_fe_set_handlers(b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    if (chr->frontend == b) {
        chr->frontend = nullptr;
    }
    if (CHARDEV_IS_MUX(chr)) {
        MuxChardev *d = MUX_CHARDEV(chr);
        // Only the slot is emptied; mux_cnt stays as it is, so the tags of the other front ends
        // remain valid and this index is not handed out again.
        d->frontends[b->tag] = nullptr;
    }
    if (del) {
        object_unparent(OBJECT(chr));
    }
    b->chr = nullptr;
}

void zyva_chr_fe_set_handlers(CharFrontEnd *b, IOCanReadHandler *fd_can_read,
                              IOReadHandler *fd_read, IOEventHandler *fd_event,
                              BackendChangeHandler *be_change, void *opaque, GMainContext *context,
                              bool set_open)
{
    Chardev *chr = b->chr;
    if (!chr) {
        return;
    }

    bool fe_open = true;
    // be_change is not part of this test: a call that passes only be_change still counts as
    // closing the front end.
    if (!opaque && !fd_can_read && !fd_read && !fd_event) {
        fe_open = false;
        chr_remove_input_watch(chr);
    }
    b->chr_can_read = fd_can_read;
    b->chr_read = fd_read;
    b->chr_event = fd_event;
    b->chr_be_change = be_change;
    b->opaque = opaque;

    zyva_chr_be_update_read_handlers(chr, context);

    // With set_open false the handlers change but b->fe_open keeps its value, and the back end
    // gets no open or close notice from here.
    if (set_open) {
        zyva_chr_fe_set_open(b, fe_open);
    }
    if (fe_open) {
        // The new handlers are already stored at this point, so the opened event sent below finds
        // them in place. Taking focus does nothing unless the device is a multiplexer.
        zyva_chr_fe_take_focus(b);
        // A front end that binds late still learns that the device is open.
        if (chr->be_open) {
            zyva_chr_be_event(chr, CHR_EVENT_OPENED);
        }
    }
    if (CHARDEV_IS_MUX(chr)) {
        mux_chr_set_handlers(chr, context);
    }
}

void zyva_chr_fe_take_focus(CharFrontEnd *b)
{
    if (b->chr && CHARDEV_IS_MUX(b->chr)) {
        mux_set_focus(b->chr, b->tag);
    }
}

int zyva_chr_fe_write(CharFrontEnd *be, const uint8_t *buf, int len)
{
    if (!be->chr) {
        return 0;
    }
    return zyva_chr_write(be->chr, buf, len, false);
}

int zyva_chr_fe_write_all(CharFrontEnd *be, const uint8_t *buf, int len)
{
    if (!be->chr) {
        return 0;
    }
    return zyva_chr_write(be->chr, buf, len, true);
}

void zyva_chr_fe_printf(CharFrontEnd *be, const char *fmt, ...)
{
    char buf[PRINTF_BUFFER_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    // vsnprintf() returns the length the full text would have had, not what was stored. For 5000
    // characters n becomes 4095, which leaves out the terminating null byte.
    n = std::min(n, int(sizeof(buf)) - 1);
    zyva_chr_fe_write_all(be, reinterpret_cast<const uint8_t *>(buf), n);
}

// Reads synchronously until len bytes have arrived, the device returns 0, an error occurs or the
// read limit is reached. The result can therefore be shorter than len, and callers must check it.
// A device without chr_sync_read gives 0.
int zyva_chr_fe_read_all(CharFrontEnd *be, uint8_t *buf, int len)
{
    Chardev *chr = be->chr;
    if (!chr || !CHARDEV_GET_CLASS(chr)->chr_sync_read) {
        return 0;
    }
    bool replayed = zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY);
    // During replay the data and the result come from the recording, and the device itself is not
    // read.
    if (replayed && replay_mode == REPLAY_MODE_PLAY) {
        return replay_char_read_all_load(buf, len);
    }

    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    int offset = 0;
    int reads = 0;
    while (offset < len) {
        int res = cc->chr_sync_read(chr, buf + offset, len - offset);
        // errno must be tested right after the read, before another call can change it. These
        // retries do not count towards READ_ALL_MAX_READS.
        if (res == -1 && errno == EAGAIN) {
            g_usleep(READ_RETRY_US);
            continue;
        }
        if (res == 0) {
            break;
        }
        // An error discards the count of bytes already read, even though they are in buf. When
        // recording, the error is logged so that playback can return the same result.
        if (res < 0) {
            if (replayed && replay_mode == REPLAY_MODE_RECORD) {
                replay_char_read_all_save_error(res);
            }
            return res;
        }
        offset += res;
        // If each read delivers one byte and len is 20, the loop stops after the eleventh read and
        // returns 11.
        if (++reads >= READ_ALL_MAX_READS) {
            break;
        }
    }
    if (replayed && replay_mode == REPLAY_MODE_RECORD) {
        replay_char_read_all_save_buf(buf, offset);
    }
    return offset;
}

int zyva_chr_fe_ioctl(CharFrontEnd *be, int cmd, void *arg)
{
    Chardev *chr = be->chr;
    // A device with the replay feature refuses every ioctl, whatever the current replay mode.
    if (!chr || !CHARDEV_GET_CLASS(chr)->chr_ioctl ||
        zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY)) {
        return -ENOTSUP;
    }
    return CHARDEV_GET_CLASS(chr)->chr_ioctl(chr, cmd, arg);
}

int zyva_chr_fe_get_msgfds(CharFrontEnd *be, int *fds, int num)
{
    if (!be->chr || !class_of(be)->get_msgfds) {
        return -1;
    }
    return class_of(be)->get_msgfds(be->chr, fds, num);
}

int zyva_chr_fe_get_msgfd(CharFrontEnd *be)
{
    int fd;
    // fd is set only when exactly one descriptor was delivered, so any other result becomes -1
    // without reading it.
    int res = zyva_chr_fe_get_msgfds(be, &fd, 1) == 1 ? fd : -1;
    if (be->chr && zyva_chr_has_feature(be->chr, CHR_FEATURE_REPLAY)) {
        error_report("Replay: get msgfd is not supported for serial devices yet");
        exit(1);
    }
    return res;
}

int zyva_chr_fe_set_msgfds(CharFrontEnd *be, int *fds, int num)
{
    if (!be->chr || !class_of(be)->set_msgfds) {
        return -1;
    }
    return class_of(be)->set_msgfds(be->chr, fds, num);
}

void zyva_chr_fe_accept_input(CharFrontEnd *be)
{
    if (!be->chr) {
        return;
    }
    if (class_of(be)->chr_accept_input) {
        class_of(be)->chr_accept_input(be->chr);
    }
    // The notification is sent even when the class has no chr_accept_input hook.
    zyva_notify_event();
}

Chardev *zyva_chr_fe_get_driver(CharFrontEnd *be)
{
    // A front end that may get a replacement device must not keep the
    // old one.
    g_assert(be->chr_be_change == nullptr);
    return be->chr;
}

bool zyva_chr_fe_has_chardev(CharFrontEnd *be)
{
    return be->chr != nullptr;
}

bool zyva_chr_fe_backend_open(CharFrontEnd *be)
{
    return be->chr && be->chr->be_open;
}

// Unlike most operations here, a missing device is reported through errp as well as by the return
// value.
int zyva_chr_fe_wait_connected(CharFrontEnd *be, Error **errp)
{
    if (!be->chr) {
        error_set_generic(errp, "missing associated backend");
        return -1;
    }
    return zyva_chr_wait_connected(be->chr, errp);
}

void zyva_chr_fe_set_echo(CharFrontEnd *be, bool echo)
{
    if (be->chr && class_of(be)->chr_set_echo) {
        class_of(be)->chr_set_echo(be->chr, echo);
    }
}

void zyva_chr_fe_set_open(CharFrontEnd *be, int fe_open)
{
    // The hook runs only when the state changes, so repeated calls with the same value never reach
    // the back end. A newly bound record starts at 0.
    if (!be->chr || be->fe_open == fe_open) {
        return;
    }
    be->fe_open = fe_open;
    if (class_of(be)->chr_set_fe_open) {
        class_of(be)->chr_set_fe_open(be->chr, fe_open);
    }
}

// Returns the source id, or 0 when no watch could be made.
guint zyva_chr_fe_add_watch(CharFrontEnd *be, GIOCondition cond, FEWatchFunc *func, void *user_data)
{
    Chardev *chr = be->chr;
    if (!chr || !class_of(be)->chr_add_watch) {
        return 0;
    }
    GSource *src = class_of(be)->chr_add_watch(chr, cond);
    if (!src) {
        return 0;
    }
    // The source calls it with its own arguments; glib's prototype is only
    // the common carrier type.
    g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func)),
                          user_data, nullptr);
    // The id belongs to chr->main_context, so removal must look there; g_source_remove() searches
    // only the default context. Attaching takes its own reference, which is why ours can be
    // dropped next.
    guint tag = g_source_attach(src, chr->main_context);
    g_source_unref(src);
    return tag;
}

void zyva_chr_fe_disconnect(CharFrontEnd *be)
{
    if (be->chr && class_of(be)->chr_disconnect) {
        class_of(be)->chr_disconnect(be->chr);
    }
}
