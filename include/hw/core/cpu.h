// The vCPU: its record and class (the abstract object type "cpu",
// zom/cpu.cc), the global CPU list with work queued to a vCPU and exclusive
// sections (accel/cpus-common.cc), and the glue that joins a vCPU to the
// memory system (address spaces, breakpoints, watchpoints, debugger access
// to guest virtual memory, fatal errors).
//
// Records made outside the object model (the trace layer's and several
// tests' bare CPUState values) have no class: every class operation then
// reads as absent, and they have no thread, so work queued to them runs
// only when the test runs their queue itself.
#pragma once

#include "util/osdep.h"

#include <setjmp.h>

#include <atomic>
#include <type_traits>

#include "exec/cpu-defs.h"
#include "exec/hwaddr.h"
#include "exec/memattrs.h"
#include "hw/zdev-core.h"
#include "util/fprintf-fn.h"
#include "util/intrusive-tailq.h"
#include "util/thread.h"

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

// Exit codes of the execution loop, beside guest vectors 0-255 (the value
// of exception_index and of cpu_exec).  -1: none.
enum CpuExitCode : int32_t {
    EXCP_NONE = -1,
    EXCP_INTERRUPT = 0x10000,
    EXCP_HLT = 0x10001,
    EXCP_DEBUG = 0x10002,
    EXCP_HALTED = 0x10003,
    EXCP_ATOMIC = 0x10005,
};

// Bits of interrupt_request.  The execution loop handles EXITTB, POLL,
// HALT, DEBUG and INIT itself; every other bit goes to the class's
// cpu_exec_interrupt.
enum CpuInterruptRequest : uint32_t {
    CPU_INTERRUPT_HARD = 0x2,
    CPU_INTERRUPT_EXITTB = 0x4,
    CPU_INTERRUPT_POLL = 0x10,
    CPU_INTERRUPT_HALT = 0x20,
    CPU_INTERRUPT_SMI = 0x40,
    CPU_INTERRUPT_DEBUG = 0x80,
    CPU_INTERRUPT_NMI = 0x200,
    CPU_INTERRUPT_INIT = 0x400,
    CPU_INTERRUPT_MCE = 0x1000,
};
// The external requests that single-stepping with SSTEP_NOIRQ ignores.
inline constexpr uint32_t CPU_INTERRUPT_SSTEP_MASK = 0x125a;

// Bits of singlestep_enabled.
inline constexpr int32_t SSTEP_ENABLE = 0x1;
// External interrupts are not taken while stepping.
inline constexpr int32_t SSTEP_NOIRQ = 0x2;
// The virtual clock does not run while this vCPU executes.
inline constexpr int32_t SSTEP_NOTIMER = 0x4;

// The data word passed to work run on a vCPU.
union RunOnCpuData {
    int32_t host_int;
    uintptr_t host_ulong;
    void *host_ptr;
};

using RunOnCpuFunc = void (*)(CPUState *cpu, RunOnCpuData data);

// One piece of work queued to a vCPU's thread (cpus-common.cc).
struct RunOnCpuWork {
    RunOnCpuWork *next;
    RunOnCpuFunc func;
    RunOnCpuData data;
    // Allocated by the queuing call; freed once it ran.
    bool free_after;
    // Runs inside an exclusive section.
    bool exclusive;
    // Set (atomically) once an item that is not freed ran; the waiting
    // caller owns the item again from then on.
    bool done;
};

// The instruction counter that every block prologue reads as one signed
// 32-bit word: the low half counts down the instructions still allowed, and
// other threads set the high half to 0xffff so that the next block start
// leaves the loop.  Other threads write it through std::atomic_ref.
union IcountDecr {
    uint32_t u32;
    struct {
        uint16_t low;
        uint16_t high;
    } u16;
};
static_assert(sizeof(IcountDecr) == 4);

