// The "dirty-bitmap" live section.
//
// Records, each opening with its flags: the node name and the bitmap name
// go only when they change from the previous record (the receiver keeps
// the last ones across records and sections), START announces a bitmap
// (granularity, start flags), BITS carries a range of sectors (the
// serialised bits, or nothing when ZEROES says the range is clear) and
// COMPLETE ends a bitmap.  An EOS byte ends each part of the section.
//
// The sender runs in the migration thread; it collects the bitmaps at
// setup (locking them against management commands and taking a reference
// on their nodes), sends the bits in postcopy under the rate limit or all
// at once at completion, and lets them go at the save's clean-up.  The
// receiver runs in the loading coroutine; its list of enabled bitmaps is
// shared with the start of the machine under finish_lock.
#include "util/osdep.h"

#include "migration/block-dirty-bitmap.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/dirty-bitmap.h"
#include "migration/migration.h"
#include "migration/register.h"
#include "migration/zyva-file.h"
#include "sysemu/runstate.h"
#include "util/buffer-is-zero.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"

#include "trace/trace-migration.h"

namespace {

constexpr int SECTION_VERSION = 1;
constexpr uint64_t SECTOR_SIZE = 512;
constexpr uint64_t MIN_GRANULARITY = 512;
// Granules per chunk: 1 KiB of bitmap per BITS record.
constexpr uint64_t CHUNK_GRANULES = 8192;
constexpr size_t MAX_NAME_LEN = 255;

// Record flags.
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_EOS = 0x01;
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_ZEROES = 0x02;
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME = 0x04;
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME = 0x08;
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_START = 0x10;
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_COMPLETE = 0x20;
constexpr uint32_t DIRTY_BITMAP_MIG_FLAG_BITS = 0x40;
constexpr uint32_t DIRTY_BITMAP_MIG_EXTRA_FLAGS = 0x80;

// Flags of a START record.
constexpr uint8_t DIRTY_BITMAP_MIG_START_FLAG_ENABLED = 0x01;
constexpr uint8_t DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT = 0x02;
// 0x04 was once sent and is still accepted; nothing reads it.
constexpr uint8_t DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK = 0xf8;

// ---- Sender ----

struct DirtyBitmapMigBitmapState {
    // Referenced from collection to clean-up.
    BlockNode *bs;
    std::string node_name;
    DirtyBitmap *bitmap;
    uint64_t total_sectors;
    uint64_t sectors_per_chunk;
    uint8_t flags;
    uint64_t cur_sector;
    bool bulk_completed;
};

struct DirtyBitmapMigState {
    // In collection order.
    std::vector<DirtyBitmapMigBitmapState> dbms_list;
    bool bulk_completed;
    bool no_bitmaps;
    // What the previous record named.
    BlockNode *prev_bs;
    DirtyBitmap *prev_bitmap;
};

DirtyBitmapMigState dirty_bitmap_mig_state;

// ---- Receiver ----

struct DirtyBitmapLoadBitmapState {
    BlockNode *bs;
    DirtyBitmap *bitmap;
    bool migrated;
};

struct DirtyBitmapLoadState {
    uint32_t flags;
    char node_name[256];
    char bitmap_name[256];
    BlockNode *bs;
    DirtyBitmap *bitmap;
};

DirtyBitmapLoadState dirty_bitmap_load_state;

ZyvaMutex finish_lock;
std::once_flag finish_lock_once;
// Guarded by finish_lock.
std::vector<DirtyBitmapLoadBitmapState> enabled_bitmaps;

class FinishLockHeld {
public:
    FinishLockHeld() { zyva_mutex_lock(&finish_lock); }
    ~FinishLockHeld() { zyva_mutex_unlock(&finish_lock); }
    FinishLockHeld(const FinishLockHeld &) = delete;
    FinishLockHeld &operator=(const FinishLockHeld &) = delete;
};

// ---- Writing records ----

void put_bitmap_flags(ZYVAFile *f, uint32_t flags)
{
    // The reader's longer forms are never written.
    g_assert(!(flags & (0xffffff00 | DIRTY_BITMAP_MIG_EXTRA_FLAGS)));
    zyva_file_put_byte(f, int(flags));
}

void send_bitmap_header(ZYVAFile *f, DirtyBitmapMigBitmapState *dbms, uint32_t additional_flags)
{
    DirtyBitmapMigState &s = dirty_bitmap_mig_state;
    uint32_t flags = additional_flags;
    trace_send_bitmap_header_enter();
    if (dbms->bs != s.prev_bs) {
        s.prev_bs = dbms->bs;
        flags |= DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME;
    }
    if (dbms->bitmap != s.prev_bitmap) {
        s.prev_bitmap = dbms->bitmap;
        flags |= DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME;
    }
    put_bitmap_flags(f, flags);
    if (flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        zyva_file_put_counted_string(f, dbms->node_name.c_str());
    }
    if (flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        zyva_file_put_counted_string(f, bdrv_dirty_bitmap_name(dbms->bitmap));
    }
}

void send_bitmap_start(ZYVAFile *f, DirtyBitmapMigBitmapState *dbms)
{
    send_bitmap_header(f, dbms, DIRTY_BITMAP_MIG_FLAG_START);
    zyva_file_put_be32(f, bdrv_dirty_bitmap_granularity(dbms->bitmap));
    zyva_file_put_byte(f, dbms->flags);
}

void send_bitmap_complete(ZYVAFile *f, DirtyBitmapMigBitmapState *dbms)
{
    send_bitmap_header(f, dbms, DIRTY_BITMAP_MIG_FLAG_COMPLETE);
}

void send_bitmap_bits(ZYVAFile *f, DirtyBitmapMigBitmapState *dbms, uint64_t start_sector,
                      uint32_t nr_sectors)
{
    uint64_t start = start_sector * SECTOR_SIZE;
    uint64_t count = uint64_t(nr_sectors) * SECTOR_SIZE;
    uint64_t unaligned_size = bdrv_dirty_bitmap_serialization_size(dbms->bitmap, start, count);
    uint64_t buf_size = ROUND_UP(unaligned_size, uint64_t(16));
    std::vector<uint8_t> buf(buf_size, 0);
    uint32_t flags = DIRTY_BITMAP_MIG_FLAG_BITS;

    bdrv_dirty_bitmap_serialize_part(dbms->bitmap, buf.data(), start, count);
    if (buffer_is_zero(buf.data(), buf.size())) {
        flags |= DIRTY_BITMAP_MIG_FLAG_ZEROES;
    }
    trace_send_bitmap_bits(flags, start_sector, nr_sectors, buf_size);

    send_bitmap_header(f, dbms, flags);
    zyva_file_put_be64(f, start_sector);
    zyva_file_put_be32(f, nr_sectors);
    if (flags & DIRTY_BITMAP_MIG_FLAG_ZEROES) {
        // Zero ranges carry no data and go out at once.
        zyva_file_flush(f);
        return;
    }
    zyva_file_put_be64(f, buf_size);
    zyva_file_put_buffer(f, buf.data(), buf.size());
}

// ---- Collecting ----

// Releases what collection took.  Unless the migration completed, the
// bitmaps that collection made non-persistent become persistent again,
// so that closing the source's images stores them as before.
void dirty_bitmap_mig_cleanup()
{
    DirtyBitmapMigState &s = dirty_bitmap_mig_state;
    bool handed_over = migration_get_current()->state == MIGRATION_STATUS_COMPLETED;
    for (DirtyBitmapMigBitmapState &dbms : s.dbms_list) {
        if (!handed_over && (dbms.flags & DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT)) {
            bdrv_dirty_bitmap_set_persistent(dbms.bitmap, true);
        }
        bdrv_dirty_bitmap_set_locked(dbms.bitmap, false);
        bdrv_unref(dbms.bs);
    }
    s.dbms_list.clear();
    s.prev_bs = nullptr;
    s.prev_bitmap = nullptr;
    // The next save collects again.
    s.no_bitmaps = false;
}

BlockNode *skip_implicit_filters(BlockNode *bs)
{
    while (bs && bs->drv && bs->implicit) {
        bs = bs->backing ? bs->backing->bs : nullptr;
    }
    return bs;
}

// Checks one named bitmap and appends it; false after the message.
bool collect_bitmap(BlockNode *bs, const char *name, DirtyBitmap *bitmap)
{
    const char *bitmap_name = bdrv_dirty_bitmap_name(bitmap);
    if (!name || !*name) {
        error_report("Found bitmap '%s' in unnamed node %p. It can't be migrated", bitmap_name,
                     static_cast<void *>(bs));
        return false;
    }
    if (bdrv_dirty_bitmap_frozen(bitmap)) {
        error_report("Can't migrate frozen dirty bitmap: '%s", bitmap_name);
        return false;
    }
    if (bdrv_dirty_bitmap_is_locked(bitmap)) {
        error_report("Can't migrate locked dirty bitmap: '%s", bitmap_name);
        return false;
    }
    // Names travel as counted strings.
    if (strlen(name) > MAX_NAME_LEN || strlen(bitmap_name) > MAX_NAME_LEN) {
        error_report("Can't migrate dirty bitmap '%s' of '%s': names are limited to 255 bytes",
                     bitmap_name, name);
        return false;
    }

    bdrv_ref(bs);
    bdrv_dirty_bitmap_set_locked(bitmap, true);

    uint64_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
    uint64_t total_sectors = DIV_ROUND_UP(uint64_t(bdrv_dirty_bitmap_size(bitmap)), SECTOR_SIZE);
    // Very coarse bitmaps would overflow the record's 32-bit sector count;
    // their chunks stay a whole number of serialisation units.
    uint64_t align_sectors = bdrv_dirty_bitmap_serialization_align(bitmap) / SECTOR_SIZE;
    uint64_t sectors_per_chunk = std::min(CHUNK_GRANULES * granularity / SECTOR_SIZE,
                                          UINT32_MAX / align_sectors * align_sectors);
    uint8_t flags = 0;
    if (bdrv_dirty_bitmap_enabled(bitmap)) {
        flags |= DIRTY_BITMAP_MIG_START_FLAG_ENABLED;
    }
    if (bdrv_dirty_bitmap_get_persistent(bitmap)) {
        flags |= DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT;
    }
    dirty_bitmap_mig_state.dbms_list.push_back({
        .bs = bs,
        .node_name = name,
        .bitmap = bitmap,
        .total_sectors = total_sectors,
        .sectors_per_chunk = sectors_per_chunk,
        .flags = flags,
        .cur_sector = 0,
        // An empty node has no bits to send.
        .bulk_completed = total_sectors == 0,
    });
    return true;
}

int init_dirty_bitmap_migration()
{
    DirtyBitmapMigState &s = dirty_bitmap_mig_state;
    s.bulk_completed = false;
    s.prev_bs = nullptr;
    s.prev_bitmap = nullptr;
    s.no_bitmaps = false;

    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        const char *name = bdrv_get_device_or_node_name(bs);
        BlockNode *target = skip_implicit_filters(bs);
        if (!target) {
            continue;
        }
        for (DirtyBitmap *bitmap = bdrv_dirty_bitmap_next(target, nullptr); bitmap;
             bitmap = bdrv_dirty_bitmap_next(target, bitmap)) {
            if (!bdrv_dirty_bitmap_name(bitmap)) {
                continue;
            }
            if (!collect_bitmap(target, name, bitmap)) {
                bdrv_next_cleanup(&it);
                dirty_bitmap_mig_cleanup();
                return -1;
            }
        }
    }

