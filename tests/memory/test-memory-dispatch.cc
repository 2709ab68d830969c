// Access dispatch to region callbacks.  The oracle is a device whose
// registers are a byte array: whatever sizes and byte order its callbacks
// implement, the guest (little-endian) must see the bytes of the array in
// memory order.
#include "util/osdep.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cpu-fixture.h"
#include "exec/ioport.h"
#include "hw/core/cpu.h"
#include "log-capture.h"
#include "region-fixture.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/event-notifier.h"
#include "util/log.h"
#include "util/module.h"

namespace {

using Dispatch = RegionTest;

// One access as the device saw it. Direction is not recorded, so a read and a write of the same
// address and size compare equal; the tests know which one they issued.
struct Call {
    hwaddr addr;
    unsigned size;
    bool operator==(const Call &) const = default;
};

// A device backed by a byte array, with logs of what reached it. The region points at the ops
// stored in here, so a test can change them after new_device and the next dispatch follows the
// change. Calls holds accesses that reached a callback, accepts those that the valid.accepts hook
// was asked about.
struct ByteDevice {
    MemoryRegionOps ops;
    MemoryRegion *mr;
    uint8_t mem[64];
    std::vector<Call> calls;
    std::vector<Call> accepts;
    bool refuse_all;
    // read_with_attrs fails at this address (all ones: never).
    hwaddr error_addr;
    // Overwritten by each attribute callback, so after a split access it holds what the last piece
    // was given.
    MemTxAttrs last_attrs;
};

// Builds the number a device of this byte order returns for its bytes. For 11 22 33 44 and size 4,
// a big-endian device gives 0x11223344 and the others 0x44332211; native order counts as
// little-endian. The caller keeps addr + size within mem.
uint64_t load(const ByteDevice *d, hwaddr addr, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        unsigned shift = d->ops.endianness == DEVICE_BIG_ENDIAN ? (size - 1 - i) * 8 : i * 8;
        v |= (uint64_t)d->mem[addr + i] << shift;
    }
    return v;
}

// The inverse of load: a big-endian device puts the most significant byte of the value at addr,
// the others the least significant one.
void store(ByteDevice *d, hwaddr addr, uint64_t v, unsigned size)
{
    for (unsigned i = 0; i < size; i++) {
        unsigned shift = d->ops.endianness == DEVICE_BIG_ENDIAN ? (size - 1 - i) * 8 : i * 8;
        d->mem[addr + i] = (uint8_t)(v >> shift);
    }
}

uint64_t dev_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *d = static_cast<ByteDevice *>(opaque);
    d->calls.push_back({addr, size});
    return load(d, addr, size);
}

void dev_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *d = static_cast<ByteDevice *>(opaque);
    d->calls.push_back({addr, size});
    store(d, addr, data, size);
}

MemTxResult dev_read_attrs(void *opaque, hwaddr addr, uint64_t *data, unsigned size,
                           MemTxAttrs attrs)
{
    auto *d = static_cast<ByteDevice *>(opaque);
    d->last_attrs = attrs;
    *data = dev_read(opaque, addr, size);
    // The data is filled in even when the result is an error, so a test can check the value and
    // the result separately.
    return addr == d->error_addr ? MEMTX_ERROR : MEMTX_OK;
}

MemTxResult dev_write_attrs(void *opaque, hwaddr addr, uint64_t data, unsigned size,
                            MemTxAttrs attrs)
{
    auto *d = static_cast<ByteDevice *>(opaque);
    d->last_attrs = attrs;
    dev_write(opaque, addr, data, size);
    // The bytes are stored before the error is reported.
    return addr == d->error_addr ? MEMTX_ERROR : MEMTX_OK;
}

// The valid.accepts hook. It logs the question before answering, so a test can tell a refusal made
// here from one made before the hook was asked.
bool dev_accepts(void *opaque, hwaddr addr, unsigned size, bool is_write)
{
    auto *d = static_cast<ByteDevice *>(opaque);
    d->accepts.push_back({addr, size});
    return !d->refuse_all;
}

