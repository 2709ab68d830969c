// The toy CPU type and the target hooks that the execution machinery and
// the soft TLB call.
#include "util/osdep.h"

#include "toy-cpu.h"

#include <atomic>
#include <mutex>

#include "exec/cpu-exec.h"
#include "exec/cputlb.h"
#include "exec/exec-all.h"
#include "exec/memory.h"
#include "util/error.h"

namespace {

ToyCPU *toy_of(CPUState *cpu)
{
    return reinterpret_cast<ToyCPU *>(cpu);
}

bool toy_has_work(CPUState *cpu)
{
    return (std::atomic_ref<uint32_t>(cpu->interrupt_request).load() & CPU_INTERRUPT_HARD) != 0;
}

void toy_do_interrupt(CPUState *cpu)
{
    CPUArchState *env = toy_env(cpu);
    env->cause = uint32_t(cpu->exception_index);
    env->epc = env->pc;
    env->exceptions++;
    if (env->tvec != 0) {
        env->pc = env->tvec;
    } else {
        // No handler: the vCPU stops here; the loop returns EXCP_HLT.
        std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_or(CPU_INTERRUPT_HALT);
    }
}

bool toy_cpu_exec_interrupt(CPUState *cpu, int request)
{
    if (request & CPU_INTERRUPT_HARD) {
        // An external interrupt: vector 32, taken between blocks.
        std::atomic_ref<uint32_t>(cpu->interrupt_request).fetch_and(~CPU_INTERRUPT_HARD);
        cpu->exception_index = 32;
        toy_do_interrupt(cpu);
        cpu->exception_index = -1;
        return true;
    }
    return false;
}

void toy_set_pc(CPUState *cpu, uint64_t value)
{
    toy_env(cpu)->pc = uint32_t(value);
}

void toy_synchronize_from_tb(CPUState *cpu, TranslationBlock *tb)
{
    toy_env(cpu)->pc = tb->pc;
}

void toy_dump_state(CPUState *cpu, void *opaque, fprintf_function cpu_fprintf, int flags)
{
    CPUArchState *env = toy_env(cpu);
    for (int i = 0; i < TOY_NUM_REGS; i++) {
        cpu_fprintf(opaque, "r%d=%08x%c", i, env->regs[i], i == TOY_NUM_REGS - 1 ? '\n' : ' ');
    }
    cpu_fprintf(opaque, "pc=%08x\n", env->pc);
}

void toy_tcg_initialize();

void toy_cpu_initfn(Object *obj)
{
    ToyCPU *cpu = TOY_CPU(obj);
    cpu->parent_obj.env_ptr = &cpu->env;
}

void toy_cpu_realize(Device *dev, Error **errp)
{
    cpu_exec_realizefn(CPU(dev), errp);
}

void toy_cpu_unrealize(Device *dev, Error **errp)
{
    cpu_exec_unrealizefn(CPU(dev));
}

void toy_cpu_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    CPUClass *cc = CPU_CLASS(klass);
    dc->realize = toy_cpu_realize;
    dc->unrealize = toy_cpu_unrealize;
    cc->has_work = toy_has_work;
    cc->do_interrupt = toy_do_interrupt;
    cc->cpu_exec_interrupt = toy_cpu_exec_interrupt;
    cc->set_pc = toy_set_pc;
    cc->synchronize_from_tb = toy_synchronize_from_tb;
    cc->dump_state = toy_dump_state;
    cc->tcg_initialize = toy_tcg_initialize;
}

const TypeRegistration toy_cpu_type = {
    .name = TYPE_TOY_CPU,
    .parent = TYPE_CPU,
    .instance_size = sizeof(ToyCPU),
    .instance_init = toy_cpu_initfn,
    .class_init = toy_cpu_class_init,
};

} // namespace

// Defined by the translator (toy-translate.cc).
void toy_translate_init();

namespace {
void toy_tcg_initialize()
{
    toy_translate_init();
}
} // namespace

void cpu_get_tb_cpu_state(CPUState *cpu, uint32_t *pc, uint32_t *cs_base, uint32_t *flags)
{
    CPUArchState *env = toy_env(cpu);
    *pc = env->pc;
    *cs_base = 0;
    *flags = env->flags;
}

// The walk: identity below map_limit, a page fault above.
void tlb_fill(CPUState *cpu, uint32_t addr, int size, AccessKind access, int mmu_idx,
              uintptr_t retaddr)
{
    CPUArchState *env = toy_env(cpu);
    uint32_t page = addr & TLB_PAGE_MASK;
    if (page >= env->map_limit) {
        env->fault_addr = addr;
        cpu->exception_index = TOY_EXCP_PAGE_FAULT;
        cpu_loop_exit_restore(cpu, retaddr);
    }
    tlb_set_page(cpu, page, page, PAGE_READ | PAGE_WRITE | PAGE_EXEC, mmu_idx, 4096);
}

// One MMU index for everything.
int cpu_mmu_index(CPUState *cpu, bool ifetch)
{
    return 0;
}

void restore_state_to_opc(CPUState *cpu, TranslationBlock *tb, const uint32_t *data)
{
    toy_env(cpu)->pc = data[0];
}

void toy_cpu_types_init()
{
    static std::once_flag once;
    std::call_once(once, [] { type_register_static_array(&toy_cpu_type, 1); });
}

ToyCPU *toy_cpu_new(MemoryRegion *root, uint32_t pc, uint32_t map_limit)
{
    toy_cpu_types_init();
    Object *obj = object_new(TYPE_TOY_CPU);
    CPUState *cpu = CPU(obj);
    cpu->num_ases = 1;
    object_property_set_bool(obj, true, "realized", &error_abort);
    object_unref(obj);
    cpu_address_space_init(cpu, 0, "toy-cpu-memory", root);
    ToyCPU *toy = toy_of(cpu);
    // An empty soft TLB, as a full flush leaves it.
    memset(toy->env.tlb.tlb_table, 0xff, sizeof(toy->env.tlb.tlb_table));
    memset(toy->env.tlb.victim_tlb, 0xff, sizeof(toy->env.tlb.victim_tlb));
    toy->env.tlb.large_page_addr = UINT32_MAX;
    toy->env.tlb.large_page_mask = 0;
    toy->env.pc = pc;
    toy->env.map_limit = map_limit;
    return toy;
}

void toy_cpu_delete(ToyCPU *cpu)
{
    object_unparent(OBJECT(cpu));
}
