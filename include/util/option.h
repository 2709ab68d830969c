// Option lists: named groups of typed options ("drive", "machine", ...),
// each holding any number of option sets.  A set is one use of its group,
// with an optional id and its options in the order given; it is filled from
// option strings (name=value,name=value), configuration files and
// dictionaries, and read back through typed getters with defaults.
//
// Option strings: elements are separated by single commas and ",," inside a
// value stands for one comma.  An element without "=" is a flag ("foo" sets
// foo=on, "nofoo" sets foo=off), except that the first element may be a bare
// value for the group's implied option name.  Names are at most 127 and
// values and ids at most 1023 characters; longer ones are errors.
//
// Everything here runs on the main thread.
#pragma once

#include "util/osdep.h"
#include "util/error-report.h"

struct Error;
struct ZDict;

// Numbered as stored.
enum ZyvaOptType : int32_t {
    ZYVA_OPT_STRING = 0,
    ZYVA_OPT_BOOL = 1,   // "on" or "off"
    ZYVA_OPT_NUMBER = 2, // unsigned 64-bit, any base
    ZYVA_OPT_SIZE = 3,   // unsigned 64-bit byte count with k, M, G... suffixes
};

// One described option.  Tables are static data ended by a null name.
struct ZyvaOptDesc {
    const char *name;
    ZyvaOptType type;
    const char *help;
    // Parsed by the getters when the option is absent; null for none.
    const char *def_value_str;
};

struct ZyvaOpt;
struct ZyvaOpts;

// Intrusive doubly linked lists; both ends null when empty, so that a
// static group needs no set-up.
struct ZyvaOptHead {
    ZyvaOpt *first;
    ZyvaOpt *last;
};

struct ZyvaOptsHead {
    ZyvaOpts *first;
    ZyvaOpts *last;
};

// An option group: usually a static record of the module that owns it.
struct ZyvaOptsList {
    const char *name;
    // Given to a leading element without "name=", or null.
    const char *implied_opt_name;
    // All uses merge into one set per id (and one id-less set).
    bool merge_lists;
    ZyvaOptsHead head; // sets in creation order
    // Ended by a null name.  An empty table (first name null) means the
    // group accepts any option name, all as text.
    ZyvaOptDesc desc[];
};

// One option set, owned by its group.
struct ZyvaOpts {
    char *id; // owned, or null
    ZyvaOptsList *list;
    Location loc; // where the set was made, for later messages
    ZyvaOptHead head;
    ZyvaOpts *next;
    ZyvaOpts *prev;
};

// One option, owned by its set.  A set may hold several options of one
// name; readers take the last one.
struct ZyvaOpt {
    char *name; // owned
    char *str;  // owned, never null
    // The group's descriptor, or null in a group that accepts any option.
    const ZyvaOptDesc *desc;
    union {
        bool boolean;
        uint64_t uint; // ZYVA_OPT_NUMBER and ZYVA_OPT_SIZE
    } value;
    ZyvaOpts *opts;
    ZyvaOpt *next;
    ZyvaOpt *prev;
};

// Walks the options of a set whose name equals the given one (all options
// for a null name).
struct ZyvaOptsIter {
    ZyvaOpts *opts;
    ZyvaOpt *ci;
    const char *name;
};

typedef int (*ZyvaOptsLoopFunc)(void *opaque, ZyvaOpts *opts, Error **errp);
typedef int (*ZyvaOptLoopFunc)(void *opaque, const char *name, const char *value, Error **errp);

// Value parsers; name is the option's name for messages.
bool parse_option_bool(const char *name, const char *value, bool *ret, Error **errp);
bool parse_option_number(const char *name, const char *value, uint64_t *ret, Error **errp);
bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp);

// True when the group has an empty descriptor table.
bool opts_accepts_any(const ZyvaOpts *opts);
const ZyvaOptDesc *find_desc_by_name(const ZyvaOptDesc *desc, const char *name);

