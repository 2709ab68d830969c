// The AC'97 controller core (include/hw/audio/ac97.h) and the "AC97" PCI
// sound card, an Intel 82801AA around it.
//
// Each channel is halted (DCH, the state after reset) until a control
// write with the run bit fetches the prefetched descriptor; it halts again
// when the last valid buffer completes or the run bit is cleared, and a
// halted channel whose run bit is still set resumes when the guest writes
// LVI.  The voices pull: their callbacks in the audio core's mixing pass
// move as many bytes as the voice takes or gives, through a stack buffer of
// 4096 bytes; while PCM out is halted with its run bit set the voice gets
// silence, or the last frame again when the last descriptor asked for it.
#include "util/osdep.h"

#include "hw/audio/ac97.h"

#include <algorithm>
#include <cstring>

#include "block/dma-helpers.h"
#include "hw/pci/pci.h"
#include "hw/reset.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

#define AC97_CAP "ac97"

// Bits that a guest write to the status register cannot change; the transfer code and the control
// writes set and clear them.
constexpr uint16_t SR_RO_MASK = AC97_SR_DCH | AC97_SR_CELV;
constexpr uint16_t SR_WCLEAR_MASK = AC97_SR_LVBCI | AC97_SR_BCIS | AC97_SR_FIFOE;
// Changes in these bits make update_sr look at the interrupt pin.
constexpr uint16_t SR_INT_MASK = SR_WCLEAR_MASK;
constexpr uint8_t CR_VALID_MASK = 0x1f;
// The interrupt enables survive a channel reset, while the run bit does not.
constexpr uint8_t CR_DONT_CLEAR_MASK = AC97_CR_IOCE | AC97_CR_FEIE | AC97_CR_LVBIE;
constexpr uint32_t GC_WR = 0x04;
constexpr uint32_t GC_CR = 0x02;
constexpr uint32_t GC_VALID_MASK = 0x3f;
// A one written to a GS_WCLEAR_MASK bit clears it, whereas a one written to a GS_VALID_MASK bit
// sets it and a zero leaves it alone.
constexpr uint32_t GS_WCLEAR_MASK = 0x8c01;
constexpr uint32_t GS_VALID_MASK = 0x30000;

// BUP_SET says that the silence buffer is already filled for the present underrun. BUP_LAST says
// that it is to be filled with the last frame instead of zeros.
constexpr int BUP_SET = 1;
constexpr int BUP_LAST = 2;
constexpr int DESCRIPTORS = 32;
constexpr int DEFAULT_RATE = 48000;
constexpr size_t TRANSFER_BYTES = 4096;

// The global status bit of each channel's interrupt; the fourth block has
// none.
constexpr uint32_t channel_int_bit[4] = {AC97_GS_PIINT, AC97_GS_POINT, AC97_GS_MINT, 0};

uint32_t load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void store_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

uint64_t all_ones(unsigned size)
{
    // Size 2 gives 0xffff. Eight bytes are handled apart because shifting a 64-bit value by 64 is
    // undefined.
    return size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (size * 8)) - 1;
}

// ---- Guest memory ----

// The controller has no error for a failed transfer: memory it cannot
// reach reads as zeros and takes nothing.
void dma_read(AC97LinkState *s, hwaddr addr, void *buf, int len)
{
    // The direction is named from the device's side: reading guest memory moves data to the
    // device.
    dma_memory_copy(s->as, addr, buf, len, DMA_TO_DEVICE);
}

void dma_write(AC97LinkState *s, hwaddr addr, void *buf, int len)
{
    dma_memory_copy(s->as, addr, buf, len, DMA_FROM_DEVICE);
}

int channel_index(AC97LinkState *s, AC97BusMasterRegs *r)
{
    // Valid only for a block inside s->bm_regs, as it is plain pointer distance; the result also
    // picks the voice and the interrupt bit.
    return int(r - s->bm_regs);
}

// ---- Mixer ----

void mixer_store(AC97LinkState *s, hwaddr i, uint16_t v)
{
    // Registers are held as little-endian byte pairs, so 0x0809 is stored as 09 08 whatever the
    // host's byte order. The caller must make sure that i + 1 is still inside the array.
    s->mixer_data[i] = uint8_t(v);
    s->mixer_data[i + 1] = uint8_t(v >> 8);
}

uint16_t mixer_load(AC97LinkState *s, hwaddr i)
{
    return uint16_t(s->mixer_data[i] | (s->mixer_data[i + 1] << 8));
}

// Declared ahead because open_voice hands out the callbacks and replays the volumes, while their
// definitions come later.
void po_callback(void *opaque, int free);
void pi_callback(void *opaque, int avail);
void mc_callback(void *opaque, int avail);

void update_combined_volume_out(AC97LinkState *s);
void update_volume_in(AC97LinkState *s);

