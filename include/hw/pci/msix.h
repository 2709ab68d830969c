// MSI-X: the table-based message-signalled interrupt capability.
//
// The vector table (16 bytes per vector: address, data, vector control)
// and the pending-bit array live in memory regions mapped into the
// function's BARs.  A vector is masked by its entry's mask bit, or with
// every other vector while MSI-X is disabled or the function mask is set.
// Device models count their uses of a vector (msix_vector_use) and may
// follow the vectors' mask state through notifiers.
#pragma once

#include "hw/pci/pci.h"
#include "migration/vmstate.h"

struct Error;
struct ZYVAFile;

// Layout of the capability, from its start.
inline constexpr uint8_t PCI_MSIX_FLAGS = 2;
inline constexpr uint8_t PCI_MSIX_TABLE = 4;
inline constexpr uint8_t PCI_MSIX_PBA = 8;
inline constexpr uint8_t PCI_MSIX_CAP_SIZE = 12;

inline constexpr uint16_t PCI_MSIX_FLAGS_QSIZE = 0x07ff;
inline constexpr uint16_t PCI_MSIX_FLAGS_MASKALL = 0x4000;
inline constexpr uint16_t PCI_MSIX_FLAGS_ENABLE = 0x8000;
inline constexpr uint32_t PCI_MSIX_FLAGS_BIRMASK = 0x7;

// A table entry.
inline constexpr unsigned PCI_MSIX_ENTRY_SIZE = 16;
inline constexpr unsigned PCI_MSIX_ENTRY_LOWER_ADDR = 0;
inline constexpr unsigned PCI_MSIX_ENTRY_UPPER_ADDR = 4;
inline constexpr unsigned PCI_MSIX_ENTRY_DATA = 8;
inline constexpr unsigned PCI_MSIX_ENTRY_VECTOR_CTRL = 12;
inline constexpr uint32_t PCI_MSIX_ENTRY_CTRL_MASKBIT = 1;

inline constexpr unsigned PCI_MSIX_VECTORS_MAX = 2048;

// Adds the capability and maps the table and pending bits into the given
// BAR regions.  Returns 0, or a negative error with errp set.
int msix_init(PCIDevice *dev, unsigned short nentries, MemoryRegion *table_bar, uint8_t table_bar_nr,
              unsigned table_offset, MemoryRegion *pba_bar, uint8_t pba_bar_nr, unsigned pba_offset,
              uint8_t cap_pos, Error **errp);
// MSI-X in a memory BAR of its own, registered as bar_nr.
int msix_init_exclusive_bar(PCIDevice *dev, unsigned short nentries, uint8_t bar_nr, Error **errp);
// Unmaps the table and pending bits and drops the capability.  The two
// regions stay the function's until it is destroyed (a flat view being
// released may still reach them), so msix_init does not run on it again.
void msix_uninit(PCIDevice *dev, MemoryRegion *table_bar, MemoryRegion *pba_bar);
void msix_uninit_exclusive_bar(PCIDevice *dev);

bool msix_present(const PCIDevice *dev);
// Present and enabled by the guest.
bool msix_enabled(const PCIDevice *dev);
bool msix_is_masked(const PCIDevice *dev, unsigned int vector);
unsigned int msix_vector_count(const PCIDevice *dev);
MSIMessage msix_get_message(PCIDevice *dev, unsigned int vector);

void msix_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

// Signals vector: sent, or kept pending while masked; nothing for a vector
// beyond the table or not in use.
void msix_notify(PCIDevice *dev, unsigned int vector);
void msix_set_pending(PCIDevice *dev, unsigned int vector);

// -EINVAL for a vector beyond the table; else counts one use.
int msix_vector_use(PCIDevice *dev, unsigned int vector);
// Drops one use; at none the pending bit is cleared.
void msix_vector_unuse(PCIDevice *dev, unsigned int vector);
// Drops every use and pending bit, for a device giving MSI-X up.
void msix_unuse_all_vectors(PCIDevice *dev);

// use and release are required, poll is optional.  Offers every unmasked
// vector to use; when one fails the earlier ones are released, the
// notifiers dropped and the failure returned.
int msix_set_vector_notifiers(PCIDevice *dev, MSIVectorUseNotifier use_notifier,
                              MSIVectorReleaseNotifier release_notifier,
                              MSIVectorPollNotifier poll_notifier);
void msix_unset_vector_notifiers(PCIDevice *dev);

// The reset state: disabled, every vector masked, nothing pending.  The
// device model's uses stay, as they do across msix_load.
void msix_reset(PCIDevice *dev);

// The table, then the pending bits.
void msix_save(PCIDevice *dev, ZYVAFile *f);
void msix_load(PCIDevice *dev, ZYVAFile *f);

// The pair as one field of a device's saved state: VMSTATE_MSIX(parent_obj,
// MyState) on the device's PCIDevice member.
extern const VMStateInfo vmstate_info_msix;
extern const VMStateDescription vmstate_msix;
#define VMSTATE_MSIX_TEST(field_, state_, test_)                                                   \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = vmstate_offset_value(state_, field_, PCIDevice),                \
        .size = sizeof(PCIDevice), .flags = VMS_STRUCT, .vmsd = &vmstate_msix,                     \
        .field_exists = (test_),                                                                   \
    }
#define VMSTATE_MSIX(f, s) VMSTATE_MSIX_TEST(f, s, nullptr)
