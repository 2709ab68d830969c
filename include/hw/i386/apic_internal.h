// The local APIC's state and class, for the APIC's own files, the CPU's
// dumps and tests.
#pragma once

#include "util/osdep.h"

#include "exec/memory.h"
#include "hw/i386/apic.h"
#include "hw/zdev-core.h"

struct Timer;

#define TYPE_APIC_COMMON "apic-common"
#define TYPE_APIC "apic"
#define APIC_COMMON(obj) OBJECT_CHECK(APICCommonState, (obj), TYPE_APIC_COMMON)
#define APIC_COMMON_CLASS(klass) OBJECT_CLASS_CHECK(APICCommonClass, (klass), TYPE_APIC_COMMON)
#define APIC_COMMON_GET_CLASS(obj) OBJECT_GET_CLASS(APICCommonClass, (obj), TYPE_APIC_COMMON)

// Local vector table entries.
inline constexpr int APIC_LVT_TIMER = 0;
inline constexpr int APIC_LVT_THERMAL = 1;
inline constexpr int APIC_LVT_PERFORM = 2;
inline constexpr int APIC_LVT_LINT0 = 3;
inline constexpr int APIC_LVT_LINT1 = 4;
inline constexpr int APIC_LVT_ERROR = 5;
inline constexpr int APIC_LVT_NB = 6;

// Delivery modes.
inline constexpr int APIC_DM_FIXED = 0;
inline constexpr int APIC_DM_LOWPRI = 1;
inline constexpr int APIC_DM_SMI = 2;
inline constexpr int APIC_DM_NMI = 4;
inline constexpr int APIC_DM_INIT = 5;
inline constexpr int APIC_DM_SIPI = 6;
inline constexpr int APIC_DM_EXTINT = 7;

// Trigger modes.
inline constexpr int APIC_TRIGGER_EDGE = 0;
inline constexpr int APIC_TRIGGER_LEVEL = 1;

// Local vector table entry bits.
inline constexpr uint32_t APIC_LVT_TIMER_PERIODIC = 1u << 17;
inline constexpr uint32_t APIC_LVT_MASKED = 1u << 16;
inline constexpr uint32_t APIC_LVT_LEVEL_TRIGGER = 1u << 15;
inline constexpr uint32_t APIC_LVT_REMOTE_IRR = 1u << 14;
inline constexpr uint32_t APIC_INPUT_POLARITY = 1u << 13;
inline constexpr uint32_t APIC_SEND_PENDING = 1u << 12;

// Error status: an access to a register that does not exist.
inline constexpr uint32_t APIC_ESR_ILLEGAL_ADDRESS = 1u << 7;

// Spurious-interrupt vector register bits.
inline constexpr uint32_t APIC_SPURIO_ENABLED = 1u << 8;
inline constexpr uint32_t APIC_SV_DIRECTED_IO = 1u << 12;

// Destination format models.
inline constexpr uint8_t APIC_DESTMODE_FLAT = 0xf;
inline constexpr uint8_t APIC_DESTMODE_CLUSTER = 0x0;

inline constexpr int MAX_APICS = 255;
inline constexpr uint32_t APIC_SPACE_SIZE = 0x100000;

// The vapic page's layout (5 bytes in guest memory).
struct VAPICState {
    uint8_t tpr;
    uint8_t isr;
    uint8_t zero;
    uint8_t irr;
    uint8_t enabled;
} __attribute__((packed));
static_assert(sizeof(VAPICState) == 5);

struct APICCommonState {
    Device parent_obj;

    MemoryRegion io_memory;
    X86CPU *cpu;
    uint32_t apicbase;
    uint8_t id;
    uint32_t initial_apic_id;
    uint8_t version;
    uint8_t arb_id;
    uint8_t tpr;
    uint32_t spurious_vec;
    uint8_t log_dest;
    uint8_t dest_mode;
    uint32_t isr[8];
    uint32_t tmr[8];
    uint32_t irr[8];
    uint32_t lvt[APIC_LVT_NB];
    uint32_t esr;
    uint32_t icr[2];
    uint32_t divide_conf;
    int32_t count_shift;
    uint32_t initial_count;
    int64_t initial_count_load_time;
    int64_t next_time;
    Timer *timer;
    int64_t timer_expiry;
    int32_t sipi_vector;
    int32_t wait_for_sipi;
    uint32_t vapic_control;
    DeviceState *vapic;
    uint64_t vapic_paddr;
    bool legacy_instance_id;
};

inline constexpr uint32_t VAPIC_ENABLE_MASK = 1u << 0;

struct APICCommonClass {
    DeviceClass parent_class;

    DeviceRealize *realize;
    DeviceUnrealize *unrealize;
    void (*set_base)(APICCommonState *s, uint64_t val);
    void (*set_tpr)(APICCommonState *s, uint8_t val);
    uint8_t (*get_tpr)(APICCommonState *s);
    void (*enable_tpr_reporting)(APICCommonState *s, bool enable);
    void (*vapic_base_update)(APICCommonState *s);
    void (*external_nmi)(APICCommonState *s);
    void (*pre_save)(APICCommonState *s);
    void (*post_load)(APICCommonState *s);
    void (*reset)(APICCommonState *s);
    // An MSI message written into the APIC window.
    void (*send_msi)(uint64_t addr, uint32_t data);
};

// The saved state "apic".
extern const VMStateDescription vmstate_apic_common;

// Shared by both APIC files.
bool apic_tpr_reporting_enabled();
bool apic_next_timer(APICCommonState *s, int64_t current_time);
int64_t apic_timer_current_count(const APICCommonState *s, int64_t now);
int apic_get_ppr(const APICCommonState *s);
uint32_t apic_get_current_count(APICCommonState *s);

// The APIC whose id this is, or null.
APICCommonState *apic_find_by_id(uint8_t id);

// Delivers an interrupt message (from an MSI write, the I/O APIC or a
// test) to the APICs that its destination names.
void apic_deliver_irq(uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode, uint8_t vector_num,
                      uint8_t trigger_mode);

// The vapic device records the TPR accesses reported to it.
void vapic_report_tpr_access(DeviceState *dev, CPUState *cpu, uint32_t ip, int access);
#define TYPE_VAPIC "kvmvapic"
