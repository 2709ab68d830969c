// The CPUID instruction: answers computed from a realized CPU's feature
// words, leaf limits, vendor, version and brand words, its topology and two
// CR4 bits.  Nothing here changes the CPU.
#include "util/osdep.h"

#include "target/i386/cpu.h"

#include <algorithm>
#include <bit>
#include <cpuid.h>

#include "sysemu/tcg.h"
#include "target/i386/cpu-models.h"

// Answers one CPUID query for a guest CPU. The entry point replaces a leaf beyond its range's
// limit, zeroes the four output registers, and fills them from the CPU state, from fixed constants
// or, for cache leaves with host_cache_info set, from the host processor. Cache, topology and
// XSAVE leaves go to helpers that write through the same four pointers. One Topology, built anew
// for each query, supplies the core and thread counts, so the leaves that report them agree.
unsigned apicid_bitwidth_for_count(unsigned count)
{
    g_assert(count >= 1);
    // Subtracting one first gives the bits needed for the highest ID rather than for the count: 4
    // becomes 3 and needs 2 bits, 5 becomes 4 and needs 3. A count of 1 needs none.
    count -= 1;
    return count ? 32 - unsigned(std::countl_zero(count)) : 0;
}

void host_cpuid(uint32_t function, uint32_t count, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                uint32_t *edx)
{
    unsigned a, b, c, d;
    __cpuid_count(function, count, a, b, c, d);
    *eax = a;
    *ebx = b;
    *ecx = c;
    *edx = d;
}

