// The registry of saved-state handlers: entries for field descriptions and
// live handlers, their id strings and instance ids, their save order, the
// lookup of a loaded section's entry and the unmigratable check.
#include "util/osdep.h"

#include "migration/savevm-registry.h"

#include "hw/zdev-core.h"
#include "migration/register.h"
#include "migration/migration.h"
#include "migration/vmstate.h"
#include "util/error-report.h"
#include "util/error.h"

// Every save and load driver in savevm.cc walks this one list, so its order is the order of the
// sections in a stream. Its global_section_id grows with each registration, so one that fails on
// its path leaves a gap in the ids.
SaveState savevm_state;

namespace {

int entry_priority(const SaveStateEntry *se)
{
    return se->vmsd ? se->vmsd->priority : MIG_PRI_DEFAULT;
}

// Before the first entry of a lower priority, else at the tail.
void savevm_state_handler_insert(SaveStateEntry *se)
{
    int priority = entry_priority(se);
    g_assert(priority <= MIG_PRI_MAX);
    // The walk stops only at a strictly lower priority, so entries of equal priority keep their
    // registration order. With priorities 3, 1, 1 in the list, a new 2 goes between the 3 and the
    // first 1, and a new 1 goes to the tail.
    for (SaveStateEntry *pos = savevm_state.handlers.first; pos; pos = pos->entry.next) {
        if (entry_priority(pos) < priority) {
            itailq_insert_before<&SaveStateEntry::entry>(&savevm_state.handlers, pos, se);
            return;
        }
    }
    itailq_insert_tail<&SaveStateEntry::entry>(&savevm_state.handlers, se);
}

// Frees the entry and its compat part but leaves ops, vmsd and opaque alone. A caller walking the
// list has to read entry.next before the call.
void savevm_state_handler_remove(SaveStateEntry *se)
{
    itailq_remove<&SaveStateEntry::entry>(&savevm_state.handlers, se);
    g_free(se->compat);
    g_free(se);
}

// One above the highest id in use for this id string, or 0 when there is none. Holes are not
// refilled: with ids 0 and 5 registered, the result is 6.
int calculate_new_instance_id(const char *idstr)
{
    int instance_id = 0;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (strcmp(idstr, se->idstr) == 0 && instance_id <= se->instance_id) {
            instance_id = se->instance_id + 1;
        }
    }
    return instance_id;
}

int calculate_compat_instance_id(const char *idstr)
{
    int instance_id = 0;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->compat && strcmp(idstr, se->compat->idstr) == 0 &&
            instance_id <= se->compat->instance_id) {
            instance_id = se->compat->instance_id + 1;
        }
    }
    return instance_id;
}

// Fills the id string, the compat part and the instance id of a new
// entry.  False when the device path does not fit; *too_long then holds
// the path (the caller reports it and frees it).
bool name_entry(SaveStateEntry *se, Device *dev, const char *name, int instance_id, char **too_long)
{
    char *path = dev ? zdev_get_dev_path(dev) : nullptr;
    if (path) {
        if (snprintf(se->idstr, sizeof(se->idstr), "%s/", path) >= int(sizeof(se->idstr))) {
            *too_long = path;
            return false;
        }
        g_free(path);
        // Behind a device path, the caller's instance id goes to the compat part, and the entry's
        // own id is computed afresh. With path "0000:00:03.0", name "nic" and id 3, the entry
        // becomes "0000:00:03.0/nic" instance 0, with compat "nic" instance 3, and
        // savevm_find_entry accepts either pair.
        se->compat = g_new0(CompatEntry, 1);
        g_strlcpy(se->compat->idstr, name, sizeof(se->compat->idstr));
        se->compat->instance_id =
            instance_id == -1 ? calculate_compat_instance_id(name) : instance_id;
        instance_id = -1;
    }
    g_strlcat(se->idstr, name, sizeof(se->idstr));
    se->instance_id = instance_id == -1 ? calculate_new_instance_id(se->idstr) : instance_id;
    // A path and name pair must be unique among the entries: a second registration of the same
    // pair would compute instance 1 and abort here.
    g_assert(!se->compat || se->instance_id == 0);
    return true;
}

} // namespace

