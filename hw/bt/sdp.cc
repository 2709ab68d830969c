// The SDP server: service records built from static definitions, and the
// three request PDUs answered from them.
//
// Data elements: a header byte (type in bits 3-7, size index in bits 0-2)
// and the data, multi-byte values big endian.  Requests come from the
// remote side, so every element header, length and continuation offset in
// them is checked against the bytes present; a malformed one gets an
// ErrorResponse.
#include "util/osdep.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "hw/bt/sdp.h"
#include "util/error-report.h"

namespace {

enum : uint8_t {
    SDP_ERROR_RSP = 0x01,
    SDP_SVC_SEARCH_REQ = 0x02,
    SDP_SVC_SEARCH_RSP = 0x03,
    SDP_SVC_ATTR_REQ = 0x04,
    SDP_SVC_ATTR_RSP = 0x05,
    SDP_SVC_SEARCH_ATTR_REQ = 0x06,
    SDP_SVC_SEARCH_ATTR_RSP = 0x07,
};

enum : uint16_t {
    SDP_INVALID_RECORD_HANDLE = 2,
    SDP_INVALID_SYNTAX = 3,
    SDP_INVALID_PDU_SIZE = 4,
};

// Data element types.
enum : int {
    SDP_DTYPE_UINT = 1,
    SDP_DTYPE_UUID = 3,
    SDP_DTYPE_STRING = 4,
    SDP_DTYPE_BOOL = 5,
    SDP_DTYPE_SEQ = 6,
    SDP_DTYPE_URL = 8,
};

// The attribute lists and the search results of one response never run
// past these many parameter bytes.
constexpr int SDP_ATTR_WINDOW_MAX = 86;
constexpr int SDP_SEARCH_PARAMS_MAX = 85;
constexpr int SDP_SEQ_CONTENT_MAX = 253;

constexpr uint8_t bt_base_uuid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                           0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

// ---- definitions ----

// One data element as defined: the header byte says which member holds
// the value.  Text with size index 0 is a NUL-free string; a string type
// with a nonzero size index holds a byte string.
struct SdpDef {
    uint8_t header;
    uint32_t value = 0;
    std::string_view text{};
    std::span<const uint8_t> bytes{};
    std::vector<SdpDef> list{};
};

struct SdpAttrDef {
    uint16_t id;
    SdpDef value;
};

SdpDef uint8(uint32_t v)
{
    return {0x08, v};
}
SdpDef uint16(uint32_t v)
{
    return {0x09, v};
}
SdpDef uint32(uint32_t v)
{
    return {0x0a, v};
}
SdpDef boolean(uint32_t v)
{
    return {0x28, v};
}
SdpDef uuid(uint32_t v)
{
    return {0x19, v};
}
SdpDef text(std::string_view s)
{
    return {0x20, 0, s};
}
SdpDef url(std::string_view s)
{
    return {0x40, 0, s};
}
SdpDef byte_string(std::span<const uint8_t> b)
{
    return {0x25, 0, {}, b};
}
SdpDef seq(std::initializer_list<SdpDef> l)
{
    return {0x35, 0, {}, {}, std::vector<SdpDef>(l)};
}

enum : uint16_t {
    SDP_ATTR_RECORD_HANDLE = 0x0000,
    SDP_ATTR_SVCLASS_ID_LIST = 0x0001,
    SDP_ATTR_RECORD_STATE = 0x0002,
    SDP_ATTR_PROTO_DESC_LIST = 0x0004,
    SDP_ATTR_BROWSE_GRP_LIST = 0x0005,
    SDP_ATTR_LANG_BASE_ATTR_ID_LIST = 0x0006,
    SDP_ATTR_PFILE_DESC_LIST = 0x0009,
    SDP_ATTR_DOC_URL = 0x000a,
    SDP_ATTR_SVCNAME_PRIMARY = 0x0100,
    SDP_ATTR_SVCDESC_PRIMARY = 0x0101,
    SDP_ATTR_PROVNAME_PRIMARY = 0x0102,
};

enum : uint32_t {
    SDP_SERVER_SVCLASS_ID = 0x1000,
    PUBLIC_BROWSE_GROUP = 0x1002,
    HID_SVCLASS_ID = 0x1124,
    PNP_INFO_SVCLASS_ID = 0x1200,
    L2CAP_UUID = 0x0100,
    SDP_UUID = 0x0001,
    HIDP_UUID = 0x0011,
};

constexpr std::string_view sdp_doc_url = "http://zyva.example/docs/bluetooth";

// The HID boot keyboard report descriptor.
constexpr uint8_t hid_report_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};
static_assert(sizeof(hid_report_descriptor) == 63);

