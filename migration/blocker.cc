// The list of reasons that block a migration.
#include "util/osdep.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "migration/blocker.h"

#include "migration/migration.h"
#include "migration/savevm-registry.h"
#include "migration/vmstate.h"
#include "util/error.h"

namespace {

// Main-loop state, newest first.
std::vector<Error *> &blockers()
{
    // Constructed on the first call, so a caller that runs during static initialisation still
    // finds a usable list.
    static std::vector<Error *> list;
    return list;
}

// The prefix goes onto a copy, so the caller's reason keeps its own text. Propagating comes first
// because the prepend works on what errp then holds.
void refuse(Error **errp, Error *reason, const char *why)
{
    Error *copy = error_copy(reason);
    error_propagate(errp, copy);
    error_prepend(errp, "disallowing migration blocker (%s) for: ", why);
}

} // namespace

// Keeps the pointer itself, so the reason must outlive its entry. A refusal leaves the list
// unchanged.
int migrate_add_blocker(Error *reason, Error **errp)
{
    if (migrate_get_only_migratable()) {
        refuse(errp, reason, "--only_migratable");
        return -EACCES;
    }
    if (!migration_is_idle()) {
        refuse(errp, reason, "migration in progress");
        return -EBUSY;
    }
    auto &list = blockers();
    list.insert(list.begin(), reason);
    return 0;
}

// Matches by pointer, not by text, and drops one entry per call. An unknown reason is ignored, and
// the Error is not freed here.
void migrate_del_blocker(Error *reason)
{
    auto &list = blockers();
    auto it = std::find(list.begin(), list.end(), reason);
    if (it != list.end()) {
        list.erase(it);
    }
}

size_t migrate_blocker_count()
{
    return blockers().size();
}

Error *migrate_first_blocker()
{
    auto &list = blockers();
    return list.empty() ? nullptr : list.front();
}

bool migration_is_blocked(Error **errp)
{
    if (zyva_savevm_state_blocked(errp)) {
        return true;
    }
    // Only the newest reason is reported: after adding A and then B, the caller sees B.
    if (Error *reason = migrate_first_blocker()) {
        error_propagate(errp, error_copy(reason));
        return true;
    }
    return false;
}
