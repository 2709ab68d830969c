// The NC-SI responder: every command frame from the guest is answered as
// by one package with one channel whose link is up, so that management
// firmware finishes its set-up.  Nothing of it affects the stack.
#include "util/osdep.h"

#include "slirp-internal.h"

namespace {

constexpr int NCSI_HDR_LEN = 16;
constexpr int NCSI_RSP_HDR_LEN = 20;
// What a command frame must hold: the Ethernet and NC-SI command headers.
constexpr int NCSI_MIN_FRAME = ETH_HLEN + NCSI_HDR_LEN;
constexpr int NCSI_MAX_FRAME = 206;
constexpr int NCSI_RSP_OFFSET = 0x80;

// The header fields, from the start of the NC-SI header.
constexpr int OFF_MC_ID = 0;
constexpr int OFF_REVISION = 1;
constexpr int OFF_ID = 3;
constexpr int OFF_TYPE = 4;
constexpr int OFF_CHANNEL = 5;
constexpr int OFF_LENGTH = 6;
constexpr int OFF_CODE = 16;
constexpr int OFF_REASON = 18;

constexpr int NCSI_RSP_CODE_UNAVAILABLE = 2;
constexpr int NCSI_RSP_REASON_UNKNOWN = 0x7FFF;

enum class Fill { None, LinkStatus, Capabilities };

struct NcsiRow {
    uint8_t type;
    uint16_t payload;
    Fill fill;
};

constexpr NcsiRow kRows[] = {
    {0x80, 4, Fill::None},
    {0x81, 4, Fill::None},
    {0x82, 4, Fill::None},
    {0x83, 4, Fill::None},
    {0x84, 4, Fill::None},
    {0x85, 4, Fill::None},
    {0x86, 4, Fill::None},
    {0x87, 4, Fill::None},
    {0x88, 4, Fill::None},
    {0x89, 4, Fill::None},
    {0x8A, 16, Fill::LinkStatus},
    {0x8B, 4, Fill::None},
    {0x8C, 4, Fill::None},
    {0x8D, 4, Fill::None},
    {0x8E, 4, Fill::None},
    {0x90, 4, Fill::None},
    {0x91, 4, Fill::None},
    {0x92, 4, Fill::None},
    {0x93, 4, Fill::None},
    {0x94, 4, Fill::None},
    {0x95, 36, Fill::None},
    {0x96, 32, Fill::Capabilities},
    // Get Parameters has no answer of a known length: it is answered as an
    // unknown command.
    {0x98, 172, Fill::None},
    {0x99, 172, Fill::None},
    {0x9A, 172, Fill::None},
    {0x9B, 8, Fill::None},
    {0xD0, 0, Fill::None},
    {0xD1, 0, Fill::None},
    {0xD2, 20, Fill::None},
};

const NcsiRow *find_row(uint8_t type)
{
    for (const NcsiRow &row : kRows) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put_be32(uint8_t *p, uint32_t v)
{
    put_be16(p, uint16_t(v >> 16));
    put_be16(p + 2, uint16_t(v));
}

} // namespace

void ncsi_input(Slirp *slirp, const uint8_t *pkt, int pkt_len)
{
    if (pkt_len < NCSI_MIN_FRAME) {
        return;
    }
    const uint8_t *cmd = pkt + ETH_HLEN;
    uint8_t frame[NCSI_MAX_FRAME] = {};
    memset(frame, 0xFF, 2 * ETH_ALEN);
    put_be16(frame + 2 * ETH_ALEN, ETH_P_NCSI);
    uint8_t *rsp = frame + ETH_HLEN;
    rsp[OFF_MC_ID] = cmd[OFF_MC_ID];
    rsp[OFF_REVISION] = 1;
    rsp[OFF_ID] = cmd[OFF_ID];
    rsp[OFF_TYPE] = uint8_t(cmd[OFF_TYPE] + NCSI_RSP_OFFSET);
    rsp[OFF_CHANNEL] = cmd[OFF_CHANNEL];

    const NcsiRow *row = find_row(rsp[OFF_TYPE]);
    int payload = 0;
    if (row) {
        payload = row->payload;
        put_be16(rsp + OFF_LENGTH, uint16_t(payload));
        uint8_t *body = rsp + NCSI_RSP_HDR_LEN;
        switch (row->fill) {
        case Fill::LinkStatus:
            put_be32(body, 1);
            break;
        case Fill::Capabilities:
            for (int i = 0; i < 5; i++) {
                put_be32(body + 4 * i, 0xFFFFFFFF);
            }
            // The VLAN, mixed, multicast and unicast filter counts, two
            // reserved bytes, the VLAN modes and the channel count.
            body[23] = 2;
            body[26] = 0xFF;
            break;
        case Fill::None:
            break;
        }
    } else {
        put_be16(rsp + OFF_CODE, NCSI_RSP_CODE_UNAVAILABLE);
        put_be16(rsp + OFF_REASON, NCSI_RSP_REASON_UNKNOWN);
    }
    usernet_output(slirp->opaque, frame, ETH_HLEN + NCSI_RSP_HDR_LEN + payload);
}
