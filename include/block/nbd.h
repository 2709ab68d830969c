// The Network Block Device protocol: the wire layout both ends speak, and
// the built-in server's exports and connections.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <list>
#include <vector>

#include <glib.h>

#include "block/block-backend.h"
#include "io/channel-socket.h"
#include "util/coroutine-lock.h"
#include "util/notify.h"

struct Error;
struct ZCryptoTLSCreds;
struct ZIOChannel;
struct ZIOTask;
struct AioContext;
struct Coroutine;

// Magic values.
inline constexpr uint64_t NBD_INIT_MAGIC = 0x4e42444d41474943ULL; // "NBDMAGIC"
inline constexpr uint64_t NBD_OPTS_MAGIC = 0x49484156454F5054ULL; // "IHAVEOPT"
inline constexpr uint64_t NBD_CLIENT_MAGIC = 0x0000420281861253ULL;
inline constexpr uint64_t NBD_REP_MAGIC = 0x0003E889045565A9ULL;
inline constexpr uint32_t NBD_REQUEST_MAGIC = 0x25609513;
inline constexpr uint32_t NBD_SIMPLE_REPLY_MAGIC = 0x67446698;
inline constexpr uint32_t NBD_STRUCTURED_REPLY_MAGIC = 0x668E33EF;

// Handshake flags.
inline constexpr uint16_t NBD_FLAG_FIXED_NEWSTYLE = 1;
inline constexpr uint16_t NBD_FLAG_NO_ZEROES = 2;
inline constexpr uint32_t NBD_FLAG_C_FIXED_NEWSTYLE = 1;
inline constexpr uint32_t NBD_FLAG_C_NO_ZEROES = 2;

// Transmission flags.
inline constexpr uint16_t NBD_FLAG_HAS_FLAGS = 1;
inline constexpr uint16_t NBD_FLAG_READ_ONLY = 2;
inline constexpr uint16_t NBD_FLAG_SEND_FLUSH = 4;
inline constexpr uint16_t NBD_FLAG_SEND_FUA = 8;
inline constexpr uint16_t NBD_FLAG_SEND_TRIM = 0x20;
inline constexpr uint16_t NBD_FLAG_SEND_WRITE_ZEROES = 0x40;
inline constexpr uint16_t NBD_FLAG_SEND_DF = 0x80;

// Options.
inline constexpr uint32_t NBD_OPT_EXPORT_NAME = 1;
inline constexpr uint32_t NBD_OPT_ABORT = 2;
inline constexpr uint32_t NBD_OPT_LIST = 3;
inline constexpr uint32_t NBD_OPT_STARTTLS = 5;
inline constexpr uint32_t NBD_OPT_INFO = 6;
inline constexpr uint32_t NBD_OPT_GO = 7;
inline constexpr uint32_t NBD_OPT_STRUCTURED_REPLY = 8;
inline constexpr uint32_t NBD_OPT_LIST_META_CONTEXT = 9;
inline constexpr uint32_t NBD_OPT_SET_META_CONTEXT = 10;

// Option reply types; bit 31 marks an error.
inline constexpr uint32_t NBD_REP_ERR_BIT = 1U << 31;
inline constexpr uint32_t NBD_REP_ACK = 1;
inline constexpr uint32_t NBD_REP_SERVER = 2;
inline constexpr uint32_t NBD_REP_INFO = 3;
inline constexpr uint32_t NBD_REP_META_CONTEXT = 4;
inline constexpr uint32_t NBD_REP_ERR_UNSUP = NBD_REP_ERR_BIT | 1;
inline constexpr uint32_t NBD_REP_ERR_POLICY = NBD_REP_ERR_BIT | 2;
inline constexpr uint32_t NBD_REP_ERR_INVALID = NBD_REP_ERR_BIT | 3;
inline constexpr uint32_t NBD_REP_ERR_PLATFORM = NBD_REP_ERR_BIT | 4;
inline constexpr uint32_t NBD_REP_ERR_TLS_REQD = NBD_REP_ERR_BIT | 5;
inline constexpr uint32_t NBD_REP_ERR_UNKNOWN = NBD_REP_ERR_BIT | 6;
inline constexpr uint32_t NBD_REP_ERR_SHUTDOWN = NBD_REP_ERR_BIT | 7;
inline constexpr uint32_t NBD_REP_ERR_BLOCK_SIZE_REQD = NBD_REP_ERR_BIT | 8;

