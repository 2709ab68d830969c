// The guest memory map: memory regions, their access dispatch, address
// spaces with their flat views, memory listeners, ioeventfds, coalesced MMIO
// ranges and IOMMU regions; and the region side of RAM and dirty logging.
//
// The map is a tree of regions.  A region is a container of subregions
// placed at offsets inside it, an alias showing a window of another region,
// or a leaf (RAM, ROM, ROM device, RAM device, I/O callbacks, IOMMU).
// Devices embed their regions, initialise them in place and map them into
// a container.  Every change of the tree runs under the big lock inside a
// begin/commit transaction; the outermost commit renders each address
// space's root into an immutable flat view (sorted, non-overlapping
// ranges), builds its page map and tells the listeners what changed.
// Readers on other threads (vCPUs, device threads) only look at flat views,
// under RCU.
//
// Sizes are Int128 so that a region may span all 2^64 bytes; initialisers
// take a 64-bit size in which UINT64_MAX stands for 2^64.
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "exec/hwaddr.h"
#include "exec/memattrs.h"
#include "util/fprintf-fn.h"
#include "util/int128.h"
#include "util/intrusive-list.h"
#include "util/intrusive-tailq.h"
#include "util/rcu.h"
#include "zom/object.h"

struct AddressSpace;
struct CPUState;
struct Error;
struct EventNotifier;
struct FlatView;
struct IOMMUMemoryRegion;
struct MemoryListener;
struct MemoryRegion;
struct PhysDispatch;
struct RAMBlock;

// Addresses of the linear RAM address space (RAM blocks, dirty bitmaps).
typedef uint64_t ram_addr_t;

#define TYPE_MEMORY_REGION "zyva:memory-region"
#define MEMORY_REGION(obj) OBJECT_CHECK(MemoryRegion, (obj), TYPE_MEMORY_REGION)

#define TYPE_IOMMU_MEMORY_REGION "zyva:iommu-memory-region"
#define IOMMU_MEMORY_REGION(obj) OBJECT_CHECK(IOMMUMemoryRegion, (obj), TYPE_IOMMU_MEMORY_REGION)
#define IOMMU_MEMORY_REGION_CLASS(klass)                                                           \
    OBJECT_CLASS_CHECK(IOMMUMemoryRegionClass, (klass), TYPE_IOMMU_MEMORY_REGION)
#define IOMMU_MEMORY_REGION_GET_CLASS(obj)                                                         \
    OBJECT_GET_CLASS(IOMMUMemoryRegionClass, (obj), TYPE_IOMMU_MEMORY_REGION)

// ---- Access operations ----

// Byte order of a region's callbacks.  Native is the guest's, little-endian
// for this target.
enum DeviceEndian : int {
    DEVICE_NATIVE_ENDIAN = 0,
    DEVICE_BIG_ENDIAN = 1,
    DEVICE_LITTLE_ENDIAN = 2,
};

typedef uint32_t CPUReadMemoryFunc(void *opaque, hwaddr addr);
typedef void CPUWriteMemoryFunc(void *opaque, hwaddr addr, uint32_t value);

// Old-style callbacks, indexed by log2 of the size (1, 2 and 4 bytes).
struct MemoryRegionMmio {
    CPUReadMemoryFunc *read[3];
    CPUWriteMemoryFunc *write[3];
};

// A device's constant table of access callbacks.  In both size records a
// zero minimum means 1; a zero maximum means 4 for impl and sets no bound
// for valid.
struct MemoryRegionOps {
    uint64_t (*read)(void *opaque, hwaddr addr, unsigned size);
    void (*write)(void *opaque, hwaddr addr, uint64_t data, unsigned size);
    MemTxResult (*read_with_attrs)(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                                   MemTxAttrs attrs);
    MemTxResult (*write_with_attrs)(void *opaque, hwaddr addr, uint64_t data, unsigned size,
                                    MemTxAttrs attrs);
    // Direct host access to a piece of the region: returns the host
    // pointer and sets the piece's size and its offset in the region.
    void *(*request_ptr)(void *opaque, hwaddr addr, unsigned *size, unsigned *offset);

    DeviceEndian endianness;

