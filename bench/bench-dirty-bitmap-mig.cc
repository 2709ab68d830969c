// The bitmap of a 1 TiB node at 64 KiB granularity (16 Mi granules, 2 MiB
// of bits, one granule in 97 set so that no chunk goes out bare) through
// the "dirty-bitmap" section: setup and completion into a memory stream,
// then the loading side into a second node; beside serialising the same
// bitmap in memory and loading it into a bitmap of the second node, in the
// same run.
//
// Source and destination are one process: the stream's node name is
// patched from the source's to the destination's (same length), and the
// loaded bitmap is released after each round.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-int.h"
#include "block/dirty-bitmap.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/migration.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zobject/zdict.h"

namespace {

constexpr uint64_t NODE_SIZE = uint64_t(1) << 40;
constexpr uint32_t GRANULARITY = 64 << 10;
constexpr uint64_t SET_EVERY = 97;

struct Setup {
    SaveStateEntry *se = nullptr;
    BlockNode *src = nullptr;
    BlockNode *dst = nullptr;
    DirtyBitmap *bitmap = nullptr;
};

BlockNode *null_disk(const char *name)
{
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "null-co");
    zdict_put_str(options, "size", std::to_string(NODE_SIZE).c_str());
    BlockNode *bs = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    blk_insert_bs(blk, bs, &error_abort);
    bdrv_unref(bs);
    monitor_add_blk(blk, name, &error_abort);
    return bs;
}

const Setup &setup()
{
    static Setup s = [] {
        Setup r;
        zyva_init_main_loop(&error_abort);
        bdrv_init();
        module_call_init(MODULE_INIT_ZOM);
        migration_object_init();
        dirty_bitmap_mig_init();
        for (SaveStateEntry *e = savevm_state.handlers.first; e; e = e->entry.next) {
            if (!strcmp(e->idstr, "dirty-bitmap")) {
                r.se = e;
            }
        }
        MigrationState *ms = migration_get_current();
        ms->enabled_capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS] = true;
        r.src = null_disk("s0");
        r.dst = null_disk("d0");
        r.bitmap = bdrv_create_dirty_bitmap(r.src, GRANULARITY, "b", &error_abort);
        for (uint64_t g = 0; g < NODE_SIZE / GRANULARITY; g += SET_EVERY) {
            bdrv_set_dirty_bitmap(r.bitmap, int64_t(g * GRANULARITY), 1);
        }
        return r;
    }();
    return s;
}

void BM_MigrateThroughSection(benchmark::State &state)
{
    const Setup &s = setup();
    const SaveVMHandlers *ops = s.se->ops;
    MigrationState *ms = migration_get_current();
    size_t bytes = 0;
    for (auto _ : state) {
        GByteArray *arr = g_byte_array_new();
        ZYVAFile *out = zyva_file_new_output_buffer(arr);
        ms->state = MIGRATION_STATUS_ACTIVE;
        int ret = ops->save_setup(out, s.se->opaque);
        zyva_file_flush(out);
        size_t setup_len = arr->len;
        ret |= ops->save_live_complete_precopy(out, s.se->opaque);
        zyva_file_flush(out);
        ms->state = MIGRATION_STATUS_COMPLETED;
        ops->save_cleanup(s.se->opaque);
        zyva_file_close(out);
        // The first record: flags, then the counted node name "s0".
        arr->data[2] = 'd';

        ZYVAFile *in = zyva_file_new_input_buffer({arr->data, setup_len});
        ret |= ops->load_state(in, s.se->opaque, 1);
        zyva_file_close(in);
        in = zyva_file_new_input_buffer({arr->data + setup_len, arr->len - setup_len});
        ret |= ops->load_state(in, s.se->opaque, 1);
        zyva_file_close(in);
        if (ret) {
            state.SkipWithError("the section failed");
        }
        bytes = arr->len;
        g_byte_array_free(arr, TRUE);

        DirtyBitmap *got = bdrv_find_dirty_bitmap(s.dst, "b");
        dirty_bitmap_mig_before_vm_start();
        benchmark::DoNotOptimize(got);
        if (!got || bdrv_get_dirty_count(got) != bdrv_get_dirty_count(s.bitmap)) {
            state.SkipWithError("the bitmap did not arrive");
            break;
        }
        bdrv_release_dirty_bitmap(s.dst, got);
    }
    state.counters["stream_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(bdrv_dirty_bitmap_serialization_size(s.bitmap, 0, NODE_SIZE)));
}

void BM_SerialiseInMemory(benchmark::State &state)
{
    const Setup &s = setup();
    uint64_t size = bdrv_dirty_bitmap_serialization_size(s.bitmap, 0, NODE_SIZE);
    std::vector<uint8_t> buf(size);
    for (auto _ : state) {
        DirtyBitmap *got = bdrv_create_dirty_bitmap(s.dst, GRANULARITY, "b", &error_abort);
        bdrv_dirty_bitmap_serialize_part(s.bitmap, buf.data(), 0, NODE_SIZE);
        bdrv_dirty_bitmap_deserialize_part(got, buf.data(), 0, NODE_SIZE, true);
        if (bdrv_get_dirty_count(got) != bdrv_get_dirty_count(s.bitmap)) {
            state.SkipWithError("the copy differs");
            break;
        }
        bdrv_release_dirty_bitmap(s.dst, got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

BENCHMARK(BM_MigrateThroughSection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialiseInMemory)->Unit(benchmark::kMillisecond);

} // namespace
