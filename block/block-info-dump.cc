// Image information and snapshot rows printed for humans, through a
// printf-like callback (the monitor, or a file).
#include "util/osdep.h"

#include <time.h>

#include "block/block-info.h"
#include "block/snapshot.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zapi/zobject-output-visitor.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

// Writes size into buf as text and returns buf, so the call can sit inside an argument list. Up to
// 999 the plain number is printed. Above that, each unit shows one decimal below ten units and a
// rounded whole number from there on: 1536 gives "1.5K" and 10240 gives "10K".
char *get_human_readable_size(char *buf, int buf_size, int64_t size)
{
    static const char suffixes[] = {'K', 'M', 'G', 'T'};
    if (size <= 999) {
        snprintf(buf, size_t(buf_size), "%" PRId64, size);
        return buf;
    }
    int64_t base = 1024;
    for (size_t i = 0; i < sizeof(suffixes); i++) {
        if (size < 10 * base) {
            snprintf(buf, size_t(buf_size), "%0.1f%c", double(size) / double(base), suffixes[i]);
            break;
        }
        // A unit is used up to 999 and the next one takes over at 1000, not at 1024, which keeps
        // the number short: 1024000 is 1000K, so it moves on and prints as "1.0M". The last suffix
        // accepts whatever is left, so buf is filled for large sizes too.
        if (size < 1000 * base || i == sizeof(suffixes) - 1) {
            // Adding half a unit before the integer division rounds to nearest: 11776 is 11.5K and
            // prints as "12K".
            snprintf(buf, size_t(buf_size), "%" PRId64 "%c", (size + (base >> 1)) / base,
                     suffixes[i]);
            break;
        }
        base *= 1024;
    }
    return buf;
}

// Prints one table row, or the column titles when sn is null. Both format strings use the same
// widths and must change together for the columns to line up. Neither ends in a newline, so the
// caller adds it.
void bdrv_snapshot_dump(fprintf_function func_fprintf, void *f, const BlockSnapshotInfo *sn)
{
    if (!sn) {
        func_fprintf(f, "%-10s%-20s%7s%20s%15s", "ID", "TAG", "VM SIZE", "DATE", "VM CLOCK");
        return;
    }
    char size_buf[128], date_buf[128], clock_buf[128];
    time_t ti = time_t(sn->date_sec);
    struct tm tm;
    // The date is shown in the local time zone of the process, not in UTC.
    localtime_r(&ti, &tm);
    strftime(date_buf, sizeof(date_buf), "%Y-%m-%d %H:%M:%S", &tm);
    // The clock is in nanoseconds and hours are not wrapped into days. For example, 3661500000000
    // gives 3661 seconds and prints as "01:01:01.500".
    const uint64_t secs = sn->vm_clock_nsec / 1000000000;
    snprintf(clock_buf, sizeof(clock_buf), "%02d:%02d:%02d.%03d", int(secs / 3600),
             int((secs / 60) % 60), int(secs % 60), int((sn->vm_clock_nsec / 1000000) % 1000));
    func_fprintf(f, "%-10s%-20s%7s%20s%15s", sn->id_str, sn->name,
                 get_human_readable_size(size_buf, sizeof(size_buf), int64_t(sn->vm_state_size)),
                 date_buf, clock_buf);
}

namespace {

void dump_value(fprintf_function func_fprintf, void *f, int indentation, ZObject *obj);

// The separator after a key: containers start on the next line.
bool is_container(ZObject *obj)
{
    return zobject_type(obj) == ZTYPE_ZDICT || zobject_type(obj) == ZTYPE_ZLIST;
}

// Prints one "key: value" line per entry, four spaces per indentation level. A container gets its
// key on a line of its own and its content one level deeper through dump_value, which calls back
// here for nested dictionaries.
void dump_dict(fprintf_function func_fprintf, void *f, int indentation, ZDict *dict)
{
    for (const ZDictEntry *e = zdict_first(dict); e; e = zdict_next(dict, e)) {
        ZObject *value = zdict_entry_value(e);
        const bool composite = is_container(value);
        // The dashes are replaced in a copy, so the dictionary keeps its own key: "lazy-refcounts"
        // is shown as "lazy refcounts".
        char *key = g_strdup(zdict_entry_key(e));
        for (char *p = key; *p; p++) {
            if (*p == '-') {
                *p = ' ';
            }
        }
        // The "%*s" with an empty string prints nothing but padding, here indentation * 4 spaces.
        func_fprintf(f, "%*s%s:%c", indentation * 4, "", key, composite ? '\n' : ' ');
        g_free(key);
        dump_value(func_fprintf, f, indentation + 1, value);
        // A scalar leaves its line open and needs the newline here. A container has already ended
        // its lines, so another newline would leave a blank one.
        if (!composite) {
            func_fprintf(f, "\n");
        }
    }
}

// Works like dump_dict, with the position in brackets, counted from 0, in place of the key.
void dump_list(fprintf_function func_fprintf, void *f, int indentation, ZList *list)
{
    int i = 0;
    for (const ZListEntry *e = zlist_first(list); e; e = zlist_next(e), i++) {
        ZObject *value = zlist_entry_obj(e);
        const bool composite = is_container(value);
        func_fprintf(f, "%*s[%i]:%c", indentation * 4, "", i, composite ? '\n' : ' ');
        dump_value(func_fprintf, f, indentation + 1, value);
        if (!composite) {
            func_fprintf(f, "\n");
        }
    }
}

// Prints a scalar without indentation or newline, because the caller has already written the key
// and ends the line. The indentation matters just to the containers, which pass it on to their own
// entries.
void dump_value(fprintf_function func_fprintf, void *f, int indentation, ZObject *obj)
{
    switch (zobject_type(obj)) {
    case ZTYPE_ZNUM: {
        // The number's text is allocated for this call and freed here, while the string case below
        // prints the object's own text and frees nothing.
        char *text = znum_to_string(zobject_to<ZNum>(obj));
        func_fprintf(f, "%s", text);
        g_free(text);
        break;
    }
    case ZTYPE_ZSTRING:
        func_fprintf(f, "%s", zstring_get_str(zobject_to<ZString>(obj)));
        break;
    case ZTYPE_ZBOOL:
        func_fprintf(f, "%s", zbool_get_bool(zobject_to<ZBool>(obj)) ? "true" : "false");
        break;
    case ZTYPE_ZDICT:
        dump_dict(func_fprintf, f, indentation, zobject_to<ZDict>(obj));
        break;
    case ZTYPE_ZLIST:
        dump_list(func_fprintf, f, indentation, zobject_to<ZList>(obj));
        break;
    // Types without a case stop the program, so a new kind of value in the format-specific data
    // needs its own case here first.
    default:
        g_assert_not_reached();
    }
}

} // namespace

