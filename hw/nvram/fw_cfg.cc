// The firmware configuration device: its item table, the named files and
// their directory, and the "fw_cfg_io" form with the selector and data
// ports (see hw/nvram/fw_cfg.h for the guest interface).
//
// Files keep their directory sorted by (order value, name): adding one
// moves the later ones up by one item, which the guest can only see before
// it starts, as every file is added while the machine is built.
#include "util/osdep.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/memory.h"
#include "hw/boards.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// No item selected: reads give 0.
constexpr uint16_t FW_CFG_INVALID = 0xFFFF;
// The interface id: bit 0, the byte-wise ports (there is no DMA).
constexpr uint32_t FW_CFG_VERSION = 0x01;
constexpr char FW_CFG_SIGNATURE_TEXT[4] = {'Z', 'Y', 'V', 'A'};
// Directory entry: size be32, select be16, reserved be16, name[56].
constexpr size_t FW_CFG_DIR_ENTRY_SIZE = 8 + FW_CFG_MAX_FILE_PATH;

struct FWCfgEntry {
    std::vector<uint8_t> owned;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    bool allow_write = false;
    void *callback_opaque = nullptr;
    FWCfgCallback select_cb = nullptr;
    FWCfgWriteCallback write_cb = nullptr;
};

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Numbered items hold their values little-endian, as the firmware reads them.
void fw_cfg_add_le(FWCfgState *s, uint16_t key, uint64_t value, size_t size)
{
    uint8_t *p = static_cast<uint8_t *>(g_malloc(size));
    for (size_t i = 0; i < size; i++) {
        p[i] = uint8_t(value >> (8 * i));
    }
    fw_cfg_add_bytes(s, key, p, size);
}

struct FWCfgFile {
    std::string name;
    int order;
};

} // namespace

struct FWCfgState {
    SysBusDevice parent_obj;

    // Items 0 .. FW_CFG_MAX_ENTRY - 1 (files among them) and the
    // architecture-local items from FW_CFG_ARCH_LOCAL on.
    std::vector<FWCfgEntry> *entries;
    std::vector<FWCfgEntry> *arch_entries;
    // The directory in item order: files[i] is item FW_CFG_FILE_FIRST + i.
    std::vector<FWCfgFile> *files;
    // The directory item's bytes, rebuilt after each file.
    std::vector<uint8_t> *dir;

    uint16_t cur_entry;
    uint32_t cur_offset;

    int order_override;
    bool has_order_override;

    uint32_t iobase;
    MemoryRegion comb_iomem;
};

namespace {

#define FW_CFG(obj) OBJECT_CHECK(FWCfgState, (obj), TYPE_FW_CFG)

FWCfgEntry *fw_cfg_entry(FWCfgState *s, uint16_t key)
{
    if (key >= FW_CFG_ARCH_LOCAL) {
        uint32_t i = key - FW_CFG_ARCH_LOCAL;
        return i < s->arch_entries->size() ? &(*s->arch_entries)[i] : nullptr;
    }
    return key < FW_CFG_MAX_ENTRY ? &(*s->entries)[key] : nullptr;
}

void fw_cfg_set_entry(FWCfgState *s, uint16_t key, FWCfgEntry entry)
{
    if (key >= FW_CFG_ARCH_LOCAL) {
        uint32_t i = key - FW_CFG_ARCH_LOCAL;
        if (i >= s->arch_entries->size()) {
            s->arch_entries->resize(i + 1);
        }
        (*s->arch_entries)[i] = std::move(entry);
        return;
    }
    assert(key < FW_CFG_MAX_ENTRY);
    (*s->entries)[key] = std::move(entry);
}

void fw_cfg_select(FWCfgState *s, uint16_t key)
{
    s->cur_offset = 0;
    FWCfgEntry *e = fw_cfg_entry(s, key);
    if (!e) {
        s->cur_entry = FW_CFG_INVALID;
        return;
    }
    s->cur_entry = key;
    if (e->select_cb) {
        e->select_cb(e->callback_opaque);
    }
}

uint8_t fw_cfg_read_byte(FWCfgState *s)
{
    FWCfgEntry *e = s->cur_entry == FW_CFG_INVALID ? nullptr : fw_cfg_entry(s, s->cur_entry);
    if (!e || !e->data || s->cur_offset >= e->len) {
        return 0;
    }
    return e->data[s->cur_offset++];
}

void fw_cfg_write_byte(FWCfgState *s, uint8_t value)
{
    FWCfgEntry *e = s->cur_entry == FW_CFG_INVALID ? nullptr : fw_cfg_entry(s, s->cur_entry);
    if (!e || !e->allow_write) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("fw_cfg: write of 0x%02x to read-only item 0x%04x\n", value, s->cur_entry);
        }
        return;
    }
    if (!e->data || s->cur_offset >= e->len) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("fw_cfg: write past the end of item 0x%04x\n", s->cur_entry);
        }
        return;
    }
    off_t start = s->cur_offset;
    e->data[s->cur_offset++] = value;
    if (e->write_cb) {
        e->write_cb(e->callback_opaque, start, 1);
    }
}

