// Loads and stores of single 8-, 16-, 32- and 64-bit values of guest
// physical memory, by byte order, over an address space or a region cache.
// Each is one RCU read-side section, one translation and one access, with
// RAM served straight from host memory.
#include "util/osdep.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "exec/memory.h"
#include "exec/ramblock.h"
#include "exec/ram_addr.h"
#include "physmem-internal.h"
#include "util/bswap.h"
#include "util/main-loop.h"
#include "util/rcu.h"

namespace {

// The host is little-endian, like the guest.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

template <std::unsigned_integral T> T load_host(const void *ptr, DeviceEndian endian)
{
    T v;
    memcpy(&v, ptr, sizeof(T));
    return endian == DEVICE_BIG_ENDIAN ? byte_reverse(v) : v;
}

template <std::unsigned_integral T> void store_host(void *ptr, T v, DeviceEndian endian)
{
    if (endian == DEVICE_BIG_ENDIAN) {
        v = byte_reverse(v);
    }
    memcpy(ptr, &v, sizeof(T));
}

// The host address of n bytes at offset addr1 of mr when l (the translated
// length) covers them and the access may go straight to host memory; null
// when it must be dispatched.  A ROM device's translated length is not
// clamped to the region, so its block must hold all n bytes too.
uint8_t *direct_ptr(MemoryRegion *mr, hwaddr addr1, hwaddr l, hwaddr n, bool is_write)
{
    if (l < n || !access_is_direct(mr, is_write)) {
        return nullptr;
    }
    hwaddr avail = n;
    auto *ptr = static_cast<uint8_t *>(ram_block_host_range(mr->ram_block, addr1, &avail));
    return avail >= n ? ptr : nullptr;
}

// Whether a callback access may wait for the big lock.  Cached accesses
// serve rings, which device threads reach while holding their own context:
// one that waited there for the big lock could deadlock with the main
// loop, which waits for that context while holding the lock.
enum class BigLock { Wait, Refuse };

// A callback access that would have to wait for the big lock and may not:
// it reads as zero, a store is dropped, and the result says so.
bool refused(MemoryRegion *mr, BigLock lock)
{
    return lock == BigLock::Refuse && mmio_access_needs_lock(mr);
}

template <std::unsigned_integral T>
T ld_internal(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result,
              DeviceEndian endian, BigLock lock = BigLock::Wait)
{
    hwaddr l = sizeof(T);
    hwaddr addr1;
    MemTxResult r = MEMTX_OK;
    bool release_lock = false;
    T val;

    rcu_read_lock();
    MemoryRegion *mr = address_space_translate(as, addr, &addr1, &l, false);
    if (const uint8_t *ptr = direct_ptr(mr, addr1, l, sizeof(T), false)) {
        val = load_host<T>(ptr, endian);
    } else if (refused(mr, lock)) {
        val = 0;
        r = MEMTX_ERROR;
    } else {
        uint64_t v = 0;
        release_lock = mmio_access_lock(mr);
        // The dispatch gives the value in the guest's order.
        r = memory_region_dispatch_read(mr, addr1, &v, sizeof(T), attrs);
        val = static_cast<T>(v);
        if (endian == DEVICE_BIG_ENDIAN) {
            val = byte_reverse(val);
        }
    }
    if (result) {
        *result = r;
    }
    if (release_lock) {
        zyva_mutex_unlock_iothread();
    }
    rcu_read_unlock();
    return val;
}

enum class CodeClient { Invalidate, Untouched };

template <std::unsigned_integral T>
void st_internal(AddressSpace *as, hwaddr addr, T val, MemTxAttrs attrs, MemTxResult *result,
                 DeviceEndian endian, CodeClient code = CodeClient::Invalidate,
                 BigLock lock = BigLock::Wait)
{
    hwaddr l = sizeof(T);
    hwaddr addr1;
    MemTxResult r = MEMTX_OK;
    bool release_lock = false;

    rcu_read_lock();
    MemoryRegion *mr = address_space_translate(as, addr, &addr1, &l, true);
    if (uint8_t *ptr = direct_ptr(mr, addr1, l, sizeof(T), true)) {
        store_host<T>(ptr, val, endian);
        if (code == CodeClient::Invalidate) {
            invalidate_and_set_dirty(mr, addr1, sizeof(T));
        } else {
            // Guest page-table updates: translated code in the page stays
            // valid and its client keeps its bit.
            uint8_t mask = memory_region_get_dirty_log_mask(mr) & ~(1u << DIRTY_MEMORY_CODE);
            cpu_physical_memory_set_dirty_range(memory_region_get_ram_addr(mr) + addr1, sizeof(T),
                                                mask);
        }
    } else if (refused(mr, lock)) {
        r = MEMTX_ERROR;
    } else {
        release_lock = mmio_access_lock(mr);
        if (endian == DEVICE_BIG_ENDIAN) {
            val = byte_reverse(val);
        }
        r = memory_region_dispatch_write(mr, addr1, val, sizeof(T), attrs);
    }
    if (result) {
        *result = r;
    }
    if (release_lock) {
        zyva_mutex_unlock_iothread();
    }
    rcu_read_unlock();
}

constexpr MemTxAttrs NOATTRS = MEMTXATTRS_UNSPECIFIED;

// A cached access translates again at the cache's start plus the offset and
// then behaves like the uncached one: a cache over device memory is
// dispatched, never read as host memory, but only by a thread that needs
// not wait for the big lock to do so.
AddressSpace *cache_as(MemoryRegionCache *cache)
{
    return cache->as;
}

hwaddr cache_addr(MemoryRegionCache *cache, hwaddr addr)
{
    return cache->xlat + addr;
}

} // namespace

