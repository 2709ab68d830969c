// The connection table of "info usernet".
#include "util/osdep.h"

#include <arpa/inet.h>

#include "monitor/monitor.h"
#include "slirp-internal.h"
#include "util/oslib.h"

namespace {

const char *addr_text(struct in_addr a, char *buf, size_t size)
{
    if (a.s_addr == 0) {
        return "*";
    }
    return inet_ntop(AF_INET, &a, buf, socklen_t(size));
}

void print_socket(Monitor *mon, SlirpSocket *so, const char *label, bool tcp)
{
    char src_buf[INET_ADDRSTRLEN], dst_buf[INET_ADDRSTRLEN];
    sockaddr_in src = so->lhost.sin;
    sockaddr_in dst = so->fhost.sin;
    bool host_side = (so->so_state & SS_HOSTFWD) || (tcp && (so->so_state & SS_INCOMING));
    if (host_side) {
        sockaddr_in own = {};
        socklen_t len = sizeof(own);
        if (so->s < 0 || getsockname_errno(so->s, reinterpret_cast<sockaddr *>(&own), &len) != 0) {
            own = {};
        }
        src = own;
        dst = so->lhost.sin;
    }
    monitor_printf(mon, "%-19s %3d %15s %5d ", label, so->s,
                   addr_text(src.sin_addr, src_buf, sizeof(src_buf)), ntohs(src.sin_port));
    monitor_printf(mon, "%15s %5d %5d %5d\n",
                   inet_ntop(AF_INET, &dst.sin_addr, dst_buf, sizeof(dst_buf)), ntohs(dst.sin_port),
                   so->so_rcv.sb_cc, so->so_snd.sb_cc);
}

} // namespace

void slirp_print_connections(Slirp *slirp, Monitor *mon)
{
    char label[32];
    monitor_printf(
        mon, "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\n");
    for (SlirpLink *l = slirp->tcb.next; l != &slirp->tcb; l = l->next) {
        SlirpSocket *so = socket_of(l);
        const char *state = (so->so_state & SS_HOSTFWD) ? "HOST_FORWARD"
                            : so->so_tcpcb              ? tcp_state_name(so->so_tcpcb)
                                                        : "NONE";
        snprintf(label, sizeof(label), "  TCP[%s]", state);
        print_socket(mon, so, label, true);
    }
    for (SlirpLink *l = slirp->udb.next; l != &slirp->udb; l = l->next) {
        SlirpSocket *so = socket_of(l);
        if (so->so_state & SS_HOSTFWD) {
            snprintf(label, sizeof(label), "  UDP[HOST_FORWARD]");
        } else {
            snprintf(label, sizeof(label), "  UDP[%d sec]",
                     int32_t(so->so_expire - curtime) / 1000);
        }
        print_socket(mon, so, label, false);
    }
    for (SlirpLink *l = slirp->icmp.next; l != &slirp->icmp; l = l->next) {
        SlirpSocket *so = socket_of(l);
        char src_buf[INET_ADDRSTRLEN], dst_buf[INET_ADDRSTRLEN];
        snprintf(label, sizeof(label), "  ICMP[%d sec]", int32_t(so->so_expire - curtime) / 1000);
        monitor_printf(mon, "%-19s %3d %15s  -    ", label, so->s,
                       addr_text(so->lhost.sin.sin_addr, src_buf, sizeof(src_buf)));
        monitor_printf(mon, "%15s  -    %5d %5d\n",
                       inet_ntop(AF_INET, &so->fhost.sin.sin_addr, dst_buf, sizeof(dst_buf)),
                       so->so_rcv.sb_cc, so->so_snd.sb_cc);
    }
}
