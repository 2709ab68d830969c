// The local APIC "apic": its register window, local and inter-processor
// delivery, MSI messages, the timer on the virtual clock, acknowledge and
// the vapic page.
#include "util/osdep.h"

#include <algorithm>
#include <bitset>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "hw/i386/apic_internal.h"
#include "hw/i386/ioapic.h"
#include "hw/intc/i8259.h"
#include "hw/pci/msi.h"
#include "target/i386/cpu-dump.h"
#include "target/i386/cpu-events.h"
#include "target/i386/cpu.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

// The APICs by id; id 255 addresses every APIC, so its slot stays empty.
APICCommonState *local_apics[MAX_APICS + 1];

using DestSet = std::bitset<MAX_APICS + 1>;

// What the vapic sync copies.
enum VapicSync { SYNC_FROM_VAPIC = 0x1, SYNC_TO_VAPIC = 0x2, SYNC_ISR_IRR_TO_VAPIC = 0x4 };

// Unlike the helper of the same name for the base type, this one also gives null for an APIC of
// another subclass, so the entry points below ignore such a device.
APICCommonState *apic_of(DeviceState *dev)
{
    return dev ? reinterpret_cast<APICCommonState *>(object_dynamic_cast(OBJECT(dev), TYPE_APIC))
               : nullptr;
}

CPUState *cpu_of(APICCommonState *s)
{
    return reinterpret_cast<CPUState *>(s->cpu);
}

// The result is the highest set vector, or -1 for an empty table, so a caller can tell vector 0
// from nothing. With tab[2] = 0x2 as the highest nonzero word it is 64 + 31 - 30 = 65.
int highest_bit(const uint32_t *tab)
{
    for (int i = 7; i >= 0; i--) {
        if (tab[i]) {
            return i * 32 + 31 - __builtin_clz(tab[i]);
        }
    }
    return -1;
}

// The tables hold 256 bits in eight words: vector 0x51 is bit 17 of word 2. The index must be
// within 0-255.
void set_bit_in(uint32_t *tab, int index)
{
    tab[index >> 5] |= 1u << (index & 31);
}

void reset_bit_in(uint32_t *tab, int index)
{
    tab[index >> 5] &= ~(1u << (index & 31));
}

bool get_bit_in(const uint32_t *tab, int index)
{
    return (tab[index >> 5] >> (index & 31)) & 1;
}

// Whether the calling thread runs this APIC's CPU: register accesses and
// the full vapic write happen only there.
bool on_own_cpu(APICCommonState *s)
{
    return s->cpu && current_cpu == cpu_of(s);
}

// Copies between the state and the guest's vapic page. With both directions given, the read comes
// first, so the TPR written back is the one the guest last stored. An address of 0 means that
// there is no page, and the call does nothing.
void apic_sync_vapic(APICCommonState *s, int sync_type)
{
    if (!s->vapic_paddr) {
        return;
    }
    VAPICState vapic_state{};
    if (sync_type & SYNC_FROM_VAPIC) {
        cpu_physical_memory_rw(s->vapic_paddr, reinterpret_cast<uint8_t *>(&vapic_state),
                               sizeof(vapic_state), false);
        s->tpr = vapic_state.tpr;
    }
    if (sync_type & (SYNC_TO_VAPIC | SYNC_ISR_IRR_TO_VAPIC)) {
        const int isr = highest_bit(s->isr);
        const int irr = highest_bit(s->irr);
        // ISR is stored as its priority class and IRR as the full vector: 0x51 in service gives
        // 0x50, and 0x51 pending gives 0x51. An empty table is stored as 0.
        vapic_state.isr = isr < 0 ? 0 : uint8_t(isr & 0xf0);
        vapic_state.zero = 0;
        vapic_state.irr = irr < 0 ? 0 : uint8_t(irr);
        if (sync_type & SYNC_TO_VAPIC) {
            // Only the owning vCPU writes its whole page (it alone knows
            // its TPR is current).
            if (!on_own_cpu(s)) {
                return;
            }
            vapic_state.tpr = s->tpr;
            vapic_state.enabled = 1;
            cpu_physical_memory_write_rom(&address_space_memory, s->vapic_paddr,
                                          reinterpret_cast<uint8_t *>(&vapic_state),
                                          sizeof(vapic_state));
        } else {
            // Another thread may get here while the guest is changing its TPR, so the write starts
            // one byte into the page and covers three bytes. The TPR in front of them keeps the
            // guest's value.
            cpu_physical_memory_write_rom(&address_space_memory, s->vapic_paddr + 1,
                                          reinterpret_cast<uint8_t *>(&vapic_state) + 1, 3);
        }
    }
}

