// Named access-control lists: an ordered list of allow/deny rules matched
// against a party's identity text, and a default policy for parties no
// rule matches.  The lists live in one process-wide registry, in creation
// order, and are never removed.  Not thread-safe: the big lock guards them.
#pragma once

#include "util/osdep.h"
#include "util/intrusive-tailq.h"

struct ZyvaAclEntry {
    char *match; // owned; compared byte for byte, no wildcards
    int deny;    // non-zero: deny a party that matches
    ITailLink<ZyvaAclEntry> next;
};

struct ZyvaAcl {
    char *name;
    uint32_t n_rules;
    ITailHead<ZyvaAclEntry> rules;
    int default_deny; // non-zero: deny parties no rule matches
};

// The list with exactly this name, or null.
ZyvaAcl *zyva_acl_find(const char *name);
// The list of that name; a new one (default deny, no rules) if none exists.
ZyvaAcl *zyva_acl_init(const char *name);
// 1 when the first rule matching `party` (or the default) allows, else 0.
int zyva_acl_party_is_allowed(ZyvaAcl *acl, const char *party);
// Removes every rule and puts the policy back to deny.
void zyva_acl_reset(ZyvaAcl *acl);
// Rule positions are 1-based.  Returns the new rule's position.
int zyva_acl_append(ZyvaAcl *acl, int deny, const char *match);
// Inserts before the rule now at `index`, or appends when `index` is past
// the last rule; -1 (nothing added) when `index` is below 1.
int zyva_acl_insert(ZyvaAcl *acl, int deny, const char *match, int index);
// Removes the first rule matching exactly; its former position, or -1.
int zyva_acl_remove(ZyvaAcl *acl, const char *match);
