// The standard hot-plug controller: working registers, slot commands,
// events and the interrupt, the configuration-space window, hot plug and
// the saved state.
#include "util/osdep.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/shpc.h"
#include "hw/zdev-core.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Working registers.
constexpr unsigned SHPC_BASE_OFFSET = 0x00;
constexpr unsigned SHPC_SLOTS_33 = 0x04;
constexpr unsigned SHPC_SLOTS_66 = 0x08;
constexpr unsigned SHPC_NSLOTS = 0x0c;
constexpr unsigned SHPC_FIRST_DEV = 0x0d;
constexpr unsigned SHPC_PHYS_SLOT = 0x0e;
constexpr uint16_t SHPC_PHYS_NUM_MAX = 0x7ff;
constexpr uint16_t SHPC_PHYS_NUM_UP = 0x2000;
constexpr uint16_t SHPC_PHYS_MRL = 0x4000;
constexpr uint16_t SHPC_PHYS_BUTTON = 0x8000;
constexpr unsigned SHPC_SEC_BUS = 0x10;
constexpr uint16_t SHPC_SEC_BUS_MASK = 0x7;
constexpr unsigned SHPC_PROG_IFC = 0x13;
constexpr uint8_t SHPC_PROG_IFC_1_0 = 0x1;
constexpr unsigned SHPC_CMD_CODE = 0x14;
constexpr unsigned SHPC_CMD_TRGT = 0x15;
constexpr uint8_t SHPC_CMD_TRGT_MAX = 0x1f;
constexpr unsigned SHPC_CMD_STATUS = 0x16;
constexpr uint16_t SHPC_CMD_STATUS_BUSY = 0x1;
constexpr uint16_t SHPC_CMD_STATUS_MRL_OPEN = 0x2;
constexpr uint16_t SHPC_CMD_STATUS_INVALID_CMD = 0x4;
constexpr uint16_t SHPC_CMD_STATUS_INVALID_MODE = 0x8;
constexpr unsigned SHPC_INT_LOCATOR = 0x18;
constexpr uint32_t SHPC_INT_COMMAND = 0x1;
constexpr unsigned SHPC_SERR_LOCATOR = 0x1c;
constexpr unsigned SHPC_SERR_INT = 0x20;
constexpr uint32_t SHPC_INT_DIS = 0x1;
constexpr uint32_t SHPC_SERR_DIS = 0x2;
constexpr uint32_t SHPC_CMD_INT_DIS = 0x4;
constexpr uint32_t SHPC_ARB_SERR_DIS = 0x8;
// The two detected bits are cleared by writing 1 to them, while the four disable bits above are
// plain read-write; shpc_init sets the masks that way.
constexpr uint32_t SHPC_CMD_DETECTED = 0x10000;
constexpr uint32_t SHPC_ARB_DETECTED = 0x20000;

// Per slot, at 0x24 + 4n.
constexpr unsigned SHPC_SLOT_REG_0 = 0x24;
// Each slot has one dword: status word, event latch byte, then the disable byte. Slot 30, the
// last, sits at 0x24 + 120 = 0x9c.
constexpr unsigned shpc_slot_reg(int slot)
{
    return SHPC_SLOT_REG_0 + 4 * static_cast<unsigned>(slot);
}
constexpr unsigned SHPC_SLOT_STATUS = 0;
constexpr unsigned SHPC_SLOT_EVENT_LATCH = 2;
constexpr unsigned SHPC_SLOT_EVENT_SERR_INT_DIS = 3;

constexpr uint16_t SHPC_SLOT_STATE_MASK = 0x03;
constexpr uint16_t SHPC_SLOT_PWR_LED_MASK = 0x0c;
constexpr uint16_t SHPC_SLOT_ATTN_LED_MASK = 0x30;
constexpr uint16_t SHPC_SLOT_STATUS_MRL_OPEN = 0x100;
constexpr uint16_t SHPC_SLOT_STATUS_66 = 0x200;
constexpr uint16_t SHPC_SLOT_STATUS_PRSNT_MASK = 0xc00;

constexpr uint8_t SHPC_SLOT_EVENT_PRESENCE = 0x01;
constexpr uint8_t SHPC_SLOT_EVENT_ISOLATED_FAULT = 0x02;
constexpr uint8_t SHPC_SLOT_EVENT_BUTTON = 0x04;
constexpr uint8_t SHPC_SLOT_EVENT_MRL = 0x08;
constexpr uint8_t SHPC_SLOT_EVENT_CONNECTED_FAULT = 0x10;
// The union of the five event bits above. The disable byte uses the same positions, so the two
// bytes can be masked against each other directly.
constexpr uint8_t SHPC_SLOT_EVENTS = 0x1f;
constexpr uint8_t SHPC_SLOT_EVENT_MRL_SERR_DIS = 0x20;
constexpr uint8_t SHPC_SLOT_EVENT_CONNECTED_FAULT_SERR_DIS = 0x40;

