// The DHCP/BOOTP server of a stack: a pool of NB_BOOTP_CLIENTS addresses
// from the DHCP start address, the netmask, router, DNS server, host name,
// boot file and DNS search list.  Replies always go to the broadcast
// address; relay agents and the flags field are not looked at.
#include "util/osdep.h"

#include "slirp-internal.h"
#include "util/error-report.h"

namespace {

constexpr int BOOTP_REQUEST = 1;
constexpr int BOOTP_REPLY = 2;
constexpr uint16_t BOOTP_SERVER = 67;
constexpr uint16_t BOOTP_CLIENT = 68;

// The BOOTP message, without the IP and UDP headers in front.
constexpr int BOOTP_FIXED = 236;
constexpr int BOOTP_VEND_LEN = 312;
constexpr int BOOTP_LEN = BOOTP_FIXED + BOOTP_VEND_LEN;
static_assert(BOOTP_LEN == 548);
constexpr int OFF_OP = 0;
constexpr int OFF_HTYPE = 1;
constexpr int OFF_HLEN = 2;
constexpr int OFF_XID = 4;
constexpr int OFF_CIADDR = 12;
constexpr int OFF_YIADDR = 16;
constexpr int OFF_SIADDR = 20;
constexpr int OFF_CHADDR = 28;
constexpr int OFF_FILE = 108;
constexpr int FILE_LEN = 128;
constexpr int OFF_VEND = BOOTP_FIXED;

constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};

constexpr int RFC1533_PAD = 0;
constexpr int RFC1533_NETMASK = 1;
constexpr int RFC1533_GATEWAY = 3;
constexpr int RFC1533_DNS = 6;
constexpr int RFC1533_HOSTNAME = 12;
constexpr int RFC2132_REQ_ADDR = 50;
constexpr int RFC2132_LEASE_TIME = 51;
constexpr int RFC2132_MSG_TYPE = 53;
constexpr int RFC2132_SRV_ID = 54;
constexpr int RFC2132_MESSAGE = 56;
constexpr int RFC1533_END = 255;

constexpr int DHCPDISCOVER = 1;
constexpr int DHCPOFFER = 2;
constexpr int DHCPREQUEST = 3;
constexpr int DHCPACK = 5;
constexpr int DHCPNAK = 6;

constexpr uint32_t LEASE_TIME = 24 * 3600;
constexpr char kNakMessage[] = "requested address not available";

struct in_addr pool_addr(const Slirp *slirp, int i)
{
    // Slot i is the start address plus i as a 32-bit address.
    struct in_addr a;
    a.s_addr = htonl(ntohl(slirp->vdhcp_startaddr.s_addr) + uint32_t(i));
    return a;
}

// Only a host address of the network that is neither the host's nor the
// DNS server's is offered: on a small network the pool ends at the last
// host address, wherever its sixteen slots would end.
bool pool_slot_usable(const Slirp *slirp, int i)
{
    const uint64_t start = ntohl(slirp->vdhcp_startaddr.s_addr);
    if (start + uint64_t(i) > 0xFFFFFFFFu) {
        return false;
    }
    const struct in_addr a = pool_addr(slirp, i);
    return slirp_is_host_address(slirp, a) && a.s_addr != slirp->vhost_addr.s_addr &&
           a.s_addr != slirp->vnameserver_addr.s_addr;
}

BootpClient *get_new_addr(Slirp *slirp, struct in_addr *paddr, const uint8_t *macaddr)
{
    for (int i = 0; i < NB_BOOTP_CLIENTS; i++) {
        BootpClient *bc = &slirp->bootp_clients[i];
        if (!pool_slot_usable(slirp, i)) {
            continue;
        }
        if (!bc->allocated || !memcmp(macaddr, bc->macaddr, ETH_ALEN)) {
            bc->allocated = 1;
            *paddr = pool_addr(slirp, i);
            return bc;
        }
    }
    return nullptr;
}

