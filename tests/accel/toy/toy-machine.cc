#include "util/osdep.h"

#include "toy-machine.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "exec/cpu-common.h"
#include "exec/cpu-exec.h"
#include "exec/exec-all.h"
#include "exec/ramblock.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "tcg/tcg.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/oslib.h"
#include "util/thread.h"

namespace {

MemTxResult counter_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size, MemTxAttrs)
{
    auto *c = static_cast<ToyCounter *>(opaque);
    *data = c->count++;
    return MEMTX_OK;
}

MemTxResult counter_write(void *opaque, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    static_cast<ToyCounter *>(opaque)->count = uint32_t(data);
    return MEMTX_OK;
}

} // namespace

void toy_machine_init(bool own_thread)
{
    static std::once_flag once;
    std::call_once(once, [own_thread] {
        module_call_init(MODULE_INIT_ZOM);
        if (!own_thread) {
            zyva_init_main_loop(&error_abort);
        }
        zyva_mutex_lock_iothread();
        exec_memory_init();
        zyva_mutex_unlock_iothread();
        tcg_exec_init(1024 * 1024, &error_abort);
        if (own_thread) {
            // vCPU threads split the buffer themselves at their first start.
            tcg_region_init();
        }
        toy_cpu_types_init();
    });
    // Once per thread that translates.  The main thread is an RCU reader
    // from load time on.
    static thread_local bool registered;
    if (own_thread && !registered) {
        registered = true;
        if (!rcu_reader.registered) {
            rcu_register_thread();
        }
        tcg_register_thread();
    }
}

ToyMachine::ToyMachine(uint32_t ram_size, uint32_t pc, bool vcpu_thread, ToyMachine *memory_of)
    : ram_size_(ram_size), vcpu_thread_(vcpu_thread)
{
    toy_machine_init(!vcpu_thread);
    zyva_mutex_lock_iothread();
    if (memory_of != nullptr) {
        root_ = memory_of->root_;
        ram_mr_ = memory_of->ram_mr_;
        ram_host_ = memory_of->ram_host_;
        ram_size_ = memory_of->ram_size_;
        counter_ = memory_of->counter_;
    } else {
        root_ = g_new0(MemoryRegion, 1);
        memory_region_init(root_, nullptr, "toy-root", UINT64_MAX);
        ram_mr_ = g_new0(MemoryRegion, 1);
        memory_region_init_ram_nomigrate(ram_mr_, nullptr, "toy-ram", ram_size, &error_abort);
        memory_region_add_subregion(root_, 0, ram_mr_);
        ram_host_ = static_cast<uint8_t *>(memory_region_get_ram_ptr(ram_mr_));
        counter_ = new ToyCounter();
        counter_->ops.read_with_attrs = counter_read;
        counter_->ops.write_with_attrs = counter_write;
        counter_->ops.endianness = DEVICE_LITTLE_ENDIAN;
        counter_->ops.valid.min_access_size = 4;
        counter_->ops.valid.max_access_size = 4;
        memory_region_init_io(&counter_->mr, nullptr, &counter_->ops, counter_, "toy-counter",
                              TOY_MMIO_SIZE);
        memory_region_add_subregion(root_, TOY_MMIO_BASE, &counter_->mr);
    }
    cpu_ = toy_cpu_new(root_, pc);
    if (vcpu_thread) {
        zyva_init_vcpu(CPU(cpu_));
        zyva_mutex_unlock_iothread();
        return;
    }
    // This thread is the vCPU's thread: work queued to the vCPU runs in
    // run(), and a kick wakes nobody.
    CPUState *cs = CPU(cpu_);
    cs->halt_cond = g_new0(ZyvaCond, 1);
    zyva_cond_init(cs->halt_cond);
    cs->thread = g_new0(ZyvaThread, 1);
    zyva_thread_get_self(cs->thread);
    cs->thread_id = zyva_get_thread_id();
    cs->created.store(true);
    zyva_mutex_unlock_iothread();
}

ToyMachine::~ToyMachine()
{
    zyva_mutex_lock_iothread();
    CPUState *cs = CPU(cpu_);
    if (vcpu_thread_) {
        cpu_remove_sync(cs);
        toy_cpu_delete(cpu_);
        zyva_mutex_unlock_iothread();
        return;
    }
    // Work queued after the last run (a flush from another thread).
    process_queued_cpu_work(cs);
    ZyvaCond *halt_cond = cs->halt_cond;
    ZyvaThread *thread = cs->thread;
    cs->halt_cond = nullptr;
    cs->thread = nullptr;
    cs->created.store(false);
    // This thread ran the vCPU, and the memory system asks current_cpu
    // whether it is in a vCPU: the next machine's map must not find this one.
    if (current_cpu == cs) {
        current_cpu = nullptr;
    }
    toy_cpu_delete(cpu_);
    zyva_cond_destroy(halt_cond);
    g_free(halt_cond);
    g_free(thread);
    // Regions stay: a view freed after a grace period may still look at
    // them.
    zyva_mutex_unlock_iothread();
}

void ToyMachine::load(uint32_t addr, std::span<const uint32_t> words)
{
    // Through the vCPU's address space, so that translated code of the
    // range is invalidated like after any other write.
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); i++) {
        for (int b = 0; b < 4; b++) {
            bytes[i * 4 + b] = uint8_t(words[i] >> (8 * b));
        }
    }
    address_space_write(CPU(cpu_)->as, addr, MEMTXATTRS_UNSPECIFIED, bytes.data(),
                        hwaddr(bytes.size()));
}

uint32_t ToyMachine::read32(uint32_t addr) const
{
    uint32_t v;
    memcpy(&v, ram_host_ + addr, 4);
    return v;
}

int ToyMachine::run(int max_runs)
{
    CPUState *cpu = CPU(cpu_);
    cpu->halted = 0;
    cpu->exception_index = -1;
    for (runs_ = 0; runs_ < max_runs; runs_++) {
        if (use_icount.load() && cpu->icount_decr.u16.low + cpu->icount_extra == 0) {
            // A fresh slice of budget, as the vCPU thread hands out.
            cpu->icount_budget = 100000;
            int64_t low = std::min<int64_t>(0xffff, cpu->icount_budget);
            cpu->icount_decr.u16.low = uint16_t(low);
            cpu->icount_extra = cpu->icount_budget - low;
        }
        cpu_exec_start(cpu);
        int ret = cpu_exec(cpu);
        cpu_exec_end(cpu);
        zyva_mutex_lock_iothread();
        process_queued_cpu_work(cpu);
        zyva_mutex_unlock_iothread();
        if (cpu->stopped) {
            // The vCPU stopped itself (cpu_stop_current).
            return ret;
        }
        switch (ret) {
        case EXCP_HLT:
        case EXCP_HALTED:
        case EXCP_DEBUG:
            return ret;
        case EXCP_ATOMIC:
            cpu_exec_step_atomic(cpu);
            break;
        default:
            break;
        }
    }
    return -1;
}
