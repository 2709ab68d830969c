// A frame of length 0 is only delivered when bytes after its header arrive:
// the loop runs while input remains, and completing an empty payload
// consumes none.
#include "util/osdep.h"

#include "net/stream-reader.h"

#include <algorithm>

namespace {

enum : int {
    READ_LEN = 0,
    READ_VNET_HDR_LEN = 1,
    READ_PAYLOAD = 2,
};

constexpr uint32_t LEN_FIELD_SIZE = 4;

uint32_t load_be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Copies what the 4-byte field still lacks; true once it is whole.
bool take_field(StreamReadState *rs, const uint8_t **buf, int *size, uint32_t *value)
{
    uint32_t l = std::min<uint32_t>(LEN_FIELD_SIZE - rs->index, *size);
    memcpy(rs->buf + rs->index, *buf, l);
    *buf += l;
    *size -= l;
    rs->index += l;
    if (rs->index < LEN_FIELD_SIZE) {
        return false;
    }
    *value = load_be32(rs->buf);
    rs->index = 0;
    return true;
}

} // namespace

void net_stream_reader_init(StreamReadState *rs, StreamReadFinalize *finalize, bool vnet_hdr)
{
    rs->state = READ_LEN;
    rs->vnet_hdr = vnet_hdr;
    rs->index = 0;
    rs->packet_len = 0;
    rs->vnet_hdr_len = 0;
    memset(rs->buf, 0, sizeof(rs->buf));
    rs->finalize = finalize;
}

int net_stream_reader_fill(StreamReadState *rs, const uint8_t *buf, int size)
{
    while (size > 0) {
        switch (rs->state) {
        case READ_LEN:
            if (take_field(rs, &buf, &size, &rs->packet_len)) {
                if (rs->vnet_hdr) {
                    rs->state = READ_VNET_HDR_LEN;
                } else {
                    rs->vnet_hdr_len = 0;
                    rs->state = READ_PAYLOAD;
                }
            }
            break;
        case READ_VNET_HDR_LEN:
            if (take_field(rs, &buf, &size, &rs->vnet_hdr_len)) {
                rs->state = READ_PAYLOAD;
            }
            break;
        case READ_PAYLOAD: {
            uint32_t l = std::min<uint32_t>(rs->packet_len - rs->index, size);
            if (uint64_t{rs->index} + l > sizeof(rs->buf)) {
                fprintf(stderr, "serious error: oversized packet received,"
                                "connection terminated.\n");
                rs->index = 0;
                rs->state = READ_LEN;
                return -1;
            }
            memcpy(rs->buf + rs->index, buf, l);
            buf += l;
            size -= l;
            rs->index += l;
            if (rs->index == rs->packet_len) {
                rs->index = 0;
                rs->state = READ_LEN;
                g_assert(rs->finalize);
                rs->finalize(rs);
            }
            break;
        }
        }
    }
    return 0;
}