    // Closing the source's images must not store what the destination now
    // owns.
    for (DirtyBitmapMigBitmapState &dbms : s.dbms_list) {
        bdrv_dirty_bitmap_set_persistent(dbms.bitmap, false);
    }
    if (s.dbms_list.empty()) {
        s.no_bitmaps = true;
    }
    return 0;
}

// ---- Sending chunks ----

void bulk_phase_send_chunk(ZYVAFile *f, DirtyBitmapMigBitmapState *dbms)
{
    auto nr_sectors =
        uint32_t(std::min(dbms->total_sectors - dbms->cur_sector, dbms->sectors_per_chunk));
    send_bitmap_bits(f, dbms, dbms->cur_sector, nr_sectors);
    dbms->cur_sector += nr_sectors;
    if (dbms->cur_sector >= dbms->total_sectors) {
        dbms->bulk_completed = true;
    }
}

enum class RateLimit { ignore, obey };

void bulk_phase(ZYVAFile *f, RateLimit limit)
{
    for (DirtyBitmapMigBitmapState &dbms : dirty_bitmap_mig_state.dbms_list) {
        while (!dbms.bulk_completed) {
            bulk_phase_send_chunk(f, &dbms);
            if (limit == RateLimit::obey && zyva_file_rate_limit(f)) {
                return;
            }
        }
    }
    dirty_bitmap_mig_state.bulk_completed = true;
}

