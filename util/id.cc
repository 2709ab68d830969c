// Checks of user-given ids and generation of ids that can never clash with
// them.
#include "util/osdep.h"

#include "util/id.h"

#include <atomic>

#include "util/error.h"

bool id_wellformed(const char *id)
{
    if (!g_ascii_isalpha(id[0])) {
        return false;
    }
    for (int i = 1; id[i]; i++) {
        if (!g_ascii_isalnum(id[i]) && !strchr("-._", id[i])) {
            return false;
        }
    }
    return true;
}

bool id_check_wellformed(const char *id, Error **errp)
{
    if (id_wellformed(id)) {
        return true;
    }
    error_set_generic(errp, "Parameter '%s' expects %s", "id", "an identifier");
    error_append_hint(errp, "Identifiers consist of letters, digits, '-', '.', '_', "
                            "starting with a letter.\n");
    return false;
}

namespace {

// The tag of each subsystem, indexed by IdSubSystems.
const char *const id_subsys_str[ID_MAX] = {
    "zdev",  // ID_ZDEV
    "block", // ID_BLOCK
};

std::atomic<uint64_t> id_counters[ID_MAX];

} // namespace

char *id_generate(IdSubSystems id)
{
    g_assert(id < ARRAY_SIZE(id_subsys_str));
    g_assert(id_subsys_str[id]);

    uint64_t n = id_counters[id].fetch_add(1, std::memory_order_relaxed);
    int rnd = g_random_int_range(0, 100);
    return g_strdup_printf("%c%s%" PRIu64 "%02d", '#', id_subsys_str[id], n, rnd);
}