// A voice the audio core opens afresh or for a new rate plays at nominal
// volume: the mixer's volumes are put back into it.
void open_voice(AC97LinkState *s, int index, int freq)
{
    // Two channels of signed 16-bit samples make a frame of 4 bytes, which is why last_samp is a
    // 32-bit value and the silence buffer is filled in steps of 4.
    AudioSettings as = {freq, 2, AUDIO_FORMAT_S16, 0};
    switch (index) {
    case AC97_PI_INDEX:
        // The existing voice is passed in and the returned pointer replaces it. A rate of 0, which
        // the guest can write once variable rates are enabled, closes the voice and clears the
        // pointer.
        if (freq > 0) {
            s->voice_pi = AUD_open_in(&s->card, s->voice_pi, "ac97.pi", s, pi_callback, &as);
            update_volume_in(s);
        } else {
            AUD_close_in(&s->card, s->voice_pi);
            s->voice_pi = nullptr;
        }
        break;
    case AC97_PO_INDEX:
        if (freq > 0) {
            s->voice_po = AUD_open_out(&s->card, s->voice_po, "ac97.po", s, po_callback, &as);
            update_combined_volume_out(s);
        } else {
            AUD_close_out(&s->card, s->voice_po);
            s->voice_po = nullptr;
        }
        break;
    case AC97_MC_INDEX:
        if (freq > 0) {
            // No mixer register drives the microphone's volume here, so there is nothing to put
            // back.
            s->voice_mc = AUD_open_in(&s->card, s->voice_mc, "ac97.mc", s, mc_callback, &as);
        } else {
            AUD_close_in(&s->card, s->voice_mc);
            s->voice_mc = nullptr;
        }
        break;
    default:
        break;
    }
}

void voice_set_active(AC97LinkState *s, int bm_index, int on)
{
    switch (bm_index) {
    case AC97_PI_INDEX:
        AUD_set_active_in(s->voice_pi, on);
        break;
    case AC97_PO_INDEX:
        AUD_set_active_out(s->voice_po, on);
        break;
    case AC97_MC_INDEX:
        AUD_set_active_in(s->voice_mc, on);
        break;
    default:
        // The fourth register block has no voice, so resetting or starting it ends up here and is
        // only logged.
        AUD_log(AC97_CAP, "invalid bm_index(%d) in voice_set_active\n", bm_index);
        break;
    }
}

// Reads the rates from mixer_data, so these must be in place before the call. The active array is
// indexed by channel number, and activation follows the open because opening may replace the
// voice.
void reset_voices(AC97LinkState *s, const uint8_t active[3])
{
    open_voice(s, AC97_PI_INDEX, mixer_load(s, AC97_PCM_LR_ADC_RATE));
    AUD_set_active_in(s->voice_pi, active[AC97_PI_INDEX]);
    open_voice(s, AC97_PO_INDEX, mixer_load(s, AC97_PCM_FRONT_DAC_RATE));
    AUD_set_active_out(s->voice_po, active[AC97_PO_INDEX]);
    open_voice(s, AC97_MC_INDEX, mixer_load(s, AC97_MIC_ADC_RATE));
    AUD_set_active_in(s->voice_mc, active[AC97_MC_INDEX]);
}

// mute is 0 or 1, so two of them can be ORed. The levels run from 0 to 255, with 255 the loudest.
struct Volume {
    int mute;
    uint8_t lvol;
    uint8_t rvol;
};

// The left level sits in the high byte and the right one in the low byte, each scaled from its
// mask to 0..255. With inverse set the register holds attenuation, so 0 is full volume. For 0x8808
// with mask 0x1f, mute is 1 and each side is 255 * 8 / 31 = 65, inverted to 190.
Volume get_volume(uint16_t val, uint16_t mask, bool inverse)
{
    Volume v;
    v.mute = (val >> 15) & 1;
    int r = (255 * (val & mask)) / mask;
    int l = (255 * ((val >> 8) & mask)) / mask;
    if (inverse) {
        r = 255 - r;
        l = 255 - l;
    }
    v.lvol = uint8_t(l);
    v.rvol = uint8_t(r);
    return v;
}

// Master and PCM volume are multiplied and scaled back to 0..255: a master of 255 with a PCM level
// of 190 gives 190. Either mute bit silences the output.
void update_combined_volume_out(AC97LinkState *s)
{
    Volume m = get_volume(mixer_load(s, AC97_MASTER_VOLUME), 0x3f, true);
    Volume p = get_volume(mixer_load(s, AC97_PCM_OUT_VOLUME), 0x1f, true);
    AUD_set_volume_out(s->voice_po, m.mute | p.mute, uint8_t((m.lvol * p.lvol) / 255),
                       uint8_t((m.rvol * p.rvol) / 255));
}

void update_volume_in(AC97LinkState *s)
{
    // Record gain is a gain and not an attenuation, so it is not inverted: a field of 8 gives 255
    // * 8 / 15 = 136.
    Volume g = get_volume(mixer_load(s, AC97_RECORD_GAIN), 0x0f, false);
    AUD_set_volume_in(s->voice_pi, g.mute, g.lvol, g.rvol);
}

// The volume registers keep only their defined bits.
void set_volume(AC97LinkState *s, hwaddr index, uint16_t val)
{
    switch (index) {
    case AC97_MASTER_VOLUME:
        // Bit 15, the mute, and a 6-bit field for each side survive, matching the 0x3f mask used
        // when the volume is worked out. The store has to come first, since the update reads the
        // register back from mixer_data.
        mixer_store(s, index, val & 0xbf3f);
        update_combined_volume_out(s);
        break;
    case AC97_PCM_OUT_VOLUME:
        mixer_store(s, index, val & 0x9f1f);
        update_combined_volume_out(s);
        break;
    case AC97_RECORD_GAIN:
        mixer_store(s, index, val & 0x8f0f);
        update_volume_in(s);
        break;
    default:
        break;
    }
}

void record_select(AC97LinkState *s, uint16_t val)
{
    // The choice is only stored for the guest to read back; no voice depends on it.
    mixer_store(s, AC97_RECORD_SELECT, val & 0x0707);
}

