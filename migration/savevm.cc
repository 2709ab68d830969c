// Saved-state streams: the records of the stream, the drivers that let
// every handler write its part phase by phase, and the loader that reads
// a stream back into the handlers.
#include "util/osdep.h"

#include "migration/savevm.h"

#include "block/block.h"
#include "hw/boards.h"
#include "io/channel-buffer.h"
#include "migration/announce.h"
#include "migration/block-dirty-bitmap.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/vmstate.h"
#include "migration/zjson.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"

#include "trace/trace-migration.h"

#include <atomic>

namespace {

constexpr uint32_t TARGET_PAGE_BITS = 12;
constexpr uint32_t TARGET_PAGE_BITS_MIN = 12;
constexpr int TARGET_PAGE_SIZE = 1 << TARGET_PAGE_BITS;
// The VM description is skipped through a buffer of this size.
constexpr size_t VMDESC_SKIP_CHUNK = 4096;
// A package is read in pieces of at most this size, so that the size the
// source announces costs memory only as its bytes arrive.
constexpr size_t PACKAGE_READ_CHUNK = 64 * 1024;
// The advise's data: the source's page-size summary and target page size.
constexpr uint16_t ADVISE_RAM_LEN = 8 + 8;
// A discard's version byte, id length byte and nil byte.
constexpr uint16_t DISCARD_HEADER_LEN = 3;
// Each range of a discard: be64 start, be64 length.
constexpr uint16_t DISCARD_RANGE_LEN = 16;
// The shortest discard: its header, a one-byte id and one range.
constexpr uint16_t DISCARD_MIN_LEN = DISCARD_HEADER_LEN + 1 + DISCARD_RANGE_LEN;

// One row per command, indexed by its MIG_CMD value. The loader checks the received length against
// len before a command runs, so handlers of fixed-length commands need not check it again.
struct CommandSpec {
    const char *name;
    // -1: the length varies.
    int len;
};

constexpr CommandSpec mig_cmd_args[] = {
    {"INVALID", -1},
    {"OPEN_RETURN_PATH", 0},
    {"PING", 4},
    {"POSTCOPY_ADVISE", -1},
    {"POSTCOPY_LISTEN", 0},
    {"POSTCOPY_RUN", 0},
    {"POSTCOPY_RAM_DISCARD", -1},
    {"PACKAGED", 4},
    {"MAX", -1},
};
// The table has a row for each value up to and including MIG_CMD_MAX, so adding a command without
// its row fails to compile instead of shifting the lookups.
static_assert(ARRAY_SIZE(mig_cmd_args) == MIG_CMD_MAX + 1);

const char *local_machine_name()
{
    return current_machine ? MACHINE_GET_CLASS(current_machine)->name : "";
}

// On save, the name is borrowed from the machine class and must not be freed. On load, it is a
// heap buffer that configuration_post_load frees. Both uses go through the same field of
// savevm_state.
int configuration_pre_save(void *opaque)
{
    auto *state = static_cast<SaveState *>(opaque);
    state->name = local_machine_name();
    // The length leaves out the terminator, and the field table writes just that many bytes. This
    // is why the loading side gets a name without an end mark.
    state->len = uint32_t(strlen(state->name));
    state->target_page_bits = TARGET_PAGE_BITS;
    return 0;
}

// Runs before any field is read. Clearing the name drops the pointer that an earlier save may have
// left to the machine class's string, so the load starts without a borrowed pointer.
int configuration_pre_load(void *opaque)
{
    auto *state = static_cast<SaveState *>(opaque);
    // A stream without the subsection uses the minimum.
    state->target_page_bits = TARGET_PAGE_BITS_MIN;
    state->name = nullptr;
    return 0;
}

int configuration_post_load(void *opaque, int version_id)
{
    auto *state = static_cast<SaveState *>(opaque);
    const char *local = local_machine_name();
    // The received name is not terminated: compare within both names, so a
    // received name longer than the local one differs.
    size_t local_len = strlen(local);
    const char *received = state->name ? state->name : "";
    bool same = state->len <= local_len && memcmp(received, local, state->len) == 0;
    int ret = 0;
    if (!same) {
        // The precision limits the print to the received bytes, since the buffer has no
        // terminator.
        error_report("Machine type received is '%.*s' and local is '%s'", int(state->len), received,
                     local);
        ret = -EINVAL;
    } else if (state->target_page_bits != TARGET_PAGE_BITS) {
        error_report("Received TARGET_PAGE_BITS is %d but local is %d",
                     int(state->target_page_bits), int(TARGET_PAGE_BITS));
        ret = -EINVAL;
    }
    // The loaded name is needed only for the comparison above. Clearing the pointer after the free
    // keeps a dangling one out of the global state, whichever way the checks went.
    g_free(const_cast<char *>(state->name));
    state->name = nullptr;
    return ret;
}

// Sends the subsection only when the page size differs from the minimum that the loader assumes.
// With both constants at 12 the test is false, so the stream carries no page bits and
// configuration_pre_load's default stands.
bool target_page_bits_needed(void *opaque)
{
    return TARGET_PAGE_BITS > TARGET_PAGE_BITS_MIN;
}

const VMStateField target_page_bits_fields[] = {
    VMSTATE_UINT32(target_page_bits, SaveState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_target_page_bits = {
    .name = "configuration/target-page-bits",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = target_page_bits_needed,
    .fields = target_page_bits_fields,
};

const VMStateDescription *const configuration_subsections[] = {&vmstate_target_page_bits, nullptr};

const VMStateField configuration_fields[] = {
    VMSTATE_UINT32(len, SaveState),
    // The name's bytes, as many as len says, allocated on load.
    VMStateField{.name = "name",
                 .offset = offsetof(SaveState, name),
                 .size_offset = offsetof(SaveState, len),
                 .info = &vmstate_info_buffer,
                 .flags = VMS_VBUFFER | VMS_POINTER | VMS_ALLOC},
    VMSTATE_END_OF_LIST(),
};

// The payload of the configuration record. zyva_savevm_state_header writes it straight after the
// magic and version, and zyva_loadvm_state reads it before any section, so a machine mismatch
// stops the load before device state is touched.
const VMStateDescription vmstate_configuration = {
    .name = "configuration",
    .version_id = 1,
    .minimum_version_id = 0,
    .pre_load = configuration_pre_load,
    .post_load = configuration_post_load,
    .pre_save = configuration_pre_save,
    .fields = configuration_fields,
    .subsections = configuration_subsections,
};

// A handler without an is_active hook counts as active. Callers check that ops is set first, since
// entries registered with a description alone have none.
bool entry_is_active(SaveStateEntry *se)
{
    return !se->ops->is_active || se->ops->is_active(se->opaque);
}

// A handler of this kind writes opaque bytes, so the size is measured as the distance the stream
// position moved. The VM description then shows one buffer field named "data" of that size. A null
// vmdesc, as zyva_save_device_state passes, leaves the description out.
void vmstate_save_old_style(ZYVAFile *f, SaveStateEntry *se, ZJSON *vmdesc)
{
    int64_t old_offset = zyva_file_tell_fast(f);
    se->ops->save_state(f, se->opaque);
    int64_t size = zyva_file_tell_fast(f) - old_offset;
    if (vmdesc) {
        json_prop_int(vmdesc, "size", size);
        json_start_array(vmdesc, "fields");
        json_start_object(vmdesc, nullptr);
        json_prop_str(vmdesc, "name", "data");
        json_prop_int(vmdesc, "size", size);
        json_prop_str(vmdesc, "type", "buffer");
        json_end_object(vmdesc);
        json_end_array(vmdesc);
    }
}

// Confirms that the handler consumed exactly its own bytes: had it read too few or too many, the
// next byte would rarely be the footer mark followed by the right id. When footers are switched
// off nothing is read, so both ends must agree on that setting.
bool check_section_footer(ZYVAFile *f, SaveStateEntry *se)
{
    if (!migrate_send_section_footer()) {
        return true;
    }
    uint8_t read_mark = uint8_t(zyva_file_get_byte(f));
    int ret = zyva_file_get_error(f);
    if (ret) {
        error_report("%s: Read section footer failed: %d", __func__, ret);
        return false;
    }
    if (read_mark != VM_RECORD_SECTION_FOOTER) {
        error_report("Missing section footer for %s", se->idstr);
        return false;
    }
    uint32_t read_section_id = zyva_file_get_be32(f);
    // The id to expect is the source's, noted in load_section_id when the section started. It need
    // not equal the local section_id, which depends on the registration order here.
    if (read_section_id != uint32_t(se->load_section_id)) {
        error_report("Mismatched section id in footer for %s - read 0x%x expected 0x%x", se->idstr,
                     read_section_id, uint32_t(se->load_section_id));
        return false;
    }
    return true;
}

// Loads a START or FULL record, laid out as save_section_header writes it: be32 section id,
// counted id string, be32 instance id, be32 version id, then the handler's data and the footer. It
// binds the source's section id to the local entry, which zyva_loadvm_section_part_end relies on
// for later records.
int zyva_loadvm_section_start_full(ZYVAFile *f)
{
    uint32_t section_id = zyva_file_get_be32(f);
    char idstr[256];
    if (!zyva_file_get_counted_string(f, idstr)) {
        error_report("Unable to read ID string for section %u", section_id);
        return -EINVAL;
    }
    uint32_t instance_id = zyva_file_get_be32(f);
    uint32_t version_id = zyva_file_get_be32(f);
    int ret = zyva_file_get_error(f);
    if (ret) {
        error_report("%s: Failed to read instance/version ID: %d", __func__, ret);
        return ret;
    }
    trace_zyva_loadvm_state_section_startfull(section_id, idstr, instance_id, version_id);

    SaveStateEntry *se = savevm_find_entry(idstr, int(instance_id));
    if (!se) {
        error_report("Unknown savevm section or instance '%s' %d", idstr, int(instance_id));
        return -EINVAL;
    }
    // An older version may still be loadable, and the handler gets the number to decide that. A
    // newer one is refused, since this side cannot know its layout.
    if (version_id > uint32_t(se->version_id)) {
        error_report("savevm: unsupported version %d for '%s' v%d", int(version_id), idstr,
                     se->version_id);
        return -EINVAL;
    }
    // Kept on the entry because PART and END records carry no version; vmstate_load passes this
    // one on for them too.
    se->load_version_id = int(version_id);
    // Relaxed: in postcopy the listen thread walks the handler list for its
    // RAM section while the package's device sections are started here.
    std::atomic_ref(se->load_section_id).store(int(section_id), std::memory_order_relaxed);

    ret = vmstate_load(f, se);
    if (ret < 0) {
        error_report("error while loading state for instance 0x%x of device '%s'", instance_id,
                     idstr);
        return ret;
    }
    return check_section_footer(f, se) ? 0 : -EINVAL;
}

// A PART or END record holds just the section id, so the entry is found by the id its START record
// left in load_section_id. Without an earlier START the id is normally unknown and the load fails.
int zyva_loadvm_section_part_end(ZYVAFile *f)
{
    uint32_t section_id = zyva_file_get_be32(f);
    int ret = zyva_file_get_error(f);
    if (ret) {
        error_report("%s: Failed to read section ID: %d", __func__, ret);
        return ret;
    }
    trace_zyva_loadvm_state_section_partend(section_id);

    SaveStateEntry *se = savevm_state.handlers.first;
    while (se && uint32_t(std::atomic_ref(se->load_section_id).load(std::memory_order_relaxed)) !=
                     section_id) {
        se = se->entry.next;
    }
    if (!se) {
        error_report("Unknown savevm section %d", int(section_id));
        return -EINVAL;
    }
    ret = vmstate_load(f, se);
    if (ret < 0) {
        error_report("error while loading state section id %d(%s)", int(section_id), se->idstr);
        return ret;
    }
    return check_section_footer(f, se) ? 0 : -EINVAL;
}

// ---- Commands ----

int loadvm_postcopy_handle_advise(MigrationIncomingState *mis, uint16_t len)
{
    // The set returns the previous state, so one call both advances the state and shows whether
    // the command came at the right time. Only the first advise finds POSTCOPY_INCOMING_NONE.
    PostcopyState ps = postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    trace_loadvm_postcopy_handle_advise();
    if (ps != POSTCOPY_INCOMING_NONE) {
        error_report("CMD_POSTCOPY_ADVISE in wrong postcopy state (%d)", ps);
        return -1;
    }
    if (len == 0) {
        // Postcopy without RAM: the state stays advise.
        if (migrate_postcopy_ram()) {
            error_report("RAM postcopy is enabled but have 0 byte advise");
            return -EINVAL;
        }
        return 0;
    }
    // A length of 16 means two be64 values, the page-size summary and the target page size, in the
    // order zyva_savevm_send_postcopy_advise writes them.
    if (len != ADVISE_RAM_LEN) {
        error_report("CMD_POSTCOPY_ADVISE invalid length (%d)", len);
        return -EINVAL;
    }
    if (!migrate_postcopy_ram()) {
        error_report("RAM postcopy is disabled but have 16 byte advise");
        return -EINVAL;
    }
    if (!postcopy_ram_supported_by_host(mis)) {
        // Takes back the state set at the top, as this host cannot take part in RAM postcopy.
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        return -1;
    }

    ZYVAFile *f = mis->from_src_file;
    uint64_t remote_pagesize_summary = zyva_file_get_be64(f);
    uint64_t local_pagesize_summary = ram_pagesize_summary();
    // The summaries have to be equal, so a difference in the page sizes behind the RAM blocks ends
    // postcopy here, before any page is discarded or requested.
    if (remote_pagesize_summary != local_pagesize_summary) {
        error_report("Postcopy needs matching RAM page sizes (s=%llx d=%llx)",
                     (unsigned long long)remote_pagesize_summary,
                     (unsigned long long)local_pagesize_summary);
        return -1;
    }
    uint64_t remote_tps = zyva_file_get_be64(f);
    if (remote_tps != uint64_t(TARGET_PAGE_SIZE)) {
        error_report("Postcopy needs matching target page sizes (s=%d d=%zd)", int(remote_tps),
                     size_t(TARGET_PAGE_SIZE));
        return -1;
    }

    Error *local_err = nullptr;
    // A listener can refuse with or without filling in the error, so it is printed only if set.
    if (postcopy_notify(POSTCOPY_NOTIFY_INBOUND_ADVISE, &local_err)) {
        if (local_err) {
            error_report_err(local_err);
        }
        return -1;
    }
    if (ram_postcopy_incoming_init(mis)) {
        return -1;
    }
    postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    return 0;
}

// Drops ranges of one RAM block that the destination received but the source has since changed.
// The data is a version byte, a counted block id, a nil byte and then pairs of be64 start and
// length. Several such commands may arrive, and the preparation is tied to the advise state so
// that later ones skip it.
int loadvm_postcopy_ram_handle_discard(MigrationIncomingState *mis, uint16_t len)
{
    PostcopyState ps = postcopy_state_get();
    trace_loadvm_postcopy_ram_handle_discard();
    switch (ps) {
    case POSTCOPY_INCOMING_ADVISE: {
        // The first discard.
        int ret = postcopy_ram_prepare_discard(mis);
        if (ret) {
            return ret;
        }
        break;
    }
    case POSTCOPY_INCOMING_DISCARD:
        break;
    default:
        error_report("CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (%d)", ps);
        return -1;
    }
    // The least that can hold a range is 3 header bytes, a one-byte id and 16 bytes of range,
    // which makes 20. Checking this first also keeps the unsigned subtraction below from wrapping.
    if (len < DISCARD_MIN_LEN) {
        error_report("CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", len);
        return -1;
    }

    ZYVAFile *f = mis->from_src_file;
    int version = zyva_file_get_byte(f);
    if (version != 0) {
        error_report("CMD_POSTCOPY_RAM_DISCARD invalid version (%d)", version);
        return -1;
    }
    char ramid[256];
    size_t id_len = zyva_file_get_counted_string(f, ramid);
    if (!id_len) {
        error_report("CMD_POSTCOPY_RAM_DISCARD Failed to read RAMBlock ID");
        return -1;
    }
    int nil = zyva_file_get_byte(f);
    if (nil != 0) {
        error_report("CMD_POSTCOPY_RAM_DISCARD missing nil (%d)", nil);
        return -1;
    }
    // An id longer than the record leaves no room for ranges; the rest
    // must be whole ranges.
    if (id_len > size_t(len - DISCARD_HEADER_LEN) ||
        (len - DISCARD_HEADER_LEN - id_len) % DISCARD_RANGE_LEN) {
        error_report("CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", len);
        return -1;
    }
    // What is left is whole ranges only. With a 6-byte id and a length of 41, it is 41 - 3 - 6 =
    // 32, so two ranges follow. Each turn of the loop takes 16, which brings the count to exactly
    // zero.
    size_t rest = len - DISCARD_HEADER_LEN - id_len;
    trace_loadvm_postcopy_ram_handle_discard_header(ramid, uint16_t(rest));
    while (rest) {
        uint64_t start = zyva_file_get_be64(f);
        uint64_t length = zyva_file_get_be64(f);
        rest -= DISCARD_RANGE_LEN;
        // Checked before the discard, so that values from a failed read are never used as a range.
        if (int ret = zyva_file_get_error(f)) {
            return ret;
        }
        int ret = ram_discard_range(ramid, start, size_t(length));
        if (ret) {
            return ret;
        }
    }
    trace_loadvm_postcopy_ram_handle_discard_end();
    return 0;
}

// The "postcopy/listen" thread: loads the rest of a postcopy stream while
// the guest runs, then ends the incoming migration.
void *postcopy_ram_listen_thread(void *opaque)
{
    auto *f = static_cast<ZYVAFile *>(opaque);
    MigrationIncomingState *mis = migration_incoming_current();

    // The state change comes before the semaphore post, so loadvm_postcopy_handle_listen returns
    // only once postcopy is marked active.
    migrate_set_state(&mis->state, MIGRATION_STATUS_ACTIVE, MIGRATION_STATUS_POSTCOPY_ACTIVE);
    zyva_sem_post(&mis->listen_thread_sem);
    trace_postcopy_ram_listen_thread_start();

    // This thread has no coroutine to yield: it waits for the data.
    zyva_file_set_blocking(f, true);
    // Runs the same record loop as the main loader, at the same time but on the incoming stream
    // itself. It returns on an EOF record or an error.
    int load_res = zyva_loadvm_state_main(f, mis);
    zyva_file_set_blocking(f, false);
    trace_postcopy_ram_listen_thread_exit();

    if (load_res < 0) {
        error_report("%s: loadvm failed: %d", __func__, load_res);
        // Leaves the failure on the stream, where code that checks its error later can find it.
        zyva_file_set_error(f, load_res);
        migrate_set_state(&mis->state, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_FAILED);
    } else {
        // The main thread's loader must be done with the stream first.
        zyva_event_wait(&mis->main_thread_load_event);
    }
    postcopy_ram_incoming_cleanup(mis);
    if (load_res < 0) {
        // The guest already runs on pages of both ends: nothing to go
        // back to.  The main loop ends the program with status 1, so that
        // the exit handlers run on the main thread alone.
        zyva_system_shutdown_request_status(SHUTDOWN_CAUSE_HOST_ERROR, EXIT_FAILURE);
        return nullptr;
    }
    migrate_set_state(&mis->state, MIGRATION_STATUS_POSTCOPY_ACTIVE, MIGRATION_STATUS_COMPLETED);
    // The handlers' clean-up may still read the stream (its error says how
    // the load went): it runs before the stream is closed, as it does at
    // the end of a load before postcopy.
    zyva_loadvm_state_cleanup();
    migration_incoming_destroy();
    mis->have_listen_thread = false;
    return nullptr;
}

// Starts the thread that takes over the incoming stream. From here on two loaders run, so the main
// one has to be reading from a package's buffer rather than from from_src_file. Listening may
// follow an advise directly or come after discards; other earlier states are refused.
int loadvm_postcopy_handle_listen(MigrationIncomingState *mis)
{
    PostcopyState ps = postcopy_state_set(POSTCOPY_INCOMING_LISTENING);
    trace_loadvm_postcopy_handle_listen();
    if (ps != POSTCOPY_INCOMING_ADVISE && ps != POSTCOPY_INCOMING_DISCARD) {
        error_report("CMD_POSTCOPY_LISTEN in wrong postcopy state (%d)", ps);
        return -1;
    }
    if (ps == POSTCOPY_INCOMING_ADVISE && migrate_postcopy_ram()) {
        // No discard came; its result does not matter here.
        postcopy_ram_prepare_discard(mis);
    }
    // Page-fault notification has to work before the thread starts and long before the guest runs,
    // since the guest will touch pages that have not arrived.
    if (migrate_postcopy_ram() && postcopy_ram_enable_notify(mis)) {
        return -1;
    }
    Error *local_err = nullptr;
    if (postcopy_notify(POSTCOPY_NOTIFY_INBOUND_LISTEN, &local_err)) {
        if (local_err) {
            error_report_err(local_err);
        }
        return -1;
    }
    if (mis->have_listen_thread) {
        error_report("CMD_POSTCOPY_RAM_LISTEN already has a listen thread");
        return -1;
    }
    // Set before the thread exists, because zyva_loadvm_state looks at this flag to decide who
    // finishes the stream and does the clean-up.
    mis->have_listen_thread = true;
    zyva_sem_init(&mis->listen_thread_sem, 0);
    // The thread is detached, so nobody joins it and it cleans up after itself. The semaphore
    // serves only for the start: waiting for the post ensures that it can be destroyed right
    // afterwards.
    zyva_thread_create(&mis->listen_thread, "postcopy/listen", postcopy_ram_listen_thread,
                       mis->from_src_file, ZYVA_THREAD_DETACHED);
    zyva_sem_wait(&mis->listen_thread_sem);
    zyva_sem_destroy(&mis->listen_thread_sem);
    return 0;
}

// Carries the bottom half's own handle into its callback, which deletes it there and then frees
// this struct.
struct HandleRunBhData {
    BottomHalf *bh;
};

// Starts the guest from the main loop once the package's loader has asked for it. The order
// matters: the CPU state goes in, the disks are taken over and the dirty bitmaps are made ready
// before any virtual CPU runs.
void loadvm_postcopy_handle_run_bh(void *opaque)
{
    auto *data = static_cast<HandleRunBhData *>(opaque);

    cpu_synchronize_all_post_init();
    trace_loadvm_postcopy_handle_run_cpu_sync();
    zyva_announce_self();

    Error *local_err = nullptr;
    // The source was using the images until now, so cached metadata may be stale and has to be
    // dropped before the guest reads or writes. If that fails, clearing autostart leaves the guest
    // paused instead of running on such disks.
    bdrv_invalidate_cache_all(&local_err);
    if (local_err) {
        error_report_err(local_err);
        autostart = 0;
    }
    cpu_synchronize_all_post_init();
    dirty_bitmap_mig_before_vm_start();

    trace_loadvm_postcopy_handle_run_vmstart();
    if (autostart) {
        vm_start();
    } else {
        runstate_set(RUN_STATE_PAUSED);
    }
    bh_delete(data->bh);
    g_free(data);
}

// Legal only after the listen command, because the guest depends on the listen thread for its
// missing pages. The start itself is left to a bottom half, and the returned LOADVM_STOP ends the
// loops of both the package and the stream around it.
int loadvm_postcopy_handle_run(MigrationIncomingState *mis)
{
    PostcopyState ps = postcopy_state_set(POSTCOPY_INCOMING_RUNNING);
    trace_loadvm_postcopy_handle_run();
    if (ps != POSTCOPY_INCOMING_LISTENING) {
        error_report("CMD_POSTCOPY_RUN in wrong postcopy state (%d)", ps);
        return -1;
    }
    auto *data = g_new(HandleRunBhData, 1);
    // The handle is stored before scheduling, since the callback reads data->bh to delete itself.
    data->bh = main_bh_new(loadvm_postcopy_handle_run_bh, data);
    bh_schedule(data->bh);
    // The listen thread reads the rest of the stream.
    return LOADVM_STOP;
}

// Copies a whole package into memory and then runs the record loop over that copy. This frees the
// incoming stream, so the listen thread started by a command inside the package can read it while
// the package's device sections load.
int loadvm_handle_cmd_packaged(MigrationIncomingState *mis)
{
    ZYVAFile *f = mis->from_src_file;
    uint32_t length = zyva_file_get_be32(f);
    trace_loadvm_handle_cmd_packaged(length);

    ZIOChannelBuffer *bioc = zio_channel_buffer_new(0);
    zio_channel_set_name(ZIO_CHANNEL(bioc), "migration-loadvm-buffer");
    size_t received = 0;
    int ret = 0;
    while (received < length) {
        size_t chunk = MIN(size_t(length) - received, PACKAGE_READ_CHUNK);
        if (received + chunk > bioc->capacity) {
            // Doubling keeps the copies linear; never past the announced
            // size.
            size_t capacity = MIN(size_t(length), MAX(received + chunk, 2 * bioc->capacity));
            void *grown = g_try_realloc(bioc->data, capacity);
            if (!grown) {
                ret = -ENOMEM;
                break;
            }
            bioc->data = static_cast<uint8_t *>(grown);
            bioc->capacity = capacity;
        }
        // A short read means that the stream ended or failed before the announced length, and the
        // partial package is thrown away instead of being loaded.
        size_t got = zyva_file_get_buffer(f, bioc->data + received, chunk);
        received += got;
        if (got != chunk) {
            ret = -EAGAIN;
            break;
        }
    }
    if (ret) {
        error_report("CMD_PACKAGED: Buffer receive fail ret=%d length=%zu",
                     ret == -ENOMEM ? ret : int(received), size_t(length));
        object_unref(OBJECT(bioc));
        return ret;
    }
    // Tells the channel how many of its bytes are data. The loop fills the array directly, which
    // leaves usage untouched.
    bioc->usage = length;
    trace_loadvm_handle_cmd_packaged_received(int(received));

    ZYVAFile *packf = zyva_file_open_channel_input(ZIO_CHANNEL(bioc));
    // The result goes back unchanged, so a LOADVM_STOP from a run command inside the package also
    // stops the outer loop, which would otherwise compete with the listen thread for the stream.
    ret = zyva_loadvm_state_main(packf, mis);
    trace_loadvm_handle_cmd_packaged_main(ret);
    zyva_file_close(packf);
    object_unref(OBJECT(bioc));
    return ret;
}

// The commands of postcopy and packages read from the incoming stream, so
// a snapshot or device-state file cannot carry them.
constexpr bool command_needs_incoming_stream(uint16_t cmd)
{
    return cmd != MIG_CMD_OPEN_RETURN_PATH && cmd != MIG_CMD_PING;
}

// Reads the be16 command and be16 length that zyva_savevm_command_send writes, then checks them in
// a fixed order: known command, right length, suitable stream. The first check has to precede the
// second, because the command indexes mig_cmd_args.
int loadvm_process_command(ZYVAFile *f, MigrationIncomingState *mis)
{
    uint16_t cmd = uint16_t(zyva_file_get_be16(f));
    uint16_t len = uint16_t(zyva_file_get_be16(f));
    int ret = zyva_file_get_error(f);
    if (ret) {
        return ret;
    }
    trace_loadvm_process_command(cmd, len);
    if (cmd == MIG_CMD_INVALID || cmd >= MIG_CMD_MAX) {
        error_report("MIG_CMD 0x%x unknown (len 0x%x)", cmd, len);
        return -EINVAL;
    }
    if (mig_cmd_args[cmd].len != -1 && mig_cmd_args[cmd].len != len) {
        error_report("%s received with bad length - expecting %zu, got %d", mig_cmd_args[cmd].name,
                     size_t(mig_cmd_args[cmd].len), int(len));
        return -ERANGE;
    }
    if (command_needs_incoming_stream(cmd) && !mis->from_src_file) {
        error_report("%s received outside an incoming migration", mig_cmd_args[cmd].name);
        return -EINVAL;
    }

    switch (cmd) {
    case MIG_CMD_OPEN_RETURN_PATH:
        if (mis->to_src_file) {
            error_report("CMD_OPEN_RETURN_PATH called when RP already open");
            // A repeated request is reported but harmless, so the load goes on with the path
            // already open.
            return 0;
        }
        mis->to_src_file = zyva_file_get_return_path(f);
        if (!mis->to_src_file) {
            error_report("CMD_OPEN_RETURN_PATH failed");
            return -1;
        }
        return 0;
    case MIG_CMD_PING: {
        uint32_t value = zyva_file_get_be32(f);
        trace_loadvm_process_command_ping(value);
        if (!mis->to_src_file) {
            error_report("CMD_PING (0x%x) received with no return path", value);
            return -1;
        }
        // Sends the value back unchanged, which lets the source match the answer to its ping and
        // know that the stream has been read up to this point.
        migrate_send_rp_pong(mis, value);
        return 0;
    }
    case MIG_CMD_POSTCOPY_ADVISE:
        return loadvm_postcopy_handle_advise(mis, len);
    case MIG_CMD_POSTCOPY_LISTEN:
        return loadvm_postcopy_handle_listen(mis);
    case MIG_CMD_POSTCOPY_RUN:
        return loadvm_postcopy_handle_run(mis);
    case MIG_CMD_POSTCOPY_RAM_DISCARD:
        return loadvm_postcopy_ram_handle_discard(mis, len);
    case MIG_CMD_PACKAGED:
        return loadvm_handle_cmd_packaged(mis);
    }
    return -EINVAL;
}

} // namespace

// ---- Record writers ----

void zyva_savevm_state_header(ZYVAFile *f)
{
    trace_savevm_state_header();
    zyva_file_put_be32(f, ZYVA_VM_FILE_MAGIC);
    zyva_file_put_be32(f, ZYVA_VM_FILE_VERSION);
    // The loader makes the same check on its own setting and does not probe for the record, so
    // both ends must be configured alike.
    if (migrate_send_configuration()) {
        zyva_file_put_byte(f, VM_RECORD_CONFIGURATION);
        vmstate_save_state(f, &vmstate_configuration, &savevm_state, nullptr);
    }
}

// PART and END headers carry only the type and id. The name, instance and version go out once,
// with START or FULL, and the loader remembers them by section id.
void save_section_header(ZYVAFile *f, SaveStateEntry *se, uint8_t section_type)
{
    zyva_file_put_byte(f, section_type);
    zyva_file_put_be32(f, uint32_t(se->section_id));
    if (section_type == VM_RECORD_SECTION_FULL || section_type == VM_RECORD_SECTION_START) {
        size_t len = strlen(se->idstr);
        // The length takes a single byte, so an id string must stay under 256 characters for the
        // reader to find the fields behind it.
        zyva_file_put_byte(f, int(len));
        zyva_file_put_buffer(f, reinterpret_cast<const uint8_t *>(se->idstr), len);
        zyva_file_put_be32(f, uint32_t(se->instance_id));
        zyva_file_put_be32(f, uint32_t(se->version_id));
    }
}

void save_section_footer(ZYVAFile *f, SaveStateEntry *se)
{
    if (migrate_send_section_footer()) {
        zyva_file_put_byte(f, VM_RECORD_SECTION_FOOTER);
        // Repeats the id from the header, which check_section_footer compares to detect a handler
        // that lost its place in the stream.
        zyva_file_put_be32(f, uint32_t(se->section_id));
    }
}

// Writes the record type, be16 command, be16 length and the data. The flush sends the command out
// at once, so the destination can act on it without waiting for more data to fill the buffer.
void zyva_savevm_command_send(ZYVAFile *f, MigCommand command, uint16_t len, const uint8_t *data)
{
    trace_savevm_command_send(command, len);
    zyva_file_put_byte(f, VM_RECORD_COMMAND);
    zyva_file_put_be16(f, command);
    zyva_file_put_be16(f, len);
    zyva_file_put_buffer(f, data, len);
    zyva_file_flush(f);
}

void zyva_savevm_send_open_return_path(ZYVAFile *f)
{
    trace_savevm_send_open_return_path();
    zyva_savevm_command_send(f, MIG_CMD_OPEN_RETURN_PATH, 0, nullptr);
}

void zyva_savevm_send_ping(ZYVAFile *f, uint32_t value)
{
    trace_savevm_send_ping(value);
    // Most significant byte first, as zyva_file_get_be32 reads it: 0x01020304 goes out as 01 02 03
    // 04.
    uint8_t buf[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
    zyva_savevm_command_send(f, MIG_CMD_PING, sizeof(buf), buf);
}

// Tells the destination that postcopy may follow. The length alone says which kind it is: 0 bytes
// for no RAM postcopy, 16 with it. The receiving side rejects a length that does not fit its own
// setting, so the option must match on both ends.
void zyva_savevm_send_postcopy_advise(ZYVAFile *f)
{
    trace_zyva_savevm_send_postcopy_advise();
    // Without postcopy RAM (dirty bitmaps alone) no pages are served, so
    // the advice carries no page sizes.
    if (!migrate_postcopy_ram()) {
        zyva_savevm_command_send(f, MIG_CMD_POSTCOPY_ADVISE, 0, nullptr);
        return;
    }
    // The destination checks both against its own blocks.
    uint8_t buf[16];
    const uint64_t sizes[2] = {ram_pagesize_summary(), RAM_PAGE_SIZE};
    for (size_t i = 0; i < 2; i++) {
        for (size_t b = 0; b < 8; b++) {
            // Big-endian, byte by byte: b = 0 shifts by 56 and b = 7 by 0. A second size of 4096
            // (0x1000) puts 0x10 in buf[14] and 0 in the other seven bytes.
            buf[i * 8 + b] = uint8_t(sizes[i] >> (56 - 8 * b));
        }
    }
    zyva_savevm_command_send(f, MIG_CMD_POSTCOPY_ADVISE, sizeof(buf), buf);
}

void zyva_savevm_send_postcopy_listen(ZYVAFile *f)
{
    trace_savevm_send_postcopy_listen();
    zyva_savevm_command_send(f, MIG_CMD_POSTCOPY_LISTEN, 0, nullptr);
}

void zyva_savevm_send_postcopy_run(ZYVAFile *f)
{
    trace_savevm_send_postcopy_run();
    zyva_savevm_command_send(f, MIG_CMD_POSTCOPY_RUN, 0, nullptr);
}

// Here len counts ranges, not bytes. The layout is the one loadvm_postcopy_ram_handle_discard
// parses. A 6-byte name with 2 ranges gives 1 + 1 + 6 + 1 + 32 = 41 bytes.
void zyva_savevm_send_postcopy_ram_discard(ZYVAFile *f, const char *name, uint16_t len,
                                           const uint64_t *start_list, const uint64_t *length_list)
{
    trace_zyva_savevm_send_postcopy_ram_discard(name, len);
    size_t name_len = strlen(name);
    // The name's length is sent as one byte.
    g_assert(name_len < 256);
    size_t total = 1 + 1 + name_len + 1 + 16 * size_t(len);
    g_autofree uint8_t *buf = g_new0(uint8_t, total);
    size_t at = 0;
    buf[at++] = 0; // format version
    buf[at++] = uint8_t(name_len);
    memcpy(buf + at, name, name_len);
    at += name_len;
    // The nil byte after the name is checked by the receiver and is not part of the counted
    // length.
    buf[at++] = 0;
    for (uint16_t i = 0; i < len; i++) {
        for (uint64_t v : {start_list[i], length_list[i]}) {
            for (int shift = 56; shift >= 0; shift -= 8) {
                buf[at++] = uint8_t(v >> shift);
            }
        }
    }
    zyva_savevm_command_send(f, MIG_CMD_POSTCOPY_RAM_DISCARD, uint16_t(at), buf);
}

// Only the package's size is the command's data, which keeps the be16 command length at 4. The
// package itself follows as raw bytes, so it can be far larger than a 16-bit length allows. An
// oversized package is refused before anything is written.
int zyva_savevm_send_packaged(ZYVAFile *f, const uint8_t *buf, size_t len)
{
    if (len > MAX_VM_CMD_PACKAGED_SIZE) {
        error_report("%s: Unreasonably large packaged state: %zu", __func__, len);
        return -1;
    }
    trace_zyva_savevm_send_packaged();
    uint32_t size = uint32_t(len);
    uint8_t be[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
    zyva_savevm_command_send(f, MIG_CMD_PACKAGED, sizeof(be), be);
    zyva_file_put_buffer(f, buf, len);
    return 0;
}

// Used by the saver to decide whether to write the description and by the loader to decide whether
// to expect one, so suppress_vmdesc has to agree on both ends. In postcopy other data follows, so
// there is no description at the end of the device state.
bool should_send_vmdesc()
{
    bool suppress = current_machine && current_machine->suppress_vmdesc;
    return !suppress && !migration_in_postcopy();
}

int vmstate_save(ZYVAFile *f, SaveStateEntry *se, ZJSON *vmdesc)
{
    trace_vmstate_save(se->idstr, se->vmsd ? se->vmsd->name : "(old)");
    if (!se->vmsd) {
        vmstate_save_old_style(f, se, vmdesc);
        return 0;
    }
    // Passes on the result of the description's save, where nonzero means failure. Handlers
    // without a description return nothing, so their errors show up only on the stream.
    return vmstate_save_state(f, se->vmsd, se->opaque, vmdesc);
}

// ---- Save drivers ----

void zyva_savevm_state_setup(ZYVAFile *f)
{
    trace_savevm_state_setup();
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops || !se->ops->save_setup || !entry_is_active(se)) {
            continue;
        }
        save_section_header(f, se, VM_RECORD_SECTION_START);
        int ret = se->ops->save_setup(f, se->opaque);
        // The footer is written before the result is checked, so the section is closed even when
        // setup fails. The error then goes onto the stream, where callers look for it.
        save_section_footer(f, se);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
            break;
        }
    }
}

// Makes one pass over the live handlers. A positive result means that they have nothing left for
// this stage, 0 asks for another pass, and a negative one is an error that is also set on the
// stream. A handler that returns 0 ends the pass, so an earlier one must finish before a later one
// gets its turn.
int zyva_savevm_state_iterate(ZYVAFile *f, bool postcopy)
{
    trace_savevm_state_iterate();
    // With no handler to run there is nothing to wait for, so the pass counts as finished.
    int ret = 1;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops || !se->ops->save_live_iterate || !entry_is_active(se)) {
            continue;
        }
        if (se->ops->is_active_iterate && !se->ops->is_active_iterate(se->opaque)) {
            continue;
        }
        // Once postcopy has begun, only handlers that support it may still send live data.
        if (postcopy && !(se->ops->has_postcopy && se->ops->has_postcopy(se->opaque))) {
            continue;
        }
        // The bandwidth share is used up. Returning 0 before a header is written keeps the stream
        // at a record boundary until the next pass.
        if (zyva_file_rate_limit(f)) {
            return 0;
        }
        trace_savevm_section_start(se->idstr, uint32_t(se->section_id));
        save_section_header(f, se, VM_RECORD_SECTION_PART);
        ret = se->ops->save_live_iterate(f, se->opaque);
        trace_savevm_section_end(se->idstr, uint32_t(se->section_id), ret);
        save_section_footer(f, se);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
        }
        if (ret <= 0) {
            // The handlers after this one wait for the next pass.
            break;
        }
    }
    return ret;
}