// As a command argument this means "leave the slot state alone"; shpc_slot_command has no
// transition for it.
constexpr uint8_t SHPC_STATE_NO = 0;
constexpr uint8_t SHPC_STATE_PWRONLY = 1;
constexpr uint8_t SHPC_STATE_ENABLED = 2;
constexpr uint8_t SHPC_STATE_DISABLED = 3;

// In a command this value leaves the LED as it is.
constexpr uint8_t SHPC_LED_NO = 0;
constexpr uint8_t SHPC_LED_ON = 1;
constexpr uint8_t SHPC_LED_OFF = 3;

constexpr uint8_t SHPC_PRSNT_7_5W = 0;
constexpr uint8_t SHPC_PRSNT_EMPTY = 3;

// Command codes.
constexpr uint8_t SHPC_CMD_SLOT_MAX = 0x3f;
constexpr uint8_t SHPC_CMD_BUS_MIN = 0x40;
constexpr uint8_t SHPC_CMD_BUS_MAX = 0x47;
constexpr uint8_t SHPC_CMD_PWRONLY_ALL = 0x48;
constexpr uint8_t SHPC_CMD_ENABLE_ALL = 0x49;

// The capability: dword select at +2, pending and interlock bits at +3,
// data at +4.
constexpr uint8_t SHPC_CAP_LENGTH = 8;
constexpr uint8_t SHPC_CAP_DWORD_SELECT = 2;
constexpr uint8_t SHPC_CAP_CSP = 3;
constexpr uint8_t SHPC_CAP_DWORD_DATA = 4;

constexpr int SHPC_MAX_SLOTS = 31;
constexpr int SHPC_FIRST_DEVNUM = 1;

// Size in bytes of the register block, and the bound for register access, saved state and the
// arrays. For 31 slots it is 36 + 124 = 160.
constexpr int shpc_size(int nslots)
{
    return SHPC_SLOT_REG_0 + 4 * nslots;
}

// Both ranges are half-open, so ranges that merely touch do not overlap: a 4-byte write at cap
// misses the data register at cap + 4.
constexpr bool ranges_overlap(uint64_t first1, uint64_t len1, uint64_t first2, uint64_t len2)
{
    return first1 < first2 + len2 && first2 < first1 + len1;
}

// The pointer is null before shpc_init and after shpc_free. Only shpc_free checks for that; the
// other callers need an initialised controller.
ShpcController *shpc_of(PCIDevice *d)
{
    return static_cast<ShpcController *>(d->shpc);
}

// A field of size bits at mask inside a slot's status word.
uint16_t field_get(uint16_t word, uint16_t mask)
{
    // The shift comes from the mask's lowest set bit, so the mask must not be zero. With mask
    // 0x0c, word 0x0007 yields 4 >> 2 = 1.
    return static_cast<uint16_t>((word & mask) >> __builtin_ctz(mask));
}
uint16_t field_set(uint16_t word, uint16_t mask, uint16_t value)
{
    // Bits of value that do not fit the mask are dropped, so neighbouring fields survive. Word
    // 0x0003, mask 0x0c and value 3 give 0x000f.
    return static_cast<uint16_t>((word & ~mask) | ((value << __builtin_ctz(mask)) & mask));
}

uint16_t slot_status(ShpcController *shpc, int slot)
{
    return pci_get_word(shpc->config + shpc_slot_reg(slot) + SHPC_SLOT_STATUS);
}
void set_slot_status(ShpcController *shpc, int slot, uint16_t value)
{
    pci_set_word(shpc->config + shpc_slot_reg(slot) + SHPC_SLOT_STATUS, value);
}

// Slot here is the zero-based index, not the device number; it is not range-checked, so callers
// must validate it first.
uint8_t shpc_get_status(ShpcController *shpc, int slot, uint16_t mask)
{
    return static_cast<uint8_t>(field_get(slot_status(shpc, slot), mask));
}
void shpc_set_status(ShpcController *shpc, int slot, uint8_t value, uint16_t mask)
{
    set_slot_status(shpc, slot, field_set(slot_status(shpc, slot), mask, value));
}

