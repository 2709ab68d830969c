// The buffered byte stream that saved state travels through.
//
// A stream goes one way: it writes when its operation table has
// writev_buffer, else it reads through get_buffer.  Small writes are copied
// into a fixed buffer, large runs of guest memory are queued by reference in
// a write vector; reads go through a refillable buffer with look-ahead.  The
// first error is latched: once set, writes do nothing and the caller checks
// zyva_file_get_error when a sequence is done.  Integers are big-endian.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

struct ZYVAFile;
// As exec/memory.h has it.
typedef uint64_t ram_addr_t;

inline constexpr int IO_BUF_SIZE = 32768;
inline constexpr int MAX_IOV_SIZE = 64;

// The channel under a stream.  Every slot may be null.
struct ZYVAFileOps {
    // Up to size bytes at stream position pos: the count, 0 at end of
    // stream, or a negative error (-EAGAIN: nothing can be read now).
    ssize_t (*get_buffer)(void *opaque, uint8_t *buf, int64_t pos, size_t size);
    int (*close)(void *opaque);
    int (*set_blocking)(void *opaque, bool enabled);
    // The whole vector, its first byte at stream position pos: the bytes
    // written or a negative error.
    ssize_t (*writev_buffer)(void *opaque, struct iovec *iov, int iovcnt, int64_t pos);
    // A new stream for the opposite direction on the same channel, or null.
    ZYVAFile *(*get_return_path)(void *opaque);
    int (*shut_down)(void *opaque, bool rd, bool wr);
};

// RAM hooks; nothing in this program installs them.
typedef int (*ZYVARamHook)(ZYVAFile *f, void *opaque, uint64_t flags, void *data);
typedef int (*ZYVARamSaveFunc)(ZYVAFile *f, void *opaque, ram_addr_t block_offset,
                               ram_addr_t offset, size_t size, uint64_t *bytes_sent);

struct ZYVAFileHooks {
    ZYVARamHook before_ram_iterate;
    ZYVARamHook after_ram_iterate;
    ZYVARamHook hook_ram_load;
    ZYVARamSaveFunc save_page;
};

// Kinds passed to the RAM hooks.
enum : uint64_t {
    RAM_CONTROL_SETUP = 0,
    RAM_CONTROL_ROUND = 1,
    RAM_CONTROL_HOOK = 2,
    RAM_CONTROL_FINISH = 3,
    RAM_CONTROL_BLOCK_REG = 4,
};

// Results of ram_control_save_page.
inline constexpr int RAM_SAVE_CONTROL_NOT_SUPP = -1000;
inline constexpr int RAM_SAVE_CONTROL_DELAYED = -2000;

struct ZYVAFile {
    const ZYVAFileOps *ops;
    const ZYVAFileHooks *hooks;
    void *opaque;
    // Bytes counted toward the rate limit since the last reset.
    int64_t bytes_xfer;
    // 0 or negative: no limit.  migrate-set-parameters changes it while the
    // migration thread tests it: accessed atomically.
    int64_t xfer_limit;
    // Writing: bytes handed to writev_buffer; reading: bytes obtained from
    // get_buffer (not the bytes consumed).
    int64_t pos;
    // Writing: bytes of buf in use; reading: the read position in buf.
    int buf_index;
    // Reading: valid bytes in buf.
    int buf_size;
    uint8_t buf[IO_BUF_SIZE];
    // One bit per vector entry: guest memory that may be given back to the
    // host once sent.
    uint64_t may_free;
    struct iovec iov[MAX_IOV_SIZE];
    unsigned int iovcnt;
    // 0, or the first negative error latched.
    int last_error;
};

// ---- Creation and teardown ----

// A new zero-filled stream on the channel opaque; never fails.  A table
// without any operation makes a memory-only stream (see
// zyva_file_put_file).
ZYVAFile *zyva_file_open_ops(void *opaque, const ZYVAFileOps *ops);
// Flushes, closes the channel and frees f: the latched error if any, else
// the channel's close result.
int zyva_file_close(ZYVAFile *f);
void zyva_file_set_hooks(ZYVAFile *f, const ZYVAFileHooks *hooks);
// Both directions; -ENOSYS without a shut_down operation.
int zyva_file_shutdown(ZYVAFile *f);
ZYVAFile *zyva_file_get_return_path(ZYVAFile *f);
void zyva_file_set_blocking(ZYVAFile *f, bool enabled);
bool zyva_file_is_writable(ZYVAFile *f);

