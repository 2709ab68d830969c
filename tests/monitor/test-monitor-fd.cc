// Descriptors handed to the monitor: names or numbers for other parts
// (monitor_fd_param), the ids and order of descriptor sets, the
// duplicates that "/dev/fdset/N" hands out, and when a set closes what it
// holds.  Sets are process-wide: each test removes what it added.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "capture-monitor.h"
#include "machine-run-state.h"
#include "monitor/monitor-internal.h"
#include "take-error.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-misc.h"

namespace {

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Whether a and b are the same open file.
bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// Stores fd under name in mon, as "getfd" does.
void store_named(Monitor *mon, const char *name, int fd)
{
    auto *f = g_new0(MonFd, 1);
    f->name = g_strdup(name);
    f->fd = fd;
    ilist_insert_head<&MonFd::link>(&mon->fds, f);
}

// Adds fd to a set, to the given one when id >= 0; the set's id.
int64_t add(int fd, int64_t id = -1, const char *opaque = nullptr)
{
    AddFdInfo *info =
        monitor_fdset_add_fd(fd, id >= 0, id, opaque != nullptr, opaque, &error_abort);
    int64_t got = info->fdset_id;
    zapi_free_AddFdInfo(info);
    return got;
}

// The sets in query-fdsets order, as "id:fd,fd ..." words.
std::string fdsets()
{
    FdsetInfoList *list = zmp_query_fdsets(&error_abort);
    std::string out;
    for (FdsetInfoList *s = list; s; s = s->next) {
        out += (out.empty() ? "" : " ") + std::to_string(s->value->fdset_id) + ":";
        for (FdsetFdInfoList *f = s->value->fds; f; f = f->next) {
            out += std::to_string(f->value->fd) + (f->next ? "," : "");
        }
    }
    zapi_free_FdsetInfoList(list);
    return out;
}

// Removes every descriptor of the set and cleans it up (the machine runs).
void remove_set(int64_t id)
{
    zmp_remove_fd(id, false, 0, &error_abort);
}

// One session is open, so a clean-up closes only removed descriptors.
class MonitorFd : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_machine_set_running();
        mon_refcount++;
        ASSERT_EQ(fdsets(), "");
    }
    void TearDown() override
    {
        mon_refcount--;
        EXPECT_EQ(fdsets(), "");
    }
};

