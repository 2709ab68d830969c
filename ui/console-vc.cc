// Text consoles and the "chardev-vc" character device.
//
// What a character device writes to a text console goes through a small
// terminal parser (control characters and a subset of ANSI escapes) into a
// ring of 512 rows of cells, and is drawn in the VGA font into the console's
// surface.  Keys typed while the console has focus become bytes (or VT100
// sequences) that wait in a 16-byte FIFO until the device's reader takes
// them.  A vc opened before start-up's display_state_init refuses writes
// until then.
#include "util/osdep.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "console-priv.h"
#include "trace/trace-ui.h"
#include "util/error.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

constexpr int FONT_WIDTH = 8;
constexpr int FONT_HEIGHT = 16;
constexpr int DEFAULT_TEXT_WIDTH = 640;
constexpr int DEFAULT_TEXT_HEIGHT = 384;
constexpr int64_t KBD_RETRY_MS = 1;

enum Color : uint8_t {
    COLOR_BLACK = 0,
    COLOR_BLUE = 1,
    COLOR_GREEN = 2,
    COLOR_CYAN = 3,
    COLOR_RED = 4,
    COLOR_MAGENTA = 5,
    COLOR_YELLOW = 6,
    COLOR_WHITE = 7,
};

// [bold][colour]: lit channels at 0xAA00, or 0xFF00 when bold.
pixman_color_t color_rgb(int bold, int index)
{
    const uint16_t on = bold ? 0xff00 : 0xaa00;
    pixman_color_t c;
    c.red = (index & COLOR_RED) ? on : 0;
    c.green = (index & COLOR_GREEN) ? on : 0;
    c.blue = (index & COLOR_BLUE) ? on : 0;
    c.alpha = 0xffff;
    return c;
}

// ANSI colour numbers 0-7 to the colour indices.
constexpr uint8_t ansi_colors[8] = {COLOR_BLACK, COLOR_RED,     COLOR_GREEN, COLOR_YELLOW,
                                    COLOR_BLUE,  COLOR_MAGENTA, COLOR_CYAN,  COLOR_WHITE};

constexpr TextAttributes default_attributes()
{
    TextAttributes t = {};
    t.fgcol = COLOR_WHITE;
    t.bgcol = COLOR_BLACK;
    return t;
}

struct VCChardev {
    Chardev parent;
    ZyvaConsole *console;
};

#define VC_CHARDEV(obj) OBJECT_CHECK(VCChardev, (obj), TYPE_CHARDEV_VC)

// Rendered once per character, never freed.
pixman_image_t *glyphs[VGAFONT_GLYPHS];

// ---- Drawing ----

void vga_putcharxy(ZyvaConsole *s, int x, int y, int ch, const TextAttributes *t_attrib)
{
    pixman_color_t fgcol = color_rgb(t_attrib->bold, t_attrib->fgcol);
    pixman_color_t bgcol = color_rgb(t_attrib->bold, t_attrib->bgcol);
    if (t_attrib->invers) {
        std::swap(fgcol, bgcol);
    }
    const uint8_t c = uint8_t(ch);
    if (!glyphs[c]) {
        glyphs[c] = zyva_pixman_glyph_from_vgafont(FONT_HEIGHT, vgafont16, c);
    }
    zyva_pixman_glyph_render(glyphs[c], s->surface->image, &fgcol, &bgcol, x, y, FONT_WIDTH,
                             FONT_HEIGHT);
}

void invalidate_xy(ZyvaConsole *s, int x, int y)
{
    if (!zyva_console_is_visible(s)) {
        return;
    }
    s->update_x0 = std::min(s->update_x0, x * FONT_WIDTH);
    s->update_y0 = std::min(s->update_y0, y * FONT_HEIGHT);
    s->update_x1 = std::max(s->update_x1, (x + 1) * FONT_WIDTH);
    s->update_y1 = std::max(s->update_y1, (y + 1) * FONT_HEIGHT);
}

// The screen row at which ring row y1 shows, or height and more when it
// is off screen.
int screen_row(ZyvaConsole *s, int y1)
{
    int y2 = y1 - s->y_displayed;
    return y2 < 0 ? y2 + s->total_height : y2;
}

TextCell *cell_at(ZyvaConsole *s, int x, int y)
{
    const int y1 = (s->y_base + y) % s->total_height;
    return &s->cells[y1 * s->width + x];
}

