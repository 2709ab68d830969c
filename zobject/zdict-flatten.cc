// Flattening, crumpling, splitting and joining of dictionaries.
#include "util/osdep.h"

#include "zobject/zdict-flatten.h"
#include "util/cutils.h"

#include <climits>

namespace {

void flatten_dict(ZDict *zdict, ZDict *target, const char *prefix);

void flatten_list(ZList *zlist, ZDict *target, const char *prefix)
{
    g_assert(prefix);
    int i = 0;
    for (const ZListEntry *e = zlist_first(zlist); e; e = zlist_next(e), i++) {
        ZObject *value = zlist_entry_obj(e);
        char *new_key = g_strdup_printf("%s.%i", prefix, i);
        if (zobject_type(value) == ZTYPE_ZDICT) {
            flatten_dict(zobject_to<ZDict>(value), target, new_key);
        } else if (zobject_type(value) == ZTYPE_ZLIST) {
            flatten_list(zobject_to<ZList>(value), target, new_key);
        } else {
            zobject_ref(value);
            zdict_put_obj(target, new_key, value);
        }
        g_free(new_key);
    }
}

void flatten_dict(ZDict *zdict, ZDict *target, const char *prefix)
{
    const ZDictEntry *entry = zdict_first(zdict);
    while (entry) {
        // Take the successor first: this entry may be deleted.
        const ZDictEntry *next = zdict_next(zdict, entry);
        ZObject *value = zdict_entry_value(entry);
        char *new_key = prefix ? g_strdup_printf("%s.%s", prefix, entry->key) : nullptr;
        bool deleted = false;

        if (zobject_type(value) == ZTYPE_ZDICT) {
            flatten_dict(zobject_to<ZDict>(value), target, new_key ? new_key : entry->key);
            deleted = true;
        } else if (zobject_type(value) == ZTYPE_ZLIST) {
            flatten_list(zobject_to<ZList>(value), target, new_key ? new_key : entry->key);
            deleted = true;
        } else if (prefix) {
            zobject_ref(value);
            zdict_put_obj(target, new_key, value);
            deleted = true;
        }
        g_free(new_key);

        if (deleted) {
            // Leaves stored into the dictionary being walked may land
            // anywhere in its order, so the walk starts over; scalars
            // already there stay, which ends it.
            zdict_del(zdict, entry->key);
            next = zdict_first(zdict);
        }
        entry = next;
    }
}

// Splits a flat key at its first dot that is not half of an escaped ".."
// pair.  *prefix gets the unescaped text before it; *suffix the text after
// it (still escaped), or null when there is no separator.
void split_key(const char *key, char **prefix, const char **suffix)
{
    const char *separator = key;
    while ((separator = strchr(separator, '.'))) {
        if (separator[1] != '.') {
            break;
        }
        separator += 2;
    }
    size_t len = separator ? static_cast<size_t>(separator - key) : strlen(key);
    *suffix = separator ? separator + 1 : nullptr;

    char *out = g_strndup(key, len);
    size_t j = 0;
    for (size_t i = 0; out[i]; i++, j++) {
        if (out[i] == '.') {
            g_assert(out[i + 1] == '.');
            i++;
        }
        out[j] = out[i];
    }
    out[j] = '\0';
    *prefix = out;
}

ZObject *crumple(const ZDict *src, Error **errp)
{
    ZDict *two_level = zdict_new();
    ZDict *multi_level = nullptr;
    ZObject *result = nullptr;
    char *prefix = nullptr;

    // Pass 1: one level of nesting from the first key component.
    for (const ZDictEntry *ent = zdict_first(src); ent; ent = zdict_next(src, ent)) {
        ZObject *value = zdict_entry_value(ent);
        if (zobject_type(value) == ZTYPE_ZDICT || zobject_type(value) == ZTYPE_ZLIST) {
            error_set_generic(errp, "Value %s is not a scalar", ent->key);
            goto error;
        }

        const char *suffix;
        split_key(ent->key, &prefix, &suffix);
        ZObject *child = zdict_get(two_level, prefix);
        if (suffix) {
            ZDict *child_dict = zobject_to<ZDict>(child);
            if (!child_dict) {
                if (child) {
                    error_set_generic(errp, "Key %s prefix is already set as a scalar", prefix);
                    goto error;
                }
                child_dict = zdict_new();
                zdict_put_obj(two_level, prefix, child_dict);
            }
            zobject_ref(value);
            zdict_put_obj(child_dict, suffix, value);
        } else {
            if (child) {
                error_set_generic(errp, "Key %s prefix is already set as a dict", prefix);
                goto error;
            }
            zobject_ref(value);
            zdict_put_obj(two_level, prefix, value);
        }
        g_free(prefix);
        prefix = nullptr;
    }

    // Pass 2: every child dictionary is still flat; crumple it in turn.
    multi_level = zdict_new();
    for (const ZDictEntry *ent = zdict_first(two_level); ent; ent = zdict_next(two_level, ent)) {
        ZDict *dict = zobject_to<ZDict>(ent->value);
        if (dict) {
            ZObject *child = crumple(dict, errp);
            if (!child) {
                goto error;
            }
            zdict_put_obj(multi_level, ent->key, child);
        } else {
            zobject_ref(ent->value);
            zdict_put_obj(multi_level, ent->key, ent->value);
        }
    }
    zobject_unref(two_level);
    two_level = nullptr;

    // Pass 3: a dictionary of indices becomes a list.
    switch (zdict_is_list(multi_level, errp)) {
    case -1:
        goto error;
    case 1: {
        ZList *list = zlist_new();
        result = list;
        for (size_t i = 0; i < zdict_size(multi_level); i++) {
            char key[32];
            snprintf(key, sizeof(key), "%zu", i);
            ZObject *child = zdict_get(multi_level, key);
            if (!child) {
                // An index written in another form, such as "00".
                error_set_generic(errp, "Missing list index %zu", i);
                goto error;
            }
            zobject_ref(child);
            zlist_append_obj(list, child);
        }
        zobject_unref(multi_level);
        return result;
    }
    default:
        return multi_level;
    }

error:
    g_free(prefix);
    zobject_unref(result);
    zobject_unref(multi_level);
    zobject_unref(two_level);
    return nullptr;
}

} // namespace

