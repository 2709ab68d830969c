// The virtio serial device on the test transport with serial and console
// ports over a test back-end that takes a set number of bytes: port ids,
// the control protocol, throttling, emergency writes, guest readiness and
// saved state with a held element.  Protocol values come from the
// kernel's header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "capture-monitor.h"
#include "monitor/hmp-internal.h"

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "hw/virtio/virtio-serial.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate-test-util.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zapi/zmp-event.h"
#include "zapi-gen/zapi-events-char.h"
#include "zobject/zdict.h"
#include "zobject/zbool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ours {
// The project's protocol numbers, captured before the kernel header is included below. After that
// include the same names take the kernel's meaning, so moving this array below it would compare
// the kernel's values with themselves.
constexpr unsigned values[] = {
    VIRTIO_CONSOLE_DEVICE_READY, VIRTIO_CONSOLE_PORT_ADD,     VIRTIO_CONSOLE_PORT_REMOVE,
    VIRTIO_CONSOLE_PORT_READY,   VIRTIO_CONSOLE_CONSOLE_PORT, VIRTIO_CONSOLE_RESIZE,
    VIRTIO_CONSOLE_PORT_OPEN,    VIRTIO_CONSOLE_PORT_NAME,    VIRTIO_CONSOLE_F_SIZE,
    VIRTIO_CONSOLE_F_MULTIPORT,  VIRTIO_CONSOLE_F_EMERG_WRITE};
} // namespace ours

#include <linux/virtio_console.h>

namespace {

// The same names in the same order as ours::values, this time read after the kernel header. A
// constant added to one list has to be added to the other at the same place.
constexpr unsigned kernel_values[] = {
    VIRTIO_CONSOLE_DEVICE_READY, VIRTIO_CONSOLE_PORT_ADD,     VIRTIO_CONSOLE_PORT_REMOVE,
    VIRTIO_CONSOLE_PORT_READY,   VIRTIO_CONSOLE_CONSOLE_PORT, VIRTIO_CONSOLE_RESIZE,
    VIRTIO_CONSOLE_PORT_OPEN,    VIRTIO_CONSOLE_PORT_NAME,    VIRTIO_CONSOLE_F_SIZE,
    VIRTIO_CONSOLE_F_MULTIPORT,  VIRTIO_CONSOLE_F_EMERG_WRITE};
// This form of std::equal takes its length from kernel_values alone, so an extra entry at the end
// of ours::values would go unchecked.
static_assert(std::equal(std::begin(kernel_values), std::end(kernel_values), ours::values));
static_assert(sizeof(struct virtio_console_control) == VIRTIO_CONSOLE_CONTROL_SIZE);
// max_nr_ports follows two 16-bit fields, cols and rows. The emergency write test reads it at
// config offset 4.
static_assert(offsetof(struct virtio_console_config, max_nr_ports) == 4);
static_assert(offsetof(struct virtio_console_config, emerg_wr) == VIRTIO_SERIAL_CONFIG_EMERG_WR);

// ---- A back-end that takes a set number of bytes ----

#define TYPE_CHARDEV_GATE "chardev-vser-gate"

// The object system allocates this by instance_size, with parent first so that a Chardev pointer
// and a GateChardev pointer can be cast to each other. gate_init sets out and budget but not the
// last two fields, which rely on the instance starting zeroed.
struct GateChardev {
    Chardev parent;
    // A pointer rather than a member because the object is set up by gate_init and not by a C++
    // constructor. gate_finalize_obj deletes it.
    std::string *out;
    // Bytes still taken; below 0: no limit.
    int budget;
    // Counts every source gate_add_watch has created, so a test can tell a new watch from one that
    // was already waiting.
    int watches_made;
    // The newest watch, held without a reference. gate_finalize clears it when that source goes
    // away, so a null here tells a test that the watch was really removed.
    GSource *pending_watch;
};

#define GATE_CHARDEV(obj) OBJECT_CHECK(GateChardev, (obj), TYPE_CHARDEV_GATE)

// A main loop source that becomes ready when a test says so. GLib allocates it at the size passed
// to g_source_new and hands back a GSource pointer, so source has to stay the first member.
struct GateWatch {
    GSource source;
    GateChardev *gate;
    bool ready;
};

gboolean gate_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    // A timeout of -1 puts no limit on the poll. The flag is the source's one condition; no file
    // descriptor is involved.
    return reinterpret_cast<GateWatch *>(source)->ready;
}

gboolean gate_check(GSource *source)
{
    return reinterpret_cast<GateWatch *>(source)->ready;
}

// Runs the front-end's watch function. GLib removes the source when this returns false. The ready
// flag is not reset here, so a callback that returned true would be dispatched again on the next
// iteration.
gboolean gate_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    // GLib stores the callback under its generic type, and it has to be cast back to the real
    // signature before the call. The step through void (*)() keeps compilers from warning about
    // incompatible function types.
    auto *fn = reinterpret_cast<FEWatchFunc *>(reinterpret_cast<void (*)()>(callback));
    return fn(nullptr, G_IO_OUT, user_data);
}

void gate_finalize(GSource *source)
{
    auto *w = reinterpret_cast<GateWatch *>(source);
    // The callback may have asked for a new watch while this one was still being dispatched, as
    // happens when a resumed write is short again. pending_watch then already names the newer
    // source and must be left alone.
    if (w->gate->pending_watch == source) {
        w->gate->pending_watch = nullptr;
    }
}

