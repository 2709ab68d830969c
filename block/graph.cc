// Permissions and graph changes: links and the permissions they hold and
// share, the roles of links between nodes, backing links, replacing and
// appending nodes, dropping the middle of a chain, run-time children,
// reopen as one transaction, inactivation and invalidation, and moving a
// subtree to another event-loop context.
//
// A permission change is first checked over the whole subtree (nothing
// changes), then applied or aborted.  Everything here runs in the main
// thread with the big lock.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-int.h"
#include "block/dirty-bitmap.h"
#include "block/block-backend.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "zobject/zdict-flatten.h"
#include "zobject/zdict.h"

namespace {

using ChildList = std::vector<BlockChild *>;

// Compares links by identity, so two links to the same node under the same name still count as
// different.
bool in_list(const ChildList &list, BlockChild *c)
{
    for (BlockChild *x : list) {
        if (x == c) {
            return true;
        }
    }
    return false;
}

// Linear search by node. A null queue means no reopen is in progress and gives null, which lets
// permission code pass its queue along without testing it first.
BlockReopenQueueEntry *queue_find(BlockReopenQueue *q, BlockNode *bs)
{
    if (!q) {
        return nullptr;
    }
    for (BlockReopenQueueEntry *e = q->first; e; e = e->next) {
        if (e->state.bs == bs) {
            return e;
        }
    }
    return nullptr;
}

// The node's flags once the queue is applied.
int reopen_get_flags(BlockReopenQueue *q, BlockNode *bs)
{
    BlockReopenQueueEntry *e = queue_find(q, bs);
    return e ? e->state.flags : bs->open_flags;
}

// Write access as it will be after the queue is applied. An inactive node is not writable even
// when it was opened read-write.
bool node_is_writable(BlockNode *bs, BlockReopenQueue *q)
{
    int flags = reopen_get_flags(q, bs);
    return (flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE);
}

// Indexed by bit number: entry i names the permission whose value is 1 << i, so the order here
// must follow the order of the BLK_PERM bits.
const char *const perm_names[] = {"consistent read", "write", "write unchanged", "resize",
                                  "change children"};

// Joins the names of the set bits for error messages. A mask of 10 has bits 1 and 3 set and gives
// "write, resize"; a mask of 0 gives an empty string.
std::string perm_text(uint64_t perm)
{
    std::string text;
    for (size_t i = 0; i < ARRAY_SIZE(perm_names); i++) {
        if (perm & (uint64_t(1) << i)) {
            if (!text.empty()) {
                text += ", ";
            }
            text += perm_names[i];
        }
    }
    return text;
}

// Declared ahead because the two checks call each other: check_update_perm adds up one node's
// users, check_perm takes the sums to that node's children, and each child starts again with
// check_update_perm.
int check_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t perm, uint64_t shared,
               const ChildList &ignore, Error **errp);

// Asks whether a user with the given needs can join the users bs already has. Links in ignore are
// left out, since their present permissions are about to be replaced by the new ones. Stored link
// permissions are not touched, but after a failure the caller must run bdrv_abort_perm_update, as
// drivers lower down may already have been asked.
int check_update_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t new_used_perm,
                      uint64_t new_shared_perm, const ChildList &ignore, Error **errp)
{
    // Every user has to tolerate writes that leave the data unchanged. The recursion comes through
    // here too, so a driver's child_perm must keep this bit in the shared mask it returns.
    g_assert(new_shared_perm & BLK_PERM_WRITE_UNCHANGED);
    uint64_t cumulative_perms = new_used_perm;
    uint64_t cumulative_shared_perms = new_shared_perm;

    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        if (in_list(ignore, c)) {
            continue;
        }
        // The conflict is tested in both directions. If the newcomer wants read and write and c
        // shares just read, refused is write. If c uses write and the newcomer shares just read,
        // forbidden is write. Either one is enough to fail.
        uint64_t refused = new_used_perm & ~c->shared_perm;
        uint64_t forbidden = c->perm & ~new_shared_perm;
        if (refused || forbidden) {
            // The description is an allocated string in both cases, so the single g_free below
            // fits either source.
            char *user =
                c->role->get_parent_desc ? c->role->get_parent_desc(c) : g_strdup("another user");
            if (refused) {
                error_set_generic(errp,
                                  "Conflicts with use by %s as '%s', which does not allow "
                                  "'%s' on %s",
                                  user, c->name, perm_text(refused).c_str(), bs->node_name.c_str());
            } else {
                error_set_generic(errp, "Conflicts with use by %s as '%s', which uses '%s' on %s",
                                  user, c->name, perm_text(forbidden).c_str(),
                                  bs->node_name.c_str());
            }
            g_free(user);
            return -EPERM;
        }
        // Needs are joined with OR and tolerances with AND: the node must satisfy all its users
        // together, and shares just what each of them shares.
        cumulative_perms |= c->perm;
        cumulative_shared_perms &= c->shared_perm;
    }
    return check_perm(bs, q, cumulative_perms, cumulative_shared_perms, ignore, errp);
}

// Checks whether bs can provide the summed permissions, then works out what that demands of each
// child and checks those nodes in turn. With a queue, the flags of the coming reopen are used
// instead of the present ones.
int check_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t perm, uint64_t shared,
               const ChildList &ignore, Error **errp)
{
    // Even a write that changes no data needs a writable node. Because q is consulted, a node
    // being reopened read-write passes here before its open_flags have changed.
    if ((perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) && !node_is_writable(bs, q)) {
        error_set_generic(errp, "Block node is read-only");
        return -EPERM;
    }
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return 0;
    }
    // A driver with its own check_perm takes over the decision, and the children are not visited
    // from here.
    if (drv->check_perm) {
        return drv->check_perm(bs, perm, shared, errp);
    }
    // Without child_perm there is no way to derive what a child would need, so such a driver must
    // not have children.
    if (!drv->child_perm) {
        g_assert(ilist_empty(&bs->children));
        return 0;
    }
    for (BlockChild *c = bs->children.first; c; c = c->next.next) {
        uint64_t cur_perm, cur_shared;
        bdrv_child_perm(bs, c->bs, c, c->role, q, perm, shared, &cur_perm, &cur_shared);
        // The list is copied for each child so that just this link is added to it. The link's
        // stored permissions are the old ones, and counting them beside cur_perm and cur_shared
        // could report a conflict of the link with itself.
        ChildList child_ignore = ignore;
        child_ignore.push_back(c);
        int ret = check_update_perm(c->bs, q, cur_perm, cur_shared, child_ignore, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Copies the pointer range into a list. A null pointer with n equal to 0 gives an empty list,
// which is how callers pass "ignore nothing".
ChildList to_list(BlockChild **ignore, size_t n)
{
    return ChildList(ignore, ignore + n);
}

} // namespace

// Sums what the links to bs hold now. A node without parents yields no needed permissions and
// shares everything, because those are the starting values of the OR and the AND.
void bdrv_get_cumulative_perm(BlockNode *bs, uint64_t *perm, uint64_t *shared_perm)
{
    uint64_t p = 0;
    uint64_t s = BLK_PERM_ALL;
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        p |= c->perm;
        s &= c->shared_perm;
    }
    *perm = p;
    *shared_perm = s;
}

// The permissions passed in are those of one user; the node's other parents are added by the check
// itself. Use bdrv_check_perm when the sums are already known.
int bdrv_check_update_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t new_used_perm,
                           uint64_t new_shared_perm, BlockChild **ignore_children, size_t n_ignore,
                           Error **errp)
{
    return check_update_perm(bs, q, new_used_perm, new_shared_perm,
                             to_list(ignore_children, n_ignore), errp);
}

