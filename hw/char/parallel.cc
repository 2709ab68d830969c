// The PC parallel port: an emulated printer handshake, or pass-through of
// every register access to a back-end that understands the parallel-port
// control requests; on the ISA bus as "isa-parallel" and memory-mapped.
#include "util/osdep.h"

#include <cassert>

#include "chardev/char-fe.h"
#include "chardev/char-serial-ioctl.h"
#include "exec/ioport.h"
#include "hw/char/parallel.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/reset.h"
#include "hw/zdev-properties-system.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/device-lists.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Models an eight-register parallel port in two ways that share one ParallelState. The emulated
// path plays a printer: a strobe in the control register sends the latched data byte to the
// chardev, and status reads walk the handshake back to ready. The pass-through path turns register
// accesses into back-end ioctls and keeps shadow copies of data, status and control. The ISA
// realize step probes the back-end with a status ioctl and picks the port list from the answer,
// while the memory-mapped form uses the emulated path alone.
enum : unsigned {
    PARA_REG_DATA = 0,
    PARA_REG_STS = 1,
    PARA_REG_CTR = 2,
    // Registers 3 and 4 do something on the pass-through port only. The emulated switches send
    // them to default, so writes are dropped and reads give 0xFF.
    PARA_REG_EPP_ADDR = 3,
    PARA_REG_EPP_DATA = 4,
};

// Status bits.  "Busy" is active low: set means ready.
constexpr uint8_t PARA_STS_BUSY = 0x80;
constexpr uint8_t PARA_STS_ACK = 0x40;
constexpr uint8_t PARA_STS_ONLINE = 0x10;
constexpr uint8_t PARA_STS_ERROR = 0x08;
constexpr uint8_t PARA_STS_TMOUT = 0x01;

// Control bits.
constexpr uint8_t PARA_CTR_DIR = 0x20;
constexpr uint8_t PARA_CTR_INTEN = 0x10;
constexpr uint8_t PARA_CTR_SELECT = 0x08;
// Active low for the emulated printer: a control write with this bit clear resets the status
// lines.
constexpr uint8_t PARA_CTR_INIT = 0x04;
constexpr uint8_t PARA_CTR_STROBE = 0x01;
// Bits 6-7 read back as 1 once the register was written.
constexpr uint8_t PARA_CTR_FORCED = 0xC0;
// The control bits that decide whether EPP cycles may run.
constexpr uint8_t PARA_CTR_EPP_MASK = 0x2F;
// The mask ignores interrupt enable and the two forced bits. A stored 0xD4 gives 0x04 and permits
// a write, 0xE4 gives 0x24 and permits a read, and the reset value 0xCC gives 0x0C and permits
// neither.
constexpr uint8_t PARA_CTR_EPP_WRITE = PARA_CTR_INIT;
constexpr uint8_t PARA_CTR_EPP_READ = PARA_CTR_DIR | PARA_CTR_INIT;

// State of one port, embedded in the ISA device or allocated by parallel_mm_init. iomem and
// reg_shift serve the memory-mapped form, hw_driver and portio_list the ISA form; the register
// bytes, irq and chr are common to both.
struct ParallelState {
    MemoryRegion iomem;
    uint8_t dataw;
    // Last byte read from the back-end's data lines. On the emulated port only reset and a loaded
    // state set it.
    uint8_t datar;
    uint8_t status;
    // 0 until the first write.
    uint8_t control;
    IrqLine *irq;
    // Wanted level of the interrupt line, 0 or 1. On the emulated port a control write raises it
    // and a status read clears it.
    int32_t irq_pending;
    CharFrontEnd chr;
    // Register accesses pass through to the back-end.
    int hw_driver;
    // Sticky: set by a failed EPP cycle, shown as bit 0 of status, cleared by writing 1 to that
    // bit or by reset.
    int32_t epp_timeout;
    // Spacing of the memory-mapped registers as a shift: with 2, register 1 sits at offset 4.
    int reg_shift;
    PortioList portio_list;
};

struct ISAParallelState {
    ISADevice parent_obj;

