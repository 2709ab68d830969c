// Events raised on another thread (as the migration thread raises its state
// changes) while a client keeps the same machine-protocol connection busy
// with commands: every event arrives once, in the order it was raised, and
// no event's bytes fall inside a reply's.
//
// The monitor listens on a real Unix socket, so its output meets the
// kernel's buffer: the client that sends everything before it reads makes
// the writes short and then refused, and the rest waits in the monitor's
// buffer behind a write watch.  Each row runs with and without the
// monitor's I/O thread (x-oob), reading each reply at once or only after
// every request has gone.  A client that leaves with output still held
// for it must not pass that output on to the next one.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "chardev/char.h"
#include "monitor/monitor-internal.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi-gen/zapi-events-migration.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"

namespace {

// Far beyond what any run needs: only a stuck run reaches them.
constexpr auto kBound = std::chrono::seconds(120);
constexpr int kEvents = 4000;
constexpr int kRequests = 1200;

struct Row {
    const char *name;
    bool io_thread;
    // Every request goes before any reply is read.
    bool burst;
};

std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << r.name;
}

// What the client saw on the connection.
struct Seen {
    std::vector<int64_t> passes;  // MIGRATION_PASS numbers, in arrival order
    std::vector<int64_t> ids;     // reply ids, in arrival order
    std::vector<std::string> bad; // lines that are not one whole value
    int greetings = 0;
    bool timed_out = false;
};

// One machine-protocol client on its own thread.
class Client {
public:
    explicit Client(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr),
                                         sizeof(addr)) == 0;
        // A monitor that stops reading fails the send instead of holding
        // this thread for ever.
        timeval tv = {.tv_sec = std::chrono::seconds(kBound).count(), .tv_usec = 0};
        if (connected_) {
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        }
    }
    ~Client()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool connected() const { return connected_; }
    // What arrived and is not taken as lines yet.
    const std::string &pending() const { return buf_; }

    bool send_text(const std::string &text)
    {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += size_t(n);
        }
        return true;
    }

    // Reads lines until done(seen) holds; false when the bound passes or
    // the connection ends first.
    template <typename Done> bool read_until(Seen *seen, Done done)
    {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (!done(*seen)) {
            size_t nl;
            while ((nl = buf_.find("\r\n")) != std::string::npos) {
                take_line(buf_.substr(0, nl), seen);
                buf_.erase(0, nl + 2);
                if (done(*seen)) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > end) {
                seen->timed_out = true;
                return false;
            }
            pollfd p = {.fd = fd_, .events = POLLIN, .revents = 0};
            if (poll(&p, 1, 1000) <= 0) {
                continue;
            }
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                return false;
            }
            buf_.append(chunk, size_t(n));
        }
        return true;
    }

private:
    static void take_line(const std::string &line, Seen *seen)
    {
        Error *err = nullptr;
        ZObject *obj = zobject_from_json(line.c_str(), &err);
        const ZDict *dict = zobject_to<ZDict>(obj);
        if (err || !dict) {
            error_free(err);
            zobject_unref(obj);
            seen->bad.push_back(line);
            return;
        }
        const char *event = zdict_get_try_str(dict, "event");
        if (zdict_haskey(dict, "ZMP")) {
            seen->greetings++;
        } else if (event && strcmp(event, "MIGRATION_PASS") == 0) {
            const ZDict *data = zobject_to<ZDict>(zdict_get(dict, "data"));
            seen->passes.push_back(data ? zdict_get_try_int(data, "pass", -1) : -1);
        } else if (!event && zdict_haskey(dict, "return")) {
            seen->ids.push_back(zdict_get_try_int(dict, "id", -1));
        } else {
            seen->bad.push_back(line);
        }
        zobject_unref(obj);
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

std::string request(int id)
{
    // A large reply every few requests, so that the writes end at many
    // different places within the values.
    const char *cmd = id % 8 == 0 ? "query-commands" : "query-version";
    return std::string("{\"execute\": \"") + cmd + "\", \"id\": " + std::to_string(id) + "}";
}

void client_session(const std::string &path, const Row &row, std::atomic<bool> *negotiated,
                    Seen *seen)
{
    Client c(path);
    if (!c.connected()) {
        seen->bad.push_back("no connection");
        return;
    }
    // Without "oob" the monitor takes one request at a time, so a burst is
    // never cut by a full queue; an x-oob monitor still answers through its
    // I/O thread.
    const std::string caps = "{\"execute\": \"zmp_capabilities\", \"id\": -2}";
    if (!c.read_until(seen, [](const Seen &s) { return s.greetings == 1; }) ||
        !c.send_text(caps) ||
        !c.read_until(seen, [](const Seen &s) { return !s.ids.empty(); })) {
        return;
    }
    seen->ids.clear();
    negotiated->store(true);
    for (int id = 0; id < kRequests; id++) {
        if (!c.send_text(request(id))) {
            seen->bad.push_back("send failed");
            return;
        }
        if (!row.burst &&
            !c.read_until(seen, [id](const Seen &s) { return s.ids.size() == size_t(id) + 1; })) {
            return;
        }
    }
    c.read_until(seen, [](const Seen &s) {
        return s.ids.size() >= size_t(kRequests) && !s.passes.empty() &&
               s.passes.back() == kEvents;
    });
}

// Once per process: the main loop and the monitor's globals with its I/O
// thread.
void init_monitors()
{
    static std::once_flag once;
    std::call_once(once, [] {
        module_call_init(MODULE_INIT_ZOM);
        ASSERT_EQ(zyva_init_main_loop(&error_abort), 0);
        zyva_mutex_lock_iothread();
        monitor_init_globals();
        zyva_mutex_unlock_iothread();
    });
}

// A machine-protocol monitor listening on DIR/m.sock in a directory of its
// own; the caller holds the big lock.
struct SocketMonitor {
    std::string dir;
    std::string path;
    Chardev *chr = nullptr;

    SocketMonitor(const std::string &label, bool io_thread)
    {
        char dir_template[] = "/tmp/zyva-event-threads-XXXXXX";
        if (!mkdtemp(dir_template)) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return;
        }
        dir = dir_template;
        path = dir + "/m.sock";
        chr = zyva_chr_new(label.c_str(), ("unix:" + path + ",server=on,wait=off").c_str());
        EXPECT_NE(chr, nullptr);
        int flags = MONITOR_USE_CONTROL | (io_thread ? MONITOR_USE_OOB : 0);
        if (chr) {
            EXPECT_TRUE(monitor_init(chr, flags, &error_abort));
        }
    }
    ~SocketMonitor()
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// Runs the main loop until *done (set by a thread that then wakes the
// loop) or far beyond any run's need; the caller holds the big lock.
void pump_until_done(const std::atomic<bool> &done)
{
    auto end = std::chrono::steady_clock::now() + kBound + std::chrono::seconds(10);
    while (!done.load() && std::chrono::steady_clock::now() < end) {
        main_loop_wait(false);
    }
}

class MonitorEventThreads : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override { init_monitors(); }
};