// Returns the vector that can be delivered now, 0 if nothing is pending or the APIC is disabled by
// software, and -1 if the priority holds the pending vector back. With a PPR of 0x50, vector 0x5f
// gives -1 and vector 0x61 gives 0x61: the whole class must be higher, not just the vector.
int apic_pending_vector(APICCommonState *s)
{
    if (!(s->spurious_vec & APIC_SPURIO_ENABLED)) {
        return 0;
    }
    const int irrv = highest_bit(s->irr);
    if (irrv < 0) {
        return 0;
    }
    const int ppr = apic_get_ppr(s);
    if (ppr && (irrv & 0xf0) <= (ppr & 0xf0)) {
        return -1;
    }
    return irrv;
}

// The 8259 reaches the CPU when the APIC is switched off in apicbase, as if it were not there, or
// when LINT0 is unmasked.
bool accepts_pic_intr(APICCommonState *s)
{
    const uint32_t lvt0 = s->lvt[APIC_LVT_LINT0];
    return !(s->apicbase & MSR_IA32_APICBASE_ENABLE) || !(lvt0 & APIC_LVT_MASKED);
}

bool pic_presents_request()
{
    return pic_master_device && pic_get_output(pic_master_device);
}

// Brings the CPU's interrupt request in line with the APIC. It must follow a change to IRR, ISR,
// TPR or the enable bit, or a deliverable vector may wait unnoticed.
void apic_update_irq(APICCommonState *s)
{
    if (!s->cpu) {
        return;
    }
    CPUState *cpu = cpu_of(s);
    if (!on_own_cpu(s)) {
        // The APIC's own vCPU re-evaluates its request (apic_poll_irq).
        cpu_interrupt(cpu, CPU_INTERRUPT_POLL);
    } else if (apic_pending_vector(s) > 0) {
        cpu_interrupt(cpu, CPU_INTERRUPT_HARD);
    } else if (!accepts_pic_intr(s) || !pic_presents_request()) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_HARD);
    }
}

// The test must come before the bit is set, because it decides whether the interrupt counts as
// delivered or merges into a pending one. TMR records the trigger mode for apic_eoi, and the last
// arrival decides it.
void apic_set_irq(APICCommonState *s, int vector_num, int trigger_mode)
{
    if (!get_bit_in(s->irr, vector_num)) {
        apic_report_irq_delivered(1);
    }
    set_bit_in(s->irr, vector_num);
    if (trigger_mode) {
        set_bit_in(s->tmr, vector_num);
    } else {
        reset_bit_in(s->tmr, vector_num);
    }
    if (s->vapic_paddr) {
        apic_sync_vapic(s, SYNC_ISR_IRR_TO_VAPIC);
        // The guest may have raised its priority meanwhile; the write back
        // happens on the owning CPU when it acknowledges.
        apic_sync_vapic(s, SYNC_FROM_VAPIC);
    }
    apic_update_irq(s);
}

// Ends the highest vector in service, which is the one the guest is handling when handlers nest.
// With nothing in service the write has no effect.
void apic_eoi(APICCommonState *s)
{
    const int isrv = highest_bit(s->isr);
    if (isrv < 0) {
        return;
    }
    reset_bit_in(s->isr, isrv);
    // The I/O APIC hears about level-triggered vectors, so that a line still asserted can raise
    // its interrupt again.
    if (!(s->spurious_vec & APIC_SV_DIRECTED_IO) && get_bit_in(s->tmr, isrv)) {
        ioapic_eoi_broadcast(isrv);
    }
    apic_sync_vapic(s, SYNC_FROM_VAPIC | SYNC_TO_VAPIC);
    // With the ISR bit gone the priority may fall, and a vector that was held back can now be
    // delivered. The TPR read from the page just before takes part in this decision.
    apic_update_irq(s);
}

