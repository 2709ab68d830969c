// The emulated host controller: a device of its scatternet that a host
// stack drives with HCI commands, events and ACL packets.  It inquires and
// pages the other devices of its scatternet, carries ACL data between the
// host and its links, and accepts links from other controllers.  Commands
// it does not know get Command Status "unknown command"; all timing is
// virtual-clock timers, with no radio model.
//
// Every entry point (transport packets, timers, link calls from other
// devices) runs with the big lock held.
#include "util/osdep.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "hw/bt/bt.h"
#include "sysemu/replay.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/timer.h"

namespace {

constexpr int HANDLES_MAX = 16;
// Handles are 0x20 to 0x2f. The low four bits are the table index, so 0x25 is entry 5.
constexpr uint16_t HANDLE_OFFSET = 0x20;
constexpr int ACL_BUF_SIZE = 4096;
// The length of an event is one byte, which sets this limit.
constexpr int EVT_PARAMS_MAX = 255;
constexpr int NAME_FIELD = 248;
// One slot is 625 microseconds; hold and park intervals are counted in slots.
constexpr int64_t SLOT_NS = 625000;
// Inquiry lengths and periods count units of 1.28 s.
constexpr int64_t inquiry_units_ns(int64_t units)
{
    // One unit is 128 times 10 ms. A length of 4 gives 512 * 10000000 ns, which is 5.12 s.
    return (units << 7) * 10000000;
}

// HCI status and reason codes.
enum : uint8_t {
    HCI_SUCCESS = 0x00,
    HCI_UNKNOWN_COMMAND = 0x01,
    HCI_NO_CONNECTION = 0x02,
    HCI_ACL_CONNECTION_EXISTS = 0x0b,
    HCI_COMMAND_DISALLOWED = 0x0c,
    HCI_REJECTED_LIMITED_RESOURCES = 0x0d,
    HCI_UNSUPPORTED_FEATURE = 0x11,
    HCI_INVALID_PARAMETERS = 0x12,
    HCI_OE_POWER_OFF = 0x15,
    HCI_CONNECTION_TERMINATED = 0x16,
};

// Event codes.
enum : uint8_t {
    EVT_INQUIRY_COMPLETE = 0x01,
    EVT_INQUIRY_RESULT = 0x02,
    EVT_CONN_COMPLETE = 0x03,
    EVT_CONN_REQUEST = 0x04,
    EVT_DISCONN_COMPLETE = 0x05,
    EVT_AUTH_COMPLETE = 0x06,
    EVT_REMOTE_NAME_REQ_COMPLETE = 0x07,
    EVT_ENCRYPT_CHANGE = 0x08,
    EVT_READ_REMOTE_FEATURES_COMPLETE = 0x0b,
    EVT_READ_REMOTE_VERSION_COMPLETE = 0x0c,
    EVT_CMD_COMPLETE = 0x0e,
    EVT_CMD_STATUS = 0x0f,
    EVT_FLUSH_OCCURRED = 0x11,
    EVT_NUM_COMP_PKTS = 0x13,
    EVT_MODE_CHANGE = 0x14,
    EVT_READ_CLOCK_OFFSET_COMPLETE = 0x1c,
    EVT_INQUIRY_RESULT_WITH_RSSI = 0x22,
    EVT_READ_REMOTE_EXT_FEATURES_COMPLETE = 0x23,
};

constexpr uint16_t opcode(int ogf, int ocf)
{
    // The group takes the top six bits and the command the low ten: opcode(3, 0x03) is 0x0c03.
    return static_cast<uint16_t>(ogf << 10 | ocf);
}

// Commands, by group: link control 1, link policy 2, host controller and
// baseband 3, informational 4, status 5.
enum : uint16_t {
    CMD_INQUIRY = opcode(1, 0x01),
    CMD_INQUIRY_CANCEL = opcode(1, 0x02),
    CMD_PERIODIC_INQUIRY = opcode(1, 0x03),
    CMD_EXIT_PERIODIC_INQUIRY = opcode(1, 0x04),
    CMD_CREATE_CONN = opcode(1, 0x05),
    CMD_DISCONNECT = opcode(1, 0x06),
    CMD_CREATE_CONN_CANCEL = opcode(1, 0x08),
    CMD_ACCEPT_CONN_REQ = opcode(1, 0x09),
    CMD_REJECT_CONN_REQ = opcode(1, 0x0a),
    CMD_AUTH_REQUESTED = opcode(1, 0x11),
    CMD_SET_CONN_ENCRYPT = opcode(1, 0x13),
    CMD_REMOTE_NAME_REQ = opcode(1, 0x19),
    CMD_REMOTE_NAME_REQ_CANCEL = opcode(1, 0x1a),
    CMD_READ_REMOTE_FEATURES = opcode(1, 0x1b),
    CMD_READ_REMOTE_EXT_FEATURES = opcode(1, 0x1c),
    CMD_READ_REMOTE_VERSION = opcode(1, 0x1d),
    CMD_READ_CLOCK_OFFSET = opcode(1, 0x1f),
    CMD_READ_LMP_HANDLE = opcode(1, 0x20),
    CMD_HOLD_MODE = opcode(2, 0x01),
    CMD_PARK_MODE = opcode(2, 0x05),
    CMD_EXIT_PARK_MODE = opcode(2, 0x06),
    CMD_ROLE_DISCOVERY = opcode(2, 0x09),
    CMD_SET_EVENT_MASK = opcode(3, 0x01),
    CMD_RESET = opcode(3, 0x03),
    CMD_SET_EVENT_FLT = opcode(3, 0x05),
    CMD_FLUSH = opcode(3, 0x08),
    CMD_CHANGE_LOCAL_NAME = opcode(3, 0x13),
    CMD_READ_LOCAL_NAME = opcode(3, 0x14),
    CMD_READ_CONN_ACCEPT_TIMEOUT = opcode(3, 0x15),
    CMD_WRITE_CONN_ACCEPT_TIMEOUT = opcode(3, 0x16),
    CMD_READ_SCAN_ENABLE = opcode(3, 0x19),
    CMD_WRITE_SCAN_ENABLE = opcode(3, 0x1a),
    CMD_READ_CLASS_OF_DEV = opcode(3, 0x23),
    CMD_WRITE_CLASS_OF_DEV = opcode(3, 0x24),
    CMD_READ_VOICE_SETTING = opcode(3, 0x25),
    CMD_WRITE_VOICE_SETTING = opcode(3, 0x26),
    CMD_HOST_NUM_COMP_PKTS = opcode(3, 0x35),
    CMD_READ_INQUIRY_MODE = opcode(3, 0x44),
    CMD_WRITE_INQUIRY_MODE = opcode(3, 0x45),
    CMD_READ_LOCAL_VERSION = opcode(4, 0x01),
    CMD_READ_LOCAL_COMMANDS = opcode(4, 0x02),
    CMD_READ_LOCAL_FEATURES = opcode(4, 0x03),
    CMD_READ_LOCAL_EXT_FEATURES = opcode(4, 0x04),
    CMD_READ_BUFFER_SIZE = opcode(4, 0x05),
    CMD_READ_COUNTRY_CODE = opcode(4, 0x07),
    CMD_READ_BD_ADDR = opcode(4, 0x09),
    CMD_READ_LINK_QUALITY = opcode(5, 0x03),
};

// The fixed identity.
constexpr uint64_t LMP_FEATURES = 0x8000199b7e85355fULL; // 5f 35 85 7e 9b 19 00 80
constexpr uint8_t HCI_VERSION = 3;
constexpr uint16_t HCI_REVISION = 0xa607;
constexpr uint8_t LMP_VERSION = 3;
constexpr uint16_t MANUFACTURER = 0xa000;
constexpr uint16_t LMP_SUBVERSION = 0xa607;
constexpr uint8_t SUPPORTED_COMMANDS[64] = {
    0xbf, 0x80, 0xf9, 0x03, 0xb2, 0xc0, 0x03, 0xc3,
    0x00, 0x0f, 0x80, 0x00, 0xc0, 0x00, 0xe8, 0x13,
};
// An event can be suppressed only if its bit is set here; the host's event_mask has no effect on
// the others.
constexpr uint8_t MASKABLE_EVENTS[8] = {0xff, 0x9f, 0xfb, 0xff, 0x07, 0x18, 0x00, 0x00};
constexpr uint8_t EVENT_MASK_RESET[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x00, 0x00};
constexpr uint16_t CONN_ACCEPT_TIMEOUT_RESET = 0x1f40;
// Reported for every device found, since there is no radio model to measure.
constexpr uint8_t INQUIRY_RSSI = 0x14;
constexpr uint8_t LINK_TYPE_ACL = 1;

struct BtHciController;

// One entry of the handle table. Its address is the argument of mode_timer, so entries must not
// move while a link is up.
struct BtHciHandle {
    BtLink *link; // null: free
    // Carries host ACL data to the peer: the slave's lmp_acl_data when we
    // are master, the host's lmp_acl_resp when we are slave.
    void (*peer_acl)(BtLink *link, const uint8_t *data, int start, int len);
    Timer *mode_timer; // hold/park end, master links only
    // Lets bt_hci_mode_tick get from the entry back to its controller.
    BtHciController *hci;
};

// The record of a link on which the controller is the slave.
struct BtLinkSlave {
    BtLink link;
    // Our own handle for the link. The handle inside BtLink belongs to the master, and the two
    // controllers number their links independently.
    uint16_t handle;
};

struct BtHciController {
    // One buffer for all events: the next event overwrites it, so a transport has to take the
    // bytes during evt_recv.
    uint8_t evt_buf[2 + EVT_PARAMS_MAX];
    uint8_t acl_buf[ACL_BUF_SIZE];
    // Table indices that broadcast ACL packets used (0: none yet).
    uint16_t asb_handle;
    uint16_t psb_handle;
    // Opcode that Command Status and Command Complete events name; it must be set before either is
    // sent.
    uint16_t last_cmd;
    // Only one request can wait; bt_hci_lmp_connection_request turns down further ones until the
    // host stack has answered.
    BtDevice *conn_req_host; // an incoming request awaiting the host stack