// Takes sums over all users, so the direct parents of bs are not compared with one another here.
// Conflicts are looked for at the nodes below.
int bdrv_check_perm(BlockNode *bs, BlockReopenQueue *q, uint64_t cumulative_perms,
                    uint64_t cumulative_shared_perms, BlockChild **ignore_children, size_t n_ignore,
                    Error **errp)
{
    return check_perm(bs, q, cumulative_perms, cumulative_shared_perms,
                      to_list(ignore_children, n_ignore), errp);
}

// Undoes a check over the whole subtree. It also reaches nodes that a failed check never got to,
// so a driver's abort_perm_update has to cope with having nothing to undo.
void bdrv_abort_perm_update(BlockNode *bs)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    if (drv->abort_perm_update) {
        drv->abort_perm_update(bs);
    }
    for (BlockChild *c = bs->children.first; c; c = c->next.next) {
        bdrv_abort_perm_update(c->bs);
    }
}

// The applying half of a permission change. It cannot report failure, so a check with the same
// sums must have succeeded before it is called.
void bdrv_set_perm(BlockNode *bs, uint64_t cumulative_perms, uint64_t cumulative_shared_perms)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    // The driver is told before its children's links are updated, so inside set_perm the links
    // still hold their former permissions.
    if (drv->set_perm) {
        drv->set_perm(bs, cumulative_perms, cumulative_shared_perms);
    }
    if (!drv->child_perm) {
        return;
    }
    for (BlockChild *c = bs->children.first; c; c = c->next.next) {
        // Unlike the check, this writes straight into the link. The child's sums are computed
        // afterwards, so they include the new values along with those of the child's other
        // parents.
        bdrv_child_perm(bs, c->bs, c, c->role, nullptr, cumulative_perms, cumulative_shared_perms,
                        &c->perm, &c->shared_perm);
        uint64_t perm, shared;
        bdrv_get_cumulative_perm(c->bs, &perm, &shared);
        bdrv_set_perm(c->bs, perm, shared);
    }
}

// Translates what the parents of bs need into what bs needs from one child. c is null while the
// link does not exist yet. A driver without child_perm needs nothing and shares everything.
void bdrv_child_perm(BlockNode *bs, BlockNode *child_bs, BlockChild *c, const BlockChildRole *role,
                     BlockReopenQueue *reopen_queue, uint64_t parent_perm, uint64_t parent_shared,
                     uint64_t *nperm, uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
    if (bs->drv && bs->drv->child_perm) {
        bs->drv->child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm, nshared);
    }
    // A child opened with force_share lets others do anything, whatever the parent's driver worked
    // out. The permissions needed are left as they are.
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

// Changes what an existing link holds, or fails and leaves it as it was. The link itself is
// ignored in the check because its old values are the ones being replaced.
int bdrv_child_try_set_perm(BlockChild *c, uint64_t perm, uint64_t shared, Error **errp)
{
    ChildList ignore{c};
    int ret = check_update_perm(c->bs, nullptr, perm, shared, ignore, errp);
    if (ret < 0) {
        bdrv_abort_perm_update(c->bs);
        return ret;
    }
    // The link is updated before the sums are taken, since bdrv_get_cumulative_perm reads the
    // values from the links.
    c->perm = perm;
    c->shared_perm = shared;
    uint64_t cperm, cshared;
    bdrv_get_cumulative_perm(c->bs, &cperm, &cshared);
    bdrv_set_perm(c->bs, cperm, cshared);
    return 0;
}

namespace {

// Permissions a filter hands through from its own parents to its child. The remaining ones do not
// follow the parents: they stay as the link has them.
constexpr uint64_t DEFAULT_PERM_PASSTHROUGH =
    BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE;
constexpr uint64_t DEFAULT_PERM_UNCHANGED = BLK_PERM_ALL & ~DEFAULT_PERM_PASSTHROUGH;

} // namespace

// For a node that passes requests on unchanged. If the parents need write and share read, the
// child link also needs write and shares read, while the bits outside the passthrough set keep the
// link's present values.
void bdrv_filter_default_perms(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared)
{
    // A link being created has no values to keep: it asks for none of the remaining permissions
    // and shares all of them.
    if (!c) {
        *nperm = perm & DEFAULT_PERM_PASSTHROUGH;
        *nshared = (shared & DEFAULT_PERM_PASSTHROUGH) | DEFAULT_PERM_UNCHANGED;
        return;
    }
    *nperm = (perm & DEFAULT_PERM_PASSTHROUGH) | (c->perm & DEFAULT_PERM_UNCHANGED);
    *nshared = (shared & DEFAULT_PERM_PASSTHROUGH) | (c->shared_perm & DEFAULT_PERM_UNCHANGED);
}

// For image formats, which treat their two kinds of children very differently: the file holds the
// format's own metadata, while a backing node is just read. Other roles are not accepted.
void bdrv_format_default_perms(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                               BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                               uint64_t *nperm, uint64_t *nshared)
{
    g_assert(role == &child_file || role == &child_backing);
    int flags = reopen_get_flags(reopen_queue, bs);

    if (role == &child_file) {
        // Metadata must stay consistent and nobody else may write or resize
        // the image file.
        bdrv_filter_default_perms(bs, c, role, reopen_queue, perm, shared, &perm, &shared);
        // A writable format node may allocate and update metadata even when no parent writes, so
        // it asks for write and resize on its own account. When the node is read-only or inactive,
        // nothing is added.
        if (node_is_writable(bs, reopen_queue)) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        if (!(flags & BDRV_O_NO_IO)) {
            perm |= BLK_PERM_CONSISTENT_READ;
        }
        shared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    } else {
        // A backing node is never written through this link, so at most consistent read is
        // requested. Others may write or resize it if the format node's own parents accept
        // changing data; otherwise both are refused.
        perm &= BLK_PERM_CONSISTENT_READ;
        shared = (shared & BLK_PERM_WRITE) ? BLK_PERM_WRITE | BLK_PERM_RESIZE : 0;
        shared |= BLK_PERM_CONSISTENT_READ | BLK_PERM_GRAPH_MOD | BLK_PERM_WRITE_UNCHANGED;
    }
    // While inactive, the image may be in use by someone else, so their writing and resizing have
    // to be tolerated, even on the file child.
    if (flags & BDRV_O_INACTIVE) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = perm;
    *nshared = shared;
}

// ---- Links ----

