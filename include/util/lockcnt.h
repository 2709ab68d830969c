// Lock counters: a mutex plus a count of the threads walking a list without
// it.  Walkers join with zyva_lockcnt_inc and leave with zyva_lockcnt_dec;
// a writer that unlinks nodes may free them only while the count is 0, so
// the usual exit of a walk is
//
//     if (zyva_lockcnt_dec_and_lock(&lc)) {
//         ... free the unlinked nodes: nobody else walks ...
//         zyva_lockcnt_unlock(&lc);
//     }
//
// The count goes from 0 to 1 only with the mutex held, so holding the mutex
// with the count at 0 keeps every walker out.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "util/thread.h"

struct ZyvaLockCnt {
    ZyvaMutex mutex;
    std::atomic<int32_t> count;
};

void zyva_lockcnt_init(ZyvaLockCnt *lockcnt);
void zyva_lockcnt_destroy(ZyvaLockCnt *lockcnt);
// Joins the walkers; waits for the mutex only when nobody walks.
void zyva_lockcnt_inc(ZyvaLockCnt *lockcnt);
void zyva_lockcnt_dec(ZyvaLockCnt *lockcnt);
// Leaves the walk; 1 with the mutex held when the caller was the last
// walker, else 0 without it.
int zyva_lockcnt_dec_and_lock(ZyvaLockCnt *lockcnt);
// Like dec_and_lock, but only the last walker leaves: 1 with the mutex held
// and the count 0, else 0 with the count as it was.
int zyva_lockcnt_dec_if_lock(ZyvaLockCnt *lockcnt);
void zyva_lockcnt_lock(ZyvaLockCnt *lockcnt);
void zyva_lockcnt_unlock(ZyvaLockCnt *lockcnt);
// Joins the walkers and releases the mutex the caller holds.
void zyva_lockcnt_inc_and_unlock(ZyvaLockCnt *lockcnt);
int32_t zyva_lockcnt_count(ZyvaLockCnt *lockcnt);
