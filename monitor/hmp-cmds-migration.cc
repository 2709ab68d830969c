// The human monitor's migration commands and listings: the state of the
// outgoing migration, its capabilities and parameters, the commands that
// start, cancel and steer it, and the synchronous form of "migrate",
// which holds the monitor until the migration ends.  The machine-protocol
// migration commands do the work; each error is reported.
#include "util/osdep.h"

#include <cassert>

#include "hmp-internal.h"
#include "migration/migration.h"
#include "monitor/monitor-internal.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/timer.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "zapi/string-input-visitor.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zobject/zdict.h"

namespace {

// The interval is added to the clock's value at the time of each tick, not to the previous
// deadline, so a late tick pushes back the ones after it instead of causing a burst.
constexpr int64_t PROGRESS_TICK_MS = 1000;

const char *on_off(bool on)
{
    return on ? "on" : "off";
}

// Turns the enumeration value into its text through the same lookup table that
// hmp_migrate_continue parses with, so a state printed by the listing has the spelling that
// command accepts.
const char *status_name(MigrationStatus status)
{
    return zapi_enum_lookup(&MigrationStatus_lookup, status);
}

const char *capability_name(MigrationCapability capability)
{
    return zapi_enum_lookup(&MigrationCapability_lookup, capability);
}

// The result serves as the label in the parameter listing and as the member name given to the
// visitor in read_parameter. It comes from the table that hmp_migrate_set_parameter parses with,
// so listed names can be typed back unchanged.
const char *parameter_name(MigrationParameter parameter)
{
    return zapi_enum_lookup(&MigrationParameter_lookup, parameter);
}

// Byte counts are shifted right by 10 to give units of 1024 bytes, rounding down: 1500 bytes print
// as 1 kbytes and a page size of 4096 prints as 4. Page counts and the sync count are printed
// unscaled.
void print_ram(Monitor *mon, const MigrationStats *ram)
{
    monitor_printf(mon, "transferred ram: %" PRIu64 " kbytes\n", uint64_t(ram->transferred) >> 10);
    monitor_printf(mon, "throughput: %0.2f mbps\n", ram->mbps);
    monitor_printf(mon, "remaining ram: %" PRIu64 " kbytes\n", uint64_t(ram->remaining) >> 10);
    monitor_printf(mon, "total ram: %" PRIu64 " kbytes\n", uint64_t(ram->total) >> 10);
    monitor_printf(mon, "duplicate: %" PRIu64 " pages\n", uint64_t(ram->duplicate));
    monitor_printf(mon, "skipped: %" PRIu64 " pages\n", uint64_t(ram->skipped));
    monitor_printf(mon, "normal: %" PRIu64 " pages\n", uint64_t(ram->normal));
    monitor_printf(mon, "normal bytes: %" PRIu64 " kbytes\n", uint64_t(ram->normal_bytes) >> 10);
    monitor_printf(mon, "dirty sync count: %" PRIu64 "\n", uint64_t(ram->dirty_sync_count));
    monitor_printf(mon, "page size: %" PRIu64 " kbytes\n", uint64_t(ram->page_size) >> 10);
    // A zero rate is treated as nothing to show, and so is a zero postcopy request count below; a
    // reader of the listing must expect either line to be absent.
    if (ram->dirty_pages_rate) {
        monitor_printf(mon, "dirty pages rate: %" PRIu64 " pages\n",
                       uint64_t(ram->dirty_pages_rate));
    }
    if (ram->postcopy_requests) {
        monitor_printf(mon, "postcopy request count: %" PRIu64 "\n",
                       uint64_t(ram->postcopy_requests));
    }
}

void print_disk(Monitor *mon, const MigrationStats *disk)
{
    monitor_printf(mon, "transferred disk: %" PRIu64 " kbytes\n",
                   uint64_t(disk->transferred) >> 10);
    monitor_printf(mon, "remaining disk: %" PRIu64 " kbytes\n", uint64_t(disk->remaining) >> 10);
    monitor_printf(mon, "total disk: %" PRIu64 " kbytes\n", uint64_t(disk->total) >> 10);
}

// The cache size is printed in bytes, unlike the transferred amount on the next line, which is
// scaled to kbytes. Take care with the units when comparing the two.
void print_xbzrle(Monitor *mon, const XbzrleCacheStats *cache)
{
    monitor_printf(mon, "cache size: %" PRIu64 " bytes\n", uint64_t(cache->cache_size));
    monitor_printf(mon, "xbzrle transferred: %" PRIu64 " kbytes\n", uint64_t(cache->bytes) >> 10);
    monitor_printf(mon, "xbzrle pages: %" PRIu64 " pages\n", uint64_t(cache->pages));
    monitor_printf(mon, "xbzrle cache miss: %" PRIu64 "\n", uint64_t(cache->cache_miss));
    monitor_printf(mon, "xbzrle cache miss rate: %0.2f\n", cache->cache_miss_rate);
    monitor_printf(mon, "xbzrle overflow : %" PRIu64 "\n", uint64_t(cache->overflow));
}

// One synchronous "migrate": its monitor stays suspended until the tick
// that sees the migration end.  Owned by the timer's callback.
struct HmpMigrationWatch {
    // The timer carries this watch as its opaque pointer, so each refers to the other; the last
    // tick releases both.
    Timer *timer;
    Monitor *mon;
    // Set for either blk or inc; it decides whether the last tick prints a newline to finish the
    // progress line.
    bool is_block_migration;
};

// Runs from the timer that hmp_migrate arms. Each call queries the migration afresh and then
// either re-arms the timer, leaving the monitor suspended, or resumes the monitor and frees the
// watch. The two paths must stay exclusive: a tick after the second would use freed memory.
void hmp_migrate_progress_tick(void *opaque)
{
    auto *watch = static_cast<HmpMigrationWatch *>(opaque);
    MigrationInfo *info = zmp_query_migrate(nullptr);
    // A missing status counts as not finished, just like SETUP and ACTIVE, so the wait goes on
    // until a query reports some other status.
    if (!info->has_status || info->status == MIGRATION_STATUS_ACTIVE ||
        info->status == MIGRATION_STATUS_SETUP) {
        if (info->has_disk) {
            const MigrationStats *disk = info->disk;
            // Both tests guard the formula: a zero total would divide by zero, and nothing
            // remaining is shown as 100 whatever the counters say. With 300 transferred, 100
            // remaining and a total of 400, the result is 300 * 100 / 400 = 75; fractions are
            // dropped.
            const int progress =
                disk->remaining && disk->total ? int(disk->transferred * 100 / disk->total) : 100;
            // The carriage return lets the next tick overwrite this line on the terminal. As no
            // newline ends the text, it is flushed explicitly so that it shows at once.
            monitor_printf(watch->mon, "Completed %d %%\r", progress);
            monitor_flush(watch->mon);
        }
        // The timer fires once per arming, so without this call the monitor would stay suspended
        // for good.
        timer_mod(watch->timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + PROGRESS_TICK_MS);
        zapi_free_MigrationInfo(info);
        return;
    }

    // Progress lines end in a carriage return, so a newline is needed before any error text or the
    // prompt, which would otherwise land on top of the last percentage.
    if (watch->is_block_migration) {
        monitor_printf(watch->mon, "\n");
    }
    if (info->has_error_desc) {
        // On the monitor that waits, not on whichever is current now.
        Monitor *old = monitor_set_cur(watch->mon);
        error_report("%s", info->error_desc);
        // The previous current monitor is put back straight away, so that later reports in this
        // thread do not go to the waiting one.
        monitor_set_cur(old);
    }
    // Balances the successful monitor_suspend in hmp_migrate. It comes after the error report, so
    // the message is issued before the monitor takes input again.
    monitor_resume(watch->mon);
    // The timer has expired and is not re-armed on this path, so it can be freed from its own
    // callback. It must go before the watch, which holds the pointer to it.
    timer_free(watch->timer);
    g_free(watch);
    zapi_free_MigrationInfo(info);
}

// A present string for a tls member: the text is never null here.
StrOrNull *present_string(char *text)
{
    auto *value = g_new0(StrOrNull, 1);
    value->type = ZTYPE_ZSTRING;
    value->u.s = text;
    return value;
}

// Reads one member of p, marked present, from the value text.
void read_parameter(MigrationParameter parameter, const char *text, MigrateSetParameters *p,
                    Error **errp)
{
    // The visitor is created for every parameter, including the bandwidth case, which parses the
    // text itself. The cases therefore leave by break and not by return, so that the one
    // visit_free at the end is reached.
    Visitor *v = string_input_visitor_new(text);
    const char *name = parameter_name(parameter);
    switch (parameter) {
    case MIGRATION_PARAMETER_COMPRESS_LEVEL:
        // The presence flag is set before the value is read, here and in the other plain number
        // and boolean cases. If reading fails, the flag stays set, but hmp_migrate_set_parameter
        // sees the error and discards the whole structure without applying it.
        p->has_compress_level = true;
        visit_type_int(v, name, &p->compress_level, errp);
        break;
    case MIGRATION_PARAMETER_COMPRESS_THREADS:
        p->has_compress_threads = true;
        visit_type_int(v, name, &p->compress_threads, errp);
        break;
    case MIGRATION_PARAMETER_DECOMPRESS_THREADS:
        p->has_decompress_threads = true;
        visit_type_int(v, name, &p->decompress_threads, errp);
        break;
    case MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL:
        p->has_cpu_throttle_initial = true;
        visit_type_int(v, name, &p->cpu_throttle_initial, errp);
        break;
    case MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT:
        p->has_cpu_throttle_increment = true;
        visit_type_int(v, name, &p->cpu_throttle_increment, errp);
        break;
    case MIGRATION_PARAMETER_TLS_CREDS:
    case MIGRATION_PARAMETER_TLS_HOSTNAME: {
        char *s = nullptr;
        // The presence flag is set only after the text has been read, so neither TLS member is
        // ever marked present without a StrOrNull behind it. An empty string is still a present
        // value, not a null one.
        if (!visit_type_str(v, name, &s, errp)) {
            break;
        }
        if (parameter == MIGRATION_PARAMETER_TLS_CREDS) {
            p->has_tls_creds = true;
            p->tls_creds = present_string(s);
        } else {
            p->has_tls_hostname = true;
            p->tls_hostname = present_string(s);
        }
        break;
    }
    case MIGRATION_PARAMETER_MAX_BANDWIDTH: {
        // A bare number means mebibytes per second.
        uint64_t bytes;
        // The negative result is tested first, so bytes is not read after a failed parse. The
        // upper bound keeps the cast to int64_t below from turning a huge size negative. A plain
        // 32 is stored as 32 * 1048576 = 33554432.
        if (zyva_strtosz_MiB(text, nullptr, &bytes) < 0 || bytes > uint64_t(INT64_MAX)) {
            error_set_generic(errp, "Invalid size %s", text);
            break;
        }
        p->has_max_bandwidth = true;
        p->max_bandwidth = int64_t(bytes);
        break;
    }
    case MIGRATION_PARAMETER_DOWNTIME_LIMIT:
        p->has_downtime_limit = true;
        visit_type_int(v, name, &p->downtime_limit, errp);
        break;
    case MIGRATION_PARAMETER_X_CHECKPOINT_DELAY:
        p->has_x_checkpoint_delay = true;
        visit_type_int(v, name, &p->x_checkpoint_delay, errp);
        break;
    case MIGRATION_PARAMETER_BLOCK_INCREMENTAL:
        p->has_block_incremental = true;
        visit_type_bool(v, name, &p->block_incremental, errp);
        break;
    case MIGRATION_PARAMETER_X_MULTIFD_CHANNELS:
        p->has_x_multifd_channels = true;
        visit_type_int(v, name, &p->x_multifd_channels, errp);
        break;
    case MIGRATION_PARAMETER_X_MULTIFD_PAGE_COUNT:
        p->has_x_multifd_page_count = true;
        visit_type_int(v, name, &p->x_multifd_page_count, errp);
        break;
    case MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE: {
        // Bytes by default; the visitor's own complaint gives way to the
        // one message.
        uint64_t bytes = 0;
        Error *local_err = nullptr;
        // Two failures meet here: text that is not a size, and a size above INT64_MAX. In the
        // second case local_err is still null. Collecting the visitor's error locally leaves errp
        // empty for the message set below; setting an error over an existing one is not allowed.
        if (!visit_type_size(v, name, &bytes, &local_err) || bytes > uint64_t(INT64_MAX)) {
            error_free(local_err);
            error_set_generic(errp, "Invalid size %s", text);
            break;
        }
        p->has_xbzrle_cache_size = true;
        p->xbzrle_cache_size = bytes;
        break;
    }
    // Not a real parameter. Listing it lets the switch name every enumerator without a default, so
    // a compiler can warn when a new parameter has no case.
    case MIGRATION_PARAMETER__MAX:
        break;
    }
    visit_free(v);
}

} // namespace