// Closes the live sections that stayed open during postcopy, then ends the stream. The EOF record
// makes the destination's listen thread leave its loop. On an error it returns without EOF, and
// the stream's error reports the failure.
void zyva_savevm_state_complete_postcopy(ZYVAFile *f)
{
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops || !se->ops->save_live_complete_postcopy || !entry_is_active(se)) {
            continue;
        }
        trace_savevm_section_start(se->idstr, uint32_t(se->section_id));
        zyva_file_put_byte(f, VM_RECORD_SECTION_END);
        zyva_file_put_be32(f, uint32_t(se->section_id));
        int ret = se->ops->save_live_complete_postcopy(f, se->opaque);
        trace_savevm_section_end(se->idstr, uint32_t(se->section_id), ret);
        save_section_footer(f, se);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
            return;
        }
    }
    zyva_file_put_byte(f, VM_RECORD_EOF);
    zyva_file_flush(f);
}

// Writes the END records of the live handlers and, unless iterable_only is set, the device state
// after them. In postcopy the live part and the device part can thus be written by separate calls:
// live handlers are passed over when the devices are written, and handlers with postcopy support
// are left for zyva_savevm_state_complete_postcopy.
int zyva_savevm_state_complete_precopy(ZYVAFile *f, bool iterable_only, bool inactivate_disks)
{
    trace_savevm_state_complete_precopy();
    bool in_postcopy = migration_in_postcopy();
    // Brings the CPU registers into the structures that the sections below are written from.
    cpu_synchronize_all_states();

    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops) {
            continue;
        }
        if (in_postcopy && se->ops->has_postcopy && se->ops->has_postcopy(se->opaque)) {
            continue;
        }
        if (in_postcopy && !iterable_only) {
            continue;
        }
        if (!se->ops->save_live_complete_precopy || !entry_is_active(se)) {
            continue;
        }
        trace_savevm_section_start(se->idstr, uint32_t(se->section_id));
        save_section_header(f, se, VM_RECORD_SECTION_END);
        int ret = se->ops->save_live_complete_precopy(f, se->opaque);
        trace_savevm_section_end(se->idstr, uint32_t(se->section_id), ret);
        save_section_footer(f, se);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
            return -1;
        }
    }
    if (iterable_only) {
        return 0;
    }

    // Collects a JSON description alongside the binary sections. It is built even if it is not
    // sent in the end, as vmstate_save fills it while writing.
    ZJSON *vmdesc = zjson_new();
    json_prop_int(vmdesc, "page_size", TARGET_PAGE_SIZE);
    json_start_array(vmdesc, "devices");
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        // Purely live handlers have no device state to write: without a description or a
        // save_state hook the entry was already dealt with above.
        if (!se->vmsd && !(se->ops && se->ops->save_state)) {
            continue;
        }
        // The handler's description says that its state is not needed now, so no section is sent,
        // and the destination keeps what it has.
        if (se->vmsd && !vmstate_save_needed(se->vmsd, se->opaque)) {
            trace_savevm_section_skip(se->idstr, uint32_t(se->section_id));
            continue;
        }
        trace_savevm_section_start(se->idstr, uint32_t(se->section_id));
        json_start_object(vmdesc, nullptr);
        json_prop_str(vmdesc, "name", se->idstr);
        json_prop_int(vmdesc, "instance_id", se->instance_id);
        save_section_header(f, se, VM_RECORD_SECTION_FULL);
        int ret = vmstate_save(f, se, vmdesc);
        if (ret) {
            zyva_file_set_error(f, ret);
            zjson_destroy(vmdesc);
            return ret;
        }
        trace_savevm_section_end(se->idstr, uint32_t(se->section_id), 0);
        save_section_footer(f, se);
        json_end_object(vmdesc);
    }

    if (inactivate_disks) {
        // The disks are given up before the EOF record goes out, because the destination may take
        // them over as soon as it has read that record.
        int ret = bdrv_inactivate_all();
        if (ret) {
            error_report("%s: bdrv_inactivate_all() failed (%d)", __func__, ret);
            zyva_file_set_error(f, ret);
            zjson_destroy(vmdesc);
            return ret;
        }
    }
    // In postcopy the stream goes on after the device state, and
    // zyva_savevm_state_complete_postcopy writes its EOF.
    if (!in_postcopy) {
        zyva_file_put_byte(f, VM_RECORD_EOF);
    }
    json_end_array(vmdesc);
    zjson_finish(vmdesc);
    if (should_send_vmdesc()) {
        const char *text = zjson_get_str(vmdesc);
        size_t len = strlen(text);
        // Comes after EOF, outside the section loop. The loader reads it separately, and its be32
        // length allows it to be passed over without parsing.
        zyva_file_put_byte(f, VM_RECORD_VMDESCRIPTION);
        zyva_file_put_be32(f, uint32_t(len));
        zyva_file_put_buffer(f, reinterpret_cast<const uint8_t *>(text), len);
    }
    zjson_destroy(vmdesc);
    zyva_file_flush(f);
    return 0;
}