// The parameter is an index into the local vector table, not an interrupt vector; the vector is in
// the low byte of the entry. A masked entry delivers nothing, and bits 8-10 choose how the others
// reach the CPU.
void apic_local_deliver(APICCommonState *s, int vector)
{
    const uint32_t lvt = s->lvt[vector];
    trace_apic_local_deliver(vector, (lvt >> 8) & 7);
    if (lvt & APIC_LVT_MASKED || !s->cpu) {
        return;
    }
    CPUState *cpu = cpu_of(s);
    switch ((lvt >> 8) & 7) {
    case APIC_DM_SMI:
        cpu_interrupt(cpu, CPU_INTERRUPT_SMI);
        break;
    case APIC_DM_NMI:
        cpu_interrupt(cpu, CPU_INTERRUPT_NMI);
        break;
    case APIC_DM_EXTINT:
        cpu_interrupt(cpu, CPU_INTERRUPT_HARD);
        break;
    case APIC_DM_FIXED: {
        int trigger_mode = APIC_TRIGGER_EDGE;
        // The level bit counts for the two LINT pins alone; an entry such as the timer is
        // edge-triggered whatever that bit says.
        if ((vector == APIC_LVT_LINT0 || vector == APIC_LVT_LINT1) &&
            (lvt & APIC_LVT_LEVEL_TRIGGER)) {
            trigger_mode = APIC_TRIGGER_LEVEL;
        }
        apic_set_irq(s, int(lvt & 0xff), trigger_mode);
        break;
    }
    default:
        break;
    }
}

// The slot realize gave this APIC, -1 for none: the guest may have written
// another id since.
int apic_slot_of(const APICCommonState *s)
{
    for (int i = 0; i < MAX_APICS; i++) {
        if (local_apics[i] == s) {
            return i;
        }
    }
    return -1;
}

// The first slot whose APIC has this id: its own slot first.
int apic_find_dest(uint8_t dest)
{
    APICCommonState *apic = local_apics[dest];
    if (apic && apic->id == dest) {
        return dest;
    }
    for (int i = 0; i < MAX_APICS; i++) {
        apic = local_apics[i];
        if (!apic) {
            break;
        }
        if (apic->id == dest) {
            return i;
        }
    }
    return -1;
}

// Bit n of the result stands for slot n of local_apics, not for the id register. Physical mode
// resolves one id, or selects every slot for 0xff; the set may then name empty slots, which the
// delivery loops skip.
DestSet apic_get_delivery_bitmask(uint8_t dest, uint8_t dest_mode)
{
    DestSet set;
    if (dest_mode == 0) {
        if (dest == 0xff) {
            set.set();
        } else {
            const int idx = apic_find_dest(dest);
            if (idx >= 0) {
                set.set(size_t(idx));
            }
        }
        return set;
    }
    for (int i = 0; i < MAX_APICS; i++) {
        APICCommonState *apic = local_apics[i];
        if (!apic) {
            break;
        }
        if (apic->dest_mode == APIC_DESTMODE_FLAT) {
            // In the flat model each bit is one member: destination 0x05 reaches an APIC whose
            // logical id is 0x04.
            if (dest & apic->log_dest) {
                set.set(size_t(i));
            }
        } else if (apic->dest_mode == APIC_DESTMODE_CLUSTER) {
            // The high nibble names the cluster and the low one its members. Destination 0x23
            // reaches logical id 0x21, since the clusters agree and bit 0 is common, but not 0x31,
            // which is in another cluster.
            if ((dest & 0xf0) == (apic->log_dest & 0xf0) && (dest & apic->log_dest & 0x0f)) {
                set.set(size_t(i));
            }
        }
    }
    return set;
}

template <typename F> void for_each_apic(const DestSet &set, F &&f)
{
    for (size_t i = 0; i < set.size(); i++) {
        if (set.test(i) && local_apics[i]) {
            f(local_apics[i]);
        }
    }
}

// Carries a message to the chosen APICs. Fixed interrupts go into their registers, while SMI, NMI
// and INIT bypass these and are requested from the CPU directly.
void apic_bus_deliver(const DestSet &set, uint8_t delivery_mode, uint8_t vector_num,
                      uint8_t trigger_mode)
{
    switch (delivery_mode) {
    case APIC_DM_LOWPRI:
        // The lowest-numbered member takes it.
        for (size_t i = 0; i < set.size(); i++) {
            if (set.test(i) && local_apics[i]) {
                apic_set_irq(local_apics[i], vector_num, trigger_mode);
                return;
            }
        }
        return;
    case APIC_DM_FIXED:
    case APIC_DM_EXTINT:
        for_each_apic(set, [&](APICCommonState *a) { apic_set_irq(a, vector_num, trigger_mode); });
        return;
    case APIC_DM_SMI:
        for_each_apic(set, [](APICCommonState *a) {
            if (a->cpu) {
                cpu_interrupt(cpu_of(a), CPU_INTERRUPT_SMI);
            }
        });
        return;
    case APIC_DM_NMI:
        for_each_apic(set, [](APICCommonState *a) {
            if (a->cpu) {
                cpu_interrupt(cpu_of(a), CPU_INTERRUPT_NMI);
            }
        });
        return;
    case APIC_DM_INIT:
        for_each_apic(set, [](APICCommonState *a) {
            if (a->cpu) {
                cpu_interrupt(cpu_of(a), CPU_INTERRUPT_INIT);
            }
        });
        return;
    default:
        // Modes 3 and 6 (startup goes through the ICR only) deliver nothing.
        return;
    }
}