    // What the guest may do, checked on the whole access before it is cut
    // to impl: another size, or an unaligned access without unaligned, is
    // refused as a guest error and answered as unassigned.  accepts, when
    // set, then decides on pieces of at most max_access_size (4 without).
    struct {
        unsigned min_access_size;
        unsigned max_access_size;
        bool unaligned;
        bool (*accepts)(void *opaque, hwaddr addr, unsigned size, bool is_write);
    } valid;
    // What the callbacks implement; accesses are split or widened to fit.
    struct {
        unsigned min_access_size;
        unsigned max_access_size;
        bool unaligned;
    } impl;

    // Used when neither read nor read_with_attrs (write nor
    // write_with_attrs) is given.
    MemoryRegionMmio old_mmio;
};

// Rejects every access (decode error); the table of containers, aliases
// and regions without callbacks.
extern const MemoryRegionOps unassigned_mem_ops;
// Loads and stores of 1 to 8 bytes at the RAM of a RAM-device region; the
// opaque is the region.
extern const MemoryRegionOps ram_device_mem_ops;

// ---- Regions ----

// A coalesced-MMIO range of a region: offsets in the region.
struct AddrRange {
    Int128 start;
    Int128 size;
};

struct CoalescedMemoryRange {
    AddrRange addr;
    ITailLink<CoalescedMemoryRange> link;
};

// A write of `data` (when match_data) to `addr` only signals `e`.  The
// range is an offset in the region, or an address-space address once the
// ioeventfd is placed in an address space.
struct MemoryRegionIoeventfd {
    AddrRange addr;
    bool match_data;
    // In the region's byte order.
    uint64_t data;
    EventNotifier *e;
};

// An object of type "zyva:memory-region", embedded in its owner's state.
//
// The tree fields are changed only under the big lock.  Fields read by
// accesses on other threads while the tree may change (readonly,
// romd_mode, dirty_log_mask) are written with relaxed std::atomic_ref
// stores and read on those threads through std::atomic_ref.
struct MemoryRegion {
    Object parent_obj;

    // A ROM device reads straight from its RAM while this is set.
    bool romd_mode;
    bool ram;
    // A page-splitting region of the page map; only chooses trace events.
    bool subpage;
    bool readonly;
    bool rom_device;
    bool flush_coalesced_mmio;
    // Accesses from a vCPU take the big lock.
    bool global_locking;
    // One bit per dirty-memory client whose log is on for this region.
    uint8_t dirty_log_mask;
    bool is_iommu;
    // No bus master reaches the region, whichever address space it comes
    // through: DMA onto it fails as DMA into a hole does.  CPU accesses are
    // untouched.
    bool no_dma;
    RAMBlock *ram_block;
    // Carries the region's reference count.
    Object *owner;
    const MemoryRegionOps *ops;
    void *opaque;
    // The region this one is mapped into; null while unmapped.
    MemoryRegion *container;
    // 0 to 2^64 inclusive.
    Int128 size;
    // Offset inside the container.
    hwaddr addr;
    void (*destructor)(MemoryRegion *mr);
    uint64_t align;
    // A leaf: answers accesses itself and is rendered into flat views.
    bool terminates;
    bool ram_device;
    bool enabled;
    MemoryRegion *alias;
    // Offset in the aliased region seen at offset 0 of the alias.
    hwaddr alias_offset;
    // Higher wins among overlapping siblings.
    int32_t priority;
    // Mapped subregions by descending priority, newest first among equals.
    ITailHead<MemoryRegion> subregions;
    ITailLink<MemoryRegion> subregions_link;
    ITailHead<CoalescedMemoryRange> coalesced;
    char *name;
    unsigned ioeventfd_nb;
    // Sorted in the ioeventfd order.
    MemoryRegionIoeventfd *ioeventfds;
};

// A window of a flat view: the region seen there and where.
struct MemoryRegionSection {
    MemoryRegion *mr;
    FlatView *fv;
    hwaddr offset_within_region;
    Int128 size;
    hwaddr offset_within_address_space;
    bool readonly;
};

// ---- IOMMU regions ----

enum IOMMUAccessFlags : int {
    IOMMU_NONE = 0,
    IOMMU_RO = 1,
    IOMMU_WO = 2,
    IOMMU_RW = 3,
};

// One translated page: iova to iova + addr_mask maps to translated_addr in
// target_as.
struct IOMMUTLBEntry {
    AddressSpace *target_as;
    hwaddr iova;
    hwaddr translated_addr;
    hwaddr addr_mask;
    IOMMUAccessFlags perm;
};

