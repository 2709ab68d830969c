// Error records: how every function of zyva reports a failure to its caller.
//
// A function that can fail takes `Error **errp` last.  On failure it fills
// *errp with a new record and returns its own failure value.  Callers handle
// the error, pass it on with error_propagate(), or add context with
// error_prepend().  NULL discards errors; &error_abort and &error_fatal are
// the two special destinations.
#pragma once

#include "util/osdep.h"

// The classes the machine protocol reports; numbered as sent.
enum ErrorClass : int32_t {
    ERROR_CLASS_GENERIC_ERROR = 0,
    ERROR_CLASS_COMMAND_NOT_FOUND = 1,
    ERROR_CLASS_DEVICE_NOT_ACTIVE = 2,
    ERROR_CLASS_DEVICE_NOT_FOUND = 3,
    ERROR_CLASS_KVM_MISSING_CAP = 4,
    ERROR_CLASS__MAX = 5,
};

struct Error;

// Special destinations.
extern Error *error_abort;
extern Error *error_fatal;

// Setters.  The macros supply the raising site; the *_internal functions
// take it explicitly.
void error_setv(Error **errp, const char *src, int line, const char *func,
                ErrorClass err_class, const char *fmt, va_list ap, const char *suffix)
    ZYVA_PRINTF(6, 0);
void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...) ZYVA_PRINTF(6, 7);
void error_set_generic_internal(Error **errp, const char *src, int line, const char *func,
                                const char *fmt, ...) ZYVA_PRINTF(5, 6);
void error_set_errno_internal(Error **errp, const char *src, int line, const char *func,
                              int os_errno, const char *fmt, ...) ZYVA_PRINTF(6, 7);
void error_set_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                  int os_errno, const char *filename);
// The host system's error code with its system message text; on this host
// the code is an errno value.
void error_set_win32_internal(Error **errp, const char *src, int line, const char *func,
                              int win32_err, const char *fmt, ...) ZYVA_PRINTF(6, 7);

#define error_set(errp, err_class, fmt, ...) \
    error_set_internal((errp), __FILE__, __LINE__, __func__, (err_class), (fmt), ##__VA_ARGS__)
#define error_set_generic(errp, fmt, ...) \
    error_set_generic_internal((errp), __FILE__, __LINE__, __func__, (fmt), ##__VA_ARGS__)
#define error_set_errno(errp, os_errno, fmt, ...) \
    error_set_errno_internal((errp), __FILE__, __LINE__, __func__, (os_errno), (fmt), ##__VA_ARGS__)
#define error_set_file_open(errp, os_errno, filename) \
    error_set_file_open_internal((errp), __FILE__, __LINE__, __func__, (os_errno), (filename))
#define error_set_win32(errp, win32_err, fmt, ...) \
    error_set_win32_internal((errp), __FILE__, __LINE__, __func__, (win32_err), (fmt), ##__VA_ARGS__)

void error_propagate(Error **dst_errp, Error *local_err);
void error_vprepend(Error **errp, const char *fmt, va_list ap) ZYVA_PRINTF(2, 0);
void error_prepend(Error **errp, const char *fmt, ...) ZYVA_PRINTF(2, 3);
void error_append_hint(Error **errp, const char *fmt, ...) ZYVA_PRINTF(2, 3);

Error *error_copy(const Error *err);
ErrorClass error_get_class(const Error *err);
const char *error_get_message(const Error *err);
void error_free(Error *err);
void error_free_and_clear(Error **errp);

void error_report_err(Error *err);
void warn_report_err(Error *err);
void error_reportf_err(Error *err, const char *fmt, ...) ZYVA_PRINTF(2, 3);
void warn_reportf_err(Error *err, const char *fmt, ...) ZYVA_PRINTF(2, 3);