void update_xy(ZyvaConsole *s, int x, int y)
{
    if (s->ds->have_text) {
        s->text_x[0] = std::min(s->text_x[0], x);
        s->text_y[0] = std::min(s->text_y[0], y);
        s->text_x[1] = std::max(s->text_x[1], x);
        s->text_y[1] = std::max(s->text_y[1], y);
    }
    const int y1 = (s->y_base + y) % s->total_height;
    const int y2 = screen_row(s, y1);
    if (y2 < s->height) {
        TextCell *c = &s->cells[y1 * s->width + x];
        vga_putcharxy(s, x, y2, c->ch, &c->t_attrib);
        invalidate_xy(s, x, y2);
    }
}

void console_show_cursor(ZyvaConsole *s, bool show)
{
    if (s->ds->have_text) {
        s->cursor_invalidate = true;
    }
    const int x = std::min(s->x, s->width - 1);
    const int y1 = (s->y_base + s->y) % s->total_height;
    const int y = screen_row(s, y1);
    if (y >= s->height) {
        return;
    }
    TextCell *c = &s->cells[y1 * s->width + x];
    if (show && text_console_cursor_visible()) {
        TextAttributes t = s->t_attrib_default;
        t.invers = !t.invers;
        vga_putcharxy(s, x, y, c->ch, &t);
    } else {
        vga_putcharxy(s, x, y, c->ch, &c->t_attrib);
    }
    invalidate_xy(s, x, y);
}

