// "intel-iommu": the register block, capabilities, global commands, fault
// recording with the fault event, register and queued invalidation, and
// the saved state.
//
// Registers live in csr, little-endian, with three masks beside it: the
// bits the guest may write, the bits a written 1 clears, and the bits that
// always read 0.  A guest store keeps the read-only bits, takes the
// writable ones and clears the written-1 ones; side effects follow in
// vtd_mmio_write.
#include "util/osdep.h"

#include "hw/i386/intel_iommu.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <iterator>

#include "exec/address-spaces.h"
#include "exec/dma-map.h"
#include "hw/i386/apic.h"
#include "hw/i386/apic_internal.h"
#include "hw/i386/pc.h"
#include "hw/sysbus.h"
#include "hw/zdev-core.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "trace/trace-hw_i386.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zapi-gen/zapi-types-common.h"

// Emulates a VT-d remapping unit for a PC machine. Guest register stores land in csr and are then
// acted on: they set up the root table, invalidation queue and interrupt table, or flush caches.
// Device DMA enters through vtd_translate, which tries the IOTLB, then the function's cached
// context entry, then walks the guest's tables; failures become fault records and an MSI.
// Interrupt messages go through vtd_remap_msi. Invalidations drop cached entries and replay
// mappings to notifiers. vtd_find_add_as builds the per-function space that routes DMA here, and
// the hash tables must exist before vtd_init runs.
static_assert(std::endian::native == std::endian::little, "csr is kept in host order");

namespace {

// Capability fields.
constexpr uint64_t VTD_CAP_ND = 6;                    // 16-bit domain ids
constexpr uint64_t VTD_CAP_CM = 1ull << 7;
// vtd_dev_to_context_entry tests cap bit (levels + 6), so the 3-level flag has to stay at bit 9
// and the 4-level flag at bit 10.
constexpr uint64_t VTD_CAP_SAGAW_39 = 1ull << 9;      // 3 levels
constexpr uint64_t VTD_CAP_SAGAW_48 = 1ull << 10;     // 4 levels
// The field holds the width less one: vtd_init stores 38 here for a 39-bit unit.
constexpr unsigned VTD_CAP_MGAW_SHIFT = 16;
// The guest finds the fault records through this field, which counts in units of 16 bytes, so
// DMAR_FRCD_REG_0_0 has to be a multiple of 16.
constexpr uint64_t VTD_CAP_FRO = uint64_t(DMAR_FRCD_REG_0_0 / 16) << 24;
constexpr uint64_t VTD_CAP_SLLPS = 3ull << 34;        // 2 MiB and 1 GiB pages
constexpr uint64_t VTD_CAP_PSI = 1ull << 39;
// The field holds the number of fault registers less one, so a single register is reported as 0.
constexpr uint64_t VTD_CAP_NFR = uint64_t(DMAR_FRCD_REG_NR - 1) << 40;
// Largest address mask a page-selective flush may ask for. The register path and the queue path
// both reject a larger one, because vtd_iotlb_flush_pages asserts on it.
constexpr uint64_t VTD_CAP_MAMV = uint64_t(VTD_MAMV) << 48;

constexpr uint64_t VTD_ECAP_QI = 1ull << 1;
constexpr uint64_t VTD_ECAP_DT = 1ull << 2;
constexpr uint64_t VTD_ECAP_IR = 1ull << 3;
constexpr uint64_t VTD_ECAP_EIM = 1ull << 4;
constexpr uint64_t VTD_ECAP_PT = 1ull << 6;
// Counted in 16-byte units, like the fault record offset above.
constexpr uint64_t VTD_ECAP_IRO = uint64_t(DMAR_IVA_REG / 16) << 8;
constexpr uint64_t VTD_ECAP_MHMV = 15ull << 20;

constexpr uint32_t VTD_VER_VALUE = 0x10;
constexpr uint64_t VTD_RTADDR_RTT = 1ull << 11;
constexpr uint64_t VTD_IRTA_EIME = 1ull << 11;
// A field value n stands for 2^(n+1) table entries: 0 gives 2 and 15 gives 65536.
constexpr uint64_t VTD_IRTA_SIZE_MASK = 0xf;
// A field value n stands for 2^(n+8) descriptors: 0 gives 256 and 7 gives 32768, which still fits
// the 16-bit iq_size.
constexpr uint64_t VTD_IQA_QS_MASK = 7;
// Bits 18:4, which is the descriptor index times the 16-byte descriptor size.
constexpr uint64_t VTD_IQH_QH_MASK = 0x7fff0;
constexpr unsigned VTD_IQ_INDEX_SHIFT = 4;
constexpr uint16_t VTD_IQ_INDEX_MASK = 0x7fff;

// CCMD.
constexpr uint64_t VTD_CCMD_ICC = 1ull << 63;
// The requested granularity is in bits 62:61. The one carried out is reported in bits 60:59, which
// the write mask set in vtd_init keeps from the guest.
constexpr unsigned VTD_CCMD_CIRG_SHIFT = 61;
constexpr uint64_t VTD_CCMD_CAIG_MASK = 3ull << 59;
constexpr unsigned VTD_CCMD_CAIG_SHIFT = 59;
constexpr unsigned VTD_CCMD_FM_SHIFT = 32;
constexpr unsigned VTD_CCMD_SID_SHIFT = 16;

// IOTLB and IVA.
constexpr uint64_t VTD_TLB_IVT = 1ull << 63;
// The request is in bits 61:60 and the reported result in bits 58:57; the guest can write the
// first but not the second.
constexpr unsigned VTD_TLB_IIRG_SHIFT = 60;
constexpr uint64_t VTD_TLB_IAIG_MASK = 3ull << 57;
constexpr unsigned VTD_TLB_IAIG_SHIFT = 57;
constexpr unsigned VTD_TLB_DID_SHIFT = 32;
constexpr uint64_t VTD_IVA_AM_MASK = 0x3f;

// Fault recording register, high half.
constexpr uint64_t VTD_FRCD_F = 1ull << 63;
constexpr uint64_t VTD_FRCD_T = 1ull << 62;
constexpr unsigned VTD_FRCD_FR_SHIFT = 32;
constexpr uint64_t VTD_FRCD_SID_MASK = 0xffff;

// Invalidation descriptors.
enum VtdInvDescType : uint8_t {
    VTD_INV_DESC_NONE = 0,
    VTD_INV_DESC_CC = 1,
    VTD_INV_DESC_IOTLB = 2,
    VTD_INV_DESC_DEVICE = 3,
    VTD_INV_DESC_IEC = 4,
    VTD_INV_DESC_WAIT = 5,
};
constexpr unsigned VTD_INV_DESC_SIZE = 16;
// Leaves the type in bits 3:0, granularity in 5:4, domain in 31:16, source id in 47:32 and
// function mask in 49:48. A descriptor with another bit set is refused and stops the queue.
constexpr uint64_t VTD_INV_DESC_CC_RSVD = 0xfffc00000000ffc0ull;
// Bits 6 and 7 are not in the reserved set, so a descriptor that sets them is accepted;
// vtd_process_iotlb_desc does not act on them.
constexpr uint64_t VTD_INV_DESC_IOTLB_RSVD_LO = 0xffffffff0000ff00ull;
constexpr uint64_t VTD_INV_DESC_IOTLB_RSVD_HI = 0xf80;
constexpr uint64_t VTD_INV_DESC_DEVICE_RSVD_LO = 0xffff0000ffe0fff8ull;
constexpr uint64_t VTD_INV_DESC_DEVICE_RSVD_HI = 0xffe;
// Covers bits 31:7 only, since bits 63:32 carry the status value that the wait descriptor writes.
constexpr uint64_t VTD_INV_DESC_WAIT_RSVD_LO = 0xffffff80ull;
constexpr uint64_t VTD_INV_DESC_WAIT_RSVD_HI = 0x3;
constexpr uint64_t VTD_INV_DESC_WAIT_IF = 1ull << 4;
constexpr uint64_t VTD_INV_DESC_WAIT_SW = 1ull << 5;

// Granularities, as requested and as reported done.
constexpr unsigned VTD_GRAN_GLOBAL = 1;
constexpr unsigned VTD_GRAN_DOMAIN = 2;
constexpr unsigned VTD_GRAN_DEVICE = 3; // context: device; IOTLB: page

// The IOTLB holds at most this many entries and empties itself when full.
constexpr unsigned VTD_IOTLB_MAX_SIZE = 1024;

// Address bits from 12 up to the width: for 39 bits the mask is 0x7ffffff000. It strips both the
// flag bits in the low 12 and whatever lies above the width.
constexpr uint64_t vtd_addr_mask(uint8_t aw)
{
    return ((1ull << aw) - 1) & ~0xfffull;
}

// ---- Raw register access ----

uint64_t get_quad(const uint8_t *base, hwaddr addr)
{
    // Copies through memcpy because base + addr need not be aligned for a uint64_t. The bytes are
    // taken in host order, which the assertion at the top makes the same as the little-endian
    // register layout.
    uint64_t v;
    memcpy(&v, base + addr, 8);
    return v;
}

uint32_t get_long(const uint8_t *base, hwaddr addr)
{
    uint32_t v;
    memcpy(&v, base + addr, 4);
    return v;
}

void set_quad(uint8_t *base, hwaddr addr, uint64_t v)
{
    memcpy(base + addr, &v, 8);
}

void set_long(uint8_t *base, hwaddr addr, uint32_t v)
{
    memcpy(base + addr, &v, 4);
}

uint64_t vtd_get_quad_raw(IntelIommuDevice *s, hwaddr addr)
{
    return get_quad(s->csr, addr);
}

uint32_t vtd_get_long_raw(IntelIommuDevice *s, hwaddr addr)
{
    return get_long(s->csr, addr);
}

void vtd_set_quad_raw(IntelIommuDevice *s, hwaddr addr, uint64_t v)
{
    set_quad(s->csr, addr, v);
}

void vtd_set_long_raw(IntelIommuDevice *s, hwaddr addr, uint32_t v)
{
    set_long(s->csr, addr, v);
}

// Changes a register on the device's own behalf, past the guest's write masks. The clear mask is
// applied before the set mask, so a bit in both ends up set; passing a field's mask as clear and
// its new value as mask replaces the field.
uint32_t vtd_set_clear_mask_long(IntelIommuDevice *s, hwaddr addr, uint32_t clear, uint32_t mask)
{
    const uint32_t v = (vtd_get_long_raw(s, addr) & ~clear) | mask;
    vtd_set_long_raw(s, addr, v);
    return v;
}

uint64_t vtd_set_clear_mask_quad(IntelIommuDevice *s, hwaddr addr, uint64_t clear, uint64_t mask)
{
    const uint64_t v = (vtd_get_quad_raw(s, addr) & ~clear) | mask;
    vtd_set_quad_raw(s, addr, v);
    return v;
}

// Gives a register its reset value and its write rule together. A bit in neither mask is read-only
// to the guest. The masks are stored by byte offset, so a later 4-byte store to either half of the
// register picks up the matching half of the masks.
void vtd_define_quad(IntelIommuDevice *s, hwaddr addr, uint64_t val, uint64_t wmask,
                     uint64_t w1cmask)
{
    set_quad(s->csr, addr, val);
    set_quad(s->wmask, addr, wmask);
    set_quad(s->w1cmask, addr, w1cmask);
}

// Marks bits the guest reads as 0. The value is still kept in csr, and handlers see it through the
// raw accessors.
void vtd_define_quad_wo(IntelIommuDevice *s, hwaddr addr, uint64_t mask)
{
    set_quad(s->womask, addr, mask);
}

void vtd_define_long(IntelIommuDevice *s, hwaddr addr, uint32_t val, uint32_t wmask,
                     uint32_t w1cmask)
{
    set_long(s->csr, addr, val);
    set_long(s->wmask, addr, wmask);
    set_long(s->w1cmask, addr, w1cmask);
}

void vtd_define_long_wo(IntelIommuDevice *s, hwaddr addr, uint32_t mask)
{
    set_long(s->womask, addr, mask);
}

void vtd_set_quad(IntelIommuDevice *s, hwaddr addr, uint64_t val)
{
    // Applies the guest's write rule. For the fault record's high half, where only F is
    // written-1-to-clear, storing bit 63 as 1 clears F, storing it as 0 leaves F alone, and the
    // reason and source id are kept either way.
    const uint64_t old = get_quad(s->csr, addr);
    const uint64_t wmask = get_quad(s->wmask, addr);
    const uint64_t w1c = get_quad(s->w1cmask, addr);
    set_quad(s->csr, addr, ((old & ~wmask) | (val & wmask)) & ~(w1c & val));
}

void vtd_set_long(IntelIommuDevice *s, hwaddr addr, uint32_t val)
{
    const uint32_t old = get_long(s->csr, addr);
    const uint32_t wmask = get_long(s->wmask, addr);
    const uint32_t w1c = get_long(s->w1cmask, addr);
    set_long(s->csr, addr, ((old & ~wmask) | (val & wmask)) & ~(w1c & val));
}

uint64_t vtd_get_quad(IntelIommuDevice *s, hwaddr addr)
{
    // The guest's view of a register. Device code that needs the stored value has to use
    // vtd_get_quad_raw, because write-only bits are hidden here.
    return get_quad(s->csr, addr) & ~get_quad(s->womask, addr);
}

uint32_t vtd_get_long(IntelIommuDevice *s, hwaddr addr)
{
    return get_long(s->csr, addr) & ~get_long(s->womask, addr);
}

// ---- Events and faults ----

void vtd_send_event_msi(IntelIommuDevice *s, hwaddr addr_reg, hwaddr data_reg)
{
    // Sends a message programmed by the guest straight to the APIC, without going through
    // vtd_remap_msi. The address is the low 32 bits only; the upper-address registers are defined
    // in vtd_init as read-only 0.
    assert(addr_reg + 4 <= DMAR_REG_SIZE && data_reg + 4 <= DMAR_REG_SIZE);
    const uint64_t addr = vtd_get_long_raw(s, addr_reg);
    const uint32_t data = vtd_get_long_raw(s, data_reg);
    trace_vtd_irq_generate(addr, data);
    APICCommonClass *apic = APIC_COMMON_CLASS(apic_get_class());
    if (apic && apic->send_msi) {
        apic->send_msi(addr, data);
    }
}

// Raises the fault event on the change from no pending condition to some. pre_fsts must be the
// fault status from before the new condition was set; the current value would already show it and
// suppress the event.
void vtd_generate_fault_event(IntelIommuDevice *s, uint32_t pre_fsts)
{
    if (pre_fsts & (VTD_FSTS_PPF | VTD_FSTS_PFO | VTD_FSTS_IQE)) {
        trace_vtd_err("There are previous interrupt conditions to be serviced by software, fault "
                      "event is not generated.");
        return;
    }
    // The pending bit is set before the mask is looked at. If the event is masked, the bit stays
    // behind and vtd_handle_ctl_write sends the message when the guest unmasks.
    vtd_set_clear_mask_long(s, DMAR_FECTL_REG, 0, VTD_CTL_IP);
    if (vtd_get_long_raw(s, DMAR_FECTL_REG) & VTD_CTL_IM) {
        trace_vtd_err("Interrupt Mask set, irq is not generated.");
        return;
    }
    vtd_send_event_msi(s, DMAR_FEADDR_REG, DMAR_FEDATA_REG);
    vtd_set_clear_mask_long(s, DMAR_FECTL_REG, VTD_CTL_IP, 0);
}

// Each fault record takes 16 bytes, and this is the offset of its upper 8, which hold F, the type,
// the reason and the source id.
hwaddr frcd_high(uint16_t index)
{
    return DMAR_FRCD_REG_0_2 + hwaddr(index) * 16;
}

bool vtd_is_frcd_set(IntelIommuDevice *s, uint16_t index)
{
    return vtd_get_quad_raw(s, frcd_high(index)) & VTD_FRCD_F;
}

// Recomputes the summary bit as the OR of F over the fault records. The guest cannot clear it in
// the status register; it drops when the guest has cleared the F bits and the write handler calls
// here.
void vtd_update_fsts_ppf(IntelIommuDevice *s)
{
    bool ppf = false;
    for (uint16_t i = 0; i < DMAR_FRCD_REG_NR; i++) {
        ppf = ppf || vtd_is_frcd_set(s, i);
    }
    vtd_set_clear_mask_long(s, DMAR_FSTS_REG, VTD_FSTS_PPF, ppf ? VTD_FSTS_PPF : 0);
    trace_vtd_fsts_ppf(ppf);
}

void vtd_set_frcd_and_update_ppf(IntelIommuDevice *s, uint16_t index)
{
    vtd_set_clear_mask_quad(s, frcd_high(index), 0, VTD_FRCD_F);
    vtd_update_fsts_ppf(s);
}

// Looks for a record still pending from the same source. One is enough to swallow a new fault,
// whatever its address or reason, so a device that keeps failing takes up one record.
bool vtd_try_collapse_fault(IntelIommuDevice *s, uint16_t source_id)
{
    for (uint16_t i = 0; i < DMAR_FRCD_REG_NR; i++) {
        const uint64_t high = vtd_get_quad_raw(s, frcd_high(i));
        if ((high & VTD_FRCD_F) && (high & VTD_FRCD_SID_MASK) == source_id) {
            return true;
        }
    }
    return false;
}

// Fills a record but leaves F clear. The caller sets F afterwards through
// vtd_set_frcd_and_update_ppf, so that the record is complete when it is marked valid.
void vtd_record_frcd(IntelIommuDevice *s, uint16_t index, uint16_t source_id, hwaddr addr,
                     VtdFaultReason reason, bool is_write)
{
    const uint64_t low = addr & ~0xfffull;
    uint64_t high = source_id | uint64_t(reason) << VTD_FRCD_FR_SHIFT;
    // The type bit is set for a read and clear for a write.
    if (!is_write) {
        high |= VTD_FRCD_T;
    }
    vtd_set_quad_raw(s, DMAR_FRCD_REG_0_0 + hwaddr(index) * 16, low);
    vtd_set_quad_raw(s, frcd_high(index), high);
    trace_vtd_frr_new(index, high, low);
}

uint16_t next_frcd(uint16_t index)
{
    return uint16_t((index + 1) % DMAR_FRCD_REG_NR);
}

// Stops the queue by setting IQE: vtd_queue_can_run then refuses to start it until the guest
// clears the bit. The old status is read first because vtd_generate_fault_event needs it from
// before the change.
void vtd_queue_error(IntelIommuDevice *s)
{
    const uint32_t fsts = vtd_get_long_raw(s, DMAR_FSTS_REG);
    vtd_set_clear_mask_long(s, DMAR_FSTS_REG, 0, VTD_FSTS_IQE);
    vtd_generate_fault_event(s, fsts);
}

// ---- Guest tables ----

constexpr uint64_t VTD_ROOT_ENTRY_P = 1;
constexpr uint64_t VTD_CONTEXT_ENTRY_P = 1;
// When set, the reasons listed in vtd_is_qualified_fault are not recorded for this function.
constexpr uint64_t VTD_CONTEXT_ENTRY_FPD = 1ull << 1;
constexpr unsigned VTD_CONTEXT_TT_SHIFT = 2;
enum VtdTranslationType : unsigned {
    VTD_CONTEXT_TT_MULTI_LEVEL = 0,
    VTD_CONTEXT_TT_DEV_IOTLB = 1,
    VTD_CONTEXT_TT_PASS_THROUGH = 2,
};
// This field gives both depth and width: 1 means 3 levels and 39 bits, 2 means 4 levels and 48
// bits.
constexpr uint64_t VTD_CONTEXT_ENTRY_AW = 7;
// Everything above the domain id in bits 23:8, and bit 7.
constexpr uint64_t VTD_CONTEXT_ENTRY_RSVD_HI = 0xffffffffff000080ull;
constexpr uint64_t VTD_SL_R = 1;
constexpr uint64_t VTD_SL_W = 2;
constexpr uint64_t VTD_SL_PT_PAGE_SIZE = 1ull << 7;
constexpr unsigned VTD_SL_PT_ENTRY_NR = 512;
constexpr unsigned VTD_PAGE_SHIFT = 12;
constexpr unsigned VTD_LEVEL_BITS = 9;
constexpr hwaddr VTD_INTERRUPT_ADDR_FIRST = 0xfee00000;
constexpr hwaddr VTD_INTERRUPT_ADDR_SIZE = 0x100000;

constexpr uint64_t vtd_haw_mask(uint8_t aw)
{
    return (1ull << aw) - 1;
}

// Reads guest memory after a full fence; any failure counts as
// unreadable, and so does memory no bus master reaches (the unit's own
// registers among it).  Walks also run for device threads, which hold
// their own context and not the big lock: there a table in device memory
// is unreadable too, as a cached read refuses it, rather than a wait for
// the lock that could deadlock with the main loop.
bool vtd_read_guest(hwaddr addr, void *buf, unsigned len)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!address_space_dma_reachable(&address_space_memory, addr, len, false)) {
        return false;
    }
    MemoryRegionCache table;
    address_space_cache_init(&table, &address_space_memory, addr, len, false);
    MemTxResult r = address_space_read_cached(&table, 0, buf, len);
    address_space_cache_destroy(&table);
    return r == MEMTX_OK;
}

