// READ TOC answers for a CD medium with one data track, as the ATAPI and
// SCSI CD drives give them.  Addresses are logical block numbers, or with
// msf set minute/second/frame triples (block 0 is 00:02:00).
#pragma once

#include "util/osdep.h"

#include <span>

// The buffer of a READ TOC answer must hold at least this many bytes.
inline constexpr size_t CDROM_TOC_BUF_MIN = 48;

// Format 0: the track 1 descriptor (when start_track is 0 or 1) and the
// lead-out at nb_sectors (2048-byte blocks).  The answer's length, or -1
// for a start track above 1 other than 0xAA (the lead-out alone).
int cdrom_build_toc(int nb_sectors, std::span<uint8_t> buf, bool msf, int start_track);
// Format 2, the full TOC of one session; always 48 bytes.  session_num is
// not looked at: there is one session.
int cdrom_build_toc_raw(int nb_sectors, std::span<uint8_t> buf, bool msf, int session_num);