    // UINT32_MAX in index or iobase asks realize to choose: index becomes the number of ports
    // already realized, and iobase then comes from the table below.
    uint32_t index;
    uint32_t iobase;
    uint32_t isairq;
    ParallelState state;
};

#define ISA_PARALLEL(obj) OBJECT_CHECK(ISAParallelState, (obj), TYPE_ISA_PARALLEL)

// Indexed by port number, so the order decides which base an index gets: index 1 defaults to
// 0x278.
constexpr uint16_t isa_parallel_io[MAX_PARALLEL_PORTS] = {0x378, 0x278, 0x3BC};

// Ports realized so far in the process.
int isa_parallel_count;

// Callers change irq_pending first; the line does not follow it until this runs.
void parallel_update_irq(ParallelState *s)
{
    irq_set_level(s->irq, s->irq_pending);
}

// Restores the idle register values for both port forms. hw_driver stays as it is, because the
// port handlers were chosen at realize and are not chosen again.
void parallel_reset(void *opaque)
{
    auto *s = static_cast<ParallelState *>(opaque);

    s->datar = 0xFF;
    s->dataw = 0xFF;
    // Adds up to 0xD9. The init pulse in parallel_write_sw gives 0xD8 instead, without the timeout
    // bit.
    s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR | PARA_STS_TMOUT;
    s->control = PARA_CTR_SELECT | PARA_CTR_INIT | PARA_CTR_FORCED;
    s->irq_pending = 0;
    s->epp_timeout = 0;
}

// ---- Emulated port ----

void parallel_write_sw(ParallelState *s, unsigned reg, uint8_t val)
{
    // Sending a byte takes three writes: 0x41 to data, then 0x0D to control to raise the strobe,
    // then 0x0C to drop it. The first only latches, the second clears ready and sends 0x41, and
    // the third raises the interrupt if the control value before it had interrupt enable set.
    switch (reg) {
    case PARA_REG_DATA:
        s->dataw = val;
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        val |= PARA_CTR_FORCED;
        // Init low wins over the other bits: status returns to ready and no byte is sent, whatever
        // the strobe does.
        if (!(val & PARA_CTR_INIT)) {
            s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR;
        } else if (val & PARA_CTR_SELECT) {
            // Reached only with init and select both set. Without select a strobe sends nothing
            // and leaves the status alone.
            if (val & PARA_CTR_STROBE) {
                s->status &= uint8_t(~PARA_STS_BUSY);
                // The byte goes out on the rising edge of the strobe only.
                if (!(s->control & PARA_CTR_STROBE)) {
                    // The result is not looked at: the handshake the guest sees depends on its
                    // register accesses alone.
                    zyva_chr_fe_write_all(&s->chr, &s->dataw, 1);
                }
            } else if (s->control & PARA_CTR_INTEN) {
                // The test above uses the old control value, so the write that first sets
                // interrupt enable raises nothing itself.
                s->irq_pending = 1;
            }
        }
        parallel_update_irq(s);
        // Stored last, because the strobe edge and the interrupt test compare the new value with
        // the one still held here.
        s->control = val;
        break;
    default:
        break;
    }
}

// Only a status read has side effects: it moves the handshake on, so it is the guest's polling
// that makes the printer ready again.
uint8_t parallel_read_sw(ParallelState *s, unsigned reg)
{
    uint8_t ret = 0xFF;

    switch (reg) {
    case PARA_REG_DATA:
        ret = (s->control & PARA_CTR_DIR) ? s->datar : s->dataw;
        break;
    case PARA_REG_STS:
        // Taken before the handshake advances. If a strobe turned 0xD9 into 0x59 and has been
        // dropped again, successive reads give 0x59, 0x19 and 0xD9.
        ret = s->status;
        // The read acknowledges the interrupt; the line itself falls in parallel_update_irq below.
        s->irq_pending = 0;
        // The printer's answer to a strobe: the first read after it drops
        // acknowledge, the second brings acknowledge and ready back.
        if (!(s->status & PARA_STS_BUSY) && !(s->control & PARA_CTR_STROBE)) {
            if (s->status & PARA_STS_ACK) {
                s->status &= uint8_t(~PARA_STS_ACK);
            } else {
                s->status |= PARA_STS_ACK | PARA_STS_BUSY;
            }
        }
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        ret = s->control;
        break;
    default:
        break;
    }
    return ret;
}