void apic_startup(APICCommonState *s, int vector_num)
{
    // The vector is stored before the request is raised, because apic_sipi reads it when the CPU
    // gets to the request.
    s->sipi_vector = vector_num;
    if (s->cpu) {
        cpu_interrupt(cpu_of(s), CPU_INTERRUPT_SIPI);
    }
}

// An IPI from the interrupt command register.
void apic_deliver(APICCommonState *s, uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode,
                  uint8_t vector_num, uint8_t trigger_mode)
{
    // The shorthands name the sender by its slot, not by the id register.
    const int self = apic_slot_of(s);
    DestSet set;
    // Bits 18-19 choose the targets: 0 uses the destination, 1 the sender, 2 everyone and 3
    // everyone but the sender. For a command of 0x000c4610 the field is 3 and the delivery mode 6,
    // so the other APICs get a startup with vector 0x10.
    switch ((s->icr[0] >> 18) & 3) {
    case 0:
        set = apic_get_delivery_bitmask(dest, dest_mode);
        break;
    case 1:
        if (self >= 0) {
            set.set(size_t(self));
        }
        break;
    case 2:
        set.set();
        break;
    default:
        set.set();
        if (self >= 0) {
            set.reset(size_t(self));
        }
        break;
    }

    if (delivery_mode == APIC_DM_INIT) {
        const int level = (s->icr[0] >> 14) & 1;
        if (level == 0 && trigger_mode == APIC_TRIGGER_LEVEL) {
            // INIT de-assert: only the arbitration ids change.
            for_each_apic(set, [](APICCommonState *a) { a->arb_id = a->id; });
            return;
        }
    } else if (delivery_mode == APIC_DM_SIPI) {
        // Startup is handled here because apic_bus_deliver ignores its mode; a message from a
        // device can thus not start a CPU.
        for_each_apic(set, [&](APICCommonState *a) { apic_startup(a, vector_num); });
        return;
    }
    apic_bus_deliver(set, delivery_mode, vector_num, trigger_mode);
}

// ---- Timer ----

void apic_timer_update(APICCommonState *s, int64_t current_time)
{
    if (apic_next_timer(s, current_time)) {
        timer_mod(s->timer, s->next_time);
    } else {
        timer_del(s->timer);
    }
}

// Whether the timer's last interrupt still waits in IRR for the CPU to take
// it.  Expiries meanwhile would only set the same bit again.
bool apic_timer_irq_waits(const APICCommonState *s)
{
    const uint32_t lvt = s->lvt[APIC_LVT_TIMER];
    return ((lvt >> 8) & 7) == APIC_DM_FIXED && get_bit_in(s->irr, int(lvt & 0xff));
}

// Periods that pass while the interrupt waits (IF=0, a high task priority,
// a short period on a busy host) coalesce into it: the timer sleeps until
// the CPU takes the interrupt or the guest reprograms the timer, then
// aims at the first period boundary after the clock, so that a guest
// never spends its time on expiries it cannot see.  The current count
// follows the clock all along.
void apic_timer(void *opaque)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    apic_local_deliver(s, APIC_LVT_TIMER);
    if (apic_timer_irq_waits(s)) {
        // A value of -1 also tells the saved state that the timer sleeps. After a load it stays
        // stopped until apic_timer_irq_taken wakes it.
        s->timer_expiry = -1;
        return;
    }
    // Taking the later of the two times ensures that the boundary just served is not chosen again,
    // even if the clock reads slightly before it.
    apic_timer_update(s, std::max(s->next_time, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL)));
}