void fill_rect(ZyvaConsole *s, int x, int y, int w, int h, pixman_color_t color)
{
    pixman_rectangle16_t rect = {int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
    pixman_image_fill_rectangles(PIXMAN_OP_SRC, s->surface->image, &color, 1, &rect);
}

// The whole screen again.
void console_refresh(ZyvaConsole *s)
{
    if (s->ds->have_text) {
        s->text_x[0] = 0;
        s->text_y[0] = 0;
        s->text_x[1] = s->width - 1;
        s->text_y[1] = s->height - 1;
        s->cursor_invalidate = true;
    }
    fill_rect(s, 0, 0, surface_width(s->surface), surface_height(s->surface),
              color_rgb(0, COLOR_BLACK));
    int y1 = s->y_displayed;
    for (int y = 0; y < s->height; y++) {
        const TextCell *c = &s->cells[y1 * s->width];
        for (int x = 0; x < s->width; x++, c++) {
            vga_putcharxy(s, x, y, c->ch, &c->t_attrib);
        }
        if (++y1 == s->total_height) {
            y1 = 0;
        }
    }
    console_show_cursor(s, true);
    display_gfx_update(s, 0, 0, surface_width(s->surface), surface_height(s->surface));
}

void text_console_resize(ZyvaConsole *s)
{
    const int w = surface_width(s->surface) / FONT_WIDTH;
    s->height = surface_height(s->surface) / FONT_HEIGHT;
    if (w == s->width && s->cells) {
        return;
    }
    const int last_width = s->width;
    s->width = w;
    auto *cells = g_new(TextCell, size_t(s->width) * size_t(s->total_height));
    for (int y = 0; y < s->total_height; y++) {
        TextCell *c = &cells[y * s->width];
        const int keep = std::min(last_width, s->width);
        if (keep > 0 && s->cells) {
            memcpy(c, &s->cells[y * last_width], size_t(keep) * sizeof(TextCell));
        }
        for (int x = keep > 0 && s->cells ? keep : 0; x < s->width; x++) {
            c[x].ch = ' ';
            c[x].t_attrib = s->t_attrib_default;
        }
    }
    g_free(s->cells);
    s->cells = cells;
}

// ---- The parser ----

void console_clear_xy(ZyvaConsole *s, int x, int y)
{
    TextCell *c = cell_at(s, x, y);
    c->ch = ' ';
    c->t_attrib = s->t_attrib_default;
    update_xy(s, x, y);
}

void console_put_lf(ZyvaConsole *s)
{
    s->y++;
    if (s->y < s->height) {
        return;
    }
    s->y = s->height - 1;
    if (s->y_displayed == s->y_base) {
        if (++s->y_displayed == s->total_height) {
            s->y_displayed = 0;
        }
    }
    if (++s->y_base == s->total_height) {
        s->y_base = 0;
    }
    if (s->backscroll_height < s->total_height) {
        s->backscroll_height++;
    }
    TextCell *c = cell_at(s, 0, s->height - 1);
    for (int x = 0; x < s->width; x++, c++) {
        c->ch = ' ';
        c->t_attrib = s->t_attrib_default;
    }
    if (s->y_displayed != s->y_base) {
        return;
    }
    if (s->ds->have_text) {
        s->text_x[0] = 0;
        s->text_y[0] = 0;
        s->text_x[1] = s->width - 1;
        s->text_y[1] = s->height - 1;
    }
    // Everything moves up one row of cells.
    auto *data = static_cast<uint8_t *>(surface_data(s->surface));
    const size_t stride = size_t(surface_stride(s->surface));
    memmove(data, data + stride * FONT_HEIGHT, stride * FONT_HEIGHT * size_t(s->height - 1));
    fill_rect(s, 0, (s->height - 1) * FONT_HEIGHT, s->width * FONT_WIDTH, FONT_HEIGHT,
              color_rgb(0, s->t_attrib_default.bgcol));
    s->update_x0 = 0;
    s->update_y0 = 0;
    s->update_x1 = s->width * FONT_WIDTH;
    s->update_y1 = s->height * FONT_HEIGHT;
}

// Select graphic rendition, one step per parameter.
void console_handle_escape(ZyvaConsole *s)
{
    for (int i = 0; i < s->nb_esc_params; i++) {
        const int p = s->esc_params[i];
        switch (p) {
        case 0:
            s->t_attrib = s->t_attrib_default;
            break;
        case 1:
            s->t_attrib.bold = 1;
            break;
        case 4:
            s->t_attrib.uline = 1;
            break;
        case 5:
            s->t_attrib.blink = 1;
            break;
        case 7:
            s->t_attrib.invers = 1;
            break;
        case 8:
            s->t_attrib.unvisible = 1;
            break;
        case 22:
            s->t_attrib.bold = 0;
            break;
        case 24:
            s->t_attrib.uline = 0;
            break;
        case 25:
            s->t_attrib.blink = 0;
            break;
        case 27:
            s->t_attrib.invers = 0;
            break;
        case 28:
            s->t_attrib.unvisible = 0;
            break;
        default:
            if (p >= 30 && p <= 37) {
                s->t_attrib.fgcol = ansi_colors[p - 30] & 0xf;
            } else if (p >= 40 && p <= 47) {
                s->t_attrib.bgcol = ansi_colors[p - 40] & 0xf;
            }
            break;
        }
    }
}

// Moves the cursor, clamped to the screen.  The coordinates are 64-bit so
// that a saturated parameter added to the cursor cannot overflow.
void set_cursor(ZyvaConsole *s, int64_t x, int64_t y)
{
    s->x = int(std::clamp<int64_t>(x, 0, s->width - 1));
    s->y = int(std::clamp<int64_t>(y, 0, s->height - 1));
}

void console_putchar(ZyvaConsole *s, int ch);

// An answer to a status request goes to the screen as if written.
void console_respond_str(ZyvaConsole *s, const char *buf)
{
    while (*buf) {
        console_putchar(s, uint8_t(*buf++));
    }
}

void console_csi(ZyvaConsole *s, int ch)
{
    int64_t p0 = s->esc_params[0];
    const int64_t p1 = s->esc_params[1];
    switch (ch) {
    case 'A':
        set_cursor(s, s->x, s->y - (p0 ? p0 : 1));
        break;
    case 'B':
        set_cursor(s, s->x, s->y + (p0 ? p0 : 1));
        break;
    case 'C':
        set_cursor(s, s->x + (p0 ? p0 : 1), s->y);
        break;
    case 'D':
        set_cursor(s, s->x - (p0 ? p0 : 1), s->y);
        break;
    case 'G':
        set_cursor(s, p0 - 1, s->y);
        break;
    case 'f':
    case 'H':
        set_cursor(s, p1 - 1, p0 - 1);
        break;
    case 'J':
        switch (p0) {
        case 0:
            for (int y = s->y; y < s->height; y++) {
                for (int x = y == s->y ? s->x : 0; x < s->width; x++) {
                    console_clear_xy(s, x, y);
                }
            }
            break;
        case 1:
            for (int y = 0; y <= s->y; y++) {
                const int end = y == s->y ? s->x : s->width - 1;
                for (int x = 0; x <= end && x < s->width; x++) {
                    console_clear_xy(s, x, y);
                }
            }
            break;
        case 2:
            for (int y = 0; y < s->height; y++) {
                for (int x = 0; x < s->width; x++) {
                    console_clear_xy(s, x, y);
                }
            }
            break;
        }
        break;
    case 'K':
        switch (p0) {
        case 0:
            for (int x = s->x; x < s->width; x++) {
                console_clear_xy(s, x, s->y);
            }
            break;
        case 1:
            for (int x = 0; x <= s->x && x < s->width; x++) {
                console_clear_xy(s, x, s->y);
            }
            break;
        case 2:
            for (int x = 0; x < s->width; x++) {
                console_clear_xy(s, x, s->y);
            }
            break;
        }
        break;
    case 'm':
        console_handle_escape(s);
        break;
    case 'n':
        if (p0 == 5) {
            console_respond_str(s, "\033[0n");
        } else if (p0 == 6) {
            char response[40];
            snprintf(response, sizeof(response), "\033[%d;%dR", s->y + 1, s->x + 1);
            console_respond_str(s, response);
        }
        break;
    case 's':
        s->x_saved = s->x;
        s->y_saved = s->y;
        break;
    case 'u':
        s->x = s->x_saved;
        s->y = s->y_saved;
        break;
    default:
        trace_console_putchar_unhandled(ch);
        break;
    }
}

void console_putchar(ZyvaConsole *s, int ch)
{
    switch (s->state) {
    case TTY_STATE_NORM:
        switch (ch) {
        case '\r':
            s->x = 0;
            break;
        case '\n':
            console_put_lf(s);
            break;
        case '\b':
            if (s->x > 0) {
                s->x--;
            }
            break;
        case '\t':
            if (s->x + (8 - (s->x % 8)) > s->width) {
                s->x = 0;
                console_put_lf(s);
            } else {
                s->x = s->x + (8 - (s->x % 8));
            }
            break;
        case '\a':
        case 14:
        case 15:
            break;
        case 27:
            s->state = TTY_STATE_ESC;
            break;
        default: {
            if (s->x >= s->width) {
                s->x = 0;
                console_put_lf(s);
            }
            TextCell *c = cell_at(s, s->x, s->y);
            c->ch = uint8_t(ch);
            c->t_attrib = s->t_attrib;
            update_xy(s, s->x, s->y);
            s->x++;
            break;
        }
        }
        break;
    case TTY_STATE_ESC:
        if (ch == '[') {
            memset(s->esc_params, 0, sizeof(s->esc_params));
            s->nb_esc_params = 0;
            s->state = TTY_STATE_CSI;
        } else {
            s->state = TTY_STATE_NORM;
        }
        break;
    case TTY_STATE_CSI:
        if (ch >= '0' && ch <= '9') {
            if (s->nb_esc_params < MAX_ESC_PARAMS) {
                int *param = &s->esc_params[s->nb_esc_params];
                const int digit = ch - '0';
                *param = *param <= (INT_MAX - digit) / 10 ? *param * 10 + digit : INT_MAX;
            }
            break;
        }
        if (s->nb_esc_params < MAX_ESC_PARAMS) {
            s->nb_esc_params++;
        }
        if (ch == ';' || ch == '?') {
            break;
        }
        trace_console_putchar_csi(s->esc_params[0], s->esc_params[1], ch, s->nb_esc_params);
        s->state = TTY_STATE_NORM;
        console_csi(s, ch);
        break;
    }
}

void console_scroll(ZyvaConsole *s, int ydelta)
{
    if (ydelta > 0) {
        for (int i = 0; i < ydelta; i++) {
            if (s->y_displayed == s->y_base) {
                break;
            }
            if (++s->y_displayed == s->total_height) {
                s->y_displayed = 0;
            }
        }
    } else {
        ydelta = -ydelta;
        const int history = std::min(s->backscroll_height, s->total_height - s->height);
        int y1 = s->y_base - history;
        if (y1 < 0) {
            y1 += s->total_height;
        }
        for (int i = 0; i < ydelta; i++) {
            if (s->y_displayed == y1) {
                break;
            }
            if (--s->y_displayed < 0) {
                s->y_displayed = s->total_height - 1;
            }
        }
    }
    console_refresh(s);
}

// ---- The character device ----

int vc_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    ZyvaConsole *s = VC_CHARDEV(chr)->console;
    if (!s->ds) {
        return 0;
    }
    s->update_x0 = s->width * FONT_WIDTH;
    s->update_y0 = s->height * FONT_HEIGHT;
    s->update_x1 = 0;
    s->update_y1 = 0;
    console_show_cursor(s, false);
    for (int i = 0; i < len; i++) {
        console_putchar(s, buf[i]);
    }
    console_show_cursor(s, true);
    if (s->ds->have_gfx && s->update_x0 < s->update_x1) {
        display_gfx_update(s, s->update_x0, s->update_y0, s->update_x1 - s->update_x0,
                           s->update_y1 - s->update_y0);
    }
    return len;
}

