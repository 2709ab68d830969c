// The NBD client: the handshake and option phase as a client performs it,
// sending requests and reading reply headers.
#include "util/osdep.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "block/nbd.h"
#include "io/channel-tls.h"
#include "io/channel.h"
#include "trace/trace-nbd.h"
#include "util/error.h"
#include "zom/object.h"

namespace {

// Sends an option; len -1 takes data as a text.  0, or -1 with errp set.
int send_option_request(ZIOChannel *ioc, uint32_t opt, int32_t len, const char *data, Error **errp)
{
    // Passing -1 spares the caller a strlen; NBD_OPT_EXPORT_NAME is sent this way. For a name such
    // as "disk" len becomes 4 here, before it goes into the header.
    if (len == -1) {
        len = int32_t(strlen(data));
    }
    trace_nbd_send_option_request(opt, nbd_option_name(opt), uint32_t(len));
    // The header is 16 bytes: the magic at 0, the option at 8 and the data length at 12. It goes
    // out in a write of its own, so a failure can be reported as one of header or of data.
    uint8_t hdr[16];
    nbd_put64(hdr, NBD_OPTS_MAGIC);
    nbd_put32(hdr + 8, opt);
    nbd_put32(hdr + 12, uint32_t(len));
    if (nbd_write(ioc, hdr, sizeof(hdr), errp) < 0) {
        error_prepend(errp, "Failed to send option request header: ");
        return -1;
    }
    // With len 0 the write is skipped, so data may be null for options without a payload. An empty
    // text behaves the same way and sends the header alone.
    if (len && nbd_write(ioc, data, size_t(len), errp) < 0) {
        error_prepend(errp, "Failed to send option request data: ");
        return -1;
    }
    return 0;
}

// Tells the server that the client gives up on the option phase. Both the result and the error are
// dropped, so an error the caller has already stored in errp stays the one that is reported.
void send_opt_abort(ZIOChannel *ioc)
{
    // The server may already be gone; nothing to report.
    send_option_request(ioc, NBD_OPT_ABORT, 0, nullptr, nullptr);
}

// The decoded fixed part of an option reply. The length counts payload bytes that are still
// waiting in the channel; they have to be read or skipped before the next reply header can be
// received.
struct OptReply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
};

// Reads one reply header and checks that it answers opt. On each failure it has set errp and sent
// the abort itself, so callers just return -1. The payload and the reply type are left to the
// caller, which normally passes the reply on to handle_reply_err.
int receive_option_reply(ZIOChannel *ioc, uint32_t opt, OptReply *reply, Error **errp)
{
    // The 20 bytes hold the magic at 0, the option at 8, the type at 12 and the payload length at
    // 16.
    uint8_t buf[20];
    if (nbd_read(ioc, buf, sizeof(buf), errp) < 0) {
        error_prepend(errp, "failed to read option reply: ");
        send_opt_abort(ioc);
        return -1;
    }
    reply->magic = nbd_get64(buf);
    reply->option = nbd_get32(buf + 8);
    reply->type = nbd_get32(buf + 12);
    reply->length = nbd_get32(buf + 16);
    trace_nbd_receive_option_reply(reply->option, nbd_option_name(reply->option), reply->type,
                                   nbd_reply_name(reply->type), reply->length);
    if (reply->magic != NBD_REP_MAGIC) {
        error_set_generic(errp, "Unexpected option reply magic");
        send_opt_abort(ioc);
        return -1;
    }
    // Options are sent one at a time, so a reply naming another option means that the two ends no
    // longer agree on their place in the stream.
    if (reply->option != opt) {
        error_set_generic(errp, "Unexpected option type %x expected %x", reply->option, opt);
        send_opt_abort(ioc);
        return -1;
    }
    return 0;
}

