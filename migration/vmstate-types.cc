// The standard field types of saved state: integers (big-endian on the
// stream), equality and bound checks, the null-pointer marker, doubles,
// byte buffers, temporaries, bitmaps and lists.
#include "util/osdep.h"

#include <algorithm>

#include "migration/vmstate.h"

#include "migration/zyva-file.h"
#include "util/error-report.h"
#include "util/intrusive-tailq.h"

#include "trace/trace-migration.h"

namespace {

template <typename T> T &elem(void *pv)
{
    return *static_cast<T *>(pv);
}

// The stream forms of the integer widths.
void put_be(ZYVAFile *f, uint64_t v, size_t bytes)
{
    switch (bytes) {
    case 1:
        zyva_file_put_byte(f, int(v));
        break;
    case 2:
        zyva_file_put_be16(f, unsigned(v));
        break;
    case 4:
        zyva_file_put_be32(f, unsigned(v));
        break;
    default:
        zyva_file_put_be64(f, v);
        break;
    }
}

uint64_t get_be(ZYVAFile *f, size_t bytes)
{
    switch (bytes) {
    case 1:
        return uint64_t(zyva_file_get_byte(f));
    case 2:
        return zyva_file_get_be16(f);
    case 4:
        return zyva_file_get_be32(f);
    default:
        return zyva_file_get_be64(f);
    }
}

// A plain integer of type T: stored as read, written as held.
template <typename T> int get_int(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    elem<T>(pv) = T(get_be(f, sizeof(T)));
    return 0;
}

template <typename T>
int put_int(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    put_be(f, uint64_t(elem<T>(pv)), sizeof(T));
    return 0;
}

// The loaded value must equal the held one; nothing is stored.
template <typename T> int get_equal(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    T loaded = T(get_be(f, sizeof(T)));
    T current = elem<T>(pv);
    if (loaded == current) {
        return 0;
    }
    if constexpr (sizeof(T) == 8) {
        error_report("%" PRIx64 " != %" PRIx64, uint64_t(current), uint64_t(loaded));
    } else {
        error_report("%x != %x", unsigned(current), unsigned(loaded));
    }
    if (field->err_hint) {
        error_printf("%s\n", field->err_hint);
    }
    return -EINVAL;
}

int get_bool(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    elem<bool>(pv) = zyva_file_get_byte(f) != 0;
    return 0;
}

int put_bool(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    zyva_file_put_byte(f, elem<uint8_t>(pv));
    return 0;
}

int get_int32_le(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    int32_t loaded = int32_t(zyva_file_get_be32(f));
    int32_t &current = elem<int32_t>(pv);
    if (loaded >= 0 && loaded <= current) {
        current = loaded;
        return 0;
    }
    error_report("Invalid value %d expecting positive value <= %d", loaded, current);
    return -EINVAL;
}

int get_nullptr(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    if (zyva_file_get_byte(f) == VMS_NULLPTR_MARKER) {
        return 0;
    }
    error_report("vmstate: get_nullptr expected VMS_NULLPTR_MARKER");
    return -EINVAL;
}

int put_nullptr(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    if (pv) {
        error_report("vmstate: put_nullptr must be called with pv == NULL");
        return -EINVAL;
    }
    zyva_file_put_byte(f, VMS_NULLPTR_MARKER);
    return 0;
}

int get_float64(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    uint64_t bits = zyva_file_get_be64(f);
    memcpy(pv, &bits, sizeof(bits));
    return 0;
}

int put_float64(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    uint64_t bits;
    memcpy(&bits, pv, sizeof(bits));
    zyva_file_put_be64(f, bits);
    return 0;
}

// The high half first, then the low half: the same bytes as a be64.
int get_cpudouble(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    uint64_t upper = zyva_file_get_be32(f);
    uint64_t bits = (upper << 32) | zyva_file_get_be32(f);
    memcpy(pv, &bits, sizeof(bits));
    return 0;
}

int put_cpudouble(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    uint64_t bits;
    memcpy(&bits, pv, sizeof(bits));
    zyva_file_put_be32(f, unsigned(bits >> 32));
    zyva_file_put_be32(f, unsigned(bits));
    return 0;
}

// A short stream leaves the rest of the buffer as it was; the stream's
// latch reports it.
int get_buffer(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    zyva_file_get_buffer(f, static_cast<uint8_t *>(pv), size);
    return 0;
}

int put_buffer(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    zyva_file_put_buffer(f, static_cast<const uint8_t *>(pv), size);
    return 0;
}

constexpr size_t UNUSED_PIECE = 1024;

int get_unused_buffer(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    uint8_t scratch[UNUSED_PIECE];
    while (size > 0) {
        size_t piece = std::min(size, UNUSED_PIECE);
        zyva_file_get_buffer(f, scratch, piece);
        size -= piece;
    }
    return 0;
}

int put_unused_buffer(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    static const uint8_t zeros[UNUSED_PIECE] = {};
    while (size > 0) {
        size_t piece = std::min(size, UNUSED_PIECE);
        zyva_file_put_buffer(f, zeros, piece);
        size -= piece;
    }
    return 0;
}

// A temporary record of size bytes whose first word points to the parent
// (pv); the nested description's hooks move values between the two.  The
// temporary is cleared so that its hooks never see stale bytes.
int get_tmp(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    void *tmp = g_malloc0(size);
    *static_cast<void **>(tmp) = pv;
    int ret = vmstate_load_state(f, field->vmsd, tmp, field->version_id);
    g_free(tmp);
    return ret;
}

int put_tmp(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    void *tmp = g_malloc0(size);
    *static_cast<void **>(tmp) = pv;
    int ret = vmstate_save_state(f, field->vmsd, tmp, vmdesc);
    g_free(tmp);
    return ret;
}

// size bits in an array of unsigned long, one be64 per 64 bits, bit i at
// position i mod 64 of word i / 64.  This host's words are 64 bits.
static_assert(sizeof(unsigned long) == sizeof(uint64_t));

int get_bitmap(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    auto *bmp = static_cast<unsigned long *>(pv);
    for (size_t i = 0; i < DIV_ROUND_UP(size, 64); i++) {
        bmp[i] = zyva_file_get_be64(f);
    }
    return 0;
}

int put_bitmap(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    auto *bmp = static_cast<const unsigned long *>(pv);
    for (size_t i = 0; i < DIV_ROUND_UP(size, 64); i++) {
        zyva_file_put_be64(f, bmp[i]);
    }
    return 0;
}

// The list's head and links, whatever the record type: ITailHead<T> and
// ITailLink<T> have the same layout for every T.
using ErasedHead = ITailHead<void>;
using ErasedLink = ITailLink<void>;

ErasedLink *list_link(void *record, const VMStateField *field)
{
    return reinterpret_cast<ErasedLink *>(static_cast<uint8_t *>(record) + field->start);
}

int get_ztailq(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    const VMStateDescription *vmsd = field->vmsd;
    int version_id = field->version_id;
    trace_get_ztailq(vmsd->name, version_id);
    const char *refusal = nullptr;
    if (version_id > vmsd->version_id) {
        refusal = "too new";
    } else if (version_id < vmsd->minimum_version_id) {
        refusal = "too old";
    }
    if (refusal) {
        error_report("%s %s", vmsd->name, refusal);
        trace_get_ztailq_end(vmsd->name, refusal, -EINVAL);
        return -EINVAL;
    }

    auto *head = static_cast<ErasedHead *>(pv);
    while (zyva_file_get_byte(f)) {
        void *record = g_malloc0(size);
        int ret = vmstate_load_state(f, vmsd, record, version_id);
        if (ret) {
            // Not on the list yet: nothing else refers to it.
            g_free(record);
            return ret;
        }
        ErasedLink *link = list_link(record, field);
        link->next = nullptr;
        link->prev = head->last;
        link->linked = true;
        if (head->last) {
            list_link(head->last, field)->next = record;
        } else {
            head->first = record;
        }
        head->last = record;
    }
    trace_get_ztailq_end(vmsd->name, "end", 0);
    return 0;
}

int put_ztailq(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    const VMStateDescription *vmsd = field->vmsd;
    trace_put_ztailq(vmsd->name, vmsd->version_id);
    auto *head = static_cast<ErasedHead *>(pv);
    for (void *record = head->first; record; record = list_link(record, field)->next) {
        zyva_file_put_byte(f, 1);
        int ret = vmstate_save_state(f, vmsd, record, vmdesc);
        if (ret) {
            return ret;
        }
    }
    zyva_file_put_byte(f, 0);
    trace_put_ztailq_end(vmsd->name, "end");
    return 0;
}

} // namespace