// Root, context and interrupt entries are 16 bytes and are read here in a single access. On
// failure neither output is written.
bool vtd_read_pair(hwaddr addr, uint64_t *lo, uint64_t *hi)
{
    uint8_t buf[16];
    if (!vtd_read_guest(addr, buf, sizeof buf)) {
        return false;
    }
    memcpy(lo, buf, 8);
    memcpy(hi, buf + 8, 8);
    return true;
}

unsigned vtd_ce_levels(uint64_t hi)
{
    return unsigned(hi & VTD_CONTEXT_ENTRY_AW) + 2;
}

unsigned vtd_ce_type(uint64_t lo)
{
    return unsigned(lo >> VTD_CONTEXT_TT_SHIFT) & 3;
}

uint16_t vtd_ce_domain(uint64_t hi)
{
    return uint16_t(hi >> 8);
}

// The addresses a context entry's tables cover: below this.
uint64_t vtd_ce_limit(const IntelIommuDevice *s, uint64_t hi)
{
    // The narrower of the entry's own width and the unit's. A 4-level entry (field 2, 30 + 18 =
    // 48) on a 39-bit unit is cut to 39, giving a limit of 2^39.
    const unsigned aw = std::min(30 + 9 * unsigned(hi & VTD_CONTEXT_ENTRY_AW), unsigned(s->aw_bits));
    return aw >= 64 ? UINT64_MAX : 1ull << aw;
}

// Builds the reserved-bit masks, indexed first by whether the page-size bit is set and then by
// level. They depend on aw_bits, so vtd_init computes them again on each run.
void vtd_compute_slpte_rsvd(IntelIommuDevice *s)
{
    // The base reserves bit 62 and the address bits from the unit's width up to 51; for 39 bits
    // that is 51:39. Bit 63 and bits 61:52 are left free.
    const uint64_t base = ~(vtd_haw_mask(s->aw_bits) | 0xbff0000000000000ull);
    s->slpte_rsvd[0][1] = s->slpte_rsvd[1][1] = base | 0x800;
    s->slpte_rsvd[0][2] = base | 0x800;
    // A 2 MiB page must be aligned, so address bits 20:12 are reserved along with bit 11. The 1
    // GiB case two lines down extends this to bit 29.
    s->slpte_rsvd[1][2] = base | 0x1ff800;
    s->slpte_rsvd[0][3] = base | 0x800;
    s->slpte_rsvd[1][3] = base | 0x3ffff800;
    // At level 4 the page-size bit is itself reserved, so an entry there cannot end the walk as a
    // large page.
    s->slpte_rsvd[0][4] = s->slpte_rsvd[1][4] = base | 0x880;
}

bool vtd_slpte_nonzero_rsvd(const IntelIommuDevice *s, uint64_t slpte, unsigned level)
{
    // The table has columns for levels 1 to 4; a level outside them counts as a bad entry rather
    // than being looked up.
    if (level < 1 || level > 4) {
        return true;
    }
    return slpte & s->slpte_rsvd[(slpte & VTD_SL_PT_PAGE_SIZE) ? 1 : 0][level];
}

// Level 1 ends the walk whatever bit 7 says, which is what keeps the walks from reaching level 0.
bool vtd_is_last_slpte(uint64_t slpte, unsigned level)
{
    return level == 1 || (slpte & VTD_SL_PT_PAGE_SIZE);
}

uint64_t vtd_slpte_addr(const IntelIommuDevice *s, uint64_t slpte)
{
    return slpte & vtd_addr_mask(s->aw_bits);
}

// Bytes mapped by one entry: 4 KiB at level 1, 2 MiB at level 2, 1 GiB at level 3, 512 GiB at
// level 4.
uint64_t vtd_level_size(unsigned level)
{
    return 1ull << (VTD_PAGE_SHIFT + VTD_LEVEL_BITS * (level - 1));
}

// Takes the 9 address bits that select the entry at this level. For address 0x40201000 the index
// is 1 at each of levels 1, 2 and 3.
unsigned vtd_level_index(uint64_t addr, unsigned level)
{
    return unsigned(addr >> (VTD_PAGE_SHIFT + VTD_LEVEL_BITS * (level - 1))) &
           (VTD_SL_PT_ENTRY_NR - 1);
}

bool vtd_read_slpte(hwaddr table, unsigned index, uint64_t *slpte)
{
    uint8_t buf[8];
    if (!vtd_read_guest(table + hwaddr(index) * 8, buf, sizeof buf)) {
        return false;
    }
    memcpy(slpte, buf, 8);
    return true;
}

// The reasons that a context entry's FPD bit may silence. Root-table failures and reserved bits in
// the context entry are not among them, so those are reported whatever FPD says.
bool vtd_is_qualified_fault(int reason)
{
    switch (reason) {
    case VTD_FR_CONTEXT_ENTRY_P:
    case VTD_FR_CONTEXT_ENTRY_INV:
    case VTD_FR_ADDR_BEYOND_MGAW:
    case VTD_FR_WRITE:
    case VTD_FR_READ:
    case VTD_FR_PAGING_ENTRY_INV:
    case VTD_FR_PAGING_ENTRY_RSVD:
        return true;
    default:
        return false;
    }
}

// 0 and the entry, or a negative fault reason.
int vtd_dev_to_context_entry(IntelIommuDevice *s, uint8_t bus_num, uint8_t devfn, uint64_t *ce_lo,
                             uint64_t *ce_hi)
{
    // Goes from bus number to root entry to context entry and checks each before use. *ce_lo and
    // *ce_hi are filled once the context entry has been read, even if a later check refuses it,
    // and vtd_translate_dma relies on that to look at FPD. They are untouched when the root entry
    // or the context read fails.
    uint64_t lo, hi;
    if (!vtd_read_pair(s->root + hwaddr(bus_num) * 16, &lo, &hi)) {
        trace_vtd_re_invalid(0, 0);
        return -VTD_FR_ROOT_TABLE_INV;
    }
    if (!(lo & VTD_ROOT_ENTRY_P)) {
        trace_vtd_re_not_present(bus_num);
        return -VTD_FR_ROOT_ENTRY_P;
    }
    // The upper half of a root entry, bits 11:1 of the lower half and address bits beyond the
    // unit's width have to be 0.
    if (hi || (lo & (0xffe | ~vtd_haw_mask(s->aw_bits)))) {
        trace_vtd_re_invalid(hi, lo);
        return -VTD_FR_ROOT_ENTRY_RSVD;
    }
    const hwaddr context_table = lo & ~0xfffull;
    if (!vtd_read_pair(context_table + hwaddr(devfn) * 16, ce_lo, ce_hi)) {
        trace_vtd_re_invalid(hi, lo);
        return -VTD_FR_CONTEXT_TABLE_INV;
    }
    if (!(*ce_lo & VTD_CONTEXT_ENTRY_P)) {
        trace_vtd_ce_not_present(bus_num, devfn);
        return -VTD_FR_CONTEXT_ENTRY_P;
    }
    // Reserved bits are tested before type and width, so an entry wrong in both ways gives the
    // reserved reason, which FPD does not silence.
    if ((*ce_hi & VTD_CONTEXT_ENTRY_RSVD_HI) || (*ce_lo & (0xff0 | ~vtd_haw_mask(s->aw_bits)))) {
        trace_vtd_ce_invalid(*ce_hi, *ce_lo);
        return -VTD_FR_CONTEXT_ENTRY_RSVD;
    }
    const unsigned levels = vtd_ce_levels(*ce_hi);
    bool type_ok;
    switch (vtd_ce_type(*ce_lo)) {
    case VTD_CONTEXT_TT_MULTI_LEVEL:
        type_ok = true;
        break;
    case VTD_CONTEXT_TT_DEV_IOTLB:
        // A device-IOTLB or pass-through entry is valid only if the device was configured with
        // that support, the same settings that vtd_init advertises in ecap.
        type_ok = s->x86_iommu.dt_supported;
        break;
    case VTD_CONTEXT_TT_PASS_THROUGH:
        type_ok = s->x86_iommu.pt_supported;
        break;
    default:
        type_ok = false;
        break;
    }
    // Bits 9 and 10 of cap say whether 3 and 4 levels are supported. A 2-level entry tests bit 8
    // and a 5-level one bit 11, neither of which vtd_init sets, so both are refused.
    if (!(s->cap & (1ull << (levels + 6))) || !type_ok) {
        trace_vtd_ce_invalid(*ce_hi, *ce_lo);
        return -VTD_FR_CONTEXT_ENTRY_INV;
    }
    return 0;
}

// ---- IOTLB ----

uint64_t vtd_iotlb_key(uint64_t gfn, uint16_t source_id, unsigned level)
{
    // Packs the page number below bit 36, the source id in bits 51:36 and the level from bit 52.
    // The fields stay apart for addresses below 2^48, whose page numbers fit 36 bits. The level is
    // in the key because a 4 KiB page and a 2 MiB page can start at the same page number.
    return gfn | uint64_t(source_id) << 36 | uint64_t(level) << 52;
}