namespace {

// Moves the link's end from its old node to new_bs, either of which may be null, and keeps the
// parent's drain state matched to the node it points at. Permissions and reference counts are left
// to the caller.
void replace_child_noperm(BlockChild *child, BlockNode *new_bs)
{
    BlockNode *old_bs = child->bs;
    if (old_bs && new_bs) {
        g_assert(bdrv_get_aio_context(old_bs) == bdrv_get_aio_context(new_bs));
    }
    if (old_bs) {
        // Detach runs while child->bs still names the old node, because the callbacks use it to
        // lift op blockers and subtree drains.
        if (child->role->detach) {
            child->role->detach(child);
        }
        if (child->role->drained_end) {
            // The parent was quiesced once for each drain section of the old node, so it is
            // released as many times. With a count of 2, drained_end runs twice. The new node's
            // count is applied in the same way below.
            for (int i = 0; i < old_bs->quiesce_counter.load(); i++) {
                child->role->drained_end(child);
            }
        }
        ilist_remove<&BlockChild::next_parent>(child);
    }
    // Set before the callbacks that follow, because attach reads the new node from child->bs.
    child->bs = new_bs;
    if (new_bs) {
        ilist_insert_head<&BlockChild::next_parent>(&new_bs->parents, child);
        if (child->role->drained_begin) {
            for (int i = 0; i < new_bs->quiesce_counter.load(); i++) {
                child->role->drained_begin(child);
            }
        }
        if (child->role->attach) {
            child->role->attach(child);
        }
    }
}

// Moves the link and then brings the permissions of both nodes up to date. The link's permissions
// must already have been checked against new_bs, as this function has no way to refuse.
void replace_child(BlockChild *child, BlockNode *new_bs)
{
    BlockNode *old_bs = child->bs;
    uint64_t perm, shared;

    replace_child_noperm(child, new_bs);
    if (old_bs) {
        // Only loosens: cannot fail.
        bdrv_get_cumulative_perm(old_bs, &perm, &shared);
        // The result is not needed, but the call keeps to the order drivers see elsewhere: a check
        // first, then set_perm.
        check_perm(old_bs, nullptr, perm, shared, {}, nullptr);
        bdrv_set_perm(old_bs, perm, shared);
    }
    // The new node's sums now include this link, because it was put on the node's parent list
    // above.
    if (new_bs) {
        bdrv_get_cumulative_perm(new_bs, &perm, &shared);
        bdrv_set_perm(new_bs, perm, shared);
    }
}

} // namespace

// Creates a link from any kind of user, not just a node; opaque is handed to the role's callbacks
// through the link. On success the link takes over the caller's reference to child_bs. On failure
// null is returned and the caller still owns that reference.
BlockChild *bdrv_root_attach_child(BlockNode *child_bs, const char *child_name,
                                   const BlockChildRole *child_role, uint64_t perm,
                                   uint64_t shared_perm, void *opaque, Error **errp)
{
    int ret = check_update_perm(child_bs, nullptr, perm, shared_perm, {}, errp);
    if (ret < 0) {
        bdrv_abort_perm_update(child_bs);
        return nullptr;
    }
    auto *child = g_new0(BlockChild, 1);
    child->name = g_strdup(child_name);
    child->role = child_role;
    child->perm = perm;
    child->shared_perm = shared_perm;
    child->opaque = opaque;
    replace_child(child, child_bs);
    return child;
}

namespace {

// Whether node is from or lies below it.
bool node_reaches(BlockNode *from, const BlockNode *node)
{
    // An explicit stack is used, and nodes already visited are skipped, so a node reachable by
    // several paths is expanded once.
    std::vector<BlockNode *> todo{from};
    std::vector<const BlockNode *> seen;
    while (!todo.empty()) {
        BlockNode *bs = todo.back();
        todo.pop_back();
        if (bs == node) {
            return true;
        }
        if (std::find(seen.begin(), seen.end(), bs) != seen.end()) {
            continue;
        }
        seen.push_back(bs);
        for (BlockChild *c = bs->children.first; c; c = c->next.next) {
            todo.push_back(c->bs);
        }
    }
    return false;
}

// Falls back to the file name for a node without a name. The pointer belongs to the node and is
// valid just as long as its strings are unchanged.
const char *node_label(const BlockNode *bs)
{
    return !bs->node_name.empty() ? bs->node_name.c_str() : bs->filename.c_str();
}

} // namespace

// Links two nodes of the same context. The reference to child_bs passes to the new link on success
// and stays with the caller on failure, as in bdrv_root_attach_child.
BlockChild *bdrv_attach_child(BlockNode *parent_bs, BlockNode *child_bs, const char *child_name,
                              const BlockChildRole *child_role, Error **errp)
{
    g_assert(parent_bs->drv);
    g_assert(bdrv_get_aio_context(parent_bs) == bdrv_get_aio_context(child_bs));
    // The graph's walks (permissions, limits, names) recurse down it.
    if (node_reaches(child_bs, parent_bs)) {
        error_set_generic(errp, "Node '%s' cannot be a child of '%s': it would make a loop",
                          node_label(child_bs), node_label(parent_bs));
        return nullptr;
    }

    // What the new link needs follows from what the parent's present users need. The masks are
    // passed by value, so the same variables can also receive the result.
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(parent_bs, &perm, &shared);
    bdrv_child_perm(parent_bs, child_bs, nullptr, child_role, nullptr, perm, shared, &perm,
                    &shared);
    BlockChild *child =
        bdrv_root_attach_child(child_bs, child_name, child_role, perm, shared, parent_bs, errp);
    if (!child) {
        return nullptr;
    }
    // Added after the permissions were granted, so a refused child never shows up in the parent's
    // list.
    ilist_insert_head<&BlockChild::next>(&parent_bs->children, child);
    return child;
}

// Removes and frees the link but keeps its reference to the node. A caller that wants to drop that
// too must save child->bs first, as bdrv_root_unref_child does.
void bdrv_detach_child(BlockChild *child)
{
    // Links made by bdrv_root_attach_child alone are on no node's child list, so there may be
    // nothing to remove.
    if (ilist_is_linked<&BlockChild::next>(child)) {
        ilist_remove<&BlockChild::next>(child);
    }
    replace_child(child, nullptr);
    g_free(child->name);
    g_free(child);
}

void bdrv_root_unref_child(BlockChild *child)
{
    BlockNode *child_bs = child->bs;
    bdrv_detach_child(child);
    bdrv_unref(child_bs);
}

// Drops a node's link to a child along with its reference. A null child is accepted and does
// nothing.
void bdrv_unref_child(BlockNode *parent, BlockChild *child)
{
    if (!child) {
        return;
    }
    // inherits_from decides whether the child's options follow the parent's on reopen. It is
    // cleared with the parent's last link to that child, and before the reference is dropped,
    // since the child may be freed then.
    if (child->bs->inherits_from == parent) {
        bool other = false;
        for (BlockChild *c = parent->children.first; c; c = c->next.next) {
            if (c != child && c->bs == child->bs) {
                other = true;
                break;
            }
        }
        if (!other) {
            child->bs->inherits_from = nullptr;
        }
    }
    bdrv_root_unref_child(child);
}

// ---- The roles of links between nodes ----

namespace {

// Valid just for links made by bdrv_attach_child, which stores the parent node in opaque. The
// callbacks below rely on it.
BlockNode *parent_node(BlockChild *c)
{
    return static_cast<BlockNode *>(c->opaque);
}

char *child_get_parent_desc(BlockChild *c)
{
    return g_strdup(bdrv_get_device_or_node_name(parent_node(c)));
}

// Draining a child quiesces its parent as well, so that the parent sends no new requests down.
// Each begin is matched by one child_drained_end.
void child_drained_begin(BlockChild *c)
{
    bdrv_drained_begin(parent_node(c));
}

void child_drained_end(BlockChild *c)
{
    bdrv_drained_end(parent_node(c));
}

int child_inactivate(BlockChild *c)
{
    // The parent is inactivated before its children.
    g_assert(parent_node(c)->open_flags & BDRV_O_INACTIVE);
    return 0;
}

// A subtree drain of the parent has to cover children that join later, and it has to be taken back
// from those that leave.
void child_file_attach(BlockChild *c)
{
    bdrv_subtree_drain_apply(c, parent_node(c));
}

void child_file_detach(BlockChild *c)
{
    bdrv_subtree_drain_unapply(c, parent_node(c));
}

// Besides carrying the drain over, this records the backing file's name and format in the parent
// and blocks operations on the backing node that would disturb the chain.
void backing_attach(BlockChild *c)
{
    BlockNode *parent = parent_node(c);
    BlockNode *backing_hd = c->bs;

    // The blocker serves as the reason shown to users and as the key by which the blocks are
    // lifted again. A parent has one backing link at a time, so the former one must have been
    // detached.
    g_assert(!parent->backing_blocker);
    error_set_generic(&parent->backing_blocker, "node is used as backing hd of '%s'",
                      bdrv_get_device_or_node_name(parent));
    parent->open_flags &= ~BDRV_O_NO_BACKING;
    parent->backing_file = backing_hd->filename;
    parent->backing_format = backing_hd->drv ? backing_hd->drv->format_name : "";

    bdrv_op_block_all(backing_hd, parent->backing_blocker);
    // A backing node may still be committed into, streamed into and backed
    // up.
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_COMMIT_TARGET, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_STREAM, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_SOURCE, parent->backing_blocker);
    bdrv_op_unblock(backing_hd, BLOCK_OP_TYPE_BACKUP_TARGET, parent->backing_blocker);

