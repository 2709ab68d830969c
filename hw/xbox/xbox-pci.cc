// The nForce PCI side of the Xbox board: the host bridge and its root bus,
// the host function, the LPC bridge with the ISA bus and the interrupt
// routing, the SMBus host controller and the AGP bridge.
#include "util/osdep.h"

#include "hw/xbox/xbox-pci.h"

#include <array>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/acpi/acpi.h"
#include "hw/i2c/i2c.h"
#include "hw/i2c/smbus.h"
#include "hw/irq.h"
#include "hw/isa/isa.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pci_regs.h"
#include "hw/sysbus.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_xbox.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "zom/object.h"

namespace {

// ---- Host bridge ----

struct XboxPciHost {
    PCIHostBridge parent_obj;
    // The LPC bridge that routes the root bus's pins; null until created.
    PCIDevice *lpc;
};

XboxPciHost *xbox_pci_host(void *obj)
{
    return OBJECT_CHECK(XboxPciHost, obj, TYPE_XBOX_PCI_HOST);
}

// ---- LPC bridge ----

struct XboxLPCState {
    PCIDevice parent_obj;
    // The memory region that ISA devices map into; set before realize.
    MemoryRegion *isa_memory;
    ISABus *isa_bus;
    // The ISA bus's 16 lines, which the ISA devices drive, and the level
    // they drive on each.
    IrqLine **isa_irqs;
    bool isa_level[ISA_NUM_IRQS];
    // The 8259 inputs that the lines reach; null until connected.
    IrqLine **pic_irqs;
    bool bootrom_hidden;
    void (*rom_visible)(void *opaque, bool visible);
    void *rom_opaque;

    // The power-management block behind I/O BAR 0: the ACPI registers over
    // a file of plain bytes.
    MemoryRegion pm_io;
    MemoryRegion pm_ports;
    AcpiPmRegisters pm;
    uint8_t pm_bytes[XBOX_PM_SIZE];
    IrqLine *sci_irq;
    bool sci_level;
};

XboxLPCState *xbox_lpc(void *obj)
{
    return OBJECT_CHECK(XboxLPCState, obj, TYPE_XBOX_LPC);
}

// The board's fixed routing of the root bus's pins: the console's usual
// assignment (USB 1 and 9, network 4, audio 5 and 6, SMBus 11, graphics 3);
// IDE uses its legacy lines 14 and 15 and the spare pins are off.
constexpr std::array<uint8_t, XBOX_NUM_INT_PINS> default_route = {1, 9, 4, 5, 6, 11,
                                                                   0, 3, 0, 0, 0, 0};

// Drives the 8259 input isairq with the OR of every source on the line:
// the pins routed to it, the ISA devices on it and, on its line, the SCI.
// A route of 0 is no line: no pin reaches the timer's IRQ 0.
void lpc_update_isa_irq(XboxLPCState *s, int isairq)
{
    if (!s->pic_irqs) {
        return;
    }
    PCIBus *bus = pci_get_bus(&s->parent_obj);
    bool level = s->isa_level[isairq] || (isairq == XBOX_PM_SCI_IRQ && s->sci_level);
    for (int pin = 0; pin < XBOX_NUM_INT_PINS && isairq != 0; pin++) {
        level |= default_route[pin] == isairq && pci_bus_get_irq_level(bus, pin);
    }
    irq_set_level(s->pic_irqs[isairq], level);
}

void lpc_isa_set_irq(void *opaque, int n, int level)
{
    XboxLPCState *s = xbox_lpc(opaque);
    s->isa_level[n] = level != 0;
    lpc_update_isa_irq(s, n);
}

void lpc_sci_set_irq(void *opaque, int n, int level)
{
    XboxLPCState *s = xbox_lpc(opaque);
    s->sci_level = level != 0;
    lpc_update_isa_irq(s, XBOX_PM_SCI_IRQ);
}

void xbox_pci_set_irq(void *opaque, int pin, int level)
{
    XboxPciHost *h = xbox_pci_host(opaque);
    if (!h->lpc || pin < 0 || pin >= XBOX_NUM_INT_PINS || !default_route[pin]) {
        return;
    }
    lpc_update_isa_irq(xbox_lpc(h->lpc), default_route[pin]);
}

PCIINTxRoute xbox_route_intx_pin_to_irq(void *opaque, int pin)
{
    PCIINTxRoute route{PCI_INTX_DISABLED, -1};
    if (pin >= 0 && pin < XBOX_NUM_INT_PINS && default_route[pin]) {
        route = {PCI_INTX_ENABLED, default_route[pin]};
    }
    return route;
}

// ---- Power-management block ----

void pm_update_sci(AcpiPmRegisters *ar)
{
    XboxLPCState *s = container_of(ar, XboxLPCState, pm);
    acpi_update_sci(ar, s->sci_irq);
}

bool pm_is_gpe0(hwaddr addr)
{
    return addr >= XBOX_PM_GPE0 && addr < XBOX_PM_GPE0 + XBOX_PM_GPE0_LEN;
}

// Byte accesses of the ports that the ACPI registers leave: GPE0 goes to
// the core, every other port is a byte that keeps what was written.  An
// access that starts here and runs past GPE0's end (the firmware writes a
// word at its last enable byte) reaches the plain byte behind it.
uint64_t pm_ports_read(void *opaque, hwaddr addr, unsigned size)
{
    XboxLPCState *s = xbox_lpc(opaque);
    if (addr >= XBOX_PM_SIZE) {
        return 0;
    }
    if (pm_is_gpe0(addr)) {
        return acpi_gpe_ioport_readb(&s->pm, uint32_t(addr - XBOX_PM_GPE0));
    }
    return s->pm_bytes[addr];
}

void pm_ports_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    XboxLPCState *s = xbox_lpc(opaque);
    if (addr >= XBOX_PM_SIZE) {
        return;
    }
    if (pm_is_gpe0(addr)) {
        acpi_gpe_ioport_writeb(&s->pm, uint32_t(addr - XBOX_PM_GPE0), uint32_t(val));
        pm_update_sci(&s->pm);
        return;
    }
    s->pm_bytes[addr] = uint8_t(val);
}

