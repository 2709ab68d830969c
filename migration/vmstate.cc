// The interpreter of saved-state descriptions: walks a description's
// fields to write a record to a stream or read it back, with the
// subsections that follow it, and describes what it writes as JSON.
#include "util/osdep.h"

#include "migration/vmstate.h"

#include "migration/zjson.h"
#include "migration/zyva-file.h"
#include "util/error-report.h"

#include "trace/trace-migration.h"

namespace {

// The byte that starts a subsection in the stream.
constexpr int SUBSECTION_MARKER = 5;

uint8_t *at(void *opaque, size_t offset)
{
    return static_cast<uint8_t *>(opaque) + offset;
}

// The element count of a field: negative only when the count a loaded
// record holds is out of range.
int64_t vmstate_n_elems(void *opaque, const VMStateField *field)
{
    int64_t n_elems = 1;
    if (field->flags & VMS_ARRAY) {
        n_elems = field->num;
    } else if (field->flags & VMS_VARRAY_INT32) {
        n_elems = *reinterpret_cast<int32_t *>(at(opaque, field->num_offset));
    } else if (field->flags & VMS_VARRAY_UINT32) {
        n_elems = *reinterpret_cast<uint32_t *>(at(opaque, field->num_offset));
    } else if (field->flags & VMS_VARRAY_UINT16) {
        n_elems = *reinterpret_cast<uint16_t *>(at(opaque, field->num_offset));
    } else if (field->flags & VMS_VARRAY_UINT8) {
        n_elems = *at(opaque, field->num_offset);
    }
    if (field->flags & VMS_MULTIPLY_ELEMENTS) {
        n_elems *= field->num;
    }
    trace_vmstate_n_elems(field->name, int(n_elems));
    return n_elems;
}

// The element size of a field: negative only for a negative variable size.
int64_t vmstate_size(void *opaque, const VMStateField *field)
{
    int64_t size = int64_t(field->size);
    if (field->flags & VMS_VBUFFER) {
        size = *reinterpret_cast<int32_t *>(at(opaque, field->size_offset));
        if (field->flags & VMS_MULTIPLY) {
            size *= int64_t(field->size);
        }
    }
    return size;
}

// Counts and sizes come from the record, which earlier fields of the same
// load may have filled from the stream: they must not make the load write
// outside what the field holds.  0, or -EINVAL after a report.
int check_extent(const VMStateDescription *vmsd, const VMStateField *field, int64_t n_elems,
                 int64_t size)
{
    if (n_elems < 0 || n_elems > INT32_MAX || size < 0 || size > INT32_MAX) {
        error_report("%s/%s: invalid element count %" PRId64 " or size %" PRId64, vmsd->name,
                     field->name, n_elems, size);
        return -EINVAL;
    }
    if (field->capacity && !(field->flags & VMS_POINTER) &&
        uint64_t(n_elems) * uint64_t(size) > field->capacity) {
        error_report("%s/%s: %" PRId64 " elements of %" PRId64 " bytes exceed the %zu bytes of "
                     "the field",
                     vmsd->name, field->name, n_elems, size, field->capacity);
        return -EINVAL;
    }
    return 0;
}

// ---- The JSON description of a save ----

bool vmsd_can_compress(const VMStateField *field)
{
    if (field->field_exists) {
        // A field that may be absent must be described element by element.
        return false;
    }
    if (field->flags & VMS_STRUCT) {
        if (field->vmsd->subsections && field->vmsd->subsections[0]) {
            return false;
        }
        for (const VMStateField *sfield = field->vmsd->fields; sfield && sfield->name; sfield++) {
            if (!vmsd_can_compress(sfield)) {
                return false;
            }
        }
    }
    return true;
}

// The key of a field's entry: its name, or name[i] when more fields of the
// description share it (i its index among them).
char *vmsd_field_key(const VMStateDescription *vmsd, const VMStateField *field)
{
    int index = 0;
    int count = 0;
    for (const VMStateField *f = vmsd->fields; f && f->name; f++) {
        if (strcmp(f->name, field->name) == 0) {
            if (f < field) {
                index++;
            }
            count++;
        }
    }
    if (count > 1) {
        return g_strdup_printf("%s[%d]", field->name, index);
    }
    return g_strdup(field->name);
}

void vmsd_desc_field_start(const VMStateDescription *vmsd, ZJSON *vmdesc, const VMStateField *field,
                           int i, int max)
{
    if (!vmdesc) {
        return;
    }
    char *key = vmsd_field_key(vmsd, field);
    json_start_object(vmdesc, nullptr);
    json_prop_str(vmdesc, "name", key);
    g_free(key);
    if (max > 1) {
        if (vmsd_can_compress(field)) {
            json_prop_int(vmdesc, "array_len", max);
        } else {
            json_prop_int(vmdesc, "index", i);
        }
    }
    if (field->flags & VMS_STRUCT) {
        json_prop_str(vmdesc, "type", "struct");
        json_start_object(vmdesc, "struct");
    } else {
        json_prop_str(vmdesc, "type",
                      field->info && field->info->name ? field->info->name : "unknown");
    }
}

void vmsd_desc_field_end(ZJSON *vmdesc, const VMStateField *field, int64_t size)
{
    if (!vmdesc) {
        return;
    }
    if (field->flags & VMS_STRUCT) {
        json_end_object(vmdesc);
    }
    json_prop_int(vmdesc, "size", size);
    json_end_object(vmdesc);
}

// ---- Subsections ----

// The end of a subsection list: a null entry or one without a needed hook.
const VMStateDescription *vmstate_get_subsection(const VMStateDescription *const *sub,
                                                 const char *idstr)
{
    for (; sub && *sub && (*sub)->needed; sub++) {
        if (strcmp(idstr, (*sub)->name) == 0) {
            return *sub;
        }
    }
    return nullptr;
}

int vmstate_subsection_load(ZYVAFile *f, const VMStateDescription *vmsd, void *opaque)
{
    trace_vmstate_subsection_load(vmsd->name);
    size_t parent_len = strlen(vmsd->name);
    while (zyva_file_peek_byte(f, 0) == SUBSECTION_MARKER) {
        size_t len = size_t(zyva_file_peek_byte(f, 1));
        if (len < parent_len + 1) {
            trace_vmstate_subsection_load_bad(vmsd->name, "(short)", "");
            return 0;
        }
        uint8_t *name;
        if (zyva_file_peek_buffer(f, &name, len, 2) != len) {
            trace_vmstate_subsection_load_bad(vmsd->name, "(peek fail)", "");
            return 0;
        }
        char idstr[256];
        memcpy(idstr, name, len);
        idstr[len] = 0;
        if (strncmp(vmsd->name, idstr, parent_len) != 0) {
            trace_vmstate_subsection_load_bad(vmsd->name, idstr, "(prefix)");
            return 0;
        }
        const VMStateDescription *sub = vmstate_get_subsection(vmsd->subsections, idstr);
        if (!sub) {
            trace_vmstate_subsection_load_bad(vmsd->name, idstr, "(lookup)");
            return -ENOENT;
        }
        zyva_file_skip(f, 1);
        zyva_file_skip(f, 1);
        zyva_file_skip(f, int(len));
        // Subsection versions stay below 256: only the low byte counts.
        int version_id = int(zyva_file_get_be32(f) & 0xff);
        int ret = vmstate_load_state(f, sub, opaque, version_id);
        if (ret) {
            trace_vmstate_subsection_load_bad(vmsd->name, idstr, "(child)");
            return ret;
        }
    }
    trace_vmstate_subsection_load_good(vmsd->name);
    return 0;
}

int vmstate_subsection_save(ZYVAFile *f, const VMStateDescription *vmsd, void *opaque,
                            ZJSON *vmdesc)
{
    bool found = false;
    trace_vmstate_subsection_save_top(vmsd->name);
    for (const VMStateDescription *const *sub = vmsd->subsections; sub && *sub && (*sub)->needed;
         sub++) {
        const VMStateDescription *vmsdsub = *sub;
        if (!vmstate_save_needed(vmsdsub, opaque)) {
            continue;
        }
        trace_vmstate_subsection_save_loop(vmsd->name, vmsdsub->name);
        if (vmdesc) {
            if (!found) {
                json_start_array(vmdesc, "subsections");
            }
            json_start_object(vmdesc, nullptr);
        }
        found = true;

        size_t len = strlen(vmsdsub->name);
        g_assert(len < 256);
        zyva_file_put_byte(f, SUBSECTION_MARKER);
        zyva_file_put_byte(f, int(len));
        zyva_file_put_buffer(f, reinterpret_cast<const uint8_t *>(vmsdsub->name), len);
        zyva_file_put_be32(f, unsigned(vmsdsub->version_id));
        int ret = vmstate_save_state(f, vmsdsub, opaque, vmdesc);
        if (ret) {
            return ret;
        }
        if (vmdesc) {
            json_end_object(vmdesc);
        }
    }
    if (vmdesc && found) {
        json_end_array(vmdesc);
    }
    return 0;
}

} // namespace