    int inquire;
    // Tells the two kinds of inquiry apart: Inquiry Cancel is refused while it is set, Exit
    // Periodic Inquiry while it is clear.
    int periodic;
    // Results the running inquiry may still report. Each result moves one count to responses, and
    // bt_hci_inquiry_next moves them back for the next round.
    int responses_left;
    int responses;
    Timer *inquiry_done;
    Timer *inquiry_next;
    int inquiry_length;
    // Start of one periodic round to the start of the next, in units of 1.28 s.
    int inquiry_period;
    int inquiry_mode;

    BtHciHandle handle[HANDLES_MAX];
    uint32_t role_bitmap; // bit i: we are master of entry i
    // Index tried last. The search for a free handle starts one past it, so a handle just released
    // is not the first to be used again.
    int last_handle;
    // Number of valid entries at the front of awaiting_bdaddr, the pages still without an answer.
    int connecting;
    bdaddr_t awaiting_bdaddr[HANDLES_MAX];

    uint8_t event_mask[8];
    uint16_t voice_setting;
    uint16_t conn_accept_timeout;

    // Embedded, as is device, so that callbacks given either one can get back to the controller
    // with container_of.
    BtHciInterface info;
    BtDevice device;
};

// Valid only for the device embedded in a controller. The link callbacks therefore pass their own
// end of the link, not the peer's, which may be some other kind of device.
BtHciController *hci_from_device(BtDevice *dev)
{
    return container_of(dev, BtHciController, device);
}

BtHciController *hci_from_info(BtHciInterface *info)
{
    return container_of(info, BtHciController, info);
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = v & 0xff;
    p[1] = v >> 8;
}

uint16_t get_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// ---- Events ----

// Parameter space for one event, or null when event_mask drops it.
uint8_t *bt_hci_event_start(BtHciController *hci, int evt, int len)
{
    if (len > EVT_PARAMS_MAX) {
        // No event of ours is this long: a programming error.
        error_report("%s: HCI event params too long (%ib)", __func__, len);
        // Going on would write past the end of evt_buf.
        exit(-1);
    }
    // Event n has bit n - 1 of the mask. For event 0x13 that is bit 18, so byte 2 and bit 2 within
    // it. Events beyond the eight mask bytes cannot be dropped.
    int bit = evt - 1;
    int byte = bit >> 3;
    uint8_t mask = static_cast<uint8_t>(1 << (bit & 7));
    if (byte < 8 && (MASKABLE_EVENTS[byte] & mask) && !(hci->event_mask[byte] & mask)) {
        return nullptr;
    }
    hci->evt_buf[0] = static_cast<uint8_t>(evt);
    hci->evt_buf[1] = static_cast<uint8_t>(len);
    return hci->evt_buf + 2;
}

void bt_hci_event(BtHciController *hci, int evt, const void *params, int len)
{
    uint8_t *p = bt_hci_event_start(hci, evt, len);
    // A controller that no transport took has no host to tell.
    if (!p || !hci->info.evt_recv) {
        return;
    }
    if (len) {
        memcpy(p, params, len);
    }
    hci->info.evt_recv(hci->info.opaque, hci->evt_buf, len + 2);
}

// For commands that are answered before their work is done; the result follows in an event of its
// own. The 1 is the number of commands the host may send next.
void bt_hci_event_status(BtHciController *hci, uint8_t status)
{
    uint8_t p[4] = {status, 1};
    put_le16(p + 2, hci->last_cmd);
    bt_hci_event(hci, EVT_CMD_STATUS, p, sizeof(p));
}

// Puts the command count and the opcode in front of the return parameters. These take 3 bytes and
// the event header 2, hence len + 5 in all.
void bt_hci_event_complete(BtHciController *hci, const void *ret, int len)
{
    uint8_t *p = bt_hci_event_start(hci, EVT_CMD_COMPLETE, len + 3);
    if (!p || !hci->info.evt_recv) {
        return;
    }
    p[0] = 1;
    put_le16(p + 1, hci->last_cmd);
    if (len) {
        memcpy(p + 3, ret, len);
    }
    hci->info.evt_recv(hci->info.opaque, hci->evt_buf, len + 5);
}

void bt_hci_complete_status(BtHciController *hci, uint8_t status)
{
    bt_hci_event_complete(hci, &status, 1);
}

// {status, handle} and {status, handle, byte}: common return shapes.
void bt_hci_complete_handle(BtHciController *hci, uint8_t status, uint16_t handle)
{
    uint8_t p[3] = {status};
    put_le16(p + 1, handle);
    bt_hci_event_complete(hci, p, sizeof(p));
}

void bt_hci_complete_addr(BtHciController *hci, uint8_t status, const uint8_t *addr)
{
    uint8_t p[7] = {status};
    memcpy(p + 1, addr, 6);
    bt_hci_event_complete(hci, p, sizeof(p));
}

void bt_hci_event_conn_complete(BtHciController *hci, uint8_t status, uint16_t handle,
                                const bdaddr_t &addr)
{
    uint8_t p[11] = {status};
    put_le16(p + 1, handle);
    memcpy(p + 3, addr.b, 6);
    p[9] = LINK_TYPE_ACL;
    p[10] = 0; // encryption off
    bt_hci_event(hci, EVT_CONN_COMPLETE, p, sizeof(p));
}

void bt_hci_event_handle(BtHciController *hci, int evt, uint8_t status, uint16_t handle)
{
    uint8_t p[3] = {status};
    put_le16(p + 1, handle);
    bt_hci_event(hci, evt, p, sizeof(p));
}

// The status says that the disconnection succeeded; why it happened is in the reason byte.
void bt_hci_event_disconn_complete(BtHciController *hci, uint16_t handle, uint8_t reason)
{
    uint8_t p[4] = {HCI_SUCCESS};
    put_le16(p + 1, handle);
    p[3] = reason;
    bt_hci_event(hci, EVT_DISCONN_COMPLETE, p, sizeof(p));
}

void bt_hci_event_mode(BtHciController *hci, uint16_t handle, int mode, uint16_t interval)
{
    uint8_t p[6] = {HCI_SUCCESS};
    put_le16(p + 1, handle);
    p[3] = static_cast<uint8_t>(mode);
    put_le16(p + 4, interval);
    bt_hci_event(hci, EVT_MODE_CHANGE, p, sizeof(p));
}

// ---- Handles ----

bool bt_hci_handle_bad(BtHciController *hci, uint16_t handle)
{
    return handle < HANDLE_OFFSET || handle >= HANDLE_OFFSET + HANDLES_MAX ||
           !hci->handle[handle & (HANDLES_MAX - 1)].link;
}

bool bt_hci_role_master(BtHciController *hci, uint16_t handle)
{
    return hci->role_bitmap >> (handle & (HANDLES_MAX - 1)) & 1;
}

// The far end of the link. When we are master that is the slave, otherwise the host.
BtDevice *bt_hci_remote_dev(BtHciController *hci, uint16_t handle)
{
    BtLink *link = hci->handle[handle & (HANDLES_MAX - 1)].link;
    return bt_hci_role_master(hci, handle) ? link->slave : link->host;
}

// The next free handle, or -1 after 16 tries; *tried gets the last one
// tried.  The broadcast handles are recorded as table indices and are
// skipped as such.
int bt_hci_handle_alloc(BtHciController *hci, uint16_t *tried)
{
    for (int i = 0; i < HANDLES_MAX; i++) {
        // Wraps from 15 to 0. On a new controller last_handle is 0, so the first handle given out
        // is 0x21.
        hci->last_handle = (hci->last_handle + 1) & (HANDLES_MAX - 1);
        int idx = hci->last_handle;
        *tried = static_cast<uint16_t>(idx | HANDLE_OFFSET);
        if (hci->handle[idx].link) {
            continue;
        }
        if ((hci->asb_handle && idx == hci->asb_handle) ||
            (hci->psb_handle && idx == hci->psb_handle)) {
            continue;
        }
        return idx | HANDLE_OFFSET;
    }
    return -1;
}

void bt_hci_mode_tick(void *opaque);

// Enters a link in the table under the handle its side uses. A master must have stored
// link->handle before the call, a slave the handle in its BtLinkSlave. Both sides keep a pointer
// to the same BtLink, which the slave allocated.
void bt_hci_lmp_link_establish(BtHciController *hci, BtLink *link, int master)
{
    uint16_t handle = master ? link->handle : container_of(link, BtLinkSlave, link)->handle;
    BtHciHandle *h = &hci->handle[handle & (HANDLES_MAX - 1)];
    h->link = link;
    h->hci = hci;
    if (master) {
        hci->role_bitmap |= 1u << (handle & (HANDLES_MAX - 1));
        h->peer_acl = link->slave->lmp_acl_data;
        link->acl_mode = BT_ACL_MODE_ACTIVE;
        // The entry, not the link, is the argument, and teardown deletes the timer, so a tick
        // always finds a live link.
        h->mode_timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, bt_hci_mode_tick, h);
    } else {
        hci->role_bitmap &= ~(1u << (handle & (HANDLES_MAX - 1)));
        h->peer_acl = link->host->lmp_acl_resp;
    }
}