namespace {

// The signature of leaf 0x40000000: "TCGTCGTCGTCG" over EBX, ECX, EDX.
constexpr uint32_t TCG_SIGNATURE_EBX = 0x54474354;
constexpr uint32_t TCG_SIGNATURE_ECX = 0x43544743;
constexpr uint32_t TCG_SIGNATURE_EDX = 0x47435447;

// Leaf 2 descriptors: one-byte cache and TLB codes of the fixed geometry
// (32 KiB L1 caches, 4 MiB L2, 16 MiB L3, 4-KiB page TLBs).
constexpr uint32_t CPUID_2_EDX = 0x002c307d;
constexpr uint32_t CPUID_2_ECX_L3 = 0x4d;

// Leaf 4 register values of each cache level (EAX type and level bits,
// EBX ways/partitions/line size, ECX sets - 1, EDX flags).
constexpr uint32_t CPUID_4_L1D_EAX = 0x121;
constexpr uint32_t CPUID_4_L1I_EAX = 0x122;
// The ways, partitions and line-size fields hold the value minus one: 8 ways, 1 partition and
// 64-byte lines, which with 64 sets make 32 KiB.
constexpr uint32_t CPUID_4_L1_EBX = 0x01c0003f;
constexpr uint32_t CPUID_4_L1_ECX = 0x3f;
constexpr uint32_t CPUID_4_L2_EAX = 0x143;
// 16 ways of 64-byte lines; the 4096 sets of the ECX value make 4 MiB.
constexpr uint32_t CPUID_4_L2_EBX = 0x03c0003f;
constexpr uint32_t CPUID_4_L2_ECX = 0xfff;
constexpr uint32_t CPUID_4_L3_EAX = 0x163;
constexpr uint32_t CPUID_4_L3_EBX = 0x03c0003f;
constexpr uint32_t CPUID_4_L3_ECX = 0x3fff;
constexpr uint32_t CPUID_4_L3_EDX = 6; // inclusive, complex indexing

// AMD L1 and L2/L3 descriptions (leaves 0x80000005, 0x80000006).
constexpr uint32_t CPUID_8000_0005_TLB = 0x01ff01ff;
constexpr uint32_t CPUID_8000_0005_CACHE = 0x40020140;
constexpr uint32_t CPUID_8000_0006_EBX = 0x42004200;
constexpr uint32_t CPUID_8000_0006_ECX = 0x02008140;
constexpr uint32_t CPUID_8000_0006_EDX_L3 = 0x00808140;

// Both counts must be at least 1, or the width calculation asserts.
struct Topology {
    unsigned cores;   // per socket
    unsigned threads; // per core
    unsigned smt_width() const { return apicid_bitwidth_for_count(threads); }
    unsigned core_width() const { return apicid_bitwidth_for_count(cores); }
    // Bits of the APIC ID below the package number. With 6 cores of 2 threads this is 3 + 1 = 4,
    // so a package spans 16 IDs although only 12 are in use.
    unsigned pkg_offset() const { return smt_width() + core_width(); }
};

void cache_leaf_4(X86CPU *cpu, const Topology &topo, uint32_t count, uint32_t *eax, uint32_t *ebx,
                  uint32_t *ecx, uint32_t *edx)
{
    if (cpu->host_cache_info) {
        // The mask after this call drops the host's core count in bits 31-26, which the end of the
        // function refills from the guest topology. The host's sharing field in bits 25-14 stays.
        host_cpuid(4, count, eax, ebx, ecx, edx);
        *eax &= 0x3ffffff;
    } else {
        *eax = 0;
        switch (count) {
        case 0:
            *eax |= CPUID_4_L1D_EAX;
            *ebx = CPUID_4_L1_EBX;
            *ecx = CPUID_4_L1_ECX;
            *edx = 1;
            break;
        case 1:
            *eax |= CPUID_4_L1I_EAX;
            *ebx = CPUID_4_L1_EBX;
            *ecx = CPUID_4_L1_ECX;
            *edx = 1;
            break;
        case 2:
            *eax |= CPUID_4_L2_EAX;
            // The sharing field starts at bit 14 and holds the thread count minus one: 2 threads
            // turn 0x143 into 0x4143.
            if (topo.threads > 1) {
                *eax |= (topo.threads - 1) << 14;
            }
            *ebx = CPUID_4_L2_EBX;
            *ecx = CPUID_4_L2_ECX;
            *edx = 1;
            break;
        // The L3 is shared by the whole package, so its field holds the package's ID span minus
        // one: a package offset of 4 gives 15 << 14.
        case 3:
            if (!cpu->l3_cache) {
                *eax = *ebx = *ecx = *edx = 0;
                break;
            }
            *eax |= CPUID_4_L3_EAX | (((1u << topo.pkg_offset()) - 1) << 14);
            *ebx = CPUID_4_L3_EBX;
            *ecx = CPUID_4_L3_ECX;
            *edx = CPUID_4_L3_EDX;
            break;
        default:
            *eax = *ebx = *ecx = *edx = 0;
            break;
        }
    }
    // The low five bits are the cache type. Type 0 ends the guest's enumeration, so such an answer
    // must stay all zero. Otherwise bits 31-26 take the core count minus one, 3 for 4 cores.
    if ((*eax & 31) && topo.cores > 1) {
        *eax |= (topo.cores - 1) << 26;
    }
}

void topology_leaf_b(X86CPU *cpu, const Topology &topo, uint32_t count, uint32_t *eax,
                     uint32_t *ebx, uint32_t *ecx, uint32_t *edx)
{
    if (!cpu->cpuid_0xb) {
        *eax = *ebx = *ecx = *edx = 0;
        return;
    }
    *ecx = count & 0xff;
    *edx = cpu->apic_id;
    // ECX already echoes the subleaf in its low byte; each level adds its type in bits 15-8. Other
    // subleaves keep type 0, which ends the enumeration, though EDX still carries the APIC ID.
    switch (count) {
    case 0:
        *eax = topo.smt_width();
        *ebx = topo.threads;
        *ecx |= 0x100;
        break;
    case 1:
        *eax = topo.pkg_offset();
        *ebx = topo.cores * topo.threads;
        *ecx |= 0x200;
        break;
    default:
        *eax = 0;
        *ebx = 0;
        break;
    }
    // The shift count has only five bits in EAX, so a topology needing 32 or more ID bits stops
    // here.
    g_assert(!(*eax & ~0x1fu));
    *ebx &= 0xffff;
}

void xsave_leaf_d(CPUX86State *env, uint32_t count, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                  uint32_t *edx)
{
    *eax = *ebx = *ecx = *edx = 0;
    if (!(env->features[FEAT_1_ECX] & CPUID_EXT_XSAVE)) {
        return;
    }
    // The high word is widened before the shift because shifting a 32-bit value by 32 is
    // undefined.
    uint64_t mask = env->features[FEAT_D_0_EAX] | (uint64_t(env->features[FEAT_D_0_EDX]) << 32);
    // The guest chooses count freely, so the last branch tests it against XSAVE_COMPONENTS before
    // using it as a shift count and table index.
    if (count == 0) {
        *eax = env->features[FEAT_D_0_EAX];
        *edx = env->features[FEAT_D_0_EDX];
        *ecx = *ebx = xsave_area_size(mask);
    } else if (count == 1) {
        *eax = env->features[FEAT_D_1_EAX];
    } else if (count < XSAVE_COMPONENTS && ((mask >> count) & 1)) {
        *eax = x86_ext_save_areas[count].size;
        *ebx = x86_ext_save_areas[count].offset;
    }
}

} // namespace