GSourceFuncs gate_funcs = {gate_prepare,  gate_check, gate_dispatch,
                           gate_finalize, nullptr,    nullptr};

// Takes at most budget bytes and reports a full back-end with EAGAIN. With budget 10 and len 100
// it stores 10 bytes and returns 10, leaving budget 0, so the next call returns -1. A zero len
// also ends in EAGAIN, whatever the budget.
int gate_write(Chardev *chr, const uint8_t *buf, int len)
{
    GateChardev *g = GATE_CHARDEV(chr);
    int n = g->budget < 0 ? len : std::min(len, g->budget);
    if (!n) {
        errno = EAGAIN;
        return -1;
    }
    // A negative budget is left as it is, so the gate stays unlimited instead of counting further
    // down.
    if (g->budget >= 0) {
        g->budget -= n;
    }
    g->out->append(reinterpret_cast<const char *>(buf), size_t(n));
    return n;
}

// Creates the watch unready and returns it unattached; the caller gets the reference and attaches
// it. It stays quiet until gate_fire_watch sets ready, so a test decides when the back-end can
// write again. The requested condition is ignored.
GSource *gate_add_watch(Chardev *chr, GIOCondition)
{
    GateChardev *g = GATE_CHARDEV(chr);
    GSource *src = g_source_new(&gate_funcs, sizeof(GateWatch));
    auto *w = reinterpret_cast<GateWatch *>(src);
    w->gate = g;
    w->ready = false;
    g->pending_watch = src;
    g->watches_made++;
    return src;
}

void gate_init(Object *obj)
{
    GateChardev *g = GATE_CHARDEV(obj);
    g->out = new std::string;
    // Unlimited by default, so a test that does not care about throttling need not set a budget.
    g->budget = -1;
}

void gate_finalize_obj(Object *obj)
{
    delete GATE_CHARDEV(obj)->out;
}

void gate_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = gate_write;
    cc->chr_add_watch = gate_add_watch;
}

const TypeRegistration gate_info = {
    .name = TYPE_CHARDEV_GATE,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(GateChardev),
    .instance_init = gate_init,
    .instance_finalize = gate_finalize_obj,
    .class_init = gate_class_init,
};

// Not reset between tests, so each gate in the process gets an id of its own.
int gate_count;

GateChardev *gate_new()
{
    // The static's initializer runs on the first call alone, which registers the type once however
    // many gates are made.
    static bool once = (type_register_static(&gate_info), true);
    (void)once;
    std::string id = "vser-gate" + std::to_string(gate_count++);
    // With error_abort a failed creation ends the process, so callers need no null check.
    return GATE_CHARDEV(zyva_chardev_new(id.c_str(), TYPE_CHARDEV_GATE, nullptr, &error_abort));
}

// Makes the pending watch ready and runs it.
bool gate_fire_watch(GateChardev *g)
{
    // Tells the caller that nothing was waiting, so a test can assert that a watch existed at all.
    if (!g->pending_watch) {
        return false;
    }
    reinterpret_cast<GateWatch *>(g->pending_watch)->ready = true;
    // Runs the main loop without blocking until an iteration dispatches nothing. The cap of 100
    // keeps a source that is ready on every pass from hanging the test. Other ready sources of the
    // default context run here too.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, false); i++) {
    }
    return true;
}

// ---- Events ----

struct SeenEvent {
    std::string id;
    bool open;
};

// The emitter is a plain function without a user pointer, so the events it keeps need static
// storage. SetUp empties it for each test.
std::vector<SeenEvent> &seen_events()
{
    static std::vector<SeenEvent> events;
    return events;
}

// Keeps the id and open state of port change events and skips every other event the device code
// may raise.
void keep_event(int event, ZDict *dict, Error **)
{
    if (event != ZAPI_EVENT_VSERPORT_CHANGE) {
        return;
    }
    ZDict *data = zdict_get_zdict(dict, "data");
    seen_events().push_back({zdict_get_str(data, "id"), zdict_get_bool(data, "open")});
}

// ---- Queues ----

constexpr uint64_t RINGS = 0x10000;
// Room for one queue's rings. The eight queues of a default start() end at 0x10000 + 8 * 0x2000 =
// 0x20000, well below the control buffers at 0x40000.
constexpr uint64_t RING_STRIDE = 0x2000;
constexpr uint64_t CTRL_IN = 0x40000;
// Has to hold the longest message a test expects: 8 bytes of header, the port name and its NUL.
// For "org.zyva.con" that is 8 + 12 + 1 = 21.
constexpr unsigned CTRL_IN_SLOT = 64;
constexpr uint64_t BUFS = 0x80000;
// The control pair sits between the queues of port 0 and those of port 1.
constexpr int CTRL_RX = 2;
constexpr int CTRL_TX = 3;

// Port 0 uses queue 0, port 1 queue 4, port 2 queue 6. Id 0 needs its own case because the formula
// would give 2, the control receive queue.
int rx_queue(uint32_t id)
{
    return id ? int(2 * id + 2) : 0;
}
// The transmit side of the same layout: port 0 uses queue 1, port 1 queue 5, port 2 queue 7.
int tx_queue(uint32_t id)
{
    return id ? int(2 * id + 3) : 1;
}

// One decoded control message. len is the length the device reported in the used ring, and the
// defaulted comparison includes it, so the expected lists check the sizes as well as the contents.
struct Msg {
    uint32_t id;
    uint16_t event;
    uint16_t value;
    uint32_t len;
    std::string name;
    bool operator==(const Msg &) const = default;
};

class VirtioSerialTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        // The list is static and would otherwise carry events over from an earlier test.
        seen_events().clear();
        zmp_event_set_emitter(keep_event);
    }
    void TearDown() override
    {
        VirtioTest::TearDown();
        // Removed after the base class has torn down, so an event raised during teardown still has
        // an emitter to go to.
        zmp_event_set_emitter(nullptr);
    }

    // The driver's side of one virtqueue. avail and used_seen run freely over 16 bits and are
    // reduced modulo the ring size just when a slot is addressed; next_desc is already a slot
    // number.
    struct Queue {
        Ring r;
        uint16_t avail = 0;
        uint16_t used_seen = 0;
        uint16_t next_desc = 0;
    };

    // Properties go in before realize, which checks them. A malformed property aborts, while a
    // refused realize returns false and leaves s as it was, so limits such as max_ports can be
    // tested through the return value.
    bool make_serial(std::vector<std::pair<const char *, const char *>> props = {})
    {
        Device *d = make_unrealized(TYPE_VIRTIO_SERIAL);
        for (auto &[name, value] : props) {
            object_property_parse(OBJECT(d), value, name, &error_abort);
        }
        if (!realize(d)) {
            return false;
        }
        s = VIRTIO_SERIAL(d);
        return true;
    }

    // Negotiates, sets up the control queues and the data queues of the
    // first few ids, and declares the driver ready.
    void start(bool multiport = true, uint32_t data_ports = 3)
    {
        uint64_t features = uint64_t(1) << VIRTIO_F_VERSION_1 |
                            uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC |
                            uint64_t(1) << VIRTIO_CONSOLE_F_EMERG_WRITE;
        if (multiport) {
            features |= uint64_t(1) << VIRTIO_CONSOLE_F_MULTIPORT;
        }
        negotiate(features);
        // Two queues per port plus the control pair: 3 ports give 8 queues, serving ids 0 to 2.
        // data_ports must be at least 1, or the control queues would fall outside the vector.
        queues.assign(2 * data_ports + 2, Queue{});
        for (size_t n = 0; n < queues.size(); n++) {
            unsigned num = n == CTRL_RX || n == CTRL_TX ? 32 : 128;
            queues[n].r = ring_at(RINGS + RING_STRIDE * n, num);
            set_rings(int(n), queues[n].r);
        }
        // Chain i takes descriptor i and slot i, and control_msgs relies on that match. The
        // buffers are not put back after use, so a test can receive 16 control messages per
        // start().
        for (unsigned i = 0; i < 16; i++) {
            add_chain(CTRL_RX, {{CTRL_IN + CTRL_IN_SLOT * i, CTRL_IN_SLOT, true}}, false);
        }
        // Set last, because DRIVER_OK lets the device use the queues and the control buffers have
        // to be in place by then.
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
    }

    struct Buf {
        uint64_t addr;
        uint32_t len;
        bool writable;
    };

    // Publishes one chain on queue n; with kick, notifies the device.
    uint16_t add_chain(int n, std::vector<Buf> bufs, bool kick = true)
    {
        Queue &q = queues[size_t(n)];
        uint16_t head = q.next_desc;
        for (size_t i = 0; i < bufs.size(); i++) {
            // Descriptors are handed out in a circle with no record of which are free, so a test
            // must not have more than the ring's size outstanding.
            uint16_t d = uint16_t((head + i) % q.r.num);
            uint16_t flags = bufs[i].writable ? VRING_DESC_F_WRITE : 0;
            if (i + 1 < bufs.size()) {
                // The last descriptor goes without NEXT, which ends the chain. Its next field is
                // filled in anyway but has no meaning.
                flags |= VRING_DESC_F_NEXT;
            }
            put_desc(q.r, d, bufs[i].addr, bufs[i].len, flags, uint16_t((d + 1) % q.r.num));
        }
        q.next_desc = uint16_t((head + bufs.size()) % q.r.num);
        // The available ring has 2 bytes of flags, a 2-byte index, then 2-byte entries from offset
        // 4. The entry is written before the index because the index is what makes it visible to
        // the device.
        ram_w16(q.r.avail + 4 + 2 * (q.avail % q.r.num), head);
        q.avail++;
        ram_w16(q.r.avail + 2, q.avail);
        // Receive buffers are added without a kick, as the device fetches them when it has
        // something to deliver.
        if (kick) {
            virtio_queue_notify(m.vdev, n);
        }
        return head;
    }

    // The used entries of queue n not seen before: (head, length).
    std::vector<std::pair<uint32_t, uint32_t>> take_used(int n)
    {
        Queue &q = queues[size_t(n)];
        std::vector<std::pair<uint32_t, uint32_t>> out;
        uint16_t idx = ram_r16(q.r.used + 2);
        // Compares with != and not <, so the walk still ends correctly when the 16-bit index wraps
        // from 65535 to 0.
        for (; q.used_seen != idx; q.used_seen++) {
            // Used entries are 8 bytes each, head then length, and start after 4 bytes of flags
            // and index.
            uint64_t e = q.r.used + 4 + 8 * (q.used_seen % q.r.num);
            out.emplace_back(ram_r32(e), ram_r32(e + 4));
        }
        return out;
    }

    // Control messages the device sent since the last call.
    std::vector<Msg> control_msgs()
    {
        std::vector<Msg> msgs;
        for (auto [head, len] : take_used(CTRL_RX)) {
            // The head doubles as the slot number, since start() gave each slot a single
            // descriptor in order.
            uint64_t a = CTRL_IN + CTRL_IN_SLOT * head;
            Msg msg{ram_r32(a), ram_r16(a + 4), ram_r16(a + 6), len, {}};
            // The name follows the 8-byte header and ends in a NUL, so its length is len - 9: 21
            // gives the 12 characters of "org.zyva.con". The check on len keeps the subtraction
            // from wrapping for a message that is header alone.
            if (msg.event == VIRTIO_CONSOLE_PORT_NAME && len > VIRTIO_CONSOLE_CONTROL_SIZE) {
                msg.name.assign(reinterpret_cast<const char *>(test_ram(a + 8)), len - 9);
            }
            msgs.push_back(msg);
        }
        return msgs;
    }

    void send_control(uint32_t id, uint16_t event, uint16_t value)
    {
        // Messages rotate through 64 slots of 16 bytes, away from the data the tests place at the
        // start of BUFS.
        uint64_t a = BUFS + 0x70000 + 16 * (ctrl_out_count++ % 64);
        ram_w32(a, id);
        ram_w16(a + 4, event);
        ram_w16(a + 6, value);
        add_chain(CTRL_TX, {{a, 8, false}});
    }

    // A port of type on the device; null with port_error set when refused.
    VirtioSerialPort *add_port(const char *type,
                               std::vector<std::pair<const char *, const char *>> props = {},
                               Chardev *chr = nullptr)
    {
        // Created on the serial device's own bus, so make_serial must have succeeded. Properties
        // and the back-end are set before realize, where the port gets its id and can be refused.
        Device *d = zdev_create(&s->bus.parent_obj, type);
        for (auto &[name, value] : props) {
            object_property_parse(OBJECT(d), value, name, &error_abort);
        }
        if (chr) {
            zdev_prop_set_chr(d, "chardev", chr, &error_abort);
        }
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        if (err) {
            // Kept for the test to compare. A successful call does not clear it, so it is
            // meaningful just after a null return.
            port_error = error_get_message(err);
            error_free(err);
            // A failed realize has already given up the adopted device.
            return nullptr;
        }
        return VIRTIO_SERIAL_PORT(d);
    }

    VirtioSerial *s = nullptr;
    std::vector<Queue> queues;
    unsigned ctrl_out_count = 0;
    std::string port_error;
};

