// Whether this kernel serves userfaultfd to the tests, with the checks the
// postcopy page service makes: a descriptor, its API, and a private page
// registered in missing mode that takes copies and zero pages.  Tests that
// need it skip with the reason when the kernel refuses (an unprivileged
// user under vm.unprivileged_userfaultfd=0 gets EPERM, a seccomp filter
// ENOSYS).
#pragma once

#include "util/osdep.h"

#include <linux/userfaultfd.h>
#include <sys/mman.h>

#include <string>

#include "host/userfaultfd.h"

// Empty when userfaultfd works, else why not.
inline std::string uffd_refusal()
{
    int fd = uffd_open_host();
    if (fd < 0) {
        return std::string("userfaultfd: ") + strerror(-fd);
    }
    std::string why;
    size_t size = size_t(sysconf(_SC_PAGESIZE));
    void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t ioctls = 0;
    int ret = uffd_api(fd, 0, nullptr, nullptr);
    if (ret < 0) {
        why = std::string("UFFDIO_API: ") + strerror(-ret);
    } else if (page == MAP_FAILED) {
        why = std::string("mmap: ") + strerror(errno);
    } else if ((ret = uffd_register(fd, page, size, &ioctls)) < 0) {
        why = std::string("UFFDIO_REGISTER: ") + strerror(-ret);
    } else if (!(ioctls & 1ULL << _UFFDIO_COPY) || !(ioctls & 1ULL << _UFFDIO_ZEROPAGE)) {
        why = "a registered page takes no copies or zero pages";
    }
    if (page != MAP_FAILED) {
        munmap(page, size);
    }
    close(fd);
    return why;
}

#define SKIP_WITHOUT_USERFAULTFD()                                                                 \
    do {                                                                                           \
        if (std::string why = uffd_refusal(); !why.empty()) {                                      \
            GTEST_SKIP() << why;                                                                   \
        }                                                                                          \
    } while (0)

// Waits, for up to a minute, until thread tid of this process sleeps in
// the kernel on a userfault.  Where the kernel hides wait channels, a
// sleeping thread is taken as one.
inline bool wait_until_waiting_on_userfault(pid_t tid)
{
    std::string base = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 60000; i++) {
        char wchan[64] = "";
        if (FILE *f = fopen((base + "/wchan").c_str(), "r")) {
            if (!fgets(wchan, sizeof(wchan), f)) {
                wchan[0] = 0;
            }
            fclose(f);
        }
        if (!strcmp(wchan, "handle_userfault")) {
            return true;
        }
        if (!wchan[0] || !strcmp(wchan, "0")) {
            char stat[512] = "";
            if (FILE *f = fopen((base + "/stat").c_str(), "r")) {
                if (!fgets(stat, sizeof(stat), f)) {
                    stat[0] = 0;
                }
                fclose(f);
            }
            const char *end = strrchr(stat, ')');
            if (end && end[1] == ' ' && end[2] == 'S') {
                return true;
            }
        }
        usleep(1000);
    }
    return false;
}