void fw_cfg_rebuild_dir(FWCfgState *s)
{
    std::vector<uint8_t> &dir = *s->dir;
    dir.assign(4 + s->files->size() * FW_CFG_DIR_ENTRY_SIZE, 0);
    put_be32(dir.data(), uint32_t(s->files->size()));
    for (size_t i = 0; i < s->files->size(); i++) {
        uint16_t key = uint16_t(FW_CFG_FILE_FIRST + i);
        uint8_t *p = dir.data() + 4 + i * FW_CFG_DIR_ENTRY_SIZE;
        put_be32(p, (*s->entries)[key].len);
        put_be16(p + 4, key);
        const std::string &name = (*s->files)[i].name;
        memcpy(p + 8, name.data(), name.size());
    }
    FWCfgEntry &e = (*s->entries)[FW_CFG_FILE_DIR];
    e.data = dir.data();
    e.len = uint32_t(dir.size());
}

uint64_t fw_cfg_comb_read(void *opaque, hwaddr addr, unsigned size)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    if (addr != 1) {
        return 0;
    }
    return fw_cfg_read_byte(s);
}

void fw_cfg_comb_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    if (addr == 0) {
        fw_cfg_select(s, uint16_t(value));
        return;
    }
    fw_cfg_write_byte(s, uint8_t(value));
}

// The selector takes 16-bit writes at offset 0, the data port byte
// accesses at offset 1; anything else is refused before it arrives.
bool fw_cfg_comb_valid(void *opaque, hwaddr addr, unsigned size, bool is_write)
{
    return (size == 1 && addr == 1) || (size == 2 && addr == 0 && is_write);
}

const MemoryRegionOps fw_cfg_comb_mem_ops = {
    .read = fw_cfg_comb_read,
    .write = fw_cfg_comb_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 2, .accepts = fw_cfg_comb_valid},
};

void fw_cfg_reset(Device *d)
{
    fw_cfg_select(FW_CFG(d), FW_CFG_INVALID);
}

// A restored selection must name an item this machine has, and its offset
// lie within it (an offset at the end reads as the end).
int fw_cfg_post_load(void *opaque, int version_id)
{
    FWCfgState *s = static_cast<FWCfgState *>(opaque);
    if (s->cur_entry == FW_CFG_INVALID) {
        return 0;
    }
    FWCfgEntry *e = fw_cfg_entry(s, s->cur_entry);
    if (!e) {
        error_report("fw_cfg: saved item 0x%04x does not exist", s->cur_entry);
        return -EINVAL;
    }
    if (s->cur_offset > e->len) {
        error_report("fw_cfg: saved offset %u is beyond the %u bytes of item 0x%04x", s->cur_offset,
                     e->len, s->cur_entry);
        return -EINVAL;
    }
    return 0;
}

