// The "colo-compare" object: the primary's and the secondary's outgoing
// frames arrive on two character devices, are grouped by connection and
// compared per protocol; a primary frame leaves on the output device once
// the secondary produced the same, once a checkpoint has brought the
// secondary to the primary's state, or unmatched when it has waited too
// long (a checkpoint is then asked for).  Everything but completion and
// finalisation runs in the object's I/O thread, which alone touches the
// lists and the connection table.
#include "util/osdep.h"

#include "net/colo-compare.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "block/aio.h"
#include "chardev/char-fe.h"
#include "migration/colo.h"
#include "net/checksum.h"
#include "net/colo.h"
#include "net/stream-reader.h"
#include "sysemu/iothread.h"
#include "trace/trace-net.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/timer.h"
#include "zom/object-interfaces.h"

#define TYPE_COLO_COMPARE "colo-compare"

namespace {

// A list holding more than this refuses the next packet.
constexpr guint MAX_QUEUE_SIZE = 1024;
// Both the age that makes a primary packet old and the check's period.
constexpr int64_t REGULAR_PACKET_CHECK_MS = 3000;
// What either input takes at a time: the largest frame.
constexpr int COMPARE_READ_LEN_MAX = int(NET_BUFSIZE);
constexpr size_t TCP_HEADER_MIN = 20;
constexpr uint8_t IPPROTO_ICMP_NUM = 1;

struct ColoCompareState {
    Object parent_obj;

    char *pri_indev;
    char *sec_indev;
    char *outdev;
    CharFrontEnd chr_pri_in;
    CharFrontEnd chr_sec_in;
    CharFrontEnd chr_out;
    // References on the three devices: at the program's end the character
    // devices go before the objects, while the I/O thread may still read
    // the inputs, and the queued primary frames still leave through the
    // output.  Dropped once the front ends are released.
    Chardev *held[3];
    StreamReadState pri_rs;
    StreamReadState sec_rs;
    bool vnet_hdr;

    // Connections with queued packets, each once (its processing flag).
    GQueue conn_list;
    GHashTable *connection_track_table;

