// Offsets and bits of a PCI function's configuration space: the type-0
// (device) and type-1 (bridge) headers and the capability list.  All
// multi-byte registers are little-endian.
#pragma once

#include <cstdint>

// ---- Sizes ----
inline constexpr uint32_t PCI_CONFIG_HEADER_SIZE = 0x40;
inline constexpr uint32_t PCI_CONFIG_SPACE_SIZE = 0x100;
inline constexpr uint32_t PCIE_CONFIG_SPACE_SIZE = 0x1000;

// ---- Common header ----
inline constexpr uint32_t PCI_VENDOR_ID = 0x00;
inline constexpr uint32_t PCI_DEVICE_ID = 0x02;
inline constexpr uint32_t PCI_COMMAND = 0x04;
inline constexpr uint32_t PCI_STATUS = 0x06;
inline constexpr uint32_t PCI_REVISION_ID = 0x08;
inline constexpr uint32_t PCI_CLASS_PROG = 0x09;
inline constexpr uint32_t PCI_CLASS_DEVICE = 0x0a;
inline constexpr uint32_t PCI_CACHE_LINE_SIZE = 0x0c;
inline constexpr uint32_t PCI_LATENCY_TIMER = 0x0d;
inline constexpr uint32_t PCI_HEADER_TYPE = 0x0e;
inline constexpr uint32_t PCI_BIST = 0x0f;
inline constexpr uint32_t PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr uint32_t PCI_BASE_ADDRESS_5 = 0x24;
inline constexpr uint32_t PCI_CARDBUS_CIS = 0x28;
inline constexpr uint32_t PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
inline constexpr uint32_t PCI_SUBSYSTEM_ID = 0x2e;
inline constexpr uint32_t PCI_ROM_ADDRESS = 0x30;
inline constexpr uint32_t PCI_CAPABILITY_LIST = 0x34;
inline constexpr uint32_t PCI_INTERRUPT_LINE = 0x3c;
inline constexpr uint32_t PCI_INTERRUPT_PIN = 0x3d;
inline constexpr uint32_t PCI_MIN_GNT = 0x3e;
inline constexpr uint32_t PCI_MAX_LAT = 0x3f;

// Command register bits.
inline constexpr uint16_t PCI_COMMAND_IO = 0x0001;
inline constexpr uint16_t PCI_COMMAND_MEMORY = 0x0002;
inline constexpr uint16_t PCI_COMMAND_MASTER = 0x0004;
inline constexpr uint16_t PCI_COMMAND_SPECIAL = 0x0008;
inline constexpr uint16_t PCI_COMMAND_INVALIDATE = 0x0010;
inline constexpr uint16_t PCI_COMMAND_VGA_PALETTE = 0x0020;
inline constexpr uint16_t PCI_COMMAND_PARITY = 0x0040;
inline constexpr uint16_t PCI_COMMAND_WAIT = 0x0080;
inline constexpr uint16_t PCI_COMMAND_SERR = 0x0100;
inline constexpr uint16_t PCI_COMMAND_FAST_BACK = 0x0200;
inline constexpr uint16_t PCI_COMMAND_INTX_DISABLE = 0x0400;

// Status register bits.
inline constexpr uint16_t PCI_STATUS_INTERRUPT = 0x0008;
inline constexpr uint16_t PCI_STATUS_CAP_LIST = 0x0010;
inline constexpr uint16_t PCI_STATUS_66MHZ = 0x0020;
inline constexpr uint16_t PCI_STATUS_FAST_BACK = 0x0080;
inline constexpr uint16_t PCI_STATUS_PARITY = 0x0100;
inline constexpr uint16_t PCI_STATUS_DEVSEL_MEDIUM = 0x0200;
inline constexpr uint16_t PCI_STATUS_DEVSEL_MASK = 0x0600;
inline constexpr uint16_t PCI_STATUS_SIG_TARGET_ABORT = 0x0800;
inline constexpr uint16_t PCI_STATUS_REC_TARGET_ABORT = 0x1000;
inline constexpr uint16_t PCI_STATUS_REC_MASTER_ABORT = 0x2000;
inline constexpr uint16_t PCI_STATUS_SIG_SYSTEM_ERROR = 0x4000;
inline constexpr uint16_t PCI_STATUS_DETECTED_PARITY = 0x8000;

// Header type byte.
inline constexpr uint8_t PCI_HEADER_TYPE_NORMAL = 0;
inline constexpr uint8_t PCI_HEADER_TYPE_BRIDGE = 1;
inline constexpr uint8_t PCI_HEADER_TYPE_CARDBUS = 2;
inline constexpr uint8_t PCI_HEADER_TYPE_MULTI_FUNCTION = 0x80;

