// The "user" back-end: one user-mode stack per net client, its options
// and their checks, host-forward rules from options, -redir and the
// monitor, guest-forward rules with their character-device channels, and
// the monitor's connection listing.
//
// Rules given before any "user" client exists (-redir) wait in a pending
// list, newest first, and are consumed by the next client made.
#include "util/osdep.h"

#include <arpa/inet.h>

#include "chardev/char-fe.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "net/hub.h"
#include "net/slirp.h"
#include "slirp/slirp.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/oslib.h"
#include "zobject/zdict.h"
#include "zom/object.h"

const char *legacy_tftp_prefix;
const char *legacy_bootp_filename;

namespace {

// A guest-forward target served by a character device.
struct GuestFwdChannel {
    CharFrontEnd hd;
    struct in_addr server;
    int port;
    Slirp *slirp;
    GuestFwdChannel *next;
};

struct UsernetState {
    NetClientState nc;
    UsernetState *next;
    Slirp *slirp;
    Notifier exit_notifier;
    GuestFwdChannel *channels;
};

constexpr unsigned USERNET_CFG_HOSTFWD = 1;
constexpr unsigned USERNET_CFG_LEGACY = 2;
constexpr size_t RULE_MAX = 1024;
constexpr size_t TOKEN_MAX = 256;
constexpr int IPV6_PREFIX_MAX = 126;
constexpr int IPV6_PREFIX_DEFAULT = 64;

struct UsernetRuleConfig {
    unsigned flags;
    char str[RULE_MAX];
    UsernetRuleConfig *next;
};

// In creation order.
UsernetState *usernet_clients;
UsernetRuleConfig *pending_rules;

UsernetState *usernet_of(NetClientState *nc)
{
    return reinterpret_cast<UsernetState *>(nc);
}

void pending_rule_add(const char *str, unsigned flags)
{
    auto *cfg = g_new0(UsernetRuleConfig, 1);
    g_strlcpy(cfg->str, str, sizeof(cfg->str));
    cfg->flags = flags;
    cfg->next = pending_rules;
    pending_rules = cfg;
}

void pending_rules_free()
{
    while (pending_rules) {
        UsernetRuleConfig *cfg = pending_rules;
        pending_rules = cfg->next;
        g_free(cfg);
    }
}

ssize_t usernet_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    slirp_input(usernet_of(nc)->slirp, buf, int(size));
    return ssize_t(size);
}

void usernet_cleanup(NetClientState *nc)
{
    UsernetState *s = usernet_of(nc);
    slirp_free(s->slirp);
    while (s->channels) {
        GuestFwdChannel *fwd = s->channels;
        s->channels = fwd->next;
        zyva_chr_fe_deinit(&fwd->hd, true);
        g_free(fwd);
    }
    if (s->exit_notifier.notify) {
        zyva_remove_exit_notifier(&s->exit_notifier);
    }
    for (UsernetState **pp = &usernet_clients; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
            *pp = s->next;
            break;
        }
    }
}

const NetClientInfo net_usernet_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(UsernetState),
    .receive = usernet_receive,
    .cleanup = usernet_cleanup,
};

// Nothing to release at exit on this host.
void usernet_exit_notify(Notifier *notifier, void *data) {}

// A whole number with automatic base in [lo, hi]; false otherwise.
bool parse_port(const char *s, int lo, int hi, int base, int *out)
{
    if (!*s) {
        return false;
    }
    char *end;
    errno = 0;
    long v = strtol(s, &end, base);
    if (*end || errno || v < lo || v > hi) {
        return false;
    }
    *out = int(v);
    return true;
}

