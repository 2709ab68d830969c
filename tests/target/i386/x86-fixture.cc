#include "util/osdep.h"

#include "target/i386/x86-fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "exec/memory.h"
#include "sysemu/runstate.h"
#include "target/i386/cpu-object.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "tcg/tcg.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/oslib.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "zom/object.h"

// Tests name the directory of the assembled guests; a benchmark that loads
// none leaves it out.
#ifndef X86_GUEST_DIR
#define X86_GUEST_DIR ""
#endif

namespace {

// The machine being run; the ports and the exception trap report to it.
X86Machine *current_machine;

struct PortState {
    std::vector<uint32_t> reports;
    int exit_status = -1;
    // Set by the exception trap.
    bool trapped = false;
    X86RunResult trap;
};
PortState ports;

// All of the RAM of any machine of the program; a machine maps the part it
// asked for at physical 0 through an alias.
constexpr uint32_t BACKING_SIZE = 64u << 20;
MemoryRegion *backing_ram;
uint8_t *backing_host;

MemoryRegion *ram_alias;

MemTxResult port_read(void *, hwaddr, uint64_t *data, unsigned size, MemTxAttrs)
{
    *data = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
    return MEMTX_OK;
}

MemTxResult exit_write(void *, hwaddr, uint64_t data, unsigned, MemTxAttrs)
{
    ports.exit_status = int(data & 0xff);
    if (current_cpu != nullptr) {
        cpu_exit(current_cpu);
    }
    return MEMTX_OK;
}

MemTxResult report_write(void *, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    // Only an access at the port itself is a report; the bytes above it
    // belong to a wider access that already reported.
    if (addr == 0) {
        ports.reports.push_back(uint32_t(data));
    }
    return MEMTX_OK;
}

struct Port {
    MemoryRegionOps ops{};
    MemoryRegion mr{};
};

Port *make_port(const char *name, uint16_t port, unsigned width,
                MemTxResult (*write)(void *, hwaddr, uint64_t, unsigned, MemTxAttrs))
{
    auto *p = new Port();
    p->ops.read_with_attrs = port_read;
    p->ops.write_with_attrs = write;
    p->ops.endianness = DEVICE_LITTLE_ENDIAN;
    p->ops.valid.min_access_size = 1;
    p->ops.valid.max_access_size = 4;
    p->ops.impl.min_access_size = 1;
    p->ops.impl.max_access_size = 4;
    memory_region_init_io(&p->mr, nullptr, &p->ops, nullptr, name, width);
    memory_region_add_subregion(get_system_io(), port, &p->mr);
    return p;
}

// The exception trap: wraps the class's delivery of each CPU class that a
// machine ran.
std::mutex trap_lock;
std::vector<std::pair<CPUClass *, void (*)(CPUState *)>> wrapped;

void (*original_delivery(CPUClass *cc))(CPUState *)
{
    std::lock_guard<std::mutex> g(trap_lock);
    for (auto &w : wrapped) {
        if (w.first == cc) {
            return w.second;
        }
    }
    return nullptr;
}

bool trapping(CPUState *cpu);

void trapping_do_interrupt(CPUState *cpu)
{
    if (trapping(cpu)) {
        CPUX86State *env = &X86_CPU(cpu)->env;
        X86RunResult &r = ports.trap;
        r.stop = X86Stop::Exception;
        r.vector = cpu->exception_index;
        r.error_code = env->error_code;
        r.is_int = env->exception_is_int != 0;
        r.eip = env->eip;
        r.next_eip = env->exception_next_eip;
        ports.trapped = true;
        // Nothing is being delivered any more: the next exception starts a
        // fresh double-fault chain.
        env->old_exception = -1;
        cpu->exception_index = -1;
        std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_or(CPU_INTERRUPT_HALT);
        return;
    }
    if (auto fn = original_delivery(CPU_GET_CLASS(cpu))) {
        fn(cpu);
    }
}

void wrap_delivery(CPUClass *cc)
{
    std::lock_guard<std::mutex> g(trap_lock);
    for (auto &w : wrapped) {
        if (w.first == cc) {
            return;
        }
    }
    wrapped.emplace_back(cc, cc->do_interrupt);
    cc->do_interrupt = trapping_do_interrupt;
}

void machine_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        module_call_init(MODULE_INIT_ZOM);
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_mutex_unlock_iothread();
        tcg_exec_init(32 * 1024 * 1024, &error_abort);
        tcg_region_init();
        // After the translator starts: RAM then logs writes to code, so
        // that stores invalidate translated blocks.
        zyva_mutex_lock_iothread();
        backing_ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram_nomigrate(backing_ram, nullptr, "x86-test-ram", BACKING_SIZE,
                                         &error_abort);
        backing_host = static_cast<uint8_t *>(memory_region_get_ram_ptr(backing_ram));
        make_port("x86-test-exit", X86_EXIT_PORT, 1, exit_write);
        make_port("x86-test-report", X86_REPORT_PORT, 4, report_write);
        zyva_mutex_unlock_iothread();
    });
    // Once per thread that runs a machine.
    static thread_local bool registered;
    if (!registered) {
        registered = true;
        if (!rcu_reader.registered) {
            rcu_register_thread();
        }
        tcg_register_thread();
    }
}