enum IOMMUNotifierFlag : int {
    IOMMU_NOTIFIER_NONE = 0,
    IOMMU_NOTIFIER_UNMAP = 1,
    IOMMU_NOTIFIER_MAP = 2,
    IOMMU_NOTIFIER_ALL = IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP,
};

struct IOMMUNotifier;
typedef void (*IOMMUNotify)(IOMMUNotifier *notifier, IOMMUTLBEntry *data);

// Owned by its registrant.
struct IOMMUNotifier {
    IOMMUNotify notify;
    IOMMUNotifierFlag notifier_flags;
    // Inclusive range of I/O virtual addresses of interest.
    hwaddr start;
    hwaddr end;
    IListLink<IOMMUNotifier> node;
};

static inline void iommu_notifier_init(IOMMUNotifier *n, IOMMUNotify fn, IOMMUNotifierFlag flags,
                                       hwaddr start, hwaddr end)
{
    n->notify = fn;
    n->notifier_flags = flags;
    n->start = start;
    n->end = end;
}

// Abstract: concrete IOMMU models derive their own region type.
struct IOMMUMemoryRegion {
    MemoryRegion parent_obj;
    // Most recently registered first.
    IListHead<IOMMUNotifier> iommu_notify;
    // The union of the notifiers' flags as last told to the class.
    IOMMUNotifierFlag iommu_notify_flags;
};

// Attribute numbers of get_attr are the model's own.
typedef int IOMMUMemoryRegionAttr;

struct IOMMUMemoryRegionClass {
    ObjectClass parent_class;

    // flag is the access kind (IOMMU_NONE when replaying).
    IOMMUTLBEntry (*translate)(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags flag);
    uint64_t (*get_min_page_size)(IOMMUMemoryRegion *iommu);
    void (*notify_flag_changed)(IOMMUMemoryRegion *iommu, IOMMUNotifierFlag old_flags,
                                IOMMUNotifierFlag new_flags);
    void (*replay)(IOMMUMemoryRegion *iommu, IOMMUNotifier *notifier);
    int (*get_attr)(IOMMUMemoryRegion *iommu, IOMMUMemoryRegionAttr attr, void *data);
};

// ---- Listeners ----

// Filled and owned by the client; every callback may be null.  A listener
// is registered on at most one address space at a time and must be
// unregistered before its address space is destroyed.  Lists of listeners
// are ordered by ascending priority, equal priorities in registration
// order; "forward" calls go in list order, "reverse" calls the other way.
struct MemoryListener {
    void (*begin)(MemoryListener *listener);
    void (*commit)(MemoryListener *listener);
    void (*region_add)(MemoryListener *listener, MemoryRegionSection *section);
    void (*region_del)(MemoryListener *listener, MemoryRegionSection *section);
    void (*region_nop)(MemoryListener *listener, MemoryRegionSection *section);
    void (*log_start)(MemoryListener *listener, MemoryRegionSection *section, uint8_t old_mask,
                      uint8_t new_mask);
    void (*log_stop)(MemoryListener *listener, MemoryRegionSection *section, uint8_t old_mask,
                     uint8_t new_mask);
    void (*log_sync)(MemoryListener *listener, MemoryRegionSection *section);
    void (*log_global_start)(MemoryListener *listener);
    void (*log_global_stop)(MemoryListener *listener);
    void (*eventfd_add)(MemoryListener *listener, MemoryRegionSection *section, bool match_data,
                        uint64_t data, EventNotifier *e);
    void (*eventfd_del)(MemoryListener *listener, MemoryRegionSection *section, bool match_data,
                        uint64_t data, EventNotifier *e);
    void (*coalesced_mmio_add)(MemoryListener *listener, MemoryRegionSection *section, hwaddr addr,
                               hwaddr len);
    void (*coalesced_mmio_del)(MemoryListener *listener, MemoryRegionSection *section, hwaddr addr,
                               hwaddr len);
    int32_t priority;
    // Set by registration, cleared by unregistration.
    AddressSpace *address_space;
    ITailLink<MemoryListener> link;
    ITailLink<MemoryListener> link_as;
};

// ---- Flat views and address spaces ----

