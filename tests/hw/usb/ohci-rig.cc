// The OHCI rig of ohci-rig.h.
#include "util/osdep.h"

#include "ohci-rig.h"

#include <mutex>

#include "hw/zdev-properties.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "util/error.h"
#include "zom/object.h"

void OhciRig::SetUp()
{
    PciTest::SetUp();
    timer_clock_init();
    runstate_set(RUN_STATE_RUNNING);
    // The region stays in system memory for the whole process, so later tests reuse it and only
    // clear the part they need.
    static std::once_flag once;
    std::call_once(once, [] {
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "ohci-rig-ram", RIG_RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), RIG_RAM, ram);
    });
    // Machine creation stays under way: the controller is no hot-plug
    // device.
    tp_machine_done();
    usb_test_script = &script;
    ohci = add_with(TYPE_PCI_OHCI, RIG_DEVFN, "num-ports", "4");
    ASSERT_NE(ohci, nullptr) << last_error;
    usb = pci_ohci_bus(ohci);
    // As the machine's reset leaves it.
    device_reset(DEVICE(ohci));
    // Address first, then decoding and bus mastering; the controller reads its EDs and TDs from
    // guest RAM as a bus master.
    cfg_write(ohci, PCI_BASE_ADDRESS_0, uint32_t(RIG_BAR), 4);
    cfg_write(ohci, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    // Nothing of an earlier test's RAM counts.
    std::vector<uint8_t> zero(0x20000, 0);
    write_ram(RIG_HCCA, zero);
}

void OhciRig::TearDown()
{
    // SetUp may have stopped before the controller existed.
    if (ohci) {
        object_unparent(OBJECT(ohci));
    }
    tp_sink_calls.clear();
    PciTest::TearDown();
}

uint32_t OhciRig::reg(hwaddr off)
{
    return mem_read(RIG_BAR + off);
}

void OhciRig::set_reg(hwaddr off, uint32_t v)
{
    uint8_t b[4];
    // Registers are little-endian: 0x12345678 goes out as 78 56 34 12. The write passes through
    // the PCI fixture's address space, unlike write_ram, which goes directly to system memory.
    for (int i = 0; i < 4; i++) {
        b[i] = uint8_t(v >> (8 * i));
    }
    address_space_rw(mem_as, RIG_BAR + off, MEMTXATTRS_UNSPECIFIED, b, 4, true);
}