// The three records, in handle order.
const std::vector<std::vector<SdpAttrDef>> &sdp_definitions()
{
    static const std::vector<std::vector<SdpAttrDef>> defs = {
        {
            {SDP_ATTR_RECORD_HANDLE, uint32(0)},
            {SDP_ATTR_SVCLASS_ID_LIST, seq({uuid(SDP_SERVER_SVCLASS_ID)})},
            {SDP_ATTR_RECORD_STATE, uint32(1)},
            {SDP_ATTR_PROTO_DESC_LIST,
             seq({seq({uuid(L2CAP_UUID), uint16(BT_PSM_SDP)}), seq({uuid(SDP_UUID)})})},
            {SDP_ATTR_BROWSE_GRP_LIST, seq({uuid(PUBLIC_BROWSE_GROUP)})},
            {SDP_ATTR_LANG_BASE_ATTR_ID_LIST,
             seq({uint16(0x656e), uint16(0x006a), uint16(0x0100)})},
            {SDP_ATTR_PFILE_DESC_LIST, seq({seq({uuid(SDP_SERVER_SVCLASS_ID), uint16(0x0100)})})},
            {SDP_ATTR_DOC_URL, url(sdp_doc_url)},
            {SDP_ATTR_PROVNAME_PRIMARY, text("ZYVA")},
            {0x0200, seq({uint16(0x0100)})}, // VersionNumberList
            {0x0201, uint32(1)},             // ServiceDatabaseState
        },
        {
            {SDP_ATTR_RECORD_HANDLE, uint32(0)},
            {SDP_ATTR_SVCLASS_ID_LIST, seq({uuid(HID_SVCLASS_ID)})},
            {SDP_ATTR_RECORD_STATE, uint32(1)},
            {SDP_ATTR_PROTO_DESC_LIST,
             seq({seq({uuid(L2CAP_UUID), uint16(0x0011)}), seq({uuid(HIDP_UUID)})})},
            {SDP_ATTR_BROWSE_GRP_LIST, seq({uuid(PUBLIC_BROWSE_GROUP)})},
            {SDP_ATTR_LANG_BASE_ATTR_ID_LIST,
             seq({uint16(0x656e), uint16(0x006a), uint16(0x0100)})},
            {SDP_ATTR_PFILE_DESC_LIST, seq({seq({uuid(HID_SVCLASS_ID), uint16(0x0100)})})},
            {SDP_ATTR_DOC_URL, url(sdp_doc_url)},
            {SDP_ATTR_SVCNAME_PRIMARY, text("ZYVA Bluetooth HID")},
            {SDP_ATTR_SVCDESC_PRIMARY, text("ZYVA Keyboard/Mouse")},
            {SDP_ATTR_PROVNAME_PRIMARY, text("ZYVA")},
            {0x0200, uint16(0x0091)}, // HIDDeviceReleaseNumber
            {0x0201, uint16(0x0111)}, // HIDParserVersion
            {0x0202, uint8(0x40)},    // HIDDeviceSubclass
            {0x0203, uint8(0x15)},    // HIDCountryCode
            {0x0204, boolean(1)},     // HIDVirtualCable
            {0x0205, boolean(0)},     // HIDReconnectInitiate
            {0x0206, seq({seq({uint8(0x22), byte_string(hid_report_descriptor)})})},
            {0x0207, seq({seq({uint16(0x0409), uint16(0x0100)})})}, // HIDLANGIDBaseList
            {0x0208, boolean(0)},                                   // HIDSDPDisable
            {0x0209, boolean(1)},                                   // HIDBatteryPower
            {0x020a, boolean(1)},                                   // HIDRemoteWake
            {0x020b, uint16(0x0100)},                               // HIDProfileVersion
            {0x020c, uint16(0x0c80)},                               // HIDSupervisionTimeout
            {0x020d, boolean(1)},                                   // HIDNormallyConnectable
            {0x020e, boolean(1)},                                   // HIDBootDevice
        },
        {
            {SDP_ATTR_RECORD_HANDLE, uint32(0)},
            {SDP_ATTR_SVCLASS_ID_LIST, seq({uuid(PNP_INFO_SVCLASS_ID)})},
            {SDP_ATTR_RECORD_STATE, uint32(1)},
            {SDP_ATTR_PROTO_DESC_LIST,
             seq({seq({uuid(L2CAP_UUID), uint16(BT_PSM_SDP)}), seq({uuid(SDP_UUID)})})},
            {SDP_ATTR_BROWSE_GRP_LIST, seq({uuid(PUBLIC_BROWSE_GROUP)})},
            {SDP_ATTR_LANG_BASE_ATTR_ID_LIST,
             seq({uint16(0x656e), uint16(0x006a), uint16(0x0100)})},
            {SDP_ATTR_PFILE_DESC_LIST, seq({seq({uuid(PNP_INFO_SVCLASS_ID), uint16(0x0100)})})},
            {SDP_ATTR_DOC_URL, url(sdp_doc_url)},
            {SDP_ATTR_PROVNAME_PRIMARY, text("ZYVA")},
            {0x0200, uint16(0x0100)}, // SpecificationID
            {0x0203, uint16(0x0100)}, // ProductVersion
            {0x0204, boolean(1)},     // PrimaryRecord
        },
    };
    return defs;
}