// ---- Listings ----

void hmp_info_migrate(Monitor *mon, const ZDict *args)
{
    MigrationInfo *info = zmp_query_migrate(nullptr);
    MigrationCapabilityStatusList *caps = zmp_query_migrate_capabilities(nullptr);

    migration_global_dump(mon);
    // Capabilities are shown here only when the migration has a status;
    // hmp_info_migrate_capabilities lists them regardless. An empty list is a null pointer and
    // skips the heading too.
    if (info->has_status && caps) {
        monitor_printf(mon, "capabilities: ");
        for (MigrationCapabilityStatusList *e = caps; e; e = e->next) {
            monitor_printf(mon, "%s: %s ", capability_name(e->value->capability),
                           on_off(e->value->state));
        }
        monitor_printf(mon, "\n");
    }
    if (info->has_status) {
        monitor_printf(mon, "Migration status: %s", status_name(info->status));
        // The line was begun without a newline, so each branch has to end it: with the error text
        // in brackets for a failed migration, or bare for anything else.
        if (info->status == MIGRATION_STATUS_FAILED && info->has_error_desc) {
            monitor_printf(mon, " (%s)\n", info->error_desc);
        } else {
            monitor_printf(mon, "\n");
        }
        monitor_printf(mon, "total time: %" PRIu64 " milliseconds\n", uint64_t(info->total_time));
        if (info->has_expected_downtime) {
            monitor_printf(mon, "expected downtime: %" PRIu64 " milliseconds\n",
                           uint64_t(info->expected_downtime));
        }
        if (info->has_downtime) {
            monitor_printf(mon, "downtime: %" PRIu64 " milliseconds\n", uint64_t(info->downtime));
        }
        if (info->has_setup_time) {
            monitor_printf(mon, "setup: %" PRIu64 " milliseconds\n", uint64_t(info->setup_time));
        }
    }
    // Each group below depends on its own presence flag and not on the status, since its pointer
    // may be followed only when that flag is set.
    if (info->has_ram) {
        print_ram(mon, info->ram);
    }
    if (info->has_disk) {
        print_disk(mon, info->disk);
    }
    if (info->has_xbzrle_cache) {
        print_xbzrle(mon, info->xbzrle_cache);
    }
    if (info->has_cpu_throttle_percentage) {
        monitor_printf(mon, "cpu throttle percentage: %" PRIu64 "\n",
                       uint64_t(info->cpu_throttle_percentage));
    }
    zapi_free_MigrationInfo(info);
    zapi_free_MigrationCapabilityStatusList(caps);
}