    // The link; running_iothread is the one completion started in, with a
    // reference of its own.
    IOThread *iothread;
    IOThread *running_iothread;
    GMainContext *worker_context;
    Timer *packet_check_timer;
};

// The completed objects, for the checkpoint flush: an object leaves the
// list (under the lock) before it stops its worker.
std::mutex compares_lock;
std::vector<ColoCompareState *> compares;

#define COLO_COMPARE(obj) OBJECT_CHECK(ColoCompareState, (obj), TYPE_COLO_COMPARE)

enum class Input { primary, secondary };

uint32_t load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// x is after y in sequence space.
bool seq_after(uint32_t x, uint32_t y)
{
    return int32_t(x - y) > 0;
}

bool miscompare_traced()
{
    return trace_enabled_pairs.load(std::memory_order_relaxed) != 0 &&
           TRACE_COLO_COMPARE_MISCOMPARE_DSTATE.load(std::memory_order_relaxed) != 0;
}

// 0, or a negative error (-EIO for a short write).
int colo_compare_send_out(ColoCompareState *s, const uint8_t *buf, uint32_t size,
                          uint32_t vnet_hdr_len)
{
    if (!size) {
        return 0;
    }
    auto write_all = [s](const uint8_t *bytes, int len) {
        int ret = zyva_chr_fe_write_all(&s->chr_out, bytes, len);
        return ret == len ? 0 : ret < 0 ? ret : -EIO;
    };
    uint32_t be = htonl(size);
    if (int ret = write_all(reinterpret_cast<const uint8_t *>(&be), sizeof(be))) {
        return ret;
    }
    if (s->vnet_hdr) {
        be = htonl(vnet_hdr_len);
        if (int ret = write_all(reinterpret_cast<const uint8_t *>(&be), sizeof(be))) {
            return ret;
        }
    }
    return write_all(buf, int(size));
}

void colo_compare_release_primary(ColoCompareState *s, ColoPacket *pkt,
                                  const char *why = "packet same and release packet")
{
    if (colo_compare_send_out(s, pkt->data, uint32_t(pkt->size), pkt->vnet_hdr_len) < 0) {
        error_report("colo send primary packet failed");
    }
    trace_colo_compare_main(why);
    colo_packet_free(pkt);
}

// The TCP header must lie inside the captured bytes.
bool tcp_header_fits(const ColoPacket *pkt)
{
    size_t at = size_t(pkt->transport_header - pkt->data);
    if (at + TCP_HEADER_MIN > size_t(pkt->size)) {
        return false;
    }
    size_t data_offset = (pkt->transport_header[12] >> 4) * 4u;
    return at + data_offset <= size_t(pkt->size);
}

void colo_compare_tcp_fields(ColoPacket *pkt)
{
    const uint8_t *tcp = pkt->transport_header;
    pkt->tcp_seq = load_be32(tcp + 4);
    pkt->tcp_ack = load_be32(tcp + 8);
    // Counted from the Ethernet frame, behind the vnet header.
    pkt->header_size = uint8_t((tcp - pkt->data) + (tcp[12] >> 4) * 4 - pkt->vnet_hdr_len);
    pkt->payload_size = uint16_t(pkt->size - pkt->vnet_hdr_len - pkt->header_size);
    pkt->seq_end = pkt->tcp_seq + pkt->payload_size;
    pkt->tcp_flags = tcp[13];
    pkt->offset = 0;
}

// Where the TCP payload starts in the captured bytes.
uint32_t tcp_payload_start(const ColoPacket *pkt)
{
    return pkt->vnet_hdr_len + pkt->header_size;
}

// False when the list is full.
bool colo_compare_insert(GQueue *queue, ColoPacket *pkt, bool tcp)
{
    if (g_queue_get_length(queue) > MAX_QUEUE_SIZE) {
        return false;
    }
    if (tcp) {
        for (GList *l = queue->head; l; l = l->next) {
            auto *queued = static_cast<ColoPacket *>(l->data);
            if (!seq_after(pkt->tcp_seq, queued->tcp_seq)) {
                g_queue_insert_before(queue, l, pkt);
                return true;
            }
        }
    }
    g_queue_push_tail(queue, pkt);
    return true;
}

// Files a copy of the frame under its connection; null when the frame is
// not handled.
ColoConnection *colo_compare_enqueue(ColoCompareState *s, StreamReadState *rs, Input input)
{
    ColoPacket *pkt = colo_packet_new(rs->buf, int(rs->packet_len), rs->vnet_hdr_len);
    if (colo_parse_packet(pkt)) {
        colo_packet_free(pkt);
        return nullptr;
    }
    bool tcp = pkt->network_header[9] == COLO_IPPROTO_TCP;
    if (tcp && !tcp_header_fits(pkt)) {
        colo_packet_free(pkt);
        return nullptr;
    }
    ColoConnKey key;
    colo_fill_conn_key(pkt, &key);
    ColoConnection *conn = colo_conn_lookup(s->connection_track_table, &key, &s->conn_list);
    if (!conn->processing) {
        g_queue_push_tail(&s->conn_list, conn);
        conn->processing = true;
    }
    bool primary = input == Input::primary;
    if (tcp) {
        colo_compare_tcp_fields(pkt);
        uint32_t &max_ack = primary ? conn->primary_ack_max : conn->secondary_ack_max;
        if (seq_after(pkt->tcp_ack, max_ack)) {
            max_ack = pkt->tcp_ack;
        }
    }
    if (!colo_compare_insert(primary ? &conn->primary_list : &conn->secondary_list, pkt, tcp)) {
        error_report(primary ? "colo compare primary queue size too big,drop packet"
                             : "colo compare secondary queue size too big,drop packet");
        colo_packet_free(pkt);
    }
    return conn;
}

void trace_ip_info(const ColoPacket *ppkt, const ColoPacket *spkt)
{
    char psrc[INET_ADDRSTRLEN], pdst[INET_ADDRSTRLEN];
    char ssrc[INET_ADDRSTRLEN], sdst[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ppkt->network_header + 12, psrc, sizeof(psrc));
    inet_ntop(AF_INET, ppkt->network_header + 16, pdst, sizeof(pdst));
    inet_ntop(AF_INET, spkt->network_header + 12, ssrc, sizeof(ssrc));
    inet_ntop(AF_INET, spkt->network_header + 16, sdst, sizeof(sdst));
    trace_colo_compare_ip_info(ppkt->size, psrc, pdst, spkt->size, ssrc, sdst);
}

// 0 when the ranges are equal.
int colo_compare_payload(const ColoPacket *ppkt, const ColoPacket *spkt, uint32_t poffset,
                         uint32_t soffset, uint32_t len)
{
    if (miscompare_traced()) {
        trace_ip_info(ppkt, spkt);
    }
    return memcmp(ppkt->data + poffset, spkt->data + soffset, len);
}

// Everything behind the IPv4 header, so that its identification, TOS, TTL
// and checksum do not count.
int compare_behind_ip_header(const ColoPacket *spkt, const ColoPacket *ppkt,
                             void (*miscompare)(const char *, int))
{
    auto start = [](const ColoPacket *pkt) {
        return (pkt->network_header[0] & 0x0f) * 4u + ETH_HLEN + pkt->vnet_hdr_len;
    };
    uint32_t poffset = start(ppkt);
    uint32_t soffset = start(spkt);
    // Equal sizes behind vnet headers of different lengths differ.
    if (size_t(ppkt->size) - poffset != size_t(spkt->size) - soffset) {
        return -1;
    }
    int ret = colo_compare_payload(ppkt, spkt, poffset, soffset, uint32_t(ppkt->size) - poffset);
    if (ret) {
        miscompare("primary pkt size", ppkt->size);
        miscompare("Secondary pkt size", spkt->size);
        if (miscompare_traced()) {
            zyva_hexdump(ppkt->data, stderr, "colo-compare pri pkt", size_t(ppkt->size));
            zyva_hexdump(spkt->data, stderr, "colo-compare sec pkt", size_t(spkt->size));
        }
    }
    return ret;
}

int colo_compare_udp_pkt(const ColoPacket *spkt, const ColoPacket *ppkt)
{
    trace_colo_compare_main("compare udp");
    if (ppkt->size != spkt->size) {
        trace_colo_compare_main("UDP: payload size of packets are different");
        return -1;
    }
    return compare_behind_ip_header(spkt, ppkt, [](const char *what, int size) {
        trace_colo_compare_udp_miscompare(what, size);
    });
}

int colo_compare_icmp_pkt(const ColoPacket *spkt, const ColoPacket *ppkt)
{
    trace_colo_compare_main("compare icmp");
    if (ppkt->size != spkt->size) {
        trace_colo_compare_main("ICMP: payload size of packets are different");
        return -1;
    }
    return compare_behind_ip_header(spkt, ppkt, [](const char *what, int size) {
        trace_colo_compare_icmp_miscompare(what, size);
    });
}

int colo_compare_other_pkt(const ColoPacket *spkt, const ColoPacket *ppkt)
{
    trace_colo_compare_main("compare other");
    if (miscompare_traced()) {
        trace_ip_info(ppkt, spkt);
    }
    if (ppkt->size != spkt->size) {
        trace_colo_compare_main("Other: payload size of packets are different");
        return -1;
    }
    if (ppkt->vnet_hdr_len != spkt->vnet_hdr_len) {
        return -1;
    }
    return colo_compare_payload(ppkt, spkt, ppkt->vnet_hdr_len, spkt->vnet_hdr_len,
                                uint32_t(ppkt->size) - ppkt->vnet_hdr_len);
}

using PacketCompare = int(const ColoPacket *spkt, const ColoPacket *ppkt);

void colo_compare_generic_conn(ColoCompareState *s, ColoConnection *conn, PacketCompare *compare)
{
    while (!g_queue_is_empty(&conn->primary_list) && !g_queue_is_empty(&conn->secondary_list)) {
        auto *ppkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->primary_list));
        GList *match = nullptr;
        for (GList *l = conn->secondary_list.head; l; l = l->next) {
            if (compare(static_cast<const ColoPacket *>(l->data), ppkt) == 0) {
                match = l;
                break;
            }
        }
        if (!match) {
            trace_colo_compare_main("packet different");
            g_queue_push_head(&conn->primary_list, ppkt);
            return;
        }
        colo_compare_release_primary(s, ppkt);
        colo_packet_free(static_cast<ColoPacket *>(match->data));
        g_queue_delete_link(&conn->secondary_list, match);
    }
}

