// Saved-state streams: the records of the stream, the drivers that let
// every handler write its part phase by phase, and the loader that reads
// a stream back into the handlers.
#include "util/osdep.h"

#include "migration/savevm.h"

#include "block/block.h"
#include "hw/boards.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/vmstate.h"
#include "migration/zjson.h"
#include "migration/zyva-file.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "sysemu/cpus.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"

#include "trace/trace-migration.h"

namespace {

constexpr uint32_t TARGET_PAGE_BITS = 12;
constexpr uint32_t TARGET_PAGE_BITS_MIN = 12;
constexpr int TARGET_PAGE_SIZE = 1 << TARGET_PAGE_BITS;
// The VM description is skipped through a buffer of this size.
constexpr size_t VMDESC_SKIP_CHUNK = 4096;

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
static_assert(ARRAY_SIZE(mig_cmd_args) == MIG_CMD_MAX + 1);

const char *local_machine_name()
{
    return current_machine ? MACHINE_GET_CLASS(current_machine)->name : "";
}

int configuration_pre_save(void *opaque)
{
    auto *state = static_cast<SaveState *>(opaque);
    state->name = local_machine_name();
    state->len = uint32_t(strlen(state->name));
    state->target_page_bits = TARGET_PAGE_BITS;
    return 0;
}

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
        error_report("Machine type received is '%.*s' and local is '%s'", int(state->len), received,
                     local);
        ret = -EINVAL;
    } else if (state->target_page_bits != TARGET_PAGE_BITS) {
        error_report("Received TARGET_PAGE_BITS is %d but local is %d",
                     int(state->target_page_bits), int(TARGET_PAGE_BITS));
        ret = -EINVAL;
    }
    g_free(const_cast<char *>(state->name));
    state->name = nullptr;
    return ret;
}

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

bool entry_is_active(SaveStateEntry *se)
{
    return !se->ops->is_active || se->ops->is_active(se->opaque);
}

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
    if (read_section_id != uint32_t(se->load_section_id)) {
        error_report("Mismatched section id in footer for %s - read 0x%x expected 0x%x", se->idstr,
                     read_section_id, uint32_t(se->load_section_id));
        return false;
    }
    return true;
}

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
    if (version_id > uint32_t(se->version_id)) {
        error_report("savevm: unsupported version %d for '%s' v%d", int(version_id), idstr,
                     se->version_id);
        return -EINVAL;
    }
    se->load_version_id = int(version_id);
    se->load_section_id = int(section_id);

    ret = vmstate_load(f, se);
    if (ret < 0) {
        error_report("error while loading state for instance 0x%x of device '%s'", instance_id,
                     idstr);
        return ret;
    }
    return check_section_footer(f, se) ? 0 : -EINVAL;
}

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
    while (se && uint32_t(se->load_section_id) != section_id) {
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

// The command handlers come with postcopy; until then a stream that
// carries one fails to load.
int loadvm_command_unavailable(uint16_t cmd)
{
    error_report("%s is not available in this build yet", mig_cmd_args[cmd].name);
    return -EINVAL;
}

int loadvm_process_command(ZYVAFile *f)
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
    return loadvm_command_unavailable(cmd);
}

} // namespace

// ---- Record writers ----

void zyva_savevm_state_header(ZYVAFile *f)
{
    trace_savevm_state_header();
    zyva_file_put_be32(f, ZYVA_VM_FILE_MAGIC);
    zyva_file_put_be32(f, ZYVA_VM_FILE_VERSION);
    if (migrate_send_configuration()) {
        zyva_file_put_byte(f, VM_RECORD_CONFIGURATION);
        vmstate_save_state(f, &vmstate_configuration, &savevm_state, nullptr);
    }
}

void save_section_header(ZYVAFile *f, SaveStateEntry *se, uint8_t section_type)
{
    zyva_file_put_byte(f, section_type);
    zyva_file_put_be32(f, uint32_t(se->section_id));
    if (section_type == VM_RECORD_SECTION_FULL || section_type == VM_RECORD_SECTION_START) {
        size_t len = strlen(se->idstr);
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
        zyva_file_put_be32(f, uint32_t(se->section_id));
    }
}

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
    uint8_t buf[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                      uint8_t(value)};
    zyva_savevm_command_send(f, MIG_CMD_PING, sizeof(buf), buf);
}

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