// Information types.
inline constexpr uint16_t NBD_INFO_EXPORT = 0;
inline constexpr uint16_t NBD_INFO_NAME = 1;
inline constexpr uint16_t NBD_INFO_DESCRIPTION = 2;
inline constexpr uint16_t NBD_INFO_BLOCK_SIZE = 3;

// Commands and their flags.
inline constexpr uint16_t NBD_CMD_READ = 0;
inline constexpr uint16_t NBD_CMD_WRITE = 1;
inline constexpr uint16_t NBD_CMD_DISC = 2;
inline constexpr uint16_t NBD_CMD_FLUSH = 3;
inline constexpr uint16_t NBD_CMD_TRIM = 4;
inline constexpr uint16_t NBD_CMD_WRITE_ZEROES = 6;
inline constexpr uint16_t NBD_CMD_BLOCK_STATUS = 7;
inline constexpr uint16_t NBD_CMD_FLAG_FUA = 1;
inline constexpr uint16_t NBD_CMD_FLAG_NO_HOLE = 2;
inline constexpr uint16_t NBD_CMD_FLAG_DF = 4;
inline constexpr uint16_t NBD_CMD_FLAG_REQ_ONE = 8;

// Structured reply chunks; bit 15 of the type marks an error.
inline constexpr uint16_t NBD_REPLY_FLAG_DONE = 1;
inline constexpr uint16_t NBD_REPLY_ERR_BIT = 1U << 15;
inline constexpr uint16_t NBD_REPLY_TYPE_NONE = 0;
inline constexpr uint16_t NBD_REPLY_TYPE_OFFSET_DATA = 1;
inline constexpr uint16_t NBD_REPLY_TYPE_OFFSET_HOLE = 2;
inline constexpr uint16_t NBD_REPLY_TYPE_BLOCK_STATUS = 5;
inline constexpr uint16_t NBD_REPLY_TYPE_ERROR = NBD_REPLY_ERR_BIT | 1;
inline constexpr uint16_t NBD_REPLY_TYPE_ERROR_OFFSET = NBD_REPLY_ERR_BIT | 2;

// Wire error codes.
inline constexpr uint32_t NBD_SUCCESS = 0;
inline constexpr uint32_t NBD_EPERM = 1;
inline constexpr uint32_t NBD_EIO = 5;
inline constexpr uint32_t NBD_ENOMEM = 12;
inline constexpr uint32_t NBD_EINVAL = 22;
inline constexpr uint32_t NBD_ENOSPC = 28;
inline constexpr uint32_t NBD_EOVERFLOW = 75;
inline constexpr uint32_t NBD_ESHUTDOWN = 108;

// The one metadata context.
inline constexpr uint32_t NBD_META_ID_BASE_ALLOCATION = 0;
inline constexpr uint32_t NBD_STATE_HOLE = 1;
inline constexpr uint32_t NBD_STATE_ZERO = 2;

// Limits.
inline constexpr uint32_t NBD_MAX_NAME_SIZE = 256;
// The longest string the protocol carries; the client sends no longer export name.
inline constexpr uint32_t NBD_MAX_STRING_SIZE = 4096;
inline constexpr uint32_t NBD_MAX_BUFFER_SIZE = 32 * 1024 * 1024;
inline constexpr int MAX_NBD_REQUESTS = 16;
inline constexpr uint32_t NBD_REQUEST_SIZE = 28;
inline constexpr uint32_t NBD_SIMPLE_REPLY_SIZE = 16;
inline constexpr uint32_t NBD_CHUNK_HEADER_SIZE = 20;
inline constexpr uint32_t NBD_OLDSTYLE_GREETING_SIZE = 152;
inline constexpr uint32_t NBD_NEWSTYLE_GREETING_SIZE = 18;
inline constexpr uint32_t NBD_ZERO_PAD = 124;

