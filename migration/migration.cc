// The "migration" object, its capabilities and parameters, and the
// machine-protocol commands that set and query them.
#include "util/osdep.h"

#include "migration/migration.h"

#include "migration/colo.h"

#include <atomic>
#include <bit>
#include <cassert>
#include <limits>

#include "hw/boards.h"
#include "hw/zdev-properties.h"
#include "migration/incoming.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "migration/transport.h"
#include "migration/zyva-file.h"
#include "monitor/monitor.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zapi/util.h"

namespace {

// Keeps the migration settings in one object and checks parameter and capability commands before
// storing them. migration_object_init creates the object and ends the process if its start-up
// values do not pass; from then on getters and commands reach it through migration_get_current. A
// parameter command is merged with the current values into a widened candidate, checked as a whole
// and then applied. zmp_migrate refuses conflicting requests, resets the fields of the last run
// and hands the URI to a transport, while zmp_query_migrate builds its answer from the object and
// the RAM counters.
constexpr uint64_t TARGET_PAGE_SIZE_BYTES = 4096;

// Null before migration_object_init and again after migration_object_finalize. It holds the
// reference that finalize drops.
MigrationState *current_migration;

#define MIGRATION_OBJ(obj) OBJECT_CHECK(MigrationState, (obj), TYPE_MIGRATION)

// Goes through migration_get_current, so the capability getters built on it assert if the object
// does not exist yet.
bool cap(MigrationCapability c)
{
    return migration_get_current()->enabled_capabilities[c];
}

void invalid_parameter(Error **errp, const char *name, const char *text)
{
    error_set_generic(errp, "Parameter '%s' expects %s", name, text);
}

// The numeric parameters as 64-bit values, so that a command's value that
// does not fit the stored field is checked rather than cut.
struct WideParameters {
    // A value counts only when its has_ flag is set. A thread count of 257 stays 257 here and
    // fails the range 1 to 255; cut to a uint8_t first, it would be 1 and pass.
    bool has_compress_level;
    int64_t compress_level;
    bool has_compress_threads;
    int64_t compress_threads;
    bool has_decompress_threads;
    int64_t decompress_threads;
    bool has_cpu_throttle_initial;
    int64_t cpu_throttle_initial;
    bool has_cpu_throttle_increment;
    int64_t cpu_throttle_increment;
    bool has_downtime_limit;
    // Values above INT64_MAX are kept as INT64_MAX: all fail alike.
    int64_t downtime_limit;
    bool has_x_checkpoint_delay;
    int64_t x_checkpoint_delay;
    bool has_x_multifd_channels;
    int64_t x_multifd_channels;
    bool has_x_multifd_page_count;
    int64_t x_multifd_page_count;
    bool has_xbzrle_cache_size;
    // Left unsigned and out of the range tables, because its rule asks for a power of two and not
    // just a range.
    uint64_t xbzrle_cache_size;
};

// One range check: the member, its range and the message's name and text.
struct RangeCheck {
    // Pointers to members let one loop test different flag and value pairs; a new int64_t
    // parameter with a plain range needs only a table row.
    bool WideParameters::*has;
    int64_t WideParameters::*value;
    int64_t min;
    int64_t max;
    const char *name;
    const char *text;
};

constexpr RangeCheck range_checks[] = {
    {&WideParameters::has_compress_level, &WideParameters::compress_level, 0, 9, "compress_level",
     "is invalid, it should be in the range of 0 to 9"},
    {&WideParameters::has_compress_threads, &WideParameters::compress_threads, 1, 255,
     "compress_threads", "is invalid, it should be in the range of 1 to 255"},
    {&WideParameters::has_decompress_threads, &WideParameters::decompress_threads, 1, 255,
     "decompress_threads", "is invalid, it should be in the range of 1 to 255"},
    {&WideParameters::has_cpu_throttle_initial, &WideParameters::cpu_throttle_initial, 1, 99,
     "cpu_throttle_initial", "an integer in the range of 1 to 99"},
    {&WideParameters::has_cpu_throttle_increment, &WideParameters::cpu_throttle_increment, 1, 99,
     "cpu_throttle_increment", "an integer in the range of 1 to 99"},
};

// Kept apart from range_checks to fix the order of the checks: with both a bad downtime limit and
// a bad channel count, the error names the downtime limit.
constexpr RangeCheck late_range_checks[] = {
    {&WideParameters::has_x_multifd_channels, &WideParameters::x_multifd_channels, 1, 255,
     "multifd_channels", "is invalid, it should be in the range of 1 to 255"},
    {&WideParameters::has_x_multifd_page_count, &WideParameters::x_multifd_page_count, 1,
     MAX_MULTIFD_PAGE_COUNT, "multifd_page_count",
     "is invalid, it should be in the range of 1 to 10000"},
};

// N is deduced from the table, so an added row is checked with no count to update. The loop stops
// at the first failure, so errp is set at most once.
template <size_t N>
bool ranges_hold(const WideParameters &p, const RangeCheck (&checks)[N], Error **errp)
{
    for (const RangeCheck &c : checks) {
        if (!(p.*c.has)) {
            continue;
        }
        int64_t v = p.*c.value;
        // Both ends belong to the range: compress levels 0 and 9 pass, 10 does not.
        if (v < c.min || v > c.max) {
            invalid_parameter(errp, c.name, c.text);
            return false;
        }
    }
    return true;
}

// Stops at the first broken rule, with errp set, and stores nothing, so it serves the start-up
// values as well as a command's candidate. Each rule looks at one parameter alone.
bool wide_params_check(const WideParameters &p, Error **errp)
{
    if (!ranges_hold(p, range_checks, errp)) {
        return false;
    }
    // The maximum is unsigned, so negative values are ruled out before the cast that makes the two
    // comparable.
    if (p.has_downtime_limit &&
        (p.downtime_limit < 0 || uint64_t(p.downtime_limit) > MAX_MIGRATE_DOWNTIME)) {
        error_set_generic(errp,
                          "Parameter 'downtime_limit' expects an integer in the range of 0 to %" PRIu64
                          " milliseconds",
                          MAX_MIGRATE_DOWNTIME);
        return false;
    }
    // The upper bound is what the stored uint32_t can hold: 4294967295 fits, while 4294967296
    // would be stored as 0.
    if (p.has_x_checkpoint_delay &&
        (p.x_checkpoint_delay < 0 ||
         p.x_checkpoint_delay > int64_t(std::numeric_limits<uint32_t>::max()))) {
        invalid_parameter(errp, "x_checkpoint_delay", "an integer in the range of 0 to 4294967295");
        return false;
    }
    if (!ranges_hold(p, late_range_checks, errp)) {
        return false;
    }
    // One page, 4096, passes and so does 8192. 6144 is refused because it has two bits set, and 0
    // fails the first test.
    if (p.has_xbzrle_cache_size &&
        (p.xbzrle_cache_size < TARGET_PAGE_SIZE_BYTES || !std::has_single_bit(p.xbzrle_cache_size))) {
        invalid_parameter(errp, "xbzrle_cache_size",
                          "is invalid, it should be bigger than target page size and a power of two");
        return false;
    }
    return true;
}

// A plain cast would make large values negative. Here 2^63 becomes 2^63 - 1, which still counts as
// large.
int64_t clamp_to_int64(uint64_t v)
{
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(v);
}

// The has_ flags are copied too, and a value whose flag is false is skipped by the check. The
// narrow fields only grow, so nothing is lost; downtime_limit is unsigned 64-bit and needs the
// clamp. A parameter that gets a new check must also be added here and in candidate.
WideParameters widen(const MigrationParameters &p)
{
    return {
        .has_compress_level = p.has_compress_level,
        .compress_level = p.compress_level,
        .has_compress_threads = p.has_compress_threads,
        .compress_threads = p.compress_threads,
        .has_decompress_threads = p.has_decompress_threads,
        .decompress_threads = p.decompress_threads,
        .has_cpu_throttle_initial = p.has_cpu_throttle_initial,
        .cpu_throttle_initial = p.cpu_throttle_initial,
        .has_cpu_throttle_increment = p.has_cpu_throttle_increment,
        .cpu_throttle_increment = p.cpu_throttle_increment,
        .has_downtime_limit = p.has_downtime_limit,
        .downtime_limit = clamp_to_int64(p.downtime_limit),
        .has_x_checkpoint_delay = p.has_x_checkpoint_delay,
        .x_checkpoint_delay = p.x_checkpoint_delay,
        .has_x_multifd_channels = p.has_x_multifd_channels,
        .x_multifd_channels = p.x_multifd_channels,
        .has_x_multifd_page_count = p.has_x_multifd_page_count,
        .x_multifd_page_count = p.x_multifd_page_count,
        .has_xbzrle_cache_size = p.has_xbzrle_cache_size,
        .xbzrle_cache_size = p.xbzrle_cache_size,
    };
}

// The current parameters with the present members of the command replaced.
WideParameters candidate(const MigrationParameters &cur, const MigrateSetParameters &s)
{
    // The flags come from the current parameters, where migration_instance_init turned them on, so
    // values the command leaves out are checked again along with the new ones.
    WideParameters w = widen(cur);
    auto take = [](bool has, int64_t value, int64_t &dest) {
        if (has) {
            dest = value;
        }
    };
    take(s.has_compress_level, s.compress_level, w.compress_level);
    take(s.has_compress_threads, s.compress_threads, w.compress_threads);
    take(s.has_decompress_threads, s.decompress_threads, w.decompress_threads);
    take(s.has_cpu_throttle_initial, s.cpu_throttle_initial, w.cpu_throttle_initial);
    take(s.has_cpu_throttle_increment, s.cpu_throttle_increment, w.cpu_throttle_increment);
    take(s.has_downtime_limit, s.downtime_limit, w.downtime_limit);
    take(s.has_x_checkpoint_delay, s.x_checkpoint_delay, w.x_checkpoint_delay);
    take(s.has_x_multifd_channels, s.x_multifd_channels, w.x_multifd_channels);
    take(s.has_x_multifd_page_count, s.x_multifd_page_count, w.x_multifd_page_count);
    // This one does not go through take, whose value and destination are signed.
    if (s.has_xbzrle_cache_size) {
        w.xbzrle_cache_size = s.xbzrle_cache_size;
    }
    return w;
}

// The parameters that the migration thread and its workers read while they
// run (compress level, throttle steps, downtime limit, XBZRLE cache size)
// may change under them through migrate-set-parameters: both sides access
// them atomically.
template <typename T>
T load_running_param(const T &field)
{
    // atomic_ref needs a non-const object, hence the const_cast; the load changes nothing. Relaxed
    // order keeps each single value whole but does not tie parameters together: a reader may see a
    // new throttle increment beside an old initial value.
    return std::atomic_ref<T>(const_cast<T &>(field)).load(std::memory_order_relaxed);
}

template <typename T, typename V>
void store_running_param(T &field, V value)
{
    // The value is narrowed to the field's type without a test, so its range must have been
    // checked before.
    std::atomic_ref<T>(field).store(T(value), std::memory_order_relaxed);
}

// Null and absent both reset a TLS string to empty.
void store_tls_string(char **dest, const StrOrNull *value)
{
    // A reset allocates a string as well, so the field can be freed the same way whichever value
    // it holds.
    g_free(*dest);
    *dest = g_strdup(value && value->type == ZTYPE_ZSTRING ? value->u.s : "");
}

// Expects values that have passed wide_params_check, since the narrowing casts do not check again.
// Only members present in the command are written, and nothing is rolled back if the cache cannot
// be resized at the end.
void migrate_params_apply(const MigrateSetParameters &s, Error **errp)
{
    MigrationState *ms = migration_get_current();
    MigrationParameters &p = ms->parameters;

    if (s.has_compress_level) {
        store_running_param(p.compress_level, s.compress_level);
    }
    if (s.has_compress_threads) {
        p.compress_threads = uint8_t(s.compress_threads);
    }
    if (s.has_decompress_threads) {
        p.decompress_threads = uint8_t(s.decompress_threads);
    }
    if (s.has_cpu_throttle_initial) {
        store_running_param(p.cpu_throttle_initial, s.cpu_throttle_initial);
    }
    if (s.has_cpu_throttle_increment) {
        store_running_param(p.cpu_throttle_increment, s.cpu_throttle_increment);
    }
    if (s.has_tls_creds) {
        store_tls_string(&p.tls_creds, s.tls_creds);
    }
    if (s.has_tls_hostname) {
        store_tls_string(&p.tls_hostname, s.tls_hostname);
    }
    if (s.has_max_bandwidth) {
        p.max_bandwidth = uint64_t(s.max_bandwidth);
        // An open stream takes the new limit at once: 1000000 a second gives 100000 for each
        // window. Without a stream only the parameter is kept.
        if (ms->to_dst_file) {
            // Ten rate windows a second.
            zyva_file_set_rate_limit(ms->to_dst_file, int64_t(p.max_bandwidth / 10));
        }
    }
    if (s.has_downtime_limit) {
        store_running_param(p.downtime_limit, s.downtime_limit);
    }
    if (s.has_x_checkpoint_delay) {
        store_running_param(p.x_checkpoint_delay, s.x_checkpoint_delay);
        // The tick comes after the store, so that a delay read because of it is the new one.
        if (ms->state.load() == MIGRATION_STATUS_COLO) {
            colo_checkpoint_tick(ms);
        }
    }
    if (s.has_block_incremental) {
        p.block_incremental = s.block_incremental;
    }
    if (s.has_x_multifd_channels) {
        p.x_multifd_channels = uint8_t(s.x_multifd_channels);
    }
    if (s.has_x_multifd_page_count) {
        p.x_multifd_page_count = uint32_t(s.x_multifd_page_count);
    }
    if (s.has_xbzrle_cache_size) {
        // The cache compares against the old size; a failed resize keeps
        // the new value all the same.
        xbzrle_cache_resize(int64_t(s.xbzrle_cache_size), errp);
        store_running_param(p.xbzrle_cache_size, s.xbzrle_cache_size);
    }
}

// Puts the start-up settings through the same checks as the commands. old_caps is all false, so
// each enabled capability counts as newly turned on, and the host test for postcopy can apply here
// too.
bool migration_object_check(MigrationState *ms, Error **errp)
{
    if (!migrate_params_check(&ms->parameters, errp)) {
        return false;
    }
    bool old_caps[MIGRATION_CAPABILITY__MAX] = {};
    MigrationCapabilityStatus statuses[MIGRATION_CAPABILITY__MAX];
    MigrationCapabilityStatusList links[MIGRATION_CAPABILITY__MAX];
    MigrationCapabilityStatusList *head = nullptr;
    MigrationCapabilityStatusList **tail = &head;
    // Links only the enabled capabilities into a list on the stack. With 1 and 4 on, head points
    // at links[1], whose next is links[4]; the other slots are neither set nor linked. The list is
    // valid only until this function returns.
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
        if (!ms->enabled_capabilities[i]) {
            continue;
        }
        statuses[i] = {MigrationCapability(i), true};
        links[i] = {nullptr, &statuses[i]};
        *tail = &links[i];
        tail = &links[i].next;
    }
    return migrate_caps_check(old_caps, head, errp);
}