enum class TcpMark { none, primary, secondary, both };

TcpMark colo_compare_tcp_mark(ColoPacket *ppkt, ColoPacket *spkt, uint32_t min_ack)
{
    uint32_t pstart = tcp_payload_start(ppkt);
    uint32_t sstart = tcp_payload_start(spkt);
    if (ppkt->tcp_seq == spkt->tcp_seq && ppkt->seq_end == spkt->seq_end) {
        if (!colo_compare_payload(ppkt, spkt, pstart, sstart, ppkt->payload_size)) {
            return TcpMark::both;
        }
    }
    // Sequence numbers come from the guests: a range that would pass
    // either payload's end is no match.
    auto fits = [](const ColoPacket *pkt, uint32_t len) {
        return pkt->offset + len <= pkt->payload_size;
    };
    if (!seq_after(ppkt->seq_end, spkt->seq_end)) {
        uint32_t len = uint32_t(ppkt->payload_size - ppkt->offset);
        if (!fits(ppkt, len) || !fits(spkt, len) ||
            colo_compare_payload(ppkt, spkt, pstart + ppkt->offset, sstart + spkt->offset, len)) {
            return TcpMark::none;
        }
        // The secondary has not acknowledged that far yet.
        if (seq_after(ppkt->tcp_ack, min_ack)) {
            return TcpMark::none;
        }
        spkt->offset = uint16_t(spkt->offset + len);
        return TcpMark::primary;
    }
    uint32_t len = uint32_t(spkt->payload_size - spkt->offset);
    if (!fits(ppkt, len) || !fits(spkt, len) ||
        colo_compare_payload(ppkt, spkt, pstart + ppkt->offset, sstart + spkt->offset, len)) {
        return TcpMark::none;
    }
    ppkt->offset = uint16_t(ppkt->offset + len);
    return TcpMark::secondary;
}

