// Packet captures in the classic pcap format (little-endian, microsecond
// stamps, Ethernet link type), and the "filter-dump" net filter that
// records the frames passing a back-end with them.
#pragma once

#include "util/osdep.h"

#include <sys/uio.h>

struct Error;

#define TYPE_FILTER_DUMP "filter-dump"

struct PcapDumpState {
    // Seconds since 1970 at the virtual clock's zero.
    int64_t start_ts;
    // -1 once closed, or after a write error.
    int fd;
    int pcap_caplen;
};

// Creates (truncates) the file and writes the file header; 0, or -1 with
// the error and nothing left open.
int net_dump_state_init(PcapDumpState *s, const char *filename, int len, Error **errp);
// Records one frame, cut at the snap length, with one vectored write; a
// write error is reported once and ends the capture.  The frame's length.
ssize_t pcap_dump_write_packet(PcapDumpState *s, const struct iovec *iov, int cnt);
// Closes the file; safe to call twice.
void net_dump_state_cleanup(PcapDumpState *s);
