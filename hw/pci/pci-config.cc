// A PCI function's configuration space: its masks, the default read and
// write, the capability list, the per-function reset and the saved state.
//
// Five arrays of pci_config_size() bytes describe the space.  `config` is
// what the guest sees; a write changes only the bits of `wmask` and clears
// the bits of `w1cmask` where it writes ones (no bit is in both); `cmask`
// names the bits that a loaded state must agree on with the running
// function (IDs, class, header type); `used` marks the bytes capabilities
// occupy.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "pci-internal.h"
#include "util/error-report.h"
#include "util/error.h"

namespace {

// Whether [addr, addr + len) and [first, first + size) share a byte.
constexpr bool ranges_overlap(uint32_t addr, uint32_t len, uint32_t first, uint32_t size)
{
    // Both ranges are half open, so ranges that merely touch do not overlap. A 2-byte write at 3
    // meets a 2-byte register at 4 (3 < 6 and 4 < 5); one at 2 does not (4 < 4 fails).
    return addr < first + size && first < addr + len;
}

constexpr bool range_covers_byte(uint32_t addr, uint32_t len, uint32_t byte)
{
    return addr <= byte && byte < addr + len;
}

bool pci_irq_disabled(const PCIDevice *d)
{
    return pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE;
}

// The bus-master alias exists only once machine creation is done.
void pci_update_bus_master(PCIDevice *d)
{
    if (!OBJECT(&d->bus_master_enable_region)->klass) {
        return;
    }
    // Writes and state loads both come through here, so the region follows the master bit
    // whichever way the command register changed.
    memory_region_set_enabled(&d->bus_master_enable_region,
                              pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_MASTER);
}

// Set a word's bits in a mask array; the helpers of the initial masks.
void mask_set_word(uint8_t *mask, uint32_t offset, uint16_t bits)
{
    pci_set_word(mask + offset, bits);
}

// The capability with the highest start at or below offset, or 0.
uint8_t pci_find_capability_at_offset(PCIDevice *pdev, uint8_t offset)
{
    uint8_t found = 0;
    uint8_t next = pdev->config[PCI_CAPABILITY_LIST];
    // At most one capability per 4 bytes after the header; the bound
    // keeps a looped list from hanging the walk.
    for (int steps = 0; next && next < PCI_CONFIG_SPACE_SIZE - 1 && steps < 64; steps++) {
        // New capabilities go to the head of the list, so its order says nothing about offsets and
        // the whole list must be walked. With capabilities at 0x60, 0x40 and 0x50, offset 0x54
        // gives 0x50. Lengths are not looked at: the result need not reach as far as offset.
        if (next <= offset && next > found) {
            found = next;
        }
        next = pdev->config[next + PCI_CAP_LIST_NEXT];
    }
    return found;
}

// The byte that points at the capability, or 0 when it is absent.
uint8_t pci_find_capability_list(PCIDevice *pdev, uint8_t cap_id, uint8_t *prev_p)
{
    if (!(pdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST)) {
        return 0;
    }
    // Bounded as above.
    uint8_t prev = PCI_CAPABILITY_LIST;
    for (int steps = 0; steps < 64; steps++) {
        // The return value is the capability's own start; prev_p receives the offset of the byte
        // that links to it, which is the list head for the first entry. When nothing matches,
        // prev_p is left unwritten.
        uint8_t next = pdev->config[prev];
        if (!next || next >= PCI_CONFIG_SPACE_SIZE - 1) {
            break;
        }
        if (pdev->config[next + PCI_CAP_LIST_ID] == cap_id) {
            if (prev_p) {
                *prev_p = prev;
            }
            return next;
        }
        prev = next + PCI_CAP_LIST_NEXT;
    }
    return 0;
}

uint32_t round_up4(uint32_t n)
{
    // 10 becomes 12, while 12 stays 12.
    return (n + 3) & ~3u;
}

} // namespace

