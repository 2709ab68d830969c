// The x86 CPU's monitor commands: the page-table listings (info tlb, info
// mem), machine-check injection (mce), the APIC dumps (info lapic, info
// ioapic) and the register names of monitor expressions.
#include "util/osdep.h"

#include "target/i386/monitor.h"

#include <climits>
#include <cstddef>

#include "exec/cpu-common.h"
#include "monitor/monitor.h"
#include "hw/i386/ioapic.h"
#include "target/i386/cpu-dump.h"
#include "target/i386/cpu-events.h"
#include "target/i386/cpu-object.h"
#include "target/i386/sev.h"
#include "util/error.h"
#include "zobject/zdict.h"

namespace {

constexpr uint64_t PG_RW = 1u << 1;
constexpr uint64_t PG_USER = 1u << 2;
// Including the present bit keeps a supervisor read-only page at 1, distinct from the 0 that
// stands for an unmapped one.
constexpr uint64_t PG_PROT = PG_USER | PG_RW | X86_PG_PRESENT;

// Page-table entries from guest physical memory, with no A20 masking;
// the host is little-endian, as the guest.
uint32_t read32(uint64_t addr)
{
    uint32_t v;
    cpu_physical_memory_rw(addr, reinterpret_cast<uint8_t *>(&v), 4, false);
    return v;
}

uint64_t read64(uint64_t addr)
{
    uint64_t v;
    cpu_physical_memory_rw(addr, reinterpret_cast<uint8_t *>(&v), 8, false);
    return v;
}

// The monitor's CPU with paging on, or null after printing why not.
CPUX86State *paging_cpu(Monitor *mon)
{
    // Callers must stop on null; the message has been printed by then.
    CPUX86State *env = mon_get_cpu_env();
    if (!env) {
        monitor_printf(mon, "No CPU available\n");
        return nullptr;
    }
    if (!(env->cr[0] & X86_CR0_PG)) {
        monitor_printf(mon, "PG disabled\n");
        return nullptr;
    }
    return env;
}

// ---- info tlb ----

// The flag letters come from the entry; the address from entry & mask.
void print_pte(Monitor *mon, uint32_t virt, uint64_t pte, uint64_t mask)
{
    // The 'X' column is bit 63, no-execute. It shows as '-' for 32-bit entries, which are widened
    // with zeros.
    auto flag = [pte](int bit, char c) { return (pte >> bit) & 1 ? c : '-'; };
    monitor_printf(mon, "%016llx: %016llx %c%c%c%c%c%c%c%c%c\n", (unsigned long long)virt,
                   (unsigned long long)(pte & mask), flag(63, 'X'), flag(8, 'G'), flag(7, 'P'),
                   flag(6, 'D'), flag(5, 'A'), flag(4, 'C'), flag(3, 'T'), flag(2, 'U'),
                   flag(1, 'W'));
}

// Walks the two-level tables: 1024 directory entries of 4 MiB each, then 1024 table entries of 4
// KiB. Entries that are not present are left out.
void tlb_info_32(Monitor *mon, CPUX86State *env)
{
    const uint64_t dir = env->cr[3] & ~0xfffu;
    for (uint32_t i = 0; i < 1024; i++) {
        const uint32_t pde = read32(dir + 4 * i);
        if (!(pde & X86_PG_PRESENT)) {
            continue;
        }
        // The size bit counts only while CR4.PSE is on; otherwise the entry points to a page table
        // as usual.
        if ((pde & X86_PG_PSE) && (env->cr[4] & X86_CR4_PSE)) {
            print_pte(mon, i << 22, pde, ~uint64_t(0x1fffff));
            continue;
        }
        for (uint32_t k = 0; k < 1024; k++) {
            const uint32_t pte = read32((pde & ~0xfffu) + 4 * k);
            if (pte & X86_PG_PRESENT) {
                // Bit 7 of a last-level entry is not a page-size bit, so it is cleared to keep 'P'
                // for large pages. With i = 1 and k = 2 the address is 0x400000 + 0x2000 =
                // 0x402000.
                print_pte(mon, (i << 22) + (k << 12), pte & ~X86_PG_PSE, ~uint64_t(0xfff));
            }
        }
    }
}

// Keeps the table's physical address and strips the low 12 flag bits as well as the top bits,
// no-execute among them.
constexpr uint64_t PAE_ADDR_MASK = 0x3fffffffff000ull;

void tlb_info_pae(Monitor *mon, CPUX86State *env)
{
    // The top table is four 8-byte entries, aligned to 32 bytes and not to a page, so only the low
    // five bits of CR3 are dropped.
    const uint64_t pdpt = env->cr[3] & ~0x1fu;
    for (uint32_t i = 0; i < 4; i++) {
        const uint64_t pdpe = read64(pdpt + 8 * i);
        if (!(pdpe & X86_PG_PRESENT)) {
            continue;
        }
        for (uint32_t j = 0; j < 512; j++) {
            const uint64_t pde = read64((pdpe & PAE_ADDR_MASK) + 8 * j);
            if (!(pde & X86_PG_PRESENT)) {
                continue;
            }
            // Each directory entry covers 2 MiB. The last one, i = 3 and j = 511, gives
            // 0xffe00000, which still fits in 32 bits.
            const uint32_t virt = (i << 30) + (j << 21);
            // With PAE the size bit applies by itself, so CR4.PSE is not consulted as it is in
            // tlb_info_32.
            if (pde & X86_PG_PSE) {
                print_pte(mon, virt, pde, ~uint64_t(0xfffff));
                continue;
            }
            for (uint32_t k = 0; k < 512; k++) {
                const uint64_t pte = read64((pde & PAE_ADDR_MASK) + 8 * k);
                if (pte & X86_PG_PRESENT) {
                    print_pte(mon, virt + (k << 12), pte & ~X86_PG_PSE, ~uint64_t(0xfff));
                }
            }
        }
    }
}

// ---- info mem ----

// Ranges of one protection, printed as each closes.
struct MemRanges {
    Monitor *mon;
    // True while start marks a mapped range not yet printed; a hole leaves it false.
    bool open = false;
    uint64_t start = 0;
    uint64_t last_prot = 0;