// Events add up until the guest writes 1 to clear them. Latching alone raises nothing:
// shpc_interrupt_update has to run afterwards, from the hotplug callbacks or at the end of
// shpc_write.
void shpc_latch(ShpcController *shpc, int slot, uint8_t events)
{
    shpc->config[shpc_slot_reg(slot) + SHPC_SLOT_EVENT_LATCH] |= events;
}

// Adds error bits without dropping earlier ones; shpc_command clears the old result before it runs
// a new command.
void shpc_set_cmd_status(ShpcController *shpc, uint16_t bits)
{
    uint8_t *p = shpc->config + SHPC_CMD_STATUS;
    pci_set_word(p, pci_get_word(p) | bits);
}

// Recomputes the interrupt locator and the line level from the latches, the disable bytes and the
// SERR/interrupt register. It keeps no partial state, so it can be called after any register
// change, and must be called after one that touches these inputs.
void shpc_interrupt_update(PCIDevice *d)
{
    ShpcController *shpc = shpc_of(d);
    uint32_t int_locator = 0;

    for (int slot = 0; slot < shpc->nslots; ++slot) {
        uint8_t event = shpc->config[shpc_slot_reg(slot) + SHPC_SLOT_EVENT_LATCH];
        uint8_t disable = shpc->config[shpc_slot_reg(slot) + SHPC_SLOT_EVENT_SERR_INT_DIS];
        // An event counts only while its disable bit is clear. Latch 0x0d with disable 0x08 leaves
        // 0x05, so the slot is reported; with disable 0x7f nothing is left.
        if (event & ~disable & SHPC_SLOT_EVENTS) {
            // Bit 0 belongs to command completion, so slot n takes bit n + 1. Slot 30 lands on bit
            // 31, which makes 31 slots the most this register can hold.
            int_locator |= 1u << (slot + 1);
        }
    }
    uint32_t serr_int = pci_get_long(shpc->config + SHPC_SERR_INT);
    if ((serr_int & SHPC_CMD_DETECTED) && !(serr_int & SHPC_CMD_INT_DIS)) {
        int_locator |= SHPC_INT_COMMAND;
    }
    pci_set_long(shpc->config + SHPC_INT_LOCATOR, int_locator);

    // The global disable bit holds back the signal only; the locator stored above still shows the
    // pending sources to a guest that polls.
    bool level = !(serr_int & SHPC_INT_DIS) && int_locator != 0;
    if (msi_enabled(d)) {
        // A message for every change of the level, up and down.
        if (level != shpc->int_level) {
            msi_notify(d, 0);
        }
    } else {
        pci_set_irq(d, level);
    }
    // Recorded in both interrupt modes, so the next call compares against the level last worked
    // out even if MSI was switched on in between.
    shpc->int_level = level;
}

void shpc_set_sec_bus_speed(ShpcController *shpc, uint8_t speed)
{
    if (speed != 0) {
        // Only 33 MHz conventional PCI is offered.
        shpc_set_cmd_status(shpc, SHPC_CMD_STATUS_INVALID_MODE);
        return;
    }
    uint8_t *p = shpc->config + SHPC_SEC_BUS;
    // Mode 0 is encoded as zero, so clearing the mode bits is all that selecting it takes.
    pci_set_word(p, static_cast<uint16_t>(pci_get_word(p) & ~SHPC_SEC_BUS_MASK));
}

// Every function at the slot's device number.
void shpc_free_devices_in_slot(ShpcController *shpc, int slot)
{
    // Slot index 0 is device number 1, so with eight functions per device it covers devfn 8 to 15,
    // and index 30 covers 248 to 255. The array is read again for each function because
    // unparenting can change it.
    int devfn_min = (slot + SHPC_FIRST_DEVNUM) * PCI_FUNC_MAX;
    int devfn_max = devfn_min + PCI_FUNC_MAX - 1;
    for (int devfn = devfn_min; devfn <= devfn_max; ++devfn) {
        if (PCIDevice *affected = shpc->sec_bus->devices[devfn]) {
            object_unparent(OBJECT(affected));
        }
    }
}