uint32_t pci_config_size(const PCIDevice *dev)
{
    return pci_is_express(dev) ? PCIE_CONFIG_SPACE_SIZE : PCI_CONFIG_SPACE_SIZE;
}

bool pci_is_express(const PCIDevice *dev)
{
    return dev->cap_present & ZYVA_PCI_CAP_EXPRESS;
}

PCIBus *pci_get_bus(const PCIDevice *dev)
{
    return PCI_BUS(zdev_get_parent_bus(DEVICE(const_cast<PCIDevice *>(dev))));
}

bool pci_has_bridge_header(const PCIDevice *dev)
{
    // The multi-function flag shares this byte with the layout code, so it is masked out: 0x81 and
    // 0x01 both count as a bridge.
    return (dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) ==
           PCI_HEADER_TYPE_BRIDGE;
}

// ---- Initial masks ----

void pci_init_cmask(PCIDevice *dev)
{
    mask_set_word(dev->cmask, PCI_VENDOR_ID, 0xffff);
    mask_set_word(dev->cmask, PCI_DEVICE_ID, 0xffff);
    // Of the status register only the capability-list bit has to match; the error bits may differ
    // between the saved and the running function.
    dev->cmask[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    dev->cmask[PCI_REVISION_ID] = 0xff;
    dev->cmask[PCI_CLASS_PROG] = 0xff;
    mask_set_word(dev->cmask, PCI_CLASS_DEVICE, 0xffff);
    dev->cmask[PCI_HEADER_TYPE] = 0xff;
    dev->cmask[PCI_CAPABILITY_LIST] = 0xff;
}

// Run this before adding capabilities: the memset at the end makes everything after the header
// writable and would undo the read-only default that pci_add_capability sets.
void pci_init_wmask(PCIDevice *dev)
{
    uint32_t config_size = pci_config_size(dev);

    dev->wmask[PCI_CACHE_LINE_SIZE] = 0xff;
    dev->wmask[PCI_INTERRUPT_LINE] = 0xff;
    uint16_t command =
        PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_INTX_DISABLE;
    // SERR is writable only for functions that declare the capability; for others the bit ignores
    // guest writes.
    if (dev->cap_present & ZYVA_PCI_CAP_SERR) {
        command |= PCI_COMMAND_SERR;
    }
    mask_set_word(dev->wmask, PCI_COMMAND, command);
    memset(dev->wmask + PCI_CONFIG_HEADER_SIZE, 0xff, config_size - PCI_CONFIG_HEADER_SIZE);
}

void pci_init_w1cmask(PCIDevice *dev)
{
    // These error bits are left out of wmask, as the write path asserts that no bit is in both
    // masks. The guest clears one by writing a one to it.
    mask_set_word(dev->w1cmask, PCI_STATUS,
                  PCI_STATUS_PARITY | PCI_STATUS_SIG_TARGET_ABORT | PCI_STATUS_REC_TARGET_ABORT |
                      PCI_STATUS_REC_MASTER_ABORT | PCI_STATUS_SIG_SYSTEM_ERROR |
                      PCI_STATUS_DETECTED_PARITY);
}

void pci_init_mask_bridge(PCIDevice *d)
{
    // Primary, secondary and subordinate bus numbers and the secondary
    // latency timer.
    memset(d->wmask + PCI_PRIMARY_BUS, 0xff, 4);
    // The low bits of base and limit hold the decoding type, which the guest may read but not
    // change, so only the address bits become writable.
    d->wmask[PCI_IO_BASE] = PCI_IO_RANGE_MASK & 0xff;
    d->wmask[PCI_IO_LIMIT] = PCI_IO_RANGE_MASK & 0xff;
    mask_set_word(d->wmask, PCI_MEMORY_BASE, PCI_MEMORY_RANGE_MASK & 0xffff);
    mask_set_word(d->wmask, PCI_MEMORY_LIMIT, PCI_MEMORY_RANGE_MASK & 0xffff);
    mask_set_word(d->wmask, PCI_PREF_MEMORY_BASE, PCI_PREF_RANGE_MASK & 0xffff);
    mask_set_word(d->wmask, PCI_PREF_MEMORY_LIMIT, PCI_PREF_RANGE_MASK & 0xffff);
    // The upper 32 bits of the prefetchable base and limit.
    memset(d->wmask + PCI_PREF_BASE_UPPER32, 0xff, 8);

    // 64-bit prefetchable decoding; I/O keeps 16-bit decoding.
    d->config[PCI_IO_BASE] |= PCI_IO_RANGE_TYPE_16;
    d->config[PCI_IO_LIMIT] |= PCI_IO_RANGE_TYPE_16;
    pci_set_word(d->config + PCI_PREF_MEMORY_BASE,
                 pci_get_word(d->config + PCI_PREF_MEMORY_BASE) | PCI_PREF_RANGE_TYPE_64);
    pci_set_word(d->config + PCI_PREF_MEMORY_LIMIT,
                 pci_get_word(d->config + PCI_PREF_MEMORY_LIMIT) | PCI_PREF_RANGE_TYPE_64);

    // The discard status bit is missing from this list because it is write-one-to-clear and goes
    // into w1cmask just below.
    mask_set_word(d->wmask, PCI_BRIDGE_CONTROL,
                  PCI_BRIDGE_CTL_PARITY | PCI_BRIDGE_CTL_SERR | PCI_BRIDGE_CTL_ISA |
                      PCI_BRIDGE_CTL_VGA | PCI_BRIDGE_CTL_VGA_16BIT | PCI_BRIDGE_CTL_MASTER_ABORT |
                      PCI_BRIDGE_CTL_BUS_RESET | PCI_BRIDGE_CTL_FAST_BACK | PCI_BRIDGE_CTL_DISCARD |
                      PCI_BRIDGE_CTL_SEC_DISCARD | PCI_BRIDGE_CTL_DISCARD_SERR);
    mask_set_word(d->w1cmask, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_DISCARD_STATUS);

    // The decoding types must match on load. They are ORed in so that check bits already set in
    // these registers survive.
    d->cmask[PCI_IO_BASE] |= PCI_IO_RANGE_TYPE_MASK;
    d->cmask[PCI_IO_LIMIT] |= PCI_IO_RANGE_TYPE_MASK;
    mask_set_word(d->cmask, PCI_PREF_MEMORY_BASE,
                  pci_get_word(d->cmask + PCI_PREF_MEMORY_BASE) | PCI_PREF_RANGE_TYPE_MASK);
    mask_set_word(d->cmask, PCI_PREF_MEMORY_LIMIT,
                  pci_get_word(d->cmask + PCI_PREF_MEMORY_LIMIT) | PCI_PREF_RANGE_TYPE_MASK);
}

void pci_set_default_subsystem_id(PCIDevice *dev)
{
    pci_set_word(dev->config + PCI_SUBSYSTEM_VENDOR_ID, PCI_SUBVENDOR_ID_DEFAULT);
    pci_set_word(dev->config + PCI_SUBSYSTEM_ID, PCI_SUBDEVICE_ID_DEFAULT);
}

// ---- Default access ----

uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len)
{
    // Four bytes is the most that the 32-bit result can carry.
    assert(len >= 1 && len <= 4);
    uint32_t size = pci_config_size(d);
    uint32_t val = 0;
    // The host bridge keeps accesses inside the space; anything past its
    // end reads as zero bytes rather than beyond the array.
    for (int i = 0; i < len && address + i < size; i++) {
        // The lowest address supplies the lowest byte: 0x34 followed by 0x12 reads as 0x1234 with
        // len 2.
        val |= uint32_t{d->config[address + i]} << (8 * i);
    }
    return val;
}

