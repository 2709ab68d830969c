// The virtio SCSI host adapter on the test transport, with scsi-hd and
// scsi-cd devices over recording nodes and a null node with latency:
// configuration space and realize checks, request decoding and mapping,
// commands and their responses, task management, events and hot plug,
// requests in the saved state, and the data plane's states.  Layouts and
// codes are checked against the kernel's header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "block/recording-driver.h"
#include "hw/virtio/virtio-scsi.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"
#include "migration/vmstate-test-util.h"
#include "sysemu/iothread.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Our values, taken before the kernel's macros of the same names hide them.
namespace ours {
// Order is the contract here: entry i is compared with entry i of kernel_values, so a name added
// to one list must go in at the same place in the other. The array must also stay above the kernel
// include, since below it these names would expand to the kernel's macros and the comparison would
// test the kernel against itself.
constexpr uint32_t values[] = {
    VIRTIO_SCSI_F_INOUT,
    VIRTIO_SCSI_F_HOTPLUG,
    VIRTIO_SCSI_F_CHANGE,
    VIRTIO_SCSI_S_OK,
    VIRTIO_SCSI_S_OVERRUN,
    VIRTIO_SCSI_S_ABORTED,
    VIRTIO_SCSI_S_BAD_TARGET,
    VIRTIO_SCSI_S_RESET,
    VIRTIO_SCSI_S_FAILURE,
    VIRTIO_SCSI_S_FUNCTION_SUCCEEDED,
    VIRTIO_SCSI_S_FUNCTION_REJECTED,
    VIRTIO_SCSI_S_INCORRECT_LUN,
    VIRTIO_SCSI_T_TMF,
    VIRTIO_SCSI_T_AN_QUERY,
    VIRTIO_SCSI_T_AN_SUBSCRIBE,
    VIRTIO_SCSI_T_TMF_ABORT_TASK,
    VIRTIO_SCSI_T_TMF_ABORT_TASK_SET,
    VIRTIO_SCSI_T_TMF_CLEAR_ACA,
    VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET,
    VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET,
    VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET,
    VIRTIO_SCSI_T_TMF_QUERY_TASK,
    VIRTIO_SCSI_T_TMF_QUERY_TASK_SET,
    VIRTIO_SCSI_T_NO_EVENT,
    VIRTIO_SCSI_T_TRANSPORT_RESET,
    VIRTIO_SCSI_T_PARAM_CHANGE,
    VIRTIO_SCSI_T_EVENTS_MISSED,
    VIRTIO_SCSI_EVT_RESET_RESCAN,
    VIRTIO_SCSI_EVT_RESET_REMOVED,
    VIRTIO_SCSI_SENSE_DEFAULT_SIZE,
    VIRTIO_SCSI_CDB_DEFAULT_SIZE,
};
} // namespace ours

#include <linux/virtio_scsi.h>

namespace {

// The same names in the same order as ours::values. After the include above they expand to the
// kernel's macros, so an equal spelling in the two lists can stand for two different numbers.
constexpr uint32_t kernel_values[] = {
    VIRTIO_SCSI_F_INOUT,
    VIRTIO_SCSI_F_HOTPLUG,
    VIRTIO_SCSI_F_CHANGE,
    VIRTIO_SCSI_S_OK,
    VIRTIO_SCSI_S_OVERRUN,
    VIRTIO_SCSI_S_ABORTED,
    VIRTIO_SCSI_S_BAD_TARGET,
    VIRTIO_SCSI_S_RESET,
    VIRTIO_SCSI_S_FAILURE,
    VIRTIO_SCSI_S_FUNCTION_SUCCEEDED,
    VIRTIO_SCSI_S_FUNCTION_REJECTED,
    VIRTIO_SCSI_S_INCORRECT_LUN,
    VIRTIO_SCSI_T_TMF,
    VIRTIO_SCSI_T_AN_QUERY,
    VIRTIO_SCSI_T_AN_SUBSCRIBE,
    VIRTIO_SCSI_T_TMF_ABORT_TASK,
    VIRTIO_SCSI_T_TMF_ABORT_TASK_SET,
    VIRTIO_SCSI_T_TMF_CLEAR_ACA,
    VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET,
    VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET,
    VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET,
    VIRTIO_SCSI_T_TMF_QUERY_TASK,
    VIRTIO_SCSI_T_TMF_QUERY_TASK_SET,
    VIRTIO_SCSI_T_NO_EVENT,
    VIRTIO_SCSI_T_TRANSPORT_RESET,
    VIRTIO_SCSI_T_PARAM_CHANGE,
    VIRTIO_SCSI_T_EVENTS_MISSED,
    VIRTIO_SCSI_EVT_RESET_RESCAN,
    VIRTIO_SCSI_EVT_RESET_REMOVED,
    VIRTIO_SCSI_SENSE_DEFAULT_SIZE,
    VIRTIO_SCSI_CDB_DEFAULT_SIZE,
};
// Needed beside the value check: the loop in same_values() runs over the kernel list, so an extra
// entry at the end of ours::values would go uncompared without this.
static_assert(std::size(kernel_values) == std::size(ours::values));

// Evaluated by the compiler through the static_assert below, so a differing code stops the build
// before a test can run. It compares by position and stops at the first difference.
constexpr bool same_values()
{
    for (size_t i = 0; i < std::size(kernel_values); i++) {
        if (ours::values[i] != kernel_values[i]) {
            return false;
        }
    }
    return true;
}
static_assert(same_values());
// The fixed part of a command header is 8 LUN bytes, 8 tag bytes and 3 single bytes, 19 in all.
// The tests write the CDB at hdr + 19 and rely on this offset.
static_assert(offsetof(struct virtio_scsi_cmd_req, cdb) == VIRTIO_SCSI_CMD_REQ_HDR);
// The sense data follows a fixed part of 12 bytes: sense length at 0, residual at 4, status at 10
// and response at 11. CmdAt reads these offsets directly.
static_assert(offsetof(struct virtio_scsi_cmd_resp, sense) == sizeof(VirtioScsiCmdResp));
static_assert(sizeof(struct virtio_scsi_ctrl_tmf_req) == sizeof(VirtioScsiTmfReq));
static_assert(sizeof(struct virtio_scsi_ctrl_an_req) == sizeof(VirtioScsiAnReq));
static_assert(sizeof(struct virtio_scsi_ctrl_an_resp) == sizeof(VirtioScsiAnResp));
static_assert(sizeof(struct virtio_scsi_event) == sizeof(VirtioScsiEvent));
static_assert(sizeof(struct virtio_scsi_config) == VIRTIO_SCSI_CONFIG_SIZE);
// Configuration offsets read by the tests below.
constexpr uint32_t CFG_NUM_QUEUES = offsetof(struct virtio_scsi_config, num_queues);
constexpr uint32_t CFG_SEG_MAX = offsetof(struct virtio_scsi_config, seg_max);
constexpr uint32_t CFG_MAX_SECTORS = offsetof(struct virtio_scsi_config, max_sectors);
constexpr uint32_t CFG_CMD_PER_LUN = offsetof(struct virtio_scsi_config, cmd_per_lun);
constexpr uint32_t CFG_EVENT_INFO = offsetof(struct virtio_scsi_config, event_info_size);
constexpr uint32_t CFG_SENSE_SIZE = offsetof(struct virtio_scsi_config, sense_size);
constexpr uint32_t CFG_CDB_SIZE = offsetof(struct virtio_scsi_config, cdb_size);
constexpr uint32_t CFG_MAX_CHANNEL = offsetof(struct virtio_scsi_config, max_channel);
constexpr uint32_t CFG_MAX_TARGET = offsetof(struct virtio_scsi_config, max_target);
constexpr uint32_t CFG_MAX_LUN = offsetof(struct virtio_scsi_config, max_lun);

// 2048 blocks of 512 bytes, so LBA 2047 is the last one and DISK_BYTES / 512 is the first address
// past the end.
constexpr uint64_t DISK_BYTES = 1 << 20;
constexpr uint64_t CD_BYTES = 200 * 2048;
// Size of each ring and of its descriptor table. post() reuses descriptors after 64 without
// looking whether the device has returned them, so the chains outstanding on one queue must not
// need more than 64 descriptors together.
constexpr unsigned NUM = 64;
// make_scsi() lays out at most 8 queues, 0x3000 apart, so the rings end at 0x10000 + 8 * 0x3000 =
// 0x28000, below HDRS.
constexpr uint64_t RINGS = 0x10000;
// Command headers take 0x200 bytes per slot. Control requests start 0x10000 above this address, so
// command slots must stay below 0x10000 / 0x200 = 128 to keep clear of them.
constexpr uint64_t HDRS = 0x40000;
constexpr uint64_t RESPS = 0x60000;
constexpr uint64_t EVENTS = 0x80000;
constexpr uint64_t DATA = 0x100000;
// 51 bytes: the fixed header and the default CDB size of 32. A test that changes the CDB size in
// the configuration must pass 19 plus the new size instead.
constexpr uint32_t CMD_HDR = 19 + 32;
// 108 bytes: the fixed response and the default sense size of 96. As with CMD_HDR, a changed sense
// size calls for another length.
constexpr uint32_t CMD_RESP = 12 + 96;
// Placed in a TMF's response byte before it is posted. VIRTIO_SCSI_S_OK is 0, so a response left
// at zero would look like success; this value shows that no answer was written.
constexpr uint8_t TMF_NO_REPLY = 0xEE;

constexpr uint8_t OP_TEST_UNIT_READY = 0x00;
constexpr uint8_t OP_INQUIRY = 0x12;
constexpr uint8_t OP_READ_10 = 0x28;
constexpr uint8_t OP_WRITE_10 = 0x2A;
constexpr uint8_t OP_READ_16 = 0x88;

// Builds a 10-byte CDB with big-endian fields: the address in bytes 2 to 5 and the block count in
// bytes 7 and 8. For example cdb10(0x28, 3, 2) gives 28 00 00 00 00 03 00 00 02 00.
std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t count)
{
    return {op,           0, uint8_t(lba >> 24),  uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(count >> 8), uint8_t(count),     0};
}

// The 8-byte LUN field as it stands in guest memory. Being a plain value, it can be copied and
// have single bytes spoiled, as the malformed-LUN test does.
struct Lun {
    uint8_t b[8];
};

// Encodes target and LUN as the driver does: byte 0 is 1, byte 1 the target, bytes 2 and 3 the
// LUN. From 256 up, byte 2 carries the flat-format bit 0x40 with the high bits, so LUN 300 (0x12C)
// becomes 0x41 0x2C. LUNs must stay below 16384, or their high bits run into the format bits.
Lun lun_of(uint8_t target, uint32_t lun)
{
    Lun l{};
    l.b[0] = 1;
    l.b[1] = target;
    if (lun >= 256) {
        l.b[2] = uint8_t(0x40 | (lun >> 8));
    }
    l.b[3] = uint8_t(lun);
    return l;
}