// ---- Handlers of the source ----

bool dirty_bitmap_is_active(void *)
{
    return migrate_dirty_bitmaps() && !dirty_bitmap_mig_state.no_bitmaps;
}

bool dirty_bitmap_is_active_iterate(void *opaque)
{
    return dirty_bitmap_is_active(opaque) && !runstate_is_running();
}

bool dirty_bitmap_has_postcopy(void *)
{
    return true;
}

int dirty_bitmap_save_setup(ZYVAFile *f, void *)
{
    {
        // The walk over the nodes and their references belong to the main
        // thread.
        BigLockIfNeeded big_lock;
        if (init_dirty_bitmap_migration() < 0) {
            return -1;
        }
    }
    for (DirtyBitmapMigBitmapState &dbms : dirty_bitmap_mig_state.dbms_list) {
        send_bitmap_start(f, &dbms);
    }
    zyva_file_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return 0;
}

int dirty_bitmap_save_iterate(ZYVAFile *f, void *)
{
    trace_dirty_bitmap_save_iterate(migration_in_postcopy());
    if (migration_in_postcopy() && !dirty_bitmap_mig_state.bulk_completed) {
        bulk_phase(f, RateLimit::obey);
    }
    zyva_file_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    return dirty_bitmap_mig_state.bulk_completed;
}