// Stores the bytes through the masks first, then brings the state derived from them up to date:
// mappings, bus mastering, interrupt disable, MSI and MSI-X. A device that overrides config writes
// has to call this, or do the same work, to keep these in step.
void pci_default_write_config(PCIDevice *d, uint32_t addr, uint32_t val_in, int l)
{
    assert(l >= 1 && l <= 4);
    uint32_t size = pci_config_size(d);
    if (addr >= size) {
        return;
    }
    // A write that straddles the end is cut, not dropped: with a size of 256, four bytes at 0xfe
    // become two. The clipped length is also what the checks and the MSI calls below see.
    if (addr + l > size) {
        l = static_cast<int>(size - addr);
    }

    // Sampled before the loop changes the command register; pci_update_irq_disabled needs the old
    // value to tell whether the bit flipped.
    bool was_irq_disabled = pci_irq_disabled(d);
    uint32_t val = val_in;
    for (int i = 0; i < l; val >>= 8, i++) {
        uint8_t wmask = d->wmask[addr + i];
        uint8_t w1cmask = d->w1cmask[addr + i];
        // A bit in both masks would be set by the first statement below and cleared again by the
        // second.
        assert(!(wmask & w1cmask));
        uint8_t byte = static_cast<uint8_t>(val);
        // Example: config 0x5a, wmask 0x0f, w1cmask 0x40, written byte 0x43. The writable low
        // nibble is replaced, giving 0x53; then the one written to bit 6 clears it, giving 0x13.
        d->config[addr + i] = static_cast<uint8_t>((d->config[addr + i] & ~wmask) | (byte & wmask));
        d->config[addr + i] &= static_cast<uint8_t>(~(byte & w1cmask));
    }

    bool covers_command = range_covers_byte(addr, l, PCI_COMMAND);
    // The 24 bytes are the six 4-byte BARs. The ROM register sits at a different offset in a
    // bridge header, so both places are checked. The command's low byte matters because it holds
    // the I/O and memory enable bits.
    if (ranges_overlap(addr, l, PCI_BASE_ADDRESS_0, 24) ||
        ranges_overlap(addr, l, PCI_ROM_ADDRESS, 4) ||
        ranges_overlap(addr, l, PCI_ROM_ADDRESS1, 4) || covers_command) {
        pci_update_mappings(d);
    }
    if (covers_command) {
        pci_update_bus_master(d);
    }
    // The disable bit lives in the command's upper byte: a write of that
    // byte alone must re-evaluate it too, or the bus counts would drift
    // from the pins (and go negative when a pin drops afterwards).
    if (ranges_overlap(addr, l, PCI_COMMAND, 2)) {
        pci_update_irq_disabled(d, was_irq_disabled);
    }

    // These get the original value, since val has been shifted away by the loop, and run after the
    // bytes are stored so that they can read the new register contents.
    msi_write_config(d, addr, val_in, l);
    msix_write_config(d, addr, val_in, l);
}

