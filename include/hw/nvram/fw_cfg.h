// The firmware configuration device: a table of numbered items that the
// machine fills before the guest starts and the firmware reads back through
// two I/O ports.  The PC machine's device is "fw_cfg_io":
//
//   selector port (base + 0, 16-bit write): the item to read; selecting
//     resets the read offset to 0 and runs the item's select callback.
//   data port (base + 1, byte access): each read gives the next byte of
//     the selected item (0 past its end or with no item); each write stores
//     the next byte of a writable item (ignored for a read-only one) and
//     runs its write callback.
//
// Fixed items: FW_CFG_SIGNATURE "ZYVA", FW_CFG_ID the interface id (1: the
// byte interface, no DMA), FW_CFG_FILE_DIR the file directory: a
// big-endian 32-bit count, then per file its size (be32), its item number
// (be16), a reserved be16 and a 56-byte zero-padded name.  Named files get
// the items from FW_CFG_FILE_FIRST on, sorted by name within each order
// value, lower order values first (see fw_cfg_set_order_override).
//
// Data given to fw_cfg_add_bytes, fw_cfg_add_file and their short forms
// belongs to the device from then on and is freed with it (or when the
// item is replaced); the data of fw_cfg_add_file_callback stays the
// caller's, who keeps it alive as long as the device.
#pragma once

#include "util/osdep.h"

#include <sys/types.h>

struct FWCfgState;

#define TYPE_FW_CFG "fw_cfg"
#define TYPE_FW_CFG_IO "fw_cfg_io"

inline constexpr uint16_t FW_CFG_SIGNATURE = 0x00;
inline constexpr uint16_t FW_CFG_ID = 0x01;
inline constexpr uint16_t FW_CFG_FILE_DIR = 0x19;
inline constexpr uint16_t FW_CFG_FILE_FIRST = 0x20;
// Items 0x20 through FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS - 1 are files.
inline constexpr uint16_t FW_CFG_FILE_SLOTS = 0x40;
// Everything from here up is an architecture's own item.
inline constexpr uint16_t FW_CFG_ARCH_LOCAL = 0x8000;
inline constexpr uint16_t FW_CFG_MAX_ENTRY = FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS;

inline constexpr uint32_t FW_CFG_IO_BASE = 0x510;
// The name field of a directory entry, with its terminating zero.
inline constexpr size_t FW_CFG_MAX_FILE_PATH = 56;

// File order values: a file added without an override is placed by the
// value of its name's known kind, 0 for any other; these two are for files
// from the command line (-fw_cfg) and from -device devices.
inline constexpr int FW_CFG_ORDER_OVERRIDE_USER = 100;
inline constexpr int FW_CFG_ORDER_OVERRIDE_DEVICE = 110;

// Runs when the guest selects the item (before its first byte is read).
using FWCfgCallback = void (*)(void *opaque);
// Runs after a guest write to a writable file, with the range written.
using FWCfgWriteCallback = void (*)(void *opaque, off_t start, size_t len);

// Creates the "fw_cfg_io" device at iobase (its two ports in the system
// I/O space), adds it to the machine as child "fw_cfg" and realizes it.
// A second device exits the program: there is one per machine.
FWCfgState *fw_cfg_init_io(uint32_t iobase);

// The machine's firmware configuration device, or null.
FWCfgState *fw_cfg_find();
// Whether the guest can move items by DMA: never on this device.
bool fw_cfg_dma_enabled(void *opaque);

// Numbered items (key < FW_CFG_FILE_FIRST or >= FW_CFG_ARCH_LOCAL);
// adding a key twice replaces its data.
void fw_cfg_add_bytes(FWCfgState *s, uint16_t key, void *data, size_t len);
void fw_cfg_add_string(FWCfgState *s, uint16_t key, const char *value);
void fw_cfg_add_i16(FWCfgState *s, uint16_t key, uint16_t value);
void fw_cfg_add_i32(FWCfgState *s, uint16_t key, uint32_t value);
void fw_cfg_add_i64(FWCfgState *s, uint16_t key, uint64_t value);

// Named files.  A name of FW_CFG_MAX_FILE_PATH characters or more, a name
// given twice or a full directory prints a message and exits the program,
// as both are faults of the machine's set-up or of its command line.
void fw_cfg_add_file(FWCfgState *s, const char *filename, void *data, size_t len);
void fw_cfg_add_file_callback(FWCfgState *s, const char *filename, FWCfgCallback select_cb,
                              FWCfgWriteCallback write_cb, void *callback_opaque, void *data,
                              size_t len, bool read_only);

// Points the named file at len bytes of data, the caller's as with
// fw_cfg_add_file_callback, keeping its callbacks and access; the
// directory gives the new size.  False when there is no such file.
bool fw_cfg_modify_file(FWCfgState *s, const char *filename, void *data, size_t len);

// Files added between these two calls take this order value.
void fw_cfg_set_order_override(FWCfgState *s, int order);
void fw_cfg_reset_order_override(FWCfgState *s);
