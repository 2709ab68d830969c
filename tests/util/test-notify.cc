// Notifier lists: call order, removal during a walk and the veto of the
// value-returning flavour.
#include "util/osdep.h"
#include "util/notify.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A listener as real users write one: state with an embedded notifier.
struct Listener {
    const char *name;
    std::vector<std::string> *calls;
    bool remove_self = false;
    // The list links this member itself, not the Listener around it, so a Listener must stay at
    // the same address for as long as it is on a list.
    Notifier notifier;
};

// Reads data as a C string, so a walk that reaches a listener needs a non-null text. The
// empty-list test can pass null because no callback runs there.
void listener_notify(Notifier *n, void *data)
{
    Listener *l = container_of(n, Listener, notifier);
    l->calls->push_back(std::string(l->name) + ":" + static_cast<const char *>(data));
    // The call is recorded first, so a listener that removes itself still shows up once. Removal
    // only unlinks the notifier; the Listener belongs to the test and outlives the walk.
    if (l->remove_self) {
        notifier_remove(n);
    }
}

struct Voter {
    const char *name;
    int vote;
    std::vector<std::string> *calls;
    NotifierWithReturn notifier;
};

int voter_notify(NotifierWithReturn *n, void *data)
{
    Voter *v = container_of(n, Voter, notifier);
    // The list must hand data through untouched. The tests pass the address of the calls vector,
    // which each voter also holds, so the two pointers can be compared.
    EXPECT_EQ(data, v->calls);
    v->calls->push_back(v->name);
    return v->vote;
}

TEST(NotifierList, EmptyListNotifiesNobody)
{
    NotifierList list;
    notifier_list_init(&list);
    notifier_list_notify(&list, nullptr);

    NotifierWithReturnList rlist;
    notifier_with_return_list_init(&rlist);
    // With nobody to ask, the result is 0, the same answer as when each voter lets the walk go on.
    EXPECT_EQ(notifier_with_return_list_notify(&rlist, nullptr), 0);
}

TEST(NotifierList, LaterListenersAreCalledFirst)
{
    std::vector<std::string> calls;
    Listener a{ "a", &calls }, b{ "b", &calls }, c{ "c", &calls };
    NotifierList list;
    notifier_list_init(&list);
    // Iterates over pointers so that the notifiers inside a, b and c are the ones linked. A list
    // of Listener values would link copies that vanish after the loop.
    for (Listener *l : { &a, &b, &c }) {
        l->notifier.notify = listener_notify;
        notifier_list_add(&list, &l->notifier);
    }
    char data[] = "reset";
    notifier_list_notify(&list, data);
    EXPECT_EQ(calls, (std::vector<std::string>{ "c:reset", "b:reset", "a:reset" }));
}

TEST(NotifierList, RemoveUnlinksHeadMiddleAndTail)
{
    // The index counts in the order of adding, while calls run in reverse. Index 2 is "c", added
    // last and therefore the head; index 0 is "a", the tail.
    const struct {
        const char *name;
        int removed;
        std::vector<std::string> left;
    } cases[] = {
        { "head", 2, { "b:x", "a:x" } },
        { "middle", 1, { "c:x", "a:x" } },
        { "tail", 0, { "c:x", "b:x" } },
    };
    for (const auto &tc : cases) {
        std::vector<std::string> calls;
        Listener ls[3] = { { "a", &calls }, { "b", &calls }, { "c", &calls } };
        NotifierList list;
        for (Listener &l : ls) {
            l.notifier.notify = listener_notify;
            notifier_list_add(&list, &l.notifier);
        }
        notifier_remove(&ls[tc.removed].notifier);
        char data[] = "x";
        notifier_list_notify(&list, data);
        EXPECT_EQ(calls, tc.left) << tc.name;

        // The list stays sound for later additions and removals.
        calls.clear();
        // Adding again puts the removed notifier at the head, so all three are linked once more
        // before the loop takes each one off exactly once.
        notifier_list_add(&list, &ls[tc.removed].notifier);
        for (Listener &l : ls) {
            notifier_remove(&l.notifier);
        }
        notifier_list_notify(&list, data);
        EXPECT_TRUE(calls.empty()) << tc.name;
        EXPECT_EQ(list.head, nullptr) << tc.name;
    }
}

TEST(NotifierList, ListenerMayRemoveItselfDuringTheWalk)
{
    std::vector<std::string> calls;
    // Both c, the head, and b, the next one called, unlink themselves. The walk must still get
    // from c to b and from b to a, and the second walk then finds a alone.
    Listener a{ "a", &calls }, b{ "b", &calls, true }, c{ "c", &calls, true };
    NotifierList list;
    notifier_list_init(&list);
    for (Listener *l : { &a, &b, &c }) {
        l->notifier.notify = listener_notify;
        notifier_list_add(&list, &l->notifier);
    }
    char first[] = "1";
    notifier_list_notify(&list, first);
    char second[] = "2";
    notifier_list_notify(&list, second);
    EXPECT_EQ(calls, (std::vector<std::string>{ "c:1", "b:1", "a:1", "a:2" }));
}

TEST(NotifierWithReturnList, FirstNonZeroStopsTheWalk)
{
    // With votes 0, -5, 0 the third voter passes, the second returns -5 and the first is never
    // asked. With 7, 0, 0 the non-zero vote belongs to the last one called, so all three are
    // recorded.
    const struct {
        int votes[3]; // in the order added; the last added is called first
        int result;
        std::vector<std::string> called;
    } cases[] = {
        { { 0, 0, 0 }, 0, { "third", "second", "first" } },
        { { 0, -5, 0 }, -5, { "third", "second" } },
        { { 7, 0, 0 }, 7, { "third", "second", "first" } },
        { { 0, 0, -EBUSY }, -EBUSY, { "third" } },
    };
    for (const auto &tc : cases) {
        std::vector<std::string> calls;
        Voter vs[3] = { { "first", tc.votes[0], &calls },
                        { "second", tc.votes[1], &calls },
                        { "third", tc.votes[2], &calls } };
        NotifierWithReturnList list;
        notifier_with_return_list_init(&list);
        for (Voter &v : vs) {
            v.notifier.notify = voter_notify;
            notifier_with_return_list_add(&list, &v.notifier);
        }
        EXPECT_EQ(notifier_with_return_list_notify(&list, &calls), tc.result);
        EXPECT_EQ(calls, tc.called);

        calls.clear();
        // Takes out the head and the tail, leaving the middle voter. It is called whatever it
        // votes, so the expected record is the same for each case.
        notifier_with_return_remove(&vs[2].notifier);
        notifier_with_return_remove(&vs[0].notifier);
        notifier_with_return_list_notify(&list, &calls);
        EXPECT_EQ(calls, (std::vector<std::string>{ "second" }));
    }
}

} // namespace