struct FlatRange {
    // A reference is held on its owner.
    MemoryRegion *mr;
    hwaddr offset_in_region;
    AddrRange addr;
    uint8_t dirty_log_mask;
    bool romd_mode;
    // The region's own readonly or that of any region above it.
    bool readonly;
};

// Immutable once built; shared by the address spaces that render the same
// root; freed after an RCU grace period once its count drops to zero.
struct FlatView {
    RcuHead rcu;
    std::atomic<uint32_t> ref;
    // Sorted by start, non-overlapping.
    FlatRange *ranges;
    unsigned nr;
    unsigned nr_allocated;
    // The page map built from the ranges.
    PhysDispatch *dispatch;
    // Null only for the empty view.
    MemoryRegion *root;
};

// Storage is the caller's (often embedded in a device record, so usable
// zero-filled).
struct AddressSpace {
    RcuHead rcu;
    char *name;
    MemoryRegion *root;
    // RCU-protected: read through address_space_to_flatview() or
    // address_space_get_flatview(); holds one reference.
    FlatView *current_map;
    int ioeventfd_nb;
    MemoryRegionIoeventfd *ioeventfds;
    ITailHead<MemoryListener> listeners;
    ITailLink<AddressSpace> address_spaces_link;
    // Destroyed, and its freeing still queued for after a grace period.
    bool destroy_pending;
};

// The special regions of the page map, made at start-up: what nobody
// claims, RAM pages whose writes are tracked, read-only RAM, and pages with
// watchpoints.
extern MemoryRegion io_mem_unassigned;
extern MemoryRegion io_mem_notdirty;
extern MemoryRegion io_mem_rom;
extern MemoryRegion io_mem_watch;

// ---- Regions: initialisation and queries ----

// The storage is the caller's; the region is initialised in place as an
// object.  A named region becomes the child "<escaped name>[*]" of its
// owner (or of "/machine/unattached"), which then holds its only
// reference; an unnamed region keeps its creation reference.
void memory_region_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size);
// A null ops means the unassigned table.
void memory_region_init_io(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                           void *opaque, const char *name, uint64_t size);
// Offset x of the alias shows offset x + offset of orig.
void memory_region_init_alias(MemoryRegion *mr, Object *owner, const char *name, MemoryRegion *orig,
                              hwaddr offset, uint64_t size);
// Tears a region down without the object model, for owners that free its
// storage themselves; no subregions, no open transaction.
void memory_region_destroy(MemoryRegion *mr);

// A size of 2^64 reads as UINT64_MAX.
uint64_t memory_region_size(MemoryRegion *mr);
// An unnamed region takes, on first call, the name under which it is a
// child of its parent; an unnamed orphan reads as "anonymous".
const char *memory_region_name(MemoryRegion *mr);
// The object holding the region as a child (not the owner field).
Object *memory_region_owner(MemoryRegion *mr);
// Take or drop a reference on the owner; nothing for null or ownerless.
void memory_region_ref(MemoryRegion *mr);
void memory_region_unref(MemoryRegion *mr);

bool memory_region_is_ram(MemoryRegion *mr);
bool memory_region_is_ram_device(MemoryRegion *mr);
// A ROM device in ROM mode.
bool memory_region_is_romd(MemoryRegion *mr);
bool memory_region_is_rom(MemoryRegion *mr);
bool memory_region_is_mapped(MemoryRegion *mr);
uint64_t memory_region_get_alignment(const MemoryRegion *mr);
// Read-only with the big lock: whether the region is an IOMMU region
// (following aliases).
bool memory_region_is_iommu(MemoryRegion *mr);
// The IOMMU region at the end of the alias chain, or null.
IOMMUMemoryRegion *memory_region_get_iommu(MemoryRegion *mr);

// ---- Regions: tree changes (big lock; each is its own transaction) ----

// Maps at priority 0; the subregion must be unmapped.
void memory_region_add_subregion(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion);
void memory_region_add_subregion_overlap(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion,
                                         int priority);
