// Display types and the screendump command.
//
// The registry has one slot per display type; front ends fill theirs from
// their load-time registration.  Only the SDL2 front end is built in: every
// other type is known by name and reported as not available.
#include "util/osdep.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trace/trace-ui.h"
#include "ui/console.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/oslib.h"
#include "zapi-gen/zapi-commands-ui.h"

namespace {

ZyvaDisplay *dpys[DISPLAY_TYPE__MAX];

// Tried in this order when no -display is given.
constexpr DisplayType default_order[] = {DISPLAY_TYPE_GTK, DISPLAY_TYPE_SDL, DISPLAY_TYPE_COCOA};

const char *display_type_name(DisplayType type)
{
    return zapi_enum_lookup(&DisplayType_lookup, type);
}

// No loadable modules exist, so this only keeps the lookup's shape.
void display_load_module(DisplayType type)
{
    if (!dpys[type]) {
        module_load_one("ui-", display_type_name(type));
    }
}

bool write_all(int fd, const void *buf, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

// With no front end nothing would refresh the consoles, and a device
// that counts refreshes as vertical blanks would never see one: this
// listener refreshes every graphic console at the default interval.
void headless_refresh(DisplayChangeListener *dcl)
{
    for (unsigned int i = 0;; i++) {
        ZyvaConsole *con = zyva_console_lookup_by_index(i);
        if (!con) {
            break;
        }
        if (zyva_console_is_graphic(con)) {
            graphic_hw_update(con);
        }
    }
}

const DisplayChangeListenerOps headless_ops = {
    .dpy_name = "none",
    .dpy_refresh = headless_refresh,
};

DisplayChangeListener headless_listener = {
    .update_interval = GUI_REFRESH_INTERVAL_DEFAULT,
    .ops = &headless_ops,
};

} // namespace

void zyva_display_register(ZyvaDisplay *ui)
{
    assert(ui->type < DISPLAY_TYPE__MAX);
    dpys[ui->type] = ui;
}

bool zyva_display_find_default(DisplayOptions *opts)
{
    for (DisplayType type : default_order) {
        display_load_module(type);
        if (dpys[type]) {
            opts->type = type;
            return true;
        }
    }
    return false;
}

void zyva_display_early_init(DisplayOptions *opts)
{
    assert(opts->type < DISPLAY_TYPE__MAX);
    if (opts->type == DISPLAY_TYPE_NONE) {
        return;
    }
    display_load_module(opts->type);
    if (!dpys[opts->type]) {
        error_report("Display '%s' is not available.", display_type_name(opts->type));
        exit(1);
    }
    if (dpys[opts->type]->early_init) {
        dpys[opts->type]->early_init(opts);
    }
}

void zyva_display_init(DisplayState *ds, DisplayOptions *opts)
{
    assert(opts->type < DISPLAY_TYPE__MAX);
    if (opts->type == DISPLAY_TYPE_NONE) {
        if (!headless_listener.ds) {
            display_listener_register(&headless_listener);
        }
        return;
    }
    assert(dpys[opts->type] != NULL);
    dpys[opts->type]->init(ds, opts);
}

void ppm_save(const char *filename, DisplaySurface *ds, Error **errp)
{
    const int width = pixman_image_get_width(ds->image);
    const int height = pixman_image_get_height(ds->image);
    trace_ppm_save(filename, ds);

    // A FIFO without a reader must not hold the main loop: the open fails
    // at once instead.  The writes then block as usual.
    int fd = zyva_open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (fd == -1) {
        error_set_generic(errp, "failed to open file '%s': %s", filename, strerror(errno));
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    g_autofree char *header = g_strdup_printf("P6\n%d %d\n%d\n", width, height, 255);
    pixman_image_t *linebuf = nullptr;
    bool ok = write_all(fd, header, strlen(header));
    if (ok) {
        linebuf = zyva_pixman_linebuf_create(ZYVA_PIXMAN_B8G8R8, width);
        const auto *row = reinterpret_cast<const uint8_t *>(pixman_image_get_data(linebuf));
        for (int y = 0; y < height && ok; y++) {
            zyva_pixman_linebuf_fill(linebuf, ds->image, width, 0, y);
            ok = write_all(fd, row, size_t(width) * 3);
        }
    }
    if (!ok) {
        error_set_generic(errp, "failed to write to file '%s': %s", filename, strerror(errno));
        // Only a partial regular file goes: the name may be a device
        // (/dev/full) or a descriptor set's.
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(filename);
        }
    }
    zyva_pixman_image_unref(linebuf);
    close(fd);
}

void zmp_screendump(const char *filename, bool has_device, const char *device, bool has_head,
                    int64_t head, Error **errp)
{
    ZyvaConsole *con;
    if (has_device) {
        // A head outside 32 bits names no head of any device.
        const uint32_t h = has_head ? uint32_t(head) : 0;
        if (has_head && (head < 0 || head > UINT32_MAX)) {
            error_set_generic(errp, "Device %s (head %" PRId64 ") is not bound to a ZyvaConsole",
                              device, head);
            return;
        }
        con = zyva_console_lookup_by_device_name(device, h, errp);
        if (!con) {
            return;
        }
    } else {
        if (has_head) {
            error_set_generic(errp, "'head' must be specified together with 'device'");
            return;
        }
        con = zyva_console_lookup_by_index(0);
        if (!con) {
            error_set_generic(errp, "There is no console to take a screendump from");
            return;
        }
    }
    graphic_hw_update(con);
    ppm_save(filename, zyva_console_surface(con), errp);
}