// Carries out a command for one slot. Target is the device number from the target register, so it
// starts at 1. A rejected command returns before any LED or state is touched, leaving only the
// status bit behind.
void shpc_slot_command(ShpcController *shpc, uint8_t target, uint8_t state, uint8_t power,
                       uint8_t attn)
{
    if (target < SHPC_FIRST_DEVNUM || target > shpc->nslots) {
        shpc_set_cmd_status(shpc, SHPC_CMD_STATUS_INVALID_CMD);
        return;
    }
    int slot = target - SHPC_FIRST_DEVNUM;
    uint8_t current_state = shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    // A slot that is enabled cannot step back to power-only; it has to be disabled first.
    if (current_state == SHPC_STATE_ENABLED && state == SHPC_STATE_PWRONLY) {
        shpc_set_cmd_status(shpc, SHPC_CMD_STATUS_INVALID_CMD);
        return;
    }

    // The LEDs are written before the state change because the removal below looks at the power
    // LED. Code 0x0f (state 3, power 3) therefore turns the LED off and completes the removal in
    // one command.
    if (power != SHPC_LED_NO) {
        shpc_set_status(shpc, slot, power, SHPC_SLOT_PWR_LED_MASK);
    }
    if (attn != SHPC_LED_NO) {
        shpc_set_status(shpc, slot, attn, SHPC_SLOT_ATTN_LED_MASK);
    }

    if ((current_state == SHPC_STATE_DISABLED && state == SHPC_STATE_PWRONLY) ||
        (current_state == SHPC_STATE_DISABLED && state == SHPC_STATE_ENABLED)) {
        shpc_set_status(shpc, slot, state, SHPC_SLOT_STATE_MASK);
    } else if ((current_state == SHPC_STATE_ENABLED || current_state == SHPC_STATE_PWRONLY) &&
               state == SHPC_STATE_DISABLED) {
        shpc_set_status(shpc, slot, state, SHPC_SLOT_STATE_MASK);
        // The guest has powered the slot down: the removal completes.
        if (shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK) == SHPC_LED_OFF) {
            // Once the devices are gone the slot must look empty, latch open and nothing present.
            // shpc_device_hotplug_cb reads the open MRL as the sign that a new device goes into an
            // empty slot.
            shpc_free_devices_in_slot(shpc, slot);
            shpc_set_status(shpc, slot, 1, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, slot, SHPC_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_latch(shpc, slot,
                       SHPC_SLOT_EVENT_BUTTON | SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE);
        }
    }
}

// Runs the command held in the code and target registers to completion before returning. The code
// range selects the kind: up to 0x3f a slot command, 0x40 to 0x47 a bus speed, then the two
// all-slot commands; anything else is invalid.
void shpc_command(ShpcController *shpc)
{
    uint8_t code = shpc->config[SHPC_CMD_CODE];
    uint8_t *status = shpc->config + SHPC_CMD_STATUS;
    // Drops the previous command's result, so the error bits read afterwards belong to this
    // command alone.
    pci_set_word(status, static_cast<uint16_t>(pci_get_word(status) &
                                               ~(SHPC_CMD_STATUS_BUSY | SHPC_CMD_STATUS_MRL_OPEN |
                                                 SHPC_CMD_STATUS_INVALID_CMD |
                                                 SHPC_CMD_STATUS_INVALID_MODE)));
    if (code <= SHPC_CMD_SLOT_MAX) {
        uint8_t target = shpc->config[SHPC_CMD_TRGT] & SHPC_CMD_TRGT_MAX;
        // The low six bits pack three two-bit fields: state, power LED, attention LED. Code 0x06
        // is state 2 (enabled) with the power LED set to 1 (on) and the attention LED left alone.
        uint8_t state = code & 0x3;
        uint8_t power = (code >> 2) & 0x3;
        uint8_t attn = (code >> 4) & 0x3;
        shpc_slot_command(shpc, target, state, power, attn);
    } else if (code <= SHPC_CMD_BUS_MAX) {
        shpc_set_sec_bus_speed(shpc, code - SHPC_CMD_BUS_MIN);
    } else if (code == SHPC_CMD_PWRONLY_ALL || code == SHPC_CMD_ENABLE_ALL) {
        // All slots are checked before any is changed, so a rejected all-slot command leaves every
        // slot as it was.
        bool any_enabled = false;
        for (int slot = 0; slot < shpc->nslots; ++slot) {
            if (shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK) == SHPC_STATE_ENABLED) {
                any_enabled = true;
                break;
            }
        }
        if (any_enabled) {
            shpc_set_cmd_status(shpc, SHPC_CMD_STATUS_INVALID_CMD);
        } else {
            uint8_t state = code == SHPC_CMD_PWRONLY_ALL ? SHPC_STATE_PWRONLY : SHPC_STATE_ENABLED;
            for (int slot = 0; slot < shpc->nslots; ++slot) {
                uint8_t target = static_cast<uint8_t>(slot + SHPC_FIRST_DEVNUM);
                if (!shpc_get_status(shpc, slot, SHPC_SLOT_STATUS_MRL_OPEN)) {
                    shpc_slot_command(shpc, target, state, SHPC_LED_ON, SHPC_LED_NO);
                } else {
                    // An open latch means the slot is not to be powered: only its power LED goes
                    // off, and the state stays.
                    shpc_slot_command(shpc, target, SHPC_STATE_NO, SHPC_LED_OFF, SHPC_LED_NO);
                }
            }
        }
    } else {
        shpc_set_cmd_status(shpc, SHPC_CMD_STATUS_INVALID_CMD);
    }
    uint8_t *serr = shpc->config + SHPC_SERR_INT;
    // Completion is flagged for failed commands too, and the guest tells them apart by the status
    // word. The interrupt itself follows from the update at the end of shpc_write.
    pci_set_long(serr, pci_get_long(serr) | SHPC_CMD_DETECTED);
}