// Hands the reader what it takes now; the rest is retried in 1 ms.
void kbd_send_chars(void *opaque)
{
    auto *s = static_cast<ZyvaConsole *>(opaque);
    uint32_t len = uint32_t(std::max(zyva_chr_be_can_write(s->chr), 0));
    len = std::min(len, fifo8_num_used(&s->out_fifo));
    while (len > 0) {
        uint32_t size;
        const uint8_t *buf = fifo8_pop_buf(&s->out_fifo, std::min<uint32_t>(len, TEXT_CONSOLE_FIFO_SIZE),
                                           &size);
        zyva_chr_be_write(s->chr, buf, int(size));
        len -= size;
    }
    if (!fifo8_is_empty(&s->out_fifo)) {
        timer_mod(s->kbd_timer, zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + KBD_RETRY_MS);
    }
}

void text_console_invalidate(void *opaque)
{
    auto *s = static_cast<ZyvaConsole *>(opaque);
    if (s->ds->have_text && s->console_type == TEXT_CONSOLE) {
        text_console_resize(s);
    }
    console_refresh(s);
}

uint32_t cell_value(const TextCell *c)
{
    return uint32_t(c->ch) | uint32_t(c->t_attrib.fgcol & 7) << 8 |
           uint32_t(c->t_attrib.bgcol & 7) << 11 | uint32_t(c->t_attrib.bold) << 21;
}