void zdict_flatten(ZDict *zdict)
{
    flatten_dict(zdict, zdict, nullptr);
}

void zdict_extract_subzdict(ZDict *src, ZDict **dst, const char *start)
{
    *dst = zdict_new();
    const ZDictEntry *entry = zdict_first(src);
    while (entry) {
        const ZDictEntry *next = zdict_next(src, entry);
        const char *p;
        if (strstart(entry->key, start, &p)) {
            zobject_ref(entry->value);
            zdict_put_obj(*dst, p, entry->value);
            zdict_del(src, entry->key);
        }
        entry = next;
    }
}

int zdict_count_prefixed_entries(const ZDict *src, const char *start)
{
    int count = 0;
    for (const ZDictEntry *e = zdict_first(src); e; e = zdict_next(src, e)) {
        if (strstart(e->key, start, nullptr)) {
            if (count == INT_MAX) {
                return -ERANGE;
            }
            count++;
        }
    }
    return count;
}

void zdict_array_split(ZDict *src, ZList **dst)
{
    *dst = zlist_new();
    for (unsigned i = 0; i < UINT_MAX; i++) {
        char indexstr[32];
        char prefix[32];
        [[maybe_unused]] int snprintf_ret = snprintf(indexstr, sizeof(indexstr), "%u", i);
        g_assert(snprintf_ret < 32);
        snprintf_ret = snprintf(prefix, sizeof(prefix), "%u.", i);
        g_assert(snprintf_ret < 32);

        // Either the key "N" or keys under "N.", not both.
        bool is_subzdict = zdict_count_prefixed_entries(src, prefix) > 0;
        ZObject *subzobj = zdict_get(src, indexstr);
        if (!!subzobj == is_subzdict) {
            break;
        }
        if (is_subzdict) {
            ZDict *subzdict;
            zdict_extract_subzdict(src, &subzdict, prefix);
            g_assert(zdict_size(subzdict) > 0);
            zlist_append_obj(*dst, subzdict);
        } else {
            zobject_ref(subzobj);
            zdict_del(src, indexstr);
            zlist_append_obj(*dst, subzobj);
        }
    }
}

