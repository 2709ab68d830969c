// Enabling trace events by name or pattern: "-trace", "-d trace:...", event
// files and the monitor; and the log backend's set-up.
#include "util/osdep.h"

#include "monitor/monitor.h"
#include "trace/control.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// "[-]name" or "[-]pattern": a leading "-" disables.
void trace_apply_one_spec(const char *spec)
{
    bool enable = spec[0] != '-';
    const char *name = enable ? spec : spec + 1;
    bool is_pattern = trace_text_is_pattern(name);
    bool matched = false;

    TraceEventCursor iter;
    trace_event_iter_init(&iter, name);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        matched = true;
        if (!trace_event_get_state_static(ev)) {
            if (!is_pattern) {
                warn_report("trace event '%s' is not traceable", name);
                return;
            }
            continue;
        }
        trace_event_switch(ev, enable);
    }
    if (!matched && !is_pattern) {
        warn_report("trace event '%s' does not exist", name);
    }
}

} // namespace

void trace_print_event_names()
{
    TraceEventCursor iter;
    trace_event_iter_init(&iter, nullptr);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        fprintf(stderr, "%s\n", trace_event_get_name(ev));
    }
}

void trace_apply_event_spec(const char *str)
{
    if (strcmp(str, "help") == 0 || strcmp(str, "?") == 0) {
        trace_print_event_names();
        // At start-up the listing is all the user asked for.
        if (!monitor_cur()) {
            exit(0);
        }
        return;
    }
    trace_apply_one_spec(str);
}

void trace_read_event_file(const char *fname)
{
    if (!fname) {
        return;
    }
    Location loc;
    loc_push_none(&loc);
    loc_set_file(fname, 0);

    FILE *fp = fopen(fname, "r");
    if (!fp) {
        error_report("%s", strerror(errno));
        exit(1);
    }
    // Whole lines of any length: a long one is one name or pattern, never
    // the several that pieces of a fixed buffer would make.
    char *line_buf = nullptr;
    size_t line_cap = 0;
    ssize_t len;
    int line_idx = 1;
    while ((len = getline(&line_buf, &line_cap, fp)) >= 0) {
        loc_set_file(fname, line_idx++);
        if (len < 2) {
            continue;
        }
        // Only a newline is dropped: the last line of a file may lack one.
        if (line_buf[len - 1] == '\n') {
            line_buf[len - 1] = '\0';
        }
        if (line_buf[0] == '#') {
            continue;
        }
        trace_apply_event_spec(line_buf);
    }
    free(line_buf);
    if (fclose(fp) != 0) {
        error_report("%s", strerror(errno));
        exit(1);
    }
    loc_pop(&loc);
}

void trace_init_file(const char *file)
{
    if (file) {
        zyva_set_log_filename(file, &error_fatal);
    }
}

bool trace_init_backends()
{
    // The log backend prints through the log stream, which start-up opens.
    return true;
}