void text_console_text_update(void *opaque, uint32_t *chardata)
{
    auto *s = static_cast<ZyvaConsole *>(opaque);
    if (s->text_x[0] <= s->text_x[1]) {
        int row = s->text_y[0];
        for (; row <= s->text_y[1]; row++) {
            const TextCell *c = &s->cells[((s->y_base + row) % s->total_height) * s->width];
            for (int x = 0; x < s->width; x++) {
                chardata[row * s->width + x] = cell_value(&c[x]);
            }
        }
        display_text_update(s, s->text_x[0], s->text_y[0], s->text_x[1] - s->text_x[0],
                            row - s->text_y[0]);
        s->text_x[0] = s->width;
        s->text_y[0] = s->height;
        s->text_x[1] = 0;
        s->text_y[1] = 0;
    }
    if (s->cursor_invalidate) {
        display_text_cursor(s, s->x, s->y);
        s->cursor_invalidate = false;
    }
}

const GraphicHwOps text_console_ops = {
    .invalidate = text_console_invalidate,
    .text_update = text_console_text_update,
};

// A pixel size given by "width"/"height" or by cells; 0 when absent.
// False when it cannot be a surface size.
bool vc_pixel_size(bool has_pixels, int64_t pixels, bool has_cells, int64_t cells, int cell,
                   int64_t *out)
{
    *out = 0;
    if (has_pixels && pixels) {
        *out = pixels;
    } else if (has_cells && cells) {
        if (cells < 0 || cells > INT_MAX / cell) {
            return false;
        }
        *out = cells * cell;
    }
    return *out >= 0 && *out <= INT_MAX;
}

