// I/O ports: unclaimed ports, port access through the I/O address space,
// and port lists with their grouping and width fallbacks.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "physmem-fixture.h"
#include "util/main-loop.h"
#include "util/rcu.h"

namespace {

using IoPorts = PhysTest;

// One logged callback call. The kind is 'r', 'R' or 'L' for a read of 1, 2 or 4 bytes and 'w' for
// a byte write. For reads value holds the width, for writes the data, and the defaulted comparison
// lets a test check a whole log, order included.
struct PortCall {
    char kind;
    uint32_t port;
    uint32_t value;
    bool operator==(const PortCall &) const = default;
};

// Global because the callbacks ignore opaque. The ListFixture constructor empties it, and tests
// clear it again between phases.
std::vector<PortCall> calls;

uint32_t read8(void *opaque, uint32_t port)
{
    calls.push_back({'r', port, 1});
    // The answer is the low byte of the port, so the value read tells which port was asked: 0x3f1
    // gives 0xf1.
    return port & 0xff;
}

void write8(void *opaque, uint32_t port, uint32_t value)
{
    calls.push_back({'w', port, value});
}

uint32_t read16(void *opaque, uint32_t port)
{
    calls.push_back({'R', port, 2});
    // The 0x16 in the high byte marks the word callback. Port 0x3f2 gives 0x16f2, while two byte
    // reads put together would give 0xf3f2.
    return 0x1600 | (port & 0xff);
}

uint32_t read32(void *opaque, uint32_t port)
{
    calls.push_back({'L', port, 4});
    return 0x32323232;
}

// Maps a list over a private I/O space and checks its regions.
struct ListFixture {
    MemoryRegion *io;
    AddressSpace *as;
    PortioList list;

    ListFixture(const MemoryRegionPortio *table, uint32_t base)
    {
        io = make_container("ports", 0x10000);
        as = make_address_space(io, "ports");
        portio_list_init(&list, nullptr, table, nullptr, "dev");
        portio_list_add(&list, io, base);
        // Cleared last, so the log holds just what the test itself accesses.
        calls.clear();
    }

    // "<first port>+<ports>" of each region made.
    std::string regions() const
    {
        std::string s;
        for (uint32_t i = 0; i < list.nr; i++) {
            char buf[64];
            // Both numbers are hexadecimal without a prefix: "100+10" is 16 ports from 0x100.
            snprintf(buf, sizeof(buf), "%s%" PRIx64 "+%" PRIx64, i ? " " : "",
                     list.regions[i]->addr, memory_region_size(list.regions[i]));
            s += buf;
        }
        return s;
    }

    // Reads through the address space, so region lookup and width handling are exercised as well
    // as the callback. The transaction result is dropped, and size may be at most 4, the length of
    // buf.
    uint64_t in(uint32_t port, unsigned size)
    {
        uint8_t buf[4] = {};
        address_space_read_full(as, port, MEMTXATTRS_UNSPECIFIED, buf, size);
        uint64_t v = 0;
        memcpy(&v, buf, size);
        return v;
    }

