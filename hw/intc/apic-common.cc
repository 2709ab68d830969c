// The local APIC base "apic-common": the entry points of the CPU and the
// board, the device's properties, reset and INIT, the timer arithmetic,
// the delivery count and the saved state.
#include "util/osdep.h"

#include <algorithm>

#include "exec/address-spaces.h"
#include "hw/boards.h"
#include "hw/i386/apic_internal.h"
#include "hw/sysbus.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "sysemu/hax.h"
#include "sysemu/sysemu.h"
#include "target/i386/cpu.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "zapi/visitor.h"

namespace {

// The count is shared by the APICs. apic_set_irq adds 1 when it sets an IRR bit that was clear and
// nothing when the bit was already set, so code that resets the count, raises an interrupt and
// reads the count back sees 0 if the interrupt merged into one still pending.
int apic_delivered_count;
// The setting outlives the call that makes it: an APIC realized later picks it up in
// apic_common_realize, which is why it is kept here and not in one APIC's state.
bool apic_tpr_reporting;
DeviceState *apic_vapic_device;

// A null device, or one that is not derived from the common base type, gives null. The entry
// points below rely on this and turn into no-ops or return a default for a CPU without an APIC.
APICCommonState *apic_of(DeviceState *dev)
{
    return dev ? reinterpret_cast<APICCommonState *>(
                     object_dynamic_cast(OBJECT(dev), TYPE_APIC_COMMON))
               : nullptr;
}

} // namespace

void cpu_set_apic_base(DeviceState *dev, uint64_t val)
{
    trace_cpu_set_apic_base(val);
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return;
    }
    // Switching the x2APIC mode on brings the id given at creation back.
    if (val & MSR_IA32_APICBASE_EXTD) {
        s->id = uint8_t(s->initial_apic_id);
    }
    APIC_COMMON_GET_CLASS(s)->set_base(s, val);
}

// Without an APIC the answer has the BSP bit set, so x86_cpu_is_bsp holds for a CPU that has none.
uint64_t cpu_get_apic_base(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    const uint64_t base = s ? s->apicbase : MSR_IA32_APICBASE_BSP;
    trace_cpu_get_apic_base(base);
    return base;
}

void cpu_set_apic_tpr(DeviceState *dev, uint8_t val)
{
    if (APICCommonState *s = apic_of(dev)) {
        APIC_COMMON_GET_CLASS(s)->set_tpr(s, val);
    }
}

uint8_t cpu_get_apic_tpr(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    return s ? APIC_COMMON_GET_CLASS(s)->get_tpr(s) : 0;
}

void apic_enable_tpr_access_reporting(DeviceState *dev, bool enable)
{
    APICCommonState *s = apic_of(dev);
    // The flag is stored before the null check, so the setting takes effect even when this CPU has
    // no APIC. The hook is optional and is tested before the call.
    apic_tpr_reporting = enable;
    if (s) {
        APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
        if (info->enable_tpr_reporting) {
            info->enable_tpr_reporting(s, enable);
        }
    }
}

void apic_enable_vapic(DeviceState *dev, uint64_t paddr)
{
    if (APICCommonState *s = apic_of(dev)) {
        // The address must be in place before the hook runs, because the hook takes no address and
        // reads it from the state. An address of 0 means that there is no page.
        s->vapic_paddr = paddr;
        APIC_COMMON_GET_CLASS(s)->vapic_base_update(s);
    }
}

void apic_handle_tpr_access_report(DeviceState *dev, uint32_t ip, int access)
{
    APICCommonState *s = apic_of(dev);
    // The vapic pointer stays null when realize found no reason to create the device; the report
    // is then dropped.
    if (s && s->vapic) {
        vapic_report_tpr_access(s->vapic, CPU(s->cpu), ip, access);
    }
}

bool apic_tpr_reporting_enabled()
{
    return apic_tpr_reporting;
}

void apic_report_irq_delivered(int delivered)
{
    apic_delivered_count += delivered;
    trace_apic_report_irq_delivered(apic_delivered_count);
}

void apic_reset_irq_delivered()
{
    trace_apic_reset_irq_delivered(apic_delivered_count);
    apic_delivered_count = 0;
}

