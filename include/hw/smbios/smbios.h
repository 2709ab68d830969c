// The -smbios option: the "smbios" option group and the entries it gives
// for the machine's SMBIOS tables.  An entry is a binary structure from a
// file (file=), or text fields of structure type 0 (firmware) or 1
// (system); fields given again replace the earlier value.
#pragma once

#include "util/osdep.h"

#include <cstdint>
#include <span>
#include <vector>

struct Error;
struct ZyvaOpts;

// One -smbios entry; errors in errp (nothing is kept then).  A type 1
// "uuid" also becomes the machine's UUID, as -uuid does.
void smbios_entry_add(ZyvaOpts *opts, Error **errp);

// The structures read from files, in the order given.
const std::vector<std::vector<uint8_t>> &smbios_file_entries();
// A text field of structure type 0 or 1, or null when not given.
const char *smbios_type_field(int type, const char *name);
// The firmware release of type 0 ("release=major.minor"); false when not
// given.
bool smbios_type0_release(uint8_t *major, uint8_t *minor);

// Forgets every entry (tests start afresh).
void smbios_entries_reset();
