// The L2CAP layer: one instance per ACL link reassembles ACL fragments
// into frames (basic header: 2-byte payload length, 2-byte channel id,
// little endian), routes them by channel id and answers the signalling
// channel.  Channels are only accepted, never opened.
//
// Frames and signalling commands come from the remote side of a link, so
// every length and channel id in them is checked before it is used: a
// malformed command gets Command Reject, a signalling command longer than
// our signalling MTU gets Command Reject "MTU exceeded" (its answer could
// not be sent), and an SDU longer than the remote MTU is dropped with a
// message.
#include "util/osdep.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib.h>

#include "hw/bt/l2cap.h"
#include "util/error-report.h"

namespace {

// The largest frame: the header and a 16-bit payload length.
constexpr int L2CAP_FRAME_MAX = 4 + 0xffff;
// Segments are gathered in a buffer of this size. An SDU announces its length in 16 bits, so a
// total of 65535 still fits with one octet to spare.
constexpr int L2CAP_SDU_MAX = 0x10000;
// Assumed as the remote MTU of a new channel until an MTU option in a Configuration Request
// replaces it.
constexpr int L2CAP_DEFAULT_MTU = 672;

// Command codes of the signalling channel. Each request has an even code and its response is the
// next odd one, for example 0x04 and 0x05 for configuration.
enum : uint8_t {
    L2CAP_COMMAND_REJ = 0x01,
    L2CAP_CONN_REQ = 0x02,
    L2CAP_CONN_RSP = 0x03,
    L2CAP_CONF_REQ = 0x04,
    L2CAP_CONF_RSP = 0x05,
    L2CAP_DISCONN_REQ = 0x06,
    L2CAP_DISCONN_RSP = 0x07,
    L2CAP_ECHO_REQ = 0x08,
    L2CAP_ECHO_RSP = 0x09,
    L2CAP_INFO_REQ = 0x0a,
    L2CAP_INFO_RSP = 0x0b,
};

enum : uint16_t {
    L2CAP_REJ_CMD_NOT_UNDERSTOOD = 0,
    L2CAP_REJ_SIG_MTU_EXCEEDED = 1,
    L2CAP_REJ_CID_INVALID = 2,
};

enum : uint16_t {
    L2CAP_CR_SUCCESS = 0,
    L2CAP_CR_BAD_PSM = 2,
    L2CAP_CR_NO_MEM = 4,
};

// Results of a Configuration Response. Only UNACCEPT and UNKNOWN send an option back with the
// answer; REJECT is used for malformed options and carries none.
enum : uint16_t {
    L2CAP_CONF_SUCCESS = 0,
    L2CAP_CONF_UNACCEPT = 1,
    L2CAP_CONF_REJECT = 2,
    L2CAP_CONF_UNKNOWN = 3,
};

// Option types. The hint bit is masked off before a type is looked up, so 0x81 is handled as an
// MTU option; for an unknown type it decides between skipping and refusing.
enum : uint8_t {
    L2CAP_OPT_MTU = 1,
    L2CAP_OPT_FLUSH_TO = 2,
    L2CAP_OPT_QOS = 3,
    L2CAP_OPT_RFC = 4,
    L2CAP_OPT_HINT = 0x80,
};

enum : int {
    L2CAP_MODE_BASIC = 0,
    L2CAP_MODE_RETRANS = 1,
    L2CAP_MODE_FLOWCTL = 2,
};

// Configuration state bits of a channel.
enum : int {
    L2CAP_CFG_REMOTE_ACC = 1 << 0, // the remote's configuration accepted
    L2CAP_CFG_LOCAL_ACC = 1 << 1,  // ours accepted
};

enum : uint16_t {
    L2CAP_IT_CL_MTU = 1,
    L2CAP_IT_FEAT_MASK = 2,
};

} // namespace

struct L2capChannel;
// Handler for one complete frame. The frame pointer is at the 4-byte basic header, while len
// counts only the payload behind it.
typedef void (*L2capFrameIn)(L2capChannel *ch, uint16_t cid, const uint8_t *frame, int len);

// One end of a channel. The signalling and connectionless channels are embedded in their instance;
// dynamic ones are allocated singly and freed on disconnection or teardown.
struct L2capChannel {
    // Callbacks receive a BtL2capConnParams pointer and cast it back to L2capChannel, which works
    // only while this member stays at offset 0.
    BtL2capConnParams params; // first: services get a pointer to it
    L2capFrameIn frame_in;
    // Largest data part taken from one I-frame. The initial 0x10000 is above what a 16-bit length
    // can express, so nothing is refused for size until a retransmission and flow control option
    // sets it.
    int mps;
    // Smallest value accepted from the remote in an MTU option; a lower one is answered with this
    // value as the counter-proposal.
    int min_mtu;
    L2capInstance *l2cap;
    // The remote's id for this channel, which goes into outgoing headers. Our own id is the
    // channel's index in the instance's cid table.
    uint16_t remote_cid;
    int config_req_id; // our outstanding Configuration Request, 0 = none
    int config;        // L2CAP_CFG_*
    int mode;          // L2CAP_MODE_*

    // Reassembly of segmented SDUs (retransmission and flow-control modes).
    uint8_t sdu[L2CAP_SDU_MAX];
    int sdu_len;
    // Total length announced by the start segment. It stays above sdu_len while segments are being
    // gathered.
    int sdu_total; // 0: no SDU in progress

    int retransmission;
    int monitor_timeout; // milliseconds; stored only
};