// These properties write the same array as zmp_migrate_set_capabilities, and each defaults to off.
#define DEFINE_CAP_PROP(name, cap) DEFINE_PROP_BOOL(name, MigrationState, enabled_capabilities[cap], false)

// The defaults here give the object its first settings. migration_instance_init sets up members
// that have no property, so a new parameter with a start-up value needs a row here and its has_
// flag there.
const DeviceProperty migration_properties[] = {
    DEFINE_PROP_BOOL("store-global-state", MigrationState, store_global_state, true),
    DEFINE_PROP_BOOL("only-migratable", MigrationState, only_migratable, false),
    DEFINE_PROP_BOOL("send-configuration", MigrationState, send_configuration, true),
    DEFINE_PROP_BOOL("send-section-footer", MigrationState, send_section_footer, true),

    DEFINE_PROP_UINT8("x-compress-level", MigrationState, parameters.compress_level,
                      DEFAULT_MIGRATE_COMPRESS_LEVEL),
    DEFINE_PROP_UINT8("x-compress-threads", MigrationState, parameters.compress_threads,
                      DEFAULT_MIGRATE_COMPRESS_THREAD_COUNT),
    DEFINE_PROP_UINT8("x-decompress-threads", MigrationState, parameters.decompress_threads,
                      DEFAULT_MIGRATE_DECOMPRESS_THREAD_COUNT),
    DEFINE_PROP_UINT8("x-cpu-throttle-initial", MigrationState, parameters.cpu_throttle_initial,
                      DEFAULT_MIGRATE_CPU_THROTTLE_INITIAL),
    DEFINE_PROP_UINT8("x-cpu-throttle-increment", MigrationState,
                      parameters.cpu_throttle_increment, DEFAULT_MIGRATE_CPU_THROTTLE_INCREMENT),
    DEFINE_PROP_SIZE("x-max-bandwidth", MigrationState, parameters.max_bandwidth,
                     DEFAULT_MIGRATE_MAX_BANDWIDTH),
    DEFINE_PROP_UINT64("x-downtime-limit", MigrationState, parameters.downtime_limit,
                       DEFAULT_MIGRATE_DOWNTIME_LIMIT),
    DEFINE_PROP_UINT32("x-checkpoint-delay", MigrationState, parameters.x_checkpoint_delay,
                       DEFAULT_MIGRATE_X_CHECKPOINT_DELAY),
    DEFINE_PROP_UINT8("x-multifd-channels", MigrationState, parameters.x_multifd_channels,
                      DEFAULT_MIGRATE_MULTIFD_CHANNELS),
    DEFINE_PROP_UINT32("x-multifd-page-count", MigrationState, parameters.x_multifd_page_count,
                       DEFAULT_MIGRATE_MULTIFD_PAGE_COUNT),
    DEFINE_PROP_SIZE("xbzrle-cache-size", MigrationState, parameters.xbzrle_cache_size,
                     DEFAULT_MIGRATE_XBZRLE_CACHE_SIZE),

    DEFINE_CAP_PROP("x-xbzrle", MIGRATION_CAPABILITY_XBZRLE),
    DEFINE_CAP_PROP("x-rdma-pin-all", MIGRATION_CAPABILITY_RDMA_PIN_ALL),
    DEFINE_CAP_PROP("x-auto-converge", MIGRATION_CAPABILITY_AUTO_CONVERGE),
    DEFINE_CAP_PROP("x-zero-blocks", MIGRATION_CAPABILITY_ZERO_BLOCKS),
    DEFINE_CAP_PROP("x-compress", MIGRATION_CAPABILITY_COMPRESS),
    DEFINE_CAP_PROP("x-events", MIGRATION_CAPABILITY_EVENTS),
    DEFINE_CAP_PROP("x-postcopy-ram", MIGRATION_CAPABILITY_POSTCOPY_RAM),
    DEFINE_CAP_PROP("x-colo", MIGRATION_CAPABILITY_X_COLO),
    DEFINE_CAP_PROP("x-release-ram", MIGRATION_CAPABILITY_RELEASE_RAM),
    DEFINE_CAP_PROP("x-block", MIGRATION_CAPABILITY_BLOCK),
    DEFINE_CAP_PROP("x-return-path", MIGRATION_CAPABILITY_RETURN_PATH),
    DEFINE_CAP_PROP("x-multifd", MIGRATION_CAPABILITY_X_MULTIFD),
    DEFINE_PROP_END_OF_LIST(),
};