// Works from the handle alone and does not look into the link, because bt_hci_disconnect calls it
// when the record may already be freed.
void bt_hci_lmp_link_teardown(BtHciController *hci, uint16_t handle)
{
    BtHciHandle *h = &hci->handle[handle & (HANDLES_MAX - 1)];
    h->link = nullptr;
    // The role bit is still that of the link just removed, and only a master entry has a timer to
    // free.
    if (bt_hci_role_master(hci, handle)) {
        timer_del(h->mode_timer);
        timer_free(h->mode_timer);
        h->mode_timer = nullptr;
    }
}

// ---- Inquiry ----

void bt_hci_inquiry_done(void *opaque)
{
    auto *hci = static_cast<BtHciController *>(opaque);
    if (!hci->periodic) {
        hci->inquire = 0;
    }
    uint8_t status = HCI_SUCCESS;
    bt_hci_event(hci, EVT_INQUIRY_COMPLETE, &status, 1);
}

void bt_hci_inquiry_result(BtHciController *hci, BtDevice *slave)
{
    if (!slave->inquiry_scan || !hci->responses_left) {
        return;
    }
    hci->responses_left--;
    hci->responses++;
    // One event per device, so the response count in the first byte is 1. Both layouts fill 15
    // bytes: with RSSI there is one byte less before the class, and the strength goes last.
    uint8_t p[15] = {1};
    memcpy(p + 1, slave->bd_addr.b, 6);
    switch (hci->inquiry_mode) {
    case 0:
        // Page scan repetition, period and mode 0.
        memcpy(p + 10, slave->dev_class, 3);
        put_le16(p + 13, slave->clock_offset);
        bt_hci_event(hci, EVT_INQUIRY_RESULT, p, sizeof(p));
        break;
    case 1:
        memcpy(p + 9, slave->dev_class, 3);
        put_le16(p + 12, slave->clock_offset);
        p[14] = INQUIRY_RSSI;
        bt_hci_event(hci, EVT_INQUIRY_RESULT_WITH_RSSI, p, sizeof(p));
        break;
    default:
        // Write Inquiry Mode takes only 0 and 1.
        error_report("%s: bad inquiry mode %02x", __func__, hci->inquiry_mode);
        exit(-1);
    }
}

// Reports the devices at once, inside the call; only the completion waits for the length to pass.
// Callers therefore have to answer the command before they start the inquiry.
void bt_hci_inquiry_start(BtHciController *hci, int length)
{
    hci->inquiry_length = length;
    for (BtDevice *slave = hci->device.net->devices; slave; slave = slave->next) {
        if (slave != &hci->device) {
            bt_hci_inquiry_result(hci, slave);
        }
    }
    int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    // With responses left the inquiry lasts its full length; with the limit reached it completes
    // now.
    if (hci->responses_left) {
        timer_mod(hci->inquiry_done, now + inquiry_units_ns(length));
    } else {
        bt_hci_inquiry_done(hci);
    }
    if (hci->periodic) {
        timer_mod(hci->inquiry_next, now + inquiry_units_ns(hci->inquiry_period));
    }
}

void bt_hci_inquiry_next(void *opaque)
{
    auto *hci = static_cast<BtHciController *>(opaque);
    // Restores the limit for the new round. With a limit of 5 and 3 devices found, 2 + 3 gives 5
    // again.
    hci->responses_left += hci->responses;
    hci->responses = 0;
    bt_hci_inquiry_start(hci, hci->inquiry_length);
}

// ---- Outgoing and incoming links ----

// False when there is no pageable device of that address other than us.
bool bt_hci_connect(BtHciController *hci, const bdaddr_t &addr)
{
    BtDevice *slave = nullptr;
    for (BtDevice *d = hci->device.net->devices; d; d = d->next) {
        if (d->page_scan && !memcmp(d->bd_addr.b, addr.b, 6)) {
            slave = d;
            break;
        }
    }
    if (!slave || slave == &hci->device) {
        return false;
    }
    // Recorded before the request goes out, because a peer may answer from within it and the
    // answer is matched against this list.
    hci->awaiting_bdaddr[hci->connecting++] = addr;
    // Lives on the stack and is valid only during the call. A controller that receives the request
    // keeps the host pointer, not the link.
    BtLink link{slave, &hci->device, 0, 0, 0};
    slave->lmp_connection_request(&link);
    return true;
}

// Removes addr from the awaited addresses; false when it was not there.
bool bt_hci_unawait(BtHciController *hci, const uint8_t *addr)
{
    for (int i = 0; i < hci->connecting; i++) {
        if (!memcmp(hci->awaiting_bdaddr[i].b, addr, 6)) {
            // The last entry fills the gap, so the order of the list is not kept.
            hci->awaiting_bdaddr[i] = hci->awaiting_bdaddr[--hci->connecting];
            return true;
        }
    }
    return false;
}