void trace_tcp_info(const char *side, const ColoPacket *pkt)
{
    trace_colo_compare_tcp_info(side, pkt->tcp_seq, pkt->tcp_ack, pkt->header_size,
                                pkt->payload_size, pkt->offset, pkt->tcp_flags);
}

void colo_compare_tcp_conn(ColoCompareState *s, ColoConnection *conn)
{
    uint32_t min_ack = seq_after(conn->primary_ack_max, conn->secondary_ack_max)
                           ? conn->secondary_ack_max
                           : conn->primary_ack_max;
    ColoPacket *ppkt = nullptr;
    for (;;) {
        if (!ppkt) {
            if (g_queue_is_empty(&conn->primary_list)) {
                return;
            }
            ppkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->primary_list));
        }
        if (g_queue_is_empty(&conn->secondary_list)) {
            g_queue_push_head(&conn->primary_list, ppkt);
            return;
        }
        auto *spkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->secondary_list));

        if (ppkt->tcp_seq == ppkt->seq_end) {
            colo_compare_release_primary(s, ppkt);
            ppkt = nullptr;
        }
        if (ppkt && conn->compare_seq && !seq_after(ppkt->seq_end, conn->compare_seq)) {
            trace_colo_compare_main("pri: this packet has compared");
            colo_compare_release_primary(s, ppkt);
            ppkt = nullptr;
        }
        if (spkt->tcp_seq == spkt->seq_end) {
            colo_packet_free(spkt);
            continue;
        }
        if (conn->compare_seq && !seq_after(spkt->seq_end, conn->compare_seq)) {
            trace_colo_compare_main("sec: this packet has compared");
            colo_packet_free(spkt);
            continue;
        }
        if (!ppkt) {
            g_queue_push_head(&conn->secondary_list, spkt);
            continue;
        }

        TcpMark mark = colo_compare_tcp_mark(ppkt, spkt, min_ack);
        if (mark == TcpMark::none) {
            g_queue_push_head(&conn->primary_list, ppkt);
            g_queue_push_head(&conn->secondary_list, spkt);
            zyva_hexdump(ppkt->data, stderr, "colo-compare ppkt", size_t(ppkt->size));
            zyva_hexdump(spkt->data, stderr, "colo-compare spkt", size_t(spkt->size));
            return;
        }
        trace_tcp_info("pri", ppkt);
        trace_tcp_info("sec", spkt);
        switch (mark) {
        case TcpMark::primary:
            conn->compare_seq = ppkt->seq_end;
            colo_compare_release_primary(s, ppkt);
            ppkt = nullptr;
            g_queue_push_head(&conn->secondary_list, spkt);
            break;
        case TcpMark::secondary:
            conn->compare_seq = spkt->seq_end;
            colo_packet_free(spkt);
            break;
        default:
            conn->compare_seq = ppkt->seq_end;
            colo_compare_release_primary(s, ppkt);
            ppkt = nullptr;
            colo_packet_free(spkt);
            break;
        }
    }
}