int slirp_hostfwd(UsernetState *s, const char *redir_str, bool legacy_format, Error **errp)
{
    const char *p = redir_str;
    char buf[TOKEN_MAX];
    const char *fail;
    struct in_addr host_addr = {};
    struct in_addr guest_addr = {};
    int host_port, guest_port;
    int is_udp;

    if (!p || net_split_at_char(buf, sizeof(buf), &p, ':') < 0) {
        fail = "No : separators";
        goto fail_syntax;
    }
    if (!strcmp(buf, "tcp") || buf[0] == '\0') {
        is_udp = 0;
    } else if (!strcmp(buf, "udp")) {
        is_udp = 1;
    } else {
        fail = "Bad protocol name";
        goto fail_syntax;
    }
    if (!legacy_format) {
        if (net_split_at_char(buf, sizeof(buf), &p, ':') < 0) {
            fail = "Missing : separator";
            goto fail_syntax;
        }
        if (buf[0] != '\0' && !zyva_inet_aton(buf, &host_addr)) {
            fail = "Bad host address";
            goto fail_syntax;
        }
    }
    if (net_split_at_char(buf, sizeof(buf), &p, legacy_format ? ':' : '-') < 0) {
        fail = "Bad host port separator";
        goto fail_syntax;
    }
    if (!parse_port(buf, 0, 65535, 0, &host_port)) {
        fail = "Bad host port";
        goto fail_syntax;
    }
    if (net_split_at_char(buf, sizeof(buf), &p, ':') < 0) {
        fail = "Missing guest address";
        goto fail_syntax;
    }
    // A guest address outside the virtual network could never be reached.
    if (buf[0] != '\0' &&
        (!zyva_inet_aton(buf, &guest_addr) || !slirp_in_network(s->slirp, guest_addr))) {
        fail = "Bad guest address";
        goto fail_syntax;
    }
    // Nor could the network's own address or its broadcast address: no
    // guest has either.
    if (buf[0] != '\0' && !slirp_is_host_address(s->slirp, guest_addr)) {
        fail = "Guest address must not be the network's or its broadcast address";
        goto fail_syntax;
    }
    if (!parse_port(p, 1, 65535, 0, &guest_port)) {
        fail = "Bad guest port";
        goto fail_syntax;
    }
    if (slirp_hostfwd_add(s->slirp, is_udp, host_addr, host_port, guest_addr, guest_port) < 0) {
        error_set_generic(errp, "Could not set up host forwarding rule '%s'", redir_str);
        return -1;
    }
    return 0;

fail_syntax:
    error_set_generic(errp, "Invalid host forwarding rule '%s' (%s)", redir_str, fail);
    return -1;
}

int guestfwd_can_read(void *opaque)
{
    auto *fwd = static_cast<GuestFwdChannel *>(opaque);
    return slirp_guestfwd_can_recv(fwd->slirp, fwd->server, fwd->port);
}

void guestfwd_read(void *opaque, const uint8_t *buf, int size)
{
    auto *fwd = static_cast<GuestFwdChannel *>(opaque);
    slirp_guestfwd_recv(fwd->slirp, fwd->server, fwd->port, buf, size);
}

