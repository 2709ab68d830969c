// MSI-X: the capability, the vector table and pending-bit array regions,
// masking per vector and per function, delivery, use counts, the vector
// notifiers and the saved state.
#include "util/osdep.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <glib.h>

#include "exec/memory.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "trace/trace-hw_pci.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Offset of the control word's high byte: function mask and enable.
constexpr uint8_t MSIX_CONTROL_OFFSET = PCI_MSIX_FLAGS + 1;
// Both bits are moved down to match the single control byte: 0x8000 becomes 0x80 and 0x4000
// becomes 0x40.
constexpr uint8_t MSIX_ENABLE_MASK = PCI_MSIX_FLAGS_ENABLE >> 8;
constexpr uint8_t MSIX_MASKALL_MASK = PCI_MSIX_FLAGS_MASKALL >> 8;

uint8_t msix_control(const PCIDevice *dev)
{
    return dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET];
}

// No range check: callers must keep vector below msix_entry_count.
uint8_t *msix_entry(const PCIDevice *dev, unsigned vector)
{
    return dev->msix_table + vector * PCI_MSIX_ENTRY_SIZE;
}

// Takes the function mask as an argument so that msix_write_config() can ask what a vector's state
// was under the previous one.
bool msix_vector_masked(const PCIDevice *dev, unsigned vector, bool fmask)
{
    return fmask || (pci_get_long(msix_entry(dev, vector) + PCI_MSIX_ENTRY_VECTOR_CTRL) &
                     PCI_MSIX_ENTRY_CTRL_MASKBIT);
}

// Vector 17 is bit 1 of byte 2 in the array.
bool msix_is_pending(const PCIDevice *dev, unsigned vector)
{
    return dev->msix_pba[vector / 8] & (1u << (vector % 8));
}

void msix_clr_pending(PCIDevice *dev, unsigned vector)
{
    dev->msix_pba[vector / 8] &= static_cast<uint8_t>(~(1u << (vector % 8)));
}

// Tells the device model that a vector went live or was released. Testing the use notifier alone
// is enough, because both are set and cleared as a pair.
void msix_fire_vector_notifier(PCIDevice *dev, unsigned vector, bool is_masked)
{
    if (!dev->msix_vector_use_notifier) {
        return;
    }
    if (is_masked) {
        dev->msix_vector_release_notifier(dev, vector);
        return;
    }
    int ret = dev->msix_vector_use_notifier(dev, vector, msix_get_message(dev, vector));
    if (ret < 0) {
        // The guest unmasked the vector and the device could not take it
        // up: the vector stays released, as though still masked, rather
        // than stopping the machine.
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: MSI-X vector %u could not be put to use (%d)\n", dev->name, vector, ret);
        }
    }
}

// The common path after anything that may change masking: the caller samples was_masked first,
// makes its change, then calls this. Only a real transition has an effect, so a write that leaves
// the mask as it was is harmless.
void msix_handle_mask_update(PCIDevice *dev, unsigned vector, bool was_masked)
{
    bool is_masked = msix_is_masked(dev, vector);
    if (is_masked == was_masked) {
        return;
    }
    // The device takes the vector up before a held-back interrupt is delivered on it.
    msix_fire_vector_notifier(dev, vector, is_masked);
    if (!is_masked && msix_is_pending(dev, vector)) {
        // Cleared first; msix_notify() now finds the vector unmasked and sends instead of setting
        // the bit again.
        msix_clr_pending(dev, vector);
        msix_notify(dev, vector);
    }
}

void msix_update_function_masked(PCIDevice *dev)
{
    uint8_t control = msix_control(dev);
    // A disabled capability counts as fully masked, so msix_is_masked() covers both cases without
    // reading the control byte each time. This must be rerun whenever that byte changes.
    dev->msix_fully_masked = !(control & MSIX_ENABLE_MASK) || (control & MSIX_MASKALL_MASK);
}

