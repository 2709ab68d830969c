// Hand-overs that the thread sanitizer cannot see, because they go through
// code built without it (glib's sources and main contexts): the giving side
// releases an address, the taking side acquires the same one.  Nothing in
// other builds.
#pragma once

#ifdef ZYVA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

inline void zyva_tsan_release(void *addr)
{
#ifdef ZYVA_TSAN
    __tsan_release(addr);
#else
    (void)addr;
#endif
}

inline void zyva_tsan_acquire(void *addr)
{
#ifdef ZYVA_TSAN
    __tsan_acquire(addr);
#else
    (void)addr;
#endif
}