// Called on the paging side with the peer's answer. The peer sets our reject_reason before the
// call: 0 means accepted and anything else is the status for the host. An accepted link gets a
// handle here or is dropped again.
void bt_hci_lmp_connection_complete(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->host);
    // Dropping the link frees the slave's record.
    const bdaddr_t addr = link->slave->bd_addr;
    uint8_t status;
    uint16_t handle = 0;
    if (!bt_hci_unawait(hci, addr.b)) {
        // An answer nobody asked for: an accepted link is dropped at once.
        if (!hci->device.reject_reason) {
            link->slave->lmp_disconnect_slave(link);
        }
        // This is also where an answer ends up after Create Connection Cancel took the address off
        // the list.
        status = HCI_NO_CONNECTION;
    } else if (hci->device.reject_reason) {
        status = hci->device.reject_reason;
    } else if (bt_hci_handle_alloc(hci, &handle) < 0) {
        // The slave has already set up its side, so without a free handle here it must be told to
        // take it down.
        link->slave->lmp_disconnect_slave(link);
        status = HCI_NO_CONNECTION;
    } else {
        // Stored in the shared BtLink first, because bt_hci_lmp_link_establish reads it from
        // there.
        link->handle = handle;
        bt_hci_lmp_link_establish(hci, link, 1);
        status = HCI_SUCCESS;
    }
    bt_hci_event_conn_complete(hci, status, handle, addr);
}

// Answers a page with a refusal. The link exists only for this call and tells the host which
// device refused; reject_reason has to be set before the call, since that is what marks the answer
// as a refusal.
void bt_hci_connection_reject(BtHciController *hci, BtDevice *host, uint8_t reason)
{
    BtLink link{&hci->device, host, 0, 0, 0};
    host->reject_reason = reason;
    host->lmp_connection_complete(&link);
}

// Called on the paged side. The request is only noted and reported; the link comes into being when
// the host stack sends Accept Connection Request.
void bt_hci_lmp_connection_request(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->slave);
    if (hci->conn_req_host) {
        bt_hci_connection_reject(hci, link->host, HCI_REJECTED_LIMITED_RESOURCES);
        return;
    }
    hci->conn_req_host = link->host;
    uint8_t p[10];
    memcpy(p, link->host->bd_addr.b, 6);
    memcpy(p + 6, link->host->dev_class, 3);
    p[9] = LINK_TYPE_ACL;
    bt_hci_event(hci, EVT_CONN_REQUEST, p, sizeof(p));
}

// Creates the link record, which belongs to this side as the slave; bt_hci_disconnect or
// bt_hci_lmp_disconnect_slave frees it when the link ends.
void bt_hci_connection_accept(BtHciController *hci, BtDevice *host)
{
    auto *link = g_new0(BtLinkSlave, 1);
    uint16_t handle = 0;
    uint8_t status = HCI_SUCCESS;
    if (bt_hci_handle_alloc(hci, &handle) < 0) {
        g_free(link);
        link = nullptr;
        bt_hci_connection_reject(hci, host, HCI_REJECTED_LIMITED_RESOURCES);
        status = HCI_NO_CONNECTION;
    } else {
        link->link.slave = &hci->device;
        link->link.host = host;
        link->handle = handle;
        // Our side must be in the table before the master hears of the link, because the master
        // may drop it at once and bt_hci_lmp_disconnect_slave looks it up there.
        bt_hci_lmp_link_establish(hci, &link->link, 0);
    }
    // Sent before the master is called, so that a disconnection from within that call is reported
    // after the connection. The record may be gone when the call returns and is not touched again.
    bt_hci_event_conn_complete(hci, status, handle, host->bd_addr);
    if (link) {
        host->reject_reason = 0;
        host->lmp_connection_complete(&link->link);
    }
}

// Ends a link from our side; the handle must have been checked. The peer finds the reason in its
// reject_reason and reports it to its own host, while our host is told that the connection was
// terminated locally.
void bt_hci_disconnect(BtHciController *hci, uint16_t handle, uint8_t reason)
{
    BtLink *link = hci->handle[handle & (HANDLES_MAX - 1)].link;
    if (bt_hci_role_master(hci, handle)) {
        link->slave->reject_reason = reason;
        // A slave controller frees the link record in this call, so link must not be used after
        // it.
        link->slave->lmp_disconnect_slave(link);
    } else {
        link->host->reject_reason = reason;
        link->host->lmp_disconnect_master(link);
        // The record is ours when we are the slave. It is freed only after the master's callback,
        // which still reads the handle from it.
        g_free(container_of(link, BtLinkSlave, link));
    }
    bt_hci_lmp_link_teardown(hci, handle);
    bt_hci_event_disconn_complete(hci, handle, HCI_CONNECTION_TERMINATED);
}

// The slave of one of our master links ended it.
void bt_hci_lmp_disconnect_master(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->host);
    uint16_t handle = link->handle;
    // Comparing the pointer as well keeps a link we do not hold from tearing down another one that
    // has the same handle.
    if (bt_hci_handle_bad(hci, handle) || hci->handle[handle & (HANDLES_MAX - 1)].link != link) {
        error_report("%s: unknown link", __func__);
        return;
    }
    bt_hci_lmp_link_teardown(hci, handle);
    bt_hci_event_disconn_complete(hci, handle, hci->device.reject_reason);
}

// The host of one of our slave links ended it.
void bt_hci_lmp_disconnect_slave(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->slave);
    uint16_t handle = container_of(link, BtLinkSlave, link)->handle;
    if (bt_hci_handle_bad(hci, handle) || hci->handle[handle & (HANDLES_MAX - 1)].link != link) {
        error_report("%s: unknown link", __func__);
        return;
    }
    bt_hci_lmp_link_teardown(hci, handle);
    // The pointer came from the master, which does not use the record after this callback; the
    // handle was read out above for the event.
    g_free(container_of(link, BtLinkSlave, link));
    bt_hci_event_disconn_complete(hci, handle, hci->device.reject_reason);
}

// ---- ACL data ----

void bt_hci_lmp_acl_data(BtHciController *hci, uint16_t handle, const uint8_t *data,
                         int start, int len)
{
    // The header takes 4 bytes of the buffer, which leaves 4092 for data.
    if (len < 0 || len + 4 > ACL_BUF_SIZE) {
        error_report("%s: can't take ACL packets %i bytes long", __func__, len);
        return;
    }
    if (!hci->info.acl_recv) {
        return;
    }
    // The handle is in the low 12 bits and the packet boundary flag above it: a first fragment on
    // handle 0x21 gives 0x2021, a continuation 0x1021.
    put_le16(hci->acl_buf, static_cast<uint16_t>((handle & 0xfff) | (start ? 0x2000 : 0x1000)));
    put_le16(hci->acl_buf + 2, static_cast<uint16_t>(len));
    memcpy(hci->acl_buf + 4, data, len);
    hci->info.acl_recv(hci->info.opaque, hci->acl_buf, len + 4);
}

// Data from the master of a link on which we are the slave.
void bt_hci_lmp_acl_data_slave(BtLink *link, const uint8_t *data, int start, int len)
{
    BtHciController *hci = hci_from_device(link->slave);
    bt_hci_lmp_acl_data(hci, container_of(link, BtLinkSlave, link)->handle, data, start, len);
}

// Data from the slave of a link on which we are the master.
void bt_hci_lmp_acl_data_host(BtLink *link, const uint8_t *data, int start, int len)
{
    BtHciController *hci = hci_from_device(link->host);
    bt_hci_lmp_acl_data(hci, link->handle, data, start, len);
}

