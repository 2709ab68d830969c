// Physical access: translation, the buffer read and write loops, ROM
// writes, validity, mappings with the bounce buffer and its waiters, and
// IOMMU regions on the way.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <ios>
#include <random>
#include <vector>

#include "block/aio.h"
#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "exec/ram_addr.h"
#include "physmem-fixture.h"
#include "replay/replay-internal.h"
#include "sysemu/replay.h"
#include "temp-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/rcu.h"

namespace {

using PhysAccess = PhysTest;

constexpr MemTxAttrs NOATTRS = MEMTXATTRS_UNSPECIFIED;

// ---- A byte model of a mixed address space ----

// What one guest byte is backed by.
enum class Kind { Ram, Rom, Device, Gap };

// The pointer leads to the backing byte itself, not to a copy. Guest addresses that reach the same
// byte share it: 0x0800 and 0x6000 both point at byte 0x800 of the first RAM, so a store through
// one cell shows in the other.
struct Cell {
    Kind kind;
    uint8_t *byte;
};

// 32 KiB: RAM, a little- and a big-endian device sharing a page with RAM,
// a gap, a byte-wide device, an alias into the first RAM and a ROM.
struct MixedSpace {
    AddressSpace *as;
    std::vector<Cell> cells;
    // All gap cells point here, so this must stay 0, which is what an unassigned read gives.
    // Stores go through RAM, device and ROM cells only. Because the cells hold this member's
    // address, the object must not be copied or moved after construction.
    uint8_t gap_byte = 0;

