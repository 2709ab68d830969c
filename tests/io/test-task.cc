// I/O tasks and the DNS resolver: errors kept and handed over once, worker
// threads completing in a chosen context, and lookups against the host's
// resolver.
#include "util/osdep.h"

#include "io/dns-resolver.h"
#include "io/task.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io-test.h"
#include "util/error.h"

namespace {

// A plain object to be the tasks' source.
Object *new_source()
{
    // Returns a reference that the test itself must drop, which each test does after its task has
    // completed.
    return object_new(TYPE_ZIO_DNS_RESOLVER);
}

struct Done {
    int calls = 0;
    std::string error;
    bool opaque_released = false;
    bool in_context = false;
    // Stays null in tests that do not care about the context, and in_context is then false.
    GMainContext *expected = nullptr;
    std::thread::id thread;
    // Set by the worker; read by the callback before the worker's opaque
    // is released.
    std::atomic<bool> *worker_opaque_alive = nullptr;
    bool worker_opaque_seen_alive = false;
};

void on_done(ZIOTask *task, void *opaque)
{
    auto *d = static_cast<Done *>(opaque);
    // A count rather than a flag, so a task that completes twice is noticed.
    d->calls++;
    Error *err = nullptr;
    // Takes the error out of the task; after a success d->error keeps its empty text.
    if (zio_task_propagate_error(task, &err)) {
        d->error = take_error(err);
    }
    // Ownership is held by the thread that is iterating the context, so this is true only when the
    // callback is dispatched from the expected loop.
    d->in_context = d->expected && g_main_context_is_owner(d->expected);
    d->thread = std::this_thread::get_id();
    if (d->worker_opaque_alive) {
        // Has to be sampled inside the callback: by the time the test looks, the worker's opaque
        // has been released and the flag is false.
        d->worker_opaque_seen_alive = d->worker_opaque_alive->load();
    }
}

void release_done(void *opaque)
{
    static_cast<Done *>(opaque)->opaque_released = true;
}

TEST(Task, FirstErrorIsKeptAndHandedOverOnce)
{
    Object *src = new_source();
    Done d;
    ZIOTask *task = zio_task_new(src, on_done, &d, release_done);
    EXPECT_EQ(zio_task_get_source(task), src);

    Error *first = nullptr, *second = nullptr;
    error_set_generic(&first, "first");
    error_set_generic(&second, "second");
    zio_task_set_error(task, first);
    // The first error wins, as the check below shows. The test does not free the second one
    // either, since both were passed to the task.
    zio_task_set_error(task, second);

    Error *got = nullptr;
    EXPECT_TRUE(zio_task_propagate_error(task, &got));
    EXPECT_EQ(take_error(got), "first");
    // The error was handed over by the first call, so a second call reports none and got ends up
    // null.
    EXPECT_FALSE(zio_task_propagate_error(task, &got));
    EXPECT_EQ(got, nullptr);

    // Completes directly in this thread: the callback has run and the opaque is released by the
    // next line, with no main loop involved.
    zio_task_complete(task);
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.opaque_released);
    object_unref(src);
}

TEST(Task, ResultPointerIsReleasedWithTheTask)
{
    Object *src = new_source();
    Done d;
    ZIOTask *task = zio_task_new(src, on_done, &d, nullptr);
    char *result = g_strdup("result");
    zio_task_set_result_pointer(task, result, g_free);
    // The very same pointer comes back, not a copy, so it must not be used after the task
    // completes and g_free has run on it.
    EXPECT_EQ(zio_task_get_result_pointer(task), result);
    // Under the sanitizer a leak of `result` would show here.
    zio_task_complete(task);
    EXPECT_EQ(d.calls, 1);
    object_unref(src);
}

// The alive flag is atomic because release and callback access it apart from the worker. The
// thread id is a plain field, written in the worker and read by the test only after the completion
// has been delivered.
struct WorkerArg {
    std::atomic<bool> alive{true};
    std::thread::id thread;
};

