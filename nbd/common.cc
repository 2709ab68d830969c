// The parts of the NBD protocol both ends share: printable names, error
// translation, exact channel reads and writes, and the TLS handshake wait.
#include "util/osdep.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>

#include "block/nbd.h"
#include "io/channel.h"
#include "io/task.h"
#include "trace/trace-nbd.h"
#include "util/error.h"

// This and the other name tables serve traces and error messages. They return static strings that
// must not be freed, and a text even for values they do not know, so callers can print values
// straight from the peer without a null check.
const char *nbd_option_name(uint32_t opt)
{
    switch (opt) {
    case NBD_OPT_EXPORT_NAME:
        return "export name";
    case NBD_OPT_ABORT:
        return "abort";
    case NBD_OPT_LIST:
        return "list";
    case NBD_OPT_STARTTLS:
        return "starttls";
    case NBD_OPT_INFO:
        return "info";
    case NBD_OPT_GO:
        return "go";
    case NBD_OPT_STRUCTURED_REPLY:
        return "structured reply";
    case NBD_OPT_LIST_META_CONTEXT:
        return "list meta context";
    case NBD_OPT_SET_META_CONTEXT:
        return "set meta context";
    default:
        return "<unknown>";
    }
}

const char *nbd_reply_name(uint32_t type)
{
    switch (type) {
    case NBD_REP_ACK:
        return "ack";
    case NBD_REP_SERVER:
        return "server";
    case NBD_REP_INFO:
        return "info";
    case NBD_REP_META_CONTEXT:
        return "meta context";
    case NBD_REP_ERR_UNSUP:
        return "unsupported";
    case NBD_REP_ERR_POLICY:
        return "denied by policy";
    case NBD_REP_ERR_INVALID:
        return "invalid";
    case NBD_REP_ERR_PLATFORM:
        return "platform lacks support";
    case NBD_REP_ERR_TLS_REQD:
        return "TLS required";
    case NBD_REP_ERR_UNKNOWN:
        return "export unknown";
    case NBD_REP_ERR_SHUTDOWN:
        return "server shutting down";
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        return "block size required";
    default:
        return "<unknown>";
    }
}

const char *nbd_info_name(uint16_t info)
{
    switch (info) {
    case NBD_INFO_EXPORT:
        return "export";
    case NBD_INFO_NAME:
        return "name";
    case NBD_INFO_DESCRIPTION:
        return "description";
    case NBD_INFO_BLOCK_SIZE:
        return "block size";
    default:
        return "<unknown>";
    }
}

const char *nbd_command_name(uint16_t cmd)
{
    switch (cmd) {
    case NBD_CMD_READ:
        return "read";
    case NBD_CMD_WRITE:
        return "write";
    case NBD_CMD_DISC:
        return "disconnect";
    case NBD_CMD_FLUSH:
        return "flush";
    case NBD_CMD_TRIM:
        return "trim";
    case NBD_CMD_WRITE_ZEROES:
        return "write zeroes";
    case NBD_CMD_BLOCK_STATUS:
        return "block status";
    default:
        return "<unknown>";
    }
}

const char *nbd_chunk_type_name(uint16_t type)
{
    switch (type) {
    case NBD_REPLY_TYPE_NONE:
        return "none";
    case NBD_REPLY_TYPE_OFFSET_DATA:
        return "data";
    case NBD_REPLY_TYPE_OFFSET_HOLE:
        return "hole";
    case NBD_REPLY_TYPE_BLOCK_STATUS:
        return "block status";
    case NBD_REPLY_TYPE_ERROR:
        return "generic error";
    case NBD_REPLY_TYPE_ERROR_OFFSET:
        return "error at offset";
    default:
        // Unknown chunk types still differ in one way that matters: the error bit says whether the
        // chunk reports a failure, so the name keeps that distinction.
        return (type & NBD_REPLY_ERR_BIT) ? "<unknown error>" : "<unknown>";
    }
}

const char *nbd_error_name(uint32_t err)
{
    switch (err) {
    case NBD_SUCCESS:
        return "success";
    case NBD_EPERM:
        return "EPERM";
    case NBD_EIO:
        return "EIO";
    case NBD_ENOMEM:
        return "ENOMEM";
    case NBD_EINVAL:
        return "EINVAL";
    case NBD_ENOSPC:
        return "ENOSPC";
    case NBD_EOVERFLOW:
        return "EOVERFLOW";
    case NBD_ESHUTDOWN:
        return "ESHUTDOWN";
    default:
        return "<unknown>";
    }
}

