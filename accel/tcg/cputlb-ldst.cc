// The load and store slow paths: every guest data access the inline
// compare of generated code cannot finish (TLB misses, I/O pages, pages
// whose stores are tracked, misaligned accesses that cross a page or touch
// an I/O page), and the instruction-fetch loads of the translator.
//
// One load and one store algorithm, instantiated per size and byte order.
// Guest and host are little-endian: the big-endian members swap between
// memory and value; the I/O path always works in guest order.  All members
// run on the vCPU's own thread; only the write tag may change under them
// (another thread marks it not-dirty), so it is read atomically and a store
// that has passed its check completes to RAM.
#include "util/osdep.h"

#include <array>

#include "cputlb-internal.h"
#include "exec/cpu_ldst.h"
#include "exec/cputlb.h"
#include "hw/core/cpu.h"

namespace {

enum class LoadKind { data, code };

template <typename T> T swap_if(T v, bool be)
{
    return be ? byte_reverse(v) : v;
}

template <typename T> T host_load(const CPUTLBEntry *e, uint32_t addr)
{
    T v;
    memcpy(&v, reinterpret_cast<const void *>(uintptr_t(addr) + uintptr_t(e->addend)), sizeof(T));
    return v;
}

template <typename T> void host_store(const CPUTLBEntry *e, uint32_t addr, T v)
{
    memcpy(reinterpret_cast<void *>(uintptr_t(addr) + uintptr_t(e->addend)), &v, sizeof(T));
}

template <typename T, bool BE, LoadKind K>
uint64_t load_helper(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr)
{
    constexpr unsigned n = sizeof(T);
    constexpr AccessKind access = K == LoadKind::code ? ACCESS_FETCH : ACCESS_LOAD;
    constexpr TlbTag which = K == LoadKind::code ? TLB_TAG_CODE : TLB_TAG_READ;
    CPUTLB *tlb = env_tlb(env);
    unsigned mmu_idx = get_mmuidx(oi);
    unsigned index = tlb_index(addr);
    CPUTLBEntry *e = &tlb->tlb_table[mmu_idx][index];
    auto tag = [e] { return K == LoadKind::code ? e->addr_code : e->addr_read; };

    unsigned a = memop_alignment_bits(get_memop(oi));
    if (addr & ((1u << a) - 1)) {
        cpu_unaligned_access(cputlb_env_cpu(env), addr, access, int(mmu_idx), retaddr);
    }
    if (!tlb_hit(tag(), addr) &&
        !victim_tlb_hit(env, int(mmu_idx), int(index), which, addr & TLB_PAGE_MASK)) {
        tlb_fill(cputlb_env_cpu(env), addr, int(n), access, int(mmu_idx), retaddr);
    }
    uint32_t t = tag();

    if (t & ~TLB_PAGE_MASK) {
        if ((addr & (n - 1)) == 0) {
            uint64_t v = tlb_io_read(env, &tlb->iotlb_table[mmu_idx][index], int(mmu_idx), addr,
                                     retaddr, int(n));
            return swap_if(T(v), BE);
        }
    } else if ((addr & ~TLB_PAGE_MASK) + n - 1 < TLB_PAGE_BYTES) {
        return swap_if(host_load<T>(e, addr), BE);
    }

    // Misaligned on an I/O page, or into the next page: two aligned loads.
    // Never reached by bytes.
    if constexpr (n > 1) {
        uint32_t a1 = addr & ~(n - 1);
        uint32_t a2 = a1 + n;
        uint64_t r1 = load_helper<T, BE, K>(env, a1, oi, retaddr);
        uint64_t r2 = load_helper<T, BE, K>(env, a2, oi, retaddr);
        unsigned shift = (addr & (n - 1)) * 8;
        uint64_t res = BE ? (r1 << shift) | (r2 >> (8 * n - shift))
                          : (r1 >> shift) | (r2 << (8 * n - shift));
        return T(res);
    }
    g_assert_not_reached();
}

template <typename T, bool BE>
void store_helper(CPUArchState *env, uint32_t addr, T val, MemOpIdx oi, uintptr_t retaddr)
{
    constexpr unsigned n = sizeof(T);
    CPUTLB *tlb = env_tlb(env);
    unsigned mmu_idx = get_mmuidx(oi);
    unsigned index = tlb_index(addr);
    CPUTLBEntry *e = &tlb->tlb_table[mmu_idx][index];
    uint32_t t = tlb_read_write_tag(e);

    unsigned a = memop_alignment_bits(get_memop(oi));
    if (addr & ((1u << a) - 1)) {
        cpu_unaligned_access(cputlb_env_cpu(env), addr, ACCESS_STORE, int(mmu_idx), retaddr);
    }
    if (!tlb_hit(t, addr)) {
        if (!victim_tlb_hit(env, int(mmu_idx), int(index), TLB_TAG_WRITE, addr & TLB_PAGE_MASK)) {
            tlb_fill(cputlb_env_cpu(env), addr, int(n), ACCESS_STORE, int(mmu_idx), retaddr);
        }
        // An entry installed with PAGE_WRITE_INV serves this one store.
        t = tlb_read_write_tag(e) & ~TLB_INVALID;
    }

    if (t & ~TLB_PAGE_MASK) {
        if ((addr & (n - 1)) == 0) {
            tlb_io_write(env, &tlb->iotlb_table[mmu_idx][index], int(mmu_idx),
                         uint64_t(swap_if(val, BE)), addr, retaddr, int(n));
            return;
        }
    } else if ((addr & ~TLB_PAGE_MASK) + n - 1 < TLB_PAGE_BYTES) {
        host_store<T>(e, addr, swap_if(val, BE));
        return;
    }

    // Byte by byte, after making the second page present so that its fault
    // comes before any byte is written (two consecutive pages use different
    // slots, so filling it keeps the first).  Never reached by bytes.
    if constexpr (n > 1) {
        uint32_t page2 = (addr + n) & TLB_PAGE_MASK;
        unsigned index2 = tlb_index(page2);
        if (!tlb_hit(tlb_read_write_tag(&tlb->tlb_table[mmu_idx][index2]), page2) &&
            !victim_tlb_hit(env, int(mmu_idx), int(index2), TLB_TAG_WRITE, page2)) {
            tlb_fill(cputlb_env_cpu(env), page2, int(n), ACCESS_STORE, int(mmu_idx), retaddr);
        }
        // The access's alignment was met; its bytes have none of their own.
        MemOpIdx byte_oi = make_memop_idx(MemOp(get_memop(oi) & ~MO_AMASK), mmu_idx);
        for (unsigned i = 0; i < n; i++) {
            unsigned shift = BE ? 8 * (n - 1 - i) : 8 * i;
            store_helper<uint8_t, false>(env, addr + i, uint8_t(uint64_t(val) >> shift), byte_oi,
                                         retaddr);
        }
        return;
    }
    g_assert_not_reached();
}

} // namespace