// The families, generated from one list of widths and byte orders:
//   LOAD(suffix, type, endian) and STORE(suffix, type, endian).
#define ZYVA_LDST_FAMILY(LOAD, STORE)                                                              \
    LOAD(ub, uint8_t, DEVICE_NATIVE_ENDIAN)                                                        \
    LOAD(uw, uint16_t, DEVICE_NATIVE_ENDIAN)                                                       \
    LOAD(uw_le, uint16_t, DEVICE_LITTLE_ENDIAN)                                                    \
    LOAD(uw_be, uint16_t, DEVICE_BIG_ENDIAN)                                                       \
    LOAD(l, uint32_t, DEVICE_NATIVE_ENDIAN)                                                        \
    LOAD(l_le, uint32_t, DEVICE_LITTLE_ENDIAN)                                                     \
    LOAD(l_be, uint32_t, DEVICE_BIG_ENDIAN)                                                        \
    LOAD(q, uint64_t, DEVICE_NATIVE_ENDIAN)                                                        \
    LOAD(q_le, uint64_t, DEVICE_LITTLE_ENDIAN)                                                     \
    LOAD(q_be, uint64_t, DEVICE_BIG_ENDIAN)                                                        \
    STORE(b, uint8_t, DEVICE_NATIVE_ENDIAN)                                                        \
    STORE(w, uint16_t, DEVICE_NATIVE_ENDIAN)                                                       \
    STORE(w_le, uint16_t, DEVICE_LITTLE_ENDIAN)                                                    \
    STORE(w_be, uint16_t, DEVICE_BIG_ENDIAN)                                                       \
    STORE(l, uint32_t, DEVICE_NATIVE_ENDIAN)                                                       \
    STORE(l_le, uint32_t, DEVICE_LITTLE_ENDIAN)                                                    \
    STORE(l_be, uint32_t, DEVICE_BIG_ENDIAN)                                                       \
    STORE(q, uint64_t, DEVICE_NATIVE_ENDIAN)                                                       \
    STORE(q_le, uint64_t, DEVICE_LITTLE_ENDIAN)                                                    \
    STORE(q_be, uint64_t, DEVICE_BIG_ENDIAN)

// Values are passed as 32 bits below 64-bit width.
template <typename T> using ldst_value_t = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;

#define ZYVA_DEFINE_LOAD(sfx, type, endian)                                                        \
    ldst_value_t<type> address_space_ld##sfx(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,      \
                                             MemTxResult *result)                                  \
    {                                                                                              \
        return ld_internal<type>(as, addr, attrs, result, endian);                                 \
    }                                                                                              \
    ldst_value_t<type> ld##sfx##_phys(AddressSpace *as, hwaddr addr)                               \
    {                                                                                              \
        return ld_internal<type>(as, addr, NOATTRS, nullptr, endian);                              \
    }                                                                                              \
    ldst_value_t<type> address_space_ld##sfx##_cached(MemoryRegionCache *cache, hwaddr addr,       \
                                                      MemTxAttrs attrs, MemTxResult *result)       \
    {                                                                                              \
        return ld_internal<type>(cache_as(cache), cache_addr(cache, addr), attrs, result, endian,  \
                                 BigLock::Refuse);                                                 \
    }                                                                                              \
    ldst_value_t<type> ld##sfx##_phys_cached(MemoryRegionCache *cache, hwaddr addr)                \
    {                                                                                              \
        return ld_internal<type>(cache_as(cache), cache_addr(cache, addr), NOATTRS, nullptr,       \
                                 endian, BigLock::Refuse);                                         \
    }