int apic_get_irq_delivered()
{
    trace_apic_get_irq_delivered(apic_delivered_count);
    return apic_delivered_count;
}

void apic_deliver_nmi(DeviceState *dev)
{
    if (APICCommonState *s = apic_of(dev)) {
        APIC_COMMON_GET_CLASS(s)->external_nmi(s);
    }
}

// The role lives in the BSP bit of apicbase and nowhere else. A device reset and apic_set_base
// both carry the bit over, so one call here is enough for the life of the device.
void apic_designate_bsp(DeviceState *dev, bool bsp)
{
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return;
    }
    if (bsp) {
        s->apicbase |= MSR_IA32_APICBASE_BSP;
    } else {
        s->apicbase &= ~uint32_t(MSR_IA32_APICBASE_BSP);
    }
}

// Both read only the CPU's fields, so that the board's devices link into
// programs without the x86 target too.
void x86_cpu_clear_apic_feature(CPUX86State *env)
{
    env->features[FEAT_1_EDX] &= ~CPUID_APIC;
}

bool x86_cpu_is_bsp(X86CPU *cpu)
{
    return (cpu_get_apic_base(cpu->lapic) & MSR_IA32_APICBASE_BSP) != 0;
}

ObjectClass *apic_get_class()
{
    return object_class_by_name(TYPE_APIC);
}

// ---- Timer arithmetic ----
//
// All of it is 64-bit: the period is initial_count + 1 counter steps, which
// for an initial count of 0xffffffff is 2^32 and must not wrap to 0.

int64_t apic_timer_current_count(const APICCommonState *s, int64_t now)
{
    const int64_t d = (now - s->initial_count_load_time) >> s->count_shift;
    const uint64_t initial = s->initial_count;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        return int64_t(initial - uint64_t(d) % (initial + 1));
    }
    if (uint64_t(d) >= initial) {
        return 0;
    }
    return int64_t(initial - uint64_t(d));
}

uint32_t apic_get_current_count(APICCommonState *s)
{
    const int64_t now = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    return uint32_t(apic_timer_current_count(s, now));
}

// Computes the next expiry from the load time, not from the previous expiry, so late callbacks do
// not add up to a drift. A false return means that the timer must not be armed, and timer_expiry
// is then -1, the value that the saved state uses for a stopped timer.
bool apic_next_timer(APICCommonState *s, int64_t current_time)
{
    s->timer_expiry = -1;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_MASKED) {
        return false;
    }
    // Time runs forward from the load; a clock that reads earlier (a load
    // of a stream from another host) counts as no steps yet.
    const int64_t elapsed = std::max<int64_t>(current_time - s->initial_count_load_time, 0);
    const uint64_t d = uint64_t(elapsed) >> s->count_shift;
    const uint64_t period = uint64_t(s->initial_count) + 1;
    uint64_t next;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        // A periodic count of 0 would expire at each counter step, so it counts as stopped.
        if (!s->initial_count) {
            return false;
        }
        // The result lies strictly after the current step, so a call made exactly on a boundary
        // moves on to the next one. With a load time of 1000, an initial count of 9, a shift of 1
        // and a clock of 1050, d is 25 and the period 10; next is (2 + 1) * 10 = 30 and the expiry
        // 1000 + (30 << 1) = 1060.
        next = (d / period + 1) * period;
    } else {
        if (d >= s->initial_count) {
            return false;
        }
        next = period;
    }
    s->next_time = s->initial_count_load_time + int64_t(next << s->count_shift);
    s->timer_expiry = s->next_time;
    return true;
}

// ---- Priorities ----

namespace {

// Searches from the top word down, since a higher vector has the higher priority. With tab[1] =
// 0x5 and the words above it zero, the result is 32 + 31 - 29 = 34. The zero test also guards
// __builtin_clz, which is undefined for 0; an empty table gives -1.
int apic_highest_bit(const uint32_t *tab)
{
    for (int i = 7; i >= 0; i--) {
        if (tab[i]) {
            return i * 32 + 31 - __builtin_clz(tab[i]);
        }
    }
    return -1;
}

} // namespace

