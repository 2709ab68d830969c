// The multiplexer ("chardev-mux"); see chardev/char-mux.h.
//
// Input: bytes from the underlying device pass the escape processor and go
// to the front end that had the focus when the read began, directly when
// it can take them and nothing is queued before them, else into that
// slot's 32-byte ring.  The multiplexer asks the underlying device for one
// byte at a time while the ring has room, and for what the front end takes
// once it is full, so no input is lost and none is read before a front end
// took the focus.
#include "util/osdep.h"

#include "chardev/char-mux.h"
#include "block/block-backend.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

// The class slots and the callbacks installed on the underlying device
// only ever see a multiplexer (the callbacks' opaque is the multiplexer
// itself), so the per-byte paths skip the checked cast.
MuxChardev *mux_of(void *chr)
{
    return static_cast<MuxChardev *>(chr);
}

// Sends event to the record in slot mux_nr, when there is one with an
// event callback.
void mux_chr_send_event(MuxChardev *d, int mux_nr, ChrEvent event)
{
    CharFrontEnd *be = d->frontends[mux_nr];
    if (be && be->chr_event) {
        be->chr_event(be->opaque, event);
    }
}

// Output of every front end.  With time stamps, each line starts with the
// time since stamping began; the stamps are not counted in the result.
// Runs under the multiplexer's write lock (the write path takes it), which
// guards linestart and timestamps_start.
int mux_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    MuxChardev *d = mux_of(chr);
    if (!d->timestamps) {
        return zyva_chr_fe_write(&d->base, buf, len);
    }

    int ret = 0;
    for (int i = 0; i < len; i++) {
        if (d->linestart) {
            int64_t ti = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME);
            if (d->timestamps_start == -1) {
                d->timestamps_start = ti;
            }
            ti -= d->timestamps_start;
            const int64_t secs = ti / 1000;
            char stamp[64];
            snprintf(stamp, sizeof(stamp), "[%02d:%02d:%02d.%03d] ", static_cast<int>(secs / 3600),
                     static_cast<int>((secs / 60) % 60), static_cast<int>(secs % 60),
                     static_cast<int>(ti % 1000));
            zyva_chr_fe_write_all(&d->base, reinterpret_cast<const uint8_t *>(stamp),
                                  static_cast<int>(strlen(stamp)));
            d->linestart = 0;
        }
        ret += zyva_chr_fe_write(&d->base, buf + i, 1);
        if (buf[i] == '\n') {
            d->linestart = 1;
        }
    }
    return ret;
}

constexpr const char *mux_help[] = {
    "% h    print this help\n\r",
    "% x    exit emulator\n\r",
    "% s    save disk data back to file (if -snapshot)\n\r",
    "% t    toggle console timestamps\n\r",
    "% b    send break (magic sysrq)\n\r",
    "% c    switch between console and monitor\n\r",
    "% %  sends %\n\r",
};

void write_whole(Chardev *chr, const char *text, size_t len)
{
    zyva_chr_write(chr, reinterpret_cast<const uint8_t *>(text), static_cast<int>(len), true);
}

// Writes the help text on the multiplexer itself, so through its time
// stamps; "%" stands for the escape character's name.
void mux_print_help(Chardev *chr)
{
    char ebuf[16] = "Escape-Char";
    char cbuf[64] = "\n\r";
    if (term_escape_char > 0 && term_escape_char < 26) {
        snprintf(ebuf, sizeof(ebuf), "C-%c", term_escape_char - 1 + 'a');
    } else {
        snprintf(cbuf, sizeof(cbuf), "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r",
                 term_escape_char);
    }
    write_whole(chr, cbuf, strlen(cbuf));
    for (const char *line : mux_help) {
        for (const char *p = line; *p; p++) {
            if (*p == '%') {
                write_whole(chr, ebuf, strlen(ebuf));
            } else {
                write_whole(chr, p, 1);
            }
        }
    }
}