    // Builds the region tree first and then the model that describes it. Both lists carry the same
    // addresses and sizes, so a region that is moved or resized above has to be changed in the
    // fill calls below as well.
    MixedSpace()
    {
        MemoryRegion *root = make_container("mixed", 0x8000);
        MemoryRegion *ram0 = make_ram("ram0", 0x3000);
        ByteDevice *le = make_device("le", 0x100, {.impl_max = 4});
        ByteDevice *be = make_device(
            "be", 0x100, {.endianness = DEVICE_BIG_ENDIAN, .valid_max = 8, .impl_max = 2});
        MemoryRegion *ram1 = make_ram("ram1", 0xe00);
        ByteDevice *narrow = make_device("narrow", 0x10, {.valid_max = 1});
        // The alias starts 0x800 into the first RAM and is 0x800 long, so guest address 0x6000 + i
        // is RAM byte 0x800 + i, and 0x6800 to 0x6fff stays unassigned.
        MemoryRegion *alias = make_alias("alias", ram0, 0x800, 0x800);
        MemoryRegion *rom = make_rom("rom", 0x1000);

        memory_region_add_subregion(root, 0x0000, ram0);
        memory_region_add_subregion(root, 0x3000, &le->mr);
        memory_region_add_subregion(root, 0x3100, &be->mr);
        // 0x3200 + 0xe00 is exactly 0x4000, so the page at 0x3000 is split between two devices and
        // this RAM without a hole.
        memory_region_add_subregion(root, 0x3200, ram1);
        memory_region_add_subregion(root, 0x5000, &narrow->mr);
        memory_region_add_subregion(root, 0x6000, alias);
        memory_region_add_subregion(root, 0x7000, rom);
        as = make_address_space(root, "mixed");

        // Every address starts as a gap, and the calls below overwrite only what is mapped. What
        // remains is 0x4000 to 0x4fff, 0x5010 to 0x5fff and 0x6800 to 0x6fff.
        cells.assign(0x8000, Cell{Kind::Gap, &gap_byte});
        auto fill = [&](hwaddr start, hwaddr len, Kind kind, uint8_t *bytes) {
            for (hwaddr i = 0; i < len; i++) {
                cells[start + i] = Cell{kind, bytes + i};
            }
        };
        fill(0x0000, 0x3000, Kind::Ram, ram_bytes(ram0));
        // The cells keep raw pointers into the device's vector, so the vector must not be resized
        // while the model is in use.
        fill(0x3000, 0x100, Kind::Device, le->mem.data());
        fill(0x3100, 0x100, Kind::Device, be->mem.data());
        fill(0x3200, 0xe00, Kind::Ram, ram_bytes(ram1));
        fill(0x5000, 0x10, Kind::Device, narrow->mem.data());
        fill(0x6000, 0x800, Kind::Ram, ram_bytes(ram0) + 0x800);
        fill(0x7000, 0x1000, Kind::Rom, ram_bytes(rom));
        // The ROM is filled through the host pointers because plain guest writes to it are
        // refused. The fixed seed gives the same contents in every run.
        std::mt19937 rng(7);
        for (hwaddr i = 0x7000; i < 0x8000; i++) {
            *cells[i].byte = uint8_t(rng());
        }
    }
};

// Unassigned reads give 0 and every unassigned or refused piece a decode
// error; the device pieces succeed.
TEST_F(PhysAccess, RandomBufferAccessesMatchAByteModel)
{
    MixedSpace s;
    // A fixed seed makes a failing iteration come back in the next run, and the trace below names
    // its direction, address and length.
    std::mt19937 rng(1234);
    std::vector<uint8_t> buf, expect;

    for (int iter = 0; iter < 4000; iter++) {
        hwaddr addr = rng() % 0x8000;
        // Every 50th access may be up to 0x3000 bytes long and so cross several regions in one
        // call. The others stay within 40 bytes, which keeps the run short and puts many edges
        // inside small accesses.
        hwaddr max = (iter % 50 == 0) ? 0x3000 : 40;
        // The length is at least 1 and never runs past the end of the space. At 0x7ffe two bytes
        // are left, so the remainder is 0 or 1 and the length 1 or 2.
        int32_t len = int32_t(1 + rng() % std::min<hwaddr>(max, 0x8000 - addr));
        bool is_write = rng() & 1;
        MemTxResult want = MEMTX_OK;
        buf.resize(len);
        SCOPED_TRACE(testing::Message()
                     << (is_write ? "write " : "read ") << std::hex << addr << "+" << len);

        if (is_write) {
            for (auto &b : buf) {
                b = uint8_t(rng());
            }
            // Which bytes are refused is worked out only in the loop below, so a decode error is
            // masked out here and any other error bit fails the test.
            ASSERT_EQ(address_space_write(s.as, addr, NOATTRS, buf.data(), len) &
                          ~MEMTX_DECODE_ERROR,
                      MEMTX_OK);
            for (int32_t i = 0; i < len; i++) {
                Cell c = s.cells[addr + i];
                if (c.kind == Kind::Ram || c.kind == Kind::Device) {
                    *c.byte = buf[i];
                } else {
                    // One refused byte is enough for the whole access to report the error, while
                    // the bytes that land in RAM or a device are still stored. ROM counts as
                    // refused here, but not in the read branch.
                    want = MEMTX_DECODE_ERROR;
                }
            }
            // The model took the bytes: reading back checks both sides.
            expect.assign(len, 0);
            for (int32_t i = 0; i < len; i++) {
                expect[i] = *s.cells[addr + i].byte;
            }
            std::vector<uint8_t> back(len);
            address_space_read_full(s.as, addr, NOATTRS, back.data(), len);
            ASSERT_EQ(back, expect);
            // Storing the same bytes again leaves memory as it is, so the call can be repeated to
            // compare its exact result now that the loop has settled what it should be.
            MemTxResult got = address_space_write(s.as, addr, NOATTRS, buf.data(), len);
            ASSERT_EQ(got, want);
        } else {
            expect.resize(len);
            for (int32_t i = 0; i < len; i++) {
                Cell c = s.cells[addr + i];
                expect[i] = *c.byte;
                // ROM reads succeed, so only gaps ask for an error. Their expected bytes are the
                // zeros of the shared gap byte, which means the buffer must be filled with 0 there
                // and not be left alone.
                if (c.kind == Kind::Gap) {
                    want = MEMTX_DECODE_ERROR;
                }
            }
            ASSERT_EQ(address_space_read_full(s.as, addr, NOATTRS, buf.data(), len), want);
            ASSERT_EQ(buf, expect);
        }
    }
}

// Reads that end exactly at a section's end, cross into the next one or
// have callback pieces between RAM pieces give what the byte model holds.
TEST_F(PhysAccess, ReadsAtSectionEdgesMatchTheByteModel)
{
    MixedSpace s;
    struct EdgeCase {
        const char *what;
        hwaddr addr;
        int32_t len;
    };
    // Each case names the edge it hits. The read at 0x2ffc takes 4 bytes from RAM and 4 from the
    // device at 0x3000. The one at 0x2ff0 runs to 0x3210: 0x10 bytes of RAM, 0x200 of the two
    // devices, then 0x10 of the second RAM.
    const EdgeCase cases[] = {
        {"all of the first RAM", 0x0000, 0x3000},
        {"the last byte of the first RAM", 0x2fff, 1},
        {"RAM into a device", 0x2ffc, 8},
        {"device into device", 0x30fc, 8},
        {"device into RAM on a shared page", 0x31f0, 0x20},
        {"devices between two RAMs", 0x2ff0, 0x220},
        {"all of the second RAM", 0x3200, 0xe00},
        {"RAM into a gap", 0x3ff0, 0x20},
        {"gap into an alias", 0x5ff8, 0x10},
        {"all of the alias", 0x6000, 0x800},
        {"alias into a gap", 0x67f8, 0x10},
        {"all of the ROM, to the end of the space", 0x7000, 0x1000},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer starts as 0xee, so a gap byte that the read failed to set to 0 shows up in
        // the comparison.
        std::vector<uint8_t> buf(c.len, 0xee), expect(c.len);
        MemTxResult want = MEMTX_OK;
        for (int32_t i = 0; i < c.len; i++) {
            Cell cell = s.cells[c.addr + i];
            expect[i] = *cell.byte;
            if (cell.kind == Kind::Gap) {
                want = MEMTX_DECODE_ERROR;
            }
        }
        EXPECT_EQ(address_space_read_full(s.as, c.addr, NOATTRS, buf.data(), c.len), want);
        EXPECT_EQ(buf, expect);
    }
}

// A read served from RAM and a read of the same bytes after the map
// changed under them: the second sees the new map.
TEST_F(PhysAccess, ReadAfterAMapChangeSeesTheNewMap)
{
    // What a change function may need. It is passed by reference because the table holds plain
    // function pointers, and only lambdas without captures convert to those.
    struct Space {
        MemoryRegion *root;
        MemoryRegion *ram;
        MemoryRegion *window;
        ByteDevice *device;
    };
    // What the tested address must lead to once the change is made: the same RAM offset as before,
    // the offset 0x800 higher, the device, or nothing.
    enum class After { Ram, RamPlus800, Device, Gap };
    struct Case {
        const char *what;
        hwaddr addr;
        void (*change)(Space &);
        After after;
    };
    // The RAM covers 0x0000 to 0x1fff, so moving the window away from 0x2000 uncovers a gap and
    // not the RAM. With the alias offset at 0x800, address 0x2100 leads to RAM byte 0x900 where it
    // led to 0x100 before.
    const Case cases[] = {
        {"RAM replaced by a device", 0x0100,
         [](Space &s) {
             memory_region_del_subregion(s.root, s.ram);
             memory_region_add_subregion(s.root, 0x0000, &s.device->mr);
         },
         After::Device},
        {"RAM removed", 0x0100, [](Space &s) { memory_region_del_subregion(s.root, s.ram); },
         After::Gap},
        {"RAM disabled", 0x0100, [](Space &s) { memory_region_set_enabled(s.ram, false); },
         After::Gap},
        {"alias offset moved", 0x2100,
         [](Space &s) { memory_region_set_alias_offset(s.window, 0x800); }, After::RamPlus800},
        {"alias moved away", 0x2100,
         [](Space &s) { memory_region_set_address(s.window, 0x3000); }, After::Gap},
        {"alias moved onto the address", 0x3100,
         [](Space &s) { memory_region_set_address(s.window, 0x3000); }, After::Ram},
    };
    constexpr int32_t LEN = 0x80;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // RAM at 0, a window onto it at 0x2000 and nothing at 0x3000.
        Space s{
            .root = make_container("remap", 0x4000),
            .ram = make_ram("remap-ram", 0x2000),
            .window = nullptr,
            .device = make_device("remap-dev", 0x2000),
        };
        // The window needs the RAM region to exist, so it is filled in only after the struct has
        // been built.
        s.window = make_alias("remap-window", s.ram, 0, 0x1000);
        uint8_t *bytes = ram_bytes(s.ram);
        for (int i = 0; i < 0x2000; i++) {
            bytes[i] = uint8_t(i * 7 + 1);
        }
        memory_region_add_subregion(s.root, 0x0000, s.ram);
        memory_region_add_subregion(s.root, 0x2000, s.window);
        AddressSpace *as = make_address_space(s.root, "remap");

        // The window starts at RAM offset 0, so the low 12 bits give the RAM offset for the direct
        // address and the window address alike: 0x0100 and 0x2100 both mean byte 0x100.
        hwaddr ram_offset = c.addr & 0xfff;
        std::vector<uint8_t> buf(LEN, 0xee);
        // This read goes through the old map and has to happen before the change. Without it the
        // second read would be the first use of the space and could not show that a stale
        // translation was dropped.
        MemTxResult first = address_space_read_full(as, c.addr, NOATTRS, buf.data(), LEN);
        if (c.addr < 0x3000) {
            EXPECT_EQ(first, MEMTX_OK);
            EXPECT_EQ(buf, std::vector<uint8_t>(bytes + ram_offset, bytes + ram_offset + LEN));
        } else {
            EXPECT_EQ(first, MEMTX_DECODE_ERROR);
        }

        c.change(s);
        std::vector<uint8_t> expect;
        MemTxResult want = MEMTX_OK;
        switch (c.after) {
        case After::Ram:
            expect.assign(bytes + ram_offset, bytes + ram_offset + LEN);
            break;
        case After::RamPlus800:
            expect.assign(bytes + ram_offset + 0x800, bytes + ram_offset + 0x800 + LEN);
            break;
        case After::Device:
            // The device takes the place of the RAM at address 0, so the guest address is also the
            // index into its memory.
            expect.assign(s.device->mem.begin() + c.addr, s.device->mem.begin() + c.addr + LEN);
            break;
        case After::Gap:
            expect.assign(LEN, 0);
            want = MEMTX_DECODE_ERROR;
            break;
        }
        // Refilled so that bytes left over from the first read cannot pass for the result of the
        // second.
        buf.assign(LEN, 0xee);
        EXPECT_EQ(address_space_read_full(as, c.addr, NOATTRS, buf.data(), LEN), want);
        EXPECT_EQ(buf, expect);
    }
}