void colo_compare_conn(ColoCompareState *s, ColoConnection *conn)
{
    switch (conn->ip_proto) {
    case COLO_IPPROTO_TCP:
        colo_compare_tcp_conn(s, conn);
        break;
    case COLO_IPPROTO_UDP:
        colo_compare_generic_conn(s, conn, colo_compare_udp_pkt);
        break;
    case IPPROTO_ICMP_NUM:
        colo_compare_generic_conn(s, conn, colo_compare_icmp_pkt);
        break;
    default:
        colo_compare_generic_conn(s, conn, colo_compare_other_pkt);
        break;
    }
}

ColoCompareState *state_of(StreamReadState *rs, size_t member)
{
    return reinterpret_cast<ColoCompareState *>(reinterpret_cast<uint8_t *>(rs) - member);
}

void colo_compare_primary_done(StreamReadState *rs)
{
    ColoCompareState *s = state_of(rs, offsetof(ColoCompareState, pri_rs));
    ColoConnection *conn = colo_compare_enqueue(s, rs, Input::primary);
    if (!conn) {
        trace_colo_compare_main("primary: unsupported packet in");
        colo_compare_send_out(s, rs->buf, rs->packet_len, rs->vnet_hdr_len);
        return;
    }
    colo_compare_conn(s, conn);
}

void colo_compare_secondary_done(StreamReadState *rs)
{
    ColoCompareState *s = state_of(rs, offsetof(ColoCompareState, sec_rs));
    ColoConnection *conn = colo_compare_enqueue(s, rs, Input::secondary);
    if (!conn) {
        trace_colo_compare_main("secondary: unsupported packet in");
        return;
    }
    colo_compare_conn(s, conn);
}

int colo_compare_can_read(void *opaque)
{
    return COMPARE_READ_LEN_MAX;
}

void stop_input(ColoCompareState *s, CharFrontEnd *fe)
{
    zyva_chr_fe_set_handlers(fe, nullptr, nullptr, nullptr, nullptr, nullptr, s->worker_context,
                             true);
}

void compare_pri_chr_in(void *opaque, const uint8_t *buf, int size)
{
    auto *s = static_cast<ColoCompareState *>(opaque);
    if (net_stream_reader_fill(&s->pri_rs, buf, size) == -1) {
        stop_input(s, &s->chr_pri_in);
        error_report("colo-compare primary_in error");
    }
}