BootpClient *request_addr(Slirp *slirp, struct in_addr paddr, const uint8_t *macaddr)
{
    uint32_t req = ntohl(paddr.s_addr);
    uint32_t start = ntohl(slirp->vdhcp_startaddr.s_addr);
    if (req < start || req - start >= uint32_t(NB_BOOTP_CLIENTS) ||
        !pool_slot_usable(slirp, int(req - start))) {
        return nullptr;
    }
    BootpClient *bc = &slirp->bootp_clients[req - start];
    if (bc->allocated && memcmp(macaddr, bc->macaddr, ETH_ALEN)) {
        return nullptr;
    }
    bc->allocated = 1;
    return bc;
}

BootpClient *find_addr(Slirp *slirp, struct in_addr *paddr, const uint8_t *macaddr)
{
    for (int i = 0; i < NB_BOOTP_CLIENTS; i++) {
        BootpClient *bc = &slirp->bootp_clients[i];
        if (pool_slot_usable(slirp, i) && !memcmp(macaddr, bc->macaddr, ETH_ALEN)) {
            bc->allocated = 1;
            *paddr = pool_addr(slirp, i);
            return bc;
        }
    }
    return nullptr;
}

void dhcp_decode(const uint8_t *bp, int *type, struct in_addr *req_addr)
{
    *type = 0;
    req_addr->s_addr = 0;
    const uint8_t *p = bp + OFF_VEND;
    const uint8_t *end = p + BOOTP_VEND_LEN;
    if (memcmp(p, kMagicCookie, 4) != 0) {
        return;
    }
    p += 4;
    while (p < end) {
        int tag = *p++;
        if (tag == RFC1533_PAD) {
            continue;
        }
        if (tag == RFC1533_END || p >= end) {
            break;
        }
        int len = *p++;
        if (p + len > end) {
            break;
        }
        if (tag == RFC2132_REQ_ADDR && len >= 4) {
            memcpy(&req_addr->s_addr, p, 4);
        } else if (tag == RFC2132_MSG_TYPE && len >= 1) {
            *type = p[0];
        }
        p += len;
    }
    if (*type == DHCPREQUEST && req_addr->s_addr == 0) {
        memcpy(&req_addr->s_addr, bp + OFF_CIADDR, 4);
    }
}

uint8_t *put_option(uint8_t *q, int tag, const void *data, int len)
{
    *q++ = uint8_t(tag);
    *q++ = uint8_t(len);
    memcpy(q, data, len);
    return q + len;
}