// ---- How a callback access is cut into pieces ----

struct PieceCase {
    const char *what;
    ByteDeviceConfig config;
    bool is_write;
    // Relative to the device, like the addresses in the expected pieces. The test adds the
    // device's base of 0x100.
    hwaddr addr;
    int32_t len;
    // The callbacks the device must log, in order, each as direction, offset in the device and
    // size.
    std::vector<DeviceAccess> pieces;
};

// The device logs every callback it gets, and the log is compared whole, so the order, the sizes
// and the number of pieces all count.
TEST_F(PhysAccess, CallbackPiecesFollowMaximumSizeAndAlignment)
{
    // A piece is the largest power of two that fits the remaining length, the device's maximum
    // and, unless unaligned access is allowed, the alignment of the address. For 7 bytes at 1:
    // address 1 allows 1 byte, address 2 allows 2, and address 4 allows the remaining 4.
    const PieceCase cases[] = {
        {"4 bytes at 2 mod 4", {}, true, 2, 4, {{true, 2, 2}, {true, 4, 2}}},
        {"3 bytes at 0", {}, false, 0, 3, {{false, 0, 2}, {false, 2, 1}}},
        {"7 bytes at 1", {}, true, 1, 7, {{true, 1, 1}, {true, 2, 2}, {true, 4, 4}}},
        {"8 bytes, maximum 4", {}, false, 8, 8, {{false, 8, 4}, {false, 12, 4}}},
        {"8 bytes, maximum 8", {.valid_max = 8, .impl_max = 8}, false, 8, 8, {{false, 8, 8}}},
        {"unaligned allowed", {.unaligned = true}, false, 1, 4, {{false, 1, 4}}},
        {"byte-wide", {.valid_max = 1}, false, 6, 3, {{false, 6, 1}, {false, 7, 1}, {false, 8, 1}}},
    };
    for (const PieceCase &c : cases) {
        SCOPED_TRACE(c.what);
        // New regions for each case give each device an empty log and its own configuration.
        MemoryRegion *root = make_container("pieces", 0x1000);
        ByteDevice *d = make_device("dev", 0x100, c.config);
        // The base 0x100 is a multiple of 8, the largest piece used here, so an offset in the
        // device has the same alignment as its guest address.
        memory_region_add_subregion(root, 0x100, &d->mr);
        AddressSpace *as = make_address_space(root, "pieces");
        uint8_t buf[16] = {};

        EXPECT_EQ(address_space_rw(as, 0x100 + c.addr, NOATTRS, buf, c.len, c.is_write), MEMTX_OK);
        EXPECT_EQ(d->log, c.pieces);
    }
}

