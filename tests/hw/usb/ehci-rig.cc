/*
 * Builds EHCI schedules in guest RAM and drives the controller through its registers, as a guest
 * driver would. Setup puts one controller on the PCI test bus with its BAR mapped; descriptors go
 * straight to system memory, while register writes go through the PCI fixture's address space.
 * Work advances only when the main loop is polled or the virtual clock is warped, so a test starts
 * a list, pumps, and then reads the tokens back. The fixed RAM areas are shared by the helpers, so
 * a second control transfer overwrites the first one's descriptors and data.
 */
#include "util/osdep.h"

#include "ehci-rig.h"

#include <mutex>

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "hw/zdev-properties.h"
#include "sysemu/runstate.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

// Only the active and halted bits count, so a token with other error bits still passes, and so
// does an empty list.
bool erig_done_ok(const std::vector<uint32_t> &tokens)
{
    for (uint32_t t : tokens) {
        if (t & (QTD_TOKEN_ACTIVE | QTD_TOKEN_HALT)) {
            return false;
        }
    }
    return true;
}

void EhciScheduleRig::SetUp()
{
    PciTest::SetUp();
    timer_clock_init();
    runstate_set(RUN_STATE_RUNNING);
    static std::once_flag once;
    // System memory outlives a single test, so the 4 MiB region (0x100000 to 0x4fffff) is added
    // once per process; adding it in each SetUp would map it again over itself.
    std::call_once(once, [] {
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "ehci-rig-ram", 4 << 20, &error_abort);
        memory_region_add_subregion(get_system_memory(), ERIG_RAM, ram);
    });
    tp_machine_done();
    usb_test_script = &script;
    ehci = add(TYPE_EHCI, PCI_DEVFN(4, 0));
    ASSERT_NE(ehci, nullptr) << last_error;
    device_reset(DEVICE(ehci));
    // The BAR needs its address before memory decoding is switched on. Bus mastering lets the
    // controller fetch descriptors and move data in guest RAM.
    cfg_write(ehci, PCI_BASE_ADDRESS_0, uint32_t(ERIG_BAR), 4);
    cfg_write(ehci, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    // RAM persists between tests. These 128 KiB reach from the frame list through the queue heads
    // and qTDs to the first 64 KiB of buffers.
    write_ram(ERIG_FL, std::vector<uint8_t>(0x20000, 0));
}

void EhciScheduleRig::TearDown()
{
    // Null when SetUp gave up before the controller was created.
    if (ehci) {
        object_unparent(OBJECT(ehci));
    }
    tp_sink_calls.clear();
    PciTest::TearDown();
}

void EhciScheduleRig::wr(hwaddr a, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    address_space_rw(mem_as, a, MEMTXATTRS_UNSPECIFIED, b, 4, true);
}

void EhciScheduleRig::write_ram(uint32_t addr, const std::vector<uint8_t> &b)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                        int32_t(b.size()));
}

std::vector<uint8_t> EhciScheduleRig::read_ram(uint32_t addr, size_t len)
{
    std::vector<uint8_t> b(len);
    address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                            int32_t(len));
    return b;
}

