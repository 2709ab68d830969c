// The stateless DHCPv6 server (RFC 3736): information requests are answered
// with the stack's DNS address and a TFTP boot-file URL; addresses come from
// router advertisements, so any request for one goes unanswered.
#include "util/osdep.h"

#include <algorithm>

#include "slirp-internal.h"
#include "util/log.h"

namespace {

constexpr uint16_t DHCPV6_SERVER = 547;
constexpr uint8_t MSGTYPE_REPLY = 7;
constexpr uint8_t MSGTYPE_INFO_REQUEST = 11;

constexpr uint16_t OPTION_CLIENTID = 1;
constexpr uint16_t OPTION_IAADDR = 5;
constexpr uint16_t OPTION_ORO = 6;
constexpr uint16_t OPTION_DNS_SERVERS = 23;
constexpr uint16_t OPTION_BOOTFILE_URL = 59;

constexpr int CLIENT_ID_MAX = 256;
// The reply fits one packet of the link's MTU.
constexpr int REPLY_MAX = 1500;
constexpr int UDP6_HDRS = IP6_HLEN + int(sizeof(UdpHeader));

struct RequestInfo {
    const uint8_t *client_id;
    int client_id_len;
    bool want_dns;
    bool want_boot_url;
};

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint8_t *put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
    return p + 2;
}

// 0, or -1 when the request must not be answered.
int dhcpv6_parse_request(const uint8_t *odata, int olen, RequestInfo *ri)
{
    while (olen > 4) {
        const uint16_t code = be16(odata);
        const int len = be16(odata + 2);
        if (len + 4 > olen) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("Guest sent bad DHCPv6 packet!\n");
            }
            return -1;
        }
        const uint8_t *val = odata + 4;
        switch (code) {
        case OPTION_IAADDR:
            return -1;
        case OPTION_CLIENTID:
            if (len > CLIENT_ID_MAX) {
                return -1;
            }
            ri->client_id = val;
            ri->client_id_len = len;
            break;
        case OPTION_ORO:
            if (len & 1) {
                return -1;
            }
            for (int i = 0; i < len; i += 2) {
                const uint16_t req = be16(val + i);
                if (req == OPTION_DNS_SERVERS) {
                    ri->want_dns = true;
                } else if (req == OPTION_BOOTFILE_URL) {
                    ri->want_boot_url = true;
                }
            }
            break;
        default:
            break;
        }
        odata += 4 + len;
        olen -= 4 + len;
    }
    return 0;
}

void dhcpv6_reply_info(Slirp *slirp, const sockaddr_in6 *srcsas, uint32_t xid, const uint8_t *odata,
                       int olen)
{
    RequestInfo ri = {};
    if (dhcpv6_parse_request(odata, olen, &ri) < 0) {
        return;
    }
    mbuf *m = mbuf_get(slirp);
    if (!m) {
        return;
    }
    memset(mbuf_start(m), 0, size_t(m->size));
    m->data += 16 + UDP6_HDRS;
    uint8_t *const start = m->data;
    uint8_t *resp = start;

    *resp++ = MSGTYPE_REPLY;
    *resp++ = uint8_t(xid >> 16);
    *resp++ = uint8_t(xid >> 8);
    *resp++ = uint8_t(xid);

    if (ri.client_id) {
        resp = put_be16(resp, OPTION_CLIENTID);
        resp = put_be16(resp, uint16_t(ri.client_id_len));
        memcpy(resp, ri.client_id, size_t(ri.client_id_len));
        resp += ri.client_id_len;
    }
    if (ri.want_dns) {
        resp = put_be16(resp, OPTION_DNS_SERVERS);
        resp = put_be16(resp, 16);
        memcpy(resp, &slirp->vnameserver_addr6, 16);
        resp += 16;
    }
    // Without a boot file name there is no URL to give.
    if (ri.want_boot_url && slirp->bootp_filename) {
        const uint8_t *sa = slirp->vhost_addr6.s6_addr;
        char *url = g_strdup_printf(
            "tftp://[%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x]/%s",
            sa[0], sa[1], sa[2], sa[3], sa[4], sa[5], sa[6], sa[7], sa[8], sa[9], sa[10], sa[11],
            sa[12], sa[13], sa[14], sa[15], slirp->bootp_filename);
        const int room = REPLY_MAX - UDP6_HDRS - int(resp - start) - 4;
        const int len = std::min(int(strlen(url)), room);
        resp = put_be16(resp, OPTION_BOOTFILE_URL);
        resp = put_be16(resp, uint16_t(len));
        memcpy(resp, url, size_t(len));
        resp += len;
        g_free(url);
    }

    sockaddr_in6 sa6 = {};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = slirp->vhost_addr6;
    sa6.sin6_port = htons(DHCPV6_SERVER);
    m->len = int(resp - start);
    udp6_output(nullptr, m, &sa6, srcsas);
}

} // namespace

void dhcpv6_input(const sockaddr_in6 *srcsas, mbuf *m)
{
    const uint8_t *data = m->data + sizeof(UdpHeader);
    const int len = m->len - int(sizeof(UdpHeader));
    if (len < 4) {
        return;
    }
    const uint32_t xid = uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    if (data[0] == MSGTYPE_INFO_REQUEST) {
        dhcpv6_reply_info(m->slirp, srcsas, xid, data + 4, len - 4);
    }
}