TEST_P(MonitorEventThreads, EveryEventArrivesOnceInOrderBesideTheReplies)
{
    const Row &row = GetParam();
    zyva_mutex_lock_iothread();
    SocketMonitor mon(std::string("ev-") + row.name, row.io_thread);
    const std::string &path = mon.path;
    if (!mon.chr) {
        zyva_mutex_unlock_iothread();
        return;
    }

    std::atomic<bool> negotiated{false};
    std::atomic<bool> client_done{false};
    Seen seen;
    std::thread client([&] {
        client_session(path, row, &negotiated, &seen);
        client_done.store(true);
        zyva_notify_event();
    });
    // Raised the way the migration thread raises its events: without the
    // big lock, while the main thread dispatches and answers.
    std::thread raiser([&] {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (!negotiated.load() && !client_done.load() &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        for (int pass = 1; pass <= kEvents && !client_done.load(); pass++) {
            zapi_event_send_migration_pass(pass, &error_abort);
            std::this_thread::yield();
        }
    });
    pump_until_done(client_done);
    zyva_mutex_unlock_iothread();
    client.join();
    raiser.join();

    EXPECT_FALSE(seen.timed_out);
    EXPECT_TRUE(seen.bad.empty()) << seen.bad.size() << " bad lines, the first: " << seen.bad[0];
    std::vector<int64_t> want_passes(kEvents);
    for (int i = 0; i < kEvents; i++) {
        want_passes[size_t(i)] = i + 1;
    }
    std::vector<int64_t> want_ids(kRequests);
    for (int i = 0; i < kRequests; i++) {
        want_ids[size_t(i)] = i;
    }
    EXPECT_EQ(seen.passes, want_passes);
    EXPECT_EQ(seen.ids, want_ids);
}

// A client that leaves with much of its output still unsent: the next
// client's first bytes are its own greeting, never the rest of what the
// last one was sent.
class MonitorNextClient : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { init_monitors(); }
};

TEST_P(MonitorNextClient, StartsAtItsGreeting)
{
    const bool io_thread = GetParam();
    zyva_mutex_lock_iothread();
    SocketMonitor mon(io_thread ? "next-iothread" : "next-main", io_thread);
    const std::string &path = mon.path;
    if (!mon.chr) {
        zyva_mutex_unlock_iothread();
        return;
    }

    std::atomic<bool> client_done{false};
    std::string first_bytes;
    Seen seen2;
    std::thread client([&] {
        {
            Client c(path);
            Seen seen;
            bool ok = c.connected() &&
                      c.read_until(&seen, [](const Seen &s) { return s.greetings == 1; }) &&
                      c.send_text("{\"execute\": \"zmp_capabilities\", \"id\": -2}") &&
                      c.read_until(&seen, [](const Seen &s) { return !s.ids.empty(); });
            // Large replies it never reads: the monitor still holds much
            // of them for it when it leaves.
            for (int id = 0; ok && id < 400; id++) {
                ok = c.send_text("{\"execute\": \"query-commands\", \"id\": " +
                                 std::to_string(id) + "}");
            }
            if (!ok) {
                seen2.bad.push_back("the first client failed");
            }
        }
        Client c2(path);
        if (!c2.connected()) {
            seen2.bad.push_back("no second connection");
        } else {
            c2.read_until(&seen2, [&](const Seen &s) {
                return s.greetings == 1 || !s.bad.empty() || c2.pending().size() > 4096;
            });
            first_bytes = c2.pending().substr(0, 64);
        }
        client_done.store(true);
        zyva_notify_event();
    });
    pump_until_done(client_done);
    zyva_mutex_unlock_iothread();
    client.join();

    EXPECT_EQ(seen2.greetings, 1) << "the second client's first bytes: " << first_bytes;
    EXPECT_TRUE(seen2.bad.empty()) << seen2.bad.size() << " bad lines, the first: "
                                   << seen2.bad[0].substr(0, 200);
    EXPECT_TRUE(seen2.ids.empty() && seen2.passes.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, MonitorEventThreads,
                         ::testing::Values(Row{"main_lockstep", false, false},
                                           Row{"main_burst", false, true},
                                           Row{"iothread_lockstep", true, false},
                                           Row{"iothread_burst", true, true}),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Threads, MonitorNextClient, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "iothread" : "main");
                         });

} // namespace