// The processor priority is the higher of the task priority and the class of the highest vector in
// service. With vector 0x51 in service, a TPR of 0x42 gives 0x50, while a TPR of 0x55 wins the tie
// of the classes and is returned whole, low bits included.
int apic_get_ppr(const APICCommonState *s)
{
    int isrv = apic_highest_bit(s->isr);
    if (isrv < 0) {
        isrv = 0;
    }
    const int tpr = s->tpr >> 4;
    return tpr >= (isrv >> 4) ? s->tpr : (isrv & 0xf0);
}

// ---- Reset and INIT ----

void apic_init_reset(DeviceState *dev)
{
    APICCommonState *s = apic_of(dev);
    if (!s) {
        return;
    }
    s->tpr = 0;
    s->spurious_vec = 0xff;
    s->log_dest = 0;
    s->dest_mode = APIC_DESTMODE_FLAT;
    memset(s->isr, 0, sizeof(s->isr));
    memset(s->tmr, 0, sizeof(s->tmr));
    memset(s->irr, 0, sizeof(s->irr));
    for (uint32_t &lvt : s->lvt) {
        lvt = APIC_LVT_MASKED;
    }
    s->esr = 0;
    memset(s->icr, 0, sizeof(s->icr));
    s->divide_conf = 0;
    s->count_shift = 0;
    s->initial_count = 0;
    s->initial_count_load_time = 0;
    s->next_time = 0;
    // A CPU other than the bootstrap one parks until a startup IPI arrives. The test reads the BSP
    // bit in apicbase, so that bit must be right before this call.
    s->wait_for_sipi = s->cpu && !x86_cpu_is_bsp(s->cpu);
    if (s->timer) {
        timer_del(s->timer);
    }
    // The expiry is cleared together with the timer, so that a state saved now does not arm a
    // timer when it is loaded.
    s->timer_expiry = -1;
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    if (info->reset) {
        info->reset(s);
    }
}

namespace {

void apic_reset_common(Device *dev)
{
    APICCommonState *s = APIC_COMMON(dev);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    // The BSP bit is read before apicbase is rebuilt, because the assignment below would otherwise
    // lose the role that the board assigned.
    const uint32_t bsp = s->apicbase & MSR_IA32_APICBASE_BSP;

    s->apicbase = uint32_t(APIC_DEFAULT_ADDRESS) | bsp | uint32_t(MSR_IA32_APICBASE_ENABLE);
    s->id = uint8_t(s->initial_apic_id);
    apic_reset_irq_delivered();
    // Clearing the address first makes the hook see that there is no page any more, so the reset
    // does not write into guest memory.
    s->vapic_paddr = 0;
    info->vapic_base_update(s);
    apic_init_reset(dev);
    if (bsp) {
        // The bootstrap processor takes the 8259's interrupts through
        // LINT0 in ExtINT mode until the guest programs its APIC.
        s->lvt[APIC_LVT_LINT0] = 0x700;
    }
}

// ---- Saved state ----

// Streams of versions 1 and 2, before the field list: big-endian words.
int apic_load_old(ZYVAFile *f, void *opaque, int version_id)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);

    if (version_id > 2) {
        return -EINVAL;
    }
    s->apicbase = zyva_file_get_be32(f);
    s->id = uint8_t(zyva_file_get_byte(f));
    s->arb_id = uint8_t(zyva_file_get_byte(f));
    s->tpr = uint8_t(zyva_file_get_byte(f));
    s->spurious_vec = zyva_file_get_be32(f);
    s->log_dest = uint8_t(zyva_file_get_byte(f));
    s->dest_mode = uint8_t(zyva_file_get_byte(f));
    for (int i = 0; i < 8; i++) {
        s->isr[i] = zyva_file_get_be32(f);
        s->tmr[i] = zyva_file_get_be32(f);
        s->irr[i] = zyva_file_get_be32(f);
    }
    for (uint32_t &lvt : s->lvt) {
        lvt = zyva_file_get_be32(f);
    }
    s->esr = zyva_file_get_be32(f);
    s->icr[0] = zyva_file_get_be32(f);
    s->icr[1] = zyva_file_get_be32(f);
    s->divide_conf = zyva_file_get_be32(f);
    // The shift goes into a local first and reaches the state after its range check. The remaining
    // words are still read before that check, and a failure returns after the other fields have
    // been overwritten.
    const int32_t count_shift = int32_t(zyva_file_get_be32(f));
    s->initial_count = zyva_file_get_be32(f);
    s->initial_count_load_time = int64_t(zyva_file_get_be64(f));
    s->next_time = int64_t(zyva_file_get_be64(f));
    if (version_id >= 2) {
        s->timer_expiry = int64_t(zyva_file_get_be64(f));
    }
    // The count is a shift of the 64-bit clock: anything outside 0-7 is
    // no divide configuration's.
    if (count_shift < 0 || count_shift > 7) {
        return -EINVAL;
    }
    s->count_shift = count_shift;
    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

