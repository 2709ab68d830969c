// Loads and stores by width and byte order, over an address space and
// over a region cache, against the bytes of RAM and of byte-array devices.
#include "util/osdep.h"

#include <cstring>
#include <ios>
#include <random>
#include <vector>

#include "exec/ram_addr.h"
#include "physmem-fixture.h"
#include "tb-probe.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

using Accessors = PhysTest;

constexpr MemTxAttrs NOATTRS = MEMTXATTRS_UNSPECIFIED;

// Every accessor of one width and byte order, in four forms.
struct LoadFamily {
    const char *name;
    unsigned size;
    bool big_endian;
    uint64_t (*as)(AddressSpace *, hwaddr, MemTxResult *);
    uint64_t (*phys)(AddressSpace *, hwaddr);
    uint64_t (*cached)(MemoryRegionCache *, hwaddr, MemTxResult *);
    uint64_t (*phys_cached)(MemoryRegionCache *, hwaddr);
};

struct StoreFamily {
    const char *name;
    unsigned size;
    bool big_endian;
    void (*as)(AddressSpace *, hwaddr, uint64_t, MemTxResult *);
    void (*phys)(AddressSpace *, hwaddr, uint64_t);
    void (*cached)(MemoryRegionCache *, hwaddr, uint64_t, MemTxResult *);
    void (*phys_cached)(MemoryRegionCache *, hwaddr, uint64_t);
};

// One entry per family; the lambdas turn each accessor into one signature.
// clang-format off
#define LOAD(sfx, size, be)                                                                        \
    LoadFamily{#sfx, size, be,                                                                     \
               [](AddressSpace *as, hwaddr a, MemTxResult *r) -> uint64_t {                        \
                   return address_space_ld##sfx(as, a, NOATTRS, r);                                \
               },                                                                                  \
               [](AddressSpace *as, hwaddr a) -> uint64_t { return ld##sfx##_phys(as, a); },       \
               [](MemoryRegionCache *c, hwaddr a, MemTxResult *r) -> uint64_t {                    \
                   return address_space_ld##sfx##_cached(c, a, NOATTRS, r);                        \
               },                                                                                  \
               [](MemoryRegionCache *c, hwaddr a) -> uint64_t {                                    \
                   return ld##sfx##_phys_cached(c, a);                                             \
               }}

#define STORE(sfx, size, be)                                                                       \
    StoreFamily{#sfx, size, be,                                                                    \
                [](AddressSpace *as, hwaddr a, uint64_t v, MemTxResult *r) {                       \
                    address_space_st##sfx(as, a, v, NOATTRS, r);                                   \
                },                                                                                 \
                [](AddressSpace *as, hwaddr a, uint64_t v) { st##sfx##_phys(as, a, v); },          \
                [](MemoryRegionCache *c, hwaddr a, uint64_t v, MemTxResult *r) {                   \
                    address_space_st##sfx##_cached(c, a, v, NOATTRS, r);                           \
                },                                                                                 \
                [](MemoryRegionCache *c, hwaddr a, uint64_t v) {                                   \
                    st##sfx##_phys_cached(c, a, v);                                                \
                }}
// clang-format on

const LoadFamily loads[] = {
    LOAD(ub, 1, false),   LOAD(uw, 2, false),   LOAD(uw_le, 2, false), LOAD(uw_be, 2, true),
    LOAD(l, 4, false),    LOAD(l_le, 4, false), LOAD(l_be, 4, true),   LOAD(q, 8, false),
    LOAD(q_le, 8, false), LOAD(q_be, 8, true),
};

const StoreFamily stores[] = {
    STORE(b, 1, false),
    STORE(w, 2, false),
    STORE(w_le, 2, false),
    STORE(w_be, 2, true),
    STORE(l, 4, false),
    STORE(l_le, 4, false),
    STORE(l_be, 4, true),
    STORE(q, 8, false),
    STORE(q_le, 8, false),
    STORE(q_be, 8, true),
    StoreFamily{
        "l_notdirty", 4, false,
        [](AddressSpace *as, hwaddr a, uint64_t v, MemTxResult *r) {
            address_space_stl_notdirty(as, a, uint32_t(v), NOATTRS, r);
        },
        [](AddressSpace *as, hwaddr a, uint64_t v) { stl_phys_notdirty(as, a, uint32_t(v)); },
        [](MemoryRegionCache *c, hwaddr a, uint64_t v, MemTxResult *r) {
            address_space_stl_notdirty_cached(c, a, uint32_t(v), NOATTRS, r);
        },
        [](MemoryRegionCache *c, hwaddr a, uint64_t v) {
            stl_phys_notdirty_cached(c, a, uint32_t(v));
        }},
};

uint64_t compose(const uint8_t *bytes, unsigned size, bool big_endian)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= uint64_t(bytes[i]) << (big_endian ? (size - 1 - i) * 8 : i * 8);
    }
    return v;
}

