// Text consoles through the "vc" character device: the terminal parser,
// the cursor, scrolling back, the keyboard side and the console's size.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "log-capture.h"
#include "recording-listener.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

class VcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        timer_clock_init();
        zyva_console_early_init();
        static std::once_flag traces;
        std::call_once(traces, [] { module_call_init(MODULE_INIT_TRACE); });
        // The display state exists: a vc is initialised as it opens.
        display_state_get();
    }
    void TearDown() override
    {
        if (fe_bound) {
            zyva_chr_fe_deinit(&fe, false);
        }
    }

    // A vc of cols x rows cells (80 x 24 without).
    ZyvaConsole *open_vc(int cols = 80, int rows = 24, const char *id = nullptr)
    {
        ChardevBackend backend = {};
        ChardevVC vc = {};
        vc.has_cols = true;
        vc.cols = cols;
        vc.has_rows = true;
        vc.rows = rows;
        backend.type = CHARDEV_BACKEND_KIND_VC;
        backend.u.vc.data = &vc;
        chr = zyva_chardev_new(id, TYPE_CHARDEV_VC, &backend, &error_abort);
        for (unsigned i = 0;; i++) {
            ZyvaConsole *con = zyva_console_lookup_by_index(i);
            if (!con) {
                break;
            }
            if (con->chr == chr) {
                return con;
            }
        }
        ADD_FAILURE() << "no console for the vc";
        return nullptr;
    }
    void write(const std::string &text)
    {
        zyva_chr_write(chr, reinterpret_cast<const uint8_t *>(text.data()), int(text.size()),
                       true);
    }
    // The text of screen row y.
    std::string row(ZyvaConsole *s, int y)
    {
        std::string out;
        const int y1 = (s->y_base + y) % s->total_height;
        for (int x = 0; x < s->width; x++) {
            out += char(s->cells[y1 * s->width + x].ch);
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out;
    }
    void attach_reader()
    {
        ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
        zyva_chr_fe_set_handlers(
            &fe, [](void *) { return 64; },
            [](void *o, const uint8_t *buf, int len) {
                static_cast<std::string *>(o)->append(reinterpret_cast<const char *>(buf),
                                                      size_t(len));
            },
            nullptr, nullptr, &read_bytes, nullptr, true);
        fe_bound = true;
    }

    Chardev *chr = nullptr;
    CharFrontEnd fe = {};
    bool fe_bound = false;
    std::string read_bytes;
};

TEST_F(VcTest, ClearingTheScreenKeepsTheCursor)
{
    ZyvaConsole *s = open_vc();
    write("ab\033[2Jc");
    EXPECT_EQ(row(s, 0), "  c");
    EXPECT_EQ(s->x, 3);
    EXPECT_EQ(s->y, 0);
}

TEST_F(VcTest, CursorPositionsAreOneBasedAndClamped)
{
    ZyvaConsole *s = open_vc();
    struct Case {
        const char *seq;
        int x, y;
    };
    const Case cases[] = {
        {"\033[10;20H", 19, 9},   {"\033[99;99H", 79, 23}, {"\033[H", 0, 0},
        {"\033[5;5f", 4, 4},      {"\033[2A", 4, 2},       {"\033[A", 4, 1},
        {"\033[3C", 7, 1},        {"\033[100D", 0, 1},     {"\033[12G", 11, 1},
        {"\033[2147483647B", 11, 23}, {"\033[2147483647C", 79, 23},
        {"\033[99999999999999C", 79, 23}, {"\033[2147483647A", 79, 0},
    };
    for (const Case &c : cases) {
        write(c.seq);
        EXPECT_EQ(s->x, c.x) << c.seq + 1;
        EXPECT_EQ(s->y, c.y) << c.seq + 1;
    }
}