int slirp_guestfwd(UsernetState *s, const char *config_str, Error **errp)
{
    char buf[128];
    const char *p = config_str;
    struct in_addr server = {};
    int port;

    if (!p || net_split_at_char(buf, sizeof(buf), &p, ':') < 0 ||
        (strcmp(buf, "tcp") != 0 && buf[0] != '\0') ||
        net_split_at_char(buf, sizeof(buf), &p, ':') < 0 ||
        (buf[0] != '\0' && !zyva_inet_aton(buf, &server)) ||
        net_split_at_char(buf, sizeof(buf), &p, '-') < 0 || !parse_port(buf, 1, 65535, 10, &port)) {
        error_set_generic(errp, "Invalid guest forwarding rule '%s'", config_str);
        return -1;
    }
    if (strcmp(p, "cmd:") == 0) {
        error_set_generic(errp, "Invalid guest forwarding rule '%s' (empty command)", config_str);
        return -1;
    }
    if (strlen(p) > 4 && strncmp(p, "cmd:", 4) == 0) {
        if (slirp_guestfwd_add(s->slirp, GUESTFWD_KIND_COMMAND, p + 4, &server, port) < 0) {
            error_set_generic(errp, "Conflicting/invalid host:port in guest forwarding rule '%s'",
                              config_str);
            return -1;
        }
        return 0;
    }
    snprintf(buf, sizeof(buf), "guestfwd.tcp.%d", port);
    Chardev *chr = zyva_chr_new(buf, p);
    if (!chr) {
        error_set_generic(errp, "Could not open guest forwarding device '%s'", buf);
        return -1;
    }
    auto *fwd = g_new0(GuestFwdChannel, 1);
    if (!zyva_chr_fe_init(&fwd->hd, chr, errp)) {
        object_unparent(OBJECT(chr));
        g_free(fwd);
        return -1;
    }
    if (slirp_guestfwd_add(s->slirp, GUESTFWD_KIND_CHARDEV, &fwd->hd, &server, port) < 0) {
        error_set_generic(errp, "Conflicting/invalid host:port in guest forwarding rule '%s'",
                          config_str);
        zyva_chr_fe_deinit(&fwd->hd, true);
        g_free(fwd);
        return -1;
    }
    fwd->server = server;
    fwd->port = htons(uint16_t(port));
    fwd->slirp = s->slirp;
    fwd->next = s->channels;
    s->channels = fwd;
    zyva_chr_fe_set_handlers(&fwd->hd, guestfwd_can_read, guestfwd_read, nullptr, nullptr, fwd,
                             nullptr, true);
    return 0;
}

// The mask a network address implies without one.
uint32_t implied_mask(uint32_t net)
{
    if (!(net & 0x80000000u)) {
        return 0xFF000000u;
    }
    if ((net & 0xFFF00000u) == 0xAC100000u) {
        return 0xFFF00000u;
    }
    if ((net & 0xC0000000u) == 0x80000000u) {
        return 0xFFFF0000u;
    }
    if ((net & 0xFFFF0000u) == 0xC0A80000u) {
        return 0xFFFF0000u;
    }
    if ((net & 0xFFFF0000u) == 0xC6120000u) {
        return 0xFFFE0000u;
    }
    if ((net & 0xE0000000u) == 0xC0000000u) {
        return 0xFFFFFF00u;
    }
    return 0xFFFFFFF0u;
}

int parse_network(const char *vnetwork, struct in_addr *net, struct in_addr *mask, Error **errp)
{
    char buf[20];
    const char *rest = strchr(vnetwork, '/');
    if (!rest) {
        if (!zyva_inet_aton(vnetwork, net)) {
            error_set_generic(errp, "Failed to parse netmask");
            return -1;
        }
        mask->s_addr = htonl(implied_mask(ntohl(net->s_addr)));
        return 0;
    }
    size_t len = size_t(rest - vnetwork);
    g_strlcpy(buf, vnetwork, MIN(sizeof(buf), len + 1));
    if (!zyva_inet_aton(buf, net)) {
        error_set_generic(errp, "Failed to parse netmask");
        return -1;
    }
    rest++;
    char *end;
    long shift = strtol(rest, &end, 10);
    if (*end == '\0' && end != rest) {
        if (shift < 4 || shift > 32) {
            error_set_generic(errp, "Invalid netmask provided (must be in range 4-32)");
            return -1;
        }
        mask->s_addr = htonl(0xFFFFFFFFu << (32 - shift));
        return 0;
    }
    if (!zyva_inet_aton(rest, mask)) {
        error_set_generic(errp, "Failed to parse netmask (trailing chars)");
        return -1;
    }
    return 0;
}

bool in6_in_prefix(const struct in6_addr *a, const struct in6_addr *prefix, int bits)
{
    int whole = bits / 8;
    if (memcmp(a->s6_addr, prefix->s6_addr, whole) != 0) {
        return false;
    }
    int rest = bits % 8;
    if (!rest) {
        return true;
    }
    uint8_t m = uint8_t(0xFF << (8 - rest));
    return (a->s6_addr[whole] & m) == (prefix->s6_addr[whole] & m);
}

