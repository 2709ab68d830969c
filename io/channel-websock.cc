// The websocket channel.  The handshake is two watches on the master: one
// for G_IO_IN that collects the request, one for G_IO_OUT that sends the
// reply (a refused request is answered in full before the task reports the
// refusal).  Afterwards one flush watch at a time moves encoded output to
// the master and reads input from it; it stops asking for input while 64
// KiB of decoded payload wait for a user who does not read, so a peer that
// keeps sending cannot grow the buffer without bound.
#include "util/osdep.h"

#include "io/channel-websock.h"

#include <sys/uio.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "trace/trace-io.h"
#include "util/error.h"

namespace {

// Bound on the request, its closing blank line included: handshake_read never asks the master for
// more than what is left of it.
constexpr size_t HANDSHAKE_MAX = 4096;
constexpr size_t MAX_IN_SIZE = 4096;
constexpr size_t OUTPUT_LIMIT = 8192;
constexpr size_t INPUT_ROOM = 8192;
// Checked before a read, not after it, so decoded payload can pass the limit by what one
// fill_input decodes: at 65535 bytes, up to 4096 more may still come.
constexpr size_t DECODED_LIMIT = 64 * 1024;
constexpr size_t MAX_HEADERS = 32;
// A key is 16 bytes in base64: five groups of three and one padded group, so 6 * 4 = 24
// characters.
constexpr size_t CLIENT_KEY_LEN = 24;
// The fixed string that the websocket standard appends to the client's key before hashing.
constexpr char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char SUPPORTED_VERSION[] = "13";
constexpr char REQUIRED_PROTOCOL[] = "binary";

constexpr uint8_t OPCODE_CONTINUATION = 0x0;
constexpr uint8_t OPCODE_BINARY = 0x2;
constexpr uint8_t OPCODE_CLOSE = 0x8;
constexpr uint8_t OPCODE_PING = 0x9;
constexpr uint8_t OPCODE_PONG = 0xA;

constexpr uint16_t CLOSE_NORMAL = 1000;
constexpr uint16_t CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t CLOSE_INVALID_DATA = 1003;
constexpr uint16_t CLOSE_POLICY_VIOLATION = 1008;

// Formats for queue_reply. This one takes the date and then the accept value, the others the date
// alone, so each must be used with matching arguments.
constexpr char REPLY_ACCEPT[] = "HTTP/1.1 101 Switching Protocols\r\n"
                                "Server: ZYVA VNC\r\n"
                                "Date: %s\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: %s\r\n"
                                "Sec-WebSocket-Protocol: binary\r\n"
                                "\r\n";
constexpr char REPLY_NOT_FOUND[] = "HTTP/1.1 404 Not Found\r\n"
                                   "Server: ZYVA VNC\r\n"
                                   "Date: %s\r\n"
                                   "Connection: close\r\n"
                                   "\r\n";
constexpr char REPLY_SERVER_ERR[] = "HTTP/1.1 500 Internal Server Error\r\n"
                                    "Server: ZYVA VNC\r\n"
                                    "Date: %s\r\n"
                                    "Connection: close\r\n"
                                    "\r\n";
constexpr char REPLY_BAD_REQUEST[] = "HTTP/1.1 400 Bad Request\r\n"
                                     "Server: ZYVA VNC\r\n"
                                     "Date: %s\r\n"
                                     "Connection: close\r\n"
                                     "Sec-WebSocket-Version: 13\r\n"
                                     "\r\n";
constexpr char REPLY_TOO_LARGE[] = "HTTP/1.1 413 Request Entity Too Large\r\n"
                                   "Server: ZYVA VNC\r\n"
                                   "Date: %s\r\n"
                                   "Connection: close\r\n"
                                   "\r\n";

ZIOChannelWebsock *ws_of(ZIOChannel *ioc)
{
    return ZIO_CHANNEL_WEBSOCK(ioc);
}

std::string http_date()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[128];
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Adds a reply to the encoded output for handshake_send to write later. A null accept selects the
// one-argument form, so a format with two placeholders must come with an accept value.
void queue_reply(ZIOChannelWebsock *ioc, const char *fmt, const char *accept = nullptr)
{
    std::string date = http_date();
    g_autofree char *text =
        accept ? g_strdup_printf(fmt, date.c_str(), accept) : g_strdup_printf(fmt, date.c_str());
    buffer_reserve(&ioc->encoded_output, strlen(text));
    buffer_append(&ioc->encoded_output, text, strlen(text));
}

struct HttpHeader {
    std::string name;
    std::string value;
};

// Expects a lower-case name, as extract_headers has folded those in the table. The first of two
// equal headers wins. The pointer is into the vector and dies with it.
const char *find_header(const std::vector<HttpHeader> &hdrs, const char *name)
{
    for (const HttpHeader &h : hdrs) {
        if (h.name == name) {
            return h.value.c_str();
        }
    }
    return nullptr;
}

// The header table of the request, or false after queueing the reply.
bool extract_headers(ZIOChannelWebsock *ioc, char *buffer, std::vector<HttpHeader> *hdrs,
                     Error **errp)
{
    // The buffer is cut up in place, each delimiter becoming a terminator. handshake_read has
    // already removed the closing blank line, so a request line without a single header has no CR
    // LF and is refused here.
    char *nl = strstr(buffer, "\r\n");
    if (!nl) {
        error_set_generic(errp, "Missing HTTP header delimiter");
        goto bad_request;
    }
    *nl = '\0';
    trace_zio_channel_websock_http_greeting(ioc, buffer);
    {
        // The inner blocks keep their variables out of scope at bad_request: C++ does not let a
        // goto jump over an initialised variable.
        char *method = buffer;
        char *path = strchr(method, ' ');
        if (!path) {
            error_set_generic(errp, "Missing HTTP path delimiter");
            goto bad_request;
        }
        *path++ = '\0';
        if (strcmp(method, "GET") != 0) {
            error_set_generic(errp, "Unsupported HTTP method %s", method);
            goto bad_request;
        }
        char *version = strchr(path, ' ');
        if (!version) {
            error_set_generic(errp, "Missing HTTP version delimiter");
            goto bad_request;
        }
        *version++ = '\0';
        if (strcmp(path, "/") != 0) {
            // This refusal has a reply of its own, so it returns directly; going to bad_request
            // would queue a second one.
            queue_reply(ioc, REPLY_NOT_FOUND);
            error_set_generic(errp, "Unexpected HTTP path %s", path);
            return false;
        }
        if (strcmp(version, "HTTP/1.1") != 0) {
            error_set_generic(errp, "Unsupported HTTP version %s", version);
            goto bad_request;
        }
    }
    {
        char *p = nl + 2;
        do {
            // The last header has no CR LF after it; p then becomes null and ends the loop.
            char *end = strstr(p, "\r\n");
            if (end) {
                *end = '\0';
            }
            char *sep = strchr(p, ':');
            if (!sep) {
                error_set_generic(errp, "Malformed HTTP header");
                goto bad_request;
            }
            *sep++ = '\0';
            while (*sep == ' ') {
                sep++;
            }
            // Tested before the push, so 32 headers pass and the 33rd is refused.
            if (hdrs->size() >= MAX_HEADERS) {
                error_set_generic(errp, "Too many HTTP headers");
                goto bad_request;
            }
            std::string name(p);
            for (char &c : name) {
                c = g_ascii_tolower(c);
            }
            hdrs->push_back({name, sep});
            p = end ? end + 2 : nullptr;
        } while (p);
    }
    return true;

bad_request:
    queue_reply(ioc, REPLY_BAD_REQUEST);
    return false;
}

// The value is a comma-separated list: "keep-alive, Upgrade" splits into two tokens, and the
// second matches once it is stripped. Letter case does not matter.
bool connection_has_upgrade(const char *value)
{
    gchar **tokens = g_strsplit(value, ",", 0);
    bool found = false;
    for (gchar **t = tokens; *t; t++) {
        g_strstrip(*t);
        if (g_ascii_strcasecmp(*t, "Upgrade") == 0) {
            found = true;
        }
    }
    g_strfreev(tokens);
    return found;
}

// Validates the request and queues exactly one reply: 101 if everything holds, else an error reply
// with errp set. Nothing is returned, because the caller sends the queued reply either way and the
// error decides the task's outcome afterwards.
void handshake_process(ZIOChannelWebsock *ioc, char *buffer, Error **errp)
{
    std::vector<HttpHeader> hdrs;
    if (!extract_headers(ioc, buffer, &hdrs, errp)) {
        return;
    }
    const struct {
        const char *name;
        const char *message;
    } required[] = {
        {"sec-websocket-protocol", "Missing websocket protocol header data"},
        {"sec-websocket-version", "Missing websocket version header data"},
        {"sec-websocket-key", "Missing websocket key header data"},
        {"host", "Missing websocket host header data"},
        {"connection", "Missing websocket connection header data"},
        {"upgrade", "Missing websocket upgrade header data"},
    };
    const char *values[std::size(required)];
    for (size_t i = 0; i < std::size(required); i++) {
        values[i] = find_header(hdrs, required[i].name);
        if (!values[i]) {
            error_set_generic(errp, "%s", required[i].message);
            queue_reply(ioc, REPLY_BAD_REQUEST);
            return;
        }
    }
    // These indexes follow the order of the required table; a change there must be made here too.
    const char *protocols = values[0], *version = values[1], *key = values[2];
    const char *host = values[3], *conn = values[4], *upgrade = values[5];
    trace_zio_channel_websock_http_request(ioc, protocols, version, host, conn, upgrade, key);

    if (!strstr(protocols, REQUIRED_PROTOCOL)) {
        error_set_generic(errp, "No '%s' protocol is supported by client '%s'", REQUIRED_PROTOCOL,
                          protocols);
    } else if (strcmp(version, SUPPORTED_VERSION) != 0) {
        error_set_generic(errp, "Version '%s' is not supported by client '%s'", SUPPORTED_VERSION,
                          version);
    } else if (strlen(key) != CLIENT_KEY_LEN) {
        error_set_generic(errp, "Key length '%zu' was not as expected '%d'", strlen(key),
                          int(CLIENT_KEY_LEN));
    } else if (!connection_has_upgrade(conn)) {
        error_set_generic(errp, "No connection upgrade requested '%s'", conn);
    } else if (g_ascii_strcasecmp(upgrade, "websocket") != 0) {
        error_set_generic(errp, "Incorrect upgrade method '%s'", upgrade);
    } else {
        // The accept value shows the client that its request was understood as a websocket one:
        // base64 of the SHA-1 of the key, exactly as sent, followed by the GUID.
        std::string combined = std::string(key) + GUID;
        char *accept = nullptr;
        if (zcrypto_hash_base64(ZCRYPTO_HASH_ALG_SHA1, combined.data(), combined.size(), &accept,
                                errp) < 0) {
            queue_reply(ioc, REPLY_SERVER_ERR);
            return;
        }
        queue_reply(ioc, REPLY_ACCEPT, accept);
        g_free(accept);
        return;
    }
    queue_reply(ioc, REPLY_BAD_REQUEST);
}

// 1: the request is complete (errp may be set: a refusal to send); 0: more
// is needed; -1: failed with nothing to send.
int handshake_read(ZIOChannelWebsock *ioc, Error **errp)
{
    buffer_reserve(&ioc->encoded_input, HANDSHAKE_MAX);
    // Reads into the free tail, so a request may arrive in pieces over several wake-ups. There is
    // room left, since a buffer that reaches HANDSHAKE_MAX ends the collecting below.
    ssize_t ret =
        zio_channel_read(ioc->master, reinterpret_cast<char *>(buffer_end(&ioc->encoded_input)),
                         HANDSHAKE_MAX - ioc->encoded_input.offset, errp);
    if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
        return 0; // keep waiting
    }
    if (ret < 0) {
        return -1;
    }
    ioc->encoded_input.offset += size_t(ret);