// Common write path for the memory window and the config-space data register. The masks decide
// byte by byte what the guest may change, then a command may run, and the interrupt is recomputed
// last so that it sees the results of both.
void shpc_write(PCIDevice *d, unsigned addr, uint64_t val, int l)
{
    ShpcController *shpc = shpc_of(d);
    int size = shpc_size(shpc->nslots);
    if (addr >= static_cast<unsigned>(size)) {
        return;
    }
    // Cuts off a write that would run past the block: at offset 158 of 160 a 4-byte write stores
    // two bytes. Since addr is below size, at least one byte remains.
    l = std::min(l, size - static_cast<int>(addr));
    for (int i = 0; i < l; ++i, val >>= 8) {
        uint8_t value = static_cast<uint8_t>(val);
        unsigned a = addr + static_cast<unsigned>(i);
        uint8_t wmask = shpc->wmask[a];
        uint8_t w1cmask = shpc->w1cmask[a];
        // Bits outside wmask keep their value, so read-only registers ignore writes. The next line
        // then clears the write-1-to-clear bits that the guest wrote as 1.
        shpc->config[a] = static_cast<uint8_t>((shpc->config[a] & ~wmask) | (value & wmask));
        shpc->config[a] &= static_cast<uint8_t>(~(value & w1cmask));
    }
    // A write of the code or the target issues the command.
    if (addr <= SHPC_CMD_TRGT && addr + static_cast<unsigned>(l) > SHPC_CMD_CODE) {
        shpc_command(shpc);
    }
    shpc_interrupt_update(d);
}

// Reads have no side effects. Bytes outside the block read as zero, so a read that crosses the end
// returns zeros in its upper bytes.
uint64_t shpc_read(PCIDevice *d, unsigned addr, int l)
{
    ShpcController *shpc = shpc_of(d);
    int size = shpc_size(shpc->nslots);
    if (addr >= static_cast<unsigned>(size)) {
        return 0;
    }
    l = std::min(l, size - static_cast<int>(addr));
    uint64_t val = 0;
    for (int i = 0; i < l; ++i) {
        val |= uint64_t{shpc->config[addr + static_cast<unsigned>(i)]} << (8 * i);
    }
    return val;
}

// The data register shows the selected dword.
void shpc_cap_update_dword(PCIDevice *d)
{
    ShpcController *shpc = shpc_of(d);
    uint8_t sel = pci_get_byte(d->config + shpc->cap + SHPC_CAP_DWORD_SELECT);
    // The select register counts dwords: 5 reads offset 0x14, the command registers. A select of
    // 40 or more lies past the 160-byte block and shows zero.
    uint32_t word = static_cast<uint32_t>(shpc_read(d, sel * 4u, 4));
    pci_set_long(d->config + shpc->cap + SHPC_CAP_DWORD_DATA, word);
}

// Needs d->shpc to be set already, because the capability offset is stored there for the
// config-space window. Returns 0 on success and the negative result of pci_add_capability on
// failure.
int shpc_cap_add_config(PCIDevice *d, Error **errp)
{
    int config_offset = pci_add_capability(d, PCI_CAP_ID_SHPC, 0, SHPC_CAP_LENGTH, errp);
    if (config_offset < 0) {
        return config_offset;
    }
    uint8_t *config = d->config + config_offset;
    pci_set_byte(config + SHPC_CAP_DWORD_SELECT, 0);
    pci_set_byte(config + SHPC_CAP_CSP, 0);
    pci_set_long(config + SHPC_CAP_DWORD_DATA, 0);
    shpc_of(d)->cap = config_offset;
    // The select and data registers are the guest's.
    pci_set_byte(d->wmask + config_offset + SHPC_CAP_DWORD_SELECT, 0xff);
    pci_set_long(d->wmask + config_offset + SHPC_CAP_DWORD_DATA, 0xffffffff);
    return 0;
}

// The opaque pointer is the bridge device that shpc_init hands to memory_region_init_io, and addr
// is relative to the start of the register block.
uint64_t shpc_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    return shpc_read(static_cast<PCIDevice *>(opaque), static_cast<unsigned>(addr),
                     static_cast<int>(size));
}