struct UsernetConfig {
    int restricted;
    bool ipv4;
    const char *vnetwork;
    const char *vhost;
    bool ipv6;
    const char *vprefix6;
    int vprefix6_len;
    const char *vhost6;
    const char *vhostname;
    const char *tftp;
    const char *bootfile;
    const char *vdhcp_start;
    const char *vnameserver;
    const char *vnameserver6;
    const char *smb;
    const char *smbsrv;
    const char **dnssearch;
};

// Parses text, when given, over *addr, then checks that *addr lies in the
// network; parsed and member name the address in the two refusals.
int parse_in_network(const char *text, struct in_addr *addr, struct in_addr net,
                     struct in_addr mask, const char *parsed, const char *member, Error **errp)
{
    if (text && !zyva_inet_aton(text, addr)) {
        error_set_generic(errp, "Failed to parse %s", parsed);
        return -1;
    }
    if ((addr->s_addr & mask.s_addr) != net.s_addr) {
        error_set_generic(errp, "%s doesn't belong to network", member);
        return -1;
    }
    return 0;
}

// The same for an IPv6 address and prefix.
int parse_in_prefix6(const char *text, struct in6_addr *addr, const struct in6_addr *prefix,
                     int bits, const char *what, Error **errp)
{
    if (text && inet_pton(AF_INET6, text, addr) != 1) {
        error_set_generic(errp, "Failed to parse %s", what);
        return -1;
    }
    if (!in6_in_prefix(addr, prefix, bits)) {
        error_set_generic(errp, "%s doesn't belong to network", what);
        return -1;
    }
    return 0;
}