// ---- Capabilities ----

int pci_add_capability(PCIDevice *pdev, uint8_t cap_id, uint8_t offset, uint8_t size, Error **errp)
{
    // Offset 0 asks for a free place, any other value is taken as given. Returns the offset used,
    // or -EINVAL with errp set, in which case nothing in the function has changed.
    if (!offset) {
        // First fit in the conventional space after the header.
        for (uint32_t start = PCI_CONFIG_HEADER_SIZE; start + size <= PCI_CONFIG_SPACE_SIZE;
             start++) {
            bool free = true;
            for (uint32_t i = 0; i < size; i++) {
                if (pdev->used[start + i]) {
                    free = false;
                    // Continues behind the occupied byte: with start 0x40 and byte 0x45 in use,
                    // start becomes 0x45 and the loop's increment makes it 0x46.
                    start += i;
                    break;
                }
            }
            if (free) {
                offset = static_cast<uint8_t>(start);
                break;
            }
        }
        // Running out of room for an automatic placement aborts; it is not reported through errp.
        assert(offset);
    } else {
        for (uint32_t i = offset; i < uint32_t{offset} + size; i++) {
            if (!pdev->used[i]) {
                continue;
            }
            // A used byte counts as a conflict only if some listed capability starts at or below
            // it; otherwise it is passed over.
            uint8_t overlapping = pci_find_capability_at_offset(pdev, static_cast<uint8_t>(i));
            if (!overlapping) {
                continue;
            }
            PCIBus *bus = pci_get_bus(pdev);
            error_set_generic(errp,
                              "%s:%02x:%02x.%x Attempt to add PCI capability %x at offset "
                              "%x overlaps existing capability %x at offset %x",
                              pci_root_bus_path(pdev), pci_bus_num(bus), PCI_SLOT(pdev->devfn),
                              PCI_FUNC(pdev->devfn), cap_id, offset, overlapping, i);
            return -EINVAL;
        }
    }

    uint8_t *config = pdev->config + offset;
    config[PCI_CAP_LIST_ID] = cap_id;
    // The new entry goes to the front: it must take over the old head before the head is
    // overwritten, or the rest of the list would be lost.
    config[PCI_CAP_LIST_NEXT] = pdev->config[PCI_CAPABILITY_LIST];
    pdev->config[PCI_CAPABILITY_LIST] = offset;
    pdev->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    // The reservation is rounded up so that a later automatic placement starts on a 4-byte
    // boundary: 10 bytes at 0x40 occupy 0x40 to 0x4b, and the search goes on at 0x4c. The minimum
    // keeps the memset inside the array. The masks below cover only the exact size.
    uint32_t used = std::min<uint32_t>(round_up4(size), pci_config_size(pdev) - offset);
    memset(pdev->used + offset, 0xff, used);
    // Read-only unless the owner makes bytes writable; checked on load.
    memset(pdev->wmask + offset, 0, size);
    memset(pdev->cmask + offset, 0xff, size);
    return offset;
}