// The CPU took vector intno: if it is the timer's, the timer wakes for its
// next period.
void apic_timer_irq_taken(APICCommonState *s, int intno)
{
    // The entry is read afresh, so the comparison uses the vector programmed now. A one-shot timer
    // that has run out is not armed again, because apic_next_timer finds its steps used up.
    const uint32_t lvt = s->lvt[APIC_LVT_TIMER];
    if (((lvt >> 8) & 7) == APIC_DM_FIXED && intno == int(lvt & 0xff)) {
        apic_timer_update(s, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
    }
}

// Passes a waiting 8259 request through LINT0. A true result tells apic_get_interrupt to leave the
// CPU to the 8259 for now.
bool apic_check_pic(APICCommonState *s)
{
    if (!accepts_pic_intr(s) || !pic_presents_request()) {
        return false;
    }
    apic_deliver_pic_intr(DEVICE(s), 1);
    return true;
}

// ---- Register window ----

uint64_t apic_mem_readl(APICCommonState *s, hwaddr addr)
{
    // Registers are 16 bytes apart, so address 0x0b0 gives index 0x0b, and the low four bits of
    // the address are ignored.
    const int index = int(addr >> 4) & 0xff;
    uint32_t val;
    switch (index) {
    case 0x02:
        val = uint32_t(s->id) << 24;
        break;
    case 0x03:
        // Bits 16-23 hold the highest index of the local vector table, 5 for its six entries.
        // Version 0x14 reads as 0x50014.
        val = s->version | 0x50000u;
        break;
    case 0x08:
        // The guest may have changed its TPR in the vapic page without a register write, so the
        // page is read before the value is returned.
        apic_sync_vapic(s, SYNC_FROM_VAPIC);
        if (apic_tpr_reporting_enabled()) {
            report_tpr_access(&s->cpu->env, TPR_ACCESS_READ);
        }
        val = s->tpr;
        break;
    case 0x09:
        val = 0;
        break;
    case 0x0a:
        val = uint32_t(apic_get_ppr(s));
        break;
    case 0x0b:
        val = 0;
        break;
    case 0x0d:
        val = uint32_t(s->log_dest) << 24;
        break;
    case 0x0e:
        val = (uint32_t(s->dest_mode) << 28) | 0x0fffffffu;
        break;
    case 0x0f:
        val = s->spurious_vec;
        break;
    case 0x10 ... 0x17:
        // The low three bits of the index pick the word: 0x10 is word 0 with vectors 0-31, and
        // 0x17 is word 7 with vectors 224-255.
        val = s->isr[index & 7];
        break;
    case 0x18 ... 0x1f:
        val = s->tmr[index & 7];
        break;
    case 0x20 ... 0x27:
        val = s->irr[index & 7];
        break;
    case 0x28:
        val = s->esr;
        break;
    case 0x30:
    case 0x31:
        val = s->icr[index & 1];
        break;
    case 0x32 ... 0x37:
        val = s->lvt[index - 0x32];
        break;
    case 0x38:
        val = s->initial_count;
        break;
    case 0x39:
        val = apic_get_current_count(s);
        break;
    case 0x3e:
        val = s->divide_conf;
        break;
    default:
        // An offset with no register reads as 0 and leaves a mark in the error status; it does not
        // fault.
        s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
        val = 0;
        break;
    }
    trace_apic_mem_readl(addr, val);
    return val;
}

void apic_mem_writel(APICCommonState *s, hwaddr addr, uint32_t val)
{
    const int index = int(addr >> 4) & 0xff;
    trace_apic_mem_writel(addr, val);
    switch (index) {
    case 0x02:
        s->id = uint8_t(val >> 24);
        break;
    case 0x03:
        break;
    case 0x08:
        if (apic_tpr_reporting_enabled()) {
            report_tpr_access(&s->cpu->env, TPR_ACCESS_WRITE);
        }
        s->tpr = uint8_t(val);
        // The page gets the new TPR at once; otherwise the next read from it would bring the old
        // value back. The request is evaluated afterwards, since a lower priority can release a
        // pending vector.
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        apic_update_irq(s);
        break;
    case 0x09:
    case 0x0a:
        break;
    case 0x0b:
        // The written value does not matter; the write itself is the signal.
        apic_eoi(s);
        break;
    case 0x0d:
        s->log_dest = uint8_t(val >> 24);
        break;
    case 0x0e:
        s->dest_mode = uint8_t(val >> 28);
        break;
    case 0x0f:
        // The low byte is the spurious vector and bit 8 the software enable. Clearing that bit
        // makes apic_pending_vector report nothing, hence the new evaluation.
        s->spurious_vec = val & 0x1ff;
        apic_update_irq(s);
        break;
    case 0x10 ... 0x17:
    case 0x18 ... 0x1f:
    case 0x20 ... 0x27:
    case 0x28:
        break;
    case 0x30:
        s->icr[0] = val;
        // Writing the low word sends the IPI, so the guest must write the destination into the
        // high word first.
        apic_deliver(s, uint8_t(s->icr[1] >> 24), uint8_t((s->icr[0] >> 11) & 1),
                     uint8_t((s->icr[0] >> 8) & 7), uint8_t(s->icr[0] & 0xff),
                     uint8_t((s->icr[0] >> 15) & 1));
        break;
    case 0x31:
        s->icr[1] = val;
        break;
    case 0x32 ... 0x37: {
        const int n = index - 0x32;
        s->lvt[n] = val;
        if (n == APIC_LVT_TIMER) {
            apic_timer_update(s, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
        } else if (n == APIC_LVT_LINT0 && apic_check_pic(s)) {
            apic_update_irq(s);
        }
        break;
    }
    case 0x38:
        s->initial_count = val;
        s->initial_count_load_time = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
        // The same clock reading serves as load time and current time, so the elapsed time is
        // exactly 0 and a full period lies ahead.
        apic_timer_update(s, s->initial_count_load_time);
        break;
    case 0x39:
        break;
    case 0x3e: {
        s->divide_conf = val & 0xb;
        // Bits 0, 1 and 3 form a three-bit number, and the shift is that number plus 1, modulo 8.
        // A value of 0x0 gives shift 1 (divide by 2), 0xa gives 6 + 1 = 7 (divide by 128), and 0xb
        // gives 8 & 7 = 0 (divide by 1).
        const uint32_t v = (s->divide_conf & 3) | ((s->divide_conf >> 1) & 4);
        s->count_shift = int32_t((v + 1) & 7);
        // The count and its next boundary follow the new rate.
        apic_timer_update(s, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
        break;
    }
    default:
        s->esr |= APIC_ESR_ILLEGAL_ADDRESS;
        break;
    }
}

// The fields sit at the same bits in a full address and in a window offset. Offset 0x1004 with
// data 0x4031 is destination 1 in logical mode and vector 0x31, fixed and edge-triggered.
void apic_send_msi_message(uint64_t addr, uint32_t data)
{
    const uint8_t dest = uint8_t((addr >> 12) & 0xff);
    const uint8_t vector = uint8_t(data & 0xff);
    const uint8_t dest_mode = uint8_t((addr >> 2) & 1);
    const uint8_t trigger_mode = uint8_t((data >> 15) & 1);
    const uint8_t delivery = uint8_t((data >> 8) & 7);
    apic_deliver_irq(dest, dest_mode, delivery, vector, trigger_mode);
}

// The first 16 bytes hold no register, which leaves them free for messages: destination 0 in
// physical mode is written at offset 0. Offsets 0x10-0xfff are registers, and those above carry a
// destination in bits 12-19.
bool is_msi_offset(hwaddr addr)
{
    return addr < 0x10 || addr > 0xfff;
}

uint64_t apic_mem_read(void *opaque, hwaddr addr, unsigned size)
{
    // Byte and word accesses read 0.
    if (size < 4) {
        return 0;
    }
    // Every CPU sees its own APIC at the same address, so the target comes from the running CPU
    // and not from opaque. A thread without a CPU finds none and reads 0.
    DeviceState *dev = cpu_get_current_apic();
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return 0;
    }
    return apic_mem_readl(s, addr);
}

void apic_mem_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    if (size < 4) {
        return;
    }
    const uint32_t val = uint32_t(data);
    if (is_msi_offset(addr)) {
        // A message from a device or the I/O APIC: any thread may send it.
        APICCommonState *owner = static_cast<APICCommonState *>(opaque);
        // The hook takes no APIC, because the message itself names its targets; the owner of the
        // region serves just to find the class.
        APIC_COMMON_GET_CLASS(owner)->send_msi(addr, val);
        return;
    }
    APICCommonState *s = apic_of(cpu_get_current_apic());
    if (!s) {
        return;
    }
    apic_mem_writel(s, addr, val);
}

const MemoryRegionOps apic_io_ops = {
    .read = apic_mem_read,
    .write = apic_mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Class hooks ----

void apic_set_base(APICCommonState *s, uint64_t val)
{
    s->apicbase = uint32_t((val & 0xfffff000u) |
                           (s->apicbase & (MSR_IA32_APICBASE_BSP | MSR_IA32_APICBASE_ENABLE)));
    // Disabled for good: a later write cannot turn it on again.
    if (!(val & MSR_IA32_APICBASE_ENABLE)) {
        s->apicbase &= ~uint32_t(MSR_IA32_APICBASE_ENABLE);
        if (s->cpu) {
            x86_cpu_clear_apic_feature(&s->cpu->env);
        }
        // The software enable goes too, so that apic_pending_vector and apic_get_interrupt stop
        // offering vectors.
        s->spurious_vec &= ~APIC_SPURIO_ENABLED;
    }
}

void apic_set_tpr(APICCommonState *s, uint8_t val)
{
    // With a vapic page the guest keeps its TPR there.
    if (!s->vapic_paddr) {
        // The value is a priority class, as CR8 holds it: 5 becomes a TPR of 0x50, and
        // apic_get_tpr shifts it back.
        s->tpr = uint8_t(val << 4);
        apic_update_irq(s);
    }
}

uint8_t apic_get_tpr(APICCommonState *s)
{
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    return s->tpr >> 4;
}

void apic_vapic_base_update(APICCommonState *s)
{
    apic_sync_vapic(s, SYNC_TO_VAPIC);
}

// The board's NMI comes in on LINT1, so the guest's entry for that pin decides whether it is
// masked and in what mode it arrives.
void apic_external_nmi(APICCommonState *s)
{
    apic_local_deliver(s, APIC_LVT_LINT1);
}

void apic_pre_save(APICCommonState *s)
{
    // The page may hold a newer TPR than the state, so it is read before the fields are written to
    // the stream.
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
}

void apic_post_load(APICCommonState *s)
{
    // The decision rests on timer_expiry because next_time keeps its old value after the timer
    // stops.
    if (s->timer_expiry != -1) {
        timer_mod(s->timer, s->timer_expiry);
    } else {
        timer_del(s->timer);
    }
}

void apic_realize(Device *dev, Error **errp)
{
    APICCommonState *s = APIC_COMMON(dev);
    // The check must come first, as the id becomes an index into local_apics below. A failure here
    // leaves no region or timer behind.
    if (s->id >= MAX_APICS) {
        error_set_generic(errp, "%s initialization failed. APIC ID %d is invalid",
                          object_get_type_name(OBJECT(dev)), s->id);
        return;
    }
    memory_region_init_io(&s->io_memory, OBJECT(s), &apic_io_ops, s, "apic-msi", APIC_SPACE_SIZE);
    s->timer = timer_new_ns(ZYVA_CLOCK_VIRTUAL, apic_timer, s);
    local_apics[s->id] = s;
    msi_supported = true;
}

void apic_unrealize(Device *dev, Error **errp)
{
    APICCommonState *s = APIC_COMMON(dev);
    timer_del(s->timer);
    timer_free(s->timer);
    s->timer = nullptr;
    // The slot is searched by pointer because the guest may have changed the id since realize.
    const int slot = apic_slot_of(s);
    if (slot >= 0) {
        local_apics[slot] = nullptr;
    }
}

// The reset and enable_tpr_reporting hooks stay unset, and the base tests both before a call.
// Hooks that the base calls without a test, such as set_base and vapic_base_update, have to be
// filled in.
void apic_class_init(ObjectClass *klass, void *data)
{
    APICCommonClass *k = APIC_COMMON_CLASS(klass);
    k->realize = apic_realize;
    k->unrealize = apic_unrealize;
    k->set_base = apic_set_base;
    k->set_tpr = apic_set_tpr;
    k->get_tpr = apic_get_tpr;
    k->vapic_base_update = apic_vapic_base_update;
    k->external_nmi = apic_external_nmi;
    k->pre_save = apic_pre_save;
    k->post_load = apic_post_load;
    k->send_msi = apic_send_msi_message;
}

void apic_register_types()
{
    static const TypeRegistration type = {
        .name = TYPE_APIC,
        .parent = TYPE_APIC_COMMON,
        .instance_size = sizeof(APICCommonState),
        .class_init = apic_class_init,
    };
    type_register_static(&type);
}

} // namespace

type_init(apic_register_types)

    // ---- Entry points ----

    APICCommonState *apic_find_by_id(uint8_t id)
{
    const int idx = apic_find_dest(id);
    return idx < 0 ? nullptr : local_apics[idx];
}

void apic_deliver_irq(uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode, uint8_t vector_num,
                      uint8_t trigger_mode)
{
    trace_apic_deliver_irq(dest, dest_mode, delivery_mode, vector_num, trigger_mode);
    apic_bus_deliver(apic_get_delivery_bitmask(dest, dest_mode), delivery_mode, vector_num,
                     trigger_mode);
}

// This is the CPU's side of the poll request that apic_update_irq posts from other threads. It
// must run on the owning CPU, or it would just post another poll. The page is read first so that
// the priority is current.
void apic_poll_irq(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return;
    }
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    apic_update_irq(s);
}