// Offsets from env (the target state that follows the CPUState) at which
// generated code reads icount_decr and can_do_io.
inline constexpr intptr_t ICOUNT_DECR_ENV_OFFSET = -8;
inline constexpr intptr_t CAN_DO_IO_ENV_OFFSET = -4;

struct CPUArchState;
struct GuestPanicInformation;
struct MemoryMappingList;
struct DisasInfo;
struct ZyvaThread;
struct ZyvaCond;

// Writes one ELF note of a guest dump: (buffer, size, opaque) -> negative on
// failure.
using WriteCoreDumpFunction = int (*)(const void *buf, size_t size, void *opaque);

// The object's storage is zero-filled and set up by the instance init of
// "cpu"; the initialisers here serve the bare records of tests.
//
// Who may touch what: fields marked "big lock" change only under the big
// lock; the list link and has_waiter under the CPU-list lock; the work
// queue under work_mutex; fields marked "own thread" only on the vCPU's
// thread.  Atomic fields are read or written by other threads without a
// lock.
struct alignas(16) CPUState {
    Device parent_obj{};

    // Topology counts copied from the machine when the vCPU starts.
    int32_t nr_cores = 1;
    int32_t nr_threads = 1;
    // The host thread that runs the vCPU (shared by all vCPUs of the
    // round-robin thread); null until it starts.
    ZyvaThread *thread = nullptr;
    // Host id of the thread that made the vCPU, then of its own thread.
    int32_t thread_id = 0;
    // Inside generated code (between cpu_exec_start and cpu_exec_end).
    std::atomic<bool> running{false};
    // Counted by the exclusive section waiting for this vCPU; CPU-list lock.
    bool has_waiter = false;
    // Where the vCPU's thread sleeps while idle; always waited on with the
    // big lock.  Shared in round-robin mode; null for bare records.
    ZyvaCond *halt_cond = nullptr;
    std::atomic<bool> thread_kicked{false};
    // Set once the vCPU's thread runs; work for it is queued from then on.
    std::atomic<bool> created{false};
    // Big lock: a stop was asked for; the vCPU is stopped (true from the
    // vCPU's start until the machine starts); the vCPU is being removed.
    bool stop = false;
    bool stopped = false;
    bool unplug = false;
    // Big lock: the vCPU's thread let the big lock go to run it; set before
    // the release, cleared once the thread holds the lock again.
    bool exec_unlocked = false;
    bool crash_occurred = false;
    // Leave the execution loop at its next check (cpu_exit).
    std::atomic<bool> exit_request{false};
    // Compile flags that the next block must be built with; -1: none (0 is
    // a valid set of flags).
    uint32_t cflags_next_tb = UINT32_MAX;
    // Pending CpuInterruptRequest bits, changed under the big lock; other
    // threads OR bits in through std::atomic_ref.
    uint32_t interrupt_request = 0;
    int32_t singlestep_enabled = 0;
    // Instructions still allowed in this time slice, and the part of them
    // not yet loaded into icount_decr.  Own thread.
    int64_t icount_budget = 0;
    int64_t icount_extra = 0;
    // Where cpu_loop_exit jumps: the vCPU's execution loop.
    sigjmp_buf jmp_env{};

    // Guards the work queue.  A bare record's mutex is statically
    // initialised; an object's is set up by the instance init.
    ZyvaMutex work_mutex{PTHREAD_MUTEX_INITIALIZER, true};
    // The queue head is also read without the mutex to see that it is
    // empty.
    std::atomic<RunOnCpuWork *> queued_work_first{nullptr};
    RunOnCpuWork *queued_work_last = nullptr;

    // Memory-system glue, owned by the vCPU's own thread.
    // The vCPU's address spaces (num_ases of them); index 0 is also `as`.
    CPUAddressSpace *cpu_ases = nullptr;
    int32_t num_ases = 0;
    AddressSpace *as = nullptr;
    // The root that the CPU model builds its address spaces on: the
    // "memory" link, by default the system memory (with a reference).
    MemoryRegion *memory = nullptr;

