// The UHCI rig of uhci-rig.h.
#include "util/osdep.h"

#include "uhci-rig.h"

#include <algorithm>
#include <mutex>

#include "exec/address-spaces.h"
#include "hw/zdev-properties.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "util/error.h"
#include "zom/object.h"

// Drives a PCI UHCI controller from guest RAM and I/O space, as a driver would. SetUp realizes the
// device, maps its register window and clears the start of the rig's RAM; start() then points the
// controller at an empty frame list and sets it running. Transfers are built in RAM as transfer
// descriptors (TDs) under a queue head (QH), run by calling frames(), and read back from the same
// RAM. enumerate() is a chain of control() transfers, which reuse the same QH, TD and buffer
// addresses, so only one can be in flight at a time.
void UhciRig::SetUp()
{
    PciTest::SetUp();
    timer_clock_init();
    runstate_set(RUN_STATE_RUNNING);
    // System memory outlives a single test, so the RAM region is allocated and mapped once per
    // process and stays mapped for later tests.
    static std::once_flag once;
    std::call_once(once, [] {
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "uhci-rig-ram", URIG_RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), URIG_RAM, ram);
    });
    tp_machine_done();
    usb_test_script = &script;
    Device *d = DEVICE(pci_create(bus, URIG_DEVFN, type()));
    for (const std::string &p : props()) {
        // Splits at the first '=', so "a=b=c" sets property a to "b=c". Each entry needs an '='.
        size_t eq = p.find('=');
        object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(),
                              &error_abort);
    }
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    ASSERT_EQ(take_error(err), "");
    // Assigned only after realize succeeded, since the assertion above returns early; TearDown
    // tests it before unparenting.
    dev = PCI_DEVICE(d);
    usb = uhci_bus(dev);
    device_reset(DEVICE(dev));
    // BAR 4 holds the I/O window. It answers only once I/O decoding is enabled in the command
    // register, and bus mastering lets the controller reach the schedule in RAM.
    cfg_write(dev, PCI_BASE_ADDRESS_0 + 4 * 4, URIG_IO | PCI_BASE_ADDRESS_SPACE_IO, 4);
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MASTER, 2);
    // RAM keeps its contents between tests, so stale schedule data is wiped here.
    std::vector<uint8_t> zero(0x20000, 0);
    write_ram(URIG_FL, zero);
}

void UhciRig::TearDown()
{
    if (dev) {
        object_unparent(OBJECT(dev));
    }
    tp_sink_calls.clear();
    PciTest::TearDown();
}

uint16_t UhciRig::reg(uint32_t off)
{
    uint8_t b[2] = {};
    address_space_rw(io_as, URIG_IO + off, MEMTXATTRS_UNSPECIFIED, b, 2, false);
    return uint16_t(b[0] | b[1] << 8);
}

void UhciRig::set_reg(uint32_t off, uint16_t v)
{
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    address_space_rw(io_as, URIG_IO + off, MEMTXATTRS_UNSPECIFIED, b, 2, true);
}

