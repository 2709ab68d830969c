// Consoles, display surfaces and display listeners: the display core
// between the emulated display devices and the display front ends.
//
// A display device owns a graphic console, which holds its current picture
// as a DisplaySurface and the device's GraphicHwOps; text consoles (the
// "vc" character device) are consoles too.  Front ends attach to the one
// DisplayState as DisplayChangeListeners; a refresh timer on the realtime
// clock calls each listener's refresh, and the device notifications
// (rectangle updated, surface replaced, text changed, pointer moved) reach
// the listeners that show the console concerned.  A listener bound to no
// console shows the active one.
//
// Everything here runs on the main thread under the big lock.
#pragma once

#include "util/osdep.h"

#include "ui/zyva-pixman.h"
#include "util/fifo8.h"
#include "util/intrusive-list.h"
#include "zapi-gen/zapi-types-ui.h"
#include "zom/object.h"

struct Chardev;
struct Device;
struct Error;
struct Timer;
struct ZyvaOpts;

#define TYPE_ZYVA_CONSOLE "zyva-console"

enum ConsoleType : int {
    GRAPHIC_CONSOLE = 0,
    // Sized from the display.
    TEXT_CONSOLE = 1,
    // Keeps its own pixel size.
    FIXED_TEXT_CONSOLE = 2,
};

// ---- Surfaces ----

// Set when the display core allocated the pixels.
inline constexpr uint8_t ZYVA_ALLOCATED_FLAG = 0x01;

struct DisplaySurface {
    pixman_format_code_t format;
    pixman_image_t *image;
    uint8_t flags;
};

inline int surface_width(const DisplaySurface *s)
{
    return pixman_image_get_width(s->image);
}
inline int surface_height(const DisplaySurface *s)
{
    return pixman_image_get_height(s->image);
}
inline int surface_stride(const DisplaySurface *s)
{
    return pixman_image_get_stride(s->image);
}
inline void *surface_data(const DisplaySurface *s)
{
    return pixman_image_get_data(s->image);
}
inline int surface_bits_per_pixel(const DisplaySurface *s)
{
    return zyva_pixman_format_bpp(s->format);
}
inline int surface_bytes_per_pixel(const DisplaySurface *s)
{
    return (surface_bits_per_pixel(s) + 7) / 8;
}
// The surface shows memory that the display core does not own.
inline bool is_buffer_shared(const DisplaySurface *s)
{
    return !(s->flags & ZYVA_ALLOCATED_FLAG);
}

// Own memory, x8r8g8b8, stride width x 4.
DisplaySurface *display_surface_create(int width, int height);
// Over the caller's memory, which the surface never frees.
DisplaySurface *display_surface_create_from(int width, int height, pixman_format_code_t format,
                                            int linesize, uint8_t *data);
// Takes a reference on image.
DisplaySurface *display_surface_create_pixman(pixman_image_t *image);
// Over guest memory mapped for reading; null when the range cannot be
// mapped whole.  linesize 0: width x bytes per pixel.
DisplaySurface *display_surface_create_guestmem(int width, int height, pixman_format_code_t format,
                                                int linesize, uint64_t addr);
// A surface showing text centred in the VGA font.
DisplaySurface *display_surface_create_message(int width, int height, const char *msg);
void display_surface_free(DisplaySurface *surface);

// ---- Pointer images ----

// 32-bit ARGB pixels (opaque when the top byte is 0xFF) with a hot spot,
// allocated together with the header.
struct ZyvaCursor {
    int width, height;
    int hot_x, hot_y;
    int refcount;
    uint32_t data[];
};

ZyvaCursor *cursor_alloc(int width, int height);
void cursor_get(ZyvaCursor *c);
void cursor_put(ZyvaCursor *c);
// One character a pixel; null (with a message on stderr) on a parse error.
ZyvaCursor *cursor_parse_xpm(const char *xpm[]);
ZyvaCursor *cursor_builtin_hidden();
ZyvaCursor *cursor_builtin_left_ptr();
int cursor_get_mono_bpl(ZyvaCursor *c);
void cursor_set_mono(ZyvaCursor *c, uint32_t foreground, uint32_t background, uint8_t *image,
                     int transparent, uint8_t *mask);
void cursor_get_mono_image(ZyvaCursor *c, int foreground, uint8_t *image);
void cursor_get_mono_mask(ZyvaCursor *c, int transparent, uint8_t *mask);
void cursor_print_ascii_art(ZyvaCursor *c, const char *prefix);

// ---- Listeners ----