// The device's region; ops are filled by the caller before use.
ByteDevice *new_device(DeviceEndian endianness, unsigned impl_min, unsigned impl_max)
{
    // Value-initialised, so the ops not set below, such as accepts and the attribute callbacks,
    // stay null until a test fills them in.
    auto *d = new ByteDevice{};
    d->ops.read = dev_read;
    d->ops.write = dev_write;
    d->ops.endianness = endianness;
    // As permissive as the tests need: 1 to 8 bytes at any address. That leaves the impl sizes
    // alone to shape an access, until a test narrows the valid ones.
    d->ops.valid.min_access_size = 1;
    d->ops.valid.max_access_size = 8;
    d->ops.valid.unaligned = true;
    d->ops.impl.min_access_size = impl_min;
    d->ops.impl.max_access_size = impl_max;
    // Lies far outside mem, so no access matches it by accident.
    d->error_addr = HWADDR_MAX;
    for (unsigned i = 0; i < sizeof(d->mem); i++) {
        // Gives 64 distinct, nonzero bytes: 0x01, 0x12, ... 0xef for the first fifteen, then 0x02,
        // 0x13 and so on. A byte taken from the wrong place or in the wrong order therefore
        // changes the value read.
        d->mem[i] = (uint8_t)(0x11 * (i % 15) + i / 15 + 1);
    }
    d->mr = make_io("byte-dev", sizeof(d->mem), &d->ops, d);
    return d;
}

// What a little-endian guest sees at p: bytes 11 22 give 0x2211. It uses neither the device's byte
// order nor the host's, which makes it the independent side of the comparisons.
uint64_t le_bytes(const uint8_t *p, unsigned size)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= (uint64_t)p[i] << (8 * i);
    }
    return v;
}

// The 8-byte case is apart because shifting a 64-bit value by 64 is undefined in C++. For 2 bytes
// the result is 0xffff.
uint64_t low_mask(unsigned size)
{
    return size == 8 ? UINT64_MAX : (UINT64_C(1) << (8 * size)) - 1;
}

constexpr DeviceEndian kEndians[] = {DEVICE_NATIVE_ENDIAN, DEVICE_LITTLE_ENDIAN, DEVICE_BIG_ENDIAN};
// Smallest and largest callback size. The pairs cover sizes left unset (0, 0), accesses that must
// be split (1, 1 for a qword) and accesses that must be widened (8, 8 for a byte).
constexpr std::pair<unsigned, unsigned> kImpl[] = {{0, 0}, {1, 1}, {1, 2}, {1, 4}, {2, 2},
                                                   {4, 4}, {2, 8}, {1, 8}, {8, 8}};
constexpr unsigned kSizes[] = {1, 2, 4, 8};

TEST_F(Dispatch, ReadsOfEveryWidthSeeTheBytesInMemoryOrder)
{
    for (DeviceEndian e : kEndians) {
        for (auto [lo, hi] : kImpl) {
            ByteDevice *d = new_device(e, lo, hi);
            for (unsigned size : kSizes) {
                // 13 is odd, so every width above a byte is also tried unaligned. The largest
                // access ends at 48, inside the 64 bytes.
                for (hwaddr addr : {0, 8, 13, 40}) {
                    SCOPED_TRACE(testing::Message() << "endian " << e << " impl " << lo << "-" << hi
                                                    << " size " << size << " addr " << addr);
                    // Starts as a nonzero pattern, so a dispatch that reports success without
                    // storing a result does not pass.
                    uint64_t value = 0xdeadbeef;
                    ASSERT_EQ(memory_region_dispatch_read(d->mr, addr, &value, size,
                                                          MEMTXATTRS_UNSPECIFIED),
                              MEMTX_OK);
                    // Only the accessed width is compared; the bits above it are not part of this
                    // check.
                    EXPECT_EQ(value & low_mask(size), le_bytes(&d->mem[addr], size));
                }
            }
        }
    }
}

TEST_F(Dispatch, WritesOfEveryWidthStoreTheBytesInMemoryOrder)
{
    // The fixed seed makes a failure repeat with the same values.
    std::mt19937_64 rng(7);
    for (DeviceEndian e : kEndians) {
        for (auto [lo, hi] : kImpl) {
            ByteDevice *d = new_device(e, lo, hi);
            // The narrowest callback the device takes; an unset minimum counts as one byte.
            unsigned piece_min = lo ? lo : 1;
            for (unsigned size : kSizes) {
                for (hwaddr addr : {0, 8, 13, 40}) {
                    SCOPED_TRACE(testing::Message() << "endian " << e << " impl " << lo << "-" << hi
                                                    << " size " << size << " addr " << addr);
                    // Refilled before each write, so a changed neighbour can be told from the
                    // filler.
                    memset(d->mem, 0xee, sizeof(d->mem));
                    uint64_t value = rng() & low_mask(size);
                    ASSERT_EQ(memory_region_dispatch_write(d->mr, addr, value, size,
                                                           MEMTXATTRS_UNSPECIFIED),
                              MEMTX_OK);
                    EXPECT_EQ(le_bytes(&d->mem[addr], size), value);
                    // A write narrower than the smallest callback is widened and stores
                    // neighbouring bytes too. With impl 4-4 a byte write reaches the device as 4
                    // bytes, so the neighbours are checked only when no widening takes place.
                    if (size >= piece_min) {
                        // Nothing outside the access is touched.
                        EXPECT_EQ(d->mem[addr + size], 0xee);
                        // Address 0 has no byte before it.
                        if (addr) {
                            EXPECT_EQ(d->mem[addr - 1], 0xee);
                        }
                    }
                }
            }
        }
    }
}