void shpc_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    shpc_write(static_cast<PCIDevice *>(opaque), static_cast<unsigned>(addr), val,
               static_cast<int>(size));
}

const MemoryRegionOps shpc_mmio_ops = {
    .read = shpc_mmio_read,
    .write = shpc_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// The slot index of dev, or -1 with the error set.
int shpc_device_hotplug_common(PCIDevice *affected_dev, PCIDevice *bridge, Error **errp)
{
    ShpcController *shpc = shpc_of(bridge);
    int pci_slot = PCI_SLOT(affected_dev->devfn);
    // Device number 0 is refused, since the slots start at 1. A device that passes gets index 0 to
    // 30, which the status helpers can use unchecked.
    if (pci_slot < SHPC_FIRST_DEVNUM || pci_slot > shpc->nslots) {
        error_set_generic(errp,
                          "Unsupported PCI slot %d for standard hotplug controller. Valid "
                          "slots are between %d and %d.",
                          pci_slot, SHPC_FIRST_DEVNUM, shpc->nslots);
        return -1;
    }
    return pci_slot - SHPC_FIRST_DEVNUM;
}

// Fills the register block from the stream. The length comes from the local slot count, not from
// the stream, so both sides must have the same number of slots. A short read fails with -EINVAL.
int shpc_vmstate_get(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    PCIDevice *d = static_cast<PCIDevice *>(pv);
    ShpcController *shpc = shpc_of(d);
    size_t n = static_cast<size_t>(shpc_size(shpc->nslots));
    if (zyva_file_get_buffer(f, shpc->config, n) != n) {
        return -EINVAL;
    }
    // A loaded pending interrupt is signalled once more.
    shpc->int_level = false;
    shpc_interrupt_update(d);
    return 0;
}

// Writes only the raw register bytes. The masks are rebuilt by shpc_init and the interrupt level
// is worked out again on load.
int shpc_vmstate_put(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    PCIDevice *d = static_cast<PCIDevice *>(pv);
    ShpcController *shpc = shpc_of(d);
    zyva_file_put_buffer(f, shpc->config, static_cast<size_t>(shpc_size(shpc->nslots)));
    return 0;
}

} // namespace

// The handlers take the PCIDevice itself as their value pointer, so a field using this must point
// at the device and not at the controller.
const VMStateInfo shpc_vmstate_info = {
    .name = "shpc",
    .get = shpc_vmstate_get,
    .put = shpc_vmstate_put,
};

// Rebuilds the registers from the slot count and from the devices now on the secondary bus. It
// writes the array directly, past the write masks, so shpc_init can call it before the masks are
// filled in.
void shpc_reset(PCIDevice *d)
{
    ShpcController *shpc = shpc_of(d);
    int nslots = shpc->nslots;
    std::fill_n(shpc->config, shpc_size(nslots), uint8_t{0});
    pci_set_byte(shpc->config + SHPC_NSLOTS, static_cast<uint8_t>(nslots));
    pci_set_long(shpc->config + SHPC_SLOTS_33, static_cast<uint32_t>(nslots));
    pci_set_long(shpc->config + SHPC_SLOTS_66, 0);
    pci_set_byte(shpc->config + SHPC_FIRST_DEV, SHPC_FIRST_DEVNUM);
    pci_set_word(shpc->config + SHPC_PHYS_SLOT,
                 static_cast<uint16_t>((SHPC_FIRST_DEVNUM & SHPC_PHYS_NUM_MAX) | SHPC_PHYS_NUM_UP |
                                       SHPC_PHYS_MRL | SHPC_PHYS_BUTTON));
    // All interrupt and SERR sources start disabled, here and in the per-slot bytes below, until
    // the guest enables them.
    pci_set_long(shpc->config + SHPC_SERR_INT,
                 SHPC_INT_DIS | SHPC_SERR_DIS | SHPC_CMD_INT_DIS | SHPC_ARB_SERR_DIS);
    pci_set_byte(shpc->config + SHPC_PROG_IFC, SHPC_PROG_IFC_1_0);
    pci_set_word(shpc->config + SHPC_SEC_BUS, 0);
    for (int i = 0; i < nslots; ++i) {
        pci_set_byte(shpc->config + shpc_slot_reg(i) + SHPC_SLOT_EVENT_SERR_INT_DIS,
                     SHPC_SLOT_EVENTS | SHPC_SLOT_EVENT_MRL_SERR_DIS |
                         SHPC_SLOT_EVENT_CONNECTED_FAULT_SERR_DIS);
        // Function 0 stands for the whole slot. An occupied slot ends up with status word 0x0006
        // (enabled, power LED on), an empty one with 0x0d0f (disabled, LED off, MRL open, nothing
        // present).
        int devfn = PCI_DEVFN(static_cast<unsigned>(i + SHPC_FIRST_DEVNUM), 0);
        if (shpc->sec_bus->devices[devfn]) {
            shpc_set_status(shpc, i, SHPC_STATE_ENABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, i, 0, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, i, SHPC_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, i, SHPC_LED_ON, SHPC_SLOT_PWR_LED_MASK);
        } else {
            shpc_set_status(shpc, i, SHPC_STATE_DISABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, i, 1, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, i, SHPC_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, i, SHPC_LED_OFF, SHPC_SLOT_PWR_LED_MASK);
        }
        shpc_set_status(shpc, i, 0, SHPC_SLOT_STATUS_66);
    }
    shpc_set_sec_bus_speed(shpc, 0);
    // With the level cleared and interrupts disabled, the update sends no MSI message and lowers
    // the line if INTx is in use.
    shpc->int_level = false;
    shpc_interrupt_update(d);
}