// The collected bitmaps stay with the section until the save's clean-up,
// which alone knows whether the migration completed.
int dirty_bitmap_save_complete(ZYVAFile *f, void *)
{
    trace_dirty_bitmap_save_complete_enter();
    if (!dirty_bitmap_mig_state.bulk_completed) {
        bulk_phase(f, RateLimit::ignore);
    }
    for (DirtyBitmapMigBitmapState &dbms : dirty_bitmap_mig_state.dbms_list) {
        send_bitmap_complete(f, &dbms);
    }
    zyva_file_put_byte(f, DIRTY_BITMAP_MIG_FLAG_EOS);
    trace_dirty_bitmap_save_complete_finish();
    return 0;
}

void dirty_bitmap_save_pending(ZYVAFile *, void *, uint64_t max_size, uint64_t *, uint64_t *,
                               uint64_t *res_postcopy_only)
{
    uint64_t pending = 0;
    {
        BigLockIfNeeded big_lock;
        for (const DirtyBitmapMigBitmapState &dbms : dirty_bitmap_mig_state.dbms_list) {
            uint64_t granularity = bdrv_dirty_bitmap_granularity(dbms.bitmap);
            uint64_t sectors = dbms.bulk_completed ? 0 : dbms.total_sectors - dbms.cur_sector;
            pending += DIV_ROUND_UP(sectors * SECTOR_SIZE, granularity);
        }
    }
    trace_dirty_bitmap_save_pending(pending, max_size);
    // The bits never hold up the switch to postcopy.
    *res_postcopy_only += pending;
}

void dirty_bitmap_save_cleanup(void *)
{
    BigLockIfNeeded big_lock;
    dirty_bitmap_mig_cleanup();
}

// ---- Loading ----

// The flags: one byte, or two or four when the extra-flags bit says so.
uint32_t load_bitmap_flags(ZYVAFile *f)
{
    uint32_t flags = uint32_t(zyva_file_get_byte(f));
    if (flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
        flags = flags << 8 | uint32_t(zyva_file_get_byte(f));
        if (flags & DIRTY_BITMAP_MIG_EXTRA_FLAGS) {
            flags = flags << 8 | uint32_t(zyva_file_get_byte(f));
            flags = flags << 8 | uint32_t(zyva_file_get_byte(f));
        }
    }
    return flags;
}

int dirty_bitmap_load_start(ZYVAFile *f, DirtyBitmapLoadState *s)
{
    uint32_t granularity = zyva_file_get_be32(f);
    auto flags = uint8_t(zyva_file_get_byte(f));
    if (s->bitmap) {
        error_report("Bitmap with the same name ('%s') already exists on destination",
                     bdrv_dirty_bitmap_name(s->bitmap));
        return -EINVAL;
    }
    if (granularity < MIN_GRANULARITY || !is_power_of_2(granularity)) {
        error_report("Granularity must be power of 2 and at least 512");
        return -EINVAL;
    }
    Error *local_err = nullptr;
    s->bitmap = bdrv_create_dirty_bitmap(s->bs, granularity, s->bitmap_name, &local_err);
    if (!s->bitmap) {
        error_report_err(local_err);
        return -EINVAL;
    }
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_RESERVED_MASK) {
        error_report("Unknown flags in migrated dirty bitmap header: %x", flags);
        return -EINVAL;
    }
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_PERSISTENT) {
        bdrv_dirty_bitmap_set_persistent(s->bitmap, true);
    }
    bdrv_disable_dirty_bitmap(s->bitmap);
    if (flags & DIRTY_BITMAP_MIG_START_FLAG_ENABLED) {
        // The successor records the destination's writes from now on.
        if (bdrv_dirty_bitmap_create_successor(s->bs, s->bitmap, &local_err) < 0) {
            error_report_err(local_err);
            return -EINVAL;
        }
        FinishLockHeld held;
        enabled_bitmaps.push_back({.bs = s->bs, .bitmap = s->bitmap, .migrated = false});
    }
    return 0;
}