void memory_region_del_subregion(MemoryRegion *mr, MemoryRegion *subregion);
// Each is a no-op when the value is unchanged.
void memory_region_set_enabled(MemoryRegion *mr, bool enabled);
// UINT64_MAX means 2^64.
void memory_region_set_size(MemoryRegion *mr, uint64_t size);
// Re-adds a mapped region: it becomes the first among its equal-priority
// siblings.
void memory_region_set_address(MemoryRegion *mr, hwaddr addr);
void memory_region_set_alias_offset(MemoryRegion *mr, hwaddr offset);
void memory_region_set_readonly(MemoryRegion *mr, bool readonly);
void memory_region_rom_device_set_romd(MemoryRegion *mr, bool romd_mode);
void memory_region_set_flush_coalesced(MemoryRegion *mr);
// Clears the flag only when the region has no coalesced range.
void memory_region_clear_flush_coalesced(MemoryRegion *mr);
void memory_region_clear_global_locking(MemoryRegion *mr);
// Set once, before the region is mapped; see MemoryRegion::no_dma.
void memory_region_set_no_dma(MemoryRegion *mr);

// Transactions nest; only the outermost commit rebuilds the flat views and
// tells the listeners, once for all changes inside.
void memory_region_transaction_begin();
void memory_region_transaction_commit();

// For the memory system's own sources: marks the memory map changed inside
// an open transaction, so that its outermost commit rebuilds.
void memory_region_mark_map_changed();

// ---- Access dispatch ----

MemTxResult memory_region_dispatch_read(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                        unsigned size, MemTxAttrs attrs);
MemTxResult memory_region_dispatch_write(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                         unsigned size, MemTxAttrs attrs);
bool memory_region_access_valid(MemoryRegion *mr, hwaddr addr, unsigned size, bool is_write);
// Calls the CPU class's unassigned-access operation when it has one.
void cpu_unassigned_access(CPUState *cpu, hwaddr addr, bool is_write, bool is_exec, int opaque,
                           unsigned size);

// ---- Ioeventfds and coalesced MMIO ----

void memory_region_add_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e);
// Asserts that the region has the ioeventfd.
void memory_region_del_eventfd(MemoryRegion *mr, hwaddr addr, unsigned size, bool match_data,
                               uint64_t data, EventNotifier *e);
void memory_region_set_coalescing(MemoryRegion *mr);
void memory_region_add_coalescing(MemoryRegion *mr, hwaddr offset, uint64_t size);
void memory_region_clear_coalescing(MemoryRegion *mr);

// ---- Listeners and the global dirty log ----

void memory_listener_register(MemoryListener *listener, AddressSpace *as);
// Nothing for a listener that is not registered.
void memory_listener_unregister(MemoryListener *listener);

// Read by the dirty-log mask of RAM regions on any thread.
extern std::atomic<bool> global_dirty_log;

void memory_global_dirty_log_start();
// Postponed while the machine is not running, until it runs.
void memory_global_dirty_log_stop();
void memory_global_dirty_log_sync();
// log_sync for the logged ranges of one region only.
void memory_region_sync_dirty_bitmap(MemoryRegion *mr);

// ---- Flat views and address spaces ----

// Renders the root and installs its view; name null means "anonymous".
void address_space_init(AddressSpace *as, MemoryRegion *root, const char *name);
// Its listeners must be unregistered first; the storage may be reused once
// an RCU grace period has passed.
void address_space_destroy(AddressSpace *as);
// The current view with a reference that the caller drops with
// flatview_unref.
FlatView *address_space_get_flatview(AddressSpace *as);
// The current view without a reference, inside an RCU read-side section.
static inline FlatView *address_space_to_flatview(AddressSpace *as)
{
    return std::atomic_ref<FlatView *>(as->current_map).load(std::memory_order_acquire);
}
// False when the count was already zero (the view is being freed).
bool flatview_ref(FlatView *view);
void flatview_unref(FlatView *view);

// The lowest mapped piece overlapping [addr, addr + size) of mr's offsets,
// clipped to it, in the current view of the address space whose root holds
// mr, with a reference on the found region (drop it with
// memory_region_unref); a section without region when nothing overlaps.
MemoryRegionSection memory_region_find(MemoryRegion *mr, hwaddr addr, uint64_t size);
// Whether a region other than the container itself is mapped at addr.
bool memory_region_present(MemoryRegion *container, hwaddr addr);
// The address space whose root is mr's top container, or null.
AddressSpace *memory_region_to_address_space(MemoryRegion *mr);