void zyva_savevm_send_postcopy_ram_discard(ZYVAFile *f, const char *name, uint16_t len,
                                           const uint64_t *start_list, const uint64_t *length_list)
{
    trace_zyva_savevm_send_postcopy_ram_discard(name, len);
    size_t name_len = strlen(name);
    g_assert(name_len < 256);
    size_t total = 1 + 1 + name_len + 1 + 16 * size_t(len);
    g_autofree uint8_t *buf = g_new0(uint8_t, total);
    size_t at = 0;
    buf[at++] = 0; // format version
    buf[at++] = uint8_t(name_len);
    memcpy(buf + at, name, name_len);
    at += name_len;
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
        save_section_footer(f, se);
        if (ret < 0) {
            zyva_file_set_error(f, ret);
            break;
        }
    }
}

int zyva_savevm_state_iterate(ZYVAFile *f, bool postcopy)
{
    trace_savevm_state_iterate();
    int ret = 1;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->ops || !se->ops->save_live_iterate || !entry_is_active(se)) {
            continue;
        }
        if (se->ops->is_active_iterate && !se->ops->is_active_iterate(se->opaque)) {
            continue;
        }
        if (postcopy && !(se->ops->has_postcopy && se->ops->has_postcopy(se->opaque))) {
            continue;
        }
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

int zyva_savevm_state_complete_precopy(ZYVAFile *f, bool iterable_only, bool inactivate_disks)
{
    trace_savevm_state_complete_precopy();
    bool in_postcopy = migration_in_postcopy();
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

    ZJSON *vmdesc = zjson_new();
    json_prop_int(vmdesc, "page_size", TARGET_PAGE_SIZE);
    json_start_array(vmdesc, "devices");
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (!se->vmsd && !(se->ops && se->ops->save_state)) {
            continue;
        }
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
        int ret = bdrv_inactivate_all();
        if (ret) {
            error_report("%s: bdrv_inactivate_all() failed (%d)", __func__, ret);
            zyva_file_set_error(f, ret);
            zjson_destroy(vmdesc);
            return ret;
        }
    }
    if (!in_postcopy) {
        zyva_file_put_byte(f, VM_RECORD_EOF);
    }
    json_end_array(vmdesc);
    zjson_finish(vmdesc);
    if (should_send_vmdesc()) {
        const char *text = zjson_get_str(vmdesc);
        size_t len = strlen(text);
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
        se->ops->save_live_pending(f, se->opaque, threshold_size, res_precopy_only, res_compatible,
                                   res_postcopy_only);
    }
}

void zyva_savevm_state_cleanup()
{
    trace_savevm_state_cleanup();
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->ops && se->ops->save_cleanup) {
            se->ops->save_cleanup(se->opaque);
        }
    }
}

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

    bool locked = zyva_mutex_iothread_locked();
    if (locked) {
        zyva_mutex_unlock_iothread();
    }
    zyva_savevm_state_header(f);
    zyva_savevm_state_setup(f);
    if (locked) {
        zyva_mutex_lock_iothread();
    }

    while (zyva_file_get_error(f) == 0) {
        if (zyva_savevm_state_iterate(f, false) > 0) {
            break;
        }
    }

    int ret = zyva_file_get_error(f);
    if (ret == 0) {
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

int zyva_loadvm_state_main(ZYVAFile *f, MigrationIncomingState *mis)
{
    (void)mis;
    int ret = 0;
    for (;;) {
        uint8_t section_type = uint8_t(zyva_file_get_byte(f));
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
            ret = loadvm_process_command(f);
            trace_zyva_loadvm_state_section_command(ret);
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

int zyva_loadvm_state(ZYVAFile *f)
{
    MigrationIncomingState *mis = migration_incoming_current();
    Error *local_err = nullptr;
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
        if (zyva_file_get_byte(f) != VM_RECORD_CONFIGURATION) {
            error_report("Configuration section missing");
            zyva_loadvm_state_cleanup();
            return -EINVAL;
        }
        int ret = vmstate_load_state(f, &vmstate_configuration, &savevm_state, 0);
        if (ret) {
            zyva_loadvm_state_cleanup();
            return ret;
        }
    }

    cpu_synchronize_all_pre_loadvm();

    int ret = zyva_loadvm_state_main(f, mis);
    zyva_event_set(&mis->main_thread_load_event);
    trace_zyva_loadvm_state_post_main(ret);

    if (ret == 0) {
        ret = zyva_file_get_error(f);
    }
    if (ret == 0 && should_send_vmdesc()) {
        int section_type = zyva_file_get_byte(f);
        if (section_type != VM_RECORD_VMDESCRIPTION) {
            error_report("Expected vmdescription section, but got %d", section_type);
        } else {
            uint32_t size = zyva_file_get_be32(f);
            g_autofree uint8_t *buf = g_new(uint8_t, VMDESC_SKIP_CHUNK);
            while (size > 0) {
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
    cpu_synchronize_all_post_init();
    return ret;
}