void dirty_bitmap_load_complete(DirtyBitmapLoadState *s)
{
    trace_dirty_bitmap_load_complete();
    bdrv_dirty_bitmap_deserialize_finish(s->bitmap);

    FinishLockHeld held;
    for (DirtyBitmapLoadBitmapState &b : enabled_bitmaps) {
        if (b.bitmap == s->bitmap) {
            b.migrated = true;
            break;
        }
    }
    if (!bdrv_dirty_bitmap_frozen(s->bitmap)) {
        return;
    }
    bdrv_dirty_bitmap_lock(s->bitmap);
    // What was written on the destination meanwhile (by the running machine
    // in postcopy, or by a monitor's block job) joins the migrated bits.
    Error *local_err = nullptr;
    if (!bdrv_reclaim_dirty_bitmap_locked(s->bs, s->bitmap, &local_err)) {
        error_report_err(local_err);
    } else if (enabled_bitmaps.empty()) {
        bdrv_enable_dirty_bitmap(s->bitmap);
    }
    bdrv_dirty_bitmap_unlock(s->bitmap);
}

// Whether [start, start + count) is a range this bitmap can load: whole
// serialisation units, except a range that reaches the bitmap's end.
bool range_fits_units(const DirtyBitmap *bitmap, uint64_t start, uint64_t count)
{
    uint64_t align = bdrv_dirty_bitmap_serialization_align(bitmap);
    uint64_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
    uint64_t granules = DIV_ROUND_UP(uint64_t(bdrv_dirty_bitmap_size(bitmap)), granularity);
    if (start % align) {
        return false;
    }
    bool reaches_end = (start + count - 1) / granularity + 1 >= granules;
    return reaches_end || count % align == 0;
}

int dirty_bitmap_load_bits(ZYVAFile *f, DirtyBitmapLoadState *s)
{
    uint64_t first_sector = zyva_file_get_be64(f);
    uint32_t nr_sectors = zyva_file_get_be32(f);
    trace_dirty_bitmap_load_bits_enter(first_sector, nr_sectors);

    // In sectors, before anything is multiplied.
    uint64_t total_sectors = DIV_ROUND_UP(uint64_t(bdrv_dirty_bitmap_size(s->bitmap)), SECTOR_SIZE);
    if (first_sector > total_sectors || nr_sectors > total_sectors - first_sector) {
        error_report("Migrated bitmap range is outside bitmap '%s'", s->bitmap_name);
        return -EINVAL;
    }
    uint64_t start = first_sector * SECTOR_SIZE;
    uint64_t count = uint64_t(nr_sectors) * SECTOR_SIZE;
    if (count && !range_fits_units(s->bitmap, start, count)) {
        error_report("Migrated bitmap granularity doesn't match the destination bitmap '%s' "
                     "granularity",
                     s->bitmap_name);
        return -EINVAL;
    }

    if (s->flags & DIRTY_BITMAP_MIG_FLAG_ZEROES) {
        trace_dirty_bitmap_load_bits_zeroes();
        if (count) {
            bdrv_dirty_bitmap_deserialize_zeroes(s->bitmap, start, count, false);
        }
        return 0;
    }

    uint64_t buf_size = zyva_file_get_be64(f);
    uint64_t needed_size = bdrv_dirty_bitmap_serialization_size(s->bitmap, start, count);
    if (buf_size < needed_size || buf_size > ROUND_UP(needed_size, uint64_t(16))) {
        error_report("Migrated bitmap granularity doesn't match the destination bitmap '%s' "
                     "granularity",
                     s->bitmap_name);
        return -EINVAL;
    }
    std::vector<uint8_t> buf(buf_size);
    if (zyva_file_get_buffer(f, buf.data(), buf.size()) != buf.size()) {
        error_report("Failed to read bitmap bits");
        return -EIO;
    }
    if (count) {
        bdrv_dirty_bitmap_deserialize_part(s->bitmap, buf.data(), start, count, false);
    }
    return 0;
}