// Options.
ZyvaOpt *zyva_opt_find(ZyvaOpts *opts, const char *name);
// The text of the last option of that name, else the descriptor's default
// text, else null (also for a null set).  Owned by the set or the table.
const char *zyva_opt_get(ZyvaOpts *opts, const char *name);
// Like zyva_opt_get(), but the caller owns the text and every option of
// that name is deleted.
char *zyva_opt_get_del(ZyvaOpts *opts, const char *name);
bool zyva_opt_has_help_opt(ZyvaOpts *opts);
// The getters assert that the option is of the getter's kind.  Without the
// option, the descriptor's default text is parsed; without that, defval.
bool zyva_opt_get_bool(ZyvaOpts *opts, const char *name, bool defval);
uint64_t zyva_opt_get_number(ZyvaOpts *opts, const char *name, uint64_t defval);
uint64_t zyva_opt_get_size(ZyvaOpts *opts, const char *name, uint64_t defval);
bool zyva_opt_get_bool_del(ZyvaOpts *opts, const char *name, bool defval);
uint64_t zyva_opt_get_number_del(ZyvaOpts *opts, const char *name, uint64_t defval);
uint64_t zyva_opt_get_size_del(ZyvaOpts *opts, const char *name, uint64_t defval);
// Only for groups that accept any option: deletes the last option of that
// name; -1 when there is none.
int zyva_opt_unset(ZyvaOpts *opts, const char *name);
void zyva_opt_remove(ZyvaOpt *opt);
void zyva_opt_remove_all(ZyvaOpts *opts, const char *name);
// Adds an option (at the front with prepend) and parses it by its
// descriptor; an unknown name or a bad value adds nothing.
bool opt_set(ZyvaOpts *opts, const char *name, const char *value, bool prepend, Error **errp);
bool zyva_opt_set(ZyvaOpts *opts, const char *name, const char *value, Error **errp);
// Text "on"/"off" and "%lld" respectively; the descriptor's kind is not
// checked.
bool zyva_opt_set_bool(ZyvaOpts *opts, const char *name, bool val, Error **errp);
bool zyva_opt_set_number(ZyvaOpts *opts, const char *name, uint64_t val, Error **errp);
bool zyva_opt_parse_value(ZyvaOpt *opt, Error **errp);
// Calls func for each option in order; the first non-zero result stops.
int zyva_opt_foreach(ZyvaOpts *opts, ZyvaOptLoopFunc func, void *opaque, Error **errp);
void zyva_opt_walk_start(ZyvaOptsIter *iter, ZyvaOpts *opts, const char *name);
const char *zyva_opt_walk_next(ZyvaOptsIter *iter);

// Sets.
// The set with that id (null: the id-less set), or null.
ZyvaOpts *zyva_opts_find(ZyvaOptsList *list, const char *id);
// A new set; an existing one of that id when the group merges lists or
// fail_if_exists is false (and the id-less set of a merging group).
ZyvaOpts *zyva_opts_create(ZyvaOptsList *list, const char *id, bool fail_if_exists,
                           Error **errp);
const char *zyva_opts_id(ZyvaOpts *opts);
// Takes ownership of id; the old id is not freed.
void zyva_opts_set_id(ZyvaOpts *opts, char *id);
void zyva_opts_del(ZyvaOpts *opts);
void zyva_opts_reset(ZyvaOptsList *list);
void zyva_opts_loc_restore(ZyvaOpts *opts);
bool zyva_opts_set(ZyvaOptsList *list, const char *id, const char *name, const char *value,
                   Error **errp);
// Calls func for each set in order, with the set's location current; the
// first non-zero result stops and is returned.
int zyva_opts_foreach(ZyvaOptsList *list, ZyvaOptsLoopFunc func, void *opaque, Error **errp);
// Gives each option of an accept-any set its descriptor from desc.
bool zyva_opts_validate(ZyvaOpts *opts, const ZyvaOptDesc *desc, Error **errp);
// Prints the set to stdout, items separated by sep.
void zyva_opts_print(ZyvaOpts *opts, const char *sep);
void zyva_opts_list_help(ZyvaOptsList *list);

// Option strings.
ZyvaOpts *zyva_opts_from_string(ZyvaOptsList *list, const char *params, bool permit_abbrev,
                                Error **errp);
ZyvaOpts *zyva_opts_parse_noisily(ZyvaOptsList *list, const char *params, bool permit_abbrev);
// Puts the options in front of those already in the group's set, so that
// values parsed later win.  Only for merging groups.
void zyva_opts_set_defaults(ZyvaOptsList *list, const char *params, bool permit_abbrev);
bool zyva_opts_do_parse(ZyvaOpts *opts, const char *params, const char *firstname, Error **errp);
ZyvaOpts *opts_string_to_set(ZyvaOptsList *list, const char *params, bool permit_abbrev,
                             bool defaults, Error **errp);
bool opts_fill_from_string(ZyvaOpts *opts, const char *params, const char *firstname,
                           bool prepend, Error **errp);
// Checks that need no group: an element is exactly "help" or "?"; every element
// is non-empty and the text does not end in a single comma.
bool opts_string_has_help(const char *params);
bool opts_string_is_valid(const char *params);

// Dictionaries.
ZyvaOpts *zyva_opts_from_dict(ZyvaOptsList *list, const ZDict *zdict, Error **errp);
// Moves every member the group describes into the set.
bool zyva_opts_absorb_dict(ZyvaOpts *opts, ZDict *zdict, Error **errp);
// Puts the id and the options (those list describes, when given) into zdict
// (a new one when null) as text members, deleting them from the set with
// del.
ZDict *zyva_opts_to_dict_filtered(ZyvaOpts *opts, ZDict *zdict, ZyvaOptsList *list, bool del);
ZDict *zyva_opts_to_dict(ZyvaOpts *opts, ZDict *zdict);

// A group (new when dst is null, else dst grown in place) whose table holds
// dst's descriptors followed by those of list whose names are new.
ZyvaOptsList *zyva_opts_append(ZyvaOptsList *dst, ZyvaOptsList *list);
void zyva_opts_free(ZyvaOptsList *list);