void worker_fail(ZIOTask *task, void *opaque)
{
    auto *w = static_cast<WorkerArg *>(opaque);
    w->thread = std::this_thread::get_id();
    Error *err = nullptr;
    error_set_generic(&err, "worker failed");
    // The error is left in the task for on_done() to collect in the other thread; the worker does
    // not complete the task itself.
    zio_task_set_error(task, err);
}

void worker_release(void *opaque)
{
    static_cast<WorkerArg *>(opaque)->alive = false;
}

TEST(Task, ThreadCompletesInTheGivenContextBeforeTheWorkerOpaqueGoes)
{
    GMainContext *ctx = g_main_context_new();
    Object *src = new_source();
    WorkerArg warg;
    Done d;
    d.expected = ctx;
    d.worker_opaque_alive = &warg.alive;

    ZIOTask *task = zio_task_new(src, on_done, &d, release_done);
    zio_task_run_in_thread(task, worker_fail, &warg, worker_release, ctx);
    run_context_until(ctx, [&] { return d.calls != 0; });
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.error, "worker failed");
    EXPECT_TRUE(d.in_context);
    // run_context_until() iterates ctx in the test's own thread, so the callback belongs here,
    // while the worker function must have run elsewhere.
    EXPECT_EQ(d.thread, std::this_thread::get_id());
    EXPECT_NE(warg.thread, std::this_thread::get_id());
    EXPECT_TRUE(d.worker_opaque_seen_alive);
    // Together with the line above this fixes the order: the callback still saw the worker's
    // opaque alive, and it was released afterwards.
    EXPECT_FALSE(warg.alive);
    EXPECT_TRUE(d.opaque_released);
    object_unref(src);
    g_main_context_unref(ctx);
}

// A source that is ready on every pass, as the main loop's own is while
// the monitor has a request queued and a client keeps another coming.
struct BusySource {
    // Must be the first member: GLib allocates the whole struct but handles it as a GSource, and
    // dispatch casts that pointer back. The memory starts zeroed, so the counter needs no set-up.
    GSource base;
    int dispatches;
};

// Ready in both prepare and check, with a zero timeout, so the context never sleeps. Returning
// G_SOURCE_CONTINUE keeps the source attached after each dispatch.
GSourceFuncs busy_source_funcs = {
    .prepare = [](GSource *, gint *timeout) -> gboolean {
        *timeout = 0;
        return TRUE;
    },
    .check = [](GSource *) -> gboolean { return TRUE; },
    .dispatch = [](GSource *source, GSourceFunc, gpointer) -> gboolean {
        reinterpret_cast<BusySource *>(source)->dispatches++;
        return G_SOURCE_CONTINUE;
    },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

void worker_nothing(ZIOTask *, void *) {}

// A context that always has other work ready at the default priority still
// completes the task: the completion must not wait for an idle moment that
// a busy main loop never has (an outgoing migration's connection would
// stay unused and the migration in its set-up).
TEST(Task, ThreadCompletesInAContextThatIsNeverIdle)
{
    GMainContext *ctx = g_main_context_new();
    auto *busy =
        reinterpret_cast<BusySource *>(g_source_new(&busy_source_funcs, sizeof(BusySource)));
    // Its priority stays at the default, 0. GLib dispatches only the most urgent ready priority in
    // a pass, so a completion queued at the idle priority, 200, would never get its turn here.
    g_source_attach(&busy->base, ctx);
    Object *src = new_source();
    Done d;
    d.expected = ctx;

    ZIOTask *task = zio_task_new(src, on_done, &d, release_done);
    zio_task_run_in_thread(task, worker_nothing, nullptr, nullptr, ctx);
    // Bounded generously: the worker only has to be scheduled once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (d.calls == 0 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(ctx, FALSE);
    }
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.in_context);
    EXPECT_TRUE(d.opaque_released);
    // The busy source went on being served beside it.
    EXPECT_GT(busy->dispatches, 0);

    // Destroying detaches the source from the context, and the unref then gives back the reference
    // from its creation. The counter had to be read before this.
    g_source_destroy(&busy->base);
    g_source_unref(&busy->base);
    object_unref(src);
    g_main_context_unref(ctx);
}

