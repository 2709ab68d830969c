// The MSI capability: its layout, creation, messages, per-vector masking
// with pending bits, the guest's configuration writes and the reset.
#include "util/osdep.h"

#include <cassert>
#include <cerrno>

#include "exec/memory.h"
#include "hw/pci/msi.h"
#include "util/error.h"
#include "util/log.h"

// Keeps an MSI capability in a function's config space and turns its vectors into memory writes.
// Creation lays out the registers and opens the guest-writable bits in wmask; from then on the
// flags word decides where the data, mask and pending registers lie, so most routines read it
// first. A notification either goes out as a bus-master write or, when the vector is masked, stays
// behind as a pending bit, which the config-write hook delivers after the guest unmasks.
// msi_supported must be true before a capability can be created.
bool msi_supported;

namespace {

uint16_t msi_flags(const PCIDevice *dev)
{
    return pci_get_word(dev->config + dev->msi_cap + PCI_MSI_FLAGS);
}

bool msi64(uint16_t flags)
{
    return flags & PCI_MSI_FLAGS_64BIT;
}

// Bytes the capability occupies for its flags.
uint8_t msi_cap_sizeof(uint16_t flags)
{
    switch (flags & (PCI_MSI_FLAGS_MASKBIT | PCI_MSI_FLAGS_64BIT)) {
    case PCI_MSI_FLAGS_MASKBIT | PCI_MSI_FLAGS_64BIT:
        return 0x18;
    case PCI_MSI_FLAGS_64BIT:
        return 0x0e;
    case PCI_MSI_FLAGS_MASKBIT:
        return 0x14;
    default:
        return 0x0a;
    }
}

uint8_t msi_data_off(uint16_t flags)
{
    return msi64(flags) ? PCI_MSI_DATA_64 : PCI_MSI_DATA_32;
}

uint8_t msi_mask_off(uint16_t flags)
{
    return msi64(flags) ? PCI_MSI_MASK_64 : PCI_MSI_MASK_32;
}

uint8_t msi_pending_off(uint16_t flags)
{
    return msi64(flags) ? PCI_MSI_PENDING_64 : PCI_MSI_PENDING_32;
}

// log2 of the vectors the guest enabled.
unsigned msi_qsize(uint16_t flags)
{
    // The field holds the exponent, not the count: 0x20 in it gives 2, which stands for 4 vectors.
    return (flags & PCI_MSI_FLAGS_QSIZE) >> 4;
}

// The vectors the guest enabled, or 0 after logging when vector is not
// one of them.  The guest picks the count, and the PCI Express ports take
// their message numbers from registers the guest or a saved state fills,
// so a vector out of range is the guest's fault, not ours.
unsigned msi_checked_vectors(const PCIDevice *dev, uint16_t flags, unsigned vector,
                             const char *what)
{
    unsigned nr_vectors = 1u << msi_qsize(flags);
    if (vector >= nr_vectors) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("%s: %s: MSI vector %u but only %u enabled\n", dev->name, what, vector,
                     nr_vectors);
        }
        // Zero can't be mistaken for a count, as the shift above yields at least 1; callers test
        // for it as the failure.
        return 0;
    }
    return nr_vectors;
}

// Builds the message from the registers as the guest programmed them. The caller must have checked
// vector against nr_vectors, since it is ORed into the data unmasked.
MSIMessage msi_compose(const PCIDevice *dev, uint16_t flags, unsigned nr_vectors,
                       unsigned vector)
{
    const uint8_t *cap = dev->config + dev->msi_cap;
    MSIMessage msg;
    msg.address = msi64(flags) ? pci_get_quad(cap + PCI_MSI_ADDRESS_LO)
                               : pci_get_long(cap + PCI_MSI_ADDRESS_LO);
    msg.data = pci_get_word(cap + msi_data_off(flags));
    if (nr_vectors > 1) {
        // The function owns the low log2(nr_vectors) bits of the data. With 4 vectors, data 0x41
        // and vector 2, the low two bits are cleared to give 0x40, and the vector makes it 0x42.
        // With one vector the data goes out unchanged.
        msg.data &= ~(nr_vectors - 1);
        msg.data |= vector;
    }
    return msg;
}

} // namespace