// RAM, a little-endian device, a big-endian device with 2-byte callbacks,
// more RAM, then nothing.
struct Layout {
    MemoryRegion *ram0;
    ByteDevice *le;
    ByteDevice *be;
    MemoryRegion *ram1;
    AddressSpace *as;
    uint8_t zeros[8] = {};

    Layout()
    {
        MemoryRegion *root = make_container("ldst", 0x10000);
        ram0 = make_ram("ram0", 0x1000);
        le = make_device("le", 0x100);
        be = make_device("be", 0x100, {.endianness = DEVICE_BIG_ENDIAN, .impl_max = 2});
        ram1 = make_ram("ram1", 0x1000);
        memory_region_add_subregion(root, 0x0000, ram0);
        memory_region_add_subregion(root, 0x1000, &le->mr);
        memory_region_add_subregion(root, 0x1100, &be->mr);
        memory_region_add_subregion(root, 0x2000, ram1);
        as = make_address_space(root, "ldst");
        std::mt19937 rng(99);
        for (int i = 0; i < 0x1000; i++) {
            ram_bytes(ram0)[i] = uint8_t(rng());
            ram_bytes(ram1)[i] = uint8_t(rng());
        }
    }

    // The bytes an access of size at addr sees, or null when it fails with
    // a decode error: it crosses the end of RAM (and so takes the RAM
    // region's callback path), is unaligned in a device, or hits nothing.
    uint8_t *bytes(hwaddr addr, unsigned size)
    {
        if (addr < 0x1000) {
            return addr + size <= 0x1000 ? ram_bytes(ram0) + addr : nullptr;
        }
        if (addr < 0x1200) {
            ByteDevice *d = addr < 0x1100 ? le : be;
            return addr % size == 0 ? d->mem.data() + (addr & 0xff) : nullptr;
        }
        if (addr >= 0x2000 && addr < 0x3000) {
            return addr + size <= 0x3000 ? ram_bytes(ram1) + (addr - 0x2000) : nullptr;
        }
        return nullptr;
    }
};

const hwaddr probe_addrs[] = {
    0x800,  0x801,  0x803,  0xff8,  0xffc,  0xffe,  0xfff,  0x1000, 0x1008, 0x1011, 0x10f8,
    0x1100, 0x1104, 0x1108, 0x1113, 0x11f8, 0x2000, 0x2007, 0x2ffc, 0x2fff, 0x3000, 0x7000,
};

TEST_F(Accessors, LoadsOfEveryWidthAndByteOrderSeeTheBytes)
{
    Layout s;
    MemoryRegionCache cache;
    ASSERT_EQ(address_space_cache_init(&cache, s.as, 0x800, 0x8000, false), 0x8000u);

    for (const LoadFamily &f : loads) {
        for (hwaddr addr : probe_addrs) {
            SCOPED_TRACE(testing::Message() << "ld" << f.name << " at " << std::hex << addr);
            uint8_t *b = s.bytes(addr, f.size);
            uint64_t want = b ? compose(b, f.size, f.big_endian) : 0;
            MemTxResult want_result = b ? MEMTX_OK : MEMTX_DECODE_ERROR;
            MemTxResult r = 0xff;
            EXPECT_EQ(f.as(s.as, addr, &r), want);
            EXPECT_EQ(r, want_result);
            EXPECT_EQ(f.phys(s.as, addr), want);
            r = 0xff;
            EXPECT_EQ(f.cached(&cache, addr - 0x800, &r), want);
            EXPECT_EQ(r, want_result);
            EXPECT_EQ(f.phys_cached(&cache, addr - 0x800), want);
            EXPECT_EQ(f.as(s.as, addr, nullptr), want);
        }
    }
    address_space_cache_destroy(&cache);
    EXPECT_EQ(cache.as, nullptr);
}

