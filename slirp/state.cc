// The saved state of a stack: its section holds the guest-forward
// connections (the only ones that survive without a host socket), the
// IPv4 identification counter and the DHCP pool.
//
// Addresses and ports go out as the integers their network-order bytes
// form in memory, so the stream carries them byte-reversed.  Everything a
// load reads is checked before it is used: sizes, offsets, counts, the
// state and the timer shift index tables or divide.
#include "util/osdep.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "migration/register.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "tcp-internal.h"
#include "util/error-report.h"

namespace {

constexpr int SLIRP_STATE_VERSION = 4;
constexpr uint8_t SLIRP_STATE_SOCKET = 42;
constexpr uint16_t PORTABLE_AF_INET = 2;
constexpr uint16_t PORTABLE_AF_INET6 = 10;
constexpr uint16_t PORTABLE_AF_UNKNOWN = 0xFFFF;
// Ring buffers of a loaded connection are at most this large.
constexpr uint32_t SBUF_LOAD_MAX = 1u << 20;

// Single fields under the names the section's description gives them.
#define SLIRP_FIELD(name_, state_, member_, info_, type_, test_)                                   \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = name_, .offset = vmstate_offset_value(state_, member_, type_),                     \
        .size = sizeof(type_), .info = &(info_), .flags = VMS_SINGLE, .field_exists = (test_),     \
    }

// ---- Addresses ----

struct FamilyTmp {
    SlirpSockAddr *parent;
    uint16_t portable_family;
};

int family_pre_save(void *opaque)
{
    auto *tmp = static_cast<FamilyTmp *>(opaque);
    switch (tmp->parent->ss.ss_family) {
    case AF_INET:
        tmp->portable_family = PORTABLE_AF_INET;
        break;
    case AF_INET6:
        tmp->portable_family = PORTABLE_AF_INET6;
        break;
    default:
        tmp->portable_family = PORTABLE_AF_UNKNOWN;
        break;
    }
    return 0;
}

int family_post_load(void *opaque, int version_id)
{
    auto *tmp = static_cast<FamilyTmp *>(opaque);
    switch (tmp->portable_family) {
    case PORTABLE_AF_INET:
        tmp->parent->ss.ss_family = AF_INET;
        return 0;
    case PORTABLE_AF_INET6:
    case 23:
    case 28:
        tmp->parent->ss.ss_family = AF_INET6;
        return 0;
    default:
        error_report("invalid ss_family type %x", tmp->portable_family);
        return -EINVAL;
    }
}