// Printable names for messages and trace events.
const char *nbd_option_name(uint32_t opt);
const char *nbd_reply_name(uint32_t type);
const char *nbd_info_name(uint16_t info);
const char *nbd_command_name(uint16_t cmd);
const char *nbd_chunk_type_name(uint16_t type);
const char *nbd_error_name(uint32_t err);

// Error translation between host codes and the wire.
uint32_t nbd_errno_from_host(int err);
int nbd_errno_to_host(uint32_t err);

// Exact reads and writes: 0, or -EIO with the channel's error set.
int nbd_read(ZIOChannel *ioc, void *buf, size_t size, Error **errp);
int nbd_write(ZIOChannel *ioc, const void *buf, size_t size, Error **errp);
// Exactly size bytes (1), nothing at a clean end of stream (0), or -EIO.
int nbd_read_eof(ZIOChannel *ioc, void *buf, size_t size, Error **errp);
// Reads and discards size bytes: 0 or the failed read's code.
int nbd_skip_bytes(ZIOChannel *ioc, size_t size, Error **errp);

// Waits for a TLS handshake started with nbd_tls_handshake_done.
struct NbdTLSHandshakeData {
    GMainLoop *loop = nullptr;
    bool complete = false;
    Error *error = nullptr;
};
void nbd_tls_handshake_done(ZIOTask *task, void *opaque);

// Big-endian stores and loads of the wire fields.
inline void nbd_put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void nbd_put32(uint8_t *p, uint32_t v)
{
    nbd_put16(p, uint16_t(v >> 16));
    nbd_put16(p + 2, uint16_t(v));
}
inline void nbd_put64(uint8_t *p, uint64_t v)
{
    nbd_put32(p, uint32_t(v >> 32));
    nbd_put32(p + 4, uint32_t(v));
}
inline uint16_t nbd_get16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t nbd_get32(const uint8_t *p)
{
    return (uint32_t(nbd_get16(p)) << 16) | nbd_get16(p + 2);
}
inline uint64_t nbd_get64(const uint8_t *p)
{
    return (uint64_t(nbd_get32(p)) << 32) | nbd_get32(p + 4);
}

// A decoded transmission request.
struct NbdRequest {
    uint64_t handle = 0;
    uint64_t from = 0;
    uint32_t len = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
};

// ---- Client ----

// The caller's wishes (in) and what was negotiated (out).
struct NbdExportInfo {
    bool request_sizes = false;
    bool structured_reply = false;
    bool base_allocation = false;
    uint64_t size = 0;
    uint16_t flags = 0;
    uint32_t min_block = 0;
    uint32_t opt_block = 0;
    uint32_t max_block = 0;
    uint32_t context_id = 0;
};

// A reply header as read: simple (error, handle) or a structured chunk
// (flags, type, handle, length).
struct NbdReply {
    uint32_t magic = 0;
    uint32_t error = 0;
    uint64_t handle = 0;
    uint16_t flags = 0;
    uint16_t type = 0;
    uint32_t length = 0;
};

// 0, or -EINVAL with errp set; after STARTTLS the caller uses *outioc.
int nbd_receive_negotiate(ZIOChannel *ioc, const char *name, ZCryptoTLSCreds *tlscreds,
                          const char *hostname, ZIOChannel **outioc, NbdExportInfo *info,
                          Error **errp);
