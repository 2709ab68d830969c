// The vCPU: its record and class, the global CPU list, and the glue that
// joins a vCPU to the memory system (address spaces, breakpoints,
// watchpoints, debugger access to guest virtual memory, fatal errors).
//
// The abstract object type "cpu" is a stand-in for the CPU execution
// subsystem's base type (standins/cpu-type.cc): it gives the record its
// object head, the class operations below and the generic instance set-up.
// Records made outside the object model (the trace layer's and several
// tests' bare CPUState values) have no class: every class operation then
// reads as absent.
#pragma once

#include "util/osdep.h"

#include <setjmp.h>

#include <atomic>

#include "exec/hwaddr.h"
#include "exec/memattrs.h"
#include "hw/zdev-core.h"
#include "util/fprintf-fn.h"
#include "util/intrusive-tailq.h"

struct AddressSpace;
struct CPUAddressSpace;
struct MemoryRegion;
struct TranslationBlock;
struct VMStateDescription;
struct CPUState;

#define TYPE_CPU "cpu"

// Breakpoint and watchpoint flags.
inline constexpr int32_t BP_ACCESS_READ = 0x01;
inline constexpr int32_t BP_ACCESS_WRITE = 0x02;
inline constexpr int32_t BP_STOP_BEFORE_ACCESS = 0x04;
// Inserted by the debugger stub; kept ahead of all others.
inline constexpr int32_t BP_DEBUGGER = 0x10;
// Inserted by the CPU model for its debug registers; the class may veto a
// hit.
inline constexpr int32_t BP_CPU_OWNED = 0x20;
inline constexpr int32_t BP_HIT_READ = 0x40;
inline constexpr int32_t BP_HIT_WRITE = 0x80;
inline constexpr int32_t BP_HIT = BP_HIT_READ | BP_HIT_WRITE;

// The debug interrupt request bit.
inline constexpr uint32_t CPU_INTERRUPT_DEBUG = 0x80;
// The exception index that stops the vCPU for the debugger.
inline constexpr int32_t EXCP_DEBUG = 0x10002;

// Parts of a state dump beyond the general registers.
inline constexpr int CPU_DUMP_FPU = 0x20000;
inline constexpr int CPU_DUMP_CCOP = 0x40000;

// One watched range of guest virtual addresses.
struct CPUWatchpoint {
    uint64_t vaddr;
    uint64_t len;
    // Virtual address and attributes of the last hit.
    uint64_t hitaddr;
    MemTxAttrs hitattrs;
    int32_t flags;
    ITailLink<CPUWatchpoint> entry;
};

// Whether the watched range and [addr, addr + len) overlap: neither starts
// after the other's last byte.
inline bool cpu_watchpoint_address_matches(const CPUWatchpoint *wp, uint64_t addr, uint64_t len)
{
    uint64_t wpend = wp->vaddr + wp->len - 1;
    uint64_t addrend = addr + len - 1;
    return !(addr > wpend || wp->vaddr > addrend);
}

struct CPUBreakpoint {
    uint64_t pc;
    int32_t flags;
    ITailLink<CPUBreakpoint> entry;
};

// Entries of the translation-block jump cache.
inline constexpr size_t TB_JMP_CACHE_SIZE = 4096;

// The data word passed to work run on a vCPU.
union RunOnCpuData {
    int32_t host_int;
    uintptr_t host_ulong;
    void *host_ptr;
};

using RunOnCpuFunc = void (*)(CPUState *cpu, RunOnCpuData data);

// The object's storage is zero-filled and set up by the instance init of
// "cpu"; the initialisers here serve the bare records.
struct CPUState {
    Device parent_obj{};

    // Set once the vCPU's thread runs; work for it is queued from then on.
    std::atomic<bool> created{false};
    // -1 until cpu_list_add assigns one.
    int32_t cpu_index = -1;
    // Next vCPU of the CPU list; changed under the CPU-list lock.
    std::atomic<CPUState *> next{nullptr};
    // Active per-vCPU trace event bits, changed only on the vCPU's own
    // thread once it runs; and the bits that become active at its next safe
    // point.
    std::atomic<uint32_t> trace_dstate{0};
    std::atomic<uint32_t> trace_dstate_delayed{0};
    std::atomic<TranslationBlock *> tb_jmp_cache[TB_JMP_CACHE_SIZE]{};