int net_slirp_init(NetClientState *peer, const char *model, const char *name,
                   const UsernetConfig &c, Error **errp)
{
    if (!c.ipv4 && (c.vnetwork || c.vhost || c.vnameserver)) {
        error_set_generic(errp, "IPv4 disabled but netmask/host/dns provided");
        return -1;
    }
    if (!c.ipv6 && (c.vprefix6 || c.vhost6 || c.vnameserver6)) {
        error_set_generic(errp, "IPv6 disabled but prefix/host6/dns6 provided");
        return -1;
    }
    if (!c.ipv4 && !c.ipv6) {
        error_set_generic(errp, "IPv4 and IPv6 disabled");
        return -1;
    }
    const char *tftp = c.tftp ? c.tftp : legacy_tftp_prefix;
    const char *bootfile = c.bootfile ? c.bootfile : legacy_bootp_filename;
    if (c.smb || c.smbsrv) {
        error_set_generic(errp, "SMB shares are not supported in this build");
        return -1;
    }

    struct in_addr net = {htonl(0x0A000200)};
    struct in_addr mask = {htonl(0xFFFFFF00)};
    if (c.vnetwork && parse_network(c.vnetwork, &net, &mask, errp) < 0) {
        return -1;
    }
    net.s_addr &= mask.s_addr;
    struct in_addr host = {net.s_addr | (htonl(0x00000202) & ~mask.s_addr)};
    struct in_addr dhcp = {net.s_addr | (htonl(0x0000020F) & ~mask.s_addr)};
    struct in_addr dns = {net.s_addr | (htonl(0x00000203) & ~mask.s_addr)};

    if (parse_in_network(c.vhost, &host, net, mask, "host", "Host", errp) < 0 ||
        parse_in_network(c.vnameserver, &dns, net, mask, "DNS", "DNS", errp) < 0) {
        return -1;
    }
    if (dns.s_addr == host.s_addr) {
        error_set_generic(errp, "DNS must be different from host");
        return -1;
    }
    const struct in_addr broadcast = {net.s_addr | ~mask.s_addr};
    if (host.s_addr == net.s_addr || host.s_addr == broadcast.s_addr) {
        error_set_generic(errp, "Host must not be the network's or its broadcast address");
        return -1;
    }
    if (dns.s_addr == net.s_addr || dns.s_addr == broadcast.s_addr) {
        error_set_generic(errp, "DNS must not be the network's or its broadcast address");
        return -1;
    }
    if (parse_in_network(c.vdhcp_start, &dhcp, net, mask, "DHCP start address", "DHCP",
                         errp) < 0) {
        return -1;
    }
    if (dhcp.s_addr == host.s_addr) {
        error_set_generic(errp, "DHCP must be different from host");
        return -1;
    }
    if (dhcp.s_addr == dns.s_addr) {
        error_set_generic(errp, "DHCP must be different from DNS");
        return -1;
    }
    // The pool ends at the network's last host address; a start the user
    // gave must be a host address itself.  The default start may be past
    // the hosts of a small network: warned about below.
    if (c.vdhcp_start && (dhcp.s_addr == net.s_addr || dhcp.s_addr == broadcast.s_addr)) {
        error_set_generic(errp,
                          "DHCP start address must not be the network's or its broadcast address");
        return -1;
    }

    struct in6_addr prefix6 = {};
    prefix6.s6_addr[0] = 0xFE;
    prefix6.s6_addr[1] = 0xC0;
    if (c.vprefix6 && inet_pton(AF_INET6, c.vprefix6, &prefix6) != 1) {
        error_set_generic(errp, "Failed to parse IPv6 prefix");
        return -1;
    }
    int prefix6_len = c.vprefix6_len ? c.vprefix6_len : IPV6_PREFIX_DEFAULT;
    if (prefix6_len < 0 || prefix6_len > IPV6_PREFIX_MAX) {
        error_set_generic(errp, "Invalid prefix provided (prefix len must be in range 0-126");
        return -1;
    }
    struct in6_addr host6 = prefix6;
    host6.s6_addr[15] |= 2;
    if (parse_in_prefix6(c.vhost6, &host6, &prefix6, prefix6_len, "IPv6 host", errp) < 0) {
        return -1;
    }
    struct in6_addr dns6 = prefix6;
    dns6.s6_addr[15] |= 3;
    if (parse_in_prefix6(c.vnameserver6, &dns6, &prefix6, prefix6_len, "IPv6 DNS", errp) < 0) {
        return -1;
    }

    NetClientState *nc = net_client_new(&net_usernet_info, peer, model, name);
    char netbuf[INET_ADDRSTRLEN];
    snprintf(nc->info_text, sizeof(nc->info_text), "net=%s,restrict=%s",
             inet_ntop(AF_INET, &net, netbuf, sizeof(netbuf)), c.restricted ? "on" : "off");
    UsernetState *s = usernet_of(nc);
    s->slirp =
        slirp_new(c.restricted, c.ipv4, net, mask, host, c.ipv6, prefix6, uint8_t(prefix6_len),
                  host6, c.vhostname, tftp, bootfile, dhcp, dns, dns6, c.dnssearch, s);
    if (c.ipv4 && slirp_dhcp_pool_size(s->slirp) == 0) {
        char start[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &dhcp, start, sizeof(start));
        warn_report("DHCP has no address to offer on this network (from %s it has no host "
                    "address left): dhcpstart= gives it one",
                    start);
    }
    UsernetState **tail = &usernet_clients;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = s;

    for (UsernetRuleConfig *cfg = pending_rules; cfg; cfg = cfg->next) {
        int ret;
        if (cfg->flags & USERNET_CFG_HOSTFWD) {
            ret = slirp_hostfwd(s, cfg->str, cfg->flags & USERNET_CFG_LEGACY, errp);
        } else {
            ret = slirp_guestfwd(s, cfg->str, errp);
        }
        if (ret < 0) {
            net_client_delete(nc);
            return -1;
        }
    }
    s->exit_notifier.notify = usernet_exit_notify;
    zyva_add_exit_notifier(&s->exit_notifier);
    return 0;
}

} // namespace