// The host window's placement and size for one console.
struct ZyvaUIInfo {
    int32_t xoff;
    int32_t yoff;
    uint32_t width;
    uint32_t height;
};
static_assert(sizeof(ZyvaUIInfo) == 16);

// OpenGL scanout types; no front end of this system has an OpenGL path.
typedef void *ZyvaGLContext;
struct ZyvaGLParams;
struct ZyvaDmaBuf;

struct DisplayChangeListener;

// Every operation but the name may be null.
struct DisplayChangeListenerOps {
    const char *dpy_name;
    void (*dpy_refresh)(DisplayChangeListener *dcl);
    void (*dpy_gfx_update)(DisplayChangeListener *dcl, int x, int y, int w, int h);
    // The old surface is freed right after the call.
    void (*dpy_gfx_switch)(DisplayChangeListener *dcl, DisplaySurface *new_surface);
    bool (*dpy_gfx_check_format)(DisplayChangeListener *dcl, pixman_format_code_t format);
    void (*dpy_text_cursor)(DisplayChangeListener *dcl, int x, int y);
    void (*dpy_text_resize)(DisplayChangeListener *dcl, int w, int h);
    void (*dpy_text_update)(DisplayChangeListener *dcl, int x, int y, int w, int h);
    void (*dpy_mouse_set)(DisplayChangeListener *dcl, int x, int y, int on);
    void (*dpy_cursor_define)(DisplayChangeListener *dcl, ZyvaCursor *cursor);
    ZyvaGLContext (*dpy_gl_ctx_create)(DisplayChangeListener *dcl, ZyvaGLParams *params);
    void (*dpy_gl_ctx_destroy)(DisplayChangeListener *dcl, ZyvaGLContext ctx);
    int (*dpy_gl_ctx_make_current)(DisplayChangeListener *dcl, ZyvaGLContext ctx);
    ZyvaGLContext (*dpy_gl_ctx_get_current)(DisplayChangeListener *dcl);
    void (*dpy_gl_scanout_disable)(DisplayChangeListener *dcl);
    void (*dpy_gl_scanout_texture)(DisplayChangeListener *dcl, uint32_t backing_id,
                                   bool backing_y_0_top, uint32_t backing_width,
                                   uint32_t backing_height, uint32_t x, uint32_t y, uint32_t w,
                                   uint32_t h);
    void (*dpy_gl_scanout_dmabuf)(DisplayChangeListener *dcl, ZyvaDmaBuf *dmabuf);
    void (*dpy_gl_cursor_dmabuf)(DisplayChangeListener *dcl, ZyvaDmaBuf *dmabuf, bool have_hot,
                                 uint32_t hot_x, uint32_t hot_y);
    void (*dpy_gl_cursor_position)(DisplayChangeListener *dcl, uint32_t pos_x, uint32_t pos_y);
    void (*dpy_gl_release_dmabuf)(DisplayChangeListener *dcl, ZyvaDmaBuf *dmabuf);
    void (*dpy_gl_update)(DisplayChangeListener *dcl, uint32_t x, uint32_t y, uint32_t w,
                          uint32_t h);
};

struct DisplayState;
struct ZyvaConsole;

// Owned by the front end that registers it.
struct DisplayChangeListener {
    // Milliseconds; 0 means the default 16.
    uint64_t update_interval;
    const DisplayChangeListenerOps *ops;
    DisplayState *ds;
    // Null: the active console.
    ZyvaConsole *con;
    IListLink<DisplayChangeListener> next;
};

// The default refresh period.
inline constexpr uint64_t GUI_REFRESH_INTERVAL_DEFAULT = 16;

struct DisplayState {
    // Exists while some listener has a refresh operation.
    Timer *gui_timer;
    // Realtime milliseconds of the last refresh.
    uint64_t last_update;
    uint64_t update_interval;
    bool refreshing;
    bool have_gfx;
    bool have_text;
    // Newest first.
    IListHead<DisplayChangeListener> listeners;
};

void display_listener_register(DisplayChangeListener *dcl);
void display_listener_unregister(DisplayChangeListener *dcl);
void display_listener_set_interval(DisplayChangeListener *dcl, uint64_t interval);

// ---- Graphic hardware operations (the device side) ----

// Each may be null.
struct GraphicHwOps {
    void (*invalidate)(void *opaque);
    void (*gfx_update)(void *opaque);
    // Cells as text console values (character | fg << 8 | bg << 11 | bold << 21).
    void (*text_update)(void *opaque, uint32_t *text);
    void (*update_interval)(void *opaque, uint64_t interval);
    int (*ui_info)(void *opaque, uint32_t head, ZyvaUIInfo *info);
    void (*gl_block)(void *opaque, bool block);
};