const MemoryRegionOps pm_ports_ops = {
    .read = pm_ports_read,
    .write = pm_ports_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void pm_init(XboxLPCState *s)
{
    Object *owner = OBJECT(s);
    memory_region_init(&s->pm_io, owner, "xbox-pm", XBOX_PM_SIZE);
    memory_region_init_io(&s->pm_ports, owner, &pm_ports_ops, s, "xbox-pm-ports", XBOX_PM_SIZE);
    memory_region_add_subregion_overlap(&s->pm_io, 0, &s->pm_ports, -1);
    acpi_pm_tmr_init(&s->pm, pm_update_sci, &s->pm_io, ACPI_PM_TMR_WIDTH_32);
    acpi_pm1_evt_init(&s->pm, pm_update_sci, &s->pm_io);
    // Only S5 (sleep type 0) acts: the console has no suspend.
    acpi_pm1_cnt_init(&s->pm, &s->pm_io, true, true, XBOX_PM_S4_VAL);
    acpi_gpe_init(&s->pm, XBOX_PM_GPE0_LEN);
    s->sci_irq = zyva_allocate_irq(lpc_sci_set_irq, s, 0);
    pci_register_bar(&s->parent_obj, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->pm_io);
}

void pm_reset(XboxLPCState *s)
{
    acpi_pm1_evt_reset(&s->pm);
    acpi_pm1_cnt_reset(&s->pm);
    acpi_pm_tmr_reset(&s->pm);
    acpi_gpe_reset(&s->pm);
    memset(s->pm_bytes, 0, sizeof(s->pm_bytes));
    pm_update_sci(&s->pm);
}

// ---- LPC bridge: configuration, reset and saved state ----

void xbox_lpc_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    XboxLPCState *s = xbox_lpc(d);
    pci_default_write_config(d, address, val, len);

    // The hide bit is sticky: only a reset shows the boot ROM again.
    if (!s->bootrom_hidden && (d->config[XBOX_LPC_BOOTROM_CTRL] & XBOX_LPC_BOOTROM_HIDE)) {
        s->bootrom_hidden = true;
        trace_xbox_lpc_bootrom_visible(0);
        if (s->rom_visible) {
            s->rom_visible(s->rom_opaque, false);
        }
    }
}