TEST_F(VcTest, TabsStopEveryEightColumnsAndWrapPastTheEdge)
{
    ZyvaConsole *s = open_vc();
    struct Case {
        int from;
        int x, y;
    };
    const Case cases[] = {{0, 8, 0}, {3, 8, 0}, {76, 80, 0}, {79, 80, 0}, {80, 0, 1}};
    for (const Case &c : cases) {
        write("\033[H");
        s->x = c.from;
        write("\t");
        EXPECT_EQ(s->x, c.x) << c.from;
        EXPECT_EQ(s->y, c.y) << c.from;
    }
    // The next character after column 80 goes to the next line.
    write("\033[H");
    s->x = 76;
    write("\tz");
    EXPECT_EQ(row(s, 1), "z");
}

TEST_F(VcTest, StatusRequestsAnswerOnTheScreenWithTheCursorPosition)
{
    ZyvaConsole *s = open_vc();
    for (int i = 0; i < 30; i++) {
        write("line\r\n");
    }
    ASSERT_EQ(s->y, 23);
    ASSERT_EQ(s->x, 0);
    LogCapture log(LOG_TRACE);
    trace_apply_event_spec("console_putchar_csi");
    write("\033[6n");
    write("\033[5n");
    trace_apply_event_spec("-console_putchar_csi");
    const std::string text = log.text();
    EXPECT_NE(text.find("escape sequence CSI24;1R, 2 parameters"), std::string::npos) << text;
    EXPECT_NE(text.find("escape sequence CSI0;0n, 1 parameters"), std::string::npos) << text;
}

TEST_F(VcTest, GraphicRenditionSetsAttributes)
{
    ZyvaConsole *s = open_vc();
    write("\033[1;31;44mX\033[0mY\033[7;22mZ");
    const TextCell *c = &s->cells[s->y_base * s->width];
    EXPECT_EQ(c[0].ch, 'X');
    EXPECT_EQ(c[0].t_attrib.bold, 1);
    EXPECT_EQ(c[0].t_attrib.fgcol, 4); // red
    EXPECT_EQ(c[0].t_attrib.bgcol, 1); // blue
    EXPECT_EQ(c[1].t_attrib.fgcol, 7);
    EXPECT_EQ(c[1].t_attrib.bold, 0);
    EXPECT_EQ(c[2].t_attrib.invers, 1);
}

TEST_F(VcTest, ScrollingBackStopsAtTheHistoryAndTheNewestLines)
{
    ZyvaConsole *s = open_vc();
    // Without history nothing moves.
    text_console_put_keysym(s, ZYVA_KEY_CTRL_UP);
    EXPECT_EQ(s->y_displayed, s->y_base);
    for (int i = 0; i < 40; i++) {
        write("x\r\n");
    }
    const int base = s->y_base;
    text_console_put_keysym(s, ZYVA_KEY_CTRL_DOWN);
    EXPECT_EQ(s->y_displayed, base);
    text_console_put_keysym(s, ZYVA_KEY_CTRL_UP);
    EXPECT_EQ(s->y_displayed, base - 1);
    for (int i = 0; i < 10; i++) {
        text_console_put_keysym(s, ZYVA_KEY_CTRL_PAGEUP);
    }
    EXPECT_EQ(s->y_displayed, base - std::min(s->backscroll_height, 512 - s->height));
    for (int i = 0; i < 10; i++) {
        text_console_put_keysym(s, ZYVA_KEY_CTRL_PAGEDOWN);
    }
    EXPECT_EQ(s->y_displayed, base);
}

TEST_F(VcTest, KeysBecomeBytesForTheReader)
{
    ZyvaConsole *s = open_vc();
    attach_reader();
    text_console_put_keysym(s, 'q');
    EXPECT_TRUE(text_console_put_zcode(s, Z_KEY_CODE_UP, false));
    EXPECT_TRUE(text_console_put_zcode(s, Z_KEY_CODE_PGUP, false));
    EXPECT_TRUE(text_console_put_zcode(s, Z_KEY_CODE_BACKSPACE, false));
    EXPECT_FALSE(text_console_put_zcode(s, Z_KEY_CODE_A, false));
    EXPECT_FALSE(text_console_put_zcode(s, Z_KEY_CODE_DELETE, true));
    text_console_put_keysym(s, ZYVA_KEY_ESC1_BASE + 15);
    EXPECT_EQ(read_bytes, "q\033[A\033[5~\x7f\033[15~");
}