void hmp_info_migrate_capabilities(Monitor *mon, const ZDict *args)
{
    MigrationCapabilityStatusList *caps = zmp_query_migrate_capabilities(nullptr);
    for (MigrationCapabilityStatusList *e = caps; e; e = e->next) {
        monitor_printf(mon, "%s: %s\n", capability_name(e->value->capability),
                       on_off(e->value->state));
    }
    zapi_free_MigrationCapabilityStatusList(caps);
}

void hmp_info_migrate_parameters(Monitor *mon, const ZDict *args)
{
    MigrationParameters *p = zmp_query_migrate_parameters(nullptr);
    // The query fills every member.
    assert(p->has_compress_level && p->has_compress_threads && p->has_decompress_threads &&
           p->has_cpu_throttle_initial && p->has_cpu_throttle_increment && p->has_tls_creds &&
           p->has_tls_hostname && p->has_max_bandwidth && p->has_downtime_limit &&
           p->has_x_checkpoint_delay && p->has_block_incremental);
    // A short alias for the lookup function, used to build every label below.
    auto name = parameter_name;
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_COMPRESS_LEVEL), p->compress_level);
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_COMPRESS_THREADS),
                   p->compress_threads);
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_DECOMPRESS_THREADS),
                   p->decompress_threads);
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL),
                   p->cpu_throttle_initial);
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT),
                   p->cpu_throttle_increment);
    monitor_printf(mon, "%s: '%s'\n", name(MIGRATION_PARAMETER_TLS_CREDS), p->tls_creds);
    monitor_printf(mon, "%s: '%s'\n", name(MIGRATION_PARAMETER_TLS_HOSTNAME), p->tls_hostname);
    // Shown in bytes per second although read_parameter takes a bare number as mebibytes, so a
    // value entered as 32 is stored, and listed, as 33554432.
    monitor_printf(mon, "%s: %" PRIu64 " bytes/second\n", name(MIGRATION_PARAMETER_MAX_BANDWIDTH),
                   p->max_bandwidth);
    monitor_printf(mon, "%s: %" PRIu64 " milliseconds\n", name(MIGRATION_PARAMETER_DOWNTIME_LIMIT),
                   p->downtime_limit);
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_X_CHECKPOINT_DELAY),
                   p->x_checkpoint_delay);
    monitor_printf(mon, "%s: %s\n", name(MIGRATION_PARAMETER_BLOCK_INCREMENTAL),
                   on_off(p->block_incremental));
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_X_MULTIFD_CHANNELS),
                   p->x_multifd_channels);
    monitor_printf(mon, "%s: %u\n", name(MIGRATION_PARAMETER_X_MULTIFD_PAGE_COUNT),
                   p->x_multifd_page_count);
    monitor_printf(mon, "%s: %" PRIu64 "\n", name(MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE),
                   p->xbzrle_cache_size);
    zapi_free_MigrationParameters(p);
}