// ---- Port ids ----

TEST_F(VirtioSerialTest, DefaultDeviceHandsOutIdsOneToThirtyThenRefuses)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    // The device has 31 ports by default and id 0 is kept for consoles. That leaves ids 1 to 30
    // for serial ports, so the 31st plug is refused.
    for (uint32_t id = 1; id <= 30; id++) {
        VirtioSerialPort *port = add_port("virtserialport");
        ASSERT_NE(port, nullptr) << port_error;
        EXPECT_EQ(port->id, id);
    }
    EXPECT_EQ(add_port("virtserialport"), nullptr);
    EXPECT_EQ(port_error, "virtio-serial-bus: Maximum port limit for this device reached");
}

struct RefusedPort {
    const char *what;
    const char *type;
    const char *nr;
    const char *error;
};

TEST_F(VirtioSerialTest, RefusedPortNumbers)
{
    const RefusedPort rows[] = {
        {"one past the last id", "virtserialport", "31",
         "virtio-serial-bus: Out-of-range port id specified, max. allowed: 30"},
        {"a serial port at the console's id", "virtserialport", "0",
         "Port number 0 on virtio-serial devices reserved for virtconsole devices for backward "
         "compatibility."},
    };
    ASSERT_TRUE(make_serial()) << realize_error;
    for (const RefusedPort &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(add_port(row.type, {{"nr", row.nr}}), nullptr);
        EXPECT_EQ(port_error, row.error);
    }
    // Id 0 is still free for a console after the refused serial port, and a second console at the
    // same number then collides.
    VirtioSerialPort *console = add_port("virtconsole", {{"nr", "0"}});
    ASSERT_NE(console, nullptr) << port_error;
    EXPECT_EQ(add_port("virtconsole", {{"nr", "0"}}), nullptr);
    EXPECT_EQ(port_error, "virtio-serial-bus: A port already exists at id 0");
}

TEST_F(VirtioSerialTest, ConsoleTakesIdZeroThenTheFirstFreeId)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    VirtioSerialPort *serial = add_port("virtserialport", {{"name", "org.zyva.a"}});
    ASSERT_NE(serial, nullptr) << port_error;
    EXPECT_EQ(serial->id, 1u);
    VirtioSerialPort *first = add_port("virtconsole");
    ASSERT_NE(first, nullptr) << port_error;
    EXPECT_EQ(first->id, 0u);
    VirtioSerialPort *second = add_port("virtconsole");
    ASSERT_NE(second, nullptr) << port_error;
    // Id 0 is taken by the first console and id 1 by the serial port, so the second console falls
    // back to the lowest free id.
    EXPECT_EQ(second->id, 2u);
    EXPECT_EQ(add_port("virtserialport", {{"name", "org.zyva.a"}}), nullptr);
    EXPECT_EQ(port_error, "virtio-serial-bus: A port already exists by name org.zyva.a");

    object_unparent(OBJECT(first));
    // Unplugging a console clears its port but not bit 0 of the map. The next serial port
    // therefore gets 3, after 1 and 2, and not the vacated 0.
    EXPECT_EQ(s->ports_map[0] & 1u, 1u) << "id 0 stays reserved";
    VirtioSerialPort *third = add_port("virtserialport");
    ASSERT_NE(third, nullptr) << port_error;
    EXPECT_EQ(third->id, 3u);
}