int register_savevm_live(Device *dev, const char *idstr, int instance_id, int version_id,
                         const SaveVMHandlers *ops, void *opaque)
{
    SaveStateEntry *se = g_new0(SaveStateEntry, 1);
    se->version_id = version_id;
    se->section_id = savevm_state.global_section_id++;
    se->ops = ops;
    se->opaque = opaque;
    // A handler with a setup phase counts as RAM, which makes zyva_save_device_state leave it out.
    se->is_ram = ops->save_setup != nullptr;

    char *too_long = nullptr;
    if (!name_entry(se, dev, idstr, instance_id, &too_long)) {
        error_report("Path too long for VMState (%s)", too_long);
        g_free(too_long);
        g_free(se);
        return -1;
    }
    savevm_state_handler_insert(se);
    return 0;
}

// Builds the id again as name_entry did, so the device must still give the path it had at
// registration. The opaque pointer tells apart entries that share an id string.
void unregister_savevm(Device *dev, const char *idstr, void *opaque)
{
    char id[256] = "";
    char *path = dev ? zdev_get_dev_path(dev) : nullptr;
    if (path) {
        g_strlcpy(id, path, sizeof(id));
        g_strlcat(id, "/", sizeof(id));
        g_free(path);
    }
    g_strlcat(id, idstr, sizeof(id));

    SaveStateEntry *next;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = next) {
        // Removal frees se, so its successor is read first.
        next = se->entry.next;
        if (strcmp(se->idstr, id) == 0 && se->opaque == opaque) {
            savevm_state_handler_remove(se);
        }
    }
}

// An instance_id of -1 asks for a computed one, and an alias_id of -1 means no alias. On failure
// the entry never reaches the list and errp holds the reason.
int vmstate_register_with_alias_id(Device *dev, int instance_id, const VMStateDescription *vmsd,
                                   void *opaque, int alias_id, int required_for_version,
                                   Error **errp)
{
    // An alias matches streams older than required_for_version, which the
    // description must still be able to load.
    g_assert(alias_id == -1 || required_for_version >= vmsd->minimum_version_id);

    SaveStateEntry *se = g_new0(SaveStateEntry, 1);
    se->version_id = vmsd->version_id;
    se->section_id = savevm_state.global_section_id++;
    se->opaque = opaque;
    se->vmsd = vmsd;
    se->alias_id = alias_id;

    char *too_long = nullptr;
    if (!name_entry(se, dev, vmsd->name, instance_id, &too_long)) {
        error_set_generic(errp, "Path too long for VMState (%s)", too_long);
        g_free(too_long);
        g_free(se);
        return -1;
    }
    savevm_state_handler_insert(se);
    return 0;
}

// Matches the description by address rather than by name, so the caller must pass the same object
// it registered.
void vmstate_unregister(Device *dev, const VMStateDescription *vmsd, void *opaque)
{
    SaveStateEntry *next;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = next) {
        next = se->entry.next;
        if (se->vmsd == vmsd && se->opaque == opaque) {
            savevm_state_handler_remove(se);
        }
    }
}

// The first match in save order wins. An entry with instance 2 and alias 0 answers to both ids, so
// a section numbered either way finds it.
SaveStateEntry *savevm_find_entry(const char *idstr, int instance_id)
{
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (strcmp(se->idstr, idstr) == 0 &&
            (instance_id == se->instance_id || instance_id == se->alias_id)) {
            return se;
        }
        // A stream written before the entry's device had a path names it
        // by the bare name.
        if (se->compat && strstr(se->idstr, idstr) && strcmp(se->compat->idstr, idstr) == 0 &&
            (instance_id == se->compat->instance_id || instance_id == se->alias_id)) {
            return se;
        }
    }
    return nullptr;
}

bool zyva_savevm_state_blocked(Error **errp)
{
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->vmsd && se->vmsd->unmigratable) {
            error_set_generic(errp, "State blocked by non-migratable device '%s'", se->idstr);
            return true;
        }
    }
    return false;
}

// True means the device may be registered: there is no description, the only-migratable option is
// off, or the state can migrate.
bool vmstate_check_only_migratable(const VMStateDescription *vmsd)
{
    return !(vmsd && migrate_get_only_migratable() && vmsd->unmigratable);
}

int vmstate_registration_count(const VMStateDescription *vmsd, const void *opaque)
{
    int count = 0;
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        count += se->vmsd == vmsd && se->opaque == opaque;
    }
    return count;
}

// Returns -2 when nothing matches, which stays distinct from the -1 that asks for a computed id at
// registration.
int vmstate_registration_instance_id(const VMStateDescription *vmsd, const void *opaque)
{
    for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
        if (se->vmsd == vmsd && se->opaque == opaque) {
            return se->instance_id;
        }
    }
    return -2;
}