    bdrv_subtree_drain_apply(c, parent);
}

void backing_detach(BlockChild *c)
{
    BlockNode *parent = parent_node(c);
    g_assert(parent->backing_blocker);
    // The blocks are lifted before the Error is freed, because they are found by its pointer.
    bdrv_op_unblock_all(c->bs, parent->backing_blocker);
    error_free(parent->backing_blocker);
    parent->backing_blocker = nullptr;
    bdrv_subtree_drain_unapply(c, parent);
}

// Rewrites the backing reference stored in the parent's image. A read-only parent is reopened
// read-write for the update and put back to its original flags afterwards, also when the update
// failed.
int backing_update_filename(BlockChild *c, BlockNode *base, const char *filename, Error **errp)
{
    BlockNode *parent = parent_node(c);
    int orig_flags = bdrv_get_flags(parent);

    if (!(orig_flags & BDRV_O_RDWR)) {
        int ret = bdrv_reopen(parent, orig_flags | BDRV_O_RDWR, errp);
        if (ret < 0) {
            return ret;
        }
    }
    int ret = bdrv_change_backing_file(parent, filename, base->drv ? base->drv->format_name : "");
    if (ret < 0) {
        error_set_errno(errp, -ret, "Could not update backing file link");
    }
    if (!(orig_flags & BDRV_O_RDWR)) {
        // An error from going back to read-only is not reported; the caller gets the result of the
        // update itself.
        bdrv_reopen(parent, orig_flags, nullptr);
    }
    return ret;
}

} // namespace

void bdrv_inherited_options(int *child_flags, ZDict *child_options, int parent_flags,
                            ZDict *parent_options);
void bdrv_backing_options(int *child_flags, ZDict *child_options, int parent_flags,
                          ZDict *parent_options);

// The link to a node's file. It passes options on with bdrv_inherited_options and has no file name
// to update, as the parent does not record this child as a backing file.
const BlockChildRole child_file = {
    .stay_at_node = false,
    .inherit_options = bdrv_inherited_options,
    .change_media = nullptr,
    .resize = nullptr,
    .get_name = nullptr,
    .get_parent_desc = child_get_parent_desc,
    .drained_begin = child_drained_begin,
    .drained_end = child_drained_end,
    .activate = nullptr,
    .inactivate = child_inactivate,
    .attach = child_file_attach,
    .detach = child_file_detach,
    .update_filename = nullptr,
};

// The link to a node's backing node. Its address also identifies the role:
// bdrv_format_default_perms and should_update_child compare against it.
const BlockChildRole child_backing = {
    .stay_at_node = false,
    .inherit_options = bdrv_backing_options,
    .change_media = nullptr,
    .resize = nullptr,
    .get_name = nullptr,
    .get_parent_desc = child_get_parent_desc,
    .drained_begin = child_drained_begin,
    .drained_end = child_drained_end,
    .activate = nullptr,
    .inactivate = child_inactivate,
    .attach = backing_attach,
    .detach = backing_detach,
    .update_filename = backing_update_filename,
};

// ---- Graph changes ----

void bdrv_set_backing_hd(BlockNode *bs, BlockNode *backing_hd, Error **errp)
{
    // The new reference is taken before the old link is dropped. If backing_hd is the present
    // backing node, dropping its link first could free it. The reference goes to the new link, or
    // is given back when attaching fails.
    if (backing_hd) {
        bdrv_ref(backing_hd);
    }
    if (bs->backing) {
        bdrv_unref_child(bs, bs->backing);
        bs->backing = nullptr;
    }
    if (backing_hd) {
        bs->backing = bdrv_attach_child(bs, backing_hd, "backing", &child_backing, errp);
        if (!bs->backing) {
            bdrv_unref(backing_hd);
        } else {
            bdrv_refresh_filename(bs);
        }
    }
    // Runs whether a backing node was set, removed or refused, since the old link is gone in each
    // case.
    bdrv_limits_refresh(bs, nullptr);
}

