// An AC'97 function on the PCI test machine, with guest RAM for its
// descriptor lists and buffers, under the audio core: the "AC97" card
// through its I/O BARs, or the Xbox's "mcpx-aci" through its I/O BARs or
// its memory BAR.  The test chooses the audio driver before the first
// function registers its card.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_int.h"
#include "exec/address-spaces.h"
#include "hw/audio/ac97.h"
#include "hw/pci/pci-fixture.h"
#include "hw/timer/timer-clock.h"
#include "hw/xbox/mcpx-aci.h"

struct Ac97Access {
    const char *name;
    const char *type;
    bool mmio;
    hwaddr nam;
    hwaddr nabm;
};

inline const Ac97Access ac97_card = {"AC97", TYPE_AC97, false, 0xc000, 0xc400};
inline const Ac97Access aci_io = {"mcpxaci_io", TYPE_MCPX_ACI, false, 0xd000, 0xd200};
inline const Ac97Access aci_mmio = {"mcpxaci_memory", TYPE_MCPX_ACI, true, 0xfec00000,
                                    0xfec00000 + MCPX_ACI_NABM_OFFSET};

inline constexpr hwaddr AC97_RAM_BASE = 0x00100000;
inline constexpr uint64_t AC97_RAM_SIZE = 4 << 20;
inline constexpr int AC97_DEVFN = 3 << 3;

// Channel register blocks.
inline constexpr hwaddr PI = 0x00;
inline constexpr hwaddr PO = 0x10;
inline constexpr hwaddr MC = 0x20;

class Ac97Test : public PciTest {
protected:
    // driver: the audio driver the core starts with (its first card).
    void set_up(const Ac97Access &access, const char *driver);
    void TearDown() override;

    uint32_t rd(hwaddr base, hwaddr off, unsigned size);
    void wr(hwaddr base, hwaddr off, uint32_t val, unsigned size);
    uint32_t nam(hwaddr off, unsigned size = 2) { return rd(a.nam, off, size); }
    void set_nam(hwaddr off, uint32_t v, unsigned size = 2) { wr(a.nam, off, v, size); }
    uint32_t nabm(hwaddr off, unsigned size) { return rd(a.nabm, off, size); }
    void set_nabm(hwaddr off, uint32_t v, unsigned size) { wr(a.nabm, off, v, size); }

    void write_ram(hwaddr addr, const void *data, size_t len);
    std::vector<uint8_t> read_ram(hwaddr addr, size_t len);
    // Descriptor i of the list at list: len samples at buf, with flags
    // (AC97_BD_IOC, AC97_BD_BUP) in the high half.
    void descriptor(hwaddr list, int i, hwaddr buf, uint16_t len, uint32_t flags);
    // Starts channel ch (PI, PO, MC) on the list with last valid index
    // lvi and the interrupt enables.
    void start_channel(hwaddr ch, hwaddr list, int lvi);
    // Unmutes the output at full volume (reset leaves it muted).
    void unmute();

    // The card's voice of that name in the audio core, or null.
    SWVoiceOut *out_voice(const char *name);
    SWVoiceIn *in_voice(const char *name);

    void pass(int n = 1) { warp_to(vclock() + int64_t(n) * audio_conf.period.ticks); }

    Ac97Access a{};
    PCIDevice *dev = nullptr;
};