void zyva_savevm_state_pending(ZYVAFile *f, uint64_t threshold_size, uint64_t *res_precopy_only,
                               uint64_t *res_compatible, uint64_t *res_postcopy_only)
{
    *res_precopy_only = 0;
    *res_compatible = 0;
    *res_postcopy_only = 0;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops || !se->ops->save_live_pending || !entry_is_active(se)) {
            continue;
        }
        // The same three totals go to each handler in turn and start at zero, so a handler has to
        // add to them and not overwrite them.
        se->ops->save_live_pending(f, se->opaque, threshold_size, res_precopy_only, res_compatible,
                                   res_postcopy_only);
    }
}

// Runs for handlers with the hook whether or not they are active or were set up. Setup can stop at
// the first failure, so a save_cleanup hook has to cope with never having been started.
void zyva_savevm_state_cleanup()
{
    trace_savevm_state_cleanup();
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->ops && se->ops->save_cleanup) {
            se->ops->save_cleanup(se->opaque);
        }
    }
}

// Writes a complete snapshot in one go: header, setup, passes until the live handlers are done,
// completion and clean-up. It borrows f as the current migration's output and lets go of it on
// each way out, so the caller still owns the stream.
int zyva_savevm_state(ZYVAFile *f, Error **errp)
{
    MigrationState *ms = migration_get_current();
    migrate_init(ms);
    ms->to_dst_file = f;

    Error *local_err = nullptr;
    if (migration_is_blocked(&local_err)) {
        error_propagate(errp, local_err);
        migrate_set_state(&ms->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
        ms->to_dst_file = nullptr;
        return -EINVAL;
    }
    if (migrate_use_block()) {
        error_set_generic(errp, "Block migration and snapshots are incompatible");
        migrate_set_state(&ms->state, MIGRATION_STATUS_SETUP, MIGRATION_STATUS_FAILED);
        ms->to_dst_file = nullptr;
        return -EINVAL;
    }

    // The setup hooks run without the iothread lock, whether or not the caller held it. It is
    // retaken only if it was held, so the caller gets its lock state back.
    bool locked = zyva_mutex_iothread_locked();
    if (locked) {
        zyva_mutex_unlock_iothread();
    }
    zyva_savevm_state_header(f);
    zyva_savevm_state_setup(f);
    if (locked) {
        zyva_mutex_lock_iothread();
    }

    // Handlers report failure by leaving an error on the stream, so a negative pass ends the loop
    // through this condition. Only a positive result leads to completion.
    while (zyva_file_get_error(f) == 0) {
        if (zyva_savevm_state_iterate(f, false) > 0) {
            break;
        }
    }

    int ret = zyva_file_get_error(f);
    if (ret == 0) {
        // The return value can be ignored, since its failing paths also set the stream's error,
        // which is read next.
        zyva_savevm_state_complete_precopy(f, false, false);
        ret = zyva_file_get_error(f);
    }
    zyva_savevm_state_cleanup();
    if (ret != 0) {
        error_set_generic(errp, "Error while writing VM state: %s", strerror(-ret));
    }
    migrate_set_state(&ms->state, MIGRATION_STATUS_SETUP,
                      ret ? MIGRATION_STATUS_FAILED : MIGRATION_STATUS_COMPLETED);
    ms->to_dst_file = nullptr;
    return ret;
}

// Writes only the non-RAM state: no configuration record, no live phases and no VM description.
// Unlike the migration path, a failing entry returns its error directly and leaves the stream
// unfinished.
int zyva_save_device_state(ZYVAFile *f)
{
    zyva_file_put_be32(f, ZYVA_VM_FILE_MAGIC);
    zyva_file_put_be32(f, ZYVA_VM_FILE_VERSION);
    cpu_synchronize_all_states();

    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->is_ram) {
            continue;
        }
        if (!se->vmsd && !(se->ops && se->ops->save_state)) {
            continue;
        }
        if (se->vmsd && !vmstate_save_needed(se->vmsd, se->opaque)) {
            continue;
        }
        save_section_header(f, se, VM_RECORD_SECTION_FULL);
        int ret = vmstate_save(f, se, nullptr);
        if (ret) {
            return ret;
        }
        save_section_footer(f, se);
    }
    zyva_file_put_byte(f, VM_RECORD_EOF);
    return zyva_file_get_error(f);
}

