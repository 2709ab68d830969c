// The AC'97 test machine of ac97-fixture.h.
#include "util/osdep.h"

#include "ac97-fixture.h"

#include <mutex>

#include "sysemu/runstate.h"
#include "util/error.h"

// Brings up one audio function on the PCI test machine and lets a test act as its guest driver. A
// test calls set_up first, then places buffers and descriptors in guest RAM, unmutes, and starts a
// channel. Register accesses all pass through rd and wr, which choose memory or I/O space from the
// access description that set_up stored in a.
void Ac97Test::set_up(const Ac97Access &access, const char *driver)
{
    a = access;
    timer_clock_init();
    runstate_set(RUN_STATE_RUNNING);
    setenv("ZYVA_AUDIO_DRV", driver, 1);
    // The RAM region joins the global system memory, which outlives a single test, so it is added
    // once per process.
    static std::once_flag once;
    std::call_once(once, [] {
        auto *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "ac97-test-ram", AC97_RAM_SIZE, &error_abort);
        memory_region_add_subregion(get_system_memory(), AC97_RAM_BASE, ram);
    });
    tp_machine_done();

    dev = add(a.type, AC97_DEVFN);
    ASSERT_NE(dev, nullptr) << last_error;
    // The memory variant needs one BAR, since its nabm block lies at a fixed offset above nam; the
    // I/O variant maps the two blocks separately.
    if (a.mmio) {
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 8, uint32_t(a.nam), 4);
    } else {
        cfg_write(dev, PCI_BASE_ADDRESS_0, uint32_t(a.nam), 4);
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 4, uint32_t(a.nabm), 4);
    }
    // Decoding is switched on after the BARs hold their addresses, and bus mastering lets the
    // function fetch descriptors and buffers itself.
    cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
}

void Ac97Test::TearDown()
{
    tp_sink_calls.clear();
    PciTest::TearDown();
}

uint32_t Ac97Test::rd(hwaddr base, hwaddr off, unsigned size)
{
    // Size may be at most 4. Bytes 34 12 read with size 2 give 0x1234, and the unread upper bytes
    // stay 0.
    uint8_t b[4] = {};
    address_space_rw(a.mmio ? mem_as : io_as, base + off, MEMTXATTRS_UNSPECIFIED, b, int(size),
                     false);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; i++) {
        v |= uint32_t(b[i]) << (8 * i);
    }
    return v;
}

void Ac97Test::wr(hwaddr base, hwaddr off, uint32_t val, unsigned size)
{
    uint8_t b[4];
    for (unsigned i = 0; i < 4; i++) {
        b[i] = uint8_t(val >> (8 * i));
    }
    address_space_rw(a.mmio ? mem_as : io_as, base + off, MEMTXATTRS_UNSPECIFIED, b, int(size),
                     true);
}

void Ac97Test::write_ram(hwaddr addr, const void *data, size_t len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED,
                        static_cast<const uint8_t *>(data), int32_t(len));
}

std::vector<uint8_t> Ac97Test::read_ram(hwaddr addr, size_t len)
{
    std::vector<uint8_t> b(len);
    address_space_read_full(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b.data(),
                            int32_t(len));
    return b;
}

void Ac97Test::descriptor(hwaddr list, int i, hwaddr buf, uint16_t len, uint32_t flags)
{
    // Entries take 8 bytes, so entry 2 starts at list + 16. The second word joins the sample count
    // in its low half with the flags above it.
    uint32_t d[2] = {uint32_t(buf), len | flags};
    write_ram(list + hwaddr(i) * 8, d, sizeof(d));
}

void Ac97Test::start_channel(hwaddr ch, hwaddr list, int lvi)
{
    // The control register comes last because its run bit starts the channel, which needs the list
    // address and last index in place.
    set_nabm(ch + AC97_BM_BDBAR, uint32_t(list), 4);
    set_nabm(ch + AC97_BM_LVI, uint32_t(lvi), 1);
    set_nabm(ch + AC97_BM_CR, AC97_CR_RPBM | AC97_CR_LVBIE | AC97_CR_IOCE, 1);
}

void Ac97Test::unmute()
{
    set_nam(AC97_MASTER_VOLUME, 0);
    set_nam(AC97_PCM_OUT_VOLUME, 0);
    set_nam(AC97_RECORD_GAIN, 0x0f0f);
}

SWVoiceOut *Ac97Test::out_voice(const char *name)
{
    for (HWVoiceOut *hw = glob_audio_state.hw_head_out.first; hw; hw = hw->entries.next) {
        for (SWVoiceOut *sw = hw->sw_head.first; sw; sw = sw->entries.next) {
            // Voices may have no name, hence the null test before strcmp. The first match wins.
            if (sw->name && strcmp(sw->name, name) == 0) {
                return sw;
            }
        }
    }
    return nullptr;
}

SWVoiceIn *Ac97Test::in_voice(const char *name)
{
    for (HWVoiceIn *hw = glob_audio_state.hw_head_in.first; hw; hw = hw->entries.next) {
        for (SWVoiceIn *sw = hw->sw_head.first; sw; sw = sw->entries.next) {
            if (sw->name && strcmp(sw->name, name) == 0) {
                return sw;
            }
        }
    }
    return nullptr;
}