int zdict_array_entries(ZDict *src, const char *subzdict)
{
    size_t prefixlen = strlen(subzdict);
    g_assert(!prefixlen || subzdict[prefixlen - 1] == '.');

    size_t entries = 0;
    int i;
    for (i = 0; i < INT_MAX; i++) {
        char *prefix = g_strdup_printf("%s%u.", subzdict, static_cast<unsigned>(i));
        int subzdict_entries = zdict_count_prefixed_entries(src, prefix);
        g_free(prefix);
        if (subzdict_entries < 0) {
            return subzdict_entries;
        }
        char *key = g_strdup_printf("%s%u", subzdict, static_cast<unsigned>(i));
        bool has_key = zdict_haskey(src, key);
        g_free(key);

        if (subzdict_entries && has_key) {
            return -EINVAL;
        }
        if (!subzdict_entries && !has_key) {
            break;
        }
        entries += subzdict_entries ? static_cast<size_t>(subzdict_entries) : 1;
    }

    // Every key under the prefix must have belonged to an element.
    for (const ZDictEntry *e = zdict_first(src); e; e = zdict_next(src, e)) {
        if (!strstart(e->key, subzdict, nullptr)) {
            entries++;
        }
    }
    if (entries != zdict_size(src)) {
        return -EINVAL;
    }
    return i;
}

void zdict_join(ZDict *dest, ZDict *src, bool overwrite)
{
    const ZDictEntry *entry = zdict_first(src);
    while (entry) {
        const ZDictEntry *next = zdict_next(src, entry);
        if (overwrite || !zdict_haskey(dest, entry->key)) {
            zobject_ref(entry->value);
            zdict_put_obj(dest, entry->key, entry->value);
            zdict_del(src, entry->key);
        }
        entry = next;
    }
}

bool zdict_rename_keys(ZDict *zdict, const ZDictRenames *renames, Error **errp)
{
    for (; renames->from; renames++) {
        ZObject *value = zdict_get(zdict, renames->from);
        if (!value) {
            continue;
        }
        if (zdict_haskey(zdict, renames->to)) {
            error_set_generic(errp, "'%s' and its alias '%s' can't be used at the same time",
                              renames->to, renames->from);
            return false;
        }
        zobject_ref(value);
        zdict_put_obj(zdict, renames->to, value);
        zdict_del(zdict, renames->from);
    }
    return true;
}

int zdict_is_list(const ZDict *maybe_list, Error **errp)
{
    enum { UNKNOWN = -1, NOT_LIST = 0, IS_LIST = 1 } shape = UNKNOWN;
    ssize_t len = 0;
    ssize_t max = -1;

    for (const ZDictEntry *ent = zdict_first(maybe_list); ent;
         ent = zdict_next(maybe_list, ent)) {
        int64_t val;
        bool is_index = zyva_strtoi64(ent->key, nullptr, 10, &val) == 0;

        if (shape == UNKNOWN) {
            shape = is_index ? IS_LIST : NOT_LIST;
        } else if ((shape == IS_LIST) != is_index) {
            error_set_generic(errp, "Cannot mix list and non-list keys");
            return -1;
        }
        if (is_index) {
            len++;
            if (val > max) {
                max = static_cast<ssize_t>(val);
            }
        }
    }

    if (shape == UNKNOWN) {
        g_assert(!zdict_size(maybe_list));
        return 0;
    }
    // Written so that the largest int64 index cannot overflow.
    if (len - 1 != max) {
        error_set_generic(errp, "List indices are not contiguous, saw %zd elements but %zd largest index",
                          len, max);
        return -1;
    }
    return shape == IS_LIST;
}

ZObject *zdict_crumple(const ZDict *src, Error **errp)
{
    return crumple(src, errp);
}