// Host data for a peer. The packet is checked, then credited back to the host, then handed to the
// peer function stored for the link.
void bt_submit_acl(BtHciInterface *info, const uint8_t *data, int length)
{
    BtHciController *hci = hci_from_info(info);
    if (length < 4) {
        error_report("%s: ACL packet too short (%iB)", __func__, length);
        return;
    }
    uint16_t word = get_le16(data);
    uint16_t handle = word & 0xfff;
    // The low two bits are the packet boundary flag and the upper two the broadcast flag. The word
    // 0x2021 gives handle 0x021, boundary 2 for a first fragment and broadcast 0 for point to
    // point.
    int flags = word >> 12;
    int datalen = get_le16(data + 2);
    int rest = length - 4;
    if (bt_hci_handle_bad(hci, handle)) {
        error_report("%s: invalid ACL handle %03x", __func__, handle);
        return;
    }
    if (datalen > rest) {
        error_report("%s: ACL packet too short (%iB < %iB)", __func__, rest, datalen);
        return;
    }
    uint16_t idx = handle & (HANDLES_MAX - 1);
    switch (flags >> 2) {
    case 1:
        if (!hci->asb_handle) {
            // The first broadcast fixes the handle for later ones, and bt_hci_handle_alloc stops
            // giving that index to new links. Reset clears the record.
            hci->asb_handle = idx;
        } else if (idx != hci->asb_handle) {
            error_report("%s: Bad handle %03x in Active Slave Broadcast", __func__, handle);
            return;
        }
        break;
    case 2:
        if (!hci->psb_handle) {
            hci->psb_handle = idx;
        } else if (idx != hci->psb_handle) {
            error_report("%s: Bad handle %03x in Parked Slave Broadcast", __func__, handle);
            return;
        }
        break;
    }
    // The controller holds one ACL buffer, free again at once.
    uint8_t done[5] = {1};
    // Tells the host that one packet on one handle is done. Read Buffer Size announces a single
    // ACL packet, so the host needs this credit before it sends the next.
    put_le16(done + 1, handle);
    put_le16(done + 3, 1);
    bt_hci_event(hci, EVT_NUM_COMP_PKTS, done, sizeof(done));
    BtHciHandle *h = &hci->handle[idx];
    if (h->peer_acl) {
        h->peer_acl(h->link, data + 4, (flags & 3) == 2, rest);
    }
}

// Checks the header and reports bad packets, but sends neither an event nor data.
void bt_submit_sco(BtHciInterface *info, const uint8_t *data, int length)
{
    BtHciController *hci = hci_from_info(info);
    if (length < 3) {
        return;
    }
    uint16_t handle = get_le16(data) & 0xfff;
    int datalen = data[2];
    if (bt_hci_handle_bad(hci, handle)) {
        error_report("%s: invalid SCO handle %03x", __func__, handle);
        return;
    }
    if (datalen > length - 3) {
        error_report("%s: SCO packet too short (%iB < %iB)", __func__, length - 3, datalen);
        return;
    }
    // No voice path: valid packets are discarded.
}

// ---- Hold and park ----

void bt_hci_lmp_mode_change_master(BtHciController *hci, BtLink *link, int mode,
                                   uint16_t interval)
{
    link->acl_mode = mode;
    link->acl_interval = interval;
    bt_hci_event_mode(hci, link->handle, mode, interval);
    link->slave->lmp_mode_change(link);
}

void bt_hci_lmp_mode_change_slave(BtLink *link)
{
    BtHciController *hci = hci_from_device(link->slave);
    bt_hci_event_mode(hci, container_of(link, BtLinkSlave, link)->handle, link->acl_mode,
                      link->acl_interval);
}

// The hold or park time is over, and the link returns to active.
void bt_hci_mode_tick(void *opaque)
{
    auto *h = static_cast<BtHciHandle *>(opaque);
    bt_hci_lmp_mode_change_master(h->hci, h->link, BT_ACL_MODE_ACTIVE, 0);
}

// Starts hold or park, which is open only to the master of a link in active mode. The timer ends
// the mode again after interval slots.
void bt_hci_mode_change(BtHciController *hci, uint16_t handle, uint16_t interval, int mode)
{
    if (bt_hci_handle_bad(hci, handle) || !bt_hci_role_master(hci, handle)) {
        bt_hci_event_status(hci, HCI_NO_CONNECTION);
        return;
    }
    BtHciHandle *h = &hci->handle[handle & (HANDLES_MAX - 1)];
    if (h->link->acl_mode != BT_ACL_MODE_ACTIVE) {
        bt_hci_event_status(hci, HCI_COMMAND_DISALLOWED);
        return;
    }
    // Command Status has to come before the Mode Change event that the last call sends.
    bt_hci_event_status(hci, HCI_SUCCESS);
    // SLOT_NS makes this a 64-bit product: an interval of 2048 slots is 1280000000 ns, which is
    // 1.28 s.
    timer_mod(h->mode_timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + interval * SLOT_NS);
    bt_hci_lmp_mode_change_master(hci, h->link, mode, interval);
}

// Ends a mode early, and only if the link is in exactly that mode.
void bt_hci_mode_cancel(BtHciController *hci, uint16_t handle, int mode)
{
    if (bt_hci_handle_bad(hci, handle) || !bt_hci_role_master(hci, handle)) {
        bt_hci_event_status(hci, HCI_NO_CONNECTION);
        return;
    }
    BtHciHandle *h = &hci->handle[handle & (HANDLES_MAX - 1)];
    if (h->link->acl_mode != mode) {
        bt_hci_event_status(hci, HCI_COMMAND_DISALLOWED);
        return;
    }
    bt_hci_event_status(hci, HCI_SUCCESS);
    // Left armed, the timer would report a second return to active, or cut short a later hold or
    // park.
    timer_del(h->mode_timer);
    bt_hci_lmp_mode_change_master(hci, h->link, BT_ACL_MODE_ACTIVE, 0);
}

// ---- Commands ----

void bt_hci_set_name(BtHciController *hci, char *name)
{
    g_free(const_cast<char *>(hci->device.lmp_name));
    hci->device.lmp_name = name;
}

// The 248-byte name field: the name cut to 247 characters, zero padded.
void bt_hci_name_field(const char *name, uint8_t *field)
{
    memset(field, 0, NAME_FIELD);
    if (name) {
        // One byte less than the field, so the last byte stays zero even for a name of full
        // length.
        strncpy(reinterpret_cast<char *>(field), name, NAME_FIELD - 1);
    }
}

// Brings the settings back to their defaults. bt_new_hci uses it for the first setup too, so both
// inquiry timers must exist before it is called.
void bt_hci_reset(BtHciController *hci)
{
    hci->last_cmd = 0;
    hci->connecting = 0;
    memcpy(hci->event_mask, EVENT_MASK_RESET, sizeof(hci->event_mask));
    hci->device.inquiry_scan = 0;
    hci->device.page_scan = 0;
    bt_hci_set_name(hci, nullptr);
    memset(hci->device.dev_class, 0, sizeof(hci->device.dev_class));
    hci->voice_setting = 0;
    hci->conn_accept_timeout = CONN_ACCEPT_TIMEOUT_RESET;
    hci->inquiry_mode = 0;
    hci->asb_handle = 0;
    hci->psb_handle = 0;
    timer_del(hci->inquiry_done);
    timer_del(hci->inquiry_next);
}

void bt_hci_inquiry_cancel_message()
{
    fprintf(stderr,
            "%s: Inquiry Cancel should only be issued after the Inquiry command has been "
            "issued, a Command Status event has been received for the Inquiry command, "
            "and before the Inquiry Complete event occurs",
            "bt_submit_hci");
}