void xbox_lpc_realize(PCIDevice *d, Error **errp)
{
    XboxLPCState *s = xbox_lpc(d);
    s->isa_bus = isa_bus_new(DEVICE(d), s->isa_memory ? s->isa_memory : get_system_memory(), pci_address_space_io(d), errp);
    if (!s->isa_bus) {
        return;
    }
    s->isa_irqs = irq_allocate_array(lpc_isa_set_irq, s, ISA_NUM_IRQS);
    isa_bus_irqs(s->isa_bus, s->isa_irqs);
    d->wmask[XBOX_LPC_BOOTROM_CTRL] = 0xff;
    pm_init(s);
}

void xbox_lpc_reset(Device *dev)
{
    XboxLPCState *s = xbox_lpc(dev);
    PCIDevice *d = &s->parent_obj;
    d->config[XBOX_LPC_BOOTROM_CTRL] = 0;
    s->bootrom_hidden = false;
    pm_reset(s);
    trace_xbox_lpc_bootrom_visible(1);
    if (s->rom_visible) {
        s->rom_visible(s->rom_opaque, true);
    }
}

int xbox_lpc_post_load(void *opaque, int version_id)
{
    XboxLPCState *s = xbox_lpc(opaque);
    // A stream from before the block has none: it starts as after reset.
    if (version_id < 2) {
        pm_reset(s);
    }
    // The SCI follows the loaded registers, which also re-arms the timer.
    pm_update_sci(&s->pm);
    // The boot ROM's visibility follows the loaded register.
    bool hidden = s->parent_obj.config[XBOX_LPC_BOOTROM_CTRL] & XBOX_LPC_BOOTROM_HIDE;
    s->bootrom_hidden = hidden;
    if (s->rom_visible) {
        s->rom_visible(s->rom_opaque, !hidden);
    }
    return 0;
}

const VMStateField vmstate_xbox_lpc_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, XboxLPCState),
    VMSTATE_UINT16_V(pm.evt.sts, XboxLPCState, 2),
    VMSTATE_UINT16_V(pm.evt.en, XboxLPCState, 2),
    VMSTATE_UINT16_V(pm.cnt.cnt, XboxLPCState, 2),
    VMSTATE_TIMER_PTR_V(pm.tmr.timer, XboxLPCState, 2),
    VMSTATE_INT64_V(pm.tmr.overflow_time, XboxLPCState, 2),
    VMSTATE_SUB_ARRAY(pm.gpe.sts, XboxLPCState, 0, XBOX_PM_GPE0_LEN / 2, 2, vmstate_info_uint8,
                      uint8_t),
    VMSTATE_SUB_ARRAY(pm.gpe.en, XboxLPCState, 0, XBOX_PM_GPE0_LEN / 2, 2, vmstate_info_uint8,
                      uint8_t),
    VMSTATE_UINT8_ARRAY_V(pm_bytes, XboxLPCState, XBOX_PM_SIZE, 2),
    // What the ISA devices drive: the bridge ORs it with the pins, and no
    // device drives its line again after a load.
    VMSTATE_BOOL_ARRAY_V(isa_level, XboxLPCState, ISA_NUM_IRQS, 2),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_xbox_lpc = {
    .name = "xbox-lpc",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = xbox_lpc_post_load,
    .fields = vmstate_xbox_lpc_fields,
};

// ---- SMBus host controller ----

struct XboxSMBusState {
    PCIDevice parent_obj;
    MemoryRegion io;
    I2CBus *smbus;
    uint16_t status;
    uint16_t control;
    uint16_t address;
    uint16_t data;
    uint16_t command;
};

XboxSMBusState *xbox_smbus(void *obj)
{
    return OBJECT_CHECK(XboxSMBusState, obj, TYPE_XBOX_SMBUS);
}

constexpr uint16_t SMB_ST_RESULT =
    XBOX_SMB_ST_ABORT | XBOX_SMB_ST_COLLISION | XBOX_SMB_ST_PRERR | XBOX_SMB_ST_DONE |
    XBOX_SMB_ST_TIMEOUT;

void smb_update_irq(XboxSMBusState *s)
{
    pci_set_irq(&s->parent_obj, (s->control & XBOX_SMB_CTL_IRQ_EN) && (s->status & SMB_ST_RESULT));
}