int msi_init(PCIDevice *dev, uint8_t offset, unsigned int nr_vectors, bool msi64bit,
             bool msi_per_vector_mask, Error **errp)
{
    if (!msi_supported) {
        error_set_generic(errp, "MSI is not supported by interrupt controller");
        return -ENOTSUP;
    }
    // Zero passes this power-of-two test as well, so the next assertion has to rule it out.
    assert(!(nr_vectors & (nr_vectors - 1)));
    assert(nr_vectors > 0);
    assert(nr_vectors <= PCI_MSI_VECTORS_MAX);

    // For a power of two the count of trailing zeros is its log2: 8 vectors give 3, stored one bit
    // up as 6 in the read-only maximum field.
    unsigned vectors_order = static_cast<unsigned>(__builtin_ctz(nr_vectors));
    uint16_t flags = static_cast<uint16_t>(vectors_order << 1);
    if (msi64bit) {
        flags |= PCI_MSI_FLAGS_64BIT;
    }
    if (msi_per_vector_mask) {
        flags |= PCI_MSI_FLAGS_MASKBIT;
    }

    uint8_t cap_size = msi_cap_sizeof(flags);
    int config_offset = pci_add_capability(dev, PCI_CAP_ID_MSI, offset, cap_size, errp);
    if (config_offset < 0) {
        return config_offset;
    }

    // Nothing in the device has been marked until here, so a failed pci_add_capability() leaves
    // msi_present() false.
    dev->msi_cap = static_cast<uint8_t>(config_offset);
    dev->cap_present |= ZYVA_PCI_CAP_MSI;
    uint8_t *cap = dev->config + dev->msi_cap;
    uint8_t *wmask = dev->wmask + dev->msi_cap;
    pci_set_word(cap + PCI_MSI_FLAGS, flags);
    // Of the flags the guest may change just the vector count and the enable bit. The maximum,
    // 64-bit and mask-capable bits stay fixed, and with them the layout that every offset helper
    // derives from this word.
    pci_set_word(wmask + PCI_MSI_FLAGS, PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE);
    // The low two address bits stay read-only, which keeps the message address dword aligned.
    pci_set_long(wmask + PCI_MSI_ADDRESS_LO, 0xfffffffc);
    if (msi64bit) {
        pci_set_long(wmask + PCI_MSI_ADDRESS_HI, 0xffffffff);
    }
    pci_set_word(wmask + msi_data_off(flags), 0xffff);
    if (msi_per_vector_mask) {
        // The top vector's bit included: 32 vectors make all ones.
        pci_set_long(wmask + msi_mask_off(flags), 0xffffffffu >> (PCI_MSI_VECTORS_MAX - nr_vectors));
    }
    return 0;
}

void msi_uninit(PCIDevice *dev)
{
    if (!msi_present(dev)) {
        return;
    }
    // The size is worked out again from the flags; it matches the one used at creation because the
    // bits it depends on are not guest-writable.
    pci_del_capability(dev, PCI_CAP_ID_MSI, msi_cap_sizeof(msi_flags(dev)));
    dev->cap_present &= ~ZYVA_PCI_CAP_MSI;
}

bool msi_present(const PCIDevice *dev)
{
    return dev->cap_present & ZYVA_PCI_CAP_MSI;
}

// Presence is tested first because msi_cap locates the flags only once the capability exists.
bool msi_enabled(const PCIDevice *dev)
{
    return msi_present(dev) && (msi_flags(dev) & PCI_MSI_FLAGS_ENABLE);
}

bool msi_is_masked(const PCIDevice *dev, unsigned int vector)
{
    // Keeps the shift below within the 32-bit mask register.
    assert(vector < PCI_MSI_VECTORS_MAX);
    uint16_t flags = msi_flags(dev);
    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return false;
    }
    uint32_t mask = pci_get_long(dev->config + dev->msi_cap + msi_mask_off(flags));
    return mask & (1u << vector);
}

MSIMessage msi_get_message(PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    unsigned nr_vectors = msi_checked_vectors(dev, flags, vector, "message asked");
    if (nr_vectors == 0) {
        // Out of range still needs some message: a count of 1 with vector 0 returns the guest's
        // data untouched.
        return msi_compose(dev, flags, 1, 0);
    }
    return msi_compose(dev, flags, nr_vectors, vector);
}

// Overwrites the registers directly, past wmask, in the layout the flags call for. The data
// register is 16 bits wide, so higher bits of msg.data are dropped.
void msi_set_message(PCIDevice *dev, MSIMessage msg)
{
    uint16_t flags = msi_flags(dev);
    uint8_t *cap = dev->config + dev->msi_cap;
    if (msi64(flags)) {
        pci_set_quad(cap + PCI_MSI_ADDRESS_LO, msg.address);
    } else {
        pci_set_long(cap + PCI_MSI_ADDRESS_LO, static_cast<uint32_t>(msg.address));
    }
    pci_set_word(cap + msi_data_off(flags), static_cast<uint16_t>(msg.data));
}

void msi_send_message(PCIDevice *dev, MSIMessage msg)
{
    // The requester ID rides in the attribute bits the memory layer
    // passes through untouched, for the interrupt controller's window.
    MemTxAttrs attrs{.unspecified = 0, .secure = 0, .other = pci_requester_id(dev)};
    address_space_stl_le(&dev->bus_master_as, msg.address, msg.data, attrs, nullptr);
}