uint32_t parallel_ioport_read_sw(void *opaque, uint32_t addr)
{
    return parallel_read_sw(static_cast<ParallelState *>(opaque), addr & 7);
}

void parallel_ioport_write_sw(void *opaque, uint32_t addr, uint32_t val)
{
    parallel_write_sw(static_cast<ParallelState *>(opaque), addr & 7, uint8_t(val));
}

// ---- Pass-through port ----

bool epp_write_allowed(const ParallelState *s)
{
    return (s->control & PARA_CTR_EPP_MASK) == PARA_CTR_EPP_WRITE;
}

// Needs the direction bit on top of init, so reads and writes are never allowed at the same time.
bool epp_read_allowed(const ParallelState *s)
{
    return (s->control & PARA_CTR_EPP_MASK) == PARA_CTR_EPP_READ;
}

// One EPP data cycle of count bytes, little-endian; a failure shows as the
// timeout bit.
bool parallel_epp_data(ParallelState *s, bool write, uint32_t *value, int count)
{
    uint8_t buf[4];
    // A two-byte 0x1234 goes out as 0x34, 0x12. For a read the loop only gives buf defined
    // contents before the ioctl. count must not exceed the four bytes of buf.
    for (int i = 0; i < count; i++) {
        buf[i] = uint8_t(*value >> (8 * i));
    }
    ZyvaParallelIOArg arg{buf, count};
    if (zyva_chr_fe_ioctl(&s->chr, write ? CHR_IOCTL_PP_EPP_WRITE : CHR_IOCTL_PP_EPP_READ, &arg) <
        0) {
        s->epp_timeout = 1;
        // value is left untouched here, so a reader that preset it to all ones returns all ones
        // after a failure.
        return false;
    }
    if (!write) {
        *value = 0;
        for (int i = 0; i < count; i++) {
            *value |= uint32_t(buf[i]) << (8 * i);
        }
    }
    return true;
}

// Forwards register writes as ioctls and shadows them. Data and control writes that repeat the
// shadowed value are not forwarded again.
void parallel_ioport_write_hw(void *opaque, uint32_t addr, uint32_t val32)
{
    auto *s = static_cast<ParallelState *>(opaque);
    uint8_t parm = uint8_t(val32);

    switch (addr & 7) {
    case PARA_REG_DATA:
        if (parm != s->dataw) {
            zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_WRITE_DATA, &parm);
            s->dataw = parm;
        }
        break;
    case PARA_REG_STS:
        // The only writable status bit: 1 clears the timeout, 0 keeps it.
        if (parm & PARA_STS_TMOUT) {
            s->epp_timeout = 0;
        }
        break;
    case PARA_REG_CTR: {
        const uint8_t val = parm | PARA_CTR_FORCED;
        // Both sides carry the forced bits, so writing 0x0C over a stored 0xCC sends nothing.
        if (val == s->control) {
            break;
        }
        // A change of direction goes out as its own request, ahead of the control byte.
        if ((val ^ s->control) & PARA_CTR_DIR) {
            int dir = (val & PARA_CTR_DIR) ? 1 : 0;
            zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_DATA_DIR, &dir);
            parm &= uint8_t(~PARA_CTR_DIR);
        }
        zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_WRITE_CONTROL, &parm);
        s->control = val;
        break;
    }
    case PARA_REG_EPP_ADDR:
        // The shadowed control value decides whether a cycle runs. A write in the wrong mode is
        // dropped and does not set the timeout.
        if (epp_write_allowed(s) &&
            zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_EPP_WRITE_ADDR, &parm) < 0) {
            s->epp_timeout = 1;
        }
        break;
    case PARA_REG_EPP_DATA:
        if (epp_write_allowed(s)) {
            uint32_t value = parm;
            parallel_epp_data(s, true, &value, 1);
        }
        break;
    default:
        break;
    }
}