// A descriptor's two dwords from base, byte limit (<= 0xfffff, or a 4 KiB
// granular one when g) and the access byte and flags nibble.
void descriptor(uint8_t *p, uint32_t base, uint32_t limit, uint8_t access, uint8_t flags4)
{
    uint32_t lo = (base << 16) | (limit & 0xffff);
    uint32_t hi = (base & 0xff000000) | ((base >> 16) & 0xff) | (uint32_t(access) << 8) |
                  (limit & 0xf0000) | (uint32_t(flags4) << 20);
    memcpy(p, &lo, 4);
    memcpy(p + 4, &hi, 4);
}

uint32_t descriptor_flags(const uint8_t *p)
{
    uint32_t hi;
    memcpy(&hi, p + 4, 4);
    return hi;
}

// CR0 without paging: PE and the copies of MP, EM and TS in the hidden
// flags.  The guest turns paging on itself.
void set_cr0(CPUX86State *env, uint32_t cr0)
{
    env->cr[0] = cr0 & ~X86_CR0_PG;
    uint32_t hf = env->hflags & ~(X86_HFLAG_PROTECTED | X86_HFLAG_CR0_MP | X86_HFLAG_CR0_EM |
                                  X86_HFLAG_CR0_TS);
    if (cr0 & X86_CR0_PE) {
        hf |= X86_HFLAG_PROTECTED;
    }
    hf |= (cr0 & (X86_CR0_MP | X86_CR0_EM | X86_CR0_TS)) << 8;
    env->hflags = hf;
}

constexpr uint32_t TSS_LIMIT = 0x68 + 0x2000; // the bitmap's end byte included
constexpr int GDT_ENTRIES = 8;

} // namespace

namespace {
bool trapping(CPUState *cpu)
{
    return current_machine != nullptr && CPU(current_machine->cpu()) == cpu &&
           current_machine->trapping();
}
} // namespace

const char *x86_stop_name(X86Stop stop)
{
    switch (stop) {
    case X86Stop::Exit:
        return "exit";
    case X86Stop::Halt:
        return "halt";
    case X86Stop::Exception:
        return "exception";
    case X86Stop::Shutdown:
        return "shutdown";
    case X86Stop::Debug:
        return "debug";
    case X86Stop::Stopped:
        return "stopped";
    case X86Stop::Bound:
        return "bound";
    }
    return "?";
}

std::string x86_guest_dir()
{
    return X86_GUEST_DIR;
}

X86Machine::X86Machine(uint32_t ram_size, const char *model) : ram_size_(ram_size)
{
    if (current_machine != nullptr) {
        g_error("one x86 test machine at a time");
    }
    if (ram_size_ > BACKING_SIZE) {
        ram_size_ = BACKING_SIZE;
    }
    machine_init_once();
    zyva_mutex_lock_iothread();
    ram_ = backing_host;
    memset(ram_, 0, ram_size_);
    ram_alias = g_new0(MemoryRegion, 1);
    memory_region_init_alias(ram_alias, nullptr, "x86-test-ram-alias", backing_ram, 0, ram_size_);
    memory_region_add_subregion(get_system_memory(), 0, ram_alias);

    x86_cpu_types_init();
    cpu_ = x86_cpu_new(model, get_system_memory(), &error_abort);
    wrap_delivery(CPU_GET_CLASS(CPU(cpu_)));
    CPUState *cs = CPU(cpu_);
    // This thread is the vCPU's thread: work queued to the vCPU runs in
    // run(), and a kick wakes nobody.
    cs->halt_cond = g_new0(ZyvaCond, 1);
    zyva_cond_init(cs->halt_cond);
    cs->thread = g_new0(ZyvaThread, 1);
    zyva_thread_get_self(cs->thread);
    cs->thread_id = zyva_get_thread_id();
    cs->created.store(true);
    zyva_mutex_unlock_iothread();
    // Code of an earlier machine lies in the block cache under the same
    // physical addresses, and the RAM was rewritten behind its back.
    tb_flush(cs);
    ports = PortState();
    // A reset request of an earlier machine's triple fault.
    zyva_reset_requested();
    current_machine = this;
}