    // Addresses must come in ascending order, and a hole must be reported with prot 0, or the
    // range before it would run on across it. Visits of 7 at 0x1000, 7 at 0x2000 and 0 at 0x3000
    // print one line: 0x1000 to 0x3000, size 0x2000, "urw".
    void visit(uint64_t addr, uint64_t prot)
    {
        if (prot == last_prot) {
            return;
        }
        if (open) {
            monitor_printf(mon, "%016llx-%016llx %016llx %c%c%c\n", (unsigned long long)start,
                           (unsigned long long)addr, (unsigned long long)(addr - start),
                           (last_prot & PG_USER) ? 'u' : '-', 'r', (last_prot & PG_RW) ? 'w' : '-');
        }
        // Protection 0 starts no range, so the next change prints nothing for the hole.
        open = prot != 0;
        start = addr;
        last_prot = prot;
    }
};

void mem_info_32(MemRanges &r, CPUX86State *env)
{
    const uint64_t dir = env->cr[3] & ~0xfffu;
    for (uint32_t i = 0; i < 1024; i++) {
        const uint32_t pde = read32(dir + 4 * i);
        // 64-bit addresses let the caller close the last range at 4 GiB, a value that 32 bits
        // cannot hold.
        const uint64_t base = uint64_t(i) << 22;
        if (!(pde & X86_PG_PRESENT)) {
            // One visit covers the whole missing 4 MiB, as the next directory entry is the next
            // possible change.
            r.visit(base, 0);
        } else if ((pde & X86_PG_PSE) && (env->cr[4] & X86_CR4_PSE)) {
            r.visit(base, pde & PG_PROT);
        } else {
            for (uint32_t k = 0; k < 1024; k++) {
                const uint32_t pte = read32((pde & ~0xfffu) + 4 * k);
                // A page allows only what both levels allow. A directory entry with 5 (user,
                // present) and a table entry with 7 give 5, printed as "ur-".
                r.visit(base + (k << 12), (pte & X86_PG_PRESENT) ? (pte & pde & PG_PROT) : 0);
            }
        }
    }
}

// Same idea as mem_info_32 over the three PAE levels. The top-level entries carry no write or user
// bits in this mode, so only the lower two levels are combined.
void mem_info_pae(MemRanges &r, CPUX86State *env)
{
    const uint64_t pdpt = env->cr[3] & ~0x1fu;
    for (uint32_t i = 0; i < 4; i++) {
        const uint64_t pdpe = read64(pdpt + 8 * i);
        const uint64_t gib = uint64_t(i) << 30;
        if (!(pdpe & X86_PG_PRESENT)) {
            // Reports the entire missing GiB as a hole, which closes a range that ended just below
            // it.
            r.visit(gib, 0);
            continue;
        }
        for (uint32_t j = 0; j < 512; j++) {
            const uint64_t pde = read64((pdpe & PAE_ADDR_MASK) + 8 * j);
            const uint64_t base = gib + (uint64_t(j) << 21);
            if (!(pde & X86_PG_PRESENT)) {
                r.visit(base, 0);
            } else if (pde & X86_PG_PSE) {
                r.visit(base, pde & PG_PROT);
            } else {
                for (uint32_t k = 0; k < 512; k++) {
                    const uint64_t pte = read64((pde & PAE_ADDR_MASK) + 8 * k);
                    r.visit(base + (k << 12), (pte & X86_PG_PRESENT) ? (pte & pde & PG_PROT) : 0);
                }
            }
        }
    }
}

// ---- Register names ----

uint32_t monitor_get_pc(const MonitorRegisterRow *row, CPUState *cs)
{
    CPUX86State *env = x86_cpu_env(cs);
    // This is the linear address and not the bare EIP: with a CS base of 0xf0000 and EIP 0xfff0 it
    // gives 0xffff0.
    return env->eip + env->segs[R_CS].base;
}

#define ENV_OFF(field) int(offsetof(CPUX86State, field))
// Makes three rows per segment: the selector, ".base" and ".limit". The name has to be a string
// literal, because the suffixes are joined to it at compile time.
#define SEG_ROWS(name, seg)                                                       \
    {name, ENV_OFF(segs[seg].selector), nullptr, MD_I32},                         \
        {name ".base", ENV_OFF(segs[seg].base), nullptr, MD_TLONG},               \
        {name ".limit", ENV_OFF(segs[seg].limit), nullptr, MD_I32}

// A row gives either a field's offset in CPUX86State or a getter; "pc" needs the getter because it
// is a sum. Names separated by '|' are alternatives. The row with the null name ends the table and
// must stay last.
const MonitorRegisterRow x86_monitor_defs[] = {
    {"eax", ENV_OFF(regs[R_EAX]), nullptr, MD_TLONG},
    {"ecx", ENV_OFF(regs[R_ECX]), nullptr, MD_TLONG},
    {"edx", ENV_OFF(regs[R_EDX]), nullptr, MD_TLONG},
    {"ebx", ENV_OFF(regs[R_EBX]), nullptr, MD_TLONG},
    {"esp|sp", ENV_OFF(regs[R_ESP]), nullptr, MD_TLONG},
    {"ebp|fp", ENV_OFF(regs[R_EBP]), nullptr, MD_TLONG},
    {"esi", ENV_OFF(regs[R_ESI]), nullptr, MD_TLONG},
    {"edi", ENV_OFF(regs[R_EDI]), nullptr, MD_TLONG},
    {"eflags", ENV_OFF(eflags), nullptr, MD_TLONG},
    {"eip", ENV_OFF(eip), nullptr, MD_TLONG},
    SEG_ROWS("cs", R_CS),
    SEG_ROWS("ds", R_DS),
    SEG_ROWS("es", R_ES),
    SEG_ROWS("ss", R_SS),
    SEG_ROWS("fs", R_FS),
    SEG_ROWS("gs", R_GS),
    {"pc", 0, monitor_get_pc, MD_TLONG},
    {nullptr, 0, nullptr, 0},
};

#undef SEG_ROWS
#undef ENV_OFF

} // namespace