    // Host id of the thread that made the vCPU.
    int32_t thread_id = 0;
    // Pending interrupt requests; other threads only OR bits in, through
    // std::atomic_ref.
    uint32_t interrupt_request = 0;
    uint32_t halted = 0;
    // -1: none pending.
    int32_t exception_index = -1;
    bool crash_occurred = false;
    // Compile flags that the next block must be built with; 0: none.
    uint32_t cflags_next_tb = 0;
    int32_t singlestep_enabled = 0;
    // Where cpu_loop_exit jumps: the vCPU's execution loop.
    sigjmp_buf jmp_env{};

    // Memory-system glue, owned by the vCPU's own thread.
    // Guest virtual address of the current I/O access.
    uint64_t mem_io_vaddr = 0;
    ITailHead<CPUBreakpoint> breakpoints{};
    ITailHead<CPUWatchpoint> watchpoints{};
    // The watchpoint whose hit is being handled; null otherwise.
    CPUWatchpoint *watchpoint_hit = nullptr;
    // The vCPU's address spaces (num_ases of them); index 0 is also `as`.
    CPUAddressSpace *cpu_ases = nullptr;
    int32_t num_ases = 0;
    AddressSpace *as = nullptr;
    // The root that the CPU model builds its address spaces on; holds a
    // reference.
    MemoryRegion *memory = nullptr;
};
static_assert(std::is_standard_layout_v<CPUState> && offsetof(CPUState, parent_obj) == 0);

struct CPUClass {
    DeviceClass parent_class;

    // The class of a model name, or null.
    ObjectClass *(*class_by_name)(const char *cpu_model);
    // Applies the feature text of a model option (null when there is none)
    // to the type.
    void (*parse_features)(const char *type_name, char *features, Error **errp);
    void (*dump_state)(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags);
    // Physical page of a virtual address for the debugger, or -1 when it is
    // not mapped.
    hwaddr (*get_phys_page_debug)(CPUState *cpu, uint64_t addr);
    // The same with the page's attributes; may be absent.
    hwaddr (*get_phys_page_attrs_debug)(CPUState *cpu, uint64_t addr, MemTxAttrs *attrs);
    // The address-space index that the attributes select; may be absent.
    int (*asidx_from_attrs)(CPUState *cpu, MemTxAttrs attrs);
    // The class's own saved state; may be absent.
    const VMStateDescription *vmsd;
    // One-time translator set-up, run by the first vCPU realized.
    void (*tcg_initialize)();
    uint64_t (*adjust_watchpoint_address)(CPUState *cpu, uint64_t addr, int len);
    // False vetoes a hit of a CPU-owned watchpoint.
    bool (*debug_check_watchpoint)(CPUState *cpu, CPUWatchpoint *wp);
};
static_assert(std::is_standard_layout_v<CPUClass> &&
              std::is_trivially_default_constructible_v<CPUClass> &&
              std::is_trivially_copyable_v<CPUClass> && offsetof(CPUClass, parent_class) == 0);

#define CPU(obj) OBJECT_CHECK(CPUState, (obj), TYPE_CPU)
#define CPU_CLASS(klass) OBJECT_CLASS_CHECK(CPUClass, (klass), TYPE_CPU)
#define CPU_GET_CLASS(obj) OBJECT_GET_CLASS(CPUClass, (obj), TYPE_CPU)

// ---- The CPU list and work on a vCPU ----

// The first vCPU of the CPU list, or null.
extern std::atomic<CPUState *> first_cpu;
// The vCPU the calling thread runs, or null.
extern thread_local CPUState *current_cpu;

#define CPU_NEXT(cpu) ((cpu)->next.load(std::memory_order_acquire))
#define CPU_FOREACH(cpu) \
    for ((cpu) = first_cpu.load(std::memory_order_acquire); (cpu); (cpu) = CPU_NEXT(cpu))

void cpus_lock_take();
void cpus_lock_drop();

// Adds cpu at the end of the list; assigns the next free index when its
// index is -1.
void cpu_list_add(CPUState *cpu);
// Unlinks cpu and sets its index to -1; nothing when it is not linked.
void cpu_list_remove(CPUState *cpu);
// The first vCPU of the list with that index, or null.
CPUState *cpu_by_index(int index);

// Runs func on the vCPU's thread without waiting.
void async_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);
// Runs func on the vCPU's thread while every other vCPU is outside
// translated code; returns at once.
void async_safe_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);

// ---- Services of CPU execution ----