// Sends the vector's message or records it as pending. The enable bit is not looked at here, so
// that check is the caller's.
void msi_notify(PCIDevice *dev, unsigned int vector)
{
    uint16_t flags = msi_flags(dev);
    unsigned nr_vectors = msi_checked_vectors(dev, flags, vector, "notify");
    if (nr_vectors == 0) {
        return;
    }
    if (msi_is_masked(dev, vector)) {
        // Only a function that can mask has masked vectors.
        uint8_t *pending = dev->config + dev->msi_cap + msi_pending_off(flags);
        // One bit per vector: several notifications while masked merge into a single later
        // message.
        pci_set_long(pending, pci_get_long(pending) | (1u << vector));
        return;
    }
    msi_send_message(dev, msi_compose(dev, flags, nr_vectors, vector));
}

// Works from the config bytes and not from val, so the write must already be stored when this
// runs.
void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len)
{
    (void)val;
    if (!msi_present(dev)) {
        return;
    }
    uint16_t flags = msi_flags(dev);
    uint32_t start = dev->msi_cap;
    uint32_t size = msi_cap_sizeof(flags);
    // Two half-open ranges that don't overlap. With the capability at 0x50 and 0x0a bytes long, a
    // write of 4 bytes at 0x4c ends at 0x50 and is ignored.
    if (addr >= start + size || start >= addr + static_cast<uint32_t>(len)) {
        return;
    }
    if (!(flags & PCI_MSI_FLAGS_ENABLE)) {
        return;
    }

    // Message interrupts replace the pins.
    pci_device_deassert_intx(dev);

    // The guest may not enable more vectors than the function has.
    unsigned log_num_vecs = msi_qsize(flags);
    // Both fields hold exponents, so they compare directly. A function with 4 vectors has maximum
    // 2; a guest asking for 5 is cut back to 2, and the register reads back as 2.
    unsigned log_max_vecs = (flags & PCI_MSI_FLAGS_QMASK) >> 1;
    if (log_num_vecs > log_max_vecs) {
        flags &= ~PCI_MSI_FLAGS_QSIZE;
        flags |= static_cast<uint16_t>(log_max_vecs << 4);
        pci_set_word(dev->config + start + PCI_MSI_FLAGS, flags);
    }

    if (!(flags & PCI_MSI_FLAGS_MASKBIT)) {
        return;
    }

    // Rereads the flags, so the corrected count has to be in config space by now.
    unsigned nr_vectors = msi_nr_vectors_allocated(dev);
    uint8_t *pending_reg = dev->config + start + msi_pending_off(flags);
    uint32_t pending = pci_get_long(pending_reg);
    if (nr_vectors < PCI_MSI_VECTORS_MAX) {
        // Drops pending bits of vectors no longer enabled: 4 vectors keep the bits in 0xf. A full
        // 32 need no trimming.
        pending &= 0xffffffffu >> (PCI_MSI_VECTORS_MAX - nr_vectors);
    }
    pci_set_long(pending_reg, pending);
    for (unsigned vector = 0; vector < nr_vectors; ++vector) {
        if (msi_is_masked(dev, vector) || !(pending & (1u << vector))) {
            continue;
        }
        // Cleared before sending, so the guest doesn't find the bit still set for a message
        // already on its way.
        pci_set_long(pending_reg, pci_get_long(pending_reg) & ~(1u << vector));
        msi_notify(dev, vector);
    }
}

void msi_reset(PCIDevice *dev)
{
    if (!msi_present(dev)) {
        return;
    }
    uint8_t *cap = dev->config + dev->msi_cap;
    uint16_t flags = msi_flags(dev);
    // Only the guest's choices are cleared; the layout bits survive, so the offsets below remain
    // right.
    flags &= static_cast<uint16_t>(~(PCI_MSI_FLAGS_QSIZE | PCI_MSI_FLAGS_ENABLE));
    pci_set_word(cap + PCI_MSI_FLAGS, flags);
    pci_set_long(cap + PCI_MSI_ADDRESS_LO, 0);
    if (msi64(flags)) {
        pci_set_long(cap + PCI_MSI_ADDRESS_HI, 0);
    }
    pci_set_word(cap + msi_data_off(flags), 0);
    if (flags & PCI_MSI_FLAGS_MASKBIT) {
        pci_set_long(cap + msi_mask_off(flags), 0);
        pci_set_long(cap + msi_pending_off(flags), 0);
    }
}

// Counts the vectors the guest has enabled, up to the maximum set at creation, and not that
// maximum itself. The capability must be present.
unsigned int msi_nr_vectors_allocated(const PCIDevice *dev)
{
    return 1u << msi_qsize(msi_flags(dev));
}