// Writes the request header (a write's data is the caller's): 0 or -EIO.
int nbd_send_request(ZIOChannel *ioc, const NbdRequest *request);
// 1 with a header, 0 at a clean end of stream, negative on failure.
int nbd_receive_reply(ZIOChannel *ioc, NbdReply *reply, Error **errp);
// No kernel NBD device on this host: these fail with -ENOTSUP.
int nbd_init(int fd, ZIOChannelSocket *sioc, NbdExportInfo *info, Error **errp);
int nbd_client(int fd);
int nbd_disconnect(int fd);

// ---- Server ----

struct NbdClient;
struct NbdExport;

// Notifier with the export it closes.
struct NbdEjectNotifier {
    Notifier notifier{};
    NbdExport *exp = nullptr;
};

struct NbdExport {
    int refcount = 0;
    void (*close)(NbdExport *exp) = nullptr;
    BlockBackend *blk = nullptr;
    char *name = nullptr;
    char *description = nullptr;
    int64_t dev_offset = 0;
    int64_t size = 0;
    uint16_t nbdflags = 0;
    std::list<NbdClient *> clients;
    AioContext *ctx = nullptr;
    BlockBackend *eject_notifier_blk = nullptr;
    NbdEjectNotifier eject_notifier;
};

struct NbdMetaContexts {
    char export_name[NBD_MAX_NAME_SIZE + 1] = {};
    bool valid = false;
    bool base_allocation = false;
};

// A request buffer kept for the client's next request.
struct NbdSpareBuffer {
    uint8_t *data;
    size_t size;  // usable bytes
    size_t align; // the alignment it was made with
};

struct NbdClient {
    int refcount = 0;
    void (*close_fn)(NbdClient *client, bool negotiated) = nullptr;
    NbdExport *exp = nullptr;
    ZCryptoTLSCreds *tlscreds = nullptr;
    char *tlsauthz = nullptr;
    ZIOChannelSocket *sioc = nullptr;
    ZIOChannel *ioc = nullptr;
    Coroutine *recv_coroutine = nullptr;
    CoMutex send_lock{};
    Coroutine *send_coroutine = nullptr;
    int nb_requests = 0;
    bool closing = false;
    bool structured_reply = false;
    NbdMetaContexts export_meta;
    uint32_t opt = 0;
    uint32_t optlen = 0;
    // Buffers of finished requests: mapping a fresh one per request costs
    // more than the read it carries.
    std::vector<NbdSpareBuffer> spare_buffers;
};

enum NbdExportRemoveMode : int { NBD_EXPORT_REMOVE_SAFE = 0, NBD_EXPORT_REMOVE_HARD = 1 };

NbdExport *nbd_export_new(BlockNode *bs, int64_t dev_offset, int64_t size, uint16_t nbdflags,
                          void (*close)(NbdExport *), bool writethrough, BlockBackend *on_eject_blk,
                          Error **errp);
void nbd_export_set_name(NbdExport *exp, const char *name);
void nbd_export_set_description(NbdExport *exp, const char *description);
NbdExport *nbd_export_find(const char *name);
void nbd_export_get(NbdExport *exp);
void nbd_export_put(NbdExport *exp);
void nbd_export_close(NbdExport *exp);
void nbd_export_remove(NbdExport *exp, NbdExportRemoveMode mode, Error **errp);
void nbd_export_close_all();
BlockBackend *nbd_export_get_blockdev(NbdExport *exp);

void nbd_client_new(NbdExport *exp, ZIOChannelSocket *sioc, ZCryptoTLSCreds *tlscreds,
                    const char *tlsauthz, void (*close_fn)(NbdClient *, bool));
void nbd_client_get(NbdClient *client);
void nbd_client_put(NbdClient *client);
void nbd_client_close(NbdClient *client, bool negotiated);
// Answers an option that carries data it must not have; fatal ends the
// option phase.
int nbd_reject_length(NbdClient *client, bool fatal, Error **errp);

// The program's one server (the monitor's nbd-server-* commands).
struct SocketAddress;
void nbd_server_start(SocketAddress *addr, const char *tls_creds, Error **errp);
// The first bound port of the running server's listener, or -1.
int nbd_server_port();