// The guest side of one queue.
struct GuestQueue {
    int index;
    VirtioTest::Ring r;
    // A free-running 16-bit count, stored in the ring as the avail index without reduction. Only
    // its use as a ring position is taken modulo NUM.
    uint16_t avail = 0;
    // First descriptor of the next chain, kept below NUM.
    uint16_t next_desc = 0;
};

// One descriptor of a chain. The flag is from the device's side: writable means that the device
// fills the buffer.
struct Buf {
    uint64_t addr;
    uint32_t len;
    bool writable;
};

// One command's guest buffers.
struct CmdAt {
    uint64_t hdr;
    uint64_t resp;
    uint64_t data;
    // These accessors read guest memory at the time of the call, so a CmdAt taken before the kick
    // shows the answer afterwards. Until the device writes, they return the fill of the response
    // area, 0xCC per byte.
    uint32_t response() const { return test_ram(resp)[11]; }
    uint32_t status() const { return test_ram(resp)[10]; }
    uint32_t sense_len() const { return ram_r32(resp); }
    uint32_t resid() const { return ram_r32(resp + 4); }
};

// Base fixture for the adapter tests. SetUp() prepares three backends, make_scsi() builds an
// adapter with its rings, and add_device() puts a disk or CD on its bus. A test then posts buffers
// with command(), tmf() or event_buffer(), which do not notify, and kick() notifies and polls
// until enough are used. Results are read straight from guest memory. A test may build several
// adapters in turn if it unparents the transport in between.
class VirtioScsiTest : public VirtioTest {
public:
    // The null node's latency: each request on "slow" waits this long.
    virtual int64_t slow_latency_ns() const { return 1000000; }

    // Makes the nodes and backends but no adapter, so a test can still choose properties, bus type
    // and features before calling make_scsi().
    void SetUp() override
    {
        VirtioTest::SetUp();
        // The initializer of a function-local static runs once per process, so the block layer and
        // the recording driver are registered for the first test and not again for later ones.
        static bool once = (bdrv_init(), recording_driver_register(), true);
        (void)once;
        disk_node = recording_node(DISK_BYTES, 512);
        cd_node = recording_node(CD_BYTES, 2048);
        disk = backend(disk_node);
        cd = backend(cd_node);
        ZDict *o = zdict_new();
        zdict_put_str(o, "driver", "null-aio");
        zdict_put_int(o, "size", 16 << 20);
        // A virtual call made in SetUp(), when the object is fully built, so a derived fixture's
        // override takes effect here before the node is opened.
        zdict_put_int(o, "latency-ns", slow_latency_ns());
        null_node = bdrv_open(nullptr, nullptr, o, BDRV_O_RDWR, &error_abort);
        slow = backend(null_node);
        test_machine_set_running();
        // The hook is global and outlives a fixture. A test whose assertion fails before it resets
        // the hook would otherwise leave it in place for the next one; TearDown() clears it for
        // the same reason.
        virtio_scsi_popped_hook = nullptr;
    }

    // The base fixture goes down first, while the backends still exist, then this fixture drops
    // its own references: backends before the nodes that were inserted into them. Pointers still
    // null are skipped.
    void TearDown() override
    {
        virtio_scsi_popped_hook = nullptr;
        VirtioTest::TearDown();
        for (BlockBackend *b : {disk, cd, slow, extra}) {
            if (b) {
                blk_unref(b);
            }
        }
        for (BlockNode *n : {disk_node, cd_node, null_node, extra_node}) {
            if (n) {
                bdrv_unref(n);
            }
        }
    }

    // Opens a recording node whose contents name their block: byte i holds i / unit, so with
    // 512-byte units the whole of LBA 3 reads as 3. The value is cut to 8 bits and repeats after
    // 256 blocks (LBA 259 also reads as 3), so tests should use low addresses.
    static BlockNode *recording_node(uint64_t bytes, unsigned unit)
    {
        // The settings for the next open are shared state. They are reset first so that nothing
        // from an earlier node carries over, and they must be filled in before recording_open().
        recording_reset_config();
        recording_next().length = int64_t(bytes);
        recording_next().stored = int64_t(bytes);
        BlockNode *n = recording_open();
        RecordingState *rec = recording_state(n);
        for (uint64_t i = 0; i < bytes; i++) {
            rec->data[i] = uint8_t(i / unit);
        }
        return n;
    }

    // The caller gets a reference to drop with blk_unref(). The node's own reference stays with
    // the fixture, which is why TearDown() releases both.
    static BlockBackend *backend(BlockNode *n)
    {
        BlockBackend *b = blk_new(0, BLK_PERM_ALL);
        blk_insert_bs(b, n, &error_abort);
        return b;
    }

    // A realized adapter with the properties, its queues laid out and the
    // driver ready; false with realize_error set when it refuses.
    bool make_scsi(std::vector<std::pair<const char *, const char *>> props = {},
                   const char *bus_type = TYPE_VIRTIO_TEST_BUS, IOThread *iothread = nullptr,
                   bool driver_ok = true)
    {
        Device *d = make_unrealized(TYPE_VIRTIO_SCSI, bus_type);
        if (iothread) {
            // As the link property stores it: with a reference of its own.
            object_ref(OBJECT(iothread));
            VIRTIO_SCSI(d)->parent_obj.conf.iothread = OBJECT(iothread);
        }
        // Properties have to be in place before realize. One that fails to parse is recorded as a
        // test failure here, so a value meant to be refused must parse and then be turned down by
        // realize().
        for (auto &[name, value] : props) {
            Error *err = nullptr;
            object_property_parse(OBJECT(d), value, name, &err);
            EXPECT_EQ(err, nullptr) << name;
        }
        // On refusal s and vqs keep their earlier contents and m.transport still holds the
        // unrealized device. The caller unparents it before building another adapter.
        if (!realize(d)) {
            return false;
        }
        s = VIRTIO_SCSI(d);
        // Queue 0 is control and queue 1 is events, so command queues start at 2. The default
        // single command queue makes three queues in all; num_queues=3 makes five, the last being
        // queue 4.
        unsigned queues = s->parent_obj.conf.num_queues + 2;
        vqs.clear();
        // The bound of 8 keeps the rings inside their area when a test asks for a very large
        // count, such as 1022 command queues. Only these queues can be used through q().
        for (unsigned i = 0; i < queues && i < 8; i++) {
            GuestQueue q;
            q.index = int(i);
            q.r = ring_at(RINGS + 0x3000 * i, NUM);
            set_rings(int(i), q.r);
            vqs.push_back(q);
        }
        negotiate(features);
        // Without DRIVER_OK the adapter is realized and its rings are set, but the driver does not
        // count as ready. The event test that passes false depends on this.
        if (driver_ok) {
            virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                          VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
        }
        return true;
    }

    // A realized SCSI device on the adapter's bus, or null with the error.
    SCSIDevice *add_device(const char *type, BlockBackend *blk, uint32_t id, uint32_t lun = 0,
                           std::string *error = nullptr)
    {
        Device *d = zdev_create(&s->bus.parent_obj, type);
        zdev_prop_set_drive(d, "drive", blk, &error_abort);
        zdev_prop_set_uint32(d, "scsi-id", id);
        zdev_prop_set_uint32(d, "lun", lun);
        Error *err = nullptr;
        object_property_set_bool(OBJECT(d), true, "realized", &err);
        if (err) {
            if (error) {
                *error = error_get_message(err);
            }
            // The message was copied into the caller's string above because it belongs to the
            // error object released here.
            error_free(err);
            // A failed realize has already given up the adopted device.
            return nullptr;
        }
        // As a machine reset does for a device present at start.
        device_reset(d);
        return SCSI_DEVICE(d);
    }

    // A driver's write of one field: it read the space first.
    void cfg_write(uint32_t offset, uint32_t value) { write_config(m.vdev, offset, value); }
    // Static so that a hook without captures, which has no fixture object to reach, can change the
    // configuration too.
    static void write_config(VirtioDevice *vdev, uint32_t offset, uint32_t value)
    {
        virtio_config_readl(vdev, 0);
        virtio_config_writel(vdev, offset, value);
    }

    // Indexed by virtqueue number: 0 control, 1 events, 2 and up commands. Valid only after a
    // successful make_scsi().
    GuestQueue &q(int n) { return vqs[size_t(n)]; }

    // TEST UNIT READY from slot 15 takes a new device's unit attention; it
    // goes alone, as commands of one batch are all made before any runs.
    void clear_unit_attention(uint32_t resp_len = CMD_RESP, uint32_t hdr_len = CMD_HDR)
    {
        // Uses the fixed address target 1, LUN 0. A test that has changed the CDB or sense size
        // must pass matching lengths, as a header or response area that is too short breaks the
        // device. The command takes one used entry, so the test's own first command is entry 1 on
        // queue 2.
        command(15, lun_of(1, 0), 0, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0, hdr_len, resp_len);
        ASSERT_TRUE(kick(2, uint16_t(used_idx(2) + 1)));
    }

    // Posts one chain of buffers on queue n.
    void post(int n, std::vector<Buf> bufs)
    {
        // The chain takes consecutive descriptors, wrapping at NUM: three buffers starting at
        // descriptor 62 use 62, 63 and 0, and the next chain starts at 1.
        GuestQueue &g = q(n);
        uint16_t head = g.next_desc;
        for (size_t i = 0; i < bufs.size(); i++) {
            uint16_t d = uint16_t((head + i) % NUM);
            bool last = i + 1 == bufs.size();
            // The last descriptor carries no NEXT flag, which ends the chain; its next field is
            // filled in but not followed.
            uint16_t flags = uint16_t((last ? 0 : VRING_DESC_F_NEXT) |
                                      (bufs[i].writable ? VRING_DESC_F_WRITE : 0));
            put_desc(g.r, d, bufs[i].addr, bufs[i].len, flags, uint16_t((d + 1) % NUM));
        }
        g.next_desc = uint16_t((head + bufs.size()) % NUM);
        // The ring entries begin 4 bytes in, after the 16-bit flags and index. The entry is
        // written before the index below is raised, so the device cannot see an index that covers
        // an entry not yet filled.
        ram_w16(g.r.avail + 4 + 2 * (g.avail % NUM), head);
        g.avail++;
        ram_w16(g.r.avail + 2, g.avail);
    }

    uint16_t used_idx(int n) { return ram_r16(q(n).r.used + 2); }
    // Used entries are 8 bytes, an id and a length, starting 4 bytes into the ring, so the length
    // of entry i is at 8 + 8 * i. The number i counts completions and not command slots.
    uint32_t used_len(int n, unsigned i) { return ram_r32(q(n).r.used + 8 + 8 * (i % NUM)); }