void hmp_info_tlb(Monitor *mon, const ZDict *args)
{
    CPUX86State *env = paging_cpu(mon);
    if (!env) {
        return;
    }
    // PAE entries are 8 bytes wide and the others 4, so the walker has to match the mode or it
    // would misread the tables.
    if (env->cr[4] & X86_CR4_PAE) {
        tlb_info_pae(mon, env);
    } else {
        tlb_info_32(mon, env);
    }
}

void hmp_info_mem(Monitor *mon, const ZDict *args)
{
    CPUX86State *env = paging_cpu(mon);
    if (!env) {
        return;
    }
    // Starts with no open range and protection 0, so unmapped space at the bottom prints nothing.
    MemRanges ranges{mon};
    if (env->cr[4] & X86_CR4_PAE) {
        mem_info_pae(ranges, env);
    } else {
        mem_info_32(ranges, env);
    }
    // Closes a range still open at the top of the 32-bit space.
    ranges.visit(0x100000000ull, 0);
}

void hmp_mce(Monitor *mon, const ZDict *args)
{
    // Values past an int name no CPU and no bank (rather than wrapping to
    // one that exists).
    auto as_int = [](int64_t v) { return v >= INT_MIN && v <= INT_MAX ? int(v) : -1; };
    // A plain cast would turn 4294967296 into 0 and hit CPU 0; as_int gives -1 instead.
    const int cpu_index = as_int(zdict_get_int(args, "cpu_index"));
    const int bank = as_int(zdict_get_int(args, "bank"));
    // Register images are 64-bit patterns that arrive as signed integers; the cast keeps all their
    // bits.
    const uint64_t status = uint64_t(zdict_get_int(args, "status"));
    const uint64_t mcg_status = uint64_t(zdict_get_int(args, "mcg_status"));
    const uint64_t addr = uint64_t(zdict_get_int(args, "addr"));
    const uint64_t misc = uint64_t(zdict_get_int(args, "misc"));
    int flags = MCE_INJECT_UNCOND_AO;
    // The argument is optional and counts as false when it is not given.
    if (zdict_get_try_bool(args, "broadcast", false)) {
        flags |= MCE_INJECT_BROADCAST;
    }
    CPUState *cs = cpu_by_index(cpu_index);
    // An index that matches no CPU ends the command without a message.
    if (cs) {
        x86_inject_mce(mon, X86_CPU(cs), bank, status, mcg_status, addr, misc, flags);
    }
}

