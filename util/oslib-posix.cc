// The operating-system layer on Linux: page-aligned and large memory from
// anonymous mappings, socket calls that keep errno, files and page
// protection, time, thread ids and the executable's directory.
#include "util/osdep.h"

#include "util/main-loop.h"
#include "trace/trace-util.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/oslib.h"
#include "util/pagesize.h"
#include "monitor/monitor.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

static_assert(sizeof(((struct timeval *)nullptr)->tv_sec) == 8,
              "time values must carry 64-bit seconds");

// Lengths of the mappings that zyva_try_memalign handed out, since
// zyva_vfree gets only the pointer and munmap needs the length.
// Never destroyed: the call_rcu thread may still free blocks while the
// process runs its static destructors at exit.
static std::mutex &memalign_lock = *new std::mutex;
static std::unordered_map<uintptr_t, size_t> &memalign_sizes =
    *new std::unordered_map<uintptr_t, size_t>;

size_t zyva_getpagesize(void)
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void *zyva_try_memalign(size_t alignment, size_t size)
{
    g_assert(size != 0);

    size_t page = zyva_getpagesize();
    size_t len = ROUND_UP(size, page);
    // Larger alignments map a little more and trim both ends.
    size_t slack = 0;
    if (alignment > page) {
        g_assert((alignment & (alignment - 1)) == 0);
        slack = alignment - page;
    }

    void *ptr = nullptr;
    if (len >= size && len + slack >= len) {
        void *map = mmap(nullptr, len + slack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) {
            uintptr_t base = reinterpret_cast<uintptr_t>(map);
            uintptr_t start = slack ? ZYVA_ALIGN_UP(base, alignment) : base;
            if (start > base) {
                munmap(map, start - base);
            }
            if (base + slack > start) {
                munmap(reinterpret_cast<void *>(start + len), base + slack - start);
            }
            std::lock_guard<std::mutex> guard(memalign_lock);
            memalign_sizes.emplace(start, len);
            ptr = reinterpret_cast<void *>(start);
        }
    } else {
        errno = ENOMEM;
    }
    int saved_errno = errno;  // for zyva_memalign's message
    trace_zyva_memalign(alignment, size, ptr);
    errno = saved_errno;
    return ptr;
}

void *zyva_memalign(size_t alignment, size_t size)
{
    void *ptr = zyva_try_memalign(alignment, size);
    if (!ptr) {
        fprintf(stderr, "Failed to allocate memory: %lu\n", static_cast<unsigned long>(errno));
        abort();
    }
    return ptr;
}

void zyva_vfree(void *ptr)
{
    trace_zyva_vfree(ptr);
    if (!ptr) {
        return;
    }
    size_t len;
    {
        std::lock_guard<std::mutex> guard(memalign_lock);
        auto it = memalign_sizes.find(reinterpret_cast<uintptr_t>(ptr));
        g_assert(it != memalign_sizes.end());
        len = it->second;
        memalign_sizes.erase(it);
    }
    munmap(ptr, len);
}

void *zyva_anon_ram_alloc(size_t size, uint64_t *alignment, bool shared)
{
    const size_t page = zyva_getpagesize();
    const uint64_t align = alignment && *alignment > page ? *alignment : page;
    const size_t len = ROUND_UP(size, page);
    void *ptr = nullptr;
    if (size == 0 || (align & (align - 1)) || align > SIZE_MAX / 2) {
        errno = EINVAL;
    } else if (len < size || len > SIZE_MAX - (align - page)) {
        errno = ENOMEM;
    } else {
        // A larger alignment maps that much more and trims both ends; the
        // pieces of a shared mapping stay one shared object.
        const size_t slack = size_t(align) - page;
        const int flags = MAP_ANONYMOUS | (shared ? MAP_SHARED : MAP_PRIVATE);
        void *map = mmap(nullptr, len + slack, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (map != MAP_FAILED) {
            const uintptr_t base = reinterpret_cast<uintptr_t>(map);
            const uintptr_t start = ZYVA_ALIGN_UP(base, uintptr_t(align));
            if (start > base) {
                munmap(map, start - base);
            }
            if (base + slack > start) {
                munmap(reinterpret_cast<void *>(start + len), base + slack - start);
            }
            ptr = reinterpret_cast<void *>(start);
            if (alignment) {
                *alignment = align;
            }
        }
    }
    const int saved_errno = errno;
    trace_zyva_anon_ram_alloc(size, ptr);
    errno = saved_errno;
    return ptr;
}

void zyva_anon_ram_free(void *ptr, size_t size)
{
    trace_zyva_anon_ram_free(ptr, size);
    if (ptr) {
        munmap(ptr, size);
    }
}

void os_mem_prealloc(int fd, char *area, size_t size, int smp_cpus, Error **errp)
{
    if (!size) {
        return;
    }
    size_t page = zyva_getpagesize();
    uintptr_t start = ZYVA_ALIGN_DOWN(reinterpret_cast<uintptr_t>(area), page);
    uintptr_t end = ZYVA_ALIGN_UP(reinterpret_cast<uintptr_t>(area) + size, page);
    if (madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE) == 0) {
        return;
    }
    // Older kernels: a write fault on every page the area touches, at the
    // area's first byte in the first page and at the page start in the
    // others.  OR-ing 0 in atomically backs the page while keeping its byte,
    // even against a concurrent writer.
    const uintptr_t first = reinterpret_cast<uintptr_t>(area);
    for (uintptr_t p = start; p < end; p += page) {
        char *byte = area + (std::max(p, first) - first);
        std::atomic_ref<char>(*byte).fetch_or(0, std::memory_order_relaxed);
    }
}