void vc_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevVC *vc = backend ? backend->u.vc.data : nullptr;
    ChardevVC none = {};
    if (!vc) {
        vc = &none;
    }
    int64_t width, height;
    bool ok = vc_pixel_size(vc->has_width, vc->width, vc->has_cols, vc->cols, FONT_WIDTH, &width);
    ok &= vc_pixel_size(vc->has_height, vc->height, vc->has_rows, vc->rows, FONT_HEIGHT, &height);
    trace_console_txt_new(int(width), int(height));

    // A fixed console holds at least one whole character cell.
    if (width && height && (width < FONT_WIDTH || height < FONT_HEIGHT)) {
        ok = false;
    }
    DisplaySurface *surface = nullptr;
    // A surface's pixels are addressed with 32-bit signed offsets.
    if (ok && width && height && width * height * 4 <= INT_MAX) {
        surface = display_surface_create(int(width), int(height));
    }
    if (!ok || (width && height && !surface)) {
        error_set_generic(errp, "cannot create text console");
        return;
    }

    ZyvaConsole *s = new_console(nullptr, surface ? FIXED_TEXT_CONSOLE : TEXT_CONSOLE, 0);
    s->surface = surface;
    s->chr = chr;
    VC_CHARDEV(chr)->console = s;
    // The opened event comes from the initialisation.
    *be_opened = false;
    if (DisplayState *ds = display_state_peek()) {
        text_console_do_init(chr, ds);
    }
}

void vc_chr_set_echo(Chardev *chr, bool echo)
{
    VC_CHARDEV(chr)->console->echo = echo;
}

void vc_chr_parse(ZyvaOpts *opts, ChardevBackend *backend, Error **errp)
{
    backend->type = CHARDEV_BACKEND_KIND_VC;
    auto *vc = g_new0(ChardevVC, 1);
    backend->u.vc.data = vc;
    zyva_chr_parse_common(opts, vc);
    struct Member {
        const char *name;
        bool *has;
        int64_t *value;
    };
    const Member members[] = {
        {"width", &vc->has_width, &vc->width},
        {"height", &vc->has_height, &vc->height},
        {"cols", &vc->has_cols, &vc->cols},
        {"rows", &vc->has_rows, &vc->rows},
    };
    for (const Member &m : members) {
        const uint64_t v = zyva_opt_get_number(opts, m.name, 0);
        if (v) {
            *m.has = true;
            *m.value = int64_t(v);
        }
    }
}

void char_vc_class_init(ObjectClass *oc, void *data)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = vc_chr_parse;
    cc->open = vc_chr_open;
    cc->chr_write = vc_chr_write;
    cc->chr_set_echo = vc_chr_set_echo;
}

const TypeRegistration char_vc_type_info = {
    .name = TYPE_CHARDEV_VC,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(VCChardev),
    .class_init = char_vc_class_init,
};

// Keysyms of the keys with a terminal meaning, without and with Ctrl.
struct ZcodeKeysym {
    ZKeyCode zcode;
    int plain;
    int ctrl;
};

constexpr ZcodeKeysym zcode_keysyms[] = {
    {Z_KEY_CODE_BACKSPACE, 0x7f, 0},
    {Z_KEY_CODE_HOME, ZYVA_KEY_ESC1_BASE + 1, ZYVA_KEY_CTRL_HOME},
    {Z_KEY_CODE_END, ZYVA_KEY_ESC1_BASE + 4, ZYVA_KEY_CTRL_END},
    {Z_KEY_CODE_PGUP, ZYVA_KEY_ESC1_BASE + 5, ZYVA_KEY_CTRL_PAGEUP},
    {Z_KEY_CODE_PGDN, ZYVA_KEY_ESC1_BASE + 6, ZYVA_KEY_CTRL_PAGEDOWN},
    {Z_KEY_CODE_DELETE, ZYVA_KEY_ESC1_BASE + 3, 0},
    {Z_KEY_CODE_UP, 0xe141, ZYVA_KEY_CTRL_UP},
    {Z_KEY_CODE_DOWN, 0xe142, ZYVA_KEY_CTRL_DOWN},
    {Z_KEY_CODE_RIGHT, 0xe143, ZYVA_KEY_CTRL_RIGHT},
    {Z_KEY_CODE_LEFT, 0xe144, ZYVA_KEY_CTRL_LEFT},
};

} // namespace

void vc_register_type()
{
    type_register_static(&char_vc_type_info);
}