// The escape processor: true when ch goes on to the front end, false when
// it was consumed (the escape character, or the command after it).
bool mux_proc_byte(Chardev *chr, MuxChardev *d, int ch)
{
    if (!d->term_got_escape) {
        if (ch == term_escape_char) {
            d->term_got_escape = 1;
            return false;
        }
        return true;
    }

    d->term_got_escape = 0;
    // Typing the escape character twice sends it once.
    if (ch == term_escape_char) {
        return true;
    }
    switch (ch) {
    case '?':
    case 'h':
        mux_print_help(chr);
        break;
    case 'x': {
        static const char term[] = "ZYVA: Terminated\n\r";
        write_whole(chr, term, sizeof(term) - 1);
        exit(0);
    }
    case 's':
        blk_commit_all();
        break;
    case 'b':
        zyva_chr_be_event(chr, CHR_EVENT_BREAK);
        break;
    case 'c':
        g_assert(d->mux_cnt > 0);
        mux_set_focus(chr, (d->focus + 1) % d->mux_cnt);
        break;
    case 't':
        zyva_mutex_lock(&chr->write_lock);
        d->timestamps = !d->timestamps;
        d->timestamps_start = -1;
        d->linestart = 0;
        zyva_mutex_unlock(&chr->write_lock);
        break;
    default:
        break;
    }
    return false;
}

uint32_t ring_fill(const MuxChardev *d, int m)
{
    return d->prod[m] - d->cons[m];
}

// Hands the focused front end what waits in its ring, one byte per call,
// while it takes input.
void mux_chr_accept_input(Chardev *chr)
{
    MuxChardev *d = mux_of(chr);
    const int m = d->focus;
    if (m < 0) {
        return;
    }
    CharFrontEnd *be = d->frontends[m];
    while (be && ring_fill(d, m) > 0 && be->chr_can_read && be->chr_read &&
           be->chr_can_read(be->opaque)) {
        be->chr_read(be->opaque, &d->buffer[m][d->cons[m]++ & MUX_BUFFER_MASK], 1);
    }
}

// Nothing is read before a front end took the focus; then one byte while
// the focused slot's ring has room, else what its front end takes.
int mux_chr_can_read(void *opaque)
{
    MuxChardev *d = mux_of(opaque);
    const int m = d->focus;
    if (m < 0) {
        return 0;
    }
    if (ring_fill(d, m) < MUX_BUFFER_SIZE) {
        return 1;
    }
    CharFrontEnd *be = d->frontends[m];
    if (be && be->chr_can_read) {
        return be->chr_can_read(be->opaque);
    }
    return 0;
}

void mux_chr_read(void *opaque, const uint8_t *buf, int size)
{
    Chardev *chr = static_cast<Chardev *>(opaque);
    MuxChardev *d = mux_of(opaque);
    // The focus may move with an escape-c inside this read; the rest of
    // the read still goes where it began.
    const int m = d->focus;
    if (m < 0) {
        // Only an underlying device that ignored can-read gets here; no
        // front end exists to take the bytes.
        return;
    }
    CharFrontEnd *be = d->frontends[m];

    mux_chr_accept_input(chr);

    for (int i = 0; i < size; i++) {
        if (!mux_proc_byte(chr, d, buf[i])) {
            continue;
        }
        if (ring_fill(d, m) == 0 && be && be->chr_can_read && be->chr_read &&
            be->chr_can_read(be->opaque)) {
            be->chr_read(be->opaque, &buf[i], 1);
        } else if (ring_fill(d, m) < MUX_BUFFER_SIZE) {
            d->buffer[m][d->prod[m]++ & MUX_BUFFER_MASK] = buf[i];
        }
        // Else the ring is full, which input within what can-read asked
        // for never causes (the drain above freed a slot for each byte the
        // front end said it could take); the byte is dropped rather than
        // overwrite bytes the front end has not seen.
    }
}

void mux_chr_event(void *opaque, ChrEvent event)
{
    mux_chr_send_all_event(static_cast<Chardev *>(opaque), event);
}

// Events raised on the multiplexer itself reach the focused front end.
void mux_chr_be_event(Chardev *chr, ChrEvent event)
{
    MuxChardev *d = mux_of(chr);
    if (d->focus == -1) {
        return;
    }
    mux_chr_send_event(d, d->focus, event);
}