// Sets each entry's own mask bit and reports those that were live until then. The table,
// msix_entry_count and msix_fully_masked must be valid beforehand, since msix_is_masked() reads
// all three.
void msix_mask_all(PCIDevice *dev, unsigned nentries)
{
    for (unsigned vector = 0; vector < nentries; ++vector) {
        uint8_t *ctrl = msix_entry(dev, vector) + PCI_MSIX_ENTRY_VECTOR_CTRL;
        bool was_masked = msix_is_masked(dev, vector);
        pci_set_long(ctrl, pci_get_long(ctrl) | PCI_MSIX_ENTRY_CTRL_MASKBIT);
        msix_handle_mask_update(dev, vector, was_masked);
    }
}

void msix_clear_all_pending(PCIDevice *dev)
{
    for (unsigned vector = 0; vector < msix_vector_count(dev); ++vector) {
        msix_clr_pending(dev, vector);
    }
}

// Also drops the device model's uses: for a device giving MSI-X up.
void msix_clear_all_vectors(PCIDevice *dev)
{
    for (unsigned vector = 0; vector < msix_vector_count(dev); ++vector) {
        dev->msix_vector_uses[vector] = 0;
    }
    msix_clear_all_pending(dev);
}

uint64_t msix_table_size(const PCIDevice *dev)
{
    return uint64_t{msix_vector_count(dev)} * PCI_MSIX_ENTRY_SIZE;
}

// Whole 64-bit words of pending bits.
uint64_t msix_pba_size(const PCIDevice *dev)
{
    // 65 vectors give 128 / 64 = 2 words, or 16 bytes; 64 vectors fit in 8.
    return (msix_vector_count(dev) + 63u) / 64u * 8u;
}

// Whether [addr, addr + size) lies in the array of array_size bytes.  The
// memory core passes only whole dwords here; this holds for any access.
bool msix_access_inside(const PCIDevice *dev, const char *array, hwaddr addr, unsigned size,
                        uint64_t array_size)
{
    // Written as a subtraction so that a huge addr can't wrap around, as addr + size could.
    if (addr <= array_size && size <= array_size - addr) {
        return true;
    }
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log("%s: MSI-X %u-byte access at 0x%" HWADDR_PRIx " beyond the %s of %" PRIu64
                 " bytes\n",
                 dev->name, size, addr, array, array_size);
    }
    return false;
}

// Assembles the value byte by byte, lowest address first, so the result is the same on any host:
// 78 56 34 12 reads as 0x12345678.
uint64_t msix_load_le(const uint8_t *p, unsigned size)
{
    uint64_t val = 0;
    for (unsigned i = 0; i < size; ++i) {
        val |= uint64_t{p[i]} << (8 * i);
    }
    return val;
}

void msix_store_le(uint8_t *p, uint64_t val, unsigned size)
{
    for (unsigned i = 0; i < size; ++i) {
        p[i] = static_cast<uint8_t>(val >> (8 * i));
    }
}

uint64_t msix_table_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *dev = static_cast<PCIDevice *>(opaque);
    if (!msix_access_inside(dev, "table", addr, size, msix_table_size(dev))) {
        return 0;
    }
    return msix_load_le(dev->msix_table + addr, size);
}

// Writes go straight into the backing table, and a changed mask bit takes effect at once.
void msix_table_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *dev = static_cast<PCIDevice *>(opaque);
    if (!msix_access_inside(dev, "table", addr, size, msix_table_size(dev))) {
        return;
    }
    // Handlers see aligned dwords, so one write touches one entry: offset 0x2c is in entry 2, at
    // its vector control word.
    unsigned vector = static_cast<unsigned>(addr / PCI_MSIX_ENTRY_SIZE);
    // Must be read before the store, which may overwrite the mask bit.
    bool was_masked = msix_is_masked(dev, vector);
    msix_store_le(dev->msix_table + addr, val, size);
    msix_handle_mask_update(dev, vector, was_masked);
}

