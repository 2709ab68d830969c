// "mcpx-aci": the MCPX audio codec interface of the Xbox board (0:06.0),
// an AC'97 controller around the AC'97 core (include/hw/audio/ac97.h).
//
// Like other AC'97 functions it has the mixer as I/O BAR 0 (256 ports) and
// the bus master as I/O BAR 1 (128 ports); BAR 2 is a 4 KiB memory window
// holding both, "mcpx-aci-nam" at 0 and "mcpx-aci-nabm" at 0x100.  The
// console's firmware places them at 0xD000, 0xD200 and 0xFEC00000.
#pragma once

#include "util/osdep.h"

#include "hw/pci/pci.h"

#define TYPE_MCPX_ACI "mcpx-aci"

inline constexpr uint16_t PCI_DEVICE_ID_NVIDIA_MCPX_ACI = 0x01b1;
inline constexpr uint8_t MCPX_ACI_REVISION = 0xb1;
inline constexpr uint8_t XBOX_DEVFN_ACI = 6 << 3;
inline constexpr uint64_t MCPX_ACI_NAM_BYTES = 256;
inline constexpr uint64_t MCPX_ACI_NABM_BYTES = 128;
inline constexpr uint64_t MCPX_ACI_MMIO_BYTES = 4096;
inline constexpr uint64_t MCPX_ACI_NABM_OFFSET = 0x100;