    std::string_view held(reinterpret_cast<char *>(ioc->encoded_input.buffer),
                          ioc->encoded_input.offset);
    // The whole buffer is searched each time, as the four bytes may be split between two reads.
    size_t end = held.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        std::string request(held.substr(0, end));
        handshake_process(ioc, request.data(), errp);
        // The 4 covers the blank line's delimiters. A client may send frames right behind its
        // request; they stay in the buffer, and fill_input decodes them first.
        buffer_advance(&ioc->encoded_input, end + 4);
        return 1;
    }
    // Tested after the search, so a request of exactly 4096 bytes with its end in place still
    // passes.
    if (ioc->encoded_input.offset >= HANDSHAKE_MAX) {
        queue_reply(ioc, REPLY_TOO_LARGE);
        error_set_generic(errp, "End of headers not found in first %zu bytes", HANDSHAKE_MAX);
        return 1;
    }
    if (ret == 0) {
        error_set_generic(errp, "End of headers not found before connection closed");
        return -1;
    }
    return 0;
}

// Returning TRUE keeps the same watch, so a reply larger than the master takes at once goes out
// over several calls, each removing what was written from the front.
gboolean handshake_send(ZIOChannel *master, GIOCondition condition, void *user_data)
{
    auto *task = static_cast<ZIOTask *>(user_data);
    auto *ioc = ZIO_CHANNEL_WEBSOCK(zio_task_get_source(task));
    Error *err = nullptr;
    ssize_t ret =
        zio_channel_write(ioc->master, reinterpret_cast<char *>(ioc->encoded_output.buffer),
                          ioc->encoded_output.offset, &err);
    if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
        return TRUE;
    }
    if (ret < 0) {
        trace_zio_channel_websock_handshake_fail(ioc, error_get_message(err));
        zio_task_set_error(task, err);
        zio_task_complete(task);
        return FALSE;
    }
    buffer_advance(&ioc->encoded_output, size_t(ret));
    if (ioc->encoded_output.offset > 0) {
        trace_zio_channel_websock_handshake_pending(ioc, G_IO_OUT);
        return TRUE;
    }
    if (ioc->stored_error) {
        trace_zio_channel_websock_handshake_fail(ioc, error_get_message(ioc->stored_error));
        zio_task_set_error(task, ioc->stored_error);
        // The task has the error now; the field is cleared so that ws_finalize does not free it
        // too.
        ioc->stored_error = nullptr;
    } else {
        trace_zio_channel_websock_handshake_complete(ioc);
    }
    zio_task_complete(task);
    return FALSE;
}