// Acknowledges an interrupt for the CPU. It returns the vector, or -1 when the APIC has none or
// the 8259 goes first, since its interrupts ignore the APIC's priority.
int apic_get_interrupt(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    if (!s || !(s->spurious_vec & APIC_SPURIO_ENABLED)) {
        return -1;
    }
    apic_sync_vapic(s, SYNC_FROM_VAPIC);
    const int intno = apic_pending_vector(s);
    // With a vapic page the guest's TPR write is seen here first.
    if (!intno || apic_check_pic(s)) {
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        return -1;
    }
    // The request was raised, but the priority has risen since and holds the vector back. The CPU
    // gets the spurious vector, while the real one stays in IRR and nothing enters ISR.
    if (intno < 0) {
        apic_sync_vapic(s, SYNC_TO_VAPIC);
        return int(s->spurious_vec & 0xff);
    }
    // The bit leaves IRR before the timer is woken, so that the next expiry finds it clear and
    // counts as a new interrupt. Then the page gets the new ISR and IRR, and the request is
    // dropped unless something else can be delivered.
    reset_bit_in(s->irr, intno);
    set_bit_in(s->isr, intno);
    apic_timer_irq_taken(s, intno);
    apic_sync_vapic(s, SYNC_TO_VAPIC);
    apic_update_irq(s);
    return intno;
}