void migration_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Keeps users from creating a further object beside the one in current_migration.
    dc->user_creatable = false;
    device_class_set_props(dc, migration_properties);
}

void migration_instance_init(Object *obj)
{
    MigrationState *ms = MIGRATION_OBJ(obj);
    MigrationParameters &p = ms->parameters;

    ms->state = MIGRATION_STATUS_NONE;
    ms->mbps = -1.0;
    // Starts at 0, so a waiter blocks until zmp_migrate_continue posts.
    zyva_sem_init(&ms->pause_sem, 0);
    zyva_mutex_init(&ms->error_mutex);

    p.tls_hostname = g_strdup("");
    p.tls_creds = g_strdup("");
    // The TLS strings stay absent: the start-up check covers the numbers.
    p.has_compress_level = true;
    // The flags decide what is checked: if one stayed false, widen would carry that on and
    // wide_params_check would skip the value, at start-up and in later commands alike.
    p.has_compress_threads = true;
    p.has_decompress_threads = true;
    p.has_cpu_throttle_initial = true;
    p.has_cpu_throttle_increment = true;
    p.has_max_bandwidth = true;
    p.has_downtime_limit = true;
    p.has_x_checkpoint_delay = true;
    p.has_block_incremental = true;
    p.has_x_multifd_channels = true;
    p.has_x_multifd_page_count = true;
    p.has_xbzrle_cache_size = true;
}