void EhciScheduleRig::w32(uint32_t addr, uint32_t v)
{
    write_ram(addr, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

uint32_t EhciScheduleRig::r32(uint32_t addr)
{
    auto b = read_ram(addr, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void EhciScheduleRig::qtd(uint32_t addr, uint32_t next, uint32_t token, uint32_t buf)
{
    w32(addr, next);
    w32(addr + 4, 1);
    w32(addr + 8, token);
    // Only the first pointer keeps its offset; the others start on page boundaries. A buf of
    // 0x110100 gives 0x110100, 0x111000, 0x112000, 0x113000 and 0x114000.
    for (uint32_t i = 0; i < 5; i++) {
        w32(addr + 12 + 4 * i, i == 0 ? buf : (buf & ~0xfffu) + 0x1000 * i);
    }
}

void EhciScheduleRig::qh(uint32_t addr, uint32_t next, int dev, int ep, int mps, uint32_t first,
                         bool head, uint32_t smask)
{
    w32(addr, next);
    w32(addr + 4, uint32_t(dev) | uint32_t(ep) << 8 | EHCI_QH_EPS_HIGH << 12 | QH_EPCHAR_DTC |
                      (head ? QH_EPCHAR_H : 0) | uint32_t(mps) << 16);
    // The top two bits allow one transaction per micro-frame. A zero smask marks a queue head of
    // the asynchronous list.
    w32(addr + 8, 1u << 30 | smask);
    // No current qTD and, below, an inactive overlay token: the controller therefore follows the
    // overlay's next pointer to the first qTD. The 1 after it terminates the alternate pointer.
    w32(addr + 12, 0);
    w32(addr + 16, first);
    w32(addr + 20, 1);
    for (uint32_t i = 24; i < 48; i += 4) {
        w32(addr + i, 0);
    }
}

void EhciScheduleRig::run_bh()
{
    aio_poll(zyva_get_aio_context(), false);
}

void EhciScheduleRig::kick()
{
    bh_schedule(core()->async_bh);
    run_bh();
}

void EhciScheduleRig::pump(int n)
{
    // Pending work runs at the old time first, then the clock moves 1 ms (8 micro-frames), and the
    // last pass runs the bottom halves that the timers scheduled.
    for (int i = 0; i < n; i++) {
        run_bh();
        warp_to(vclock() + 1000000);
        run_bh();
    }
}

void EhciScheduleRig::run_async(uint32_t list, uint32_t itc)
{
    // The list address must be in place before the command that starts the schedule.
    wr(ERIG_OPREG + EHCI_ASYNCLISTADDR, list);
    wr(ERIG_OPREG + EHCI_USBCMD, itc | EHCI_CMD_RUNSTOP | EHCI_CMD_ASE);
}

void EhciScheduleRig::reset_port(int n)
{
    // The driver ends an EHCI port reset itself, hence the second write without the reset bit.
    // Port power is kept in both.
    wr(ERIG_PORTSC + 4 * hwaddr(n), EHCI_PORT_PPOWER | EHCI_PORT_PRESET);
    wr(ERIG_PORTSC + 4 * hwaddr(n), EHCI_PORT_PPOWER);
}

USBDevice *EhciScheduleRig::plug(const char *type, const char *port, std::vector<std::string> props)
{
    Device *d = zdev_create(&core()->bus.parent_obj, type);
    zdev_prop_set_string(d, "port", port);
    for (const std::string &p : props) {
        // Splits at the first '=', so "speedmask=4" sets speedmask to 4 and a value may itself
        // contain '='. Properties have to be set before the device is realized.
        size_t eq = p.find('=');
        object_property_parse(OBJECT(d), p.substr(eq + 1).c_str(), p.substr(0, eq).c_str(),
                              &error_abort);
    }
    Error *err = nullptr;
    object_property_set_bool(OBJECT(d), true, "realized", &err);
    EXPECT_EQ(take_error(err), "");
    return USB_DEVICE(d);
}

std::vector<uint32_t> EhciScheduleRig::control(int dev, std::vector<uint8_t> setup, int len,
                                               std::vector<uint8_t> *in)
{
    write_ram(ERIG_BUF, setup);
    bool dir_in = setup[0] & 0x80;
    qtd(ERIG_QTD, ERIG_QTD + 32, erig_token(ERIG_PID_SETUP, 8), ERIG_BUF);
    // The qTDs lie 32 bytes apart: setup, optional data, status. Without data the status stage
    // moves up into the second slot.
    uint32_t status = len ? ERIG_QTD + 64 : ERIG_QTD + 32;
    if (len) {
        qtd(ERIG_QTD + 32, ERIG_QTD + 64,
            erig_token(dir_in ? ERIG_PID_IN : ERIG_PID_OUT, uint32_t(len), false, 1),
            ERIG_BUF + 0x100);
    }
    // The status stage runs against the data direction, or IN when there is no data, and starts
    // with toggle 1.
    qtd(status, 1, erig_token(dir_in && len ? ERIG_PID_OUT : ERIG_PID_IN, 0, true, 1), 0);
    qh(ERIG_QH, ERIG_QH | 2, dev, 0, 64, ERIG_QTD);
    run_async(ERIG_QH);
    // Gives up after 20 ms. A stage that halts leaves the status qTD active, and the returned
    // tokens then show where the transfer stopped.
    for (int i = 0; i < 20 && (r32(status + 8) & QTD_TOKEN_ACTIVE); i++) {
        pump();
    }
    std::vector<uint32_t> tokens;
    for (uint32_t a = ERIG_QTD; a <= status; a += 32) {
        tokens.push_back(r32(a + 8));
    }
    if (in && len) {
        // The token counts down the bytes still missing: 18 requested with 10 left means 8 were
        // received.
        uint32_t left = (tokens[1] >> 16) & 0x7fff;
        *in = read_ram(ERIG_BUF + 0x100, size_t(uint32_t(len) - left));
    }
    // Clears run and schedule enable, then pumps so that the controller lets go of the queue head
    // before the next transfer rewrites it.
    wr(ERIG_OPREG + EHCI_USBCMD, ERIG_ITC8);
    pump();
    return tokens;
}

USBDevice *EhciScheduleRig::addressed_device(int addr, const char *type)
{
    USBDevice *d = plug(type, "1", {"speedmask=4"});
    reset_port(0);
    EXPECT_TRUE(rd(ERIG_PORTSC) & EHCI_PORT_PED);
    // SET_ADDRESS goes to address 0, where a device answers after its port reset.
    EXPECT_TRUE(erig_done_ok(control(0, {0x00, 5, uint8_t(addr), 0, 0, 0, 0, 0}, 0)));
    EXPECT_EQ(d->addr, addr);
    // Status bits are cleared by writing ones, so the caller starts without those left by the
    // enumeration.
    wr(ERIG_OPREG + EHCI_USBSTS, 0x3f);
    return d;
}