// The class for a model name under the base type, or null (also when the
// base type is not registered).  The model name must be given.
ObjectClass *cpu_class_by_name(const char *type_name, const char *cpu_model);
// The base class's feature parser: registers each "key=value" item of the
// text as a global property default of the type.
void cpu_class_parse_feature_defaults(const char *type_name, char *features, Error **errp);
// ORs mask into the vCPU's interrupt requests and kicks it out of guest
// code.
void cpu_interrupt(CPUState *cpu, uint32_t mask);
// Fetches the registers from an accelerator that keeps them (none here).
void cpu_synchronize_state(CPUState *cpu);
// Prints the registers through the class; nothing without a dump operation.
void cpu_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags);
// Leave guest code for the vCPU's execution loop (sigsetjmp on jmp_env);
// the second first clears the exception index.  The loop releases the
// translation-block lock and the big lock when the thread holds them.
ZYVA_NORETURN void cpu_loop_exit(CPUState *cpu);
ZYVA_NORETURN void cpu_loop_exit_noexc(CPUState *cpu);

// ---- Memory glue: set-up, realize and unrealize ----

// From the instance init of "cpu": no address space yet, the calling
// thread's id, and the "system" region (with a reference) as memory.
void cpu_exec_initfn(CPUState *cpu);
// The generic part of realize: joins the CPU list, runs the translator
// set-up once per process, registers the saved state.
void cpu_exec_realizefn(CPUState *cpu, Error **errp);
void cpu_exec_unrealizefn(CPUState *cpu);
// From the instance finalize of "cpu": releases what the vCPU still owns
// (its address spaces, breakpoints and watchpoints, the memory reference).
// Runs with the big lock.
void cpu_exec_finalizefn(CPUState *cpu);

// The common saved state of every vCPU.
extern const VMStateDescription vmstate_cpu_common;

// Creates address space asidx ("<prefix>-<cpu index>") over mr; index 0
// is also the vCPU's main address space.  num_ases must be set first.
void cpu_address_space_init(CPUState *cpu, int asidx, const char *prefix, MemoryRegion *mr);
AddressSpace *cpu_get_address_space(CPUState *cpu, int asidx);
// The class's choice, else 0.
int cpu_asidx_from_attrs(CPUState *cpu, MemTxAttrs attrs);

// The base type that -cpu model names resolve under.
#define CPU_RESOLVING_TYPE "i386-cpu"

// The CPU type name of a -cpu text ("model[,features]"), with the features
// applied; an unknown model is reported and exits with status 1.
const char *parse_cpu_model(const char *cpu_model);

// ---- Breakpoints and watchpoints ----

// Always 0.  *breakpoint (when given) receives the new record.
int cpu_breakpoint_insert(CPUState *cpu, uint64_t pc, int flags, CPUBreakpoint **breakpoint);
// 0, or -ENOENT when no breakpoint has exactly that pc and flags.
int cpu_breakpoint_remove(CPUState *cpu, uint64_t pc, int flags);
void cpu_breakpoint_remove_by_ref(CPUState *cpu, CPUBreakpoint *breakpoint);
// Removes those whose flags share a bit with mask.
void cpu_breakpoint_remove_all(CPUState *cpu, int mask);

// 0, or -EINVAL (reported) for an empty range or one that wraps.
int cpu_watchpoint_insert(CPUState *cpu, uint64_t addr, uint64_t len, int flags,
                          CPUWatchpoint **watchpoint);
// 0, or -ENOENT; the hit flags of a watchpoint are not compared.
int cpu_watchpoint_remove(CPUState *cpu, uint64_t addr, uint64_t len, int flags);
void cpu_watchpoint_remove_by_ref(CPUState *cpu, CPUWatchpoint *watchpoint);
void cpu_watchpoint_remove_all(CPUState *cpu, int mask);

// Stores new single-step flags; a change discards all translated code.
void cpu_single_step(CPUState *cpu, int enabled);

// ---- Debugger access and fatal errors ----

// Physical page of addr, or -1 when unmapped, with the page's attributes.
hwaddr cpu_get_phys_page_attrs_debug(CPUState *cpu, uint64_t addr, MemTxAttrs *attrs);
// Reads or writes guest virtual memory page by page; writes also patch
// ROM.  -1 as soon as a page is unmapped (earlier pages are done), else 0.
int cpu_memory_rw_debug(CPUState *cpu, uint64_t addr, uint8_t *buf, int32_t len, bool is_write);

// Prints the message and the vCPU's state to stderr (and a separate log
// file), ends record/replay and aborts.
ZYVA_NORETURN void cpu_abort(CPUState *cpu, const char *fmt, ...) ZYVA_PRINTF(2, 3);