// Frees what migration_instance_init set up and also the error kept by migrate_set_error. No
// thread may still be using the mutex or the semaphore.
void migration_instance_finalize(Object *obj)
{
    MigrationState *ms = MIGRATION_OBJ(obj);
    zyva_mutex_destroy(&ms->error_mutex);
    g_free(ms->parameters.tls_hostname);
    g_free(ms->parameters.tls_creds);
    zyva_sem_destroy(&ms->pause_sem);
    error_free(ms->error);
}

void migration_register_types()
{
    static const TypeRegistration migration_type = {
        .name = TYPE_MIGRATION,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(MigrationState),
        .instance_init = migration_instance_init,
        .instance_finalize = migration_instance_finalize,
        .class_size = sizeof(DeviceClass),
        .class_init = migration_class_init,
    };
    type_register_static(&migration_type);
}

} // namespace

// The type has to be registered before migration_object_init can create an object of it.
type_init(migration_register_types)

void migration_object_init()
{
    // A second call without a finalize in between would lose the first object.
    assert(!current_migration);
    current_migration = MIGRATION_OBJ(object_new(TYPE_MIGRATION));

    Error *err = nullptr;
    // No command is waiting for an answer at this point, so bad start-up settings are reported and
    // end the process.
    if (!migration_object_check(current_migration, &err)) {
        error_report_err(err);
        exit(1);
    }
    // The machine can only force the configuration section on; it does not turn off a property
    // that is already set.
    if (current_machine && current_machine->enforce_config_section) {
        current_migration->send_configuration = true;
    }
}