// Turns the typed structure into generic objects with an output visitor, then prints those. New
// fields in the structure therefore show up without a change here.
void bdrv_image_info_specific_dump(fprintf_function func_fprintf, void *f,
                                   ImageInfoSpecific *info_spec)
{
    ZObject *obj = nullptr;
    Visitor *v = zobject_output_visitor_new(&obj);
    // A conversion error ends the program through error_abort, so the lines below can rely on a
    // complete object.
    visit_type_ImageInfoSpecific(v, nullptr, &info_spec, &error_abort);
    visit_complete(v, &obj);
    visit_free(v);
    // Just the content under "data" is printed, starting one level in. It belongs to obj, so obj
    // must be released after the dump and not before.
    ZObject *data = zdict_get(zobject_to<ZDict>(obj), "data");
    dump_value(func_fprintf, f, 1, data);
    zobject_unref(obj);
}

// Prints one image and leaves out optional lines whose has_ flag is unset. It does not follow
// info->backing_image, so a caller that wants the whole chain has to walk it.
void bdrv_image_info_dump(fprintf_function func_fprintf, void *f, ImageInfo *info)
{
    char size_buf[128], dsize_buf[128];
    if (info->has_actual_size) {
        get_human_readable_size(dsize_buf, sizeof(dsize_buf), info->actual_size);
    } else {
        g_strlcpy(dsize_buf, "unavailable", sizeof(dsize_buf));
    }
    get_human_readable_size(size_buf, sizeof(size_buf), info->virtual_size);
    func_fprintf(f,
                 "image: %s\n"
                 "file format: %s\n"
                 "virtual size: %s (%" PRId64 " bytes)\n"
                 "disk size: %s\n",
                 info->filename, info->format, size_buf, info->virtual_size, dsize_buf);
    if (info->has_encrypted && info->encrypted) {
        func_fprintf(f, "encrypted: yes\n");
    }
    if (info->has_cluster_size) {
        func_fprintf(f, "cluster_size: %" PRId64 "\n", info->cluster_size);
    }
    // The line appears just for a dirty image. A clean image and one whose state is unknown both
    // print nothing.
    if (info->has_dirty_flag && info->dirty_flag) {
        func_fprintf(f, "cleanly shut down: no\n");
    }
    if (info->has_backing_filename) {
        func_fprintf(f, "backing file: %s", info->backing_filename);
        // The stored name may be relative. The resolved path is added when it differs from that
        // name, and a note is printed when it could not be resolved.
        if (!info->has_full_backing_filename) {
            func_fprintf(f, " (cannot determine actual path)");
        } else if (strcmp(info->backing_filename, info->full_backing_filename) != 0) {
            func_fprintf(f, " (actual path: %s)", info->full_backing_filename);
        }
        func_fprintf(f, "\n");
        if (info->has_backing_filename_format) {
            func_fprintf(f, "backing file format: %s\n", info->backing_filename_format);
        }
    }
    if (info->has_snapshots) {
        func_fprintf(f, "Snapshot list:\n");
        // The null row prints the column titles.
        bdrv_snapshot_dump(func_fprintf, f, nullptr);
        func_fprintf(f, "\n");
        for (SnapshotInfoList *elem = info->snapshots; elem; elem = elem->next) {
            // The row printer takes the block layer's record, so the list element is converted
            // back. g_strlcpy cuts an id or name that is too long for the fixed arrays and still
            // terminates it.
            BlockSnapshotInfo sn = {};
            g_strlcpy(sn.id_str, elem->value->id, sizeof(sn.id_str));
            g_strlcpy(sn.name, elem->value->name, sizeof(sn.name));
            sn.vm_state_size = uint64_t(elem->value->vm_state_size);
            sn.date_sec = uint32_t(elem->value->date_sec);
            sn.date_nsec = uint32_t(elem->value->date_nsec);
            // Joins the two halves that bdrv_query_snapshot_info_list split: 3661 s and 500000000
            // ns become 3661500000000. The cast comes before the multiplication so that it is done
            // in 64-bit unsigned arithmetic.
            sn.vm_clock_nsec = uint64_t(elem->value->vm_clock_sec) * 1000000000 +
                               uint64_t(elem->value->vm_clock_nsec);
            bdrv_snapshot_dump(func_fprintf, f, &sn);
            func_fprintf(f, "\n");
        }
    }
    if (info->has_format_specific) {
        func_fprintf(f, "Format specific information:\n");
        bdrv_image_info_specific_dump(func_fprintf, f, info->format_specific);
    }
}
