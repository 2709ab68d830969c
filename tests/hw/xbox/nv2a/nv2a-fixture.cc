// The NV2A test machine of nv2a-fixture.h.
#include "util/osdep.h"

#include "nv2a-fixture.h"

#include <chrono>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <thread>

#include "exec/memory.h"
#include "gl-probe.h"
#include "hw/pci/pci_regs.h"
#include "hw/timer/timer-clock.h"
#include "hw/xbox/nv2a/gl/gloffscreen.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

// Past the end of RAM, more than any frame or texture the tests place.
constexpr size_t GUARD_SIZE = size_t(128) << 20;

// One region per size, made once.
MemoryRegion *test_ram(uint64_t size)
{
    // Regions stay mapped for the life of the process and are shared by all tests that ask for the
    // same size, so their contents carry over from test to test.
    static std::map<uint64_t, MemoryRegion *> rams;
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    // A reference into the map: a new size starts as null, and the assignment below stores the
    // region for the next caller.
    MemoryRegion *&ram = rams[size];
    if (ram) {
        return ram;
    }
    size_t len = size_t(size) + GUARD_SIZE;
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    // The pages after RAM fault on any access.
    EXPECT_EQ(mprotect(static_cast<uint8_t *>(p) + size, GUARD_SIZE, PROT_NONE), 0);
    ram = g_new0(MemoryRegion, 1);
    memory_region_init_ram_ptr(ram, nullptr, "nv2a-test-ram", size, p);
    return ram;
}

} // namespace

bool nv2a_test_have_gl()
{
    return zyva_test::have_gl();
}

BigLockReleased::BigLockReleased()
{
    zyva_mutex_unlock_iothread();
}

BigLockReleased::~BigLockReleased()
{
    zyva_mutex_lock_iothread();
}