// BAR type bits and address masks.
inline constexpr uint32_t PCI_BASE_ADDRESS_SPACE_IO = 0x01;
inline constexpr uint32_t PCI_BASE_ADDRESS_SPACE_MEMORY = 0x00;
inline constexpr uint32_t PCI_BASE_ADDRESS_MEM_TYPE_32 = 0x00;
inline constexpr uint32_t PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x04;
inline constexpr uint32_t PCI_BASE_ADDRESS_MEM_PREFETCH = 0x08;
inline constexpr uint32_t PCI_BASE_ADDRESS_MEM_MASK = ~0x0fu;
inline constexpr uint32_t PCI_BASE_ADDRESS_IO_MASK = ~0x03u;
inline constexpr uint32_t PCI_ROM_ADDRESS_ENABLE = 0x01;
inline constexpr uint32_t PCI_ROM_ADDRESS_MASK = ~0x7ffu;

// ---- Type-1 (bridge) header ----
inline constexpr uint32_t PCI_PRIMARY_BUS = 0x18;
inline constexpr uint32_t PCI_SECONDARY_BUS = 0x19;
inline constexpr uint32_t PCI_SUBORDINATE_BUS = 0x1a;
inline constexpr uint32_t PCI_SEC_LATENCY_TIMER = 0x1b;
inline constexpr uint32_t PCI_IO_BASE = 0x1c;
inline constexpr uint32_t PCI_IO_LIMIT = 0x1d;
inline constexpr uint32_t PCI_SEC_STATUS = 0x1e;
inline constexpr uint32_t PCI_MEMORY_BASE = 0x20;
inline constexpr uint32_t PCI_MEMORY_LIMIT = 0x22;
inline constexpr uint32_t PCI_PREF_MEMORY_BASE = 0x24;
inline constexpr uint32_t PCI_PREF_MEMORY_LIMIT = 0x26;
inline constexpr uint32_t PCI_PREF_BASE_UPPER32 = 0x28;
inline constexpr uint32_t PCI_PREF_LIMIT_UPPER32 = 0x2c;
inline constexpr uint32_t PCI_IO_BASE_UPPER16 = 0x30;
inline constexpr uint32_t PCI_IO_LIMIT_UPPER16 = 0x32;
inline constexpr uint32_t PCI_ROM_ADDRESS1 = 0x38;
inline constexpr uint32_t PCI_BRIDGE_CONTROL = 0x3e;

inline constexpr uint8_t PCI_IO_RANGE_TYPE_MASK = 0x0f;
inline constexpr uint8_t PCI_IO_RANGE_TYPE_16 = 0x00;
inline constexpr uint8_t PCI_IO_RANGE_TYPE_32 = 0x01;
inline constexpr uint8_t PCI_IO_RANGE_MASK = 0xf0;
inline constexpr uint16_t PCI_MEMORY_RANGE_TYPE_MASK = 0x0f;
inline constexpr uint16_t PCI_MEMORY_RANGE_MASK = 0xfff0;
inline constexpr uint16_t PCI_PREF_RANGE_TYPE_MASK = 0x0f;
inline constexpr uint16_t PCI_PREF_RANGE_TYPE_32 = 0x00;
inline constexpr uint16_t PCI_PREF_RANGE_TYPE_64 = 0x01;
inline constexpr uint16_t PCI_PREF_RANGE_MASK = 0xfff0;

// Bridge control bits.
inline constexpr uint16_t PCI_BRIDGE_CTL_PARITY = 0x0001;
inline constexpr uint16_t PCI_BRIDGE_CTL_SERR = 0x0002;
inline constexpr uint16_t PCI_BRIDGE_CTL_ISA = 0x0004;
inline constexpr uint16_t PCI_BRIDGE_CTL_VGA = 0x0008;
inline constexpr uint16_t PCI_BRIDGE_CTL_VGA_16BIT = 0x0010;
inline constexpr uint16_t PCI_BRIDGE_CTL_MASTER_ABORT = 0x0020;
inline constexpr uint16_t PCI_BRIDGE_CTL_BUS_RESET = 0x0040;
inline constexpr uint16_t PCI_BRIDGE_CTL_FAST_BACK = 0x0080;
inline constexpr uint16_t PCI_BRIDGE_CTL_DISCARD = 0x0100;
inline constexpr uint16_t PCI_BRIDGE_CTL_SEC_DISCARD = 0x0200;
inline constexpr uint16_t PCI_BRIDGE_CTL_DISCARD_STATUS = 0x0400;
inline constexpr uint16_t PCI_BRIDGE_CTL_DISCARD_SERR = 0x0800;