void UhciRig::write32(uint32_t addr, uint32_t v)
{
    write_ram(addr, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

uint32_t UhciRig::read32(uint32_t addr)
{
    std::vector<uint8_t> b = read_ram(addr, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void UhciRig::write_ram(uint32_t addr, const std::vector<uint8_t> &b)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                        int32_t(b.size()));
}

std::vector<uint8_t> UhciRig::read_ram(uint32_t addr, size_t len)
{
    std::vector<uint8_t> b(len);
    address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                            int32_t(len));
    return b;
}

void UhciRig::td(uint32_t addr, uint32_t link, uint32_t ctrl, uint32_t token, uint32_t buffer)
{
    write32(addr, link);
    write32(addr + 4, ctrl);
    write32(addr + 8, token);
    write32(addr + 12, buffer);
}

RigUTd UhciRig::read_td(uint32_t addr)
{
    return {read32(addr), read32(addr + 4), read32(addr + 8), read32(addr + 12)};
}

void UhciRig::qh(uint32_t addr, uint32_t link, uint32_t element)
{
    write32(addr, link);
    write32(addr + 4, element);
}

// Stores the same little-endian link in all 1024 entries, so whichever frame number comes next
// runs the same schedule.
void UhciRig::frame_list(uint32_t link)
{
    std::vector<uint8_t> b(4096);
    for (size_t i = 0; i < 1024; i++) {
        for (int k = 0; k < 4; k++) {
            b[4 * i + size_t(k)] = uint8_t(link >> (8 * k));
        }
    }
    write_ram(URIG_FL, b);
}

// The run bit is set last: the reset would undo earlier register writes, and the list must hold
// only terminated entries before the controller fetches from it.
void UhciRig::start(uint16_t intr)
{
    set_reg(UHCI_USBCMD, UHCI_CMD_HCRESET);
    frame_list(UHCI_LINK_TERM);
    set_reg(UHCI_FLBASEADD, uint16_t(URIG_FL & 0xffff));
    set_reg(UHCI_FLBASEADD + 2, uint16_t(URIG_FL >> 16));
    set_reg(UHCI_USBINTR, intr);
    set_reg(UHCI_USBCMD, UHCI_CMD_RS);
}

// n counts from zero, with port registers two bytes apart. The last write enables the port and
// clears both change bits, which are cleared by writing one.
void UhciRig::reset_port(int n)
{
    uint32_t r = UHCI_PORTSC1 + 2 * uint32_t(n);
    set_reg(r, UHCI_PORT_RESET);
    set_reg(r, 0);
    set_reg(r, UHCI_PORT_EN | UHCI_PORT_CSC | UHCI_PORT_ENC);
}

// Runs one control transfer on endpoint 0 and returns the final control word of each TD in setup,
// data, status order. With length 18 and mps 8 the data TDs carry 8, 8 and 2 bytes with toggles 1,
// 0, 1, giving five TDs. mps must be positive when length is not zero.
std::vector<uint32_t> UhciRig::control(int addr, int reqtype, int req, int value, int index,
                                       int length, std::vector<uint8_t> *in,
                                       const std::vector<uint8_t> &out, int mps)
{
    const uint32_t qh_addr = URIG_QHS;
    const uint32_t setup_buf = URIG_BUFS;
    const uint32_t data_buf = URIG_BUFS + 0x100;
    const uint32_t active = UHCI_TD_ACTIVE | 3u << UHCI_TD_ERROR_SHIFT;
    write_ram(setup_buf,
              {uint8_t(reqtype), uint8_t(req), uint8_t(value), uint8_t(value >> 8), uint8_t(index),
               uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)});
    bool dir_in = reqtype & 0x80;
    if (length) {
        write_ram(data_buf, dir_in ? std::vector<uint8_t>(size_t(length), 0) : out);
    }
    std::vector<uint32_t> tds;
    uint32_t t = URIG_TDS;
    auto link_next = [&] { return (t + 16) | UHCI_LINK_DEPTH; };
    tds.push_back(t);
    td(t, link_next(), active, uhci_token(USB_TOKEN_SETUP, addr, 0, 8), setup_buf);
    t += 16;
    int toggle = 1;
    for (int off = 0; off < length; off += mps) {
        int n = std::min(mps, length - off);
        tds.push_back(t);
        td(t, link_next(), active | (dir_in ? UHCI_TD_SPD : 0),
           uhci_token(dir_in ? USB_TOKEN_IN : USB_TOKEN_OUT, addr, 0, n, toggle),
           data_buf + uint32_t(off));
        toggle ^= 1;
        t += 16;
    }
    tds.push_back(t);
    td(t, UHCI_LINK_TERM, active | UHCI_TD_IOC,
       uhci_token(dir_in ? USB_TOKEN_OUT : USB_TOKEN_IN, addr, 0, 0, 1), 0);
    qh(qh_addr, UHCI_LINK_TERM, tds[0]);
    frame_list(qh_addr | UHCI_LINK_QH);
    // The element link terminates once the status TD completes. The bound of 20 rounds keeps a
    // device that never answers from hanging the test.
    for (int i = 0; i < 20 && !(read32(qh_addr + 4) & UHCI_LINK_TERM); i++) {
        frames();
        // A short packet leaves the element link on the short TD: a
        // driver moves it to the status stage.
        uint32_t el = read32(qh_addr + 4);
        if (!(el & UHCI_LINK_TERM)) {
            RigUTd cur = read_td(el & ~0xfu);
            // An inactive TD with none of these bits set ended short, so the queue skips to the
            // status TD; with one set, the transfer is given up. A TD still active is simply
            // retried in the next round.
            if (!cur.active() && !(cur.ctrl & 0x00760000)) {
                write32(qh_addr + 4, tds.back());
            } else if (!cur.active()) {
                break;
            }
        }
    }
    // Unhooks the queue so that later frames do not visit it.
    frame_list(UHCI_LINK_TERM);
    std::vector<uint32_t> ctrls;
    int got = 0;
    for (size_t i = 0; i < tds.size(); i++) {
        RigUTd d = read_td(tds[i]);
        ctrls.push_back(d.ctrl);
        // Counts data TDs only, leaving out setup and status. Those skipped after a short packet
        // are still active and add nothing.
        if (i > 0 && i + 1 < tds.size() && !d.active()) {
            got += d.actlen();
        }
    }
    if (in && dir_in) {
        *in = read_ram(data_buf, size_t(got));
    }
    return ctrls;
}