void hmp_info_migrate_cache_size(Monitor *mon, const ZDict *args)
{
    // The label's spelling is what scripts match.
    monitor_printf(mon, "xbzrel cache size: %" PRId64 " kbytes\n",
                   zmp_query_migrate_cache_size(nullptr) >> 10);
}

// ---- Commands ----

void hmp_migrate(Monitor *mon, const ZDict *args)
{
    const bool detach = zdict_get_try_bool(args, "detach", false);
    const bool blk = zdict_get_try_bool(args, "blk", false);
    const bool inc = zdict_get_try_bool(args, "inc", false);
    Error *err = nullptr;
    // An optional argument travels as a presence flag followed by its value. Passing blk and inc
    // twice makes a false option look the same as one not given; the final pair of falses leaves
    // the last option absent.
    zmp_migrate(zdict_get_str(args, "uri"), blk, blk, inc, inc, false, false, &err);
    if (err) {
        hmp_handle_error(mon, &err);
        return;
    }
    if (detach) {
        return;
    }
    // The migration is already running here. If the monitor cannot be suspended, the command
    // returns without a watch and the migration carries on as if detached had been asked for.
    if (monitor_suspend(mon) < 0) {
        monitor_printf(mon, "terminal does not allow synchronous migration, continuing detached\n");
        return;
    }
    // Allocated only after the suspension has succeeded, so the earlier returns have nothing to
    // release. From here on the tick callback is responsible for it.
    auto *watch = g_new0(HmpMigrationWatch, 1);
    watch->mon = mon;
    watch->is_block_migration = blk || inc;
    // The deadlines passed to timer_mod, here and in the tick, must be read from the same clock
    // the timer is created on.
    watch->timer = timer_new_ms(ZYVA_CLOCK_REALTIME, hmp_migrate_progress_tick, watch);
    // Due now: the first tick comes on the main loop's next pass.
    timer_mod(watch->timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME));
}