// Carries the task in user_data. The watch has no destroy callback, so a return of FALSE must come
// after the task is completed or handed to handshake_send.
gboolean handshake_io(ZIOChannel *master, GIOCondition condition, void *user_data)
{
    auto *task = static_cast<ZIOTask *>(user_data);
    auto *ioc = ZIO_CHANNEL_WEBSOCK(zio_task_get_source(task));
    Error *err = nullptr;
    int ret = handshake_read(ioc, &err);
    if (ret < 0) {
        trace_zio_channel_websock_handshake_fail(ioc, error_get_message(err));
        zio_task_set_error(task, err);
        zio_task_complete(task);
        return FALSE;
    }
    if (ret == 0) {
        trace_zio_channel_websock_handshake_pending(ioc, G_IO_IN);
        return TRUE;
    }
    error_propagate(&ioc->stored_error, err);
    trace_zio_channel_websock_handshake_reply(ioc);
    zio_channel_add_watch(ioc->master, G_IO_OUT, handshake_send, task, nullptr);
    return FALSE;
}

// Appends one unmasked frame of the first size bytes of the vector.
void encode(ZIOChannelWebsock *ioc, uint8_t opcode, const struct iovec *iov, size_t niov,
            size_t size)
{
    uint8_t header[10];
    size_t header_len;
    // 0x80 marks the frame as final: output is not fragmented, and when ws_writev takes only part
    // of a write, that part is a complete frame.
    header[0] = uint8_t(0x80 | (opcode & 0x0F));
    // The length takes the shortest of three forms, high byte first. 100 fits in the second byte;
    // 300 gives 126, 1, 44 (1 * 256 + 44); 65536 and above give 127 and eight bytes.
    if (size < 126) {
        header[1] = uint8_t(size);
        header_len = 2;
    } else if (size < 65536) {
        header[1] = 126;
        header[2] = uint8_t(size >> 8);
        header[3] = uint8_t(size);
        header_len = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; i++) {
            header[2 + i] = uint8_t(uint64_t(size) >> (56 - 8 * i));
        }
        header_len = 10;
    }
    trace_zio_channel_websock_encode(ioc, opcode, header_len, size);
    buffer_reserve(&ioc->encoded_output, header_len + size);
    buffer_append(&ioc->encoded_output, header, header_len);
    // size falls as buffers are copied, so a vector longer than the frame is cut: two buffers of
    // 100 with size 150 give 100 and 50.
    for (size_t i = 0; i < niov && size; i++) {
        size_t n = std::min(size, iov[i].iov_len);
        buffer_append(&ioc->encoded_output, iov[i].iov_base, n);
        size -= n;
    }
}

