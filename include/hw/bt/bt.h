// The emulated Bluetooth world: numbered scatternets of devices that link
// to each other and exchange ACL data by direct calls, with no radio
// timing, and the interface between a host controller and its transport.
//
// Link protocol, kept by every device kind:
//  1. A host fills a link with slave and host (it may be a temporary record)
//     and calls the slave's lmp_connection_request.
//  2. A slave that accepts allocates its own link record (it owns it until
//     the link is torn down), sets the host's reject_reason to 0 and calls
//     the host's lmp_connection_complete with that record.  A slave that
//     refuses sets the host's reject_reason to a nonzero HCI reason and
//     passes a record that the host must not keep.  It may answer later.
//  3. Data flows host to slave through the slave's lmp_acl_data, slave to
//     host through the host's lmp_acl_resp, always with the slave's record.
//  4. A host ends a link by setting the slave's reject_reason and calling
//     its lmp_disconnect_slave; a slave by setting the host's reject_reason
//     and calling its lmp_disconnect_master, then freeing its record.
//  5. A host changes the mode by writing acl_mode and acl_interval into the
//     link and calling the slave's lmp_mode_change.
//
// Everything runs with the big lock held; no record has a lock of its own.
#pragma once

#include "util/osdep.h"

struct BtDevice;
struct BtScatternet;

// A device address, least significant byte first (HCI packet order).
struct bdaddr_t {
    uint8_t b[6];
};

struct BtLink {
    BtDevice *slave; // the device that accepted the link
    BtDevice *host;  // the device that asked for it (the master)
    uint16_t handle; // the host side's connection handle (an HCI host)
    uint16_t acl_interval; // hold or park interval, slots of 0.625 ms
    int acl_mode;    // 0 active, 1 hold, 3 park
};

enum : int {
    BT_ACL_MODE_ACTIVE = 0,
    BT_ACL_MODE_HOLD = 1,
    BT_ACL_MODE_PARK = 3,
};

// Embedded at the start of each device kind's record.
struct BtDevice {
    bdaddr_t bd_addr;
    BtScatternet *net;
    uint8_t dev_class[3]; // class of device, least significant byte first
    // The HCI status/reason a peer leaves here before calling this device's
    // completion or disconnection operation (0: accepted).
    uint8_t reject_reason;
    uint64_t lmp_caps; // LMP feature bits
    const char *lmp_name; // may be null

    void (*lmp_connection_request)(BtLink *link);
    void (*lmp_connection_complete)(BtLink *link);
    void (*lmp_disconnect_master)(BtLink *link);
    void (*lmp_disconnect_slave)(BtLink *link);
    // start: nonzero for the first fragment of a higher-layer packet.
    void (*lmp_acl_data)(BtLink *link, const uint8_t *data, int start, int len);
    void (*lmp_acl_resp)(BtLink *link, const uint8_t *data, int start, int len);
    void (*lmp_mode_change)(BtLink *link);
    // Destroys the device; nothing in the system calls it.
    void (*handle_destroy)(BtDevice *device);

    BtDevice *next;
    int inquiry_scan; // nonzero: the device answers inquiries
    int page_scan;    // nonzero: accepts pages and name requests
    uint16_t clock_offset;
};

struct BtScatternet {
    BtDevice *devices; // newest first
    int id;
    BtScatternet *next; // global list in creation order
};

// Between a host controller (fills the first four members) and its
// transport (fills the last three).
struct BtHciInterface {
    // 0, or a negative error number.
    int (*bdaddr_set)(BtHciInterface *hci, const uint8_t *bd_addr);
    // Packets from the host, without the packet-type byte.
    void (*cmd_send)(BtHciInterface *hci, const uint8_t *data, int len);
    void (*sco_send)(BtHciInterface *hci, const uint8_t *data, int len);
    void (*acl_send)(BtHciInterface *hci, const uint8_t *data, int len);

    void *opaque;
    // Packets from the controller to the host.
    void (*evt_recv)(void *opaque, const uint8_t *data, int len);
    void (*acl_recv)(void *opaque, const uint8_t *data, int len);
};

// The scatternet with that id, created empty at the tail of the list when
// there is none.
BtScatternet *bt_scatternet_find(int id);

// Zero-fills the record, gives it the next device address
// (BA:BE:BA:D0:hi:lo of a process-wide counter), scanning on, the default
// operations, and puts it at the head of net's list.
void bt_device_init(BtDevice *dev, BtScatternet *net);
// Unlinks the device from its scatternet.
void bt_device_done(BtDevice *dev);

// The defaults bt_device_init installs, for kinds that keep some of them.
void bt_dummy_lmp_connection_request(BtLink *req);
void bt_dummy_lmp_connection_complete(BtLink *link);
void bt_dummy_lmp_disconnect_master(BtLink *link);
void bt_dummy_lmp_disconnect_slave(BtLink *link);
void bt_dummy_lmp_acl_resp(BtLink *link, const uint8_t *data, int start, int len);
void bt_dummy_lmp_mode_change(BtLink *link);
void bt_dummy_destroy(BtDevice *dev);

// The controller that does nothing: bdaddr_set fails, packets are dropped.
BtHciInterface *bt_null_hci();
// One "-bt hci" text: "null", "host[:name]", "hci" or "hci,vlan=N"; null
// after reporting.
BtHciInterface *bt_hci_create_from_option(const char *str);
// Reports that passthrough is not supported; no controller.
BtHciInterface *bt_hci_host_passthrough(const char *name);

// A new emulated host controller in net (hw/bt/hci.cc).
BtHciInterface *bt_new_hci(BtScatternet *net);

// Connects hci (the next -bt controller when null) to the host's virtual
// HCI device; ends the program when neither device file opens.
void bt_vhci_init(BtHciInterface *hci);

// The Bluetooth HID keyboard on net.
BtDevice *bt_keyboard_create(BtScatternet *net);