// ---- Capability list ----
inline constexpr uint32_t PCI_CAP_LIST_ID = 0;
inline constexpr uint32_t PCI_CAP_LIST_NEXT = 1;
inline constexpr uint32_t PCI_CAP_FLAGS = 2;

inline constexpr uint8_t PCI_CAP_ID_PM = 0x01;
inline constexpr uint8_t PCI_CAP_ID_AGP = 0x02;
inline constexpr uint8_t PCI_CAP_ID_VPD = 0x03;
inline constexpr uint8_t PCI_CAP_ID_SLOTID = 0x04;
inline constexpr uint8_t PCI_CAP_ID_MSI = 0x05;
inline constexpr uint8_t PCI_CAP_ID_HT = 0x08;
inline constexpr uint8_t PCI_CAP_ID_VNDR = 0x09;
inline constexpr uint8_t PCI_CAP_ID_DBG = 0x0a;
inline constexpr uint8_t PCI_CAP_ID_SSVID = 0x0d;
inline constexpr uint8_t PCI_CAP_ID_SHPC = 0x0c;
inline constexpr uint8_t PCI_CAP_ID_EXP = 0x10;
inline constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;
inline constexpr uint8_t PCI_CAP_ID_SATA = 0x12;
inline constexpr uint8_t PCI_CAP_ID_AF = 0x13;

// PCI Express capability: the flags word at +2 holds the port type.
inline constexpr uint32_t PCI_EXP_FLAGS = 2;
inline constexpr uint16_t PCI_EXP_FLAGS_TYPE = 0x00f0;
inline constexpr uint8_t PCI_EXP_TYPE_ENDPOINT = 0x0;
inline constexpr uint8_t PCI_EXP_TYPE_LEG_END = 0x1;
inline constexpr uint8_t PCI_EXP_TYPE_ROOT_PORT = 0x4;
inline constexpr uint8_t PCI_EXP_TYPE_UPSTREAM = 0x5;
inline constexpr uint8_t PCI_EXP_TYPE_DOWNSTREAM = 0x6;
inline constexpr uint8_t PCI_EXP_TYPE_PCI_BRIDGE = 0x7;
inline constexpr uint8_t PCI_EXP_TYPE_PCIE_BRIDGE = 0x8;
inline constexpr uint8_t PCI_EXP_TYPE_RC_END = 0x9;
inline constexpr uint8_t PCI_EXP_TYPE_RC_EC = 0xa;

// ---- Class codes (the 16-bit class word at 0x0a) ----
inline constexpr uint16_t PCI_CLASS_NOT_DEFINED_VGA = 0x0001;
inline constexpr uint16_t PCI_CLASS_STORAGE_SCSI = 0x0100;
inline constexpr uint16_t PCI_CLASS_STORAGE_IDE = 0x0101;
inline constexpr uint16_t PCI_CLASS_STORAGE_SATA = 0x0106;
inline constexpr uint16_t PCI_CLASS_STORAGE_OTHER = 0x0180;
inline constexpr uint16_t PCI_CLASS_NETWORK_ETHERNET = 0x0200;
inline constexpr uint16_t PCI_CLASS_NETWORK_OTHER = 0x0280;
inline constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr uint16_t PCI_CLASS_DISPLAY_3D = 0x0302;
inline constexpr uint16_t PCI_CLASS_DISPLAY_OTHER = 0x0380;
inline constexpr uint16_t PCI_CLASS_MULTIMEDIA_AUDIO = 0x0401;
inline constexpr uint16_t PCI_CLASS_MULTIMEDIA_OTHER = 0x0480;
inline constexpr uint16_t PCI_CLASS_MEMORY_RAM = 0x0500;
inline constexpr uint16_t PCI_CLASS_BRIDGE_HOST = 0x0600;
inline constexpr uint16_t PCI_CLASS_BRIDGE_ISA = 0x0601;
inline constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;
inline constexpr uint16_t PCI_CLASS_BRIDGE_OTHER = 0x0680;
inline constexpr uint16_t PCI_CLASS_COMMUNICATION_SERIAL = 0x0700;
inline constexpr uint16_t PCI_CLASS_SYSTEM_OTHER = 0x0880;
inline constexpr uint16_t PCI_CLASS_SERIAL_USB = 0x0c03;
inline constexpr uint16_t PCI_CLASS_SERIAL_SMBUS = 0x0c05;
inline constexpr uint16_t PCI_CLASS_OTHERS = 0xff00;

// The subsystem IDs a function gets when its class names none.
inline constexpr uint16_t PCI_SUBVENDOR_ID_DEFAULT = 0x1af4;
inline constexpr uint16_t PCI_SUBDEVICE_ID_DEFAULT = 0x1100;

// Vendor of the PC chipsets' host bridges and south bridges.
inline constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