void compare_sec_chr_in(void *opaque, const uint8_t *buf, int size)
{
    auto *s = static_cast<ColoCompareState *>(opaque);
    if (net_stream_reader_fill(&s->sec_rs, buf, size) == -1) {
        stop_input(s, &s->chr_sec_in);
        error_report("colo-compare secondary_in error");
    }
}

// Sends a primary packet out without its twin.
void colo_compare_release_unmatched(ColoCompareState *s, ColoConnection *conn, ColoPacket *pkt,
                                    const char *why)
{
    // The secondary's copy of these bytes, should it still come, counts as
    // compared.
    if (conn->ip_proto == COLO_IPPROTO_TCP &&
        (!conn->compare_seq || seq_after(pkt->seq_end, conn->compare_seq))) {
        conn->compare_seq = pkt->seq_end;
    }
    colo_compare_release_primary(s, pkt, why);
}

bool packet_is_old(const ColoPacket *pkt, int64_t now)
{
    return now - pkt->creation_ms > REGULAR_PACKET_CHECK_MS;
}

// A primary packet the secondary has not matched in time leaves
// unmatched; the pair's outputs differ, so a checkpoint brings the
// secondary back in line.  The secondary's packets that old match nothing
// the primary will still send.  True when a packet was released.
bool colo_compare_release_old(ColoCompareState *s, ColoConnection *conn, int64_t now)
{
    bool released = false;
    for (GList *l = conn->primary_list.head; l;) {
        GList *next = l->next;
        auto *pkt = static_cast<ColoPacket *>(l->data);
        if (packet_is_old(pkt, now)) {
            if (!released) {
                trace_colo_old_packet_check_found(pkt->creation_ms);
            }
            g_queue_delete_link(&conn->primary_list, l);
            colo_compare_release_unmatched(s, conn, pkt, "packet old and release packet");
            released = true;
        }
        l = next;
    }
    for (GList *l = conn->secondary_list.head; l;) {
        GList *next = l->next;
        auto *pkt = static_cast<ColoPacket *>(l->data);
        if (packet_is_old(pkt, now)) {
            g_queue_delete_link(&conn->secondary_list, l);
            colo_packet_free(pkt);
        }
        l = next;
    }
    return released;
}

void colo_compare_check_timer(void *opaque)
{
    auto *s = static_cast<ColoCompareState *>(opaque);
    int64_t now = zyva_clock_get_ms(ZYVA_CLOCK_HOST);
    bool released = false;
    for (GList *c = s->conn_list.head; c; c = c->next) {
        released |= colo_compare_release_old(s, static_cast<ColoConnection *>(c->data), now);
    }
    if (released) {
        colo_request_checkpoint();
    }
    timer_mod(s->packet_check_timer,
              zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + REGULAR_PACKET_CHECK_MS);
}

struct CheckpointFlush {
    ColoCompareState *s;
    ZyvaSemaphore done;
};

// In the I/O thread.
void colo_compare_flush_checkpoint(void *opaque)
{
    auto *flush = static_cast<CheckpointFlush *>(opaque);
    ColoCompareState *s = flush->s;
    for (GList *c = s->conn_list.head; c; c = c->next) {
        auto *conn = static_cast<ColoConnection *>(c->data);
        while (auto *pkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->primary_list))) {
            colo_compare_release_unmatched(s, conn, pkt, "checkpoint and release packet");
        }
        while (auto *pkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->secondary_list))) {
            colo_packet_free(pkt);
        }
    }
    zyva_sem_post(&flush->done);
}

// Binds fe to the device named id, which must be able to reconnect.
bool find_and_check_chardev(CharFrontEnd *fe, const char *id, Error **errp)
{
    Chardev *chr = zyva_chr_find(id);
    if (!chr) {
        error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return false;
    }
    if (!zyva_chr_has_feature(chr, CHR_FEATURE_RECONNECTABLE)) {
        error_set_generic(errp, "chardev \"%s\" is not reconnectable", id);
        return false;
    }
    return zyva_chr_fe_init(fe, chr, errp);
}