int apic_accept_pic_intr(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return -1;
    }
    return accepts_pic_intr(s) ? 1 : 0;
}

// A rising line is delivered like any local interrupt. A falling one withdraws what has not been
// taken yet: a level-triggered vector leaves IRR, and in ExtINT mode the request is evaluated
// again. An edge-triggered vector stays pending.
void apic_deliver_pic_intr(DeviceState *dev, int level)
{
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return;
    }
    if (level) {
        apic_local_deliver(s, APIC_LVT_LINT0);
        return;
    }
    const uint32_t lvt = s->lvt[APIC_LVT_LINT0];
    switch ((lvt >> 8) & 7) {
    case APIC_DM_FIXED:
        if (lvt & APIC_LVT_LEVEL_TRIGGER) {
            reset_bit_in(s->irr, int(lvt & 0xff));
            apic_update_irq(s);
        }
        break;
    case APIC_DM_EXTINT:
        apic_update_irq(s);
        break;
    default:
        break;
    }
}

void apic_sipi(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    if (!s || !s->cpu) {
        return;
    }
    CPUState *cs = cpu_of(s);
    // The request is cleared before the test, so a startup sent to a CPU that is already running
    // is dropped and does not stay raised.
    cpu_reset_interrupt(cs, CPU_INTERRUPT_SIPI);
    if (!s->wait_for_sipi) {
        return;
    }
    CPUX86State *env = &s->cpu->env;
    const X86SegmentCache &cs_seg = env->segs[R_CS];
    // The vector is the number of the 4 KiB page to start in: 0x10 gives selector 0x1000 and base
    // 0x10000, with eip at 0. The limit and flags of the segment stay as they are.
    x86_load_segment_cache(env, R_CS, uint32_t(s->sipi_vector) << 8, uint32_t(s->sipi_vector) << 12,
                           cs_seg.limit, cs_seg.flags);
    env->eip = 0;
    cs->halted = 0;
    s->wait_for_sipi = 0;
}

