// Streams over memory: the writing one appends what is flushed to the
// caller's byte array, the reading one hands out a private copy of bytes.
#include "util/osdep.h"

#include "migration/zyva-file-buffer.h"

#include "migration/zyva-file.h"

#include <algorithm>
#include <span>
#include <vector>

namespace {

ssize_t output_writev(void *opaque, struct iovec *iov, int iovcnt, int64_t pos)
{
    auto *out = static_cast<GByteArray *>(opaque);
    ssize_t done = 0;
    for (int i = 0; i < iovcnt; i++) {
        g_byte_array_append(out, static_cast<const guint8 *>(iov[i].iov_base),
                            guint(iov[i].iov_len));
        done += ssize_t(iov[i].iov_len);
    }
    return done;
}

const ZYVAFileOps output_ops = {
    .writev_buffer = output_writev,
};

struct InputChannel {
    std::vector<uint8_t> bytes;
    size_t max_chunk;
};

ssize_t input_get_buffer(void *opaque, uint8_t *buf, int64_t pos, size_t size)
{
    auto *in = static_cast<InputChannel *>(opaque);
    if (pos < 0 || size_t(pos) >= in->bytes.size()) {
        return 0;
    }
    size_t n = std::min(size, in->bytes.size() - size_t(pos));
    if (in->max_chunk) {
        n = std::min(n, in->max_chunk);
    }
    memcpy(buf, in->bytes.data() + pos, n);
    return ssize_t(n);
}

int input_close(void *opaque)
{
    delete static_cast<InputChannel *>(opaque);
    return 0;
}

const ZYVAFileOps input_ops = {
    .get_buffer = input_get_buffer,
    .close = input_close,
};

} // namespace

ZYVAFile *zyva_file_new_output_buffer(GByteArray *out)
{
    return zyva_file_open_ops(out, &output_ops);
}

ZYVAFile *zyva_file_new_input_buffer(std::span<const uint8_t> bytes, size_t max_chunk)
{
    auto *in = new InputChannel{{bytes.begin(), bytes.end()}, max_chunk};
    return zyva_file_open_ops(in, &input_ops);
}