const VMStateField family_tmp_fields[] = {
    SLIRP_FIELD("portable_family", FamilyTmp, portable_family, vmstate_info_uint16, uint16_t,
                nullptr),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_family_tmp = {
    .name = "slirp-socket-addr/ss_family",
    .post_load = family_post_load,
    .pre_save = family_pre_save,
    .fields = family_tmp_fields,
};

bool addr_is_ipv4(void *opaque, int version_id)
{
    return static_cast<SlirpSockAddr *>(opaque)->ss.ss_family == AF_INET;
}

const VMStateField sockaddr_fields[] = {
    VMSTATE_WITH_TMP(SlirpSockAddr, FamilyTmp, vmstate_family_tmp),
    SLIRP_FIELD("sin.sin_addr.S_un.S_addr", SlirpSockAddr, sin.sin_addr.s_addr, vmstate_info_uint32,
                uint32_t, addr_is_ipv4),
    SLIRP_FIELD("sin.sin_port", SlirpSockAddr, sin.sin_port, vmstate_info_uint16, uint16_t,
                addr_is_ipv4),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_sockaddr = {
    .name = "slirp-socket-addr",
    .version_id = 4,
    .minimum_version_id = 4,
    .fields = sockaddr_fields,
};

// ---- Ring buffers ----

struct SbufTmp {
    sbuf *parent;
    uint32_t woff;
    uint32_t roff;
};

int sbuf_pre_save(void *opaque)
{
    auto *tmp = static_cast<SbufTmp *>(opaque);
    tmp->woff = uint32_t(tmp->parent->sb_wptr - tmp->parent->sb_data);
    tmp->roff = uint32_t(tmp->parent->sb_rptr - tmp->parent->sb_data);
    return 0;
}

int sbuf_post_load(void *opaque, int version_id)
{
    auto *tmp = static_cast<SbufTmp *>(opaque);
    sbuf *sb = tmp->parent;
    uint32_t cc = sb->sb_cc;
    uint32_t len = sb->sb_datalen;
    if (len > SBUF_LOAD_MAX || cc > len) {
        error_report("invalid sbuf size %u held %u", len, cc);
        return -EINVAL;
    }
    sb->sb_datalen = 0;
    sbuf_reserve(sb, int(len));
    if (sb->sb_datalen != len) {
        return -ENOMEM;
    }
    if (tmp->roff >= len || tmp->woff >= len) {
        error_report("invalid sbuf offsets r/w=%u/%u len=%u", tmp->roff, tmp->woff, len);
        return -EINVAL;
    }
    sb->sb_cc = cc;
    sb->sb_rptr = sb->sb_data + tmp->roff;
    sb->sb_wptr = sb->sb_data + tmp->woff;
    return 0;
}

const VMStateField sbuf_tmp_fields[] = {
    SLIRP_FIELD("woff", SbufTmp, woff, vmstate_info_uint32, uint32_t, nullptr),
    SLIRP_FIELD("roff", SbufTmp, roff, vmstate_info_uint32, uint32_t, nullptr),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_sbuf_tmp = {
    .name = "slirp-sbuf-tmp",
    .post_load = sbuf_post_load,
    .pre_save = sbuf_pre_save,
    .fields = sbuf_tmp_fields,
};

const VMStateField sbuf_fields[] = {
    VMSTATE_UINT32(sb_cc, sbuf),
    VMSTATE_UINT32(sb_datalen, sbuf),
    VMSTATE_WITH_TMP(sbuf, SbufTmp, vmstate_sbuf_tmp),
    // The size was checked (at most 1 MiB) by the temporary's hook.
    VMStateField{
        .name = "sb_data",
        .offset = vmstate_offset_pointer(sbuf, sb_data, uint8_t),
        .size_offset = offsetof(sbuf, sb_datalen),
        .info = &vmstate_info_buffer,
        .flags = VMS_VBUFFER | VMS_POINTER,
    },
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_sbuf = {
    .name = "slirp-sbuf",
    .fields = sbuf_fields,
};

// ---- The control block ----

int tcp_post_load(void *opaque, int version_id)
{
    auto *tp = static_cast<TcpControlBlock *>(opaque);
    if (tp->t_maxseg < TCP_MSS_MIN || tp->t_rxtshift < 0 || tp->t_rxtshift > TCP_MAXRXTSHIFT ||
        tp->t_state < TCPS_CLOSED || tp->t_state > TCPS_TIME_WAIT) {
        error_report("invalid TCP state %d shift %d mss %u", tp->t_state, tp->t_rxtshift,
                     tp->t_maxseg);
        return -EINVAL;
    }
    // Output copies from so_snd at snd_nxt - snd_una: within the held
    // bytes and a SYN or FIN.
    uint32_t held = tp->t_socket->so_snd.sb_cc;
    if (tp->snd_nxt - tp->snd_una > held + 1 || tp->snd_max - tp->snd_una > held + 1) {
        error_report("invalid TCP send sequence");
        return -EINVAL;
    }
    tcp_template(tp);
    return 0;
}

#define TCP_U32(f) VMSTATE_UINT32(f, TcpControlBlock)
#define TCP_I16(f) VMSTATE_INT16(f, TcpControlBlock)
#define TCP_U16(f) VMSTATE_UINT16(f, TcpControlBlock)
#define TCP_U8(f) VMSTATE_UINT8(f, TcpControlBlock)

const VMStateField tcp_fields[] = {
    TCP_I16(t_state),
    VMSTATE_INT16_ARRAY(t_timer, TcpControlBlock, TCPT_NTIMERS),
    TCP_I16(t_rxtshift),
    TCP_I16(t_rxtcur),
    TCP_I16(t_dupacks),
    TCP_U16(t_maxseg),
    TCP_U8(t_force),
    TCP_U16(t_flags),
    TCP_U32(snd_una),
    TCP_U32(snd_nxt),
    TCP_U32(snd_up),
    TCP_U32(snd_wl1),
    TCP_U32(snd_wl2),
    TCP_U32(iss),
    TCP_U32(snd_wnd),
    TCP_U32(rcv_wnd),
    TCP_U32(rcv_nxt),
    TCP_U32(rcv_up),
    TCP_U32(irs),
    TCP_U32(rcv_adv),
    TCP_U32(snd_max),
    TCP_U32(snd_cwnd),
    TCP_U32(snd_ssthresh),
    TCP_I16(t_idle),
    TCP_I16(t_rtt),
    TCP_U32(t_rtseq),
    TCP_I16(t_srtt),
    TCP_I16(t_rttvar),
    TCP_U16(t_rttmin),
    TCP_U32(max_sndwnd),
    TCP_U8(t_oobflags),
    TCP_U8(t_iobc),
    TCP_I16(t_softerror),
    TCP_U8(snd_scale),
    TCP_U8(rcv_scale),
    TCP_U8(request_r_scale),
    TCP_U8(requested_s_scale),
    TCP_U32(ts_recent),
    TCP_U32(ts_recent_age),
    TCP_U32(last_ack_sent),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_tcp = {
    .name = "slirp-tcp",
    .post_load = tcp_post_load,
    .fields = tcp_fields,
};

// ---- The socket ----

int socket_pre_load(void *opaque)
{
    auto *so = static_cast<SlirpSocket *>(opaque);
    // Streams before version 4 name no family.
    so->fhost.ss.ss_family = AF_INET;
    so->lhost.ss.ss_family = AF_INET;
    if (!tcp_attach(so)) {
        return -ENOMEM;
    }
    list_insert_after(&so->link, &so->slirp->tcb);
    return 0;
}

bool old_address_fields(void *opaque, int version_id)
{
    return version_id < 4;
}

const VMStateField socket_fields[] = {
    VMSTATE_UINT32(so_urgc, SlirpSocket),
    SLIRP_FIELD("fhost.sin.sin_addr.S_un.S_addr", SlirpSocket, fhost.sin.sin_addr.s_addr,
                vmstate_info_uint32, uint32_t, old_address_fields),
    SLIRP_FIELD("lhost.sin.sin_addr.S_un.S_addr", SlirpSocket, lhost.sin.sin_addr.s_addr,
                vmstate_info_uint32, uint32_t, old_address_fields),
    SLIRP_FIELD("fhost.sin.sin_port", SlirpSocket, fhost.sin.sin_port, vmstate_info_uint16,
                uint16_t, old_address_fields),
    SLIRP_FIELD("lhost.sin.sin_port", SlirpSocket, lhost.sin.sin_port, vmstate_info_uint16,
                uint16_t, old_address_fields),
    VMSTATE_STRUCT(fhost, SlirpSocket, 4, vmstate_sockaddr, SlirpSockAddr),
    VMSTATE_STRUCT(lhost, SlirpSocket, 4, vmstate_sockaddr, SlirpSockAddr),
    VMSTATE_UINT8(so_iptos, SlirpSocket),
    VMSTATE_UINT8(so_emu, SlirpSocket),
    VMSTATE_UINT8(so_type, SlirpSocket),
    VMSTATE_INT32(so_state, SlirpSocket),
    VMSTATE_STRUCT(so_rcv, SlirpSocket, 0, vmstate_sbuf, sbuf),
    VMSTATE_STRUCT(so_snd, SlirpSocket, 0, vmstate_sbuf, sbuf),
    VMSTATE_STRUCT_POINTER(so_tcpcb, SlirpSocket, vmstate_tcp, TcpControlBlock),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_socket = {
    .name = "slirp-socket",
    .version_id = 4,
    .pre_load = socket_pre_load,
    .fields = socket_fields,
};

// ---- The stack ----

const VMStateField bootp_client_fields[] = {
    VMSTATE_UINT16(allocated, BootpClient),
    VMSTATE_BUFFER(macaddr, BootpClient),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_bootp_client = {
    .name = "slirp_bootpclient",
    .fields = bootp_client_fields,
};

const VMStateField slirp_fields[] = {
    VMSTATE_UINT16_V(ip_id, Slirp, 2),
    VMSTATE_STRUCT_ARRAY(bootp_clients, Slirp, NB_BOOTP_CLIENTS, 3, vmstate_bootp_client,
                         BootpClient),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_slirp = {
    .name = "slirp",
    .version_id = SLIRP_STATE_VERSION,
    .fields = slirp_fields,
};

// The connection of a guest-forward target, when it has one.
SlirpSocket *guestfwd_socket(Slirp *slirp, const GuestFwdRule *r)
{
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
        SlirpSocket *so = socket_of(l);
        if (so->so_tcpcb && so->fhost.ss.ss_family == AF_INET &&
            so->fhost.sin.sin_addr.s_addr == r->addr.s_addr && so->fhost.sin.sin_port == r->port) {
            return so;
        }
    }
    return nullptr;
}

} // namespace

void slirp_save_state(ZYVAFile *f, Slirp *slirp)
{
    for (GuestFwdRule *r = slirp->guestfwd_list; r; r = r->next) {
        if (r->kind != GUESTFWD_KIND_CHARDEV) {
            continue;
        }
        SlirpSocket *so = guestfwd_socket(slirp, r);
        if (!so) {
            continue;
        }
        zyva_file_put_byte(f, SLIRP_STATE_SOCKET);
        vmstate_save_state(f, &vmstate_socket, so, nullptr);
    }
    zyva_file_put_byte(f, 0);
    vmstate_save_state(f, &vmstate_slirp, slirp, nullptr);
}

namespace {

// A loaded connection must belong to a channel of this stack.
int adopt_loaded_socket(Slirp *slirp, SlirpSocket *so)
{
    if (so->so_urgc > so->so_rcv.sb_cc) {
        error_report("invalid urgent count %u of %u held", so->so_urgc, so->so_rcv.sb_cc);
        return -EINVAL;
    }
    if (so->fhost.ss.ss_family != AF_INET || !in_vnetwork(slirp, so->fhost.sin.sin_addr)) {
        return -EINVAL;
    }
    for (GuestFwdRule *r = slirp->guestfwd_list; r; r = r->next) {
        if (r->kind == GUESTFWD_KIND_CHARDEV && r->addr.s_addr == so->fhost.sin.sin_addr.s_addr &&
            r->port == so->fhost.sin.sin_port) {
            so->chardev = static_cast<CharFrontEnd *>(const_cast<void *>(r->chardev));
            so->s = -1;
            return 0;
        }
    }
    return -EINVAL;
}

} // namespace

int slirp_load_state(ZYVAFile *f, Slirp *slirp, int version_id)
{
    std::vector<SlirpSocket *> loaded;
    int ret = 0;
    while (zyva_file_get_byte(f)) {
        SlirpSocket *so = socket_new(slirp);
        if (!so) {
            ret = -ENOMEM;
            break;
        }
        ret = vmstate_load_state(f, &vmstate_socket, so, version_id);
        if (!so->so_tcpcb) {
            // Not linked: the control block could not be made.
            socket_free(so);
            ret = ret < 0 ? ret : -ENOMEM;
            break;
        }
        loaded.push_back(so);
        if (ret < 0) {
            break;
        }
        ret = adopt_loaded_socket(slirp, so);
        if (ret < 0) {
            break;
        }
    }
    if (ret < 0) {
        // Nothing half loaded stays in the stack.
        for (SlirpSocket *so : loaded) {
            tcp_close(so->so_tcpcb);
        }
        return ret;
    }
    ret = vmstate_load_state(f, &vmstate_slirp, slirp, version_id);
    if (ret < 0) {
        return ret;
    }
    return zyva_file_get_error(f);
}

namespace {

void slirp_state_save(ZYVAFile *f, void *opaque)
{
    slirp_save_state(f, static_cast<Slirp *>(opaque));
}

int slirp_state_load(ZYVAFile *f, void *opaque, int version_id)
{
    return slirp_load_state(f, static_cast<Slirp *>(opaque), version_id);
}

const SaveVMHandlers slirp_state_handlers = {
    .save_state = slirp_state_save,
    .load_state = slirp_state_load,
};

} // namespace

void slirp_state_register(Slirp *slirp)
{
    register_savevm_live(nullptr, "slirp", 0, SLIRP_STATE_VERSION, &slirp_state_handlers, slirp);
}

void slirp_state_unregister(Slirp *slirp)
{
    unregister_savevm(nullptr, "slirp", slirp);
}