uint32_t parallel_ioport_read_hw(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ParallelState *>(opaque);
    uint8_t byte = 0xFF;

    switch (addr & 7) {
    case PARA_REG_DATA:
        if (zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_READ_DATA, &byte) < 0) {
            byte = 0xFF;
        }
        s->datar = byte;
        return byte;
    case PARA_REG_STS:
        if (zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_READ_STATUS, &byte) < 0) {
            byte = 0xFF;
        }
        // Bit 0 comes from epp_timeout, not from the back-end: a failed status request reads as
        // 0xFE with no timeout pending and as 0xFF with one.
        byte = uint8_t((byte & ~PARA_STS_TMOUT) | (s->epp_timeout ? PARA_STS_TMOUT : 0));
        s->status = byte;
        return byte;
    case PARA_REG_CTR:
        // Until the guest writes it, the register shows the port's own.
        if (s->control == 0) {
            if (zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_READ_CONTROL, &byte) < 0) {
                byte = 0xFF;
            }
            s->control = byte;
        }
        return s->control;
    case PARA_REG_EPP_ADDR:
        // No cycle is started in the wrong mode, so the timeout bit stays as it was, unlike after
        // the failed cycle below.
        if (!epp_read_allowed(s)) {
            return 0xFF;
        }
        if (zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_EPP_READ_ADDR, &byte) < 0) {
            s->epp_timeout = 1;
            byte = 0xFF;
        }
        return byte;
    case PARA_REG_EPP_DATA: {
        if (!epp_read_allowed(s)) {
            return 0xFF;
        }
        // Preset for the failure case, in which parallel_epp_data leaves it alone and the read
        // returns 0xFF.
        uint32_t value = 0xFF;
        parallel_epp_data(s, false, &value, 1);
        return value & 0xFF;
    }
    default:
        return 0xFF;
    }
}

// A 16-bit access is one two-byte cycle, not two single ones. The result is 0xFFFF when the mode
// forbids the cycle or the cycle fails.
uint32_t parallel_ioport_eppdata_read_hw2(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ParallelState *>(opaque);
    if (!epp_read_allowed(s)) {
        return 0xFFFF;
    }
    uint32_t value = 0xFFFF;
    parallel_epp_data(s, false, &value, 2);
    return value & 0xFFFF;
}

// The low 16 bits of val go out in one cycle, low byte first; in the wrong mode nothing happens.
void parallel_ioport_eppdata_write_hw2(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<ParallelState *>(opaque);
    if (epp_write_allowed(s)) {
        uint32_t value = val & 0xFFFF;
        parallel_epp_data(s, true, &value, 2);
    }
}

// The four-byte cycle is the longest one and fills buf in parallel_epp_data completely.
uint32_t parallel_ioport_eppdata_read_hw4(void *opaque, uint32_t addr)
{
    auto *s = static_cast<ParallelState *>(opaque);
    if (!epp_read_allowed(s)) {
        return 0xFFFFFFFF;
    }
    uint32_t value = 0xFFFFFFFF;
    parallel_epp_data(s, false, &value, 4);
    return value;
}

void parallel_ioport_eppdata_write_hw4(void *opaque, uint32_t addr, uint32_t val)
{
    auto *s = static_cast<ParallelState *>(opaque);
    if (epp_write_allowed(s)) {
        uint32_t value = val;
        parallel_epp_data(s, true, &value, 4);
    }
}

// The ECP registers are not modelled.
uint32_t parallel_ioport_ecp_read(void *opaque, uint32_t addr)
{
    return 0xFF;
}

void parallel_ioport_ecp_write(void *opaque, uint32_t addr, uint32_t val) {}

// The ports the lists below span.
constexpr uint32_t PARALLEL_SW_IO_WINDOW = 8;
// The last list entry ends at offset 0x407, hence 0x408 ports. This has to change together with
// the list, since realize checks the window and then registers the list.
constexpr uint32_t PARALLEL_HW_IO_WINDOW = 0x400 + 8;

