// Stand-in for TCP of the user-mode stack until it is built: segments from
// the guest are dropped, the timers do nothing and no control block can
// be made, so no TCP socket ever exists (a TCP host-forward rule fails to
// set up).  Guest forwarding needs TCP and is refused.  The saved-state
// section carries the stack record alone; a stream holding a connection
// is refused, since none could be restored.
#include "util/osdep.h"

#include <cerrno>

#include "migration/register.h"
#include "migration/zyva-file.h"
#include "slirp-internal.h"
#include "standins/slirp.h"
#include "util/error.h"

namespace {

constexpr int SLIRP_STATE_VERSION = 4;
constexpr int SLIRP_STATE_SOCKET = 42;

void slirp_state_save(ZYVAFile *f, void *opaque)
{
    auto *slirp = static_cast<Slirp *>(opaque);
    zyva_file_put_byte(f, 0);
    zyva_file_put_be16(f, slirp->ip_id);
    for (const BootpClient &bc : slirp->bootp_clients) {
        zyva_file_put_be16(f, bc.allocated);
        zyva_file_put_buffer(f, bc.macaddr, ETH_ALEN);
    }
}

int slirp_state_load(ZYVAFile *f, void *opaque, int version_id)
{
    auto *slirp = static_cast<Slirp *>(opaque);
    if (zyva_file_get_byte(f) == SLIRP_STATE_SOCKET) {
        return -EINVAL;
    }
    if (version_id >= 2) {
        slirp->ip_id = uint16_t(zyva_file_get_be16(f));
    }
    if (version_id >= 3) {
        for (BootpClient &bc : slirp->bootp_clients) {
            bc.allocated = uint16_t(zyva_file_get_be16(f));
            zyva_file_get_buffer(f, bc.macaddr, ETH_ALEN);
        }
    }
    return zyva_file_get_error(f);
}

const SaveVMHandlers slirp_state_handlers = {
    .save_state = slirp_state_save,
    .load_state = slirp_state_load,
};

} // namespace

void tcp_init(Slirp *slirp)
{
    slirp_list_init(&slirp->tcb);
    slirp->tcp_last_so = socket_of(&slirp->tcb);
}

void tcp_cleanup(Slirp *slirp)
{
    while (!slirp_list_empty(&slirp->tcb)) {
        SlirpSocket *so = socket_of(slirp->tcb.next);
        if (so->s >= 0) {
            close(so->s);
        }
        socket_free(so);
    }
}

void tcp_input(mbuf *m, int iphlen, SlirpSocket *inso, unsigned short af)
{
    mbuf_free(m);
}

int tcp_output(TcpControlBlock *tp)
{
    return 0;
}

TcpControlBlock *tcp_attach(SlirpSocket *so)
{
    return nullptr;
}

void tcp_fast_timer(Slirp *slirp) {}

void tcp_slow_timer(Slirp *slirp) {}

void tcp_accept_forwarded(SlirpSocket *so) {}

TcpControlBlock *tcp_drop(TcpControlBlock *tp, int err)
{
    return nullptr;
}

void tcp_socket_closed(TcpControlBlock *tp) {}

void tcp_discard_cb(TcpControlBlock *tp) {}

bool tcp_delayed_ack_pending(TcpControlBlock *tp)
{
    return false;
}

int tcp_maxseg(TcpControlBlock *tp)
{
    return 1;
}

void tcp_set_urgent(TcpControlBlock *tp, uint32_t snd_cc) {}

const char *tcp_state_name(TcpControlBlock *tp)
{
    return "NONE";
}

void slirp_state_register(Slirp *slirp)
{
    register_savevm_live(nullptr, "slirp", 0, SLIRP_STATE_VERSION, &slirp_state_handlers, slirp);
}

void slirp_state_unregister(Slirp *slirp)
{
    unregister_savevm(nullptr, "slirp", slirp);
}

int usernet_guestfwd_unavailable(const char *rule, Error **errp)
{
    error_set_generic(errp, "guest forwarding is not available in this build yet");
    return -1;
}