int shpc_bar_size(PCIDevice *d)
{
    // Rounds up to a power of two, as a PCI BAR requires: 160 bytes become 256. The offset passed
    // to shpc_init is not counted here.
    return static_cast<int>(std::bit_ceil(static_cast<uint32_t>(shpc_size(SHPC_MAX_SLOTS))));
}

// Builds the controller in dependency order: structure, capability, arrays, reset state, masks,
// then the memory region and the hotplug link. On failure d->shpc is null again and the error is
// set by the capability code.
int shpc_init(PCIDevice *d, PCIBus *sec_bus, MemoryRegion *bar, unsigned offset, Error **errp)
{
    ShpcController *shpc = g_new0(ShpcController, 1);
    shpc->sec_bus = sec_bus;
    d->shpc = shpc;
    int ret = shpc_cap_add_config(d, errp);
    if (ret) {
        // Nothing but the structure has been allocated at this point, so freeing it undoes
        // everything done here.
        g_free(shpc);
        d->shpc = nullptr;
        return ret;
    }
    int nslots = SHPC_MAX_SLOTS;
    shpc->nslots = nslots;
    // The register array and its masks have the same size, so one offset indexes them all.
    size_t size = static_cast<size_t>(shpc_size(nslots));
    shpc->config = g_new0(uint8_t, size);
    shpc->cmask = g_new0(uint8_t, size);
    shpc->wmask = g_new0(uint8_t, size);
    shpc->w1cmask = g_new0(uint8_t, size);

    shpc_reset(d);
    pci_set_long(shpc->config + SHPC_BASE_OFFSET, offset);

    // Everything not listed in a mask stays read-only, because the arrays start zeroed. The target
    // byte takes only its low five bits, enough for device numbers up to 31.
    pci_set_byte(shpc->wmask + SHPC_CMD_CODE, 0xff);
    pci_set_byte(shpc->wmask + SHPC_CMD_TRGT, SHPC_CMD_TRGT_MAX);
    pci_set_long(shpc->wmask + SHPC_SERR_INT,
                 SHPC_INT_DIS | SHPC_SERR_DIS | SHPC_CMD_INT_DIS | SHPC_ARB_SERR_DIS);
    pci_set_long(shpc->w1cmask + SHPC_SERR_INT, SHPC_CMD_DETECTED | SHPC_ARB_DETECTED);
    for (int i = 0; i < nslots; ++i) {
        pci_set_byte(shpc->wmask + shpc_slot_reg(i) + SHPC_SLOT_EVENT_SERR_INT_DIS,
                     SHPC_SLOT_EVENTS | SHPC_SLOT_EVENT_MRL_SERR_DIS |
                         SHPC_SLOT_EVENT_CONNECTED_FAULT_SERR_DIS);
        pci_set_byte(shpc->w1cmask + shpc_slot_reg(i) + SHPC_SLOT_EVENT_LATCH, SHPC_SLOT_EVENTS);
    }

    memory_region_init_io(&shpc->mmio, OBJECT(d), &shpc_mmio_ops, d, "shpc-mmio", size);
    // Runs once the registers hold their initial values, so the data register shows dword 0 from
    // the start.
    shpc_cap_update_dword(d);
    memory_region_add_subregion(bar, offset, &shpc->mmio);
    // From here on, plugging into the secondary bus goes through the bridge's handlers, which need
    // the controller to be fully set up.
    zbus_set_hotplug_handler(BUS(sec_bus), OBJECT(d), nullptr);
    d->cap_present |= ZYVA_PCI_CAP_SHPC;
    return 0;
}

