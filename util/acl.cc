// Access-control lists and their registry.
#include "util/osdep.h"
#include "util/acl.h"

#include <vector>

namespace {

// Lists are never removed, so the pointers handed out stay valid; the
// registry itself lives until exit.
std::vector<ZyvaAcl *> &registry()
{
    static auto *acls = new std::vector<ZyvaAcl *>;
    return *acls;
}

// The entry owns its own copy of match, so the caller keeps its string; free_entry releases both.
ZyvaAclEntry *new_entry(int deny, const char *match)
{
    auto *entry = g_new0(ZyvaAclEntry, 1);
    entry->match = g_strdup(match);
    entry->deny = deny;
    return entry;
}

void free_entry(ZyvaAclEntry *entry)
{
    g_free(entry->match);
    g_free(entry);
}

} // namespace

ZyvaAcl *zyva_acl_find(const char *name)
{
    for (ZyvaAcl *acl : registry()) {
        if (strcmp(acl->name, name) == 0) {
            return acl;
        }
    }
    return nullptr;
}

// Finds or creates: a name already registered gives back the existing list with its rules
// untouched, while a new list has no rules and denies everyone.
ZyvaAcl *zyva_acl_init(const char *name)
{
    if (ZyvaAcl *acl = zyva_acl_find(name)) {
        return acl;
    }
    auto *acl = g_new0(ZyvaAcl, 1);
    acl->name = g_strdup(name);
    acl->default_deny = 1;
    registry().push_back(acl);
    return acl;
}

// The first rule whose text equals party exactly decides, so order matters: an allow for "bob"
// ahead of a deny for "bob" lets him in.
int zyva_acl_party_is_allowed(ZyvaAcl *acl, const char *party)
{
    for (ZyvaAclEntry *entry = acl->rules.first; entry; entry = entry->next.next) {
        if (strcmp(entry->match, party) == 0) {
            return entry->deny ? 0 : 1;
        }
    }
    return acl->default_deny ? 0 : 1;
}

// Empties the list but keeps it registered, so pointers to it stay usable.
void zyva_acl_reset(ZyvaAcl *acl)
{
    while (ZyvaAclEntry *entry = acl->rules.first) {
        itailq_remove<&ZyvaAclEntry::next>(&acl->rules, entry);
        free_entry(entry);
    }
    acl->n_rules = 0;
    acl->default_deny = 1;
}

int zyva_acl_append(ZyvaAcl *acl, int deny, const char *match)
{
    itailq_insert_tail<&ZyvaAclEntry::next>(&acl->rules, new_entry(deny, match));
    acl->n_rules++;
    return static_cast<int>(acl->n_rules);
}

int zyva_acl_insert(ZyvaAcl *acl, int deny, const char *match, int index)
{
    if (index <= 0) {
        return -1;
    }
    // Positions count from 1. With three rules, index 3 goes before the third, while 4 or 9
    // appends and returns 4.
    if (static_cast<uint32_t>(index) > acl->n_rules) {
        return zyva_acl_append(acl, deny, match);
    }
    // The walk needs no null check as long as n_rules matches the list's real length.
    ZyvaAclEntry *pos = acl->rules.first;
    for (int i = 1; i < index; i++) {
        pos = pos->next.next;
    }
    itailq_insert_before<&ZyvaAclEntry::next>(&acl->rules, pos, new_entry(deny, match));
    acl->n_rules++;
    return index;
}

// Drops only the first match and returns the position it had, or -1 if none matched.
int zyva_acl_remove(ZyvaAcl *acl, const char *match)
{
    int i = 1;
    for (ZyvaAclEntry *entry = acl->rules.first; entry; entry = entry->next.next, i++) {
        if (strcmp(entry->match, match) == 0) {
            itailq_remove<&ZyvaAclEntry::next>(&acl->rules, entry);
            free_entry(entry);
            acl->n_rules--;
            return i;
        }
    }
    return -1;
}