// Does nothing without an object, so a repeated call is harmless. Afterwards migration_get_current
// asserts again, while migration_object_exists and migrate_get_only_migratable still answer.
void migration_object_finalize()
{
    if (!current_migration) {
        return;
    }
    object_unref(OBJECT(current_migration));
    current_migration = nullptr;
}

bool migration_object_exists()
{
    return current_migration;
}

// Code that may run before start-up has created the object must ask migration_object_exists first,
// as migration_is_idle does.
MigrationState *migration_get_current()
{
    assert(current_migration);
    return current_migration;
}

// CANCELLING and COLO do not count here; zmp_migrate tests for those two itself.
bool migration_is_setup_or_active(int state)
{
    switch (state) {
    case MIGRATION_STATUS_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_PRE_SWITCHOVER:
    case MIGRATION_STATUS_DEVICE:
    case MIGRATION_STATUS_SETUP:
        return true;
    default:
        return false;
    }
}

// Judges the set as it would be after the change and not the request alone: with compression
// already on, a request that only turns on postcopy is refused. It stores nothing, so the caller
// applies the list once this returns true.
bool migrate_caps_check(const bool *old_caps, const MigrationCapabilityStatusList *params,
                        Error **errp)
{
    bool caps[MIGRATION_CAPABILITY__MAX];
    memcpy(caps, old_caps, sizeof(caps));
    // A capability listed twice takes its later value, the same result as when
    // zmp_migrate_set_capabilities stores the list. An empty list checks the old set again.
    for (const MigrationCapabilityStatusList *cap = params; cap; cap = cap->next) {
        caps[cap->value->capability] = cap->value->state;
    }

    // The test is on the resulting value, so a request that turns block migration off passes.
    if (caps[MIGRATION_CAPABILITY_BLOCK]) {
        error_set_generic(errp,
                          "ZYVA compiled without old-style (blk/-b, inc/-i) block migration");
        error_append_hint(errp, "Use drive_mirror+NBD instead.\n");
        return false;
    }
    if (caps[MIGRATION_CAPABILITY_POSTCOPY_RAM] && caps[MIGRATION_CAPABILITY_COMPRESS]) {
        error_set_generic(errp, "Postcopy is not currently compatible with compression");
        return false;
    }
    // Only a machine waiting for an incoming migration serves postcopy
    // pages; the host is asked when the capability is newly turned on.
    if (caps[MIGRATION_CAPABILITY_POSTCOPY_RAM] && !old_caps[MIGRATION_CAPABILITY_POSTCOPY_RAM] &&
        runstate_check(RUN_STATE_INMIGRATE) &&
        !postcopy_ram_supported_by_host(migration_incoming_current())) {
        error_set_generic(errp, "Postcopy is not supported");
        return false;
    }
    return true;
}

bool migrate_params_check(const MigrationParameters *params, Error **errp)
{
    return wide_params_check(widen(*params), errp);
}

// Goes through the command and so shares its refusals: it fails while a migration is being set up
// or is active. The one-element list lives on the stack for the length of the call.
void migrate_set_block_capability(bool value, Error **errp)
{
    MigrationCapabilityStatus status = {MIGRATION_CAPABILITY_BLOCK, value};
    MigrationCapabilityStatusList list = {nullptr, &status};
    zmp_migrate_set_capabilities(&list, errp);
}

void migration_global_dump(Monitor *mon)
{
    MigrationState *ms = migration_get_current();
    auto on_off = [](bool on) { return on ? "on" : "off"; };
    monitor_printf(mon, "globals:\n");
    monitor_printf(mon, "store-global-state: %s\n", on_off(ms->store_global_state));
    monitor_printf(mon, "only-migratable: %s\n", on_off(ms->only_migratable));
    monitor_printf(mon, "send-configuration: %s\n", on_off(ms->send_configuration));
    monitor_printf(mon, "send-section-footer: %s\n", on_off(ms->send_section_footer));
}

bool migrate_postcopy_ram()
{
    return cap(MIGRATION_CAPABILITY_POSTCOPY_RAM);
}

// Either capability is enough for zmp_migrate_start_postcopy, so callers that mean RAM pages in
// particular must ask migrate_postcopy_ram.
bool migrate_postcopy()
{
    return migrate_postcopy_ram() || migrate_dirty_bitmaps();
}

bool migrate_release_ram()
{
    return cap(MIGRATION_CAPABILITY_RELEASE_RAM);
}

bool migrate_auto_converge()
{
    return cap(MIGRATION_CAPABILITY_AUTO_CONVERGE);
}

bool migrate_zero_blocks()
{
    return cap(MIGRATION_CAPABILITY_ZERO_BLOCKS);
}

bool migrate_use_compression()
{
    return cap(MIGRATION_CAPABILITY_COMPRESS);
}

bool migrate_use_events()
{
    return cap(MIGRATION_CAPABILITY_EVENTS);
}

bool migrate_use_xbzrle()
{
    return cap(MIGRATION_CAPABILITY_XBZRLE);
}

bool migrate_use_block()
{
    return cap(MIGRATION_CAPABILITY_BLOCK);
}

bool migrate_use_return_path()
{
    return cap(MIGRATION_CAPABILITY_RETURN_PATH);
}