// Takes a positive errno and narrows it to the few values the protocol has. Several host errors
// share one: EROFS becomes NBD_EPERM and EFBIG becomes NBD_ENOSPC. Any other value, a negative one
// included, becomes NBD_EINVAL.
uint32_t nbd_errno_from_host(int err)
{
    switch (err) {
    case 0:
        return NBD_SUCCESS;
    case EPERM:
    case EROFS:
        return NBD_EPERM;
    case EIO:
        return NBD_EIO;
    case ENOMEM:
        return NBD_ENOMEM;
    case EFBIG:
    case ENOSPC:
        return NBD_ENOSPC;
    case EOVERFLOW:
        return NBD_EOVERFLOW;
    case ESHUTDOWN:
        return NBD_ESHUTDOWN;
    default:
        return NBD_EINVAL;
    }
}

// Returns a positive errno, so callers that work with negative codes must negate it. It does not
// fully undo nbd_errno_from_host: EROFS sent by one end arrives as EPERM at the other.
int nbd_errno_to_host(uint32_t err)
{
    switch (err) {
    case NBD_SUCCESS:
        return 0;
    case NBD_EPERM:
        return EPERM;
    case NBD_EIO:
        return EIO;
    case NBD_ENOMEM:
        return ENOMEM;
    case NBD_EINVAL:
        return EINVAL;
    case NBD_ENOSPC:
        return ENOSPC;
    case NBD_EOVERFLOW:
        return EOVERFLOW;
    case NBD_ESHUTDOWN:
        return ESHUTDOWN;
    default:
        // A value outside the table still has to count as a failure, so it is traced and turned
        // into EINVAL.
        trace_nbd_unknown_error(int(err));
        return EINVAL;
    }
}

// Reads exactly size bytes or fails with -EIO. The end of the stream is a failure here too; use
// nbd_read_eof where it may be expected.
int nbd_read(ZIOChannel *ioc, void *buf, size_t size, Error **errp)
{
    return zio_channel_read_all(ioc, static_cast<char *>(buf), size, errp) < 0 ? -EIO : 0;
}

int nbd_write(ZIOChannel *ioc, const void *buf, size_t size, Error **errp)
{
    return zio_channel_write_all(ioc, static_cast<const char *>(buf), size, errp) < 0 ? -EIO : 0;
}

// Returns 1 when the buffer was filled, 0 when the stream ended before the first byte, and -EIO
// otherwise, including an end partway through.
int nbd_read_eof(ZIOChannel *ioc, void *buf, size_t size, Error **errp)
{
    // A read of zero bytes could not tell success from the end of the stream.
    assert(size);
    int ret = zio_channel_read_all_eof(ioc, static_cast<char *>(buf), size, errp);
    return ret < 0 ? -EIO : ret;
}

// Channels cannot seek, so unwanted bytes are read into a scratch buffer and dropped. A size of 0
// succeeds without touching the channel.
int nbd_skip_bytes(ZIOChannel *ioc, size_t size, Error **errp)
{
    constexpr size_t piece = 65536;
    char small[1024];
    std::unique_ptr<char[]> big;
    char *buf = small;
    // Small skips use the stack buffer; larger ones get a heap buffer of at most 65536 bytes,
    // whatever size the peer announced. In both cases the buffer holds the largest n of the loop:
    // 70000 bytes are read as 65536 and then 4464.
    if (size > sizeof(small)) {
        big.reset(new char[std::min(size, piece)]);
        buf = big.get();
    }
    while (size > 0) {
        size_t n = std::min(size, piece);
        int ret = nbd_read(ioc, buf, n, errp);
        if (ret < 0) {
            return ret;
        }
        size -= n;
    }
    return 0;
}

// Completion callback for the handshake; opaque is the waiting side's NbdTLSHandshakeData. The
// error and the complete flag are stored before the loop is told to quit, so the waiter finds both
// once it resumes.
void nbd_tls_handshake_done(ZIOTask *task, void *opaque)
{
    auto *data = static_cast<NbdTLSHandshakeData *>(opaque);
    zio_task_propagate_error(task, &data->error);
    // Set on failure as well, since it means finished and not successful. It covers the case where
    // the handshake ends before the waiter has started the loop.
    data->complete = true;
    g_main_loop_quit(data->loop);
}
