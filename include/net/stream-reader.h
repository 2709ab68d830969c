// Reassembly of length-prefixed Ethernet frames from a byte stream, as the
// socket back-end and the stream filters carry them.  Each frame is a 4-byte
// big-endian payload length, in the vnet variant a 4-byte big-endian vnet
// header length, then the payload; nothing separates frames.
#pragma once

#include "net/net.h"

struct StreamReadState;

// Called once per complete frame: the frame is the first packet_len bytes
// of buf, valid until the next fill.
using StreamReadFinalize = void(StreamReadState *rs);

struct StreamReadState {
    // 0: reading the length, 1: the vnet header length, 2: the payload.
    int state;
    bool vnet_hdr;
    // Bytes of the current field received.
    uint32_t index;
    uint32_t packet_len;
    uint32_t vnet_hdr_len;
    uint8_t buf[NET_BUFSIZE];
    StreamReadFinalize *finalize;
};

void net_stream_reader_init(StreamReadState *rs, StreamReadFinalize *finalize, bool vnet_hdr);
// Consumes all size bytes, calling finalize for each frame they complete.
// -1 when a payload would not fit the buffer: the reader is back at a
// length field and the stream should be given up.
int net_stream_reader_fill(StreamReadState *rs, const uint8_t *buf, int size);