// A data TD skipped after a short packet keeps its active bit, so such a transfer does not pass
// here.
bool UhciRig::ok(const std::vector<uint32_t> &ctrls)
{
    for (uint32_t c : ctrls) {
        if (c & (UHCI_TD_ACTIVE | UHCI_TD_STALL | UHCI_TD_BABBLE | UHCI_TD_TIMEOUT)) {
            return false;
        }
    }
    return true;
}

// Reads 8 bytes at address 0 first because byte 7 of the device descriptor gives the packet size
// for the later transfers. Byte 5 of the configuration descriptor is the value that selects it. A
// failed step returns at once, so callers should check for fatal failures.
void UhciRig::enumerate(int addr, std::vector<uint8_t> *desc)
{
    std::vector<uint8_t> d;
    ASSERT_TRUE(ok(control(0, 0x80, 6, 0x0100, 0, 8, &d)));
    ASSERT_EQ(d.size(), 8u);
    ASSERT_TRUE(ok(control(0, 0x00, 5, addr, 0, 0)));
    ASSERT_TRUE(ok(control(addr, 0x80, 6, 0x0100, 0, 18, &d, {}, d[7])));
    ASSERT_EQ(d.size(), 18u);
    if (desc) {
        *desc = d;
    }
    std::vector<uint8_t> conf;
    ASSERT_TRUE(ok(control(addr, 0x80, 6, 0x0200, 0, 9, &conf, {}, d[7])));
    ASSERT_EQ(conf.size(), 9u);
    ASSERT_TRUE(ok(control(addr, 0x00, 9, conf[5], 0, 0, nullptr, {}, d[7])));
}

USBDevice *UhciRig::plug(const char *type, const char *port, std::vector<std::string> props)
{
    Device *d = zdev_create(&usb->parent_obj, type);
    zdev_prop_set_string(d, "port", port);
    for (const std::string &p : props) {
        size_t eq = p.find('=');
        object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(),
                              &error_abort);
    }
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    // A failed realize is recorded without stopping, and the device is still returned.
    EXPECT_EQ(take_error(err), "");
    return USB_DEVICE(d);
}