TEST_F(Dispatch, WideAccessSplitsIntoPiecesInAddressOrder)
{
    for (DeviceEndian e : {DEVICE_LITTLE_ENDIAN, DEVICE_BIG_ENDIAN}) {
        ByteDevice *d = new_device(e, 1, 4);
        uint64_t value;
        memory_region_dispatch_read(d->mr, 0x10, &value, 8, MEMTXATTRS_UNSPECIFIED);
        // The device's byte order decides how the pieces are put together, not which one goes
        // first: the lower address leads in both runs.
        EXPECT_EQ(d->calls, (std::vector<Call>{{0x10, 4}, {0x14, 4}}));
        EXPECT_EQ(value, le_bytes(&d->mem[0x10], 8));
    }
}

TEST_F(Dispatch, NarrowBigEndianAccessUsesTheAddressedLane)
{
    // With impl 4-4 a narrow access still calls the callback for 4 bytes, and dispatch has to pick
    // the addressed part out of the result.
    ByteDevice *d = new_device(DEVICE_BIG_ENDIAN, 4, 4);
    const uint8_t regs[] = {0x11, 0x22, 0x33, 0x44};
    memcpy(d->mem, regs, sizeof(regs));

    uint64_t value;
    memory_region_dispatch_read(d->mr, 0, &value, 1, MEMTXATTRS_UNSPECIFIED);
    // The callback returns 0x11223344. In a big-endian register byte 0 sits in bits 24-31, so the
    // answer is 0x11 and not the 0x44 of the low end.
    EXPECT_EQ(value, 0x11u);
    memory_region_dispatch_read(d->mr, 0, &value, 2, MEMTXATTRS_UNSPECIFIED);
    // The upper half of the register is 0x1122, which the little-endian guest sees as 0x2211.
    EXPECT_EQ(value, 0x2211u);
    EXPECT_EQ(d->calls, (std::vector<Call>{{0, 4}, {0, 4}}));

    memory_region_dispatch_write(d->mr, 0, 0xab, 1, MEMTXATTRS_UNSPECIFIED);
    // Store takes byte 0 from the top of the 4-byte value, so this holds only if dispatch moved
    // 0xab up to bits 24-31.
    EXPECT_EQ(d->mem[0], 0xab);
}

TEST_F(Dispatch, AcceptsDecidesOnAccessesOfValidSizesWithoutAGuestError)
{
    ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 4);
    // Takes effect at once because the region uses the ops inside the device.
    d->ops.valid.accepts = dev_accepts;
    d->ops.valid.max_access_size = 2;
    uint64_t value;
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 4, &value, 2, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_EQ(d->accepts, (std::vector<Call>{{4, 2}}));
    // A size past the maximum is refused before accepts is asked.
    d->accepts.clear();
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 4, &value, 4, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
    EXPECT_TRUE(d->accepts.empty());
    // Without a maximum it is asked about pieces of 4 bytes.
    d->ops.valid.max_access_size = 0;
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 8, &value, 8, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // The question is put per piece: the 8 bytes at 8 are asked about as 4 at 8 and 4 at 12.
    EXPECT_EQ(d->accepts, (std::vector<Call>{{8, 4}, {12, 4}}));

    d->refuse_all = true;
    // The reads accepted above have logged callback calls, which would hide whether the refused
    // ones below make any.
    d->calls.clear();
    LogCapture log(LOG_GUEST_ERROR);
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 4, &value, 2, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
    // A refusal overwrites the caller's value with 0, just as an unassigned read in a memory tree
    // does.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(memory_region_dispatch_write(d->mr, 4, 1, 2, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
    EXPECT_TRUE(d->calls.empty());
    // A refusal by accepts stays out of the guest error log, unlike one for size or alignment,
    // which the next test expects to find there.
    EXPECT_EQ(log.text(), "");
}