// Before answering, gives the device model a chance to bring the pending bits for the range up to
// date.
uint64_t msix_pba_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *dev = static_cast<PCIDevice *>(opaque);
    if (!msix_access_inside(dev, "pending bits", addr, size, msix_pba_size(dev))) {
        return 0;
    }
    if (dev->msix_vector_poll_notifier) {
        unsigned first = static_cast<unsigned>(addr * 8);
        // Each byte covers eight vectors. A dword read at offset 4 spans vectors 32 to 63; with 40
        // vectors the poll covers 32 up to but not including 40, and with 10 there is nothing to
        // poll.
        unsigned end = std::min(static_cast<unsigned>((addr + size) * 8), msix_vector_count(dev));
        if (first < end) {
            dev->msix_vector_poll_notifier(dev, first, end);
        }
    }
    return msix_load_le(dev->msix_pba + addr, size);
}

// The guest can't change pending bits, so its writes are dropped.
void msix_pba_mmio_write(void *, hwaddr, uint64_t, unsigned) {}

// Aligned dwords and qwords, as the guest may use on both arrays; a qword
// reaches the handlers as two dwords.
const MemoryRegionOps msix_table_mmio_ops = {
    .read = msix_table_mmio_read,
    .write = msix_table_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

const MemoryRegionOps msix_pba_mmio_ops = {
    .read = msix_pba_mmio_read,
    .write = msix_pba_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

} // namespace

// Creates the capability, its backing arrays and their two MMIO regions. All argument checks come
// before the first change to the device, so a refusal leaves it as it was.
int msix_init(PCIDevice *dev, unsigned short nentries, MemoryRegion *table_bar, uint8_t table_bar_nr,
              unsigned table_offset, MemoryRegion *pba_bar, uint8_t pba_bar_nr, unsigned pba_offset,
              uint8_t cap_pos, Error **errp)
{
    if (!msi_supported) {
        error_set_generic(errp, "MSI-X is not supported by interrupt controller");
        return -ENOTSUP;
    }
    if (nentries < 1 || nentries > PCI_MSIX_VECTORS_MAX) {
        error_set_generic(errp, "The number of MSI-X vectors is invalid");
        return -EINVAL;
    }

    uint64_t table_size = uint64_t{nentries} * PCI_MSIX_ENTRY_SIZE;
    // The same rounding as msix_pba_size(), which can't be used yet because msix_entry_count is
    // not set.
    uint64_t pba_size = ((nentries + 63u) / 64u) * 8u;

    // The table and the pending bits must not overlap, must fit in their
    // BARs and be 8-byte aligned.
    if ((table_bar_nr == pba_bar_nr &&
         uint64_t{table_offset} < uint64_t{pba_offset} + pba_size &&
         uint64_t{pba_offset} < uint64_t{table_offset} + table_size) ||
        uint64_t{table_offset} + table_size > memory_region_size(table_bar) ||
        uint64_t{pba_offset} + pba_size > memory_region_size(pba_bar) ||
        (table_offset | pba_offset) & PCI_MSIX_FLAGS_BIRMASK) {
        error_set_generic(errp, "table & pba overlap, or they don't fit in BARs, or don't align");
        return -EINVAL;
    }

    int cap = pci_add_capability(dev, PCI_CAP_ID_MSIX, cap_pos, PCI_MSIX_CAP_SIZE, errp);
    if (cap < 0) {
        return cap;
    }

    dev->msix_cap = static_cast<uint8_t>(cap);
    dev->cap_present |= ZYVA_PCI_CAP_MSIX;
    uint8_t *config = dev->config + cap;
    // The table size field holds the count minus one, so 1 vector is stored as 0.
    pci_set_word(config + PCI_MSIX_FLAGS, static_cast<uint16_t>(nentries - 1));
    // The BAR number shares the register with the offset; the alignment check has ensured that the
    // offset's low three bits are free for it.
    pci_set_long(config + PCI_MSIX_TABLE, table_offset | table_bar_nr);
    pci_set_long(config + PCI_MSIX_PBA, pba_offset | pba_bar_nr);
    // Only enable and function mask become writable. The other bits of this byte, including the
    // top of the table size, stay read-only.
    dev->wmask[cap + MSIX_CONTROL_OFFSET] |= MSIX_ENABLE_MASK | MSIX_MASKALL_MASK;

    dev->msix_entry_count = nentries;
    // Matches the control byte, whose enable bit is still clear. It also keeps msix_mask_all()
    // below from seeing any transition, so no notifier runs during creation.
    dev->msix_fully_masked = true;
    dev->msix_table = static_cast<uint8_t *>(g_malloc0(table_size));
    dev->msix_pba = static_cast<uint8_t *>(g_malloc0(pba_size));
    dev->msix_vector_uses = static_cast<unsigned *>(g_malloc0(nentries * sizeof(unsigned)));
    // The zeroed table would read as unmasked, while vectors have to start out masked.
    msix_mask_all(dev, nentries);

    memory_region_init_io(&dev->msix_table_mmio, OBJECT(dev), &msix_table_mmio_ops, dev,
                          "msix-table", table_size);
    memory_region_add_subregion(table_bar, table_offset, &dev->msix_table_mmio);
    memory_region_init_io(&dev->msix_pba_mmio, OBJECT(dev), &msix_pba_mmio_ops, dev, "msix-pba",
                          pba_size);
    memory_region_add_subregion(pba_bar, pba_offset, &dev->msix_pba_mmio);
    return 0;
}

// Puts the table at offset 0 and the pending bits behind it in a BAR of their own. 64 vectors need
// 1024 bytes of table, so the pending bits sit at 2048 and the BAR is 4096 bytes. With 256 the
// table takes 4096, the pending bits 264 more, and 4360 rounds up to 8192.
int msix_init_exclusive_bar(PCIDevice *dev, unsigned short nentries, uint8_t bar_nr, Error **errp)
{
    uint32_t bar_pba_offset = static_cast<uint32_t>(nentries) * PCI_MSIX_ENTRY_SIZE;
    if (bar_pba_offset < 2048) {
        bar_pba_offset = 2048;
    }
    uint32_t bar_pba_size = (nentries / 8u + 1u) * 8u;
    uint32_t bar_size = std::max<uint32_t>(4096, bar_pba_offset + bar_pba_size);
    // Memory BARs must have a power-of-two size.
    bar_size = static_cast<uint32_t>(std::bit_ceil(bar_size));

    char *name = g_strdup_printf("%s-msix", dev->name);
    // The region has to exist with its final size before msix_init(), which checks both arrays
    // against it and adds them as subregions.
    memory_region_init(&dev->msix_bar, OBJECT(dev), name, bar_size);
    g_free(name);

    int ret = msix_init(dev, nentries, &dev->msix_bar, bar_nr, 0, &dev->msix_bar, bar_nr,
                        bar_pba_offset, 0, errp);
    if (ret) {
        return ret;
    }
    // Registered only after success, so a failed msix_init() exposes no BAR.
    pci_register_bar(dev, bar_nr, PCI_BASE_ADDRESS_SPACE_MEMORY, &dev->msix_bar);
    return 0;
}

// Undoes msix_init(); the caller passes the same two regions it gave there. Without the capability
// this does nothing, so a second call is harmless.
void msix_uninit(PCIDevice *dev, MemoryRegion *table_bar, MemoryRegion *pba_bar)
{
    if (!msix_present(dev)) {
        return;
    }
    pci_del_capability(dev, PCI_CAP_ID_MSIX, PCI_MSIX_CAP_SIZE);
    dev->msix_cap = 0;
    // Needs the arrays and the entry count, so it comes before either goes away.
    msix_clear_all_vectors(dev);
    dev->msix_entry_count = 0;
    // Both regions leave their BARs before the arrays behind them are freed, as their handlers
    // read and write those arrays.
    memory_region_del_subregion(pba_bar, &dev->msix_pba_mmio);
    memory_region_del_subregion(table_bar, &dev->msix_table_mmio);
    g_free(dev->msix_pba);
    dev->msix_pba = nullptr;
    g_free(dev->msix_table);
    dev->msix_table = nullptr;
    g_free(dev->msix_vector_uses);
    dev->msix_vector_uses = nullptr;
    dev->cap_present &= ~ZYVA_PCI_CAP_MSIX;
}

void msix_uninit_exclusive_bar(PCIDevice *dev)
{
    if (msix_present(dev)) {
        msix_uninit(dev, &dev->msix_bar, &dev->msix_bar);
    }
}

bool msix_present(const PCIDevice *dev)
{
    return dev->cap_present & ZYVA_PCI_CAP_MSIX;
}

// Ignores the function mask: an enabled function may still have every vector masked.
bool msix_enabled(const PCIDevice *dev)
{
    return msix_present(dev) && (msix_control(dev) & MSIX_ENABLE_MASK);
}

bool msix_is_masked(const PCIDevice *dev, unsigned int vector)
{
    // A vector beyond the table has no entry: it can never fire.
    if (vector >= msix_vector_count(dev)) {
        return true;
    }
    // With MSI-X disabled this is true for each vector, because msix_fully_masked includes the
    // disabled state.
    return msix_vector_masked(dev, vector, dev->msix_fully_masked);
}

unsigned int msix_vector_count(const PCIDevice *dev)
{
    return static_cast<unsigned>(dev->msix_entry_count);
}

// Reads the entry as it stands, masked or not. A vector out of range gets an all-zero message, and
// the log entry is the only sign of it.
MSIMessage msix_get_message(PCIDevice *dev, unsigned int vector)
{
    MSIMessage msg{};
    if (vector >= msix_vector_count(dev)) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: MSI-X vector %u beyond the table of %d\n", dev->name, vector,
                     dev->msix_entry_count);
        }
        return msg;
    }
    const uint8_t *entry = msix_entry(dev, vector);
    msg.address = pci_get_quad(entry + PCI_MSIX_ENTRY_LOWER_ADDR);
    msg.data = pci_get_long(entry + PCI_MSIX_ENTRY_DATA);
    return msg;
}