struct MaxPortsRow {
    const char *max_ports;
    const char *error;
};

TEST_F(VirtioSerialTest, MaxPortsLimits)
{
    const MaxPortsRow rows[] = {
        {"511", nullptr},
        {"512", "maximum ports supported: 511"},
        {"0", "Maximum number of serial ports not specified"},
    };
    for (const MaxPortsRow &row : rows) {
        SCOPED_TRACE(row.max_ports);
        // A successful realize need not touch the message, so an old one is cleared before each
        // row.
        realize_error.clear();
        bool made = make_serial({{"max_ports", row.max_ports}});
        if (!row.error) {
            ASSERT_TRUE(made) << realize_error;
            // 511 ports need 1022 data queues, and the control pair brings the total to 1024.
            EXPECT_EQ(virtio_count_queues(m.vdev), 1024);
        } else {
            EXPECT_FALSE(made);
            EXPECT_EQ(realize_error, row.error);
        }
        // Every row builds a device of its own, so the previous transport is removed and the
        // pointer to it dropped before the next one.
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

// ---- Control protocol ----

TEST_F(VirtioSerialTest, DeviceReadyAnnouncesEveryPortInPlugOrder)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    for (int i = 0; i < 3; i++) {
        // Plugs ids 3, 2, 1, so plug order and id order differ and the expected list below can
        // tell them apart. The temporary string lives to the end of the full expression, which
        // covers add_port's use of its pointer.
        ASSERT_NE(add_port("virtserialport", {{"nr", std::to_string(3 - i).c_str()}}), nullptr)
            << port_error;
    }
    // Throws away whatever plugging already sent, so the comparison sees the answer to
    // DEVICE_READY alone.
    control_msgs();
    send_control(0, VIRTIO_CONSOLE_DEVICE_READY, 1);
    std::vector<Msg> expected = {{3, VIRTIO_CONSOLE_PORT_ADD, 1, 8, {}},
                                 {2, VIRTIO_CONSOLE_PORT_ADD, 1, 8, {}},
                                 {1, VIRTIO_CONSOLE_PORT_ADD, 1, 8, {}}};
    EXPECT_EQ(control_msgs(), expected);
    // The device writes nothing into an element it reads from, so the used length is 0.
    EXPECT_EQ(take_used(CTRL_TX).at(0).second, 0u);
}

TEST_F(VirtioSerialTest, PortReadyOfANamedOpenConsole)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    GateChardev *gate = gate_new();
    VirtioSerialPort *con = add_port("virtconsole", {{"name", "org.zyva.con"}}, &gate->parent);
    ASSERT_NE(con, nullptr) << port_error;
    // A console with a back-end counts as connected without an opened event. The serial port tests
    // have to send CHR_EVENT_OPENED first.
    EXPECT_TRUE(con->host_connected);
    control_msgs();
    send_control(0, VIRTIO_CONSOLE_PORT_READY, 1);
    // The order is part of the check: console mark, then name, then open. The name message is 8 +
    // 12 + 1 = 21 bytes long.
    std::vector<Msg> expected = {
        {0, VIRTIO_CONSOLE_CONSOLE_PORT, 1, 8, {}},
        {0, VIRTIO_CONSOLE_PORT_NAME, 1, uint32_t(8 + strlen("org.zyva.con") + 1), "org.zyva.con"},
        {0, VIRTIO_CONSOLE_PORT_OPEN, 1, 8, {}},
    };
    EXPECT_EQ(control_msgs(), expected);
}

TEST_F(VirtioSerialTest, GuestOpeningAPortReportsOnlyForADeviceWithAnId)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    // Built by hand because the device id must be set between creation and realize, which add_port
    // does not allow for.
    Device *named = zdev_create(&s->bus.parent_obj, "virtserialport");
    named->id = g_strdup("port0");
    zdev_realize_or_exit(named);
    VirtioSerialPort *plain = add_port("virtserialport");
    ASSERT_NE(plain, nullptr) << port_error;
    send_control(VIRTIO_SERIAL_PORT(named)->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
    send_control(plain->id, VIRTIO_CONSOLE_PORT_OPEN, 1);
    send_control(VIRTIO_SERIAL_PORT(named)->id, VIRTIO_CONSOLE_PORT_OPEN, 0);
    // Three messages give two events. The port without an id raises none, yet its guest_connected
    // still changes, as the last line checks.
    ASSERT_EQ(seen_events().size(), 2u);
    EXPECT_EQ(seen_events()[0].id, "port0");
    EXPECT_TRUE(seen_events()[0].open);
    EXPECT_FALSE(seen_events()[1].open);
    EXPECT_TRUE(plain->guest_connected);
}

