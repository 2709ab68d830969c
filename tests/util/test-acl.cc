// Access-control lists: the registry, first-match decisions, rule positions
// and reset.
#include "util/osdep.h"
#include "util/acl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The registry is process-wide and lists are never removed, so each test
// works on a list of its own name.
ZyvaAcl *fresh(const char *name)
{
    // For a name already in use zyva_acl_init hands back the existing list with its old rules,
    // which would spoil the positions and counts the tests expect.
    EXPECT_EQ(zyva_acl_find(name), nullptr) << name;
    return zyva_acl_init(name);
}

// "+match" for an allow rule, "-match" for a deny rule, in order.
std::vector<std::string> rules_of(const ZyvaAcl *acl)
{
    // Reads the linked list itself and not n_rules, so the tests can check the links and the
    // counter independently of each other.
    std::vector<std::string> out;
    for (ZyvaAclEntry *e = acl->rules.first; e; e = e->next.next) {
        out.push_back((e->deny ? "-" : "+") + std::string(e->match));
    }
    return out;
}

TEST(Acl, InitCreatesOnceAndFindMatchesExactNames)
{
    ZyvaAcl *a = fresh("registry.a");
    EXPECT_EQ(zyva_acl_init("registry.a"), a);
    EXPECT_EQ(zyva_acl_find("registry.a"), a);
    EXPECT_EQ(zyva_acl_find("registry."), nullptr);
    EXPECT_EQ(zyva_acl_find("registry.a "), nullptr);
    EXPECT_EQ(zyva_acl_find("REGISTRY.A"), nullptr);
    ZyvaAcl *b = fresh("registry.b");
    EXPECT_NE(a, b);
    EXPECT_STREQ(b->name, "registry.b");
}

// A new list has no rules, so the answer comes from default_deny alone, and the empty party name
// gets no special treatment.
TEST(Acl, NewListDeniesEveryParty)
{
    ZyvaAcl *acl = fresh("new.denies");
    EXPECT_EQ(acl->n_rules, 0u);
    EXPECT_NE(acl->default_deny, 0);
    for (const char *party : {"alice", "", "bob"}) {
        EXPECT_EQ(zyva_acl_party_is_allowed(acl, party), 0) << party;
    }
}

TEST(Acl, FirstMatchingRuleDecidesElseThePolicy)
{
    ZyvaAcl *acl = fresh("first.match");
    // Each name appears twice with opposite verdicts, so only the order can decide: alice meets
    // her allow rule first, bob his deny rule.
    zyva_acl_append(acl, 0, "alice");
    zyva_acl_append(acl, 1, "alice");
    zyva_acl_append(acl, 1, "bob");
    zyva_acl_append(acl, 0, "bob");

    struct Case {
        const char *party;
        int deny_default;
        int allowed;
    };
    const Case cases[] = {
        {"alice", 1, 1},
        {"bob", 1, 0},
        {"carol", 1, 0},
        {"alice", 0, 1},
        {"bob", 0, 0},
        {"carol", 0, 1},
        // Exact byte comparison: no prefixes, case or wildcards.
        {"alic", 0, 1},
        {"alic", 1, 0},
        {"Alice", 1, 0},
        {"alice*", 1, 0},
    };
    // The policy is flipped on the same list between cases. The results for alice and bob do not
    // move with it, while those for carol and the near misses follow it.
    for (const Case &c : cases) {
        acl->default_deny = c.deny_default;
        EXPECT_EQ(zyva_acl_party_is_allowed(acl, c.party), c.allowed)
            << c.party << " with default deny " << c.deny_default;
    }
}

TEST(Acl, WildcardTextIsMatchedLiterally)
{
    ZyvaAcl *acl = fresh("literal");
    zyva_acl_append(acl, 0, "*");
    EXPECT_EQ(zyva_acl_party_is_allowed(acl, "anyone"), 0);
    EXPECT_EQ(zyva_acl_party_is_allowed(acl, "*"), 1);
}

// Positions count from 1, so the value returned by an append is also the new number of rules.
TEST(Acl, AppendReturnsTheNewPosition)
{
    ZyvaAcl *acl = fresh("append");
    EXPECT_EQ(zyva_acl_append(acl, 0, "a"), 1);
    EXPECT_EQ(zyva_acl_append(acl, 1, "b"), 2);
    EXPECT_EQ(zyva_acl_append(acl, 0, "c"), 3);
    EXPECT_EQ(acl->n_rules, 3u);
    EXPECT_EQ(rules_of(acl), (std::vector<std::string>{"+a", "-b", "+c"}));
}