// Runs on a device reset and also when the guest writes the codec's reset register. The registers
// are rebuilt first and the voices reopened last, because opening them reads the rates and volumes
// set here.
void mixer_reset(AC97LinkState *s)
{
    memset(s->mixer_data, 0, sizeof(s->mixer_data));
    mixer_store(s, AC97_POWERDOWN, 0x000f);
    mixer_store(s, AC97_EXT_AUDIO_ID, 0x0809);
    mixer_store(s, AC97_EXT_AUDIO_CTRL, 0x0009);
    // Walks the 16-bit rate registers from the front DAC to the microphone ADC, those in between
    // included.
    for (hwaddr r = AC97_PCM_FRONT_DAC_RATE; r <= AC97_MIC_ADC_RATE; r += 2) {
        mixer_store(s, r, DEFAULT_RATE);
    }
    mixer_store(s, AC97_VENDOR_ID1, 0x8384);
    mixer_store(s, AC97_VENDOR_ID2, 0x7600);
    record_select(s, 0);
    // The output starts muted.
    set_volume(s, AC97_MASTER_VOLUME, 0x8000);
    set_volume(s, AC97_PCM_OUT_VOLUME, 0x8808);
    set_volume(s, AC97_RECORD_GAIN, 0x8808);
    const uint8_t active[3] = {0, 0, 0};
    // The voices come back inactive; a control write with the run bit switches a channel's voice
    // on again.
    reset_voices(s, active);
}

uint64_t nam_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    if (addr / size > AC97_MIXER_BYTES) {
        return all_ones(size);
    }
    // An access to the mixer releases the semaphore that a read of AC97_CAS took. This comes
    // before the width check, so a byte access that is answered with all ones releases it too.
    s->cas = 0;
    if (size != 2) {
        return all_ones(size);
    }
    // The test is on addr + 2 because mixer_load touches two bytes: a word starting at the last
    // mixer byte would run past the end.
    if (addr + 2 > AC97_MIXER_BYTES) {
        return 0xffff;
    }
    return mixer_load(s, addr);
}

void nam_writew(AC97LinkState *s, hwaddr index, uint16_t val)
{
    switch (index) {
    case AC97_RESET:
        mixer_reset(s);
        break;
    case AC97_POWERDOWN:
        // The ready bits stay; bit 15 does not stick.
        mixer_store(s, index, (val & 0x7ff0) | (mixer_load(s, index) & 0x000f));
        break;
    case AC97_MASTER_VOLUME:
    case AC97_PCM_OUT_VOLUME:
    case AC97_RECORD_GAIN:
        set_volume(s, index, val);
        break;
    case AC97_RECORD_SELECT:
        record_select(s, val);
        break;
    case AC97_EXT_AUDIO_CTRL:
        // Without variable rate the front DAC and the ADC run at 48000 Hz only. Clearing the bit
        // therefore puts the registers back and reopens both voices, so that what the guest reads
        // and what is played agree.
        if (!(val & AC97_EACS_VRA)) {
            mixer_store(s, AC97_PCM_FRONT_DAC_RATE, DEFAULT_RATE);
            mixer_store(s, AC97_PCM_LR_ADC_RATE, DEFAULT_RATE);
            open_voice(s, AC97_PI_INDEX, DEFAULT_RATE);
            open_voice(s, AC97_PO_INDEX, DEFAULT_RATE);
        }
        // The microphone has its own enable bit and keeps its rate when only the other one is
        // cleared.
        if (!(val & AC97_EACS_VRM)) {
            mixer_store(s, AC97_MIC_ADC_RATE, DEFAULT_RATE);
            open_voice(s, AC97_MC_INDEX, DEFAULT_RATE);
        }
        mixer_store(s, index, val);
        break;
    case AC97_PCM_FRONT_DAC_RATE:
        // With variable rate off the write is dropped, and the guest can tell from reading back
        // 48000.
        if (mixer_load(s, AC97_EXT_AUDIO_CTRL) & AC97_EACS_VRA) {
            mixer_store(s, index, val);
            open_voice(s, AC97_PO_INDEX, val);
        }
        break;
    case AC97_PCM_LR_ADC_RATE:
        if (mixer_load(s, AC97_EXT_AUDIO_CTRL) & AC97_EACS_VRA) {
            mixer_store(s, index, val);
            open_voice(s, AC97_PI_INDEX, val);
        }
        break;
    case AC97_MIC_ADC_RATE:
        if (mixer_load(s, AC97_EXT_AUDIO_CTRL) & AC97_EACS_VRM) {
            mixer_store(s, index, val);
            open_voice(s, AC97_MC_INDEX, val);
        }
        break;
    // Read-only or unmodelled registers.
    case 0x04:
    case 0x06:
    case 0x08:
    case 0x0a:
    case 0x0c:
    case 0x0e:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x16:
    case 0x1e:
    case 0x20:
    case 0x22:
    case AC97_EXT_AUDIO_ID:
    case 0x6c:
    case 0x6e:
    case AC97_VENDOR_ID1:
    case AC97_VENDOR_ID2:
        break;
    default:
        mixer_store(s, index, val);
        break;
    }
}

void nam_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    if (addr / size > AC97_MIXER_BYTES) {
        return;
    }
    // As on the read side, the semaphore is released even when the write itself is then ignored.
    s->cas = 0;
    // The card's window is larger than the mixer: a word beyond it is
    // ignored, as the read side answers 0xffff.
    if (size != 2 || addr + 2 > AC97_MIXER_BYTES) {
        return;
    }
    nam_writew(s, addr, uint16_t(val));
}