TEST_F(VirtioSerialTest, OversizedControlElementReadsOnlyItsHeader)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    ASSERT_NE(add_port("virtserialport", {{"nr", "1"}}), nullptr) << port_error;
    control_msgs();
    // 1024 indirect descriptors each over all of the test RAM.
    constexpr uint64_t table = BUFS + 0x40000;
    uint64_t msg = BUFS;
    ram_w32(msg, 0);
    ram_w16(msg + 4, VIRTIO_CONSOLE_DEVICE_READY);
    ram_w16(msg + 6, 1);
    // Descriptor 0 holds the real 8-byte message and the other 1023 each cover the whole test RAM.
    // The element is thus huge without needing the memory.
    for (unsigned i = 0; i < VIRTQUEUE_MAX_ENTRIES; i++) {
        put_desc_at(table, i, i ? 0 : msg, i ? uint32_t(TEST_RAM_SIZE) : 8u,
                    i + 1 < VIRTQUEUE_MAX_ENTRIES ? VRING_DESC_F_NEXT : 0, uint16_t(i + 1));
    }
    // Written by hand since add_chain makes no indirect descriptors. The entry goes into slot 0
    // with the index set to 1, which is right while nothing has been sent on this queue before.
    Queue &q = queues[CTRL_TX];
    put_desc(q.r, 0, table, 16 * VIRTQUEUE_MAX_ENTRIES, VRING_DESC_F_INDIRECT);
    ram_w16(q.r.avail + 4, 0);
    q.avail = 1;
    q.next_desc = 1;
    ram_w16(q.r.avail + 2, 1);
    // The element spans 2 GiB of readable bytes; the kick runs with 1 GiB
    // of address space to spare, so a copy of them all cannot succeed.
    auto kick = [this] {
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        // Exit code 2 marks a failed setup, apart from 1 for a wrong answer by the device.
        if (!statm || fscanf(statm, "%ld", &pages) != 1) {
            _exit(2);
        }
        fclose(statm);
        rlimit limit{};
        // The first statm field is the total size in pages, so the limit is the present address
        // space plus 1 GiB.
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * 4096 + (rlim_t(1) << 30);
        setrlimit(RLIMIT_AS, &limit);
        virtio_queue_notify(m.vdev, CTRL_TX);
        std::vector<Msg> expected = {{1, VIRTIO_CONSOLE_PORT_ADD, 1, 8, {}}};
        auto used = take_used(CTRL_TX);
        bool ok = control_msgs() == expected && used.size() == 1 && used[0].second == 0;
        _exit(ok ? 0 : 1);
    };
    // EXPECT_EXIT runs the kick in a child process, so neither the address space limit nor the
    // changed device state reaches the tests that follow.
    EXPECT_EXIT(kick(), testing::ExitedWithCode(0), "");
}

// ---- Data ----

TEST_F(VirtioSerialTest, ThrottledPortResumesWhereTheBackEndStopped)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    GateChardev *gate = gate_new();
    VirtioSerialPort *port = add_port("virtserialport", {{"nr", "1"}}, &gate->parent);
    ASSERT_NE(port, nullptr) << port_error;
    // A serial port counts as connected once its back-end reports that it opened. Without this the
    // written data would not reach the gate.
    zyva_chr_be_event(&gate->parent, CHR_EVENT_OPENED);
    ASSERT_TRUE(port->host_connected);

    for (int i = 0; i < 100; i++) {
        test_ram(BUFS)[i] = uint8_t(i);
    }
    // The gate takes 10 of 100 bytes. The port keeps the element with iov_offset 10, asks for a
    // watch and returns nothing to the guest until the rest is written.
    gate->budget = 10;
    add_chain(tx_queue(1), {{BUFS, 100, false}});
    EXPECT_TRUE(port->throttled);
    EXPECT_EQ(gate->out->size(), 10u);
    EXPECT_EQ(gate->watches_made, 1);
    EXPECT_EQ(port->iov_offset, 10u);
    EXPECT_TRUE(take_used(tx_queue(1)).empty());

    // Two more short writes while throttled add no second watch.
    gate->budget = 5;
    ASSERT_TRUE(gate_fire_watch(gate));
    EXPECT_EQ(gate->out->size(), 15u);
    // The fired watch takes 5 bytes, making 15, and the short write asks for another watch. That
    // second one is now pending.
    EXPECT_EQ(gate->watches_made, 2) << "the fired watch was gone";
    gate->budget = 0;
    // Ends the throttle by hand while the second watch still waits. The retry meets a budget of 0
    // and must make do with the watch it has.
    virtio_serial_throttle_port(port, false);
    for (int i = 0; i < 10 && g_main_context_iteration(nullptr, false); i++) {
    }
    EXPECT_EQ(gate->watches_made, 2) << "a pending watch is not added twice";

    // With no limit left, the waiting watch writes the remaining 85 bytes in one go.
    gate->budget = -1;
    ASSERT_TRUE(gate_fire_watch(gate));
    ASSERT_EQ(gate->out->size(), 100u);
    // Each byte equals its position, so a repeated or skipped stretch at either resume point would
    // show up.
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(uint8_t((*gate->out)[size_t(i)]), i) << i;
    }
    auto used = take_used(tx_queue(1));
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].second, 0u);
    EXPECT_FALSE(port->throttled);
}

TEST_F(VirtioSerialTest, ClosedEventRemovesThePendingWatch)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    GateChardev *gate = gate_new();
    VirtioSerialPort *port = add_port("virtserialport", {{"nr", "1"}}, &gate->parent);
    ASSERT_NE(port, nullptr) << port_error;
    zyva_chr_be_event(&gate->parent, CHR_EVENT_OPENED);
    // A budget of 0 refuses the very first write, so the port has a held element and a waiting
    // watch before the back-end closes.
    gate->budget = 0;
    add_chain(tx_queue(1), {{BUFS, 64, false}});
    ASSERT_NE(gate->pending_watch, nullptr);
    zyva_chr_be_event(&gate->parent, CHR_EVENT_CLOSED);
    // pending_watch is cleared when the source is finalized, so null here means the watch was
    // destroyed and not merely forgotten.
    EXPECT_EQ(gate->pending_watch, nullptr);
    EXPECT_FALSE(port->host_connected);
    EXPECT_FALSE(port->throttled);
    EXPECT_EQ(port->elem, nullptr);
}

