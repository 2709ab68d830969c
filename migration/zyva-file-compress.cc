// Compressed blocks of a saved-state stream and the copy of a memory-only
// stream into another: what RAM migration's compression workers produce.
#include "util/osdep.h"

#include "migration/zyva-file.h"
#include "zyva-file-internal.h"

#include "util/error-report.h"

#include <zlib.h>

ssize_t zyva_file_put_compression_data(ZYVAFile *f, const uint8_t *p, size_t size, int level)
{
    if (f->last_error) {
        return 0;
    }
    constexpr ssize_t header = sizeof(uint32_t);
    ssize_t room = IO_BUF_SIZE - f->buf_index - header;
    if (room < ssize_t(compressBound(size))) {
        if (!zyva_file_is_writable(f)) {
            return -1;
        }
        zyva_file_flush(f);
        room = IO_BUF_SIZE - f->buf_index - header;
        if (room < ssize_t(compressBound(size))) {
            return -1;
        }
    }

    uint8_t *block = f->buf + f->buf_index;
    uLongf compressed = uLongf(room);
    if (compress2(block + header, &compressed, p, size, level) != Z_OK) {
        error_report("Compress Failed!");
        return 0;
    }
    block[0] = uint8_t(compressed >> 24);
    block[1] = uint8_t(compressed >> 16);
    block[2] = uint8_t(compressed >> 8);
    block[3] = uint8_t(compressed);
    f->bytes_xfer += header;

    ssize_t used = header + ssize_t(compressed);
    if (zyva_file_is_writable(f)) {
        // The length word and the data are entered as one run, so no
        // flush can send one without the other.  A flush that entering
        // triggers sends them and empties the buffer.
        if (zyva_file_add_to_iovec(f, block, size_t(used), false)) {
            return used;
        }
    }
    f->buf_index += int(used);
    if (f->buf_index == IO_BUF_SIZE) {
        zyva_file_flush(f);
    }
    return used;
}

int zyva_file_put_file(ZYVAFile *f, ZYVAFile *src)
{
    int len = src->buf_index;
    if (len == 0) {
        return 0;
    }
    zyva_file_put_buffer(f, src->buf, size_t(len));
    src->buf_index = 0;
    src->iovcnt = 0;
    return len;
}
