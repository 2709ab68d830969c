// Userfaultfd through /dev/userfaultfd or the system call.
#include "util/osdep.h"

#include "host/userfaultfd.h"

#include <algorithm>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

namespace {

// Never UFFD_USER_MODE_ONLY: the kernel's own writes into guest RAM must
// wait for their page like the guest's.
constexpr int UFFD_FLAGS = O_CLOEXEC | O_NONBLOCK;

// Turns the 0 or -1 of an ioctl into 0 or a negative errno; it must get the result before another
// call can change errno.
int ioctl_result(int ret)
{
    return ret < 0 ? -errno : 0;
}

} // namespace

int uffd_open_host()
{
    // The device hands out descriptors by file permission, where the
    // system call may be refused to unprivileged users.
    int dev = open("/dev/userfaultfd", O_RDWR | O_CLOEXEC);
    if (dev >= 0) {
        int fd = ioctl(dev, USERFAULTFD_IOC_NEW, UFFD_FLAGS);
        // The new descriptor does not depend on the device, which can be closed whether or not the
        // request succeeded.
        close(dev);
        if (fd >= 0) {
            return fd;
        }
    }
    // Reached when the device can't be opened or refuses; the errno returned is then the one of
    // the system call.
    int fd = int(syscall(SYS_userfaultfd, UFFD_FLAGS));
    return fd < 0 ? -errno : fd;
}

// uffd_open goes through this pointer, so another opener can be set; it must return a descriptor
// or a negative errno as uffd_open_host does.
UffdOpenFn *uffd_open_fn = uffd_open_host;

int uffd_open()
{
    return uffd_open_fn();
}

// The handshake that a new descriptor needs before the other requests. The kernel overwrites the
// features asked for with those it offers, which is why they are read back from the same field.
int uffd_api(int fd, uint64_t features, uint64_t *offered_features, uint64_t *ioctls)
{
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = features;
    if (ioctl(fd, UFFDIO_API, &api) < 0) {
        return -errno;
    }
    if (offered_features) {
        *offered_features = api.features;
    }
    if (ioctls) {
        *ioctls = api.ioctls;
    }
    return 0;
}

int uffd_register(int fd, void *addr, uint64_t len, uint64_t *ioctls)
{
    uffdio_register reg{};
    reg.range.start = uintptr_t(addr);
    reg.range.len = len;
    // Only accesses to pages not yet present are reported; uffd_copy or uffd_zeropage then
    // supplies the page.
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(fd, UFFDIO_REGISTER, &reg) < 0) {
        return -errno;
    }
    if (ioctls) {
        *ioctls = reg.ioctls;
    }
    return 0;
}

int uffd_unregister(int fd, void *addr, uint64_t len)
{
    uffdio_range range{uintptr_t(addr), len};
    return ioctl_result(ioctl(fd, UFFDIO_UNREGISTER, &range));
}

// Fills the range and, as no mode flag is set, wakes the threads waiting on it. Returns 0 only
// when all of len is placed; a len of 0 makes no request.
int uffd_copy(int fd, void *dst, const void *src, uint64_t len)
{
    uint64_t done = 0;
    while (done < len) {
        uffdio_copy copy{};
        copy.dst = uintptr_t(dst) + done;
        copy.src = uintptr_t(src) + done;
        copy.len = len - done;
        if (ioctl(fd, UFFDIO_COPY, &copy) == 0) {
            return 0;
        }
        // A copy cut short (a signal, memory pressure) reports what it did.
        if (errno != EAGAIN || copy.copy <= 0) {
            return errno == EAGAIN ? -EAGAIN : -errno;
        }
        // With 16384 bytes asked for and 8192 reported, the next request starts 8192 further in
        // both source and destination and asks for the other 8192.
        done += uint64_t(copy.copy);
    }
    return 0;
}

int uffd_zeropage(int fd, void *dst, uint64_t len)
{
    uint64_t done = 0;
    while (done < len) {
        uffdio_zeropage zero{};
        zero.range.start = uintptr_t(dst) + done;
        zero.range.len = len - done;
        if (ioctl(fd, UFFDIO_ZEROPAGE, &zero) == 0) {
            return 0;
        }
        // Goes on only after progress: EAGAIN with nothing done is left to the caller instead of
        // being retried here.
        if (errno != EAGAIN || zero.zeropage <= 0) {
            return errno == EAGAIN ? -EAGAIN : -errno;
        }
        done += uint64_t(zero.zeropage);
    }
    return 0;
}

// Lets threads waiting on the range try their access again, without placing a page.
int uffd_wake(int fd, void *addr, uint64_t len)
{
    uffdio_range range{uintptr_t(addr), len};
    return ioctl_result(ioctl(fd, UFFDIO_WAKE, &range));
}

// Collects up to max fault addresses without waiting and returns their number, 0 if none is
// pending. The array must have room for max entries.
int uffd_read_faults(int fd, uint64_t *addrs, int max)
{
    constexpr int BATCH = 16;
    uffd_msg msgs[BATCH];
    int found = 0;
    while (found < max) {
        // Bounded by the room left, so found can't pass max: for a max of 20 filled by faults, the
        // reads ask for 16 and then 4.
        size_t want = size_t(std::min(BATCH, max - found));
        ssize_t n = read(fd, msgs, want * sizeof(uffd_msg));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                break;
            }
            // Addresses already read are gone from the descriptor, so they are returned in
            // preference to the error.
            return found ? found : -errno;
        }
        size_t count = size_t(n) / sizeof(uffd_msg);
        for (size_t i = 0; i < count; i++) {
            // Messages of other kinds are read and skipped; they take no place in addrs.
            if (msgs[i].event == UFFD_EVENT_PAGEFAULT) {
                addrs[found++] = msgs[i].arg.pagefault.address;
            }
        }
        // Fewer messages than asked for means the queue was emptied.
        if (count < want) {
            break;
        }
    }
    return found;
}