bool nv2a_wait_for(const std::function<bool()> &cond)
{
    // The condition is tested with the big lock held. The lock is released only for the sleep, as
    // the guard ends with each pass; 20000 passes of 1 ms give the 20 s.
    for (int i = 0; i < 20000; i++) {
        if (cond()) {
            return true;
        }
        BigLockReleased unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

void Nv2aTest::SetUp()
{
    // Skipping comes before the base SetUp, so pci_up stays false and TearDown leaves the base
    // alone.
    if (!nv2a_test_have_gl()) {
        GTEST_SKIP() << "no OpenGL context can be made here";
    }
    PciTest::SetUp();
    pci_up = true;
    timer_clock_init();
    tp_machine_done();
    ram_region = test_ram(ram_size);
    memory_region_add_subregion(mem, 0, ram_region);

    PCIDevice *pd = add(TYPE_NV2A, 0);
    ASSERT_NE(pd, nullptr) << last_error;
    d = NV2A_DEVICE(pd);
    nv2a_bind_ram(d, ram_region);
    // The region may have served an earlier test, so its old contents are wiped.
    memset(d->guest_ram_host, 0, ram_size);
    cfg_write(pd, PCI_BASE_ADDRESS_0, uint32_t(NV2A_TEST_BAR0), 4);
    cfg_write(pd, (PCI_BASE_ADDRESS_0 + 4), uint32_t(NV2A_TEST_BAR1), 4);
    // Memory decoding is turned on last, once both BARs hold their addresses.
    cfg_write(pd, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

void Nv2aTest::TearDown()
{
    if (!pci_up) {
        return;
    }
    // The region outlives the fixture, so it must leave this test's memory space before that is
    // torn down. It has no container if SetUp stopped before adding it.
    if (ram_region && ram_region->container) {
        memory_region_del_subregion(mem, ram_region);
    }
    PciTest::TearDown();
}

uint32_t Nv2aTest::rd(hwaddr off, unsigned size)
{
    uint8_t b[4] = {};
    address_space_rw(mem_as, NV2A_TEST_BAR0 + off, MEMTXATTRS_UNSPECIFIED, b, int(size), false);
    uint32_t v = 0;
    // The lowest address gives the lowest byte: 78 56 34 12 reads as 0x12345678, and bytes beyond
    // size stay zero.
    for (unsigned i = 0; i < size; i++) {
        v |= uint32_t(b[i]) << (8 * i);
    }
    return v;
}

void Nv2aTest::wr(hwaddr off, uint32_t val, unsigned size)
{
    uint8_t b[4];
    for (unsigned i = 0; i < 4; i++) {
        b[i] = uint8_t(val >> (8 * i));
    }
    address_space_rw(mem_as, NV2A_TEST_BAR0 + off, MEMTXATTRS_UNSPECIFIED, b, int(size), true);
}

void Nv2aTest::ram_write32(hwaddr addr, uint32_t v)
{
    memcpy(ram() + addr, &v, 4);
}

uint32_t Nv2aTest::ram_read32(hwaddr addr)
{
    uint32_t v;
    memcpy(&v, ram() + addr, 4);
    return v;
}

int Nv2aTest::irq_level() const
{
    for (auto it = tp_sink_calls.rbegin(); it != tp_sink_calls.rend(); ++it) {
        if (it->first == 0) {
            return it->second;
        }
    }
    return 0;
}

void Nv2aTest::dma_object(hwaddr inst, uint32_t dma_class, uint32_t base, uint32_t limit)
{
    // The base is split: its low 12 bits land in the top of the first word and its page address in
    // the third. Base 0x310123 gives 0x12300000 and 0x310000. The limit is the last valid offset,
    // not a size.
    ramin_write32(inst, dma_class | (base << 20));
    ramin_write32(inst + 4, limit);
    ramin_write32(inst + 8, base & 0xFFFFF000);
}

void Nv2aTest::hash_entry(uint32_t handle, hwaddr inst, uint32_t engine, uint32_t channel,
                          bool valid)
{
    uint32_t ramht = rd(NV_PFIFO + 0x210);
    // The table base is read from the register in 4 KiB units, so a field of 0x10 means 0x10000.
    // Each entry takes 8 bytes.
    hwaddr base = hwaddr((ramht >> 4) & 0x1F) << 12;
    hwaddr index = hash_table_index(d, handle);
    ramin_write32(base + index * 8, handle);
    // Instance addresses are stored in units of 16 bytes: inst 0x2020, engine 1, channel 0 and
    // valid give 0x80010202.
    ramin_write32(base + index * 8 + 4, uint32_t(inst >> 4) | (engine << 16) | (channel << 24) |
                                            (valid ? 0x80000000u : 0));
}

void Nv2aTest::channel_setup(int ch, hwaddr inst, uint32_t base, uint32_t limit)
{
    dma_object(inst, NV_DMA_IN_MEMORY_CLASS, base, limit);
    // Read back first so that the bits of other channels survive.
    wr(NV_PFIFO + 0x504, rd(NV_PFIFO + 0x504) | (1u << ch));
    wr(NV_PFIFO + 0x1204, uint32_t(ch) | 0x100);
    wr(NV_PFIFO + 0x122C, uint32_t(inst >> 4));
    wr(NV_PFIFO + 0x1240, 0);
    wr(NV_PFIFO + 0x1244, 0);
    // These two writes come last, after the instance and the zeroed offsets are in place.
    wr(NV_PFIFO + 0x1220, 1);
    wr(NV_PFIFO + 0x1200, 1);
}

void Nv2aTest::push_words(hwaddr base, const std::vector<uint32_t> &words)
{
    for (size_t i = 0; i < words.size(); i++) {
        ram_write32(base + i * 4, words[i]);
    }
}

std::vector<Nv2aTest::Entry> Nv2aTest::queued()
{
    std::vector<Entry> out;
    Cache1State *c = &d->pfifo.cache1;
    // The list is copied under its mutex, so callers can compare the entries after it is released.
    zyva_mutex_lock(&c->queue_mutex);
    for (FifoEntry *e = c->queue.head; e; e = e->next) {
        out.push_back({e->method, e->subchannel, bool(e->nonincreasing), e->parameter});
    }
    zyva_mutex_unlock(&c->queue_mutex);
    return out;
}

// Only the address of fn crosses to the other thread, so this relies on the call returning after
// fn has run.
void Nv2aTest::on_gl(const std::function<void()> &fn)
{
    pgraph_run_on_gl_thread(
        d,
        [](NV2AState *, void *opaque) { (*static_cast<const std::function<void()> *>(opaque))(); },
        const_cast<std::function<void()> *>(&fn));
}

void Nv2aTest::engine_locked(const std::function<void()> &fn)
{
    nv2a_mutex_lock(&d->pgraph.engine_lock, NV2A_LOCK_ENGINE);
    fn();
    nv2a_mutex_unlock(&d->pgraph.engine_lock, NV2A_LOCK_ENGINE);
}

void Nv2aTest::bind(unsigned subchannel, hwaddr inst, uint8_t graphics_class)
{
    // Written before going to the puller thread, because BAR 0 accesses need the big lock and fn
    // must not.
    graphics_object(inst, graphics_class);
    on_gl([&] {
        d->pgraph.channel_valid = true;
        pgraph_dispatch_method(d, subchannel, 0, uint32_t(inst));
    });
}

void Nv2aTest::methods(unsigned subchannel, const std::vector<std::pair<uint32_t, uint32_t>> &mp)
{
    // The whole list goes over in one call, so its methods run in order under a single hold of the
    // engine lock.
    on_gl([&] {
        for (auto [m, p] : mp) {
            pgraph_dispatch_method(d, subchannel, m, p);
        }
    });
}