// Acts on the control byte already in config space and ignores val, so it must run after the write
// is stored.
void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    (void)val;
    uint32_t enable_pos = dev->msix_cap + MSIX_CONTROL_OFFSET;
    // Only writes that cover the control byte matter. Four bytes at the capability's start reach
    // its offset 3 and count; a single byte at offset 2 stops short and is ignored.
    if (!msix_present(dev) || addr > enable_pos || addr + static_cast<uint32_t>(len) <= enable_pos) {
        return;
    }

    uint8_t control = msix_control(dev);
    trace_msix_write_config(dev->name, (control & MSIX_ENABLE_MASK) != 0,
                            (control & MSIX_MASKALL_MASK) != 0);

    // Kept before the update, since the loop below has to rebuild each vector's earlier state.
    bool was_masked = dev->msix_fully_masked;
    msix_update_function_masked(dev);
    if (!msix_enabled(dev)) {
        return;
    }

    // Message interrupts take over from the pin, which must not stay asserted.
    pci_device_deassert_intx(dev);

    if (dev->msix_fully_masked == was_masked) {
        return;
    }
    for (int vector = 0; vector < dev->msix_entry_count; ++vector) {
        unsigned v = static_cast<unsigned>(vector);
        // A config write leaves the table alone, so the old function mask with the current entry
        // bit gives the old state. When the function mask is lifted, an entry with its own mask
        // bit goes from masked to masked and nothing happens.
        msix_handle_mask_update(dev, v, msix_vector_masked(dev, v, was_masked));
    }
}