// ---- Loader ----

int vmstate_load(ZYVAFile *f, SaveStateEntry *se)
{
    trace_vmstate_load(se->idstr, se->vmsd ? se->vmsd->name : "(old)");
    if (!se->vmsd) {
        return se->ops->load_state(f, se->opaque, se->load_version_id);
    }
    return vmstate_load_state(f, se->vmsd, se->opaque, se->load_version_id);
}

// Gives live handlers a chance to prepare before the first record is read. The first failure stops
// the walk and is also noted on the stream.
int zyva_loadvm_state_setup(ZYVAFile *f)
{
    trace_loadvm_state_setup();
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops || !se->ops->load_setup || !entry_is_active(se)) {
            continue;
        }
        int ret = se->ops->load_setup(f, se->opaque);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
            error_report("Load state of device %s failed", se->idstr);
            return ret;
        }
    }
    return 0;
}

void zyva_loadvm_state_cleanup()
{
    trace_loadvm_state_cleanup();
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->ops && se->ops->load_cleanup) {
            se->ops->load_cleanup(se->opaque);
        }
    }
}

// Reads records until EOF, an error or a command that asks to stop. It runs on the main stream, on
// a package's buffer and in the listen thread, so it works only with the stream it is given. A
// result of 0 means EOF, a negative one an error, and LOADVM_STOP that someone else reads the
// rest.
int zyva_loadvm_state_main(ZYVAFile *f, MigrationIncomingState *mis)
{
    int ret = 0;
    for (;;) {
        uint8_t section_type = uint8_t(zyva_file_get_byte(f));
        // Checked before the byte is used, since a failed read gives no valid record type.
        ret = zyva_file_get_error(f);
        if (ret) {
            break;
        }
        trace_zyva_loadvm_state_section(section_type);
        switch (section_type) {
        case VM_RECORD_SECTION_START:
        case VM_RECORD_SECTION_FULL:
            ret = zyva_loadvm_section_start_full(f);
            break;
        case VM_RECORD_SECTION_PART:
        case VM_RECORD_SECTION_END:
            ret = zyva_loadvm_section_part_end(f);
            break;
        case VM_RECORD_COMMAND:
            ret = loadvm_process_command(f, mis);
            trace_zyva_loadvm_state_section_command(ret);
            // An error of -1 has all bits set and takes this exit too. That does no harm, because
            // the code at out still sees a negative result and records it.
            if (ret & LOADVM_STOP) {
                goto out;
            }
            break;
        case VM_RECORD_EOF:
            goto out;
        default:
            error_report("Unknown savevm section type %d", section_type);
            ret = -EINVAL;
            break;
        }
        if (ret < 0) {
            break;
        }
    }
out:
    if (ret < 0) {
        zyva_file_set_error(f, ret);
    }
    return ret;
}