// The page map of a flat view, built while it is rendered: the renderer
// stores dispatch_new's result in fv->dispatch, then adds every range in
// address order and compacts it; it is freed with the view.
PhysDispatch *dispatch_new(FlatView *fv);
void dispatch_add_section(FlatView *fv, MemoryRegionSection *section);
void dispatch_compact(PhysDispatch *d);
void dispatch_free(PhysDispatch *d);
// Flushes the coalesced-MMIO buffer (empty on this host).
void coalesced_mmio_flush();

// The monitor's "mtree" dump through mon: the region tree of every address
// space and of every aliased region, or with flatview the rendered views
// (each once, with the address spaces showing it) and, with dispatch_tree
// too, their page maps.  Views print in no particular order.
void mtree_info(fprintf_function mon, void *f, bool flatview, bool dispatch_tree);

// ---- IOMMU regions and notifiers ----

// Initialises storage of instance_size bytes as the IOMMU region type
// mrtypename.
void memory_region_init_iommu(void *_iommu_mr, size_t instance_size, const char *mrtypename,
                              Object *owner, const char *name, uint64_t size);
// On an alias, registers on the aliased region.  The notifier must ask for
// something and its range must not be reversed.
void memory_region_register_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n);
void memory_region_unregister_iommu_notifier(MemoryRegion *mr, IOMMUNotifier *n);
// Tells every notifier whose range and flags match about a mapping change.
void memory_region_notify_iommu(IOMMUMemoryRegion *iommu_mr, IOMMUTLBEntry entry);
void memory_region_notify_one(IOMMUNotifier *notifier, IOMMUTLBEntry *entry);
// Replays the existing mappings to one or to every notifier.
void memory_region_iommu_replay(IOMMUMemoryRegion *iommu_mr, IOMMUNotifier *n);
void memory_region_iommu_replay_all(IOMMUMemoryRegion *iommu_mr);
// The class's, else 4096.
uint64_t memory_region_iommu_get_min_page_size(IOMMUMemoryRegion *iommu_mr);
// The class's, else -EINVAL.
int memory_region_iommu_get_attr(IOMMUMemoryRegion *iommu_mr, IOMMUMemoryRegionAttr attr,
                                 void *data);

// ---- RAM, ROM and RAM-device regions, dirty logging ----

void memory_region_init_ram_shared_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                             uint64_t size, bool share, Error **errp);
void memory_region_init_ram_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                      uint64_t size, Error **errp);
void memory_region_init_resizeable_ram(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, uint64_t max_size,
                                       void (*resized)(const char *, uint64_t length, void *host),
                                       Error **errp);
void memory_region_init_ram_ptr(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                                void *ptr);
void memory_region_init_ram_device_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, void *ptr);
void memory_region_init_rom_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                      uint64_t size, Error **errp);
void memory_region_init_rom_device_nomigrate(MemoryRegion *mr, Object *owner,
                                             const MemoryRegionOps *ops, void *opaque,
                                             const char *name, uint64_t size, Error **errp);
void memory_region_init_ram(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp);
void memory_region_init_rom(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp);
void memory_region_init_rom_device(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                                   void *opaque, const char *name, uint64_t size, Error **errp);

// Host pointer of the region's offset 0 (follows aliases).
void *memory_region_get_ram_ptr(MemoryRegion *mr);
// The RAM block's RAM address; all ones without a block.  No alias walk.
ram_addr_t memory_region_get_ram_addr(MemoryRegion *mr);
MemoryRegion *memory_region_from_host(void *ptr, ram_addr_t *offset);
int memory_region_get_fd(MemoryRegion *mr);
void memory_region_ram_resize(MemoryRegion *mr, uint64_t newsize, Error **errp);

// The region's dirty_log_mask, plus the migration client while global
// dirty logging is on and the region has RAM.
uint8_t memory_region_get_dirty_log_mask(MemoryRegion *mr);
bool memory_region_is_logging(MemoryRegion *mr, uint8_t client);
void memory_region_set_log(MemoryRegion *mr, bool log, unsigned client);

struct DirtyBitmapSnapshot;

bool memory_region_get_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client);
void memory_region_set_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size);
void memory_region_set_client_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client);
bool memory_region_test_and_clear_client_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size,
                                               unsigned client);
void memory_region_reset_dirty(MemoryRegion *mr, hwaddr addr, hwaddr size, unsigned client);
DirtyBitmapSnapshot *memory_region_snapshot_and_clear_dirty(MemoryRegion *mr, hwaddr addr,
                                                            hwaddr size, unsigned client);