void colo_compare_complete(UserCreatable *uc, Error **errp)
{
    ColoCompareState *s = COLO_COMPARE(uc);
    if (!s->pri_indev || !s->sec_indev || !s->outdev || !s->iothread) {
        error_set_generic(errp, "colo compare needs 'primary_in' ,'secondary_in','outdev',"
                                "'iothread' property set");
        return;
    }
    if (!strcmp(s->pri_indev, s->outdev) || !strcmp(s->sec_indev, s->outdev) ||
        !strcmp(s->pri_indev, s->sec_indev)) {
        error_set_generic(errp, "'indev' and 'outdev' could not be same for compare module");
        return;
    }
    if (!find_and_check_chardev(&s->chr_pri_in, s->pri_indev, errp) ||
        !find_and_check_chardev(&s->chr_sec_in, s->sec_indev, errp) ||
        !find_and_check_chardev(&s->chr_out, s->outdev, errp)) {
        return;
    }
    s->held[0] = s->chr_pri_in.chr;
    s->held[1] = s->chr_sec_in.chr;
    s->held[2] = s->chr_out.chr;
    for (Chardev *chr : s->held) {
        object_ref(OBJECT(chr));
    }
    net_stream_reader_init(&s->pri_rs, colo_compare_primary_done, s->vnet_hdr);
    net_stream_reader_init(&s->sec_rs, colo_compare_secondary_done, s->vnet_hdr);
    g_queue_init(&s->conn_list);
    s->connection_track_table = colo_conn_table_new();

    s->running_iothread = s->iothread;
    object_ref(OBJECT(s->running_iothread));
    s->worker_context = iothread_get_g_main_context(s->running_iothread);
    s->packet_check_timer =
        aio_timer_new(iothread_get_aio_context(s->running_iothread), ZYVA_CLOCK_VIRTUAL, SCALE_MS,
                      colo_compare_check_timer, s);
    timer_mod(s->packet_check_timer,
              zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL) + REGULAR_PACKET_CHECK_MS);
    zyva_chr_fe_set_handlers(&s->chr_pri_in, colo_compare_can_read, compare_pri_chr_in, nullptr,
                             nullptr, s, s->worker_context, true);
    zyva_chr_fe_set_handlers(&s->chr_sec_in, colo_compare_can_read, compare_sec_chr_in, nullptr,
                             nullptr, s, s->worker_context, true);
    std::lock_guard<std::mutex> guard(compares_lock);
    compares.push_back(s);
}

// Run in the I/O thread, after any input it was handling: the inputs' watches
// live in its context, and from here on nothing there touches the object.
void colo_compare_stop_worker(void *opaque)
{
    auto *s = static_cast<ColoCompareState *>(opaque);
    zyva_chr_fe_deinit(&s->chr_pri_in, false);
    zyva_chr_fe_deinit(&s->chr_sec_in, false);
    timer_del(s->packet_check_timer);
    timer_free(s->packet_check_timer);
    s->packet_check_timer = nullptr;
}

void colo_compare_flush_conn(ColoCompareState *s, ColoConnection *conn)
{
    while (auto *pkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->primary_list))) {
        if (colo_compare_send_out(s, pkt->data, uint32_t(pkt->size), pkt->vnet_hdr_len) < 0) {
            error_report("colo send primary packet failed");
        }
        colo_packet_free(pkt);
    }
    while (auto *pkt = static_cast<ColoPacket *>(g_queue_pop_head(&conn->secondary_list))) {
        colo_packet_free(pkt);
    }
}

