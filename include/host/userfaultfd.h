// Userfaultfd: the Linux host's interception of first touches of ranges of
// memory, for the postcopy page service.
//
// A descriptor opened here catches every fault in its registered ranges,
// including the kernel's own accesses (a read() into guest RAM, block I/O):
// it is never opened user-mode only.  The caller places each missing page
// with a copy or a zero page, which also wakes the threads waiting on it.
//
// Every call returns 0 (or a descriptor, or a count) or a negative errno.
#pragma once

#include "util/osdep.h"

// Opens a close-on-exec, non-blocking descriptor: /dev/userfaultfd first,
// the system call when the device is missing or refuses.  The descriptor
// still needs uffd_api.
using UffdOpenFn = int();
int uffd_open_host();
// What uffd_open calls; tests point it at a refusal of their choosing.
extern UffdOpenFn *uffd_open_fn;
int uffd_open();

// Agrees the API with the features asked for (0 for plain missing-page
// faults on anonymous memory).  Either output may be null: the features
// the kernel offers and the ioctl mask of the descriptor.
int uffd_api(int fd, uint64_t features, uint64_t *offered_features, uint64_t *ioctls);

// Registers a range in missing mode; *ioctls (may be null) gets the mask of
// the range ioctls (1 << _UFFDIO_COPY and so on) the range accepts.
int uffd_register(int fd, void *addr, uint64_t len, uint64_t *ioctls);
int uffd_unregister(int fd, void *addr, uint64_t len);

// Fills a missing range with a copy of src or with zeroes and wakes its
// waiters.  -EEXIST when some page of the range is present already.
int uffd_copy(int fd, void *dst, const void *src, uint64_t len);
int uffd_zeropage(int fd, void *dst, uint64_t len);
int uffd_wake(int fd, void *addr, uint64_t len);

// Reads pending page-fault messages without blocking: up to max fault
// addresses into addrs, the count (0 when none is pending).  Other kinds
// of message are skipped.
int uffd_read_faults(int fd, uint64_t *addrs, int max);