// Runs the whole cycle that the control register names; a slave that does
// not answer ends it with a protocol error.
void smb_transaction(XboxSMBusState *s)
{
    uint8_t addr = (s->address >> 1) & 0x7f;
    bool read = s->address & 1;
    uint8_t cmd = s->command & 0xff;
    int r;
    switch (s->control & XBOX_SMB_CTL_TYPE) {
    case XBOX_SMB_CYCLE_QUICK:
        r = smbus_quick_command(s->smbus, addr, read);
        break;
    case XBOX_SMB_CYCLE_BYTE:
        if (read) {
            r = smbus_receive_byte(s->smbus, addr);
            if (r >= 0) {
                s->data = r;
            }
        } else {
            r = smbus_send_byte(s->smbus, addr, cmd);
        }
        break;
    case XBOX_SMB_CYCLE_BYTE_DATA:
        if (read) {
            r = smbus_read_byte(s->smbus, addr, cmd);
            if (r >= 0) {
                s->data = r;
            }
        } else {
            r = smbus_write_byte(s->smbus, addr, cmd, s->data & 0xff);
        }
        break;
    case XBOX_SMB_CYCLE_WORD_DATA:
        if (read) {
            r = smbus_read_word(s->smbus, addr, cmd);
            if (r >= 0) {
                s->data = r;
            }
        } else {
            r = smbus_write_word(s->smbus, addr, cmd, s->data);
        }
        break;
    default:
        if (zyva_log_mask_has(LOG_UNIMP)) {
            zyva_log("xbox-smbus: cycle type %d is not implemented\n",
                     s->control & XBOX_SMB_CTL_TYPE);
        }
        r = -1;
        break;
    }
    trace_xbox_smbus_cycle(addr, read, s->control & XBOX_SMB_CTL_TYPE, cmd, r);
    s->status |= r < 0 ? XBOX_SMB_ST_PRERR : XBOX_SMB_ST_DONE;
}

uint16_t *smb_reg(XboxSMBusState *s, hwaddr reg)
{
    switch (reg) {
    case XBOX_SMB_STATUS:
        return &s->status;
    case XBOX_SMB_CONTROL:
        return &s->control;
    case XBOX_SMB_ADDRESS:
        return &s->address;
    case XBOX_SMB_DATA:
        return &s->data;
    case XBOX_SMB_COMMAND:
        return &s->command;
    default:
        return nullptr;
    }
}

// Byte accesses; the memory core splits the guest's 16-bit ones.
uint64_t smb_io_read(void *opaque, hwaddr addr, unsigned size)
{
    XboxSMBusState *s = xbox_smbus(opaque);
    uint16_t *r = smb_reg(s, addr & ~hwaddr(1));
    if (!r) {
        return 0;
    }
    return (*r >> (8 * (addr & 1))) & 0xff;
}

void smb_io_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    XboxSMBusState *s = xbox_smbus(opaque);
    hwaddr reg = addr & ~hwaddr(1);
    unsigned shift = 8 * (addr & 1);
    uint16_t v = uint16_t((val & 0xff) << shift);
    uint16_t keep = uint16_t(~(0xff << shift));
    switch (reg) {
    case XBOX_SMB_STATUS:
        // Written back to clear.
        s->status &= ~v;
        break;
    case XBOX_SMB_CONTROL:
        s->control = (s->control & keep) | v;
        if (s->control & XBOX_SMB_CTL_ABORT) {
            s->status |= XBOX_SMB_ST_ABORT;
            s->control &= ~XBOX_SMB_CTL_ABORT;
        } else if (s->control & XBOX_SMB_CTL_START) {
            s->control &= ~XBOX_SMB_CTL_START;
            smb_transaction(s);
        }
        break;
    default:
        if (uint16_t *r = smb_reg(s, reg)) {
            *r = (*r & keep) | v;
        }
        break;
    }
    smb_update_irq(s);
}

const MemoryRegionOps smb_io_ops = {
    .read = smb_io_read,
    .write = smb_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 2},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

void xbox_smbus_realize(PCIDevice *d, Error **errp)
{
    XboxSMBusState *s = xbox_smbus(d);
    d->config[PCI_INTERRUPT_PIN] = 0x01;
    memory_region_init_io(&s->io, OBJECT(d), &smb_io_ops, s, "xbox-smbus", XBOX_SMB_IO_SIZE);
    pci_register_bar(d, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    s->smbus = i2c_init_bus(DEVICE(d), "i2c");
}

void xbox_smbus_reset(Device *dev)
{
    XboxSMBusState *s = xbox_smbus(dev);
    s->status = s->control = s->address = s->data = s->command = 0;
    smb_update_irq(s);
}

const VMStateField vmstate_xbox_smbus_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, XboxSMBusState),
    VMSTATE_UINT16(status, XboxSMBusState),
    VMSTATE_UINT16(control, XboxSMBusState),
    VMSTATE_UINT16(address, XboxSMBusState),
    VMSTATE_UINT16(data, XboxSMBusState),
    VMSTATE_UINT16(command, XboxSMBusState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_xbox_smbus = {
    .name = "xbox-smbus",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_xbox_smbus_fields,
};

// The bridge's windows, which place the graphics processor's BARs.
const VMStateField vmstate_xbox_agp_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PCIBridge),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_xbox_agp = {
    .name = "xbox-agp",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_xbox_agp_fields,
};