const VMStateField vmstate_fw_cfg_fields[] = {
    VMSTATE_UINT16(cur_entry, FWCfgState),
    VMSTATE_UINT32(cur_offset, FWCfgState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_fw_cfg = {
    .name = "fw_cfg",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = fw_cfg_post_load,
    .fields = vmstate_fw_cfg_fields,
};

void fw_cfg_instance_init(Object *obj)
{
    FWCfgState *s = FW_CFG(obj);
    s->entries = new std::vector<FWCfgEntry>(FW_CFG_MAX_ENTRY);
    s->arch_entries = new std::vector<FWCfgEntry>();
    s->files = new std::vector<FWCfgFile>();
    s->dir = new std::vector<uint8_t>();
    s->cur_entry = FW_CFG_INVALID;

    FWCfgEntry sig;
    sig.owned.assign(FW_CFG_SIGNATURE_TEXT, FW_CFG_SIGNATURE_TEXT + 4);
    sig.data = sig.owned.data();
    sig.len = 4;
    fw_cfg_set_entry(s, FW_CFG_SIGNATURE, std::move(sig));
    fw_cfg_add_i32(s, FW_CFG_ID, FW_CFG_VERSION);
    fw_cfg_rebuild_dir(s);
}

void fw_cfg_instance_finalize(Object *obj)
{
    FWCfgState *s = FW_CFG(obj);
    delete s->entries;
    delete s->arch_entries;
    delete s->files;
    delete s->dir;
}

void fw_cfg_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->reset = fw_cfg_reset;
    dc->vmsd = &vmstate_fw_cfg;
}

void fw_cfg_io_realize(Device *dev, Error **errp)
{
    FWCfgState *s = FW_CFG(dev);
    if (s->iobase > 0xFFFE) {
        error_set_generic(errp, "fw_cfg: I/O base 0x%x leaves no room for the data port",
                          s->iobase);
        return;
    }
    memory_region_init_io(&s->comb_iomem, OBJECT(s), &fw_cfg_comb_mem_ops, s, "fwcfg", 2);
    sysbus_add_io(&s->parent_obj, s->iobase, &s->comb_iomem);
}

void fw_cfg_io_unrealize(Device *dev, Error **errp)
{
    FWCfgState *s = FW_CFG(dev);
    memory_region_del_subregion(get_system_io(), &s->comb_iomem);
}

const DeviceProperty fw_cfg_io_properties[] = {
    DEFINE_PROP_UINT32("iobase", FWCfgState, iobase, FW_CFG_IO_BASE),
    DEFINE_PROP_END_OF_LIST(),
};

void fw_cfg_io_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = fw_cfg_io_realize;
    dc->unrealize = fw_cfg_io_unrealize;
    device_class_set_props(dc, fw_cfg_io_properties);
    // The machine makes it; its files come from the machine and -fw_cfg.
    dc->user_creatable = false;
}

const TypeRegistration fw_cfg_info = {
    .name = TYPE_FW_CFG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(FWCfgState),
    .instance_init = fw_cfg_instance_init,
    .instance_finalize = fw_cfg_instance_finalize,
    .abstract = true,
    .class_init = fw_cfg_class_init,
};

const TypeRegistration fw_cfg_io_info = {
    .name = TYPE_FW_CFG_IO,
    .parent = TYPE_FW_CFG,
    .instance_size = sizeof(FWCfgState),
    .class_init = fw_cfg_io_class_init,
};

void fw_cfg_register_types()
{
    type_register_static(&fw_cfg_info);
    type_register_static(&fw_cfg_io_info);
}

// The order value of a file added with no override in force.
int fw_cfg_file_order(FWCfgState *s)
{
    return s->has_order_override ? s->order_override : 0;
}

// Inserts a file into the directory at its sorted place and gives it
// entry; the later files move up by one item.
void fw_cfg_insert_file(FWCfgState *s, const char *filename, FWCfgEntry entry)
{
    if (strlen(filename) >= FW_CFG_MAX_FILE_PATH) {
        error_report("fw_cfg: file name too long (max. %d char): %s", int(FW_CFG_MAX_FILE_PATH - 1),
                     filename);
        exit(1);
    }
    std::vector<FWCfgFile> &files = *s->files;
    for (const FWCfgFile &f : files) {
        if (f.name == filename) {
            error_report("duplicate fw_cfg file name: %s", filename);
            exit(1);
        }
    }
    if (files.size() >= FW_CFG_FILE_SLOTS) {
        error_report("fw_cfg: no room for file %s (at most %d files)", filename,
                     int(FW_CFG_FILE_SLOTS));
        exit(1);
    }
    int order = fw_cfg_file_order(s);
    auto at = std::find_if(files.begin(), files.end(), [&](const FWCfgFile &f) {
        return f.order > order || (f.order == order && f.name > filename);
    });
    size_t index = size_t(at - files.begin());
    files.insert(at, FWCfgFile{filename, order});

    std::vector<FWCfgEntry> &entries = *s->entries;
    auto first = entries.begin() + FW_CFG_FILE_FIRST;
    // The last slot is free (there was room): rotate it down to index.
    std::rotate(first + ptrdiff_t(index), first + ptrdiff_t(files.size()) - 1,
                first + ptrdiff_t(files.size()));
    entries[FW_CFG_FILE_FIRST + index] = std::move(entry);
    fw_cfg_rebuild_dir(s);
}

} // namespace

