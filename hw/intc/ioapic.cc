// The I/O APIC "ioapic": its 24 inputs, the register window, the
// redirection table with remote IRR, and the messages it writes into the
// local APICs' window.
#include "util/osdep.h"

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/i386/apic.h"
#include "hw/i386/ioapic_internal.h"
#include "hw/i386/pc.h"
#include "hw/intc/i8259.h"
#include "hw/zdev-properties.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Turns changes on the input pins into messages for the local APICs. A pin change sets or clears a
// bit in irr; ioapic_service then scans that bitmap, decodes each pending entry into this struct
// and stores data at addr. Writes to the redirection table run the same scan, since they may
// unmask a waiting pin. A level entry sets remote IRR when it is sent, which holds back further
// messages until ioapic_eoi_broadcast clears it. An edge entry drops its irr bit as it is sent and
// needs no EOI.
struct IoapicMessage {
    uint64_t addr;
    uint32_t data;
    bool masked;
    bool level;
};

IoapicMessage ioapic_entry_to_message(const IOAPICCommonState *s, uint64_t entry)
{
    IoapicMessage msg{};
    msg.masked = entry & IOAPIC_LVT_MASKED;
    msg.level = entry & IOAPIC_LVT_TRIGGER_MODE;
    const uint64_t dest_idx = (entry >> IOAPIC_LVT_DEST_IDX_SHIFT) & 0xffff;
    const uint64_t dest_mode = (entry >> 11) & 1;
    const uint32_t delivery_mode = uint32_t((entry >> IOAPIC_LVT_DELIV_MODE_SHIFT) & 7);
    uint32_t vector = uint32_t(entry & 0xff);
    if (delivery_mode == IOAPIC_DM_EXTINT) {
        // The 8259 pair supplies the vector of an ExtINT entry.
        vector = pic_master_device ? uint32_t(pic_read_irq(pic_master_device)) & 0xff : 0;
    }
    // The 16 bits of dest_idx land in address bits 4 to 19, and the destination mode in bit 2.
    msg.addr = APIC_DEFAULT_ADDRESS | (dest_idx << 4) | (dest_mode << 2);
    // Vector 0x31, level triggered, with delivery mode 1 gives 0x31 | 0x8000 | 0x100 = 0x8131.
    msg.data = vector | (uint32_t(msg.level) << 15) | (delivery_mode << 8);
    return msg;
}

// Falls back to the system memory space when there is no current machine, it is not a PC, or its
// ioapic_as is null.
AddressSpace *ioapic_address_space()
{
    auto *pcms = current_machine ? reinterpret_cast<PCMachine *>(object_dynamic_cast(
                                       OBJECT(current_machine), TYPE_PC_MACHINE))
                                 : nullptr;
    return pcms && pcms->ioapic_as ? pcms->ioapic_as : &address_space_memory;
}

// Scans all pins, not just the one that changed, so a call also sends other requests that have
// become deliverable. Masked pins keep their irr bit for a later pass.
void ioapic_service(IOAPICCommonState *s)
{
    for (int i = 0; i < IOAPIC_NUM_PINS; i++) {
        const uint32_t mask = 1u << i;
        if (!(s->irr & mask)) {
            continue;
        }
        uint64_t &entry = s->ioredtbl[i];
        const IoapicMessage msg = ioapic_entry_to_message(s, entry);
        if (msg.masked) {
            continue;
        }
        if (!msg.level) {
            // An edge is used up by its one message, while a level pin stays pending until its
            // line drops.
            s->irr &= ~mask;
        } else {
            // The old value must be read before the bit is set: it tells a new delivery from one
            // still waiting for its EOI.
            const bool was_set = entry & IOAPIC_LVT_REMOTE_IRR;
            trace_ioapic_set_remote_irr(i);
            entry |= IOAPIC_LVT_REMOTE_IRR;
            if (was_set) {
                // The guest still handles the previous one.
                continue;
            }
        }
        stl_le_phys(ioapic_address_space(), msg.addr, msg.data);
    }
}