static void set_fd_flag(int fd, int get_cmd, int set_cmd, int flag, bool on)
{
    int flags = fcntl(fd, get_cmd);
    if (flags < 0) {
        return;
    }
    int want = on ? flags | flag : flags & ~flag;
    if (want != flags) {
        fcntl(fd, set_cmd, want);
    }
}

void zyva_set_nonblock(int fd)
{
    set_fd_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, true);
    zyva_socket_register(fd);
}

// Linux polls descriptors directly, so there is no event selection to undo.
void zyva_set_block(int fd)
{
    set_fd_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK, false);
}

// A listener binds again at once after a restart, past the old
// connections' TIME_WAIT.  Linux still refuses a second listener on a bound
// port, so callers searching for a free port keep working.
int socket_set_fast_reuse(int fd)
{
    int v = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v));
}

void zyva_set_cloexec(int fd)
{
    set_fd_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC, true);
}

int socket_init(void)
{
    return 0;
}

// Close-on-exec is set by the creating call itself, so a concurrent fork
// and exec never inherits the descriptor.
int zyva_socket(int domain, int type, int protocol)
{
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int zyva_accept(int s, struct sockaddr *addr, socklen_t *addrlen)
{
    return accept4(s, addr, addrlen, SOCK_CLOEXEC);
}

int socket_set_nodelay(int fd)
{
    int v = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

int socket_set_cork(int fd, int v)
{
    return 0;
}

int zyva_inet_aton(const char *cp, struct in_addr *inp)
{
    return inet_aton(cp, inp) ? 1 : 0;
}

int socket_errno(int domain, int type, int protocol)
{
    return socket(domain, type, protocol);
}

int connect_errno(int sockfd, const struct sockaddr *addr, socklen_t addrlen)
{
    int ret = connect(sockfd, addr, addrlen);
    if (ret < 0 && errno == EINPROGRESS) {
        errno = EAGAIN;
    }
    return ret;
}

int listen_errno(int sockfd, int backlog)
{
    return listen(sockfd, backlog);
}

int bind_errno(int sockfd, const struct sockaddr *addr, socklen_t addrlen)
{
    return bind(sockfd, addr, addrlen);
}

int accept_errno(int sockfd, struct sockaddr *addr, socklen_t *addrlen)
{
    return accept(sockfd, addr, addrlen);
}

int shutdown_errno(int sockfd, int how)
{
    return shutdown(sockfd, how);
}

int ioctlsocket_errno(int fd, unsigned long cmd, void *argp)
{
    return ioctl(fd, cmd, argp);
}

int closesocket_errno(int fd)
{
    return close(fd);
}

int getsockopt_errno(int sockfd, int level, int optname, void *optval, socklen_t *optlen)
{
    return getsockopt(sockfd, level, optname, optval, optlen);
}

int setsockopt_errno(int sockfd, int level, int optname, const void *optval, socklen_t optlen)
{
    return setsockopt(sockfd, level, optname, optval, optlen);
}

int getpeername_errno(int sockfd, struct sockaddr *addr, socklen_t *addrlen)
{
    return getpeername(sockfd, addr, addrlen);
}

int getsockname_errno(int sockfd, struct sockaddr *addr, socklen_t *addrlen)
{
    return getsockname(sockfd, addr, addrlen);
}

ssize_t send_errno(int sockfd, const void *buf, size_t len, int flags)
{
    return send(sockfd, buf, len, flags);
}

ssize_t sendto_errno(int sockfd, const void *buf, size_t len, int flags,
                     const struct sockaddr *addr, socklen_t addrlen)
{
    return sendto(sockfd, buf, len, flags, addr, addrlen);
}

ssize_t recv_errno(int sockfd, void *buf, size_t len, int flags)
{
    return recv(sockfd, buf, len, flags);
}

ssize_t recvfrom_errno(int sockfd, void *buf, size_t len, int flags,
                       struct sockaddr *addr, socklen_t *addrlen)
{
    return recvfrom(sockfd, buf, len, flags, addr, addrlen);
}

int zyva_open(const char *path, int flags, ...)
{
    // "/dev/fdset/N": a duplicate of a descriptor a client handed over.
    if (g_str_has_prefix(path, "/dev/fdset/")) {
        const char *id_text = path + strlen("/dev/fdset/");
        int64_t id;
        if (zyva_strtoi64(id_text, nullptr, 10, &id) < 0 || id < 0) {
            errno = EINVAL;
            return -1;
        }
        return monitor_fdset_get_fd(id, flags);
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open(path, flags | O_CLOEXEC, mode);
}

int zyva_close(int fd)
{
    if (monitor_fdset_dup_fd_find(fd) == -1) {
        return close(fd);
    }
    int ret = close(fd);
    if (ret == 0) {
        monitor_fdset_dup_fd_remove(fd);
    }
    return ret;
}

ssize_t zyva_write_full(int fd, const void *buf, size_t count)
{
    const char *p = static_cast<const char *>(buf);
    ssize_t total = 0;
    while (count) {
        ssize_t ret = write(fd, p, count);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        count -= ret;
        p += ret;
        total += ret;
    }
    return total;
}

static int zyva_mprotect__osdep(void *addr, size_t size, int prot)
{
    g_assert(!((uintptr_t)addr & ~zyva_real_host_page_mask));
    g_assert(!(size & ~zyva_real_host_page_mask));
    if (mprotect(addr, size, prot) != 0) {
        // Names the host call that failed.
        error_report("%s: mprotect failed with error code %ld", __func__,
                     static_cast<long>(errno));
        return -1;
    }
    return 0;
}

int zyva_mprotect_rwx(void *addr, size_t size)
{
    return zyva_mprotect__osdep(addr, size, PROT_READ | PROT_WRITE | PROT_EXEC);
}

int zyva_mprotect_none(void *addr, size_t size)
{
    return zyva_mprotect__osdep(addr, size, PROT_NONE);
}

int zyva_madvise(void *addr, size_t len, int advice)
{
    return madvise(addr, len, advice);
}

// Set by the machine type at start-up, before any drive reads it.
static const char *hw_version = "2.5+";

void zyva_set_hw_version(const char *version)
{
    hw_version = version;
}

const char *zyva_hw_version(void)
{
    return hw_version;
}

static std::atomic<bool> host_flag;

void zyva_host_flag_set(bool requested)
{
    host_flag.store(false, std::memory_order_relaxed);
}

bool zyva_host_flag_get(void)
{
    return host_flag.load(std::memory_order_relaxed);
}

int zyva_gettimeofday(struct timeval *tv, void *tz)
{
    if (tv) {
        gettimeofday(tv, nullptr);
    }
    return 0;
}

int zyva_get_thread_id(void)
{
    return static_cast<int>(gettid());
}

void zyva_set_host_thread_name(pthread_t thread, const char *name)
{
    char buf[16];
    g_strlcpy(buf, name, sizeof(buf));
    pthread_setname_np(thread, buf);
}

// Set once by main, read by anyone.
static GMutex exec_dir_lock;
static char *exec_dir;

void zyva_init_exec_dir(const char *argv0)
{
    char *path = g_file_read_link("/proc/self/exe", nullptr);
    if (!path && argv0) {
        path = g_find_program_in_path(argv0);
    }
    if (!path) {
        return;
    }
    char *slash = strrchr(path, '/');
    if (!slash) {
        path[0] = '\0';
    } else if (slash == path) {
        path[1] = '\0';  // the root directory keeps its slash
    } else {
        *slash = '\0';
    }
    if (access(path, R_OK) != 0) {
        g_free(path);
        return;
    }
    g_mutex_lock(&exec_dir_lock);
    g_free(exec_dir);
    exec_dir = path;
    g_mutex_unlock(&exec_dir_lock);
}

char *zyva_get_exec_dir(void)
{
    g_mutex_lock(&exec_dir_lock);
    char *copy = g_strdup(exec_dir ? exec_dir : "");
    g_mutex_unlock(&exec_dir_lock);
    return copy;
}

char *zyva_get_pid_name(pid_t pid)
{
    g_assert_not_reached();
}