// The caller of a lookup owns both the array and each address in it, so both levels are freed.
void free_addresses(size_t n, SocketAddress **addrs)
{
    for (size_t i = 0; i < n; i++) {
        zapi_free_SocketAddress(addrs[i]);
    }
    g_free(addrs);
}

// The host resolver's own answer, as numeric host texts in its order.
std::vector<std::string> host_answers(const char *host, const char *port)
{
    struct addrinfo hints = {};
    // With a null host this flag asks for the wildcard addresses to listen on. The stream type
    // below keeps getaddrinfo() from repeating each address once per socket type.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(host, port, &hints, &res) != 0) {
        return out;
    }
    for (auto *e = res; e; e = e->ai_next) {
        char h[65];
        // Formats the address as digits without a reverse lookup, the form that the resolver's
        // results are compared in.
        getnameinfo(e->ai_addr, e->ai_addrlen, h, sizeof(h), nullptr, 0, NI_NUMERICHOST);
        out.push_back(h);
    }
    freeaddrinfo(res);
    return out;
}

TEST(DnsResolver, OneInstance)
{
    EXPECT_EQ(zio_dns_resolver_get_instance(), zio_dns_resolver_get_instance());
}

TEST(DnsResolver, EmptyHostGivesTheWildcardsOfTheHostResolver)
{
    SocketAddress *addr = inet_address("", "5900");
    // The port range end is no part of name resolution, so it has to be copied into each result:
    // 5900 with an end of 5905 must come back with both.
    addr->u.inet.has_to = true;
    addr->u.inet.to = 5905;
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    ASSERT_EQ(zio_dns_resolver_lookup_sync(zio_dns_resolver_get_instance(), addr, &n, &addrs,
                                           &error_abort),
              0);
    // The number and order of wildcards depend on the host's IPv4 and IPv6 set-up, so the expected
    // list is asked of the same host instead of written down.
    std::vector<std::string> expected = host_answers(nullptr, "5900");
    ASSERT_EQ(n, expected.size());
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(addrs[i]->type, SOCKET_ADDRESS_TYPE_INET);
        EXPECT_EQ(addrs[i]->u.inet.host, expected[i]);
        EXPECT_STREQ(addrs[i]->u.inet.port, "5900");
        // A result already holds a numeric address, and the flag says so to whoever resolves or
        // uses it next.
        EXPECT_TRUE(addrs[i]->u.inet.has_numeric && addrs[i]->u.inet.numeric);
        EXPECT_TRUE(addrs[i]->u.inet.has_to);
        EXPECT_EQ(addrs[i]->u.inet.to, 5905);
    }
    free_addresses(n, addrs);
    zapi_free_SocketAddress(addr);
}

TEST(DnsResolver, Failures)
{
    ZIODNSResolver *r = zio_dns_resolver_get_instance();
    // Starts at a value no failure should leave, so the zero checked below must have been written
    // by the lookup.
    size_t n = 7;
    SocketAddress **addrs = nullptr;
    Error *err = nullptr;

    SocketAddress *nohost = inet_address("", "1");
    g_free(nohost->u.inet.host);
    // Cleared after the free, or zapi_free_SocketAddress() would free the old pointer a second
    // time.
    nohost->u.inet.host = nullptr;
    EXPECT_EQ(zio_dns_resolver_lookup_sync(r, nohost, &n, &addrs, &err), -1);
    EXPECT_EQ(take_error(err), "host not specified");
    EXPECT_EQ(n, 0u);
    zapi_free_SocketAddress(nohost);

    SocketAddress *neither = inet_address("127.0.0.1", "1");
    // Sets only the presence flags. The values stay as inet_address() left them, which the lookup
    // takes as both families being turned off.
    neither->u.inet.has_ipv4 = neither->u.inet.has_ipv6 = true;
    EXPECT_EQ(zio_dns_resolver_lookup_sync(r, neither, &n, &addrs, &err), -1);
    EXPECT_EQ(take_error(err), "Cannot disable IPv4 and IPv6 at same time");
    zapi_free_SocketAddress(neither);

    // A name that the numeric flag forbids resolving.
    SocketAddress *named = inet_address("localhost", "1");
    named->u.inet.has_numeric = named->u.inet.numeric = true;
    EXPECT_EQ(zio_dns_resolver_lookup_sync(r, named, &n, &addrs, &err), -1);
    // The tail comes from gai_strerror() because the C library words it; EAI_NONAME is the code
    // for a name given where only a numeric host is allowed.
    EXPECT_EQ(take_error(err), std::string("address resolution failed for localhost:1: ") +
                                   gai_strerror(EAI_NONAME));
    zapi_free_SocketAddress(named);
}