// The first 4 KiB page number of the page that holds addr: at level 2, address 0x345678 gives
// 0x200.
uint64_t vtd_iotlb_gfn(hwaddr addr, unsigned level)
{
    return (addr & ~(vtd_level_size(level) - 1)) >> VTD_PAGE_SHIFT;
}

// The size of the cached page is not known beforehand, so the address is rounded for each leaf
// level in turn, 4 KiB first. Level 4 is left out because its entries cannot be leaves.
VtdIotlbEntry *vtd_iotlb_lookup(IntelIommuDevice *s, uint16_t source_id, hwaddr addr)
{
    for (unsigned level = 1; level <= 3; level++) {
        uint64_t key = vtd_iotlb_key(vtd_iotlb_gfn(addr, level), source_id, level);
        if (auto *e = static_cast<VtdIotlbEntry *>(g_hash_table_lookup(s->iotlb, &key))) {
            return e;
        }
    }
    return nullptr;
}

// Caches a finished walk under the function's source id. The domain id is kept in the entry rather
// than the key, so a flush by domain or page has to scan the table.
void vtd_iotlb_insert(IntelIommuDevice *s, uint16_t source_id, uint16_t domain_id, hwaddr addr,
                      uint64_t slpte, uint8_t access_flags, unsigned level)
{
    trace_vtd_iotlb_page_update(source_id, addr, slpte, domain_id);
    // There is no eviction order: when the table is full it is emptied and refills from later
    // walks. This drops every entry, so a VtdIotlbEntry pointer must not be held across an insert.
    if (g_hash_table_size(s->iotlb) >= VTD_IOTLB_MAX_SIZE) {
        trace_vtd_iotlb_reset("iotlb exceeds size limit");
        g_hash_table_remove_all(s->iotlb);
    }
    auto *entry = g_new(VtdIotlbEntry, 1);
    entry->gfn = vtd_iotlb_gfn(addr, level);
    entry->domain_id = domain_id;
    entry->slpte = slpte;
    entry->mask = ~(vtd_level_size(level) - 1);
    entry->access_flags = access_flags;
    auto *key = g_new(uint64_t, 1);
    *key = vtd_iotlb_key(entry->gfn, source_id, level);
    // The table takes ownership of key and entry, and frees an older pair under the same key
    // through the functions given in vtd_realize.
    g_hash_table_replace(s->iotlb, key, entry);
}

// ---- Device spaces ----

uint16_t vtd_sid(const VtdDeviceSpace *as)
{
    // Bus number in the high byte and devfn in the low byte: bus 1, devfn 0x08 gives 0x0108. The
    // bus number is read afresh on each call.
    return uint16_t(pci_bus_num(as->bus) << 8 | as->devfn);
}

// Whether the function's DMA goes through the IOMMU region.
bool vtd_switch_address_space(VtdDeviceSpace *as)
{
    // Picks between translated and direct DMA and returns true for translated. A context entry
    // that cannot be used counts as translated, so that the device's accesses reach
    // vtd_translate_dma and fault there instead of going to memory directly.
    IntelIommuDevice *s = as->iommu_state;
    bool use_iommu = s->dmar_enabled;
    if (use_iommu) {
        uint64_t lo, hi;
        const int ret = vtd_dev_to_context_entry(s, uint8_t(pci_bus_num(as->bus)), as->devfn, &lo,
                                                 &hi);
        if (ret == 0 && vtd_ce_type(lo) == VTD_CONTEXT_TT_PASS_THROUGH) {
            use_iommu = false;
        }
    }
    trace_vtd_switch_address_space(pci_bus_num(as->bus), PCI_SLOT(as->devfn), PCI_FUNC(as->devfn),
                                   use_iommu);
    // The guest tables have been read by this point; only the change to the memory regions needs
    // the lock. This can be reached from a translation, by way of vtd_pt_enable_fast_path.
    BigLockIfNeeded lock;
    if (use_iommu) {
        // The system alias and the IOMMU region both cover the whole space at the same priority,
        // so one is disabled before the other is enabled. The register hole goes with the alias.
        memory_region_set_enabled(&as->sys_alias, false);
        memory_region_set_enabled(&as->regs_hole, false);
        memory_region_set_enabled(MEMORY_REGION(&as->iommu), true);
    } else {
        memory_region_set_enabled(MEMORY_REGION(&as->iommu), false);
        memory_region_set_enabled(&as->regs_hole, true);
        memory_region_set_enabled(&as->sys_alias, true);
    }
    return use_iommu;
}

// A unit that never realized has no spaces.
template <typename Fn> void vtd_for_each_space(IntelIommuDevice *s, Fn fn)
{
    if (!s->bus_tables) {
        return;
    }
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, s->bus_tables);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *table = static_cast<VtdBusTable *>(value);
        for (VtdDeviceSpace *as : table->dev_as) {
            if (as) {
                fn(as);
            }
        }
    }
}

void vtd_switch_all(IntelIommuDevice *s)
{
    vtd_for_each_space(s, [](VtdDeviceSpace *as) { vtd_switch_address_space(as); });
}

VtdBusTable *vtd_find_bus(IntelIommuDevice *s, uint8_t bus_num)
{
    // Tables are keyed by bus pointer, while descriptors name a bus by number. The first lookup of
    // a number scans the tables and remembers the match in bus_by_number.
    if (VtdBusTable *t = s->bus_by_number[bus_num]) {
        return t;
    }
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, s->bus_tables);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *table = static_cast<VtdBusTable *>(value);
        if (pci_bus_num(table->bus) == bus_num) {
            s->bus_by_number[bus_num] = table;
            return table;
        }
    }
    return nullptr;
}

VtdDeviceSpace *vtd_find_space(IntelIommuDevice *s, uint16_t source_id)
{
    // Returns null if no space was ever made for this source id. Invalidations can name functions
    // that do not exist, so callers have to test for it.
    VtdBusTable *t = vtd_find_bus(s, uint8_t(source_id >> 8));
    return t ? t->dev_as[source_id & 0xff] : nullptr;
}

// Marks every cached context entry stale and restarts the counter at 1. Generation 0 is kept for
// "not valid", which is why the counter must not take that value.
void vtd_reset_context_cache(IntelIommuDevice *s)
{
    trace_vtd_context_cache_reset();
    vtd_for_each_space(s, [](VtdDeviceSpace *as) { as->context_cache_entry.gen = 0; });
    s->context_cache_gen = 1;
}

// The pass-through fast path: the function's DMA goes to system memory
// directly until a switch puts the IOMMU region back.
void vtd_pt_enable_fast_path(IntelIommuDevice *s, uint16_t source_id)
{
    bool ok = false;
    if (VtdDeviceSpace *as = vtd_find_space(s, source_id)) {
        ok = !vtd_switch_address_space(as);
    }
    trace_vtd_pt_enable_fast_path(source_id, ok);
}

// ---- Translation ----

int vtd_walk_to_leaf(IntelIommuDevice *s, uint64_t ce_lo, uint64_t ce_hi, hwaddr addr,
                     bool is_write, uint64_t *leaf, unsigned *leaf_level, bool *reads,
                     bool *writes)
{
    // Walks the guest's tables for one access. Returns 0 with the leaf and its level, or a
    // negative fault reason. *reads and *writes come out as the AND of the permission bits along
    // the path, so a read-only upper entry makes the page read-only whatever the leaf says.
    hwaddr table = ce_lo & ~0xfffull;
    unsigned level = vtd_ce_levels(ce_hi);
    const unsigned first = level;
    // Tested before the first table read: the index at the top level takes just 9 bits, so a
    // larger address would wrap round to an unrelated entry.
    if (addr >= vtd_ce_limit(s, ce_hi)) {
        trace_vtd_err_dmar_iova_overflow(addr);
        return -VTD_FR_ADDR_BEYOND_MGAW;
    }
    *reads = *writes = true;
    for (;;) {
        uint64_t slpte;
        if (!vtd_read_slpte(table, vtd_level_index(addr, level), &slpte)) {
            trace_vtd_err_dmar_slpte_read_error(addr, level);
            // A top-level table that cannot be read is blamed on the context entry that points to
            // it, a lower one on the paging entry above it.
            return level == first ? -VTD_FR_CONTEXT_ENTRY_INV : -VTD_FR_PAGING_ENTRY_INV;
        }
        *reads = *reads && (slpte & VTD_SL_R);
        *writes = *writes && (slpte & VTD_SL_W);
        // Permission is tested before reserved bits, so an entry that is all zero gives a read or
        // write fault, not a reserved-bit fault.
        if (!(slpte & (is_write ? VTD_SL_W : VTD_SL_R))) {
            trace_vtd_err_dmar_slpte_perm_error(addr, level, slpte, is_write);
            return is_write ? -VTD_FR_WRITE : -VTD_FR_READ;
        }
        if (vtd_slpte_nonzero_rsvd(s, slpte, level)) {
            trace_vtd_err_dmar_slpte_resv_error(addr, level, slpte);
            return -VTD_FR_PAGING_ENTRY_RSVD;
        }
        if (vtd_is_last_slpte(slpte, level)) {
            *leaf = slpte;
            *leaf_level = level;
            return 0;
        }
        table = vtd_slpte_addr(s, slpte);
        // Cannot go below level 1, because vtd_is_last_slpte ends the loop there.
        level--;
    }
}

// Fills *entry and returns true, or reports the fault unless FPD holds it back and returns false.
// The three steps go from cheapest to dearest, and the later ones leave their results for the next
// access: the context entry in the function's own cache, the leaf in the IOTLB.
bool vtd_translate_dma(VtdDeviceSpace *as, hwaddr addr, bool is_write, IOMMUTLBEntry *entry)
{
    IntelIommuDevice *s = as->iommu_state;
    const uint8_t bus_num = uint8_t(pci_bus_num(as->bus));
    const uint16_t source_id = vtd_sid(as);

    // A hit is returned without comparing its permissions with is_write; they go back in
    // entry->perm for the caller to apply.
    if (VtdIotlbEntry *hit = vtd_iotlb_lookup(s, source_id, addr)) {
        trace_vtd_iotlb_page_hit(source_id, addr, hit->slpte, hit->domain_id);
        entry->iova = addr & hit->mask;
        entry->translated_addr = vtd_slpte_addr(s, hit->slpte) & hit->mask;
        entry->addr_mask = ~hit->mask;
        entry->perm = IOMMUAccessFlags(hit->access_flags);
        return true;
    }

    VtdContextCacheEntry &cc = as->context_cache_entry;
    uint64_t lo = 0, hi = 0;
    // The cached entry counts only if its generation is the current one. A global invalidation
    // moves the counter on, and a device invalidation sets this entry's generation to 0; both make
    // the test fail.
    if (cc.gen == s->context_cache_gen) {
        trace_vtd_iotlb_cc_hit(bus_num, as->devfn, cc.hi, cc.lo, cc.gen);
        lo = cc.lo;
        hi = cc.hi;
    } else {
        const int ret = vtd_dev_to_context_entry(s, bus_num, as->devfn, &lo, &hi);
        if (ret) {
            // Without an entry read, FPD cannot hold back the fault.
            if (!vtd_is_qualified_fault(-ret)) {
                vtd_report_fault(s, source_id, addr, VtdFaultReason(-ret), is_write);
                return false;
            }
            // A present entry that is invalid: its FPD decides.
            if (lo & VTD_CONTEXT_ENTRY_FPD) {
                trace_vtd_fault_disabled();
            } else {
                vtd_report_fault(s, source_id, addr, VtdFaultReason(-ret), is_write);
            }
            return false;
        }
        trace_vtd_iotlb_cc_update(bus_num, as->devfn, hi, lo, cc.gen, s->context_cache_gen);
        // Stored only after the entry passed all checks, so a refused entry is read from guest
        // memory again on the next access.
        cc = {s->context_cache_gen, lo, hi};
    }

    if (vtd_ce_type(lo) == VTD_CONTEXT_TT_PASS_THROUGH) {
        // Identity mapping, answered for one 4 KiB page. It is not put in the IOTLB; the call
        // below takes later accesses off this path by enabling the system alias.
        entry->iova = addr & ~0xfffull;
        entry->translated_addr = entry->iova;
        entry->addr_mask = 0xfff;
        entry->perm = IOMMU_RW;
        trace_vtd_translate_pt(source_id, entry->iova);
        vtd_pt_enable_fast_path(s, source_id);
        return true;
    }

    uint64_t leaf;
    unsigned level;
    bool reads, writes;
    const int ret = vtd_walk_to_leaf(s, lo, hi, addr, is_write, &leaf, &level, &reads, &writes);
    if (ret) {
        // The walk's own reasons are all subject to FPD, which is taken from the context entry
        // used for this walk, cached or not.
        if ((lo & VTD_CONTEXT_ENTRY_FPD) && vtd_is_qualified_fault(-ret)) {
            trace_vtd_fault_disabled();
        } else {
            vtd_report_fault(s, source_id, addr, VtdFaultReason(-ret), is_write);
        }
        return false;
    }
    // The answer covers the whole leaf page. For a 2 MiB leaf and address 0x345678, iova is
    // 0x200000 and addr_mask is 0x1fffff.
    const uint64_t page_mask = ~(vtd_level_size(level) - 1);
    const uint8_t flags = uint8_t((reads ? 1 : 0) | (writes ? 2 : 0));
    vtd_iotlb_insert(s, source_id, vtd_ce_domain(hi), addr, leaf, flags, level);
    entry->iova = addr & page_mask;
    entry->translated_addr = vtd_slpte_addr(s, leaf) & page_mask;
    entry->addr_mask = ~page_mask;
    entry->perm = IOMMUAccessFlags(flags);
    return true;
}

// The unit does not decode DMA to its own registers: a translation onto
// their page refuses the access, and a larger page around them answers only
// for the 4 KiB page the access is in, so that a mapping of it cannot run
// on into them.  False when the access is refused.
bool vtd_keep_off_registers(hwaddr addr, IOMMUTLBEntry *entry)
{
    // Compares the output range with the register page. Most translations do not overlap it and
    // pass through unchanged.
    constexpr hwaddr small_page = 0xfff;
    const hwaddr first = entry->translated_addr & ~entry->addr_mask;
    const hwaddr last = first | entry->addr_mask;
    if (Q35_HOST_BRIDGE_IOMMU_ADDR < first || Q35_HOST_BRIDGE_IOMMU_ADDR > last) {
        return true;
    }
    // The address this access really reaches, offset within the large page included. It decides
    // between refusing the access and trimming the entry.
    const hwaddr target = first | (addr & entry->addr_mask);
    if ((target & ~small_page) == Q35_HOST_BRIDGE_IOMMU_ADDR) {
        return false;
    }
    // Trims the entry to the accessed 4 KiB page. For a 2 MiB page and an access at offset 0x5678,
    // the result covers offsets 0x5000 to 0x5fff of both input and output.
    entry->iova = addr & ~small_page;
    entry->translated_addr = target & ~small_page;
    entry->addr_mask = small_page;
    return true;
}