TEST_F(MonitorFd, ParamsAreNamesOfTheMonitorOrDescriptorNumbers)
{
    CaptureMonitor mon;
    int named = dup(STDERR_FILENO);
    store_named(mon.get(), "log", named);
    const struct {
        Monitor *mon;
        const char *text;
        int fd;
        const char *error;
    } cases[] = {
        {mon.get(), "7", 7, nullptr},
        {nullptr, "7", 7, nullptr},
        {mon.get(), "log", named, nullptr},
        // Taken once.
        {mon.get(), "log", -1, "File descriptor named 'log' has not been found"},
        {nullptr, "log", -1, "Invalid file descriptor number 'log'"},
        {mon.get(), "7x", -1, "Invalid file descriptor number '7x'"},
        {nullptr, "-1", -1, "Invalid file descriptor number '-1'"},
        {nullptr, "", -1, "Invalid file descriptor number ''"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(monitor_fd_param(c.mon, c.text, &err), c.fd) << c.text;
        EXPECT_EQ(take_error(err), c.error ? c.error : "") << c.text;
    }
    close(named);
    // A named descriptor taken out is the caller's; one left behind goes
    // with its monitor.
    int left = dup(STDERR_FILENO);
    {
        CaptureMonitor other;
        store_named(other.get(), "left", left);
    }
    EXPECT_FALSE(is_open(left));
}

TEST_F(MonitorFd, NewSetsTakeTheFirstGapAndStayInOrder)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int a = dup(p[1]), b = dup(p[1]), c = dup(p[1]), d = dup(p[1]), e = dup(p[1]);
    EXPECT_EQ(add(a), 0);
    EXPECT_EQ(add(b), 1);
    EXPECT_EQ(add(c, 3), 3);
    EXPECT_EQ(add(d), 2);
    EXPECT_EQ(add(e, 3, "second"), 3);
    // Descending ids; a set's descriptors oldest first.
    EXPECT_EQ(fdsets(), "3:" + std::to_string(c) + "," + std::to_string(e) +
                            " 2:" + std::to_string(d) + " 1:" + std::to_string(b) +
                            " 0:" + std::to_string(a));
    Error *err = nullptr;
    EXPECT_EQ(monitor_fdset_add_fd(p[1], true, -1, false, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Parameter 'fdset-id' expects a non-negative value");
    EXPECT_TRUE(is_open(p[1])) << "the caller closes a refused descriptor";

    zmp_remove_fd(3, true, e + 100, &err);
    EXPECT_EQ(take_error(err),
              "File descriptor named 'fdset-id:3, fd:" + std::to_string(e + 100) + "' not found");
    zmp_remove_fd(4, false, 0, &err);
    EXPECT_EQ(take_error(err), "File descriptor named 'fdset-id:4' not found");
    // The name is cut to 59 characters.
    zmp_remove_fd(INT64_MAX, true, INT64_MIN, &err);
    const std::string cut =
        ("fdset-id:" + std::to_string(INT64_MAX) + ", fd:" + std::to_string(INT64_MIN))
            .substr(0, 59);
    EXPECT_EQ(take_error(err), "File descriptor named '" + cut + "' not found");

    zmp_remove_fd(3, true, e, &error_abort);
    EXPECT_FALSE(is_open(e));
    for (int64_t id : {0, 1, 2, 3}) {
        remove_set(id);
    }
    for (int fd : {a, b, c, d}) {
        EXPECT_FALSE(is_open(fd));
    }
    close(p[0]);
    close(p[1]);
}

TEST_F(MonitorFd, DevFdsetOpensACloseOnExecDuplicateOfTheRightMode)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int64_t id = add(p[1]);
    int dup_fd = zyva_open(("/dev/fdset/" + std::to_string(id)).c_str(), O_WRONLY);
    ASSERT_GE(dup_fd, 0);
    EXPECT_NE(dup_fd, p[1]);
    EXPECT_TRUE(same_file(dup_fd, p[1]));
    EXPECT_TRUE(fcntl(dup_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(monitor_fdset_dup_fd_find(dup_fd), id);
    EXPECT_EQ(monitor_fdset_dup_fd_add(id, dup_fd), -1) << "listed twice";

    const struct {
        std::string path;
        int flags;
        int error;
    } refusals[] = {
        {"/dev/fdset/" + std::to_string(id), O_RDONLY, EACCES},
        {"/dev/fdset/" + std::to_string(id), O_RDWR, EACCES},
        {"/dev/fdset/" + std::to_string(id + 1), O_WRONLY, ENOENT},
        {"/dev/fdset/x", O_WRONLY, EINVAL},
        {"/dev/fdset/-1", O_WRONLY, EINVAL},
    };
    for (const auto &r : refusals) {
        errno = 0;
        EXPECT_EQ(zyva_open(r.path.c_str(), r.flags), -1) << r.path;
        EXPECT_EQ(errno, r.error) << r.path;
    }

    // In use elsewhere, the set survives the removal of its descriptor.
    zmp_remove_fd(id, false, 0, &error_abort);
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_EQ(fdsets(), std::to_string(id) + ":");
    EXPECT_EQ(zyva_close(dup_fd), 0);
    EXPECT_EQ(monitor_fdset_dup_fd_find(dup_fd), -1);
    close(p[0]);
}

TEST_F(MonitorFd, AStoppedMachineKeepsRemovedDescriptorsOpen)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int64_t id = add(p[1]);
    test_machine_change(false, RUN_STATE_PAUSED);
    zmp_remove_fd(id, true, p[1], &error_abort);
    EXPECT_TRUE(is_open(p[1]));
    monitor_fdsets_cleanup();
    EXPECT_TRUE(is_open(p[1]));
    test_machine_change(true, RUN_STATE_RUNNING);
    monitor_fdsets_cleanup();
    EXPECT_FALSE(is_open(p[1]));
    close(p[0]);
}

TEST_F(MonitorFd, OnceNoSessionIsOpenAnUnusedSetIsClosed)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int kept = dup(p[1]);
    add(p[1]);
    add(kept);
    monitor_fdsets_cleanup();
    EXPECT_TRUE(is_open(p[1]));
    // The last session closes; a set whose duplicate is in use stays.
    int dup_fd = zyva_open("/dev/fdset/1", O_WRONLY);
    ASSERT_GE(dup_fd, 0);
    mon_refcount--;
    monitor_fdsets_cleanup();
    EXPECT_FALSE(is_open(p[1]));
    EXPECT_TRUE(is_open(kept));
    EXPECT_EQ(zyva_close(dup_fd), 0);
    EXPECT_FALSE(is_open(kept));
    mon_refcount++;
    close(p[0]);
}

} // namespace