TEST_F(PhysAccess, StraddlingWritesOrTheResultsOfTheirPieces)
{
    MemoryRegion *root = make_container("straddle", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    ByteDevice *d = make_device("dev", 0x1000);
    // The device reports an error but still stores the data, as the checks on its memory below
    // rely on.
    d->result = MEMTX_ERROR;
    memory_region_add_subregion(root, 0x0, ram);
    memory_region_add_subregion(root, 0x1000, &d->mr);
    AddressSpace *as = make_address_space(root, "straddle");
    const uint8_t buf[4] = {1, 2, 3, 4};

    // RAM then the failing device: one copy and one callback.
    EXPECT_EQ(address_space_write(as, 0xffe, NOATTRS, buf, 4), MEMTX_ERROR);
    // The write at 0xffe puts its first two bytes at the end of RAM, and the device's error
    // afterwards does not undo them.
    EXPECT_EQ(ram_bytes(ram)[0xffe], 1);
    EXPECT_EQ(ram_bytes(ram)[0xfff], 2);
    // The last two bytes arrive as one 2-byte callback at device offset 0, carrying the values 3
    // and 4.
    EXPECT_EQ(d->log, (std::vector<DeviceAccess>{{true, 0, 2}}));
    EXPECT_EQ(d->mem[0], 3);
    EXPECT_EQ(d->mem[1], 4);

    // The failing device then nothing: both error bits.
    d->log.clear();
    // Two bytes go to device offset 0xffe and two to 0x2000, where nothing is mapped. The results
    // are combined with OR, so the later decode error does not replace the device's error.
    EXPECT_EQ(address_space_write(as, 0x1ffe, NOATTRS, buf, 4), MEMTX_ERROR | MEMTX_DECODE_ERROR);
    EXPECT_EQ(d->log, (std::vector<DeviceAccess>{{true, 0xffe, 2}}));
}

TEST_F(PhysAccess, NonPositiveLengthsTouchNothing)
{
    MemoryRegion *root = make_container("lengths", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    ByteDevice *d = make_device("dev", 0x100);
    memory_region_add_subregion(root, 0x0, ram);
    memory_region_add_subregion(root, 0x1000, &d->mr);
    AddressSpace *as = make_address_space(root, "lengths");
    memset(ram_bytes(ram), 0x11, 16);

    struct Case {
        int32_t len;
        bool ok;
    };
    // Zero is a successful access of nothing, while a negative length is an error. INT32_MIN is
    // included because negating it overflows, and because a conversion to an unsigned type would
    // turn any negative length into a huge one.
    for (Case c : {Case{0, true}, Case{-1, false}, Case{-4096, false}, Case{INT32_MIN, false}}) {
        // Address 0 is RAM and 0x1000 is the device, so both the direct copy and the callback path
        // are tried with each length.
        for (hwaddr addr : {hwaddr(0), hwaddr(0x1000)}) {
            for (bool is_write : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << c.len << " at " << addr << (is_write ? " w" : " r"));
                uint8_t buf[16];
                memset(buf, 0x5a, sizeof(buf));
                MemTxResult r = address_space_rw(as, addr, NOATTRS, buf, c.len, is_write);
                EXPECT_EQ(r == MEMTX_OK, c.ok);
                EXPECT_EQ(buf[0], 0x5a);
                EXPECT_EQ(ram_bytes(ram)[0], 0x11);
                EXPECT_TRUE(d->log.empty());
            }
        }
        // With a null buffer, copying even one byte would fault, so these calls pass only if the
        // length is checked before the buffer is used.
        cpu_physical_memory_rw(0, nullptr, c.len, true);
        cpu_physical_memory_write_rom(as, 0, nullptr, c.len);
        EXPECT_EQ(ram_bytes(ram)[0], 0x11);
    }
}

TEST_F(PhysAccess, CallbackAccessesTakeTheBigLockUnlessTheRegionOptsOut)
{
    MemoryRegion *root = make_container("locking", 0x10000);
    ByteDevice *locked = make_device("locked", 0x100);
    ByteDevice *unlocked = make_device("unlocked", 0x100);
    memory_region_clear_global_locking(&unlocked->mr);
    memory_region_add_subregion(root, 0x0, &locked->mr);
    memory_region_add_subregion(root, 0x100, &unlocked->mr);
    AddressSpace *as = make_address_space(root, "locking");
    uint8_t buf[4];

    // The test body starts with the big lock held. It has to be dropped here, or the callback
    // would see the caller's lock instead of one taken for the access.
    zyva_mutex_unlock_iothread();
    address_space_read_full(as, 0x0, NOATTRS, buf, 4);
    EXPECT_TRUE(locked->saw_big_lock);
    // A lock taken for the callback is given back before the access returns.
    EXPECT_FALSE(zyva_mutex_iothread_locked());
    address_space_read_full(as, 0x100, NOATTRS, buf, 4);
    EXPECT_FALSE(unlocked->saw_big_lock);
    // Taken again for the check below and because the fixture handed the test over with the lock
    // held.
    zyva_mutex_lock_iothread();

    // A caller that holds the lock keeps it.
    address_space_read_full(as, 0x100, NOATTRS, buf, 4);
    // Opting out means that the access does not take the lock itself. It does not release one the
    // caller already has, so the callback now runs with it held.
    EXPECT_TRUE(unlocked->saw_big_lock);
    EXPECT_TRUE(zyva_mutex_iothread_locked());
}

// ---- ROM writes ----

TEST_F(PhysAccess, WriteRomPatchesRamAndRomAndSkipsDevices)
{
    MemoryRegion *root = make_container("romw", 0x10000);
    MemoryRegion *rom = make_rom("rom", 0x1000);
    ByteDevice *d = make_device("dev", 0x10);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    memory_region_add_subregion(root, 0x0, rom);
    memory_region_add_subregion(root, 0x1000, &d->mr);
    memory_region_add_subregion(root, 0x1010, ram);
    AddressSpace *as = make_address_space(root, "romw");
    // 0x1020 bytes cover the whole ROM, the 0x10 bytes of the device and the first 0x10 bytes of
    // the RAM behind it.
    std::vector<uint8_t> image(0x1020);
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = uint8_t(i * 7 + 1);
    }

    // A plain write leaves ROM alone.
    EXPECT_EQ(address_space_write(as, 0, NOATTRS, image.data(), 16), MEMTX_DECODE_ERROR);
    EXPECT_EQ(ram_bytes(rom)[0], 0);

    // The device's memory is compared with a copy taken here, so the test assumes nothing about
    // its initial contents.
    std::vector<uint8_t> device_before = d->mem;
    cpu_physical_memory_write_rom(as, 0, image.data(), int32_t(image.size()));
    EXPECT_EQ(memcmp(ram_bytes(rom), image.data(), 0x1000), 0);
    EXPECT_TRUE(d->log.empty());
    EXPECT_EQ(d->mem, device_before);
    // The skipped device still uses up its part of the image. RAM therefore starts with image byte
    // 0x1010, not 0x1000.
    EXPECT_EQ(memcmp(ram_bytes(ram), image.data() + 0x1010, 0x10), 0);
}

// A read-only view of RAM (shadow RAM switched to read only) drops the
// writes of devices and of the monitor as it drops the CPU's stores; reads
// and the ROM loader still reach the RAM behind it.
TEST_F(PhysAccess, ReadOnlyViewOfRamDropsWritesButNotRomLoads)
{
    MemoryRegion *root = make_container("shadow", 0x4000);
    MemoryRegion *ram = make_ram("ram", 0x2000);
    MemoryRegion *view = make_alias("view", ram, 0x1000, 0x1000);
    memory_region_set_readonly(view, true);
    memory_region_add_subregion(root, 0x0, ram);
    // The view covers the upper half of the RAM at the same addresses. Priority 1 puts it above
    // the RAM, so accesses from 0x1000 to 0x1fff meet the read-only alias.
    memory_region_add_subregion_overlap(root, 0x1000, view, 1);
    AddressSpace *as = make_address_space(root, "shadow");
    // Set through the host pointer, since a guest write to this address would be dropped.
    ram_bytes(ram)[0x1000] = 0x5a;

    const uint8_t four[4] = {1, 2, 3, 4};
    address_space_write(as, 0x1000, NOATTRS, four, 4);
    address_space_stl_le(as, 0x1004, 0xdeadbeef, NOATTRS, nullptr);
    EXPECT_EQ(ram_bytes(ram)[0x1000], 0x5a);
    EXPECT_EQ(ram_bytes(ram)[0x1004], 0);
    uint8_t back = 0;
    address_space_rw(as, 0x1000, NOATTRS, &back, 1, false);
    EXPECT_EQ(back, 0x5a);

    // Below the view the RAM is writable as ever.
    address_space_write(as, 0x0, NOATTRS, four, 4);
    EXPECT_EQ(ram_bytes(ram)[3], 4);

    // The loader goes through the view to the RAM behind it: the fourth byte, value 4, lands at
    // RAM offset 0x1003.
    cpu_physical_memory_write_rom(as, 0x1000, four, 4);
    EXPECT_EQ(ram_bytes(ram)[0x1003], 4);
}

