// The "filter-mirror" and "filter-redirector" net filters: a back-end's
// packets copied (mirror) or diverted (redirector) to a character device
// in the stream framing, and, for the redirector, frames read from an
// input device injected as if they had passed the filter.
#include "util/osdep.h"

#include <arpa/inet.h>

#include "chardev/char-fe.h"
#include "net/filter.h"
#include "net/stream-reader.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"

// Serialises packets onto a character device and turns framed input back into packets. filter_send
// writes a big-endian packet length, optionally the vnet header length, then the bytes; the
// mirror's hook then returns 0 so the packet goes on, while the redirector's returns its size to
// consume it. Inbound bytes go from the read handler into the stream reader, whose completion
// callback injects the frame past this filter. Setup resolves the device names and attaches the
// handlers, so the properties have to be set before it.
#define TYPE_FILTER_MIRROR "filter-mirror"
#define TYPE_FILTER_REDIRECTOR "filter-redirector"

namespace {

// Shared by both filter types. parent_obj has to stay first, because mirror_of casts a
// NetFilterState pointer straight to this struct.
struct MirrorFilterState {
    NetFilterState parent_obj;

    char *indev;
    char *outdev;
    CharFrontEnd chr_in;
    CharFrontEnd chr_out;
    // Embedded, not pointed to: redirector_rs_finalize finds the filter by subtracting this
    // member's offset from the reader's address.
    StreamReadState rs;
    bool vnet_hdr;
};

MirrorFilterState *mirror_of(Object *obj)
{
    return OBJECT_CHECK(MirrorFilterState, obj, TYPE_NETFILTER);
}

MirrorFilterState *mirror_of(NetFilterState *nf)
{
    return reinterpret_cast<MirrorFilterState *>(nf);
}

// The largest input frame; one byte more than the reader holds stops the
// input.
constexpr int kRedirectorRoom = int(NET_BUFSIZE);

// 0, or the failed write's negative result (-EIO for a short one).
int filter_send(MirrorFilterState *s, const struct iovec *iov, int iovcnt)
{
    size_t size = iov_size(iov, iovcnt);
    if (!size) {
        return 0;
    }
    int ret;
    // Counts the packet bytes alone, not the vnet word that may follow: 60 bytes are announced as
    // 00 00 00 3c.
    uint32_t be = htonl(uint32_t(size));
    ret = zyva_chr_fe_write_all(&s->chr_out, reinterpret_cast<const uint8_t *>(&be), sizeof(be));
    if (ret != int(sizeof(be))) {
        // A short write yields a count that is not negative; it becomes -EIO so that callers can
        // hand -ret to strerror.
        return ret < 0 ? ret : -EIO;
    }
    if (s->vnet_hdr) {
        // Goes between length and data; the receiving end needs the same vnet setting, or it will
        // read this word as packet bytes.
        be = htonl(uint32_t(s->parent_obj.netdev->vnet_hdr_len));
        ret =
            zyva_chr_fe_write_all(&s->chr_out, reinterpret_cast<const uint8_t *>(&be), sizeof(be));
        if (ret != int(sizeof(be))) {
            return ret < 0 ? ret : -EIO;
        }
    }
    // The device call takes one contiguous buffer, so the scattered packet is flattened first.
    g_autofree auto *buf = static_cast<uint8_t *>(g_malloc(size));
    iov_to_buf(iov, iovcnt, 0, buf, size);
    ret = zyva_chr_fe_write_all(&s->chr_out, buf, int(size));
    if (ret != int(size)) {
        return ret < 0 ? ret : -EIO;
    }
    return 0;
}

// The sender argument sets the direction: the back-end itself for the first call, its peer for the
// second. A filter on both directions injects the frame twice, once each way. The iovec points
// into the reader's buffer; nothing is copied here.
void redirector_inject_frame(MirrorFilterState *s)
{
    NetFilterState *nf = &s->parent_obj;
    struct iovec iov = {s->rs.buf, s->rs.packet_len};
    // Towards the peer (the NIC) through the filters after this one...
    if (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == NET_FILTER_DIRECTION_TX) {
        net_filter_pass_to_next(nf->netdev, NET_PACKET_FLAG_NONE, &iov, 1, nf);
    }
    // ...and towards the back-end through the ones before it.
    if (nf->direction == NET_FILTER_DIRECTION_ALL || nf->direction == NET_FILTER_DIRECTION_RX) {
        net_filter_pass_to_next(nf->netdev->peer, NET_PACKET_FLAG_NONE, &iov, 1, nf);
    }
}

void redirector_rs_finalize(StreamReadState *rs)
{
    auto *s = reinterpret_cast<MirrorFilterState *>(reinterpret_cast<uint8_t *>(rs) -
                                                    offsetof(MirrorFilterState, rs));
    redirector_inject_frame(s);
}

void redirector_stop_input(MirrorFilterState *s)
{
    // Null handlers detach the input, so no further bytes arrive; within these filters only
    // filter_redirector_setup installs them.
    zyva_chr_fe_set_handlers(&s->chr_in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             true);
}

int redirector_chr_can_read(void *opaque)
{
    // The same room is offered at all times, since redirector_chr_read hands a chunk over at once
    // and a partial frame waits in rs.
    return kRedirectorRoom;
}

void redirector_chr_read(void *opaque, const uint8_t *buf, int size)
{
    auto *s = static_cast<MirrorFilterState *>(opaque);
    if (net_stream_reader_fill(&s->rs, buf, size) == -1) {
        // The stream's framing is lost for good.
        redirector_stop_input(s);
    }
}

// A closed device ends the input just as lost framing does; other events are ignored.
void redirector_chr_event(void *opaque, ChrEvent event)
{
    if (event == CHR_EVENT_CLOSED) {
        redirector_stop_input(static_cast<MirrorFilterState *>(opaque));
    }
}

ssize_t filter_mirror_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    int ret = filter_send(mirror_of(nf), iov, iovcnt);
    if (ret) {
        error_report("filter mirror send failed(%s)", strerror(-ret));
    }
    // The packet goes on whether or not the copy was written.
    return 0;
}