VtdDeviceSpace *space_of(IOMMUMemoryRegion *iommu)
{
    return container_of(iommu, VtdDeviceSpace, iommu);
}

IOMMUTLBEntry vtd_translate(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags flag)
{
    // Entry point for DMA that hits the IOMMU region. Accesses to the interrupt window do not come
    // here, since that region sits above this one with a higher priority.
    VtdDeviceSpace *as = space_of(iommu);
    IntelIommuDevice *s = as->iommu_state;
    IOMMUTLBEntry entry = {.target_as = &address_space_memory};
    bool ok;
    if (s->dmar_enabled) {
        ok = vtd_translate_dma(as, addr, flag & IOMMU_WO, &entry);
    } else {
        // Remapping is off but the IOMMU region is still in place, so the access is passed through
        // unchanged, one page at a time.
        entry.iova = addr & ~0xfffull;
        entry.translated_addr = entry.iova;
        entry.addr_mask = 0xfff;
        entry.perm = IOMMU_RW;
        ok = true;
    }
    const int bus = pci_bus_num(as->bus);
    if (ok && !vtd_keep_off_registers(addr, &entry)) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("intel_iommu: DMA of %02x:%02x.%x at 0x%" PRIx64
                     " is translated onto the unit's registers\n",
                     bus, PCI_SLOT(as->devfn), PCI_FUNC(as->devfn), uint64_t(addr));
        }
        ok = false;
    }
    if (ok) {
        trace_vtd_dmar_translate(bus, PCI_SLOT(as->devfn), PCI_FUNC(as->devfn), entry.iova,
                                 entry.translated_addr, entry.addr_mask);
        return entry;
    }
    trace_vtd_err_dmar_translate(bus, PCI_SLOT(as->devfn), PCI_FUNC(as->devfn), addr);
    // A zero-filled entry carries no target space and no permissions, which denotes a refused
    // access.
    return IOMMUTLBEntry{};
}

// ---- Page walks and notifiers ----

using VtdPageHook = int (*)(IOMMUTLBEntry *entry, void *opaque);

// What stays the same through one recursive walk. With notify_unmap set, the hook also hears of
// leaf entries that grant neither read nor write, so that a listener can drop an old mapping.
struct VtdWalk {
    IntelIommuDevice *s;
    VtdPageHook hook;
    void *opaque;
    bool notify_unmap;
};

// Visits the leaves between start and end and calls the hook for each. read and write carry the
// permissions gathered from the levels above. Unlike vtd_walk_to_leaf, an unreadable or malformed
// entry is skipped and no fault is reported; a negative return from the hook ends the whole walk.
int vtd_walk_level(const VtdWalk &w, hwaddr table, uint64_t start, uint64_t end, unsigned level,
                   bool read, bool write)
{
    trace_vtd_page_walk_level(table, level, start, end);
    const uint64_t step = vtd_level_size(level);
    for (uint64_t a = start; a < end;) {
        // Rounds down and adds a step, so a start inside an entry moves to the next boundary. At
        // level 2, 0x345000 goes to 0x400000. The entry handed to the hook covers its whole page
        // and may begin before start.
        const uint64_t next = (a & ~(step - 1)) + step;
        uint64_t slpte;
        if (!vtd_read_slpte(table, vtd_level_index(a, level), &slpte)) {
            trace_vtd_page_walk_skip_read(a, next);
        } else if (vtd_slpte_nonzero_rsvd(w.s, slpte, level)) {
            trace_vtd_page_walk_skip_reserve(a, next);
        } else {
            const bool r = read && (slpte & VTD_SL_R);
            const bool wr = write && (slpte & VTD_SL_W);
            if (vtd_is_last_slpte(slpte, level)) {
                if (r || wr || w.notify_unmap) {
                    IOMMUTLBEntry e = {
                        .target_as = &address_space_memory,
                        .iova = a & ~(step - 1),
                        .translated_addr = vtd_slpte_addr(w.s, slpte),
                        .addr_mask = step - 1,
                        .perm = IOMMUAccessFlags((r ? 1 : 0) + (wr ? 2 : 0)),
                    };
                    trace_vtd_page_walk_one(level, e.iova, e.translated_addr, e.addr_mask, e.perm);
                    const int ret = w.hook(&e, w.opaque);
                    if (ret < 0) {
                        return ret;
                    }
                } else {
                    trace_vtd_page_walk_skip_perm(a, next);
                }
            } else if (r || wr) {
                // The range is cut to this entry's part, so the lower table is indexed only within
                // the addresses it maps.
                const int ret = vtd_walk_level(w, vtd_slpte_addr(w.s, slpte), a,
                                               std::min(next, end), level - 1, r, wr);
                if (ret < 0) {
                    return ret;
                }
            } else {
                trace_vtd_page_walk_skip_perm(a, next);
            }
        }
        // Adding a step at the very top wraps to 0; without this test the loop would start over
        // from the bottom.
        if (next <= a) {
            break; // the top of the 64-bit space
        }
        a = next;
    }
    return 0;
}

// Starts a walk from a context entry already validated by vtd_dev_to_context_entry. The end is
// clamped to what the tables cover, so a caller may pass UINT64_MAX for everything; a start beyond
// the limit gives an error and the hook is not called.
int vtd_walk_range(IntelIommuDevice *s, uint64_t ce_lo, uint64_t ce_hi, uint64_t start,
                   uint64_t end, VtdPageHook hook, void *opaque, bool notify_unmap)
{
    const uint64_t limit = vtd_ce_limit(s, ce_hi);
    if (start >= limit) {
        return -VTD_FR_ADDR_BEYOND_MGAW;
    }
    end = std::min(end, limit);
    const VtdWalk w{s, hook, opaque, notify_unmap};
    return vtd_walk_level(w, ce_lo & ~0xfffull, start, end, vtd_ce_levels(ce_hi), true, true);
}

int vtd_notify_region(IOMMUTLBEntry *entry, void *opaque)
{
    memory_region_notify_iommu(static_cast<IOMMUMemoryRegion *>(opaque), *entry);
    return 0;
}

int vtd_notify_one(IOMMUTLBEntry *entry, void *opaque)
{
    memory_region_notify_one(static_cast<IOMMUNotifier *>(opaque), entry);
    return 0;
}

// Tells one notifier to drop whatever it has mapped, as a single UNMAP of its range limited to the
// unit's address width.
void vtd_unmap_notifier(VtdDeviceSpace *as, IOMMUNotifier *n)
{
    IntelIommuDevice *s = as->iommu_state;
    const hwaddr end = std::min<uint64_t>(n->end, 1ull << s->aw_bits);
    uint64_t size = end - n->start;
    // An IOMMUTLBEntry describes a range by mask, so the size must be a power of two. It is
    // rounded up: 0x3000 has 14 significant bits and becomes 0x4000. The exponent is capped at
    // aw_bits.
    if (!std::has_single_bit(size)) {
        const unsigned bits = std::min<unsigned>(64 - unsigned(std::countl_zero(size)), s->aw_bits);
        size = bits >= 64 ? 0 : 1ull << bits;
    }
    IOMMUTLBEntry entry = {
        .target_as = &address_space_memory,
        .iova = n->start & ~(size - 1),
        .translated_addr = 0,
        .addr_mask = size - 1,
        .perm = IOMMU_NONE,
    };
    trace_vtd_as_unmap_whole(pci_bus_num(as->bus), PCI_SLOT(as->devfn), PCI_FUNC(as->devfn),
                             entry.iova, size);
    memory_region_notify_one(n, &entry);
}

// Rebuilds one notifier's view from the guest's tables: everything is unmapped first, then each
// present mapping is announced. Mappings the guest has removed are therefore gone afterwards, and
// with no valid context entry the notifier is left with nothing.
void vtd_replay(IOMMUMemoryRegion *iommu, IOMMUNotifier *n)
{
    VtdDeviceSpace *as = space_of(iommu);
    IntelIommuDevice *s = as->iommu_state;
    const uint8_t bus_num = uint8_t(pci_bus_num(as->bus));
    vtd_unmap_notifier(as, n);
    uint64_t lo, hi;
    if (vtd_dev_to_context_entry(s, bus_num, as->devfn, &lo, &hi) == 0) {
        trace_vtd_replay_ce_valid(bus_num, PCI_SLOT(as->devfn), PCI_FUNC(as->devfn),
                                  vtd_ce_domain(hi), hi, lo);
        // The unmap above has already covered absent pages, so the walk is asked to report only
        // leaves with some permission.
        vtd_walk_range(s, lo, hi, 0, UINT64_MAX, vtd_notify_one, n, false);
        return;
    }
    trace_vtd_replay_ce_invalid(bus_num, PCI_SLOT(as->devfn), PCI_FUNC(as->devfn));
}

// Keeps s->notifiers as the list of spaces that have at least one listener; invalidations go
// through this list to find whom to tell.
void vtd_notify_flag_changed(IOMMUMemoryRegion *iommu, IOMMUNotifierFlag old_flags,
                             IOMMUNotifierFlag new_flags)
{
    VtdDeviceSpace *as = space_of(iommu);
    IntelIommuDevice *s = as->iommu_state;
    // A listener for MAP events needs to hear when the guest adds a mapping. Without caching mode
    // a guest need not invalidate after making an entry present, so the listener would miss it,
    // and the program stops here instead.
    if (!s->caching_mode && (new_flags & IOMMU_NOTIFIER_MAP)) {
        error_report("We need to set caching-mode=1 for intel-iommu to enable device assignment "
                     "with IOMMU protection.");
        exit(1);
    }
    // on_notifier_list guards against linking a space twice or unlinking one that is not linked,
    // either of which would corrupt the list.
    if (old_flags == IOMMU_NOTIFIER_NONE && !as->on_notifier_list) {
        ilist_insert_head<&VtdDeviceSpace::notifier_link>(&s->notifiers, as);
        as->on_notifier_list = true;
        return;
    }
    if (new_flags == IOMMU_NOTIFIER_NONE && as->on_notifier_list) {
        ilist_remove<&VtdDeviceSpace::notifier_link>(as);
        as->on_notifier_list = false;
    }
}

void vtd_replay_notified(IntelIommuDevice *s)
{
    for (VtdDeviceSpace *as = s->notifiers.first; as; as = as->notifier_link.next) {
        memory_region_iommu_replay_all(&as->iommu);
    }
}

// Whether the space's context entry is valid and names the domain.
bool vtd_space_in_domain(VtdDeviceSpace *as, uint16_t domain_id, uint64_t *lo, uint64_t *hi)
{
    // Reads the entry from guest memory rather than the context cache. lo and hi may be used only
    // when this returns true.
    return vtd_dev_to_context_entry(as->iommu_state, uint8_t(pci_bus_num(as->bus)), as->devfn, lo,
                                    hi) == 0 &&
           vtd_ce_domain(*hi) == domain_id;
}

void vtd_unmap_all_notifiers(IntelIommuDevice *s)
{
    for (VtdDeviceSpace *as = s->notifiers.first; as; as = as->notifier_link.next) {
        for (IOMMUNotifier *n = as->iommu.iommu_notify.first; n; n = n->node.next) {
            vtd_unmap_notifier(as, n);
        }
    }
}

// ---- Invalidation ----

void vtd_reset_iotlb(IntelIommuDevice *s)
{
    // The table is made in vtd_realize before the first vtd_init, which calls here.
    assert(s->iotlb);
    g_hash_table_remove_all(s->iotlb);
}

// Makes every context entry stale by moving the generation on, without visiting the spaces. Then
// the regions are switched again, as a function may have changed to or from pass-through, and the
// notifiers are replayed from the new tables.
void vtd_cc_invalidate_all(IntelIommuDevice *s)
{
    trace_vtd_inv_desc_cc_global();
    s->context_cache_gen++;
    // Restarts the counter before it can wrap to 0, the value that marks an entry as not valid.
    if (s->context_cache_gen == UINT32_MAX) {
        vtd_reset_context_cache(s);
    }
    vtd_switch_all(s);
    vtd_replay_notified(s);
}

// The function mask ignores none, bit 2, bits 2:1 or bits 2:0 of devfn.
void vtd_cc_invalidate_devices(IntelIommuDevice *s, uint16_t source_id, uint16_t func_mask)
{
    // Indexed by the function mask. With mask 3 and a source id ending in devfn 0x0a, 0xf8 is
    // applied to both sides and functions 0x08 to 0x0f match.
    static constexpr uint8_t devfn_masks[] = {0xff, 0xfb, 0xf9, 0xf8};
    trace_vtd_inv_desc_cc_devices(source_id, func_mask);
    VtdBusTable *t = vtd_find_bus(s, uint8_t(source_id >> 8));
    if (!t) {
        return;
    }
    const uint8_t mask = devfn_masks[func_mask & 3];
    for (unsigned devfn = 0; devfn < std::size(t->dev_as); devfn++) {
        VtdDeviceSpace *as = t->dev_as[devfn];
        if (!as || (devfn & mask) != (source_id & mask & 0xff)) {
            continue;
        }
        trace_vtd_inv_desc_cc_device(uint8_t(source_id >> 8), PCI_SLOT(devfn), PCI_FUNC(devfn));
        // The entry is made stale before the switch and the replay, so that a DMA arriving
        // afterwards reads the guest's new entry.
        as->context_cache_entry.gen = 0;
        vtd_switch_address_space(as);
        memory_region_iommu_replay_all(&as->iommu);
    }
}

void vtd_iotlb_flush_all(IntelIommuDevice *s)
{
    trace_vtd_inv_desc_iotlb_global();
    vtd_reset_iotlb(s);
    vtd_replay_notified(s);
}

gboolean vtd_entry_in_domain(gpointer key, gpointer value, gpointer user_data)
{
    const auto *entry = static_cast<const VtdIotlbEntry *>(value);
    return entry->domain_id == *static_cast<const uint16_t *>(user_data);
}

// Removes the domain's IOTLB entries, then replays the listening spaces whose present context
// entry names that domain.
void vtd_iotlb_flush_domain(IntelIommuDevice *s, uint16_t domain_id)
{
    trace_vtd_inv_desc_iotlb_domain(domain_id);
    g_hash_table_foreach_remove(s->iotlb, vtd_entry_in_domain, &domain_id);
    for (VtdDeviceSpace *as = s->notifiers.first; as; as = as->notifier_link.next) {
        uint64_t lo, hi;
        if (vtd_space_in_domain(as, domain_id, &lo, &hi)) {
            memory_region_iommu_replay_all(&as->iommu);
        }
    }
}

// Parameters of one page-selective flush. gfn_mask has its low bits clear for the page-number bits
// to ignore.
struct PageRange {
    uint16_t domain_id;
    uint64_t addr;
    uint64_t gfn_mask;
};