// Each entry gives offset, number of ports, access width and the two handlers. Offset 4 is covered
// three times because byte, 16-bit and 32-bit accesses to EPP data run cycles of different length.
const MemoryRegionPortio isa_parallel_portio_hw_list[] = {
    {0, 8, 1, parallel_ioport_read_hw, parallel_ioport_write_hw},
    {4, 1, 2, parallel_ioport_eppdata_read_hw2, parallel_ioport_eppdata_write_hw2},
    {4, 1, 4, parallel_ioport_eppdata_read_hw4, parallel_ioport_eppdata_write_hw4},
    {0x400, 8, 1, parallel_ioport_ecp_read, parallel_ioport_ecp_write},
    PORTIO_END_OF_LIST(),
};

const MemoryRegionPortio isa_parallel_portio_sw_list[] = {
    {0, 8, 1, parallel_ioport_read_sw, parallel_ioport_write_sw},
    PORTIO_END_OF_LIST(),
};

// Realize installs this without a receive handler: the port makes no use of input bytes.
int parallel_can_receive(void *opaque)
{
    return 1;
}

// Each check builds on the one before: index must be settled and below the limit before it may
// select a base. The count, the IRQ, the reset handler and the port list come after the last
// check, so a refused device leaves the count unchanged.
void parallel_isa_realizefn(Device *dev, Error **errp)
{
    ISAParallelState *isa = ISA_PARALLEL(dev);
    ISADevice *isadev = ISA_DEVICE(dev);
    ParallelState *s = &isa->state;

    if (!zyva_chr_fe_has_chardev(&s->chr)) {
        error_set_generic(errp, "Can't create parallel device, empty char device");
        return;
    }
    // With one port already realized, an unset index becomes 1 and an unset iobase then becomes
    // 0x278.
    if (isa->index == UINT32_MAX) {
        isa->index = uint32_t(isa_parallel_count);
    }
    if (isa->index >= uint32_t(MAX_PARALLEL_PORTS)) {
        error_set_generic(errp, "Max. supported number of parallel ports is %d.",
                          MAX_PARALLEL_PORTS);
        return;
    }
    if (isa->iobase == UINT32_MAX) {
        isa->iobase = isa_parallel_io[isa->index];
    }
    if (!isa_check_irq(int(isa->isairq), errp)) {
        return;
    }

    zyva_chr_fe_set_handlers(&s->chr, parallel_can_receive, nullptr, nullptr, nullptr, s, nullptr,
                             true);
    uint8_t dummy = 0;
    // The probe: a back-end that answers the status request gets the pass-through handlers, any
    // other result leaves the emulation in place.
    if (zyva_chr_fe_ioctl(&s->chr, CHR_IOCTL_PP_READ_STATUS, &dummy) == 0) {
        s->hw_driver = 1;
        s->status = dummy;
    }
    // A port passed to a host one also decodes the ECP registers 0x400
    // above it.  A refused window leaves the handlers to the chardev
    // property, which drops them with the device.
    uint32_t window = s->hw_driver ? PARALLEL_HW_IO_WINDOW : PARALLEL_SW_IO_WINDOW;
    if (!isa_check_io_window(TYPE_ISA_PARALLEL, isa->iobase, window, errp)) {
        return;
    }
    isa_parallel_count++;

    isa_init_irq(isadev, &s->irq, int(isa->isairq));
    reset_handler_register(parallel_reset, s);

    isa_register_portio_list(
        isadev, &s->portio_list, uint16_t(isa->iobase),
        s->hw_driver ? isa_parallel_portio_hw_list : isa_parallel_portio_sw_list, s, "parallel");
}

// hw_driver is not saved, so the receiving side keeps the result of its own probe.
const VMStateDescription vmstate_parallel_isa = {
    .name = "parallel_isa",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(state.dataw, ISAParallelState),
            VMSTATE_UINT8(state.datar, ISAParallelState),
            VMSTATE_UINT8(state.status, ISAParallelState),
            VMSTATE_UINT8(state.control, ISAParallelState),
            VMSTATE_INT32(state.irq_pending, ISAParallelState),
            VMSTATE_INT32(state.epp_timeout, ISAParallelState),
            VMSTATE_END_OF_LIST(),
        },
};