X86Machine::~X86Machine()
{
    zyva_mutex_lock_iothread();
    CPUState *cs = CPU(cpu_);
    process_queued_cpu_work(cs);
    ZyvaCond *halt_cond = cs->halt_cond;
    ZyvaThread *thread = cs->thread;
    cs->halt_cond = nullptr;
    cs->thread = nullptr;
    cs->created.store(false);
    if (current_cpu == cs) {
        current_cpu = nullptr;
    }
    x86_cpu_delete(cpu_);
    zyva_cond_destroy(halt_cond);
    g_free(halt_cond);
    g_free(thread);
    // The alias stays allocated: a view freed after a grace period may
    // still look at it.
    memory_region_del_subregion(get_system_memory(), ram_alias);
    zyva_mutex_unlock_iothread();
    current_machine = nullptr;
}

CPUState *X86Machine::cs()
{
    return CPU(cpu_);
}

void X86Machine::load(uint32_t addr, std::span<const uint8_t> bytes)
{
    if (uint64_t(addr) + bytes.size() > ram_size_) {
        g_error("x86 test machine: a load of %zu bytes at 0x%x lies outside RAM", bytes.size(),
                addr);
    }
    // Through the address space, so that translated code of the range is
    // invalidated like after any other write.
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, bytes.data(),
                        hwaddr(bytes.size()));
}

bool X86Machine::load_guest(const std::string &name, uint32_t addr)
{
    std::string path = x86_guest_dir() + "/" + name + ".bin";
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "no assembled guest %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    fclose(f);
    if (uint64_t(addr) + bytes.size() > ram_size_) {
        fprintf(stderr, "%s does not fit in RAM at 0x%x\n", path.c_str(), addr);
        return false;
    }
    load(addr, bytes);
    return true;
}

void X86Machine::write8(uint32_t addr, uint8_t v)
{
    load(addr, std::span<const uint8_t>(&v, 1));
}

void X86Machine::write16(uint32_t addr, uint16_t v)
{
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    load(addr, b);
}

void X86Machine::write32(uint32_t addr, uint32_t v)
{
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    load(addr, b);
}

uint8_t X86Machine::read8(uint32_t addr) const
{
    return addr < ram_size_ ? ram_[addr] : 0xff;
}

uint16_t X86Machine::read16(uint32_t addr) const
{
    return uint16_t(read8(addr) | read8(addr + 1) << 8);
}

uint32_t X86Machine::read32(uint32_t addr) const
{
    return uint32_t(read16(addr)) | uint32_t(read16(addr + 2)) << 16;
}

void X86Machine::set_eflags(uint32_t v)
{
    cpu_->env.eflags = v | 0x2;
}

void X86Machine::load_seg(int seg, uint16_t selector, uint32_t base, uint32_t limit, uint32_t flags)
{
    x86_load_segment_cache(&cpu_->env, seg, selector, base, limit, flags);
}

void X86Machine::enter_real(uint16_t cs, uint16_t ip, uint16_t sp)
{
    CPUX86State *env = &cpu_->env;
    set_eflags(0);
    set_cr0(env, env->cr[0] & ~X86_CR0_PE);
    load_seg(R_CS, cs, uint32_t(cs) << 4, 0xffff, 0x9b00);
    for (int seg : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        load_seg(seg, 0, 0, 0xffff, 0x9300);
    }
    env->regs[R_ESP] = sp;
    env->eip = ip;
}

void X86Machine::write_fixture_tables()
{
    uint8_t gdt[GDT_ENTRIES * 8] = {};
    descriptor(gdt + 0x08, 0, 0xfffff, 0x9b, 0xc);
    descriptor(gdt + 0x10, 0, 0xfffff, 0x93, 0xc);
    descriptor(gdt + 0x18, 0, 0xffff, 0x9b, 0x0);
    descriptor(gdt + 0x20, 0, 0xfffff, 0xfb, 0xc);
    descriptor(gdt + 0x28, 0, 0xfffff, 0xf3, 0xc);
    // The busy 32-bit TSS that TR holds.
    descriptor(gdt + 0x30, X86_FIXTURE_TSS, TSS_LIMIT, 0x8b, 0x0);
    descriptor(gdt + 0x38, 0, 0xffff, 0x93, 0x0);
    load(X86_FIXTURE_GDT, gdt);

    std::vector<uint8_t> tss(TSS_LIMIT + 1, 0);
    uint32_t esp0 = X86_FIXTURE_STACK0;
    memcpy(&tss[4], &esp0, 4);
    tss[8] = X86_SEL_DATA32;
    tss[0x66] = 0x68; // I/O bitmap right after the fixed part: every port allowed
    tss[TSS_LIMIT] = 0xff;
    load(X86_FIXTURE_TSS, tss);

    CPUX86State *env = &cpu_->env;
    env->gdt.base = X86_FIXTURE_GDT;
    env->gdt.limit = GDT_ENTRIES * 8 - 1;
    env->idt.base = 0;
    env->idt.limit = 0;
    env->tr.selector = X86_SEL_TSS;
    env->tr.base = X86_FIXTURE_TSS;
    env->tr.limit = TSS_LIMIT;
    // The cache keeps the type as LTR loaded it (available, 9); only the
    // GDT entry is marked busy.
    env->tr.flags = descriptor_flags(gdt + 0x30) & ~X86_DESC_TSS_BUSY_MASK;
    env->ldt = {};
}