// The pages of the range, and any larger page that covers its address.
gboolean vtd_entry_in_pages(gpointer key, gpointer value, gpointer user_data)
{
    // A flush of address 0x12345000 with address mask 3 matches page numbers 0x12340 to 0x12347.
    // The second comparison also catches a cached 2 MiB page starting at 0x12200, which holds the
    // address but lies outside that block.
    const auto *entry = static_cast<const VtdIotlbEntry *>(value);
    const auto *r = static_cast<const PageRange *>(user_data);
    if (entry->domain_id != r->domain_id) {
        return false;
    }
    return (entry->gfn & r->gfn_mask) == ((r->addr >> 12) & r->gfn_mask) ||
           entry->gfn == (r->addr & entry->mask) >> 12;
}

void vtd_iotlb_flush_pages(IntelIommuDevice *s, uint16_t domain_id, hwaddr addr, uint8_t am)
{
    // Callers have to check am against the limit first, as it comes from the guest.
    assert(am <= VTD_MAMV);
    trace_vtd_inv_desc_iotlb_pages(domain_id, addr, am);
    // For am pages are ignored in groups of 2^am: am 0 gives a mask of all ones, am 3 clears the
    // low three bits.
    PageRange r{domain_id, addr, ~((1ull << am) - 1)};
    g_hash_table_foreach_remove(s->iotlb, vtd_entry_in_pages, &r);
    const uint64_t size = (1ull << am) << VTD_PAGE_SHIFT;
    for (VtdDeviceSpace *as = s->notifiers.first; as; as = as->notifier_link.next) {
        uint64_t lo, hi;
        if (vtd_space_in_domain(as, domain_id, &lo, &hi)) {
            // Instead of a full replay, walks just the flushed range. Leaves without permission
            // are reported too, so listeners drop pages the guest has unmapped as well as add new
            // ones.
            vtd_walk_range(s, lo, hi, addr, addr + size, vtd_notify_region, &as->iommu, true);
        }
    }
}

// ---- Register commands ----

void vtd_handle_ccmd_write(IntelIommuDevice *s)
{
    // Runs a context cache command once ICC is set. It completes before the register write
    // returns, so a guest polling ICC sees it clear at its next read.
    const uint64_t val = vtd_get_quad_raw(s, DMAR_CCMD_REG);
    if (!(val & VTD_CCMD_ICC)) {
        return;
    }
    // The command is ignored and ICC stays set, because register commands are not served while the
    // queue is enabled.
    if (s->qi_enabled) {
        trace_vtd_err("Queued Invalidation enabled, should not use register-based invalidation");
        return;
    }
    uint64_t done = 0;
    switch ((val >> VTD_CCMD_CIRG_SHIFT) & 3) {
    case VTD_GRAN_GLOBAL:
    // A domain request is carried out as a global one and reported as such; the reported
    // granularity may be coarser than the one asked for.
    case VTD_GRAN_DOMAIN:
        vtd_cc_invalidate_all(s);
        done = VTD_GRAN_GLOBAL;
        break;
    case VTD_GRAN_DEVICE:
        vtd_cc_invalidate_devices(s, uint16_t(val >> VTD_CCMD_SID_SHIFT),
                                  uint16_t((val >> VTD_CCMD_FM_SHIFT) & 3));
        done = VTD_GRAN_DEVICE;
        break;
    default:
        trace_vtd_err("Context cache invalidate type error.");
        break;
    }
    vtd_set_clear_mask_quad(s, DMAR_CCMD_REG, VTD_CCMD_ICC, 0);
    // For an unknown request done is still 0, so the guest sees ICC clear and no invalidation
    // reported.
    vtd_set_clear_mask_quad(s, DMAR_CCMD_REG, VTD_CCMD_CAIG_MASK, done << VTD_CCMD_CAIG_SHIFT);
}

void vtd_handle_iotlb_write(IntelIommuDevice *s)
{
    // The register counterpart of vtd_process_iotlb_desc. For a page flush the address and mask
    // come from the IVA register, which the guest must have written before setting IVT here.
    const uint64_t val = vtd_get_quad_raw(s, DMAR_IOTLB_REG);
    if (!(val & VTD_TLB_IVT)) {
        return;
    }
    if (s->qi_enabled) {
        trace_vtd_err("Queued Invalidation enabled, should not use register-based invalidation.");
        return;
    }
    const uint16_t domain_id = uint16_t(val >> VTD_TLB_DID_SHIFT);
    uint64_t done = 0;
    switch ((val >> VTD_TLB_IIRG_SHIFT) & 3) {
    case VTD_GRAN_GLOBAL:
        vtd_iotlb_flush_all(s);
        done = VTD_GRAN_GLOBAL;
        break;
    case VTD_GRAN_DOMAIN:
        vtd_iotlb_flush_domain(s, domain_id);
        done = VTD_GRAN_DOMAIN;
        break;
    case VTD_GRAN_DEVICE: {
        const uint64_t iva = vtd_get_quad_raw(s, DMAR_IVA_REG);
        const uint8_t am = uint8_t(iva & VTD_IVA_AM_MASK);
        // Leaves done at 0, so the guest finds IVT clear with nothing reported as flushed.
        if (am > VTD_MAMV) {
            trace_vtd_err("IOTLB PSI flush: address mask overflow.");
            break;
        }
        vtd_iotlb_flush_pages(s, domain_id, iva & ~0xfffull, am);
        done = VTD_GRAN_DEVICE;
        break;
    }
    default:
        trace_vtd_err("IOTLB flush: invalid granularity.");
        break;
    }
    // IVT is cleared only after the flush, and the granularity done is filled in right after it.
    vtd_set_clear_mask_quad(s, DMAR_IOTLB_REG, VTD_TLB_IVT, 0);
    vtd_set_clear_mask_quad(s, DMAR_IOTLB_REG, VTD_TLB_IAIG_MASK, done << VTD_TLB_IAIG_SHIFT);
}

// ---- Invalidation queue ----

struct VtdInvDesc {
    uint64_t lo, hi;
};

const char *vtd_inv_desc_name(uint8_t type)
{
    static constexpr const char *names[] = {nullptr, "context-cache", "iotlb", "device", "iec",
                                            "wait"};
    return type < std::size(names) && names[type] ? names[type] : "unknown";
}

void vtd_iec_notify_all(IntelIommuDevice *s, bool global, uint32_t index, uint32_t mask)
{
    x86_iommu_notify_iec(&s->x86_iommu, global, index, mask);
}

// Signals that a wait descriptor has completed. The status and pending bits are set first, and the
// message goes out unless masked; a masked one stays pending for vtd_handle_ctl_write to send on
// unmask.
void vtd_completion_event(IntelIommuDevice *s)
{
    // The guest has not yet acknowledged the previous completion, so the two are merged into one
    // event.
    if (vtd_get_long_raw(s, DMAR_ICS_REG) & VTD_ICS_IWC) {
        trace_vtd_inv_desc_wait_irq("One pending, skip current");
        return;
    }
    vtd_set_clear_mask_long(s, DMAR_ICS_REG, 0, VTD_ICS_IWC);
    vtd_set_clear_mask_long(s, DMAR_IECTL_REG, 0, VTD_CTL_IP);
    if (vtd_get_long_raw(s, DMAR_IECTL_REG) & VTD_CTL_IM) {
        trace_vtd_inv_desc_wait_irq("IM in IECTL_REG is set, new event not generated");
        return;
    }
    trace_vtd_inv_desc_wait_irq("Generating complete event");
    vtd_send_event_msi(s, DMAR_IEADDR_REG, DMAR_IEDATA_REG);
    vtd_set_clear_mask_long(s, DMAR_IECTL_REG, VTD_CTL_IP, 0);
}

// Returns false for a malformed descriptor, which makes the queue stop with IQE set. As in the
// register path, a domain request is widened to a global one.
bool vtd_process_cc_desc(IntelIommuDevice *s, const VtdInvDesc &d)
{
    const unsigned gran = unsigned(d.lo >> 4) & 3;
    if ((d.lo & VTD_INV_DESC_CC_RSVD) || d.hi || gran == 0) {
        trace_vtd_inv_desc_cc_invalid(d.hi, d.lo);
        return false;
    }
    switch (gran) {
    case VTD_GRAN_DOMAIN:
        trace_vtd_inv_desc_cc_domain(uint16_t(d.lo >> 16));
        [[fallthrough]];
    case VTD_GRAN_GLOBAL:
        vtd_cc_invalidate_all(s);
        break;
    default:
        vtd_cc_invalidate_devices(s, uint16_t(d.lo >> 32), uint16_t((d.lo >> 48) & 3));
        break;
    }
    return true;
}

bool vtd_process_iotlb_desc(IntelIommuDevice *s, const VtdInvDesc &d)
{
    const unsigned gran = unsigned(d.lo >> 4) & 3;
    const uint8_t am = uint8_t(d.hi & VTD_IVA_AM_MASK);
    // A mask beyond the limit matters just for a page flush; the other granularities ignore the
    // field.
    if ((d.lo & VTD_INV_DESC_IOTLB_RSVD_LO) || (d.hi & VTD_INV_DESC_IOTLB_RSVD_HI) || gran == 0 ||
        (gran == VTD_GRAN_DEVICE && am > VTD_MAMV)) {
        trace_vtd_inv_desc_iotlb_invalid(d.hi, d.lo);
        return false;
    }
    const uint16_t domain_id = uint16_t(d.lo >> 16);
    switch (gran) {
    case VTD_GRAN_GLOBAL:
        vtd_iotlb_flush_all(s);
        break;
    case VTD_GRAN_DOMAIN:
        vtd_iotlb_flush_domain(s, domain_id);
        break;
    default:
        vtd_iotlb_flush_pages(s, domain_id, d.hi & ~0xfffull, am);
        break;
    }
    return true;
}

// The function's own IOTLB hears one UNMAP: 4 KiB, or with S a size of
// 8 KiB doubled for each trailing one of the page number.
bool vtd_process_device_iotlb_desc(IntelIommuDevice *s, const VtdInvDesc &d)
{
    if ((d.lo & VTD_INV_DESC_DEVICE_RSVD_LO) || (d.hi & VTD_INV_DESC_DEVICE_RSVD_HI)) {
        trace_vtd_inv_desc_iotlb_invalid(d.hi, d.lo);
        return false;
    }
    VtdDeviceSpace *as = vtd_find_space(s, uint16_t(d.lo >> 32));
    // A function with no space here has nothing to invalidate, so the descriptor counts as done
    // and the queue goes on.
    if (!as) {
        return true;
    }
    hwaddr addr = d.hi & ~0xfffull;
    uint64_t size = 1ull << VTD_PAGE_SHIFT;
    if (d.hi & 1) {
        // With S set and page number 7 there are three trailing ones: the size is 8192 << 3 = 64
        // KiB and the address is rounded down to 0. From 50 ones up, size becomes 0, so size - 1
        // is an all-ones mask and the entry covers the whole space.
        const unsigned ones = unsigned(std::countr_one(addr >> VTD_PAGE_SHIFT));
        size = ones >= 50 ? 0 : 8192ull << ones;
        addr &= ~(size - 1);
    }
    IOMMUTLBEntry entry = {
        .target_as = &as->as,
        .iova = addr,
        .translated_addr = 0,
        .addr_mask = size - 1,
        .perm = IOMMU_NONE,
    };
    memory_region_notify_iommu(&as->iommu, entry);
    return true;
}

bool vtd_process_iec_desc(IntelIommuDevice *s, const VtdInvDesc &d)
{
    // Bit 4 clear asks for a global invalidation of the interrupt entry cache; set, it limits the
    // request to the given index and mask. The registered listeners do the work.
    const unsigned gran = unsigned(d.lo >> 4) & 1;
    const uint32_t mask = uint32_t(d.lo >> 27) & 0x1f;
    const uint32_t index = uint32_t(d.lo >> 32) & 0xffff;
    trace_vtd_inv_desc_iec(gran, index, mask);
    vtd_iec_notify_all(s, gran == 0, index, mask);
    return true;
}

// With both SW and IF the status is written first, then the completion
// event raised.
bool vtd_process_wait_desc(IntelIommuDevice *s, const VtdInvDesc &d)
{
    if ((d.lo & VTD_INV_DESC_WAIT_RSVD_LO) || (d.hi & VTD_INV_DESC_WAIT_RSVD_HI)) {
        trace_vtd_inv_desc_wait_invalid(d.hi, d.lo);
        return false;
    }
    const bool sw = d.lo & VTD_INV_DESC_WAIT_SW;
    const bool irq = d.lo & VTD_INV_DESC_WAIT_IF;
    // A wait descriptor that asks for neither a status write nor an event is malformed and stops
    // the queue.
    if (!sw && !irq) {
        trace_vtd_inv_desc_wait_invalid(d.hi, d.lo);
        return false;
    }
    if (sw) {
        const uint32_t data = uint32_t(d.lo >> 32);
        trace_vtd_inv_desc_wait_sw(d.hi, data);
        uint8_t buf[4];
        memcpy(buf, &data, sizeof buf);
        // The status write must reach memory. If it fails, the event below is not raised either,
        // and the head stays on this descriptor.
        if (!address_space_dma_reachable(&address_space_memory, d.hi, sizeof buf, true) ||
            address_space_write(&address_space_memory, d.hi, MEMTXATTRS_UNSPECIFIED, buf,
                                sizeof buf) != MEMTX_OK) {
            trace_vtd_inv_desc_wait_write_fail(d.hi, d.lo);
            return false;
        }
    }
    if (irq) {
        vtd_completion_event(s);
    }
    return true;
}

// Reads and carries out the descriptor at the head. On failure the head is not moved, so it still
// names the descriptor at fault. The caller has checked that the tail is inside the ring, which
// also means iq_size is not 0 in the modulo below.
bool vtd_process_descriptor(IntelIommuDevice *s)
{
    trace_vtd_inv_qi_head(s->iq_head);
    const hwaddr addr = s->iq + hwaddr(s->iq_head) * VTD_INV_DESC_SIZE;
    uint8_t buf[VTD_INV_DESC_SIZE];
    // The guest wrote the descriptors before it moved the tail.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!address_space_dma_reachable(&address_space_memory, addr, sizeof buf, false) ||
        address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf,
                                sizeof buf) != MEMTX_OK) {
        trace_vtd_err("Read INV DESC failed.");
        s->iq_last_desc_type = VTD_INV_DESC_NONE;
        return false;
    }
    VtdInvDesc d;
    memcpy(&d.lo, buf, 8);
    memcpy(&d.hi, buf + 8, 8);
    const uint8_t type = uint8_t(d.lo & 0xf);
    // Kept even if the descriptor fails; vtd_handle_gcmd_qie lets the queue be turned off only
    // when the last one was a wait.
    s->iq_last_desc_type = type;
    bool ok;
    switch (type) {
    case VTD_INV_DESC_CC:
        trace_vtd_inv_desc(vtd_inv_desc_name(type), d.hi, d.lo);
        ok = vtd_process_cc_desc(s, d);
        break;
    case VTD_INV_DESC_IOTLB:
        trace_vtd_inv_desc(vtd_inv_desc_name(type), d.hi, d.lo);
        ok = vtd_process_iotlb_desc(s, d);
        break;
    case VTD_INV_DESC_DEVICE:
        trace_vtd_inv_desc(vtd_inv_desc_name(type), d.hi, d.lo);
        ok = vtd_process_device_iotlb_desc(s, d);
        break;
    case VTD_INV_DESC_IEC:
        trace_vtd_inv_desc(vtd_inv_desc_name(type), d.hi, d.lo);
        ok = vtd_process_iec_desc(s, d);
        break;
    case VTD_INV_DESC_WAIT:
        trace_vtd_inv_desc(vtd_inv_desc_name(type), d.hi, d.lo);
        ok = vtd_process_wait_desc(s, d);
        break;
    default:
        trace_vtd_inv_desc_invalid(d.hi, d.lo);
        ok = false;
        break;
    }
    if (!ok) {
        return false;
    }
    // Wraps at the ring's end: in a ring of 256, index 255 is followed by 0.
    s->iq_head = uint16_t((s->iq_head + 1) % s->iq_size);
    return true;
}