void OhciRig::write32(uint32_t addr, uint32_t v)
{
    write_ram(addr, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

uint32_t OhciRig::read32(uint32_t addr)
{
    std::vector<uint8_t> b = read_ram(addr, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void OhciRig::write_ram(uint32_t addr, const std::vector<uint8_t> &b)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                        int32_t(b.size()));
}

std::vector<uint8_t> OhciRig::read_ram(uint32_t addr, size_t len)
{
    std::vector<uint8_t> b(len);
    address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                            int32_t(len));
    return b;
}

void OhciRig::ed(uint32_t addr, int fa, int en, uint32_t flags, int mps, uint32_t head,
                 uint32_t tail, uint32_t next)
{
    // Address 3, endpoint 1 and a packet size of 8 without flags give 0x80083.
    write32(addr, uint32_t(fa) | uint32_t(en) << 7 | flags | uint32_t(mps) << 16);
    // In memory the tail comes before the head, the reverse of the parameter order. Equal head and
    // tail mean an empty queue.
    write32(addr + 4, tail);
    write32(addr + 8, head);
    write32(addr + 12, next);
}

void OhciRig::td(uint32_t addr, uint32_t flags, uint32_t cbp, uint32_t be, uint32_t next)
{
    // The last word is the address of the final byte, not one past it: 8 bytes at 0x110000 end at
    // 0x110007.
    write32(addr, flags);
    write32(addr + 4, cbp);
    write32(addr + 8, next);
    write32(addr + 12, be);
}

RigTd OhciRig::read_td(uint32_t addr)
{
    return {read32(addr), read32(addr + 4), read32(addr + 8), read32(addr + 12)};
}

void OhciRig::start(uint32_t intr, uint32_t periodic_ed)
{
    // The reset comes first because it would wipe the registers written below.
    set_reg(OHCI_HOST_RESET, 1);
    // All 32 interrupt-table slots get the same ED, so it is visited in every frame; 0 leaves the
    // periodic list empty.
    for (int i = 0; i < 32; i++) {
        write32(RIG_HCCA + 4 * i, periodic_ed);
    }
    set_reg(OHCI_HC_HCCA, RIG_HCCA);
    // Old status bits are acknowledged before the enable, otherwise they could raise an interrupt
    // at once.
    set_reg(OHCI_HC_INTERRUPT_STATUS, 0xffffffff);
    set_reg(OHCI_HC_INTERRUPT_ENABLE, OHCI_INTR_MIE | intr);
    // Going operational is the last step, since the controller starts processing frames with
    // whatever is set up by then.
    set_reg(OHCI_HC_CONTROL, OHCI_CTL_PLE | OHCI_CTL_CLE | OHCI_CTL_BLE | OHCI_USB_OPERATIONAL);
}

void OhciRig::reset_port(int n)
{
    // The controller ends an OHCI port reset by itself, so no write has to clear it. The second
    // write acknowledges the port's change bits.
    set_reg(OHCI_HC_RH_PORT_STATUS + 4 * hwaddr(n), OHCI_PORT_PRS);
    set_reg(OHCI_HC_RH_PORT_STATUS + 4 * hwaddr(n), OHCI_PORT_WTC);
}

// Queues setup, optional data and status TDs on one ED, steps frames until the queue is empty or
// halted, then derives each TD's result from the position of the head. The ED, TDs and buffers sit
// at fixed addresses, so transfers cannot overlap. The controller must already be operational,
// which start() sees to.
std::vector<int> OhciRig::control(int fa, int reqtype, int req, int value, int index, int length,
                                  std::vector<uint8_t> *in, const std::vector<uint8_t> &out,
                                  int mps)
{
    const uint32_t ed_addr = RIG_EDS;
    const uint32_t setup_buf = RIG_BUFS;
    const uint32_t data_buf = RIG_BUFS + 0x100;
    // The 16-bit fields are sent low byte first: a value of 0x0100 becomes 00 01.
    write_ram(setup_buf,
              {uint8_t(reqtype), uint8_t(req), uint8_t(value), uint8_t(value >> 8), uint8_t(index),
               uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)});
    std::vector<uint32_t> tds;
    uint32_t t = RIG_TDS;
    tds.push_back(t);
    // Bit 25 takes the toggle from the TD instead of the ED, and bit 24 is its value: DATA0 here,
    // DATA1 (3 << 24) for the data and status stages.
    td(t, TD_SETUP | TD_NO_INTR | TD_CC_NOT_ACCESSED | 1u << 25, setup_buf, setup_buf + 7, t + 16);
    t += 16;
    bool dir_in = reqtype & 0x80;
    if (length) {
        if (!dir_in) {
            write_ram(data_buf, out);
        } else {
            // Clears the buffer so that bytes of an earlier transfer can't pass for this answer.
            write_ram(data_buf, std::vector<uint8_t>(size_t(length), 0));
        }
        tds.push_back(t);
        // Rounding lets a device answer with fewer bytes than asked without a data underrun error.
        td(t, (dir_in ? TD_IN | TD_ROUND : TD_OUT) | TD_NO_INTR | TD_CC_NOT_ACCESSED | 3u << 24,
           data_buf, data_buf + uint32_t(length) - 1, t + 16);
        t += 16;
    }
    tds.push_back(t);
    // A zero buffer pointer makes this a zero-length packet, sent against the data direction.
    td(t, (dir_in ? TD_OUT : TD_IN) | TD_NO_INTR | TD_CC_NOT_ACCESSED | 3u << 24, 0, 0, t + 16);
    t += 16;
    // The dummy tail.
    td(t, 0, 0, 0, 0);
    // The tail points at the dummy TD, which the controller never executes; reaching it means that
    // everything before it is done.
    ed(ed_addr, fa, 0, 0, mps, tds[0], t);
    set_reg(OHCI_HC_CONTROL_HEAD_ED, ed_addr);
    // The list-filled bit makes the controller look at the control list, so the head ED has to be
    // set before it.
    set_reg(OHCI_HC_COMMAND_STATUS, OHCI_STATUS_CLF);
    // The low bits of the head word hold the halted flag (bit 0) and the toggle carry, so they are
    // masked off for the comparison. At most 10 frames are allowed.
    for (int i = 0; i < 10 && (ed_head(ed_addr) & ~0xfu) != t && !(ed_head(ed_addr) & 1); i++) {
        frames();
    }
    std::vector<int> cc;
    uint32_t head = ed_head(ed_addr) & ~0xfu;
    bool queued = false;
    for (uint32_t a : tds) {
        // TDs ahead of the head are retired and have a condition code; from the head on they are
        // still queued. If the data TD stalls, the head stops at the status TD and the result is
        // {0, 4, -1}.
        queued = queued || a == head;
        cc.push_back(queued ? -1 : read_td(a).cc());
    }
    if (in && dir_in && length) {
        RigTd d = read_td(tds[1]);
        // The controller zeroes cbp when the buffer was filled completely; otherwise it points
        // after the last byte received. With 18 bytes asked and cbp at data_buf + 8, 8 were
        // received.
        uint32_t got = d.cbp ? d.cbp - data_buf : uint32_t(length);
        *in = read_ram(data_buf, got);
    }
    // Unhalt for the next transfer.
    write32(ed_addr + 8, 0);
    // Empties the control list, so the ED can be rewritten while the controller keeps running.
    set_reg(OHCI_HC_CONTROL_HEAD_ED, 0);
    return cc;
}