    // Passes the first size bytes of value as they lie in memory. On a little-endian host those
    // are the low ones: 0xbbaa with size 2 goes out as aa, bb.
    void out(uint32_t port, uint32_t value, unsigned size)
    {
        address_space_write(as, port, MEMTXATTRS_UNSPECIFIED,
                            reinterpret_cast<const uint8_t *>(&value), size);
    }
};

TEST_F(IoPorts, EntriesThatTouchOrOverlapShareOneRegion)
{
    struct Case {
        const char *what;
        std::vector<MemoryRegionPortio> table;
        std::string regions;
    };
    // The expected strings include the base of 0x100. In the third case the region is 2 + 2 = 4
    // ports long: the width of 4 in the second entry does not lengthen it.
    const Case cases[] = {
        {"adjacent byte ranges",
         {{.offset = 0, .len = 8, .size = 1, .read = read8},
          {.offset = 8, .len = 8, .size = 1, .read = read8}},
         "100+10"},
        {"a hole",
         {{.offset = 0, .len = 8, .size = 1, .read = read8},
          {.offset = 0x20, .len = 8, .size = 1, .read = read8}},
         "100+8 120+8"},
        {"extension by the group's first size",
         {{.offset = 0, .len = 2, .size = 1, .read = read8},
          {.offset = 2, .len = 2, .size = 4, .read = read32}},
         "100+4"},
        {"same offset, two widths",
         {{.offset = 4, .len = 1, .size = 1, .read = read8},
          {.offset = 4, .len = 1, .size = 2, .read = read16}},
         "104+1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case is const and its table has no terminator. The list gets a bare pointer without
        // a length, so the end marker has to be appended to a copy.
        std::vector<MemoryRegionPortio> table = c.table;
        table.push_back(PORTIO_END_OF_LIST());
        ListFixture f(table.data(), 0x100);
        EXPECT_EQ(f.regions(), c.regions);
        // Unmapping comes first: destroy is for a list whose regions have already left the I/O
        // space.
        portio_list_del(&f.list);
        portio_list_destroy(&f.list);
    }
}

TEST_F(IoPorts, DecreasingOffsetsAreRefused)
{
    const MemoryRegionPortio table[] = {
        {.offset = 8, .len = 1, .size = 1, .read = read8},
        {.offset = 4, .len = 1, .size = 1, .read = read8},
        PORTIO_END_OF_LIST(),
    };
    // Offset 4 after 8 trips the assertion while the list is being built, in the child process of
    // the death test. The match is on the assertion's text, so renaming its variables changes the
    // outcome here.
    EXPECT_DEATH(ListFixture(table, 0x100), "pio->offset >= off_last");
}

TEST_F(IoPorts, AccessesFindTheEntryOfTheirWidthAndPassTheAbsolutePort)
{
    const MemoryRegionPortio table[] = {
        {.offset = 0, .len = 4, .size = 1, .read = read8, .write = write8},
        {.offset = 2, .len = 1, .size = 2, .read = read16},
        {.offset = 0x10, .len = 1, .size = 4, .read = read32},
        PORTIO_END_OF_LIST(),
    };
    // The third entry lands at 0x3f0 + 0x10 = 0x400. Port 0x3f2 lies in both the byte and the word
    // entry, so only the access width can pick the right one.
    ListFixture f(table, 0x3f0);

    EXPECT_EQ(f.in(0x3f1, 1), 0xf1u);
    EXPECT_EQ(f.in(0x3f2, 2), 0x16f2u);
    EXPECT_EQ(f.in(0x400, 4), 0x32323232u);
    f.out(0x3f3, 0x7a, 1);
    EXPECT_EQ(calls, (std::vector<PortCall>{
                         {'r', 0x3f1, 1}, {'R', 0x3f2, 2}, {'L', 0x400, 4}, {'w', 0x3f3, 0x7a}}));
    portio_list_del(&f.list);
    portio_list_destroy(&f.list);
}

TEST_F(IoPorts, WordAccessesFallBackToByteEntries)
{
    const MemoryRegionPortio table[] = {
        {.offset = 0, .len = 4, .size = 1, .read = read8, .write = write8},
        PORTIO_END_OF_LIST(),
    };
    ListFixture f(table, 0x60);

    // Low byte first; at the entry's last port the high byte floats.
    EXPECT_EQ(f.in(0x61, 2), 0x6261u);
    // Port 0x64 is past the entry, so its half of the word is filled with ff and no callback runs
    // for it. The log below therefore ends with 0x63.
    EXPECT_EQ(f.in(0x63, 2), 0xff63u);
    EXPECT_EQ(calls, (std::vector<PortCall>{{'r', 0x61, 1}, {'r', 0x62, 1}, {'r', 0x63, 1}}));

    calls.clear();
    f.out(0x60, 0xbbaa, 2);
    // Only the low byte 0xcc has a port to go to; 0xdd is dropped.
    f.out(0x63, 0xddcc, 2);
    EXPECT_EQ(calls,
              (std::vector<PortCall>{{'w', 0x60, 0xaa}, {'w', 0x61, 0xbb}, {'w', 0x63, 0xcc}}));

    // No fallback for double words.
    calls.clear();
    EXPECT_EQ(f.in(0x60, 4), 0xffffffffu);
    f.out(0x60, 0x11223344, 4);
    EXPECT_TRUE(calls.empty());
    portio_list_del(&f.list);
    portio_list_destroy(&f.list);
}

TEST_F(IoPorts, UnclaimedPortsReadAllOnesOfTheirWidth)
{
    EXPECT_EQ(cpu_inb(0x1234), 0xffu);
    EXPECT_EQ(cpu_inw(0x1234), 0xffffu);
    EXPECT_EQ(cpu_inl(0x1234), 0xffffffffu);
    cpu_outl(0x1234, 0);
    EXPECT_EQ(cpu_inl(0x1234), 0xffffffffu);
    uint8_t buf[2] = {};
    // Reading a port nobody claims is no bus error: the transaction succeeds and the data is all
    // ones.
    EXPECT_EQ(address_space_read_full(&address_space_io, 0x1234, MEMTXATTRS_UNSPECIFIED, buf, 2),
              MEMTX_OK);
    // The AND is 0xff only if both bytes are.
    EXPECT_EQ(buf[0] & buf[1], 0xff);
}

// One value behind the three widths, so what one width writes can be seen in what the callbacks
// store and return.
uint32_t latch;

uint32_t latch_read(void *opaque, uint32_t port)
{
    // Adding the port proves that the callback got the absolute port: 0x80000000 + 0xcf8 reads as
    // 0x80000cf8.
    return latch + port;
}

void latch_write(void *opaque, uint32_t port, uint32_t value)
{
    latch = value;
}

TEST_F(IoPorts, CpuPortAccessReachesAListMappedInTheIoSpace)
{
    const MemoryRegionPortio table[] = {
        {.offset = 0, .len = 1, .size = 1, .read = latch_read, .write = latch_write},
        {.offset = 0, .len = 1, .size = 2, .read = latch_read, .write = latch_write},
        {.offset = 0, .len = 1, .size = 4, .read = latch_read, .write = latch_write},
        PORTIO_END_OF_LIST(),
    };
    PortioList list;
    portio_list_init(&list, nullptr, table, nullptr, "latch");
    portio_list_add(&list, get_system_io(), 0xcf8);

    cpu_outl(0xcf8, 0x80000000);
    EXPECT_EQ(latch, 0x80000000u);
    EXPECT_EQ(cpu_inl(0xcf8), 0x80000cf8u);
    cpu_outw(0xcf8, 0x1000);
    EXPECT_EQ(cpu_inw(0xcf8), 0x1cf8u);
    cpu_outb(0xcf8, 0x10);
    // 0x10 + 0xcf8 is 0xd08, of which a byte read keeps 0x08.
    EXPECT_EQ(cpu_inb(0xcf8), 0x08u);

    portio_list_del(&list);
    // With the list unmapped the port floats high again, though the list is not yet destroyed.
    EXPECT_EQ(cpu_inl(0xcf8), 0xffffffffu);
    portio_list_destroy(&list);
}

// The views replaced by the unmapping still name the regions until their
// grace period ends; destroying the list right away must not free what
// they look at.
TEST_F(IoPorts, DestroyRightAfterDelOutlivesTheOldViews)
{
    const MemoryRegionPortio table[] = {
        {.offset = 0, .len = 2, .size = 1, .read = read8},
        {.offset = 8, .len = 2, .size = 1, .read = read8},
        PORTIO_END_OF_LIST(),
    };
    ListFixture f(table, 0x200);
    // Ports 0-1 and 8-9 do not touch, so there are two regions for the old views to name.
    EXPECT_EQ(f.list.nr, 2u);
    portio_list_del(&f.list);
    portio_list_destroy(&f.list);

    // The old views are freed by the "call_rcu" thread, which takes the big
    // lock.
    zyva_mutex_unlock_iothread();
    // A round waits for a marker queued behind the callbacks already pending. Repeating it gives
    // callbacks that were queued by other callbacks their turn too.
    for (int i = 0; i < 3; i++) {
        synchronize_rcu();
        struct Marker {
            RcuHead rcu;
            ZyvaEvent done;
        } m{};
        zyva_event_init(&m.done, false);
        call_rcu(&m.rcu, [](RcuHead *h) { zyva_event_set(&container_of(h, Marker, rcu)->done); });
        // The marker lives on this stack frame and the callback writes to it, so the round must
        // not end before the event is set.
        zyva_event_wait(&m.done);
        zyva_event_destroy(&m.done);
    }
    zyva_mutex_lock_iothread();
    // The private root is a plain container, so an unclaimed read gives 0 here and not the ones of
    // the system I/O space.
    EXPECT_EQ(f.in(0x200, 1), 0u);
    EXPECT_TRUE(calls.empty());
}

} // namespace