const VMStateInfo vmstate_info_bool = {"bool", get_bool, put_bool};
const VMStateInfo vmstate_info_int8 = {"int8", get_int<int8_t>, put_int<int8_t>};
const VMStateInfo vmstate_info_int16 = {"int16", get_int<int16_t>, put_int<int16_t>};
const VMStateInfo vmstate_info_int32 = {"int32", get_int<int32_t>, put_int<int32_t>};
const VMStateInfo vmstate_info_int32_equal = {"int32 equal", get_equal<int32_t>, put_int<int32_t>};
const VMStateInfo vmstate_info_int32_le = {"int32 le", get_int32_le, put_int<int32_t>};
const VMStateInfo vmstate_info_int64 = {"int64", get_int<int64_t>, put_int<int64_t>};
const VMStateInfo vmstate_info_uint8 = {"uint8", get_int<uint8_t>, put_int<uint8_t>};
const VMStateInfo vmstate_info_uint16 = {"uint16", get_int<uint16_t>, put_int<uint16_t>};
const VMStateInfo vmstate_info_uint32 = {"uint32", get_int<uint32_t>, put_int<uint32_t>};
const VMStateInfo vmstate_info_uint32_equal = {"uint32 equal", get_equal<uint32_t>,
                                               put_int<uint32_t>};