// State of one side of one ACL link. It has a single input and a single output buffer, shared by
// all its channels, so an outgoing frame must be submitted before the next one is reserved.
struct L2capInstance {
    BtLink *link;
    BtL2capDevice *dev;
    int role; // 0: the device is the link's slave, 1: its host

    uint8_t frame_in[L2CAP_FRAME_MAX];
    int frame_in_len;
    uint8_t frame_out[L2CAP_FRAME_MAX];
    int frame_out_len;

    // Responses copy their identifier from here, so the answer to a command has to go out before a
    // request of our own overwrites it.
    int last_id; // identifier of the last command received or sent
    int next_id; // identifier of our next request

    // Indexed by our own channel id; null marks a free id. Dynamic entries own their channel, the
    // two fixed ones point into this structure.
    L2capChannel *cid[L2CAP_CID_LAST + 1];
    L2capChannel signalling_ch;
    L2capChannel group_ch;

    // Used only for role 1; a slave's instance is reached through its link record instead.
    L2capInstance *next_host; // the host device's list of its instances
};

namespace {

// A slave's link record: the link, then its instance.
struct L2capSlave {
    // Must stay first: the slave operations get a BtLink pointer and cast it to L2capSlave to
    // reach the instance.
    BtLink link;
    L2capInstance l2cap;
};

// Assembles the value bytewise, so neither alignment nor host byte order matters: the bytes 34 12
// give 0x1234.
uint16_t ld16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void st16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

uint32_t ld32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void st32(uint8_t *p, uint32_t v)
{
    st16(p, uint16_t(v));
    st16(p + 2, uint16_t(v >> 16));
}

// Identifiers run from 1 to 255 and wrap from 255 to 1. Zero is skipped because config_req_id uses
// it for "no request outstanding".
int id_after(int id)
{
    return id >= 255 ? 1 : id + 1;
}

// ---- transmit ----

uint8_t *l2cap_pdu_out(L2capInstance *l2cap, uint16_t cid, int len)
{
    // Writes the basic header and returns the payload area behind it. The caller must have limited
    // len to 0xffff, as the header field would cut it and frame_out holds no more.
    st16(l2cap->frame_out, uint16_t(len));
    st16(l2cap->frame_out + 2, cid);
    l2cap->frame_out_len = len + 4;
    return l2cap->frame_out + 4;
}

void l2cap_pdu_submit(L2capInstance *l2cap)
{
    // Hands over whatever l2cap_pdu_out prepared last. The direction depends on the role: a host
    // sends to the slave's lmp_acl_data, a slave to the host's lmp_acl_resp. The frame goes out
    // whole, so the start argument is 1.
    BtLink *link = l2cap->link;
    if (l2cap->role) {
        link->slave->lmp_acl_data(link, l2cap->frame_out, 1, l2cap->frame_out_len);
    } else {
        link->host->lmp_acl_resp(link, l2cap->frame_out, 1, l2cap->frame_out_len);
    }
}

// The sdu_out callback: returns room for len octets inside the instance's frame_out, or null when
// len is out of range. The pointer is good only until the next frame is reserved on any channel of
// the same link.
uint8_t *l2cap_bframe_out(BtL2capConnParams *params, int len)
{
    auto *ch = reinterpret_cast<L2capChannel *>(params);
    // The remote MTU alone is not enough as a limit: the third test keeps the length within the
    // 16-bit header field and the buffer.
    if (len < 0 || len > params->remote_mtu || len > 0xffff) {
        error_report("%s: B-Frame for CID %04x longer than %i octets.", __func__, ch->remote_cid,
                     params->remote_mtu);
        return nullptr;
    }
    return l2cap_pdu_out(ch->l2cap, ch->remote_cid, len);
}

void l2cap_bframe_submit(BtL2capConnParams *params)
{
    l2cap_pdu_submit(reinterpret_cast<L2capChannel *>(params)->l2cap);
}

// ---- signalling output ----

// Reserves a command of len data bytes on the signalling channel and
// returns its data area; null when it cannot be sent.
uint8_t *l2cap_cmd_out(L2capInstance *l2cap, uint8_t code, int id, int len)
{
    // Goes through the signalling channel's own sdu_out, so the 4-byte command header counts
    // towards its remote MTU: with len 8, 12 octets are requested.
    BtL2capConnParams *sig = &l2cap->signalling_ch.params;
    uint8_t *p = sig->sdu_out(sig, len + 4);
    if (!p) {
        return nullptr;
    }
    p[0] = code;
    p[1] = uint8_t(id);
    st16(p + 2, uint16_t(len));
    return p + 4;
}

void l2cap_cmd_submit(L2capInstance *l2cap)
{
    BtL2capConnParams *sig = &l2cap->signalling_ch.params;
    sig->sdu_submit(sig);
}

// A response: carries the identifier of the command it answers.
void l2cap_response(L2capInstance *l2cap, uint8_t code, const uint8_t *data, int len)
{
    uint8_t *p = l2cap_cmd_out(l2cap, code, l2cap->last_id, len);
    if (!p) {
        return;
    }
    if (len) {
        memcpy(p, data, size_t(len));
    }
    l2cap_cmd_submit(l2cap);
}

void l2cap_command_reject(L2capInstance *l2cap, int id, uint16_t reason, const uint8_t *data,
                          int len)
{
    uint8_t *p = l2cap_cmd_out(l2cap, L2CAP_COMMAND_REJ, id, 2 + len);
    if (!p) {
        return;
    }
    st16(p, reason);
    if (len) {
        memcpy(p + 2, data, size_t(len));
    }
    l2cap_cmd_submit(l2cap);
}

// Sends the "invalid CID" reject, whose data is a pair of channel ids. Callers that know only one
// id pass 0 as the second.
void l2cap_command_reject_cid(L2capInstance *l2cap, int id, uint16_t cid1, uint16_t cid2)
{
    uint8_t data[4];
    st16(data, cid1);
    st16(data + 2, cid2);
    l2cap_command_reject(l2cap, id, L2CAP_REJ_CID_INVALID, data, 4);
}

// Sends a Configuration Request without options, so we propose no values of our own. The data is
// only the remote's channel id and zero flags.
void l2cap_config_request_msg(L2capChannel *ch)
{
    L2capInstance *l2cap = ch->l2cap;
    const int id = l2cap->next_id;
    // This replaces the identifier of the command being handled, so any response to that command
    // must have been sent before.
    l2cap->last_id = id;
    l2cap->next_id = id_after(id);
    uint8_t *p = l2cap_cmd_out(l2cap, L2CAP_CONF_REQ, id, 4);
    if (!p) {
        return;
    }
    st16(p, ch->remote_cid);
    st16(p + 2, 0);
    l2cap_cmd_submit(l2cap);
    // Reached only when the request was sent. The Configuration Response is matched against this
    // identifier, and acceptance of our side starts over.
    ch->config_req_id = id;
    ch->config &= ~L2CAP_CFG_LOCAL_ACC;
}

// ---- receive ----

void l2cap_sdu_reset(L2capChannel *ch)
{
    ch->sdu_len = 0;
    ch->sdu_total = 0;
}

void l2cap_bframe_in(L2capChannel *ch, uint16_t, const uint8_t *frame, int len)
{
    // Passes the payload on without copying: the service reads straight from the instance's input
    // buffer, which later fragments overwrite.
    ch->params.sdu_in(ch->params.opaque, frame + 4, len);
}

// I-frames of the retransmission and flow-control modes; retransmission
// itself is not run, so S-frames are ignored.
void l2cap_iframe_in(L2capChannel *ch, uint16_t, const uint8_t *frame, int n)
{
    const uint8_t *payload = frame + 4;
    // The last two payload octets hold a checksum over the header and all payload before it. With
    // n = 10 it covers 12 octets and is read from payload offset 8. The n < 4 test comes first
    // because control field and checksum alone need four octets.
    if (n < 4 || ld16(payload + n - 2) != l2cap_crc16(0, frame, size_t(4 + n - 2))) {
        l2cap_sdu_reset(ch);
        return;
    }
    const uint16_t control = ld16(payload);
    ch->retransmission = !(control & 0x80);
    // Bit 0 marks an S-frame. It carries no SDU data, so the reassembly in progress is left as it
    // is.
    if (control & 1) {
        return;
    }
    const uint8_t *data = payload + 2;
    const int data_len = n - 4;
    // The top two bits tell which part of an SDU this is, for example control 0x4000 gives 1, a
    // start. Cases that accept the frame return; a break reaches the reset at the end and drops
    // the SDU in progress.
    switch (control >> 14) {
    case 0: // unsegmented
        if (ch->sdu_total || data_len > ch->mps) {
            break;
        }
        ch->params.sdu_in(ch->params.opaque, data, data_len);
        return;
    case 1: { // start
        // A start segment has two more octets for the SDU length, so n must be at least 6 and the
        // data is n - 6 octets long.
        if (ch->sdu_total || n <= 5 || n - 6 > ch->mps) {
            break;
        }
        const int total = ld16(data);
        // The segment must leave something for later ones. With total = 100, n = 106 would already
        // hold the whole SDU and is refused, while n = 105 brings 99 octets and is kept.
        if (n >= total + 6) {
            break;
        }
        memcpy(ch->sdu, data + 2, size_t(n - 6));
        ch->sdu_len = n - 6;
        ch->sdu_total = total;
        return;
    }
    case 2: // end
        // The last segment may overshoot the announced total, so its end has to be checked against
        // the buffer as well: 65000 octets gathered plus 1000 new ones exceed 65536 even when the
        // total is 65535.
        if (!ch->sdu_total || ch->sdu_len + data_len < ch->sdu_total || data_len > ch->mps ||
            ch->sdu_len + data_len > L2CAP_SDU_MAX) {
            break;
        }
        memcpy(ch->sdu + ch->sdu_len, data, size_t(data_len));
        {
            // The total is saved because the reset clears it. The reset leaves the sdu bytes
            // alone, and octets beyond the total are not passed on.
            const int total = ch->sdu_total;
            l2cap_sdu_reset(ch);
            ch->params.sdu_in(ch->params.opaque, ch->sdu, total);
        }
        return;
    case 3: // continuation
        // Staying strictly below the total also keeps the copy inside the buffer, as the total is
        // at most 65535. Data that reaches the total must come as an end segment.
        if (!ch->sdu_total || ch->sdu_len + data_len >= ch->sdu_total || data_len > ch->mps) {
            break;
        }
        memcpy(ch->sdu + ch->sdu_len, data, size_t(data_len));
        ch->sdu_len += data_len;
        return;
    }
    l2cap_sdu_reset(ch);
}

void l2cap_frame_in(L2capInstance *l2cap, const uint8_t *frame)
{
    // The length comes from the header, not from the octets received, so surplus octets behind the
    // frame are ignored.
    const int len = ld16(frame);
    const uint16_t cid = ld16(frame + 2);
    if (cid > L2CAP_CID_LAST || !l2cap->cid[cid]) {
        error_report("%s: frame addressed to a non-existent L2CAP channel %04x received.", __func__,
                     cid);
        return;
    }
    L2capChannel *ch = l2cap->cid[cid];
    ch->frame_in(ch, cid, frame, len);
}

void l2cap_pdu_in(L2capInstance *l2cap, const uint8_t *data, int len)
{
    if (len < 0) {
        return;
    }
    // Fragments beyond the buffer are cut off. A full buffer holds the largest possible frame, so
    // whatever length the header states is present when the frame is delivered.
    if (l2cap->frame_in_len + len > L2CAP_FRAME_MAX) {
        const int room = L2CAP_FRAME_MAX - l2cap->frame_in_len;
        if (room <= 0) {
            return;
        }
        memcpy(l2cap->frame_in + l2cap->frame_in_len, data, size_t(room));
        l2cap->frame_in_len = L2CAP_FRAME_MAX;
        l2cap_frame_in(l2cap, l2cap->frame_in);
        return;
    }
    memcpy(l2cap->frame_in + l2cap->frame_in_len, data, size_t(len));
    l2cap->frame_in_len += len;
    // The length field can be read only once the four header octets are there. A header stating
    // 100 makes the frame complete at 104 octets.
    if (l2cap->frame_in_len >= 4 && l2cap->frame_in_len >= ld16(l2cap->frame_in) + 4) {
        l2cap_frame_in(l2cap, l2cap->frame_in);
    }
}

// ---- channels ----

L2capPsm *l2cap_psm(BtL2capDevice *dev, int psm)
{
    for (L2capPsm *p = dev->first_psm; p; p = p->next) {
        if (p->psm == psm) {
            return p;
        }
    }
    return nullptr;
}

// Returns the lowest free dynamic id, or 0 when all are taken; 0 is never given out as a channel
// id.
int l2cap_cid_new(L2capInstance *l2cap)
{
    for (int cid = L2CAP_CID_DYNAMIC_FIRST; cid <= L2CAP_CID_LAST; cid++) {
        if (!l2cap->cid[cid]) {
            return cid;
        }
    }
    return 0;
}

// Answers a Connection Request; returns the channel when one opened.
L2capChannel *l2cap_channel_open(L2capInstance *l2cap, int psm, uint16_t source_cid)
{
    L2capChannel *ch = nullptr;
    uint16_t result;
    // Both lookups are done first, and lack of a free id takes precedence over an unknown PSM.
    const int cid = l2cap_cid_new(l2cap);
    L2capPsm *service = l2cap_psm(l2cap->dev, psm);
    if (!cid) {
        result = L2CAP_CR_NO_MEM;
    } else if (!service) {
        result = L2CAP_CR_BAD_PSM;
    } else {
        ch = g_new0(L2capChannel, 1);
        ch->params.sdu_out = l2cap_bframe_out;
        ch->params.sdu_submit = l2cap_bframe_submit;
        ch->frame_in = l2cap_bframe_in;
        ch->mps = 0x10000;
        // The service's minimum is raised to at least the signalling MTU. A new channel may then
        // send up to the larger of that and 672 octets until the remote states its own MTU.
        ch->min_mtu = MAX(service->min_mtu, L2CAP_SIGNALLING_MTU);
        ch->params.remote_mtu = MAX(ch->min_mtu, L2CAP_DEFAULT_MTU);
        ch->l2cap = l2cap;
        ch->remote_cid = source_cid;
        ch->mode = L2CAP_MODE_BASIC;
        // A non-zero return means that the service refuses. The channel is not in the cid table
        // yet, so freeing it is all the cleanup needed here.
        if (service->new_channel(l2cap->dev, &ch->params)) {
            g_free(ch);
            ch = nullptr;
            result = L2CAP_CR_NO_MEM;
        } else {
            l2cap->cid[cid] = ch;
            result = L2CAP_CR_SUCCESS;
        }
    }
    // The response goes out on success and failure alike. It must precede our Configuration
    // Request, which the caller sends only after this returns.
    uint8_t rsp[8];
    st16(rsp, uint16_t(cid));
    st16(rsp + 2, source_cid);
    st16(rsp + 4, result);
    st16(rsp + 6, 0);
    l2cap_response(l2cap, L2CAP_CONN_RSP, rsp, 8);
    return ch;
}

// Processes the options of a Configuration Request in a copy, answers it
// and returns whether it accepted a final (not continued) request.  A
// refusing answer carries the option where processing stopped, with the
// value replaced by an acceptable one where there is one.
bool l2cap_channel_config(L2capChannel *ch, int cont, const uint8_t *options, int len)
{
    // The copy lets refused values be replaced in place and sent back; the received frame itself
    // is const.
    std::vector<uint8_t> copy(options, options + len);
    uint16_t result = L2CAP_CONF_SUCCESS;
    int stop = 0, stop_len = 0;
    int pos = 0;
    while (result == L2CAP_CONF_SUCCESS && pos < len) {
        // An option needs its two header octets and as many value octets as it states. The three
        // octets 01 02 a0 fail: the option would end at 4, past len 3.
        if (len - pos < 2 || pos + 2 + copy[size_t(pos) + 1] > len) {
            result = L2CAP_CONF_REJECT;
            break;
        }
        const uint8_t type = copy[size_t(pos)];
        const int olen = copy[size_t(pos) + 1];
        uint8_t *v = copy.data() + pos + 2;
        switch (type & ~L2CAP_OPT_HINT) {
        case L2CAP_OPT_MTU:
            if (olen != 2) {
                result = L2CAP_CONF_REJECT;
            } else if (ld16(v) < ch->min_mtu) {
                // The counter-proposal overwrites the value in the copy. With a minimum of 100, an
                // offer of 50 is answered UNACCEPT carrying 100, and remote_mtu keeps its old
                // value.
                st16(v, uint16_t(ch->min_mtu));
                result = L2CAP_CONF_UNACCEPT;
            } else {
                ch->params.remote_mtu = ld16(v);
            }
            break;
        case L2CAP_OPT_FLUSH_TO:
            if (olen != 2) {
                result = L2CAP_CONF_REJECT;
            } else if (!ld16(v)) {
                st16(v, 0xffff);
                result = L2CAP_CONF_UNACCEPT;
            }
            break;
        case L2CAP_OPT_QOS: {
            if (olen != 22) {
                result = L2CAP_CONF_REJECT;
                break;
            }
            // Read before v[1] may be lowered below, so that the test further down works on the
            // value the remote sent.
            const uint8_t service_type = v[1];
            if (v[0]) {
                v[0] = 0;
                result = L2CAP_CONF_UNACCEPT;
            }
            if (v[1] > 1) {
                v[1] = 1;
                result = L2CAP_CONF_UNACCEPT;
            }
            if (service_type) {
                // All ones is replaced by a concrete number. The change does not refuse the option
                // by itself, so the remote sees it only if one of the tests above did.
                if (ld32(v + 2) == 0xffffffff) {
                    st32(v + 2, 0x100000);
                }
                if (ld32(v + 6) == 0xffffffff) {
                    st32(v + 6, 65500);
                }
            }
            break;
        }
        case L2CAP_OPT_RFC:
            if (olen != 9) {
                result = L2CAP_CONF_REJECT;
                break;
            }
            if (v[0] == L2CAP_MODE_BASIC) {
                ch->mode = L2CAP_MODE_BASIC;
                ch->frame_in = l2cap_bframe_in;
            } else if (v[0] == L2CAP_MODE_RETRANS || v[0] == L2CAP_MODE_FLOWCTL) {
                ch->mode = v[0];
                ch->frame_in = l2cap_iframe_in;
                // The tests form a chain, so one answer corrects one value. With v[1] = 40 and
                // v[2] = 0 the answer changes only v[1] to 32; v[2] is looked at when the remote
                // asks again.
                if (!v[1] || v[1] > 32) {
                    v[1] = 32;
                    result = L2CAP_CONF_UNACCEPT;
                } else if (!v[2]) {
                    v[2] = 1;
                    result = L2CAP_CONF_UNACCEPT;
                } else if (ld16(v + 5) < 30) {
                    st16(v + 5, 100);
                    result = L2CAP_CONF_UNACCEPT;
                } else {
                    ch->monitor_timeout = ld16(v + 5);
                    // Only a size of at least min_mtu is taken over as mps; a smaller one is
                    // answered with min_mtu.
                    if (ld16(v + 7) >= ch->min_mtu) {
                        ch->mps = ld16(v + 7);
                    } else {
                        st16(v + 7, uint16_t(ch->min_mtu));
                        result = L2CAP_CONF_UNACCEPT;
                    }
                }
            } else {
                result = L2CAP_CONF_UNACCEPT;
            }
            break;
        default:
            // An unknown option with the hint bit is skipped and the walk goes on; without the bit
            // it ends the walk and is sent back unchanged.
            if (!(type & L2CAP_OPT_HINT)) {
                result = L2CAP_CONF_UNKNOWN;
            }
            break;
        }
        // Remembers the refused option with its two header octets. The loop condition then ends
        // the walk, so later options are not processed.
        if (result != L2CAP_CONF_SUCCESS) {
            stop = pos;
            stop_len = 2 + olen;
        }
        pos += 2 + olen;
    }

    // Only these two results return the option. A malformed one is answered with the 6 fixed
    // octets, since its stated length cannot be relied on.
    const int carried =
        result == L2CAP_CONF_UNACCEPT || result == L2CAP_CONF_UNKNOWN ? stop_len : 0;
    std::vector<uint8_t> rsp(size_t(6 + carried));
    st16(rsp.data(), ch->remote_cid);
    st16(rsp.data() + 2, uint16_t(cont));
    st16(rsp.data() + 4, result);
    if (carried) {
        memcpy(rsp.data() + 6, copy.data() + stop, size_t(carried));
    }
    l2cap_response(ch->l2cap, L2CAP_CONF_RSP, rsp.data(), int(rsp.size()));
    // A request flagged as continued is answered but does not count as accepted; the remote has to
    // finish with one whose flag is clear.
    return result == L2CAP_CONF_SUCCESS && !cont;
}

void l2cap_channel_close(L2capInstance *l2cap, uint16_t cid, uint16_t source_cid)
{
    // The fixed channels cannot be disconnected; such a request gets an "invalid CID" reject that
    // names both ids.
    if (cid < L2CAP_CID_DYNAMIC_FIRST) {
        l2cap_command_reject_cid(l2cap, l2cap->last_id, cid, source_cid);
        return;
    }
    if (cid <= L2CAP_CID_LAST && l2cap->cid[cid]) {
        L2capChannel *ch = l2cap->cid[cid];
        // Both ids must match the open channel. A wrong source id is logged and gets no answer,
        // and the channel stays open.
        if (source_cid != ch->remote_cid) {
            error_report("%s: Ignoring a Disconnection Request with the invalid SCID %04x.",
                         __func__, source_cid);
            return;
        }
        // The table entry goes first, so the channel can no longer be found while its service
        // closes. The memory is freed last because the callback and its argument are read from it.
        l2cap->cid[cid] = nullptr;
        if (ch->params.close) {
            ch->params.close(ch->params.opaque);
        }
        g_free(ch);
    }
    // Also reached for a dynamic id without a channel, so such a request still gets a
    // Disconnection Response.
    uint8_t rsp[4];
    st16(rsp, cid);
    st16(rsp + 2, source_cid);
    l2cap_response(l2cap, L2CAP_DISCONN_RSP, rsp, 4);
}

void l2cap_info(L2capInstance *l2cap, uint16_t type)
{
    uint8_t rsp[8];
    // Counts the type and result fields; each supported type adds the size of its value, giving 6
    // or 8 octets in all.
    int len = 4;
    st16(rsp, type);
    switch (type) {
    case L2CAP_IT_CL_MTU:
        st16(rsp + 2, 0);
        st16(rsp + 4, uint16_t(l2cap->group_ch.mps));
        len += 2;
        break;
    case L2CAP_IT_FEAT_MASK:
        st16(rsp + 2, 0);
        // Retransmission and flow-control modes.
        st32(rsp + 4, 0x00000003);
        len += 4;
        break;
    default:
        st16(rsp + 2, 1); // not supported
        break;
    }
    l2cap_response(l2cap, L2CAP_INFO_RSP, rsp, len);
}

// Handles one command whose len octets are known to be present. A case that returns has dealt with
// the command; a break, taken for a wrong length, and an unknown code both end in the Command
// Reject at the bottom.
void l2cap_command(L2capInstance *l2cap, int code, int id, const uint8_t *data, int len)
{
    // Set before anything else, since responses take their identifier from last_id. Our next
    // request continues after the remote's number: after command 7 it uses 8.
    l2cap->last_id = id;
    l2cap->next_id = id_after(id);

    switch (code) {
    case L2CAP_COMMAND_REJ:
        if (len != 2 && len != 4 && len != 6) {
            break;
        }
        error_report("%s: stray Command Reject (%02x, %04x) packet, ignoring.", __func__, id,
                     ld16(data));
        return;
    case L2CAP_CONN_REQ: {
        if (len != 4) {
            break;
        }
        L2capChannel *ch = l2cap_channel_open(l2cap, ld16(data), ld16(data + 2));
        // Our request follows the Connection Response at once, unless our side is already accepted
        // or a request is outstanding.
        if (ch && !(ch->config & L2CAP_CFG_LOCAL_ACC) && !ch->config_req_id) {
            l2cap_config_request_msg(ch);
        }
        return;
    }
    case L2CAP_CONN_RSP:
        if (len != 8) {
            break;
        }
        error_report("%s: unexpected Connection Response (%02x) packet, ignoring.", __func__, id);
        return;
    case L2CAP_CONF_REQ: {
        if (len < 4) {
            break;
        }
        const uint16_t cid = ld16(data);
        if (cid > L2CAP_CID_LAST || !l2cap->cid[cid]) {
            l2cap_command_reject_cid(l2cap, id, cid, 0);
            return;
        }
        L2capChannel *ch = l2cap->cid[cid];
        // A new request withdraws the earlier acceptance, which comes back only if this one is
        // accepted and final.
        ch->config &= ~L2CAP_CFG_REMOTE_ACC;
        if (l2cap_channel_config(ch, ld16(data + 2) & 1, data + 4, len - 4)) {
            ch->config |= L2CAP_CFG_REMOTE_ACC;
        }
        // Checked after the answer has gone out, because sending our own request changes last_id.
        // An outstanding request keeps a second one from being sent.
        if ((ch->config & L2CAP_CFG_REMOTE_ACC) && !(ch->config & L2CAP_CFG_LOCAL_ACC) &&
            !ch->config_req_id) {
            l2cap_config_request_msg(ch);
        }
        return;
    }
    case L2CAP_CONF_RSP: {
        if (len < 6) {
            break;
        }
        const uint16_t cid = ld16(data);
        if (cid > L2CAP_CID_LAST || !l2cap->cid[cid]) {
            l2cap_command_reject_cid(l2cap, id, cid, 0);
            return;
        }
        L2capChannel *ch = l2cap->cid[cid];
        // Only the answer to the outstanding request counts; one with another identifier is logged
        // and changes nothing.
        if (!ch->config_req_id || ch->config_req_id != id) {
            error_report("%s: unexpected Configure Response (%02x) packet, ignoring.", __func__,
                         id);
            return;
        }
        // Cleared before the result is looked at. On a failure or a continued response the request
        // is sent again under a new identifier, which is stored here anew.
        ch->config_req_id = 0;
        if (ld16(data + 4) || (ld16(data + 2) & 1)) {
            l2cap_config_request_msg(ch);
        } else {
            ch->config |= L2CAP_CFG_LOCAL_ACC;
        }
        return;
    }
    case L2CAP_DISCONN_REQ:
        if (len != 4) {
            break;
        }
        l2cap_channel_close(l2cap, ld16(data), ld16(data + 2));
        return;
    case L2CAP_DISCONN_RSP:
        if (len != 4) {
            break;
        }
        error_report("%s: unexpected Disconnection Response (%02x) packet, ignoring.", __func__,
                     id);
        return;
    case L2CAP_ECHO_REQ:
        // The data is echoed unchanged. The response is built in frame_out, apart from the input
        // buffer that data points into.
        l2cap_response(l2cap, L2CAP_ECHO_RSP, data, len);
        return;
    case L2CAP_ECHO_RSP:
        error_report("%s: unexpected Echo Response (%02x) packet, ignoring.", __func__, id);
        return;
    case L2CAP_INFO_REQ:
        if (len != 2) {
            break;
        }
        l2cap_info(l2cap, ld16(data));
        return;
    case L2CAP_INFO_RSP:
        if (len != 4) {
            break;
        }
        error_report("%s: unexpected Information Response (%02x) packet, ignoring.", __func__, id);
        return;
    }
    l2cap_command_reject(l2cap, id, L2CAP_REJ_CMD_NOT_UNDERSTOOD, nullptr, 0);
}

// The signalling channel's SDUs: a walk over the commands of a C-frame.
void l2cap_cframe_in(void *opaque, const uint8_t *data, int len)
{
    auto *l2cap = static_cast<L2capInstance *>(opaque);
    // A C-frame can hold several commands. Fewer than four octets left over cannot form a command
    // header and are ignored.
    while (len >= 4) {
        const int code = data[0];
        const int id = data[1];
        const int clen = ld16(data + 2);
        // A command running past the frame is rejected and ends the walk, because the start of the
        // next one cannot be told.
        if (clen > len - 4) {
            l2cap_command_reject(l2cap, id, L2CAP_REJ_CMD_NOT_UNDERSTOOD, nullptr, 0);
            return;
        }
        // The four header octets count towards the limit. Only this command is refused; its length
        // is plausible, so the walk goes on with the next.
        if (4 + clen > L2CAP_SIGNALLING_MTU) {
            // Its answer (an Echo Response at least) might not fit either.
            uint8_t mtu[2];
            st16(mtu, L2CAP_SIGNALLING_MTU);
            l2cap_command_reject(l2cap, id, L2CAP_REJ_SIG_MTU_EXCEEDED, mtu, 2);
        } else {
            l2cap_command(l2cap, code, id, data + 4, clen);
        }
        data += 4 + clen;
        len -= 4 + clen;
    }
}

void l2cap_discard_sdu(void *, const uint8_t *, int) {}

// ---- instances ----

void l2cap_init(L2capInstance *l2cap, BtLink *link, int role)
{
    l2cap->link = link;
    l2cap->role = role;
    // The device is our own end of the link. The cast needs BtDevice to sit at the start of
    // BtL2capDevice.
    l2cap->dev = reinterpret_cast<BtL2capDevice *>(role ? link->host : link->slave);
    l2cap->next_id = 1;

    L2capChannel *sig = &l2cap->signalling_ch;
    sig->params.sdu_out = l2cap_bframe_out;
    sig->params.sdu_submit = l2cap_bframe_submit;
    sig->params.remote_mtu = L2CAP_SIGNALLING_MTU;
    // The signalling channel is its own service: its SDUs go to l2cap_cframe_in, with the instance
    // as argument.
    sig->params.opaque = l2cap;
    sig->params.sdu_in = l2cap_cframe_in;
    sig->frame_in = l2cap_bframe_in;
    sig->mps = 0x10000;
    sig->min_mtu = L2CAP_SIGNALLING_MTU;
    sig->l2cap = l2cap;
    sig->remote_cid = L2CAP_CID_SIGNALLING;
    sig->mode = L2CAP_MODE_BASIC;

    L2capChannel *group = &l2cap->group_ch;
    group->params.sdu_out = l2cap_bframe_out;
    group->params.sdu_submit = l2cap_bframe_submit;
    group->params.opaque = l2cap;
    // Connectionless data is accepted and thrown away. The channel still has to exist, as its mps
    // is what an Information Request for the connectionless MTU reports.
    group->params.sdu_in = l2cap_discard_sdu;
    group->frame_in = l2cap_bframe_in;
    group->mps = 0xfffd;
    group->min_mtu = L2CAP_SIGNALLING_MTU;
    group->l2cap = l2cap;
    group->remote_cid = 0;

    l2cap->cid[L2CAP_CID_SIGNALLING] = sig;
    l2cap->cid[L2CAP_CID_CONNECTIONLESS] = group;
}

// Closes the dynamic channels and frees the instance (with its link record
// for a slave).
void l2cap_teardown(L2capInstance *l2cap)
{
    for (int cid = L2CAP_CID_DYNAMIC_FIRST; cid <= L2CAP_CID_LAST; cid++) {
        L2capChannel *ch = l2cap->cid[cid];
        if (!ch) {
            continue;
        }
        l2cap->cid[cid] = nullptr;
        if (ch->params.close) {
            ch->params.close(ch->params.opaque);
        }
        g_free(ch);
    }
    // A host's instance is an allocation of its own, while a slave's lies inside its link record,
    // so there the record is what must be freed. The pointer is invalid after this call in both
    // cases.
    if (l2cap->role) {
        g_free(l2cap);
    } else {
        g_free(reinterpret_cast<L2capSlave *>(l2cap->link));
    }
}

// ---- link operations ----

void l2cap_slave_connection_request(BtLink *req)
{
    auto *slave = g_new0(L2capSlave, 1);
    slave->link.slave = req->slave;
    slave->link.host = req->host;
    // The instance is ready before the host is notified, since the host may send data on the link
    // as soon as it knows it.
    l2cap_init(&slave->l2cap, &slave->link, 0);
    req->host->reject_reason = 0;
    req->host->lmp_connection_complete(&slave->link);
}

void l2cap_slave_disconnect(BtLink *link)
{
    l2cap_teardown(&reinterpret_cast<L2capSlave *>(link)->l2cap);
}

void l2cap_acl_data(BtLink *link, const uint8_t *data, int start, int len)
{
    L2capInstance *l2cap = &reinterpret_cast<L2capSlave *>(link)->l2cap;
    // A start fragment discards whatever was left of an unfinished frame; other fragments are
    // appended.
    if (start) {
        l2cap->frame_in_len = 0;
    }
    l2cap_pdu_in(l2cap, data, len);
}

// Returns the pointer that refers to the link's instance rather than the instance itself, so a
// caller can unlink it in place. When there is none, it points to the null at the end of the list.
L2capInstance **l2cap_host_instance(BtLink *link)
{
    auto *dev = reinterpret_cast<BtL2capDevice *>(link->host);
    L2capInstance **p = &dev->host_instances;
    while (*p && (*p)->link != link) {
        p = &(*p)->next_host;
    }
    return p;
}

void l2cap_host_connection_complete(BtLink *link)
{
    BtDevice *host = link->host;
    if (host->reject_reason) {
        return; // refused: the record is not ours to keep
    }
    auto *l2cap = g_new0(L2capInstance, 1);
    l2cap_init(l2cap, link, 1);
    link->acl_mode = BT_ACL_MODE_ACTIVE;
    auto *dev = reinterpret_cast<BtL2capDevice *>(host);
    // A host can have several links, so its instances are kept in a list and found by link.
    l2cap->next_host = dev->host_instances;
    dev->host_instances = l2cap;
}

void l2cap_acl_resp(BtLink *link, const uint8_t *data, int start, int len)
{
    L2capInstance *l2cap = *l2cap_host_instance(link);
    if (!l2cap) {
        error_report("%s: ACL data for a link without an L2CAP instance", __func__);
        return;
    }
    if (start) {
        l2cap->frame_in_len = 0;
    }
    l2cap_pdu_in(l2cap, data, len);
}

void l2cap_host_disconnect(BtLink *link)
{
    // The instance is taken off the list before teardown frees it, so the list does not keep a
    // pointer to freed memory.
    L2capInstance **p = l2cap_host_instance(link);
    L2capInstance *l2cap = *p;
    if (!l2cap) {
        return;
    }
    *p = l2cap->next_host;
    l2cap_teardown(l2cap);
}

// Releases what the layer holds for the device; the device record itself is not freed here.
void l2cap_device_destroy(BtDevice *dev)
{
    bt_l2cap_device_done(reinterpret_cast<BtL2capDevice *>(dev));
}

// The first three operations serve links where the device is slave, the next three those where it
// is host.
void l2cap_install_operations(BtDevice *dev)
{
    dev->lmp_connection_request = l2cap_slave_connection_request;
    dev->lmp_disconnect_slave = l2cap_slave_disconnect;
    dev->lmp_acl_data = l2cap_acl_data;
    dev->lmp_connection_complete = l2cap_host_connection_complete;
    dev->lmp_acl_resp = l2cap_acl_resp;
    dev->lmp_disconnect_master = l2cap_host_disconnect;
    dev->handle_destroy = l2cap_device_destroy;
}

} // namespace

