// MSI: the message-signalled interrupt capability of a PCI function.
//
// A function with the capability interrupts by storing its message data at
// its message address through its bus-master address space.  The guest
// enables it, chooses how many of the function's vectors it takes
// (multiple message enable) and, where the function can mask per vector,
// masks vectors; a masked vector's signal is kept in its pending bit and
// sent when the guest unmasks it.
#pragma once

#include "hw/pci/pci.h"

struct Error;

// Set when a realized interrupt controller can take MSI messages; msi_init
// and msix_init refuse without it.
extern bool msi_supported;

// Layout of the capability, from its start.
inline constexpr uint8_t PCI_MSI_FLAGS = 2;
inline constexpr uint8_t PCI_MSI_ADDRESS_LO = 4;
inline constexpr uint8_t PCI_MSI_ADDRESS_HI = 8;
inline constexpr uint8_t PCI_MSI_DATA_32 = 8;
inline constexpr uint8_t PCI_MSI_DATA_64 = 12;
inline constexpr uint8_t PCI_MSI_MASK_32 = 12;
inline constexpr uint8_t PCI_MSI_MASK_64 = 16;
inline constexpr uint8_t PCI_MSI_PENDING_32 = 16;
inline constexpr uint8_t PCI_MSI_PENDING_64 = 20;

// Message-control bits.
inline constexpr uint16_t PCI_MSI_FLAGS_ENABLE = 0x0001;
inline constexpr uint16_t PCI_MSI_FLAGS_QMASK = 0x000e;
inline constexpr uint16_t PCI_MSI_FLAGS_QSIZE = 0x0070;
inline constexpr uint16_t PCI_MSI_FLAGS_64BIT = 0x0080;
inline constexpr uint16_t PCI_MSI_FLAGS_MASKBIT = 0x0100;

inline constexpr unsigned PCI_MSI_VECTORS_MAX = 32;

// Adds the capability at offset (0: the first free place) with nr_vectors
// vectors (a power of two, 1 to 32).  Returns 0, -ENOTSUP without
// msi_supported, or the error of pci_add_capability; errp says why.
int msi_init(PCIDevice *dev, uint8_t offset, unsigned int nr_vectors, bool msi64bit,
             bool msi_per_vector_mask, Error **errp);
// Removes the capability; nothing when there is none.
void msi_uninit(PCIDevice *dev);

bool msi_present(const PCIDevice *dev);
// Present and enabled by the guest.
bool msi_enabled(const PCIDevice *dev);

// Signals vector: sent, or kept pending while masked.  A vector at or
// above the guest's enabled count is a guest error: logged, nothing sent.
void msi_notify(PCIDevice *dev, unsigned int vector);
// Stores msg's data at its address as the function (no result check).
void msi_send_message(PCIDevice *dev, MSIMessage msg);
// The message of vector: the data's low bits carry the vector number when
// more than one vector is enabled.  A vector at or above the enabled
// count is logged and gives the message of vector 0.
MSIMessage msi_get_message(PCIDevice *dev, unsigned int vector);
// Writes the address and data registers.
void msi_set_message(PCIDevice *dev, MSIMessage msg);
bool msi_is_masked(const PCIDevice *dev, unsigned int vector);
// Number of vectors the guest enabled: 1 << multiple message enable.
unsigned int msi_nr_vectors_allocated(const PCIDevice *dev);

// Reacts to a configuration write that touches the capability.
void msi_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);
void msi_reset(PCIDevice *dev);
