// The image loaders and the machine's ROM list.
//
// Every firmware image and blob the machine is built with goes into the
// list.  A fixed-address entry is copied into guest memory at each reset
// (through the loader path that writes ROM as well as RAM); the list keeps
// the fixed entries sorted by address space and address, so that the
// overlap check at the end of start-up only compares neighbours.  An entry
// with a firmware-configuration name is published on the machine's fw_cfg
// device instead, with the order value in force when it was added.  After
// rom_check_and_register_reset the list takes no more fixed entries: they
// could never be copied before the guest starts.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/memory.h"
#include "hw/loader.h"
#include "hw/reset.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "sysemu/bootdevice.h"
#include "sysemu/datadir.h"
#include "util/error-report.h"

namespace {

struct Rom {
    std::string name;
    // The host file it came from; empty for a blob.
    std::string path;
    std::vector<uint8_t> data;
    // At least data.size(): a blob may grow up to it.
    size_t romsize = 0;

    bool has_addr = false;
    hwaddr addr = 0;
    // The region the address is relative to, or the address space (the
    // system memory when both are null).
    MemoryRegion *mr = nullptr;
    AddressSpace *as = nullptr;

    std::string fw_dir;
    std::string fw_file;
    int order = 0;
    bool published = false;
    FWCfgCallback fw_callback = nullptr;
    void *callback_opaque = nullptr;
    bool read_only = true;
};

struct RomList {
    std::vector<std::unique_ptr<Rom>> roms;
    FWCfgState *fw_cfg = nullptr;
    bool has_order_override = false;
    int order_override = 0;
    bool loaded = false;
    bool reset_registered = false;
};

RomList &rom_list()
{
    static RomList list;
    return list;
}

AddressSpace *rom_as(const Rom &rom)
{
    return rom.as ? rom.as : &address_space_memory;
}

// Sorted by (region or address space, address); entries without an
// address go last, in the order they came.
bool rom_before(const Rom &a, const Rom &b)
{
    if (a.has_addr != b.has_addr) {
        return a.has_addr;
    }
    if (!a.has_addr) {
        return false;
    }
    const void *ka = a.mr ? static_cast<const void *>(a.mr) : rom_as(a);
    const void *kb = b.mr ? static_cast<const void *>(b.mr) : rom_as(b);
    if (ka != kb) {
        return std::less<const void *>()(ka, kb);
    }
    return a.addr < b.addr;
}

void rom_insert(std::unique_ptr<Rom> rom)
{
    auto &roms = rom_list().roms;
    auto at = std::upper_bound(roms.begin(), roms.end(), rom,
                               [](const std::unique_ptr<Rom> &a, const std::unique_ptr<Rom> &b) {
                                   return rom_before(*a, *b);
                               });
    roms.insert(at, std::move(rom));
}

// While the list's order override is in force the device has it too (see
// rom_set_order_override), so a file added meanwhile takes it; a file that
// waited for the device brings its own order.
void rom_publish(Rom &rom)
{
    RomList &list = rom_list();
    if (rom.published || !list.fw_cfg || rom.fw_file.empty()) {
        return;
    }
    std::string name = rom.fw_dir.empty() ? rom.fw_file : rom.fw_dir + "/" + rom.fw_file;
    bool own_order = !list.has_order_override && rom.order != 0;
    if (own_order) {
        fw_cfg_set_order_override(list.fw_cfg, rom.order);
    }
    // The list keeps the bytes alive as long as the program.
    fw_cfg_add_file_callback(list.fw_cfg, name.c_str(), rom.fw_callback, nullptr,
                             rom.callback_opaque, rom.data.data(), rom.data.size(), rom.read_only);
    if (own_order) {
        fw_cfg_reset_order_override(list.fw_cfg);
    }
    rom.published = true;
}

bool rom_addr_refused(const char *name)
{
    if (rom_list().loaded) {
        error_report("rom: %s: ROM images must be loaded at start-up", name);
        return true;
    }
    return false;
}

bool read_whole_file(const char *path, std::vector<uint8_t> *out, int *err)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        *err = errno ? errno : EINVAL;
        close(fd);
        return false;
    }
    out->resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *err = n < 0 ? errno : EIO;
            close(fd);
            return false;
        }
        done += size_t(n);
    }
    close(fd);
    return true;
}