// Never nested: a descriptor's status write may land on IQT, whose
// handling then only records the new tail, which this loop goes on to.
// The tail is checked against the ring before each descriptor, as it may
// move meanwhile.
void vtd_run_queue(IntelIommuDevice *s)
{
    if (s->iq_running) {
        return;
    }
    s->iq_running = true;
    trace_vtd_inv_qi_fetch();
    while (s->iq_head != s->iq_tail) {
        if (s->iq_tail >= s->iq_size) {
            trace_vtd_err_qi_tail(s->iq_tail, s->iq_size);
            vtd_queue_error(s);
            break;
        }
        if (!vtd_process_descriptor(s)) {
            vtd_queue_error(s);
            break;
        }
        // The head register is updated after each finished descriptor and not at the end, so it
        // stays right when a later descriptor fails and the loop breaks off.
        vtd_set_quad_raw(s, DMAR_IQH_REG, (uint64_t(s->iq_head) << VTD_IQ_INDEX_SHIFT) &
                                              VTD_IQH_QH_MASK);
    }
    s->iq_running = false;
}

bool vtd_queue_can_run(IntelIommuDevice *s)
{
    // With IQE set the queue stays stopped. Clearing it in the status register does not start the
    // queue; the next store to the tail register does.
    return s->qi_enabled && !(vtd_get_long_raw(s, DMAR_FSTS_REG) & VTD_FSTS_IQE);
}

void vtd_handle_iqt_write(IntelIommuDevice *s)
{
    // Latches the tail in iq_tail even when the queue cannot run, so that vtd_handle_gcmd_qie can
    // pick it up on enabling.
    s->iq_tail = uint16_t((vtd_get_quad_raw(s, DMAR_IQT_REG) >> VTD_IQ_INDEX_SHIFT) &
                          VTD_IQ_INDEX_MASK);
    trace_vtd_inv_qi_tail(s->iq_tail);
    if (vtd_queue_can_run(s)) {
        vtd_run_queue(s);
    }
}

// Turns queued invalidation on, latching the ring's address and size, or off if the queue has
// settled. Later stores to the address register have no effect until the next enable.
void vtd_handle_gcmd_qie(IntelIommuDevice *s, bool enable)
{
    trace_vtd_inv_qi_enable(enable);
    if (enable) {
        const uint64_t iqa = vtd_get_quad_raw(s, DMAR_IQA_REG);
        s->iq = iqa & vtd_addr_mask(s->aw_bits);
        s->iq_size = uint16_t(1u << ((iqa & VTD_IQA_QS_MASK) + 8));
        s->qi_enabled = true;
        trace_vtd_inv_qi_setup(s->iq, s->iq_size);
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_QIES);
        // Descriptors were queued before the enable. They are run now, since no further tail write
        // need follow.
        if (s->iq_tail != 0) {
            trace_vtd_warn_invalid_qi_tail(s->iq_tail);
            if (!(vtd_get_long_raw(s, DMAR_FSTS_REG) & VTD_FSTS_IQE)) {
                vtd_run_queue(s);
            }
        }
        return;
    }
    // The queue is turned off only when it is drained and its last descriptor was a wait.
    // Otherwise the request is traced and dropped, and QIES stays set for the guest to see.
    if (s->qi_enabled && s->iq_tail == s->iq_head && s->iq_last_desc_type == VTD_INV_DESC_WAIT) {
        vtd_set_quad_raw(s, DMAR_IQH_REG, 0);
        s->iq_head = 0;
        s->qi_enabled = false;
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, VTD_GSTS_QIES, 0);
        return;
    }
    trace_vtd_err_qi_disable(s->iq_head, s->iq_tail, s->iq_last_desc_type);
}

// ---- Global command ----

void vtd_handle_gcmd_te(IntelIommuDevice *s, bool enable)
{
    // Repeating the current state does nothing, so the regions are not switched needlessly.
    if (s->dmar_enabled == enable) {
        return;
    }
    trace_vtd_dmar_enable(enable);
    if (enable) {
        s->dmar_enabled = true;
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_TES);
    } else {
        s->dmar_enabled = false;
        // Fault recording starts again at the first record.
        s->next_frcd_reg = 0;
        vtd_set_clear_mask_long(s, DMAR_GSTS_REG, VTD_GSTS_TES, 0);
    }
    // Comes after dmar_enabled has changed, because vtd_switch_address_space decides by it.
    vtd_switch_all(s);
}

// Latches the root table address. Walks use s->root and not the register, so a store to the
// address register takes effect only with this command.
void vtd_handle_gcmd_srtp(IntelIommuDevice *s)
{
    const uint64_t value = vtd_get_quad_raw(s, DMAR_RTADDR_REG);
    s->root = value & vtd_addr_mask(s->aw_bits);
    s->root_extended = value & VTD_RTADDR_RTT;
    trace_vtd_reg_dmar_root(s->root, s->root_extended);
    vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_RTPS);
}

void vtd_handle_gcmd_sirtp(IntelIommuDevice *s)
{
    const uint64_t value = vtd_get_quad_raw(s, DMAR_IRTA_REG);
    // Size field 7 gives 1 << 8 = 256 entries. vtd_remap_msi refuses an index at or above this.
    s->intr_size = 1u << ((value & VTD_IRTA_SIZE_MASK) + 1);
    s->intr_root = value & vtd_addr_mask(s->aw_bits);
    s->intr_eime = value & VTD_IRTA_EIME;
    // Entries cached elsewhere came from the old table, so listeners are told to drop them all.
    vtd_iec_notify_all(s, true, 0, 0);
    trace_vtd_reg_ir_root(s->intr_root, s->intr_size);
    vtd_set_clear_mask_long(s, DMAR_GSTS_REG, 0, VTD_GSTS_IRTPS);
}

void vtd_handle_gcmd_ire(IntelIommuDevice *s, bool enable)
{
    trace_vtd_ir_enable(enable);
    s->intr_enabled = enable;
    vtd_set_clear_mask_long(s, DMAR_GSTS_REG, VTD_GSTS_IRES, enable ? VTD_GSTS_IRES : 0);
}

// Compares the command with the status register, where each enable bit shares the position of its
// command bit, to find what the guest changes. The two "set pointer" commands are one-shot and are
// tested in val alone, since their status bits stay set after the first use.
void vtd_handle_gcmd_write(IntelIommuDevice *s)
{
    const uint32_t status = vtd_get_long_raw(s, DMAR_GSTS_REG);
    const uint32_t val = vtd_get_long_raw(s, DMAR_GCMD_REG);
    const uint32_t changed = status ^ val;
    trace_vtd_reg_write_gcmd(status, val);
    if (changed & VTD_GCMD_TE) {
        vtd_handle_gcmd_te(s, val & VTD_GCMD_TE);
    }
    if (val & VTD_GCMD_SRTP) {
        vtd_handle_gcmd_srtp(s);
    }
    if (changed & VTD_GCMD_QIE) {
        vtd_handle_gcmd_qie(s, val & VTD_GCMD_QIE);
    }
    if (val & VTD_GCMD_SIRTP) {
        vtd_handle_gcmd_sirtp(s);
    }
    if (changed & VTD_GCMD_IRE) {
        vtd_handle_gcmd_ire(s, val & VTD_GCMD_IRE);
    }
}

// Once the guest has cleared the last fault condition, a pending event that was held back by the
// mask has nothing left to report and is dropped.
void vtd_handle_fsts_write(IntelIommuDevice *s)
{
    const uint32_t fsts = vtd_get_long_raw(s, DMAR_FSTS_REG);
    const uint32_t fectl = vtd_get_long_raw(s, DMAR_FECTL_REG);
    if ((fectl & VTD_CTL_IP) && !(fsts & (VTD_FSTS_PFO | VTD_FSTS_PPF | VTD_FSTS_IQE))) {
        vtd_set_clear_mask_long(s, DMAR_FECTL_REG, VTD_CTL_IP, 0);
        trace_vtd_fsts_clear_ip();
    }
}

// Shared by the fault and the completion event. A store that clears the mask while an event is
// pending sends that event now.
void vtd_handle_ctl_write(IntelIommuDevice *s, hwaddr ctl, hwaddr addr_reg, hwaddr data_reg)
{
    const uint32_t v = vtd_get_long_raw(s, ctl);
    if ((v & VTD_CTL_IP) && !(v & VTD_CTL_IM)) {
        vtd_send_event_msi(s, addr_reg, data_reg);
        vtd_set_clear_mask_long(s, ctl, VTD_CTL_IP, 0);
    }
}

// The same rule as vtd_handle_fsts_write, for the completion event: acknowledging the completion
// drops a masked event still pending.
void vtd_handle_ics_write(IntelIommuDevice *s)
{
    const uint32_t ics = vtd_get_long_raw(s, DMAR_ICS_REG);
    const uint32_t iectl = vtd_get_long_raw(s, DMAR_IECTL_REG);
    if ((iectl & VTD_CTL_IP) && !(ics & VTD_ICS_IWC)) {
        trace_vtd_reg_ics_clear_ip();
        vtd_set_clear_mask_long(s, DMAR_IECTL_REG, VTD_CTL_IP, 0);
    }
}

// ---- Register block ----

uint64_t vtd_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<IntelIommuDevice *>(opaque);
    trace_vtd_reg_read(addr, size);
    // An access running past the block reads as all ones and touches nothing. The region's sizes
    // are limited to 4 and 8 bytes, so size needs no further check below.
    if (addr + size > DMAR_REG_SIZE) {
        trace_vtd_err("Read MMIO over range.");
        return UINT64_MAX;
    }
    switch (addr) {
    case DMAR_RTADDR_REG:
        // Reads give the address in use, latched by the set-root command, and not a value stored
        // since then.
        return size == 4 ? uint32_t(s->root) : s->root;
    case DMAR_RTADDR_REG_HI:
        return s->root >> 32;
    case DMAR_IQA_REG: {
        // The base is the latched one, while the size bits come from the register as last written.
        const uint64_t v = s->iq | (vtd_get_quad(s, DMAR_IQA_REG) & VTD_IQA_QS_MASK);
        return size == 4 ? uint32_t(v) : v;
    }
    case DMAR_IQA_REG_HI:
        return s->iq >> 32;
    default:
        return size == 4 ? vtd_get_long(s, addr) : vtd_get_quad(s, addr);
    }
}

// Stores a 4- or 8-byte value by the write rule.
void vtd_store(IntelIommuDevice *s, hwaddr addr, uint64_t val, unsigned size)
{
    if (size == 4) {
        vtd_set_long(s, addr, uint32_t(val));
    } else {
        vtd_set_quad(s, addr, val);
    }
}

// Stores the value by the register's write rule first and then runs its side effect, since the
// handlers take their input from csr and not from val.
void vtd_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<IntelIommuDevice *>(opaque);
    trace_vtd_reg_write(addr, size, val);
    if (addr + size > DMAR_REG_SIZE) {
        trace_vtd_err("Write MMIO over range.");
        return;
    }
    switch (addr) {
    case DMAR_GCMD_REG:
        vtd_set_long(s, addr, uint32_t(val));
        vtd_handle_gcmd_write(s);
        break;
    case DMAR_CCMD_REG:
        vtd_store(s, addr, val, size);
        // The start bit is in the upper half, so a 4-byte store here merely prepares the command;
        // a guest using 4-byte stores starts it with the upper half, which should be written last.
        if (size == 8) {
            vtd_handle_ccmd_write(s);
        }
        break;
    case DMAR_CCMD_REG_HI:
        vtd_set_long(s, addr, uint32_t(val));
        vtd_handle_ccmd_write(s);
        break;
    case DMAR_FSTS_REG:
        vtd_set_long(s, addr, uint32_t(val));
        vtd_handle_fsts_write(s);
        break;
    // 32-bit registers: a wider store keeps and acts on its low half.
    case DMAR_FECTL_REG:
        vtd_set_long(s, addr, uint32_t(val));
        trace_vtd_reg_write_fectl(uint32_t(val));
        vtd_handle_ctl_write(s, DMAR_FECTL_REG, DMAR_FEADDR_REG, DMAR_FEDATA_REG);
        break;
    case DMAR_IECTL_REG:
        vtd_set_long(s, addr, uint32_t(val));
        trace_vtd_reg_write_iectl(uint32_t(val));
        vtd_handle_ctl_write(s, DMAR_IECTL_REG, DMAR_IEADDR_REG, DMAR_IEDATA_REG);
        break;
    // An 8-byte store keeps its low half only, so the register next to this one is not changed.
    case DMAR_IEADDR_REG:
        vtd_set_long(s, addr, uint32_t(val));
        break;
    case DMAR_IQT_REG:
        vtd_store(s, addr, val, size);
        vtd_handle_iqt_write(s);
        break;
    case DMAR_ICS_REG:
        vtd_set_long(s, addr, uint32_t(val));
        vtd_handle_ics_write(s);
        break;
    case DMAR_IOTLB_REG:
        vtd_store(s, addr, val, size);
        if (size == 8) {
            vtd_handle_iotlb_write(s);
        }
        break;
    case DMAR_IOTLB_REG_HI:
        vtd_set_long(s, addr, uint32_t(val));
        vtd_handle_iotlb_write(s);
        break;
    case DMAR_FRCD_REG_0_2:
        vtd_store(s, addr, val, size);
        // F lies in the upper 4 bytes, so a 4-byte store to this offset cannot alter the summary
        // bit.
        if (size == 8) {
            vtd_update_fsts_ppf(s);
        }
        break;
    case DMAR_FRCD_REG_0_3:
        vtd_set_long(s, addr, uint32_t(val));
        vtd_update_fsts_ppf(s);
        break;
    default:
        vtd_store(s, addr, val, size);
        break;
    }
}