int dirty_bitmap_load_header(ZYVAFile *f, DirtyBitmapLoadState *s)
{
    s->flags = load_bitmap_flags(f);
    trace_dirty_bitmap_load_header(s->flags);
    bool nothing = !(s->flags & ~DIRTY_BITMAP_MIG_FLAG_EOS);

    if (s->flags & DIRTY_BITMAP_MIG_FLAG_DEVICE_NAME) {
        if (!zyva_file_get_counted_string(f, s->node_name)) {
            error_report("Unable to read node name string");
            return -EINVAL;
        }
        Error *local_err = nullptr;
        s->bs = bdrv_lookup_bs(s->node_name, s->node_name, &local_err);
        if (!s->bs) {
            error_report_err(local_err);
            return -EINVAL;
        }
    } else if (!s->bs && !nothing) {
        error_report("Error: block device name is not set");
        return -EINVAL;
    }

    if (s->flags & DIRTY_BITMAP_MIG_FLAG_BITMAP_NAME) {
        if (!zyva_file_get_counted_string(f, s->bitmap_name)) {
            error_report("Unable to read bitmap name string");
            return -EINVAL;
        }
        s->bitmap = bdrv_find_dirty_bitmap(s->bs, s->bitmap_name);
        // A START record creates it.
        if (!s->bitmap && !(s->flags & DIRTY_BITMAP_MIG_FLAG_START)) {
            error_report("Error: unknown dirty bitmap '%s' for block device '%s'", s->bitmap_name,
                         s->node_name);
            return -EINVAL;
        }
    } else if (!s->bitmap && !nothing) {
        error_report("Error: block device name is not set");
        return -EINVAL;
    }
    return 0;
}

int dirty_bitmap_load(ZYVAFile *f, void *, int version_id)
{
    DirtyBitmapLoadState *s = &dirty_bitmap_load_state;
    trace_dirty_bitmap_load_enter();
    if (version_id != SECTION_VERSION) {
        return -EINVAL;
    }
    do {
        int ret = dirty_bitmap_load_header(f, s);
        if (ret) {
            return ret;
        }
        if (s->flags & DIRTY_BITMAP_MIG_FLAG_START) {
            ret = dirty_bitmap_load_start(f, s);
        } else if (s->flags & DIRTY_BITMAP_MIG_FLAG_COMPLETE) {
            dirty_bitmap_load_complete(s);
        } else if (s->flags & DIRTY_BITMAP_MIG_FLAG_BITS) {
            ret = dirty_bitmap_load_bits(f, s);
        }
        if (!ret) {
            ret = zyva_file_get_error(f);
        }
        if (ret) {
            return ret;
        }
    } while (!(s->flags & DIRTY_BITMAP_MIG_FLAG_EOS));
    trace_dirty_bitmap_load_success();
    return 0;
}

const SaveVMHandlers savevm_dirty_bitmap_handlers = {
    .save_state = nullptr,
    .save_cleanup = dirty_bitmap_save_cleanup,
    .save_live_complete_postcopy = dirty_bitmap_save_complete,
    .save_live_complete_precopy = dirty_bitmap_save_complete,
    .is_active = dirty_bitmap_is_active,
    .has_postcopy = dirty_bitmap_has_postcopy,
    .is_active_iterate = dirty_bitmap_is_active_iterate,
    .save_live_iterate = dirty_bitmap_save_iterate,
    .save_setup = dirty_bitmap_save_setup,
    .save_live_pending = dirty_bitmap_save_pending,
    .load_state = dirty_bitmap_load,
    .load_setup = nullptr,
    .load_cleanup = nullptr,
};

} // namespace

void init_dirty_bitmap_incoming_migration()
{
    std::call_once(finish_lock_once, [] { zyva_mutex_init(&finish_lock); });
}

void dirty_bitmap_mig_before_vm_start()
{
    init_dirty_bitmap_incoming_migration();
    FinishLockHeld held;
    for (DirtyBitmapLoadBitmapState &b : enabled_bitmaps) {
        if (b.migrated) {
            bdrv_enable_dirty_bitmap(b.bitmap);
        } else {
            // Completed later, in postcopy.
            bdrv_dirty_bitmap_enable_successor(b.bitmap);
        }
    }
    enabled_bitmaps.clear();
}

void dirty_bitmap_mig_init()
{
    dirty_bitmap_mig_state.dbms_list.clear();
    init_dirty_bitmap_incoming_migration();
    register_savevm_live(nullptr, "dirty-bitmap", 0, SECTION_VERSION, &savevm_dirty_bitmap_handlers,
                         &dirty_bitmap_mig_state);
}