void rom_reset(void *unused)
{
    for (const std::unique_ptr<Rom> &rom : rom_list().roms) {
        if (!rom->has_addr || rom->data.empty()) {
            continue;
        }
        if (rom->mr) {
            // Checked against the region when the list was closed.
            auto *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(rom->mr));
            memcpy(host + rom->addr, rom->data.data(), rom->data.size());
            continue;
        }
        cpu_physical_memory_write_rom(rom_as(*rom), rom->addr, rom->data.data(),
                                      int32_t(rom->data.size()));
    }
}

} // namespace

int64_t loader_get_file_size(const char *filename)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    return size < 0 ? -1 : int64_t(size);
}

ssize_t loader_load_image(const char *filename, uint8_t *addr)
{
    std::vector<uint8_t> bytes;
    int err = 0;
    if (!read_whole_file(filename, &bytes, &err)) {
        return -1;
    }
    memcpy(addr, bytes.data(), bytes.size());
    return ssize_t(bytes.size());
}

ssize_t loader_load_image_at(const char *filename, hwaddr addr, uint64_t max_sz, AddressSpace *as)
{
    int64_t size = loader_get_file_size(filename);
    if (size < 0 || uint64_t(size) > max_sz) {
        return -1;
    }
    if (size > 0 && rom_add_file(filename, nullptr, addr, -1, false, nullptr, as) != 0) {
        return -1;
    }
    return ssize_t(size);
}

int rom_add_file(const char *file, const char *fw_dir, hwaddr addr, int32_t bootindex,
                 bool option_rom, MemoryRegion *mr, AddressSpace *as)
{
    assert(!(mr && as));
    bool has_addr = addr != ROM_NO_ADDR;
    if (has_addr && rom_addr_refused(file)) {
        return -1;
    }
    auto rom = std::make_unique<Rom>();
    rom->name = file;
    // A name that is not a readable path is looked up among the firmware
    // directories.
    char *found = access(file, R_OK) == 0 ? nullptr : zyva_find_file(ZYVA_FILE_TYPE_BIOS, file);
    rom->path = found ? found : file;
    g_free(found);

    int err = 0;
    if (!read_whole_file(rom->path.c_str(), &rom->data, &err)) {
        error_report("rom: file %s: %s", rom->name.c_str(), strerror(err));
        return -1;
    }
    rom->romsize = rom->data.size();
    rom->has_addr = has_addr;
    rom->addr = has_addr ? addr : 0;
    rom->mr = mr;
    rom->as = as;

    RomList &list = rom_list();
    if (fw_dir) {
        const char *base = strrchr(rom->name.c_str(), '/');
        rom->fw_dir = fw_dir;
        rom->fw_file = base ? base + 1 : rom->name;
        rom->order = list.has_order_override ? list.order_override : 0;
        // The firmware's name of an option ROM in its boot order.
        std::string devpath = "/rom@" + rom->fw_dir + "/" + rom->fw_file;
        if (bootindex >= 0) {
            add_boot_device_path(bootindex, nullptr, devpath.c_str());
        }
        rom_publish(*rom);
    }
    rom_insert(std::move(rom));
    return 0;
}

int rom_add_option(const char *file, int32_t bootindex)
{
    return rom_add_file(file, "genroms", ROM_NO_ADDR, bootindex, true, nullptr, nullptr);
}

int rom_add_vga(const char *file)
{
    return rom_add_file(file, "vgaroms", ROM_NO_ADDR, -1, true, nullptr, nullptr);
}

MemoryRegion *rom_add_blob(const char *name, const void *blob, size_t len, size_t max_len,
                           hwaddr addr, const char *fw_file_name, FWCfgCallback fw_callback,
                           void *callback_opaque, AddressSpace *as, bool read_only)
{
    bool has_addr = addr != ROM_NO_ADDR;
    if (has_addr && rom_addr_refused(name)) {
        return nullptr;
    }
    auto rom = std::make_unique<Rom>();
    rom->name = name;
    const uint8_t *bytes = static_cast<const uint8_t *>(blob);
    rom->data.assign(bytes, bytes + len);
    rom->romsize = std::max(len, max_len);
    rom->has_addr = has_addr;
    rom->addr = has_addr ? addr : 0;
    rom->as = as;
    RomList &list = rom_list();
    if (fw_file_name) {
        rom->fw_file = fw_file_name;
        rom->order = list.has_order_override ? list.order_override : 0;
        rom->fw_callback = fw_callback;
        rom->callback_opaque = callback_opaque;
        rom->read_only = read_only;
        rom_publish(*rom);
    }
    rom_insert(std::move(rom));
    return nullptr;
}