// ---- records ----

struct SdpAttribute {
    uint16_t id;
    int offset; // of the encoded pair in the record's data
    int len;
    bool match;
};

struct SdpRecord {
    std::vector<SdpAttribute> attributes; // ascending id
    std::vector<uint8_t> data;
    std::vector<uint32_t> uuids; // every UUID in the values, ascending
    bool match;
};

[[noreturn]] void sdp_definition_fault(const char *what)
{
    error_report("%s: %s", "sdp_element_write", what);
    exit(-1);
}

void put16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    put16(out, v >> 16);
    put16(out, v);
}

void sdp_element_write(SdpRecord *record, const SdpDef &def, std::vector<uint8_t> &out)
{
    const int type = def.header >> 3;
    const int size_index = def.header & 7;
    switch (type) {
    case SDP_DTYPE_UINT:
    case SDP_DTYPE_BOOL:
        out.push_back(def.header);
        switch (size_index) {
        case 0:
            out.push_back(uint8_t(def.value));
            return;
        case 1:
            put16(out, def.value);
            return;
        case 2:
            put32(out, def.value);
            return;
        }
        sdp_definition_fault("integer size out of range");
    case SDP_DTYPE_UUID:
        out.push_back(0x1c);
        put32(out, def.value);
        out.insert(out.end(), std::begin(bt_base_uuid_tail), std::end(bt_base_uuid_tail));
        record->uuids.push_back(def.value);
        return;
    case SDP_DTYPE_STRING:
    case SDP_DTYPE_URL: {
        std::span<const uint8_t> s =
            size_index ? def.bytes
                       : std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t *>(def.text.data()), def.text.size());
        if (s.size() > 255) {
            sdp_definition_fault("string longer than 255 bytes");
        }
        out.push_back(uint8_t(type << 3 | 5));
        out.push_back(uint8_t(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        return;
    }
    case SDP_DTYPE_SEQ: {
        out.push_back(0x35);
        const size_t len_at = out.size();
        out.push_back(0);
        for (const SdpDef &e : def.list) {
            sdp_element_write(record, e, out);
        }
        const size_t content = out.size() - len_at - 1;
        if (content > SDP_SEQ_CONTENT_MAX) {
            sdp_definition_fault("sequence longer than 253 bytes");
        }
        out[len_at] = uint8_t(content);
        return;
    }
    }
    sdp_definition_fault("unknown element type");
}

SdpRecord sdp_record_build(const std::vector<SdpAttrDef> &def, uint32_t handle)
{
    SdpRecord record{};
    for (const SdpAttrDef &a : def) {
        const int offset = int(record.data.size());
        record.data.push_back(0x09);
        put16(record.data, a.id);
        if (a.id == SDP_ATTR_RECORD_HANDLE) {
            sdp_element_write(&record, uint32(handle), record.data);
        } else {
            sdp_element_write(&record, a.value, record.data);
        }
        record.attributes.push_back({a.id, offset, int(record.data.size()) - offset, false});
    }
    std::stable_sort(record.attributes.begin(), record.attributes.end(),
                     [](const SdpAttribute &a, const SdpAttribute &b) { return a.id < b.id; });
    std::sort(record.uuids.begin(), record.uuids.end());
    return record;
}

} // namespace