void OhciRig::enumerate(int addr, std::vector<uint8_t> *desc, int mps0)
{
    std::vector<uint8_t> d;
    // Only 8 bytes are read at first: byte 7 is endpoint 0's maximum packet size, which the later
    // transfers need. Three zero codes stand for setup, data and status; requests without data
    // yield two.
    ASSERT_EQ(control(0, 0x80, 6, 0x0100, 0, 8, &d), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(d.size(), 8u);
    ASSERT_EQ(control(0, 0x00, 5, addr, 0, 0), (std::vector<int>{0, 0}));
    // From here on the device answers at its new address. The packet size is taken from d before
    // the call replaces its contents with the full descriptor.
    ASSERT_EQ(control(addr, 0x80, 6, 0x0100, 0, 18, &d, {}, d[7]), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(d.size(), 18u);
    if (desc) {
        *desc = d;
    }
    std::vector<uint8_t> conf;
    ASSERT_EQ(control(addr, 0x80, 6, 0x0200, 0, 9, &conf, {}, d[7]), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(conf.size(), 9u);
    // Byte 5 of the configuration descriptor is the value that SET_CONFIGURATION expects.
    ASSERT_EQ(control(addr, 0x00, 9, conf[5], 0, 0, nullptr, {}, d[7]), (std::vector<int>{0, 0}));
}

USBDevice *OhciRig::plug(const char *type, const char *port, std::vector<std::string> props)
{
    Device *d = zdev_create(&usb->parent_obj, type);
    zdev_prop_set_string(d, "port", port);
    for (const std::string &p : props) {
        // Each entry is "name=value", cut at the first '='. A name or value that the device
        // rejects aborts the run through error_abort.
        size_t eq = p.find('=');
        object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(),
                              &error_abort);
    }
    Error *err = nullptr;
    // Realizing attaches the device, so port and properties have to be set by now. A failure is
    // reported as a test failure, but the pointer is still returned.
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    EXPECT_EQ(take_error(err), "");
    return USB_DEVICE(d);
}