bool migrate_pause_before_switchover()
{
    return cap(MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER);
}

bool migrate_use_multifd()
{
    return cap(MIGRATION_CAPABILITY_X_MULTIFD);
}

bool migrate_dirty_bitmaps()
{
    return cap(MIGRATION_CAPABILITY_DIRTY_BITMAPS);
}

bool migrate_rdma_pin_all()
{
    return cap(MIGRATION_CAPABILITY_RDMA_PIN_ALL);
}

bool migrate_x_colo()
{
    return cap(MIGRATION_CAPABILITY_X_COLO);
}

bool migrate_colo_enabled()
{
    return migrate_x_colo();
}

int migrate_compress_level()
{
    return load_running_param(migration_get_current()->parameters.compress_level);
}

int migrate_compress_threads()
{
    return migration_get_current()->parameters.compress_threads;
}

int migrate_decompress_threads()
{
    return migration_get_current()->parameters.decompress_threads;
}

int migrate_cpu_throttle_initial()
{
    return load_running_param(migration_get_current()->parameters.cpu_throttle_initial);
}

int migrate_cpu_throttle_increment()
{
    return load_running_param(migration_get_current()->parameters.cpu_throttle_increment);
}

uint64_t migrate_max_bandwidth()
{
    return migration_get_current()->parameters.max_bandwidth;
}

uint64_t migrate_downtime_limit()
{
    return load_running_param(migration_get_current()->parameters.downtime_limit);
}

uint32_t migrate_x_checkpoint_delay()
{
    return load_running_param(migration_get_current()->parameters.x_checkpoint_delay);
}

uint32_t migrate_checkpoint_delay()
{
    return migration_get_current()->parameters.x_checkpoint_delay;
}

bool migrate_use_block_incremental()
{
    return migration_get_current()->parameters.block_incremental;
}

int migrate_multifd_channels()
{
    return migration_get_current()->parameters.x_multifd_channels;
}

int migrate_multifd_page_count()
{
    return int(migration_get_current()->parameters.x_multifd_page_count);
}

int64_t migrate_xbzrle_cache_size()
{
    return int64_t(load_running_param(migration_get_current()->parameters.xbzrle_cache_size));
}

// Reads the pointer directly instead of through migration_get_current, so the answer before the
// object exists is false and not a failed assertion.
bool migrate_get_only_migratable()
{
    return current_migration && current_migration->only_migratable;
}

bool migrate_send_configuration()
{
    return migration_get_current()->send_configuration;
}

bool migrate_send_section_footer()
{
    return migration_get_current()->send_section_footer;
}

bool migrate_store_global_state()
{
    return migration_get_current()->store_global_state;
}

// ---- Commands ----

void zmp_migrate_set_capabilities(MigrationCapabilityStatusList *capabilities, Error **errp)
{
    MigrationState *ms = migration_get_current();
    // The getters read the array afresh on each call, so a change in the middle of a run would
    // give its parts different answers.
    if (migration_is_setup_or_active(ms->state)) {
        error_set_generic(errp, "There's a migration process in progress");
        return;
    }
    // The whole list is checked before the first write, so a refused command changes nothing.
    if (!migrate_caps_check(ms->enabled_capabilities, capabilities, errp)) {
        return;
    }
    for (MigrationCapabilityStatusList *c = capabilities; c; c = c->next) {
        ms->enabled_capabilities[c->value->capability] = c->value->state;
    }
}

// Returns a newly allocated list, which the caller has to free, in the order of the enum. tail
// points at the link to fill next, so the first element needs no special case.
MigrationCapabilityStatusList *zmp_query_migrate_capabilities(Error **errp)
{
    MigrationState *ms = migration_get_current();
    MigrationCapabilityStatusList *head = nullptr;
    MigrationCapabilityStatusList **tail = &head;
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
        // Block migration is left out of the answer, as migrate_caps_check refuses to turn it on.
        if (i == MIGRATION_CAPABILITY_BLOCK) {
            continue;
        }
        auto *status = g_new0(MigrationCapabilityStatus, 1);
        status->capability = MigrationCapability(i);
        status->state = ms->enabled_capabilities[i];
        auto *link = g_new0(MigrationCapabilityStatusList, 1);
        link->value = status;
        *tail = link;
        tail = &link->next;
    }
    return head;
}

// One bad member leaves all parameters as they were. Unlike capabilities, parameters may be
// changed while a migration runs. An error can also come from the cache resize, and by then the
// members of the command have been stored.
void zmp_migrate_set_parameters(MigrateSetParameters *arg, Error **errp)
{
    MigrationState *ms = migration_get_current();
    if (!wide_params_check(candidate(ms->parameters, *arg), errp)) {
        return;
    }
    migrate_params_apply(*arg, errp);
}

MigrationParameters *zmp_query_migrate_parameters(Error **errp)
{
    const MigrationParameters &p = migration_get_current()->parameters;
    auto *out = g_new0(MigrationParameters, 1);
    *out = p;
    // The struct copy shares its string pointers with the live object. The duplicates let the
    // result be freed without touching that object, and the two TLS flags are set here because
    // start-up left them absent.
    out->has_tls_creds = true;
    out->tls_creds = g_strdup(p.tls_creds);
    out->has_tls_hostname = true;
    out->tls_hostname = g_strdup(p.tls_hostname);
    out->has_compress_level = true;
    out->has_compress_threads = true;
    out->has_decompress_threads = true;
    out->has_cpu_throttle_initial = true;
    out->has_cpu_throttle_increment = true;
    out->has_max_bandwidth = true;
    out->has_downtime_limit = true;
    out->has_x_checkpoint_delay = true;
    out->has_block_incremental = true;
    out->has_x_multifd_channels = true;
    out->has_x_multifd_page_count = true;
    out->has_xbzrle_cache_size = true;
    return out;
}