// For an empty packet the returned size is 0, which lets it continue instead of consuming it.
ssize_t filter_redirector_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                      const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    MirrorFilterState *s = mirror_of(nf);
    // Without an output device the filter is only an injection point, and traffic passes it
    // untouched.
    if (!zyva_chr_fe_has_chardev(&s->chr_out)) {
        return 0;
    }
    int ret = filter_send(s, iov, iovcnt);
    if (ret) {
        error_report("filter redirector send failed(%s)", strerror(-ret));
    }
    // Consumed even when the write failed.
    return iov_size(iov, iovcnt);
}

void filter_mirror_cleanup(NetFilterState *nf)
{
    zyva_chr_fe_deinit(&mirror_of(nf)->chr_out, false);
}

// Both ends are released whichever properties were set, so the release call has to accept a front
// end that was never attached.
void filter_redirector_cleanup(NetFilterState *nf)
{
    MirrorFilterState *s = mirror_of(nf);
    zyva_chr_fe_deinit(&s->chr_in, false);
    zyva_chr_fe_deinit(&s->chr_out, false);
}

void filter_mirror_setup(NetFilterState *nf, Error **errp)
{
    MirrorFilterState *s = mirror_of(nf);
    if (!s->outdev) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND,
                  "filter-mirror parameter 'outdev' cannot be empty");
        return;
    }
    // The name is resolved here and not in the property setter, so the device may be created after
    // the property is set but must exist by now.
    Chardev *chr = zyva_chr_find(s->outdev);
    if (!chr) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", s->outdev);
        return;
    }
    zyva_chr_fe_init(&s->chr_out, chr, errp);
}

void filter_redirector_setup(NetFilterState *nf, Error **errp)
{
    MirrorFilterState *s = mirror_of(nf);
    if (!s->indev && !s->outdev) {
        error_set_generic(errp, "filter redirector needs 'indev' or 'outdev' at least one "
                                "property set");
        return;
    }
    if (s->indev && s->outdev && strcmp(s->indev, s->outdev) == 0) {
        error_set_generic(errp, "'indev' and 'outdev' could not be same for filter redirector");
        return;
    }
    // Comes before the handlers are installed, because input may reach the reader as soon as they
    // are.
    net_stream_reader_init(&s->rs, redirector_rs_finalize, s->vnet_hdr);
    if (s->indev) {
        Chardev *chr = zyva_chr_find(s->indev);
        if (!chr) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "IN Device '%s' not found", s->indev);
            return;
        }
        if (!zyva_chr_fe_init(&s->chr_in, chr, errp)) {
            return;
        }
        zyva_chr_fe_set_handlers(&s->chr_in, redirector_chr_can_read, redirector_chr_read,
                                 redirector_chr_event, nullptr, s, nullptr, true);
    }
    if (s->outdev) {
        Chardev *chr = zyva_chr_find(s->outdev);
        if (!chr) {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "OUT Device '%s' not found", s->outdev);
            return;
        }
        // Attached without handlers: this end is only written to.
        zyva_chr_fe_init(&s->chr_out, chr, errp);
    }
}

