// Key-value texts into trees of value objects.
//
// The text is parsed into nested dictionaries first, one level per key
// fragment, with every fragment kept as written; afterwards each dictionary
// whose keys are all decimal numbers becomes a list, ordered by index.
#include "util/osdep.h"
#include "util/keyval.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <string>

#include "util/cutils.h"
#include "util/error.h"
#include "zapi/util.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/zstring.h"

namespace {

// A key fragment with its terminating NUL fits this buffer size.
constexpr size_t KEY_FRAGMENT_BUF = 128;

// The fragments that lead to a dictionary, innermost first.
struct KeyvalPath {
    const char *fragment;
    const KeyvalPath *outer;
};

// The index a fragment stands for, -EINVAL when it does not begin with a
// digit.  Indexes beyond INT32_MAX read as INT32_MAX, which only ever shows
// up as a missing lower index.
int keyval_fragment_index(const char *key, const char **end)
{
    if (!isdigit(static_cast<unsigned char>(key[0]))) {
        return -EINVAL;
    }
    uint32_t index;
    int ret = zyva_strtoul(key, end, 10, &index);
    if (ret == -ERANGE || (ret == 0 && index > INT32_MAX)) {
        return INT32_MAX;
    }
    if (ret < 0) {
        return ret;
    }
    return static_cast<int>(index);
}

// "a.b." for fragment b inside a; empty for the top level.
std::string keyval_path_text(const KeyvalPath *path)
{
    if (!path) {
        return {};
    }
    return keyval_path_text(path->outer) + path->fragment + ".";
}

// Stores value (taking it over) under fragment in cur, or with a null value
// descends: returns the dictionary under fragment, made when missing.  A
// member of the other shape fails, naming the key up to key_end.
ZObject *keyval_parse_put(ZDict *cur, const char *fragment, ZString *value, const char *key,
                          const char *key_end, Error **errp)
{
    ZObject *old = zdict_get(cur, fragment);
    if (old) {
        if (zobject_type(old) != (value ? ZTYPE_ZSTRING : ZTYPE_ZDICT)) {
            error_set_generic(errp, "Parameters '%.*s.*' used inconsistently",
                              static_cast<int>(key_end - key), key);
            zobject_unref(value);
            return nullptr;
        }
        if (!value) {
            return old;
        }
    }
    ZObject *member = value ? static_cast<ZObject *>(value) : zdict_new();
    // An existing text is replaced: the last value wins.
    zdict_put_obj(cur, fragment, member);
    return member;
}

// Returns the position after the element, or null.
const char *keyval_parse_one(ZDict *zdict, const char *params, const char *implied_key,
                             Error **errp)
{
    const char *key = params;
    size_t len = strcspn(params, "=,");
    if (implied_key && len && key[len] != '=') {
        // A bare value of the implied key.
        key = implied_key;
        len = strlen(implied_key);
    }
    const char *key_end = key + len;

    // s walks the fragments; fragment holds the previous one, which names
    // the member of cur that s descends into.
    char fragment[KEY_FRAGMENT_BUF];
    ZDict *cur = zdict;
    const char *s = key;
    for (;;) {
        int ret;
        const char *end;
        if (s != key && keyval_fragment_index(s, &end) >= 0) {
            ret = static_cast<int>(end - s);
        } else {
            ret = parse_zapi_name(s, false);
        }
        size_t flen = ret < 0 ? 0 : static_cast<size_t>(ret);
        assert(s + flen <= key_end);
        if (!flen || (s + flen < key_end && s[flen] != '.')) {
            assert(key != implied_key);
            error_set_generic(errp, "Invalid parameter '%.*s'", static_cast<int>(key_end - key),
                              key);
            return nullptr;
        }
        if (flen >= sizeof(fragment)) {
            assert(key != implied_key);
            bool whole = s == key && s + flen == key_end;
            error_set_generic(errp, "Parameter%s '%.*s' is too long", whole ? "" : " fragment",
                              static_cast<int>(flen), s);
            return nullptr;
        }
        if (s != key) {
            ZObject *next = keyval_parse_put(cur, fragment, nullptr, key, s - 1, errp);
            if (!next) {
                return nullptr;
            }
            cur = zobject_to<ZDict>(next);
            assert(cur);
        }
        memcpy(fragment, s, flen);
        fragment[flen] = '\0';
        s += flen;
        if (*s != '.') {
            break;
        }
        s++;
    }

    if (key == implied_key) {
        assert(!*s);
        s = params;
    } else {
        if (*s != '=') {
            error_set_generic(errp, "Expected '=' after parameter '%.*s'",
                              static_cast<int>(s - key), key);
            return nullptr;
        }
        s++;
    }

    ZString *value = zstring_new();
    while (*s) {
        if (*s == ',') {
            s++;
            if (*s != ',') {
                break;
            }
        }
        zstring_append_chr(value, *s++);
    }
    if (!keyval_parse_put(cur, fragment, value, key, key_end, errp)) {
        return nullptr;
    }
    return s;
}

// Turns every dictionary below cur whose keys are all indexes into a list,
// bottom-up.  Returns cur itself (no new reference) or a new list.
ZObject *keyval_listify(ZDict *cur, const KeyvalPath *path, Error **errp)
{
    bool has_index = false;
    bool has_member = false;

    for (const ZDictEntry *e = zdict_first(cur); e; e = zdict_next(cur, e)) {
        if (keyval_fragment_index(zdict_entry_key(e), nullptr) >= 0) {
            has_index = true;
        } else {
            has_member = true;
        }
        ZDict *child = zobject_to<ZDict>(zdict_entry_value(e));
        if (!child) {
            continue;
        }
        KeyvalPath inner = {zdict_entry_key(e), path};
        ZObject *converted = keyval_listify(child, &inner, errp);
        if (!converted) {
            return nullptr;
        }
        if (converted != child) {
            // Replaces the value in place; the entry and the walk stay valid.
            zdict_put_obj(cur, zdict_entry_key(e), converted);
        }
    }

    if (has_index && has_member) {
        error_set_generic(errp, "Parameters '%s*' used inconsistently",
                          keyval_path_text(path).c_str());
        return nullptr;
    }
    if (!has_index) {
        return cur;
    }

    // Members at an index at or beyond their number cannot all be present:
    // one lower index must be missing, which is what gets reported.
    size_t nelt = zdict_size(cur);
    ZObject **elt = g_new0(ZObject *, nelt);
    int max_index = -1;
    for (const ZDictEntry *e = zdict_first(cur); e; e = zdict_next(cur, e)) {
        int index = keyval_fragment_index(zdict_entry_key(e), nullptr);
        assert(index >= 0);
        if (index > max_index) {
            max_index = index;
        }
        if (static_cast<size_t>(index) < nelt) {
            elt[index] = zdict_entry_value(e);
        }
    }

    size_t count = std::min(nelt, static_cast<size_t>(max_index) + 1);
    ZList *list = zlist_new();
    for (size_t i = 0; i < count; i++) {
        if (!elt[i]) {
            error_set_generic(errp, "Parameter '%s%d' missing", keyval_path_text(path).c_str(),
                              static_cast<int>(i));
            g_free(elt);
            zobject_unref(list);
            return nullptr;
        }
        zobject_ref(elt[i]);
        zlist_append_obj(list, elt[i]);
    }
    g_free(elt);
    return list;
}

} // namespace

ZDict *keyval_parse(const char *params, const char *implied_key, Error **errp)
{
    ZDict *zdict = zdict_new();
    const char *s = params;

    while (*s) {
        s = keyval_parse_one(zdict, s, implied_key, errp);
        if (!s) {
            zobject_unref(zdict);
            return nullptr;
        }
        implied_key = nullptr;
    }

    ZObject *listified = keyval_listify(zdict, nullptr, errp);
    if (!listified) {
        zobject_unref(zdict);
        return nullptr;
    }
    // The first fragment of a key is never an index, so the top level stays
    // a dictionary.
    assert(listified == zdict);
    return zdict;
}