// Bitwise CRC-16 that takes the lowest bit first, with the reflected polynomial 0xa001. Starting
// from 0, the single octet 01 gives 0xc0c1. The result can be passed back in as crc to continue
// over further data.
uint16_t l2cap_crc16(uint16_t crc, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xa001) : uint16_t(crc >> 1);
        }
    }
    return crc;
}

void bt_l2cap_device_init(BtL2capDevice *dev, BtScatternet *net)
{
    bt_device_init(&dev->device, net);
    l2cap_install_operations(&dev->device);
    dev->first_psm = nullptr;
    dev->host_instances = nullptr;
}

void bt_l2cap_device_reinit(BtL2capDevice *dev)
{
    // Read before the device is taken down, because it is needed to attach it again. The service
    // list is not touched, so registered PSMs remain.
    BtScatternet *net = dev->device.net;
    bt_device_done(&dev->device);
    bt_device_init(&dev->device, net);
    l2cap_install_operations(&dev->device);
}

void bt_l2cap_device_done(BtL2capDevice *dev)
{
    // The device is taken down before its service records are freed.
    bt_device_done(&dev->device);
    // The service records are the layer's; a device taken out of service
    // offers none, and its owner frees only its own record.
    while (L2capPsm *p = dev->first_psm) {
        // The head moves on before the record is freed, since next is read from that record.
        dev->first_psm = p->next;
        g_free(p);
    }
}

void bt_l2cap_psm_register(BtL2capDevice *dev, int psm, int min_mtu, BtL2capNewChannel new_channel)
{
    // A PSM can have one service per device; registering a second one ends the program.
    if (l2cap_psm(dev, psm)) {
        error_report("%s: PSM %04x already registered for device `%s'.", __func__, psm,
                     dev->device.lmp_name ? dev->device.lmp_name : "(null)");
        exit(-1);
    }
    auto *p = g_new0(L2capPsm, 1);
    p->psm = psm;
    p->min_mtu = min_mtu;
    p->new_channel = new_channel;
    // New records go to the front of the list; as PSMs are unique, the order does not affect
    // lookups.
    p->next = dev->first_psm;
    dev->first_psm = p;
}
