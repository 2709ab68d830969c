// I/O threads: creation from "-object" options, work run in the thread, the
// calling thread's current context, query-iothreads, the polling
// properties, stopping and deletion, and the glib loop on demand.
#include "util/osdep.h"

#include "sysemu/iothread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "../zom/zom-test.h"
#include "main-context.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/tsan.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zobject/zjson.h"
#include "zobject/zobject.h"
#include "zobject/zstring.h"
#include "zom/object-interfaces.h"

namespace {

constexpr const char *RANGE_ERROR_FMT = "%s value must be in range [0, 9223372036854775807]";

std::string range_error(const char *name)
{
    char *msg = g_strdup_printf(RANGE_ERROR_FMT, name);
    std::string s = msg;
    g_free(msg);
    return s;
}

// The host's name of one of this process's threads ("" when it is gone).
std::string host_thread_name(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool host_thread_exists(int tid)
{
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// Whether one of this process's threads carries that host name.
bool host_thread_named(const std::string &name)
{
    for (auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (host_thread_name(std::stoi(entry.path().filename())) == name) {
            return true;
        }
    }
    return false;
}

// The host drops an ended thread from its lists shortly after the join.
bool wait_until_gone(int tid)
{
    for (int i = 0; i < 5000 && host_thread_exists(tid); i++) {
        g_usleep(1000);
    }
    return !host_thread_exists(tid);
}

// What a bottom half saw of the thread it ran on.
struct Probe {
    int tid = 0;
    std::string name;
    AioContext *current = nullptr;
    ZyvaEvent done;
};

void probe_cb(void *opaque)
{
    auto *p = static_cast<Probe *>(opaque);
    p->tid = zyva_get_thread_id();
    p->name = host_thread_name(p->tid);
    p->current = zyva_get_current_aio_context();
    zyva_event_set(&p->done);
}

// Runs a probe in ctx and waits for it.
void probe_in(AioContext *ctx, Probe *p)
{
    zyva_event_init(&p->done, false);
    aio_bh_schedule_oneshot(ctx, probe_cb, p);
    zyva_event_wait(&p->done);
    zyva_event_destroy(&p->done);
}

class IOThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zom_test_init();
        test_main_aio_context();
    }
    void TearDown() override
    {
        user_creatable_cleanup();
        zyva_opts_reset(&zyva_object_opts);
    }

    // As "-object <text>" does; null with the error set on failure.
    IOThread *add(const char *text, Error **errp)
    {
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_object_opts, text, true, &error_abort);
        Object *obj = user_creatable_add_opts(opts, errp);
        if (!obj) {
            zyva_opts_del(opts);
            return nullptr;
        }
        // "/objects" keeps it alive.
        object_unref(obj);
        return IOTHREAD(obj);
    }
};