// Writes until the output is empty or the master stops. Progress outranks a wait: if 500 bytes
// went before the master would block, 500 is returned, so ZIO_CHANNEL_WOULD_BLOCK means that
// nothing was written. With an empty buffer the result is 0.
ssize_t drain_output(ZIOChannelWebsock *ioc, Error **errp)
{
    ssize_t done = 0;
    while (ioc->encoded_output.offset > 0) {
        ssize_t ret =
            zio_channel_write(ioc->master, reinterpret_cast<char *>(ioc->encoded_output.buffer),
                              ioc->encoded_output.offset, errp);
        if (ret < 0) {
            if (ret == ZIO_CHANNEL_WOULD_BLOCK && done > 0) {
                return done;
            }
            return ret;
        }
        buffer_advance(&ioc->encoded_output, size_t(ret));
        done += ret;
        // Counts down the bytes up to the end of the queued pong; at 0 it has left and a new ping
        // may be answered.
        ioc->pong_pending = ioc->pong_pending > size_t(ret) ? ioc->pong_pending - size_t(ret) : 0;
    }
    return done;
}

// Ends the connection from this side: queues a close frame behind any output still waiting, tries
// to write it all, and shuts the master down whatever the result. The callers set their own, more
// specific error first and then return -1.
void send_close(ZIOChannelWebsock *ioc, uint16_t code, const char *reason)
{
    // The code leads the payload, high byte first: 1000 is 0x03E8, sent as 3 and 232.
    uint8_t be[2] = {uint8_t(code >> 8), uint8_t(code)};
    struct iovec iov[2] = {{be, 2}, {const_cast<char *>(reason), reason ? strlen(reason) : 0}};
    size_t size = 2 + iov[1].iov_len;
    encode(ioc, OPCODE_CLOSE, iov, reason ? 2 : 1, size);
    drain_output(ioc, nullptr);
    zio_channel_shutdown(ioc->master, ZIO_SHUTDOWN_BOTH, nullptr);
}