// Delivers a vector, or records it as pending while masked. Vectors with no use count are dropped
// without a trace, so a device must call msix_vector_use() first. The enable bit needs no test of
// its own: disabled means masked.
void msix_notify(PCIDevice *dev, unsigned int vector)
{
    if (vector >= msix_vector_count(dev) || !dev->msix_vector_uses[vector]) {
        return;
    }
    if (msix_is_masked(dev, vector)) {
        msix_set_pending(dev, vector);
        return;
    }
    msi_send_message(dev, msix_get_message(dev, vector));
}

void msix_set_pending(PCIDevice *dev, unsigned int vector)
{
    if (vector >= msix_vector_count(dev)) {
        return;
    }
    dev->msix_pba[vector / 8] |= static_cast<uint8_t>(1u << (vector % 8));
}

// Uses are counted, so each successful call needs its own msix_vector_unuse().
int msix_vector_use(PCIDevice *dev, unsigned int vector)
{
    if (vector >= msix_vector_count(dev)) {
        return -EINVAL;
    }
    dev->msix_vector_uses[vector]++;
    return 0;
}

void msix_vector_unuse(PCIDevice *dev, unsigned int vector)
{
    if (vector >= msix_vector_count(dev) || !dev->msix_vector_uses[vector]) {
        return;
    }
    if (--dev->msix_vector_uses[vector] == 0) {
        // With the last use gone, a held-back interrupt must not turn up for the vector's next
        // user.
        msix_clr_pending(dev, vector);
    }
}

