// Saved-state streams: the record writers, the save drivers that walk the
// handler list phase by phase, a whole save in one go, a device-only save,
// and the loader.
#pragma once

#include "util/osdep.h"

struct Error;
struct SaveStateEntry;
struct ZJSON;
struct ZYVAFile;

inline constexpr uint32_t ZYVA_VM_FILE_MAGIC = 0x5a59564d; // "ZYVM"
inline constexpr uint32_t ZYVA_VM_FILE_VERSION = 3;
inline constexpr uint32_t ZYVA_VM_FILE_VERSION_COMPAT = 2;

enum : uint8_t {
    VM_RECORD_EOF = 0x00,
    VM_RECORD_SECTION_START = 0x01,
    VM_RECORD_SECTION_PART = 0x02,
    VM_RECORD_SECTION_END = 0x03,
    VM_RECORD_SECTION_FULL = 0x04,
    VM_RECORD_SUBSECTION = 0x05,
    VM_RECORD_VMDESCRIPTION = 0x06,
    VM_RECORD_CONFIGURATION = 0x07,
    VM_RECORD_COMMAND = 0x08,
    VM_RECORD_SECTION_FOOTER = 0x7e,
};

enum MigCommand : uint16_t {
    MIG_CMD_INVALID = 0,
    MIG_CMD_OPEN_RETURN_PATH,
    MIG_CMD_PING,
    MIG_CMD_POSTCOPY_ADVISE,
    MIG_CMD_POSTCOPY_LISTEN,
    MIG_CMD_POSTCOPY_RUN,
    MIG_CMD_POSTCOPY_RAM_DISCARD,
    MIG_CMD_PACKAGED,
    MIG_CMD_MAX,
};

inline constexpr size_t MAX_VM_CMD_PACKAGED_SIZE = UINT32_MAX;

// Bit of a record loop result: stop loading.
inline constexpr int LOADVM_STOP = 1;

// ---- Record writers ----

void zyva_savevm_state_header(ZYVAFile *f);
void save_section_header(ZYVAFile *f, SaveStateEntry *se, uint8_t section_type);
void save_section_footer(ZYVAFile *f, SaveStateEntry *se);
void zyva_savevm_command_send(ZYVAFile *f, MigCommand command, uint16_t len, const uint8_t *data);
void zyva_savevm_send_open_return_path(ZYVAFile *f);
void zyva_savevm_send_ping(ZYVAFile *f, uint32_t value);
void zyva_savevm_send_postcopy_advise(ZYVAFile *f);
void zyva_savevm_send_postcopy_listen(ZYVAFile *f);
void zyva_savevm_send_postcopy_run(ZYVAFile *f);
void zyva_savevm_send_postcopy_ram_discard(ZYVAFile *f, const char *name, uint16_t len,
                                           const uint64_t *start_list, const uint64_t *length_list);
// 0, or -1 when the package does not fit its 32-bit size.
int zyva_savevm_send_packaged(ZYVAFile *f, const uint8_t *buf, size_t len);
// The VM description follows the end record.
bool should_send_vmdesc();
// One handler's payload; vmdesc may be null.
int vmstate_save(ZYVAFile *f, SaveStateEntry *se, ZJSON *vmdesc);

// ---- Save drivers ----

void zyva_savevm_state_setup(ZYVAFile *f);
// Above 0: every handler asked is done with its stage; 0: more to send or
// rate-limited; below 0: error.
int zyva_savevm_state_iterate(ZYVAFile *f, bool postcopy);
void zyva_savevm_state_complete_postcopy(ZYVAFile *f);
int zyva_savevm_state_complete_precopy(ZYVAFile *f, bool iterable_only, bool inactivate_disks);
void zyva_savevm_state_pending(ZYVAFile *f, uint64_t threshold_size, uint64_t *res_precopy_only,
                               uint64_t *res_compatible, uint64_t *res_postcopy_only);
void zyva_savevm_state_cleanup();
// A whole save into f: 0 or a negative errno with *errp set.
int zyva_savevm_state(ZYVAFile *f, Error **errp);
// Device state alone, without configuration record or live handlers.
int zyva_save_device_state(ZYVAFile *f);

// ---- Loader ----

int vmstate_load(ZYVAFile *f, SaveStateEntry *se);
int zyva_loadvm_state(ZYVAFile *f);
// 0, a positive value with LOADVM_STOP, or a negative errno.
int zyva_loadvm_state_main(ZYVAFile *f, struct MigrationIncomingState *mis);
int zyva_loadvm_state_setup(ZYVAFile *f);
void zyva_loadvm_state_cleanup();