int apic_pre_load(void *opaque)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    // A stream without the SIPI subsection comes from a CPU that was not
    // waiting for one.
    s->wait_for_sipi = 0;
    return 0;
}

int apic_dispatch_pre_save(void *opaque)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    if (info->pre_save) {
        info->pre_save(s);
    }
    return 0;
}

int apic_dispatch_post_load(void *opaque, int version_id)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    // A shift outside 0-7 in the field list fails the load before the hook can arm a timer from
    // it.
    if (s->count_shift < 0 || s->count_shift > 7) {
        return -EINVAL;
    }
    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

// The subsection is written just for a CPU that waits for its startup IPI. For the others it is
// left out, and apic_pre_load supplies the matching 0 on the loading side.
bool apic_common_sipi_needed(void *opaque)
{
    return static_cast<APICCommonState *>(opaque)->wait_for_sipi != 0;
}

const VMStateField vmstate_apic_sipi_fields[] = {
    VMSTATE_INT32(sipi_vector, APICCommonState),
    VMSTATE_INT32(wait_for_sipi, APICCommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_apic_common_sipi = {
    .name = "apic_sipi",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = apic_common_sipi_needed,
    .fields = vmstate_apic_sipi_fields,
};

// The order and widths here are the stream format of version 3, so a change to them needs a new
// version.
const VMStateField vmstate_apic_common_fields[] = {
    VMSTATE_UINT32(apicbase, APICCommonState),
    VMSTATE_UINT8(id, APICCommonState),
    VMSTATE_UINT8(arb_id, APICCommonState),
    VMSTATE_UINT8(tpr, APICCommonState),
    VMSTATE_UINT32(spurious_vec, APICCommonState),
    VMSTATE_UINT8(log_dest, APICCommonState),
    VMSTATE_UINT8(dest_mode, APICCommonState),
    VMSTATE_UINT32_ARRAY(isr, APICCommonState, 8),
    VMSTATE_UINT32_ARRAY(tmr, APICCommonState, 8),
    VMSTATE_UINT32_ARRAY(irr, APICCommonState, 8),
    VMSTATE_UINT32_ARRAY(lvt, APICCommonState, APIC_LVT_NB),
    VMSTATE_UINT32(esr, APICCommonState),
    VMSTATE_UINT32_ARRAY(icr, APICCommonState, 2),
    VMSTATE_UINT32(divide_conf, APICCommonState),
    VMSTATE_INT32(count_shift, APICCommonState),
    VMSTATE_UINT32(initial_count, APICCommonState),
    VMSTATE_INT64(initial_count_load_time, APICCommonState),
    VMSTATE_INT64(next_time, APICCommonState),
    VMSTATE_INT64(timer_expiry, APICCommonState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const vmstate_apic_common_subsections[] = {
    &vmstate_apic_common_sipi,
    nullptr,
};

} // namespace

// Version 3 is read through the field list. The older versions 1 and 2 go to apic_load_old, which
// refuses anything above 2.
const VMStateDescription vmstate_apic_common = {
    .name = "apic",
    .version_id = 3,
    .minimum_version_id = 3,
    .minimum_version_id_old = 1,
    .load_state_old = apic_load_old,
    .pre_load = apic_pre_load,
    .post_load = apic_dispatch_post_load,
    .pre_save = apic_dispatch_pre_save,
    .fields = vmstate_apic_common_fields,
    .subsections = vmstate_apic_common_subsections,
};

// ---- The device ----

namespace {

void apic_common_realize(Device *dev, Error **errp)
{
    APICCommonState *s = APIC_COMMON(dev);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    Error *local_err = nullptr;

    // The subclass runs first, and its failure ends the realize before the shared vapic device is
    // created or the saved state registered, so there is nothing to undo here.
    info->realize(dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    // One vapic device serves every APIC; the HAX accelerator keeps its own
    // TPR, and a guest with less than 1 MiB of RAM has no room for the
    // option ROM that the vapic device works with.
    if (!apic_vapic_device && (s->vapic_control & VAPIC_ENABLE_MASK) && !hax_enabled() &&
        ram_size >= 1024 * 1024) {
        apic_vapic_device = sysbus_create_varargs(TYPE_VAPIC, HWADDR_MAX, nullptr);
    }
    s->vapic = apic_vapic_device;

    if (apic_tpr_reporting && info->enable_tpr_reporting) {
        info->enable_tpr_reporting(s, true);
    }

    // The id distinguishes the APICs' sections in the stream; the legacy setting passes -1 in its
    // place.
    const int instance_id = s->legacy_instance_id ? -1 : s->id;
    vmstate_register_with_alias_id(nullptr, instance_id, &vmstate_apic_common, s, -1, 0, nullptr);
}

void apic_common_unrealize(Device *dev, Error **errp)
{
    APICCommonState *s = APIC_COMMON(dev);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);

    // The saved state goes away before the hook runs, since a subclass may free what its load hook
    // uses; the "apic" type frees its timer there.
    vmstate_unregister(nullptr, &vmstate_apic_common, s);
    info->unrealize(dev, errp);
    if (apic_tpr_reporting && info->enable_tpr_reporting) {
        info->enable_tpr_reporting(s, false);
    }
}

// While the x2APIC mode is on the id reads as the one given at creation.
void apic_common_get_id(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    APICCommonState *s = APIC_COMMON(obj);
    uint32_t value = (s->apicbase & MSR_IA32_APICBASE_EXTD) ? s->initial_apic_id : s->id;
    visit_type_uint32(v, name, &value, errp);
}

void apic_common_set_id(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    APICCommonState *s = APIC_COMMON(obj);
    Device *dev = DEVICE(obj);
    // The id is fixed once the device is realized, because the subclass and the saved state have
    // been set up under it by then.
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    s->initial_apic_id = value;
    // The register holds 8 bits, so a wider id is cut: 0x123 is kept in initial_apic_id and reads
    // as 0x23 in id.
    s->id = uint8_t(value);
}

void apic_common_initfn(Object *obj)
{
    APICCommonState *s = APIC_COMMON(obj);
    // These values stand for an id not yet set; the CPU must set the property before realize.
    s->id = 0xff;
    s->initial_apic_id = 0xffffffff;
    object_property_add(obj, "id", "uint32", apic_common_get_id, apic_common_set_id, nullptr,
                        nullptr, &error_abort);
}

// The "id" property is not in this table because its setter has to fill two fields and its getter
// has to choose between them. "vapic" is bit 0 of vapic_control, which realize tests.
const DeviceProperty apic_properties_common[] = {
    DEFINE_PROP_UINT8("version", APICCommonState, version, 0x14),
    DEFINE_PROP_BIT("vapic", APICCommonState, vapic_control, 0, true),
    DEFINE_PROP_BOOL("legacy-instance-id", APICCommonState, legacy_instance_id, false),
    DEFINE_PROP_END_OF_LIST(),
};

void apic_common_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);

    dc->reset = apic_reset_common;
    device_class_set_props(dc, apic_properties_common);
    dc->realize = apic_common_realize;
    dc->unrealize = apic_common_unrealize;
    // The CPU creates its APIC; -device cannot.
    dc->user_creatable = false;
}

void apic_common_register_types()
{
    static const TypeRegistration type = {
        .name = TYPE_APIC_COMMON,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(APICCommonState),
        .instance_init = apic_common_initfn,
        .abstract = true,
        .class_size = sizeof(APICCommonClass),
        .class_init = apic_common_class_init,
    };
    type_register_static(&type);
}

} // namespace

type_init(apic_common_register_types)