// ---- Class records ----

void xbox_pci_host_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->user_creatable = false;
    dc->desc = "Xbox PCI host bridge";
}

void xbox_pci_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = PCI_VENDOR_ID_NVIDIA;
    k->device_id = PCI_DEVICE_ID_NVIDIA_XBOX_PCHB;
    k->revision = 0xa1;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    dc->desc = "Xbox PCI host function";
    // Part of the board, not a device the user plugs.
    dc->user_creatable = false;
}

void xbox_lpc_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = PCI_VENDOR_ID_NVIDIA;
    k->device_id = PCI_DEVICE_ID_NVIDIA_NFORCE_LPC;
    k->revision = 0xd4;
    k->class_id = PCI_CLASS_BRIDGE_ISA;
    k->realize = xbox_lpc_realize;
    k->config_write = xbox_lpc_write_config;
    dc->desc = "nForce LPC bridge";
    dc->reset = xbox_lpc_reset;
    dc->vmsd = &vmstate_xbox_lpc;
    dc->user_creatable = false;
}

void xbox_smbus_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = PCI_VENDOR_ID_NVIDIA;
    k->device_id = PCI_DEVICE_ID_NVIDIA_NFORCE_SMBUS;
    k->revision = 0xa1;
    k->class_id = PCI_CLASS_SERIAL_SMBUS;
    k->realize = xbox_smbus_realize;
    dc->desc = "nForce SMBus host controller";
    dc->reset = xbox_smbus_reset;
    dc->vmsd = &vmstate_xbox_smbus;
    dc->user_creatable = false;
}

// The nForce AGP bridge decodes a 32-bit prefetchable window: its type
// bits read 0 and the upper halves at 0x28-0x2F read 0 and ignore writes.
// Console firmware writes junk there, which must not move the window (and
// the graphics processor's aperture behind it) above 4 GiB.
void xbox_agp_realize(PCIDevice *d, Error **errp)
{
    pci_bridge_initfn(d, TYPE_PCI_BUS);
    for (uint8_t reg : {PCI_PREF_MEMORY_BASE, PCI_PREF_MEMORY_LIMIT}) {
        pci_set_word(d->config + reg,
                     pci_get_word(d->config + reg) & uint16_t(~PCI_PREF_RANGE_TYPE_MASK));
    }
    memset(d->config + PCI_PREF_BASE_UPPER32, 0, 8);
    memset(d->wmask + PCI_PREF_BASE_UPPER32, 0, 8);
}

void xbox_agp_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = PCI_VENDOR_ID_NVIDIA;
    k->device_id = PCI_DEVICE_ID_NVIDIA_NFORCE_AGP;
    k->revision = 0xa1;
    k->class_id = PCI_CLASS_BRIDGE_PCI;
    k->is_bridge = 1;
    k->realize = xbox_agp_realize;
    k->exit = pci_bridge_exitfn;
    k->config_write = pci_bridge_write_config;
    dc->desc = "nForce AGP to PCI bridge";
    dc->reset = pci_bridge_reset;
    dc->vmsd = &vmstate_xbox_agp;
    dc->user_creatable = false;
}

const InterfaceRegistration conventional_pci[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration xbox_pci_types[] = {
    {
        .name = TYPE_XBOX_PCI_HOST,
        .parent = TYPE_PCI_HOST_BRIDGE,
        .instance_size = sizeof(XboxPciHost),
        .class_init = xbox_pci_host_class_init,
    },
    {
        .name = TYPE_XBOX_PCI,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIDevice),
        .class_init = xbox_pci_class_init,
        .interfaces = conventional_pci,
    },
    {
        .name = TYPE_XBOX_LPC,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(XboxLPCState),
        .class_init = xbox_lpc_class_init,
        .interfaces = conventional_pci,
    },
    {
        .name = TYPE_XBOX_SMBUS,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(XboxSMBusState),
        .class_init = xbox_smbus_class_init,
        .interfaces = conventional_pci,
    },
    {
        .name = TYPE_XBOX_AGP,
        .parent = TYPE_PCI_BRIDGE,
        .instance_size = sizeof(PCIBridge),
        .class_init = xbox_agp_class_init,
        .interfaces = conventional_pci,
    },
};