// First half of the teardown: it detaches the region and the bus but keeps the memory. Needs a
// controller that shpc_init set up, and the same bar that was passed there.
void shpc_cleanup(PCIDevice *d, MemoryRegion *bar)
{
    ShpcController *shpc = shpc_of(d);
    d->cap_present &= ~ZYVA_PCI_CAP_SHPC;
    memory_region_del_subregion(bar, &shpc->mmio);
    // The bus's handler link holds a reference on the bridge, and the bus
    // lives inside the bridge: without this the bridge is never freed.
    zbus_set_hotplug_handler(BUS(shpc->sec_bus), nullptr, nullptr);
    // The region itself goes with shpc_free(), at finalize.
}

// Second half of the teardown, after shpc_cleanup. A device without a controller is accepted, and
// clearing the pointer at the end makes a repeated call return early.
void shpc_free(PCIDevice *d)
{
    ShpcController *shpc = shpc_of(d);
    if (!shpc) {
        return;
    }
    // The region is embedded in the controller structure, so it has to be released before that
    // memory is freed.
    object_unparent(OBJECT(&shpc->mmio));
    g_free(shpc->config);
    g_free(shpc->cmask);
    g_free(shpc->wmask);
    g_free(shpc->w1cmask);
    g_free(shpc);
    d->shpc = nullptr;
}

// Turns config-space accesses to the capability into register accesses. It takes the written value
// from d->config and not from val, so the ordinary config write must already have been applied.
void shpc_cap_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int l)
{
    ShpcController *shpc = shpc_of(d);
    uint32_t cap = static_cast<uint32_t>(shpc->cap);
    if (!ranges_overlap(addr, static_cast<uint64_t>(l), cap, SHPC_CAP_LENGTH)) {
        return;
    }
    if (ranges_overlap(addr, static_cast<uint64_t>(l), cap + SHPC_CAP_DWORD_DATA, 4)) {
        unsigned dword_data = pci_get_long(d->config + cap + SHPC_CAP_DWORD_DATA);
        uint8_t sel = pci_get_byte(d->config + cap + SHPC_CAP_DWORD_SELECT);
        // The select byte is read after the write has landed, so an access that covers both
        // registers uses the new select value. The write goes through the same masks and can issue
        // a command just as the memory window can.
        shpc_write(d, sel * 4u, dword_data, 4);
    }
    // Update the data register whatever was written.
    shpc_cap_update_dword(d);
}

void shpc_device_hotplug_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    ShpcController *shpc = shpc_of(pci_hotplug_dev);
    int slot = shpc_device_hotplug_common(PCI_DEVICE(dev), pci_hotplug_dev, errp);
    if (slot < 0) {
        return;
    }

    // Present from the start: the slot simply shows it.
    if (!dev->hotplugged) {
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        return;
    }

    // An open MRL means the slot was empty: close it, show the card and latch the events of a real
    // insertion. The guest then powers the slot up by a command; the slot state is not changed
    // here.
    if (shpc_get_status(shpc, slot, SHPC_SLOT_STATUS_MRL_OPEN)) {
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        shpc_latch(shpc, slot,
                   SHPC_SLOT_EVENT_BUTTON | SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE);
    } else {
        // The MRL is still closed: a removal in progress is cancelled.
        shpc_latch(shpc, slot, SHPC_SLOT_EVENT_BUTTON);
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(pci_hotplug_dev);
}

// Asks for removal by latching a button press. Normally the device stays until the guest disables
// the slot with the power LED off, and shpc_slot_command frees it then.
void shpc_device_hot_unplug_request_cb(HotplugHandler *hotplug_dev, Device *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    ShpcController *shpc = shpc_of(pci_hotplug_dev);
    int slot = shpc_device_hotplug_common(PCI_DEVICE(dev), pci_hotplug_dev, errp);
    if (slot < 0) {
        return;
    }

    shpc_latch(shpc, slot, SHPC_SLOT_EVENT_BUTTON);
    uint8_t state = shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    uint8_t led = shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    // Already powered down by the guest: remove at once.
    if (state == SHPC_STATE_DISABLED && led == SHPC_LED_OFF) {
        // This removes every function in the slot, so dev may no longer exist afterwards; the
        // steps below use only the slot index and the bridge.
        shpc_free_devices_in_slot(shpc, slot);
        shpc_set_status(shpc, slot, 1, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
        shpc_latch(shpc, slot, SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE);
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(pci_hotplug_dev);
}