bool memory_region_snapshot_get_dirty(MemoryRegion *mr, DirtyBitmapSnapshot *snap, hwaddr addr,
                                      hwaddr size);

bool memory_region_request_mmio_ptr(MemoryRegion *mr, hwaddr addr);
void memory_region_invalidate_mmio_ptr(MemoryRegion *mr, hwaddr offset, unsigned size);

// ---- Physical access ----

// Translates addr through the current flat view (the caller is inside an
// RCU read-side section), following IOMMU regions; sets the offset in the
// region and clamps *len to what the region covers.
MemoryRegion *address_space_translate(AddressSpace *as, hwaddr addr, hwaddr *xlat, hwaddr *len,
                                      bool is_write);
MemoryRegion *view_translate(FlatView *fv, hwaddr addr, hwaddr *xlat, hwaddr *len, bool is_write);
IOMMUTLBEntry address_space_get_iotlb_entry(AddressSpace *as, hwaddr addr, bool is_write);
bool memory_access_is_direct(MemoryRegion *mr, bool is_write);

// Buffer lengths are signed 32-bit.
MemTxResult address_space_read_full(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                                    int32_t len);
MemTxResult address_space_write(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, const uint8_t *buf,
                                int32_t len);
MemTxResult address_space_rw(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, uint8_t *buf,
                             int32_t len, bool is_write);
bool view_access_valid(FlatView *fv, hwaddr addr, int32_t len, bool is_write);
bool address_space_access_valid(AddressSpace *as, hwaddr addr, int32_t len, bool is_write);
// Null when the length is 0 or the single bounce buffer is in use.
void *address_space_map(AddressSpace *as, hwaddr addr, hwaddr *plen, bool is_write);
void address_space_unmap(AddressSpace *as, void *buffer, hwaddr len, bool is_write,
                         hwaddr access_len);

// ---- Load and store accessors ----

// Remembers a range of an address space; every access translates again.
// Cached accesses never wait for the big lock: on a thread without it, one
// that is not RAM and whose region wants the lock is refused (a load reads
// zero, a store is dropped, the result is MEMTX_ERROR).
struct MemoryRegionCache {
    hwaddr xlat;
    hwaddr len;
    AddressSpace *as;
};

hwaddr address_space_cache_init(MemoryRegionCache *cache, AddressSpace *as, hwaddr addr, hwaddr len,
                                bool is_write);
void address_space_cache_invalidate(MemoryRegionCache *cache, hwaddr addr, hwaddr access_len);
void address_space_cache_destroy(MemoryRegionCache *cache);