struct BtSdpServer {
    BtL2capConnParams *channel;
    std::vector<SdpRecord> records; // a record's handle is its index
};

namespace {

// ---- request parsing ----

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(be16(p)) << 16 | be16(p + 2);
}

// Consumes the header of the element at p (len bytes present): its data
// size, with the header's own length in *hlen; -1 when the bytes run out.
// A size is never more than the bytes present after the header, so the
// callers' hlen + size cannot overflow.
int sdp_element_length(const uint8_t *p, int len, int *hlen)
{
    static constexpr int fixed[5] = {1, 2, 4, 8, 16};
    if (len < 1) {
        return -1;
    }
    const int size_index = p[0] & 7;
    uint32_t size;
    if (size_index < 5) {
        *hlen = 1;
        size = uint32_t(fixed[size_index]);
    } else {
        const int n = 1 << (size_index - 5);
        if (len < 1 + n) {
            return -1;
        }
        *hlen = 1 + n;
        size = n == 1 ? p[1] : n == 2 ? be16(p + 1) : be32(p + 1);
    }
    return size > uint32_t(len - *hlen) ? -1 : int(size);
}

// One UUID element of the search pattern: marks the records that hold
// it.  Returns the bytes consumed, or -1 for a syntax error.
int sdp_pattern_match(BtSdpServer *sdp, const uint8_t *p, int len)
{
    int hlen;
    const int size = sdp_element_length(p, len, &hlen);
    if (size < 0 || (p[0] >> 3) != SDP_DTYPE_UUID || (size != 2 && size != 4 && size != 16) ||
        hlen + size > len) {
        return -1;
    }
    const uint8_t *v = p + hlen;
    bool valid = true;
    uint32_t value = 0;
    if (size == 2) {
        value = be16(v);
    } else if (size == 4) {
        valid = !be16(v);
        value = be16(v + 2);
    } else {
        valid = !be16(v) && !memcmp(v + 4, bt_base_uuid_tail, sizeof(bt_base_uuid_tail));
        value = be16(v + 2);
    }
    if (valid) {
        for (SdpRecord &r : sdp->records) {
            if (std::binary_search(r.uuids.begin(), r.uuids.end(), value)) {
                r.match = true;
            }
        }
    }
    return hlen + size;
}

// A search pattern: one UUID element or a sequence of them.
int sdp_pattern_apply(BtSdpServer *sdp, const uint8_t *p, int len)
{
    int hlen;
    const int size = sdp_element_length(p, len, &hlen);
    if (size < 0) {
        return -1;
    }
    if ((p[0] >> 3) != SDP_DTYPE_SEQ) {
        return sdp_pattern_match(sdp, p, len);
    }
    if (size < 3 || hlen + size > len) {
        return -1;
    }
    for (int pos = 0; pos < size;) {
        const int n = sdp_pattern_match(sdp, p + hlen + pos, size - pos);
        if (n < 0) {
            return -1;
        }
        pos += n;
    }
    return hlen + size;
}