void text_console_do_init(Chardev *chr, DisplayState *ds)
{
    ZyvaConsole *s = VC_CHARDEV(chr)->console;
    fifo8_create(&s->out_fifo, TEXT_CONSOLE_FIFO_SIZE);
    s->kbd_timer = timer_new_ms(ZYVA_CLOCK_REALTIME, kbd_send_chars, s);
    s->ds = ds;
    s->y_displayed = 0;
    s->y_base = 0;
    s->total_height = TEXT_CONSOLE_HISTORY;
    s->x = 0;
    s->y = 0;
    if (!s->surface) {
        int width = DEFAULT_TEXT_WIDTH;
        int height = DEFAULT_TEXT_HEIGHT;
        ZyvaConsole *active = console_active();
        if (active && active->surface) {
            width = surface_width(active->surface);
            height = surface_height(active->surface);
        }
        s->surface = display_surface_create(width, height);
    }
    s->hw_ops = &text_console_ops;
    s->hw = s;
    s->t_attrib_default = default_attributes();
    s->t_attrib = s->t_attrib_default;
    text_console_resize(s);

    if (chr->label) {
        char msg[128];
        s->t_attrib.bgcol = COLOR_BLUE;
        int len = snprintf(msg, sizeof(msg), "%s console\r\n", chr->label);
        len = std::min(len, int(sizeof(msg)) - 1);
        vc_chr_write(chr, reinterpret_cast<const uint8_t *>(msg), len);
        s->t_attrib = s->t_attrib_default;
    }
    zyva_chr_be_event(chr, CHR_EVENT_OPENED);
}

void text_console_put_keysym(ZyvaConsole *s, int keysym)
{
    if (!s || s->console_type == GRAPHIC_CONSOLE) {
        return;
    }
    switch (keysym) {
    case ZYVA_KEY_CTRL_UP:
        console_scroll(s, -1);
        return;
    case ZYVA_KEY_CTRL_DOWN:
        console_scroll(s, 1);
        return;
    case ZYVA_KEY_CTRL_PAGEUP:
        console_scroll(s, -10);
        return;
    case ZYVA_KEY_CTRL_PAGEDOWN:
        console_scroll(s, 10);
        return;
    }
    uint8_t buf[16];
    uint8_t *q = buf;
    if (keysym >= ZYVA_KEY_ESC1_BASE && keysym <= ZYVA_KEY_ESC1_BASE + 0x1f) {
        const int c = keysym - ZYVA_KEY_ESC1_BASE;
        *q++ = '\033';
        *q++ = '[';
        if (c >= 10) {
            *q++ = uint8_t('0' + c / 10);
        }
        *q++ = uint8_t('0' + c % 10);
        *q++ = '~';
    } else if (keysym > ZYVA_KEY_ESC1_BASE + 0x1f && keysym <= ZYVA_KEY_ESC_BRACKET_MAX) {
        *q++ = '\033';
        *q++ = '[';
        *q++ = uint8_t(keysym & 0xff);
    } else if (s->echo && (keysym == '\r' || keysym == '\n')) {
        vc_chr_write(s->chr, reinterpret_cast<const uint8_t *>("\r"), 1);
        *q++ = '\n';
    } else {
        *q++ = uint8_t(keysym);
    }
    if (s->echo) {
        vc_chr_write(s->chr, buf, int(q - buf));
    }
    CharFrontEnd *fe = s->chr->frontend;
    if (fe && fe->chr_read) {
        const uint32_t n = std::min<uint32_t>(uint32_t(q - buf), fifo8_num_free(&s->out_fifo));
        fifo8_push_all(&s->out_fifo, buf, n);
        kbd_send_chars(s);
    }
}

bool text_console_put_zcode(ZyvaConsole *s, int zcode, bool ctrl)
{
    for (const ZcodeKeysym &k : zcode_keysyms) {
        if (k.zcode != zcode) {
            continue;
        }
        const int keysym = ctrl ? k.ctrl : k.plain;
        if (!keysym) {
            return false;
        }
        text_console_put_keysym(s, keysym);
        return true;
    }
    return false;
}

void text_console_put_string(ZyvaConsole *s, const char *str, int len)
{
    for (int i = 0; i < len && str[i]; i++) {
        text_console_put_keysym(s, uint8_t(str[i]));
    }
}

void text_console_put_keysym_active(int keysym)
{
    text_console_put_keysym(console_active(), keysym);
}