TEST_F(IOThreadTest, WorkScheduledInItsContextRunsOnTheThreadNamedAfterTheId)
{
    static const struct {
        const char *id;
        const char *host_name;
    } cases[] = {
        {"disk0", "IO disk0"},
        // The host keeps 15 bytes.
        {"a-rather-long-identifier", "IO a-rather-lon"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        IOThread *iothread = add((std::string("iothread,id=") + c.id).c_str(), &error_abort);
        ASSERT_NE(iothread, nullptr);
        AioContext *ctx = iothread_get_aio_context(iothread);
        ASSERT_NE(ctx, nullptr);
        EXPECT_NE(ctx, zyva_get_aio_context());

        // Completion returned only after the thread reported its id.
        int tid = iothread->thread_id;
        EXPECT_NE(tid, zyva_get_thread_id());
        EXPECT_EQ(host_thread_name(tid), c.host_name);
        EXPECT_TRUE(host_thread_named(c.host_name));

        Probe p;
        probe_in(ctx, &p);
        EXPECT_EQ(p.tid, tid);
        EXPECT_EQ(p.name, c.host_name);
        EXPECT_EQ(p.current, ctx);

        char *id = iothread_get_id(iothread);
        EXPECT_STREQ(id, c.id);
        g_free(id);

        // Deleting it joins the thread.
        user_creatable_del(c.id, &error_abort);
        EXPECT_TRUE(wait_until_gone(tid));
    }
}

TEST_F(IOThreadTest, CurrentContextIsTheIOThreadsOwnElseTheMainLoops)
{
    AioContext *main_ctx = zyva_get_aio_context();
    ASSERT_NE(main_ctx, nullptr);
    EXPECT_EQ(zyva_get_current_aio_context(), main_ctx);

    IOThread *iothread = add("iothread,id=cur", &error_abort);
    Probe p;
    probe_in(iothread_get_aio_context(iothread), &p);
    EXPECT_EQ(p.current, iothread_get_aio_context(iothread));

    AioContext *in_plain_thread = nullptr;
    std::thread([&] { in_plain_thread = zyva_get_current_aio_context(); }).join();
    EXPECT_EQ(in_plain_thread, main_ctx);
    // The main thread's answer is unchanged by the I/O thread.
    EXPECT_EQ(zyva_get_current_aio_context(), main_ctx);
}

TEST_F(IOThreadTest, QueryListsUserCreatedIOThreadsWithTheirThreadIds)
{
    IOThread *a = add("iothread,id=qa,poll-grow=3,poll-shrink=2", &error_abort);
    IOThread *b = add("iothread,id=qb", &error_abort);
    IOThread *internal = iothread_create("qi", &error_abort);

    IOThreadInfoList *list = zmp_query_iothreads(&error_abort);
    int seen = 0;
    for (IOThreadInfoList *e = list; e; e = e->next) {
        IOThreadInfo *info = e->value;
        SCOPED_TRACE(info->id);
        IOThread *expect = strcmp(info->id, "qa") == 0 ? a : strcmp(info->id, "qb") == 0 ? b
                                                                                          : nullptr;
        ASSERT_NE(expect, nullptr) << "unexpected id";
        seen++;
        EXPECT_EQ(info->thread_id, expect->thread_id);
        EXPECT_EQ(host_thread_name(info->thread_id), std::string("IO ") + info->id);
        EXPECT_EQ(info->poll_max_ns, 0);
        EXPECT_EQ(info->poll_grow, expect == a ? 3 : 0);
        EXPECT_EQ(info->poll_shrink, expect == a ? 2 : 0);
    }
    EXPECT_EQ(seen, 2);
    zapi_free_IOThreadInfoList(list);
    iothread_destroy(internal);
}

TEST_F(IOThreadTest, QueryReplyWireForm)
{
    EXPECT_EQ(zmp_query_iothreads(&error_abort), nullptr);

    IOThread *iothread = add("iothread,id=w1,poll-grow=5", &error_abort);
    ZObject *ret = nullptr;
    zmp_marshal_query_iothreads(nullptr, &ret, &error_abort);
    ASSERT_NE(ret, nullptr);
    std::string expect = "[{\"id\": \"w1\", \"thread-id\": " +
                         std::to_string(iothread->thread_id) +
                         ", \"poll-max-ns\": 0, \"poll-grow\": 5, \"poll-shrink\": 0}]";
    ZObject *want = zobject_from_json(expect.c_str(), &error_abort);
    ZString *json = zobject_to_json(ret);
    EXPECT_TRUE(zobject_is_equal(ret, want)) << zstring_get_str(json);
    zobject_unref(json);
    zobject_unref(want);
    zobject_unref(ret);
}

TEST_F(IOThreadTest, RefusedPollingValuesLeaveTheStoredOnes)
{
    IOThread *iothread = add("iothread,id=poll,poll-grow=4,poll-shrink=6", &error_abort);
    Object *obj = OBJECT(iothread);

    static const struct {
        const char *name;
        int64_t value;
    } cases[] = {
        {"poll-max-ns", -1},
        {"poll-grow", -1},
        {"poll-shrink", INT64_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.value));
        int64_t before = object_property_get_int(obj, c.name, &error_abort);
        Error *err = nullptr;
        object_property_set_int(obj, c.value, c.name, &err);
        EXPECT_EQ(take_error(err), range_error(c.name));
        EXPECT_EQ(object_property_get_int(obj, c.name, &error_abort), before);
    }
    EXPECT_EQ(iothread->poll_max_ns, 0);
    EXPECT_EQ(iothread->poll_grow, 4);
    EXPECT_EQ(iothread->poll_shrink, 6);

    // Accepted values are stored, read back and reach the running context.
    object_property_set_int(obj, 32768, "poll-max-ns", &error_abort);
    EXPECT_EQ(object_property_get_int(obj, "poll-max-ns", &error_abort), 32768);
    EXPECT_EQ(iothread_get_aio_context(iothread)->poll_max_ns.load(), 32768);
    object_property_set_int(obj, 0, "poll-max-ns", &error_abort);
    EXPECT_EQ(iothread_get_aio_context(iothread)->poll_max_ns.load(), 0);
    object_property_set_int(obj, INT64_MAX, "poll-grow", &error_abort);
    object_property_set_int(obj, 0, "poll-shrink", &error_abort);
    EXPECT_EQ(object_property_get_int(obj, "poll-grow", &error_abort), INT64_MAX);
    EXPECT_EQ(object_property_get_int(obj, "poll-shrink", &error_abort), 0);
    EXPECT_STREQ(object_property_get_type(obj, "poll-max-ns", &error_abort), "int");
}

TEST_F(IOThreadTest, RefusedCreationLeavesNoObjectAndNoThread)
{
    static const struct {
        const char *text;
        std::string message;
    } cases[] = {
        {"iothread,id=bad,poll-max-ns=-1", range_error("poll-max-ns")},
        {"iothread,id=bad,poll-shrink=-3", range_error("poll-shrink")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        EXPECT_EQ(add(c.text, &err), nullptr);
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_FALSE(host_thread_named("IO bad"));
        EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "bad"), nullptr);
        EXPECT_EQ(iothread_by_id("bad"), nullptr);
    }
}