void usernet_output(void *owner, const uint8_t *frame, int len)
{
    auto *s = static_cast<UsernetState *>(owner);
    net_send_packet(&s->nc, frame, len);
}

int net_init_user(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    g_assert(netdev->type == NET_CLIENT_DRIVER_USER);
    const NetdevUserOptions *user = &netdev->u.user;

    UsernetConfig c = {};
    c.ipv4 = true;
    c.ipv6 = true;
    if ((user->has_ipv6 && user->ipv6 && !user->has_ipv4) || (user->has_ipv4 && !user->ipv4)) {
        c.ipv4 = false;
    }
    if ((user->has_ipv4 && user->ipv4 && !user->has_ipv6) || (user->has_ipv6 && !user->ipv6)) {
        c.ipv6 = false;
    }
    char *vnet = user->has_net  ? g_strdup(user->net)
                 : user->has_ip ? g_strdup_printf("%s/24", user->ip)
                                : nullptr;
    GPtrArray *search = g_ptr_array_new();
    for (StringList *l = user->has_dnssearch ? user->dnssearch : nullptr; l; l = l->next) {
        g_ptr_array_add(search, l->value->str);
    }
    bool any_search = search->len > 0;
    g_ptr_array_add(search, nullptr);

    for (StringList *l = user->has_hostfwd ? user->hostfwd : nullptr; l; l = l->next) {
        pending_rule_add(l->value->str, USERNET_CFG_HOSTFWD);
    }
    for (StringList *l = user->has_guestfwd ? user->guestfwd : nullptr; l; l = l->next) {
        pending_rule_add(l->value->str, 0);
    }

    c.restricted = user->has_restrict && user->restrict;
    c.vnetwork = vnet;
    c.vhost = user->has_host ? user->host : nullptr;
    c.vprefix6 = user->has_ipv6_prefix ? user->ipv6_prefix : nullptr;
    c.vprefix6_len = user->has_ipv6_prefixlen ? int(user->ipv6_prefixlen) : 0;
    c.vhost6 = user->has_ipv6_host ? user->ipv6_host : nullptr;
    c.vhostname = user->has_hostname ? user->hostname : nullptr;
    c.tftp = user->has_tftp ? user->tftp : nullptr;
    c.bootfile = user->has_bootfile ? user->bootfile : nullptr;
    c.vdhcp_start = user->has_dhcpstart ? user->dhcpstart : nullptr;
    c.vnameserver = user->has_dns ? user->dns : nullptr;
    c.vnameserver6 = user->has_ipv6_dns ? user->ipv6_dns : nullptr;
    c.smb = user->has_smb ? user->smb : nullptr;
    c.smbsrv = user->has_smbserver ? user->smbserver : nullptr;
    c.dnssearch =
        any_search ? const_cast<const char **>(reinterpret_cast<char **>(search->pdata)) : nullptr;

    int ret = net_slirp_init(peer, "user", name, c, errp);
    pending_rules_free();
    g_ptr_array_free(search, TRUE);
    g_free(vnet);
    return ret;
}

int usernet_redir_option(const char *redir_str)
{
    if (!usernet_clients) {
        pending_rule_add(redir_str, USERNET_CFG_HOSTFWD | USERNET_CFG_LEGACY);
        return 0;
    }
    Error *err = nullptr;
    if (slirp_hostfwd(usernet_clients, redir_str, true, &err) < 0) {
        error_report_err(err);
        return -1;
    }
    return 0;
}