// Drops all uses at once, whatever their counts, along with the pending bits.
void msix_unuse_all_vectors(PCIDevice *dev)
{
    if (msix_present(dev)) {
        msix_clear_all_vectors(dev);
    }
}

// Installs the callbacks and brings the device up to date: vectors already live get the use
// notifier now, as no transition will announce them. The poll notifier may be null; the other two
// may not.
int msix_set_vector_notifiers(PCIDevice *dev, MSIVectorUseNotifier use_notifier,
                              MSIVectorReleaseNotifier release_notifier,
                              MSIVectorPollNotifier poll_notifier)
{
    assert(use_notifier && release_notifier);
    dev->msix_vector_use_notifier = use_notifier;
    dev->msix_vector_release_notifier = release_notifier;
    dev->msix_vector_poll_notifier = poll_notifier;

    // Without the capability zero stands in, which reads as disabled and skips the loop.
    uint8_t control = msix_present(dev) ? msix_control(dev) : 0;
    if ((control & (MSIX_ENABLE_MASK | MSIX_MASKALL_MASK)) == MSIX_ENABLE_MASK) {
        for (unsigned vector = 0; vector < msix_vector_count(dev); ++vector) {
            if (msix_is_masked(dev, vector)) {
                continue;
            }
            int ret = use_notifier(dev, vector, msix_get_message(dev, vector));
            if (ret < 0) {
                // Undoes the uses made so far, newest first. If vector 3 fails, vectors 2, 1 and 0
                // are visited, and masked ones are skipped because they were never taken up.
                while (vector-- > 0) {
                    if (!msix_is_masked(dev, vector)) {
                        release_notifier(dev, vector);
                    }
                }
                dev->msix_vector_use_notifier = nullptr;
                dev->msix_vector_release_notifier = nullptr;
                return ret;
            }
        }
    }
    // A first poll over the whole range picks up interrupts that arrived before the notifiers were
    // set.
    if (poll_notifier) {
        poll_notifier(dev, 0, msix_vector_count(dev));
    }
    return 0;
}

// The counterpart of msix_set_vector_notifiers(). Live vectors are released while the callback is
// still installed; masked ones were released when they became masked.
void msix_unset_vector_notifiers(PCIDevice *dev)
{
    assert(dev->msix_vector_use_notifier && dev->msix_vector_release_notifier);
    uint8_t control = msix_present(dev) ? msix_control(dev) : 0;
    if ((control & (MSIX_ENABLE_MASK | MSIX_MASKALL_MASK)) == MSIX_ENABLE_MASK) {
        for (unsigned vector = 0; vector < msix_vector_count(dev); ++vector) {
            if (!msix_is_masked(dev, vector)) {
                dev->msix_vector_release_notifier(dev, vector);
            }
        }
    }
    dev->msix_vector_use_notifier = nullptr;
    dev->msix_vector_release_notifier = nullptr;
    dev->msix_vector_poll_notifier = nullptr;
}

