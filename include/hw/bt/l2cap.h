// The L2CAP layer of emulated Bluetooth devices that offer services.
//
// A BtL2capDevice is a BtDevice whose link operations run one L2CAP
// instance per ACL link: ACL fragments are reassembled into frames, frames
// are routed by channel id, the signalling channel answers connection,
// configuration, disconnection, echo and information requests, and channel
// payloads (SDUs) go to the service that registered the channel's PSM.
// The layer only accepts channels; it never opens one.
//
// Services send an SDU with sdu_out (which reserves it) and sdu_submit.
// The transmit frame is shared by all channels of a link, so one SDU is
// prepared and submitted at a time.  An SDU longer than the remote MTU is
// refused: sdu_out reports it and returns null, and the SDU is dropped.
//
// Everything runs with the big lock held.
#pragma once

#include "util/osdep.h"

#include "hw/bt/bt.h"

// The part of a channel that its service sees.
struct BtL2capConnParams {
    // Reserves an outgoing SDU of len bytes; null when it is longer than
    // remote_mtu (reported, nothing sent).
    uint8_t *(*sdu_out)(BtL2capConnParams *params, int len);
    // Sends the SDU last reserved.
    void (*sdu_submit)(BtL2capConnParams *params);
    int remote_mtu; // largest SDU the remote accepts
    // Filled by the service when the channel opens.
    void *opaque;
    void (*sdu_in)(void *opaque, const uint8_t *data, int len);
    void (*close)(void *opaque); // the channel is gone
};

struct BtL2capDevice;
struct L2capInstance;

// Called when a remote opens a channel to the PSM: fills opaque, sdu_in
// and close in params and returns 0, or returns nonzero to refuse.
typedef int (*BtL2capNewChannel)(BtL2capDevice *dev, BtL2capConnParams *params);

struct L2capPsm {
    int psm;
    int min_mtu;
    BtL2capNewChannel new_channel;
    L2capPsm *next;
};

struct BtL2capDevice {
    BtDevice device;
    L2capPsm *first_psm; // newest first
    // Instances of links this device asked for (it is their host).
    L2capInstance *host_instances;
};

inline constexpr uint16_t L2CAP_CID_SIGNALLING = 0x0001;
inline constexpr uint16_t L2CAP_CID_CONNECTIONLESS = 0x0002;
inline constexpr uint16_t L2CAP_CID_DYNAMIC_FIRST = 0x0040;
// Channel ids the layer allocates end here.
inline constexpr uint16_t L2CAP_CID_LAST = 0x00ff;
// Our signalling MTU: a longer signalling command is rejected.
inline constexpr int L2CAP_SIGNALLING_MTU = 48;

// bt_device_init, then the L2CAP link operations; no PSMs.
void bt_l2cap_device_init(BtL2capDevice *dev, BtScatternet *net);
// Takes the device out of its scatternet and initialises it again there:
// it gets a new address and loses its name, class and destroy operation,
// while its PSMs and open links and channels stay.
void bt_l2cap_device_reinit(BtL2capDevice *dev);
// Unlinks the device from its scatternet and releases its PSM records;
// the device record itself is not freed.
void bt_l2cap_device_done(BtL2capDevice *dev);
// Offers psm; registering one twice ends the program (a programming error).
void bt_l2cap_psm_register(BtL2capDevice *dev, int psm, int min_mtu, BtL2capNewChannel new_channel);

// The CRC-16 of frame check sequences (x^16 + x^15 + x^2 + 1, least
// significant bit first, initial value 0), continued from crc.
uint16_t l2cap_crc16(uint16_t crc, const uint8_t *data, size_t len);