// 0 after consuming a header, ZIO_CHANNEL_WOULD_BLOCK, or -1.
int decode_header(ZIOChannelWebsock *ioc, Error **errp)
{
    const uint8_t *buf = ioc->encoded_input.buffer;
    size_t held = ioc->encoded_input.offset;
    // Two bytes and a four-byte mask make the shortest masked header. Nothing is consumed until
    // the whole header is here, so a retry starts at the same place.
    if (held < 6) {
        return int(ZIO_CHANNEL_WOULD_BLOCK);
    }
    bool fin = buf[0] & 0x80;
    uint8_t opcode = buf[0] & 0x0F;
    bool has_mask = buf[1] & 0x80;
    size_t payload_len = buf[1] & 0x7F;
    if (opcode != OPCODE_CONTINUATION) {
        ioc->opcode = opcode;
    } else {
        opcode = ioc->opcode;
    }
    trace_zio_channel_websock_header_partial_decode(ioc, payload_len, fin, opcode, has_mask);
    // A close needs no further checks. Its header stays in the buffer and payload_remain is still
    // 0, so decode_payload goes straight to its close case.
    if (opcode == OPCODE_CLOSE) {
        return 0;
    }
    if (!fin && opcode != OPCODE_BINARY) {
        error_set_generic(errp, "only binary websocket frames may be fragmented");
        send_close(ioc, CLOSE_POLICY_VIOLATION, "only binary frames may be fragmented");
        return -1;
    }
    if (fin && opcode != OPCODE_BINARY && opcode != OPCODE_CLOSE && opcode != OPCODE_PING &&
        opcode != OPCODE_PONG) {
        error_set_generic(errp,
                          "unsupported opcode: %#04x; only binary, close, ping, and pong websocket "
                          "frames are supported",
                          opcode);
        send_close(ioc, CLOSE_INVALID_DATA,
                   "only binary, close, ping, and pong frames are supported");
        return -1;
    }
    if (!has_mask) {
        error_set_generic(errp, "client websocket frames must be masked");
        send_close(ioc, CLOSE_PROTOCOL_ERROR, "client frames must be masked");
        return -1;
    }
    size_t header_len;
    // The length form sets where the mask lies: at byte 2, 4 or 10, for headers of 6, 8 or 14
    // bytes.
    if (payload_len < 126) {
        ioc->payload_remain = payload_len;
        memcpy(ioc->mask, buf + 2, 4);
        header_len = 6;
    } else if (opcode & 0x8) {
        // A control frame is limited to 125 bytes of payload. The limit also lets decode_payload
        // wait for a whole one, as it fits easily in the 4096 bytes that fill_input gathers.
        error_set_generic(errp, "websocket control frame is too large");
        send_close(ioc, CLOSE_PROTOCOL_ERROR, "control frame is too large");
        return -1;
    } else if (payload_len == 126 && held >= 8) {
        // High byte first: 1 and 44 give 1 * 256 + 44 = 300.
        ioc->payload_remain = size_t(buf[2]) << 8 | buf[3];
        memcpy(ioc->mask, buf + 4, 4);
        header_len = 8;
    } else if (payload_len == 127 && held >= 14) {
        uint64_t len = 0;
        for (int i = 0; i < 8; i++) {
            len = len << 8 | buf[2 + i];
        }
        ioc->payload_remain = size_t(len);
        memcpy(ioc->mask, buf + 10, 4);
        header_len = 14;
    } else {
        return int(ZIO_CHANNEL_WOULD_BLOCK);
    }
    uint32_t mask32;
    memcpy(&mask32, ioc->mask, 4);
    trace_zio_channel_websock_header_full_decode(ioc, header_len, ioc->payload_remain, mask32);
    buffer_advance(&ioc->encoded_input, header_len);
    return 0;
}

// Decodes as much of the current frame as is held; payload_remain carries a large frame over
// several calls, and decode_header runs again only once it is 0. An empty frame passes with a
// length of 0 and still reaches the switch.
int decode_payload(ZIOChannelWebsock *ioc, Error **errp)
{
    size_t payload_len = 0;
    if (ioc->payload_remain) {
        size_t held = ioc->encoded_input.offset;
        if (held < ioc->payload_remain) {
            // Control frames are processed whole.
            if (ioc->opcode & 0x8) {
                return int(ZIO_CHANNEL_WOULD_BLOCK);
            }
            // Stops at a multiple of 4 so that the next part starts at mask[0] again. With 10
            // bytes held of 100, 8 are decoded and 2 stay; with 3 held, none are and the call
            // waits.
            payload_len = held - held % 4;
        } else {
            payload_len = ioc->payload_remain;
        }
        if (payload_len == 0) {
            return int(ZIO_CHANNEL_WOULD_BLOCK);
        }
        ioc->payload_remain -= payload_len;
        uint8_t *p = ioc->encoded_input.buffer;
        for (size_t i = 0; i < payload_len; i++) {
            p[i] ^= ioc->mask[i % 4];
        }
    }
    trace_zio_channel_websock_payload_decode(ioc, ioc->opcode, ioc->payload_remain);
    switch (ioc->opcode) {
    case OPCODE_BINARY:
        buffer_reserve(&ioc->decoded_input, payload_len);
        buffer_append(&ioc->decoded_input, ioc->encoded_input.buffer, payload_len);
        break;
    case OPCODE_CLOSE:
        error_set_generic(errp, "websocket closed by peer");
        send_close(ioc, CLOSE_NORMAL, "peer requested close");
        return -1;
    case OPCODE_PING:
        // One pong at a time: further pings wait for it to leave.
        if (!ioc->pong_pending) {
            struct iovec iov = {ioc->encoded_input.buffer, payload_len};
            encode(ioc, OPCODE_PONG, &iov, 1, payload_len);
            // The pong is last in the output, so its end is the output's current length: 100 bytes
            // waiting plus a 7-byte pong give 107. Until drain_output has written them, a ping is
            // consumed unanswered.
            ioc->pong_pending = ioc->encoded_output.offset;
        }
        break;
    default:
        break;
    }
    // Comes after the switch, which still reads the payload from the front of the buffer.
    if (payload_len) {
        buffer_advance(&ioc->encoded_input, payload_len);
    }
    return 0;
}