// ---- Text state ----

struct TextAttributes {
    uint8_t fgcol : 4;
    uint8_t bgcol : 4;
    uint8_t bold : 1;
    uint8_t uline : 1;
    uint8_t blink : 1;
    uint8_t invers : 1;
    uint8_t unvisible : 1;
};

struct TextCell {
    uint8_t ch;
    TextAttributes t_attrib;
};

enum TTYState : int {
    TTY_STATE_NORM = 0,
    TTY_STATE_ESC = 1,
    TTY_STATE_CSI = 2,
};

inline constexpr int MAX_ESC_PARAMS = 3;
inline constexpr int TEXT_CONSOLE_HISTORY = 512;
inline constexpr int TEXT_CONSOLE_FIFO_SIZE = 16;

// ---- Consoles ----

struct ZyvaConsole {
    Object parent;

    // Position in the console table.
    int index;
    ConsoleType console_type;
    DisplayState *ds;
    DisplaySurface *surface;
    // Listeners bound to this console.
    int dcls;
    DisplayChangeListener *gl;
    bool gl_block;
    int window_id;

    // The "device" link and the "head" property.
    Object *device;
    uint32_t head;
    ZyvaUIInfo ui_info;
    Timer *ui_timer;
    const GraphicHwOps *hw_ops;
    void *hw;

    // Text consoles (ui/console-vc.cc).
    int width;
    int height;
    int total_height;
    int backscroll_height;
    int x, y;
    int x_saved, y_saved;
    int y_displayed;
    int y_base;
    TextAttributes t_attrib_default;
    TextAttributes t_attrib;
    TextCell *cells;
    int text_x[2], text_y[2];
    bool cursor_invalidate;
    bool echo;
    int update_x0, update_y0, update_x1, update_y1;
    TTYState state;
    int esc_params[MAX_ESC_PARAMS];
    int nb_esc_params;
    Chardev *chr;
    Fifo8 out_fifo;
    Timer *kbd_timer;
};

#define ZYVA_CONSOLE(obj) OBJECT_CHECK(ZyvaConsole, (obj), TYPE_ZYVA_CONSOLE)

ZyvaConsole *graphic_console_init(Device *dev, uint32_t head, const GraphicHwOps *ops,
                                  void *opaque);
void graphic_console_close(ZyvaConsole *con);

ZyvaConsole *zyva_console_lookup_by_index(unsigned int index);
ZyvaConsole *zyva_console_lookup_by_device(Device *dev, uint32_t head);
ZyvaConsole *zyva_console_lookup_by_device_name(const char *device_id, uint32_t head,
                                                Error **errp);
ZyvaConsole *zyva_console_find_unused();
void console_select(unsigned int index);
bool zyva_console_is_visible(ZyvaConsole *con);
// Null means the active console.
bool zyva_console_is_graphic(ZyvaConsole *con);
bool zyva_console_is_fixed_size(ZyvaConsole *con);
bool zyva_console_is_gl_blocked(ZyvaConsole *con);
// A new text.
char *zyva_console_get_label(ZyvaConsole *con);
int zyva_console_get_index(ZyvaConsole *con);
uint32_t zyva_console_get_head(ZyvaConsole *con);
ZyvaUIInfo *zyva_console_get_ui_info(ZyvaConsole *con);
int zyva_console_get_width(ZyvaConsole *con, int fallback);
int zyva_console_get_height(ZyvaConsole *con, int fallback);
DisplaySurface *zyva_console_surface(ZyvaConsole *con);
void zyva_console_resize(ZyvaConsole *con, int width, int height);
int zyva_console_get_window_id(ZyvaConsole *con);
void zyva_console_set_window_id(ZyvaConsole *con, int window_id);
bool zyva_console_has_gl(ZyvaConsole *con);
bool zyva_console_has_gl_dmabuf(ZyvaConsole *con);

// Start-up: registers "chardev-vc" (before the -chardev back-ends).
void zyva_console_early_init();
// Creates the display state on first use.
DisplayState *display_state_get();
// After the board and the -device devices: initialises the text consoles
// made so far and files every console under "/backend".
DisplayState *display_state_init();

void graphic_hw_update(ZyvaConsole *con);
void graphic_hw_invalidate(ZyvaConsole *con);
void graphic_hw_text_update(ZyvaConsole *con, uint32_t *chardata);
void graphic_hw_gl_block(ZyvaConsole *con, bool block);