// irq defaults to 7 whatever the index, while the defaults of index and iobase only mean that
// realize chooses.
const DeviceProperty parallel_isa_properties[] = {
    DEFINE_PROP_UINT32("index", ISAParallelState, index, UINT32_MAX),
    DEFINE_PROP_UINT32("iobase", ISAParallelState, iobase, UINT32_MAX),
    DEFINE_PROP_UINT32("irq", ISAParallelState, isairq, 7),
    DEFINE_PROP_CHR("chardev", ISAParallelState, state.chr),
    DEFINE_PROP_END_OF_LIST(),
};

void parallel_isa_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->realize = parallel_isa_realizefn;
    dc->vmsd = &vmstate_parallel_isa;
    device_class_set_props(dc, parallel_isa_properties);
    dc->categories |= 1ul << DEVICE_CATEGORY_INPUT;
}

const TypeRegistration parallel_isa_info = {
    .name = TYPE_ISA_PARALLEL,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(ISAParallelState),
    .class_init = parallel_isa_class_initfn,
};

void parallel_register_types()
{
    type_register_static(&parallel_isa_info);
}

// ---- Memory-mapped port ----

uint64_t parallel_mm_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<ParallelState *>(opaque);
    // Size 1 gives 0xFF and size 2 gives 0xFFFF. A register is one byte, so wider reads have zeros
    // above it.
    const uint64_t mask = size >= 4 ? 0xFFFFFFFF : (uint64_t(1) << (8 * size)) - 1;
    // No masking with 7 is needed: parallel_mm_init makes the region 8 << reg_shift bytes long, so
    // the shifted offset stays within 0 to 7.
    return parallel_read_sw(s, unsigned(addr >> s->reg_shift)) & mask;
}

// Only the low byte of a wider access reaches the register.
void parallel_mm_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    auto *s = static_cast<ParallelState *>(opaque);
    parallel_write_sw(s, unsigned(addr >> s->reg_shift), uint8_t(value));
}

const MemoryRegionOps parallel_mm_ops = {
    .read = parallel_mm_read,
    .write = parallel_mm_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

} // namespace

// The properties have to be set before realize, which reads them. iobase stays unset, so it
// follows from index.
void parallel_init(ISABus *bus, int index, Chardev *chr)
{
    Device *dev = DEVICE(isa_create(bus, TYPE_ISA_PARALLEL));
    zdev_prop_set_uint32(dev, "index", uint32_t(index));
    zdev_prop_set_chr(dev, "chardev", chr, &error_fatal);
    zdev_realize_or_exit(dev);
}

// Empty slots are skipped but keep their number: if only slot 1 is filled, that port still gets
// index 1 and base 0x278.
void parallel_hds_isa_init(ISABus *bus, int n)
{
    assert(n <= MAX_PARALLEL_PORTS);

    for (int i = 0; i < n; i++) {
        if (parallel_hds[i]) {
            parallel_init(bus, i, parallel_hds[i]);
        }
    }
}

// The reset list and the memory region keep using the allocated state after the return, so it must
// not be freed here. No probe is made, so the port is emulated even over a back-end that could
// pass accesses through.
bool parallel_mm_init(MemoryRegion *address_space, hwaddr base, int it_shift, IrqLine *irq,
                      Chardev *chr)
{
    auto *s = g_new0(ParallelState, 1);
    s->irq = irq;
    zyva_chr_fe_init(&s->chr, chr, &error_fatal);
    s->reg_shift = it_shift;
    reset_handler_register(parallel_reset, s);

    // Eight registers, each 1 << it_shift bytes apart: a shift of 2 gives 32 bytes.
    memory_region_init_io(&s->iomem, nullptr, &parallel_mm_ops, s, "parallel",
                          uint64_t(8) << it_shift);
    memory_region_add_subregion(address_space, base, &s->iomem);
    return true;
}

type_init(parallel_register_types)
