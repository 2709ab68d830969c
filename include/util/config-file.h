// The registry of option groups, configuration files ("-readconfig",
// "-writeconfig"), the "-set" option and flat dictionaries of dotted keys
// applied to groups.
//
// A configuration file holds one item per line: "[group]" or
// "[group \"id\"]" starts a set, "key = \"value\"" sets an option of the
// current set, and lines beginning with "#" or empty lines are skipped.
// There are no escapes: a quoted value ends at the first double quote,
// after which only blanks may follow.  An unquoted value ("key = value") is
// the rest of the line without the blanks around it; it cannot be empty
// nor hold a double quote.  Any other line is an error of its own line.
// Lines are at most CONFIG_LINE_MAX characters, keys, group names and ids
// at most CONFIG_NAME_MAX.
#pragma once

#include "util/osdep.h"
#include "util/option.h"

struct Error;
struct ZDict;

inline constexpr size_t CONFIG_LINE_MAX = 1023;
inline constexpr size_t CONFIG_NAME_MAX = 63;

// Registers a group in the configuration registry (47 groups; one more
// aborts), or in the registry of the groups that make up "-drive" (4).
void zyva_add_opts(ZyvaOptsList *list);
void zyva_add_drive_opts(ZyvaOptsList *list);

// The group of that name in a null-ended table, or null with an error.
ZyvaOptsList *find_list(ZyvaOptsList **lists, const char *group, Error **errp);
ZyvaOptsList *zyva_find_opts_err(const char *group, Error **errp);
// Reports a missing group and returns null.
ZyvaOptsList *zyva_find_opts(const char *group);
// The id-less set of a registered group, made when absent.
ZyvaOpts *zyva_find_opts_singleton(const char *group);

// Applies one "-set group.id.name=value"; 0, or -1 after reporting.
int zyva_set_option(const char *str);

// The number of group headers read, -EINVAL after a reported error, or the
// negated errno when the file cannot be opened.
int zyva_read_config_file(const char *filename);
int zyva_config_read_stream(FILE *fp, ZyvaOptsList **lists, const char *fname);
// Writes every set of every registered group.  Refuses, writing nothing,
// what would not read back the same: values holding a double quote or a
// newline, empty keys or keys holding blanks, over-long keys and ids, and
// lines over CONFIG_LINE_MAX.
bool zyva_config_write(FILE *fp, Error **errp);

// Applies the members "group.key" of a flat dictionary to each group of the
// table; members that are applied are removed.
bool zyva_config_apply_dict(ZDict *options, ZyvaOptsList **lists, Error **errp);
bool config_parse_zdict_section(ZDict *options, ZyvaOptsList *opts, Error **errp);