// 1 for a reply that is no error, 0 for "unsupported", -1 for failures.
int handle_reply_err(ZIOChannel *ioc, OptReply *reply, Error **errp)
{
    // Only errors have their payload consumed here. For other types the caller must still deal
    // with reply->length bytes.
    if (!(reply->type & NBD_REP_ERR_BIT)) {
        return 1;
    }
    g_autofree char *msg = nullptr;
    // The message is read for every error type, "unsupported" included, because that case goes on
    // to use the connection and the next read has to start at a reply header.
    if (reply->length) {
        // The length comes from the server, so it is checked against the limit before it decides
        // the size of an allocation.
        if (reply->length > NBD_MAX_BUFFER_SIZE) {
            error_set_generic(errp, "server error %u (%s) message is too long", reply->type,
                              nbd_reply_name(reply->type));
            send_opt_abort(ioc);
            return -1;
        }
        msg = static_cast<char *>(g_malloc(reply->length + 1));
        if (nbd_read(ioc, msg, reply->length, errp) < 0) {
            error_prepend(errp, "failed to read option error %u (%s) message: ", reply->type,
                          nbd_reply_name(reply->type));
            send_opt_abort(ioc);
            return -1;
        }
        msg[reply->length] = '\0';
    }
    uint32_t opt = reply->option;
    const char *name = nbd_option_name(opt);
    // "Unsupported" leaves errp unset and sends no abort, so the caller can fall back to another
    // option on the same connection. The other cases set errp, leave the switch and end the option
    // phase below.
    switch (reply->type) {
    case NBD_REP_ERR_UNSUP:
        trace_nbd_reply_err_unsup(opt, name);
        return 0;
    case NBD_REP_ERR_POLICY:
        error_set_generic(errp, "Denied by server for option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_INVALID:
        error_set_generic(errp, "Invalid parameters for option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_PLATFORM:
        error_set_generic(errp, "Server lacks support for option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_TLS_REQD:
        error_set_generic(errp, "TLS negotiation required before option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_UNKNOWN:
        error_set_generic(errp, "Requested export not available");
        break;
    case NBD_REP_ERR_SHUTDOWN:
        error_set_generic(errp, "Server shutting down before option %u (%s)", opt, name);
        break;
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        error_set_generic(errp, "Server requires INFO_BLOCK_SIZE for option %u (%s)", opt, name);
        break;
    default:
        error_set_generic(errp, "Unknown error code when asking for option %u (%s)", opt, name);
        break;
    }
    // The server's own words are attached as a hint, apart from the main message, and only when
    // the reply carried a payload.
    if (msg) {
        error_append_hint(errp, "server reported: %s\n", msg);
    }
    send_opt_abort(ioc);
    return -1;
}

// STARTTLS and structured replies: 1 accepted, 0 unsupported, -1 failure.
int request_simple_option(ZIOChannel *ioc, uint32_t opt, Error **errp)
{
    if (send_option_request(ioc, opt, 0, nullptr, errp) < 0) {
        return -1;
    }
    OptReply reply;
    if (receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    // Both 0 and -1 already have the meaning this method promises, so they are passed on
    // unchanged.
    int ret = handle_reply_err(ioc, &reply, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.type != NBD_REP_ACK) {
        error_set_generic(errp, "Server answered option %d (%s) with unexpected reply %u (%s)",
                          int(opt), nbd_option_name(opt), reply.type, nbd_reply_name(reply.type));
        send_opt_abort(ioc);
        return -1;
    }
    // An ACK to these options carries nothing. Accepting a payload here without reading it would
    // make the next header read start in the middle of it.
    if (reply.length) {
        error_set_generic(errp, "Option %d ('%s') response length is %u (it should be zero)",
                          int(opt), nbd_option_name(opt), reply.length);
        send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

// Asks for STARTTLS, wraps ioc in a TLS client channel and blocks until the handshake is over. The
// returned channel is the one to use from then on; null means failure with errp set.
ZIOChannel *receive_starttls(ZIOChannel *ioc, ZCryptoTLSCreds *tlscreds, const char *hostname,
                             Error **errp)
{
    int ret = request_simple_option(ioc, NBD_OPT_STARTTLS, errp);
    // For -1 the error is set and the abort, where one applies, is sent. For 0 neither has
    // happened, since "unsupported" is not a failure to the lower layer, so both are done here: a
    // caller that gave credentials must not go on in plain text.
    if (ret <= 0) {
        if (ret == 0) {
            error_set_generic(errp, "Server don't support STARTTLS option");
            send_opt_abort(ioc);
        }
        return nullptr;
    }
    trace_nbd_receive_starttls_new_client();
    ZIOChannelTLS *tioc = zio_channel_tls_new_client(ioc, tlscreds, hostname, errp);
    if (!tioc) {
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(tioc), "nbd-client-tls");
    trace_nbd_receive_starttls_tls_handshake();
    // This lives on the stack and is handed to the callback by address, so the method may not
    // return before the handshake has completed. The wait below ensures that.
    NbdTLSHandshakeData data;
    data.loop = g_main_loop_new(g_main_context_default(), FALSE);
    zio_channel_tls_handshake(tioc, nbd_tls_handshake_done, &data, nullptr, nullptr);
    // The handshake may finish inside the call above. The callback has then already quit the loop,
    // and as a quit before the run has no lasting effect, running the loop now would wait for a
    // wakeup that has passed.
    if (!data.complete) {
        g_main_loop_run(data.loop);
    }
    g_main_loop_unref(data.loop);
    // The callback stores the outcome in data.error. On failure the error moves to errp and the
    // TLS channel made above is released, as the caller gets null and could not do it.
    if (data.error) {
        error_propagate(errp, data.error);
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    return ZIO_CHANNEL(tioc);
}

// Lets an error path send the abort and leave in one statement. Set errp beforehand, because the
// abort reports nothing.
int fail_abort(ZIOChannel *ioc)
{
    send_opt_abort(ioc);
    return -1;
}

// Selects "base:allocation": 1 with its id, 0 when the server has none.
int negotiate_simple_meta_context(ZIOChannel *ioc, const char *export_name, uint32_t *context_id,
                                  Error **errp)
{
    static const char context[] = "base:allocation";
    // The name travels without its terminator, so this is 15, one less than the array size.
    const uint32_t context_len = sizeof(context) - 1;
    uint32_t export_len = uint32_t(strlen(export_name));
    // The payload is the export name length, the export name, the number of queries, the query
    // length and the query. For the export "disk" that is 4 + 4 + 4 + 4 + 15 = 31 bytes.
    uint32_t data_len = 4 + export_len + 4 + 4 + context_len;
    trace_nbd_opt_meta_request(context, export_name);
    g_autofree uint8_t *data = static_cast<uint8_t *>(g_malloc(data_len));
    uint8_t *p = data;
    nbd_put32(p, export_len);
    memcpy(p + 4, export_name, export_len);
    p += 4 + export_len;
    // Exactly one query is sent, so at most one context is expected in the answer.
    nbd_put32(p, 1);
    nbd_put32(p + 4, context_len);
    memcpy(p + 8, context, context_len);
    if (send_option_request(ioc, NBD_OPT_SET_META_CONTEXT, int32_t(data_len),
                            reinterpret_cast<char *>(data), errp) < 0) {
        return -1;
    }
    OptReply reply;
    if (receive_option_reply(ioc, NBD_OPT_SET_META_CONTEXT, &reply, errp) < 0) {
        return -1;
    }
    int ret = handle_reply_err(ioc, &reply, errp);
    if (ret <= 0) {
        return ret;
    }
    // A server that has the context sends a META_CONTEXT reply and then an ACK; one without it
    // sends the ACK at once. This flag tells the two apart when the ACK is reached.
    bool received = false;
    if (reply.type == NBD_REP_META_CONTEXT) {
        // The payload is a 4 byte id and the name, so 19 is the only length accepted. This also
        // guarantees that the name fits the buffer, with one byte left for the terminator.
        if (reply.length != context_len + 4) {
            error_set_generic(errp,
                              "Failed to negotiate meta context '%s', server answered with "
                              "unexpected length %u",
                              context, reply.length);
            return fail_abort(ioc);
        }
        uint8_t idbuf[4];
        char name[sizeof(context)];
        if (nbd_read(ioc, idbuf, 4, errp) < 0 || nbd_read(ioc, name, context_len, errp) < 0) {
            return fail_abort(ioc);
        }
        name[context_len] = '\0';
        *context_id = nbd_get32(idbuf);
        if (strcmp(name, context)) {
            error_set_generic(errp,
                              "Failed to negotiate meta context '%s', server answered with "
                              "different context '%s'",
                              context, name);
            return fail_abort(ioc);
        }
        trace_nbd_opt_meta_reply(name, *context_id);
        received = true;
        // The reply is overwritten with the one that should close the exchange, so the ACK checks
        // below serve both the path with a context and the path without.
        if (receive_option_reply(ioc, NBD_OPT_SET_META_CONTEXT, &reply, errp) < 0) {
            return -1;
        }
        ret = handle_reply_err(ioc, &reply, errp);
        if (ret <= 0) {
            return ret;
        }
    }
    if (reply.type != NBD_REP_ACK) {
        error_set_generic(errp, "Unexpected reply type %x expected %x", reply.type, NBD_REP_ACK);
        return fail_abort(ioc);
    }
    if (reply.length) {
        error_set_generic(errp, "Unexpected length to ACK response");
        return fail_abort(ioc);
    }
    return received ? 1 : 0;
}

bool is_power_of_2(uint32_t v)
{
    // Clearing the lowest set bit leaves 0 only if there was a single one: 512 & 511 is 0, while
    // 513 & 512 is 512. Zero is ruled out first, since it would pass the bit test.
    return v && !(v & (v - 1));
}

// NBD_OPT_GO: 1 bound, 0 unsupported, -1 failure.
int opt_go(ZIOChannel *ioc, const char *wantname, NbdExportInfo *info, Error **errp)
{
    // Zero marks that no NBD_INFO_EXPORT has arrived. The ACK branch relies on it, so the reset
    // must come before the first reply.
    info->flags = 0;
    trace_nbd_opt_go_start(wantname);
    uint32_t namelen = uint32_t(strlen(wantname));
    // The buffer has room for the name length, the name, the count of information requests and one
    // request. The last 2 bytes are sent only when block sizes are wanted: for "disk" it is 12
    // bytes, of which 10 or 12 go out.
    std::vector<uint8_t> request(4 + namelen + 2 + 2);
    uint8_t *buf = request.data();
    nbd_put32(buf, namelen);
    memcpy(buf + 4, wantname, namelen);
    uint8_t *p = buf + 4 + namelen;
    nbd_put16(p, info->request_sizes ? 1 : 0);
    uint32_t len = 4 + namelen + 2;
    if (info->request_sizes) {
        nbd_put16(p + 2, NBD_INFO_BLOCK_SIZE);
        len += 2;
    }
    if (send_option_request(ioc, NBD_OPT_GO, int32_t(len), reinterpret_cast<char *>(buf), errp) <
        0) {
        return -1;
    }
    // The server sends a series of INFO replies and closes it with an ACK or an error. Each pass
    // handles one reply and must consume its whole payload before the next header is read.
    for (;;) {
        OptReply reply;
        if (receive_option_reply(ioc, NBD_OPT_GO, &reply, errp) < 0) {
            return -1;
        }
        int ret = handle_reply_err(ioc, &reply, errp);
        // With 0 the caller still has a usable connection and falls back to listing the exports
        // and NBD_OPT_EXPORT_NAME.
        if (ret <= 0) {
            return ret;
        }
        // From here on len counts the payload bytes of this reply that are still unread; the
        // request length it held is no longer needed.
        len = reply.length;
        if (reply.type == NBD_REP_ACK) {
            if (len) {
                error_set_generic(errp, "server sent invalid NBD_REP_ACK");
                return -1;
            }
            // The ACK only ends the series. Without an export reply before it, size and flags
            // would be unknown, so success is refused. An export reply whose flags are 0 ends up
            // here too.
            if (!info->flags) {
                error_set_generic(errp, "broken server omitted NBD_INFO_EXPORT");
                return -1;
            }
            trace_nbd_opt_go_success();
            return 1;
        }
        if (reply.type != NBD_REP_INFO) {
            error_set_generic(errp, "unexpected reply type %u (%s), expected %u", reply.type,
                              nbd_reply_name(reply.type), NBD_REP_INFO);
            return fail_abort(ioc);
        }
        // Each INFO payload starts with a 2 byte type. Checking this first keeps the subtraction
        // below from wrapping around to a huge length.
        if (len < 2) {
            error_set_generic(errp, "NBD_REP_INFO length %u is too short", len);
            return fail_abort(ioc);
        }
        uint8_t tbuf[2];
        if (nbd_read(ioc, tbuf, 2, errp) < 0) {
            error_prepend(errp, "failed to read info type: ");
            return fail_abort(ioc);
        }
        len -= 2;
        uint16_t type = nbd_get16(tbuf);
        switch (type) {
        case NBD_INFO_EXPORT: {
            // An 8 byte size and 2 bytes of flags remain, so the full payload is 12 bytes
            // including the type.
            if (len != 10) {
                error_set_generic(errp, "remaining export info len %u is unexpected size", len);
                return fail_abort(ioc);
            }
            uint8_t b[10];
            if (nbd_read(ioc, b, 8, errp) < 0) {
                error_prepend(errp, "failed to read info size: ");
                return fail_abort(ioc);
            }
            if (nbd_read(ioc, b + 8, 2, errp) < 0) {
                error_prepend(errp, "failed to read info flags: ");
                return fail_abort(ioc);
            }
            info->size = nbd_get64(b);
            info->flags = nbd_get16(b + 8);
            trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
            break;
        }
        case NBD_INFO_BLOCK_SIZE: {
            // Three sizes of 4 bytes each remain: minimum, preferred and maximum, read in that
            // order into the same small buffer.
            if (len != 12) {
                error_set_generic(errp, "remaining export info len %u is unexpected size", len);
                return fail_abort(ioc);
            }
            uint8_t b[4];
            if (nbd_read(ioc, b, 4, errp) < 0) {
                error_prepend(errp, "failed to read info minimum block size: ");
                return fail_abort(ioc);
            }
            info->min_block = nbd_get32(b);
            if (!is_power_of_2(info->min_block)) {
                error_set_generic(errp, "server minimum block size %dis not a power of two",
                                  int(info->min_block));
                return fail_abort(ioc);
            }
            if (nbd_read(ioc, b, 4, errp) < 0) {
                error_prepend(errp, "failed to read info preferred block size: ");
                return fail_abort(ioc);
            }
            info->opt_block = nbd_get32(b);
            // The preferred size must be a power of two and no smaller than the minimum. With a
            // minimum of 512, 4096 passes and 256 is refused. The minimum has to be stored and
            // checked before this line.
            if (!is_power_of_2(info->opt_block) || info->opt_block < info->min_block) {
                error_set_generic(errp, "server preferred block size %dis not valid",
                                  int(info->opt_block));
                return fail_abort(ioc);
            }
            if (nbd_read(ioc, b, 4, errp) < 0) {
                error_prepend(errp, "failed to read info maximum block size: ");
                return fail_abort(ioc);
            }
            info->max_block = nbd_get32(b);
            trace_nbd_opt_go_info_block_size(info->min_block, info->opt_block, info->max_block);
            break;
        }
        default:
            trace_nbd_opt_go_info_unknown(type, nbd_info_name(type));
            // Unknown information is no error. Its payload is skipped so that the loop finds the
            // next header.
            if (nbd_skip_bytes(ioc, len, errp) < 0) {
                error_prepend(errp, "Failed to read info payload: ");
                return fail_abort(ioc);
            }
            break;
        }
    }
}

// One NBD_REP_SERVER entry: 1 more, 0 at the end, -1 failure; *match set
// when the entry names want.
int receive_list(ZIOChannel *ioc, const char *want, bool *match, Error **errp)
{
    OptReply reply;
    if (receive_option_reply(ioc, NBD_OPT_LIST, &reply, errp) < 0) {
        return -1;
    }
    int ret = handle_reply_err(ioc, &reply, errp);
    if (ret <= 0) {
        // A server without the option is taken to accept any name.
        *match = true;
        return ret;
    }
    uint32_t len = reply.length;
    // The ACK closes the list and names no export; *match keeps what earlier entries set.
    if (reply.type == NBD_REP_ACK) {
        if (len) {
            error_set_generic(errp, "length too long for option end");
            return fail_abort(ioc);
        }
        return 0;
    }
    if (reply.type != NBD_REP_SERVER) {
        error_set_generic(errp, "Unexpected reply type %x expected %x", reply.type, NBD_REP_SERVER);
        return fail_abort(ioc);
    }
    // An entry holds at least its 4 byte name length. The lower bound also keeps the subtraction
    // below from wrapping.
    if (len < 4 || len > NBD_MAX_BUFFER_SIZE) {
        error_set_generic(errp, "incorrect option length %u", len);
        return fail_abort(ioc);
    }
    uint8_t b[4];
    if (nbd_read(ioc, b, 4, errp) < 0) {
        error_prepend(errp, "failed to read option name length: ");
        return fail_abort(ioc);
    }
    uint32_t namelen = nbd_get32(b);
    len -= 4;
    // The name lies inside the payload and whatever follows it is the description, so a name
    // longer than the rest is malformed.
    if (namelen > len) {
        error_set_generic(errp, "incorrect option name length");
        return fail_abort(ioc);
    }
    size_t wantlen = strlen(want);
    // A name of another length cannot match, so name and description are skipped together without
    // storing them. That also ties the allocation below to the length of the wanted name.
    if (namelen != wantlen) {
        if (nbd_skip_bytes(ioc, len, errp) < 0) {
            error_prepend(errp, "failed to skip export name with wrong length: ");
            return fail_abort(ioc);
        }
        return 1;
    }
    // The length equals that of the wanted name, which the caller bounded.
    std::vector<char> name_buf(namelen + 1);
    char *name = name_buf.data();
    if (nbd_read(ioc, name, namelen, errp) < 0) {
        error_prepend(errp, "failed to read export name: ");
        return fail_abort(ioc);
    }
    name[namelen] = '\0';
    // What is left is the description. An entry of 20 bytes with a 5 byte name leaves 20 - 4 - 5 =
    // 11 bytes to skip.
    len -= namelen;
    if (nbd_skip_bytes(ioc, len, errp) < 0) {
        error_prepend(errp, "failed to read export description: ");
        return fail_abort(ioc);
    }
    // The flag is only ever raised, so a later entry that differs does not undo an earlier match.
    if (!strcmp(name, want)) {
        *match = true;
    }
    return 1;
}

// Checks that the server offers wantname before the caller commits to it with NBD_OPT_EXPORT_NAME.
// Returns 0 if it was listed or the server cannot list, otherwise -1 with errp set.
int receive_query_exports(ZIOChannel *ioc, const char *wantname, Error **errp)
{
    trace_nbd_receive_query_exports_start(wantname);
    if (send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }
    bool found = false;
    // The loop goes on after a match, because the server sends the remaining entries anyway and
    // they must be drained before another option is sent.
    for (;;) {
        int ret = receive_list(ioc, wantname, &found, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            break;
        }
    }
    if (!found) {
        error_set_generic(errp, "No export with name '%s' available", wantname);
        return fail_abort(ioc);
    }
    trace_nbd_receive_query_exports_success(wantname);
    return 0;
}

} // namespace

// Runs the handshake up to the point where requests can be sent, and returns 0 with the export
// described in info, or -EINVAL with errp set. With tlscreds, the TLS channel is handed out
// through outioc as soon as it exists, so it can be set even when a later step fails; callers must
// use it in place of ioc.
int nbd_receive_negotiate(ZIOChannel *ioc, const char *name, ZCryptoTLSCreds *tlscreds,
                          const char *hostname, ZIOChannel **outioc, NbdExportInfo *info,
                          Error **errp)
{
    trace_nbd_receive_negotiate(tlscreds, hostname ? hostname : "<null>");
    // These two fields are requests on entry and results on return. The wishes are saved and the
    // fields cleared first, so each early return reports that nothing was negotiated.
    bool structured_reply = info->structured_reply;
    bool base_allocation = info->base_allocation;
    info->structured_reply = false;
    info->base_allocation = false;
    if (outioc) {
        *outioc = nullptr;
    }
    if (tlscreds && !outioc) {
        error_set_generic(errp, "Output I/O channel required for TLS");
        return -EINVAL;
    }
    // The limit is enforced before any traffic. The option helpers compute their payload lengths
    // from the name and depend on it.
    if (name && strlen(name) > NBD_MAX_STRING_SIZE) {
        error_set_generic(errp, "export name too long to send to server");
        return -EINVAL;
    }

    uint8_t buf[8];
    if (nbd_read(ioc, buf, 8, errp) < 0) {
        error_prepend(errp, "Failed to read data: ");
        return -EINVAL;
    }
    if (buf[0] == 0) {
        error_set_generic(errp, "Server connection closed unexpectedly");
        return -EINVAL;
    }
    if (nbd_get64(buf) != NBD_INIT_MAGIC) {
        error_set_generic(errp, "Invalid magic received");
        return -EINVAL;
    }
    if (nbd_read(ioc, buf, 8, errp) < 0) {
        error_prepend(errp, "Failed to read magic: ");
        return -EINVAL;
    }
    // The second magic selects the style: NBD_OPTS_MAGIC starts the option phase, while
    // NBD_CLIENT_MAGIC means the server sends the export data straight away.
    uint64_t magic = nbd_get64(buf);
    trace_nbd_receive_negotiate_magic(magic);

    // Padding after the export data is assumed unless the server offers to leave it out. The old
    // style has no such offer, so there it stays true.
    bool zeroes = true;
    if (magic == NBD_OPTS_MAGIC) {
        uint8_t fb[2];
        if (nbd_read(ioc, fb, 2, errp) < 0) {
            error_prepend(errp, "Failed to read server flags: ");
            return -EINVAL;
        }
        uint16_t globalflags = nbd_get16(fb);
        trace_nbd_receive_negotiate_server_flags(globalflags);
        bool fixed = false;
        uint32_t clientflags = 0;
        // Only flags that the server has offered are echoed back. Fixed newstyle is what makes
        // option replies dependable, so STARTTLS and the other options below are tried only with
        // it.
        if (globalflags & NBD_FLAG_FIXED_NEWSTYLE) {
            fixed = true;
            clientflags |= NBD_FLAG_C_FIXED_NEWSTYLE;
        }
        if (globalflags & NBD_FLAG_NO_ZEROES) {
            zeroes = false;
            clientflags |= NBD_FLAG_C_NO_ZEROES;
        }
        uint8_t cb[4];
        nbd_put32(cb, clientflags);
        if (nbd_write(ioc, cb, 4, errp) < 0) {
            error_prepend(errp, "Failed to send clientflags field: ");
            return -EINVAL;
        }
        // TLS comes before the other options, so that they and the export name travel encrypted.
        if (tlscreds) {
            if (!fixed) {
                error_set_generic(errp, "Server does not support STARTTLS");
                return -EINVAL;
            }
            *outioc = receive_starttls(ioc, tlscreds, hostname, errp);
            if (!*outioc) {
                return -EINVAL;
            }
            ioc = *outioc;
        }
        // This is done only in the option phase. The old style branch needs the difference between
        // no name and an empty one, as it refuses any name at all.
        if (!name) {
            trace_nbd_receive_negotiate_default_name();
            name = "";
        }
        if (fixed) {
            int result;
            if (structured_reply) {
                result = request_simple_option(ioc, NBD_OPT_STRUCTURED_REPLY, errp);
                if (result < 0) {
                    return -EINVAL;
                }
                info->structured_reply = result == 1;
            }
            // The context is asked for only once structured replies are agreed, since block status
            // answers are delivered in structured chunks.
            if (info->structured_reply && base_allocation) {
                result = negotiate_simple_meta_context(ioc, name, &info->context_id, errp);
                if (result < 0) {
                    return -EINVAL;
                }
                info->base_allocation = result == 1;
            }
            result = opt_go(ioc, name, info, errp);
            if (result < 0) {
                return -EINVAL;
            }
            // After a successful GO the server is ready for requests. Neither the export data nor
            // the padding read below is sent on this path, so it returns at once.
            if (result > 0) {
                return 0;
            }
            // NBD_OPT_EXPORT_NAME has no error reply; a server that refuses the name can only drop
            // the connection. Looking through the list first gives the user a proper message.
            if (receive_query_exports(ioc, name, errp) < 0) {
                return -EINVAL;
            }
        }
        // This option ends the option phase. Its answer is not an option reply but the bare size
        // and flags, and so is read directly.
        if (send_option_request(ioc, NBD_OPT_EXPORT_NAME, -1, name, errp) < 0) {
            return -EINVAL;
        }
        uint8_t sb[10];
        if (nbd_read(ioc, sb, 8, errp) < 0) {
            error_prepend(errp, "Failed to read export length: ");
            return -EINVAL;
        }
        if (nbd_read(ioc, sb + 8, 2, errp) < 0) {
            error_prepend(errp, "Failed to read export flags: ");
            return -EINVAL;
        }
        info->size = nbd_get64(sb);
        info->flags = nbd_get16(sb + 8);
    } else if (magic == NBD_CLIENT_MAGIC) {
        if (name) {
            error_set_generic(errp, "Server does not support export names");
            return -EINVAL;
        }
        if (tlscreds) {
            error_set_generic(errp, "Server does not support STARTTLS");
            return -EINVAL;
        }
        uint8_t sb[12];
        if (nbd_read(ioc, sb, 8, errp) < 0) {
            error_prepend(errp, "Failed to read export length: ");
            return -EINVAL;
        }
        if (nbd_read(ioc, sb + 8, 4, errp) < 0) {
            error_prepend(errp, "Failed to read export flags: ");
            return -EINVAL;
        }
        info->size = nbd_get64(sb);
        uint32_t oldflags = nbd_get32(sb + 8);
        // The old style sends 32 bits of flags, but info keeps 16. A value such as 0x10001 is
        // refused rather than cut down to 1.
        if (oldflags & ~0xffffU) {
            error_set_generic(errp,
                              "Unexpected export flags %0x"
                              "x",
                              oldflags);
            return -EINVAL;
        }
        info->flags = uint16_t(oldflags);
    } else {
        error_set_generic(errp, "Bad magic received");
        return -EINVAL;
    }

    trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
    // Only the old style and NBD_OPT_EXPORT_NAME get here. The padding has to be drained, or the
    // first reply header would be read from it.
    if (zeroes && nbd_skip_bytes(ioc, NBD_ZERO_PAD, errp) < 0) {
        error_prepend(errp, "Failed to read reserved block: ");
        return -EINVAL;
    }
    return 0;
}

// Encodes the request header and sends it in one write. Data for a write command is not sent here
// and must follow from the caller. The result is 0 or -EIO, with no error text, as no errp is
// passed down.
int nbd_send_request(ZIOChannel *ioc, const NbdRequest *request)
{
    trace_nbd_send_request(request->from, request->len, request->handle, request->flags,
                           request->type, nbd_command_name(request->type));
    // The fields follow one another without gaps: magic at 0, flags at 4, type at 6, handle at 8,
    // offset at 16 and length at 24.
    uint8_t buf[NBD_REQUEST_SIZE];
    nbd_put32(buf, NBD_REQUEST_MAGIC);
    nbd_put16(buf + 4, request->flags);
    nbd_put16(buf + 6, request->type);
    nbd_put64(buf + 8, request->handle);
    nbd_put64(buf + 16, request->from);
    nbd_put32(buf + 24, request->len);
    return nbd_write(ioc, buf, sizeof(buf), nullptr);
}

// Reads one reply header: 1 when it was read, 0 when the connection ended before it, -EIO for a
// failed read and -EINVAL for an unknown magic. Data that belongs to the reply stays in the
// channel for the caller.
int nbd_receive_reply(ZIOChannel *ioc, NbdReply *reply, Error **errp)
{
    uint8_t buf[20];
    // The magic is read alone because the rest differs in size by reply kind. This is also the one
    // place where an end of stream is acceptable; once the magic has arrived, it is an error.
    int ret = nbd_read_eof(ioc, buf, 4, errp);
    if (ret <= 0) {
        return ret;
    }
    reply->magic = nbd_get32(buf);
    // A simple reply is 16 bytes in all. Only error and handle are filled in, so callers must look
    // at magic before using flags, type or length.
    if (reply->magic == NBD_SIMPLE_REPLY_MAGIC) {
        if (nbd_read(ioc, buf + 4, 12, errp) < 0) {
            return -EIO;
        }
        // The error keeps its protocol value; nbd_errno_to_host translates it to a host errno.
        reply->error = nbd_get32(buf + 4);
        reply->handle = nbd_get64(buf + 8);
        trace_nbd_receive_simple_reply(reply->error, nbd_error_name(reply->error), reply->handle);
    } else if (reply->magic == NBD_STRUCTURED_REPLY_MAGIC) {
        // A structured chunk has 16 more bytes, 20 in all. Its length tells how much payload
        // follows.
        if (nbd_read(ioc, buf + 4, 16, errp) < 0) {
            return -EIO;
        }
        reply->flags = nbd_get16(buf + 4);
        reply->type = nbd_get16(buf + 6);
        reply->handle = nbd_get64(buf + 8);
        reply->length = nbd_get32(buf + 16);
        trace_nbd_receive_structured_reply_chunk(reply->flags, reply->type,
                                                 nbd_chunk_type_name(reply->type), reply->handle,
                                                 reply->length);
    } else {
        error_set_generic(errp, "invalid magic (got 0x%" PRIx32 ")", reply->magic);
        return -EINVAL;
    }
    return 1;
}

// This and the two functions after it are stubs that keep callers linking where the kernel's NBD
// device is not supported. This one also sets errp; the others only return -ENOTSUP.
int nbd_init(int, ZIOChannelSocket *, NbdExportInfo *, Error **errp)
{
    error_set_generic(errp, "nbd_init is only supported on Linux");
    return -ENOTSUP;
}

int nbd_client(int)
{
    return -ENOTSUP;
}

int nbd_disconnect(int)
{
    return -ENOTSUP;
}