// ---- Bus master ----

void update_sr(AC97LinkState *s, AC97BusMasterRegs *r, uint16_t new_sr)
{
    bool event = false;
    bool level = false;
    uint16_t new_mask = new_sr & SR_INT_MASK;
    uint16_t old_mask = r->sr & SR_INT_MASK;
    // The pin is touched only when an interrupt bit changes. If none is left the pin goes down; if
    // a completion bit is set and its enable is on, the pin goes up; otherwise it stays as it is.
    // AC97_SR_FIFOE takes part in the comparison but raises nothing by itself.
    if (new_mask ^ old_mask) {
        if (!new_mask) {
            event = true;
        } else if (((new_mask & AC97_SR_LVBCI) && (r->cr & AC97_CR_LVBIE)) ||
                   ((new_mask & AC97_SR_BCIS) && (r->cr & AC97_CR_IOCE))) {
            event = true;
            level = true;
        }
    }
    // Stored even without an event, because changes to DCH and CELV come through here as well. The
    // comparison above needs the old value, so callers must not change interrupt bits in r->sr
    // beforehand.
    r->sr = new_sr;
    if (!event) {
        return;
    }
    // One pin for all channels.
    uint32_t bit = channel_int_bit[channel_index(s, r) & 3];
    if (level) {
        s->glob_sta |= bit;
        pci_set_irq(s->dev, 1);
    } else {
        s->glob_sta &= ~bit;
        pci_set_irq(s->dev, 0);
    }
}

// Loads the 8-byte list entry at civ: an address, then a word with flags and length. Entry 3 lies
// at bdbar + 24. The low 16 bits of the second word become picb, which counts 16-bit samples and
// not bytes, so a length of 0x0400 is 1024 samples or 2048 bytes.
void fetch_bd(AC97LinkState *s, AC97BusMasterRegs *r)
{
    uint8_t b[8];
    dma_read(s, hwaddr(r->bdbar) + hwaddr(r->civ) * 8, b, sizeof(b));
    r->bd_valid = 1;
    r->bd.addr = load_le32(b) & ~3u;
    r->bd.ctl_len = load_le32(b + 4);
    r->picb = uint16_t(r->bd.ctl_len & 0xffff);
}

// civ takes over the prefetched index and piv moves one ahead, wrapping at 32: with piv at 31, civ
// becomes 31 and piv 0. After a reset both are 0, so the first run write starts at entry 0 and
// leaves piv at 1.
void advance_descriptor(AC97LinkState *s, AC97BusMasterRegs *r)
{
    r->civ = r->piv;
    r->piv = uint8_t((r->piv + 1) % DESCRIPTORS);
    fetch_bd(s, r);
}

void reset_bm_regs(AC97LinkState *s, AC97BusMasterRegs *r)
{
    r->bdbar = 0;
    r->civ = 0;
    r->lvi = 0;
    // Goes through update_sr instead of a plain assignment, so that interrupt bits still pending
    // are dropped together with the pin.
    update_sr(s, r, AC97_SR_DCH);
    r->picb = 0;
    r->piv = 0;
    r->cr &= CR_DONT_CLEAR_MASK;
    // Makes transfer_audio fetch the entry again before it uses the descriptor.
    r->bd_valid = 0;
    voice_set_active(s, channel_index(s, r), 0);
    memset(s->silence, 0, sizeof(s->silence));
}

// The channel block of a bus-master offset, or null for the globals and
// the offsets between the blocks.
AC97BusMasterRegs *channel_of(AC97LinkState *s, hwaddr addr)
{
    // Blocks are 16 bytes apart: offset 0x16 is register 6 of block 1. The range at 0x70 gives 7 &
    // 3 = 3, the fourth block.
    if (addr < AC97_GLOB_CNT || (addr >= 0x70 && addr < 0x7c)) {
        return &s->bm_regs[(addr >> 4) & 3];
    }
    return nullptr;
}

uint64_t nabm_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    AC97BusMasterRegs *r = channel_of(s, addr);
    hwaddr reg = addr & 0xf;
    // The access width is decided first because the same offset means different things at
    // different widths. Combinations with no register behind them fall through to the all-ones
    // answer at the end.
    switch (size) {
    case 1:
        if (addr == AC97_CAS) {
            // Reading takes the codec access semaphore.
            uint32_t v = s->cas;
            // Later readers see 1, meaning taken, until an access to the mixer sets it back to 0.
            s->cas = 1;
            return v;
        }
        if (!r) {
            break;
        }
        switch (reg) {
        case AC97_BM_CIV:
            return r->civ;
        case AC97_BM_LVI:
            return r->lvi;
        case AC97_BM_SR:
            return r->sr & 0xff;
        case AC97_BM_PIV:
            return r->piv;
        case AC97_BM_CR:
            return r->cr;
        default:
            break;
        }
        break;
    case 2:
        if (!r) {
            break;
        }
        switch (reg) {
        case AC97_BM_SR:
            return r->sr;
        case AC97_BM_PICB:
            return r->picb;
        default:
            break;
        }
        break;
    case 4:
        if (addr == AC97_GLOB_CNT) {
            return s->glob_cnt;
        }
        if (addr == AC97_GLOB_STA) {
            // The ready bit is added on each read, whatever glob_sta holds.
            return s->glob_sta | AC97_GS_S0CR;
        }
        if (!r) {
            break;
        }
        switch (reg) {
        case AC97_BM_BDBAR:
            return r->bdbar;
        case AC97_BM_CIV:
            // A 4-byte read packs neighbouring registers: civ 2, lvi 5 and a status of 1 read as
            // 0x00010502.
            return r->civ | (r->lvi << 8) | (uint32_t(r->sr) << 16);
        case AC97_BM_PICB:
            return r->picb | (uint32_t(r->piv) << 16) | (uint32_t(r->cr) << 24);
        default:
            break;
        }
        break;
    default:
        break;
    }
    return all_ones(size);
}

