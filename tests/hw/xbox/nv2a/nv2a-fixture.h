// The NV2A on the PCI test machine: 64 MiB of guest RAM (a fixture may ask
// for another size) with dirty logging followed by 128 MiB of inaccessible
// pages (a host access past RAM faults at once), the root bus's interrupt
// sink as the observer of INTA, the test accelerator's virtual clock and
// the real EGL context.  BAR 0 sits at 0xFD000000 and BAR 1 at 0xF0000000
// of the bus's memory space, guest RAM at 0.  Tests skip when no OpenGL
// context can be made.
//
// The test's thread holds the big lock, as a vCPU does; a test that waits
// for the puller releases it (BigLockReleased).
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hw/pci/pci-fixture.h"
#include "hw/xbox/nv2a/nv2a-int.h"

inline constexpr uint64_t NV2A_TEST_RAM_SIZE = 64 << 20;
inline constexpr hwaddr NV2A_TEST_BAR0 = 0xFD000000;
inline constexpr hwaddr NV2A_TEST_BAR1 = 0xF0000000;

// Block offsets in BAR 0.
inline constexpr hwaddr NV_PMC = 0x000000;
inline constexpr hwaddr NV_PBUS = 0x001000;
inline constexpr hwaddr NV_PFIFO = 0x002000;
inline constexpr hwaddr NV_PVIDEO = 0x008000;
inline constexpr hwaddr NV_PTIMER = 0x009000;
inline constexpr hwaddr NV_PRMVIO = 0x0C0000;
inline constexpr hwaddr NV_PFB = 0x100000;
inline constexpr hwaddr NV_PGRAPH = 0x400000;
inline constexpr hwaddr NV_PCRTC = 0x600000;
inline constexpr hwaddr NV_PRMCIO = 0x601000;
inline constexpr hwaddr NV_PRAMDAC = 0x680000;
inline constexpr hwaddr NV_PRAMIN = 0x700000;
inline constexpr hwaddr NV_USER = 0x800000;

// Whether an OpenGL context can be made here (made and freed once).
bool nv2a_test_have_gl();

// Releases the big lock for its scope.
class BigLockReleased {
public:
    BigLockReleased();
    ~BigLockReleased();
    BigLockReleased(const BigLockReleased &) = delete;
    BigLockReleased &operator=(const BigLockReleased &) = delete;
};

// Polls cond (under the big lock) until it holds or about 20 s pass.
bool nv2a_wait_for(const std::function<bool()> &cond);

class Nv2aTest : public PciTest {
public:
    void SetUp() override;
    void TearDown() override;

    // BAR 0 accesses of 1 to 4 bytes.
    uint32_t rd(hwaddr off, unsigned size = 4);
    void wr(hwaddr off, uint32_t val, unsigned size = 4);

    uint8_t *ram() const { return d->guest_ram_host; }
    void ram_write32(hwaddr addr, uint32_t v);
    uint32_t ram_read32(hwaddr addr);
    // The level of INTA as the root bus last saw it.
    int irq_level() const;

    // Builders for instance memory, written through BAR 0.
    void ramin_write32(hwaddr addr, uint32_t v) { wr(NV_PRAMIN + addr, v); }
    void dma_object(hwaddr inst, uint32_t dma_class, uint32_t base, uint32_t limit);
    // The hash entry of handle on the current FIFO channel.
    void hash_entry(uint32_t handle, hwaddr inst, uint32_t engine, uint32_t channel,
                    bool valid = true);
    void graphics_object(hwaddr inst, uint8_t graphics_class)
    {
        ramin_write32(inst, graphics_class);
    }

    // A push buffer of words at guest address base, its DMA object at
    // instance address inst, channel ch in DMA mode with fetching on and
    // the pusher enabled; get starts at 0.  Writing put runs it.
    void channel_setup(int ch, hwaddr inst, uint32_t base, uint32_t limit);
    void push_words(hwaddr base, const std::vector<uint32_t> &words);
    void put(int ch, uint32_t offset) { wr(NV_USER + (hwaddr(ch) << 16) + 0x40, offset); }
    uint32_t get(int ch) { return rd(NV_USER + (hwaddr(ch) << 16) + 0x44); }

    // The queued entries (pulling disabled), as (method, subchannel,
    // nonincreasing, parameter).
    struct Entry {
        uint32_t method;
        uint32_t subchannel;
        bool nonincreasing;
        uint32_t parameter;
        bool operator==(const Entry &) const = default;
    };
    std::vector<Entry> queued();

    // Runs fn on the puller thread with the engine lock held and the GL
    // context current (fn must not need the big lock).
    void on_gl(const std::function<void()> &fn);
    // Runs fn on this thread with the engine lock held, the lock the puller
    // holds while it runs methods: what fn reads of the engine's state is
    // then whole and ordered after the methods already run.
    void engine_locked(const std::function<void()> &fn);
    // A loaded channel and object inst of graphics_class bound to the
    // subchannel, as the puller's method 0 does.
    void bind(unsigned subchannel, hwaddr inst, uint8_t graphics_class);
    // Runs methods of the subchannel's object on the puller thread.
    void methods(unsigned subchannel, const std::vector<std::pair<uint32_t, uint32_t>> &mp);

    NV2AState *d = nullptr;
    bool pci_up = false;
    // Set before SetUp to change the size of guest RAM.
    uint64_t ram_size = NV2A_TEST_RAM_SIZE;
    MemoryRegion *ram_region = nullptr;
};