// Here vector is an input pin number, not the vector field of an entry. For level pins irr follows
// the line; for edge pins it records a rise.
void ioapic_set_irq(void *opaque, int vector, int level)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    trace_ioapic_set_irq(vector, level);
    // ISA IRQ 0 arrives on GSI 2.
    if (vector == 0) {
        vector = 2;
    }
    if (vector < 0 || vector >= IOAPIC_NUM_PINS) {
        return;
    }
    const uint32_t mask = 1u << vector;
    const uint64_t entry = s->ioredtbl[vector];
    if (entry & IOAPIC_LVT_TRIGGER_MODE) {
        if (level) {
            // The bit is recorded even for a masked entry, so unmasking it later through
            // ioapic_mem_write delivers the request. While remote IRR is set, the rescan is left
            // to the EOI.
            s->irr |= mask;
            if (!(entry & IOAPIC_LVT_REMOTE_IRR)) {
                ioapic_service(s);
            }
        } else {
            s->irr &= ~mask;
        }
    } else if (level && !(entry & IOAPIC_LVT_MASKED)) {
        // A request on a masked edge entry is lost, as is a falling edge.
        s->irr |= mask;
        ioapic_service(s);
    }
}

// Clearing the bit on a switch to edge lets a guest drop remote IRR without an EOI, by going to
// edge and back to level.
void ioapic_clear_edge_remote_irr(uint64_t *entry)
{
    if (!(*entry & IOAPIC_LVT_TRIGGER_MODE)) {
        *entry &= ~IOAPIC_LVT_REMOTE_IRR;
    }
}

uint64_t ioapic_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    uint32_t val = 0;

    // Only the low byte of the address selects a register, so the block repeats every 0x100 bytes
    // of the 0x1000-byte region.
    switch (addr & 0xff) {
    case IOAPIC_IOREGSEL:
        val = s->ioregsel;
        break;
    case IOAPIC_IOWIN:
        // The data window takes 32-bit accesses only: a narrower read gives 0, and a narrower
        // write is ignored.
        if (size != 4) {
            break;
        }
        switch (s->ioregsel) {
        case IOAPIC_REG_ID:
        case IOAPIC_REG_ARB:
            val = uint32_t(s->id) << IOAPIC_ID_SHIFT;
            break;
        case IOAPIC_REG_VER:
            // This field holds the highest entry number, not the count, so 24 pins give 23.
            val = s->version | (uint32_t(IOAPIC_NUM_PINS - 1) << IOAPIC_VER_ENTRIES_SHIFT);
            break;
        default:
            if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE &&
                s->ioregsel < IOAPIC_REG_REDTBL_BASE + 2 * IOAPIC_NUM_PINS) {
                const int index = (s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1;
                const uint64_t entry = s->ioredtbl[index];
                val = (s->ioregsel & 1) ? uint32_t(entry >> 32) : uint32_t(entry);
            }
            break;
        }
        break;
    default:
        break;
    }
    trace_ioapic_mem_read(uint8_t(addr), s->ioregsel, uint8_t(size), val);
    return val;
}