// The size should be the one given to pci_add_capability; a smaller one leaves bytes reserved and
// read-only. An absent capability is ignored.
void pci_del_capability(PCIDevice *pdev, uint8_t cap_id, uint8_t size)
{
    uint8_t prev = 0;
    uint8_t offset = pci_find_capability_list(pdev, cap_id, &prev);
    if (!offset) {
        return;
    }
    // Because prev may be the list head itself, the first entry is unlinked the same way as any
    // other. The masks then return to what the initial setup gives bytes outside a capability; the
    // config bytes keep their contents.
    pdev->config[prev] = pdev->config[offset + PCI_CAP_LIST_NEXT];
    memset(pdev->wmask + offset, 0xff, size);
    memset(pdev->w1cmask + offset, 0, size);
    memset(pdev->cmask + offset, 0, size);
    uint32_t used = std::min<uint32_t>(round_up4(size), pci_config_size(pdev) - offset);
    memset(pdev->used + offset, 0, used);
    // With the list empty the status bit must go too, as it tells the guest that the head pointer
    // is meaningful.
    if (!pdev->config[PCI_CAPABILITY_LIST]) {
        pdev->config[PCI_STATUS] &= static_cast<uint8_t>(~PCI_STATUS_CAP_LIST);
    }
}

uint8_t pci_find_capability(PCIDevice *pdev, uint8_t cap_id)
{
    return pci_find_capability_list(pdev, cap_id, nullptr);
}

// ---- Reset ----