// Tops up the encoded input from the master and decodes what it can. Returns 1 when nothing
// undecoded is left, 0 at the end of the stream, ZIO_CHANNEL_WOULD_BLOCK when nothing came or a
// frame is cut short, and -1 on failure.
ssize_t fill_input(ZIOChannelWebsock *ioc, Error **errp)
{
    if (ioc->encoded_input.offset < MAX_IN_SIZE) {
        size_t want = MAX_IN_SIZE - ioc->encoded_input.offset;
        buffer_reserve(&ioc->encoded_input, want);
        ssize_t ret = zio_channel_read(
            ioc->master, reinterpret_cast<char *>(buffer_end(&ioc->encoded_input)), want, errp);
        // Bytes already held (those behind the handshake request) are
        // decoded even when the master has nothing new.
        if (ret == ZIO_CHANNEL_WOULD_BLOCK && ioc->encoded_input.offset) {
            ret = 0;
        } else if (ret < 0) {
            return ret;
        } else if (ret == 0 && ioc->encoded_input.offset == 0) {
            ioc->at_eof = true;
            return 0;
        }
        ioc->encoded_input.offset += size_t(ret);
    }
    while (ioc->encoded_input.offset > 0) {
        // A remainder above 0 means that the buffer starts inside a frame, so no header is due.
        if (ioc->payload_remain == 0) {
            int r = decode_header(ioc, errp);
            if (r < 0) {
                return r;
            }
        }
        int r = decode_payload(ioc, errp);
        if (r < 0) {
            return r;
        }
    }
    return 1;
}

void flush_free(void *opaque)
{
    object_unref(OBJECT(opaque));
}

gboolean flush_watch(ZIOChannel *master, GIOCondition condition, void *user_data);

// Replaces the flush watch by one that fits the buffers as they are now. Reads, writes, new
// watches and the flush itself call it, since the directions to wait for may have changed. If
// neither is needed there is no watch until one of them calls again.
void arm_flush_watch(ZIOChannelWebsock *ioc)
{
    if (ioc->flush_watch_id) {
        g_source_remove(ioc->flush_watch_id);
        ioc->flush_watch_id = 0;
    }
    // A stored error is final: the flush moves no more traffic, and ws_readv and ws_writev report
    // it.
    if (ioc->stored_error) {
        return;
    }
    GIOCondition cond = GIOCondition(0);
    // Asked for only while output waits; a writable master would otherwise wake the loop on every
    // pass.
    if (!buffer_empty(&ioc->encoded_output)) {
        cond = GIOCondition(cond | G_IO_OUT);
    }
    if (ioc->encoded_input.offset < INPUT_ROOM && !ioc->at_eof &&
        ioc->decoded_input.offset < DECODED_LIMIT) {
        cond = GIOCondition(cond | G_IO_IN);
    }
    if (cond) {
        // The watch may outlive the caller's reference to the channel, so it has one of its own,
        // which flush_free gives back.
        object_ref(OBJECT(ioc));
        ioc->flush_watch_id =
            zio_channel_add_watch(ioc->master, cond, flush_watch, ioc, flush_free);
    }
}

// There is no caller to take an error here, so it goes to stored_error for the next read or write
// to report. Output goes first; if the master takes none of it, input waits for the next watch.
gboolean flush_watch(ZIOChannel *master, GIOCondition condition, void *user_data)
{
    auto *ioc = static_cast<ZIOChannelWebsock *>(user_data);
    ssize_t ret = 0;
    if (condition & G_IO_OUT) {
        ret = drain_output(ioc, &ioc->stored_error);
        if (ret == ZIO_CHANNEL_WOULD_BLOCK) {
            ret = 0;
            condition = GIOCondition(condition & ~G_IO_IN);
        }
    }
    if (ret >= 0 && (condition & G_IO_IN)) {
        ret = fill_input(ioc, &ioc->stored_error);
    }
    // This source ends with the callback; re-arming must not remove it.
    ioc->flush_watch_id = 0;
    arm_flush_watch(ioc);
    return FALSE;
}