namespace {

// A link moves with the node unless it stays (jobs), or it is the new
// node's own backing link (which would make a loop).
bool should_update_child(BlockChild *c, BlockNode *to)
{
    if (c->role->stay_at_node) {
        return false;
    }
    if (c->role == &child_backing) {
        for (BlockChild *to_c = to->children.first; to_c; to_c = to_c->next.next) {
            if (to_c == c) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Moves the users of from over to to as one step: their permissions are checked together first,
// and a refusal moves none of them. Neither node may have requests in flight.
void bdrv_replace_node(BlockNode *from, BlockNode *to, Error **errp)
{
    g_assert(!from->in_flight.load());
    g_assert(!to->in_flight.load());

    // Each moved link gives up a reference to from, and the last of these could free it while it
    // is still in use here.
    bdrv_ref(from);
    ChildList list;
    uint64_t perm = 0;
    uint64_t shared = BLK_PERM_ALL;
    // Links are collected first, because moving one takes it off the parent list being walked.
    for (BlockChild *c = from->parents.first; c; c = c->next_parent.next) {
        if (!should_update_child(c, to)) {
            continue;
        }
        list.push_back(c);
        perm |= c->perm;
        shared &= c->shared_perm;
    }

    // The links are checked as a single user with the joined permissions, and they are all ignored
    // in case some of them point at to already.
    if (check_update_perm(to, nullptr, perm, shared, list, errp) < 0) {
        bdrv_abort_perm_update(to);
        bdrv_unref(from);
        return;
    }
    for (BlockChild *c : list) {
        // Each link owns a reference to the node it points at, so the count moves with it: one
        // more on to, one less on from.
        bdrv_ref(to);
        replace_child_noperm(c, to);
        bdrv_unref(from);
    }
    uint64_t old_perm, old_shared;
    bdrv_get_cumulative_perm(to, &old_perm, &old_shared);
    bdrv_set_perm(to, old_perm | perm, old_shared | shared);
    bdrv_unref(from);
}

// Puts bs_new on top of bs_top. With a device on A, appending B gives device, B, A. The caller's
// reference to bs_new is used up, on failure as well.
void bdrv_append(BlockNode *bs_new, BlockNode *bs_top, Error **errp)
{
    Error *local_err = nullptr;
    bdrv_set_backing_hd(bs_new, bs_top, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        bdrv_unref(bs_new);
        return;
    }
    // The backing link from bs_new to bs_top already exists here and must not be redirected, or
    // bs_new would back onto itself; should_update_child leaves it alone.
    bdrv_replace_node(bs_top, bs_new, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        bdrv_set_backing_hd(bs_new, nullptr, &error_abort);
    }
    // The parents hold the new node now.
    bdrv_unref(bs_new);
}

// Points the users of top at base. In a chain D, C, B, A, with top C and base A, D ends up
// directly on A, and C and B go away unless something else holds them. backing_file_str is the
// name written into the overlays; null means base's own file name.
int bdrv_drop_intermediate(BlockNode *top, BlockNode *base, const char *backing_file_str)
{
    if (!top->drv || !base->drv || !bdrv_chain_contains(top, base)) {
        return -EIO;
    }
    std::string backing = backing_file_str ? backing_file_str : base->filename;

    // Keeps top alive while its links, each holding a reference, are moved away one at a time.
    bdrv_ref(top);
    int ret = 0;
    BlockChild *next;
    for (BlockChild *c = top->parents.first; c; c = next) {
        // Read before the link moves, since moving it puts it on base's parent list and changes
        // this pointer.
        next = c->next_parent.next;
        Error *local_err = nullptr;
        ChildList ignore{c};
        if (check_update_perm(base, nullptr, c->perm, c->shared_perm, ignore, &local_err) < 0) {
            bdrv_abort_perm_update(base);
            error_report_err(local_err);
            ret = -EPERM;
            break;
        }
        // The name in the overlay's image is changed before the link. If writing it fails, this
        // link still points at top. Links handled in earlier rounds stay on base.
        if (c->role->update_filename) {
            ret = c->role->update_filename(c, base, backing.c_str(), &local_err);
            if (ret < 0) {
                bdrv_abort_perm_update(base);
                error_report_err(local_err);
                break;
            }
        }
        bdrv_ref(base);
        replace_child(c, base);
        bdrv_unref(top);
    }
    bdrv_unref(top);
    return ret;
}

// Just run-time checks that do not depend on the driver are made here; the driver's add_child does
// the linking. A node that already has a parent is refused.
void bdrv_add_child(BlockNode *parent_bs, BlockNode *child_bs, Error **errp)
{
    if (!parent_bs->drv || !parent_bs->drv->add_child) {
        error_set_generic(errp, "The node %s does not support adding a child",
                          bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    if (!ilist_empty(&child_bs->parents)) {
        error_set_generic(errp, "The node %s already has a parent", child_bs->node_name.c_str());
        return;
    }
    parent_bs->drv->add_child(parent_bs, child_bs, errp);
}

void bdrv_del_child(BlockNode *parent_bs, BlockChild *child, Error **errp)
{
    if (!parent_bs->drv || !parent_bs->drv->del_child) {
        error_set_generic(errp, "The node %s does not support removing a child",
                          bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    // The pointer is looked up among the parent's links first, so a driver is never asked to
    // remove another node's child.
    BlockChild *c;
    for (c = parent_bs->children.first; c; c = c->next.next) {
        if (c == child) {
            break;
        }
    }
    if (!c) {
        error_set_generic(errp, "The node %s does not have a child named %s",
                          bdrv_get_device_or_node_name(parent_bs),
                          bdrv_get_device_or_node_name(child->bs));
        return;
    }
    parent_bs->drv->del_child(parent_bs, child, errp);
}

// Looks through filters for the first node that does real work and tells whether it is candidate.
// A filter without a recurse callback ends the search with false, so nothing below it matches.
bool bdrv_recurse_is_first_non_filter(BlockNode *bs, BlockNode *candidate)
{
    if (!bs || !bs->drv) {
        return false;
    }
    if (!bs->drv->is_filter) {
        return bs == candidate;
    }
    if (bs->drv->recurse_is_first_non_filter) {
        return bs->drv->recurse_is_first_non_filter(bs, candidate);
    }
    return false;
}

bool bdrv_is_first_non_filter(BlockNode *candidate)
{
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        if (bdrv_recurse_is_first_non_filter(bs, candidate)) {
            // Leaving the iteration before its end requires the cleanup call; running it to the
            // end does not.
            bdrv_next_cleanup(&it);
            return true;
        }
    }
    return false;
}

// Finds a node by name and accepts it for replacement if no blocker forbids it and it is the first
// non-filter below parent_bs. Returns null with errp set otherwise. No reference is taken for the
// caller.
BlockNode *check_to_replace_node(BlockNode *parent_bs, const char *node_name, Error **errp)
{
    BlockNode *to_replace_bs = bdrv_find_node(node_name);
    if (!to_replace_bs) {
        error_set_generic(errp, "Node name '%s' not found", node_name);
        return nullptr;
    }
    AioContext *ctx = bdrv_get_aio_context(to_replace_bs);
    aio_context_acquire(ctx);
    BlockNode *result = nullptr;
    if (bdrv_op_is_blocked(to_replace_bs, BLOCK_OP_TYPE_REPLACE, errp)) {
        // The blocker's reason is the error.
    } else if (!bdrv_recurse_is_first_non_filter(parent_bs, to_replace_bs)) {
        error_set_generic(errp, "Only top most non filter can be replaced");
    } else {
        result = to_replace_bs;
    }
    aio_context_release(ctx);
    return result;
}

// ---- Reopen ----

namespace {

// Fills options from old_options, where values already in options win. A driver can supply its own
// merge, for instance when two different keys describe the same setting.
void join_options(BlockNode *bs, ZDict *options, ZDict *old_options)
{
    if (bs->drv && bs->drv->join_options) {
        bs->drv->join_options(options, old_options);
    } else {
        zdict_join(options, old_options, false);
    }
}

// Adds bs and the children that inherit from it to the queue, making the queue if q is null. It
// takes over options, which may be null. A node is queued before its children, so reopen_prepare
// finds the parent's new permissions ready.
BlockReopenQueue *reopen_queue_child(BlockReopenQueue *q, BlockNode *bs, ZDict *options, int flags,
                                     const BlockChildRole *role, ZDict *parent_options,
                                     int parent_flags)
{
    if (!q) {
        q = g_new0(BlockReopenQueue, 1);
        q->tail = &q->first;
    }
    if (!options) {
        options = zdict_new();
    }
    BlockReopenQueueEntry *entry = queue_find(q, bs);

    // Precedence, highest first: the options passed in, the flags (for a
    // node queued directly), the node's explicit options, what its parent
    // passes down, its effective options.
    if (!parent_options) {
        update_options_from_flags(options, flags);
    }
    // If the node is already queued, the earlier request's explicit options are the base, so
    // settings from both requests survive and the later one wins where they differ.
    ZDict *old = zdict_clone_shallow(entry ? entry->state.explicit_options : bs->explicit_options);
    join_options(bs, options, old);
    zobject_unref(old);
    // Copied at this point, before inherited and effective options are merged in, so that it holds
    // just what was asked for explicitly.
    ZDict *explicit_options = zdict_clone_shallow(options);

    if (parent_options) {
        // A child's flags are not given by the caller; they are derived from the parent's flags
        // and options, then adjusted by the child's own options.
        g_assert(!flags);
        role->inherit_options(&flags, options, parent_flags, parent_options);
        ZDict *copy = zdict_clone_shallow(options);
        ZyvaOpts *opts = zyva_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
        zyva_opts_absorb_dict(opts, copy, nullptr);
        update_flags_from_options(&flags, opts);
        zyva_opts_del(opts);
        zobject_unref(copy);
    }

    old = zdict_clone_shallow(bs->options);
    join_options(bs, options, old);
    zobject_unref(old);

    flags &= ~BDRV_O_PROTOCOL;
    // A node that is to be read-write must also be allowed to be, so the second flag follows the
    // first.
    if (flags & BDRV_O_RDWR) {
        flags |= BDRV_O_ALLOW_RDWR;
    }

    // A new entry goes to the tail. A node queued twice keeps its one entry and place, and its
    // former dictionaries are released before the new ones are stored.
    if (!entry) {
        entry = g_new0(BlockReopenQueueEntry, 1);
        *q->tail = entry;
        q->tail = &entry->next;
    } else {
        zobject_unref(entry->state.options);
        zobject_unref(entry->state.explicit_options);
    }
    entry->state.bs = bs;
    entry->state.options = options;
    entry->state.explicit_options = explicit_options;
    entry->state.flags = flags;
    // Computed by the prepare.
    entry->state.perm = UINT64_MAX;
    // Together with the all-ones perm this is the strictest request: it needs everything and
    // shares nothing.
    entry->state.shared_perm = 0;

    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        // Only children opened with this node inherit its new options.
        if (child->bs->inherits_from != bs) {
            continue;
        }
        // For a child linked as "file", the options starting with "file." are taken out of the
        // parent's set and passed down without the prefix. They replace inherited values in the
        // child.
        char *prefix = g_strdup_printf("%s.", child->name);
        ZDict *child_options;
        zdict_extract_subzdict(options, &child_options, prefix);
        g_free(prefix);
        reopen_queue_child(q, child->bs, child_options, 0, child->role, options, flags);
    }
    return q;
}

// The permissions a node will need from its parents after the reopen.
void reopen_perm(BlockReopenQueue *q, BlockNode *bs, uint64_t *perm, uint64_t *shared)
{
    uint64_t p = 0;
    uint64_t s = BLK_PERM_ALL;
    for (BlockChild *c = bs->parents.first; c; c = c->next_parent.next) {
        BlockReopenQueueEntry *parent = nullptr;
        // Finds the queue entry whose node owns this link. If there is one, the link's permissions
        // are worked out from that parent's future state; a link owned by anything else keeps what
        // it holds now.
        for (BlockReopenQueueEntry *e = q->first; e && !parent; e = e->next) {
            for (BlockChild *pc = e->state.bs->children.first; pc; pc = pc->next.next) {
                if (pc == c) {
                    parent = e;
                    break;
                }
            }
        }
        uint64_t np, ns;
        if (parent) {
            bdrv_child_perm(parent->state.bs, bs, c, c->role, q, parent->state.perm,
                            parent->state.shared_perm, &np, &ns);
        } else {
            np = c->perm;
            ns = c->shared_perm;
        }
        p |= np;
        s &= ns;
    }
    *perm = p;
    *shared = s;
}

// Does everything about a node's reopen that can fail, leaving the commit with nothing to refuse.
// Returns 0 on success. On failure it undoes its own work, so the caller aborts just the entries
// prepared before this one.
int reopen_prepare(BdrvReopenState *state, BlockReopenQueue *q, Error **errp)
{
    BlockNode *bs = state->bs;
    BlockDriver *drv = bs->drv;
    g_assert(drv);
    // The node must be drained by the caller, so no request can run between this step and the
    // commit. bdrv_reopen does so for the whole subtree.
    g_assert(bs->quiesce_counter.load() > 0);

    Error *local_err = nullptr;
    ZyvaOpts *opts = zyva_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    bool driver_prepared = false;
    bool perm_checked = false;

    if (!zyva_opts_absorb_dict(opts, state->options, errp)) {
        goto out;
    }
    update_flags_from_options(&state->flags, opts);
    // Put back so that the final comparison sees them.
    for (const char *key : {"node-name", "driver"}) {
        const char *value = zyva_opt_get(opts, key);
        if (value) {
            zdict_put_str(state->options, key, value);
        }
    }

    // Comes before the flush and the driver's own preparation, so a refusal here leaves nothing to
    // undo.
    ret = bdrv_can_set_read_only(bs, !(state->flags & BDRV_O_RDWR), true, errp);
    if (ret < 0) {
        goto out;
    }
    reopen_perm(q, bs, &state->perm, &state->shared_perm);

    // Data still in caches is written while the node has its old flags, which matters when it is
    // about to become read-only.
    ret = bdrv_flush(bs);
    if (ret < 0) {
        error_set_errno(errp, -ret, "Error flushing drive");
        goto out;
    }

    if (!drv->reopen_prepare) {
        error_set_generic(errp,
                          "Block format '%s' used by node '%s' does not support reopening files",
                          drv->format_name, bdrv_get_device_or_node_name(bs));
        ret = -1;
        goto out;
    }
    ret = drv->reopen_prepare(state, q, &local_err);
    // Any nonzero result is a failure, including a positive one. A driver that set no error gets a
    // general message, so errp is filled in either case.
    if (ret) {
        if (local_err) {
            error_propagate(errp, local_err);
        } else {
            error_set_generic(errp, "failed while preparing to reopen image '%s'",
                              bs->filename.c_str());
        }
        goto out;
    }
    driver_prepared = true;

    // Whatever the driver left it does not handle: it may not change.
    for (const ZDictEntry *e = zdict_first(state->options); e; e = zdict_next(state->options, e)) {
        // A key missing from the node's present options gives null and counts as a change, unless
        // zobject_is_equal finds the two equal. An option given again with its present value is
        // accepted.
        ZObject *old = zdict_get(bs->options, zdict_entry_key(e));
        if (!zobject_is_equal(zdict_entry_value(e), old)) {
            error_set_generic(errp, "Cannot change the option '%s'", zdict_entry_key(e));
            ret = -EINVAL;
            goto out;
        }
    }

    // Set before the call: a check that fails halfway may already have reached some drivers, and
    // they need the abort too.
    perm_checked = true;
    ret = bdrv_check_perm(bs, q, state->perm, state->shared_perm, nullptr, 0, errp);

out:
    if (ret < 0 || ret > 0) {
        // A failed prepare leaves the node as it was.
        if (perm_checked) {
            bdrv_abort_perm_update(bs);
        }
        if (driver_prepared && drv->reopen_abort) {
            drv->reopen_abort(state);
        }
    }
    zyva_opts_del(opts);
    return ret;
}

bool node_can_write(BlockNode *bs)
{
    return !bdrv_is_read_only(bs) && !(bs->open_flags & BDRV_O_INACTIVE);
}

// Makes a prepared reopen final. There is no result, since whatever could fail was done in
// reopen_prepare.
void reopen_commit(BdrvReopenState *state)
{
    BlockNode *bs = state->bs;
    BlockDriver *drv = bs->drv;

    if (drv->reopen_commit) {
        drv->reopen_commit(state);
    }
    zobject_unref(bs->explicit_options);
    // The node takes over the dictionary. Clearing the state's pointer marks that the queue no
    // longer owns it.
    bs->explicit_options = state->explicit_options;
    state->explicit_options = nullptr;
    // The flags must be in place before bdrv_set_perm below. That call works without a queue, so
    // the drivers' child permissions are computed from bs->open_flags.
    bs->open_flags = state->flags;
    bs->read_only = !(state->flags & BDRV_O_RDWR);
    bdrv_limits_refresh(bs, nullptr);
    bdrv_set_perm(bs, state->perm, state->shared_perm);
}

// Runs once every entry is committed: a driver writes its bitmaps through
// children whose new permissions their own commits apply.
void reopen_bitmaps_rw(BlockNode *bs, bool old_can_write)
{
    BlockDriver *drv = bs->drv;
    if (!old_can_write && node_can_write(bs) && drv->reopen_bitmaps_rw) {
        Error *local_err = nullptr;
        if (drv->reopen_bitmaps_rw(bs, &local_err) < 0) {
            warn_reportf_err(local_err,
                             "%s: Failed to make dirty bitmaps writable: ", bdrv_get_node_name(bs));
        }
    }
}

// Reverts an entry whose prepare succeeded when a later one failed. The node's own flags and
// options were not touched yet, so just the driver's state, the permission check and the queued
// dictionary remain to be dealt with.
void reopen_abort(BdrvReopenState *state)
{
    BlockNode *bs = state->bs;
    if (bs->drv->reopen_abort) {
        bs->drv->reopen_abort(state);
    }
    zobject_unref(state->explicit_options);
    state->explicit_options = nullptr;
    bdrv_abort_perm_update(bs);
}

} // namespace

// Queues a node directly, with no parent to inherit from, so flags is taken as given and wins over
// the node's own explicit options.
BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *bs_queue, BlockNode *bs, ZDict *options,
                                    int flags)
{
    return reopen_queue_child(bs_queue, bs, options, flags, nullptr, nullptr, 0);
}

// Applies the whole queue or none of it: every entry is prepared before the first is committed.
// The queue and its entries are freed in both cases and must not be used afterwards.
int bdrv_reopen_multiple(AioContext *ctx, BlockReopenQueue *bs_queue, Error **errp)
{
    int ret = -1;
    BlockReopenQueueEntry *e;
    for (e = bs_queue->first; e; e = e->next) {
        if (reopen_prepare(&e->state, bs_queue, errp)) {
            goto cleanup;
        }
        e->prepared = true;
    }
    {
        // Recorded before the first commit, which overwrites the flags node_can_write looks at.
        // The later loop walks the queue in the same order, so index i matches the entry.
        std::vector<bool> could_write;
        for (e = bs_queue->first; e; e = e->next) {
            could_write.push_back(node_can_write(e->state.bs));
        }
        for (e = bs_queue->first; e; e = e->next) {
            reopen_commit(&e->state);
        }
        size_t i = 0;
        for (e = bs_queue->first; e; e = e->next) {
            reopen_bitmaps_rw(e->state.bs, could_write[i++]);
        }
    }
    ret = 0;

cleanup:
    e = bs_queue->first;
    while (e) {
        // On success the explicit options belong to the nodes by now. On failure, reopen_abort
        // releases them for prepared entries; for the one that failed and those after it they are
        // released here.
        if (ret) {
            if (e->prepared) {
                reopen_abort(&e->state);
            } else {
                zobject_unref(e->state.explicit_options);
            }
        }
        zobject_unref(e->state.options);
        // Read before the entry is freed.
        BlockReopenQueueEntry *next = e->next;
        g_free(e);
        e = next;
    }
    g_free(bs_queue);
    return ret;
}

int bdrv_reopen(BlockNode *bs, int bdrv_flags, Error **errp)
{
    // Stays in force until the commit is over. It also covers the children, which are queued along
    // with bs and must be quiesced in their own prepare.
    bdrv_subtree_drained_begin(bs);
    BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, nullptr, bdrv_flags);
    Error *local_err = nullptr;
    int ret = bdrv_reopen_multiple(bdrv_get_aio_context(bs), queue, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
    }
    bdrv_subtree_drained_end(bs);
    return ret;
}

// ---- Handing images over ----

namespace {

// Called in two passes. With setting_flag false it lets the drivers write out what they hold; with
// true it marks nodes inactive and drops their write permissions. Going from parent to child, it
// stops at the first error.
int inactivate_recurse(BlockNode *bs, bool setting_flag)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!setting_flag && bs->drv->inactivate) {
        int ret = bs->drv->inactivate(bs);
        if (ret < 0) {
            return ret;
        }
    }
    if (setting_flag && !(bs->open_flags & BDRV_O_INACTIVE)) {
        // Parents are asked first, so that they can give up write access. The permission check
        // below runs with the flag set and would otherwise meet a writer on an inactive node.
        for (BlockChild *parent = bs->parents.first; parent; parent = parent->next_parent.next) {
            if (parent->role->inactivate) {
                int ret = parent->role->inactivate(parent);
                if (ret < 0) {
                    return ret;
                }
            }
        }
        bs->open_flags |= BDRV_O_INACTIVE;
        uint64_t perm, shared;
        bdrv_get_cumulative_perm(bs, &perm, &shared);
        // An inactive node refuses writes, so a user still holding write permission makes this
        // fail, and error_abort ends the program.
        bdrv_check_perm(bs, nullptr, perm, shared, nullptr, 0, &error_abort);
        bdrv_set_perm(bs, perm, shared);
    }
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        int ret = inactivate_recurse(child->bs, setting_flag);
        if (ret < 0) {
            return ret;
        }
    }
    bdrv_release_persistent_dirty_bitmaps(bs);
    return 0;
}

} // namespace

// Takes each context once, however many nodes share it, and holds them all through both passes.
int bdrv_inactivate_all()
{
    std::vector<AioContext *> contexts;
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        bool seen = false;
        for (AioContext *c : contexts) {
            seen |= c == ctx;
        }
        if (!seen) {
            aio_context_acquire(ctx);
            contexts.push_back(ctx);
        }
    }

