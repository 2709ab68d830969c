// Userfaultfd through the host layer: the open seam, a missing page that
// waits for its copy, copies and zero pages, and a kernel-side write into
// a registered range, which must fault like a user access.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/userfaultfd.h"
#include "uffd-probe.h"

namespace {

const size_t PAGE_SIZE_HOST = size_t(sysconf(_SC_PAGESIZE));

// A registered private mapping of a few pages and its descriptor.
class UffdRange : public testing::Test {
protected:
    static constexpr size_t PAGES = 4;

    void SetUp() override
    {
        SKIP_WITHOUT_USERFAULTFD();
        size_ = PAGES * PAGE_SIZE_HOST;
        void *map =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        base_ = static_cast<uint8_t *>(map);
        fd_ = uffd_open();
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(uffd_api(fd_, 0, nullptr, nullptr), 0);
        uint64_t ioctls = 0;
        ASSERT_EQ(uffd_register(fd_, base_, size_, &ioctls), 0);
        for (int bit : {_UFFDIO_COPY, _UFFDIO_ZEROPAGE, _UFFDIO_WAKE}) {
            EXPECT_TRUE(ioctls & 1ULL << bit) << bit;
        }
    }

    void TearDown() override
    {
        if (fd_ >= 0) {
            EXPECT_EQ(uffd_unregister(fd_, base_, size_), 0);
            close(fd_);
        }
        if (base_) {
            munmap(base_, size_);
        }
    }

    // The page of the next fault, or null when `gave_up` was set first or
    // a minute passed.
    uint8_t *next_fault(const std::atomic<bool> &gave_up)
    {
        for (int i = 0; i < 6000 && !gave_up; i++) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                uint64_t addr = 0;
                int n = uffd_read_faults(fd_, &addr, 1);
                EXPECT_GE(n, 0);
                if (n == 1) {
                    return reinterpret_cast<uint8_t *>(uintptr_t(addr) & ~(PAGE_SIZE_HOST - 1));
                }
            }
        }
        return nullptr;
    }

    uint8_t *page(size_t i) { return base_ + i * PAGE_SIZE_HOST; }

    uint8_t *base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
};

TEST(UffdOpen, TheSeamFailsTheOpenWithTheChosenErrno)
{
    for (int err : {EPERM, ENOSYS}) {
        static int chosen;
        chosen = err;
        uffd_open_fn = [] { return -chosen; };
        EXPECT_EQ(uffd_open(), -err);
        uffd_open_fn = uffd_open_host;
    }
    if (uffd_refusal().empty()) {
        int fd = uffd_open();
        EXPECT_GE(fd, 0);
        close(fd);
    }
}

TEST_F(UffdRange, AMissingPageWaitsForItsCopyAndIsThenPresent)
{
    std::atomic<bool> done{false};
    uint8_t seen = 0;
    std::thread toucher([&] {
        seen = page(2)[0x123];
        done = true;
    });
    uint8_t *at = next_fault(done);
    EXPECT_EQ(at, page(2));
    EXPECT_FALSE(done);

    std::vector<uint8_t> data(PAGE_SIZE_HOST, 0x5a);
    EXPECT_EQ(uffd_copy(fd_, page(2), data.data(), PAGE_SIZE_HOST), 0);
    toucher.join();
    EXPECT_EQ(seen, 0x5a);
    // Present now: neither a copy nor a zero page may replace it.
    EXPECT_EQ(uffd_copy(fd_, page(2), data.data(), PAGE_SIZE_HOST), -EEXIST);
    EXPECT_EQ(uffd_zeropage(fd_, page(2), PAGE_SIZE_HOST), -EEXIST);
    EXPECT_EQ(uffd_zeropage(fd_, page(3), PAGE_SIZE_HOST), 0);
    EXPECT_EQ(page(3)[0], 0);
    EXPECT_EQ(page(2)[PAGE_SIZE_HOST - 1], 0x5a);
    // Nobody else touched the range.
    uint64_t addr;
    EXPECT_EQ(uffd_read_faults(fd_, &addr, 1), 0);
}

TEST_F(UffdRange, TheKernelWritingIntoAMissingPageFaultsToo)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const char text[] = "written by the kernel";
    ASSERT_EQ(write(pipefd[1], text, sizeof(text)), ssize_t(sizeof(text)));
    std::atomic<bool> done{false};
    ssize_t got = 0;
    std::thread reader([&] {
        got = read(pipefd[0], page(1) + 8, sizeof(text));
        done = true;
    });
    // A descriptor for user-mode faults only would fail the read instead.
    uint8_t *at = next_fault(done);
    EXPECT_EQ(at, page(1));
    EXPECT_EQ(uffd_zeropage(fd_, page(1), PAGE_SIZE_HOST), 0);
    reader.join();
    EXPECT_EQ(got, ssize_t(sizeof(text)));
    EXPECT_STREQ(reinterpret_cast<char *>(page(1) + 8), text);
    EXPECT_EQ(page(1)[0], 0);
    close(pipefd[0]);
    close(pipefd[1]);
}

} // namespace