// The parameter bytes a command needs present; -1 for a command we do not
// know (answered "unknown").
int bt_hci_min_params(uint16_t op, const uint8_t *params, int present)
{
    switch (op) {
    case CMD_INQUIRY:
        return 5;
    case CMD_PERIODIC_INQUIRY:
        return 9;
    case CMD_CREATE_CONN:
        return 13;
    case CMD_DISCONNECT:
    case CMD_SET_CONN_ENCRYPT:
    case CMD_READ_REMOTE_EXT_FEATURES:
        return 3;
    case CMD_CREATE_CONN_CANCEL:
    case CMD_REMOTE_NAME_REQ_CANCEL:
    case CMD_HOLD_MODE:
    case CMD_PARK_MODE:
        return 6;
    case CMD_ACCEPT_CONN_REQ:
    case CMD_REJECT_CONN_REQ:
        return 7;
    case CMD_REMOTE_NAME_REQ:
        return 10;
    case CMD_AUTH_REQUESTED:
    case CMD_READ_REMOTE_FEATURES:
    case CMD_READ_REMOTE_VERSION:
    case CMD_READ_CLOCK_OFFSET:
    case CMD_READ_LMP_HANDLE:
    case CMD_EXIT_PARK_MODE:
    case CMD_ROLE_DISCOVERY:
    case CMD_FLUSH:
    case CMD_WRITE_CONN_ACCEPT_TIMEOUT:
    case CMD_WRITE_VOICE_SETTING:
    case CMD_READ_LINK_QUALITY:
        return 2;
    case CMD_SET_EVENT_MASK:
        return 8;
    case CMD_SET_EVENT_FLT:
        // The first byte decides whether a second one follows. When it is absent, 1 is returned
        // and the caller refuses the command.
        return present >= 1 && params[0] != 0 ? 2 : 1;
    case CMD_CHANGE_LOCAL_NAME:
        return NAME_FIELD;
    case CMD_WRITE_SCAN_ENABLE:
    case CMD_WRITE_INQUIRY_MODE:
    case CMD_READ_LOCAL_EXT_FEATURES:
        return 1;
    case CMD_WRITE_CLASS_OF_DEV:
        return 3;
    case CMD_HOST_NUM_COMP_PKTS:
        // A count byte and two bytes per handle: a count of 3 needs 7 bytes, just what the loop in
        // bt_hci_command reads.
        return present >= 1 ? 1 + 2 * params[0] : 1;
    case CMD_INQUIRY_CANCEL:
    case CMD_EXIT_PERIODIC_INQUIRY:
    case CMD_RESET:
    case CMD_READ_LOCAL_NAME:
    case CMD_READ_CONN_ACCEPT_TIMEOUT:
    case CMD_READ_SCAN_ENABLE:
    case CMD_READ_CLASS_OF_DEV:
    case CMD_READ_VOICE_SETTING:
    case CMD_READ_INQUIRY_MODE:
    case CMD_READ_LOCAL_VERSION:
    case CMD_READ_LOCAL_COMMANDS:
    case CMD_READ_LOCAL_FEATURES:
    case CMD_READ_BUFFER_SIZE:
    case CMD_READ_COUNTRY_CODE:
    case CMD_READ_BD_ADDR:
        return 0;
    default:
        return -1;
    }
}

// Commands naming a handle first answer this way when it is bad.
bool bt_hci_check_handle_status(BtHciController *hci, uint16_t handle)
{
    if (bt_hci_handle_bad(hci, handle)) {
        bt_hci_event_status(hci, HCI_NO_CONNECTION);
        return false;
    }
    bt_hci_event_status(hci, HCI_SUCCESS);
    return true;
}