// index is the leaf and count the subleaf, which many leaves ignore. The four outputs must be
// distinct objects, since some cases read one back while filling others.
void cpu_x86_cpuid(CPUX86State *env, uint32_t index, uint32_t count, uint32_t *eax, uint32_t *ebx,
                   uint32_t *ecx, uint32_t *edx)
{
    X86CPU *cpu = x86_env_get_cpu(env);
    CPUState *cs = &cpu->parent_obj;
    // Clamping to 1 keeps a zero count away from the width assertion.
    Topology topo{unsigned(std::max(cs->nr_cores, 1)), unsigned(std::max(cs->nr_threads, 1))};
    unsigned logical = topo.cores * topo.threads;

    uint32_t limit;
    // The ranges are tested from the top down because a high leaf also satisfies every lower
    // comparison.
    if (index >= 0xc0000000) {
        limit = env->xlevel2;
    } else if (index >= 0x80000000) {
        limit = env->xlevel;
    } else if (index >= 0x40000000) {
        limit = 0x40000001;
    } else {
        limit = env->level;
    }
    // An excessive leaf is answered as the highest basic leaf, with count unchanged. If level is
    // 0xd, a leaf above xlevel returns the XSAVE data for that subleaf.
    if (index > limit) {
        index = env->level;
    }

    *eax = *ebx = *ecx = *edx = 0;
    switch (index) {
    // The vendor string runs through EBX, EDX, ECX, unlike the signature of leaf 0x40000000.
    case 0:
        *eax = env->level;
        *ebx = env->cpuid_vendor1;
        *edx = env->cpuid_vendor2;
        *ecx = env->cpuid_vendor3;
        break;
    // EBX takes the low eight bits of the APIC ID at the top and the cache-flush line size in
    // units of 8 bytes, here 64 bytes. ID 2 gives 0x02000800.
    case 1:
        *eax = env->cpuid_version;
        *ebx = (cpu->apic_id << 24) | (8 << 8);
        *ecx = env->features[FEAT_1_ECX];
        // This bit follows the guest's current CR4, so the answer can change between two queries.
        if ((*ecx & CPUID_EXT_XSAVE) && (env->cr[4] & X86_CR4_OSXSAVE)) {
            *ecx |= CPUID_EXT_OSXSAVE;
        }
        *edx = env->features[FEAT_1_EDX];
        if (logical > 1) {
            *ebx |= logical << 16;
            *edx |= CPUID_HT;
        }
        break;
    case 2:
        if (cpu->host_cache_info) {
            host_cpuid(2, 0, eax, ebx, ecx, edx);
            break;
        }
        *eax = 1;
        *ecx = cpu->l3_cache ? CPUID_2_ECX_L3 : 0;
        *edx = CPUID_2_EDX;
        break;
    case 4:
        cache_leaf_4(cpu, topo, count, eax, ebx, ecx, edx);
        break;
    case 5:
        *ecx = 3; // MONITOR/MWAIT extensions, interrupts as break events
        break;
    case 6:
        *eax = env->features[FEAT_6_EAX];
        break;
    case 7:
        // EAX stays 0, naming subleaf 0 as the last one; higher subleaves return zeros.
        if (count == 0) {
            *ebx = env->features[FEAT_7_0_EBX];
            *ecx = env->features[FEAT_7_0_ECX];
            if ((*ecx & CPUID_7_0_ECX_PKU) && (env->cr[4] & X86_CR4_PKE)) {
                *ecx |= CPUID_7_0_ECX_OSPKE;
            }
            *edx = env->features[FEAT_7_0_EDX];
        }
        break;
    case 0xb:
        topology_leaf_b(cpu, topo, count, eax, ebx, ecx, edx);
        break;
    case 0xd:
        xsave_leaf_d(env, count, eax, ebx, ecx, edx);
        break;
    case 0x40000000:
        if (tcg_enabled() && cpu->tcg_cpuid) {
            *eax = 0x40000001;
            *ebx = TCG_SIGNATURE_EBX;
            *ecx = TCG_SIGNATURE_ECX;
            *edx = TCG_SIGNATURE_EDX;
        }
        break;
    case 0x80000000:
        *eax = env->xlevel;
        *ebx = env->cpuid_vendor1;
        *edx = env->cpuid_vendor2;
        *ecx = env->cpuid_vendor3;
        break;
    case 0x80000001:
        *eax = env->cpuid_version;
        *ecx = env->features[FEAT_8000_0001_ECX];
        *edx = env->features[FEAT_8000_0001_EDX];
        if (logical > 1 && !x86_cpu_vendor_is(env, CPUID_VENDOR_INTEL)) {
            *ecx |= CPUID_EXT3_CMP_LEG;
        }
        break;
    case 0x80000002:
    case 0x80000003:
    case 0x80000004: {
        // Each leaf returns four consecutive words of the brand string: 0x80000003 starts at word
        // 4.
        const uint32_t *w = &env->cpuid_model[(index - 0x80000002) * 4];
        *eax = w[0];
        *ebx = w[1];
        *ecx = w[2];
        *edx = w[3];
        break;
    }
    case 0x80000005:
        if (cpu->host_cache_info) {
            host_cpuid(index, 0, eax, ebx, ecx, edx);
            break;
        }
        *eax = CPUID_8000_0005_TLB;
        *ebx = CPUID_8000_0005_TLB;
        *ecx = CPUID_8000_0005_CACHE;
        *edx = CPUID_8000_0005_CACHE;
        break;
    case 0x80000006:
        if (cpu->host_cache_info) {
            host_cpuid(index, 0, eax, ebx, ecx, edx);
            break;
        }
        *ebx = CPUID_8000_0006_EBX;
        *ecx = CPUID_8000_0006_ECX;
        *edx = cpu->l3_cache ? CPUID_8000_0006_EDX_L3 : 0;
        break;
    case 0x80000007:
        *edx = env->features[FEAT_8000_0007_EDX];
        break;
    case 0x80000008:
        *eax = cpu->phys_bits;
        // Bits 15-8 give the linear address width: 0x39 is 57 bits with LA57, 0x30 is 48. Without
        // long mode the field stays 0.
        if (env->features[FEAT_8000_0001_EDX] & CPUID_EXT2_LM) {
            *eax |= (env->features[FEAT_7_0_ECX] & CPUID_7_0_ECX_LA57) ? 0x3900 : 0x3000;
        }
        *ebx = env->features[FEAT_8000_0008_EBX];
        *ecx = logical > 1 ? logical - 1 : 0;
        break;
    case 0x8000000a:
        if (env->features[FEAT_8000_0001_ECX] & CPUID_EXT3_SVM) {
            *eax = 1;    // SVM revision
            *ebx = 0x10; // address-space identifiers
            *edx = env->features[FEAT_8000_000A_EDX];
        }
        break;
    case 0x8000001f:
        // No guest memory encryption: encryption off, C-bit position 0,
        // no reduced physical-address bits.
        break;
    // Reached only if xlevel2 is at least 0xc0000000; with a smaller value the limit check has
    // already redirected the query.
    case 0xc0000000:
        *eax = env->xlevel2;
        break;
    case 0xc0000001:
        *eax = env->cpuid_version;
        *edx = env->features[FEAT_C000_0001_EDX];
        break;
    default:
        // Leaves 9, 0xA, 0x14, 0x40000001, 0xC0000002-0xC0000004 and every
        // unknown one: zeros.
        break;
    }
}