void xbox_pci_register_types()
{
    type_register_static_array(xbox_pci_types, ARRAY_SIZE(xbox_pci_types));
}

} // namespace

type_init(xbox_pci_register_types)

int xbox_pci_slot_get_pirq(PCIDevice *dev, int pin)
{
    switch (PCI_SLOT(dev->devfn)) {
    case 1: // the SMBus host; the LPC bridge has no pin
        return 5;
    case 2: // first USB controller
        return 0;
    case 3: // second USB controller
        return 1;
    case 4: // network
        return 2;
    case 5: // audio processing unit
        return 3;
    case 6: // AC'97
        return 4;
    case 9: // IDE
        return 6;
    case 30: // AGP bridge, for the graphics processor behind it
        return 7;
    default:
        return 8 + int((PCI_SLOT(dev->devfn) + pin) % 4);
    }
}

bool xbox_lpc_bootrom_hidden(PCIDevice *lpc)
{
    return xbox_lpc(lpc)->bootrom_hidden;
}

void xbox_lpc_connect_irqs(PCIDevice *lpc, IrqLine **pic)
{
    XboxLPCState *s = xbox_lpc(lpc);
    s->pic_irqs = pic;
    for (int isairq = 0; isairq < ISA_NUM_IRQS; isairq++) {
        lpc_update_isa_irq(s, isairq);
    }
}

XboxPciBoard xbox_pci_init(MemoryRegion *address_space_mem, MemoryRegion *address_space_io,
                           MemoryRegion *pci_memory, void (*rom_visible)(void *opaque, bool visible),
                           void *opaque)
{
    Device *dev = zdev_create(nullptr, TYPE_XBOX_PCI_HOST);
    PCIHostBridge *h = PCI_HOST_BRIDGE(dev);
    XboxPciHost *xh = xbox_pci_host(dev);

    memory_region_init_io(&h->conf_mem, OBJECT(h), &pci_host_conf_le_ops, h, "pci-conf-idx", 4);
    memory_region_init_io(&h->data_mem, OBJECT(h), &pci_host_data_le_ops, h, "pci-conf-data", 4);
    memory_region_add_subregion(address_space_io, 0xcf8, &h->conf_mem);
    memory_region_add_subregion(address_space_io, 0xcfc, &h->data_mem);

    PCIBus *bus = pci_register_root_bus(dev, nullptr, xbox_pci_set_irq, xbox_pci_slot_get_pirq, xh,
                                        pci_memory, address_space_io, 0, XBOX_NUM_INT_PINS,
                                        TYPE_PCI_BUS);
    h->bus = bus;
    pci_bus_set_route_irq_fn(bus, xbox_route_intx_pin_to_irq);
    zdev_realize_or_exit(dev);

    XboxPciBoard board{};
    board.bus = bus;
    pci_create_simple_multifunction(bus, XBOX_DEVFN_HOST, true, TYPE_XBOX_PCI);

    PCIDevice *lpc = pci_create_multifunction(bus, XBOX_DEVFN_LPC, true, TYPE_XBOX_LPC);
    XboxLPCState *ls = xbox_lpc(lpc);
    ls->isa_memory = address_space_mem;
    ls->rom_visible = rom_visible;
    ls->rom_opaque = opaque;
    zdev_realize_or_exit(DEVICE(lpc));
    xh->lpc = lpc;
    board.lpc = lpc;
    board.isa_bus = ls->isa_bus;

    PCIDevice *smb = pci_create_simple_multifunction(bus, XBOX_DEVFN_SMBUS, true, TYPE_XBOX_SMBUS);
    board.smbus = xbox_smbus(smb)->smbus;

    PCIDevice *agp = pci_create_simple(bus, XBOX_DEVFN_AGP, TYPE_XBOX_AGP);
    board.agp_bus = pci_bridge_get_sec_bus(PCI_BRIDGE(agp));
    return board;
}
