// Test support: "recording", a protocol driver over memory that logs every
// request it gets, with the alignment, limits, optional operations, probe
// answers and injected errors a test asks for.
#pragma once

#include "util/osdep.h"

#include <string>
#include <utility>
#include <vector>
#include <pthread.h>

#include "block/block-int.h"

struct Coroutine;

enum RecordingOp : int {
    REC_READ,
    REC_WRITE,
    REC_ZEROES,
    REC_DISCARD,
    REC_FLUSH_OS,
    REC_FLUSH_DISK,
    REC_OP_MAX,
};

struct RecordingEntry {
    RecordingOp op;
    int64_t offset;
    int64_t bytes;
    int flags;
    bool operator==(const RecordingEntry &) const = default;
};

// What the next opened node takes (recording_next); tests change it before
// bdrv_open and reset it with recording_reset_config().
struct RecordingConfig {
    uint64_t length = 1 << 20;
    // Bytes held in memory from offset 0; the rest reads as zeroes and
    // refuses writes with -ENOSPC.
    uint64_t stored = 1 << 20;
    // Writes past the end extend the node, as a host file's do.
    bool grows = false;
    uint32_t request_alignment = 512;
    uint32_t max_transfer = 0;
    uint32_t pdiscard_alignment = 0;
    bool byte_granular = false;
    bool has_zeroes = false;
    bool has_discard = false;
    bool has_flush_to_os = false;
    uint32_t supported_write_flags = 0;
    uint32_t supported_zero_flags = 0;
    // -ENOTSUP from co_pwrite_zeroes, so that the layer writes data.
    bool zeroes_unsupported = false;
    // Zero writes beyond the stored bytes succeed (they read as zeroes
    // anyway), so that huge zeroed ranges can be logged.
    bool zeroes_beyond_stored = false;
    bool has_blocksizes = false;
    BlockSizes blocksizes = {};
    bool has_geometry = false;
    HDGeometry geometry = {};
};

struct RecordingState {
    RecordingConfig cfg;
    std::vector<uint8_t> data;
    std::vector<RecordingEntry> log;
    // The thread the latest logged operation ran in.
    pthread_t last_thread{};
    // A negative errno each operation fails with from now on, or 0.
    int inject[REC_OP_MAX] = {};
    // While set, writes wait in the driver until recording_release().
    bool hold_writes = false;
    std::vector<Coroutine *> held;
    int writes_running = 0;
    int max_writes_running = 0;
    // The same for reads.
    bool hold_reads = false;
    int reads_running = 0;
    int max_reads_running = 0;
    // Debug events raised on the node, in order.
    std::vector<int> events;
    // After this debug event the next write fails with fail_errno (once).
    int fail_after_event = -1;
    int fail_errno = -EIO;
    bool fail_armed = false;
    // Writes starting at these offsets fail with the paired errno.
    std::vector<std::pair<int64_t, int>> fail_write_at;
};

// The probe claims a sector that begins with this.
inline constexpr char RECORDING_MAGIC[] = "ZYVAREC!";

// Registers the driver once.
void recording_driver_register();
extern BlockDriver bdrv_recording;
RecordingConfig &recording_next();
void recording_reset_config();
RecordingState *recording_state(BlockNode *bs);
// A new "recording" node of the next configuration, read-write unless
// read_only, named node_name (generated for null).
BlockNode *recording_open(const char *node_name = nullptr, bool read_only = false);
// Wakes the held writes and reads.
void recording_release(BlockNode *bs);
// How many entries of op the log has.
int recording_count(BlockNode *bs, RecordingOp op);