uint64_t romd_read(void *opaque, hwaddr addr, unsigned size)
{
    return 0xdd;
}

// The opaque pointer is the test's own counter, so a test can show that no write reached the
// callbacks.
void romd_write(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    ++*static_cast<int *>(opaque);
}

const MemoryRegionOps romd_ops = {
    .read = romd_read,
    .write = romd_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// The translation does not clamp a ROM device's length to the region: the
// write must stop at its end and go on in what follows.
TEST_F(PhysAccess, WriteRomIntoARomDeviceStopsAtItsEnd)
{
    MemoryRegion *root = make_container("romd", 0x100000);
    MemoryRegion *flash = g_new0(MemoryRegion, 1);
    int writes = 0;
    memory_region_init_rom_device_nomigrate(flash, nullptr, &romd_ops, &writes, "flash", 0x1000,
                                            &error_abort);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    memory_region_add_subregion(root, 0x10000, flash);
    memory_region_add_subregion(root, 0x11000, ram);
    AddressSpace *as = make_address_space(root, "romd");
    // Twice the size of the flash, so that one call has to cross from the flash at 0x10000 into
    // the RAM at 0x11000.
    std::vector<uint8_t> image(0x2000);
    for (size_t i = 0; i < image.size(); i++) {
        image[i] = uint8_t(i >> 4);
    }

    cpu_physical_memory_write_rom(as, 0x10000, image.data(), int32_t(image.size()));
    EXPECT_EQ(memcmp(ram_bytes(flash), image.data(), 0x1000), 0);
    EXPECT_EQ(memcmp(ram_bytes(ram), image.data() + 0x1000, 0x1000), 0);
    // The bytes went into the flash's memory directly. One count here would mean that the loader
    // had used the device's write callback.
    EXPECT_EQ(writes, 0);

    // In callback mode the device is skipped like any other callback region.
    memory_region_rom_device_set_romd(flash, false);
    // Zeros differ from most of what the flash holds now, so a load that was not skipped would
    // show in the comparison.
    std::vector<uint8_t> zeros(0x1000);
    cpu_physical_memory_write_rom(as, 0x10000, zeros.data(), 0x1000);
    EXPECT_EQ(memcmp(ram_bytes(flash), image.data(), 0x1000), 0);
    EXPECT_EQ(writes, 0);
}

// ---- Validity and the I/O test ----

TEST_F(PhysAccess, AccessValidityAsksEveryCallbackPiece)
{
    MemoryRegion *root = make_container("valid", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    MemoryRegion *rom = make_rom("rom", 0x1000);
    ByteDevice *ro = make_device("ro", 0x100, {.read_only = true});
    memory_region_add_subregion(root, 0x0, ram);
    memory_region_add_subregion(root, 0x1000, rom);
    memory_region_add_subregion(root, 0x2000, &ro->mr);
    AddressSpace *as = make_address_space(root, "valid");

    struct Case {
        hwaddr addr;
        int32_t len;
        bool is_write;
        bool valid;
    };
    // A range is valid only if all its pieces are. 0xff0 + 0x20 runs from RAM into ROM, so it may
    // be read but not written. 0x20fc + 8 has 4 bytes in the device and 4 beyond its end, so even
    // the read is invalid.
    const Case cases[] = {
        {0x0, 0x1000, true, true},    {0x1000, 0x1000, false, true}, {0x1000, 4, true, false},
        {0x2000, 0x100, false, true}, {0x2000, 4, true, false},      {0xff0, 0x20, false, true},
        {0xff0, 0x20, true, false},   {0x2100, 1, false, false},     {0x20fc, 8, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << "+" << c.len << " " << c.is_write);
        EXPECT_EQ(address_space_access_valid(as, c.addr, c.len, c.is_write), c.valid);
    }
    // Asking about validity must not perform the access: the device has seen no callback at all.
    EXPECT_TRUE(ro->log.empty());
}

TEST_F(PhysAccess, IsIoIsTrueUnlessRamOrRomDeviceInRomMode)
{
    MemoryRegion *ram = make_ram("ram", 0x1000);
    MemoryRegion *rom = make_rom("rom", 0x1000);
    ByteDevice *d = make_device("dev", 0x1000);
    MemoryRegion *flash = g_new0(MemoryRegion, 1);
    int writes = 0;
    memory_region_init_rom_device_nomigrate(flash, nullptr, &romd_ops, &writes, "flash", 0x1000,
                                            &error_abort);
    const hwaddr base = 0x7f000000;
    // The four regions are added in one transaction, so the memory map is updated once at the
    // commit and not after each step.
    memory_region_transaction_begin();
    // The tested function takes only an address and looks it up in the system memory, so the
    // regions have to go there and not into a space of the test's own.
    memory_region_add_subregion(get_system_memory(), base, ram);
    memory_region_add_subregion(get_system_memory(), base + 0x1000, rom);
    memory_region_add_subregion(get_system_memory(), base + 0x2000, &d->mr);
    memory_region_add_subregion(get_system_memory(), base + 0x3000, flash);
    memory_region_transaction_commit();

    EXPECT_FALSE(cpu_physical_memory_is_io(base));
    // The last byte of the ROM, at 0x1000 + 0xfff from the base.
    EXPECT_FALSE(cpu_physical_memory_is_io(base + 0x1fff));
    EXPECT_TRUE(cpu_physical_memory_is_io(base + 0x2000));
    EXPECT_FALSE(cpu_physical_memory_is_io(base + 0x3000));
    // The first address after the flash, where this test maps nothing: an unassigned address
    // counts as I/O.
    EXPECT_TRUE(cpu_physical_memory_is_io(base + 0x4000));
    memory_region_rom_device_set_romd(flash, false);
    EXPECT_TRUE(cpu_physical_memory_is_io(base + 0x3000));

    // The system memory outlives this test, and the flash region holds the address of a local
    // variable, so the regions must be taken out before the function returns.
    memory_region_transaction_begin();
    memory_region_del_subregion(get_system_memory(), ram);
    memory_region_del_subregion(get_system_memory(), rom);
    memory_region_del_subregion(get_system_memory(), &d->mr);
    memory_region_del_subregion(get_system_memory(), flash);
    memory_region_transaction_commit();
}

// ---- Mappings ----

TEST_F(PhysAccess, MapOfRamIsTheHostMemoryClampedToTheRegion)
{
    MemoryRegion *root = make_container("map", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x2000);
    ByteDevice *d = make_device("dev", 0x1000);
    memory_region_add_subregion(root, 0x0, ram);
    memory_region_add_subregion(root, 0x2000, &d->mr);
    AddressSpace *as = make_address_space(root, "map");

    // More than the RAM can give. It ends at 0x2000, so a mapping from 0x800 is cut to 0x1800
    // bytes and the new length is returned through this variable.
    hwaddr len = 0x4000;
    void *p = address_space_map(as, 0x800, &len, true);
    EXPECT_EQ(p, ram_bytes(ram) + 0x800);
    EXPECT_EQ(len, 0x1800u);
    // The unmap takes the length that the map returned, not the one that was asked for.
    address_space_unmap(as, p, len, true, len);

    // A request for no bytes yields no mapping, so there is nothing to unmap afterwards.
    len = 0;
    EXPECT_EQ(address_space_map(as, 0x800, &len, false), nullptr);
}

TEST_F(PhysAccess, MapStopsWhereTheNextPieceIsNotContiguous)
{
    struct Case {
        const char *what;
        hwaddr second_offset;
        hwaddr mapped;
    };
    // Guest address 0x1000 follows on from 0x0fff in both cases, but host memory does so only in
    // the first. There the aliases join up to 0x1000 + 0x800 bytes. In the second the next host
    // byte would be RAM offset 0x1800, so the mapping ends after 0x1000.
    const Case cases[] = {
        {"alias continues the region", 0x1000, 0x1800},
        {"alias jumps within the region", 0x1800, 0x1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryRegion *root = make_container("contig", 0x10000);
        MemoryRegion *ram = make_ram("ram", 0x2000);
        memory_region_add_subregion(root, 0x0, make_alias("lo", ram, 0, 0x1000));
        memory_region_add_subregion(root, 0x1000, make_alias("hi", ram, c.second_offset, 0x800));
        AddressSpace *as = make_address_space(root, "contig");

        hwaddr len = 0x1800;
        void *p = address_space_map(as, 0, &len, false);
        EXPECT_EQ(p, ram_bytes(ram));
        EXPECT_EQ(len, c.mapped);
        address_space_unmap(as, p, len, false, 0);
    }
}

TEST_F(PhysAccess, TheSecondBounceMappingIsRefusedUntilTheFirstIsUnmapped)
{
    MemoryRegion *root = make_container("bounce", 0x100000);
    ByteDevice *d = make_device("dev", 0x10000);
    ByteDevice *other = make_device("other", 0x1000);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    memory_region_add_subregion(root, 0x0, &d->mr);
    memory_region_add_subregion(root, 0x10000, &other->mr);
    memory_region_add_subregion(root, 0x20000, ram);
    AddressSpace *as = make_address_space(root, "bounce");

    hwaddr len = 0x10000;
    auto *p = static_cast<uint8_t *>(address_space_map(as, 0x100, &len, false));
    ASSERT_NE(p, nullptr);
    // Device memory cannot be handed out directly, so the mapping goes through the bounce buffer,
    // which limits it to one 4096-byte page however much was asked for.
    EXPECT_EQ(len, 4096u);
    EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(p, 4096));
    // For a read mapping the device is read when the mapping is made, so the data is there before
    // the caller looks at it.
    EXPECT_EQ(memcmp(p, d->mem.data() + 0x100, 4096), 0);

    hwaddr len2 = 16;
    // The buffer is taken even though this is another device and only 16 bytes are wanted. The
    // caller gets null and has to try again later.
    EXPECT_EQ(address_space_map(as, 0x10000, &len2, true), nullptr);
    EXPECT_EQ(len2, 16u);
    // RAM needs no bounce buffer.
    hwaddr len3 = 16;
    void *direct = address_space_map(as, 0x20000, &len3, true);
    EXPECT_EQ(direct, ram_bytes(ram));
    address_space_unmap(as, direct, len3, true, len3);

    // Frees the bounce buffer. Without this the write mapping below would be refused as well.
    address_space_unmap(as, p, len, false, 0);
    d->log.clear();

    // A write mapping writes back what was accessed.
    len = 64;
    p = static_cast<uint8_t *>(address_space_map(as, 0x10010, &len, true));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 64u);
    // A write mapping does not read the device first, so the buffer's contents are undefined until
    // the caller fills them.
    EXPECT_TRUE(other->log.empty());
    memset(p, 0xab, 64);
    // Of the 64 mapped bytes only 8 count as accessed, so two 4-byte writes at 0x10 and 0x14 reach
    // the device and byte 0x18 keeps its old value.
    address_space_unmap(as, p, len, true, 8);
    EXPECT_EQ(other->log, (std::vector<DeviceAccess>{{true, 0x10, 4}, {true, 0x14, 4}}));
    EXPECT_EQ(other->mem[0x17], 0xab);
    EXPECT_NE(other->mem[0x18], 0xab);
}

void count_bh(void *opaque)
{
    ++*static_cast<int *>(opaque);
}

// An address space of one device, whose maps go through the bounce buffer.
AddressSpace *bouncing_space(const char *name)
{
    MemoryRegion *root = make_container(name, 0x10000);
    ByteDevice *d = make_device("dev", 0x1000);
    memory_region_add_subregion(root, 0x0, &d->mr);
    return make_address_space(root, name);
}

TEST_F(PhysAccess, MapClientsAreScheduledOnceWhenTheBounceBufferFrees)
{
    AddressSpace *as = bouncing_space("clients");
    // A context of the test's own, so the bottom halves run only when the test polls it and the
    // scheduled flags can be checked before that.
    AioContext *ctx = aio_context_new(&error_abort);
    int runs = 0;
    BottomHalf *waiter = aio_bh_new(ctx, count_bh, &runs);
    // Both bottom halves count into the same variable, so a total of 1 after polling also shows
    // that the unregistered one did not run.
    BottomHalf *gone = aio_bh_new(ctx, count_bh, &runs);

    hwaddr len = 16;
    void *p = address_space_map(as, 0, &len, false);
    ASSERT_NE(p, nullptr);
    map_client_register(waiter);
    map_client_register(gone);
    // A client that goes away has to be taken off the list before the buffer is freed, or the
    // unmap would schedule it too.
    map_client_unregister(gone);
    EXPECT_FALSE(waiter->scheduled.load());

    address_space_unmap(as, p, len, false, 0);
    EXPECT_TRUE(waiter->scheduled.load());
    EXPECT_FALSE(gone->scheduled.load());
    // Polls without blocking until nothing is left to do, which runs what the unmap scheduled.
    while (aio_poll(ctx, false)) {
    }
    EXPECT_EQ(runs, 1);

    // Consumed: the next unmap wakes nobody.
    p = address_space_map(as, 0, &len, false);
    address_space_unmap(as, p, len, false, 0);
    EXPECT_FALSE(waiter->scheduled.load());

    // With the buffer free a new client runs at once.
    map_client_register(waiter);
    // Registering checks the buffer as well. A caller whose map failed just before another
    // thread's unmap would otherwise wait for a wakeup that had already passed.
    EXPECT_TRUE(waiter->scheduled.load());
    while (aio_poll(ctx, false)) {
    }
    EXPECT_EQ(runs, 2);
    bh_delete(waiter);
    bh_delete(gone);
}

// While a recording runs, the retry moves guest memory where the log says:
// the free queues the client for the log instead of its context, a stop
// runs it, and a cancelled client is taken back before it is deleted.
TEST_F(PhysAccess, UnderRecordingAFreedBounceBufferQueuesItsClientForTheLog)
{
    AddressSpace *as = bouncing_space("clients-rr");
    AioContext *ctx = aio_context_new(&error_abort);
    int runs = 0;
    BottomHalf *waiter = aio_bh_new(ctx, count_bh, &runs);
    zyva_test::TempFile log("physmem-replay", "");
    replay_enable(log.path().c_str(), REPLAY_MODE_RECORD);
    replay_enable_events();

    hwaddr len = 16;
    void *p = address_space_map(as, 0, &len, false);
    ASSERT_NE(p, nullptr);
    map_client_register(waiter);
    address_space_unmap(as, p, len, false, 0);
    // The client's own context must not run it, because the recording has to fix the point at
    // which it runs. It waits in the replay queue instead.
    EXPECT_FALSE(waiter->scheduled.load());
    EXPECT_TRUE(replay_has_events());
    // The queue holds a pointer to the bottom half, so an entry has to be cancelled before its
    // bottom half is deleted.
    replay_bh_cancel_event(waiter);
    EXPECT_FALSE(replay_has_events());

    p = address_space_map(as, 0, &len, false);
    map_client_register(waiter);
    address_space_unmap(as, p, len, false, 0);
    EXPECT_TRUE(replay_has_events());
    // Switching events off runs what is still queued, without a poll of the context. The count is
    // 1 and not 2 because the first round was cancelled.
    replay_disable_events();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(replay_has_events());

    replay_finish();
    replay_mutex_unlock();
    // The mode is global: left at recording it would carry over into later tests in the same
    // process.
    replay_mode = REPLAY_MODE_NONE;
    bh_delete(waiter);
    aio_context_unref(ctx);
}

TEST_F(PhysAccess, UnmapOfAWriteMarksTheAccessedBytesDirty)
{
    MemoryRegion *root = make_container("dirty", 0x100000);
    MemoryRegion *ram = make_ram("ram", 0x4000);
    // Dirty tracking is switched on for the VGA client, the one that the checks below ask about.
    memory_region_set_log(ram, true, DIRTY_MEMORY_VGA);
    memory_region_add_subregion(root, 0x0, ram);
    AddressSpace *as = make_address_space(root, "dirty");
    // Clears whatever the setup may have marked, so that a dirty page found later comes from the
    // unmap.
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_VGA);

    hwaddr len = 0x4000;
    void *p = address_space_map(as, 0x0, &len, true);
    ASSERT_EQ(len, 0x4000u);
    // 0x1001 bytes reach one byte into the second page. Dirty state is kept per page, so the rest
    // of that page may be marked with it, and the check for clean memory starts only at 0x2000.
    address_space_unmap(as, p, len, true, 0x1001);
    EXPECT_TRUE(memory_region_get_dirty(ram, 0x0, 0x1000, DIRTY_MEMORY_VGA));
    EXPECT_TRUE(memory_region_get_dirty(ram, 0x1000, 1, DIRTY_MEMORY_VGA));
    EXPECT_FALSE(memory_region_get_dirty(ram, 0x2000, 0x2000, DIRTY_MEMORY_VGA));

    // A read mapping marks nothing.
    memory_region_reset_dirty(ram, 0, 0x4000, DIRTY_MEMORY_VGA);
    p = address_space_map(as, 0x0, &len, false);
    // The full length is given as accessed, yet nothing is marked: the direction of the mapping
    // decides, not the length.
    address_space_unmap(as, p, len, false, len);
    EXPECT_FALSE(memory_region_get_dirty(ram, 0x0, 0x4000, DIRTY_MEMORY_VGA));
}