// Over an address space; result may be null.
uint32_t address_space_ldub(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint32_t address_space_lduw(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint32_t address_space_lduw_le(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                               MemTxResult *result);
uint32_t address_space_lduw_be(AddressSpace *as, hwaddr addr, MemTxAttrs attrs,
                               MemTxResult *result);
uint32_t address_space_ldl(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint32_t address_space_ldl_le(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint32_t address_space_ldl_be(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint64_t address_space_ldq(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint64_t address_space_ldq_le(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
uint64_t address_space_ldq_be(AddressSpace *as, hwaddr addr, MemTxAttrs attrs, MemTxResult *result);
void address_space_stb(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                       MemTxResult *result);
void address_space_stw(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                       MemTxResult *result);
void address_space_stw_le(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                          MemTxResult *result);
void address_space_stw_be(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                          MemTxResult *result);
void address_space_stl(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                       MemTxResult *result);
void address_space_stl_le(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                          MemTxResult *result);
void address_space_stl_be(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                          MemTxResult *result);
void address_space_stq(AddressSpace *as, hwaddr addr, uint64_t val, MemTxAttrs attrs,
                       MemTxResult *result);
void address_space_stq_le(AddressSpace *as, hwaddr addr, uint64_t val, MemTxAttrs attrs,
                          MemTxResult *result);
void address_space_stq_be(AddressSpace *as, hwaddr addr, uint64_t val, MemTxAttrs attrs,
                          MemTxResult *result);
void address_space_stl_notdirty(AddressSpace *as, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                                MemTxResult *result);
// Unspecified attributes, no result.
uint32_t ldub_phys(AddressSpace *as, hwaddr addr);
uint32_t lduw_phys(AddressSpace *as, hwaddr addr);
uint32_t lduw_le_phys(AddressSpace *as, hwaddr addr);
uint32_t lduw_be_phys(AddressSpace *as, hwaddr addr);
uint32_t ldl_phys(AddressSpace *as, hwaddr addr);
uint32_t ldl_le_phys(AddressSpace *as, hwaddr addr);
uint32_t ldl_be_phys(AddressSpace *as, hwaddr addr);
uint64_t ldq_phys(AddressSpace *as, hwaddr addr);
uint64_t ldq_le_phys(AddressSpace *as, hwaddr addr);
uint64_t ldq_be_phys(AddressSpace *as, hwaddr addr);
void stb_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stw_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stw_le_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stw_be_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stl_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stl_le_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stl_be_phys(AddressSpace *as, hwaddr addr, uint32_t val);
void stq_phys(AddressSpace *as, hwaddr addr, uint64_t val);
void stq_le_phys(AddressSpace *as, hwaddr addr, uint64_t val);
void stq_be_phys(AddressSpace *as, hwaddr addr, uint64_t val);
void stl_phys_notdirty(AddressSpace *as, hwaddr addr, uint32_t val);
// Over a cache (addr is an offset from its start); result may be null.
uint32_t address_space_ldub_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                   MemTxResult *result);
uint32_t address_space_lduw_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                   MemTxResult *result);
uint32_t address_space_lduw_le_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                      MemTxResult *result);
uint32_t address_space_lduw_be_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                      MemTxResult *result);
uint32_t address_space_ldl_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                  MemTxResult *result);
uint32_t address_space_ldl_le_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                     MemTxResult *result);
uint32_t address_space_ldl_be_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                     MemTxResult *result);
uint64_t address_space_ldq_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                  MemTxResult *result);
uint64_t address_space_ldq_le_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                     MemTxResult *result);
uint64_t address_space_ldq_be_cached(MemoryRegionCache *cache, hwaddr addr, MemTxAttrs attrs,
                                     MemTxResult *result);
void address_space_stb_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                              MemTxResult *result);
void address_space_stw_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                              MemTxResult *result);
void address_space_stw_le_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val,
                                 MemTxAttrs attrs, MemTxResult *result);
void address_space_stw_be_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val,
                                 MemTxAttrs attrs, MemTxResult *result);
void address_space_stl_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val, MemTxAttrs attrs,
                              MemTxResult *result);
void address_space_stl_le_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val,
                                 MemTxAttrs attrs, MemTxResult *result);
void address_space_stl_be_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val,
                                 MemTxAttrs attrs, MemTxResult *result);
void address_space_stq_cached(MemoryRegionCache *cache, hwaddr addr, uint64_t val, MemTxAttrs attrs,
                              MemTxResult *result);
void address_space_stq_le_cached(MemoryRegionCache *cache, hwaddr addr, uint64_t val,
                                 MemTxAttrs attrs, MemTxResult *result);
void address_space_stq_be_cached(MemoryRegionCache *cache, hwaddr addr, uint64_t val,
                                 MemTxAttrs attrs, MemTxResult *result);
void address_space_stl_notdirty_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val,
                                       MemTxAttrs attrs, MemTxResult *result);
// len bytes from offset addr of the cache into buf.  Like every cached
// access, a piece that is not RAM is dispatched only when that needs no
// wait for the big lock; a refused piece reads as zeros and the result has
// MEMTX_ERROR.
MemTxResult address_space_read_cached(MemoryRegionCache *cache, hwaddr addr, void *buf, hwaddr len);
// Unspecified attributes, no result.
uint32_t ldub_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint32_t lduw_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint32_t lduw_le_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint32_t lduw_be_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint32_t ldl_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint32_t ldl_le_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint32_t ldl_be_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint64_t ldq_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint64_t ldq_le_phys_cached(MemoryRegionCache *cache, hwaddr addr);
uint64_t ldq_be_phys_cached(MemoryRegionCache *cache, hwaddr addr);
void stb_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stw_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stw_le_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stw_be_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stl_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stl_le_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stl_be_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
void stq_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint64_t val);
void stq_le_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint64_t val);
void stq_be_phys_cached(MemoryRegionCache *cache, hwaddr addr, uint64_t val);
void stl_phys_notdirty_cached(MemoryRegionCache *cache, hwaddr addr, uint32_t val);
