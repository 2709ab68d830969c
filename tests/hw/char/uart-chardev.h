// Test back-end "chardev-line": the far end of a serial or parallel cable.
// It keeps every byte written, can refuse writes (EAGAIN) to make the
// front end wait, hands out writable watches that a test fires by hand,
// answers the serial and parallel-port control requests when told to, and
// records every request it gets.
#pragma once

#include "util/osdep.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "chardev/char-fe.h"
#include "chardev/char-serial-ioctl.h"
#include "chardev/char.h"
#include "hw/core/zdev-test.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

// Lets a test play the device at the far end of a character back-end. Writes and control requests
// arrive through the hooks set in line_class_init and end up in LineChardev, whose buffers a test
// reads and whose flags it sets directly. A front end refused by line_write can ask for a watch;
// line_fire_watch marks that source ready and runs the main context, which calls the front end
// back so that it can write again. Devices come from line_new, which registers the type first.
#define TYPE_CHARDEV_LINE "chardev-line"

struct LineRequest {
    int cmd;
    // The integer or byte argument; for the set-parameters request the
    // speed, for EPP data cycles the little-endian bytes.
    int value;
    // Bytes moved by an EPP data cycle; it stays 0 for the other requests and for a cycle that
    // fails.
    int count;
};

struct LineChardev {
    // Has to stay the first member, since the object casts use one address for the parent and the
    // whole device.
    Chardev parent;

    // Held by pointer, like requests: the object system knows just instance_size and line_init, so
    // no C++ constructor would run for a string or vector member.
    std::string *out;
    // Writes to refuse with EAGAIN before taking bytes again.
    int refuse_writes;
    // Whether chr_add_watch makes a source.
    bool can_watch;
    // Watches asked for and not yet fired.
    int watches_made;
    // Borrowed: the device holds no reference, so both dispatch and finalize clear it before it
    // can dangle.
    GSource *pending_watch;

    // Serial side: modem lines (null: -ENOTSUP).
    bool has_modem_lines;
    // Lines driven by the far end; a read returns them merged with tiocm_out.
    int tiocm_in;
    int tiocm_out;
    ZyvaSerialSetParams params;
    int params_count;

    // Parallel side: answers the port requests.
    bool has_parallel;
    bool epp_fails;
    uint8_t pp_data;
    uint8_t pp_status;
    uint8_t pp_control;
    uint32_t epp_in;

    std::vector<LineRequest> *requests;
};

#define LINE_CHARDEV(obj) OBJECT_CHECK(LineChardev, (obj), TYPE_CHARDEV_LINE)

namespace line_chardev_detail {

// A source that dispatches only when its device says so.
struct WatchSource {
    GSource source;
    LineChardev *line;
    bool ready;
};

// A timeout of -1 sets no deadline, so the source waits until line_fire_watch sets ready.
inline gboolean watch_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return reinterpret_cast<WatchSource *>(source)->ready;
}

inline gboolean watch_check(GSource *source)
{
    return reinterpret_cast<WatchSource *>(source)->ready;
}

inline gboolean watch_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *w = reinterpret_cast<WatchSource *>(source);
    // A later watch may have taken the slot, so a source clears it only if it is still its own.
    // This is done before the callback, which may ask for the next watch.
    if (w->line->pending_watch == source) {
        w->line->pending_watch = nullptr;
    }
    // GLib stores the callback under a generic type; it has to be called with its real signature.
    // Its result goes back to GLib: false destroys the source, true keeps it attached.
    auto *fn = reinterpret_cast<FEWatchFunc *>(reinterpret_cast<void (*)()>(callback));
    return fn(nullptr, G_IO_OUT, user_data);
}

inline void watch_finalize(GSource *source)
{
    auto *w = reinterpret_cast<WatchSource *>(source);
    // Covers a watch that is removed without having fired. The source writes to its device here,
    // so the device must outlive it.
    if (w->line->pending_watch == source) {
        w->line->pending_watch = nullptr;
    }
}