// ---- IOMMU regions ----

#define TYPE_SWAP_IOMMU "test-swap-iommu"

// The translate callbacks are not told which space to translate into, so they take it from here. A
// test that uses one of these IOMMUs has to set it before its first access.
AddressSpace *swap_target;

// 4 KiB pages, each even page swapped with the odd one after it, into
// swap_target; odd pages are read-only.
IOMMUTLBEntry swap_translate(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags flag)
{
    IOMMUTLBEntry e = {};
    e.target_as = swap_target;
    e.iova = addr & ~hwaddr(0xfff);
    // Flipping bit 12 swaps the two pages of a pair: 0x2000 becomes 0x3000 and 0x3000 becomes
    // 0x2000.
    e.translated_addr = e.iova ^ 0x1000;
    // The bits under the mask pass through unchanged, so address 0x2345 ends up at 0x3345 in the
    // target.
    e.addr_mask = 0xfff;
    // The permission depends on the page alone, not on the requested access. It is the caller that
    // compares the two and refuses a write to an odd page.
    e.perm = (addr & 0x1000) ? IOMMU_RO : IOMMU_RW;
    return e;
}

void swap_iommu_class_init(ObjectClass *klass, void *data)
{
    // Set on the class, so every region of this type translates the same way.
    IOMMU_MEMORY_REGION_CLASS(klass)->translate = swap_translate;
}