void hmp_info_local_apic(Monitor *mon, const ZDict *args)
{
    CPUState *cs;
    // Without an apic-id the monitor's current CPU is used. The id is matched against the
    // architectural id, which need not equal the CPU index that hmp_mce takes.
    if (zdict_haskey(args, "apic-id")) {
        cs = cpu_by_arch_id(zdict_get_int(args, "apic-id"));
    } else {
        cs = mon_get_cpu();
    }
    if (!cs) {
        monitor_printf(mon, "No CPU available\n");
        return;
    }
    x86_cpu_dump_local_apic_state(cs, mon, monitor_fprintf, CPU_DUMP_FPU);
}

void hmp_info_io_apic(Monitor *mon, const ZDict *args)
{
    // Covers the I/O APICs as a whole, so neither the monitor's CPU nor the arguments matter.
    ioapic_print_all();
}

void hmp_info_sev(Monitor *mon, const ZDict *args)
{
    // A fixed answer, in line with mem_encryption_enabled below.
    monitor_printf(mon, "SEV is not enabled\n");
}

namespace {

// The monitor's tables hold the rows' arguments and help.
const HmpCommand x86_hmp_info_cmds[] = {
    {.name = "lapic", .cmd = hmp_info_local_apic},
    {.name = "ioapic", .cmd = hmp_info_io_apic},
    {.name = "tlb", .cmd = hmp_info_tlb},
    {.name = "mem", .cmd = hmp_info_mem},
    {.name = "sev", .cmd = hmp_info_sev},
    {},
};

// As in the info table, the empty row marks the end and must remain last.
const HmpCommand x86_hmp_cmds[] = {
    {.name = "mce", .cmd = hmp_mce},
    {},
};

} // namespace

// Returns a static, constant table, so the caller must neither free nor change it; the two
// functions after this one do the same.
const HmpCommand *target_hmp_commands()
{
    return x86_hmp_cmds;
}

const HmpCommand *target_hmp_info_commands()
{
    return x86_hmp_info_cmds;
}

const MonitorRegisterRow *target_monitor_defs()
{
    return x86_monitor_defs;
}

bool hw_accel_irq0_override_allowed()
{
    return true;
}

// This and the two functions below give one consistent answer: no encryption, no encryption bit
// position and no physical address bits given up. A change to one needs the others to follow.
bool mem_encryption_enabled()
{
    return false;
}

uint32_t mem_encryption_cbit_position()
{
    return 0;
}

uint32_t mem_encryption_reduced_phys_bits()
{
    return 0;
}