void pci_do_device_reset(PCIDevice *dev)
{
    // The pins are lowered before the command register is cleared, so that dropping the
    // interrupt-disable bit below cannot expose a pin that is still raised.
    pci_device_deassert_intx(dev);
    assert(dev->irq_state == 0);

    // Clear every bit the guest could set or clear.
    for (uint32_t reg : {PCI_COMMAND, PCI_STATUS}) {
        // Bits in neither mask, such as the capability-list flag, survive the reset.
        uint16_t mask = pci_get_word(dev->wmask + reg) | pci_get_word(dev->w1cmask + reg);
        pci_set_word(dev->config + reg, pci_get_word(dev->config + reg) & ~mask);
    }
    dev->config[PCI_CACHE_LINE_SIZE] = 0;
    dev->config[PCI_INTERRUPT_LINE] = 0;
    for (int r = 0; r < PCI_NUM_REGIONS; r++) {
        PCIIORegion *region = &dev->io_regions[r];
        if (!region->size) {
            continue;
        }
        int offset = pci_bar_offset(dev, r);
        // Writing only the type sets the address to zero while keeping the flags the guest reads.
        // A 64-bit memory BAR spans two registers, so its upper half must be cleared as well.
        if (!(region->type & PCI_BASE_ADDRESS_SPACE_IO) &&
            (region->type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
            pci_set_quad(dev->config + offset, region->type);
        } else {
            pci_set_long(dev->config + offset, region->type);
        }
    }
    // Has to follow the command and BAR writes, since the mappings are worked out from those
    // registers.
    pci_update_mappings(dev);

    msi_reset(dev);
    msix_reset(dev);
}

void pci_device_reset(PCIDevice *dev)
{
    zdev_reset_all(DEVICE(dev));
    pci_do_device_reset(dev);
}

// ---- Saved state ----

namespace {

PCIDevice *pci_dev_of_config_field(void *pv)
{
    // The handlers receive the address of the field inside the device, so subtracting the field's
    // offset leads back to the device.
    return reinterpret_cast<PCIDevice *>(static_cast<char *>(pv) - offsetof(PCIDevice, config));
}

PCIDevice *pci_dev_of_irq_state_field(void *pv)
{
    return reinterpret_cast<PCIDevice *>(static_cast<char *>(pv) - offsetof(PCIDevice, irq_state));
}

int get_pci_config_device(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    PCIDevice *s = pci_dev_of_config_field(pv);
    assert(size == pci_config_size(s));

    // The incoming bytes go to a scratch buffer, so a failed read or a mismatch leaves the running
    // config untouched.
    std::vector<uint8_t> config(size);
    zyva_file_get_buffer(f, config.data(), size);
    if (int err = zyva_file_get_error(f)) {
        return err;
    }
    for (size_t i = 0; i < size; i++) {
        // A bit is compared only if cmask names it and the guest cannot change it. With cmask
        // 0xff, device 0x10 and incoming 0x12, bit 1 differs and the load fails; were bit 1 in
        // wmask, the byte would be accepted.
        uint8_t differs = s->cmask[i] & (config[i] ^ s->config[i]) & ~s->wmask[i] & ~s->w1cmask[i];
        if (differs) {
            error_report("%s: Bad config data: i=0x%zx read: %x device: %x cmask: %x wmask: %x "
                         "w1cmask:%x",
                         "get_pci_config_device", i, config[i], s->config[i], s->cmask[i],
                         s->wmask[i], s->w1cmask[i]);
            return -EINVAL;
        }
    }
    memcpy(s->config, config.data(), size);

    // The copy bypassed the write path, so the mappings and the bus-master region are rebuilt here
    // from the loaded registers; a bridge also has its forwarding windows to refresh.
    pci_update_mappings(s);
    if (PCI_DEVICE_GET_CLASS(s)->is_bridge && object_dynamic_cast(OBJECT(s), TYPE_PCI_BRIDGE)) {
        pci_bridge_update_mappings(PCI_BRIDGE(s));
    }
    pci_update_bus_master(s);
    return 0;
}

int put_pci_config_device(ZYVAFile *f, void *pv, size_t size, const VMStateField *field,
                          ZJSON *vmdesc)
{
    PCIDevice *s = pci_dev_of_config_field(pv);
    assert(size == pci_config_size(s));
    zyva_file_put_buffer(f, s->config, size);
    return 0;
}

constexpr int PCI_NUM_PINS = 4;

int get_pci_irq_state(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    PCIDevice *s = pci_dev_of_irq_state_field(pv);
    uint32_t levels[PCI_NUM_PINS];

    // Each pin travels as a 32-bit big-endian word, pin 0 first, matching put_pci_irq_state. All
    // four are read and checked before irq_state changes, so a bad level leaves it as it was.
    for (uint32_t &level : levels) {
        level = zyva_file_get_be32(f);
    }
    if (int err = zyva_file_get_error(f)) {
        return err;
    }
    for (uint32_t level : levels) {
        if (level != 0 && level != 1) {
            fprintf(stderr, "irq state %d: must be 0 or 1.\n", static_cast<int>(level));
            return -EINVAL;
        }
    }
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        // Replaces one bit per pin: with irq_state 0x2, i = 2 and level 1, the result is 0x6. Bits
        // above the four pins are kept.
        s->irq_state = static_cast<uint8_t>((s->irq_state & ~(1u << i)) | (levels[i] << i));
    }
    return 0;
}

int put_pci_irq_state(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    PCIDevice *s = pci_dev_of_irq_state_field(pv);
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        zyva_file_put_be32(f, (s->irq_state >> i) & 1);
    }
    return 0;
}

