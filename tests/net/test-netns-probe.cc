// What the namespace tests ask before they run: a root that can make a
// namespace but not enter one (a chroot whose root is a plain directory,
// where "ip netns exec" cannot make / a slave mount) has no usable
// namespaces, so those tests skip there instead of failing.  The chroot is
// made in a mount namespace of a child of the test; needs root, ip netns
// and a mount namespace, and skips naming what is missing.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "net/netns.h"
#include "program-run.h"

namespace {

// A root under dir that shares the host's programs and devices through
// binds made in the caller's own mount namespace, and whose / is no mount
// point.  made lists what was created, for removal afterwards.
bool make_root(const std::string &dir, std::vector<std::string> *made)
{
    auto new_dir = [&](const std::string &p) {
        if (mkdir(p.c_str(), 0755) != 0) {
            return false;
        }
        made->push_back(p);
        return true;
    };
    for (const char *d : {"usr", "etc", "dev", "proc", "sys", "bin", "sbin", "lib", "lib64"}) {
        std::string from = std::string("/") + d;
        std::string to = dir + "/" + d;
        char link[PATH_MAX];
        ssize_t n = readlink(from.c_str(), link, sizeof(link) - 1);
        if (n > 0) {
            link[n] = '\0';
            if (symlink(link, to.c_str()) != 0) {
                return false;
            }
            made->push_back(to);
            continue;
        }
        struct stat st;
        if (stat(from.c_str(), &st) != 0) {
            continue;
        }
        if (!new_dir(to) ||
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return false;
        }
    }
    if (!new_dir(dir + "/run") || !new_dir(dir + "/var")) {
        return false;
    }
    if (symlink("../run", (dir + "/var/run").c_str()) != 0) {
        return false;
    }
    made->push_back(dir + "/var/run");
    // "ip netns add" makes this one.
    made->push_back(dir + "/run/netns");
    return true;
}

// In a child: a mount namespace of its own, the root above, chroot, and
// what netns_missing() answers there, written to fd.  Exit status 2 when
// the mount namespace could not be made, 3 when the root could not.
[[noreturn]] void probe_in_chroot(const std::string &dir, int fd)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(2);
    }
    std::vector<std::string> made;
    if (!make_root(dir, &made) || chroot(dir.c_str()) != 0 || chdir("/") != 0) {
        _exit(3);
    }
    std::string missing = zyva_test::netns_missing();
    ssize_t n = write(fd, missing.data(), missing.size());
    _exit(n == ssize_t(missing.size()) ? 0 : 1);
}

TEST(NetnsProbe, ANamespaceThatCannotBeEnteredCountsAsMissing)
{
    // Here, where the test runs, namespaces must work for the probe's
    // answer inside the chroot to mean anything.
    ZYVA_SKIP_WITHOUT_NETNS();
    zyva_test::TempDir dir("netns-root");
    ASSERT_FALSE(dir.dir().empty());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        probe_in_chroot(dir.dir(), fds[1]);
    }
    close(fds[1]);
    std::string missing;
    bool timed_out = false;
    for (;;) {
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        missing.append(buf, size_t(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);

    // The child's binds went with its mount namespace: what is left is
    // empty directories and links, removed one by one (never recursively).
    std::vector<std::string> made;
    for (const char *d : {"usr", "etc", "dev", "proc", "sys", "bin", "sbin", "lib", "lib64"}) {
        made.push_back(dir.path(d));
    }
    for (const char *p : {"run/netns", "var/run", "var", "run"}) {
        made.push_back(dir.path(p));
    }
    for (const std::string &p : made) {
        if (unlink(p.c_str()) != 0) {
            rmdir(p.c_str());
        }
    }

    ASSERT_FALSE(timed_out) << "the probe in the chroot did not end within 60 s";
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 2) {
        GTEST_SKIP() << "needs a mount namespace of its own";
    }
    ASSERT_EQ(WEXITSTATUS(st), 0) << "the chroot could not be made";
    EXPECT_NE(missing.find("ip netns exec"), std::string::npos) << '"' << missing << '"';
}

} // namespace