// ---- Errors ----

int zyva_file_get_error(ZYVAFile *f);
// Latches ret only when nothing is latched yet.
void zyva_file_set_error(ZYVAFile *f, int ret);

// ---- Writing (nothing happens once an error is latched) ----

void zyva_file_put_byte(ZYVAFile *f, int v);
void zyva_file_put_buffer(ZYVAFile *f, const uint8_t *buf, size_t size);
// Queues buf by reference: it must stay unchanged until the next flush.
void zyva_file_put_buffer_async(ZYVAFile *f, const uint8_t *buf, size_t size, bool may_free);
void zyva_file_put_be16(ZYVAFile *f, unsigned int v);
void zyva_file_put_be32(ZYVAFile *f, unsigned int v);
void zyva_file_put_be64(ZYVAFile *f, uint64_t v);
// One length byte and the text; the text must be shorter than 256 bytes.
void zyva_file_put_counted_string(ZYVAFile *f, const char *str);
// A be32 length and the zlib stream of data: the bytes used, 0 when
// compression failed, -1 when the buffer has no room.
ssize_t zyva_file_put_compression_data(ZYVAFile *f, const uint8_t *p, size_t size, int level);
// Appends what the memory-only stream src holds to f and empties src.
int zyva_file_put_file(ZYVAFile *f, ZYVAFile *src);
void zyva_file_flush(ZYVAFile *f);

// ---- Reading ----

// The next byte, 0 when none can be had.
int zyva_file_get_byte(ZYVAFile *f);
// Bytes past the end of the stream read as 0.
unsigned int zyva_file_get_be16(ZYVAFile *f);
unsigned int zyva_file_get_be32(ZYVAFile *f);
uint64_t zyva_file_get_be64(ZYVAFile *f);
// Fewer than size only at the end of the stream or on an error.
size_t zyva_file_get_buffer(ZYVAFile *f, uint8_t *buf, size_t size);
// Below IO_BUF_SIZE and when all bytes are buffered: consumes them and
// points *buf into the stream's buffer (valid until the next read);
// otherwise copies them into the buffer *buf points to.
size_t zyva_file_get_buffer_in_place(ZYVAFile *f, uint8_t **buf, size_t size);
// The byte offset positions ahead, not consumed; 0 when it cannot be had.
int zyva_file_peek_byte(ZYVAFile *f, int offset);
// Up to size bytes from offset on, *buf into the stream's buffer; nothing
// is consumed.
size_t zyva_file_peek_buffer(ZYVAFile *f, uint8_t **buf, size_t size, size_t offset);
// Consumes n bytes when at least n are buffered, else nothing.
void zyva_file_skip(ZYVAFile *f, int size);
// buf holds 256 bytes: the length when all bytes arrived, else 0; the text
// read is always NUL-terminated.
size_t zyva_file_get_counted_string(ZYVAFile *f, char buf[256]);

// ---- Positions and rate limiting ----

// pos plus the queued vector, without flushing.
int64_t zyva_file_tell_fast(ZYVAFile *f);
// Flushes, then pos.
int64_t zyva_file_tell(ZYVAFile *f);
void zyva_file_update_position(ZYVAFile *f, int64_t size);
void zyva_file_set_rate_limit(ZYVAFile *f, int64_t limit);
int64_t zyva_file_get_rate_limit(ZYVAFile *f);
void zyva_file_reset_rate_limit(ZYVAFile *f);
// True when an error is latched or the positive limit is exceeded.
bool zyva_file_rate_limit(ZYVAFile *f);

// ---- RAM hooks ----

void ram_control_before_iterate(ZYVAFile *f, uint64_t flags);
void ram_control_after_iterate(ZYVAFile *f, uint64_t flags);
void ram_control_load_hook(ZYVAFile *f, uint64_t flags, void *data);
// RAM_SAVE_CONTROL_NOT_SUPP without a save-page hook, else the hook's
// result.
int ram_control_save_page(ZYVAFile *f, ram_addr_t block_offset, ram_addr_t offset, size_t size,
                          uint64_t *bytes_sent);