void bootp_reply(Slirp *slirp, const uint8_t *bp)
{
    int type;
    struct in_addr preq_addr;
    dhcp_decode(bp, &type, &preq_addr);
    if (type == 0) {
        type = DHCPREQUEST;
    }
    if (type != DHCPDISCOVER && type != DHCPREQUEST) {
        return;
    }
    const uint8_t *chaddr = bp + OFF_CHADDR;

    mbuf *m = mbuf_get(slirp);
    if (!m) {
        return;
    }
    m->data += 16;
    constexpr int hdrs = sizeof(IpHeader) + sizeof(UdpHeader);
    memset(m->data, 0, hdrs + BOOTP_LEN);
    m->data += hdrs;
    uint8_t *rbp = m->data;

    struct in_addr daddr {};
    BootpClient *bc = nullptr;
    bool nak = false;
    if (type == DHCPDISCOVER) {
        if (preq_addr.s_addr) {
            bc = request_addr(slirp, preq_addr, chaddr);
            if (bc) {
                daddr = preq_addr;
            }
        }
        if (!bc) {
            bc = get_new_addr(slirp, &daddr, chaddr);
        }
        if (!bc) {
            mbuf_free(m);
            return;
        }
        memcpy(bc->macaddr, chaddr, ETH_ALEN);
    } else if (!preq_addr.s_addr) {
        bc = find_addr(slirp, &daddr, chaddr);
        if (!bc) {
            bc = get_new_addr(slirp, &daddr, chaddr);
            if (!bc) {
                mbuf_free(m);
                return;
            }
            memcpy(bc->macaddr, chaddr, ETH_ALEN);
        }
    } else {
        bc = request_addr(slirp, preq_addr, chaddr);
        if (bc) {
            daddr = preq_addr;
            memcpy(bc->macaddr, chaddr, ETH_ALEN);
        } else {
            nak = true;
            daddr.s_addr = 0xFFFFFFFF;
        }
    }
    arp_table_add(slirp, daddr.s_addr, chaddr);

    rbp[OFF_OP] = BOOTP_REPLY;
    memcpy(rbp + OFF_XID, bp + OFF_XID, 4);
    rbp[OFF_HTYPE] = 1;
    rbp[OFF_HLEN] = ETH_ALEN;
    memcpy(rbp + OFF_CHADDR, chaddr, ETH_ALEN);
    memcpy(rbp + OFF_YIADDR, &daddr.s_addr, 4);
    memcpy(rbp + OFF_SIADDR, &slirp->vhost_addr.s_addr, 4);

    uint8_t *q = rbp + OFF_VEND;
    uint8_t *end = q + BOOTP_VEND_LEN;
    memcpy(q, kMagicCookie, 4);
    q += 4;
    if (!nak) {
        uint8_t msg = type == DHCPDISCOVER ? DHCPOFFER : DHCPACK;
        q = put_option(q, RFC2132_MSG_TYPE, &msg, 1);
        if (slirp->bootp_filename) {
            g_strlcpy(reinterpret_cast<char *>(rbp + OFF_FILE), slirp->bootp_filename, FILE_LEN);
        }
        q = put_option(q, RFC2132_SRV_ID, &slirp->vhost_addr.s_addr, 4);
        q = put_option(q, RFC1533_NETMASK, &slirp->vnetwork_mask.s_addr, 4);
        if (!slirp->restricted) {
            q = put_option(q, RFC1533_GATEWAY, &slirp->vhost_addr.s_addr, 4);
            q = put_option(q, RFC1533_DNS, &slirp->vnameserver_addr.s_addr, 4);
        }
        uint32_t lease = htonl(LEASE_TIME);
        q = put_option(q, RFC2132_LEASE_TIME, &lease, 4);
        if (*slirp->client_hostname) {
            q = put_option(q, RFC1533_HOSTNAME, slirp->client_hostname,
                           int(strlen(slirp->client_hostname)));
        }
        if (slirp->vdnssearch) {
            // Room for the list and the end option.
            if (size_t(end - q) >= slirp->vdnssearch_len + 1) {
                memcpy(q, slirp->vdnssearch, slirp->vdnssearch_len);
                q += slirp->vdnssearch_len;
            } else if (!slirp->vdnssearch_warned) {
                // Once per stack: a guest could otherwise flood the error
                // stream with requests.
                slirp->vdnssearch_warned = true;
                warn_report("DHCP packet size exceeded, omitting domain-search option.");
            }
        }
    } else {
        uint8_t msg = DHCPNAK;
        q = put_option(q, RFC2132_MSG_TYPE, &msg, 1);
        q = put_option(q, RFC2132_MESSAGE, kNakMessage, int(sizeof(kNakMessage) - 1));
    }
    *q = RFC1533_END;

    sockaddr_in saddr = {};
    saddr.sin_family = AF_INET;
    saddr.sin_addr = slirp->vhost_addr;
    saddr.sin_port = htons(BOOTP_SERVER);
    sockaddr_in dst = {};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = 0xFFFFFFFF;
    dst.sin_port = htons(BOOTP_CLIENT);
    m->len = BOOTP_LEN;
    udp_output(nullptr, m, &saddr, &dst, IPTOS_LOWDELAY);
}

} // namespace

int slirp_dhcp_pool_size(const Slirp *slirp)
{
    int n = 0;
    for (int i = 0; i < NB_BOOTP_CLIENTS; i++) {
        n += pool_slot_usable(slirp, i);
    }
    return n;
}

void bootp_input(mbuf *m)
{
    constexpr int hdrs = sizeof(IpHeader) + sizeof(UdpHeader);
    int len = m->len - hdrs;
    // Shorter than the fixed part is no request; what is missing of the
    // vendor area reads as zero.
    if (len < BOOTP_FIXED) {
        return;
    }
    uint8_t bp[BOOTP_LEN] = {};
    memcpy(bp, m->data + hdrs, len < BOOTP_LEN ? len : BOOTP_LEN);
    if (bp[OFF_OP] == BOOTP_REQUEST) {
        bootp_reply(m->slirp, bp);
    }
}
