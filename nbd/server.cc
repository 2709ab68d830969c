// The NBD server: exports and their registry, connections, the handshake
// with its option phase, and the transmission phase.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <list>
#include <string>

#include "block/aio.h"
#include "block/block-int.h"
#include "block/nbd.h"
#include "block/null.h"
#include "crypto/tlscreds.h"
#include "io/channel-tls.h"
#include "io/channel.h"
#include "trace/trace-nbd.h"
#include "util/coroutine-int.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/oslib.h"
#include "zom/object.h"

namespace {

// The process-wide registry of named exports, in insertion order.
std::list<NbdExport *> exports;

// These transmission flags are offered for every export. Each negotiation starts from this set and
// ORs in the export's own nbdflags, so a read-only export still advertises the write-side bits
// next to its read-only bit.
constexpr uint16_t NBD_FLAG_COMMON = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA |
                                     NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES;

// One request in flight. request_get makes it, request_put destroys it, and in between it belongs
// to the co_trip coroutine that is serving it.
struct NbdRequestData {
    // Holds a counted reference, so the client outlives the request even if the connection is
    // closed meanwhile.
    NbdClient *client = nullptr;
    // Stays null for commands that carry no data. Otherwise it is owned by the request until
    // request_put either parks it with the client's spares or frees it.
    uint8_t *data = nullptr;
    size_t data_size = 0;
    // The alignment the buffer was obtained with. It travels with the buffer into the spare list,
    // because a node with another requirement must not be handed this one.
    size_t data_align = 0;
    // True once everything the client sent for this request has been read off the channel. While
    // it is false the stream position is unknown, so co_trip has to disconnect instead of reading
    // another header.
    bool complete = false;
};

// Buffers above this size go back to the system when their request ends.
constexpr size_t max_spare_buffer = 1 << 20;

// ---- Option replies ----

int send_rep_len(NbdClient *client, uint32_t type, uint32_t len, Error **errp)
{
    // The reply header echoes client->opt, so it must be sent while the option being answered is
    // still the current one. Negotiation takes one option at a time, which keeps that true.
    trace_nbd_negotiate_send_rep_len(client->opt, nbd_option_name(client->opt), type,
                                     nbd_reply_name(type), len);
    assert(len < NBD_MAX_BUFFER_SIZE);
    // Big picture of the 20 bytes: 8 of magic, then 4 each for the option, the reply type and the
    // payload length. The payload itself is written separately by the caller and must be exactly
    // len bytes.
    uint8_t rep[20];
    nbd_put64(rep, NBD_REP_MAGIC);
    nbd_put32(rep + 8, client->opt);
    nbd_put32(rep + 12, type);
    nbd_put32(rep + 16, len);
    return nbd_write(client->ioc, rep, sizeof(rep), errp);
}

// For replies with no payload, such as the closing ACK of an option.
int send_rep(NbdClient *client, uint32_t type, Error **errp)
{
    return send_rep_len(client, type, 0, errp);
}

// Sends an error reply whose payload is the formatted text. It does not touch the option's unread
// data, so it fits only where optlen is already zero; drop_verr is the variant for the other case.
int send_rep_verr(NbdClient *client, uint32_t type, Error **errp, const char *fmt, va_list ap)
    ZYVA_PRINTF(4, 0);
int send_rep_verr(NbdClient *client, uint32_t type, Error **errp, const char *fmt, va_list ap)
{
    g_autofree char *msg = g_strdup_vprintf(fmt, ap);
    // The terminating NUL is not sent: the length in the header tells the client where the text
    // ends.
    size_t len = strlen(msg);
    assert(len < 4096);
    trace_nbd_negotiate_send_rep_err(msg);
    int ret = send_rep_len(client, type, uint32_t(len), errp);
    if (ret < 0) {
        return ret;
    }
    // The header has gone out by now, so a failure here leaves a half-sent reply and the negative
    // result must end the connection.
    if (nbd_write(client->ioc, msg, len, errp) < 0) {
        error_prepend(errp, "write failed (error message): ");
        return -EIO;
    }
    return 0;
}

// Discards the rest of the option, then answers with the error.
int drop_verr(NbdClient *client, uint32_t type, Error **errp, const char *fmt, va_list ap)
    ZYVA_PRINTF(4, 0);
int drop_verr(NbdClient *client, uint32_t type, Error **errp, const char *fmt, va_list ap)
{
    // The unread data has to leave the stream before the reply, or the loop in negotiate_options
    // would take the leftover bytes for the next option header.
    int ret = nbd_skip_bytes(client->ioc, client->optlen, errp);
    // Cleared even when the skip failed, so that the count never claims bytes that a later call
    // would try to skip again.
    client->optlen = 0;
    if (ret < 0) {
        return ret;
    }
    return send_rep_verr(client, type, errp, fmt, ap);
}

// Returns 0 when the client was told about the error and the connection can go on, negative when
// the channel failed. Callers pass that 0 up as "option finished", not as success.
int drop_err(NbdClient *client, uint32_t type, Error **errp, const char *fmt, ...)
    ZYVA_PRINTF(4, 5);
int drop_err(NbdClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = drop_verr(client, type, errp, fmt, ap);
    va_end(ap);
    return ret;
}

// Unlike drop_err this skips nothing, so use it only after the option's data has been read in
// full.
int send_rep_err(NbdClient *client, uint32_t type, Error **errp, const char *fmt, ...)
    ZYVA_PRINTF(4, 5);
int send_rep_err(NbdClient *client, uint32_t type, Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = send_rep_verr(client, type, errp, fmt, ap);
    va_end(ap);
    return ret;
}

// Shorthand for drop_err with the "invalid" reply type. A return of 0 means the option was refused
// and its remaining data discarded, which is what the opt_* readers pass on to their callers.
int opt_invalid(NbdClient *client, Error **errp, const char *fmt, ...) ZYVA_PRINTF(3, 4);
int opt_invalid(NbdClient *client, Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = drop_verr(client, NBD_REP_ERR_INVALID, errp, fmt, ap);
    va_end(ap);
    return ret;
}

// Reads size bytes of the option's data: 1, 0 after an error reply, or
// negative.
int opt_read(NbdClient *client, void *buf, uint32_t size, Error **errp)
{
    // Checking against what is left of the option keeps a length field inside the data from
    // pulling in bytes of the following option. With optlen 6, reading 4 leaves 2, and asking for
    // another 4 is refused.
    if (size > client->optlen) {
        return opt_invalid(client, errp, "Inconsistent lengths in option %s",
                           nbd_option_name(client->opt));
    }
    // Subtracted before the read, so optlen is what remains after this piece. If the read fails
    // the connection ends and the count no longer matters.
    client->optlen -= size;
    return nbd_read(client->ioc, buf, size, errp) < 0 ? -EIO : 1;
}

// Same contract as opt_read, 1, 0 or negative, but the bytes are thrown away. Skipping 0 bytes is
// fine and returns 1.
int opt_skip(NbdClient *client, uint32_t size, Error **errp)
{
    if (size > client->optlen) {
        return opt_invalid(client, errp, "Inconsistent lengths in option %s",
                           nbd_option_name(client->opt));
    }
    client->optlen -= size;
    return nbd_skip_bytes(client->ioc, size, errp) < 0 ? -EIO : 1;
}

// Reads a length-prefixed name into name (NBD_MAX_NAME_SIZE + 1 bytes).
int opt_read_name(NbdClient *client, char *name, uint32_t *length, Error **errp)
{
    uint8_t lenbuf[4];
    int ret = opt_read(client, lenbuf, 4, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t len = nbd_get32(lenbuf);
    // The bound must be tested before the second read, since name has room for just
    // NBD_MAX_NAME_SIZE bytes and the terminator.
    if (len > NBD_MAX_NAME_SIZE) {
        return opt_invalid(client, errp, "Invalid name length: %u", len);
    }
    ret = opt_read(client, name, len, errp);
    if (ret <= 0) {
        return ret;
    }
    // The name arrives without a terminator. A NUL inside it would make the C string shorter than
    // len, which is why callers that echo the name use the returned length.
    name[len] = '\0';
    if (length) {
        *length = len;
    }
    return 1;
}

} // namespace

// Answers an option whose data length is wrong. With fatal false the client gets an error reply
// and negotiation continues; with fatal true the same reply is sent and the connection then ends.
int nbd_reject_length(NbdClient *client, bool fatal, Error **errp)
{
    // Callers come here only with data left over. Data of length zero would mean there was nothing
    // to reject.
    assert(client->optlen);
    int ret = opt_invalid(client, errp, "option '%s' has unexpected length",
                          nbd_option_name(client->opt));
    // A result of 0 means the reply went out and errp is still empty, so the error is set here. On
    // a negative result errp was already filled by the failed read or write and must not be set
    // twice.
    if (fatal && !ret) {
        error_set_generic(errp, "option '%s' has unexpected length", nbd_option_name(client->opt));
        return -EINVAL;
    }
    return ret;
}

namespace {

// Compares names in insertion order and returns the first match, or null. Entries of the registry
// have a name for as long as they are listed, because nbd_export_set_name changes both together.
// No reference is taken for the caller.
NbdExport *find_export(const char *name)
{
    for (NbdExport *exp : exports) {
        if (!strcmp(exp->name, name)) {
            return exp;
        }
    }
    return nullptr;
}

// One server entry for the list option. The payload is a 4-byte name length, the name, then the
// description, which has no length of its own: the client derives it from the total. Name "disk"
// with description "test" gives 4 + 4 + 4 = 12 bytes.
int send_rep_list(NbdClient *client, NbdExport *exp, Error **errp)
{
    const char *name = exp->name ? exp->name : "";
    const char *desc = exp->description ? exp->description : "";
    trace_nbd_negotiate_send_rep_list(name, desc);
    uint32_t name_len = uint32_t(strlen(name));
    uint32_t desc_len = uint32_t(strlen(desc));
    if (send_rep_len(client, NBD_REP_SERVER, 4 + name_len + desc_len, errp) < 0) {
        return -EINVAL;
    }
    uint8_t lenbuf[4];
    nbd_put32(lenbuf, name_len);
    if (nbd_write(client->ioc, lenbuf, 4, errp) < 0) {
        error_prepend(errp, "write failed (name length): ");
        return -EINVAL;
    }
    if (nbd_write(client->ioc, name, name_len, errp) < 0) {
        error_prepend(errp, "write failed (name buffer): ");
        return -EINVAL;
    }
    if (nbd_write(client->ioc, desc, desc_len, errp) < 0) {
        error_prepend(errp, "write failed (description buffer): ");
        return -EINVAL;
    }
    return 0;
}

// Sends one reply per registered export and then the ACK that ends the list. An empty registry
// gives just the ACK. The caller has already refused an option that carries data.
int handle_list(NbdClient *client, Error **errp)
{
    assert(client->opt == NBD_OPT_LIST);
    for (NbdExport *exp : exports) {
        if (send_rep_list(client, exp, errp)) {
            return -EINVAL;
        }
    }
    return send_rep(client, NBD_REP_ACK, errp);
}

// Ties the client to its export at the end of the option phase. The list entry and the reference
// are a pair, and nbd_client_put undoes both.
void bind_export(NbdClient *client, NbdExport *exp)
{
    client->exp = exp;
    exp->clients.push_back(client);
    nbd_export_get(exp);
    // A metadata context is chosen for a named export before the client commits to one. If it then
    // opens another export, the selection lapses and block status queries will be refused.
    client->export_meta.valid =
        client->export_meta.valid && !strcmp(client->export_meta.export_name, exp->name);
}

// This option has no reply structure: success is announced by sending the export's size and flags
// directly, and a failure can be signalled only by dropping the connection. That is why every
// error here is negative, even an unknown name.
int handle_export_name(NbdClient *client, uint16_t myflags, bool no_zeroes, Error **errp)
{
    trace_nbd_negotiate_handle_export_name();
    // The whole option is the name, so its length is checked against the local buffer before
    // anything is read.
    if (client->optlen > NBD_MAX_NAME_SIZE) {
        error_set_generic(errp, "Bad length received");
        return -EINVAL;
    }
    char name[NBD_MAX_NAME_SIZE + 1];
    if (nbd_read(client->ioc, name, client->optlen, errp) < 0) {
        error_prepend(errp, "read failed: ");
        return -EIO;
    }
    name[client->optlen] = '\0';
    // The name consumed all of the option's data. negotiate asserts that nothing is left when the
    // option phase succeeds.
    client->optlen = 0;
    trace_nbd_negotiate_handle_export_name_request(name);

    NbdExport *exp = find_export(name);
    if (!exp) {
        error_set_generic(errp, "export not found");
        return -EINVAL;
    }
    uint16_t flags = exp->nbdflags | myflags;
    trace_nbd_negotiate_new_style_size_flags(uint64_t(exp->size), flags);
    // Zero-filled, so that the padding after the 10 bytes of size and flags goes out as zeroes.
    uint8_t buf[10 + NBD_ZERO_PAD] = {};
    nbd_put64(buf, uint64_t(exp->size));
    nbd_put16(buf + 8, flags);
    // A client that set the no-zeroes flag gets just the 10 bytes; any other client waits for the
    // padding as well, and both sides must agree or the stream shifts.
    size_t len = no_zeroes ? 10 : sizeof(buf);
    if (nbd_write(client->ioc, buf, len, errp) < 0) {
        error_prepend(errp, "write failed: ");
        return -EIO;
    }
    // Bound only after the reply was written, so a failed write leaves the client without an
    // export to release.
    bind_export(client, exp);
    return 0;
}

// One information item inside the reply to INFO or GO. The payload starts with the 2-byte item
// type, hence 2 + length: the 10-byte export item is announced as 12.
int send_info(NbdClient *client, uint16_t info, uint32_t length, const void *buf, Error **errp)
{
    trace_nbd_negotiate_send_info(info, nbd_info_name(info), length);
    int ret = send_rep_len(client, NBD_REP_INFO, 2 + length, errp);
    if (ret < 0) {
        return ret;
    }
    uint8_t type[2];
    nbd_put16(type, info);
    if (nbd_write(client->ioc, type, 2, errp) < 0 ||
        nbd_write(client->ioc, buf, length, errp) < 0) {
        return -EIO;
    }
    return 0;
}

// NBD_OPT_INFO and NBD_OPT_GO: 1 when GO bound the export.
int handle_info(NbdClient *client, uint16_t myflags, Error **errp)
{
    char name[NBD_MAX_NAME_SIZE + 1];
    uint32_t namelen = 0;
    int ret = opt_read_name(client, name, &namelen, errp);
    if (ret <= 0) {
        return ret;
    }
    trace_nbd_negotiate_handle_export_name_request(name);

    uint8_t countbuf[2];
    ret = opt_read(client, countbuf, 2, errp);
    if (ret <= 0) {
        return ret;
    }
    uint16_t requests = nbd_get16(countbuf);
    trace_nbd_negotiate_handle_info_requests(requests);
    // Remembers what the client asked for. Items of other types are read and otherwise ignored, as
    // a client may ask for something the server does not offer.
    bool sendname = false;
    bool blocksize = false;
    for (uint16_t i = 0; i < requests; i++) {
        uint8_t reqbuf[2];
        ret = opt_read(client, reqbuf, 2, errp);
        if (ret <= 0) {
            return ret;
        }
        uint16_t request = nbd_get16(reqbuf);
        trace_nbd_negotiate_handle_info_request(request, nbd_info_name(request));
        if (request == NBD_INFO_NAME) {
            sendname = true;
        } else if (request == NBD_INFO_BLOCK_SIZE) {
            blocksize = true;
        }
    }
    // The data must end exactly after the announced requests. This comes before the export lookup,
    // so send_rep_err below can answer without anything left to skip.
    if (client->optlen) {
        return nbd_reject_length(client, false, errp);
    }

    NbdExport *exp = find_export(name);
    if (!exp) {
        return send_rep_err(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present", name);
    }
    // The name is repeated only on request, whereas description, block size and export data are
    // sent without being asked for.
    if (sendname) {
        ret = send_info(client, NBD_INFO_NAME, namelen, name, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (exp->description) {
        ret = send_info(client, NBD_INFO_DESCRIPTION, uint32_t(strlen(exp->description)),
                        exp->description, errp);
        if (ret < 0) {
            return ret;
        }
    }

    uint32_t sizes[3];
    // A client that asks for the block size is expected to respect it, so it is told the sector
    // size as its minimum. One that goes ahead with GO without asking may send any alignment, and
    // 1 says so. INFO does not open the export, so there the real value is reported in any case.
    sizes[0] = (client->opt == NBD_OPT_INFO || blocksize) ? BDRV_SECTOR_SIZE : 1;
    sizes[1] = 4096;
    // The largest request is bounded both by what the node takes at once and by the limit that
    // co_receive_request enforces on reads and writes.
    sizes[2] = std::min<uint32_t>(blk_get_max_transfer(exp->blk), NBD_MAX_BUFFER_SIZE);
    trace_nbd_negotiate_handle_info_block_size(sizes[0], sizes[1], sizes[2]);
    uint8_t sizebuf[12];
    for (int i = 0; i < 3; i++) {
        nbd_put32(sizebuf + 4 * i, sizes[i]);
    }
    ret = send_info(client, NBD_INFO_BLOCK_SIZE, sizeof(sizebuf), sizebuf, errp);
    if (ret < 0) {
        return ret;
    }

    uint16_t flags = exp->nbdflags | myflags;
    trace_nbd_negotiate_new_style_size_flags(uint64_t(exp->size), flags);
    uint8_t expbuf[10];
    nbd_put64(expbuf, uint64_t(exp->size));
    nbd_put16(expbuf + 8, flags);
    ret = send_info(client, NBD_INFO_EXPORT, sizeof(expbuf), expbuf, errp);
    if (ret < 0) {
        return ret;
    }

    // The items above were sent first, so the client already has the sizes when it learns that it
    // should ask for them. The reply is an error in place of the ACK, and the option phase
    // continues.
    if (client->opt == NBD_OPT_INFO && !blocksize) {
        return send_rep_err(client, NBD_REP_ERR_BLOCK_SIZE_REQD, errp,
                            "request NBD_INFO_BLOCK_SIZE to use this export");
    }
    ret = send_rep(client, NBD_REP_ACK, errp);
    if (ret < 0) {
        return ret;
    }
    if (client->opt == NBD_OPT_GO) {
        // Comes after the ACK: from here on the client speaks the transmission protocol. INFO
        // gives the same answers but leaves the client unbound, and returns 0 so that the loop
        // reads another option.
        bind_export(client, exp);
        return 1;
    }
    return ret;
}

// Upgrades the connection. The ACK goes out in plain text, then the handshake runs on the same
// socket. Returns the new channel with a reference for the caller, or null with errp set when the
// ACK, the setup or the handshake failed.
ZIOChannel *handle_starttls(NbdClient *client, Error **errp)
{
    assert(client->opt == NBD_OPT_STARTTLS);
    trace_nbd_negotiate_handle_starttls();
    if (send_rep(client, NBD_REP_ACK, errp) < 0) {
        return nullptr;
    }
    ZIOChannelTLS *tioc =
        zio_channel_tls_new_server(client->ioc, client->tlscreds, client->tlsauthz, errp);
    if (!tioc) {
        return nullptr;
    }
    zio_channel_set_name(ZIO_CHANNEL(tioc), "nbd-server-tls");
    trace_nbd_negotiate_handle_starttls_handshake();
    NbdTLSHandshakeData data;
    data.loop = g_main_loop_new(g_main_context_default(), FALSE);
    zio_channel_tls_handshake(tioc, nbd_tls_handshake_done, &data, nullptr, nullptr);
    // The handshake may already have finished inside the call above. Running the loop then would
    // block, since a GLib loop that was quit before it started does not remember that.
    if (!data.complete) {
        g_main_loop_run(data.loop);
    }
    g_main_loop_unref(data.loop);
    if (data.error) {
        // The TLS channel is dropped on failure; the client still holds its old channel, which
        // nbd_client_put releases.
        object_unref(OBJECT(tioc));
        error_propagate(errp, data.error);
        return nullptr;
    }
    return ZIO_CHANNEL(tioc);
}

// One metadata-context query: 1 read (selected or skipped), else stop.
int meta_query(NbdClient *client, NbdMetaContexts *meta, Error **errp)
{
    uint8_t lenbuf[4];
    int ret = opt_read(client, lenbuf, 4, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t len = nbd_get32(lenbuf);
    // A query shorter than the 5 bytes of "base:" cannot name a context here. It is skipped with
    // result 1, because an unknown query is not an error and the following ones still count.
    if (len < 5) {
        trace_nbd_negotiate_meta_query_skip("length too short");
        return opt_skip(client, len, errp);
    }
    char ns[5];
    ret = opt_read(client, ns, 5, errp);
    if (ret <= 0) {
        return ret;
    }
    // Only the namespace has been read so far, so the rest, len - 5 bytes, is skipped to land on
    // the next query.
    if (memcmp(ns, "base:", 5)) {
        trace_nbd_negotiate_meta_query_skip("not for base: namespace");
        return opt_skip(client, len - 5, errp);
    }
    uint32_t leaf = len - 5;
    if (leaf == 0) {
        // A bare "base:" asks for everything in the namespace. That makes sense when listing; when
        // setting, a context must be named in full, so the query selects nothing.
        if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
            meta->base_allocation = true;
        }
        trace_nbd_negotiate_meta_query_parse("base:");
        return 1;
    }
    // "base:allocation" has 15 bytes: 5 for the namespace and 10 for the leaf. Any other leaf
    // length cannot match and is skipped unread, which also bounds the read into the 10-byte
    // buffer below.
    if (leaf != 10) {
        trace_nbd_negotiate_meta_query_skip("not base:allocation");
        return opt_skip(client, leaf, errp);
    }
    char query[10];
    ret = opt_read(client, query, 10, errp);
    if (ret <= 0) {
        return ret;
    }
    // A leaf of the right length but other text leaves the selection alone and still counts as a
    // query that was read. Naming the context twice changes nothing.
    if (!memcmp(query, "allocation", 10)) {
        meta->base_allocation = true;
    }
    trace_nbd_negotiate_meta_query_parse("base:allocation");
    return 1;
}

// Serves both listing and setting. A set request replaces the client's earlier selection, and the
// new one becomes valid only after the final ACK, so a request that is refused halfway leaves no
// selection at all.
int handle_meta_context(NbdClient *client, NbdMetaContexts *meta, Error **errp)
{
    if (!client->structured_reply) {
        return opt_invalid(client, errp,
                           "request option '%s' when structured reply is not negotiated",
                           nbd_option_name(client->opt));
    }
    NbdMetaContexts scratch;
    if (client->opt == NBD_OPT_LIST_META_CONTEXT) {
        // Listing works on a throwaway copy and so cannot disturb a selection made earlier with
        // the set option.
        meta = &scratch;
    }
    *meta = NbdMetaContexts{};

    int ret = opt_read_name(client, meta->export_name, nullptr, errp);
    if (ret <= 0) {
        return ret;
    }
    if (!find_export(meta->export_name)) {
        // The query count and the queries are still unread at this point, so the variant that
        // discards them is needed.
        return drop_err(client, NBD_REP_ERR_UNKNOWN, errp, "export '%s' not present",
                        meta->export_name);
    }
    uint8_t countbuf[4];
    ret = opt_read(client, countbuf, 4, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t queries = nbd_get32(countbuf);
    trace_nbd_negotiate_meta_context(nbd_option_name(client->opt), meta->export_name, queries);

    // Listing without any query means "show all contexts", and there is one to show.
    if (client->opt == NBD_OPT_LIST_META_CONTEXT && !queries) {
        meta->base_allocation = true;
    }
    // The count comes from the client, but each round consumes at least 4 bytes of the option or
    // stops, so the loop is bounded by the option's length.
    for (uint32_t i = 0; i < queries; i++) {
        ret = meta_query(client, meta, errp);
        if (ret <= 0) {
            return ret;
        }
    }
    if (client->optlen) {
        meta->base_allocation = false;
        return nbd_reject_length(client, false, errp);
    }

    // One reply per selected context, carrying the numeric id that later block status replies use
    // in place of the name, followed by the ACK. The payload is 4 + 15 = 19 bytes. With nothing
    // selected the client sees only the ACK.
    if (meta->base_allocation) {
        static const char context[] = "base:allocation";
        constexpr uint32_t namelen = sizeof(context) - 1;
        trace_nbd_negotiate_meta_query_reply(context, NBD_META_ID_BASE_ALLOCATION);
        ret = send_rep_len(client, NBD_REP_META_CONTEXT, 4 + namelen, errp);
        if (ret < 0) {
            return ret;
        }
        uint8_t id[4];
        nbd_put32(id, NBD_META_ID_BASE_ALLOCATION);
        struct iovec iov[2] = {{id, 4}, {const_cast<char *>(context), namelen}};
        if (zio_channel_writev_all(client->ioc, iov, 2, errp) < 0) {
            return -EIO;
        }
    }
    ret = send_rep(client, NBD_REP_ACK, errp);
    if (ret == 0) {
        // valid records that the set request succeeded, not that a context was chosen.
        // co_handle_request tests base_allocation as well.
        meta->valid = true;
    }
    return ret;
}

// Runs the option phase. Returns 0 when an export is bound and transmission can begin, 1 when the
// client ended the session with ABORT, and negative on failure. myflags is a local copy that
// options may extend before it is sent with the export's flags.
int negotiate_options(NbdClient *client, uint16_t myflags, Error **errp)
{
    uint8_t flagbuf[4];
    if (nbd_read(client->ioc, flagbuf, 4, errp) < 0) {
        error_prepend(errp, "read failed: ");
        return -EIO;
    }
    uint32_t flags = nbd_get32(flagbuf);
    trace_nbd_negotiate_options_flags(flags);
    bool fixed = false;
    bool no_zeroes = false;
    if (flags & NBD_FLAG_C_FIXED_NEWSTYLE) {
        fixed = true;
        flags &= ~NBD_FLAG_C_FIXED_NEWSTYLE;
    }
    if (flags & NBD_FLAG_C_NO_ZEROES) {
        no_zeroes = true;
        flags &= ~NBD_FLAG_C_NO_ZEROES;
    }
    // The known bits were cleared one by one, so whatever remains is a flag the server does not
    // implement. Going on could mean that the two sides disagree about the stream format.
    if (flags) {
        error_set_generic(errp, "Unknown client flags 0x%x received", flags);
        return -EINVAL;
    }

    for (;;) {
        // Each handler must have consumed or discarded its whole option. This catches one that did
        // not, before its leftovers are read as a header.
        assert(!client->optlen);
        uint8_t hdr[16];
        // The header is 16 bytes, read in steps of 8, 4 and 4, so a wrong magic is reported
        // without waiting for bytes that a confused peer may never send.
        if (nbd_read(client->ioc, hdr, 8, errp) < 0) {
            error_prepend(errp, "read failed: ");
            return -EINVAL;
        }
        uint64_t magic = nbd_get64(hdr);
        trace_nbd_negotiate_options_check_magic(magic);
        if (magic != NBD_OPTS_MAGIC) {
            error_set_generic(errp, "Bad magic received");
            return -EINVAL;
        }
        if (nbd_read(client->ioc, hdr + 8, 4, errp) < 0) {
            error_prepend(errp, "read failed: ");
            return -EINVAL;
        }
        client->opt = nbd_get32(hdr + 8);
        if (nbd_read(client->ioc, hdr + 12, 4, errp) < 0) {
            error_prepend(errp, "read failed: ");
            return -EINVAL;
        }
        uint32_t length = nbd_get32(hdr + 12);
        // Bounds the data that an error reply would have to read and discard. Past the limit the
        // connection is dropped instead.
        if (length > NBD_MAX_BUFFER_SIZE) {
            error_set_generic(errp, "len (%u ) is larger than max len (%u)", length,
                              NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        client->optlen = length;
        uint32_t option = client->opt;
        trace_nbd_negotiate_options_check_option(option, nbd_option_name(option));

        int ret;
        // TLS is configured but not yet active: the channel is still the plain socket. After the
        // upgrade client->ioc points to the TLS channel and this branch is no longer taken.
        if (client->tlscreds && client->ioc == ZIO_CHANNEL(client->sioc)) {
            if (!fixed) {
                error_set_generic(errp, "Unsupported option 0x%x", option);
                return -EINVAL;
            }
            switch (option) {
            case NBD_OPT_STARTTLS: {
                if (length) {
                    // Data after STARTTLS would sit between the plain-text request and the
                    // handshake, so this case ends the connection instead of carrying on.
                    return nbd_reject_length(client, true, errp);
                }
                ZIOChannel *tioc = handle_starttls(client, errp);
                if (!tioc) {
                    return -EIO;
                }
                ret = 0;
                // Drops the reference that ioc held on the plain channel; client->sioc keeps its
                // own. The new channel's reference passes to the client.
                object_unref(OBJECT(client->ioc));
                client->ioc = tioc;
                break;
            }
            case NBD_OPT_EXPORT_NAME:
                // The export-name option cannot be answered with an error reply, so refusing it
                // means disconnecting.
                error_set_generic(errp, "Option 0x%x not permitted before TLS", option);
                return -EINVAL;
            default:
                ret = drop_err(client, NBD_REP_ERR_TLS_REQD, errp,
                               "Option 0x%" PRIx32 "not permitted before TLS", option);
                if (ret < 0) {
                    return ret;
                }
                // The client wanted to leave anyway. It has had its error reply, and 1 ends the
                // session without reporting a failure.
                if (option == NBD_OPT_ABORT) {
                    return 1;
                }
                break;
            }
        } else if (fixed) {
            switch (option) {
            case NBD_OPT_LIST:
                ret = length ? nbd_reject_length(client, false, errp) : handle_list(client, errp);
                break;
            case NBD_OPT_ABORT:
                // The client may already be gone: nothing to report.
                send_rep(client, NBD_REP_ACK, nullptr);
                return 1;
            case NBD_OPT_EXPORT_NAME:
                // Ends the option phase either way: 0 with the export bound, or negative.
                return handle_export_name(client, myflags, no_zeroes, errp);
            case NBD_OPT_INFO:
            case NBD_OPT_GO:
                ret = handle_info(client, myflags, errp);
                // A 1 comes only from a completed GO. Info replies and refused requests give 0 and
                // fall through to the next option.
                if (ret == 1) {
                    assert(option == NBD_OPT_GO);
                    return 0;
                }
                break;
            case NBD_OPT_STARTTLS:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->tlscreds) {
                    ret = send_rep_err(client, NBD_REP_ERR_INVALID, errp, "TLS already enabled");
                } else {
                    ret = send_rep_err(client, NBD_REP_ERR_POLICY, errp, "TLS not configured");
                }
                break;
            case NBD_OPT_STRUCTURED_REPLY:
                if (length) {
                    ret = nbd_reject_length(client, false, errp);
                } else if (client->structured_reply) {
                    ret = send_rep_err(client, NBD_REP_ERR_INVALID, errp,
                                       "structured reply already negotiated");
                } else {
                    ret = send_rep(client, NBD_REP_ACK, errp);
                    client->structured_reply = true;
                    // The don't-fragment flag has a meaning only with structured replies, so it is
                    // advertised only from now on. It reaches the client with the export's flags,
                    // which are sent later.
                    myflags |= NBD_FLAG_SEND_DF;
                }
                break;
            case NBD_OPT_LIST_META_CONTEXT:
            case NBD_OPT_SET_META_CONTEXT:
                ret = handle_meta_context(client, &client->export_meta, errp);
                break;
            default:
                ret =
                    drop_err(client, NBD_REP_ERR_UNSUP, errp, "Unsupported option %" PRIu32 " (%s)",
                             option, nbd_option_name(option));
                break;
            }
        } else {
            // A client without the fixed-newstyle flag cannot parse error replies. It may choose
            // an export, and anything else ends the connection.
            if (option == NBD_OPT_EXPORT_NAME) {
                return handle_export_name(client, myflags, no_zeroes, errp);
            }
            error_set_generic(errp, "Unsupported option %" PRIu32 " (%s)", option,
                              nbd_option_name(option));
            return -EINVAL;
        }
        if (ret < 0) {
            return ret;
        }
    }
}

// Greets the client and, in the new style, runs the option phase. Returns 0 when requests may
// follow, 1 on a polite abort with errp untouched, and negative on error.
int negotiate(NbdClient *client, Error **errp)
{
    // The coroutine must yield when the socket is not ready; a blocking channel would stall the
    // whole event loop and every other connection in it.
    zio_channel_set_blocking(client->ioc, false, nullptr);
    trace_nbd_negotiate_begin();
    uint16_t myflags = NBD_FLAG_COMMON;
    // With an export fixed in advance and no TLS there is nothing to negotiate, so the old
    // greeting carries size and flags at once. TLS needs the option phase for its upgrade.
    bool oldstyle = client->exp && !client->tlscreds;
    if (oldstyle) {
        uint16_t flags = client->exp->nbdflags | myflags;
        trace_nbd_negotiate_old_style(uint64_t(client->exp->size), flags);
        // 28 bytes are filled, three 8-byte fields and 4 of flags; the rest of the greeting is
        // zero padding.
        uint8_t buf[NBD_OLDSTYLE_GREETING_SIZE] = {};
        nbd_put64(buf, NBD_INIT_MAGIC);
        nbd_put64(buf + 8, NBD_CLIENT_MAGIC);
        nbd_put64(buf + 16, uint64_t(client->exp->size));
        nbd_put32(buf + 24, flags);
        if (nbd_write(client->ioc, buf, sizeof(buf), errp) < 0) {
            error_prepend(errp, "write failed: ");
            return -EINVAL;
        }
    } else {
        uint8_t buf[NBD_NEWSTYLE_GREETING_SIZE];
        nbd_put64(buf, NBD_INIT_MAGIC);
        nbd_put64(buf + 8, NBD_OPTS_MAGIC);
        nbd_put16(buf + 16, NBD_FLAG_FIXED_NEWSTYLE | NBD_FLAG_NO_ZEROES);
        if (nbd_write(client->ioc, buf, sizeof(buf), errp) < 0) {
            error_prepend(errp, "write failed: ");
            return -EINVAL;
        }
        int ret = negotiate_options(client, myflags, errp);
        if (ret) {
            // The prefix needs an existing error to attach to, and an abort by the client leaves
            // none.
            if (ret < 0) {
                error_prepend(errp, "option negotiation failed: ");
            }
            return ret;
        }
    }
    assert(!client->optlen);
    trace_nbd_negotiate_success();
    return 0;
}

// ---- Transmission ----

void client_receive_next_request(NbdClient *client);

// Opens a request and counts it against the client's limit. client_receive_next_request starts a
// coroutine only below that limit and only one at a time, which is what the assertion relies on.
NbdRequestData *request_get(NbdClient *client)
{
    assert(client->nb_requests <= MAX_NBD_REQUESTS - 1);
    client->nb_requests++;
    auto *req = new NbdRequestData;
    // This reference belongs to the request and is separate from the one held by the running
    // coroutine. request_put gives it back.
    nbd_client_get(client);
    req->client = client;
    return req;
}

// A buffer of at least len bytes for the request, a spare one where one fits.
// It is cleared unless the request fills it, the write with its payload or
// the read of a node that writes every byte it reads: a node that leaves a
// read buffer as it is sends zeroes, not an earlier request's bytes (of
// this client or, through the allocator, of another).
bool request_alloc_data(NbdRequestData *req, uint32_t len, bool filled)
{
    NbdClient *client = req->client;
    // Taken from the node now behind the export, as the requirement may differ from the one in
    // force when a spare buffer was allocated.
    size_t align = bdrv_opt_mem_align(blk_bs(client->exp->blk));
    // A request of length 0 still gets a small buffer, so a null pointer can be used to mean that
    // the allocation failed.
    size_t need = len ? len : align;
    auto &spares = client->spare_buffers;
    // First fit, not best fit: the first spare with the same alignment and enough room is taken,
    // even if it is much larger than needed.
    auto it = std::find_if(spares.begin(), spares.end(), [&](const NbdSpareBuffer &b) {
        return b.align == align && b.size >= need;
    });
    if (it != spares.end()) {
        req->data = it->data;
        req->data_size = it->size;
        // Removed from the list while in use, so two concurrent requests never share a buffer.
        spares.erase(it);
    } else {
        req->data = static_cast<uint8_t *>(zyva_try_memalign(align, need));
        // The size is chosen by the client, so running out of memory is reported as a failed
        // request and does not abort the process.
        if (!req->data) {
            return false;
        }
        req->data_size = ROUND_UP(need, zyva_getpagesize());
    }
    if (!filled) {
        // Clearing need bytes is enough: a read reply sends at most len of them, and len is never
        // larger than need.
        memset(req->data, 0, need);
    }
    req->data_align = align;
    return true;
}

// Ends a request: its buffer is parked or freed, its slot is released, and its client reference is
// dropped.
void request_put(NbdRequestData *req)
{
    NbdClient *client = req->client;
    if (req->data) {
        // Keeping small buffers saves an allocation per request. The size and count limits bound
        // what an idle connection holds on to; nbd_client_put frees whatever is parked.
        if (req->data_size <= max_spare_buffer &&
            client->spare_buffers.size() < size_t(MAX_NBD_REQUESTS)) {
            client->spare_buffers.push_back({req->data, req->data_size, req->data_align});
        } else {
            zyva_vfree(req->data);
        }
    }
    delete req;
    // The slot must be free before the next line. When the client was at its limit no receive
    // coroutine could be started, and this is where reading resumes.
    client->nb_requests--;
    client_receive_next_request(client);
    // Comes last because it may free the client, which the lines above still use.
    nbd_client_put(client);
}

// The one way replies leave during transmission. Requests run concurrently, and the lock keeps the
// bytes of one reply or chunk together when a write yields in the middle.
int co_send_iov(NbdClient *client, struct iovec *iov, unsigned niov, Error **errp)
{
    assert(zyva_in_coroutine());
    zyva_co_mutex_lock(&client->send_lock);
    // Recorded while the write may be waiting on the channel, so that blk_aio_attached can
    // reschedule this coroutine when the export moves to another event loop.
    client->send_coroutine = zyva_coroutine_self();
    int ret = zio_channel_writev_all(client->ioc, iov, niov, errp) < 0 ? -EIO : 0;
    client->send_coroutine = nullptr;
    zyva_co_mutex_unlock(&client->send_lock);
    return ret;
}

// Header of 4 bytes magic, 4 of error and 8 of handle, then the data if there is any. The handle
// is how the client matches replies that arrive in a different order from its requests.
int co_send_simple_reply(NbdClient *client, uint64_t handle, int error, void *data, size_t len,
                         Error **errp)
{
    uint32_t nbd_err = nbd_errno_from_host(error);
    trace_nbd_co_send_simple_reply(handle, nbd_err, nbd_error_name(nbd_err), int(len));
    uint8_t hdr[NBD_SIMPLE_REPLY_SIZE];
    nbd_put32(hdr, NBD_SIMPLE_REPLY_MAGIC);
    nbd_put32(hdr + 4, nbd_err);
    nbd_put64(hdr + 8, handle);
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {data, len}};
    return co_send_iov(client, iov, len ? 2 : 1, errp);
}

// Fills the header shared by all structured chunks. length counts the bytes after this header,
// including any fixed fields of the chunk type.
void set_chunk_header(uint8_t *hdr, uint16_t flags, uint16_t type, uint64_t handle, uint32_t length)
{
    nbd_put32(hdr, NBD_STRUCTURED_REPLY_MAGIC);
    nbd_put16(hdr + 4, flags);
    nbd_put16(hdr + 6, type);
    nbd_put64(hdr + 8, handle);
    nbd_put32(hdr + 16, length);
}

// Ends a structured reply without data. It is used for a successful read of length 0, because
// co_send_structured_read insists on a non-empty chunk.
int co_send_structured_done(NbdClient *client, uint64_t handle, Error **errp)
{
    trace_nbd_co_send_structured_done(handle);
    uint8_t hdr[NBD_CHUNK_HEADER_SIZE];
    set_chunk_header(hdr, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE, handle, 0);
    struct iovec iov[1] = {{hdr, sizeof(hdr)}};
    return co_send_iov(client, iov, 1, errp);
}

// One data chunk, whose payload is the 8-byte offset plus the data, so 512 bytes are announced as
// 520. final marks the last chunk of the reply, and exactly one chunk per request may carry it.
int co_send_structured_read(NbdClient *client, uint64_t handle, uint64_t offset, void *data,
                            size_t size, bool final, Error **errp)
{
    assert(size);
    trace_nbd_co_send_structured_read(handle, offset, data, size);
    uint8_t hdr[NBD_CHUNK_HEADER_SIZE + 8];
    set_chunk_header(hdr, final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_DATA, handle,
                     uint32_t(8 + size));
    nbd_put64(hdr + NBD_CHUNK_HEADER_SIZE, offset);
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {data, size}};
    return co_send_iov(client, iov, 2, errp);
}

// Tells the client that a range reads as zeroes without sending them. The payload is fixed at 12
// bytes, 8 of offset and 4 of length, whatever the size of the hole.
int co_send_structured_hole(NbdClient *client, uint64_t handle, uint64_t offset, uint32_t size,
                            bool final, Error **errp)
{
    trace_nbd_co_send_structured_read_hole(handle, offset, size);
    uint8_t buf[NBD_CHUNK_HEADER_SIZE + 12];
    set_chunk_header(buf, final ? NBD_REPLY_FLAG_DONE : 0, NBD_REPLY_TYPE_OFFSET_HOLE, handle, 12);
    nbd_put64(buf + NBD_CHUNK_HEADER_SIZE, offset);
    nbd_put32(buf + NBD_CHUNK_HEADER_SIZE + 8, size);
    struct iovec iov[1] = {{buf, sizeof(buf)}};
    return co_send_iov(client, iov, 1, errp);
}

// An error chunk always ends the reply, also when data chunks for the same handle went out before
// it. error is a positive host errno, and msg may be null.
int co_send_structured_error(NbdClient *client, uint64_t handle, int error, const char *msg,
                             Error **errp)
{
    uint32_t nbd_err = nbd_errno_from_host(error);
    assert(nbd_err);
    size_t len = msg ? strlen(msg) : 0;
    trace_nbd_co_send_structured_error(handle, int(nbd_err), nbd_error_name(nbd_err),
                                       msg ? msg : "");
    uint8_t hdr[NBD_CHUNK_HEADER_SIZE + 6];
    // The fixed part is 6 bytes, 4 of error code and 2 of text length, so a 12-character message
    // gives a length of 18.
    set_chunk_header(hdr, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_ERROR, handle, uint32_t(6 + len));
    nbd_put32(hdr + NBD_CHUNK_HEADER_SIZE, nbd_err);
    nbd_put16(hdr + NBD_CHUNK_HEADER_SIZE + 4, uint16_t(len));
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {const_cast<char *>(msg), len}};
    return co_send_iov(client, iov, len ? 2 : 1, errp);
}

// A reply with a single extent: 4 bytes of context id, then 4 of length and 4 of flags, which is
// the 4 + 8 in the header.
int co_send_block_status(NbdClient *client, uint64_t handle, uint32_t length, uint32_t flags,
                         Error **errp)
{
    uint8_t buf[NBD_CHUNK_HEADER_SIZE + 12];
    set_chunk_header(buf, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_BLOCK_STATUS, handle, 4 + 8);
    nbd_put32(buf + NBD_CHUNK_HEADER_SIZE, NBD_META_ID_BASE_ALLOCATION);
    nbd_put32(buf + NBD_CHUNK_HEADER_SIZE + 4, length);
    nbd_put32(buf + NBD_CHUNK_HEADER_SIZE + 8, flags);
    struct iovec iov[1] = {{buf, sizeof(buf)}};
    return co_send_iov(client, iov, 1, errp);
}

// Answers a request that returns no data; ret is 0 or more for success, or a negative errno. The
// text in msg reaches the client only with structured replies. Success uses the simple form in
// both modes.
int co_send_generic_reply(NbdClient *client, uint64_t handle, int ret, const char *msg,
                          Error **errp)
{
    if (client->structured_reply && ret < 0) {
        return co_send_structured_error(client, handle, -ret, msg, errp);
    }
    return co_send_simple_reply(client, handle, ret < 0 ? -ret : 0, nullptr, 0, errp);
}

// Answers a structured read piece by piece, data as data chunks and zero ranges as holes. A 64 KiB
// read whose second half is a hole becomes a 32 KiB data chunk and a hole chunk with the done
// flag.
int co_send_sparse_read(NbdClient *client, uint64_t handle, uint64_t offset, uint8_t *data,
                        size_t size, Error **errp)
{
    NbdExport *exp = client->exp;
    size_t progress = 0;
    while (progress < size) {
        int64_t pnum;
        // Offsets sent to the client are relative to the export, while the node is addressed with
        // dev_offset added.
        int status = bdrv_block_status_above(blk_bs(exp->blk), nullptr,
                                             int64_t(offset + progress) + exp->dev_offset,
                                             int64_t(size - progress), &pnum, nullptr, nullptr);
        if (status < 0) {
            g_autofree char *msg =
                g_strdup_printf("unable to check for holes: %s", strerror(-status));
            return co_send_structured_error(client, handle, -status, msg, errp);
        }
        // A zero-length answer would loop forever, and one past the request would overrun the
        // buffer and break the test for the final chunk.
        assert(pnum && uint64_t(pnum) <= size - progress);
        bool final = progress + size_t(pnum) == size;
        int ret;
        if (status & BDRV_BLOCK_READS_ZERO) {
            ret = co_send_structured_hole(client, handle, offset + progress, uint32_t(pnum), final,
                                          errp);
        } else {
            ret = blk_pread(exp->blk, int64_t(offset + progress) + exp->dev_offset, data + progress,
                            int(pnum));
            if (ret < 0) {
                // A failed read sends no error chunk here. The loop ends with progress short of
                // size, the result is -EIO, and co_trip closes the connection with this error.
                error_set_errno(errp, -ret, "reading from file failed");
                break;
            }
            ret = co_send_structured_read(client, handle, offset + progress, data + progress,
                                          size_t(pnum), final, errp);
        }
        if (ret < 0) {
            return ret;
        }
        progress += size_t(pnum);
    }
    return progress == size ? 0 : -EIO;
}

// Reports the allocation state at the start of the range. Neighbouring pieces with the same flags
// are merged and the first difference ends the extent, so the answer may cover less than was asked
// and the client queries again from there.
int co_send_extent(NbdClient *client, uint64_t handle, uint64_t offset, uint32_t length,
                   Error **errp)
{
    NbdExport *exp = client->exp;
    BlockNode *bs = blk_bs(exp->blk);
    int64_t pos = int64_t(offset) + exp->dev_offset;
    int64_t end = pos + length;
    uint32_t covered = 0;
    uint32_t flags = 0;
    bool first = true;
    while (pos < end) {
        int64_t pnum;
        int ret = bdrv_block_status_above(bs, nullptr, pos, end - pos, &pnum, nullptr, nullptr);
        if (ret < 0) {
            return co_send_structured_error(client, handle, -ret, "can't get block status", errp);
        }
        // Not allocated here means a hole, and reading as zeroes means zero; the two are
        // independent. An allocated range of zeroes gets just the zero bit.
        uint32_t f = ((ret & BDRV_BLOCK_ALLOCATED_HERE) ? 0 : NBD_STATE_HOLE) |
                     ((ret & BDRV_BLOCK_READS_ZERO) ? NBD_STATE_ZERO : 0);
        if (first) {
            flags = f;
            first = false;
        } else if (f != flags) {
            break;
        }
        if (pnum <= 0) {
            break;
        }
        covered += uint32_t(pnum);
        pos += pnum;
    }
    return co_send_block_status(client, handle, covered, flags, errp);
}

// Reads and decodes one fixed header: magic, flags, type, handle, offset and length, 4 + 2 + 2 + 8
// + 8 + 4 = 28 bytes. It judges nothing but the magic.
int receive_request(ZIOChannel *ioc, NbdRequest *request, Error **errp)
{
    uint8_t buf[NBD_REQUEST_SIZE];
    if (nbd_read(ioc, buf, sizeof(buf), errp) < 0) {
        return -EIO;
    }
    uint32_t magic = nbd_get32(buf);
    request->flags = nbd_get16(buf + 4);
    request->type = nbd_get16(buf + 6);
    request->handle = nbd_get64(buf + 8);
    request->from = nbd_get64(buf + 16);
    request->len = nbd_get32(buf + 24);
    trace_nbd_receive_request(magic, request->flags, request->type, request->from, request->len);
    if (magic != NBD_REQUEST_MAGIC) {
        error_set_generic(errp, "invalid magic (got 0x%" PRIx32 ")", magic);
        return -EINVAL;
    }
    return 0;
}

// Reads one request with its payload and checks it. -EIO means disconnect without a reply; any
// other negative value is a refusal whose text goes to the client. On 0 the request lies within
// the export and carries only flags that its command allows.
int co_receive_request(NbdRequestData *req, NbdRequest *request, Error **errp)
{
    NbdClient *client = req->client;
    assert(zyva_in_coroutine());
    assert(client->recv_coroutine == zyva_coroutine_self());
    if (receive_request(client->ioc, request, errp) < 0) {
        return -EIO;
    }
    trace_nbd_co_receive_request_decode_type(request->handle, request->type,
                                             nbd_command_name(request->type));
    // Only a write is followed by payload. Any other command has been read in full once its header
    // is in.
    if (request->type != NBD_CMD_WRITE) {
        req->complete = true;
    }
    // A disconnect request is not an error. No message is set, so co_trip closes the connection
    // without reporting anything.
    if (request->type == NBD_CMD_DISC) {
        return -EIO;
    }
    if (request->type == NBD_CMD_READ || request->type == NBD_CMD_WRITE) {
        // The other commands carry or return no bulk data and need no buffer, so their length is
        // not limited here. An oversized write is refused with its payload unread; complete stays
        // false, and the connection ends after the error reply.
        if (request->len > NBD_MAX_BUFFER_SIZE) {
            error_set_generic(errp, "len (%u ) is larger than max len (%u)", request->len,
                              NBD_MAX_BUFFER_SIZE);
            return -EINVAL;
        }
        BlockNode *bs = blk_bs(client->exp->blk);
        // A write overwrites the buffer with its payload, and some nodes promise that a read
        // stores every byte. In other cases the buffer has to be cleared first.
        bool filled = request->type == NBD_CMD_WRITE || (bs && bdrv_reads_fill_buffer(bs));
        if (!request_alloc_data(req, request->len, filled)) {
            error_set_generic(errp, "No memory");
            return -ENOMEM;
        }
    }
    // The payload is read before the checks below. A write that is then refused has left the
    // stream at the next header, so the connection can continue.
    if (request->type == NBD_CMD_WRITE) {
        if (nbd_read(client->ioc, req->data, request->len, errp) < 0) {
            error_prepend(errp, "reading from socket failed: ");
            return -EIO;
        }
        req->complete = true;
        trace_nbd_co_receive_request_payload_received(request->handle, request->len);
    }
    if ((client->exp->nbdflags & NBD_FLAG_READ_ONLY) &&
        (request->type == NBD_CMD_WRITE || request->type == NBD_CMD_WRITE_ZEROES ||
         request->type == NBD_CMD_TRIM)) {
        error_set_generic(errp, "Export is read-only");
        return -EROFS;
    }
    uint64_t size = uint64_t(client->exp->size);
    // Testing from alone first keeps the sum from wrapping: from is then at most size, which came
    // from a signed 64-bit value, and adding a 32-bit length still fits. A request of length 0
    // exactly at the end passes.
    if (request->from > size || request->from + request->len > size) {
        error_set_generic(errp,
                          "operation past EOF; From: %" PRIu64 ", Len: %" PRIu32 ", Size: %" PRIu64,
                          request->from, request->len, size);
        return request->type == NBD_CMD_WRITE || request->type == NBD_CMD_WRITE_ZEROES ? -ENOSPC
                                                                                       : -EINVAL;
    }
    // FUA is accepted with every command; the other flags only with the command they belong to.
    // Don't-fragment also needs structured replies, because it was not offered without them.
    uint16_t valid = NBD_CMD_FLAG_FUA;
    if (request->type == NBD_CMD_READ && client->structured_reply) {
        valid |= NBD_CMD_FLAG_DF;
    } else if (request->type == NBD_CMD_WRITE_ZEROES) {
        valid |= NBD_CMD_FLAG_NO_HOLE;
    } else if (request->type == NBD_CMD_BLOCK_STATUS) {
        valid |= NBD_CMD_FLAG_REQ_ONE;
    }
    if (request->flags & ~valid) {
        error_set_generic(errp, "unsupported flags for command %s (got 0x%x)",
                          nbd_command_name(request->type), request->flags);
        return -EINVAL;
    }
    return 0;
}

// Serves a read in one of three forms: sparse chunks, one data chunk, or a simple reply. The
// return value tells whether a reply could be sent, not whether the read itself worked.
int co_handle_read(NbdClient *client, NbdRequest *request, uint8_t *data, Error **errp)
{
    NbdExport *exp = client->exp;
    // FUA on a read asks that the data returned be on stable storage, so pending writes are
    // flushed before reading.
    if (request->flags & NBD_CMD_FLAG_FUA) {
        int ret = blk_co_flush(exp->blk);
        if (ret < 0) {
            return co_send_generic_reply(client, request->handle, ret, "flush failed", errp);
        }
    }
    // Splitting is allowed only with structured replies and without the don't-fragment flag. An
    // empty read is excluded because the loop would send no chunk at all, and the client would
    // wait for one.
    if (client->structured_reply && !(request->flags & NBD_CMD_FLAG_DF) && request->len) {
        return co_send_sparse_read(client, request->handle, request->from, data, request->len,
                                   errp);
    }
    int ret =
        blk_pread(exp->blk, int64_t(request->from) + exp->dev_offset, data, int(request->len));
    if (ret < 0) {
        return co_send_generic_reply(client, request->handle, ret, "reading from file failed",
                                     errp);
    }
    if (client->structured_reply) {
        if (request->len) {
            return co_send_structured_read(client, request->handle, request->from, data,
                                           request->len, true, errp);
        }
        return co_send_structured_done(client, request->handle, errp);
    }
    return co_send_simple_reply(client, request->handle, 0, data, request->len, errp);
}

// Carries out a checked request and replies to it. Failures of the block layer go to the client
// and count as handled; a negative result means that the reply could not be sent and makes co_trip
// disconnect.
int co_handle_request(NbdClient *client, NbdRequest *request, uint8_t *data, Error **errp)
{
    NbdExport *exp = client->exp;
    int64_t offset = int64_t(request->from) + exp->dev_offset;
    int ret;
    switch (request->type) {
    case NBD_CMD_READ:
        return co_handle_read(client, request, data, errp);
    case NBD_CMD_WRITE: {
        int flags = (request->flags & NBD_CMD_FLAG_FUA) ? int(BDRV_REQ_FUA) : 0;
        ret = blk_pwrite(exp->blk, offset, data, int(request->len), flags);
        // The write may report a positive count, which is reduced to plain success before the
        // reply.
        return co_send_generic_reply(client, request->handle, ret < 0 ? ret : 0,
                                     "writing to file failed", errp);
    }
    case NBD_CMD_WRITE_ZEROES: {
        int flags = 0;
        if (request->flags & NBD_CMD_FLAG_FUA) {
            flags |= BDRV_REQ_FUA;
        }
        // The protocol flag forbids holes while the block layer flag permits them, so the sense is
        // inverted: deallocating is the default.
        if (!(request->flags & NBD_CMD_FLAG_NO_HOLE)) {
            flags |= BDRV_REQ_ALLOW_UNMAP;
        }
        ret = blk_pwrite_zeroes(exp->blk, offset, int(request->len), flags);
        return co_send_generic_reply(client, request->handle, ret < 0 ? ret : 0,
                                     "writing to file failed", errp);
    }
    case NBD_CMD_FLUSH:
        ret = blk_co_flush(exp->blk);
        return co_send_generic_reply(client, request->handle, ret, "flush failed", errp);
    case NBD_CMD_TRIM:
        ret = blk_co_pdiscard(exp->blk, offset, int(request->len));
        // The discard call takes no flags, so FUA is done as a separate flush, and only if the
        // discard succeeded.
        if (ret == 0 && (request->flags & NBD_CMD_FLAG_FUA)) {
            ret = blk_co_flush(exp->blk);
        }
        return co_send_generic_reply(client, request->handle, ret, "discard failed", errp);
    case NBD_CMD_BLOCK_STATUS:
        if (!request->len) {
            // The protocol forbids an extent of length 0, which is all a
            // zero-length query could be answered with.
            return co_send_generic_reply(client, request->handle, -EINVAL, "need non-zero length",
                                         errp);
        }
        // Both must hold: a set request completed for this very export, and it chose the
        // allocation context.
        if (client->export_meta.valid && client->export_meta.base_allocation) {
            return co_send_extent(client, request->handle, request->from, request->len, errp);
        }
        return co_send_generic_reply(client, request->handle, -EINVAL,
                                     "CMD_BLOCK_STATUS not negotiated", errp);
    default: {
        g_autofree char *msg = g_strdup_printf("invalid request type (%u) received", request->type);
        return co_send_generic_reply(client, request->handle, -EINVAL, msg, errp);
    }
    }
}

// The life of one request, run as a coroutine: read it, start the next receiver, carry it out,
// reply. Only one coroutine at a time reads from the channel, while several may be executing. It
// owns the client reference taken by client_receive_next_request and drops it on every exit.
void co_trip(void *opaque)
{
    auto *client = static_cast<NbdClient *>(opaque);
    // Scheduled in a context the export has since left: go where its
    // connections now run before touching the channel or the node.
    while (client->exp->ctx && zyva_get_current_aio_context() != client->exp->ctx) {
        aio_co_schedule(client->exp->ctx, zyva_coroutine_self());
        zyva_coroutine_yield();
    }
    trace_nbd_trip();
    if (client->closing) {
        nbd_client_put(client);
        return;
    }
    NbdRequestData *req = request_get(client);
    NbdRequest request;
    Error *local_err = nullptr;
    int ret = co_receive_request(req, &request, &local_err);
    // Cleared as soon as the read is over. This coroutine will no longer wait for input, and a new
    // receiver can be started only while the field is null.
    client->recv_coroutine = nullptr;

    if (client->closing) {
        // The client may be closed while the request is read.
        error_free(local_err);
        request_put(req);
        nbd_client_put(client);
        return;
    }
    // The next request is read while this one is still being executed, which lets a client keep
    // several requests in flight, up to the limit.
    client_receive_next_request(client);

    // The stream has ended or cannot be followed any more, so no reply is attempted.
    if (ret == -EIO) {
        goto disconnect;
    }
    if (ret < 0) {
        // A check failure: its message goes to the client.
        Error *export_err = local_err;
        // Reset so that the reply can report its own failure through local_err; the check's
        // message is kept in export_err until it has been sent.
        local_err = nullptr;
        ret = co_send_generic_reply(client, request.handle, -EINVAL, error_get_message(export_err),
                                    &local_err);
        error_free(export_err);
    } else {
        ret = co_handle_request(client, &request, req->data, &local_err);
    }
    if (ret < 0) {
        error_prepend(&local_err, "Failed to send reply: ");
        goto disconnect;
    }
    // The reply went out, but part of the request is still unread, as with an oversized write. The
    // next bytes are payload and not a header, so the connection cannot go on.
    if (!req->complete) {
        error_set_generic(&local_err, "Request handling failed in intermediate state");
        goto disconnect;
    }
    request_put(req);
    nbd_client_put(client);
    return;

disconnect:
    // Empty when the client asked to disconnect, in which case nothing is logged.
    if (local_err) {
        error_reportf_err(local_err, "Disconnect client, due to: ");
    }
    request_put(req);
    nbd_client_close(client, true);
    // Drops the coroutine's own reference. It must come after the close, which still uses the
    // client.
    nbd_client_put(client);
}

// Starts a receiver unless one exists or the client is at its limit. It is called after
// negotiation, after each request is read and after each one ends, so whichever of these lifts the
// obstacle restarts reading.
void client_receive_next_request(NbdClient *client)
{
    if (!client->recv_coroutine && client->nb_requests < MAX_NBD_REQUESTS) {
        // Taken on behalf of the new coroutine before it is scheduled, so the client cannot
        // disappear before co_trip first runs.
        nbd_client_get(client);
        client->recv_coroutine = zyva_coroutine_create(co_trip, client);
        // Scheduled, not entered: the new coroutine starts in the export's event loop, and the
        // caller carries on first.
        aio_co_schedule(client->exp->ctx, client->recv_coroutine);
    }
}

// First coroutine of a connection: it negotiates and then hands over to the co_trip coroutines.
void co_client_start(void *opaque)
{
    auto *client = static_cast<NbdClient *>(opaque);
    Error *local_err = nullptr;
    if (client->exp) {
        // An export given in advance gets the same reference and list entry that bind_export makes
        // for one chosen during negotiation, and nbd_client_put undoes either.
        nbd_export_get(client->exp);
        client->exp->clients.push_back(client);
    }
    zyva_co_mutex_init(&client->send_lock);
    // Any nonzero result ends the connection, and an abort by the client comes without an error to
    // report. The close callback is told that negotiation did not complete.
    if (negotiate(client, &local_err)) {
        if (local_err) {
            error_report_err(local_err);
        }
        nbd_client_close(client, false);
        return;
    }
    client_receive_next_request(client);
}

// ---- Event-loop moves and medium removal ----

void blk_aio_attached(AioContext *ctx, void *opaque)
{
    auto *exp = static_cast<NbdExport *>(opaque);
    trace_nbd_blk_aio_attached(exp->name ? exp->name : "", ctx);
    // Set before the coroutines are rescheduled, as co_trip compares its current context with this
    // field when it starts.
    exp->ctx = ctx;
    for (NbdClient *client : exp->clients) {
        zio_channel_attach_aio_context(client->ioc, ctx);
        // Only coroutines waiting on the channel are woken here; one that
        // is already scheduled (a receive coroutine not yet started) moves
        // itself when it runs.
        if (client->recv_coroutine && !client->recv_coroutine->scheduled.load()) {
            aio_co_schedule(ctx, client->recv_coroutine);
        }
        if (client->send_coroutine && !client->send_coroutine->scheduled.load()) {
            aio_co_schedule(ctx, client->send_coroutine);
        }
    }
}

// First half of a move between event loops. The channels leave the old context while their
// coroutines stay suspended; blk_aio_attached resumes them in the new one.
void blk_aio_detach(void *opaque)
{
    auto *exp = static_cast<NbdExport *>(opaque);
    trace_nbd_blk_aio_detach(exp->name ? exp->name : "", exp->ctx);
    for (NbdClient *client : exp->clients) {
        zio_channel_detach_aio_context(client->ioc);
    }
    // Null marks the time between the two contexts; the loop at the start of co_trip tests for it.
    exp->ctx = nullptr;
}

void eject_notifier(Notifier *n, void *)
{
    // The cast gets from the embedded notifier back to its wrapper, so the notifier has to stay
    // the first member of NbdEjectNotifier.
    NbdExport *exp = reinterpret_cast<NbdEjectNotifier *>(n)->exp;
    nbd_export_close(exp);
}

} // namespace

// ---- Exports ----

NbdExport *nbd_export_new(BlockNode *bs, int64_t dev_offset, int64_t size, uint16_t nbdflags,
                          void (*close)(NbdExport *), bool writethrough, BlockBackend *on_eject_blk,
                          Error **errp)
{
    AioContext *ctx = bdrv_get_aio_context(bs);
    aio_context_acquire(ctx);
    // The image may have been changed by someone else before this point, so cached metadata is
    // dropped before it is served. The context must be held around the call.
    bdrv_invalidate_cache(bs, nullptr);
    aio_context_release(ctx);

    uint64_t perm = BLK_PERM_CONSISTENT_READ;
    // Write permission is requested only for a writable export, so a read-only one can also sit on
    // a node that refuses writers.
    if (!(nbdflags & NBD_FLAG_READ_ONLY)) {
        perm |= BLK_PERM_WRITE;
    }
    BlockBackend *blk = blk_new(perm, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED |
                                          BLK_PERM_WRITE | BLK_PERM_GRAPH_MOD);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    // With writethrough the backend's write cache is turned off, and writes then need no flush
    // from the client to be stable.
    blk_set_enable_write_cache(blk, !writethrough);

    auto *exp = new NbdExport;
    exp->refcount = 1;
    exp->blk = blk;
    exp->dev_offset = dev_offset;
    exp->nbdflags = nbdflags;
    // A negative size asks for the node's own length. If that fails too, the value is a negative
    // errno. No notifier is registered yet at this point, so releasing blk and exp is all the
    // cleanup needed.
    if (size < 0) {
        size = blk_getlength(blk);
        if (size < 0) {
            error_set_errno(errp, int(-size), "Failed to determine the NBD export's length");
            blk_unref(blk);
            delete exp;
            return nullptr;
        }
    }
    // Rounded down to whole sectors: with 512-byte sectors, 1300 becomes 1024. Range checks use
    // this stored value and do not ask the node again.
    exp->size = size - size % BDRV_SECTOR_SIZE;
    exp->close = close;
    exp->ctx = blk_get_aio_context(blk);
    blk_add_aio_context_notifier(blk, blk_aio_attached, blk_aio_detach, exp);
    if (on_eject_blk) {
        // The reference keeps the watched backend alive for as long as the notifier hangs on it.
        // nbd_export_put removes the notifier first and then drops the reference.
        blk_ref(on_eject_blk);
        exp->eject_notifier_blk = on_eject_blk;
        exp->eject_notifier.exp = exp;
        exp->eject_notifier.notifier.notify = eject_notifier;
        blk_add_remove_bs_notifier(on_eject_blk, &exp->eject_notifier.notifier);
    }
    return exp;
}

// Names, renames or, with null, unregisters an export. The registry holds one reference per listed
// export, so being listed keeps it alive. A renamed export moves to the end of the list.
void nbd_export_set_name(NbdExport *exp, const char *name)
{
    // Compares pointers, not text. It covers null for an unnamed export, and also the export's own
    // name string, which would otherwise be freed before it is copied.
    if (exp->name == name) {
        return;
    }
    // Guards against the registry's reference being the last one, which would free the export in
    // the middle of the rename.
    nbd_export_get(exp);
    if (exp->name) {
        g_free(exp->name);
        exp->name = nullptr;
        exports.remove(exp);
        nbd_export_put(exp);
    }
    if (name) {
        nbd_export_get(exp);
        exp->name = g_strdup(name);
        exports.push_back(exp);
    }
    nbd_export_put(exp);
}

void nbd_export_set_description(NbdExport *exp, const char *description)
{
    // Both GLib calls accept null, so this also sets a first description or clears the present
    // one.
    g_free(exp->description);
    exp->description = g_strdup(description);
}

// The returned pointer is borrowed. A caller that keeps it must take a reference of its own with
// nbd_export_get.
NbdExport *nbd_export_find(const char *name)
{
    return find_export(name);
}

void nbd_export_get(NbdExport *exp)
{
    assert(exp->refcount > 0);
    exp->refcount++;
}

void nbd_export_put(NbdExport *exp)
{
    assert(exp->refcount > 0);
    // Before the last reference goes, the export is closed, which disconnects clients and clears
    // name and description. The assertions below depend on that.
    if (exp->refcount == 1) {
        nbd_export_close(exp);
    }
    assert(exp->refcount > 0);
    if (--exp->refcount == 0) {
        assert(exp->name == nullptr);
        assert(exp->description == nullptr);
        if (exp->close) {
            exp->close(exp);
        }
        if (exp->blk) {
            // The notifiers point into exp, so they must be off their lists before it is deleted.
            if (exp->eject_notifier_blk) {
                notifier_remove(&exp->eject_notifier.notifier);
                blk_unref(exp->eject_notifier_blk);
            }
            blk_remove_aio_context_notifier(exp->blk, blk_aio_attached, blk_aio_detach, exp);
            blk_unref(exp->blk);
            exp->blk = nullptr;
        }
        delete exp;
    }
}

// Disconnects all clients and takes the export out of the registry. The object itself lives on
// until its last reference is dropped, and clients still winding down hold theirs.
void nbd_export_close(NbdExport *exp)
{
    // Closing clients and unregistering both drop references; this one keeps exp valid down to the
    // last line.
    nbd_export_get(exp);
    // Closing a client may take it off the list.
    std::list<NbdClient *> clients = exp->clients;
    for (NbdClient *client : clients) {
        nbd_client_close(client, true);
    }
    nbd_export_set_name(exp, nullptr);
    nbd_export_set_description(exp, nullptr);
    nbd_export_put(exp);
}

void nbd_export_remove(NbdExport *exp, NbdExportRemoveMode mode, Error **errp)
{
    // Safe mode refuses while clients are connected; hard mode disconnects them. With no clients
    // the two are the same.
    if (mode == NBD_EXPORT_REMOVE_HARD || exp->clients.empty()) {
        nbd_export_close(exp);
        return;
    }
    assert(mode == NBD_EXPORT_REMOVE_SAFE);
    error_set_generic(errp, "export '%s' still in use", exp->name);
    error_append_hint(errp, "Use mode='hard' to force client disconnect\n");
}

void nbd_export_close_all()
{
    // Works on a copy because closing an export takes it out of the registry, which would
    // invalidate the iterator.
    std::list<NbdExport *> all = exports;
    for (NbdExport *exp : all) {
        // Fetched before the close, since exp may be gone by the time the context is released.
        AioContext *ctx = blk_get_aio_context(exp->blk);
        aio_context_acquire(ctx);
        nbd_export_close(exp);
        aio_context_release(ctx);
    }
}

BlockBackend *nbd_export_get_blockdev(NbdExport *exp)
{
    return exp->blk;
}

// ---- Connections ----

void nbd_client_new(NbdExport *exp, ZIOChannelSocket *sioc, ZCryptoTLSCreds *tlscreds,
                    const char *tlsauthz, void (*close_fn)(NbdClient *, bool))
{
    // Everything the coroutine uses must be set before it is entered at the end, because it starts
    // running at once. exp may be null, in which case the client picks an export during
    // negotiation.
    auto *client = new NbdClient;
    client->refcount = 1;
    client->exp = exp;
    client->tlscreds = tlscreds;
    if (tlscreds) {
        object_ref(OBJECT(tlscreds));
    }
    client->tlsauthz = g_strdup(tlsauthz);
    client->sioc = sioc;
    object_ref(OBJECT(sioc));
    client->ioc = ZIO_CHANNEL(sioc);
    // sioc and ioc each hold a reference, though they name the same object at first. STARTTLS
    // replaces only ioc, so the two are released independently.
    object_ref(OBJECT(client->ioc));
    client->close_fn = close_fn;
    Coroutine *co = zyva_coroutine_create(co_client_start, client);
    // Runs inside this call until the coroutine first yields, so a connection that fails early may
    // already have had its close callback run when this returns.
    zyva_coroutine_enter(co);
}

void nbd_client_get(NbdClient *client)
{
    client->refcount++;
}

void nbd_client_put(NbdClient *client)
{
    if (--client->refcount == 0) {
        // The last reference may go only after nbd_client_close, which has shut the channel down
        // and told the owner.
        assert(client->closing);
        zio_channel_detach_aio_context(client->ioc);
        object_unref(OBJECT(client->sioc));
        object_unref(OBJECT(client->ioc));
        if (client->tlscreds) {
            object_unref(OBJECT(client->tlscreds));
        }
        g_free(client->tlsauthz);
        for (const NbdSpareBuffer &b : client->spare_buffers) {
            zyva_vfree(b.data);
        }
        if (client->exp) {
            // Unlinked first, while the client's reference still keeps the export alive; the put
            // that follows may be the last one.
            client->exp->clients.remove(client);
            nbd_export_put(client->exp);
        }
        delete client;
    }
}

// Begins the shutdown but frees nothing: the memory goes with the last reference. Further calls
// return at once, so the callback runs at most once per client.
void nbd_client_close(NbdClient *client, bool negotiated)
{
    if (client->closing) {
        return;
    }
    // Set before the shutdown and the callback, so that coroutines woken by them see it and a
    // nested close does nothing.
    client->closing = true;
    // Makes pending reads and writes on the channel finish, so suspended coroutines wake up,
    // notice closing and give back their references.
    zio_channel_shutdown(client->ioc, ZIO_SHUTDOWN_BOTH, nullptr);
    if (client->close_fn) {
        client->close_fn(client, negotiated);
    }
}