TEST_F(IOThreadTest, UncompletedIOThreadStoresPollingValuesAndFinalisesQuietly)
{
    Object *obj = object_new(TYPE_IOTHREAD);
    IOThread *iothread = IOTHREAD(obj);
    EXPECT_EQ(iothread_get_aio_context(iothread), nullptr);
    EXPECT_EQ(iothread->thread_id, -1);
    // Without a context nothing checks the polling time yet.
    object_property_set_int(obj, 32768, "poll-max-ns", &error_abort);
    EXPECT_EQ(object_property_get_int(obj, "poll-max-ns", &error_abort), 32768);
    Error *err = nullptr;
    object_property_set_int(obj, -2, "poll-grow", &err);
    EXPECT_EQ(take_error(err), range_error("poll-grow"));
    iothread_stop(iothread);
    object_unref(obj);
}

TEST_F(IOThreadTest, StoppingTwiceJoinsOnceAndTheObjectStays)
{
    IOThread *iothread = iothread_create("stop2", &error_abort);
    ASSERT_NE(iothread, nullptr);
    int tid = iothread->thread_id;
    EXPECT_EQ(host_thread_name(tid), "IO stop2");
    iothread_stop(iothread);
    iothread_stop(iothread);
    EXPECT_TRUE(wait_until_gone(tid));
    EXPECT_NE(iothread_get_aio_context(iothread), nullptr);
    iothread_destroy(iothread);
}

TEST_F(IOThreadTest, ByIdFindsOnlyUserCreatedIOThreads)
{
    IOThread *user = add("iothread,id=u1", &error_abort);
    IOThread *internal = iothread_create("i1", &error_abort);
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(iothread_by_id("u1"), user);
    EXPECT_EQ(iothread_by_id("/objects/u1"), user);
    EXPECT_EQ(iothread_by_id("i1"), nullptr);
    EXPECT_EQ(iothread_by_id("nothere"), nullptr);
    char *id = iothread_get_id(internal);
    EXPECT_STREQ(id, "i1");
    g_free(id);
    iothread_destroy(internal);
}

gboolean probe_source_cb(gpointer opaque)
{
    zyva_tsan_acquire(opaque);
    probe_cb(opaque);
    return G_SOURCE_REMOVE;
}

TEST_F(IOThreadTest, GlibContextIsMadeOnceAndRunByTheThread)
{
    IOThread *iothread = add("iothread,id=glib", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);

    // Asked for from two threads at once: one context.
    GMainContext *got[2] = {};
    std::thread other([&] { got[1] = iothread_get_g_main_context(iothread); });
    got[0] = iothread_get_g_main_context(iothread);
    other.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(iothread_get_g_main_context(iothread), got[0]);

    // A glib source of that context runs on the I/O thread...
    Probe from_glib;
    zyva_event_init(&from_glib.done, false);
    GSource *idle = g_idle_source_new();
    g_source_set_callback(idle, probe_source_cb, &from_glib, nullptr);
    // The probe reaches the I/O thread through glib.
    zyva_tsan_release(&from_glib);
    g_source_attach(idle, got[0]);
    g_source_unref(idle);
    zyva_event_wait(&from_glib.done);
    zyva_event_destroy(&from_glib.done);
    EXPECT_EQ(from_glib.tid, iothread->thread_id);
    EXPECT_EQ(from_glib.current, ctx);

    // ...and so does the event-loop context, through the glib loop.
    Probe from_bh;
    probe_in(ctx, &from_bh);
    EXPECT_EQ(from_bh.tid, iothread->thread_id);

    // The stop quits the glib loop.
    int tid = iothread->thread_id;
    user_creatable_del("glib", &error_abort);
    EXPECT_TRUE(wait_until_gone(tid));
}

// The stop and the creation of the glib context handled in one pass of
// the thread's poll: the thread must end rather than start a glib loop that
// nothing would quit.
TEST_F(IOThreadTest, StopInTheSamePassAsTheGlibContextEndsTheThread)
{
    IOThread *iothread = add("iothread,id=race", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);

    // Holds the thread inside one bottom half while the next two are queued.
    struct Hold {
        ZyvaEvent started;
        ZyvaEvent release;
    } hold;
    zyva_event_init(&hold.started, false);
    zyva_event_init(&hold.release, false);
    aio_bh_schedule_oneshot(ctx, [](void *opaque) {
        auto *h = static_cast<Hold *>(opaque);
        zyva_event_set(&h->started);
        zyva_event_wait(&h->release);
    }, &hold);
    zyva_event_wait(&hold.started);

    aio_bh_schedule_oneshot(ctx, [](void *opaque) {
        iothread_get_g_main_context(static_cast<IOThread *>(opaque));
    }, iothread);
    // The stop below queues its bottom half in front of this one; release
    // the thread only then, so both run in its next pass.
    BottomHalf *glib_bh = ctx->first_bh.load();
    std::thread releaser([&] {
        while (ctx->first_bh.load() == glib_bh) {
            g_usleep(100);
        }
        zyva_event_set(&hold.release);
    });
    int tid = iothread->thread_id;
    iothread_stop(iothread);
    releaser.join();
    EXPECT_TRUE(wait_until_gone(tid));
    zyva_event_destroy(&hold.started);
    zyva_event_destroy(&hold.release);
}

} // namespace