struct SdpIdRange {
    uint16_t first, last;
};

// One id element: uint16 (one id) or uint32 (a range); -1 on error.
int sdp_attr_id(const uint8_t *p, int len, std::vector<SdpIdRange> &ranges)
{
    if (len >= 3 && p[0] == 0x09) {
        ranges.push_back({be16(p + 1), be16(p + 1)});
        return 3;
    }
    if (len >= 5 && p[0] == 0x0a) {
        ranges.push_back({be16(p + 1), be16(p + 3)});
        return 5;
    }
    return -1;
}

// An attribute id list: one element or a sequence of them.
int sdp_attr_list(const uint8_t *p, int len, std::vector<SdpIdRange> &ranges)
{
    int hlen;
    const int size = sdp_element_length(p, len, &hlen);
    if (size < 0) {
        return -1;
    }
    if ((p[0] >> 3) != SDP_DTYPE_SEQ) {
        return sdp_attr_id(p, len, ranges);
    }
    if (hlen + size > len) {
        return -1;
    }
    for (int pos = 0; pos < size;) {
        const int n = sdp_attr_id(p + hlen + pos, size - pos, ranges);
        if (n < 0) {
            return -1;
        }
        pos += n;
    }
    return hlen + size;
}

void sdp_attr_mark(SdpRecord &r, const std::vector<SdpIdRange> &ranges)
{
    for (SdpAttribute &a : r.attributes) {
        for (const SdpIdRange &range : ranges) {
            if (range.first <= a.id && a.id <= range.last) {
                a.match = true;
            }
        }
    }
}

// The continuation field, which must end the parameters: a zero byte, or
// 4 and an offset this server handed out (in its own byte order).
bool sdp_continuation(const uint8_t *p, int len, uint32_t *offset)
{
    if (len == 1 && p[0] == 0) {
        *offset = 0;
        return true;
    }
    if (len == 5 && p[0] == 4) {
        memcpy(offset, p + 1, 4);
        return true;
    }
    return false;
}

void sdp_put_continuation(std::vector<uint8_t> &out, bool more, uint32_t next)
{
    if (!more) {
        out.push_back(0);
        return;
    }
    out.push_back(4);
    const size_t at = out.size();
    out.resize(at + 4);
    memcpy(out.data() + at, &next, 4);
}

// ---- response streams ----

// A piece of an attribute list stream: a sequence header or a pair.
struct SdpChunk {
    const uint8_t *data;
    int len;
};

struct SdpSeqHeader {
    uint8_t b[3];
};

SdpSeqHeader sdp_seq_header(int len)
{
    return {{0x36, uint8_t(len >> 8), uint8_t(len)}};
}

// Copies the chunks that start at or after offset and end within the
// window of limit bytes there (chunks are never split), then the
// continuation: the stream offset after the last copied chunk while
// chunks remain.
void sdp_stream_copy(const std::vector<SdpChunk> &chunks, uint32_t offset, int limit,
                     std::vector<uint8_t> &out)
{
    const size_t count_at = out.size();
    out.resize(count_at + 2);
    uint64_t pos = 0;
    uint64_t next = offset;
    bool more = false;
    for (const SdpChunk &c : chunks) {
        const uint64_t start = pos;
        pos += uint64_t(c.len);
        if (start < offset) {
            continue;
        }
        if (pos <= uint64_t(offset) + uint64_t(limit) && !more) {
            out.insert(out.end(), c.data, c.data + c.len);
            next = pos;
        } else {
            more = true;
        }
    }
    const size_t copied = out.size() - count_at - 2;
    out[count_at] = uint8_t(copied >> 8);
    out[count_at + 1] = uint8_t(copied);
    sdp_put_continuation(out, more, uint32_t(next));
}

void sdp_clear(BtSdpServer *sdp)
{
    for (SdpRecord &r : sdp->records) {
        r.match = false;
        for (SdpAttribute &a : r.attributes) {
            a.match = false;
        }
    }
}