// The valid sizes and alignment are checked on the whole access, before it
// is cut to the callbacks' sizes: a refused access reaches no callback,
// reads as unassigned memory (0), changes nothing and is a guest error.
TEST_F(Dispatch, ValidSizesAndAlignmentGateTheWholeAccess)
{
    // The three fields of ops.valid that a case sets; 0 leaves a size limit unset.
    struct Valid {
        unsigned min, max;
        bool unaligned;
    };
    struct Case {
        Valid valid;
        unsigned size;
        hwaddr addr;
        // The callback accesses (impl takes single bytes); none: refused.
        std::vector<Call> calls;
    };
    constexpr Valid words{2, 4, false};
    // No size limits, but alignment still counts: 8 bytes at 0x10 pass and 8 bytes at 0x14 are
    // refused.
    constexpr Valid unset{0, 0, false};
    // Takes accesses of exactly 4 bytes, at any address. Wider ones are not cut down to fit, so 8
    // bytes are refused like 2 are.
    constexpr Valid dwords_anywhere{4, 4, true};
    const std::vector<Call> qword_in_bytes = {{0x10, 1}, {0x11, 1}, {0x12, 1}, {0x13, 1},
                                              {0x14, 1}, {0x15, 1}, {0x16, 1}, {0x17, 1}};
    // Alignment is measured against the size of the access, not against the valid minimum: with
    // words, 2 bytes at 0x12 pass while 4 bytes at 0x12 are refused, since 0x12 is no multiple of
    // 4.
    const Case cases[] = {
        {words, 1, 0x10, {}},
        {words, 2, 0x10, {{0x10, 1}, {0x11, 1}}},
        {words, 2, 0x11, {}},
        {words, 2, 0x12, {{0x12, 1}, {0x13, 1}}},
        {words, 4, 0x10, {{0x10, 1}, {0x11, 1}, {0x12, 1}, {0x13, 1}}},
        {words, 4, 0x12, {}},
        {words, 8, 0x10, {}},
        {unset, 1, 0x13, {{0x13, 1}}},
        {unset, 8, 0x10, qword_in_bytes},
        {unset, 8, 0x14, {}},
        {dwords_anywhere, 4, 0x11, {{0x11, 1}, {0x12, 1}, {0x13, 1}, {0x14, 1}}},
        {dwords_anywhere, 2, 0x10, {}},
        {dwords_anywhere, 8, 0x10, {}},
    };
    for (const Case &c : cases) {
        for (bool is_write : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "valid " << c.valid.min << "-" << c.valid.max
                         << (c.valid.unaligned ? " unaligned" : "") << " size " << c.size
                         << " addr " << c.addr << (is_write ? " write" : " read"));
            // A new device for each direction, so no log or memory carries over. Its single-byte
            // callbacks show that an access was judged whole and cut up only afterwards: with
            // words the callbacks get 1 byte, a size that valid itself would refuse.
            ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 1);
            d->ops.valid.min_access_size = c.valid.min;
            d->ops.valid.max_access_size = c.valid.max;
            d->ops.valid.unaligned = c.valid.unaligned;
            uint8_t before[sizeof(d->mem)];
            // Serves twice: a refused access must leave the memory equal to it, and an accepted
            // read must return its bytes.
            memcpy(before, d->mem, sizeof(before));
            bool refused = c.calls.empty();

            LogCapture log(LOG_GUEST_ERROR);
            // Nonzero, so the 0 expected after a refused read must have been written by dispatch.
            uint64_t value = 0x5a5a;
            MemTxResult r = is_write
                                ? memory_region_dispatch_write(d->mr, c.addr, 0x0123456789abcdef,
                                                               c.size, MEMTXATTRS_UNSPECIFIED)
                                : memory_region_dispatch_read(d->mr, c.addr, &value, c.size,
                                                              MEMTXATTRS_UNSPECIFIED);
            EXPECT_EQ(d->calls, c.calls);
            EXPECT_EQ(r, refused ? MEMTX_DECODE_ERROR : MEMTX_OK);
            std::string text = log.text();
            if (refused) {
                // The message has to say that the access was refused and name the region, so both
                // words are tied to the text the dispatcher logs.
                EXPECT_NE(text.find("refused"), std::string::npos) << text;
                EXPECT_NE(text.find("byte-dev"), std::string::npos) << text;
                EXPECT_EQ(memcmp(before, d->mem, sizeof(before)), 0);
                if (!is_write) {
                    EXPECT_EQ(value, 0u);
                }
            } else {
                EXPECT_EQ(text, "");
                // For accepted writes only the calls and the result are checked here; the bytes
                // stored are the subject of the write test above.
                if (!is_write) {
                    EXPECT_EQ(value, le_bytes(&before[c.addr], c.size));
                }
            }
        }
    }
}

