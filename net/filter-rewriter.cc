// The "filter-rewriter" net filter of a COLO secondary: the secondary guest
// opens TCP connections with its own initial sequence numbers while the
// client outside knows only the primary's.  Per connection it keeps the
// difference of the two and rewrites the acknowledgements going to the
// guest and the sequence numbers coming from it, so each side sees its own
// numbering.  Packets whose sender is the netdev come from the client;
// every other packet was sent by the guest.  Main thread.
#include "util/osdep.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/checksum.h"
#include "net/colo.h"
#include "net/filter.h"
#include "net/queue.h"
#include "trace/control.h"
#include "trace/trace-net.h"
#include "util/error.h"
#include "util/iov.h"

#define TYPE_FILTER_REWRITER "filter-rewriter"

namespace {

constexpr size_t kIpv4ProtoOffset = 9;
constexpr size_t kIpv4SrcOffset = 12;
constexpr size_t kIpv4DstOffset = 16;
constexpr size_t kTcpSeqOffset = 4;
constexpr size_t kTcpAckOffset = 8;
constexpr size_t kTcpDataOffset = 12;
constexpr size_t kTcpFlagsOffset = 13;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;

struct RewriterState {
    NetFilterState parent_obj;

    NetQueue *incoming_queue;
    GHashTable *connection_track_table;
    bool vnet_hdr;
};

RewriterState *rewriter_of(Object *obj)
{
    return OBJECT_CHECK(RewriterState, obj, TYPE_FILTER_REWRITER);
}

RewriterState *rewriter_of(NetFilterState *nf)
{
    return rewriter_of(OBJECT(nf));
}

uint32_t be32_at(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A parsed IPv4 TCP packet whose 20-byte header lies within the captured
// bytes, as does the header length it claims; others pass untouched.
bool colo_is_tcp_packet(ColoPacket *pkt)
{
    if (colo_parse_packet(pkt) || pkt->network_header[kIpv4ProtoOffset] != COLO_IPPROTO_TCP) {
        return false;
    }
    const size_t room = size_t(pkt->data + pkt->size - pkt->transport_header);
    if (room < TCP_HDR_MIN_LEN) {
        return false;
    }
    return size_t(pkt->transport_header[kTcpDataOffset] >> 4) * 4 <= room;
}

void refresh_checksum(ColoPacket *pkt)
{
    net_checksum_calculate(pkt->data + pkt->vnet_hdr_len, size_t(pkt->size) - pkt->vnet_hdr_len);
}

void trace_packet(const char *side, const ColoPacket *pkt, const ColoConnection *conn)
{
    if (!trace_event_state_on(&TRACE_COLO_FILTER_REWRITER_DEBUG_EV)) {
        return;
    }
    const uint8_t *ip = pkt->network_header;
    const uint8_t *tcp = pkt->transport_header;
    char src[INET_ADDRSTRLEN];
    char dst[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ip + kIpv4SrcOffset, src, sizeof(src));
    inet_ntop(AF_INET, ip + kIpv4DstOffset, dst, sizeof(dst));
    trace_colo_filter_rewriter_pkt_info(side, src, dst, be32_at(tcp + kTcpSeqOffset),
                                        be32_at(tcp + kTcpAckOffset), tcp[kTcpFlagsOffset]);
    trace_colo_filter_rewriter_conn_offset(conn->seq_offset);
}

// A segment from the client towards the secondary guest.
void handle_primary_tcp_pkt(ColoConnection *conn, ColoPacket *pkt)
{
    trace_packet("handle_primary_tcp_pkt", pkt, conn);
    uint8_t *tcp = pkt->transport_header;
    const uint8_t flags = tcp[kTcpFlagsOffset] & (kTcpAck | kTcpSyn);
    if (flags == kTcpSyn) {
        // A new handshake on this key: the next ACK computes the offset again.
        conn->syn_flag = 1;
        return;
    }
    if (flags != kTcpAck) {
        return;
    }
    const uint32_t ack = be32_at(tcp + kTcpAckOffset);
    if (conn->syn_flag) {
        // The offset holds the secondary's initial sequence number; this ACK
        // acknowledges the primary's plus one.
        conn->seq_offset -= ack - 1;
        conn->syn_flag = 0;
    }
    if (!conn->seq_offset) {
        return;
    }
    put_be32(tcp + kTcpAckOffset, ack + conn->seq_offset);
    refresh_checksum(pkt);
}

// A segment sent by the secondary guest.
void handle_secondary_tcp_pkt(ColoConnection *conn, ColoPacket *pkt)
{
    trace_packet("handle_secondary_tcp_pkt", pkt, conn);
    uint8_t *tcp = pkt->transport_header;
    const uint8_t flags = tcp[kTcpFlagsOffset] & (kTcpAck | kTcpSyn);
    const uint32_t seq = be32_at(tcp + kTcpSeqOffset);
    if (flags == (kTcpSyn | kTcpAck)) {
        conn->seq_offset = seq;
        return;
    }
    if (flags != kTcpAck || !conn->seq_offset) {
        return;
    }
    put_be32(tcp + kTcpSeqOffset, seq - conn->seq_offset);
    refresh_checksum(pkt);
}

ssize_t colo_rewriter_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                  const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    RewriterState *s = rewriter_of(nf);
    const size_t size = iov_size(iov, iovcnt);
    const uint32_t vnet_hdr_len = s->vnet_hdr ? uint32_t(nf->netdev->vnet_hdr_len) : 0;
    ColoPacket *pkt;
    if (iovcnt == 1) {
        pkt = colo_packet_new(iov[0].iov_base, int(size), vnet_hdr_len);
    } else {
        g_autofree auto *buf = static_cast<uint8_t *>(g_malloc(size));
        iov_to_buf(iov, iovcnt, 0, buf, size);
        pkt = colo_packet_new(buf, int(size), vnet_hdr_len);
    }
    if (!colo_is_tcp_packet(pkt)) {
        colo_packet_free(pkt);
        return 0;
    }
    ColoConnKey key;
    colo_fill_conn_key(pkt, &key);
    const bool from_client = sender == nf->netdev;
    if (from_client) {
        colo_reverse_conn_key(&key);
    }
    ColoConnection *conn = colo_conn_lookup(s->connection_track_table, &key, nullptr);
    if (from_client) {
        handle_primary_tcp_pkt(conn, pkt);
    } else {
        handle_secondary_tcp_pkt(conn, pkt);
    }
    // On through the filters after this one, without the sender's completion:
    // it was told at once that the packet was taken.
    net_queue_send(s->incoming_queue, sender, flags, pkt->data, size_t(pkt->size), nullptr);
    colo_packet_free(pkt);
    return 1;
}

void filter_rewriter_flush(NetFilterState *nf)
{
    RewriterState *s = rewriter_of(nf);
    if (!net_queue_flush(s->incoming_queue)) {
        net_queue_purge(s->incoming_queue, nf->netdev);
    }
}

void colo_rewriter_setup(NetFilterState *nf, Error **errp)
{
    RewriterState *s = rewriter_of(nf);
    s->connection_track_table = colo_conn_table_new();
    s->incoming_queue = net_queue_new(net_filter_pass_to_next, nf);
}

void colo_rewriter_cleanup(NetFilterState *nf)
{
    RewriterState *s = rewriter_of(nf);
    if (s->incoming_queue) {
        filter_rewriter_flush(nf);
        net_queue_free(s->incoming_queue);
        s->incoming_queue = nullptr;
    }
    if (s->connection_track_table) {
        g_hash_table_destroy(s->connection_track_table);
        s->connection_track_table = nullptr;
    }
}

bool get_vnet_hdr(Object *obj, Error **errp)
{
    return rewriter_of(obj)->vnet_hdr;
}

void set_vnet_hdr(Object *obj, bool value, Error **errp)
{
    rewriter_of(obj)->vnet_hdr = value;
}

void colo_rewriter_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add_bool(klass, "vnet_hdr_support", get_vnet_hdr, set_vnet_hdr,
                                   &error_abort);
    NetFilterClass *nfc = NETFILTER_CLASS(klass);
    nfc->setup = colo_rewriter_setup;
    nfc->cleanup = colo_rewriter_cleanup;
    nfc->receive_iov = colo_rewriter_receive_iov;
}

const TypeRegistration colo_rewriter_info = {
    .name = TYPE_FILTER_REWRITER,
    .parent = TYPE_NETFILTER,
    .instance_size = sizeof(RewriterState),
    .class_init = colo_rewriter_class_init,
};

void register_types()
{
    type_register_static(&colo_rewriter_info);
}

} // namespace

type_init(register_types)