// Builds a command with a single member, so the size gets the same check and cache resize as
// through zmp_migrate_set_parameters.
void zmp_migrate_set_cache_size(int64_t value, Error **errp)
{
    MigrateSetParameters p = {};
    p.has_xbzrle_cache_size = true;
    p.xbzrle_cache_size = uint64_t(value);
    zmp_migrate_set_parameters(&p, errp);
}

int64_t zmp_query_migrate_cache_size(Error **errp)
{
    return migrate_xbzrle_cache_size();
}

void zmp_migrate_set_speed(int64_t value, Error **errp)
{
    // The zeroed struct leaves the other has_ flags false, so no other parameter is written.
    MigrateSetParameters p = {};
    p.has_max_bandwidth = true;
    p.max_bandwidth = value;
    zmp_migrate_set_parameters(&p, errp);
}

void zmp_migrate_set_downtime(double value, Error **errp)
{
    // NaN fails both comparisons: refuse it too.
    if (!(value >= 0 && value <= double(MAX_MIGRATE_DOWNTIME_SECONDS))) {
        error_set_generic(errp,
                          "Parameter 'downtime_limit' expects an integer in the range of 0 to %" PRIu64
                          " seconds",
                          MAX_MIGRATE_DOWNTIME_SECONDS);
        return;
    }
    MigrateSetParameters p = {};
    p.has_downtime_limit = true;
    // Seconds become whole milliseconds and the rest is cut off: 1.5 gives 1500, 0.0004 gives 0.
    // The test above must come first, because converting NaN or a far too large double to int64_t
    // is undefined.
    p.downtime_limit = int64_t(value * 1000);
    zmp_migrate_set_parameters(&p, errp);
}

// Does not switch over itself but leaves a request in start_postcopy. migrate_init clears that
// flag, so a request made before the first migration would be lost; that is why the state NONE is
// refused.
void zmp_migrate_start_postcopy(Error **errp)
{
    MigrationState *ms = migration_get_current();
    if (!migrate_postcopy()) {
        error_set_generic(errp,
                          "Enable postcopy with migrate_set_capability before the start of migration");
        return;
    }
    if (ms->state == MIGRATION_STATUS_NONE) {
        error_set_generic(errp, "Postcopy must be started after migration has been started");
        return;
    }
    ms->start_postcopy = true;
}

void zmp_migrate_continue(MigrationStatus state, Error **errp)
{
    MigrationState *ms = migration_get_current();
    // Read once, so that the test and the message speak of the same state.
    int now = ms->state;
    // The client names the state it believes the migration is in. A semaphore remembers posts, so
    // accepting a late command would let the next wait pass at once.
    if (state != now) {
        error_set_generic(errp, "Migration not in expected state: %s",
                          zapi_enum_lookup(&MigrationStatus_lookup, now));
        return;
    }
    zyva_sem_post(&ms->pause_sem);
}

namespace {

// The structs are allocated zeroed, so members left unset read as 0. The optional XBZRLE and
// throttle parts come with a has_ flag that tells an absent part from one full of zeros.
void fill_ram_info(MigrationInfo *info, const MigrationState *ms)
{
    info->has_ram = true;
    info->ram = g_new0(MigrationStats, 1);
    MigrationStats &r = *info->ram;
    r.transferred = ram_counters.transferred;
    r.total = int64_t(ram_bytes_total());
    r.duplicate = ram_counters.duplicate;
    r.skipped = 0;
    r.normal = ram_counters.normal;
    // Pages are turned into bytes: 3 normal pages give 3 * 4096 = 12288.
    r.normal_bytes = ram_counters.normal * int64_t(TARGET_PAGE_SIZE_BYTES);
    r.mbps = ms->mbps;
    r.dirty_sync_count = ram_counters.dirty_sync_count;
    r.postcopy_requests = ram_counters.postcopy_requests;
    r.page_size = int64_t(TARGET_PAGE_SIZE_BYTES);
    // After completion both members keep the 0 from the allocation.
    if (ms->state != MIGRATION_STATUS_COMPLETED) {
        r.remaining = int64_t(ram_bytes_remaining());
        r.dirty_pages_rate = ram_counters.dirty_pages_rate;
    }

    if (migrate_use_xbzrle()) {
        info->has_xbzrle_cache = true;
        info->xbzrle_cache = g_new0(XbzrleCacheStats, 1);
        XbzrleCacheStats &x = *info->xbzrle_cache;
        x.cache_size = migrate_xbzrle_cache_size();
        x.bytes = xbzrle_counters.bytes;
        x.pages = xbzrle_counters.pages;
        x.cache_miss = xbzrle_counters.cache_miss;
        x.cache_miss_rate = xbzrle_counters.cache_miss_rate;
        x.overflow = xbzrle_counters.overflow;
    }
    if (cpu_throttle_active()) {
        info->has_cpu_throttle_percentage = true;
        info->cpu_throttle_percentage = cpu_throttle_get_percentage();
    }
}

} // namespace

