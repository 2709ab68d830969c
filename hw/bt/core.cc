// Scatternets, the device record's defaults, the null controller and the
// "-bt hci" controller texts.
#include "util/osdep.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "hw/bt/bt.h"
#include "util/error-report.h"

namespace {

BtScatternet *first_net;

// Counts every device ever initialised; its low 16 bits end the address.
unsigned device_count;

int null_hci_bdaddr_set(BtHciInterface *, const uint8_t *)
{
    return -ENOTSUP;
}

void null_hci_send(BtHciInterface *, const uint8_t *, int)
{
}

BtHciInterface null_hci = {
    null_hci_bdaddr_set, null_hci_send, null_hci_send, null_hci_send,
    nullptr, nullptr, nullptr,
};

} // namespace

BtScatternet *bt_scatternet_find(int id)
{
    BtScatternet **tail = &first_net;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->id == id) {
            return *tail;
        }
    }
    auto *net = g_new0(BtScatternet, 1);
    net->id = id;
    *tail = net;
    return net;
}

void bt_dummy_lmp_connection_request(BtLink *req)
{
    auto *link = g_new0(BtLink, 1);
    link->slave = req->slave;
    link->host = req->host;
    req->host->reject_reason = 0;
    req->host->lmp_connection_complete(link);
}

// The stray calls below mean a device kind left a default in place that it
// must replace: a programming error, so the program ends.
void bt_dummy_lmp_connection_complete(BtLink *link)
{
    if (link->slave->reject_reason) {
        error_report("%s: stray LMP_not_accepted received, fixme", __func__);
    } else {
        error_report("%s: stray LMP_accepted received, fixme", __func__);
    }
    exit(-1);
}

void bt_dummy_lmp_disconnect_master(BtLink *link)
{
    error_report("%s: stray LMP_detach received, fixme", __func__);
    exit(-1);
}

void bt_dummy_lmp_disconnect_slave(BtLink *link)
{
    g_free(link);
}

void bt_dummy_lmp_acl_resp(BtLink *link, const uint8_t *data, int start, int len)
{
    error_report("%s: stray ACL response PDU, fixme", __func__);
    exit(-1);
}

void bt_dummy_lmp_mode_change(BtLink *link)
{
}

void bt_dummy_destroy(BtDevice *dev)
{
    bt_device_done(dev);
    g_free(dev);
}

void bt_device_init(BtDevice *dev, BtScatternet *net)
{
    *dev = BtDevice{};
    dev->inquiry_scan = 1;
    dev->page_scan = 1;
    dev->bd_addr = {{static_cast<uint8_t>(device_count & 0xff),
                     static_cast<uint8_t>((device_count >> 8) & 0xff), 0xd0, 0xba,
                     0xbe, 0xba}};
    device_count++;
    dev->lmp_connection_request = bt_dummy_lmp_connection_request;
    dev->lmp_connection_complete = bt_dummy_lmp_connection_complete;
    dev->lmp_disconnect_master = bt_dummy_lmp_disconnect_master;
    dev->lmp_disconnect_slave = bt_dummy_lmp_disconnect_slave;
    dev->lmp_acl_resp = bt_dummy_lmp_acl_resp;
    dev->lmp_mode_change = bt_dummy_lmp_mode_change;
    dev->handle_destroy = bt_dummy_destroy;
    dev->net = net;
    dev->next = net->devices;
    net->devices = dev;
}

void bt_device_done(BtDevice *dev)
{
    BtDevice **p = &dev->net->devices;
    while (*p && *p != dev) {
        p = &(*p)->next;
    }
    if (!*p) {
        error_report("%s: bad bt device \"%s\"", __func__,
                     dev->lmp_name ? dev->lmp_name : "(null)");
        exit(-1);
    }
    *p = dev->next;
}

BtHciInterface *bt_null_hci()
{
    return &null_hci;
}

BtHciInterface *bt_hci_host_passthrough(const char *name)
{
    fprintf(stderr, "zyva: bluetooth passthrough not supported (yet)\n");
    return nullptr;
}

BtHciInterface *bt_hci_create_from_option(const char *str)
{
    if (!strcmp(str, "null")) {
        return bt_null_hci();
    }
    if (!strncmp(str, "host", 4) && (!str[4] || str[4] == ':')) {
        return bt_hci_host_passthrough(str[4] ? str + 5 : "hci0");
    }
    if (strncmp(str, "hci", 3)) {
        error_report("Unknown bluetooth HCI `%s'.", str);
        return nullptr;
    }
    int vlan = 0;
    if (str[3]) {
        if (strncmp(str + 3, ",vlan=", 6)) {
            error_report("Unknown bluetooth HCI `%s'.", str);
            return nullptr;
        }
        const char *digits = str + 9;
        char *end;
        errno = 0;
        long v = strtol(digits, &end, 0);
        if (end == digits || *end || errno || v < 0 || v > INT_MAX) {
            error_report("Unknown bluetooth HCI `%s'.", str);
            return nullptr;
        }
        vlan = static_cast<int>(v);
    }
    return bt_new_hci(bt_scatternet_find(vlan));
}