void colo_compare_finalize(Object *obj)
{
    ColoCompareState *s = COLO_COMPARE(obj);
    {
        std::lock_guard<std::mutex> guard(compares_lock);
        std::erase(compares, s);
    }
    if (s->packet_check_timer) {
        AioContext *ctx = iothread_get_aio_context(s->running_iothread);
        aio_context_acquire(ctx);
        aio_wait_bh_oneshot(ctx, colo_compare_stop_worker, s);
        aio_context_release(ctx);
    } else {
        // Never completed: no handler was installed.
        zyva_chr_fe_deinit(&s->chr_pri_in, false);
        zyva_chr_fe_deinit(&s->chr_sec_in, false);
    }
    for (GList *c = s->conn_list.head; c; c = c->next) {
        colo_compare_flush_conn(s, static_cast<ColoConnection *>(c->data));
    }
    zyva_chr_fe_deinit(&s->chr_out, false);
    for (Chardev *chr : s->held) {
        if (chr) {
            object_unref(OBJECT(chr));
        }
    }
    g_queue_clear(&s->conn_list);
    if (s->connection_track_table) {
        g_hash_table_destroy(s->connection_track_table);
    }
    if (s->running_iothread) {
        object_unref(OBJECT(s->running_iothread));
    }
    g_free(s->pri_indev);
    g_free(s->sec_indev);
    g_free(s->outdev);
}

void set_string(char **field, const char *value)
{
    g_free(*field);
    *field = g_strdup(value);
}

char *get_pri_indev(Object *obj, Error **errp)
{
    return g_strdup(COLO_COMPARE(obj)->pri_indev);
}

void set_pri_indev(Object *obj, const char *value, Error **errp)
{
    set_string(&COLO_COMPARE(obj)->pri_indev, value);
}

char *get_sec_indev(Object *obj, Error **errp)
{
    return g_strdup(COLO_COMPARE(obj)->sec_indev);
}

void set_sec_indev(Object *obj, const char *value, Error **errp)
{
    set_string(&COLO_COMPARE(obj)->sec_indev, value);
}

char *get_outdev(Object *obj, Error **errp)
{
    return g_strdup(COLO_COMPARE(obj)->outdev);
}

void set_outdev(Object *obj, const char *value, Error **errp)
{
    set_string(&COLO_COMPARE(obj)->outdev, value);
}

bool get_vnet_hdr(Object *obj, Error **errp)
{
    return COLO_COMPARE(obj)->vnet_hdr;
}

void set_vnet_hdr(Object *obj, bool value, Error **errp)
{
    COLO_COMPARE(obj)->vnet_hdr = value;
}

void colo_compare_init(Object *obj)
{
    ColoCompareState *s = COLO_COMPARE(obj);
    object_property_add_link(
        obj, "iothread", TYPE_IOTHREAD, reinterpret_cast<Object **>(&s->iothread),
        object_property_allow_set_link, OBJ_PROP_LINK_UNREF_ON_RELEASE, &error_abort);
}

void colo_compare_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add_str(klass, "primary_in", get_pri_indev, set_pri_indev, &error_abort);
    object_class_property_add_str(klass, "secondary_in", get_sec_indev, set_sec_indev,
                                  &error_abort);
    object_class_property_add_str(klass, "outdev", get_outdev, set_outdev, &error_abort);
    object_class_property_add_bool(klass, "vnet_hdr_support", get_vnet_hdr, set_vnet_hdr,
                                   &error_abort);
    USER_CREATABLE_CLASS(klass)->complete = colo_compare_complete;
}

const InterfaceRegistration colo_compare_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

const TypeRegistration colo_compare_info = {
    .name = TYPE_COLO_COMPARE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ColoCompareState),
    .instance_init = colo_compare_init,
    .instance_finalize = colo_compare_finalize,
    .class_init = colo_compare_class_init,
    .interfaces = colo_compare_interfaces,
};

void register_types()
{
    type_register_static(&colo_compare_info);
}

} // namespace

void colo_compare_checkpoint_done()
{
    std::lock_guard<std::mutex> guard(compares_lock);
    for (ColoCompareState *s : compares) {
        CheckpointFlush flush = {s, {}};
        zyva_sem_init(&flush.done, 0);
        aio_bh_schedule_oneshot(iothread_get_aio_context(s->running_iothread),
                                colo_compare_flush_checkpoint, &flush);
        zyva_sem_wait(&flush.done);
        zyva_sem_destroy(&flush.done);
    }
}

type_init(register_types)
