// Error records: creation, propagation, context and reporting.
#include "util/osdep.h"
#include "util/error.h"
#include "util/error-report.h"

// Builds heap-allocated error records and passes them up through Error ** destinations. The set
// functions all end in error_setv, which formats the message and then stores the record in the
// caller's slot or, for the addresses of error_abort and error_fatal, reports it and ends the
// process. A null destination means the caller ignores errors, so no record is built. A stored
// record has one owner, who passes it on with error_propagate or gives it up to error_free or a
// report function, which frees it.
struct Error {
    char *msg;
    ErrorClass err_class;
    const char *src;   // raising site, borrowed
    const char *func;  // raising site, borrowed
    int32_t line;
    GString *hint;     // null until the first error_append_hint()
};

// Only their addresses matter: nothing is ever stored in them, because an
// error sent there ends the process first.
Error *error_abort;
Error *error_fatal;

namespace {

// An error sent to a special destination ends the process here.
void error_handle_special(Error **errp, Error *err)
{
    // The test is on the address of the caller's pointer, so an ordinary Error * variable never
    // matches, even while it is null.
    if (errp == &error_abort) {
        fprintf(stderr, "Unexpected error in %s() at %s:%d:\n",
                err->func, err->src, err->line);
        error_report_err(err);
        abort();
    }
    if (errp == &error_fatal) {
        error_report_err(err);
        exit(1);
    }
}

// The host's text for an error number; thread-safe unlike strerror().
const char *errno_text(int os_errno, char *buf, size_t size)
{
    // This is the GNU form of strerror_r, which may return a static string and leave buf
    // untouched, so callers must use the result and not buf.
    return strerror_r(os_errno, buf, size);
}

void error_set_with_errno(Error **errp, const char *src, int line, const char *func,
                          int os_errno, const char *fmt, va_list ap)
    ZYVA_PRINTF(6, 0);

void error_set_with_errno(Error **errp, const char *src, int line, const char *func,
                          int os_errno, const char *fmt, va_list ap)
{
    // The text lookup may change errno. It is put back before error_setv takes its own copy, or
    // the caller would get the altered value.
    int saved_errno = errno;
    char buf[256];
    const char *suffix = os_errno ? errno_text(os_errno, buf, sizeof(buf)) : nullptr;
    errno = saved_errno;
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, suffix);
}

} // namespace

void error_setv(Error **errp, const char *src, int line, const char *func,
                ErrorClass err_class, const char *fmt, va_list ap, const char *suffix)
{
    int saved_errno = errno;

    if (!errp) {
        return;
    }
    // Overwriting a pending error would leak it and hide the first failure, so the slot must be
    // empty.
    g_assert(*errp == NULL);

    Error *err = g_new0(Error, 1);
    err->msg = g_strdup_vprintf(fmt, ap);
    // With message "Could not open 'a'" and suffix "Permission denied" the text becomes "Could not
    // open 'a': Permission denied".
    if (suffix) {
        char *full = g_strdup_printf("%s: %s", err->msg, suffix);
        g_free(err->msg);
        err->msg = full;
    }
    err->err_class = err_class;
    err->src = src;
    err->line = line;
    err->func = func;

    // The raising site must be filled in by now, because the abort path prints it.
    error_handle_special(errp, err);

    *errp = err;
    errno = saved_errno;
}

void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        ErrorClass err_class, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, err_class, fmt, ap, nullptr);
    va_end(ap);
}

void error_set_generic_internal(Error **errp, const char *src, int line, const char *func,
                                const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, ERROR_CLASS_GENERIC_ERROR, fmt, ap, nullptr);
    va_end(ap);
}

void error_set_errno_internal(Error **errp, const char *src, int line, const char *func,
                              int os_errno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_set_with_errno(errp, src, line, func, os_errno, fmt, ap);
    va_end(ap);
}

void error_set_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                  int os_errno, const char *filename)
{
    error_set_errno_internal(errp, src, line, func, os_errno, "Could not open '%s'", filename);
}

// On this host the system error code is an errno value, so its message text
// is the C library's.
void error_set_win32_internal(Error **errp, const char *src, int line, const char *func,
                              int win32_err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_set_with_errno(errp, src, line, func, win32_err, fmt, ap);
    va_end(ap);
}

// Takes over local_err whatever the destination, so the caller must not use or free it afterwards.
// A null local_err means success and leaves the destination alone.
void error_propagate(Error **dst_errp, Error *local_err)
{
    if (!local_err) {
        return;
    }
    error_handle_special(dst_errp, local_err);
    if (dst_errp && !*dst_errp) {
        *dst_errp = local_err;
        return;
    }
    // The first error wins.
    error_free(local_err);
}

// The new text goes in front with no separator added: "disk0: " before "no space" gives "disk0: no
// space". A non-null errp must already hold an error.
void error_vprepend(Error **errp, const char *fmt, va_list ap)
{
    if (!errp) {
        return;
    }
    Error *err = *errp;
    g_assert(err);

    GString *newmsg = g_string_new(NULL);
    g_string_vprintf(newmsg, fmt, ap);
    g_string_append(newmsg, err->msg);
    g_free(err->msg);
    // FALSE frees only the GString itself; its character buffer becomes err->msg, which g_free
    // releases later.
    err->msg = g_string_free(newmsg, FALSE);
}

void error_prepend(Error **errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(errp, fmt, ap);
    va_end(ap);
}

// Repeated calls extend one hint. Nothing is put between the pieces or after the last, so the
// formats must bring their own newlines.
void error_append_hint(Error **errp, const char *fmt, ...)
{
    int saved_errno = errno;

    if (!errp) {
        return;
    }
    Error *err = *errp;
    // Raising into either special destination ends the process, so no hint can follow there.
    g_assert(err && errp != &error_abort && errp != &error_fatal);

    if (!err->hint) {
        err->hint = g_string_new(NULL);
    }
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(err->hint, fmt, ap);
    va_end(ap);

    errno = saved_errno;
}

// Message and hint are duplicated, so each record is freed on its own; the borrowed src and func
// pointers are shared.
Error *error_copy(const Error *err)
{
    Error *copy = g_new0(Error, 1);
    copy->msg = g_strdup(err->msg);
    copy->err_class = err->err_class;
    copy->src = err->src;
    copy->func = err->func;
    copy->line = err->line;
    if (err->hint) {
        copy->hint = g_string_new_len(err->hint->str, err->hint->len);
    }
    return copy;
}

ErrorClass error_get_class(const Error *err)
{
    return err->err_class;
}

// The string still belongs to err: freeing the record or prepending to it invalidates the pointer.
const char *error_get_message(const Error *err)
{
    return err->msg;
}

void error_free(Error *err)
{
    if (!err) {
        return;
    }
    g_free(err->msg);
    if (err->hint) {
        g_string_free(err->hint, TRUE);
    }
    g_free(err);
}

void error_free_and_clear(Error **errp)
{
    g_assert(errp && *errp);
    error_free(*errp);
    *errp = NULL;
}

void error_report_err(Error *err)
{
    // Passing the message through "%s" keeps a percent sign in it from being read as a format
    // directive.
    error_report("%s", err->msg);
    if (err->hint) {
        error_print_hint("%s", err->hint->str);
    }
    error_free(err);
}

void warn_report_err(Error *err)
{
    warn_report("%s", err->msg);
    if (err->hint) {
        error_print_hint("%s", err->hint->str);
    }
    error_free(err);
}

void error_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The local parameter serves as the slot to modify; the record itself is consumed by the
    // report below.
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    error_report_err(err);
}

void warn_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    warn_report_err(err);
}