void rom_set_fw(FWCfgState *f)
{
    RomList &list = rom_list();
    if (list.fw_cfg && list.has_order_override) {
        fw_cfg_reset_order_override(list.fw_cfg);
    }
    // The waiting files first, each with the order it was added under.
    bool had_override = list.has_order_override;
    list.has_order_override = false;
    list.fw_cfg = f;
    for (const std::unique_ptr<Rom> &rom : list.roms) {
        rom_publish(*rom);
    }
    list.has_order_override = had_override;
    if (f && had_override) {
        fw_cfg_set_order_override(f, list.order_override);
    }
}

// The device's files added meanwhile, by the ROM list or directly by the
// devices being created, take the order too.
void rom_set_order_override(int order)
{
    RomList &list = rom_list();
    assert(!list.has_order_override);
    list.has_order_override = true;
    list.order_override = order;
    if (list.fw_cfg) {
        fw_cfg_set_order_override(list.fw_cfg, order);
    }
}

void rom_reset_order_override()
{
    RomList &list = rom_list();
    if (list.fw_cfg && list.has_order_override) {
        fw_cfg_reset_order_override(list.fw_cfg);
    }
    list.has_order_override = false;
}

int rom_check_and_register_reset()
{
    RomList &list = rom_list();
    const Rom *prev = nullptr;
    for (const std::unique_ptr<Rom> &rom : list.roms) {
        if (!rom->has_addr) {
            continue;
        }
        if (rom->mr && !memory_region_is_ram(rom->mr)) {
            error_report("rom: %s: region %s has no memory to copy into", rom->name.c_str(),
                         memory_region_name(rom->mr));
            return -1;
        }
        if (rom->mr && rom->addr + rom->data.size() > memory_region_size(rom->mr)) {
            error_report("rom: %s does not fit in region %s at 0x%" PRIx64, rom->name.c_str(),
                         memory_region_name(rom->mr), rom->addr);
            return -1;
        }
        if (prev && prev->mr == rom->mr && rom_as(*prev) == rom_as(*rom) &&
            rom->addr < prev->addr + prev->romsize) {
            error_report("rom: requested regions overlap (rom %s. free=0x%016" PRIx64
                         ", addr=0x%016" PRIx64 ")",
                         rom->name.c_str(), prev->addr + prev->romsize, rom->addr);
            return -1;
        }
        prev = rom.get();
    }
    if (!list.reset_registered) {
        reset_handler_register(rom_reset, nullptr);
        list.reset_registered = true;
    }
    list.loaded = true;
    return 0;
}

void rom_foreach(void (*fn)(const RomInfo &rom, void *opaque), void *opaque)
{
    for (const std::unique_ptr<Rom> &rom : rom_list().roms) {
        RomInfo info = {
            .name = rom->name.c_str(),
            .fw_dir = rom->fw_dir.empty() ? nullptr : rom->fw_dir.c_str(),
            .fw_file = rom->fw_file.empty() ? nullptr : rom->fw_file.c_str(),
            .has_addr = rom->has_addr,
            .addr = rom->addr,
            .romsize = rom->romsize,
            .datasize = rom->data.size(),
            .is_file = !rom->path.empty(),
        };
        fn(info, opaque);
    }
}

void rom_list_reset()
{
    RomList &list = rom_list();
    if (list.reset_registered) {
        reset_handler_unregister(rom_reset, nullptr);
    }
    list = RomList{};
}

void hmp_info_roms(Monitor *mon, const ZDict *args)
{
    for (const std::unique_ptr<Rom> &rom : rom_list().roms) {
        if (rom->mr) {
            monitor_printf(mon, "%s size=0x%06zx name=\"%s\"\n", memory_region_name(rom->mr),
                           rom->romsize, rom->name.c_str());
        } else if (rom->fw_file.empty()) {
            monitor_printf(mon, "addr=%016" PRIx64 " size=0x%06zx mem=rom name=\"%s\"\n", rom->addr,
                           rom->romsize, rom->name.c_str());
        } else {
            monitor_printf(mon, "fw=%s%s%s size=0x%06zx name=\"%s\"\n", rom->fw_dir.c_str(),
                           rom->fw_dir.empty() ? "" : "/", rom->fw_file.c_str(), rom->romsize,
                           rom->name.c_str());
        }
    }
}

namespace {

// The monitor's "info" table holds the row's arguments and help.
const HmpCommand loader_hmp_info_rows[] = {
    {.name = "roms", .cmd = hmp_info_roms},
    {},
};

[[maybe_unused]] const bool hmp_rows_registered =
    (hmp_register_info_commands(loader_hmp_info_rows), true);

} // namespace