TEST_F(VcTest, EnterWithEchoShowsANewLineAndSendsOneLineFeed)
{
    ZyvaConsole *s = open_vc();
    attach_reader();
    zyva_chr_fe_set_echo(&fe, true);
    text_console_put_string(s, "hi", 2);
    text_console_put_keysym(s, '\r');
    EXPECT_EQ(read_bytes, "hi\n");
    EXPECT_EQ(row(s, 0), "hi");
    EXPECT_EQ(s->y, 1);
    EXPECT_EQ(s->x, 0);
}

TEST_F(VcTest, AFixedSizeConsoleKeepsItsSurface)
{
    ZyvaConsole *s = open_vc(100, 30);
    EXPECT_EQ(s->console_type, FIXED_TEXT_CONSOLE);
    EXPECT_EQ(surface_width(s->surface), 800);
    EXPECT_EQ(surface_height(s->surface), 480);
    EXPECT_EQ(s->width, 100);
    EXPECT_EQ(s->height, 30);
    static const GraphicHwOps ops = {};
    ZyvaConsole *g = graphic_console_init(nullptr, 0, &ops, this);
    zyva_console_resize(g, 1024, 768);
    EXPECT_EQ(surface_width(s->surface), 800);
}

TEST_F(VcTest, ALabelledConsoleGreetsOnBlue)
{
    ZyvaConsole *s = open_vc(80, 24, "serial7");
    EXPECT_EQ(row(s, 0), "serial7 console");
    EXPECT_EQ(s->cells[s->y_base * s->width].t_attrib.bgcol, 1);
    EXPECT_EQ(s->t_attrib.bgcol, 0);
    EXPECT_EQ(s->y, 1);
    g_autofree char *label = zyva_console_get_label(s);
    EXPECT_STREQ(label, "serial7");
}

TEST_F(VcTest, SizesThatMakeNoSurfaceAreRefused)
{
    struct Case {
        int64_t width, height, cols, rows;
    };
    const Case cases[] = {
        {100000, 100000, 0, 0},
        {0, 0, int64_t(1) << 40, 24},
        {0, 0, 80, -3},
        {int64_t(1) << 33, 16, 0, 0},
        // No whole 8x16 character cell.
        {7, 16, 0, 0},
        {8, 15, 0, 0},
        {800, 1, 0, 0},
        {1, 1, 0, 0},
    };
    for (const Case &c : cases) {
        ChardevBackend backend = {};
        ChardevVC vc = {};
        vc.has_width = c.width != 0;
        vc.width = c.width;
        vc.has_height = c.height != 0;
        vc.height = c.height;
        vc.has_cols = c.cols != 0;
        vc.cols = c.cols;
        vc.has_rows = c.rows != 0;
        vc.rows = c.rows;
        backend.type = CHARDEV_BACKEND_KIND_VC;
        backend.u.vc.data = &vc;
        Error *err = nullptr;
        EXPECT_EQ(zyva_chardev_new(nullptr, TYPE_CHARDEV_VC, &backend, &err), nullptr);
        ASSERT_NE(err, nullptr) << c.width << " " << c.cols;
        EXPECT_STREQ(error_get_message(err), "cannot create text console");
        error_free(err);
    }
}

TEST_F(VcTest, ASingleCellConsoleScrollsAndWraps)
{
    ZyvaConsole *s = open_vc(1, 1);
    write("a\nb\ncd\te");
    EXPECT_EQ(s->width, 1);
    EXPECT_EQ(s->height, 1);
    EXPECT_EQ(row(s, 0), "e");
}

TEST_F(VcTest, TextListenersGetTheChangedCells)
{
    ZyvaConsole *s = open_vc();
    RecordingListener l(s, false, true);
    l.attach();
    write("\033[2;3HA");
    std::vector<uint32_t> cells(size_t(s->width * s->height));
    graphic_hw_text_update(s, cells.data());
    EXPECT_EQ(cells[1 * 80 + 2], uint32_t('A') | (7u << 8));
    const std::vector<std::string> log = l.take();
    EXPECT_NE(std::find(log.begin(), log.end(), "cursor 3 1"), log.end());
}

} // namespace
