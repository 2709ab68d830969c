// Saving a described record into memory and loading it back, for the
// tests of saved-state descriptions.
#include "util/osdep.h"

#include <span>
#include <utility>
#include <vector>

#include "migration/vmstate-test-util.h"

#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "util/error-report.h"

namespace {

// Follows the record in the stream that a load reads, as the end of a
// section would: a record's subsection check peeks one byte past it.
constexpr uint8_t END_OF_RECORD = 0x7e;

} // namespace

int vmstate_save_to_bytes(const VMStateDescription *vmsd, void *opaque, std::vector<uint8_t> *out)
{
    GByteArray *bytes = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(bytes);
    int ret = vmstate_save_state(f, vmsd, opaque, nullptr);
    int close_ret = zyva_file_close(f);
    if (ret == 0) {
        ret = close_ret;
    }
    out->assign(bytes->data, bytes->data + bytes->len);
    g_byte_array_unref(bytes);
    return ret;
}

int vmstate_load_from_bytes(const VMStateDescription *vmsd, void *opaque,
                            std::span<const uint8_t> bytes, int version_id)
{
    std::vector<uint8_t> stream(bytes.begin(), bytes.end());
    stream.push_back(END_OF_RECORD);
    ZYVAFile *f = zyva_file_new_input_buffer(stream);
    int ret = vmstate_load_state(f, vmsd, opaque, version_id < 0 ? vmsd->version_id : version_id);
    if (ret == 0) {
        ret = zyva_file_get_error(f);
    }
    // Bytes obtained from the channel minus those still unread.
    int64_t consumed = f->pos - (f->buf_size - f->buf_index);
    if (ret == 0 && consumed != int64_t(bytes.size())) {
        error_report("%s: %" PRId64 " of %zu bytes loaded", vmsd->name, consumed, bytes.size());
        ret = -EINVAL;
    }
    zyva_file_close(f);
    return ret;
}

int vmstate_save_then_load(const VMStateDescription *vmsd, void *src, void *dst,
                           std::vector<uint8_t> *bytes)
{
    std::vector<uint8_t> saved;
    int ret = vmstate_save_to_bytes(vmsd, src, &saved);
    if (ret == 0) {
        ret = vmstate_load_from_bytes(vmsd, dst, saved);
    }
    if (bytes) {
        *bytes = std::move(saved);
    }
    return ret;
}
