// The operating-system layer of the utility library: page-aligned and large
// memory, sockets that report failures through errno, files and page
// protection, time, thread ids and the executable's directory.
#pragma once

#include "util/osdep.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <netinet/in.h>

struct Error;

// Memory.  Blocks come zero-filled from the kernel's anonymous mappings and
// start on a page boundary, or on `alignment` when that is larger (it must
// then be a power of two).  A size of 0 is a caller bug and aborts.
void *zyva_try_memalign(size_t alignment, size_t size);
// As zyva_try_memalign, but running out of memory is fatal.
void *zyva_memalign(size_t alignment, size_t size);
// Releases a block of either allocator; NULL is ignored.
void zyva_vfree(void *ptr);
// Guest RAM: zero-filled anonymous pages, or NULL with errno.  `shared`
// maps them shared (a child process or a second mapping sees the writes)
// instead of private.  `alignment`, when not NULL, holds the wanted start
// alignment (a power of two; 0 or up to a page means a page) and is set to
// the one the block got.
void *zyva_anon_ram_alloc(size_t size, uint64_t *alignment, bool shared);
void zyva_anon_ram_free(void *ptr, size_t size);
size_t zyva_getpagesize(void);
// Makes every host page of [area, area + size) resident without changing
// its contents.  Never fails; fd, smp_cpus and errp are not used.
void os_mem_prealloc(int fd, char *area, size_t size, int smp_cpus, Error **errp);

// Sockets (descriptors).
void zyva_set_nonblock(int fd);
void zyva_set_block(int fd);
// Address reuse (SO_REUSEADDR): 0, or -1 with errno.
int socket_set_fast_reuse(int fd);
void zyva_set_cloexec(int fd);
// 1 with the address in network order, or 0 when the text is not an IPv4
// address.
int zyva_inet_aton(const char *cp, struct in_addr *inp);

// Starts the host's socket library.  Linux needs no start-up: always 0.
int socket_init(void);
// A socket or accepted connection that child processes do not inherit, or
// -1 with errno.
int zyva_socket(int domain, int type, int protocol);
int zyva_accept(int s, struct sockaddr *addr, socklen_t *addrlen);
// Turns the Nagle delay of a TCP socket off.
int socket_set_nodelay(int fd);
// Corking is not used: does nothing and returns 0.
int socket_set_cork(int fd, int v);

// Socket calls that return the host call's result and leave its error in
// errno.  A non-blocking connect that has not completed yet fails with
// EAGAIN, so callers test a single would-block number.
int socket_errno(int domain, int type, int protocol);
int connect_errno(int sockfd, const struct sockaddr *addr, socklen_t addrlen);
int listen_errno(int sockfd, int backlog);
int bind_errno(int sockfd, const struct sockaddr *addr, socklen_t addrlen);
int accept_errno(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
int shutdown_errno(int sockfd, int how);
int ioctlsocket_errno(int fd, unsigned long cmd, void *argp);
int closesocket_errno(int fd);
int getsockopt_errno(int sockfd, int level, int optname, void *optval, socklen_t *optlen);
int setsockopt_errno(int sockfd, int level, int optname, const void *optval, socklen_t optlen);
int getpeername_errno(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
int getsockname_errno(int sockfd, struct sockaddr *addr, socklen_t *addrlen);
ssize_t send_errno(int sockfd, const void *buf, size_t len, int flags);
ssize_t sendto_errno(int sockfd, const void *buf, size_t len, int flags,
                     const struct sockaddr *addr, socklen_t addrlen);
ssize_t recv_errno(int sockfd, void *buf, size_t len, int flags);
ssize_t recvfrom_errno(int sockfd, void *buf, size_t len, int flags,
                       struct sockaddr *addr, socklen_t *addrlen);

// Files.
// Opens path (the mode argument is read only when flags ask for creation)
// so that child processes do not inherit it: the descriptor, or -1 with
// errno.  "/dev/fdset/N" takes a duplicate of a descriptor of the
// monitor's descriptor set N whose access mode fits flags.
int zyva_open(const char *path, int flags, ...);
// Closes fd, and forgets it in the monitor's descriptor sets when one of
// them handed it out: close()'s result.
int zyva_close(int fd);
// Writes all count bytes, retrying interrupted writes: the number written,
// less than count only after an error (errno set).
ssize_t zyva_write_full(int fd, const void *buf, size_t count);

// Page protection.  addr and size must be host-page aligned; 0, or -1
// after reporting the host's error.
int zyva_mprotect_rwx(void *addr, size_t size);
int zyva_mprotect_none(void *addr, size_t size);
// madvise(2) with the host's advice values: 0, or -1 with errno set.
int zyva_madvise(void *addr, size_t len, int advice);

// The hardware version text that emulated drives report; "2.5+" until a
// machine type sets another.  The text is not copied.
void zyva_set_hw_version(const char *version);
const char *zyva_hw_version(void);

// A process-wide flag that this host never turns on: the setter stores
// false whatever it is given.
void zyva_host_flag_set(bool requested);
bool zyva_host_flag_get(void);

// Time and identity.
// Seconds and microseconds since 1970 (64-bit seconds); the zone is ignored
// and a NULL time value is allowed.  Returns 0.
int zyva_gettimeofday(struct timeval *tv, void *tz = nullptr);
int zyva_get_thread_id(void);
// Names a host thread in the host's thread lists; Linux keeps the first 15
// bytes of the name.
void zyva_set_host_thread_name(pthread_t thread, const char *name);
// Records the directory of the running executable; called once by main.
void zyva_init_exec_dir(const char *argv0);
// A new copy of that directory (g_free it); empty when it is not known.
char *zyva_get_exec_dir(void);
// Not supported: aborts.  No process id that would need a name is ever
// recorded, so nothing calls it.
char *zyva_get_pid_name(pid_t pid);