void hmp_migrate_cancel(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_migrate_cancel(&err);
    hmp_handle_error(mon, &err);
}

void hmp_migrate_continue(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    const int state =
        zapi_enum_parse(&MigrationStatus_lookup, zdict_get_str(args, "state"), -1, &err);
    // Zero is a valid enumerator, so failure is marked by -1. An unknown name has already filled
    // err, which the shared call below reports.
    if (state >= 0) {
        zmp_migrate_continue(MigrationStatus(state), &err);
    }
    hmp_handle_error(mon, &err);
}

void hmp_migrate_incoming(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_migrate_incoming(zdict_get_str(args, "uri"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_migrate_set_downtime(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_migrate_set_downtime(zdict_get_double(args, "value"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_migrate_set_cache_size(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_migrate_set_cache_size(zdict_get_int(args, "value"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_migrate_set_speed(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_migrate_set_speed(zdict_get_int(args, "value"), &err);
    hmp_handle_error(mon, &err);
}

void hmp_migrate_set_capability(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    const int capability =
        zapi_enum_parse(&MigrationCapability_lookup, zdict_get_str(args, "capability"), -1, &err);
    if (capability >= 0) {
        // The machine-protocol command takes a list, so a single element with a null next pointer
        // is built on the stack. Neither object is heap allocated, so neither may be passed to a
        // zapi_free function.
        MigrationCapabilityStatus status = {MigrationCapability(capability),
                                            zdict_get_bool(args, "state")};
        MigrationCapabilityStatusList list = {nullptr, &status};
        zmp_migrate_set_capabilities(&list, &err);
    }
    hmp_handle_error(mon, &err);
}

void hmp_migrate_set_parameter(Monitor *mon, const ZDict *args)
{
    const char *text = zdict_get_str(args, "value");
    Error *err = nullptr;
    const int parameter =
        zapi_enum_parse(&MigrationParameter_lookup, zdict_get_str(args, "parameter"), -1, &err);
    if (parameter < 0) {
        hmp_handle_error(mon, &err);
        return;
    }
    // Zeroed memory means every presence flag starts false, so the one member that read_parameter
    // marks is the only setting asked to change.
    auto *p = g_new0(MigrateSetParameters, 1);
    read_parameter(MigrationParameter(parameter), text, p, &err);
    if (!err) {
        zmp_migrate_set_parameters(p, &err);
    }
    // Reached whether reading or applying succeeded or not. It also releases the StrOrNull and
    // string attached for the TLS parameters.
    zapi_free_MigrateSetParameters(p);
    hmp_handle_error(mon, &err);
}

void hmp_client_migrate_info(Monitor *mon, const ZDict *args)
{
    const bool has_port = zdict_haskey(args, "port");
    const bool has_tls_port = zdict_haskey(args, "tls-port");
    const char *cert_subject = zdict_get_try_str(args, "cert-subject");
    Error *err = nullptr;
    // The -1 for a port that was not given is just a filler, as the flag before it says the port
    // is absent. The certificate subject is handled alike, with its flag derived from the pointer
    // being non-null.
    zmp_client_migrate_info(zdict_get_str(args, "protocol"), zdict_get_str(args, "hostname"),
                            has_port, zdict_get_try_int(args, "port", -1), has_tls_port,
                            zdict_get_try_int(args, "tls-port", -1), cert_subject != nullptr,
                            cert_subject, &err);
    hmp_handle_error(mon, &err);
}

void hmp_migrate_start_postcopy(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_migrate_start_postcopy(&err);
    hmp_handle_error(mon, &err);
}

void hmp_x_colo_lost_heartbeat(Monitor *mon, const ZDict *args)
{
    Error *err = nullptr;
    zmp_x_colo_lost_heartbeat(&err);
    hmp_handle_error(mon, &err);
}