void display_gfx_update(ZyvaConsole *con, int x, int y, int w, int h);
void console_replace_surface(ZyvaConsole *con, DisplaySurface *surface);
bool display_gfx_check_format(ZyvaConsole *con, pixman_format_code_t format);
void display_text_cursor(ZyvaConsole *con, int x, int y);
void display_text_update(ZyvaConsole *con, int x, int y, int w, int h);
void display_text_resize(ZyvaConsole *con, int w, int h);
void display_mouse_set(ZyvaConsole *con, int x, int y, int on);
void display_cursor_define(ZyvaConsole *con, ZyvaCursor *cursor);
bool display_cursor_define_supported(ZyvaConsole *con);
bool display_ui_info_supported(ZyvaConsole *con);
// -1 when the device takes no geometry; 0 otherwise.
int display_set_ui_info(ZyvaConsole *con, ZyvaUIInfo *info);

ZyvaGLContext display_gl_ctx_create(ZyvaConsole *con, ZyvaGLParams *params);
void display_gl_ctx_destroy(ZyvaConsole *con, ZyvaGLContext ctx);
int display_gl_ctx_make_current(ZyvaConsole *con, ZyvaGLContext ctx);
ZyvaGLContext display_gl_ctx_get_current(ZyvaConsole *con);
void display_gl_scanout_disable(ZyvaConsole *con);
void display_gl_scanout_texture(ZyvaConsole *con, uint32_t backing_id, bool backing_y_0_top,
                                uint32_t backing_width, uint32_t backing_height, uint32_t x,
                                uint32_t y, uint32_t w, uint32_t h);
void display_gl_scanout_dmabuf(ZyvaConsole *con, ZyvaDmaBuf *dmabuf);
void display_gl_cursor_dmabuf(ZyvaConsole *con, ZyvaDmaBuf *dmabuf, bool have_hot, uint32_t hot_x,
                              uint32_t hot_y);
void display_gl_cursor_position(ZyvaConsole *con, uint32_t pos_x, uint32_t pos_y);
void display_gl_release_dmabuf(ZyvaConsole *con, ZyvaDmaBuf *dmabuf);
void display_gl_update(ZyvaConsole *con, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// Flips the text cursor's blink phase and redraws the visible text
// consoles; re-arms itself while one is visible.
void text_console_update_cursor(void *unused);

// ---- Text consoles (ui/console-vc.cc) ----

// Internal keysyms of the keyboard side, above the byte range.
enum : int {
    ZYVA_KEY_ESC1_BASE = 0xe100, // ESC [ n ~ for n 0-31
    ZYVA_KEY_ESC_BRACKET_MAX = 0xe17f,
    ZYVA_KEY_CTRL_UP = 0xe400,
    ZYVA_KEY_CTRL_DOWN = 0xe401,
    ZYVA_KEY_CTRL_LEFT = 0xe402,
    ZYVA_KEY_CTRL_RIGHT = 0xe403,
    ZYVA_KEY_CTRL_HOME = 0xe404,
    ZYVA_KEY_CTRL_END = 0xe405,
    ZYVA_KEY_CTRL_PAGEUP = 0xe406,
    ZYVA_KEY_CTRL_PAGEDOWN = 0xe407,
};

void text_console_put_keysym(ZyvaConsole *con, int keysym);
bool text_console_put_zcode(ZyvaConsole *con, int zcode, bool ctrl);
void text_console_put_string(ZyvaConsole *con, const char *str, int len);
void text_console_put_keysym_active(int keysym);
// Start-up's second half of a "vc" device opened before the display state.
void text_console_do_init(Chardev *chr, DisplayState *ds);

// ---- Display types (ui/display.cc) ----

struct ZyvaDisplay {
    DisplayType type;
    void (*early_init)(DisplayOptions *opts);
    void (*init)(DisplayState *ds, DisplayOptions *opts);
};

void zyva_display_register(ZyvaDisplay *ui);
// Picks the first registered of gtk, sdl and cocoa; false when none is.
bool zyva_display_find_default(DisplayOptions *opts);
// Ends the program (status 1) when the type has no front end.
void zyva_display_early_init(DisplayOptions *opts);
void zyva_display_init(DisplayState *ds, DisplayOptions *opts);

// Writes surface as a binary PPM file; no file stays behind on failure.
void ppm_save(const char *filename, DisplaySurface *ds, Error **errp);

// ---- Remote display (ui/vnc-stubs.cc): not built in ----

ZyvaOpts *vnc_parse(const char *str, Error **errp);
int vnc_init_func(void *opaque, ZyvaOpts *opts, Error **errp);
int vnc_set_password(const char *id, const char *password);
int vnc_expire_password(const char *id, time_t expires);