const VMStateInfo vmstate_info_uint64 = {"uint64", get_int<uint64_t>, put_int<uint64_t>};
// The marker type shares the 64-bit integer's name, and the 64-bit check
// is named "int64 equal" though it compares unsigned values: both names
// travel in saved-state descriptions as they are.
const VMStateInfo vmstate_info_nullptr = {"uint64", get_nullptr, put_nullptr};
const VMStateInfo vmstate_info_uint64_equal = {"int64 equal", get_equal<uint64_t>,
                                               put_int<uint64_t>};
const VMStateInfo vmstate_info_uint8_equal = {"uint8 equal", get_equal<uint8_t>, put_int<uint8_t>};
const VMStateInfo vmstate_info_uint16_equal = {"uint16 equal", get_equal<uint16_t>,
                                               put_int<uint16_t>};
const VMStateInfo vmstate_info_float64 = {"float64", get_float64, put_float64};
const VMStateInfo vmstate_info_cpudouble = {"CPU_Double_U", get_cpudouble, put_cpudouble};
const VMStateInfo vmstate_info_buffer = {"buffer", get_buffer, put_buffer};
const VMStateInfo vmstate_info_unused_buffer = {"unused_buffer", get_unused_buffer,
                                                put_unused_buffer};
const VMStateInfo vmstate_info_tmp = {"tmp", get_tmp, put_tmp};
const VMStateInfo vmstate_info_bitmap = {"bitmap", get_bitmap, put_bitmap};
const VMStateInfo vmstate_info_ztailq = {"ztailq", get_ztailq, put_ztailq};