char *get_indev(Object *obj, Error **errp)
{
    return g_strdup(mirror_of(obj)->indev);
}

void set_indev(Object *obj, const char *value, Error **errp)
{
    MirrorFilterState *s = mirror_of(obj);
    g_free(s->indev);
    s->indev = g_strdup(value);
}

char *get_outdev(Object *obj, Error **errp)
{
    return g_strdup(mirror_of(obj)->outdev);
}

void set_outdev(Object *obj, const char *value, Error **errp)
{
    MirrorFilterState *s = mirror_of(obj);
    g_free(s->outdev);
    s->outdev = g_strdup(value);
}

// Stricter than set_outdev, since a mirror cannot work without an output: null is reported as an
// error, though the old name is already gone by then.
void set_mirror_outdev(Object *obj, const char *value, Error **errp)
{
    MirrorFilterState *s = mirror_of(obj);
    g_free(s->outdev);
    s->outdev = g_strdup(value);
    if (!s->outdev) {
        error_set_generic(errp, "filter mirror needs 'outdev' property set");
    }
}

bool get_vnet_hdr(Object *obj, Error **errp)
{
    return mirror_of(obj)->vnet_hdr;
}

void set_vnet_hdr(Object *obj, bool value, Error **errp)
{
    mirror_of(obj)->vnet_hdr = value;
}

// Serves both types; a mirror has no way to set indev, and g_free accepts null.
void filter_mirror_finalize(Object *obj)
{
    MirrorFilterState *s = mirror_of(obj);
    g_free(s->indev);
    g_free(s->outdev);
}

void filter_mirror_class_init(ObjectClass *klass, void *data)
{
    // No indev is registered and filter_mirror_setup installs no handlers, so the injection path
    // is never reached for a mirror.
    object_class_property_add_str(klass, "outdev", get_outdev, set_mirror_outdev, &error_abort);
    object_class_property_add_bool(klass, "vnet_hdr_support", get_vnet_hdr, set_vnet_hdr,
                                   &error_abort);
    NetFilterClass *nfc = NETFILTER_CLASS(klass);
    nfc->setup = filter_mirror_setup;
    nfc->cleanup = filter_mirror_cleanup;
    nfc->receive_iov = filter_mirror_receive_iov;
}

void filter_redirector_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add_str(klass, "indev", get_indev, set_indev, &error_abort);
    object_class_property_add_str(klass, "outdev", get_outdev, set_outdev, &error_abort);
    object_class_property_add_bool(klass, "vnet_hdr_support", get_vnet_hdr, set_vnet_hdr,
                                   &error_abort);
    NetFilterClass *nfc = NETFILTER_CLASS(klass);
    nfc->setup = filter_redirector_setup;
    nfc->cleanup = filter_redirector_cleanup;
    nfc->receive_iov = filter_redirector_receive_iov;
}

// The entries differ in name and class_init only; the hooks and properties chosen there are what
// sets mirror and redirector apart.
const TypeRegistration filter_mirror_types[] = {
    {
        .name = TYPE_FILTER_MIRROR,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(MirrorFilterState),
        .instance_finalize = filter_mirror_finalize,
        .class_init = filter_mirror_class_init,
    },
    {
        .name = TYPE_FILTER_REDIRECTOR,
        .parent = TYPE_NETFILTER,
        .instance_size = sizeof(MirrorFilterState),
        .instance_finalize = filter_mirror_finalize,
        .class_init = filter_redirector_class_init,
    },
};

void register_types()
{
    type_register_static_array(filter_mirror_types, int(G_N_ELEMENTS(filter_mirror_types)));
}

} // namespace

type_init(register_types)