// An access nobody claims in the I/O space floats high; one a region there
// refuses reads the same, while in a memory tree it reads 0.
TEST_F(Dispatch, RefusedReadAnswersAsAnUnclaimedAccessOfItsTree)
{
    // The ops of this root make its tree answer like I/O ports. The container beside it has no ops
    // of its own, and so stands for a memory tree.
    MemoryRegion *io = make_io("io-root", 0x10000, &unassigned_io_ops, nullptr);
    MemoryRegion *bus = make_container("mem-root", 0x10000);
    struct Case {
        MemoryRegion *root;
        uint64_t value;
    };
    // A 2-byte read of floating lines gives 0xffff. The last case puts the region in no tree,
    // which must answer like memory.
    const Case cases[] = {{io, 0xffff}, {bus, 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root ? memory_region_name(c.root) : "unmapped");
        ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 4);
        // Address 1 with size 2 is then misaligned, which is what gets the read below refused.
        d->ops.valid.unaligned = false;
        if (c.root) {
            memory_region_add_subregion(c.root, 0xcfc, d->mr);
        }
        uint64_t value = 0x1234;
        // Dispatched to the region directly and not through the root, so the value has to be found
        // by going from the region up to what contains it.
        EXPECT_EQ(memory_region_dispatch_read(d->mr, 1, &value, 2, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_DECODE_ERROR);
        EXPECT_EQ(value, c.value);
        EXPECT_TRUE(d->calls.empty());
        if (c.root) {
            memory_region_del_subregion(c.root, d->mr);
        }
    }
}

TEST_F(Dispatch, UnalignedAccessNeedsValidUnaligned)
{
    ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 4);
    d->ops.valid.unaligned = false;
    uint64_t value = 5;
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 2, &value, 4, MEMTXATTRS_UNSPECIFIED),
              MEMTX_DECODE_ERROR);
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(d->calls.empty());
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 4, &value, 4, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    // The same rule asked without an access: 1 is no multiple of 2, while 2 is.
    EXPECT_FALSE(memory_region_access_valid(d->mr, 1, 2, true));
    EXPECT_TRUE(memory_region_access_valid(d->mr, 2, 2, true));
}

// The arguments of the CPU hook that the test checks; is_exec and opaque are left out.
struct UnassignedCall {
    CPUState *cpu;
    hwaddr addr;
    bool is_write;
    unsigned size;
};
// A global because the hook is given no pointer through which it could find the test's own data.
std::vector<UnassignedCall> unassigned_calls;

void record_unassigned(CPUState *cpu, hwaddr addr, bool is_write, bool is_exec, int opaque,
                       unsigned size)
{
    unassigned_calls.push_back({cpu, addr, is_write, size});
}