    // Runs the main loop until queue n has used count buffers (bounded).
    bool wait_used(int n, uint16_t count)
    {
        // Polls without blocking, so a request that hangs ends as a failed assertion after 200000
        // rounds instead of a stuck test. count is the total since the queue was set up.
        for (int i = 0; i < 200000 && used_idx(n) < count; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        return used_idx(n) >= count;
    }

    // count is the total the used index must reach and not the number of new buffers: after
    // clear_unit_attention() and two more commands it is 3.
    bool kick(int n, uint16_t count)
    {
        virtio_queue_notify(m.vdev, n);
        return wait_used(n, count);
    }

    // The buffers of command slot k: header, response and a data area.
    static CmdAt slot(unsigned k)
    {
        // Slots are picked by the caller and not reserved. Reusing one whose command is still in
        // flight overwrites its header and response.
        return {HDRS + 0x200 * k, RESPS + 0x200 * k, DATA + 0x10000 * k};
    }

    // Writes a command header into slot k and posts it on queue n: the
    // header of hdr_len bytes, out_len bytes of data, a response area of
    // resp_len bytes and in_len bytes of data.
    CmdAt command(unsigned k, Lun lun, uint64_t tag, std::vector<uint8_t> cdb, uint32_t out_len = 0,
                  uint32_t in_len = 0, uint32_t hdr_len = CMD_HDR, uint32_t resp_len = CMD_RESP,
                  int n = 2)
    {
        CmdAt c = slot(k);
        memset(test_ram(c.hdr), 0, 0x200);
        // The fill makes bytes the device did not write recognisable, which the tests use to check
        // the end of the sense data and of the response.
        memset(test_ram(c.resp), 0xCC, 0x200);
        memcpy(test_ram(c.hdr), lun.b, 8);
        ram_w64(c.hdr + 8, tag);
        // The CDB may be longer than the descriptor will cover. Bytes beyond hdr_len lie in guest
        // memory but outside the buffer, which lets a test prove that the adapter does not pick
        // them up.
        memcpy(test_ram(c.hdr + 19), cdb.data(), std::min<size_t>(cdb.size(), 0x200 - 19));
        std::vector<Buf> bufs = {{c.hdr, hdr_len, false}};
        if (out_len) {
            bufs.push_back({c.data, out_len, false});
        }
        // Virtio requires device-readable buffers before writable ones, so the response follows
        // any outgoing data and comes before incoming data.
        bufs.push_back({c.resp, resp_len, true});
        if (in_len) {
            bufs.push_back({c.data, in_len, true});
        }
        // Posted without a notification, so several commands can be batched and write data may
        // still be placed at c.data until the kick.
        post(n, bufs);
        return c;
    }

    // A task-management request in control slot k; its response address.
    uint64_t tmf(unsigned k, uint32_t subtype, Lun lun, uint64_t tag)
    {
        // Each control slot is 0x40 bytes: a 24-byte request (type, subtype, LUN, tag at 0, 4, 8
        // and 16) and the one-byte response at 0x20.
        uint64_t req = HDRS + 0x10000 + 0x40 * k;
        uint64_t resp = req + 0x20;
        ram_w32(req, VIRTIO_SCSI_T_TMF);
        ram_w32(req + 4, subtype);
        memcpy(test_ram(req + 8), lun.b, 8);
        ram_w64(req + 16, tag);
        test_ram(resp)[0] = TMF_NO_REPLY;
        post(0, {{req, 24, false}, {resp, 1, true}});
        return resp;
    }

    // An event buffer of len bytes in event slot k.
    uint64_t event_buffer(unsigned k, uint32_t len = 16)
    {
        uint64_t at = EVENTS + 0x20 * k;
        // Fills the whole 0x20-byte slot, not just the buffer's len bytes. The buffer is only
        // posted; the adapter learns of it through a notification of queue 1.
        memset(test_ram(at), 0xCC, 0x20);
        post(1, {{at, len, true}});
        return at;
    }

    BlockNode *disk_node = nullptr;
    BlockNode *cd_node = nullptr;
    BlockNode *null_node = nullptr;
    BlockNode *extra_node = nullptr;
    BlockBackend *disk = nullptr;
    BlockBackend *cd = nullptr;
    BlockBackend *slow = nullptr;
    BlockBackend *extra = nullptr;
    // Borrowed: the current adapter, owned by the object tree below m.transport. It dangles once
    // the transport is unparented, until the next successful make_scsi().
    VirtioScsi *s = nullptr;
    std::vector<GuestQueue> vqs;
    // Negotiated inside make_scsi(), so a test that wants fewer bits must change this before the
    // call.
    uint64_t features = (uint64_t(1) << VIRTIO_F_VERSION_1) | (uint64_t(1) << VIRTIO_F_ANY_LAYOUT) |
                        (uint64_t(1) << VIRTIO_SCSI_F_HOTPLUG) |
                        (uint64_t(1) << VIRTIO_SCSI_F_CHANGE);
};

// ---- Configuration and realize ----

TEST_F(VirtioScsiTest, ConfigurationSpaceAndItsWrites)
{
    ASSERT_TRUE(make_scsi({{"max_sectors", "1000"}, {"cmd_per_lun", "7"}})) << realize_error;
    struct Field {
        uint32_t offset;
        // The channel and target limits are 2-byte fields. Reading them with 4 bytes would mix in
        // the field that follows.
        unsigned width;
        uint32_t value;
    };
    // The largest LUN, 16383, is 0x3FFF, the 14 bits that the flat format of lun_of() can carry.
    const Field fields[] = {
        {CFG_NUM_QUEUES, 4, 1},  {CFG_SEG_MAX, 4, 126},   {CFG_MAX_SECTORS, 4, 1000},
        {CFG_CMD_PER_LUN, 4, 7}, {CFG_EVENT_INFO, 4, 16}, {CFG_SENSE_SIZE, 4, 96},
        {CFG_CDB_SIZE, 4, 32},   {CFG_MAX_CHANNEL, 2, 0}, {CFG_MAX_TARGET, 2, 255},
        {CFG_MAX_LUN, 4, 16383},
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(f.offset);
        uint32_t v = f.width == 4 ? virtio_config_readl(m.vdev, f.offset)
                                  : virtio_config_readw(m.vdev, f.offset);
        EXPECT_EQ(v, f.value);
    }
    // 65535 and 255 are the largest sizes accepted. One more of either, 65536 or 256 further down,
    // breaks the device and leaves the stored sizes as they were.
    cfg_write(CFG_SENSE_SIZE, 65535);
    cfg_write(CFG_CDB_SIZE, 255);
    EXPECT_EQ(s->parent_obj.sense_size, 65535u);
    EXPECT_EQ(s->parent_obj.cdb_size, 255u);
    EXPECT_FALSE(m.vdev->broken);
    cfg_write(CFG_CDB_SIZE, 256);
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_EQ(s->parent_obj.cdb_size, 255u) << "both sizes kept";

    // A reset both repairs the device and restores the default sizes, which makes room for the
    // second bad write. Without it the device would still be broken from the first one.
    virtio_reset(m.vdev);
    EXPECT_FALSE(m.vdev->broken);
    EXPECT_EQ(virtio_config_readl(m.vdev, CFG_SENSE_SIZE), 96u);
    EXPECT_EQ(virtio_config_readl(m.vdev, CFG_CDB_SIZE), 32u);
    cfg_write(CFG_SENSE_SIZE, 65536);
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_EQ(s->parent_obj.sense_size, 96u);
}

// A null message means that realize must succeed; otherwise the error must match the text exactly.
struct RealizeRow {
    const char *prop;
    const char *value;
    const char *message;
};

TEST_F(VirtioScsiTest, RealizeChecksQueueCountsAndSizes)
{
    // 1022 command queues with the control and event queues make 1024, and 1023 is refused. The
    // virtqueue_size rows test the limit of 1024 in the same way.
    const RealizeRow rows[] = {
        {"num_queues", "1022", nullptr},
        {"num_queues", "1023",
         "Invalid number of queues (= 1023), must be a positive integer less than 1022."},
        {"num_queues", "0",
         "Invalid number of queues (= 0), must be a positive integer less than 1022."},
        {"virtqueue_size", "1024", nullptr},
        {"virtqueue_size", "2048", "Invalid virtqueue_size (= 2048), must be at most 1024."},
    };
    for (const RealizeRow &row : rows) {
        SCOPED_TRACE(std::string(row.prop) + "=" + row.value);
        // The error text stays in the fixture between rows, so an earlier message could otherwise
        // be taken for this row's.
        realize_error.clear();
        bool ok = make_scsi({{row.prop, row.value}});
        if (row.message) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(realize_error, row.message);
        } else {
            EXPECT_TRUE(ok) << realize_error;
            EXPECT_EQ(virtio_count_queues(m.vdev), int(s->parent_obj.conf.num_queues) + 2);
        }
        // Each row needs a fresh device. The pointer is cleared because the unparented transport
        // must not be used again.
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

// ---- Commands ----

TEST_F(VirtioScsiTest, GoodCommandsReportTheResidualAndNoSense)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    clear_unit_attention();
    // The allocation length in the CDB is 96 while the buffer holds 200, so 200 - 96 = 104 bytes
    // are reported as residual.
    CmdAt inq = command(0, lun_of(1, 0), 7, {OP_INQUIRY, 0, 0, 0, 96, 0}, 0, 200);
    // Two blocks from LBA 3: the first 512 bytes read as 3 and the next 512 as 4, so the first and
    // last byte of the buffer show both the address and the length.
    CmdAt rd = command(1, lun_of(1, 0), 8, cdb10(OP_READ_10, 3, 2), 0, 1024);
    ASSERT_TRUE(kick(2, 3));
    EXPECT_EQ(inq.response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(inq.status(), 0u);
    EXPECT_EQ(inq.sense_len(), 0u);
    EXPECT_EQ(inq.resid(), 200u - 96u) << "the buffer holds 200 bytes, the device sent 96";
    EXPECT_EQ(test_ram(inq.data)[0], 0x00) << "a direct-access device";
    EXPECT_EQ(rd.response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(rd.resid(), 0u);
    EXPECT_EQ(test_ram(rd.data)[0], 3);
    EXPECT_EQ(test_ram(rd.data)[1023], 4);
    // Entry 0 was the unit attention. The used length counts the whole data buffer and not the
    // bytes sent: 200 + 108 = 308 here, although the device supplied 96.
    EXPECT_EQ(used_len(2, 1), 200u + CMD_RESP);
    EXPECT_EQ(used_len(2, 2), 1024u + CMD_RESP);
}

// sense_size is what the driver configures; sense_len is what the response must report after
// cutting.
struct SenseRow {
    const char *what;
    uint32_t sense_size;
    uint32_t sense_len;
};

TEST_F(VirtioScsiTest, CheckConditionCarriesTheSenseCutToTheResponseArea)
{
    // The device has 18 bytes of sense, and the smaller of 18 and the configured size is
    // delivered: 18, 8 and 0.
    const SenseRow rows[] = {
        {"default area", 96, 18},
        {"8-byte area", 8, 8},
        {"no sense area", 0, 0},
    };
    for (const SenseRow &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(make_scsi()) << realize_error;
        ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
        cfg_write(CFG_SENSE_SIZE, row.sense_size);
        uint32_t resp_len = 12 + row.sense_size;
        clear_unit_attention(resp_len);
        // DISK_BYTES / 512 is 2048, one past the last block, so the read fails with CHECK
        // CONDITION. The virtio response is still OK, because the transport did its part.
        CmdAt past = command(1, lun_of(1, 0), 2, cdb10(OP_READ_10, DISK_BYTES / 512, 1), 0, 512,
                             CMD_HDR, resp_len);
        ASSERT_TRUE(kick(2, 2));
        EXPECT_EQ(past.response(), VIRTIO_SCSI_S_OK);
        EXPECT_EQ(past.status(), 2u) << "CHECK CONDITION";
        EXPECT_EQ(past.resid(), 0u);
        EXPECT_EQ(past.sense_len(), row.sense_len);
        // The sense key is in byte 2 and the additional code in byte 12, so the codes are checked
        // only where enough of the sense data arrived.
        if (row.sense_len >= 14) {
            EXPECT_EQ(test_ram(past.resp + 12)[2] & 0x0F, 0x05) << "ILLEGAL REQUEST";
            EXPECT_EQ(test_ram(past.resp + 12)[12], 0x21) << "LBA out of range";
        }
        EXPECT_EQ(test_ram(past.resp + 12 + row.sense_len)[0], 0xCC) << "nothing past the area";
        EXPECT_EQ(used_len(2, 1), 512u + resp_len);
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
        // The next adapter uses the same ring addresses. Old avail and used indexes left in memory
        // would look like posted and finished buffers to it.
        memset(test_ram(0), 0, 2 * TEST_RAM_SIZE);
    }
}

// reads is the number of entries the recording node must log; 0 shows that the command was
// answered before reaching the disk.
struct LunRow {
    const char *what;
    Lun lun;
    uint8_t response;
    uint8_t status;
    int reads;
};

TEST_F(VirtioScsiTest, MalformedOrEmptyLunFieldsAnswerBadTarget)
{
    Lun first_zero = lun_of(1, 0);
    first_zero.b[0] = 0;
    Lun form_80 = lun_of(1, 0);
    form_80.b[2] = 0x80;
    // Flat format with LUN 0 names the same unit as a zero byte 2, so this row must read the disk.
    Lun flat_0 = lun_of(1, 0);
    flat_0.b[2] = 0x40;
    const LunRow rows[] = {
        {"byte 0 is 0", first_zero, VIRTIO_SCSI_S_BAD_TARGET, 0, 0},
        {"byte 2 is 0x80", form_80, VIRTIO_SCSI_S_BAD_TARGET, 0, 0},
        {"no target 5", lun_of(5, 0), VIRTIO_SCSI_S_BAD_TARGET, 0, 0},
        // Answered by the SCSI layer: LOGICAL UNIT NOT SUPPORTED.
        {"LUN 3 the target lacks", lun_of(1, 3), VIRTIO_SCSI_S_OK, 2, 0},
        {"flat LUN 0", flat_0, VIRTIO_SCSI_S_OK, 0, 1},
    };
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    clear_unit_attention();
    RecordingState *rec = recording_state(disk_node);
    // Starts at 1, after the unit attention, and serves as slot, tag and expected used count. Rows
    // therefore have separate buffers, and LUN 0 is not left with a pending attention that would
    // fail the last row.
    uint16_t done = uint16_t(used_idx(2));
    for (const LunRow &row : rows) {
        SCOPED_TRACE(row.what);
        rec->log.clear();
        CmdAt c = command(done, row.lun, done, cdb10(OP_READ_10, 1, 1), 0, 512);
        ASSERT_TRUE(kick(2, ++done));
        EXPECT_EQ(c.response(), row.response);
        EXPECT_EQ(c.status(), row.status);
        EXPECT_EQ(int(rec->log.size()), row.reads) << "what reached the disk";
        if (row.status == 2) {
            EXPECT_EQ(test_ram(c.resp + 12)[12], 0x25);
        }
    }
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtioScsiTest, WithoutAnyLayoutPaddedHeadersStillWork)
{
    // Cleared before make_scsi(), where the features are negotiated.
    features &= ~(uint64_t(1) << VIRTIO_F_ANY_LAYOUT);
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_FALSE(virtio_guest_feature_test(m.vdev, VIRTIO_F_ANY_LAYOUT));
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    clear_unit_attention();
    // Header and response buffers padded to 128 and 160 bytes.
    CmdAt rd = command(0, lun_of(1, 0), 1, cdb10(OP_READ_10, 5, 1), 0, 512, 128, 160);
    // This is the data area of slot 1. It is filled before command() posts the write and must be
    // in place by the kick.
    memset(test_ram(DATA + 0x10000), 0x77, 512);
    CmdAt wr = command(1, lun_of(1, 0), 2, cdb10(OP_WRITE_10, 9, 1), 512, 0, 128, 160);
    ASSERT_TRUE(kick(2, 3));
    EXPECT_EQ(rd.response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(rd.status(), 0u);
    EXPECT_EQ(test_ram(rd.data)[0], 5);
    EXPECT_EQ(test_ram(rd.data)[511], 5);
    EXPECT_EQ(used_len(2, 1), 512u + CMD_RESP) << "the response is exactly 12 + sense_size";
    // The first byte after the 108-byte response still holds the fill, so the padding of the
    // 160-byte buffer was not written.
    EXPECT_EQ(test_ram(rd.resp + CMD_RESP)[0], 0xCC);
    EXPECT_EQ(wr.status(), 0u);
    EXPECT_EQ(recording_state(disk_node)->data[9 * 512], 0x77);
    // The write's 512 data bytes are part of the used length too, although the guest supplied
    // them: 512 + 108 = 620.
    EXPECT_EQ(used_len(2, 2), 512u + CMD_RESP);
}

struct MismatchRow {
    const char *what;
    std::vector<uint8_t> cdb;
    uint32_t out_len;
    uint32_t in_len;
    uint8_t response;
};

TEST_F(VirtioScsiTest, DirectionAndSizeMismatchesAreAnswered)
{
    // The direction and length implied by the CDB are compared with the buffers: two blocks need
    // 1024 bytes and the second row offers 512. Data in both directions is a case of its own and
    // answers FAILURE, where the others answer OVERRUN.
    const MismatchRow rows[] = {
        {"READ with device-readable data", cdb10(OP_READ_10, 0, 1), 512, 0, VIRTIO_SCSI_S_OVERRUN},
        {"READ of two blocks into one", cdb10(OP_READ_10, 0, 2), 0, 512, VIRTIO_SCSI_S_OVERRUN},
        {"WRITE with device-writable data", cdb10(OP_WRITE_10, 0, 1), 0, 512,
         VIRTIO_SCSI_S_OVERRUN},
        {"data both ways", cdb10(OP_READ_10, 0, 1), 512, 512, VIRTIO_SCSI_S_FAILURE},
    };
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    recording_state(disk_node)->log.clear();
    uint16_t done = 0;
    for (const MismatchRow &row : rows) {
        SCOPED_TRACE(row.what);
        CmdAt c = command(done, lun_of(1, 0), done, row.cdb, row.out_len, row.in_len);
        ASSERT_TRUE(kick(2, ++done));
        EXPECT_EQ(c.response(), row.response);
    }
    EXPECT_FALSE(m.vdev->broken);
    EXPECT_TRUE(recording_state(disk_node)->log.empty()) << "nothing reached the disk";
}

struct HoleRow {
    const char *what;
    std::vector<uint8_t> cdb;
    bool data_writable;
};

// The data of a command in a hole of the address space is nobody's: the
// command fails instead of reading or writing the disk for nothing.
TEST_F(VirtioScsiTest, DataOutsideMemoryFailsTheCommand)
{
    // command() would place the data in a slot's own memory, so these rows build their chains by
    // hand around a buffer that lies outside guest RAM.
    const HoleRow rows[] = {
        {"READ into a hole", cdb10(OP_READ_10, 2, 1), true},
        {"WRITE from a hole", cdb10(OP_WRITE_10, 2, 1), false},
    };
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    clear_unit_attention();
    recording_state(disk_node)->log.clear();
    uint16_t done = used_idx(2);
    unsigned k = 0;
    for (const HoleRow &row : rows) {
        SCOPED_TRACE(row.what);
        CmdAt c = slot(k++);
        memset(test_ram(c.hdr), 0, 0x200);
        memset(test_ram(c.resp), 0xCC, 0x200);
        memcpy(test_ram(c.hdr), lun_of(1, 0).b, 8);
        memcpy(test_ram(c.hdr + 19), row.cdb.data(), row.cdb.size());
        const Buf hole{0x10000000, 512, row.data_writable};
        // The hole takes the place that its direction demands: after the response when the device
        // writes it, before it when the device reads it.
        if (row.data_writable) {
            post(2, {{c.hdr, CMD_HDR, false}, {c.resp, CMD_RESP, true}, hole});
        } else {
            post(2, {{c.hdr, CMD_HDR, false}, hole, {c.resp, CMD_RESP, true}});
        }
        ASSERT_TRUE(kick(2, ++done));
        EXPECT_EQ(c.response(), VIRTIO_SCSI_S_FAILURE);
    }
    EXPECT_FALSE(m.vdev->broken);
    EXPECT_TRUE(recording_state(disk_node)->log.empty()) << "nothing reached the disk";
}

// queue is the virtqueue the chain goes to, and bufs are posted exactly as listed.
struct BrokenRow {
    const char *what;
    int queue;
    std::vector<Buf> bufs;
};

TEST_F(VirtioScsiTest, HeadersTooShortBreakTheDeviceAndReturnNothing)
{
    // Each row is one byte short of the minimum: 51 for a command header, 108 for its response, 4
    // for a control type, 24 for a TMF and 16 for an event.
    const BrokenRow rows[] = {
        {"command header of 50 bytes", 2, {{HDRS, 50, false}, {RESPS, CMD_RESP, true}}},
        {"command response of 107 bytes", 2, {{HDRS, CMD_HDR, false}, {RESPS, 107, true}}},
        {"control buffer of 3 bytes", 0, {{HDRS, 3, false}, {RESPS, 1, true}}},
        {"TMF of 23 bytes", 0, {{HDRS, 23, false}, {RESPS, 1, true}}},
        {"15-byte event buffer", 1, {{EVENTS, 15, true}}},
    };
    for (const BrokenRow &row : rows) {
        SCOPED_TRACE(row.what);
        memset(test_ram(0), 0, 2 * TEST_RAM_SIZE);
        ASSERT_TRUE(make_scsi()) << realize_error;
        ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
        ram_w32(HDRS, VIRTIO_SCSI_T_TMF);
        // For command rows the LUN overwrites the type word just written at HDRS. For the other
        // rows the copy has length 0 and the type stays, so the 23-byte control request is
        // recognised as a TMF.
        memcpy(test_ram(HDRS), lun_of(1, 0).b, row.queue == 2 ? 8 : 0);
        post(row.queue, row.bufs);
        testing::internal::CaptureStderr();
        if (row.queue == 1) {
            // An event needs a buffer: a missed one is sent when it comes.
            s->events_dropped = true;
        }
        virtio_queue_notify(m.vdev, row.queue);
        // There is no used count to wait for, as nothing may be returned. A fixed number of polls
        // gives a late completion the chance to show up.
        for (int i = 0; i < 1000; i++) {
            aio_poll(zyva_get_aio_context(), false);
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(m.vdev->broken);
        EXPECT_NE(err.find("wrong size for virtio-scsi headers"), std::string::npos) << err;
        EXPECT_EQ(used_idx(row.queue), 0) << "the element is not returned";
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
    }
}

// Broken by the guest elsewhere (here its configuration), the device
// leaves the commands on the ring; draining the queue, as its I/O thread
// does, ends instead of waiting for the ring to empty.
TEST_F(VirtioScsiTest, DrainingTheCommandQueueOfABrokenDeviceEnds)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    // Posted but not notified, so the command is still on the ring when the configuration write
    // breaks the device.
    CmdAt c = command(0, lun_of(1, 0), 1, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    testing::internal::CaptureStderr();
    cfg_write(CFG_CDB_SIZE, 256);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m.vdev->broken);
    // False means that no progress was made. A result of true for a non-empty ring would keep a
    // caller that repeats until false going round for ever.
    EXPECT_FALSE(virtio_scsi_drain_cmd_queue(s, virtio_queue_at(m.vdev, 2)));
    EXPECT_EQ(used_idx(2), 0);
    EXPECT_EQ(c.response(), 0xCCu) << "nothing answered";
}

TEST_F(VirtioScsiTest, ControlTypesOtherThanTmfAndNotification)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    uint64_t an = HDRS;
    // An asynchronous notification query is 16 bytes (type, 8-byte LUN, requested events) and its
    // answer 5: a 32-bit event mask and a response byte. No device is attached, and the answer is
    // still OK.
    ram_w32(an, VIRTIO_SCSI_T_AN_QUERY);
    memcpy(test_ram(an + 4), lun_of(1, 0).b, 8);
    ram_w32(an + 12, 0xFFFF);
    memset(test_ram(RESPS), 0xCC, 8);
    post(0, {{an, 16, false}, {RESPS, 5, true}});
    // 7 is a type the adapter does not know. The buffer must still be returned, or the guest would
    // lose it, but with a used length of 0.
    ram_w32(HDRS + 0x100, 7);
    post(0, {{HDRS + 0x100, 16, false}, {RESPS + 0x100, 5, true}});
    ASSERT_TRUE(kick(0, 2));
    EXPECT_EQ(ram_r32(RESPS), 0u) << "event_actual";
    EXPECT_EQ(test_ram(RESPS)[4], VIRTIO_SCSI_S_OK);
    EXPECT_EQ(used_len(0, 0), 5u);
    EXPECT_EQ(used_len(0, 1), 0u) << "an unknown type comes back with nothing written";
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtioScsiTest, ShortCdbSizeLeavesZerosAfterTheGuestBytes)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    // From here on a command header is 19 + 6 = 25 bytes, which is why the two commands below pass
    // that length.
    cfg_write(CFG_CDB_SIZE, 6);
    clear_unit_attention(CMD_RESP, 19 + 6);
    recording_state(disk_node)->log.clear();
    // A READ(16) opcode with the rest of its 16 bytes beyond the guest's 6:
    // a transfer of zero blocks from LBA 0x01020304 << 16.
    std::vector<uint8_t> cdb(0x200 - 19, 0xFF);
    // Only bytes 0 to 5 are inside the buffer; the 0xFF bytes after them are not. If the adapter
    // read those, bytes 10 to 13 would ask for 0xFFFFFFFF blocks. With zeros in their place the
    // length is 0, so the command succeeds without a disk access.
    cdb[0] = OP_READ_16;
    cdb[1] = 0;
    for (int i = 2; i < 6; i++) {
        cdb[size_t(i)] = 0;
    }
    CmdAt c = command(1, lun_of(1, 0), 2, cdb, 0, 0, 19 + 6);
    ASSERT_TRUE(kick(2, 2));
    EXPECT_EQ(c.response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(c.status(), 0u) << "a zero-length READ(16) of LBA 0";
    EXPECT_EQ(used_len(2, 1), CMD_RESP);
    EXPECT_TRUE(recording_state(disk_node)->log.empty());
}

TEST_F(VirtioScsiTest, ACdbSizeChangeAfterThePopLeavesTheRequestOnItsFirstSize)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    command(0, lun_of(1, 0), 1, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    ASSERT_TRUE(kick(2, 1));
    // A WRITE(10) of one block in one readable buffer: 51 header bytes and
    // 512 data bytes.  Remapped with a 255-byte CDB the data would shrink.
    CmdAt c = slot(1);
    memcpy(test_ram(c.hdr), lun_of(1, 0).b, 8);
    ram_w64(c.hdr + 8, 2);
    std::vector<uint8_t> cdb = cdb10(OP_WRITE_10, 12, 1);
    memcpy(test_ram(c.hdr + 19), cdb.data(), cdb.size());
    // The data starts right behind the 51 header bytes in the same buffer of 563 bytes. With a
    // 255-byte CDB the header would be 274 bytes and leave 289 bytes of data, too few for the
    // block.
    memset(test_ram(c.hdr + CMD_HDR), 0x5A, 512);
    memset(test_ram(c.resp), 0xCC, 0x200);
    post(2, {{c.hdr, CMD_HDR + 512, false}, {c.resp, CMD_RESP, true}});
    // Changes both sizes once the request has left the ring. The request was mapped with 32 and
    // 96, and the checks below show that it is carried out and answered with those.
    virtio_scsi_popped_hook = [](VirtioScsi *vs) {
        write_config(&vs->parent_obj.parent_obj, CFG_CDB_SIZE, 255);
        write_config(&vs->parent_obj.parent_obj, CFG_SENSE_SIZE, 0);
    };
    ASSERT_TRUE(kick(2, 2));
    virtio_scsi_popped_hook = nullptr;
    EXPECT_EQ(c.response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(c.status(), 0u);
    // The first and last byte of block 12. Together they show that the data were taken at the
    // right offset and in full length.
    EXPECT_EQ(recording_state(disk_node)->data[12 * 512], 0x5A);
    EXPECT_EQ(recording_state(disk_node)->data[13 * 512 - 1], 0x5A);
    EXPECT_EQ(used_len(2, 1), 512u + CMD_RESP) << "data and response of the first sizes";
}

// ---- Task management ----

class VirtioScsiTmfTest : public VirtioScsiTest {
public:
    // Puts the device on the slow backend, so commands stay in flight while a test sends a TMF.
    // The attention command leaves queue 2 at one used buffer, so the tests expect 4 after three
    // reads.
    void SetUp() override
    {
        VirtioScsiTest::SetUp();
        ASSERT_TRUE(make_scsi()) << realize_error;
        d = add_device("scsi-hd", slow, 1);
        ASSERT_NE(d, nullptr);
        // The unit attention of the new device.
        command(0, lun_of(1, 0), 100, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        ASSERT_TRUE(kick(2, 1));
    }

    // Three reads in flight on the slow disk, tags 1-3.
    void three_reads()
    {
        // Measured and not assumed, because a test may call this several times on the same queue.
        uint16_t before = used_idx(2);
        for (unsigned k = 1; k <= 3; k++) {
            // Slot, tag and block share the number k, so reads[k - 1] is the command with tag k.
            // Slot 0 stays free for TEST UNIT READY.
            reads[k - 1] = command(k, lun_of(1, 0), k, cdb10(OP_READ_10, k, 1), 0, 512);
        }
        virtio_queue_notify(m.vdev, 2);
        ASSERT_EQ(used_idx(2), before) << "the reads wait for the disk";
    }

    SCSIDevice *d = nullptr;
    CmdAt reads[3];
};

TEST_F(VirtioScsiTmfTest, AbortTaskOfAnUnknownTagAnswersOkAtOnce)
{
    three_reads();
    uint64_t r = tmf(0, VIRTIO_SCSI_T_TMF_ABORT_TASK, lun_of(1, 0), 99);
    // There is no polling after the notification: with nothing to cancel, the answer must already
    // be there when the call returns.
    virtio_queue_notify(m.vdev, 0);
    EXPECT_EQ(used_idx(0), 1);
    EXPECT_EQ(test_ram(r)[0], VIRTIO_SCSI_S_OK);
    ASSERT_TRUE(wait_used(2, 4));
    for (const CmdAt &c : reads) {
        EXPECT_EQ(c.response(), VIRTIO_SCSI_S_OK);
    }
}

TEST_F(VirtioScsiTmfTest, QueryTaskFindsAKnownTagWithoutCancelling)
{
    three_reads();
    uint64_t r = tmf(0, VIRTIO_SCSI_T_TMF_QUERY_TASK, lun_of(1, 0), 2);
    virtio_queue_notify(m.vdev, 0);
    // FUNCTION_SUCCEEDED says that the task exists. It is a different code from the plain OK that
    // means the function ran and found nothing.
    EXPECT_EQ(test_ram(r)[0], VIRTIO_SCSI_S_FUNCTION_SUCCEEDED);
    ASSERT_TRUE(wait_used(2, 4));
    EXPECT_EQ(reads[1].response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(reads[1].status(), 0u);
}

TEST_F(VirtioScsiTmfTest, AbortTaskCancelsTheTaggedCommand)
{
    three_reads();
    uint64_t r = tmf(0, VIRTIO_SCSI_T_TMF_ABORT_TASK, lun_of(1, 0), 2);
    virtio_queue_notify(m.vdev, 0);
    // The answer to an abort may have to wait for the cancellation, so this polls instead of
    // looking at once.
    ASSERT_TRUE(wait_used(0, 1));
    EXPECT_EQ(test_ram(r)[0], VIRTIO_SCSI_S_OK);
    // A cancelled command still goes back to the guest, marked ABORTED. All three reads are
    // therefore counted: 1 + 3 = 4.
    ASSERT_TRUE(wait_used(2, 4));
    EXPECT_EQ(reads[1].response(), VIRTIO_SCSI_S_ABORTED);
    EXPECT_EQ(reads[0].response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(reads[2].response(), VIRTIO_SCSI_S_OK);
}

// cancelled is the response expected in each of the three reads; the TMF itself answers OK in
// every row.
struct SetRow {
    const char *what;
    uint32_t subtype;
    uint8_t cancelled;
};

TEST_F(VirtioScsiTmfTest, TaskSetAndUnitResetCancelEveryCommand)
{
    const SetRow rows[] = {
        {"ABORT_TASK_SET", VIRTIO_SCSI_T_TMF_ABORT_TASK_SET, VIRTIO_SCSI_S_ABORTED},
        {"LOGICAL_UNIT_RESET", VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET, VIRTIO_SCSI_S_RESET},
        {"I_T_NEXUS_RESET", VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET, VIRTIO_SCSI_S_RESET},
    };
    // Running totals across rows, starting from the one command of SetUp(). Each row adds three
    // reads and one TEST UNIT READY, so cmds goes 1, 4, 5, 8, 9, 12, 13. tmfs doubles as the
    // control slot.
    uint16_t cmds = 1;
    uint16_t tmfs = 0;
    for (const SetRow &row : rows) {
        SCOPED_TRACE(row.what);
        three_reads();
        uint64_t r = tmf(tmfs, row.subtype, lun_of(1, 0), 0);
        virtio_queue_notify(m.vdev, 0);
        if (row.subtype == VIRTIO_SCSI_T_TMF_ABORT_TASK_SET) {
            EXPECT_EQ(used_idx(0), tmfs) << "waits for the three cancellations";
        }
        ASSERT_TRUE(wait_used(0, ++tmfs));
        EXPECT_EQ(test_ram(r)[0], VIRTIO_SCSI_S_OK);
        cmds += 3;
        ASSERT_TRUE(wait_used(2, cmds));
        for (const CmdAt &c : reads) {
            EXPECT_EQ(c.response(), row.cancelled);
        }
        // The device's own list must be empty as well: a request answered to the guest but still
        // queued would show here.
        EXPECT_EQ(d->requests.first, nullptr);
        // A reset leaves a unit attention for the next command.
        command(0, lun_of(1, 0), 100, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
        ASSERT_TRUE(kick(2, ++cmds));
    }
}

// Reads slow enough that none can finish before the reset reaches them,
// however loaded the host: the reset waits for them as it cancels them.
class VirtioScsiNexusTest : public VirtioScsiTmfTest {
protected:
    int64_t slow_latency_ns() const override { return 500'000'000; }
};

TEST_F(VirtioScsiNexusTest, NexusResetResetsEveryLunOfTheTarget)
{
    // A second unit of the same target, on the fast disk and without commands, so that only its
    // unit attention can show that the reset reached it.
    SCSIDevice *lun1 = add_device("scsi-hd", disk, 1, 1);
    ASSERT_NE(lun1, nullptr);
    three_reads();
    // Addressed to LUN 7, which does not exist. The function acts on the whole target, so the LUN
    // must not matter.
    uint64_t r = tmf(0, VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET, lun_of(1, 7), 0);
    virtio_queue_notify(m.vdev, 0);
    ASSERT_TRUE(wait_used(0, 1));
    EXPECT_EQ(test_ram(r)[0], VIRTIO_SCSI_S_OK) << "no device check on the LUN";
    ASSERT_TRUE(wait_used(2, 4));
    EXPECT_EQ(reads[0].response(), VIRTIO_SCSI_S_RESET);
    EXPECT_EQ(d->unit_attention.key, UNIT_ATTENTION);
    EXPECT_EQ(lun1->unit_attention.key, UNIT_ATTENTION);
}

struct TmfRow {
    const char *what;
    uint32_t subtype;
    Lun lun;
    uint8_t response;
};

TEST_F(VirtioScsiTmfTest, RejectedAndMisaddressedFunctions)
{
    // Target 1 exists without LUN 2, so that address is INCORRECT_LUN, while target 4 is missing
    // altogether and gives BAD_TARGET. The last row shows that the same query is accepted for an
    // existing unit and answers OK when nothing is queued.
    const TmfRow rows[] = {
        {"CLEAR_ACA", VIRTIO_SCSI_T_TMF_CLEAR_ACA, lun_of(1, 0), VIRTIO_SCSI_S_FUNCTION_REJECTED},
        {"subtype 9", 9, lun_of(1, 0), VIRTIO_SCSI_S_FUNCTION_REJECTED},
        {"ABORT_TASK to LUN 2", VIRTIO_SCSI_T_TMF_ABORT_TASK, lun_of(1, 2),
         VIRTIO_SCSI_S_INCORRECT_LUN},
        {"LOGICAL_UNIT_RESET to LUN 2", VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET, lun_of(1, 2),
         VIRTIO_SCSI_S_INCORRECT_LUN},
        {"QUERY_TASK_SET to target 4", VIRTIO_SCSI_T_TMF_QUERY_TASK_SET, lun_of(4, 0),
         VIRTIO_SCSI_S_BAD_TARGET},
        {"QUERY_TASK_SET of an idle unit", VIRTIO_SCSI_T_TMF_QUERY_TASK_SET, lun_of(1, 0),
         VIRTIO_SCSI_S_OK},
    };
    uint16_t done = 0;
    for (const TmfRow &row : rows) {
        SCOPED_TRACE(row.what);
        uint64_t r = tmf(done, row.subtype, row.lun, 1);
        virtio_queue_notify(m.vdev, 0);
        // Checked without polling: none of these functions has a command to wait for, so each must
        // be answered inside the notification.
        EXPECT_EQ(used_idx(0), ++done);
        EXPECT_EQ(test_ram(r)[0], row.response);
        EXPECT_EQ(used_len(0, done - 1u), 1u);
    }
}

// ---- Events and hot plug ----

TEST_F(VirtioScsiTest, HotPlugEventsAndTheMissedEventNotice)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    // No buffer: the event is dropped and remembered.
    SCSIDevice *hd = add_device("scsi-hd", disk, 2);
    ASSERT_NE(hd, nullptr);
    EXPECT_TRUE(s->events_dropped);
    uint64_t e0 = event_buffer(0);
    // The arrival of the first buffer is what delivers the notice of the lost event, and sending
    // it clears the flag.
    ASSERT_TRUE(kick(1, 1));
    EXPECT_FALSE(s->events_dropped);
    EXPECT_EQ(ram_r32(e0), VIRTIO_SCSI_T_EVENTS_MISSED) << "NO_EVENT with the flag";
    EXPECT_EQ(test_ram(e0 + 4)[0], 0) << "no device";

    uint64_t e1 = event_buffer(1);
    uint64_t e2 = event_buffer(2);
    // With nothing missed, this notification consumes neither buffer; they wait for the plug and
    // the unplug that follow.
    virtio_queue_notify(m.vdev, 1);
    SCSIDevice *far = add_device("scsi-cd", cd, 9, 300);
    ASSERT_NE(far, nullptr);
    ASSERT_EQ(used_idx(1), 2);
    EXPECT_EQ(ram_r32(e1), VIRTIO_SCSI_T_TRANSPORT_RESET);
    // LUN 300 is 0x12C, so byte 2 is 0x40 | 1 = 0x41 and byte 3 is 0x2C: the encoding of lun_of(),
    // written out so that the adapter is checked independently of the helper.
    const uint8_t lun300[8] = {1, 9, 0x41, 0x2C, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(test_ram(e1 + 4), lun300, 8), 0);
    EXPECT_EQ(ram_r32(e1 + 12), VIRTIO_SCSI_EVT_RESET_RESCAN);
    EXPECT_EQ(used_len(1, 1), 16u);

    Error *err = nullptr;
    hotplug_handler_unplug(HOTPLUG_HANDLER(s), DEVICE(hd), &err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(used_idx(1), 3);
    EXPECT_EQ(ram_r32(e2), VIRTIO_SCSI_T_TRANSPORT_RESET);
    EXPECT_EQ(ram_r32(e2 + 12), VIRTIO_SCSI_EVT_RESET_REMOVED);
    // The unplugged disk had target 2 and LUN 0. A LUN below 256 is sent with byte 2 at zero,
    // without the flat-format bit.
    EXPECT_EQ(test_ram(e2 + 4)[1], 2);
    EXPECT_EQ(test_ram(e2 + 4)[2], 0);
}

TEST_F(VirtioScsiTest, UnplugThroughTheHandlerSendsRemoved)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    uint64_t e0 = event_buffer(0);
    uint64_t e1 = event_buffer(1);
    virtio_queue_notify(m.vdev, 1);
    SCSIDevice *hd = add_device("scsi-hd", disk, 3);
    ASSERT_NE(hd, nullptr);
    ASSERT_EQ(used_idx(1), 1);
    EXPECT_EQ(ram_r32(e0 + 12), VIRTIO_SCSI_EVT_RESET_RESCAN);
    Error *err = nullptr;
    hotplug_handler_unplug(HOTPLUG_HANDLER(s), DEVICE(hd), &err);
    EXPECT_EQ(err, nullptr);
    ASSERT_EQ(used_idx(1), 2);
    EXPECT_EQ(ram_r32(e1 + 12), VIRTIO_SCSI_EVT_RESET_REMOVED);
    EXPECT_EQ(test_ram(e1 + 4)[1], 3);
    // The handler must also take the device off the bus and not only tell the guest.
    EXPECT_EQ(scsi_device_find(&s->bus, 0, 3, 0), nullptr);
}

TEST_F(VirtioScsiTest, ParameterChangesGoOutForDisksNotCds)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    SCSIDevice *hd = add_device("scsi-hd", disk, 1);
    SCSIDevice *cdd = add_device("scsi-cd", cd, 2);
    ASSERT_NE(hd, nullptr);
    ASSERT_NE(cdd, nullptr);
    // Both plugs happened without event buffers and set this flag. Left set, it would use up the
    // first buffer for a missed-event notice instead of the change tested here.
    s->events_dropped = false;
    uint64_t e0 = event_buffer(0);
    event_buffer(1);
    virtio_queue_notify(m.vdev, 1);
    scsi_device_report_change(cdd, sense_code_CAPACITY_CHANGED);
    EXPECT_EQ(used_idx(1), 0);
    scsi_device_report_change(hd, sense_code_CAPACITY_CHANGED);
    ASSERT_EQ(used_idx(1), 1);
    EXPECT_EQ(ram_r32(e0), VIRTIO_SCSI_T_PARAM_CHANGE);
    // The reason packs two sense bytes: 0x2A in the low byte and 0x09 in the next, 0x092A
    // together.
    EXPECT_EQ(ram_r32(e0 + 12), 0x2Au | 0x09u << 8) << "ASC | ASCQ << 8";
    EXPECT_EQ(test_ram(e0 + 4)[1], 1);
}

TEST_F(VirtioScsiTest, NothingIsSentBeforeDriverOk)
{
    ASSERT_TRUE(make_scsi({}, TYPE_VIRTIO_TEST_BUS, nullptr, false)) << realize_error;
    event_buffer(0);
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    EXPECT_EQ(used_idx(1), 0);
    // The plug is not remembered either, so a driver that becomes ready later gets no missed-event
    // notice for it.
    EXPECT_FALSE(s->events_dropped);
}

// ---- Saved requests ----

class VirtioScsiSaveTest : public VirtioScsiTest {
public:
    // Undoes what the failing read did to shared state: a stop request that may still be pending,
    // the machine's run state and the injected error. The injection goes before the base
    // TearDown(), which releases disk_node.
    void TearDown() override
    {
        RunState st;
        zyva_vmstop_requested(&st);
        test_machine_set_running();
        recording_state(disk_node)->inject[REC_READ] = 0;
        VirtioScsiTest::TearDown();
    }
};

TEST_F(VirtioScsiSaveTest, AKeptReadIsSavedLoadedIntoASecondAdapterAndCompletes)
{
    ASSERT_TRUE(make_scsi()) << realize_error;
    // Built by hand because rerror must be set before realize, which add_device() leaves no room
    // for.
    Device *d = zdev_create(&s->bus.parent_obj, "scsi-hd");
    zdev_prop_set_drive(d, "drive", disk, &error_abort);
    zdev_prop_set_uint32(d, "scsi-id", 1);
    object_property_parse(OBJECT(d), "stop", "rerror", &error_abort);
    zdev_realize_or_exit(d);
    device_reset(d);
    SCSIDevice *hd = SCSI_DEVICE(d);
    command(0, lun_of(1, 0), 1, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    ASSERT_TRUE(kick(2, 1));
    // A read that fails under rerror=stop stays queued for a retry.
    recording_state(disk_node)->inject[REC_READ] = -EIO;
    CmdAt rd = command(1, lun_of(1, 0), 0x1122334455667788ull, cdb10(OP_READ_10, 6, 1), 0, 512);
    virtio_queue_notify(m.vdev, 2);
    // Waits until the failed read is marked for retry. The bound keeps the test from hanging if
    // the error is reported to the guest instead; the assertions below then fail.
    for (int i = 0; i < 100000 && !(hd->requests.first && hd->requests.first->retry); i++) {
        aio_poll(zyva_get_aio_context(), false);
    }
    // Cleared once the failure has happened, so that the retry after loading can succeed.
    recording_state(disk_node)->inject[REC_READ] = 0;
    ASSERT_NE(hd->requests.first, nullptr);
    ASSERT_TRUE(hd->requests.first->retry);
    // The retry must not run before the state is taken, so the machine is stopped while the
    // request is still queued.
    test_machine_change(false, RUN_STATE_IO_ERROR);
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(d)->vmsd;
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_to_bytes(vmsd, hd, &bytes), 0);
    // Guest memory as it was saved.
    std::vector<uint8_t> ram(test_ram(0), test_ram(0) + 2 * TEST_RAM_SIZE);

    // The stored queue number follows the CDB, tag and LUN.
    std::vector<uint8_t> cdb = cdb10(OP_READ_10, 6, 1);
    auto at = std::search(bytes.begin(), bytes.end(), cdb.begin(), cdb.end());
    ASSERT_NE(at, bytes.end());
    // The search finds the CDB by its content. It is stored in 16 bytes and followed by 8 bytes of
    // tag and LUN, so the queue number begins 24 bytes after the match.
    size_t qpos = size_t(at - bytes.begin()) + 16 + 8;
    // The number is stored big-endian in 4 bytes, so its low byte is the one at offset 3.
    ASSERT_EQ(bytes[qpos + 3], 0) << "command queue 0";

    // The first adapter goes (cancelling its copy of the request); a second
    // one on the saved guest memory takes the request.
    object_unparent(OBJECT(m.transport));
    m.transport = nullptr;
    // Cancelling the first adapter's request may have written a response and a used entry. The
    // saved copy puts memory back to the moment of the save.
    memcpy(test_ram(0), ram.data(), ram.size());
    // This also starts vqs afresh with avail at 0, while the restored ring already holds two
    // commands. Nothing more may be posted on this queue in the test.
    ASSERT_TRUE(make_scsi()) << realize_error;
    d = zdev_create(&s->bus.parent_obj, "scsi-hd");
    zdev_prop_set_drive(d, "drive", disk, &error_abort);
    zdev_prop_set_uint32(d, "scsi-id", 1);
    zdev_realize_or_exit(d);
    device_reset(d);
    hd = SCSI_DEVICE(d);
    // The ring as the first adapter left it: one request taken, one used.
    virtqueue_set_last_avail_idx(m.vdev, 2, 2);
    // Takes the used index, 1, from the restored ring. With the avail position of 2 above, this
    // leaves one request outstanding, the one about to be loaded.
    virtqueue_update_used_idx(m.vdev, 2);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, hd, bytes), 0);
    SCSIRequest *loaded = hd->requests.first;
    ASSERT_NE(loaded, nullptr);
    // The adapter's half of the request is rebuilt on load. Its queue and direction are checked
    // because completion needs the first and the data transfer the second.
    auto *vreq = static_cast<VirtioScsiReq *>(loaded->hba_private);
    ASSERT_NE(vreq, nullptr);
    EXPECT_EQ(vreq->vq, virtio_queue_at(m.vdev, 2));
    EXPECT_EQ(vreq->mode, VIRTIO_SCSI_MODE_FROM_DEV);
    // Letting the machine run restarts the kept read, which now completes into the guest buffers
    // posted for the first adapter.
    test_machine_change(true, RUN_STATE_RUNNING);
    ASSERT_TRUE(wait_used(2, 2));
    EXPECT_EQ(rd.response(), VIRTIO_SCSI_S_OK);
    EXPECT_EQ(rd.status(), 0u);
    EXPECT_EQ(test_ram(rd.data)[0], 6);
    EXPECT_EQ(used_len(2, 1), 512u + CMD_RESP);

    // Command queue 5 of a one-queue adapter.
    std::vector<uint8_t> bad = bytes;
    // Changes only the low byte of the saved queue number, so the rest of the stream stays valid
    // and the load must fail on this field.
    bad[qpos + 3] = 5;
    testing::internal::CaptureStderr();
    int rc = vmstate_load_from_bytes(vmsd, hd, bad);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_NE(err.find("command queue 5"), std::string::npos) << err;
    // The refused load may leave requests on the device's list. They are cancelled one at a time
    // from the head until none is left.
    while (hd->requests.first) {
        scsi_req_cancel(hd->requests.first);
    }
}

// ---- Data plane ----

TEST_F(VirtioScsiTest, DataPlaneStates)
{
    ASSERT_TRUE(make_scsi({{"num_queues", "3"}}, TYPE_VIRTIO_TEST_BUS_NOTIFIERS)) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    EXPECT_EQ(s->ctx, zyva_get_aio_context()) << "host notifiers without an I/O thread";
    const int nvqs = 5;

    // Stopped to running.
    EXPECT_FALSE(s->dataplane_started);
    EXPECT_EQ(virtio_scsi_dataplane_start(m.vdev), 0);
    EXPECT_TRUE(s->dataplane_started);
    EXPECT_FALSE(s->dataplane_fenced);
    // One call covers the guest notifiers of all five queues, while host notifiers are assigned
    // queue by queue.
    ASSERT_EQ(m.log.guest_notifiers.size(), 1u);
    EXPECT_EQ(m.log.guest_notifiers[0], std::make_pair(nvqs, true));
    EXPECT_EQ(m.log.assigned.size(), size_t(nvqs));
    for (int i = 0; i < nvqs; i++) {
        EXPECT_NE(virtio_queue_at(m.vdev, i)->handle_aio_output, nullptr) << i;
    }
    // A second start while running or starting does nothing.
    EXPECT_EQ(virtio_scsi_dataplane_start(m.vdev), 0);
    // Sets the flag by hand to imitate a start already under way. The log sizes below must not
    // grow.
    s->dataplane_starting = true;
    EXPECT_EQ(virtio_scsi_dataplane_start(m.vdev), 0);
    s->dataplane_starting = false;
    EXPECT_EQ(m.log.guest_notifiers.size(), 1u);
    EXPECT_EQ(m.log.assigned.size(), size_t(nvqs));

    // Running: the command queue's host notifier brings the work.
    command(0, lun_of(1, 0), 1, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0, CMD_HDR, CMD_RESP, 4);
    // Signals the notifier directly instead of calling virtio_queue_notify(), so the command can
    // only be picked up by the handler that the data plane attached.
    event_notifier_set(virtqueue_get_host_notifier(virtio_queue_at(m.vdev, 4)));
    ASSERT_TRUE(wait_used(4, 1));

    // Running to stopped: handlers detached, notifiers released.
    m.log.assigned.clear();
    virtio_scsi_dataplane_stop(m.vdev);
    EXPECT_FALSE(s->dataplane_started);
    EXPECT_EQ(m.log.assigned.size(), size_t(nvqs));
    for (const auto &[n, assign] : m.log.assigned) {
        EXPECT_FALSE(assign) << n;
    }
    EXPECT_EQ(m.log.guest_notifiers.back(), std::make_pair(nvqs, false));
    for (int i = 0; i < nvqs; i++) {
        EXPECT_EQ(virtio_queue_at(m.vdev, i)->handle_aio_output, nullptr) << i;
    }

    // The third command queue's notifier fails: fenced.
    m.log.assigned.clear();
    m.log.guest_notifiers.clear();
    // Queue 4 is the last of the five, so the failure comes after four successful assignments that
    // have to be undone.
    m.log.assign_fail_at = 4;
    testing::internal::CaptureStderr();
    int rc = virtio_scsi_dataplane_start(m.vdev);
    std::string err = testing::internal::GetCapturedStderr();
    m.log.assign_fail_at = -1;
    EXPECT_EQ(rc, -ENOSYS);
    EXPECT_NE(err.find("virtio-scsi: Failed to set host notifier (-16)"), std::string::npos) << err;
    // Started stays true together with fenced. That is what makes later starts return at once
    // instead of trying and failing again for each kick.
    EXPECT_TRUE(s->dataplane_started);
    EXPECT_TRUE(s->dataplane_fenced);
    EXPECT_FALSE(s->dataplane_starting);
    // Queues 0 to 3 are assigned and then released in the same order. The failed queue 4 appears
    // in neither half.
    const std::vector<std::pair<int, bool>> undo = {{0, true},  {1, true},  {2, true},  {3, true},
                                                    {0, false}, {1, false}, {2, false}, {3, false}};
    EXPECT_EQ(m.log.assigned, undo);
    // The guest notifiers are switched on during the start and must be off again once it has
    // failed.
    const std::vector<std::pair<int, bool>> guest = {{nvqs, true}, {nvqs, false}};
    EXPECT_EQ(m.log.guest_notifiers, guest);
    for (int i = 0; i < nvqs; i++) {
        EXPECT_EQ(virtio_queue_at(m.vdev, i)->handle_aio_output, nullptr) << i;
    }
    // Fenced: a start does nothing; the main-loop handler serves the queue.
    EXPECT_EQ(virtio_scsi_dataplane_start(m.vdev), 0);
    command(1, lun_of(1, 0), 2, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0, 0, CMD_HDR, CMD_RESP, 4);
    ASSERT_TRUE(kick(4, 2));
    EXPECT_EQ(slot(1).response(), VIRTIO_SCSI_S_OK);

    // Fenced to stopped without touching the notifiers.
    m.log.assigned.clear();
    m.log.guest_notifiers.clear();
    // A fenced start has already released its notifiers, so this stop may only clear the two
    // flags.
    virtio_scsi_dataplane_stop(m.vdev);
    EXPECT_FALSE(s->dataplane_started);
    EXPECT_FALSE(s->dataplane_fenced);
    EXPECT_TRUE(m.log.assigned.empty());
    EXPECT_TRUE(m.log.guest_notifiers.empty());
}

TEST_F(VirtioScsiTest, WithoutNotifiersThereIsNoContext)
{
    ASSERT_TRUE(make_scsi({}, TYPE_VIRTIO_TEST_BUS_PLAIN)) << realize_error;
    // Without host notifiers no data plane can run. The null context is how the adapter records
    // this, and commands stay with the main-loop handler.
    EXPECT_EQ(s->ctx, nullptr);
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    CmdAt c = command(0, lun_of(1, 0), 1, {OP_INQUIRY, 0, 0, 0, 36, 0}, 0, 36);
    ASSERT_TRUE(kick(2, 1));
    EXPECT_EQ(c.response(), VIRTIO_SCSI_S_OK);
    EXPECT_FALSE(s->dataplane_started);
}

TEST_F(VirtioScsiTest, IothreadNeedsATransportWithNotifiers)
{
    IOThread *io = iothread_create("virtio-scsi-test-io", &error_abort);
    // make_scsi() takes a reference of its own for the adapter. The thread can thus serve both
    // attempts and is destroyed after both transports are gone.
    EXPECT_FALSE(make_scsi({}, TYPE_VIRTIO_TEST_BUS, io));
    EXPECT_EQ(realize_error,
              "device is incompatible with iothread (transport does not support notifiers)");
    object_unparent(OBJECT(m.transport));
    m.transport = nullptr;
    // Notifiers the transport has but does not bind now.
    m.log.ioeventfd_enabled = false;
    EXPECT_FALSE(make_scsi({}, TYPE_VIRTIO_TEST_BUS_NOTIFIERS, io));
    EXPECT_EQ(realize_error, "ioeventfd is required for iothread");
    object_unparent(OBJECT(m.transport));
    m.transport = nullptr;
    iothread_destroy(io);
}

TEST_F(VirtioScsiTest, HotPluggedDisksMoveIntoTheAdapterContext)
{
    IOThread *io = iothread_create("virtio-scsi-test-io", &error_abort);
    ASSERT_TRUE(make_scsi({}, TYPE_VIRTIO_TEST_BUS_NOTIFIERS, io)) << realize_error;
    AioContext *ctx = iothread_get_aio_context(io);
    EXPECT_EQ(s->ctx, ctx);
    ASSERT_EQ(virtio_scsi_dataplane_start(m.vdev), 0);
    ASSERT_FALSE(s->dataplane_fenced);
    SCSIDevice *hd = add_device("scsi-hd", disk, 1);
    ASSERT_NE(hd, nullptr);
    // Plugging moved the backend into the I/O thread's context, where the data plane will submit
    // its requests.
    EXPECT_EQ(blk_get_aio_context(disk), ctx);

    // A disk blocked for data-plane use refuses the plug.
    Error *reason = nullptr;
    error_set_generic(&reason, "node is in use by a job");
    bdrv_op_block(cd_node, BLOCK_OP_TYPE_DATAPLANE, reason);
    std::string error;
    EXPECT_EQ(add_device("scsi-cd", cd, 2, 0, &error), nullptr);
    EXPECT_NE(error.find("is busy: node is in use by a job"), std::string::npos) << error;
    // The blocker is removed by the same error object it was set with, so the object may be freed
    // only after this.
    bdrv_op_unblock(cd_node, BLOCK_OP_TYPE_DATAPLANE, reason);
    error_free(reason);
    // The refused plug must leave the disk where it was.
    EXPECT_EQ(blk_get_aio_context(cd), zyva_get_aio_context());

    // The order matters: the device goes first, then the data plane stops, then the disk returns
    // to the main context while the thread's context is held. Only then may the thread be
    // destroyed, since TearDown() still uses the disk's backend.
    object_unparent(OBJECT(hd));
    virtio_scsi_dataplane_stop(m.vdev);
    aio_context_acquire(ctx);
    blk_set_aio_context(disk, zyva_get_aio_context());
    aio_context_release(ctx);
    object_unparent(OBJECT(m.transport));
    m.transport = nullptr;
    iothread_destroy(io);
}

TEST_F(VirtioScsiTest, ADiskPluggedWhileFencedIsAnsweredAsAbsentOnceTheDataPlaneRuns)
{
    IOThread *io = iothread_create("virtio-scsi-test-io", &error_abort);
    ASSERT_TRUE(make_scsi({}, TYPE_VIRTIO_TEST_BUS_NOTIFIERS, io)) << realize_error;
    AioContext *ctx = iothread_get_aio_context(io);
    // Any failing queue fences the start; this one fails at the first command queue.
    m.log.assign_fail_at = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(virtio_scsi_dataplane_start(m.vdev), -ENOSYS);
    m.log.assign_fail_at = -1;
    ASSERT_TRUE(s->dataplane_fenced);
    SCSIDevice *hd = add_device("scsi-hd", disk, 1);
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(blk_get_aio_context(disk), zyva_get_aio_context()) << "not moved while fenced";
    // Clears the fence so that the next start can succeed, but leaves the disk in the main
    // context. This is the mismatch under test.
    virtio_scsi_dataplane_stop(m.vdev);
    // Posted while no thread serves the queue: once the data plane runs,
    // its thread may take the command before the test does.
    CmdAt c = command(0, lun_of(1, 0), 1, {OP_TEST_UNIT_READY, 0, 0, 0, 0, 0});
    ASSERT_EQ(virtio_scsi_dataplane_start(m.vdev), 0);
    ASSERT_FALSE(s->dataplane_fenced);

    // The queue's work as its handler in the thread would do it.
    aio_context_acquire(ctx);
    virtio_scsi_drain_cmd_queue(s, virtio_queue_at(m.vdev, 2));
    aio_context_release(ctx);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(used_idx(2), 1);
    // The disk is attached, yet the command is answered as if the target were missing, because
    // running it from the adapter's context would use a backend that belongs to another one.
    EXPECT_EQ(c.response(), VIRTIO_SCSI_S_BAD_TARGET);
    EXPECT_NE(err.find("the disk of target 1 LUN 0 is outside the adapter's context"),
              std::string::npos)
        << err;

    virtio_scsi_dataplane_stop(m.vdev);
    object_unparent(OBJECT(m.transport));
    m.transport = nullptr;
    iothread_destroy(io);
}

TEST_F(VirtioScsiTest, HostParseTakesSixteenBytesAndTheRequestsDataArea)
{
    // Allocated and zeroed by hand, since no queue is involved; only the fields that the parser
    // reads are set. It is released with g_free() at the end.
    auto *req = static_cast<VirtioScsiReq *>(g_malloc0(virtio_scsi_req_size(32)));
    req->qsg.size = 4096;
    req->mode = VIRTIO_SCSI_MODE_TO_DEV;
    uint8_t cdb[16];
    for (int i = 0; i < 16; i++) {
        cdb[i] = uint8_t(0xA0 + i);
    }
    // A length of 0 means that nothing has parsed the CDB yet, so the adapter's bytes are taken.
    // In the second case the length is already 10, so the CDB is kept and the transfer size is
    // still replaced by 4096.
    SCSICommand fresh = {};
    EXPECT_EQ(virtio_scsi_bus_parse_cdb(nullptr, &fresh, cdb, req), 0);
    EXPECT_EQ(fresh.len, 16);
    EXPECT_EQ(memcmp(fresh.buf, cdb, 16), 0);
    EXPECT_EQ(fresh.xfer, 4096u);
    EXPECT_EQ(fresh.mode, SCSI_XFER_TO_DEV);
    SCSICommand parsed = {};
    parsed.len = 10;
    parsed.buf[0] = 0x28;
    EXPECT_EQ(virtio_scsi_bus_parse_cdb(nullptr, &parsed, cdb, req), 0);
    EXPECT_EQ(parsed.len, 10) << "a parsed CDB keeps its bytes";
    EXPECT_EQ(parsed.buf[0], 0x28);
    EXPECT_EQ(parsed.xfer, 4096u);
    g_free(req);
}

TEST_F(VirtioScsiTest, AResetAfterAFailedStartClearsTheFence)
{
    // The test transport binds host notifiers but has no guest notifiers.
    ASSERT_TRUE(make_scsi()) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    testing::internal::CaptureStderr();
    CmdAt c = command(0, lun_of(1, 0), 1, {OP_INQUIRY, 0, 0, 0, 36, 0}, 0, 36);
    // The result is kept and asserted after the capture ends, so a failure does not leave stderr
    // captured.
    bool done = kick(2, 1);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_EQ(c.response(), VIRTIO_SCSI_S_OK) << "served by the main-loop handler";
    EXPECT_NE(
        err.find("virtio-scsi: Failed to set guest notifiers (-38), ensure -enable-kvm is set"),
        std::string::npos)
        << err;
    ASSERT_TRUE(s->dataplane_fenced);
    // The reset has to stop a fenced data plane too; otherwise the flags would stay set and a
    // later start would do nothing.
    virtio_reset(m.vdev);
    EXPECT_FALSE(s->dataplane_started);
    EXPECT_FALSE(s->dataplane_fenced);
}

TEST_F(VirtioScsiTest, TheKickThatStartsTheDataPlaneIsServedByIt)
{
    ASSERT_TRUE(make_scsi({}, TYPE_VIRTIO_TEST_BUS_NOTIFIERS)) << realize_error;
    ASSERT_NE(add_device("scsi-hd", disk, 1), nullptr);
    CmdAt c = command(0, lun_of(1, 0), 1, {OP_INQUIRY, 0, 0, 0, 36, 0}, 0, 36);
    // This one call starts the data plane and then leaves the command on the ring. The polling in
    // wait_used() runs the attached handler, which serves it.
    virtio_queue_notify(m.vdev, 2);
    EXPECT_TRUE(s->dataplane_started);
    EXPECT_FALSE(s->dataplane_fenced);
    EXPECT_EQ(used_idx(2), 0) << "the main-loop handler left it to the data plane";
    ASSERT_TRUE(wait_used(2, 1));
    EXPECT_EQ(c.response(), VIRTIO_SCSI_S_OK);
    // Stopped explicitly so that handlers and notifiers are released while the adapter still
    // exists.
    virtio_scsi_dataplane_stop(m.vdev);
}

} // namespace
