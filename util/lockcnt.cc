// Lock counters: walkers count themselves in without the mutex whenever
// somebody else already walks; only the 0 -> 1 step takes the mutex, which
// is how a writer holding it with the count at 0 keeps everybody out.
#include "util/osdep.h"

#include "util/lockcnt.h"

void zyva_lockcnt_init(ZyvaLockCnt *lockcnt)
{
    zyva_mutex_init(&lockcnt->mutex);
    lockcnt->count = 0;
}

void zyva_lockcnt_destroy(ZyvaLockCnt *lockcnt)
{
    zyva_mutex_destroy(&lockcnt->mutex);
}

void zyva_lockcnt_inc(ZyvaLockCnt *lockcnt)
{
    int32_t old = lockcnt->count.load();
    while (old != 0) {
        // A failed exchange reloads old; it may have dropped to 0.
        if (lockcnt->count.compare_exchange_weak(old, old + 1)) {
            return;
        }
    }
    zyva_mutex_lock(&lockcnt->mutex, __FILE__, __LINE__);
    lockcnt->count.fetch_add(1);
    zyva_mutex_unlock(&lockcnt->mutex, __FILE__, __LINE__);
}

void zyva_lockcnt_dec(ZyvaLockCnt *lockcnt)
{
    lockcnt->count.fetch_sub(1);
}

int zyva_lockcnt_dec_and_lock(ZyvaLockCnt *lockcnt)
{
    int32_t val = lockcnt->count.load();
    while (val > 1) {
        if (lockcnt->count.compare_exchange_weak(val, val - 1)) {
            return 0;
        }
    }
    // Possibly the last walker: decide under the mutex, so nobody joins
    // between the decrement and the caller's use of the empty walk.
    zyva_mutex_lock(&lockcnt->mutex, __FILE__, __LINE__);
    if (lockcnt->count.fetch_sub(1) == 1) {
        return 1;
    }
    zyva_mutex_unlock(&lockcnt->mutex, __FILE__, __LINE__);
    return 0;
}

int zyva_lockcnt_dec_if_lock(ZyvaLockCnt *lockcnt)
{
    if (lockcnt->count.load() >= 2) {
        return 0;
    }
    zyva_mutex_lock(&lockcnt->mutex, __FILE__, __LINE__);
    if (lockcnt->count.fetch_sub(1) == 1) {
        return 1;
    }
    // Others joined meanwhile: stay a walker.
    lockcnt->count.fetch_add(1);
    zyva_mutex_unlock(&lockcnt->mutex, __FILE__, __LINE__);
    return 0;
}

void zyva_lockcnt_lock(ZyvaLockCnt *lockcnt)
{
    zyva_mutex_lock(&lockcnt->mutex, __FILE__, __LINE__);
}

void zyva_lockcnt_unlock(ZyvaLockCnt *lockcnt)
{
    zyva_mutex_unlock(&lockcnt->mutex, __FILE__, __LINE__);
}

void zyva_lockcnt_inc_and_unlock(ZyvaLockCnt *lockcnt)
{
    lockcnt->count.fetch_add(1);
    zyva_mutex_unlock(&lockcnt->mutex, __FILE__, __LINE__);
}

int32_t zyva_lockcnt_count(ZyvaLockCnt *lockcnt)
{
    return lockcnt->count.load();
}
