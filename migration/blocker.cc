// The list of reasons that block a migration.
#include "util/osdep.h"

#include <algorithm>
#include <vector>

#include "migration/blocker.h"

namespace {

// Main-loop state: blockers come and go with nodes and devices.
std::vector<Error *> &blockers()
{
    static std::vector<Error *> list;
    return list;
}

} // namespace

int migrate_add_blocker(Error *reason, Error **errp)
{
    (void)errp;
    blockers().push_back(reason);
    return 0;
}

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