FWCfgState *fw_cfg_init_io(uint32_t iobase)
{
    if (fw_cfg_find()) {
        error_report("fw_cfg: the machine has one device already");
        exit(1);
    }
    // The bus holds the creation reference, the machine's child property
    // one more.
    Device *dev = zdev_create(nullptr, TYPE_FW_CFG_IO);
    zdev_prop_set_uint32(dev, "iobase", iobase);
    object_property_add_child(zdev_get_machine(), TYPE_FW_CFG, OBJECT(dev), &error_abort);
    zdev_realize_or_exit(dev);
    return FW_CFG(dev);
}

FWCfgState *fw_cfg_find()
{
    // Under the machine ("fw_cfg"), or anywhere when a test made it.
    return reinterpret_cast<FWCfgState *>(object_resolve_path_type("", TYPE_FW_CFG, nullptr));
}

bool fw_cfg_dma_enabled(void *opaque)
{
    return false;
}

void fw_cfg_add_bytes(FWCfgState *s, uint16_t key, void *data, size_t len)
{
    assert(key < FW_CFG_FILE_FIRST || key >= FW_CFG_ARCH_LOCAL);
    assert(len <= UINT32_MAX);
    FWCfgEntry e;
    e.owned.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    g_free(data);
    e.data = e.owned.data();
    e.len = uint32_t(len);
    fw_cfg_set_entry(s, key, std::move(e));
}

void fw_cfg_add_string(FWCfgState *s, uint16_t key, const char *value)
{
    // The terminating zero is part of the item.
    fw_cfg_add_bytes(s, key, g_memdup2(value, strlen(value) + 1), strlen(value) + 1);
}

void fw_cfg_add_i16(FWCfgState *s, uint16_t key, uint16_t value)
{
    fw_cfg_add_le(s, key, value, 2);
}

void fw_cfg_add_i32(FWCfgState *s, uint16_t key, uint32_t value)
{
    fw_cfg_add_le(s, key, value, 4);
}

void fw_cfg_add_i64(FWCfgState *s, uint16_t key, uint64_t value)
{
    fw_cfg_add_le(s, key, value, 8);
}

void fw_cfg_add_file(FWCfgState *s, const char *filename, void *data, size_t len)
{
    assert(len <= UINT32_MAX);
    FWCfgEntry e;
    e.owned.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + len);
    g_free(data);
    e.data = e.owned.data();
    e.len = uint32_t(len);
    fw_cfg_insert_file(s, filename, std::move(e));
}

void fw_cfg_add_file_callback(FWCfgState *s, const char *filename, FWCfgCallback select_cb,
                              FWCfgWriteCallback write_cb, void *callback_opaque, void *data,
                              size_t len, bool read_only)
{
    assert(len <= UINT32_MAX);
    FWCfgEntry e;
    e.data = static_cast<uint8_t *>(data);
    e.len = uint32_t(len);
    e.allow_write = !read_only;
    e.callback_opaque = callback_opaque;
    e.select_cb = select_cb;
    e.write_cb = write_cb;
    fw_cfg_insert_file(s, filename, std::move(e));
}

bool fw_cfg_modify_file(FWCfgState *s, const char *filename, void *data, size_t len)
{
    assert(len <= UINT32_MAX);
    const std::vector<FWCfgFile> &files = *s->files;
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const FWCfgFile &f) { return f.name == filename; });
    if (it == files.end()) {
        return false;
    }
    FWCfgEntry &e = (*s->entries)[FW_CFG_FILE_FIRST + size_t(it - files.begin())];
    e.owned.clear();
    e.data = static_cast<uint8_t *>(data);
    e.len = uint32_t(len);
    fw_cfg_rebuild_dir(s);
    return true;
}

void fw_cfg_set_order_override(FWCfgState *s, int order)
{
    assert(!s->has_order_override);
    s->order_override = order;
    s->has_order_override = true;
}

void fw_cfg_reset_order_override(FWCfgState *s)
{
    assert(s->has_order_override);
    s->has_order_override = false;
}

type_init(fw_cfg_register_types)