// Bits that are neither read-only nor cleared by ones are simply set. That can be done directly on
// r->sr because none of them is an interrupt bit. The clearing goes through update_sr, which
// lowers the pin when the last pending bit goes.
void write_sr(AC97LinkState *s, AC97BusMasterRegs *r, uint64_t val)
{
    r->sr |= uint16_t(val & ~uint64_t(SR_RO_MASK | SR_WCLEAR_MASK));
    update_sr(s, r, r->sr & ~uint16_t(val & SR_WCLEAR_MASK));
}

void nabm_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    auto *s = static_cast<AC97LinkState *>(opaque);
    AC97BusMasterRegs *r = channel_of(s, addr);
    hwaddr reg = addr & 0xf;
    switch (size) {
    case 1:
        if (!r) {
            return;
        }
        switch (reg) {
        case AC97_BM_LVI:
            // A channel that ran out of buffers but still has its run bit goes on with the
            // prefetched entry. Its voice needs no switching on, because halting at the last valid
            // buffer leaves it active.
            if ((r->cr & AC97_CR_RPBM) && (r->sr & AC97_SR_DCH)) {
                r->sr &= ~(AC97_SR_DCH | AC97_SR_CELV);
                advance_descriptor(s, r);
            }
            // The index is reduced to 0..31 and so always names an entry of the list.
            r->lvi = uint8_t(val % DESCRIPTORS);
            return;
        case AC97_BM_CR:
            // The reset bit wins over the others in the same write, and none of them is stored.
            if (val & AC97_CR_RR) {
                reset_bm_regs(s, r);
                return;
            }
            r->cr = uint8_t(val & CR_VALID_MASK);
            if (r->cr & AC97_CR_RPBM) {
                // Every run write takes the prefetched descriptor, also
                // on a channel that runs already.
                advance_descriptor(s, r);
                r->sr &= ~AC97_SR_DCH;
                voice_set_active(s, channel_index(s, r), 1);
            } else {
                voice_set_active(s, channel_index(s, r), 0);
                // DCH is set directly: it is no interrupt bit, so the pin need not be looked at.
                r->sr |= AC97_SR_DCH;
            }
            return;
        case AC97_BM_SR:
            write_sr(s, r, val);
            return;
        default:
            return;
        }
    case 2:
        if (r && reg == AC97_BM_SR) {
            write_sr(s, r, val);
        }
        return;
    case 4:
        if (addr == AC97_GLOB_CNT) {
            // Warm and cold resets do nothing and store nothing.
            if (!(val & (GC_WR | GC_CR))) {
                s->glob_cnt = uint32_t(val & GC_VALID_MASK);
            }
            return;
        }
        if (addr == AC97_GLOB_STA) {
            s->glob_sta &= ~uint32_t(val & GS_WCLEAR_MASK);
            s->glob_sta |= uint32_t(val & GS_VALID_MASK);
            return;
        }
        if (r && reg == AC97_BM_BDBAR) {
            // Entries are at least 4-byte aligned, so the low two bits are dropped. The new base
            // is used at the next fetch; the descriptor already loaded stays in use.
            r->bdbar = uint32_t(val & ~uint64_t(3));
        }
        return;
    default:
        return;
    }
}

// ---- Transfers ----

int write_audio(AC97LinkState *s, AC97BusMasterRegs *r, int max_bytes, bool *stop)
{
    uint8_t tmpbuf[TRANSFER_BYTES];
    uint32_t addr = r->bd.addr;
    // picb counts samples, hence the shift to bytes. With picb at 3000 and room for 5000 bytes,
    // the lesser of 6000 and 5000 is taken and moved as 4096 and then 904 bytes.
    uint32_t temp = std::min<uint32_t>(uint32_t(r->picb) << 1, uint32_t(max_bytes));
    uint32_t written = 0;
    int to_copy = 0;
    if (!temp) {
        *stop = true;
        return 0;
    }
    while (temp) {
        to_copy = int(std::min<uint32_t>(temp, sizeof(tmpbuf)));
        dma_read(s, addr, tmpbuf, to_copy);
        // The voice may take less than offered. Only what it took is counted, and the next pass
        // reads the rest from guest memory again at the advanced address.
        int copied = AUD_write(s->voice_po, tmpbuf, to_copy);
        if (!copied) {
            *stop = true;
            break;
        }
        temp -= uint32_t(copied);
        addr += uint32_t(copied);
        written += uint32_t(copied);
    }
    // Reaching zero means that the last pass was taken whole, so the end of tmpbuf holds the last
    // frame played. It is kept in case the stream runs dry and the frame has to be repeated.
    if (!temp) {
        s->last_samp = to_copy < 4 ? 0 : load_le32(tmpbuf + to_copy - 4);
    }
    // The advanced address is kept in the descriptor, so the next callback goes on in the middle
    // of the buffer.
    r->bd.addr = addr;
    return int(written);
}