TEST(DnsResolver, UnixAddressIsCopied)
{
    auto *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_UNIX;
    addr->u.z_unix.path = g_strdup("/tmp/sock");
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    ASSERT_EQ(zio_dns_resolver_lookup_sync(zio_dns_resolver_get_instance(), addr, &n, &addrs,
                                           &error_abort),
              0);
    ASSERT_EQ(n, 1u);
    // The result must be an object of its own: both are freed below, and a shared one would be
    // freed twice.
    EXPECT_NE(addrs[0], addr);
    EXPECT_EQ(addrs[0]->type, SOCKET_ADDRESS_TYPE_UNIX);
    EXPECT_STREQ(addrs[0]->u.z_unix.path, "/tmp/sock");
    free_addresses(n, addrs);
    zapi_free_SocketAddress(addr);
}

struct Lookup {
    bool done = false;
    size_t n = 0;
    SocketAddress **addrs = nullptr;
    std::string error;
};

void on_lookup(ZIOTask *task, void *opaque)
{
    auto *l = static_cast<Lookup *>(opaque);
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        l->error = take_error(err);
    }
    // Called after a failure as well, where it has to leave a count of 0 and a null array, as the
    // second half of the async test checks.
    zio_dns_resolver_lookup_result(zio_dns_resolver_get_instance(), task, &l->n, &l->addrs);
    l->done = true;
}

TEST(DnsResolver, AsyncLookupCompletesInTheDefaultContext)
{
    SocketAddress *addr = inet_address("127.0.0.1", "80");
    Lookup l;
    zio_dns_resolver_lookup_async(zio_dns_resolver_get_instance(), addr, on_lookup, &l, nullptr);
    // Freed while the lookup may still be running, so the task has to work from its own copy of
    // the address.
    zapi_free_SocketAddress(addr);
    ASSERT_TRUE(run_context_until(nullptr, [&] { return l.done; }));
    EXPECT_EQ(l.error, "");
    ASSERT_EQ(l.n, 1u);
    EXPECT_STREQ(l.addrs[0]->u.inet.host, "127.0.0.1");
    EXPECT_STREQ(l.addrs[0]->u.inet.port, "80");
    free_addresses(l.n, l.addrs);

    SocketAddress *bad = inet_address("", "1");
    // The same refusal as in the synchronous test, but here it arrives through the callback, since
    // the call that starts the lookup has no error argument.
    bad->u.inet.has_ipv4 = bad->u.inet.has_ipv6 = true;
    Lookup lb;
    zio_dns_resolver_lookup_async(zio_dns_resolver_get_instance(), bad, on_lookup, &lb, nullptr);
    zapi_free_SocketAddress(bad);
    ASSERT_TRUE(run_context_until(nullptr, [&] { return lb.done; }));
    EXPECT_EQ(lb.error, "Cannot disable IPv4 and IPv6 at same time");
    EXPECT_EQ(lb.n, 0u);
    // Nothing was handed over, so there is no array to free on this path.
    EXPECT_EQ(lb.addrs, nullptr);
}

} // namespace