// Serves reads from decoded payload and turns to the master only when there is none. For buffers
// with room, a return of 0 means the end of the stream.
ssize_t ws_readv(ZIOChannel *ioc_, const struct iovec *iov, size_t niov, int **fds, size_t *nfds,
                 Error **errp)
{
    ZIOChannelWebsock *ioc = ws_of(ioc_);
    if (ioc->stored_error) {
        // A copy is handed out, so that the error stays for later calls in either direction.
        error_propagate(errp, error_copy(ioc->stored_error));
        return -1;
    }
    if (ioc->decoded_input.offset == 0) {
        ssize_t ret = fill_input(ioc, errp);
        // A frame cut short may follow payload already decoded.
        if (ret < 0 && !(ret == ZIO_CHANNEL_WOULD_BLOCK && ioc->decoded_input.offset)) {
            return ret;
        }
        // Only control frames or empty ones: nothing to read yet, which is
        // not the end of the stream.
        if (ioc->decoded_input.offset == 0 && !ioc->at_eof) {
            arm_flush_watch(ioc);
            return ZIO_CHANNEL_WOULD_BLOCK;
        }
    }
    size_t got = 0;
    for (size_t i = 0; i < niov; i++) {
        size_t want = iov[i].iov_len;
        // got is also the position in the payload: with 50 bytes decoded and buffers of 30 and 40,
        // the first takes 30, the second 20, and the loop ends short.
        size_t n = std::min(want, ioc->decoded_input.offset - got);
        if (n) {
            memcpy(iov[i].iov_base, ioc->decoded_input.buffer + got, n);
        }
        got += n;
        if (n < want) {
            break;
        }
    }
    buffer_advance(&ioc->decoded_input, got);
    // Taking payload may have brought it under DECODED_LIMIT, so input may be wanted again.
    arm_flush_watch(ioc);
    return ssize_t(got);
}

// Queues at most one frame and sends what the master takes. The return counts payload queued, not
// bytes sent: what the master leaves in encoded_output is delivered by the flush watch.
ssize_t ws_writev(ZIOChannel *ioc_, const struct iovec *iov, size_t niov, int *fds, size_t nfds,
                  Error **errp)
{
    ZIOChannelWebsock *ioc = ws_of(ioc_);
    if (ioc->stored_error) {
        error_propagate(errp, error_copy(ioc->stored_error));
        return -1;
    }
    if (ioc->at_eof) {
        error_set_generic(errp, "%s", "Broken pipe");
        return -1;
    }
    // With 8000 bytes queued and 500 offered, room is 192: a frame of 192 is made and the caller
    // must offer the rest again. Headers and pongs can carry the queue past the limit, and the
    // test keeps the subtraction from wrapping then.
    size_t room =
        ioc->encoded_output.offset < OUTPUT_LIMIT ? OUTPUT_LIMIT - ioc->encoded_output.offset : 0;
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    size_t n = std::min(room, total);
    if (n) {
        encode(ioc, OPCODE_BINARY, iov, niov, n);
    }
    ssize_t ret = drain_output(ioc, errp);
    // A blocked master is no failure, as the frame is already queued.
    if (ret < 0 && ret != ZIO_CHANNEL_WOULD_BLOCK) {
        if (ioc->flush_watch_id) {
            g_source_remove(ioc->flush_watch_id);
            ioc->flush_watch_id = 0;
        }
        return -1;
    }
    arm_flush_watch(ioc);
    return n ? ssize_t(n) : ZIO_CHANNEL_WOULD_BLOCK;
}

int ws_set_blocking(ZIOChannel *ioc, bool enabled, Error **errp)
{
    zio_channel_set_blocking(ws_of(ioc)->master, enabled, errp);
    return 0;
}

void ws_set_delay(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_delay(ws_of(ioc)->master, enabled);
}

void ws_set_cork(ZIOChannel *ioc, bool enabled)
{
    zio_channel_set_cork(ws_of(ioc)->master, enabled);
}

int ws_shutdown(ZIOChannel *ioc, ZIOChannelShutdown how, Error **errp)
{
    return zio_channel_shutdown(ws_of(ioc)->master, how, errp);
}

int ws_close(ZIOChannel *ioc, Error **errp)
{
    trace_zio_channel_websock_close(ioc);
    return zio_channel_close(ws_of(ioc)->master, errp);
}

// The source behind the channel's own watches. It has no descriptor: readiness depends on the
// buffers, which the flush watch fills and drains in the background.
struct WebsockSource {
    GSource parent;
    ZIOChannelWebsock *wioc;
    GIOCondition condition;
};

// The end of the stream counts as readable, so that the user reads and gets the 0. Writable means
// that ws_writev still has room for payload.
GIOCondition ws_ready(WebsockSource *s)
{
    ZIOChannelWebsock *ioc = s->wioc;
    int cond = 0;
    if (ioc->decoded_input.offset || ioc->at_eof) {
        cond |= G_IO_IN;
    }
    if (ioc->encoded_output.offset < OUTPUT_LIMIT) {
        cond |= G_IO_OUT;
    }
    return GIOCondition(cond & s->condition);
}