TEST(Acl, InsertPlacesBeforeTheRuleAtThatPosition)
{
    struct Case {
        int index;
        int result;
        std::vector<std::string> rules;
    };
    // An index below 1 is refused with -1 and leaves the list as it was. An index beyond the end
    // is cut to the first free position: 99 on three rules gives 4.
    const Case cases[] = {
        {-5, -1, {"+a", "+b", "+c"}},
        {0, -1, {"+a", "+b", "+c"}},
        {1, 1, {"-x", "+a", "+b", "+c"}},
        {2, 2, {"+a", "-x", "+b", "+c"}},
        {3, 3, {"+a", "+b", "-x", "+c"}},
        {4, 4, {"+a", "+b", "+c", "-x"}}, // past the end: appended
        {99, 4, {"+a", "+b", "+c", "-x"}},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Lists outlive the case that made them, so each case needs a name of its own to start
        // from exactly three rules.
        std::string name = "insert." + std::to_string(n++);
        ZyvaAcl *acl = fresh(name.c_str());
        for (const char *m : {"a", "b", "c"}) {
            zyva_acl_append(acl, 0, m);
        }
        EXPECT_EQ(zyva_acl_insert(acl, 1, "x", c.index), c.result) << c.index;
        EXPECT_EQ(rules_of(acl), c.rules) << c.index;
        EXPECT_EQ(acl->n_rules, c.rules.size());
    }
}

TEST(Acl, InsertIntoAnEmptyListAppends)
{
    ZyvaAcl *acl = fresh("insert.empty");
    // Index 0 is refused on an empty list too; 1 is the smallest valid position and here means the
    // end.
    EXPECT_EQ(zyva_acl_insert(acl, 0, "a", 0), -1);
    EXPECT_EQ(acl->n_rules, 0u);
    EXPECT_EQ(zyva_acl_insert(acl, 0, "a", 1), 1);
    EXPECT_EQ(rules_of(acl), std::vector<std::string>{"+a"});
}

TEST(Acl, RemoveTakesOnlyTheFirstMatch)
{
    ZyvaAcl *acl = fresh("remove");
    zyva_acl_append(acl, 0, "a");
    zyva_acl_append(acl, 1, "dup");
    zyva_acl_append(acl, 0, "b");
    zyva_acl_append(acl, 0, "dup");

    // The result is the position the rule had. The deny rule at 2 goes and the allow rule for the
    // same name moves from 4 to 3, so the party is now allowed.
    EXPECT_EQ(zyva_acl_remove(acl, "dup"), 2);
    EXPECT_EQ(rules_of(acl), (std::vector<std::string>{"+a", "+b", "+dup"}));
    EXPECT_EQ(acl->n_rules, 3u);
    EXPECT_EQ(zyva_acl_party_is_allowed(acl, "dup"), 1);

    EXPECT_EQ(zyva_acl_remove(acl, "missing"), -1);
    EXPECT_EQ(zyva_acl_remove(acl, "dup"), 3);
    EXPECT_EQ(zyva_acl_remove(acl, "a"), 1);
    EXPECT_EQ(rules_of(acl), std::vector<std::string>{"+b"});
    // Removing position 3 took away the tail and removing "a" the head. With one rule left both
    // ends must point to it, or a later append would link to a freed entry.
    EXPECT_EQ(acl->rules.last, acl->rules.first);
}

TEST(Acl, ResetDropsTheRulesAndRestoresDeny)
{
    ZyvaAcl *acl = fresh("reset");
    zyva_acl_append(acl, 0, "alice");
    zyva_acl_append(acl, 1, "bob");
    // Set to allow so that the check after the reset proves the policy was restored and not merely
    // left alone.
    acl->default_deny = 0;
    zyva_acl_reset(acl);
    EXPECT_EQ(acl->n_rules, 0u);
    EXPECT_TRUE(rules_of(acl).empty());
    EXPECT_NE(acl->default_deny, 0);
    EXPECT_EQ(zyva_acl_party_is_allowed(acl, "alice"), 0);
    // The list stays usable.
    EXPECT_EQ(zyva_acl_append(acl, 0, "carol"), 1);
    // The reset empties the list but keeps it registered: the same pointer is found under the
    // name.
    EXPECT_EQ(zyva_acl_find("reset"), acl);
}

} // namespace
