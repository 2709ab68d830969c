// The schema record of drive throttling limits, as a plain record.
//
// Stand-in: the generated schema bindings replace this with their own
// record, its visitor and its free function.
#pragma once

#include "util/osdep.h"

// Every member is optional: has_X tells whether X was given.  Members in
// schema order, operations before bytes.
struct ThrottleLimits {
    bool has_iops_total;
    int64_t iops_total; // "iops-total"
    bool has_iops_total_max;
    int64_t iops_total_max; // "iops-total-max"
    bool has_iops_total_max_length;
    int64_t iops_total_max_length; // "iops-total-max-length"
    bool has_iops_read;
    int64_t iops_read; // "iops-read"
    bool has_iops_read_max;
    int64_t iops_read_max; // "iops-read-max"
    bool has_iops_read_max_length;
    int64_t iops_read_max_length; // "iops-read-max-length"
    bool has_iops_write;
    int64_t iops_write; // "iops-write"
    bool has_iops_write_max;
    int64_t iops_write_max; // "iops-write-max"
    bool has_iops_write_max_length;
    int64_t iops_write_max_length; // "iops-write-max-length"
    bool has_bps_total;
    int64_t bps_total; // "bps-total"
    bool has_bps_total_max;
    int64_t bps_total_max; // "bps-total-max"
    bool has_bps_total_max_length;
    int64_t bps_total_max_length; // "bps-total-max-length"
    bool has_bps_read;
    int64_t bps_read; // "bps-read"
    bool has_bps_read_max;
    int64_t bps_read_max; // "bps-read-max"
    bool has_bps_read_max_length;
    int64_t bps_read_max_length; // "bps-read-max-length"
    bool has_bps_write;
    int64_t bps_write; // "bps-write"
    bool has_bps_write_max;
    int64_t bps_write_max; // "bps-write-max"
    bool has_bps_write_max_length;
    int64_t bps_write_max_length; // "bps-write-max-length"
    bool has_iops_size;
    int64_t iops_size; // "iops-size"
};