const MemoryRegionOps vtd_mem_ops = {
    .read = vtd_mmio_read,
    .write = vtd_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

// ---- Device ----

void vtd_init(IntelIommuDevice *s)
{
    // Brings the unit to its reset state: latched state cleared, capabilities computed from the
    // properties, caches emptied, then register values and write rules defined. It runs at realize
    // and at every reset, so the IOTLB table must exist and is emptied, not created.
    X86IommuDevice *x86 = &s->x86_iommu;
    memset(s->csr, 0, sizeof s->csr);
    memset(s->wmask, 0, sizeof s->wmask);
    memset(s->w1cmask, 0, sizeof s->w1cmask);
    memset(s->womask, 0, sizeof s->womask);
    s->root = 0;
    s->root_extended = false;
    s->dmar_enabled = false;
    s->iq_head = 0;
    s->iq_tail = 0;
    s->iq = 0;
    s->iq_size = 0;
    s->qi_enabled = false;
    s->iq_last_desc_type = VTD_INV_DESC_NONE;
    s->iq_running = false;
    s->next_frcd_reg = 0;
    s->intr_enabled = false;

    s->cap = VTD_CAP_ND | VTD_CAP_SAGAW_39 | uint64_t(s->aw_bits - 1) << VTD_CAP_MGAW_SHIFT |
             VTD_CAP_FRO | VTD_CAP_SLLPS | VTD_CAP_PSI | VTD_CAP_NFR | VTD_CAP_MAMV;
    // The 39-bit format is offered in both configurations and the 48-bit one only at full width.
    // Context entries are later checked against these same bits.
    if (s->aw_bits == VTD_HOST_AW_48BIT) {
        s->cap |= VTD_CAP_SAGAW_48;
    }
    if (s->caching_mode) {
        s->cap |= VTD_CAP_CM;
    }
    s->ecap = VTD_ECAP_QI | VTD_ECAP_IRO;
    if (x86->intr_supported) {
        s->ecap |= VTD_ECAP_IR | VTD_ECAP_MHMV;
    }
    // Tests for ON alone; vtd_decide_config has resolved the automatic setting before the first
    // call.
    if (s->intr_eim == ON_OFF_AUTO_ON) {
        s->ecap |= VTD_ECAP_EIM;
    }
    if (x86->dt_supported) {
        s->ecap |= VTD_ECAP_DT;
    }
    if (x86->pt_supported) {
        s->ecap |= VTD_ECAP_PT;
    }

    vtd_compute_slpte_rsvd(s);
    vtd_reset_context_cache(s);
    vtd_reset_iotlb(s);

    vtd_define_long(s, DMAR_VER_REG, VTD_VER_VALUE, 0, 0);
    vtd_define_quad(s, DMAR_CAP_REG, s->cap, 0, 0);
    vtd_define_quad(s, DMAR_ECAP_REG, s->ecap, 0, 0);
    // Command bits read as 0. The guest learns their effect from the status register, which is
    // defined as read-only below.
    vtd_define_long(s, DMAR_GCMD_REG, 0, 0xff800000, 0);
    vtd_define_long_wo(s, DMAR_GCMD_REG, 0xff800000);
    vtd_define_long(s, DMAR_GSTS_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_RTADDR_REG, 0, 0xfffffffffffff000ull, 0);
    // The start and request bits and everything up to bit 33 are writable; bits 60:59, which
    // report what was done, are not.
    vtd_define_quad(s, DMAR_CCMD_REG, 0, 0xe0000003ffffffffull, 0);
    vtd_define_quad_wo(s, DMAR_CCMD_REG, 0x3ffff0000ull);
    // PFO and IQE are cleared by writing 1. PPF is left read-only because it is derived from the
    // fault records.
    vtd_define_long(s, DMAR_FSTS_REG, 0, 0, 0x11);
    // Events start out masked, here and for the completion event, so nothing is sent before the
    // guest has set an address and data and unmasked.
    vtd_define_long(s, DMAR_FECTL_REG, VTD_CTL_IM, VTD_CTL_IM, 0);
    vtd_define_long(s, DMAR_FEDATA_REG, 0, 0xffff, 0);
    vtd_define_long(s, DMAR_FEADDR_REG, 0, 0xfffffffc, 0);
    vtd_define_long(s, DMAR_FEUADDR_REG, 0, 0, 0);
    vtd_define_long(s, DMAR_PMEN_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_IQH_REG, 0, 0, 0);
    vtd_define_quad(s, DMAR_IQT_REG, 0, 0x7fff0, 0);
    vtd_define_quad(s, DMAR_IQA_REG, 0, 0xfffffffffffff007ull, 0);
    vtd_define_long(s, DMAR_ICS_REG, 0, 0, VTD_ICS_IWC);
    vtd_define_long(s, DMAR_IECTL_REG, VTD_CTL_IM, VTD_CTL_IM, 0);
    vtd_define_long(s, DMAR_IEDATA_REG, 0, 0xffffffff, 0);
    vtd_define_long(s, DMAR_IEADDR_REG, 0, 0xfffffffc, 0);
    vtd_define_long(s, DMAR_IEUADDR_REG, 0, 0, 0);
    // Leaves the size field in bits 3:0 and the extended-mode bit 11 writable along with the table
    // address.
    vtd_define_quad(s, DMAR_IRTA_REG, 0, 0xfffffffffffff80full, 0);
    vtd_define_quad(s, DMAR_IVA_REG, 0, 0xfffffffffffff07full, 0);
    // The whole writable part reads back as 0; vtd_handle_iotlb_write takes it through the raw
    // accessor.
    vtd_define_quad_wo(s, DMAR_IVA_REG, 0xfffffffffffff07full);
    vtd_define_quad(s, DMAR_IOTLB_REG, 0, 0xb003ffff00000000ull, 0);
    vtd_define_quad(s, DMAR_FRCD_REG_0_0, 0, 0, 0);
    // The guest may do one thing to a fault record: clear F by writing 1.
    vtd_define_quad(s, DMAR_FRCD_REG_0_2, 0, 0, VTD_FRCD_F);
}

void vtd_reset(Device *dev)
{
    IntelIommuDevice *s = INTEL_IOMMU_DEVICE(dev);
    vtd_init(s);
    // Listeners are told to drop their mappings, as the guest's tables no longer apply after a
    // reset.
    vtd_unmap_all_notifiers(s);
}

// ---- Interrupt remapping ----

constexpr uint64_t VTD_MSI_ADDR_HI_MASK = 0xffffffff00000000ull;
constexpr uint32_t VTD_MSI_ADDR_LO_MASK = 0xfff00000;
constexpr uint32_t VTD_MSI_ADDR_LO_FEE = 0xfee00000;
constexpr uint64_t VTD_MSI_ADDR_REMAPPABLE = 1u << 4;
constexpr uint64_t VTD_MSI_ADDR_SHV = 1u << 3;
constexpr uint64_t VTD_IRTE_P = 1;
constexpr uint64_t VTD_IRTE_RSVD_LO = 0x7000 | 0xff000000ull;
constexpr uint64_t VTD_IRTE_RSVD_HI = 0xfffffffffff00000ull;

enum VtdSourceValidation : unsigned {
    VTD_SVT_NONE = 0,
    VTD_SVT_ALL = 1,
    VTD_SVT_BUS = 2,
};

// Reads an interrupt entry and checks that it is present, well formed and open to the requester.
// Returns 0 or a negative fault reason. The caller must have checked index against intr_size.
int vtd_read_irte(IntelIommuDevice *s, uint32_t index, uint64_t *lo, uint64_t *hi,
                  uint16_t source_id)
{
    if (!vtd_read_pair(s->intr_root + hwaddr(index) * 16, lo, hi)) {
        trace_vtd_err("Memory read failed for IRTE.");
        return -VTD_FR_IR_ROOT_INVAL;
    }
    trace_vtd_ir_irte_get(index, *lo, *hi);
    if (!(*lo & VTD_IRTE_P)) {
        trace_vtd_err_irte(index, *lo, *hi);
        return -VTD_FR_IR_ENTRY_P;
    }
    if ((*lo & VTD_IRTE_RSVD_LO) || (*hi & VTD_IRTE_RSVD_HI)) {
        trace_vtd_err_irte(index, *lo, *hi);
        return -VTD_FR_IR_IRTE_RSVD;
    }
    // With no known requester there is nothing to compare, so source validation is skipped.
    if (source_id == X86_IOMMU_SID_INVALID) {
        return 0;
    }
    // Chooses which low function bits to ignore. With sq 3, functions 0 to 7 of one device all
    // match the entry's source id.
    static constexpr uint16_t sq_masks[] = {0xffff, 0xfffb, 0xfff9, 0xfff8};
    const uint16_t entry_sid = uint16_t(*hi);
    const unsigned sq = unsigned(*hi >> 16) & 3;
    const unsigned svt = unsigned(*hi >> 18) & 3;
    switch (svt) {
    case VTD_SVT_NONE:
        return 0;
    case VTD_SVT_ALL:
        if ((source_id ^ entry_sid) & sq_masks[sq]) {
            trace_vtd_err_irte_sid(index, source_id, entry_sid);
            return -VTD_FR_IR_SID_ERR;
        }
        return 0;
    case VTD_SVT_BUS: {
        const uint8_t bus = uint8_t(source_id >> 8);
        // Here the entry's source id holds a bus range, first bus in the low byte and last in the
        // high byte, both inclusive. 0x0502 accepts buses 2 to 5.
        const uint8_t first = uint8_t(entry_sid), last = uint8_t(entry_sid >> 8);
        if (bus < first || bus > last) {
            trace_vtd_err_irte_sid_bus(index, bus, first, last);
            return -VTD_FR_IR_SID_ERR;
        }
        return 0;
    }
    default:
        trace_vtd_err_irte_svt(index, svt);
        return -VTD_FR_IR_SID_ERR;
    }
}

int vtd_irte_to_irq(IntelIommuDevice *s, uint32_t index, RemappedIrq *irq, uint16_t source_id)
{
    uint64_t lo, hi;
    const int ret = vtd_read_irte(s, index, &lo, &hi, source_id);
    if (ret) {
        return ret;
    }
    irq->trigger_mode = uint8_t((lo >> 4) & 1);
    irq->vector = uint8_t(lo >> 16);
    irq->delivery_mode = uint8_t((lo >> 5) & 7);
    irq->dest = uint32_t(lo >> 32);
    // Without extended mode the 8-bit destination sits in bits 15:8 of the field, so 0x0300 means
    // APIC id 3.
    if (!s->intr_eime) {
        irq->dest = (irq->dest >> 8) & 0xff;
    }
    irq->dest_mode = uint8_t((lo >> 2) & 1);
    irq->redir_hint = uint8_t((lo >> 3) & 1);
    trace_vtd_ir_remap(index, irq->trigger_mode, irq->vector, irq->delivery_mode, irq->dest,
                       irq->dest_mode);
    return 0;
}

// Writes the remapped interrupt back as an ordinary MSI. Destination bits 7:0 go to address bits
// 19:12 and the rest to bits 63:40: destination 0x105, with the other fields 0, gives
// 0x100fee05000.
MSIMessage vtd_irq_to_msi(const RemappedIrq &irq)
{
    const uint64_t addr = (irq.msi_addr_last_bits & 3) | uint64_t(irq.dest_mode) << 2 |
                          uint64_t(irq.redir_hint) << 3 | uint64_t(irq.dest & 0xff) << 12 |
                          VTD_MSI_ADDR_LO_FEE | uint64_t(irq.dest & 0xffffff00) << 32;
    const uint32_t data = irq.vector | uint32_t(irq.delivery_mode) << 8 | 1u << 14 |
                          uint32_t(irq.trigger_mode) << 15;
    return {addr, data};
}

// Rewrites one interrupt message. Returns 0 with *dst ready to send, or a negative fault reason;
// *dst then still holds a copy of the source message, so callers must go by the return value.
int vtd_remap_msi(IntelIommuDevice *s, const MSIMessage &src, MSIMessage *dst, uint16_t source_id)
{
    trace_vtd_ir_remap_msi_req(src.address, src.data);
    *dst = src;
    if (!s || !s->intr_enabled) {
        trace_vtd_ir_remap_msi(src.address, src.data, dst->address, dst->data);
        return 0;
    }
    // This test and the next come before the remappable bit is looked at, so they apply to
    // messages in either format while remapping is on.
    if (src.address & VTD_MSI_ADDR_HI_MASK) {
        trace_vtd_err("MSI address high 32 bits non-zero when Interrupt Remapping enabled.");
        return -VTD_FR_IR_REQ_RSVD;
    }
    if ((src.address & VTD_MSI_ADDR_LO_MASK) != VTD_MSI_ADDR_LO_FEE) {
        trace_vtd_err("MSI addr low 32 bit invalid.");
        return -VTD_FR_IR_REQ_RSVD;
    }
    // A message in the ordinary format is passed on unchanged even with remapping enabled.
    if (!(src.address & VTD_MSI_ADDR_REMAPPABLE)) {
        trace_vtd_ir_remap_msi(src.address, src.data, dst->address, dst->data);
        return 0;
    }
    const bool shv = src.address & VTD_MSI_ADDR_SHV;
    // Address bit 2 is bit 15 of the index, and address bits 19:5 are its low 15 bits. With the
    // flag in bit 3 set, the low half of data is added: 0xfee00058 with data 3 gives 2 + 3 = entry
    // 5.
    uint16_t index = uint16_t(((src.address >> 2) & 1) << 15 | ((src.address >> 5) & 0x7fff));
    if (shv) {
        index = uint16_t(index + (src.data & 0xffff));
    }
    // The entry must lie inside the table the guest gave.
    if (index >= s->intr_size) {
        trace_vtd_err("Interrupt remapping index beyond the table.");
        return -VTD_FR_IR_REQ_RSVD;
    }
    RemappedIrq irq{};
    const int ret = vtd_irte_to_irq(s, index, &irq, source_id);
    if (ret) {
        return ret;
    }
    if (shv) {
        trace_vtd_ir_remap_type("MSI");
        if (src.data & 0xffff0000) {
            trace_vtd_err_ir_msi_invalid(source_id, src.address, src.data);
            return -VTD_FR_IR_REQ_RSVD;
        }
    } else {
        trace_vtd_ir_remap_type("IOAPIC");
        const uint8_t vector = uint8_t(src.data);
        const uint8_t trigger = uint8_t((src.data >> 15) & 1);
        // Differences between the message and the entry are only traced; the values from the entry
        // are the ones delivered.
        if (vector != irq.vector) {
            trace_vtd_warn_ir_vector(source_id, index, vector, irq.vector);
        }
        if (trigger != irq.trigger_mode) {
            trace_vtd_warn_ir_trigger(source_id, index, trigger, irq.trigger_mode);
        }
    }
    irq.msi_addr_last_bits = uint8_t(src.address & 3);
    *dst = vtd_irq_to_msi(irq);
    trace_vtd_ir_remap_msi(src.address, src.data, dst->address, dst->data);
    return 0;
}

int vtd_int_remap(X86IommuDevice *iommu, MSIMessage *src, MSIMessage *dst, uint16_t sid)
{
    return vtd_remap_msi(INTEL_IOMMU_DEVICE(iommu), *src, dst, sid);
}

// The interrupt window is meant for writes; a read gives 0 and no error.
MemTxResult vtd_ir_window_read(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                               MemTxAttrs attrs)
{
    *data = 0;
    return MEMTX_OK;
}

// A message that does not remap is dropped; the fault registers do not
// record it.
MemTxResult vtd_ir_window_write(void *opaque, hwaddr addr, uint64_t value, unsigned size,
                                MemTxAttrs attrs)
{
    // addr is an offset within the window, so its base is added back before decoding. The
    // requester's source id comes from the transaction attributes; if they are unspecified, source
    // validation is skipped.
    auto *s = static_cast<IntelIommuDevice *>(opaque);
    const MSIMessage src = {VTD_INTERRUPT_ADDR_FIRST + addr, uint32_t(value)};
    const uint16_t sid = attrs.unspecified ? X86_IOMMU_SID_INVALID : uint16_t(attrs.other);
    MSIMessage dst;
    if (vtd_remap_msi(s, src, &dst, sid)) {
        return MEMTX_ERROR;
    }
    APICCommonClass *apic = APIC_COMMON_CLASS(apic_get_class());
    if (apic && apic->send_msi) {
        apic->send_msi(dst.address, dst.data);
    }
    return MEMTX_OK;
}

const MemoryRegionOps vtd_mem_ir_ops = {
    .read_with_attrs = vtd_ir_window_read,
    .write_with_attrs = vtd_ir_window_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void vtd_bus_table_free(gpointer value)
{
    auto *t = static_cast<VtdBusTable *>(value);
    g_free(t);
}

// Called by the PCI layer for a function's DMA space. devfn indexes a per-bus array of 256, hence
// the assertion.
AddressSpace *vtd_host_dma_space(PCIBus *bus, void *opaque, int devfn)
{
    auto *s = static_cast<IntelIommuDevice *>(opaque);
    assert(0 <= devfn && devfn < 256);
    return &vtd_find_add_as(s, bus, devfn)->as;
}

// Checks the properties and turns the automatic eim setting into on or off. It has to come before
// vtd_init, which builds the capabilities from the result.
bool vtd_decide_config(IntelIommuDevice *s, Error **errp)
{
    X86IommuDevice *x86 = &s->x86_iommu;
    if (s->intr_eim == ON_OFF_AUTO_ON && !x86->intr_supported) {
        error_set_generic(errp, "eim=on cannot be selected without intremap=on");
        return false;
    }
    // Automatic means on only if x-buggy-eim is set and interrupt remapping is available; without
    // the override it becomes off and so passes the next test.
    if (s->intr_eim == ON_OFF_AUTO_AUTO) {
        s->intr_eim = s->buggy_eim && x86->intr_supported ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    // No accelerator here offers the split interrupt chip that eim needs.
    if (s->intr_eim == ON_OFF_AUTO_ON && !s->buggy_eim) {
        error_set_generic(errp, "eim=on requires accel=kvm,kernel-irqchip=split");
        return false;
    }
    if (s->aw_bits != VTD_HOST_AW_39BIT && s->aw_bits != VTD_HOST_AW_48BIT) {
        error_set_generic(errp, "Supported values for x-aw-bits are: %d, %d", VTD_HOST_AW_39BIT,
                          VTD_HOST_AW_48BIT);
        return false;
    }
    return true;
}

void vtd_iotlb_free_value(gpointer value)
{
    g_free(value);
}

// Creation order matters: the configuration is settled, the hash tables are made, and then
// vtd_init, which asserts that the IOTLB exists. The PCI hook comes last, because it can ask for
// spaces that need the finished device.
void vtd_realize(Device *dev, Error **errp)
{
    IntelIommuDevice *s = INTEL_IOMMU_DEVICE(dev);
    s->x86_iommu.kind = IOMMU_KIND_INTEL;
    if (!vtd_decide_config(s, errp)) {
        return;
    }
    memory_region_init_io(&s->csrmem, OBJECT(s), &vtd_mem_ops, s, "intel_iommu", DMAR_REG_SIZE);
    // The unit does not decode DMA to its registers, whether the master's
    // DMA comes through one of the unit's spaces or bypasses it.
    memory_region_set_no_dma(&s->csrmem);
    sysbus_init_mmio(SYS_BUS_DEVICE(s), &s->csrmem);
    // Keys and values are heap blocks owned by the table, so removing, replacing or clearing
    // entries frees them.
    s->iotlb = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, vtd_iotlb_free_value);
    // Keyed by the bus pointer stored as a 64-bit integer, because bus numbers can change when the
    // guest programs its bridges.
    s->bus_tables = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, vtd_bus_table_free);
    vtd_init(s);
    sysbus_mmio_map(SYS_BUS_DEVICE(s), 0, Q35_HOST_BRIDGE_IOMMU_ADDR);
    // Every function's bus-master space is taken at machine-done, so the
    // board's own functions come here too.
    PCMachine *pcms = PC_MACHINE(zdev_get_machine());
    pci_setup_iommu(pcms->bus, vtd_host_dma_space, s);
    // The IOAPIC sends its interrupts through the space of devfn 0 on the root bus, so its writes
    // to the interrupt window are remapped like a device's.
    pcms->ioapic_as = vtd_host_dma_space(pcms->bus, s, 0);
}

void vtd_unrealize(Device *dev, Error **errp)
{
    IntelIommuDevice *s = INTEL_IOMMU_DEVICE(dev);
    // The table may not exist if realize stopped at the configuration check.
    if (s->iotlb) {
        g_hash_table_destroy(s->iotlb);
        s->iotlb = nullptr;
    }
}

int vtd_post_load(void *opaque, int version_id)
{
    auto *s = static_cast<IntelIommuDevice *>(opaque);
    // The running device keeps both inside their ranges; a stream that
    // does not would index past the one fault register or walk
    // descriptors outside the ring.
    if (s->next_frcd_reg >= DMAR_FRCD_REG_NR) {
        return -EINVAL;
    }
    // A size of 0 means the queue was never set up, and then the head has to be 0. The tail is not
    // tested here, because vtd_run_queue checks it before each descriptor.
    if (s->iq_size ? s->iq_head >= s->iq_size : s->iq_head != 0) {
        return -EINVAL;
    }
    // dmar_enabled has just been loaded, and the regions still follow the state from before the
    // load.
    vtd_switch_all(s);
    return 0;
}

const DeviceProperty vtd_properties[] = {
    DEFINE_PROP_UINT32("version", IntelIommuDevice, version, 0),
    DEFINE_PROP_ON_OFF_AUTO("eim", IntelIommuDevice, intr_eim, ON_OFF_AUTO_AUTO),
    DEFINE_PROP_BOOL("x-buggy-eim", IntelIommuDevice, buggy_eim, false),
    DEFINE_PROP_UINT8("x-aw-bits", IntelIommuDevice, aw_bits, VTD_HOST_AW_39BIT),
    DEFINE_PROP_BOOL("caching-mode", IntelIommuDevice, caching_mode, false),
    DEFINE_PROP_END_OF_LIST(),
};

void vtd_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    X86IommuDeviceClass *x86 = X86_IOMMU_CLASS(klass);
    dc->reset = vtd_reset;
    dc->vmsd = &vmstate_vtd;
    dc->unrealize = vtd_unrealize;
    device_class_set_props(dc, vtd_properties);
    dc->hotpluggable = false;
    dc->user_creatable = true;
    dc->desc = "Intel IOMMU (VT-d) DMA Remapping device";
    x86->realize = vtd_realize;
    x86->remap_interrupt = vtd_int_remap;
}

