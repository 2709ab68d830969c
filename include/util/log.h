// The log: one text stream for diagnostic output, the items that "-d"
// selects and every trace line.  It goes to the standard error stream unless
// "-D" names a file.
//
// No lock guards the log state: the mask and the stream are changed only on
// the main thread (start-up, monitor commands).  Writers on any thread print
// through the stream with the C library's stream locking; a record of
// several prints (a code dump) is written under the log lock, so that the
// records of several threads do not interleave.
#pragma once

#include "util/osdep.h"

#include <atomic>

struct Error;

// Item bits of the log mask.
enum : uint32_t {
    CPU_LOG_TB_OUT_ASM = 0x1,
    CPU_LOG_TB_IN_ASM = 0x2,
    CPU_LOG_TB_OP = 0x4,
    CPU_LOG_TB_OP_OPT = 0x8,
    CPU_LOG_INT = 0x10,
    CPU_LOG_EXEC = 0x20,
    CPU_LOG_PCALL = 0x40,
    CPU_LOG_TB_CPU = 0x100,
    CPU_LOG_RESET = 0x200,
    LOG_UNIMP = 0x400,
    LOG_GUEST_ERROR = 0x800,
    CPU_LOG_MMU = 0x1000,
    CPU_LOG_TB_NOCHAIN = 0x2000,
    CPU_LOG_PAGE = 0x4000,
    // Not an item: set by "trace:" items and always by zyva_set_log; gates
    // every trace line.
    LOG_TRACE = 0x8000,
    CPU_LOG_TB_OP_IND = 0x10000,
};

struct ZyvaLogItem {
    uint32_t mask;
    const char *name;
    const char *help;
};

// The "-d" vocabulary; ends with an entry of mask 0.
extern const ZyvaLogItem zyva_log_items[];

extern std::atomic<uint32_t> zyva_loglevel;
// The open log stream, or null.
extern std::atomic<FILE *> zyva_logfile;

static inline bool zyva_log_mask_has(uint32_t bits)
{
    return (zyva_loglevel.load(std::memory_order_relaxed) & bits) != 0;
}

// Prints to the log stream; returns the characters written, 0 with no stream
// or when the print fails.
int zyva_log(const char *fmt, ...) ZYVA_PRINTF(1, 2);
int zyva_log_vprintf(const char *fmt, va_list ap) ZYVA_PRINTF(1, 0);

// Sets the mask (always with LOG_TRACE added) and opens the stream when none
// is open; a file that cannot be opened ends the program with status 1.
void zyva_set_log(uint32_t log_flags);
// Sets the file name ("%d" stands for the process id) and reopens the log.
void zyva_set_log_filename(const char *filename, Error **errp);
// Gives the stream a private line buffer instead of none (before the first
// open).
void zyva_log_needs_buffers();
void zyva_log_flush();

// Bracket one record of several prints.  Only records take the lock (single
// prints do not wait for it); a thread may take it again inside its own
// record.
void zyva_log_lock();
void zyva_log_unlock();
// Closes the stream unless it is stderr, and forgets it in either case.
void zyva_log_close();

// The mask for a comma-separated list of item names; 0 when one is unknown.
uint32_t zyva_str_to_log_mask(const char *str);
void zyva_print_log_usage(FILE *f);

// Replaces the address filter with the ranges of a comma-separated list of
// "a+size", "a-size" or "a..b" items.  A failing list leaves the ranges
// before the failure in force.
void zyva_set_dfilter_ranges(const char *filter_spec, Error **errp);
// True when no filter is set or a range of the filter holds addr.
bool zyva_log_in_addr_range(uint64_t addr);

// Always false here: the program never detaches from its terminal.
bool is_daemonized();