#define ZYVA_DEFINE_STORE(sfx, type, endian)                                                       \
    void address_space_st##sfx(AddressSpace *as, hwaddr addr, ldst_value_t<type> val,              \
                               MemTxAttrs attrs, MemTxResult *result)                              \
    {                                                                                              \
        st_internal<type>(as, addr, static_cast<type>(val), attrs, result, endian);                \
    }                                                                                              \
    void st##sfx##_phys(AddressSpace *as, hwaddr addr, ldst_value_t<type> val)                     \
    {                                                                                              \
        st_internal<type>(as, addr, static_cast<type>(val), NOATTRS, nullptr, endian);             \
    }                                                                                              \
    void address_space_st##sfx##_cached(MemoryRegionCache *cache, hwaddr addr,                     \
                                        ldst_value_t<type> val, MemTxAttrs attrs,                  \
                                        MemTxResult *result)                                       \
    {                                                                                              \
        st_internal<type>(cache_as(cache), cache_addr(cache, addr), static_cast<type>(val), attrs, \
                          result, endian, CodeClient::Invalidate, BigLock::Refuse);                \
    }                                                                                              \
    void st##sfx##_phys_cached(MemoryRegionCache *cache, hwaddr addr, ldst_value_t<type> val)      \
    {                                                                                              \
        st_internal<type>(cache_as(cache), cache_addr(cache, addr), static_cast<type>(val),        \
                          NOATTRS, nullptr, endian, CodeClient::Invalidate, BigLock::Refuse);      \
    }

ZYVA_LDST_FAMILY(ZYVA_DEFINE_LOAD, ZYVA_DEFINE_STORE)

void address_space_stl_notdirty(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                                MemTxResult *result)
{
    st_internal<uint32_t>(as, addr, val, attrs, result, DEVICE_NATIVE_ENDIAN,
                          CodeClient::Untouched);
}

void stl_phys_notdirty(AddressSpace *as, hwaddr addr, uint32_t val)
{
    address_space_stl_notdirty(as, addr, val, NOATTRS, nullptr);
}

void address_space_stl_notdirty_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val,
                                       MemTxAttrs attrs, MemTxResult *result)
{
    st_internal<uint32_t>(cache_as(cache), cache_addr(cache, addr), val, attrs, result,
                          DEVICE_NATIVE_ENDIAN, CodeClient::Untouched, BigLock::Refuse);
}

void stl_phys_notdirty_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val)
{
    address_space_stl_notdirty_cached(cache, addr, val, NOATTRS, nullptr);
}

MemTxResult address_space_read_cached(MemoryRegionCache *cache, hwaddr addr, void *buf, hwaddr len)
{
    auto *out = static_cast<uint8_t *>(buf);
    MemTxResult r = MEMTX_OK;
    hwaddr at = cache_addr(cache, addr);
    rcu_read_lock();
    if (len && view_read_ram_span(address_space_to_flatview(cache->as), at, out, len)) {
        rcu_read_unlock();
        return MEMTX_OK;
    }
    while (len) {
        hwaddr l = len;
        hwaddr addr1;
        MemoryRegion *mr = address_space_translate(cache->as, at, &addr1, &l, false);
        l = std::max<hwaddr>(l, 1);
        if (access_is_direct(mr, false)) {
            hwaddr avail = l;
            auto *ptr =
                static_cast<const uint8_t *>(ram_block_host_range(mr->ram_block, addr1, &avail));
            if (ptr && avail) {
                l = avail;
                memcpy(out, ptr, l);
            } else {
                memset(out, 0, l);
                r |= MEMTX_DECODE_ERROR;
            }
        } else if (mmio_access_needs_lock(mr)) {
            memset(out, 0, l);
            r |= MEMTX_ERROR;
        } else {
            // One callback access, then a fresh translation: the rest may
            // lie in another region.
            bool release_lock = mmio_access_lock(mr);
            l = mmio_access_size(mr, l, addr1);
            uint64_t v = 0;
            r |= memory_region_dispatch_read(mr, addr1, &v, unsigned(l), NOATTRS);
            memcpy(out, &v, l);
            if (release_lock) {
                zyva_mutex_unlock_iothread();
            }
        }
        out += l;
        at += l;
        len -= l;
    }
    rcu_read_unlock();
    return r;
}

hwaddr address_space_cache_init(MemoryRegionCache *cache, AddressSpace *as, hwaddr addr, hwaddr len,
                                bool is_write)
{
    cache->xlat = addr;
    cache->len = len;
    cache->as = as;
    return len;
}

void address_space_cache_invalidate(MemoryRegionCache *cache, hwaddr addr, hwaddr access_len)
{
    // The cache keeps no translation: nothing to drop.
}

void address_space_cache_destroy(MemoryRegionCache *cache)
{
    cache->as = nullptr;
}