    int ret = 0;
    // The first pass has to finish for all nodes before the second starts: a driver flushing its
    // metadata writes through its children, which must still be active. An error in the first pass
    // means no node is flagged.
    for (int pass = 0; pass < 2 && !ret; pass++) {
        for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
            ret = inactivate_recurse(bs, pass != 0);
            if (ret < 0) {
                bdrv_next_cleanup(&it);
                break;
            }
        }
    }
    for (AioContext *ctx : contexts) {
        aio_context_release(ctx);
    }
    return ret;
}

// Makes an inactive node usable again. Nodes without a driver and nodes already active are left
// alone, which also ends the descent at an active child.
void bdrv_co_invalidate_cache(BlockNode *bs, Error **errp)
{
    if (!bs->drv || !(bs->open_flags & BDRV_O_INACTIVE)) {
        return;
    }
    Error *local_err = nullptr;
    // Children come first, because the driver of bs reads its metadata again through them.
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_co_invalidate_cache(child->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }

    // Cleared before the check, since check_perm refuses write access on an inactive node. The
    // error paths up to the size refresh set it again.
    bs->open_flags &= ~BDRV_O_INACTIVE;
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(bs, &perm, &shared);
    if (bdrv_check_perm(bs, nullptr, perm, shared, nullptr, 0, errp) < 0) {
        bdrv_abort_perm_update(bs);
        bs->open_flags |= BDRV_O_INACTIVE;
        return;
    }
    bdrv_set_perm(bs, perm, shared);

    if (bs->drv->co_invalidate_cache) {
        bs->drv->co_invalidate_cache(bs, &local_err);
        if (local_err) {
            bs->open_flags |= BDRV_O_INACTIVE;
            error_propagate(errp, local_err);
            return;
        }
    }
    int ret = refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        bs->open_flags |= BDRV_O_INACTIVE;
        error_set_errno(errp, -ret, "Could not refresh total sector count");
        return;
    }
    // Users are told last, once the node has its permissions, reloaded metadata and current size.
    for (BlockChild *parent = bs->parents.first; parent; parent = parent->next_parent.next) {
        if (parent->role->activate) {
            parent->role->activate(parent, &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                return;
            }
        }
    }
}