const TypeRegistration vtd_info = {
    .name = TYPE_INTEL_IOMMU_DEVICE,
    .parent = TYPE_X86_IOMMU_DEVICE,
    .instance_size = sizeof(IntelIommuDevice),
    .class_init = vtd_class_init,
};

void vtd_iommu_memory_region_class_init(ObjectClass *klass, void *data)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_CLASS(klass);
    imrc->translate = vtd_translate;
    imrc->notify_flag_changed = vtd_notify_flag_changed;
    imrc->replay = vtd_replay;
}

const TypeRegistration vtd_iommu_memory_region_info = {
    .name = TYPE_INTEL_IOMMU_MEMORY_REGION,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = vtd_iommu_memory_region_class_init,
};

void vtd_register_types()
{
    type_register_static(&vtd_info);
    type_register_static(&vtd_iommu_memory_region_info);
}

} // namespace

type_init(vtd_register_types)

const VMStateField vtd_vmstate_fields[] = {
    VMSTATE_UINT64(root, IntelIommuDevice),
    VMSTATE_UINT64(intr_root, IntelIommuDevice),
    VMSTATE_UINT64(iq, IntelIommuDevice),
    VMSTATE_UINT32(intr_size, IntelIommuDevice),
    VMSTATE_UINT16(iq_head, IntelIommuDevice),
    VMSTATE_UINT16(iq_tail, IntelIommuDevice),
    VMSTATE_UINT16(iq_size, IntelIommuDevice),
    VMSTATE_UINT16(next_frcd_reg, IntelIommuDevice),
    VMSTATE_UINT8_ARRAY(csr, IntelIommuDevice, DMAR_REG_SIZE),
    VMSTATE_UINT8(iq_last_desc_type, IntelIommuDevice),
    VMSTATE_BOOL(root_extended, IntelIommuDevice),
    VMSTATE_BOOL(dmar_enabled, IntelIommuDevice),
    VMSTATE_BOOL(qi_enabled, IntelIommuDevice),
    VMSTATE_BOOL(intr_enabled, IntelIommuDevice),
    VMSTATE_BOOL(intr_eime, IntelIommuDevice),
    VMSTATE_END_OF_LIST(),
};

// Holds the registers and the latched state derived from them. Write masks and capabilities are
// not included, since vtd_init rebuilds them from the properties; the IOTLB and context caches are
// left out too and refill from the guest's tables.
const VMStateDescription vmstate_vtd = {
    .name = "iommu-intel",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_IOMMU,
    .post_load = vtd_post_load,
    .fields = vtd_vmstate_fields,
};

// Returns the function's DMA space, building it on first use. The table keeps it, so later calls
// with the same bus and devfn give the same pointer.
VtdDeviceSpace *vtd_find_add_as(IntelIommuDevice *s, PCIBus *bus, int devfn)
{
    uint64_t key = uint64_t(uintptr_t(bus));
    auto *table = static_cast<VtdBusTable *>(g_hash_table_lookup(s->bus_tables, &key));
    if (!table) {
        table = g_new0(VtdBusTable, 1);
        table->bus = bus;
        auto *k = g_new(uint64_t, 1);
        *k = key;
        g_hash_table_insert(s->bus_tables, k, table);
    }
    if (VtdDeviceSpace *as = table->dev_as[devfn]) {
        return as;
    }
    auto *as = g_new0(VtdDeviceSpace, 1);
    table->dev_as[devfn] = as;
    as->bus = bus;
    as->devfn = uint8_t(devfn);
    as->iommu_state = s;
    as->context_cache_entry.gen = 0;
    Object *owner = OBJECT(s);
    memory_region_init_iommu(&as->iommu, sizeof(as->iommu), TYPE_INTEL_IOMMU_MEMORY_REGION, owner,
                             "intel_iommu_dmar", UINT64_MAX);
    memory_region_init_alias(&as->sys_alias, owner, "vtd_sys_alias", get_system_memory(), 0,
                             memory_region_size(get_system_memory()));
    memory_region_init_io(&as->iommu_ir, owner, &vtd_mem_ir_ops, s, "intel_iommu_ir",
                          VTD_INTERRUPT_ADDR_SIZE);
    memory_region_init(&as->root, owner, "vtd_root", UINT64_MAX);
    // Priority 64 puts the interrupt window above the other regions, so writes to it are handled
    // as interrupts whether DMA is translated or not.
    memory_region_add_subregion_overlap(&as->root, VTD_INTERRUPT_ADDR_FIRST, &as->iommu_ir, 64);
    g_autofree char *name = g_strdup_printf("intel_iommu_devfn_%d", devfn);
    address_space_init(&as->as, &as->root, name);
    // Same offset and priority as the IOMMU region added below; vtd_switch_address_space keeps
    // just one of the two enabled.
    memory_region_add_subregion_overlap(&as->root, 0, &as->sys_alias, 1);
    // Untranslated DMA does not reach the unit's registers either; the hole
    // is there only while the system alias is.
    memory_region_init_io(&as->regs_hole, owner, &unassigned_mem_ops, nullptr, "vtd_regs_hole",
                          0x1000);
    // Priority 2 places the hole above the system alias, so it hides the register page from direct
    // DMA.
    memory_region_add_subregion_overlap(&as->root, Q35_HOST_BRIDGE_IOMMU_ADDR, &as->regs_hole, 2);
    memory_region_add_subregion_overlap(&as->root, 0, MEMORY_REGION(&as->iommu), 1);
    // Needs the regions set up above, and puts a space created late into the mode the unit is
    // already in.
    vtd_switch_address_space(as);
    return as;
}

// Records a DMA fault and raises the fault event if it is the first one pending. A fault is
// dropped when overflow is already flagged, when the same source has a pending record, or when the
// next record is still in use.
void vtd_report_fault(IntelIommuDevice *s, uint16_t source_id, hwaddr addr, VtdFaultReason reason,
                      bool is_write)
{
    assert(reason < VTD_FR_MAX);
    // Read once, before anything changes: the tests below and vtd_generate_fault_event need the
    // status as it was before this fault.
    const uint32_t fsts = vtd_get_long_raw(s, DMAR_FSTS_REG);
    trace_vtd_dmar_fault(source_id, reason, addr, is_write);
    if (fsts & VTD_FSTS_PFO) {
        trace_vtd_err("New fault is not recorded due to Primary Fault Overflow.");
        return;
    }
    if (vtd_try_collapse_fault(s, source_id)) {
        trace_vtd_err("New fault is not recorded due to compression of faults.");
        return;
    }
    if (vtd_is_frcd_set(s, s->next_frcd_reg)) {
        trace_vtd_err("Next Fault Recording Reg is used, new fault is not recorded, set PFO "
                      "field.");
        // The guest has not yet cleared this record. It is kept, the new fault is lost, and
        // overflow is flagged; later faults are then dropped until the guest clears the flag.
        vtd_set_clear_mask_long(s, DMAR_FSTS_REG, 0, VTD_FSTS_PFO);
        return;
    }
    vtd_record_frcd(s, s->next_frcd_reg, source_id, addr, reason, is_write);
    // An earlier fault is still pending and its event has been raised, so this one is recorded
    // silently and the index of the first record is left as it is.
    if (fsts & VTD_FSTS_PPF) {
        trace_vtd_err("There are pending faults already, fault event is not generated.");
        vtd_set_frcd_and_update_ppf(s, s->next_frcd_reg);
        s->next_frcd_reg = next_frcd(s->next_frcd_reg);
        return;
    }
    // Points the guest at the first pending record, before F and the summary bit announce it.
    vtd_set_clear_mask_long(s, DMAR_FSTS_REG, VTD_FSTS_FRI_MASK,
                            uint32_t(s->next_frcd_reg) << VTD_FSTS_FRI_SHIFT);
    vtd_set_frcd_and_update_ppf(s, s->next_frcd_reg);
    s->next_frcd_reg = next_frcd(s->next_frcd_reg);
    // Takes the earlier status on purpose: the summary bit is set by now, and passing the present
    // value would hold the event back.
    vtd_generate_fault_event(s, fsts);
}