const TypeRegistration swap_iommu_type = {
    .name = TYPE_SWAP_IOMMU,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = swap_iommu_class_init,
};

TEST_F(PhysAccess, AccessesFollowAnIommuIntoItsTargetSpace)
{
    // The flag outlives the test body, so a repeated run in the same process does not register the
    // type again.
    static bool registered;
    if (!registered) {
        type_register_static(&swap_iommu_type);
        registered = true;
    }
    MemoryRegion *target_root = make_container("target", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x4000);
    memory_region_add_subregion(target_root, 0x0, ram);
    swap_target = make_address_space(target_root, "target");
    for (int i = 0; i < 0x4000; i++) {
        // Each byte holds the upper part of its own RAM offset, so a value read back tells which
        // 256-byte block it came from: offset 0x1ffe gives 0x1f.
        ram_bytes(ram)[i] = uint8_t(i >> 8);
    }

    MemoryRegion *root = make_container("dma", 0x100000);
    auto *iommu = static_cast<IOMMUMemoryRegion *>(g_malloc0(sizeof(IOMMUMemoryRegion)));
    memory_region_init_iommu(iommu, sizeof(*iommu), TYPE_SWAP_IOMMU, nullptr, "swap", 0x4000);
    memory_region_add_subregion(root, 0x0, MEMORY_REGION(iommu));
    AddressSpace *as = make_address_space(root, "dma");

    // A read across a page boundary is two translations.
    uint8_t buf[4];
    EXPECT_EQ(address_space_read_full(as, 0xffe, NOATTRS, buf, 4), MEMTX_OK);
    // Addresses 0xffe and 0xfff lie in the even page and are led to RAM 0x1ffe and 0x1fff. The
    // next two are in the odd page and come from RAM 0x0000 and 0x0001.
    EXPECT_EQ(buf[0], 0x1f);
    EXPECT_EQ(buf[1], 0x1f);
    EXPECT_EQ(buf[2], 0x00);
    EXPECT_EQ(buf[3], 0x00);

    // The odd page refuses writes: nothing reaches the target.
    const uint8_t data[2] = {0xee, 0xee};
    EXPECT_EQ(address_space_write(as, 0x1000, NOATTRS, data, 2), MEMTX_DECODE_ERROR);
    // Page 0x1000 is swapped with page 0, so this is where the refused bytes would have landed.
    EXPECT_EQ(ram_bytes(ram)[0], 0x00);
    EXPECT_EQ(address_space_write(as, 0x2000, NOATTRS, data, 2), MEMTX_OK);
    // Page 0x2000 is even and so writable, and its partner is RAM page 0x3000.
    EXPECT_EQ(ram_bytes(ram)[0x3000], 0xee);

    // The entry describes the whole page: iova and translated address have their low 12 bits
    // cleared, and the caller adds the 0x345 itself.
    IOMMUTLBEntry e = address_space_get_iotlb_entry(as, 0x2345, false);
    EXPECT_EQ(e.target_as, swap_target);
    EXPECT_EQ(e.iova, 0x2000u);
    EXPECT_EQ(e.translated_addr, 0x3000u);
    EXPECT_EQ(e.addr_mask, 0xfffu);
    EXPECT_EQ(e.perm, IOMMU_RW);

    IOMMUTLBEntry refused = address_space_get_iotlb_entry(as, 0x1345, true);
    // A write to an odd page is not allowed, so the result is an empty entry without a target
    // space, and not a read-only one.
    EXPECT_EQ(refused.target_as, nullptr);
    EXPECT_EQ(refused.addr_mask, 0u);
    EXPECT_EQ(refused.perm, IOMMU_NONE);

    // Without an IOMMU the page mask is the guest page.
    IOMMUTLBEntry plain = address_space_get_iotlb_entry(swap_target, 0x2345, true);
    EXPECT_EQ(plain.target_as, swap_target);
    EXPECT_EQ(plain.iova, 0x2000u);
    // With no IOMMU on the way the address maps to itself in the same space.
    EXPECT_EQ(plain.translated_addr, 0x2000u);
    EXPECT_EQ(plain.addr_mask, 0xfffu);
}