namespace {

// Arguments and completion flag shared between bdrv_invalidate_cache and its coroutine. It lives
// on the caller's stack, so the caller must not return before done is set.
struct InvalidateCo {
    BlockNode *bs;
    Error **errp;
    bool done;
};

void invalidate_cache_entry(void *opaque)
{
    auto *ico = static_cast<InvalidateCo *>(opaque);
    bdrv_co_invalidate_cache(ico->bs, ico->errp);
    // Set before the kick, so that a waiter woken by it finds its condition met.
    ico->done = true;
    aio_wait_kick(bdrv_get_aio_wait(ico->bs));
}

} // namespace

void bdrv_invalidate_cache(BlockNode *bs, Error **errp)
{
    InvalidateCo ico{.bs = bs, .errp = errp, .done = false};
    // Inside a coroutine the work is done directly. Elsewhere a new coroutine is entered and
    // events are processed until it has finished, since it may yield in between.
    if (zyva_in_coroutine()) {
        invalidate_cache_entry(&ico);
        return;
    }
    Coroutine *co = zyva_coroutine_create(invalidate_cache_entry, &ico);
    bdrv_coroutine_enter(bs, co);
    bdrv_poll_while(bs, [&] { return !ico.done; });
}

// Each node is handled with its own context held. The first error stops the walk; nodes activated
// before it stay active.
void bdrv_invalidate_cache_all(Error **errp)
{
    BdrvNextIterator it;
    for (BlockNode *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        AioContext *ctx = bdrv_get_aio_context(bs);
        Error *local_err = nullptr;
        aio_context_acquire(ctx);
        bdrv_invalidate_cache(bs, &local_err);
        aio_context_release(ctx);
        if (local_err) {
            error_propagate(errp, local_err);
            bdrv_next_cleanup(&it);
            return;
        }
    }
}