TEST_F(Accessors, StoresOfEveryWidthAndByteOrderWriteTheBytes)
{
    Layout s;
    MemoryRegionCache cache;
    address_space_cache_init(&cache, s.as, 0x800, 0x8000, true);
    std::mt19937_64 rng(5);

    for (const StoreFamily &f : stores) {
        for (hwaddr addr : probe_addrs) {
            for (int form = 0; form < 4; form++) {
                SCOPED_TRACE(testing::Message()
                             << "st" << f.name << " form " << form << " at " << std::hex << addr);
                uint64_t v = rng() >> (64 - 8 * f.size);
                uint8_t *b = s.bytes(addr, f.size);
                uint8_t before[8];
                uint8_t *where = b ? b : s.zeros;
                memcpy(before, where, f.size);
                MemTxResult r = 0xff;
                switch (form) {
                case 0:
                    f.as(s.as, addr, v, &r);
                    break;
                case 1:
                    f.phys(s.as, addr, v);
                    break;
                case 2:
                    f.cached(&cache, addr - 0x800, v, &r);
                    break;
                case 3:
                    f.phys_cached(&cache, addr - 0x800, v);
                    break;
                }
                if (form == 0 || form == 2) {
                    EXPECT_EQ(r, b ? MEMTX_OK : MEMTX_DECODE_ERROR);
                }
                if (b) {
                    EXPECT_EQ(compose(b, f.size, f.big_endian), v);
                } else {
                    EXPECT_EQ(memcmp(before, where, f.size), 0);
                }
            }
        }
    }
    // Nothing spilled past the devices' byte arrays or into the gap.
    uint8_t gap[8];
    address_space_read_full(s.as, 0x1200, NOATTRS, gap, 8);
    EXPECT_EQ(compose(gap, 8, false), 0u);
}