bool vmstate_save_needed(const VMStateDescription *vmsd, void *opaque)
{
    return !vmsd->needed || vmsd->needed(opaque);
}

int vmstate_load_state(ZYVAFile *f, const VMStateDescription *vmsd, void *opaque, int version_id)
{
    trace_vmstate_load_state(vmsd->name, version_id);
    if (version_id > vmsd->version_id) {
        error_report("%s: incoming version_id %d is too new for local version_id %d", vmsd->name,
                     version_id, vmsd->version_id);
        trace_vmstate_load_state_end(vmsd->name, "too new", -EINVAL);
        return -EINVAL;
    }
    if (version_id < vmsd->minimum_version_id) {
        if (vmsd->load_state_old && version_id >= vmsd->minimum_version_id_old) {
            int ret = vmsd->load_state_old(f, opaque, version_id);
            trace_vmstate_load_state_end(vmsd->name, "old path", ret);
            return ret;
        }
        error_report("%s: incoming version_id %d is too old for local minimum version_id  %d",
                     vmsd->name, version_id, vmsd->minimum_version_id);
        trace_vmstate_load_state_end(vmsd->name, "too old", -EINVAL);
        return -EINVAL;
    }
    if (vmsd->pre_load) {
        int ret = vmsd->pre_load(opaque);
        if (ret) {
            return ret;
        }
    }

    for (const VMStateField *field = vmsd->fields; field && field->name; field++) {
        trace_vmstate_load_state_field(vmsd->name, field->name);
        bool exists = field->field_exists ? field->field_exists(opaque, version_id)
                                          : field->version_id <= version_id;
        if (!exists) {
            if (field->flags & VMS_MUST_EXIST) {
                error_report("Input validation failed: %s/%s", vmsd->name, field->name);
                return -1;
            }
            continue;
        }

        int64_t n_elems = vmstate_n_elems(opaque, field);
        int64_t size = vmstate_size(opaque, field);
        int ret = check_extent(vmsd, field, n_elems, size);
        if (ret) {
            zyva_file_set_error(f, ret);
            return ret;
        }
        uint8_t *first_elem = at(opaque, field->offset);
        if (field->flags & VMS_POINTER) {
            if ((field->flags & VMS_ALLOC) && n_elems * size > 0) {
                void *storage = g_try_malloc(size_t(n_elems * size));
                if (!storage) {
                    error_report("%s/%s: cannot allocate %" PRId64 " bytes", vmsd->name,
                                 field->name, n_elems * size);
                    zyva_file_set_error(f, -ENOMEM);
                    return -ENOMEM;
                }
                *reinterpret_cast<void **>(first_elem) = storage;
            }
            first_elem = *reinterpret_cast<uint8_t **>(first_elem);
            // The count can come from the stream: a count for storage that
            // the record does not have is a malformed stream, not a reason
            // to stop the program.
            if (!first_elem && n_elems && size) {
                error_report("%s/%s: %" PRId64 " elements for a field without storage",
                             vmsd->name, field->name, n_elems);
                zyva_file_set_error(f, -EINVAL);
                return -EINVAL;
            }
        }

        for (int64_t i = 0; i < n_elems; i++) {
            uint8_t *curr_elem = first_elem ? first_elem + size * i : nullptr;
            if (field->flags & VMS_ARRAY_OF_POINTER) {
                curr_elem = *reinterpret_cast<uint8_t **>(curr_elem);
            }
            if (!curr_elem && size) {
                // Only pointer arrays have null elements.
                g_assert(field->flags & VMS_ARRAY_OF_POINTER);
                ret = vmstate_info_nullptr.get(f, curr_elem, size_t(size), nullptr);
            } else if (field->flags & VMS_STRUCT) {
                ret = vmstate_load_state(f, field->vmsd, curr_elem, field->vmsd->version_id);
            } else {
                ret = field->info->get(f, curr_elem, size_t(size), field);
            }
            if (ret >= 0) {
                ret = zyva_file_get_error(f);
            }
            if (ret < 0) {
                zyva_file_set_error(f, ret);
                error_report("Failed to load %s:%s", vmsd->name, field->name);
                trace_vmstate_load_field_error(field->name, ret);
                return ret;
            }
        }
    }

    int ret = vmstate_subsection_load(f, vmsd, opaque);
    if (ret) {
        return ret;
    }
    if (vmsd->post_load) {
        ret = vmsd->post_load(opaque, version_id);
    }
    trace_vmstate_load_state_end(vmsd->name, "end", ret);
    return ret;
}