GSource *mux_chr_add_watch(Chardev *s, GIOCondition cond)
{
    MuxChardev *d = MUX_CHARDEV(s);
    Chardev *chr = zyva_chr_fe_get_driver(&d->base);
    if (!chr) {
        return nullptr;
    }
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (!cc->chr_add_watch) {
        return nullptr;
    }
    return cc->chr_add_watch(chr, cond);
}

// At machine completion: every front end learns that the device is open,
// and be_open is recorded so that later front ends get the event too.
int open_muxes(Chardev *chr)
{
    mux_chr_send_all_event(chr, CHR_EVENT_OPENED);
    zyva_chr_be_event(chr, CHR_EVENT_OPENED);
    return 0;
}

void zyva_chr_open_mux(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    const ChardevMux *mux = backend ? backend->u.mux.data : nullptr;
    if (!mux || !mux->chardev) {
        error_set_generic(errp, "chardev: mux: no chardev given");
        return;
    }
    Chardev *drv = zyva_chr_find(mux->chardev);
    if (!drv) {
        error_set_generic(errp, "mux: base chardev %s not found", mux->chardev);
        return;
    }
    d->focus = -1;
    // Created before the machine exists, it opens at machine completion.
    *be_opened = machine_init_done;
    zyva_chr_fe_init(&d->base, drv, errp);
}

void zyva_chr_parse_mux(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *chardev = zyva_opt_get(opts, "chardev");
    if (!chardev) {
        error_set_generic(errp, "chardev: mux: no chardev given");
        return;
    }
    backend->type = CHARDEV_BACKEND_KIND_MUX;
    auto *mux = g_new0(ChardevMux, 1);
    backend->u.mux.data = mux;
    zyva_chr_parse_common(opts, mux);
    mux->chardev = g_strdup(chardev);
}

void char_mux_init(Object *obj)
{
    MuxChardev *d = MUX_CHARDEV(obj);
    d->focus = -1;
    d->timestamps_start = -1;
}

// The front ends lose their device; the underlying device stays.
void char_mux_finalize(Object *obj)
{
    MuxChardev *d = MUX_CHARDEV(obj);
    for (int i = 0; i < d->mux_cnt; i++) {
        CharFrontEnd *be = d->frontends[i];
        if (be) {
            be->chr = nullptr;
        }
    }
    zyva_chr_fe_deinit(&d->base, false);
}

void char_mux_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = zyva_chr_parse_mux;
    cc->open = zyva_chr_open_mux;
    cc->chr_write = mux_chr_write;
    cc->chr_accept_input = mux_chr_accept_input;
    cc->chr_add_watch = mux_chr_add_watch;
    cc->chr_be_event = mux_chr_be_event;
    cc->chr_machine_done = open_muxes;
}

const TypeRegistration char_mux_type_info = {
    .name = TYPE_CHARDEV_MUX,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(MuxChardev),
    .instance_init = char_mux_init,
    .instance_finalize = char_mux_finalize,
    .class_init = char_mux_class_init,
};

void register_types()
{
    type_register_static(&char_mux_type_info);
}

} // namespace

type_init(register_types)

    void mux_chr_set_handlers(Chardev *chr, GMainContext *context)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    zyva_chr_fe_set_handlers(&d->base, mux_chr_can_read, mux_chr_read, mux_chr_event, nullptr, chr,
                             context, true);
}

void mux_set_focus(Chardev *chr, int focus)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    g_assert(focus >= 0);
    g_assert(focus < d->mux_cnt);
    if (d->focus != -1) {
        mux_chr_send_event(d, d->focus, CHR_EVENT_MUX_OUT);
    }
    d->focus = focus;
    mux_chr_send_event(d, d->focus, CHR_EVENT_MUX_IN);
}

void mux_chr_send_all_event(Chardev *chr, ChrEvent event)
{
    MuxChardev *d = MUX_CHARDEV(chr);
    if (!machine_init_done) {
        return;
    }
    for (int i = 0; i < d->mux_cnt; i++) {
        mux_chr_send_event(d, i, event);
    }
}