const VMStateInfo vmstate_info_pci_config = {
    .name = "pci config",
    .get = get_pci_config_device,
    .put = put_pci_config_device,
};

const VMStateInfo vmstate_info_pci_irq_state = {
    .name = "pci irq state",
    .get = get_pci_irq_state,
    .put = put_pci_irq_state,
};

bool migrate_is_pcie(void *opaque, int version_id)
{
    return pci_is_express(static_cast<PCIDevice *>(opaque));
}

bool migrate_is_not_pcie(void *opaque, int version_id)
{
    return !pci_is_express(static_cast<PCIDevice *>(opaque));
}

// The two config entries have opposite tests, so exactly one of them runs, with the size that the
// handlers assert. Field order is the stream format. The pin levels exist from version 2 on; their
// size is that of the four words in the stream, not of irq_state in memory.
const VMStateField vmstate_pci_device_fields[] = {
    VMSTATE_INT32_POSITIVE_LE(version_id, PCIDevice),
    VMSTATE_BUFFER_UNSAFE_INFO_TEST(config, PCIDevice, migrate_is_not_pcie, 0,
                                    vmstate_info_pci_config, PCI_CONFIG_SPACE_SIZE),
    VMSTATE_BUFFER_UNSAFE_INFO_TEST(config, PCIDevice, migrate_is_pcie, 0, vmstate_info_pci_config,
                                    PCIE_CONFIG_SPACE_SIZE),
    VMSTATE_BUFFER_UNSAFE_INFO(irq_state, PCIDevice, 2, vmstate_info_pci_irq_state,
                               PCI_NUM_PINS * sizeof(int32_t)),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_pci_device = {
    .name = "PCIDevice",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = vmstate_pci_device_fields,
};

void pci_device_save(PCIDevice *s, ZYVAFile *f)
{
    // The interrupt-status bit is no state of its own: it follows
    // irq_state, which travels separately.
    s->config[PCI_STATUS] &= static_cast<uint8_t>(~PCI_STATUS_INTERRUPT);
    vmstate_save_state(f, &vmstate_pci_device, s, nullptr);
    // The bit was cleared in the live config, and the function may go on running after the save,
    // so it is recomputed from irq_state.
    pci_update_irq_status(s);
}

int pci_device_load(PCIDevice *s, ZYVAFile *f)
{
    int ret = vmstate_load_state(f, &vmstate_pci_device, s, s->version_id);
    // Done even when the load failed, so that the status bit agrees with whatever irq_state now
    // holds. The caller still gets the error.
    pci_update_irq_status(s);
    return ret;
}