int vmstate_save_state(ZYVAFile *f, const VMStateDescription *vmsd, void *opaque, ZJSON *vmdesc)
{
    trace_vmstate_save_state_top(vmsd->name);
    if (vmsd->pre_save) {
        int ret = vmsd->pre_save(opaque);
        trace_vmstate_save_state_pre_save_res(vmsd->name, ret);
        if (ret) {
            error_report("pre-save failed: %s", vmsd->name);
            return ret;
        }
    }

    if (vmdesc) {
        json_prop_str(vmdesc, "vmsd_name", vmsd->name);
        json_prop_int(vmdesc, "version", vmsd->version_id);
        json_start_array(vmdesc, "fields");
    }

    for (const VMStateField *field = vmsd->fields; field && field->name; field++) {
        // A field's version plays no part in saving: it is always written.
        if (field->field_exists && !field->field_exists(opaque, vmsd->version_id)) {
            if (field->flags & VMS_MUST_EXIST) {
                error_report("Output state validation failed: %s/%s", vmsd->name, field->name);
                g_assert(!(field->flags & VMS_MUST_EXIST));
            }
            continue;
        }

        int64_t n_elems = vmstate_n_elems(opaque, field);
        int64_t size = vmstate_size(opaque, field);
        g_assert(n_elems >= 0 && size >= 0);
        uint8_t *first_elem = at(opaque, field->offset);
        if (field->flags & VMS_POINTER) {
            first_elem = *reinterpret_cast<uint8_t **>(first_elem);
            g_assert(first_elem || !n_elems || !size);
        }
        trace_vmstate_save_state_loop(vmsd->name, field->name, int(n_elems));

        ZJSON *vmdesc_loop = vmdesc;
        for (int64_t i = 0; i < n_elems; i++) {
            uint8_t *curr_elem = first_elem ? first_elem + size * i : nullptr;
            if (field->flags & VMS_ARRAY_OF_POINTER) {
                g_assert(curr_elem);
                curr_elem = *reinterpret_cast<uint8_t **>(curr_elem);
            }

            vmsd_desc_field_start(vmsd, vmdesc_loop, field, int(i), int(n_elems));
            int64_t old_offset = zyva_file_tell_fast(f);
            int ret;
            if (!curr_elem && size) {
                g_assert(field->flags & VMS_ARRAY_OF_POINTER);
                ret = vmstate_info_nullptr.put(f, curr_elem, size_t(size), nullptr, nullptr);
            } else if (field->flags & VMS_STRUCT) {
                ret = vmstate_save_state(f, field->vmsd, curr_elem, vmdesc_loop);
            } else {
                ret = field->info->put(f, curr_elem, size_t(size), field, vmdesc_loop);
            }
            if (ret) {
                error_report("Save of field %s/%s failed", vmsd->name, field->name);
                return ret;
            }
            vmsd_desc_field_end(vmdesc_loop, field, zyva_file_tell_fast(f) - old_offset);
            // One entry with array_len describes every element.
            if (vmdesc_loop && vmsd_can_compress(field)) {
                vmdesc_loop = nullptr;
            }
        }
    }

    if (vmdesc) {
        json_end_array(vmdesc);
    }
    return vmstate_subsection_save(f, vmsd, opaque, vmdesc);
}