#define GUEST_DEFINE_LOAD(name, T, n, be)                                                 \
    uint64_t helper_##name(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr) \
    {                                                                                     \
        return load_helper<T, be, LoadKind::data>(env, addr, oi, retaddr);               \
    }
#define GUEST_DEFINE_FETCH(name, T, n, be)                                                \
    uint64_t helper_##name(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr) \
    {                                                                                     \
        return load_helper<T, be, LoadKind::code>(env, addr, oi, retaddr);               \
    }
#define GUEST_DEFINE_STORE(name, T, n, be)                                                \
    void helper_##name(CPUArchState *env, uint32_t addr, T val, MemOpIdx oi,              \
                       uintptr_t retaddr)                                                 \
    {                                                                                     \
        store_helper<T, be>(env, addr, val, oi, retaddr);                                 \
    }
GUEST_LOAD_MEMBERS(GUEST_DEFINE_LOAD)
GUEST_FETCH_MEMBERS(GUEST_DEFINE_FETCH)
GUEST_STORE_MEMBERS(GUEST_DEFINE_STORE)
#undef GUEST_DEFINE_LOAD
#undef GUEST_DEFINE_FETCH
#undef GUEST_DEFINE_STORE

int64_t helper_ldsb_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr)
{
    return int8_t(helper_ldub_mmu(env, addr, oi, retaddr));
}

int64_t helper_le_ldsw_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr)
{
    return int16_t(helper_le_lduw_mmu(env, addr, oi, retaddr));
}

int64_t helper_be_ldsw_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr)
{
    return int16_t(helper_be_lduw_mmu(env, addr, oi, retaddr));
}

int64_t helper_le_ldsl_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr)
{
    return int32_t(helper_le_ldul_mmu(env, addr, oi, retaddr));
}

int64_t helper_be_ldsl_mmu(CPUArchState *env, uint32_t addr, MemOpIdx oi, uintptr_t retaddr)
{
    return int32_t(helper_be_ldul_mmu(env, addr, oi, retaddr));
}

// ---- The tables of generated code ----

namespace {

// Generated code passes store values in a 64-bit register; each entry
// narrows to its member's type.
template <void (*F)(CPUArchState *, uint32_t, uint8_t, MemOpIdx, uintptr_t)>
void store8(CPUArchState *env, uint32_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    F(env, addr, uint8_t(val), oi, ra);
}
template <void (*F)(CPUArchState *, uint32_t, uint16_t, MemOpIdx, uintptr_t)>
void store16(CPUArchState *env, uint32_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    F(env, addr, uint16_t(val), oi, ra);
}
template <void (*F)(CPUArchState *, uint32_t, uint32_t, MemOpIdx, uintptr_t)>
void store32(CPUArchState *env, uint32_t addr, uint64_t val, MemOpIdx oi, uintptr_t ra)
{
    F(env, addr, uint32_t(val), oi, ra);
}

constexpr std::array<GuestLoadHelper, 16> make_load_table()
{
    std::array<GuestLoadHelper, 16> t{};
    t[MO_UB] = helper_ldub_mmu;
    t[MO_LE | MO_UW] = helper_le_lduw_mmu;
    t[MO_LE | MO_UL] = helper_le_ldul_mmu;
    t[MO_LE | MO_Q] = helper_le_ldq_mmu;
    t[MO_BE | MO_UW] = helper_be_lduw_mmu;
    t[MO_BE | MO_UL] = helper_be_ldul_mmu;
    t[MO_BE | MO_Q] = helper_be_ldq_mmu;
    return t;
}

constexpr std::array<GuestStoreHelper, 16> make_store_table()
{
    std::array<GuestStoreHelper, 16> t{};
    t[MO_UB] = store8<helper_stb_mmu>;
    t[MO_LE | MO_UW] = store16<helper_le_stw_mmu>;
    t[MO_LE | MO_UL] = store32<helper_le_stl_mmu>;
    t[MO_LE | MO_Q] = helper_le_stq_mmu;
    t[MO_BE | MO_UW] = store16<helper_be_stw_mmu>;
    t[MO_BE | MO_UL] = store32<helper_be_stl_mmu>;
    t[MO_BE | MO_Q] = helper_be_stq_mmu;
    return t;
}

} // namespace

const std::array<GuestLoadHelper, 16> guest_load_helpers = make_load_table();
const std::array<GuestStoreHelper, 16> guest_store_helpers = make_store_table();