gboolean ws_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    // TRUE here lets glib dispatch without waiting in poll, which matters for data that was
    // decoded before the loop came round.
    return ws_ready(reinterpret_cast<WebsockSource *>(source)) != 0;
}

gboolean ws_source_check(GSource *source)
{
    return ws_ready(reinterpret_cast<WebsockSource *>(source)) != 0;
}

gboolean ws_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
    auto *s = reinterpret_cast<WebsockSource *>(source);
    ZIOChannelFunc *func = zio_channel_func_from_source(callback);
    // Readiness is worked out again, as another callback of the same pass may have read the data
    // since the check; the conditions passed can then be empty.
    return func(ZIO_CHANNEL(s->wioc), ws_ready(s), user_data);
}

void ws_source_finalize(GSource *source)
{
    object_unref(OBJECT(reinterpret_cast<WebsockSource *>(source)->wioc));
}

GSourceFuncs ws_source_funcs = {
    ws_source_prepare, ws_source_check, ws_source_dispatch, ws_source_finalize, nullptr, nullptr,
};

GSource *ws_create_watch(ZIOChannel *ioc, GIOCondition condition)
{
    ZIOChannelWebsock *wioc = ws_of(ioc);
    // The flush watch does the actual reading and writing, so without it the new source might
    // never become ready.
    arm_flush_watch(wioc);
    GSource *source = g_source_new(&ws_source_funcs, sizeof(WebsockSource));
    auto *s = reinterpret_cast<WebsockSource *>(source);
    s->wioc = wioc;
    object_ref(OBJECT(wioc));
    s->condition = condition;
    return source;
}

void ws_init(Object *obj)
{
    ZIOChannelWebsock *ioc = ZIO_CHANNEL_WEBSOCK(obj);
    buffer_init(&ioc->encoded_input, "websock-encoded-input");
    buffer_init(&ioc->encoded_output, "websock-encoded-output");
    buffer_init(&ioc->decoded_input, "websock-decoded-input");
}

void ws_finalize(Object *obj)
{
    ZIOChannelWebsock *ioc = ZIO_CHANNEL_WEBSOCK(obj);
    buffer_free(&ioc->encoded_input);
    buffer_free(&ioc->encoded_output);
    buffer_free(&ioc->decoded_input);
    object_unref(OBJECT(ioc->master));
    if (ioc->flush_watch_id) {
        g_source_remove(ioc->flush_watch_id);
    }
    error_free(ioc->stored_error);
}

void ws_class_init(ObjectClass *klass, void *)
{
    auto *ioc_klass = ZIO_CHANNEL_CLASS(klass);
    ioc_klass->io_writev = ws_writev;
    ioc_klass->io_readv = ws_readv;
    ioc_klass->io_set_blocking = ws_set_blocking;
    ioc_klass->io_set_cork = ws_set_cork;
    ioc_klass->io_set_delay = ws_set_delay;
    ioc_klass->io_close = ws_close;
    ioc_klass->io_shutdown = ws_shutdown;
    ioc_klass->io_create_watch = ws_create_watch;
}

const TypeRegistration ws_info = {
    .name = TYPE_ZIO_CHANNEL_WEBSOCK,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_size = sizeof(ZIOChannelWebsock),
    .instance_init = ws_init,
    .instance_finalize = ws_finalize,
    .class_init = ws_class_init,
};

void ws_register_types()
{
    type_register_static(&ws_info);
}

} // namespace

type_init(ws_register_types)

    ZIOChannelWebsock *zio_channel_websock_new_server(ZIOChannel *master)
{
    auto *wioc = ZIO_CHANNEL_WEBSOCK(object_new(TYPE_ZIO_CHANNEL_WEBSOCK));
    wioc->master = master;
    // The channel's own reference, given back in ws_finalize; the caller's is left alone.
    object_ref(OBJECT(master));
    // Shutdown is forwarded to the master, so it is offered only if the master can do it.
    if (zio_channel_has_feature(master, ZIO_FEATURE_SHUTDOWN)) {
        zio_channel_set_feature(ZIO_CHANNEL(wioc), ZIO_FEATURE_SHUTDOWN);
    }
    trace_zio_channel_websock_new_server(wioc, master);
    return wioc;
}

// Only arms the first watch, so func runs later from the main loop. The task travels from
// handshake_io to handshake_send, which completes it unless reading has failed. Reads and writes
// on the channel belong after that, because they use the same buffers as the handshake.
void zio_channel_websock_handshake(ZIOChannelWebsock *ioc, ZIOTaskFunc *func, void *opaque,
                                   GDestroyNotify destroy)
{
    ZIOTask *task = zio_task_new(OBJECT(ioc), func, opaque, destroy);
    trace_zio_channel_websock_handshake_start(ioc);
    trace_zio_channel_websock_handshake_pending(ioc, G_IO_IN);
    zio_channel_add_watch(ioc->master, G_IO_IN, handshake_io, task, nullptr);
}