// Runs one command whose parameters bt_submit_hci has found long enough. Commands that take time
// or concern a peer send Command Status first and their own event later; the others answer with
// Command Complete.
void bt_hci_command(BtHciController *hci, uint16_t op, const uint8_t *p, int plen)
{
    // Read ahead for the many commands that start with a handle. For the others the value means
    // nothing and is not used.
    uint16_t handle = plen >= 2 ? get_le16(p) : 0;
    switch (op) {
    case CMD_INQUIRY:
        if (!p[3]) {
            bt_hci_complete_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        hci->inquire = 1;
        hci->periodic = 0;
        // Zero in the command means no limit, which the largest int stands in for.
        hci->responses_left = p[4] ? p[4] : 0x7fffffff;
        hci->responses = 0;
        // Comes before the start, which already sends the results and perhaps the completion.
        bt_hci_event_status(hci, HCI_SUCCESS);
        bt_hci_inquiry_start(hci, p[3]);
        break;
    case CMD_INQUIRY_CANCEL:
        if (!hci->inquire || hci->periodic) {
            bt_hci_inquiry_cancel_message();
            bt_hci_complete_status(hci, HCI_COMMAND_DISALLOWED);
            break;
        }
        hci->inquire = 0;
        timer_del(hci->inquiry_done);
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_PERIODIC_INQUIRY: {
        int max = get_le16(p);
        int min = get_le16(p + 2);
        int length = p[7];
        // In units of 1.28 s, the inquiry must be shorter than the minimum period and that shorter
        // than the maximum. A length of 1 with 2 and 3 is the smallest set that passes.
        if (!(length < min && min < max && length != 0 && min > 1 && max > 2)) {
            bt_hci_complete_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        hci->inquire = 1;
        hci->periodic = 1;
        hci->responses_left = p[8];
        hci->responses = 0;
        hci->inquiry_period = max;
        bt_hci_complete_status(hci, HCI_SUCCESS);
        bt_hci_inquiry_start(hci, length);
        break;
    }
    case CMD_EXIT_PERIODIC_INQUIRY:
        if (!hci->inquire || !hci->periodic) {
            bt_hci_inquiry_cancel_message();
            bt_hci_complete_status(hci, HCI_COMMAND_DISALLOWED);
            break;
        }
        hci->inquire = 0;
        timer_del(hci->inquiry_done);
        timer_del(hci->inquiry_next);
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_CREATE_CONN: {
        // Keeps bt_hci_connect from writing past the end of awaiting_bdaddr.
        if (hci->connecting >= HANDLES_MAX) {
            bt_hci_event_status(hci, HCI_REJECTED_LIMITED_RESOURCES);
            break;
        }
        // Goes out before the page, since a refusal can produce Connection Complete inside
        // bt_hci_connect.
        bt_hci_event_status(hci, HCI_SUCCESS);
        bdaddr_t addr;
        memcpy(addr.b, p, 6);
        if (!bt_hci_connect(hci, addr)) {
            bt_hci_event_conn_complete(hci, HCI_NO_CONNECTION, 0, addr);
        }
        break;
    }
    case CMD_DISCONNECT:
        if (bt_hci_check_handle_status(hci, handle)) {
            bt_hci_disconnect(hci, handle, p[2]);
        }
        break;
    case CMD_CREATE_CONN_CANCEL: {
        // The page is still unanswered, so forgetting the address is enough; a late answer is then
        // treated as one nobody asked for.
        if (bt_hci_unawait(hci, p)) {
            bt_hci_complete_addr(hci, HCI_SUCCESS, p);
            break;
        }
        uint8_t status = HCI_NO_CONNECTION;
        for (int i = 0; i < HANDLES_MAX; i++) {
            BtLink *link = hci->handle[i].link;
            // Only links on which we are master count, since those are the ones a Create
            // Connection of ours can have made.
            if (link && (hci->role_bitmap >> i & 1) && !memcmp(link->slave->bd_addr.b, p, 6)) {
                status = HCI_ACL_CONNECTION_EXISTS;
                break;
            }
        }
        bt_hci_complete_addr(hci, status, p);
        break;
    }
    case CMD_ACCEPT_CONN_REQ:
        if (!hci->conn_req_host || memcmp(hci->conn_req_host->bd_addr.b, p, 6)) {
            bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        {
            BtDevice *host = hci->conn_req_host;
            // The slot is emptied before the peer is called, so that a request arriving during the
            // call finds it free.
            hci->conn_req_host = nullptr;
            bt_hci_connection_accept(hci, host);
        }
        break;
    case CMD_REJECT_CONN_REQ: {
        if (!hci->conn_req_host || memcmp(hci->conn_req_host->bd_addr.b, p, 6)) {
            bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        BtDevice *host = hci->conn_req_host;
        hci->conn_req_host = nullptr;
        bt_hci_connection_reject(hci, host, p[6]);
        bdaddr_t addr;
        memcpy(addr.b, p, 6);
        // The local host stack also gets a Connection Complete, with a failure status, to close
        // the request it was shown.
        bt_hci_event_conn_complete(hci, HCI_NO_CONNECTION, 0, addr);
        break;
    }
    case CMD_AUTH_REQUESTED:
        if (bt_hci_check_handle_status(hci, handle)) {
            // No authentication takes place; success is reported at once.
            bt_hci_event_handle(hci, EVT_AUTH_COMPLETE, HCI_SUCCESS, handle);
        }
        break;
    case CMD_SET_CONN_ENCRYPT:
        if (bt_hci_check_handle_status(hci, handle)) {
            uint8_t e[4] = {HCI_SUCCESS};
            put_le16(e + 1, handle);
            // The requested setting is echoed as the new state and no data is encrypted.
            e[3] = p[2];
            bt_hci_event(hci, EVT_ENCRYPT_CHANGE, e, sizeof(e));
        }
        break;
    case CMD_REMOTE_NAME_REQ: {
        BtDevice *dev = nullptr;
        for (BtDevice *d = hci->device.net->devices; d; d = d->next) {
            if (d->page_scan && !memcmp(d->bd_addr.b, p, 6)) {
                dev = d;
                break;
            }
        }
        if (!dev) {
            bt_hci_event_status(hci, HCI_NO_CONNECTION);
            break;
        }
        bt_hci_event_status(hci, HCI_SUCCESS);
        // Status, address and name make 1 + 6 + 248 = 255 bytes, exactly the largest event
        // allowed.
        uint8_t e[1 + 6 + NAME_FIELD] = {HCI_SUCCESS};
        memcpy(e + 1, p, 6);
        bt_hci_name_field(dev->lmp_name, e + 7);
        bt_hci_event(hci, EVT_REMOTE_NAME_REQ_COMPLETE, e, sizeof(e));
        break;
    }
    case CMD_REMOTE_NAME_REQ_CANCEL:
        bt_hci_complete_addr(hci, HCI_INVALID_PARAMETERS, p);
        break;
    case CMD_READ_REMOTE_FEATURES:
        if (bt_hci_check_handle_status(hci, handle)) {
            uint8_t e[11] = {HCI_SUCCESS};
            put_le16(e + 1, handle);
            put_le64(e + 3, bt_hci_remote_dev(hci, handle)->lmp_caps);
            bt_hci_event(hci, EVT_READ_REMOTE_FEATURES_COMPLETE, e, sizeof(e));
        }
        break;
    case CMD_READ_REMOTE_EXT_FEATURES:
        if (bt_hci_check_handle_status(hci, handle)) {
            uint8_t e[13] = {HCI_UNSUPPORTED_FEATURE};
            put_le16(e + 1, handle);
            bt_hci_event(hci, EVT_READ_REMOTE_EXT_FEATURES_COMPLETE, e, sizeof(e));
        }
        break;
    case CMD_READ_REMOTE_VERSION:
        if (bt_hci_check_handle_status(hci, handle)) {
            uint8_t e[8] = {HCI_SUCCESS};
            put_le16(e + 1, handle);
            // The peer is not asked: every remote device is reported with our own version numbers.
            e[3] = LMP_VERSION;
            put_le16(e + 4, MANUFACTURER);
            put_le16(e + 6, LMP_SUBVERSION);
            bt_hci_event(hci, EVT_READ_REMOTE_VERSION_COMPLETE, e, sizeof(e));
        }
        break;
    case CMD_READ_CLOCK_OFFSET:
        if (bt_hci_check_handle_status(hci, handle)) {
            uint8_t e[5] = {HCI_SUCCESS};
            put_le16(e + 1, handle);
            put_le16(e + 3, bt_hci_remote_dev(hci, handle)->clock_offset);
            bt_hci_event(hci, EVT_READ_CLOCK_OFFSET_COMPLETE, e, sizeof(e));
        }
        break;
    case CMD_READ_LMP_HANDLE: {
        uint8_t r[8] = {HCI_NO_CONNECTION};
        put_le16(r + 1, handle);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_HOLD_MODE: {
        int max = get_le16(p + 2);
        int min = get_le16(p + 4);
        // The interval limits must be even, in order and between 2 and 0xff00 slots. The maximum
        // is then used as the hold time.
        if (min > max || min < 2 || max > 0xff00 || (min & 1) || (max & 1)) {
            bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        bt_hci_mode_change(hci, handle, static_cast<uint16_t>(max), BT_ACL_MODE_HOLD);
        break;
    }
    case CMD_PARK_MODE: {
        int max = get_le16(p + 2);
        int min = get_le16(p + 4);
        // As for hold, with a minimum of 14 slots and no separate upper limit.
        if (min > max || min < 14 || (min & 1) || (max & 1)) {
            bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        bt_hci_mode_change(hci, handle, static_cast<uint16_t>(max), BT_ACL_MODE_PARK);
        break;
    }
    case CMD_EXIT_PARK_MODE:
        bt_hci_mode_cancel(hci, handle, BT_ACL_MODE_PARK);
        break;
    case CMD_ROLE_DISCOVERY: {
        uint8_t r[4] = {HCI_SUCCESS};
        put_le16(r + 1, handle);
        if (bt_hci_handle_bad(hci, handle)) {
            r[0] = HCI_NO_CONNECTION;
            r[3] = 1;
        } else {
            // 0 stands for master and 1 for slave.
            r[3] = bt_hci_role_master(hci, handle) ? 0 : 1;
        }
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_SET_EVENT_MASK:
        memcpy(hci->event_mask, p, 8);
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_RESET:
        bt_hci_reset(hci);
        // The status still names the Reset command.
        hci->last_cmd = op;
        bt_hci_event_status(hci, HCI_SUCCESS);
        break;
    case CMD_SET_EVENT_FLT:
        // No filter is kept.
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_FLUSH:
        if (bt_hci_handle_bad(hci, handle)) {
            bt_hci_complete_handle(hci, HCI_NO_CONNECTION, handle);
            break;
        }
        {
            uint8_t e[2];
            put_le16(e, handle);
            bt_hci_event(hci, EVT_FLUSH_OCCURRED, e, sizeof(e));
        }
        // ACL data is passed on as it arrives and not queued here, so there is nothing to discard
        // and success follows at once.
        bt_hci_complete_handle(hci, HCI_SUCCESS, handle);
        break;
    case CMD_CHANGE_LOCAL_NAME:
        // The copy stops at the first zero byte or after 248 bytes and always ends in a zero, so
        // the field from the host need not. bt_hci_set_name becomes its owner.
        bt_hci_set_name(hci, g_strndup(reinterpret_cast<const char *>(p), NAME_FIELD));
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_READ_LOCAL_NAME: {
        uint8_t r[1 + NAME_FIELD] = {HCI_SUCCESS};
        bt_hci_name_field(hci->device.lmp_name, r + 1);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_CONN_ACCEPT_TIMEOUT: {
        uint8_t r[3] = {HCI_SUCCESS};
        put_le16(r + 1, hci->conn_accept_timeout);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_WRITE_CONN_ACCEPT_TIMEOUT: {
        uint16_t v = get_le16(p);
        // The value is only stored for reading back; no timer is derived from it.
        if (v < 1 || v > 0xb540) {
            bt_hci_complete_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        hci->conn_accept_timeout = v;
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    }
    case CMD_READ_SCAN_ENABLE: {
        uint8_t r[2] = {HCI_SUCCESS, static_cast<uint8_t>((hci->device.inquiry_scan ? 1 : 0) |
                                                          (hci->device.page_scan ? 2 : 0))};
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_WRITE_SCAN_ENABLE:
        // Bit 0 makes the device visible to inquiries, bit 1 lets others page it and ask for its
        // name; the value 3 does both.
        hci->device.inquiry_scan = p[0] & 1;
        hci->device.page_scan = (p[0] >> 1) & 1;
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_READ_CLASS_OF_DEV: {
        uint8_t r[4] = {HCI_SUCCESS};
        memcpy(r + 1, hci->device.dev_class, 3);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_WRITE_CLASS_OF_DEV:
        memcpy(hci->device.dev_class, p, 3);
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_READ_VOICE_SETTING: {
        uint8_t r[3] = {HCI_SUCCESS};
        put_le16(r + 1, hci->voice_setting);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_WRITE_VOICE_SETTING:
        hci->voice_setting = get_le16(p);
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_HOST_NUM_COMP_PKTS:
        // Only bad handles are answered, each on its own.
        for (int i = 0; i < p[0]; i++) {
            if (bt_hci_handle_bad(hci, get_le16(p + 1 + 2 * i))) {
                bt_hci_complete_status(hci, HCI_INVALID_PARAMETERS);
            }
        }
        break;
    case CMD_READ_INQUIRY_MODE: {
        uint8_t r[2] = {HCI_SUCCESS, static_cast<uint8_t>(hci->inquiry_mode)};
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_WRITE_INQUIRY_MODE:
        // bt_hci_inquiry_result ends the program on any other mode, so this test must hold back
        // every value above 1.
        if (p[0] > 1) {
            bt_hci_complete_status(hci, HCI_INVALID_PARAMETERS);
            break;
        }
        hci->inquiry_mode = p[0];
        bt_hci_complete_status(hci, HCI_SUCCESS);
        break;
    case CMD_READ_LOCAL_VERSION: {
        uint8_t r[9] = {HCI_SUCCESS, HCI_VERSION};
        put_le16(r + 2, HCI_REVISION);
        r[4] = LMP_VERSION;
        put_le16(r + 5, MANUFACTURER);
        put_le16(r + 7, LMP_SUBVERSION);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_LOCAL_COMMANDS: {
        uint8_t r[1 + sizeof(SUPPORTED_COMMANDS)] = {HCI_SUCCESS};
        memcpy(r + 1, SUPPORTED_COMMANDS, sizeof(SUPPORTED_COMMANDS));
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_LOCAL_FEATURES: {
        uint8_t r[9] = {HCI_SUCCESS};
        put_le64(r + 1, hci->device.lmp_caps);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_LOCAL_EXT_FEATURES: {
        // The page number is echoed and the highest page is given as 0. Other pages are answered
        // with success and zero features.
        uint8_t r[11] = {HCI_SUCCESS, p[0], 0};
        if (p[0] == 0) {
            put_le64(r + 3, hci->device.lmp_caps);
        }
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_BUFFER_SIZE: {
        uint8_t r[8] = {HCI_SUCCESS};
        put_le16(r + 1, 512); // ACL packet length
        r[3] = 0;             // SCO packet length
        put_le16(r + 4, 1);   // ACL packets
        put_le16(r + 6, 0);   // SCO packets
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_COUNTRY_CODE: {
        uint8_t r[2] = {HCI_SUCCESS, 0};
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_BD_ADDR: {
        uint8_t r[7] = {HCI_SUCCESS};
        memcpy(r + 1, hci->device.bd_addr.b, 6);
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    case CMD_READ_LINK_QUALITY: {
        uint8_t r[4] = {static_cast<uint8_t>(bt_hci_handle_bad(hci, handle) ? HCI_NO_CONNECTION
                                                                            : HCI_SUCCESS)};
        put_le16(r + 1, handle);
        // A fixed value, as there is no radio model to measure.
        r[3] = 0xff;
        bt_hci_event_complete(hci, r, sizeof(r));
        break;
    }
    }
}

// Entry for command packets: opcode, a length byte, then parameters. It checks the packet and
// gives unknown or short commands an error status before bt_hci_command runs.
void bt_submit_hci(BtHciInterface *info, const uint8_t *data, int length)
{
    BtHciController *hci = hci_from_info(info);
    if (length < 3) {
        error_report("%s: HCI packet too short (%iB)", __func__, length);
        bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
        return;
    }
    // Set before anything is answered, since the reply events take the opcode from here.
    hci->last_cmd = get_le16(data);
    uint16_t op = hci->last_cmd;
    // An opcode with a zero group or a zero command number is ignored without an answer.
    if (!(op >> 10) || !(op & 0x3ff)) {
        return;
    }
    int present = length - 3;
    // The length byte promises more parameters than arrived; the packet is dropped without an
    // answer.
    if (data[2] > present) {
        return;
    }
    const uint8_t *p = data + 3;
    int min = bt_hci_min_params(op, p, present);
    if (min < 0) {
        bt_hci_event_status(hci, HCI_UNKNOWN_COMMAND);
        return;
    }
    if (present < min) {
        error_report("%s: HCI packet too short (%iB)", __func__, present);
        bt_hci_event_status(hci, HCI_INVALID_PARAMETERS);
        return;
    }
    bt_hci_command(hci, op, p, present);
}

// Changes the address at once for inquiries, pages and Read BD_ADDR, which all read it from the
// device record.
int bt_hci_bdaddr_set(BtHciInterface *info, const uint8_t *bd_addr)
{
    memcpy(hci_from_info(info)->device.bd_addr.b, bd_addr, 6);
    return 0;
}

// Installed as handle_destroy. The controller must stay whole until the last link is down, because
// the disconnections call into peers and send events.
void bt_hci_destroy(BtDevice *dev)
{
    BtHciController *hci = hci_from_device(dev);
    bt_device_done(dev);
    if (hci->conn_req_host) {
        // The waiting device gets a refusal, so its page does not stay open.
        bt_hci_connection_reject(hci, hci->conn_req_host, HCI_OE_POWER_OFF);
        hci->conn_req_host = nullptr;
    }
    for (uint16_t handle = HANDLE_OFFSET; handle < HANDLE_OFFSET + HANDLES_MAX; handle++) {
        if (!bt_hci_handle_bad(hci, handle)) {
            bt_hci_disconnect(hci, handle, HCI_OE_POWER_OFF);
        }
    }
    bt_hci_set_name(hci, nullptr);
    timer_del(hci->inquiry_done);
    timer_del(hci->inquiry_next);
    timer_free(hci->inquiry_done);
    timer_free(hci->inquiry_next);
    // Also ends the life of the device and of the interface that bt_new_hci returned, as both are
    // embedded in this allocation.
    g_free(hci);
}

} // namespace

// Creates a controller on the given scatternet. The returned interface is part of the controller
// and must not be freed on its own; handle_destroy releases both. Until a transport sets evt_recv
// and acl_recv, events and ACL data are dropped.
BtHciInterface *bt_new_hci(BtScatternet *net)
{
    // The zeroed memory matters: it leaves the handle table empty, no request waiting and no
    // broadcast handle recorded.
    auto *hci = g_new0(BtHciController, 1);
    hci->inquiry_done = timer_new_ns(ZYVA_CLOCK_VIRTUAL, bt_hci_inquiry_done, hci);
    hci->inquiry_next = timer_new_ns(ZYVA_CLOCK_VIRTUAL, bt_hci_inquiry_next, hci);

    bt_device_init(&hci->device, net);
    hci->device.lmp_connection_request = bt_hci_lmp_connection_request;
    hci->device.lmp_connection_complete = bt_hci_lmp_connection_complete;
    hci->device.lmp_disconnect_master = bt_hci_lmp_disconnect_master;
    hci->device.lmp_disconnect_slave = bt_hci_lmp_disconnect_slave;
    // Peers call lmp_acl_data when they are the master and lmp_acl_resp when they are the slave,
    // so the first leads to our slave side and the second to our master side.
    hci->device.lmp_acl_data = bt_hci_lmp_acl_data_slave;
    hci->device.lmp_acl_resp = bt_hci_lmp_acl_data_host;
    hci->device.lmp_mode_change = bt_hci_lmp_mode_change_slave;
    hci->device.handle_destroy = bt_hci_destroy;
    hci->device.lmp_caps = LMP_FEATURES;
    bt_hci_reset(hci);

    hci->info.bdaddr_set = bt_hci_bdaddr_set;
    hci->info.cmd_send = bt_submit_hci;
    hci->info.sco_send = bt_submit_sco;
    hci->info.acl_send = bt_submit_acl;
    Error *blocker = nullptr;
    // Registers the reason why record and replay cannot be used together with this device.
    error_set_generic(&blocker, "Record/replay feature is not supported for '%s'", "-bt hci");
    replay_add_blocker(blocker);
    return &hci->info;
}