    // The target's architectural state, which follows the CPUState in the
    // target's CPU record.
    CPUArchState *env_ptr = nullptr;
    // Written with atomic stores by the owning vCPU and by block
    // invalidation on other threads.
    std::atomic<TranslationBlock *> tb_jmp_cache[TB_JMP_CACHE_SIZE]{};

    // Debugger register sets beyond the core ones.
    void *gdb_regs = nullptr;
    int32_t gdb_num_regs = 0;
    int32_t gdb_num_g_regs = 0;

    // Next vCPU of the CPU list, published with release stores so that
    // CPU_FOREACH may walk without the lock; changed under the CPU-list
    // lock.
    std::atomic<CPUState *> node{nullptr};

    ITailHead<CPUBreakpoint> breakpoints{};
    ITailHead<CPUWatchpoint> watchpoints{};
    // The watchpoint whose hit is being handled; null otherwise.
    CPUWatchpoint *watchpoint_hit = nullptr;
    // Host return address of the memory access in progress from generated
    // code (0: none), and its guest virtual address.
    uintptr_t mem_io_pc = 0;
    uint64_t mem_io_vaddr = 0;

    // Per-vCPU trace event bits that become active at the vCPU's next safe
    // point, and the active ones (changed only on the vCPU's own thread
    // once it runs; part of every block key).
    std::atomic<uint32_t> trace_dstate_delayed{0};
    std::atomic<uint32_t> trace_dstate{0};

    // -1 until cpu_list_add assigns one.
    int32_t cpu_index = -1;
    uint32_t halted = 0;
    // Pending guest vector or CpuExitCode; -1: none.
    int32_t exception_index = -1;
    // The registers here are newer than the hardware accelerator's.
    bool vcpu_dirty = false;
    bool throttle_thread_scheduled = false;
    // A wake-up for a changed virtual-clock deadline is queued and has not
    // run yet; changed atomically.
    bool icount_wakeup_queued = false;
    bool ignore_memory_transaction_failures = false;
    // MMU indexes with a queued soft-TLB flush; changed atomically.
    std::atomic<uint16_t> pending_tlb_flush{0};

    // ---- Read by generated code at fixed offsets from env: keep last ----
    // Hardware-accelerator state; null unless HAX runs the vCPU.
    alignas(16) void *hax_vcpu = nullptr;
    IcountDecr icount_decr{};
    // 1 while the current instruction may access I/O under instruction
    // counting.
    uint32_t can_do_io = 1;
};
static_assert(std::is_standard_layout_v<CPUState> && offsetof(CPUState, parent_obj) == 0);
static_assert(sizeof(CPUState) % 16 == 0, "env follows the CPUState 16-byte aligned");
static_assert(intptr_t(offsetof(CPUState, icount_decr)) - intptr_t(sizeof(CPUState)) ==
              ICOUNT_DECR_ENV_OFFSET);
static_assert(intptr_t(offsetof(CPUState, can_do_io)) - intptr_t(sizeof(CPUState)) ==
              CAN_DO_IO_ENV_OFFSET);

// Checks a target's CPU record: its state `env_field` directly follows the
// CPUState head `parent_field`.
#define ZYVA_CPU_LAYOUT_CHECK(Type, parent_field, env_field)                                        \
    static_assert(offsetof(Type, parent_field) == 0 &&                                              \
                      offsetof(Type, env_field) == sizeof(CPUState),                                \
                  "the target's state must follow the CPUState")

// The operations of a CPU model.  The base class's defaults are noted; a
// null slot without a default is absent.
struct CPUClass {
    DeviceClass parent_class;