inline GSourceFuncs watch_funcs = {watch_prepare,  watch_check, watch_dispatch,
                                   watch_finalize, nullptr,     nullptr};

inline int line_write(Chardev *chr, const uint8_t *buf, int len)
{
    LineChardev *l = LINE_CHARDEV(chr);
    if (l->refuse_writes > 0) {
        // Counts down per attempt: with 2 set, two writes fail and the third is taken whole.
        l->refuse_writes--;
        errno = EAGAIN;
        return -1;
    }
    l->out->append(reinterpret_cast<const char *>(buf), size_t(len));
    return len;
}

inline GSource *line_add_watch(Chardev *chr, GIOCondition cond)
{
    LineChardev *l = LINE_CHARDEV(chr);
    if (!l->can_watch) {
        return nullptr;
    }
    GSource *src = g_source_new(&watch_funcs, sizeof(WatchSource));
    auto *w = reinterpret_cast<WatchSource *>(src);
    w->line = l;
    w->ready = false;
    // Only the newest watch can be fired; an earlier one that is still attached loses the slot and
    // never becomes ready. The condition asked for is not looked at.
    l->pending_watch = src;
    // A running total: firing or removing a watch does not lower it.
    l->watches_made++;
    return src;
}

inline int line_ioctl(Chardev *chr, int cmd, void *arg)
{
    LineChardev *l = LINE_CHARDEV(chr);
    LineRequest r{cmd, 0, 0};
    int rc = 0;

    switch (cmd) {
    case CHR_IOCTL_SERIAL_SET_PARAMS:
        l->params = *static_cast<ZyvaSerialSetParams *>(arg);
        l->params_count++;
        r.value = l->params.speed;
        break;
    case CHR_IOCTL_SERIAL_SET_BREAK:
        r.value = *static_cast<int *>(arg);
        break;
    case CHR_IOCTL_SERIAL_GET_TIOCM:
    case CHR_IOCTL_SERIAL_SET_TIOCM:
        if (!l->has_modem_lines) {
            return -ENOTSUP;
        }
        if (cmd == CHR_IOCTL_SERIAL_GET_TIOCM) {
            *static_cast<int *>(arg) = l->tiocm_in | l->tiocm_out;
        } else {
            // Only DTR and RTS are outputs of the front end; other bits are dropped, and the
            // request is recorded with the masked value.
            l->tiocm_out = *static_cast<int *>(arg) & (CHR_TIOCM_DTR | CHR_TIOCM_RTS);
            r.value = l->tiocm_out;
        }
        break;
    case CHR_IOCTL_PP_READ_DATA:
    case CHR_IOCTL_PP_READ_STATUS:
    case CHR_IOCTL_PP_READ_CONTROL:
    case CHR_IOCTL_PP_WRITE_DATA:
    case CHR_IOCTL_PP_WRITE_CONTROL:
    case CHR_IOCTL_PP_DATA_DIR:
    case CHR_IOCTL_PP_EPP_READ_ADDR:
    case CHR_IOCTL_PP_EPP_WRITE_ADDR:
    case CHR_IOCTL_PP_EPP_READ:
    case CHR_IOCTL_PP_EPP_WRITE:
        if (!l->has_parallel) {
            return -ENOTSUP;
        }
        // The range test relies on the EPP requests having neighbouring numbers in the header. A
        // failing cycle is still recorded, with value and count 0, so a test can see that it was
        // tried.
        if (l->epp_fails && cmd >= CHR_IOCTL_PP_EPP_READ_ADDR && cmd <= CHR_IOCTL_PP_EPP_WRITE) {
            l->requests->push_back(r);
            return -EIO;
        }
        switch (cmd) {
        case CHR_IOCTL_PP_READ_DATA:
            *static_cast<uint8_t *>(arg) = l->pp_data;
            break;
        case CHR_IOCTL_PP_READ_STATUS:
            *static_cast<uint8_t *>(arg) = l->pp_status;
            break;
        case CHR_IOCTL_PP_READ_CONTROL:
            *static_cast<uint8_t *>(arg) = l->pp_control;
            break;
        case CHR_IOCTL_PP_EPP_READ_ADDR:
            *static_cast<uint8_t *>(arg) = uint8_t(l->epp_in);
            break;
        case CHR_IOCTL_PP_DATA_DIR:
            r.value = *static_cast<int *>(arg);
            break;
        case CHR_IOCTL_PP_WRITE_DATA:
        case CHR_IOCTL_PP_WRITE_CONTROL:
        case CHR_IOCTL_PP_EPP_WRITE_ADDR:
            r.value = *static_cast<uint8_t *>(arg);
            break;
        case CHR_IOCTL_PP_EPP_READ:
        case CHR_IOCTL_PP_EPP_WRITE: {
            auto *io = static_cast<ZyvaParallelIOArg *>(arg);
            auto *bytes = static_cast<uint8_t *>(io->buffer);
            r.count = io->count;
            // The low byte goes first: with epp_in 0x44332211 and a count of 2, a read fills 0x11,
            // 0x22 and records 0x2211. The count must not exceed 4, as epp_in and value hold 32
            // bits.
            for (int i = 0; i < io->count; i++) {
                if (cmd == CHR_IOCTL_PP_EPP_READ) {
                    bytes[i] = uint8_t(l->epp_in >> (8 * i));
                }
                r.value |= int(bytes[i]) << (8 * i);
            }
            break;
        }
        }
        break;
    default:
        rc = -ENOTSUP;
        break;
    }
    if (rc == 0) {
        // Requests answered with -ENOTSUP leave no trace. Register and EPP address reads are
        // recorded with value 0, not with the byte returned.
        l->requests->push_back(r);
    }
    return rc;
}