// Loads a whole stream: checks the header, prepares the handlers, checks the configuration, runs
// the record loop and cleans up. If a listen thread was started along the way, the last part is
// left to that thread and this function returns early.
int zyva_loadvm_state(ZYVAFile *f)
{
    MigrationIncomingState *mis = migration_incoming_current();
    Error *local_err = nullptr;
    // Checked before reading anything, so a machine with a non-migratable device is not left with
    // half its state replaced.
    if (zyva_savevm_state_blocked(&local_err)) {
        error_report_err(local_err);
        return -EINVAL;
    }

    uint32_t magic = zyva_file_get_be32(f);
    if (magic != ZYVA_VM_FILE_MAGIC) {
        error_report("Not a migration stream");
        return -EINVAL;
    }
    uint32_t version = zyva_file_get_be32(f);
    if (version == ZYVA_VM_FILE_VERSION_COMPAT) {
        error_report("SaveVM v2 format is obsolete and don't work anymore");
        return -ENOTSUP;
    }
    if (version != ZYVA_VM_FILE_VERSION) {
        error_report("Unsupported migration stream version");
        return -ENOTSUP;
    }
    if (zyva_loadvm_state_setup(f) != 0) {
        return -EINVAL;
    }
    if (migrate_send_configuration()) {
        // A failed load leaves its error on the stream, where the
        // handlers' clean-up reads it.
        if (zyva_file_get_byte(f) != VM_RECORD_CONFIGURATION) {
            error_report("Configuration section missing");
            zyva_file_set_error(f, -EINVAL);
            zyva_loadvm_state_cleanup();
            return -EINVAL;
        }
        int ret = vmstate_load_state(f, &vmstate_configuration, &savevm_state, 0);
        if (ret) {
            // The stream's error must be negative, so a positive result is turned into -EINVAL
            // there.
            zyva_file_set_error(f, ret < 0 ? ret : -EINVAL);
            zyva_loadvm_state_cleanup();
            return ret;
        }
    }

    cpu_synchronize_all_pre_loadvm();

    int ret = zyva_loadvm_state_main(f, mis);
    // Read before the event: once it is set, the listen thread may end.
    bool listening = mis->have_listen_thread;
    // Releases the listen thread, which waits for this after its own loop. It is set on failure as
    // well, since otherwise the thread would wait forever.
    zyva_event_set(&mis->main_thread_load_event);
    trace_zyva_loadvm_state_post_main(ret);
    if (listening) {
        // The listen thread finishes the stream and cleans up.
        return ret;
    }

    // The loop can end cleanly while the stream holds an error set elsewhere, so the stream has
    // the last word on success.
    if (ret == 0) {
        ret = zyva_file_get_error(f);
    }
    if (ret == 0 && should_send_vmdesc()) {
        int section_type = zyva_file_get_byte(f);
        if (section_type != VM_RECORD_VMDESCRIPTION) {
            // A missing description is only reported. The device state has already been loaded in
            // full, so ret stays 0.
            error_report("Expected vmdescription section, but got %d", section_type);
        } else {
            uint32_t size = zyva_file_get_be32(f);
            g_autofree uint8_t *buf = g_new(uint8_t, VMDESC_SKIP_CHUNK);
            while (size > 0) {
                // The bytes are read and dropped. A description of 10000 bytes takes three reads
                // of 4096, 4096 and 1808.
                size_t chunk = MIN(size_t(size), VMDESC_SKIP_CHUNK);
                size_t got = zyva_file_get_buffer(f, buf, chunk);
                // A short description is not worth failing a good load for.
                if (got != chunk) {
                    break;
                }
                size -= uint32_t(chunk);
            }
        }
    }

    zyva_loadvm_state_cleanup();
    // Comes after the sections have been loaded, as it hands the CPU state they brought over for
    // use. In the postcopy case loadvm_postcopy_handle_run_bh does this instead.
    cpu_synchronize_all_post_init();
    return ret;
}