    // The class of a model name, or null.
    ObjectClass *(*class_by_name)(const char *cpu_model);
    // Applies the feature text of a model option (null when there is none)
    // to the type.  Default: cpu_common_parse_features.
    void (*parse_features)(const char *type_name, char *features, Error **errp);
    // Default: cpu_common_reset.
    void (*reset)(CPUState *cpu);
    // Dump flags of the "cpu_reset" log.
    int reset_dump_flags;
    // Whether a halted vCPU has something to do.  Default: false.
    bool (*has_work)(CPUState *cpu);
    // Delivers the pending guest exception or interrupt.
    void (*do_interrupt)(CPUState *cpu);
    void (*do_unassigned_access)(CPUState *cpu, hwaddr addr, bool is_write, bool is_exec,
                                 int opaque, unsigned size);
    // Raises the guest's alignment fault; does not return.
    void (*do_unaligned_access)(CPUState *cpu, uint64_t addr, AccessKind access, int mmu_idx,
                                uintptr_t retaddr);
    void (*do_transaction_failed)(CPUState *cpu, hwaddr physaddr, uint64_t addr, unsigned size,
                                  AccessKind access, int mmu_idx, MemTxAttrs attrs,
                                  MemTxResult response, uintptr_t retaddr);
    // Default: false (little-endian guest).
    bool (*virtio_is_big_endian)(CPUState *cpu);
    int (*memory_rw_debug)(CPUState *cpu, uint64_t addr, uint8_t *buf, int len, bool is_write);
    void (*dump_state)(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags);
    // A new record, or null.
    GuestPanicInformation *(*get_crash_info)(CPUState *cpu);
    void (*dump_statistics)(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf,
                            int flags);
    // Default: cpu_index.
    int64_t (*get_arch_id)(CPUState *cpu);
    // Default: false.
    bool (*get_paging_enabled)(const CPUState *cpu);
    // Default: fails with "Obtaining memory mappings is unsupported on this
    // CPU."
    void (*get_memory_mapping)(CPUState *cpu, MemoryMappingList *list, Error **errp);
    void (*set_pc)(CPUState *cpu, uint64_t value);
    // Sets the guest pc from a block that was entered but did not run.
    void (*synchronize_from_tb)(CPUState *cpu, TranslationBlock *tb);
    int (*handle_mmu_fault)(CPUState *cpu, uint64_t address, int size, int rw, int mmu_index);
    // Physical page of a virtual address for the debugger, or -1 when it is
    // not mapped.
    hwaddr (*get_phys_page_debug)(CPUState *cpu, uint64_t addr);
    // The same with the page's attributes; may be absent.
    hwaddr (*get_phys_page_attrs_debug)(CPUState *cpu, uint64_t addr, MemTxAttrs *attrs);
    // The address-space index that the attributes select; may be absent.
    int (*asidx_from_attrs)(CPUState *cpu, MemTxAttrs attrs);
    // Byte counts; default 0.
    int (*gdb_read_register)(CPUState *cpu, uint8_t *buf, int reg);
    int (*gdb_write_register)(CPUState *cpu, uint8_t *buf, int reg);
    // False vetoes a hit of a CPU-owned watchpoint.  Default: true.
    bool (*debug_check_watchpoint)(CPUState *cpu, CPUWatchpoint *wp);
    // Handles EXCP_DEBUG in the execution loop.  Default: nothing.
    void (*debug_excp_handler)(CPUState *cpu);
    // Default -1 (nothing written).
    int (*write_elf64_note)(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
    // Default 0.
    int (*write_elf64_zyvanote)(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
    int (*write_elf32_note)(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
    int (*write_elf32_zyvanote)(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
    // The class's own saved state; may be absent.
    const VMStateDescription *vmsd;
    const char *gdb_core_xml_file;
    // A new copy of the debugger architecture name.
    char *(*gdb_arch_name)(CPUState *cpu);
    // Around each run of the execution loop.  Default: nothing.
    void (*cpu_exec_enter)(CPUState *cpu);
    void (*cpu_exec_exit)(CPUState *cpu);
    // Services pending requests; true when one was taken.  Default: false.
    bool (*cpu_exec_interrupt)(CPUState *cpu, int interrupt_request);
    // Carries out the INIT request the execution loop took, clearing it;
    // runs under the big lock and may leave by cpu_loop_exit.  Absent, the
    // request is dropped and the vCPU halts.
    void (*cpu_exec_init)(CPUState *cpu);
    void (*disas_set_info)(CPUState *cpu, DisasInfo *info);
    // Default: the address unchanged.
    uint64_t (*adjust_watchpoint_address)(CPUState *cpu, uint64_t addr, int len);
    // One-time translator set-up, run by the first vCPU realized.
    void (*tcg_initialize)();
    int gdb_num_core_regs;
    bool gdb_stop_before_watchpoint;
};
static_assert(std::is_standard_layout_v<CPUClass> &&
              std::is_trivially_default_constructible_v<CPUClass> &&
              std::is_trivially_copyable_v<CPUClass> && offsetof(CPUClass, parent_class) == 0);

#define CPU(obj) OBJECT_CHECK(CPUState, (obj), TYPE_CPU)
#define CPU_CLASS(klass) OBJECT_CLASS_CHECK(CPUClass, (klass), TYPE_CPU)
#define CPU_GET_CLASS(obj) OBJECT_GET_CLASS(CPUClass, (obj), TYPE_CPU)

// ---- The CPU list, work on a vCPU, exclusive sections (cpus-common.cc) ----

inline constexpr int32_t UNASSIGNED_CPU_INDEX = -1;

// The first vCPU of the CPU list, or null.
extern std::atomic<CPUState *> first_cpu;
// The vCPU the calling thread runs, or null.
extern thread_local CPUState *current_cpu;

// Walks the list in creation order; safe without the lock against
// concurrent additions (a vCPU removed meanwhile may still be visited).
#define CPU_NEXT(cpu) ((cpu)->node.load(std::memory_order_acquire))
#define CPU_FOREACH(cpu) \
    for ((cpu) = first_cpu.load(std::memory_order_acquire); (cpu); (cpu) = CPU_NEXT(cpu))

// Once, early in main: the CPU-list lock and the conditions of work and
// exclusive sections.  Also done at load time, so that tests need not.
void zyva_init_cpu_list();
// The CPU-list lock, for walkers of the list that must not race with
// changes to it.
void cpu_list_lock();
void cpu_list_unlock();
// The same, by the names the trace layer knows them.
void cpus_lock_take();
void cpus_lock_drop();

// Adds cpu at the end of the list; a cpu_index of -1 becomes the number of
// vCPUs listed before it.  Explicit and automatic indexes are not mixed
// (assertion).  Returns only when no exclusive section is in progress.
void cpu_list_add(CPUState *cpu);
// Unlinks cpu and sets its index to -1; nothing when it is not linked.
// With automatic indexes only the last vCPU may go (assertion).
void cpu_list_remove(CPUState *cpu);
// The first vCPU of the list with that index, or null.
CPUState *cpu_by_index(int index);

// Runs func on the vCPU's thread and returns once it ran; on the vCPU's own
// thread it runs at once.  The caller holds the big lock, which is
// released while waiting.
void run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);
// The same with another mutex held by the caller, released while waiting.
void do_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data, ZyvaMutex *mutex);
// Queues func to the vCPU's thread and returns.
void async_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);
// Queues func to run on the vCPU's thread inside an exclusive section
// (every other vCPU outside generated code, the big lock released);
// returns at once.
void async_safe_run_on_cpu(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);
// Appends the item to the vCPU's queue and kicks the vCPU.
void queue_work_on_cpu(CPUState *cpu, RunOnCpuWork *wi);
// Runs the vCPU's queue in order, on its own thread with the big lock held.
void process_queued_cpu_work(CPUState *cpu);

// An exclusive section: on return from start_exclusive no vCPU runs
// generated code, and none enters it before end_exclusive.  The caller is
// not inside generated code and does not hold the CPU-list lock.
void start_exclusive();
void end_exclusive();
// Bracket every stay of a vCPU in generated code, on its own thread.
void cpu_exec_start(CPUState *cpu);
void cpu_exec_end(CPUState *cpu);

// ---- The CPU base type (zom/cpu.cc) ----

// An object of the type, realized; an error is reported and exits with
// status 1.
CPUState *cpu_create(const char *type_name);
// The class for a model name under the base type, or null (also when the
// base type is not registered).  The model name must be given.
ObjectClass *cpu_class_by_name(const char *type_name, const char *cpu_model);
// The base class's feature parser (once per process): registers each
// "key=value" item of the text as a global property of the type; an item
// without "=" fails with "Expected key=value format, found %s." and ends
// the parsing.
void cpu_common_parse_features(const char *type_name, char *features, Error **errp);
// The class's reset, then the guest_cpu_reset trace event.
void cpu_reset(CPUState *cpu);
// The base reset: no pending requests, not halted, no exception, empty
// jump cache and soft TLB.
void cpu_common_reset(CPUState *cpu);
// The accelerator's interrupt hook; starts as generic_handle_interrupt.
extern void (*cpu_interrupt_handler)(CPUState *cpu, uint32_t mask);
// ORs mask into the requests and, from another thread, kicks the vCPU.
void generic_handle_interrupt(CPUState *cpu, uint32_t mask);
// Through cpu_interrupt_handler.
void cpu_interrupt(CPUState *cpu, uint32_t mask);
// Clears request bits; takes the big lock when the caller does not hold it.
void cpu_reset_interrupt(CPUState *cpu, uint32_t mask);
// Makes the vCPU leave its execution loop at the next check: exit_request,
// then the exit half of icount_decr.  Any thread.
void cpu_exit(CPUState *cpu);
// The class's has_work (which must exist).
bool cpu_has_work(CPUState *cpu);
// Prints the registers through the class; nothing without a dump operation.
void cpu_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags);
void cpu_dump_statistics(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags);
bool cpu_paging_enabled(const CPUState *cpu);
void cpu_get_memory_mapping(CPUState *cpu, MemoryMappingList *list, Error **errp);
int cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
int cpu_write_elf64_zyvanote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
int cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
int cpu_write_elf32_zyvanote(WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
// The class's crash record, or null.
GuestPanicInformation *cpu_get_crash_info(CPUState *cpu);
// The first listed vCPU whose get_arch_id is id, or null.
CPUState *cpu_by_arch_id(int64_t id);

// ---- Services of the execution loop ----

// Leave guest code for the vCPU's execution loop (sigsetjmp on jmp_env);
// the second first clears the exception index.  The loop releases the
// translation-block lock and the big lock when the thread holds them.
ZYVA_NORETURN void cpu_loop_exit(CPUState *cpu);
ZYVA_NORETURN void cpu_loop_exit_noexc(CPUState *cpu);

// Fetches the registers from a hardware accelerator that keeps them
// (sysemu/cpus.h has the whole family).
void cpu_synchronize_state(CPUState *cpu);

// ---- Memory glue: set-up, realize and unrealize ----

// From the instance init of "cpu": no address space yet, the calling
// thread's id, and the "system" region (with a reference) as memory.
void cpu_exec_initfn(CPUState *cpu);
// The generic part of realize: joins the CPU list, runs the translator
// set-up once per process, registers the saved state.
void cpu_exec_realizefn(CPUState *cpu, Error **errp);
void cpu_exec_unrealizefn(CPUState *cpu);
// From the instance finalize of "cpu": releases what the vCPU still owns
// (its address spaces, breakpoints and watchpoints; the "memory" link
// property drops the memory reference).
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