TEST_F(Dispatch, RegionsWithoutCallbacksRefuseEverything)
{
    MemoryRegion *target = make_io("target", 0x100);
    // A container, an alias and an I/O region without ops. The alias is refused as well: dispatch
    // is called on it directly and does not go on to its target.
    MemoryRegion *regions[] = {make_container("cont", 0x100), make_alias("al", target, 0, 0x100),
                               target};
    // A vCPU whose class has the unassigned-access operation.
    TestCPU *tcpu = test_cpu_new(TYPE_TEST_CPU);
    CPUState *cpu = CPU(tcpu);
    CPUClass *cc = CPU_GET_CLASS(cpu);
    // The hook is set on the class, so it applies to any vCPU of that class and has to be taken
    // off again at the end.
    cc->do_unassigned_access = record_unassigned;
    unassigned_calls.clear();

    for (MemoryRegion *mr : regions) {
        uint64_t value = 7;
        EXPECT_EQ(memory_region_dispatch_read(mr, 0x10, &value, 4, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_DECODE_ERROR);
        EXPECT_EQ(value, 0u);
        EXPECT_EQ(memory_region_dispatch_write(mr, 0x10, 1, 2, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_DECODE_ERROR);
    }
    // The CPU hears of it only on a vCPU thread.
    EXPECT_TRUE(unassigned_calls.empty());
    // Makes this thread look like a vCPU thread. It is reset before the CPU is deleted, so that no
    // later access on this thread refers to a freed CPU.
    current_cpu = cpu;
    uint64_t value;
    memory_region_dispatch_read(target, 0x20, &value, 4, MEMTXATTRS_UNSPECIFIED);
    memory_region_dispatch_write(target, 0x24, 1, 2, MEMTXATTRS_UNSPECIFIED);
    current_cpu = nullptr;
    cc->do_unassigned_access = nullptr;
    test_cpu_delete(tcpu);

    // An assertion and not an expectation, because the lines below index both entries.
    ASSERT_EQ(unassigned_calls.size(), 2u);
    // Only the pointer is compared; the CPU itself is gone by now.
    EXPECT_EQ(unassigned_calls[0].cpu, cpu);
    EXPECT_EQ(unassigned_calls[0].addr, 0x20u);
    EXPECT_FALSE(unassigned_calls[0].is_write);
    EXPECT_EQ(unassigned_calls[0].size, 4u);
    EXPECT_EQ(unassigned_calls[1].addr, 0x24u);
    EXPECT_TRUE(unassigned_calls[1].is_write);
    EXPECT_EQ(unassigned_calls[1].size, 2u);
}

TEST_F(Dispatch, AttributeCallbacksGetTheAttributesAndOrTheirResults)
{
    ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 4);
    // With the plain callbacks null, dispatch has just the attribute variants to call.
    d->ops.read = nullptr;
    d->ops.write = nullptr;
    d->ops.read_with_attrs = dev_read_attrs;
    d->ops.write_with_attrs = dev_write_attrs;
    // With callbacks of at most 4 bytes, the 8-byte access at 0x10 is split at 0x14, so exactly
    // its second piece fails.
    d->error_addr = 0x14;

    MemTxAttrs attrs = {.unspecified = 0, .secure = 1, .other = 0x55};
    uint64_t value;
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 0x10, &value, 8, attrs), MEMTX_ERROR);
    // One failed piece makes the whole result an error, yet the data of both pieces is delivered.
    // That differs from a refused read, which gives 0.
    EXPECT_EQ(value, le_bytes(&d->mem[0x10], 8));
    EXPECT_EQ(d->last_attrs.secure, 1u);
    EXPECT_EQ(d->last_attrs.other, 0x55u);
    // The pieces at 0x18 and 0x1c miss the failing address, so an earlier error does not stick.
    EXPECT_EQ(memory_region_dispatch_read(d->mr, 0x18, &value, 8, attrs), MEMTX_OK);
    EXPECT_EQ(memory_region_dispatch_write(d->mr, 0x10, 0, 8, attrs), MEMTX_ERROR);
}

struct OldDevice {
    std::vector<std::pair<int, hwaddr>> calls;
};
// Shared by the old-style callbacks, which are reached through a region made with a null opaque.
OldDevice old_dev;

// N is the slot in old_mmio, logged with the address. The value depends on it too: slot 2 returns
// 0x01020304 * 3 = 0x0306090c, so a call through the wrong slot shows in both.
template <int N> uint32_t old_read(void *opaque, hwaddr addr)
{
    old_dev.calls.push_back({N, addr});
    return 0x01020304u * (N + 1);
}

template <int N> void old_write(void *opaque, hwaddr addr, uint32_t value)
{
    // Adding 10 keeps writes apart from reads in the one log: slot 0 writes as 10.
    old_dev.calls.push_back({10 + N, addr});
}