DeviceState *cpu_get_current_apic()
{
    if (!current_cpu) {
        return nullptr;
    }
    return reinterpret_cast<X86CPU *>(current_cpu)->lapic;
}

// A false return leaves regs untouched, so the caller must test it before using them. The PPR is
// not stored in the state and is computed for the dump.
bool apic_get_dump_regs(DeviceState *dev, X86LapicDumpRegs *regs)
{
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return false;
    }
    // The dump's order: LINT0, LINT1, performance counter, error, thermal,
    // timer.
    regs->lvt[0] = s->lvt[APIC_LVT_LINT0];
    regs->lvt[1] = s->lvt[APIC_LVT_LINT1];
    regs->lvt[2] = s->lvt[APIC_LVT_PERFORM];
    regs->lvt[3] = s->lvt[APIC_LVT_ERROR];
    regs->lvt[4] = s->lvt[APIC_LVT_THERMAL];
    regs->lvt[5] = s->lvt[APIC_LVT_TIMER];
    regs->divide_conf = s->divide_conf;
    regs->initial_count = s->initial_count;
    regs->spurious_vec = s->spurious_vec;
    regs->icr[0] = s->icr[0];
    regs->icr[1] = s->icr[1];
    regs->esr = s->esr;
    memcpy(regs->isr, s->isr, sizeof(regs->isr));
    memcpy(regs->irr, s->irr, sizeof(regs->irr));
    memcpy(regs->tmr, s->tmr, sizeof(regs->tmr));
    regs->arb_id = s->arb_id;
    regs->tpr = s->tpr;
    regs->dest_mode = s->dest_mode;
    regs->log_dest = s->log_dest;
    regs->ppr = uint8_t(apic_get_ppr(s));
    return true;
}