void ioapic_mem_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    IOAPICCommonState *s = static_cast<IOAPICCommonState *>(opaque);
    const uint32_t val = uint32_t(data);

    trace_ioapic_mem_write(uint8_t(addr), s->ioregsel, uint8_t(size), val);
    switch (addr & 0xff) {
    case IOAPIC_IOREGSEL:
        s->ioregsel = uint8_t(val);
        break;
    case IOAPIC_IOWIN:
        if (size != 4) {
            break;
        }
        switch (s->ioregsel) {
        case IOAPIC_REG_ID:
            s->id = uint8_t((val >> IOAPIC_ID_SHIFT) & IOAPIC_ID_MASK);
            break;
        case IOAPIC_REG_VER:
        case IOAPIC_REG_ARB:
            break;
        default:
            if (s->ioregsel >= IOAPIC_REG_REDTBL_BASE &&
                s->ioregsel < IOAPIC_REG_REDTBL_BASE + 2 * IOAPIC_NUM_PINS) {
                const int index = (s->ioregsel - IOAPIC_REG_REDTBL_BASE) >> 1;
                uint64_t &entry = s->ioredtbl[index];
                // Taken before the merge, since a write of the low half overwrites these bits with
                // guest data.
                const uint64_t ro_bits = entry & IOAPIC_RO_BITS;
                if (s->ioregsel & 1) {
                    entry = (entry & 0xffffffffull) | (uint64_t(val) << 32);
                } else {
                    entry = (entry & ~0xffffffffull) | val;
                }
                // Delivery status and remote IRR belong to the device.
                entry = (entry & ~IOAPIC_RO_BITS) | ro_bits;
                ioapic_clear_edge_remote_irr(&entry);
                // Runs once the entry is complete, because the write may have unmasked a pin whose
                // irr bit is already set.
                ioapic_service(s);
            }
            break;
        }
        break;
    case IOAPIC_EOI:
        // The EOI register exists from version 0x20 on.
        if (size == 4 && s->version == 0x20) {
            // This reaches every I/O APIC in the table, not just the one written. A value above
            // 0xff matches no entry, as vectors are 8 bits wide.
            ioapic_eoi_broadcast(int(val));
        }
        break;
    default:
        break;
    }
}

const MemoryRegionOps ioapic_io_ops = {
    .read = ioapic_mem_read,
    .write = ioapic_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void ioapic_realize(Device *dev, Error **errp)
{
    IOAPICCommonState *s = IOAPIC_COMMON(dev);
    if (s->version != 0x11 && s->version != 0x20) {
        error_set_generic(errp, "IOAPIC only supports version 0x11 or 0x20 (default: 0x%x).",
                          IOAPIC_VER_DEF);
        return;
    }
    memory_region_init_io(&s->io_memory, OBJECT(s), &ioapic_io_ops, s, "ioapic", 0x1000);
    zdev_init_gpio_in_named_with_opaque(dev, ioapic_set_irq, s, nullptr, IOAPIC_NUM_PINS);
    // The slot is filled last, so a refused version leaves it untouched. ioapic_common_realize has
    // already checked the index and raises the counter afterwards.
    ioapic_table[ioapic_no] = s;
}

const DeviceProperty ioapic_properties[] = {
    DEFINE_PROP_UINT8("version", IOAPICCommonState, version, IOAPIC_VER_DEF),
    DEFINE_PROP_END_OF_LIST(),
};

void ioapic_class_init(ObjectClass *klass, void *data)
{
    IOAPICCommonClass *k = IOAPIC_COMMON_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    // This sets the class hook and not dc->realize, which must stay the base's function, as that
    // one calls the hook.
    k->realize = ioapic_realize;
    dc->reset = ioapic_reset_common;
    device_class_set_props(dc, ioapic_properties);
}

void ioapic_register_types()
{
    static const TypeRegistration type = {
        .name = TYPE_IOAPIC,
        .parent = TYPE_IOAPIC_COMMON,
        .instance_size = sizeof(IOAPICCommonState),
        .class_init = ioapic_class_init,
    };
    type_register_static(&type);
}

} // namespace

type_init(ioapic_register_types)

    void ioapic_eoi_broadcast(int vector)
{
    trace_ioapic_eoi_broadcast(vector);
    for (int i = 0; i < MAX_IOAPICS; i++) {
        IOAPICCommonState *s = ioapic_table[i];
        if (!s) {
            continue;
        }
        for (int n = 0; n < IOAPIC_NUM_PINS; n++) {
            uint64_t &entry = s->ioredtbl[n];
            // Several entries may share a vector, so the search goes on after a match.
            if (!(entry & IOAPIC_LVT_REMOTE_IRR) || int(entry & 0xff) != vector) {
                continue;
            }
            trace_ioapic_clear_remote_irr(n, vector);
            entry &= ~IOAPIC_LVT_REMOTE_IRR;
            // A level line that is still high has kept its irr bit, so it is sent again now that
            // remote IRR is clear.
            if (!(entry & IOAPIC_LVT_MASKED) && (s->irr & (1u << n))) {
                ioapic_service(s);
            }
        }
    }
}
