// The virtual-HCI bridge: a host controller served through the host's
// virtual-HCI device, which carries H4 packets (a type byte, then the HCI
// packet) in both directions, one packet per write.
#include "util/osdep.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "hw/bt/bt.h"
#include "hw/bt/vhci.h"
#include "sysemu/device-lists.h"
#include "util/main-loop.h"

namespace {

constexpr int VHCI_BUF_SIZE = 4096;

enum : uint8_t {
    H4_CMD = 1,
    H4_ACL = 2,
    H4_SCO = 3,
    H4_EVT = 4,
};

struct BtVhciBridge {
    int fd;
    BtHciInterface *hci;
    uint8_t buf[VHCI_BUF_SIZE];
    int len;
};

int open_device_file(const char *path)
{
    return open(path, O_RDWR);
}

BtVhciOpenFn vhci_open = open_device_file;

void bt_vhci_read(void *opaque)
{
    auto *s = static_cast<BtVhciBridge *>(opaque);
    ssize_t got = read(s->fd, s->buf, sizeof(s->buf));
    if (got < 0) {
        fprintf(stderr, "zyva: error %i reading the PDU\n", errno);
        return;
    }
    s->len = static_cast<int>(got);
    const uint8_t *p = s->buf;
    while (s->len > 0) {
        uint8_t type = *p++;
        int rest = --s->len;
        int plen;
        void (*send)(BtHciInterface *, const uint8_t *, int);
        if (type == H4_CMD && rest >= 3) {
            plen = p[2] + 3;
            send = s->hci->cmd_send;
        } else if (type == H4_ACL && rest >= 4) {
            plen = (p[2] | p[3] << 8) + 4;
            send = s->hci->acl_send;
        } else if (type == H4_SCO && rest >= 3) {
            plen = p[2] + 3;
            send = s->hci->sco_send;
        } else {
            fprintf(stderr, "zyva: bad HCI packet type %02x\n", type);
            continue;
        }
        // A packet promising more than was read goes on with what is here.
        if (plen > rest) {
            plen = rest;
        }
        send(s->hci, p, plen);
        p += plen;
        s->len -= plen;
    }
}

void bt_vhci_write_packet(BtVhciBridge *s, uint8_t type, const uint8_t *data, int len)
{
    g_autofree auto *pkt = static_cast<uint8_t *>(g_malloc(len + 1));
    pkt[0] = type;
    memcpy(pkt + 1, data, len);
    while (write(s->fd, pkt, len + 1) < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            fprintf(stderr, "zyva: error %i writing bluetooth packet.\n", errno);
            return;
        }
    }
}

void bt_vhci_out_event(void *opaque, const uint8_t *data, int len)
{
    bt_vhci_write_packet(static_cast<BtVhciBridge *>(opaque), H4_EVT, data, len);
}

void bt_vhci_out_acl(void *opaque, const uint8_t *data, int len)
{
    bt_vhci_write_packet(static_cast<BtVhciBridge *>(opaque), H4_ACL, data, len);
}

} // namespace

void bt_vhci_set_open_hook(BtVhciOpenFn open_fn)
{
    vhci_open = open_fn ? open_fn : open_device_file;
}

void bt_vhci_init(BtHciInterface *hci)
{
    static const char *const paths[] = {"/dev/vhci", "/dev/hci_vhci"};
    int errors[2];
    int fd = -1;
    for (int i = 0; i < 2 && fd < 0; i++) {
        fd = vhci_open(paths[i]);
        errors[i] = errno;
    }
    if (fd < 0) {
        for (int i = 0; i < 2; i++) {
            fprintf(stderr, "zyva: Can't open `%s': %s (%i)\n", paths[i],
                    strerror(errors[i]), errors[i]);
        }
        exit(-1);
    }
    auto *s = g_new0(BtVhciBridge, 1);
    s->fd = fd;
    s->hci = hci ? hci : zyva_next_hci();
    s->hci->opaque = s;
    s->hci->evt_recv = bt_vhci_out_event;
    s->hci->acl_recv = bt_vhci_out_acl;
    zyva_set_fd_handler(fd, bt_vhci_read, nullptr, s);
}