MigrationInfo *zmp_query_migrate(Error **errp)
{
    MigrationState *ms = migration_get_current();
    auto *info = g_new0(MigrationInfo, 1);
    // Read once: the status reported at the end is the one that chose the members, even if the
    // migration moves on meanwhile.
    int state = ms->state;

    switch (state) {
    // Before the first migration the answer is an empty struct, without even a status.
    case MIGRATION_STATUS_NONE:
        return info;
    // These states report their status and nothing more.
    case MIGRATION_STATUS_SETUP:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_COLO:
        break;
    case MIGRATION_STATUS_ACTIVE:
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_PRE_SWITCHOVER:
    case MIGRATION_STATUS_DEVICE:
        info->has_total_time = true;
        // The time so far, counted from the start_time that migrate_init took. The stored
        // total_time is used only once the migration has completed.
        info->total_time = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) - ms->start_time;
        info->has_expected_downtime = true;
        info->expected_downtime = ms->expected_downtime;
        info->has_setup_time = true;
        info->setup_time = ms->setup_time;
        fill_ram_info(info, ms);
        break;
    case MIGRATION_STATUS_COMPLETED:
        info->has_total_time = true;
        info->total_time = ms->total_time;
        info->has_downtime = true;
        info->downtime = ms->downtime;
        info->has_setup_time = true;
        info->setup_time = ms->setup_time;
        fill_ram_info(info, ms);
        break;
    case MIGRATION_STATUS_FAILED: {
        // The lock keeps the error from being replaced or freed during the read, and the duplicate
        // stays valid after the unlock.
        zyva_mutex_lock(&ms->error_mutex);
        if (ms->error) {
            info->has_error_desc = true;
            info->error_desc = g_strdup(error_get_message(ms->error));
        }
        zyva_mutex_unlock(&ms->error_mutex);
        break;
    }
    default:
        break;
    }
    info->has_status = true;
    info->status = MigrationStatus(state);
    return info;
}

// Takes back only what zmp_migrate turned on for a single run; settings made by the user leave the
// flag false and stay. The state must have left SETUP and the active states before this call, or
// the capability command refuses and error_abort ends the process.
void block_cleanup_parameters(MigrationState *s)
{
    if (!s->must_remove_block_options) {
        return;
    }
    migrate_set_block_capability(false, &error_abort);
    s->parameters.block_incremental = false;
    s->must_remove_block_options = false;
}

namespace {

// The outgoing transports by URI prefix.
struct OutgoingTransport {
    const char *prefix;
    void (*start)(MigrationState *s, const char *rest, Error **errp);
};

constexpr OutgoingTransport outgoing_transports[] = {
    {"tcp:", tcp_start_outgoing_migration},
    {"exec:", exec_start_outgoing_migration},
    {"unix:", unix_start_outgoing_migration},
    {"fd:", fd_start_outgoing_migration},
};

} // namespace

// The order is: refuse, turn on block options, reset, start the transport. An error before
// migrate_init leaves the state and result of the last migration readable; after it, a failed
// start shows up as FAILED.
void zmp_migrate(const char *uri, bool has_blk, bool blk, bool has_inc, bool inc, bool has_detach,
                 bool detach, Error **errp)
{
    MigrationState *s = migration_get_current();
    int state = s->state;
    if (migration_is_setup_or_active(state) || state == MIGRATION_STATUS_CANCELLING ||
        state == MIGRATION_STATUS_COLO) {
        error_set_generic(errp, "There's a migration process in progress");
        return;
    }
    if (runstate_check(RUN_STATE_INMIGRATE)) {
        error_set_generic(errp, "Guest is waiting for an incoming migration");
        return;
    }
    if (migration_is_blocked(errp)) {
        return;
    }
    if ((has_blk && blk) || (has_inc && inc)) {
        // The clean-up after the run turns these settings off again, which would also wipe a
        // choice the user had made, so the two ways are not mixed.
        if (migrate_use_block() || migrate_use_block_incremental()) {
            error_set_generic(
                errp, "Command options are incompatible with current migration capabilities");
            return;
        }
        // A local error shows whether the call failed even if the caller passed a null errp.
        Error *local_err = nullptr;
        migrate_set_block_capability(true, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        s->must_remove_block_options = true;
        if (has_inc && inc) {
            s->parameters.block_incremental = true;
        }
    }

    // This has to follow the block options: it moves the state to SETUP, where
    // zmp_migrate_set_capabilities refuses changes.
    migrate_init(s);

    const OutgoingTransport *transport = nullptr;
    const char *rest = nullptr;
    for (const OutgoingTransport &t : outgoing_transports) {
        if (strstart(uri, t.prefix, &rest)) {
            transport = &t;
            break;
        }
    }
    if (!transport) {
        error_set_generic(errp, "Parameter '%s' expects %s", "uri", "a valid migration protocol");
        // FAILED must be set before the clean-up, which may change a capability and would be
        // refused in SETUP.
        migrate_set_state(&s->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
        block_cleanup_parameters(s);
        return;
    }
    Error *local_err = nullptr;
    transport->start(s, rest, &local_err);
    if (local_err) {
        // migrate_fd_error keeps a copy for later queries, so the original can still go to the
        // caller.
        migrate_fd_error(s, local_err);
        error_propagate(errp, local_err);
    }
}

void zmp_migrate_cancel(Error **errp)
{
    migrate_fd_cancel(migration_get_current());
}

void zmp_migrate_incoming(const char *uri, Error **errp)
{
    // One start per process.
    static bool once = true;
    // Only a process started with "defer" gets past this point; otherwise the URI was already
    // given at start-up.
    if (!migration_incoming_deferred()) {
        error_set_generic(errp, "For use with '-incoming defer'");
        return;
    }
    if (!once) {
        error_set_generic(errp, "The incoming migration has already been started");
        return;
    }
    Error *local_err = nullptr;
    zyva_start_incoming_migration(uri, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    // Cleared only after a successful start, so a URI that failed can be followed by another.
    // Passing "defer" again counts as such a failure, because the deferral is already noted.
    once = false;
}