TEST_F(Dispatch, OldStyleCallbacksAreIndexedByLog2OfTheSize)
{
    // Slots 0, 1 and 2 serve 1, 2 and 4 bytes. Only the byte write is filled in; the null slots
    // are used at the end of the test.
    static const MemoryRegionOps ops = {
        .endianness = DEVICE_LITTLE_ENDIAN,
        .valid = {.max_access_size = 8},
        .old_mmio = {{old_read<0>, old_read<1>, old_read<2>}, {old_write<0>, nullptr, nullptr}},
    };
    MemoryRegion *mr = make_io("old", 0x100, &ops, nullptr);
    uint64_t value;
    old_dev.calls.clear();
    memory_region_dispatch_read(mr, 0x10, &value, 4, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 0x01020304u * 3);
    memory_region_dispatch_read(mr, 0x20, &value, 8, MEMTXATTRS_UNSPECIFIED);
    // There is no slot for 8 bytes, so the read becomes two 4-byte calls with the same answer.
    // Multiplying by 2^32 + 1 puts that answer in both halves: 0x0306090c0306090c.
    EXPECT_EQ(value, 0x01020304u * 3 * (UINT64_C(1) << 32 | 1));
    memory_region_dispatch_read(mr, 0x30, &value, 1, MEMTXATTRS_UNSPECIFIED);
    memory_region_dispatch_write(mr, 0x40, 1, 1, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(old_dev.calls, (std::vector<std::pair<int, hwaddr>>{
                                 {2, 0x10}, {2, 0x20}, {2, 0x24}, {0, 0x30}, {10, 0x40}}));

    // An empty slot reads zero and drops the write instead of being called.
    old_dev.calls.clear();
    // Size 4 selects slot 2 of the writes, which is null. The write still counts as done and
    // reports no error.
    EXPECT_EQ(memory_region_dispatch_write(mr, 0x40, 1, 4, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    EXPECT_TRUE(old_dev.calls.empty());
}

TEST_F(Dispatch, MatchingWriteSignalsTheIoeventfdInsteadOfTheCallback)
{
    // Both byte orders, because match_data is compared with the value the guest wrote: 0x1234 has
    // to match whichever way the device orders its bytes.
    for (DeviceEndian e : {DEVICE_LITTLE_ENDIAN, DEVICE_BIG_ENDIAN}) {
        SCOPED_TRACE(e);
        ByteDevice *d = new_device(e, 1, 4);
        EventNotifier match, any;
        ASSERT_EQ(event_notifier_init(&match, 0), 0);
        ASSERT_EQ(event_notifier_init(&any, 0), 0);
        // Signals only for a 4-byte write of 0x1234 at 0x10; the second one takes any value, but
        // only as 2 bytes at 0x20.
        memory_region_add_eventfd(d->mr, 0x10, 4, true, 0x1234, &match);
        memory_region_add_eventfd(d->mr, 0x20, 2, false, 0, &any);

        EXPECT_EQ(memory_region_dispatch_write(d->mr, 0x10, 0x1234, 4, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
        EXPECT_TRUE(event_notifier_test_and_clear(&match));
        // The notifier replaces the callback, so the device never sees the matching write.
        EXPECT_TRUE(d->calls.empty());

        memory_region_dispatch_write(d->mr, 0x10, 0x1235, 4, MEMTXATTRS_UNSPECIFIED);
        EXPECT_FALSE(event_notifier_test_and_clear(&match));
        // One off in the value is no match, and the write goes on to the callback: the first entry
        // in the log.
        EXPECT_EQ(d->calls.size(), 1u);

        // Without match_data any value signals, but the range must be equal.
        memory_region_dispatch_write(d->mr, 0x20, 0x77, 2, MEMTXATTRS_UNSPECIFIED);
        EXPECT_TRUE(event_notifier_test_and_clear(&any));
        // Same address and value, but 4 bytes against the 2 registered, so nothing is signalled.
        memory_region_dispatch_write(d->mr, 0x20, 0x77, 4, MEMTXATTRS_UNSPECIFIED);
        EXPECT_FALSE(event_notifier_test_and_clear(&any));

        // Removal names the same range, match setting, data and notifier as the registration did.
        // Both entries go before the notifiers are cleaned up, as the region still refers to them
        // until then.
        memory_region_del_eventfd(d->mr, 0x10, 4, true, 0x1234, &match);
        memory_region_del_eventfd(d->mr, 0x20, 2, false, 0, &any);
        EXPECT_EQ(d->mr->ioeventfd_nb, 0u);
        event_notifier_cleanup(&match);
        event_notifier_cleanup(&any);
    }
}

TEST_F(Dispatch, EachPieceIsTracedWithTheAddressTheRegionHasInItsTree)
{
    // The trace events have to be registered before they can be looked up by name.
    module_call_init(MODULE_INIT_TRACE);
    char *dir = g_dir_make_tmp("test-memory-dispatch-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/log";
    zyva_set_log_filename(path.c_str(), &error_abort);
    zyva_set_log(0);
    const char *events[] = {"memory_region_ops_read", "memory_region_subpage_write"};
    for (const char *name : events) {
        // Event states are global, so they are turned on just for the accesses below and off again
        // afterwards.
        trace_event_switch(trace_find_event(name), true);
    }

    MemoryRegion *top = make_container("trace-top", 0x10000);
    MemoryRegion *mid = make_container("trace-mid", 0x1000);
    ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 4);
    // The offsets add up along the containers: 0x4000 + 0x100 + 0x10 = 0x4110 for the first piece
    // of the read and 0x4114 for the second.
    memory_region_add_subregion(mid, 0x100, d->mr);
    memory_region_add_subregion(top, 0x4000, mid);
    uint64_t value;
    memory_region_dispatch_read(d->mr, 0x10, &value, 8, MEMTXATTRS_UNSPECIFIED);
    // A page-splitting region reports offsets in itself.
    d->mr->subpage = true;
    memory_region_dispatch_write(d->mr, 0x8, 0x55, 1, MEMTXATTRS_UNSPECIFIED);
    d->mr->subpage = false;

    for (const char *name : events) {
        trace_event_switch(trace_find_event(name), false);
    }
    // Flushed before the log is read back through a second stream, or lines still buffered would
    // be missing.
    zyva_log_flush();
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    zyva_log_close();
    unlink(path.c_str());
    rmdir(dir);
    g_free(dir);

    char want[3][160];
    // The CPU is -1 because no vCPU is current on this thread. The values come from mem after the
    // accesses, which works because the write at 8 leaves bytes 0x10-0x17 alone.
    snprintf(want[0], sizeof(want[0]),
             "memory_region_ops_read cpu -1 mr %p addr 0x4110 value 0x%" PRIx64 " size 4",
             (void *)d->mr, le_bytes(&d->mem[0x10], 4));
    snprintf(want[1], sizeof(want[1]),
             "memory_region_ops_read cpu -1 mr %p addr 0x4114 value 0x%" PRIx64 " size 4",
             (void *)d->mr, le_bytes(&d->mem[0x14], 4));
    snprintf(want[2], sizeof(want[2]),
             "memory_region_subpage_write cpu -1 mr %p offset 0x8 value 0x55 size 1",
             (void *)d->mr);
    for (const char *w : want) {
        // Looks for the line anywhere in the log, so other output in between does not matter and
        // the order is not checked.
        EXPECT_NE(text.str().find(w), std::string::npos) << w << "\nin:\n" << text.str();
    }
    memory_region_del_subregion(top, mid);
}

TEST_F(Dispatch, RamDeviceLoadsAndStoresItsHostMemory)
{
    // Page-aligned memory that outlives the test function, as the region keeps using the pointer
    // it is given.
    alignas(4096) static uint8_t host[4096];
    MemoryRegion *mr = new_region_storage();
    memory_region_init_ram_device_ptr(mr, nullptr, "ram-dev", sizeof(host), host);
    EXPECT_EQ(mr->ops, &ram_device_mem_ops);

    ASSERT_EQ(
        memory_region_dispatch_write(mr, 0x101, 0x8877665544332211, 8, MEMTXATTRS_UNSPECIFIED),
        MEMTX_OK);
    // The odd address makes the 8-byte store unaligned in host memory. Its lowest byte 0x11 has to
    // land first, at 0x101.
    EXPECT_EQ(le_bytes(&host[0x101], 8), 0x8877665544332211u);
    for (unsigned size : kSizes) {
        // Odd and 4-aligned addresses within the bytes just written and shortly after them; what
        // lies past 0x108 is still zero.
        for (hwaddr addr : {0x101, 0x103, 0x104}) {
            uint64_t value;
            ASSERT_EQ(memory_region_dispatch_read(mr, addr, &value, size, MEMTXATTRS_UNSPECIFIED),
                      MEMTX_OK);
            EXPECT_EQ(value, le_bytes(&host[addr], size)) << size << " at " << addr;
        }
    }
    // Sizes the table does not know read all ones and write nothing.
    EXPECT_EQ(ram_device_mem_ops.read(mr, 0x101, 3), UINT64_MAX);
    ram_device_mem_ops.write(mr, 0x101, 0, 3);
    // Still the lowest byte of the earlier store, so the 3-byte write of 0 had no effect.
    EXPECT_EQ(host[0x101], 0x11);
}

using DispatchDeathTest = RegionTest;

TEST_F(DispatchDeathTest, RemovingAnUnknownIoeventfdAsserts)
{
    ByteDevice *d = new_device(DEVICE_LITTLE_ENDIAN, 1, 4);
    EventNotifier e;
    // The region has no ioeventfd, so the search runs out with i equal to ioeventfd_nb and the
    // assertion fires. The notifier needs no initialising, since just its address is passed. The
    // match is on the assertion's text.
    EXPECT_DEATH(memory_region_del_eventfd(d->mr, 0, 4, false, 0, &e), "i != mr->ioeventfd_nb");
}

} // namespace