// Each handler writes the response parameters into out and returns 0, or
// returns the error code.

int sdp_service_search(BtSdpServer *sdp, const uint8_t *p, int len, std::vector<uint8_t> &out)
{
    if (len < 1) {
        return SDP_INVALID_SYNTAX;
    }
    sdp_clear(sdp);
    const int n = sdp_pattern_apply(sdp, p, len);
    if (n < 0 || len - n < 3) {
        return SDP_INVALID_SYNTAX;
    }
    const int max = be16(p + n);
    uint32_t start;
    if (!sdp_continuation(p + n + 2, len - n - 2, &start)) {
        return SDP_INVALID_SYNTAX;
    }

    int total = 0;
    for (const SdpRecord &r : sdp->records) {
        total += r.match;
    }
    put16(out, uint32_t(total));
    put16(out, 0);
    int listed = 0;
    uint32_t i = 0;
    bool more = false;
    for (size_t handle = 0; handle < sdp->records.size(); handle++) {
        if (!sdp->records[handle].match) {
            continue;
        }
        if (i >= start && i < uint32_t(max)) {
            if (4 + 4 * (listed + 1) > SDP_SEARCH_PARAMS_MAX) {
                // Continued from here in the next response.
                more = true;
                break;
            }
            put32(out, uint32_t(handle));
            listed++;
        }
        i++;
    }
    out[2] = uint8_t(listed >> 8);
    out[3] = uint8_t(listed);
    sdp_put_continuation(out, more, i);
    return 0;
}

int sdp_attribute_request(BtSdpServer *sdp, const uint8_t *p, int len, std::vector<uint8_t> &out)
{
    if (len < 7) {
        return SDP_INVALID_SYNTAX;
    }
    const uint32_t handle = be32(p);
    if (handle >= sdp->records.size()) {
        return SDP_INVALID_RECORD_HANDLE;
    }
    const int max = be16(p + 4);
    if (max < 7) {
        return SDP_INVALID_SYNTAX;
    }
    SdpRecord &r = sdp->records[handle];
    sdp_clear(sdp);
    std::vector<SdpIdRange> ranges;
    const int n = sdp_attr_list(p + 6, len - 6, ranges);
    uint32_t offset;
    if (n < 0 || !sdp_continuation(p + 6 + n, len - 6 - n, &offset)) {
        return SDP_INVALID_SYNTAX;
    }
    sdp_attr_mark(r, ranges);

    std::vector<SdpChunk> chunks;
    int total = 0;
    for (const SdpAttribute &a : r.attributes) {
        if (a.match) {
            chunks.push_back({r.data.data() + a.offset, a.len});
            total += a.len;
        }
    }
    const SdpSeqHeader header = sdp_seq_header(total);
    chunks.insert(chunks.begin(), {header.b, 3});
    sdp_stream_copy(chunks, offset, std::min(max, SDP_ATTR_WINDOW_MAX), out);
    return 0;
}

int sdp_service_search_attribute(BtSdpServer *sdp, const uint8_t *p, int len,
                                 std::vector<uint8_t> &out)
{
    if (len < 1) {
        return SDP_INVALID_SYNTAX;
    }
    sdp_clear(sdp);
    const int n = sdp_pattern_apply(sdp, p, len);
    if (n < 0 || len - n < 3) {
        return SDP_INVALID_SYNTAX;
    }
    const int max = be16(p + n);
    std::vector<SdpIdRange> ranges;
    const int m = sdp_attr_list(p + n + 2, len - n - 2, ranges);
    if (m < 0 || max < 7) {
        return SDP_INVALID_SYNTAX;
    }
    uint32_t offset;
    if (!sdp_continuation(p + n + 2 + m, len - n - 2 - m, &offset)) {
        return SDP_INVALID_SYNTAX;
    }

    std::vector<SdpChunk> chunks;
    std::vector<SdpSeqHeader> headers; // kept in place for the chunks
    headers.reserve(sdp->records.size() + 1);
    headers.push_back({});
    chunks.push_back({});
    int total = 0;
    for (SdpRecord &r : sdp->records) {
        if (!r.match) {
            continue;
        }
        sdp_attr_mark(r, ranges);
        const size_t header_at = chunks.size();
        int record_total = 0;
        for (const SdpAttribute &a : r.attributes) {
            if (a.match) {
                if (!record_total) {
                    chunks.push_back({});
                }
                chunks.push_back({r.data.data() + a.offset, a.len});
                record_total += a.len;
            }
        }
        if (!record_total) {
            continue;
        }
        headers.push_back(sdp_seq_header(record_total));
        chunks[header_at] = {headers.back().b, 3};
        total += 3 + record_total;
    }
    if (total) {
        headers[0] = sdp_seq_header(total);
        chunks[0] = {headers[0].b, 3};
    } else {
        chunks.clear();
    }
    sdp_stream_copy(chunks, offset, std::min(max, SDP_ATTR_WINDOW_MAX), out);
    return 0;
}