TEST_F(Accessors, ByteOrderOfKnownBytes)
{
    MemoryRegion *root = make_container("known", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    ByteDevice *d = make_device("dev", 0x10);
    memory_region_add_subregion(root, 0x0, ram);
    memory_region_add_subregion(root, 0x1000, &d->mr);
    AddressSpace *as = make_address_space(root, "known");
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memcpy(ram_bytes(ram), bytes, 8);
    memcpy(d->mem.data(), bytes, 8);

    for (hwaddr base : {hwaddr(0), hwaddr(0x1000)}) {
        EXPECT_EQ(ldl_be_phys(as, base), 0x01020304u);
        EXPECT_EQ(ldl_phys(as, base), 0x04030201u);
        EXPECT_EQ(ldl_le_phys(as, base), 0x04030201u);
        EXPECT_EQ(lduw_be_phys(as, base + 2), 0x0304u);
        EXPECT_EQ(ldq_be_phys(as, base), UINT64_C(0x0102030405060708));
        EXPECT_EQ(ldq_phys(as, base), UINT64_C(0x0807060504030201));
    }
    stl_be_phys(as, 0x1004, 0xa1b2c3d4);
    EXPECT_EQ(d->mem[4], 0xa1);
    EXPECT_EQ(d->mem[7], 0xd4);
}

TEST_F(Accessors, StoresInvalidateTranslatedCodeButTheNotDirtyStoreDoesNot)
{
    MemoryRegion *root = make_container("code", 0x100000);
    MemoryRegion *ram = make_ram("ram", 0x4000);
    memory_region_set_log(ram, true, DIRTY_MEMORY_VGA);
    memory_region_add_subregion(root, 0x0, ram);
    AddressSpace *as = make_address_space(root, "code");
    ram_addr_t page = memory_region_get_ram_addr(ram) + 0x1000;

    // Translated code was made from page 1: a block over the bytes written
    // and one beside them.
    TbProbePtr hit = tb_probe(page + 0x12, 4);
    TbProbePtr beside = tb_probe(page + 0x20, 4);
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_VGA);
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_CODE);
    stl_phys(as, 0x1010, 1);
    EXPECT_TRUE(hit->invalid());
    EXPECT_FALSE(beside->invalid());
    EXPECT_TRUE(cpu_physical_memory_get_dirty(page, 4096, DIRTY_MEMORY_VGA));

    TbProbePtr again = tb_probe(page + 0x12, 4);
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_VGA);
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_CODE);
    stl_phys_notdirty(as, 0x1010, 2);
    EXPECT_EQ(ldl_phys(as, 0x1010), 2u);
    EXPECT_FALSE(again->invalid());
    EXPECT_FALSE(cpu_physical_memory_get_dirty(page, 4096, DIRTY_MEMORY_CODE));
    EXPECT_TRUE(cpu_physical_memory_get_dirty(page, 4096, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(cpu_physical_memory_get_dirty(page + 4096, 4096, DIRTY_MEMORY_VGA));
}

TEST_F(Accessors, NotDirtyStoreThroughAnAliasMarksTheRamPageWritten)
{
    MemoryRegion *root = make_container("alias", 0x100000);
    MemoryRegion *ram = make_ram("ram", 0x4000);
    memory_region_set_log(ram, true, DIRTY_MEMORY_VGA);
    memory_region_add_subregion(root, 0x10000, make_alias("window", ram, 0x2000, 0x2000));
    AddressSpace *as = make_address_space(root, "alias");
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_VGA);

    stl_phys_notdirty(as, 0x11004, 0x12345678);
    EXPECT_EQ(compose(ram_bytes(ram) + 0x3004, 4, false), 0x12345678u);
    EXPECT_TRUE(memory_region_get_dirty(ram, 0x3000, 0x1000, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(memory_region_get_dirty(ram, 0x0, 0x3000, DIRTY_MEMORY_VGA));
}

uint64_t flash_read(void *opaque, hwaddr addr, unsigned size)
{
    ++*static_cast<int *>(opaque);
    return 0x5a5a5a5a;
}

void flash_write(void *opaque, hwaddr addr, uint64_t value, unsigned size) {}

const MemoryRegionOps flash_ops = {
    .read = flash_read,
    .write = flash_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.unaligned = true},
    .impl = {.unaligned = true},
};

// A ROM device in ROM mode is read straight from its RAM, but not past the
// end of its block: a value that runs over the end is the device's.
TEST_F(Accessors, LoadsRunningOffARomDeviceAskTheDevice)
{
    MemoryRegion *root = make_container("flash", 0x100000);
    MemoryRegion *flash = g_new0(MemoryRegion, 1);
    int reads = 0;
    memory_region_init_rom_device_nomigrate(flash, nullptr, &flash_ops, &reads, "flash", 0x1000,
                                            &error_abort);
    memory_region_add_subregion(root, 0x10000, flash);
    AddressSpace *as = make_address_space(root, "flash");
    memset(ram_bytes(flash), 0x11, 0x1000);

    EXPECT_EQ(ldl_phys(as, 0x10ffc), 0x11111111u);
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(ldl_phys(as, 0x10ffe), 0x5a5a5a5au);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(ldub_phys(as, 0x10fff), 0x11u);
    EXPECT_EQ(reads, 1);
}

TEST_F(Accessors, CachedAccessesToDeviceMemoryAreDispatched)
{
    MemoryRegion *root = make_container("ring", 0x100000);
    ByteDevice *d = make_device("ring", 0x1000);
    memory_region_add_subregion(root, 0x4000, &d->mr);
    AddressSpace *as = make_address_space(root, "ring");
    MemoryRegionCache cache;
    address_space_cache_init(&cache, as, 0x4000, 0x1000, true);
    memcpy(d->mem.data() + 0x20, "\x01\x02\x03\x04", 4);

    EXPECT_EQ(ldl_phys_cached(&cache, 0x20), 0x04030201u);
    EXPECT_EQ(ldub_phys_cached(&cache, 0x21), 0x02u);
    stw_be_phys_cached(&cache, 0x30, 0xbeef);
    stl_phys_notdirty_cached(&cache, 0x40, 0xcafef00d);
    EXPECT_EQ(d->log, (std::vector<DeviceAccess>{
                          {false, 0x20, 4}, {false, 0x21, 1}, {true, 0x30, 2}, {true, 0x40, 4}}));
    EXPECT_EQ(d->mem[0x30], 0xbe);
    EXPECT_EQ(d->mem[0x31], 0xef);
    EXPECT_EQ(ldl_le_phys_cached(&cache, 0x40), 0xcafef00du);
    address_space_cache_invalidate(&cache, 0, 0x1000);
    address_space_cache_destroy(&cache);
}

// A thread without the big lock (a device thread serving a ring while it
// holds its own context) never waits for it through a cache: device memory
// that wants the lock, and nothing at all, are refused without a call; RAM,
// and a region that needs no lock, are served.  With the lock the same
// accesses are dispatched.
TEST_F(Accessors, CachedAccessesOffTheBigLockNeverWaitForIt)
{
    MemoryRegion *root = make_container("offlock", 0x100000);
    MemoryRegion *ram = make_ram("offlock-ram", 0x1000);
    ByteDevice *locked = make_device("offlock-locked", 0x1000);
    ByteDevice *lockless = make_device("offlock-lockless", 0x1000);
    memory_region_clear_global_locking(&lockless->mr);
    memory_region_add_subregion(root, 0x0000, ram);
    memory_region_add_subregion(root, 0x1000, &locked->mr);
    memory_region_add_subregion(root, 0x2000, &lockless->mr);
    AddressSpace *as = make_address_space(root, "offlock");
    for (int i = 0; i < 0x1000; i++) {
        ram_bytes(ram)[i] = uint8_t(i);
    }
    memcpy(locked->mem.data(), "\x01\x02\x03\x04", 4);
    memcpy(lockless->mem.data(), "\x05\x06\x07\x08", 4);
    MemoryRegionCache cache;
    address_space_cache_init(&cache, as, 0, 0x4000, true);
    constexpr hwaddr HOLE_AT = 0x3000;
    uint8_t buf[32];

    zyva_mutex_unlock_iothread();
    MemTxResult r = 0xff;
    EXPECT_EQ(address_space_lduw_le_cached(&cache, 0x10, NOATTRS, &r), 0x1110u);
    EXPECT_EQ(r, MEMTX_OK);
    for (hwaddr at : {hwaddr(0x1000), HOLE_AT}) {
        SCOPED_TRACE(at);
        r = 0xff;
        EXPECT_EQ(address_space_ldl_le_cached(&cache, at, NOATTRS, &r), 0u);
        EXPECT_EQ(r, MEMTX_ERROR);
        r = 0xff;
        address_space_stw_le_cached(&cache, at, 0xffff, NOATTRS, &r);
        EXPECT_EQ(r, MEMTX_ERROR);
        r = 0xff;
        address_space_stl_notdirty_cached(&cache, at + 4, 0xffffffff, NOATTRS, &r);
        EXPECT_EQ(r, MEMTX_ERROR);
        // A read that starts in what lies below (RAM, or the lockless
        // device) gets those bytes, then zeros.
        const uint8_t *below = at == 0x1000 ? ram_bytes(ram) : lockless->mem.data();
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(address_space_read_cached(&cache, at - 16, buf, 32), MEMTX_ERROR);
        for (int i = 0; i < 32; i++) {
            EXPECT_EQ(buf[i], i < 16 ? below[0xff0 + i] : 0) << i;
        }
    }
    EXPECT_TRUE(locked->log.empty());
    EXPECT_EQ(locked->mem[0], 1);
    EXPECT_EQ(address_space_ldl_le_cached(&cache, 0x2000, NOATTRS, &r), 0x08070605u);
    EXPECT_EQ(r, MEMTX_OK);
    EXPECT_FALSE(lockless->saw_big_lock);
    EXPECT_EQ(address_space_read_cached(&cache, 0x20, buf, 32), MEMTX_OK);
    EXPECT_EQ(buf[31], 0x3f);
    EXPECT_FALSE(zyva_mutex_iothread_locked());
    zyva_mutex_lock_iothread();

    EXPECT_EQ(address_space_ldl_le_cached(&cache, 0x1000, NOATTRS, &r), 0x04030201u);
    EXPECT_EQ(r, MEMTX_OK);
    memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(address_space_read_cached(&cache, 0xff0, buf, 32), MEMTX_OK);
    EXPECT_EQ(buf[15], 0xff);
    EXPECT_EQ(buf[16], 0x01);
    EXPECT_EQ(buf[19], 0x04);
    EXPECT_EQ(address_space_read_cached(&cache, HOLE_AT, buf, 4), MEMTX_DECODE_ERROR);
    EXPECT_FALSE(locked->log.empty());
    address_space_cache_destroy(&cache);
}

TEST_F(Accessors, CallbackAccessorsTakeTheBigLock)
{
    MemoryRegion *root = make_container("lock", 0x10000);
    ByteDevice *d = make_device("dev", 0x100);
    memory_region_add_subregion(root, 0x0, &d->mr);
    AddressSpace *as = make_address_space(root, "lock");

    zyva_mutex_unlock_iothread();
    ldl_phys(as, 0);
    EXPECT_TRUE(d->saw_big_lock);
    d->saw_big_lock = false;
    stq_phys(as, 8, 1);
    EXPECT_TRUE(d->saw_big_lock);
    EXPECT_FALSE(zyva_mutex_iothread_locked());
    zyva_mutex_lock_iothread();
}

} // namespace
