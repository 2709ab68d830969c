// The AC'97 controller core: an ICH-style AC'97 controller with its codec.
// The native audio mixer (NAM) holds the codec's 16-bit registers; the
// native audio bus master (NABM) holds one descriptor-list DMA engine per
// channel (PCM in, PCM out, microphone in, and a fourth block that never
// transfers) and the global control and status.  The core moves stereo
// 16-bit PCM between guest memory and its audio voices whenever the audio
// core's mixing pass offers room or data, and drives its owner's PCI
// interrupt pin.
//
// A PCI function embeds AC97LinkState, makes io_nam and io_nabm with the
// two operation tables (the core as opaque), maps them, and calls
// ac97_common_init.  Two functions do: the "AC97" card (NAM as I/O BAR 0
// of 1024 bytes, NABM as I/O BAR 1 of 256) and the Xbox's "mcpx-aci".
// Register accesses and the voice callbacks run under the big lock.
#pragma once

#include "util/osdep.h"

#include "audio/audio.h"
#include "exec/memory.h"

struct PCIBus;
struct PCIDevice;
struct VMStateDescription;

#define TYPE_AC97 "AC97"

// Channels, by (register offset >> 4) & 3.
enum : int {
    AC97_PI_INDEX = 0,
    AC97_PO_INDEX = 1,
    AC97_MC_INDEX = 2,
    AC97_LAST_INDEX = 3,
};

// Bus-master status bits (SR).
inline constexpr uint16_t AC97_SR_DCH = 0x01;
inline constexpr uint16_t AC97_SR_CELV = 0x02;
inline constexpr uint16_t AC97_SR_LVBCI = 0x04;
inline constexpr uint16_t AC97_SR_BCIS = 0x08;
inline constexpr uint16_t AC97_SR_FIFOE = 0x10;
// Bus-master control bits (CR).
inline constexpr uint8_t AC97_CR_RPBM = 0x01;
inline constexpr uint8_t AC97_CR_RR = 0x02;
inline constexpr uint8_t AC97_CR_LVBIE = 0x04;
inline constexpr uint8_t AC97_CR_FEIE = 0x08;
inline constexpr uint8_t AC97_CR_IOCE = 0x10;
// Global status (GLOB_STA).
inline constexpr uint32_t AC97_GS_PIINT = 0x20;
inline constexpr uint32_t AC97_GS_POINT = 0x40;
inline constexpr uint32_t AC97_GS_MINT = 0x80;
inline constexpr uint32_t AC97_GS_S0CR = 0x100;
// Descriptor control bits (high half of ctl_len).
inline constexpr uint32_t AC97_BD_BUP = 1u << 30;
inline constexpr uint32_t AC97_BD_IOC = 1u << 31;

// Bus-master register offsets within a channel's block, and the globals.
inline constexpr hwaddr AC97_BM_BDBAR = 0x0;
inline constexpr hwaddr AC97_BM_CIV = 0x4;
inline constexpr hwaddr AC97_BM_LVI = 0x5;
inline constexpr hwaddr AC97_BM_SR = 0x6;
inline constexpr hwaddr AC97_BM_PICB = 0x8;
inline constexpr hwaddr AC97_BM_PIV = 0xa;
inline constexpr hwaddr AC97_BM_CR = 0xb;
inline constexpr hwaddr AC97_GLOB_CNT = 0x2c;
inline constexpr hwaddr AC97_GLOB_STA = 0x30;
inline constexpr hwaddr AC97_CAS = 0x34;

// Mixer registers named by the core.
inline constexpr hwaddr AC97_RESET = 0x00;
inline constexpr hwaddr AC97_MASTER_VOLUME = 0x02;
inline constexpr hwaddr AC97_PCM_OUT_VOLUME = 0x18;
inline constexpr hwaddr AC97_RECORD_SELECT = 0x1a;
inline constexpr hwaddr AC97_RECORD_GAIN = 0x1c;
inline constexpr hwaddr AC97_POWERDOWN = 0x26;
inline constexpr hwaddr AC97_EXT_AUDIO_ID = 0x28;
inline constexpr hwaddr AC97_EXT_AUDIO_CTRL = 0x2a;
inline constexpr hwaddr AC97_PCM_FRONT_DAC_RATE = 0x2c;
inline constexpr hwaddr AC97_PCM_SURROUND_DAC_RATE = 0x2e;
inline constexpr hwaddr AC97_PCM_LFE_DAC_RATE = 0x30;
inline constexpr hwaddr AC97_PCM_LR_ADC_RATE = 0x32;
inline constexpr hwaddr AC97_MIC_ADC_RATE = 0x34;
inline constexpr hwaddr AC97_VENDOR_ID1 = 0x7c;
inline constexpr hwaddr AC97_VENDOR_ID2 = 0x7e;
// Extended audio control: variable rates for PCM and for the microphone.
inline constexpr uint16_t AC97_EACS_VRA = 0x0001;
inline constexpr uint16_t AC97_EACS_VRM = 0x0008;

inline constexpr int AC97_MIXER_BYTES = 256;
inline constexpr int AC97_BM_CHANNELS = 8;

struct AC97BufferDescriptor {
    uint32_t addr;
    uint32_t ctl_len;
};

struct AC97BusMasterRegs {
    uint32_t bdbar;
    uint8_t civ;
    uint8_t lvi;
    uint16_t sr;
    uint16_t picb;
    uint8_t piv;
    uint8_t cr;
    uint32_t bd_valid;
    AC97BufferDescriptor bd;
};

struct AC97LinkState {
    PCIDevice *dev;
    AddressSpace *as;
    SoundCard card;
    uint32_t glob_cnt;
    uint32_t glob_sta;
    uint32_t cas;
    // The last stereo frame sent to PCM out.
    uint32_t last_samp;
    AC97BusMasterRegs bm_regs[AC97_BM_CHANNELS];
    uint8_t mixer_data[AC97_MIXER_BYTES];
    SWVoiceIn *voice_pi;
    SWVoiceOut *voice_po;
    SWVoiceIn *voice_mc;
    // Played while PCM out is halted with its run bit set.
    uint8_t silence[128];
    // Bit 0: the fill pattern is prepared; bit 1: repeat the last frame.
    int bup_flag;
    uint32_t use_broken_id;
    MemoryRegion io_nam;
    MemoryRegion io_nabm;
};

extern const MemoryRegionOps ac97_io_nam_ops;
extern const MemoryRegionOps ac97_io_nabm_ops;

// Stores the owner and its DMA address space, resets the core at every
// machine reset, registers the sound card "ac97" and resets the core.
void ac97_common_init(AC97LinkState *s, PCIDevice *dev, AddressSpace *as);
void ac97_on_reset(AC97LinkState *s);
// Closes the voices, removes the card and the reset handler: for an owner
// that goes away.
void ac97_common_exit(AC97LinkState *s);
// After the owner's state was loaded: volumes and voices from the loaded
// registers.
int ac97_post_load(AC97LinkState *s);

// The core's saved fields, for an owner's description: glob_cnt, glob_sta,
// cas, the eight channel records and the mixer bytes; its post-load runs
// ac97_post_load.
extern const VMStateDescription vmstate_ac97_link;
extern const VMStateDescription vmstate_ac97_bm_regs;

// The registry's init for "ac97": an "AC97" card at the bus's first free
// slot.
int ac97_init(PCIBus *bus);