int read_audio(AC97LinkState *s, AC97BusMasterRegs *r, int max_bytes, bool *stop)
{
    uint8_t tmpbuf[TRANSFER_BYTES];
    uint32_t addr = r->bd.addr;
    uint32_t temp = std::min<uint32_t>(uint32_t(r->picb) << 1, uint32_t(max_bytes));
    uint32_t nread = 0;
    // Both capture channels share this path and differ only in the voice they read from.
    SWVoiceIn *voice = channel_index(s, r) == AC97_MC_INDEX ? s->voice_mc : s->voice_pi;
    if (!temp) {
        *stop = true;
        return 0;
    }
    while (temp) {
        int to_copy = int(std::min<uint32_t>(temp, sizeof(tmpbuf)));
        int acquired = AUD_read(voice, tmpbuf, to_copy);
        if (acquired <= 0) {
            *stop = true;
            break;
        }
        // Only the bytes actually acquired reach guest memory; the rest of tmpbuf is
        // uninitialised.
        dma_write(s, addr, tmpbuf, acquired);
        temp -= uint32_t(acquired);
        addr += uint32_t(acquired);
        nread += uint32_t(acquired);
    }
    r->bd.addr = addr;
    return int(nread);
}

// Feeds the output voice while its channel is halted but still set to run. The buffer is filled
// once per underrun and then reused by later callbacks; the end of the last valid buffer drops
// BUP_SET, so the next underrun fills it anew.
void write_bup(AC97LinkState *s, int elapsed)
{
    if (!(s->bup_flag & BUP_SET)) {
        if (s->bup_flag & BUP_LAST) {
            for (size_t i = 0; i < sizeof(s->silence); i += 4) {
                store_le32(s->silence + i, s->last_samp);
            }
        } else {
            memset(s->silence, 0, sizeof(s->silence));
        }
        s->bup_flag |= BUP_SET;
    }
    while (elapsed > 0) {
        int temp = std::min<int>(elapsed, int(sizeof(s->silence)));
        int copied = AUD_write(s->voice_po, s->silence, temp);
        // The voice is full, so the rest is left for a later callback.
        if (copied <= 0) {
            return;
        }
        elapsed -= copied;
    }
}

// Moves up to elapsed bytes between a channel's buffers and its voice, crossing from one
// descriptor to the next as long as the voice keeps up. write_audio and read_audio stay within one
// descriptor; completion, interrupts and halting are handled here.
void transfer_audio(AC97LinkState *s, int index, int elapsed)
{
    AC97BusMasterRegs *r = &s->bm_regs[index];
    if (r->sr & AC97_SR_DCH) {
        if ((r->cr & AC97_CR_RPBM) && index == AC97_PO_INDEX) {
            write_bup(s, elapsed);
        }
        return;
    }
    bool stop = false;
    // A single leftover byte is less than one 16-bit sample, so the loop ends at elapsed 1 as well
    // as at 0.
    while ((elapsed >> 1) && !stop) {
        // Only rereads the entry at civ; the indexes do not move.
        if (!r->bd_valid) {
            fetch_bd(s, r);
        }
        if (!r->picb) {
            // A descriptor without samples is skipped, one per call.
            if (r->civ == r->lvi) {
                r->sr |= AC97_SR_DCH;
                s->bup_flag = 0;
                break;
            }
            r->sr &= ~AC97_SR_CELV;
            advance_descriptor(s, r);
            return;
        }
        int moved = index == AC97_PO_INDEX ? write_audio(s, r, elapsed, &stop)
                                           : read_audio(s, r, elapsed, &stop);
        elapsed -= moved;
        // Bytes back to samples: 4096 bytes moved take 2048 off picb.
        r->picb = uint16_t(r->picb - (moved >> 1));
        if (!r->picb) {
            // The new status is gathered in a local and handed over at the end, because update_sr
            // must still see the old bits to notice the change.
            uint16_t new_sr = r->sr & ~AC97_SR_CELV;
            if (r->bd.ctl_len & AC97_BD_IOC) {
                new_sr |= AC97_SR_BCIS;
            }
            if (r->civ == r->lvi) {
                // The last valid buffer is done.
                new_sr |= AC97_SR_LVBCI | AC97_SR_DCH | AC97_SR_CELV;
                stop = true;
                // Assigning the flag also drops BUP_SET, so write_bup fills its buffer for this
                // underrun. The descriptor's BUP bit chooses the last frame over zeros.
                s->bup_flag = (r->bd.ctl_len & AC97_BD_BUP) ? BUP_LAST : 0;
            } else {
                advance_descriptor(s, r);
            }
            // Comes after the advance, so when the pin goes up civ already names the next buffer.
            update_sr(s, r, new_sr);
        }
    }
}

void pi_callback(void *opaque, int avail)
{
    transfer_audio(static_cast<AC97LinkState *>(opaque), AC97_PI_INDEX, avail);
}

void mc_callback(void *opaque, int avail)
{
    transfer_audio(static_cast<AC97LinkState *>(opaque), AC97_MC_INDEX, avail);
}

void po_callback(void *opaque, int free)
{
    transfer_audio(static_cast<AC97LinkState *>(opaque), AC97_PO_INDEX, free);
}

void ac97_reset_handler(void *opaque)
{
    ac97_on_reset(static_cast<AC97LinkState *>(opaque));
}

int ac97_link_post_load(void *opaque, int version_id)
{
    return ac97_post_load(static_cast<AC97LinkState *>(opaque));
}

} // namespace

