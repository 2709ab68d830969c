// Firmware images and the ROM list.
//
// The image loaders read a host file into a buffer or into guest memory.
// The ROM list holds every firmware image and blob of the machine: an
// entry with a guest address is copied into guest memory at each reset
// (rom_check_and_register_reset refuses overlapping ones); an entry with a
// firmware-configuration directory ("genroms", "vgaroms") or file name is
// published as a fw_cfg file instead, once the machine has its device.
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"
#include "hw/nvram/fw_cfg.h"

struct AddressSpace;
struct MemoryRegion;
struct Monitor;
struct ZDict;

// The file's size in bytes; -1 when it cannot be opened.
int64_t loader_get_file_size(const char *filename);
// Reads the whole file into addr (which holds loader_get_file_size bytes):
// the bytes read, or -1.
ssize_t loader_load_image(const char *filename, uint8_t *addr);
// Adds the file to the ROM list at guest address addr of as (null: the
// system memory): its size, or -1 when it cannot be read or is larger
// than max_sz.
ssize_t loader_load_image_at(const char *filename, hwaddr addr, uint64_t max_sz, AddressSpace *as);

// Adds a ROM file, looked up as firmware (zyva_find_file) unless the name
// is a path that exists.  With fw_dir the image becomes the fw_cfg file
// "<fw_dir>/<base name>"; with an address (addr != ROM_NO_ADDR) it is
// copied there at reset.  Non-zero with a message when the file cannot be
// read.  mr, when not null, is the region the image belongs to (its
// address is then relative to it); as is the address space (null: the
// system memory).
inline constexpr hwaddr ROM_NO_ADDR = hwaddr(-1);
int rom_add_file(const char *file, const char *fw_dir, hwaddr addr, int32_t bootindex,
                 bool option_rom, MemoryRegion *mr, AddressSpace *as);
// An option ROM file for the firmware (fw_cfg directory "genroms"), with a
// boot index (-1: none).
int rom_add_option(const char *file, int32_t bootindex);
// A VGA option ROM file (fw_cfg directory "vgaroms").
int rom_add_vga(const char *file);
// Copies len bytes of blob into the ROM list.  With an address it is
// copied there at reset; with fw_file_name it becomes that fw_cfg file
// (its select callback fw_callback with callback_opaque), read-only or
// not.  max_len bounds the file's size (it is at least len).  The result
// is always null: no machine of this build gives firmware files memory
// regions of their own.
MemoryRegion *rom_add_blob(const char *name, const void *blob, size_t len, size_t max_len,
                           hwaddr addr, const char *fw_file_name, FWCfgCallback fw_callback,
                           void *callback_opaque, AddressSpace *as, bool read_only);

// The fw_cfg device that ROM entries with a directory or file name go to;
// entries added before it is set go there when it is set.
void rom_set_fw(FWCfgState *f);
// The order value given to the fw_cfg files added meanwhile, through the
// ROM list or directly on its device, and its end (see
// FW_CFG_ORDER_OVERRIDE_DEVICE).
void rom_set_order_override(int order);
void rom_reset_order_override();

// Checks that no two fixed-address ROMs overlap (a message naming both
// otherwise) and registers the reset that copies them into guest memory;
// from then on the ROM list is closed to new fixed-address entries.
// Non-zero on failure.
int rom_check_and_register_reset();

// One entry of the ROM list, as "info roms" shows it.
struct RomInfo {
    const char *name;
    // Its file name for the firmware, or null.
    const char *fw_dir;
    const char *fw_file;
    bool has_addr;
    hwaddr addr;
    size_t romsize;
    size_t datasize;
    bool is_file;
};
// Calls fn for each ROM, in the order they were added.
void rom_foreach(void (*fn)(const RomInfo &rom, void *opaque), void *opaque);
// Forgets every ROM and the reset it registered (tests start afresh).
void rom_list_reset();

// The monitor's "info roms": one line per ROM image or blob.
void hmp_info_roms(Monitor *mon, const ZDict *args);