void bt_l2cap_sdp_sdu_in(void *opaque, const uint8_t *data, int len)
{
    auto *sdp = static_cast<BtSdpServer *>(opaque);
    if (len < 5) {
        error_report("%s: short SDP PDU (%iB).", __func__, len);
        return;
    }
    const uint8_t pdu_id = data[0];
    const int plen = be16(data + 3);
    std::vector<uint8_t> params;
    int err;
    uint8_t rsp_id = SDP_ERROR_RSP;
    if (plen != len - 5) {
        error_report("%s: wrong SDP PDU length (%iB != %iB).", __func__, plen, len - 5);
        err = SDP_INVALID_PDU_SIZE;
    } else {
        switch (pdu_id) {
        case SDP_SVC_SEARCH_REQ:
            rsp_id = SDP_SVC_SEARCH_RSP;
            err = sdp_service_search(sdp, data + 5, plen, params);
            break;
        case SDP_SVC_ATTR_REQ:
            rsp_id = SDP_SVC_ATTR_RSP;
            err = sdp_attribute_request(sdp, data + 5, plen, params);
            break;
        case SDP_SVC_SEARCH_ATTR_REQ:
            rsp_id = SDP_SVC_SEARCH_ATTR_RSP;
            err = sdp_service_search_attribute(sdp, data + 5, plen, params);
            break;
        default:
            error_report("%s: unexpected SDP PDU ID %02x.", __func__, pdu_id);
            err = SDP_INVALID_SYNTAX;
            break;
        }
    }
    if (err) {
        rsp_id = SDP_ERROR_RSP;
        params.clear();
        put16(params, uint32_t(err));
    }

    BtL2capConnParams *ch = sdp->channel;
    const int rsp_len = int(params.size()) + 5;
    uint8_t *rsp = ch->sdu_out(ch, rsp_len);
    if (!rsp) {
        return; // longer than the remote accepts: reported and dropped
    }
    rsp[0] = rsp_id;
    rsp[1] = data[1];
    rsp[2] = data[2];
    rsp[3] = uint8_t(params.size() >> 8);
    rsp[4] = uint8_t(params.size());
    memcpy(rsp + 5, params.data(), params.size());
    ch->sdu_submit(ch);
}

void bt_l2cap_sdp_close(void *opaque)
{
    delete static_cast<BtSdpServer *>(opaque);
}

int bt_l2cap_sdp_open(BtL2capDevice *, BtL2capConnParams *params)
{
    auto *sdp = new BtSdpServer{};
    sdp->channel = params;
    const auto &defs = sdp_definitions();
    for (size_t handle = 0; handle < defs.size(); handle++) {
        sdp->records.push_back(sdp_record_build(defs[handle], uint32_t(handle)));
    }
    params->opaque = sdp;
    params->close = bt_l2cap_sdp_close;
    params->sdu_in = bt_l2cap_sdp_sdu_in;
    return 0;
}

} // namespace

void bt_l2cap_sdp_register(BtL2capDevice *dev)
{
    bt_l2cap_psm_register(dev, BT_PSM_SDP, 96, bt_l2cap_sdp_open);
}