// Handlers take widths of 1 to 4 bytes and unaligned offsets themselves, so they see the guest's
// own access width, which nam_read and nam_write depend on.
const MemoryRegionOps ac97_io_nam_ops = {
    .read = nam_read,
    .write = nam_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

const MemoryRegionOps ac97_io_nabm_ops = {
    .read = nabm_read,
    .write = nabm_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

// Channels are stopped first and the mixer then reopens the voices. The fourth register block is
// left alone, as it has no voice.
void ac97_on_reset(AC97LinkState *s)
{
    for (int i = AC97_PI_INDEX; i <= AC97_MC_INDEX; i++) {
        reset_bm_regs(s, &s->bm_regs[i]);
    }
    mixer_reset(s);
}

void ac97_common_init(AC97LinkState *s, PCIDevice *dev, AddressSpace *as)
{
    // The device and address space must be set before the reset at the end, which can reach the
    // interrupt pin, and the card must be registered before that reset opens voices on it.
    s->dev = dev;
    s->as = as;
    reset_handler_register(ac97_reset_handler, s);
    AUD_register_card("ac97", &s->card);
    ac97_on_reset(s);
}

void ac97_common_exit(AC97LinkState *s)
{
    // Voices are closed while the card they belong to is still registered. Dropping the handler
    // keeps a later system reset from reaching a state that is gone.
    AUD_close_in(&s->card, s->voice_pi);
    AUD_close_out(&s->card, s->voice_po);
    AUD_close_in(&s->card, s->voice_mc);
    s->voice_pi = nullptr;
    s->voice_po = nullptr;
    s->voice_mc = nullptr;
    AUD_remove_card(&s->card);
    reset_handler_unregister(ac97_reset_handler, s);
}

// The loaded mixer bytes are passed through their setters again, which masks off undefined bits
// and applies the volumes. The voices are then reopened at the loaded rates.
int ac97_post_load(AC97LinkState *s)
{
    record_select(s, mixer_load(s, AC97_RECORD_SELECT));
    set_volume(s, AC97_MASTER_VOLUME, mixer_load(s, AC97_MASTER_VOLUME));
    set_volume(s, AC97_PCM_OUT_VOLUME, mixer_load(s, AC97_PCM_OUT_VOLUME));
    set_volume(s, AC97_RECORD_GAIN, mixer_load(s, AC97_RECORD_GAIN));
    uint8_t active[3];
    for (int i = AC97_PI_INDEX; i <= AC97_MC_INDEX; i++) {
        // The run bit decides and not DCH: a halted output channel still set to run needs its
        // callback for the silence.
        active[i] = (s->bm_regs[i].cr & AC97_CR_RPBM) != 0;
    }
    reset_voices(s, active);
    // Neither value is in the saved fields, so an underrun that goes on after a load plays zeros.
    s->bup_flag = 0;
    s->last_samp = 0;
    return 0;
}

// ---- Saved state ----

namespace {

// The descriptor in progress is saved with its advanced address and remaining count, so a
// half-played buffer continues where it stopped.
const VMStateField vmstate_ac97_bm_regs_fields[] = {
    VMSTATE_UINT32(bdbar, AC97BusMasterRegs),
    VMSTATE_UINT8(civ, AC97BusMasterRegs),
    VMSTATE_UINT8(lvi, AC97BusMasterRegs),
    VMSTATE_UINT16(sr, AC97BusMasterRegs),
    VMSTATE_UINT16(picb, AC97BusMasterRegs),
    VMSTATE_UINT8(piv, AC97BusMasterRegs),
    VMSTATE_UINT8(cr, AC97BusMasterRegs),
    VMSTATE_UINT32(bd_valid, AC97BusMasterRegs),
    VMSTATE_UINT32(bd.addr, AC97BusMasterRegs),
    VMSTATE_UINT32(bd.ctl_len, AC97BusMasterRegs),
    VMSTATE_END_OF_LIST(),
};

// Voices and underrun state are left out; ac97_post_load rebuilds them from these fields.
const VMStateField vmstate_ac97_link_fields[] = {
    VMSTATE_UINT32(glob_cnt, AC97LinkState),
    VMSTATE_UINT32(glob_sta, AC97LinkState),
    VMSTATE_UINT32(cas, AC97LinkState),
    VMSTATE_STRUCT_ARRAY(bm_regs, AC97LinkState, AC97_BM_CHANNELS, 1, vmstate_ac97_bm_regs,
                         AC97BusMasterRegs),
    VMSTATE_BUFFER(mixer_data, AC97LinkState),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_ac97_bm_regs = {
    .name = "ac97_bm_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_ac97_bm_regs_fields,
};

const VMStateDescription vmstate_ac97_link = {
    .name = "ac97-link",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ac97_link_post_load,
    .fields = vmstate_ac97_link_fields,
};

// ---- The "AC97" PCI card ----

namespace {

// The PCI device has to be the first member, because the object model treats a pointer to the
// parent type and one to this struct as the same address.
struct AC97State {
    PCIDevice dev;
    AC97LinkState state;
};

AC97State *ac97_state(void *obj)
{
    return OBJECT_CHECK(AC97State, obj, TYPE_AC97);
}

constexpr uint64_t AC97_NAM_BYTES = 1024;
constexpr uint64_t AC97_NABM_BYTES = 256;

void ac97_realize(PCIDevice *dev, Error **errp)
{
    AC97State *s = ac97_state(dev);
    uint8_t *c = dev->config;
    c[PCI_COMMAND] = 0x00;
    c[PCI_COMMAND + 1] = 0x00;
    // Fast back-to-back capable, medium DEVSEL timing.
    c[PCI_STATUS] = 0x80;
    c[PCI_STATUS + 1] = 0x02;
    c[PCI_CLASS_PROG] = 0x00;
    // Both base address registers are marked as I/O space; the one at + 4 is the second, which
    // holds the bus-master registers.
    c[PCI_BASE_ADDRESS_0] = PCI_BASE_ADDRESS_SPACE_IO;
    c[PCI_BASE_ADDRESS_0 + 4] = PCI_BASE_ADDRESS_SPACE_IO;
    // No subsystem, or Intel's when the old broken identity is asked for.
    uint16_t subsystem_vendor = s->state.use_broken_id ? 0x8086 : 0x0000;
    // Configuration space is little-endian, so 0x8086 is written as 0x86 and then 0x80.
    c[PCI_SUBSYSTEM_VENDOR_ID] = uint8_t(subsystem_vendor);
    c[PCI_SUBSYSTEM_VENDOR_ID + 1] = uint8_t(subsystem_vendor >> 8);
    c[PCI_SUBSYSTEM_ID] = 0x00;
    c[PCI_SUBSYSTEM_ID + 1] = 0x00;
    c[PCI_INTERRUPT_LINE] = 0x00;
    // Pin 1 is INTA, the line that update_sr drives for all channels.
    c[PCI_INTERRUPT_PIN] = 0x01;

    memory_region_init_io(&s->state.io_nam, OBJECT(s), &ac97_io_nam_ops, &s->state, "ac97-nam",
                          AC97_NAM_BYTES);
    memory_region_init_io(&s->state.io_nabm, OBJECT(s), &ac97_io_nabm_ops, &s->state, "ac97-nabm",
                          AC97_NABM_BYTES);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->state.io_nam);
    pci_register_bar(dev, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->state.io_nabm);
    // Transfers use the address space the PCI layer gives for this device, so descriptors and
    // buffers are looked up as the device sees memory.
    ac97_common_init(&s->state, dev, pci_get_address_space(dev));
}

// The voices, the card and the reset handler go with the device: the
// mixing pass would otherwise call into its freed record.
void ac97_exit(PCIDevice *dev)
{
    AC97State *s = ac97_state(dev);
    ac97_common_exit(&s->state);
    object_unparent(OBJECT(&s->state.io_nam));
    object_unparent(OBJECT(&s->state.io_nabm));
}

void ac97_reset(Device *dev)
{
    ac97_on_reset(&ac97_state(dev)->state);
}

// Decides whether the three extra bytes are skipped on loading; a version 3 stream does not have
// them, and skipping there would misplace what follows.
bool is_version_2(void *opaque, int version_id)
{
    return version_id == 2;
}

int ac97_card_post_load(void *opaque, int version_id)
{
    return ac97_post_load(&static_cast<AC97State *>(opaque)->state);
}

// The same controller fields as in vmstate_ac97_link, reached through the state member and
// preceded by the PCI device. A field added to the controller has to be considered in both lists.
const VMStateField vmstate_ac97_fields[] = {
    VMSTATE_PCI_DEVICE(dev, AC97State),
    VMSTATE_UINT32(state.glob_cnt, AC97State),
    VMSTATE_UINT32(state.glob_sta, AC97State),
    VMSTATE_UINT32(state.cas, AC97State),
    VMSTATE_STRUCT_ARRAY(state.bm_regs, AC97State, AC97_BM_CHANNELS, 1, vmstate_ac97_bm_regs,
                         AC97BusMasterRegs),
    VMSTATE_BUFFER(state.mixer_data, AC97State),
    // Streams of version 2 carry three more bytes.
    VMSTATE_UNUSED_TEST(is_version_2, 3),
    VMSTATE_END_OF_LIST(),
};

// Version 2 is still accepted, which is what the is_version_2 test in the field list is for.
const VMStateDescription vmstate_ac97 = {
    .name = "ac97",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = ac97_card_post_load,
    .fields = vmstate_ac97_fields,
};

const DeviceProperty ac97_properties[] = {
    DEFINE_PROP_UINT32("use_broken_id", AC97State, state.use_broken_id, 0),
    DEFINE_PROP_END_OF_LIST(),
};

void ac97_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    // The two belong together: what realize registers with the audio core and the reset list, exit
    // takes back.
    k->realize = ac97_realize;
    k->exit = ac97_exit;
    k->vendor_id = 0x8086;
    k->device_id = 0x2415;
    k->revision = 0x01;
    k->class_id = 0x0401;
    dc->categories |= 1ul << DEVICE_CATEGORY_SOUND;
    dc->desc = "Intel 82801AA AC97 Audio";
    dc->vmsd = &vmstate_ac97;
    dc->reset = ac97_reset;
    device_class_set_props(dc, ac97_properties);
}

// The empty entry ends the list.
const InterfaceRegistration ac97_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeRegistration ac97_type = {
    .name = TYPE_AC97,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(AC97State),
    .class_init = ac97_class_init,
    .interfaces = ac97_interfaces,
};

void ac97_register_types()
{
    type_register_static(&ac97_type);
}

} // namespace

int ac97_init(PCIBus *bus)
{
    // A device number of -1 lets the bus choose a free slot.
    pci_create_simple(bus, -1, TYPE_AC97);
    return 0;
}

type_init(ac97_register_types)