void X86Machine::enter_protected(uint32_t eip, int cpl, uint32_t esp)
{
    CPUX86State *env = &cpu_->env;
    write_fixture_tables();
    set_eflags(0);
    set_cr0(env, env->cr[0] | X86_CR0_PE);
    uint8_t gdt[GDT_ENTRIES * 8];
    memcpy(gdt, ram_ + X86_FIXTURE_GDT, sizeof(gdt));
    uint16_t code = cpl == 3 ? X86_SEL_USER_CODE32 : X86_SEL_CODE32;
    uint16_t data = cpl == 3 ? X86_SEL_USER_DATA32 : X86_SEL_DATA32;
    for (int seg : {R_SS, R_DS, R_ES, R_FS, R_GS}) {
        load_seg(seg, data, 0, 0xffffffff, descriptor_flags(gdt + (data & ~7)));
    }
    load_seg(R_CS, code, 0, 0xffffffff, descriptor_flags(gdt + (code & ~7)));
    env->regs[R_ESP] = esp;
    env->eip = eip;
}

void X86Machine::enter_vm86(uint16_t cs, uint16_t ip, uint16_t ss, uint16_t sp)
{
    CPUX86State *env = &cpu_->env;
    write_fixture_tables();
    set_cr0(env, env->cr[0] | X86_CR0_PE);
    // VM first: the segment loads then see virtual-8086 mode.
    set_eflags(X86_EFLAGS_VM);
    load_seg(R_CS, cs, uint32_t(cs) << 4, 0xffff, 0xf300);
    load_seg(R_SS, ss, uint32_t(ss) << 4, 0xffff, 0xf300);
    for (int seg : {R_DS, R_ES, R_FS, R_GS}) {
        load_seg(seg, 0, 0, 0xffff, 0xf300);
    }
    env->regs[R_ESP] = sp;
    env->eip = ip;
}

const std::vector<uint32_t> &X86Machine::reports() const
{
    return ports.reports;
}

void X86Machine::clear_reports()
{
    ports.reports.clear();
}

X86RunResult X86Machine::run(int max_runs, int timeout_ms)
{
    CPUState *cpu = CPU(cpu_);
    cpu->halted = 0;
    cpu->stop = false;
    cpu->stopped = false;
    cpu->exception_index = -1;
    ports.exit_status = -1;
    ports.trapped = false;
    ports.trap = X86RunResult();

    // The watchdog: past the deadline it asks the CPU to leave its loop
    // until the run is over.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> expired{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return done; })) {
            expired = true;
            while (!done) {
                cpu_exit(cpu);
                cv.wait_for(l, std::chrono::milliseconds(1), [&] { return done; });
            }
        }
    });

    X86RunResult r;
    r.stop = X86Stop::Bound;
    for (int runs = 0; runs < max_runs && !expired; runs++) {
        cpu_exec_start(cpu);
        int ret = cpu_exec(cpu);
        cpu_exec_end(cpu);
        zyva_mutex_lock_iothread();
        process_queued_cpu_work(cpu);
        zyva_mutex_unlock_iothread();
        if (ports.trapped) {
            r = ports.trap;
            cpu->halted = 0;
            break;
        }
        // The exit port wins: the rest of its translated block may still run
        // and fault (a CPL 3 guest's HLT after its exit raises #GP, which
        // without an IDT ends in a triple fault, whose reset request is
        // dropped here so that the next run does not see it).
        if (ports.exit_status >= 0) {
            r.stop = X86Stop::Exit;
            r.status = ports.exit_status;
            zyva_reset_requested();
            break;
        }
        // A reset request (a triple fault) also stops the vCPU that made it.
        if (zyva_reset_requested() != SHUTDOWN_CAUSE_NONE) {
            r.stop = X86Stop::Shutdown;
            break;
        }
        if (cpu->stopped) {
            r.stop = X86Stop::Stopped;
            break;
        }
        if (ret == EXCP_HLT || ret == EXCP_HALTED) {
            r.stop = X86Stop::Halt;
            break;
        }
        if (ret == EXCP_DEBUG) {
            r.stop = X86Stop::Debug;
            break;
        }
        if (ret == EXCP_ATOMIC) {
            cpu_exec_step_atomic(cpu);
        }
    }
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    if (r.stop != X86Stop::Exception) {
        r.eip = cpu_->env.eip;
    }
    return r;
}