// ---- Event-loop contexts ----

namespace {

// Marks that the notifier list is being walked, during which removal just flags an entry. Walks
// must not nest, because the inner one would clear the mark too early.
void walk_notifiers_start(BlockNode *bs)
{
    g_assert(!bs->walking_aio_notifiers);
    bs->walking_aio_notifiers = true;
}

} // namespace

// Takes a subtree off its context from the top down: notifiers, driver, then children.
// bdrv_attach_aio_context goes the opposite way. In between, bs->aio_context is null.
void bdrv_detach_aio_context(BlockNode *bs)
{
    if (!bs->drv) {
        return;
    }
    walk_notifiers_start(bs);
    BdrvAioNotifier *next;
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first; ban; ban = next) {
        next = ban->list.next;
        // Entries flagged during an earlier walk are freed here instead of being called. next is
        // read beforehand, so freeing the entry does not break the loop.
        if (ban->deleted) {
            ilist_remove<&BdrvAioNotifier::list>(ban);
            g_free(ban);
        } else {
            ban->detach_aio_context(ban->opaque);
        }
    }
    bs->walking_aio_notifiers = false;

    if (bs->drv->detach_aio_context) {
        bs->drv->detach_aio_context(bs);
    }
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_detach_aio_context(child->bs);
    }
    bs->aio_context = nullptr;
}

// Children are attached before the driver of bs, which may need them working, and the notifiers
// run last, when the subtree is complete.
void bdrv_attach_aio_context(BlockNode *bs, AioContext *new_context)
{
    if (!bs->drv) {
        return;
    }
    bs->aio_context = new_context;
    for (BlockChild *child = bs->children.first; child; child = child->next.next) {
        bdrv_attach_aio_context(child->bs, new_context);
    }
    if (bs->drv->attach_aio_context) {
        bs->drv->attach_aio_context(bs, new_context);
    }
    walk_notifiers_start(bs);
    BdrvAioNotifier *next;
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first; ban; ban = next) {
        next = ban->list.next;
        if (ban->deleted) {
            ilist_remove<&BdrvAioNotifier::list>(ban);
            g_free(ban);
        } else {
            ban->attached_aio_context(new_context, ban->opaque);
        }
    }
    bs->walking_aio_notifiers = false;
}

// Moves bs and everything below it to new_context. The caller holds the present context on entry
// and holds that same one again on return, even though the node has moved.
void bdrv_set_aio_context(BlockNode *bs, AioContext *new_context)
{
    // Kept in a local, because the detach clears the node's pointer while the old context is still
    // needed for releasing and enabling.
    AioContext *ctx = bdrv_get_aio_context(bs);

    aio_disable_external(ctx);
    bdrv_parents_drained_begin(bs, nullptr);
    bdrv_drain(bs);
    // Runs what is already pending in the old context, without blocking, until nothing more makes
    // progress.
    while (aio_poll(ctx, false)) {
    }

    bdrv_detach_aio_context(bs);
    // The old context is given back before the new one is taken, so that
    // opposite moves never hold one context while waiting for the other.
    // The detached node stays drained and its parents quiesced meanwhile.
    const bool moving = new_context != ctx;
    if (moving) {
        aio_context_release(ctx);
    }
    aio_context_acquire(new_context);
    bdrv_attach_aio_context(bs, new_context);
    bdrv_parents_drained_end(bs, nullptr);
    // External events were disabled on the old context, so that is the one to enable, not the new
    // one.
    aio_enable_external(ctx);
    aio_context_release(new_context);
    if (moving) {
        aio_context_acquire(ctx);
    }
}

// Brings bs into ctx for a caller that holds ctx. bdrv_set_aio_context expects the node's present
// context to be held, so ctx is exchanged for the old one meanwhile and taken again before
// returning. Anything ctx protects may have changed by then.
void bdrv_join_aio_context(BlockNode *bs, AioContext *ctx)
{
    AioContext *old = bdrv_get_aio_context(bs);
    if (old == ctx) {
        bdrv_set_aio_context(bs, ctx);
        return;
    }
    aio_context_release(ctx);
    aio_context_acquire(old);
    bdrv_set_aio_context(bs, ctx);
    aio_context_release(old);
    aio_context_acquire(ctx);
}

// Registers callbacks for a user that follows the node from context to context. To remove them,
// the same two functions and the same opaque must be given.
void bdrv_add_aio_context_notifier(BlockNode *bs,
                                   void (*attached_aio_context)(AioContext *, void *),
                                   void (*detach_aio_context)(void *), void *opaque)
{
    auto *ban = g_new0(BdrvAioNotifier, 1);
    ban->attached_aio_context = attached_aio_context;
    ban->detach_aio_context = detach_aio_context;
    ban->opaque = opaque;
    ilist_insert_head<&BdrvAioNotifier::list>(&bs->aio_notifiers, ban);
}

void bdrv_remove_aio_context_notifier(BlockNode *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque)
{
    for (BdrvAioNotifier *ban = bs->aio_notifiers.first; ban; ban = ban->list.next) {
        if (ban->attached_aio_context == attached_aio_context &&
            ban->detach_aio_context == detach_aio_context && ban->opaque == opaque &&
            !ban->deleted) {
            // A callback may remove a notifier, even itself, while the list is walked. Unlinking
            // it then could free the entry the walk is about to visit, so it is flagged, and a
            // walk that meets the flag frees it.
            if (bs->walking_aio_notifiers) {
                ban->deleted = true;
            } else {
                ilist_remove<&BdrvAioNotifier::list>(ban);
                g_free(ban);
            }
            return;
        }
    }
    // Removing a notifier that was not registered, or was already removed, is a programming error.
    abort();
}