TEST_F(VirtioSerialTest, ConsoleDropsWhatItsBackEndRefuses)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    GateChardev *gate = gate_new();
    VirtioSerialPort *con = add_port("virtconsole", {}, &gate->parent);
    ASSERT_NE(con, nullptr) << port_error;
    VirtioSerialPort *bare = add_port("virtconsole");
    ASSERT_NE(bare, nullptr) << port_error;
    // The gate takes "0123" and refuses the rest. A console drops those 6 bytes and returns the
    // element, where a serial port would throttle and ask for a watch.
    gate->budget = 4;
    memcpy(test_ram(BUFS), "0123456789", 10);
    add_chain(tx_queue(con->id), {{BUFS, 10, false}});
    EXPECT_EQ(*gate->out, "0123");
    EXPECT_FALSE(con->throttled);
    EXPECT_EQ(take_used(tx_queue(con->id)).size(), 1u);
    EXPECT_EQ(gate->watches_made, 0);
    // Without a back-end the console never opens: its data is returned.
    add_chain(tx_queue(bare->id), {{BUFS, 10, false}});
    EXPECT_EQ(take_used(tx_queue(bare->id)).size(), 1u);
}

TEST_F(VirtioSerialTest, EmergencyWriteDeliversTheLowByte)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    GateChardev *gate = gate_new();
    ASSERT_NE(add_port("virtconsole", {}, &gate->parent), nullptr) << port_error;
    EXPECT_EQ(m.vdev->config_len, VIRTIO_SERIAL_CONFIG_SIZE);
    // The low byte of 0x141 is 0x41, the letter A; the higher bits must not reach the back-end.
    virtio_config_modern_writel(m.vdev, VIRTIO_SERIAL_CONFIG_EMERG_WR, 0x141);
    EXPECT_EQ(*gate->out, "A");
    // The field is for writing and reads back as 0. The next line reads max_nr_ports, 31 by
    // default.
    EXPECT_EQ(virtio_config_modern_readl(m.vdev, VIRTIO_SERIAL_CONFIG_EMERG_WR), 0u);
    EXPECT_EQ(virtio_config_modern_readl(m.vdev, 4), 31u);
}

TEST_F(VirtioSerialTest, GuestReadyCountsBuffersUntil4096)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    VirtioSerialPort *port = add_port("virtserialport", {{"nr", "1"}});
    ASSERT_NE(port, nullptr) << port_error;
    VirtioSerialPort *port2 = add_port("virtserialport", {{"nr", "2"}});
    ASSERT_NE(port2, nullptr) << port_error;
    // Both ports must be opened by the guest first, or the count would be 0 whatever buffers they
    // had.
    send_control(1, VIRTIO_CONSOLE_PORT_OPEN, 1);
    send_control(2, VIRTIO_CONSOLE_PORT_OPEN, 1);
    EXPECT_EQ(virtio_serial_guest_ready(port), 0u) << "no buffers yet";
    // Ten buffers of 1024 bytes offer 10240, but counting stops at 4096. A single buffer of 8192
    // is reported whole, so 4096 ends the count and does not cap the result.
    for (unsigned i = 0; i < 10; i++) {
        add_chain(rx_queue(1), {{BUFS + 1024 * i, 1024, true}}, false);
    }
    add_chain(rx_queue(2), {{BUFS + 0x10000, 8192, true}}, false);
    EXPECT_EQ(virtio_serial_guest_ready(port), 4096u);
    EXPECT_EQ(virtio_serial_guest_ready(port2), 8192u);
    send_control(2, VIRTIO_CONSOLE_PORT_OPEN, 0);
    EXPECT_EQ(virtio_serial_guest_ready(port2), 0u) << "a closed port takes nothing";
}

// ---- Saved state ----