#define TYPE_WHOLE_IOMMU "test-whole-iommu"

// One page of all 2^64 bytes, mapped onto itself in swap_target.
IOMMUTLBEntry whole_translate(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags flag)
{
    // The fields left out are zero. With all address bits under the mask, the translated address
    // is the incoming one unchanged.
    return IOMMUTLBEntry{.target_as = swap_target, .addr_mask = HWADDR_MAX, .perm = IOMMU_RW};
}

void whole_iommu_class_init(ObjectClass *klass, void *data)
{
    IOMMU_MEMORY_REGION_CLASS(klass)->translate = whole_translate;
}

const TypeRegistration whole_iommu_type = {
    .name = TYPE_WHOLE_IOMMU,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .class_init = whole_iommu_class_init,
};

// The size of such a page does not fit in 64 bits: counted from address 0, the mask plus one wraps
// to 0. A length limited by that value would be empty, so the read shows that the page sets no
// limit.
TEST_F(PhysAccess, AnIommuPageOfTheWholeSpaceBoundsNothing)
{
    type_register_static(&whole_iommu_type);
    MemoryRegion *target_root = make_container("target", 0x10000);
    MemoryRegion *ram = make_ram("ram", 0x1000);
    memory_region_add_subregion(target_root, 0x0, ram);
    swap_target = make_address_space(target_root, "target");
    memcpy(ram_bytes(ram), "abcdefgh", 8);

    MemoryRegion *root = make_container("dma", 0x100000);
    auto *iommu = static_cast<IOMMUMemoryRegion *>(g_malloc0(sizeof(IOMMUMemoryRegion)));
    memory_region_init_iommu(iommu, sizeof(*iommu), TYPE_WHOLE_IOMMU, nullptr, "whole", 0x1000);
    memory_region_add_subregion(root, 0x0, MEMORY_REGION(iommu));
    AddressSpace *as = make_address_space(root, "dma");

    uint8_t buf[8];
    // From address 0 the page's end is 2^64 bytes away.
    EXPECT_EQ(address_space_read_full(as, 0x0, NOATTRS, buf, 8), MEMTX_OK);
    EXPECT_EQ(memcmp(buf, "abcdefgh", 8), 0);
}

TEST_F(PhysAccess, GlobalAddressSpacesHaveTheirRoots)
{
    EXPECT_STREQ(address_space_memory.name, "memory");
    EXPECT_EQ(address_space_memory.root, get_system_memory());
    EXPECT_STREQ(memory_region_name(get_system_memory()), "system");
    // The region spans 2^64 bytes, which a 64-bit size cannot hold, so the size is reported as the
    // largest value.
    EXPECT_EQ(memory_region_size(get_system_memory()), UINT64_MAX);
    EXPECT_STREQ(address_space_io.name, "I/O");
    EXPECT_EQ(address_space_io.root, get_system_io());
    EXPECT_STREQ(memory_region_name(get_system_io()), "io");
    EXPECT_EQ(memory_region_size(get_system_io()), 0x10000u);
}

} // namespace