inline void line_init(Object *obj)
{
    LineChardev *l = LINE_CHARDEV(obj);
    l->out = new std::string;
    l->requests = new std::vector<LineRequest>;
    l->can_watch = true;
}

inline void line_finalize(Object *obj)
{
    LineChardev *l = LINE_CHARDEV(obj);
    delete l->out;
    delete l->requests;
}

inline void line_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = line_write;
    cc->chr_add_watch = line_add_watch;
    cc->chr_ioctl = line_ioctl;
}

inline const TypeRegistration line_info = {
    .name = TYPE_CHARDEV_LINE,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(LineChardev),
    .instance_init = line_init,
    .instance_finalize = line_finalize,
    .class_init = line_class_init,
};

} // namespace line_chardev_detail

inline void register_line_chardev()
{
    // A static in an inline function is shared by all sources that include the header, so the type
    // is registered once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        zdev_test_init();
        type_register_static(&line_chardev_detail::line_info);
    });
}

inline LineChardev *line_new(const char *id)
{
    register_line_chardev();
    return LINE_CHARDEV(zyva_chardev_new(id, TYPE_CHARDEV_LINE, nullptr, &error_abort));
}

// Fires the watch the front end waits on (the back-end became writable)
// and runs it.  False when there is none.
inline bool line_fire_watch(LineChardev *l)
{
    if (!l->pending_watch) {
        return false;
    }
    reinterpret_cast<line_chardev_detail::WatchSource *>(l->pending_watch)->ready = true;
    // A callback that returns true leaves its source ready, and it would fire again in every
    // round; the limit of 100 ends that. Other sources that are ready on the default context run
    // here too.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, false); i++) {
    }
    return true;
}

// The requests of one kind, in order.
inline std::vector<int> line_requests(const LineChardev *l, int cmd)
{
    std::vector<int> values;
    for (const LineRequest &r : *l->requests) {
        if (r.cmd == cmd) {
            values.push_back(r.value);
        }
    }
    return values;
}