// The use counts belong to the device model and outlive a reset: its
// vectors come back with the guest's next set-up.
void msix_reset(PCIDevice *dev)
{
    if (!msix_present(dev)) {
        return;
    }
    unsigned n = msix_vector_count(dev);
    // Masked while the old state still says which vectors were live, so
    // that their notifiers hear of the release.
    msix_mask_all(dev, n);
    // Clears just the guest-writable bits, so the table size bits in the same byte survive.
    dev->config[dev->msix_cap + MSIX_CONTROL_OFFSET] &=
        static_cast<uint8_t>(~dev->wmask[dev->msix_cap + MSIX_CONTROL_OFFSET]);
    // Enable is now clear, so the function becomes fully masked before the table is wiped.
    msix_update_function_masked(dev);
    memset(dev->msix_table, 0, msix_table_size(dev));
    memset(dev->msix_pba, 0, msix_pba_size(dev));
    // The wipe also erased the mask bits set above. The function is fully masked by now, so this
    // pass restores them without calling a notifier.
    msix_mask_all(dev, n);
}

// Writes the table, then the pending bits packed to whole bytes: 10 vectors give 160 bytes and 2
// bytes. No count is stored, so the loading side must have the same number of vectors.
void msix_save(PCIDevice *dev, ZYVAFile *f)
{
    unsigned n = msix_vector_count(dev);
    if (!msix_present(dev)) {
        return;
    }
    zyva_file_put_buffer(f, dev->msix_table, n * PCI_MSIX_ENTRY_SIZE);
    // Fewer bytes than msix_pba_size(), which pads to 64-bit words; the padding holds no vectors.
    zyva_file_put_buffer(f, dev->msix_pba, (n + 7) / 8);
}

// Reads what msix_save() wrote, in the same order and sizes. The control byte is not part of this
// data, so config space must be restored first.
void msix_load(PCIDevice *dev, ZYVAFile *f)
{
    unsigned n = msix_vector_count(dev);
    if (!msix_present(dev)) {
        return;
    }
    // Removes the device's own pending bits before the saved ones come in.
    msix_clear_all_pending(dev);
    zyva_file_get_buffer(f, dev->msix_table, n * PCI_MSIX_ENTRY_SIZE);
    zyva_file_get_buffer(f, dev->msix_pba, (n + 7) / 8);
    // Has to precede the loop, whose mask tests rely on the cached state.
    msix_update_function_masked(dev);
    for (unsigned vector = 0; vector < n; ++vector) {
        // Treating each vector as masked until now makes every unmasked one count as newly live:
        // its use notifier runs, and a saved pending interrupt is delivered.
        msix_handle_mask_update(dev, vector, true);
    }
}

namespace {

// Adapts msix_load() to the migration callback. It reports success in every case, as msix_load()
// returns nothing.
int get_msix_state(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    msix_load(static_cast<PCIDevice *>(pv), f);
    return 0;
}

int put_msix_state(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    msix_save(static_cast<PCIDevice *>(pv), f);
    return 0;
}

// No offset is given, so the field starts at the device itself and the callbacks receive the whole
// PCIDevice as pv.
const VMStateField vmstate_msix_fields[] = {
    VMStateField{
        .name = "msix",
        .size = sizeof(PCIDevice),
        .info = &vmstate_info_msix,
        .flags = VMS_SINGLE,
    },
    VMSTATE_END_OF_LIST(),
};

} // namespace

// The field list above takes this object's address before its definition, so an included header
// has to declare it.
const VMStateInfo vmstate_info_msix = {
    .name = "msix state",
    .get = get_msix_state,
    .put = put_msix_state,
};

const VMStateDescription vmstate_msix = {
    .name = "msix",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = vmstate_msix_fields,
};