TEST_F(VirtioSerialTest, TheDeviceTreeShowsEachPortsIdAndStates)
{
    ASSERT_TRUE(make_serial()) << realize_error;
    start();
    GateChardev *gate = gate_new();
    VirtioSerialPort *port = add_port("virtserialport", {{"nr", "1"}}, &gate->parent);
    ASSERT_NE(port, nullptr) << port_error;
    // A fresh monitor for each call, so every comparison sees one line alone. The 4 is the indent
    // at the start of that line.
    auto print = [&] {
        CaptureMonitor mon;
        BUS_GET_CLASS(&s->bus)->print_dev(mon.get(), DEVICE(port), 4);
        return mon.lines();
    };
    zyva_chr_be_event(&gate->parent, CHR_EVENT_OPENED);
    EXPECT_EQ(print(), "    port 1, guest off, host on, throttle off\n");
    send_control(1, VIRTIO_CONSOLE_PORT_OPEN, 1);
    EXPECT_EQ(print(), "    port 1, guest on, host on, throttle off\n");
    virtio_serial_throttle_port(port, true);
    EXPECT_EQ(print(), "    port 1, guest on, host on, throttle on\n");
    zyva_chr_be_event(&gate->parent, CHR_EVENT_CLOSED);
    // Closing also ends the throttle.
    EXPECT_EQ(print(), "    port 1, guest on, host off, throttle off\n");

    // The whole tree prints the port under its bus with its properties.
    CaptureMonitor mon;
    ZDict *args = zdict_new();
    hmp_info_ztree(mon.get(), args);
    zobject_unref(args);
    std::string tree = mon.lines();
    EXPECT_NE(tree.find("type virtio-serial-bus\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("port 1, guest on, host off, throttle off\n"), std::string::npos) << tree;
}

// Shares a saved stream in which a port holds a partly written element, with helpers to find and
// overwrite fields in it.
class VirtioSerialStateTest : public VirtioSerialTest {
public:
    // A port 1 whose back-end took 10 of 100 bytes, saved.
    void save_held()
    {
        ASSERT_TRUE(make_serial()) << realize_error;
        start();
        gate = gate_new();
        port = add_port("virtserialport", {{"nr", "1"}}, &gate->parent);
        ASSERT_NE(port, nullptr) << port_error;
        zyva_chr_be_event(&gate->parent, CHR_EVENT_OPENED);
        for (int i = 0; i < 100; i++) {
            test_ram(BUFS)[i] = uint8_t(i);
        }
        gate->budget = 10;
        // Two buffers of 40 and 60 bytes, so the held element has out_num 2 and stops at iov_idx
        // 0, iov_offset 10. The refused rows below depend on both the count of 2 and the first
        // length of 40.
        add_chain(tx_queue(1), {{BUFS, 40, false}, {BUFS + 40, 60, false}});
        ASSERT_NE(port->elem, nullptr);
        vmsd = DEVICE_GET_CLASS(m.vdev)->vmsd;
        ASSERT_EQ(vmstate_save_to_bytes(vmsd, m.vdev, &bytes), 0);
    }

    // Where the device's own data starts: cols, rows, max_nr_ports, the
    // map with ids 0 and 1, one port.
    size_t device_data()
    {
        // Big-endian fields: 4 zero bytes for cols and rows, 31 ports, map 3 for bits 0 and 1,
        // port count 1, then id 1 of the first port. The port count is therefore at offset 12 and
        // the port's record at 16.
        const uint8_t pattern[] = {0, 0, 0, 0, 0, 0, 0, 31, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1};
        auto it = std::search(bytes.begin(), bytes.end(), std::begin(pattern), std::end(pattern));
        EXPECT_NE(it, bytes.end());
        return size_t(it - bytes.begin());
    }

    // Overwrites four bytes in the stream's big-endian order; 41 becomes 00 00 00 29 in hex.
    void put_be32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++) {
            bytes[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
        }
    }

    GateChardev *gate = nullptr;
    VirtioSerialPort *port = nullptr;
    const VMStateDescription *vmsd = nullptr;
    std::vector<uint8_t> bytes;
};

TEST_F(VirtioSerialStateTest, HeldElementSurvivesASaveAndLoad)
{
    save_held();
    // A device fresh from reset takes the state, the held element with it.
    virtio_reset(m.vdev);
    // Reset gave up the held element, so the one found after loading must come from the stream.
    ASSERT_EQ(port->elem, nullptr);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), 0);
    ASSERT_NE(port->elem, nullptr);
    EXPECT_EQ(port->iov_idx, 0u);
    EXPECT_EQ(port->iov_offset, 10u);
    gate->out->clear();
    // The gate was left with a budget of 0 by the save. It is opened before the main loop runs,
    // because the loaded port resumes its write from there.
    gate->budget = -1;
    for (int i = 0; i < 10 && g_main_context_iteration(nullptr, false); i++) {
    }
    ASSERT_EQ(gate->out->size(), 90u);
    // Output restarts at byte 10 and ends at byte 99: the 10 bytes sent before the save are not
    // repeated.
    EXPECT_EQ(uint8_t((*gate->out)[0]), 10);
    EXPECT_EQ(uint8_t((*gate->out)[89]), 99);
    auto used = take_used(tx_queue(1));
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0].second, 0u);
}

struct BadStreamRow {
    const char *what;
    // Offset from the start of the device data and the value written there.
    size_t at;
    uint32_t value;
};

TEST_F(VirtioSerialStateTest, LoadRefusesBadCountsAndPositions)
{
    // id, guest and host bytes, held flag, then iov_idx and iov_offset.
    constexpr size_t port0 = 16;
    // Each row breaks one field of a good stream. With two buffers, iov_idx 2 is the first bad
    // index; with a first buffer of 40 bytes, 41 is the first bad offset. Writing at port0 + 18
    // sets the low 32 bits of iov_offset.
    const BadStreamRow rows[] = {
        {"a port count beyond the plugged ports", 12, 0xFFFFFFFF},
        {"iov_idx at out_num", port0 + 10, 2},
        {"iov_idx far past out_num", port0 + 10, 0x7FFFFFFF},
        {"iov_offset past its buffer", port0 + 18, 41},
    };
    save_held();
    std::vector<uint8_t> good = bytes;
    size_t base = device_data();
    for (const BadStreamRow &row : rows) {
        SCOPED_TRACE(row.what);
        // Starts every row from the untouched stream, so a refusal comes from that row's field and
        // not from an earlier one.
        bytes = good;
        put_be32(base + row.at, row.value);
        EXPECT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), -EINVAL);
    }
    // The last valid offset, the end of the first buffer, is taken.
    bytes = good;
    // The same device takes this stream after four refused loads, with no reset in between.
    put_be32(base + port0 + 18, 40);
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), 0);
    EXPECT_EQ(port->iov_offset, 40u);
}

} // namespace