namespace {

// The client the forwarding commands act on, or null after saying why on
// the monitor.
UsernetState *usernet_lookup(Monitor *mon, const char *hub_id, const char *name)
{
    if (!name) {
        if (!usernet_clients) {
            monitor_printf(mon, "user mode network stack not in use\n");
        }
        return usernet_clients;
    }
    NetClientState *nc;
    if (hub_id) {
        char *end;
        long id = strtol(hub_id, &end, 0);
        nc = *end ? nullptr : net_hub_client_by_name(int(id), name);
        if (!nc) {
            monitor_printf(mon, "unrecognized (vlan-id, stackname) pair\n");
            return nullptr;
        }
    } else {
        nc = net_find_netdev(name);
        if (!nc) {
            monitor_printf(mon, "unrecognized netdev id '%s'\n", name);
            return nullptr;
        }
    }
    if (strcmp(nc->model, "user") != 0) {
        monitor_printf(mon, "invalid device specified\n");
        return nullptr;
    }
    return usernet_of(nc);
}

// The rule and the client named by one, two or three arguments.
UsernetState *fwd_args(Monitor *mon, const ZDict *args, const char **rule)
{
    const char *arg1 = zdict_get_str(args, "arg1");
    const char *arg2 = zdict_get_try_str(args, "arg2");
    const char *arg3 = zdict_get_try_str(args, "arg3");
    if (arg3) {
        *rule = arg3;
        return usernet_lookup(mon, arg1, arg2);
    }
    if (arg2) {
        *rule = arg2;
        return usernet_lookup(mon, nullptr, arg1);
    }
    *rule = arg1;
    return usernet_lookup(mon, nullptr, nullptr);
}

void hmp_hostfwd_add(Monitor *mon, const ZDict *args)
{
    const char *rule;
    UsernetState *s = fwd_args(mon, args, &rule);
    if (!s) {
        return;
    }
    Error *err = nullptr;
    if (slirp_hostfwd(s, rule, false, &err) < 0) {
        error_report_err(err);
    }
}

void hmp_hostfwd_remove(Monitor *mon, const ZDict *args)
{
    const char *src_str;
    UsernetState *s = fwd_args(mon, args, &src_str);
    if (!s) {
        return;
    }
    const char *p = src_str;
    char buf[TOKEN_MAX];
    struct in_addr host_addr = {};
    int is_udp;
    int host_port;
    if (!p || net_split_at_char(buf, sizeof(buf), &p, ':') < 0) {
        goto fail_syntax;
    }
    if (!strcmp(buf, "tcp") || buf[0] == '\0') {
        is_udp = 0;
    } else if (!strcmp(buf, "udp")) {
        is_udp = 1;
    } else {
        goto fail_syntax;
    }
    if (net_split_at_char(buf, sizeof(buf), &p, ':') < 0) {
        goto fail_syntax;
    }
    if (buf[0] != '\0' && !zyva_inet_aton(buf, &host_addr)) {
        goto fail_syntax;
    }
    // Only a whole port number names a rule.
    if (!parse_port(p, 0, 65535, 10, &host_port)) {
        goto fail_syntax;
    }
    monitor_printf(mon, "host forwarding rule for %s %s\n", src_str,
                   slirp_hostfwd_remove(s->slirp, is_udp, host_addr, host_port) == 0 ? "removed"
                                                                                     : "not found");
    return;

fail_syntax:
    monitor_printf(mon, "invalid format\n");
}

void hmp_info_usernet(Monitor *mon, const ZDict *args)
{
    for (UsernetState *s = usernet_clients; s; s = s->next) {
        int id;
        if (net_hub_id_of_client(&s->nc, &id) < 0) {
            id = -1;
        }
        monitor_printf(mon, "VLAN %d (%s):\n", id, s->nc.name);
        slirp_print_connections(s->slirp, mon);
    }
}

const HmpCommand usernet_hmp_rows[] = {
    {.name = "hostfwd_add", .cmd = hmp_hostfwd_add},
    {.name = "hostfwd_remove", .cmd = hmp_hostfwd_remove},
    {},
};

const HmpCommand usernet_hmp_info_rows[] = {
    {.name = "usernet", .cmd = hmp_info_usernet},
    {},
};

[[maybe_unused]] const bool usernet_rows_registered =
    (hmp_register_commands(usernet_hmp_rows), hmp_register_info_commands(usernet_hmp_info_rows),
     true);

} // namespace
