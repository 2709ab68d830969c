// The debugger stub's state, its start on a character device and its
// transport: the byte-level receiver (packet start, escapes, run-lengths,
// checksum) and the framing of replies, which stay in last_packet until
// the debugger acknowledges them, so that a "-" can have them again.
//
// Everything runs on the main thread under the big lock: the channel's
// callbacks deliver the bytes, replies are written back synchronously.
#include "util/osdep.h"

#include "gdbstub-internal.h"

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "sysemu/cpus.h"
#include "sysemu/runstate.h"
#include "trace/trace-monitor.h"
#include "util/error-report.h"
#include "util/cutils.h"
#include "util/error.h"

#include <atomic>
#include <cassert>
#include <string>
#include "zom/object.h"

GDBState *gdb_stub_state;
uint32_t gdb_sstep_flags = GDB_SSTEP_ENABLE | GDB_SSTEP_NOIRQ | GDB_SSTEP_NOTIMER;
bool gdb_xml_requested;
GdbSyscallMode gdb_syscall_mode = GDB_SYSCALL_UNKNOWN;

// ---- Hex helpers ----

int gdb_hex_digit_value(int c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 0;
}

char gdb_hex_digit(int nibble)
{
    return "0123456789abcdef"[nibble & 0xf];
}

void gdb_mem_to_hex(char *out, const uint8_t *mem, int len)
{
    for (int i = 0; i < len; i++) {
        *out++ = gdb_hex_digit(mem[i] >> 4);
        *out++ = gdb_hex_digit(mem[i]);
    }
    *out = '\0';
}

void gdb_hex_to_mem(uint8_t *out, const char *text, int len)
{
    for (int i = 0; i < len; i++) {
        out[i] =
            uint8_t(gdb_hex_digit_value(text[2 * i]) << 4 | gdb_hex_digit_value(text[2 * i + 1]));
    }
}

int gdb_escape_binary(uint8_t *out, const uint8_t *data, int len)
{
    uint8_t *p = out;
    for (int i = 0; i < len; i++) {
        const uint8_t c = data[i];
        if (c == '#' || c == '$' || c == '*' || c == '}') {
            *p++ = '}';
            *p++ = c ^ 0x20;
        } else {
            *p++ = c;
        }
    }
    return int(p - out);
}

int gdb_thread_id(const CPUState *cpu)
{
    return cpu->cpu_index + 1;
}

CPUState *gdb_find_cpu(uint32_t thread_id)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        if (uint32_t(gdb_thread_id(cpu)) == thread_id) {
            return cpu;
        }
    }
    return nullptr;
}

// ---- Sending ----

namespace {

// Lines of 16 bytes: hex (an extra space after every 4) and the printable
// characters, for the binary-reply trace event.
void gdb_trace_hexdump(const uint8_t *data, int len)
{
    char line[69];
    for (int ofs = 0; ofs < len; ofs += 16) {
        memset(line, ' ', 68);
        line[68] = '\0';
        for (int k = 0; k < 16 && ofs + k < len; k++) {
            const uint8_t b = data[ofs + k];
            const int col = 3 * k + k / 4;
            line[col] = gdb_hex_digit(b >> 4);
            line[col + 1] = gdb_hex_digit(b);
            line[52 + k] = b >= 0x20 && b < 0x7f ? char(b) : '.';
        }
        trace_gdbstub_io_binaryreply(size_t(ofs), line);
    }
}

} // namespace

void gdb_write_bytes(GDBState *s, const uint8_t *bytes, int len)
{
    zyva_chr_fe_write_all(&s->chr, bytes, len);
}

void gdb_put_packet_binary(GDBState *s, const uint8_t *data, int len, bool dump)
{
    if (dump && TRACE_GDBSTUB_IO_BINARYREPLY_DSTATE.load(std::memory_order_relaxed)) {
        gdb_trace_hexdump(data, len);
    }
    // Callers keep packets within GDB_MAX_PACKET data bytes.
    assert(len >= 0 && len <= GDB_MAX_PACKET);
    uint8_t *p = s->last_packet;
    *p++ = '$';
    memcpy(p, data, size_t(len));
    p += len;
    unsigned sum = 0;
    for (int i = 0; i < len; i++) {
        sum += data[i];
    }
    *p++ = '#';
    *p++ = uint8_t(gdb_hex_digit(int(sum >> 4)));
    *p++ = uint8_t(gdb_hex_digit(int(sum)));
    s->last_packet_len = len + 4;
    gdb_write_bytes(s, s->last_packet, s->last_packet_len);
}

void gdb_put_packet(GDBState *s, const char *text)
{
    trace_gdbstub_io_reply(text);
    gdb_put_packet_binary(s, reinterpret_cast<const uint8_t *>(text), int(strlen(text)), false);
}

// ---- Receiving ----

namespace {

bool is_hex_digit(uint8_t c)
{
    return g_ascii_isxdigit(c);
}

void gdb_append(GDBState *s, uint8_t c)
{
    s->line_buf[s->line_buf_index++] = char(c);
}

} // namespace

void gdb_read_byte(GDBState *s, uint8_t ch)
{
    if (s->last_packet_len) {
        // A reply waits for its acknowledgement; a new packet abandons the
        // wait.
        if (ch == '-') {
            trace_gdbstub_err_got_nack();
            gdb_write_bytes(s, s->last_packet, s->last_packet_len);
        } else if (ch == '+') {
            trace_gdbstub_io_got_ack();
        } else {
            trace_gdbstub_io_got_unexpected(ch);
        }
        if (ch == '+' || ch == '$') {
            s->last_packet_len = 0;
        }
        if (ch != '$') {
            return;
        }
    }
    if (runstate_is_running()) {
        // Any byte, the debugger's interrupt among them, stops the guest;
        // the stop report follows from the run-state change.
        vm_stop(RUN_STATE_PAUSED);
        return;
    }
    switch (s->state) {
    case GDB_RX_IDLE:
        if (ch == '$') {
            s->line_buf_index = 0;
            s->line_sum = 0;
            s->state = GDB_RX_LINE;
        } else {
            trace_gdbstub_err_garbage(ch);
        }
        break;
    case GDB_RX_LINE:
        if (ch == '}') {
            s->line_sum += ch;
            s->state = GDB_RX_LINE_ESC;
        } else if (ch == '*') {
            s->line_sum += ch;
            s->state = GDB_RX_LINE_RLE;
        } else if (ch == '#') {
            s->state = GDB_RX_CSUM1;
        } else if (s->line_buf_index >= GDB_MAX_PACKET - 1) {
            trace_gdbstub_err_overrun();
            s->state = GDB_RX_IDLE;
        } else {
            gdb_append(s, ch);
            s->line_sum += ch;
        }
        break;
    case GDB_RX_LINE_ESC:
        if (ch == '#') {
            s->state = GDB_RX_CSUM1;
        } else if (s->line_buf_index >= GDB_MAX_PACKET - 1) {
            trace_gdbstub_err_overrun();
            s->state = GDB_RX_IDLE;
        } else {
            gdb_append(s, ch ^ 0x20);
            s->line_sum += ch;
            s->state = GDB_RX_LINE;
        }
        break;
    case GDB_RX_LINE_RLE:
        if (ch < 0x20) {
            trace_gdbstub_err_invalid_repeat(ch);
            s->state = GDB_RX_LINE;
            break;
        }
        {
            const int repeat = ch - 0x20 + 3;
            if (s->line_buf_index + repeat >= GDB_MAX_PACKET - 1) {
                trace_gdbstub_err_overrun();
                s->state = GDB_RX_IDLE;
            } else if (s->line_buf_index < 1) {
                trace_gdbstub_err_invalid_rle();
                s->state = GDB_RX_LINE;
            } else {
                memset(s->line_buf + s->line_buf_index, s->line_buf[s->line_buf_index - 1],
                       size_t(repeat));
                s->line_buf_index += repeat;
                s->line_sum += ch;
                s->state = GDB_RX_LINE;
            }
        }
        break;
    case GDB_RX_CSUM1:
        if (!is_hex_digit(ch)) {
            trace_gdbstub_err_checksum_invalid(ch);
            s->state = GDB_RX_LINE;
            break;
        }
        s->line_buf[s->line_buf_index] = '\0';
        s->line_csum = gdb_hex_digit_value(ch) << 4;
        s->state = GDB_RX_CSUM2;
        break;
    case GDB_RX_CSUM2:
        if (!is_hex_digit(ch)) {
            trace_gdbstub_err_checksum_invalid(ch);
            s->state = GDB_RX_LINE;
            break;
        }
        s->line_csum |= gdb_hex_digit_value(ch);
        if (s->line_csum != (s->line_sum & 0xff)) {
            trace_gdbstub_err_checksum_incorrect(uint8_t(s->line_sum), uint8_t(s->line_csum));
            gdb_write_bytes(s, reinterpret_cast<const uint8_t *>("-"), 1);
            s->state = GDB_RX_IDLE;
            break;
        }
        // The acknowledgement precedes the reply.
        gdb_write_bytes(s, reinterpret_cast<const uint8_t *>("+"), 1);
        s->state = gdb_handle_packet(s, s->line_buf);
        break;
    case GDB_RX_INACTIVE:
        // Bytes arrive only while a channel exists.
        g_assert_not_reached();
    }
}

// ---- The channel's callbacks ----

namespace {

int gdb_chr_can_read(void *opaque)
{
    return GDB_MAX_PACKET;
}

void gdb_chr_read(void *opaque, const uint8_t *buf, int size)
{
    for (int i = 0; i < size; i++) {
        gdb_read_byte(gdb_stub_state, buf[i]);
    }
}

void gdb_chr_event(void *opaque, ChrEvent event)
{
    if (event == CHR_EVENT_OPENED) {
        // Every connection starts with a stopped guest and no negotiated
        // feature documents.
        vm_stop(RUN_STATE_PAUSED);
        gdb_xml_requested = false;
    }
}

// Forms a TCP text into a listening, non-waiting socket without Nagle's
// delay.
std::string gdb_device_text(const char *device)
{
    if (!g_str_has_prefix(device, "tcp:")) {
        return device;
    }
    char buf[128];
    snprintf(buf, sizeof(buf), "%s,nowait,nodelay,server", device);
    return buf;
}

// The channel device is gone: nothing is received or sent until a start
// binds another.
constexpr char GDB_CHR_LABEL[] = "gdb";

// Gives chr, a child of the character-device container, a new label.
void gdb_relabel(Chardev *chr, const char *label)
{
    Object *root = zyva_chr_get_chardevs_root();
    Object *obj = OBJECT(chr);
    object_ref(obj);
    object_property_del(root, chr->label, &error_abort);
    g_free(chr->label);
    chr->label = g_strdup(label);
    object_property_add_child(root, label, obj, &error_abort);
    object_unref(obj);
}

void gdb_close_channel(GDBState *s)
{
    if (zyva_chr_fe_has_chardev(&s->chr)) {
        zyva_chr_fe_deinit(&s->chr, true);
    }
    s->state = GDB_RX_INACTIVE;
}

} // namespace

int gdbserver_start(const char *device)
{
    trace_gdbstub_op_start(device ? device : "(null)");
    if (!first_cpu.load(std::memory_order_acquire)) {
        error_report("gdbstub: meaningless to attach gdb to a machine without any CPU.");
        return -1;
    }
    if (!device) {
        return -1;
    }
    GDBState *s = gdb_stub_state;
    Chardev *chr = nullptr;
    if (strcmp(device, "none") != 0) {
        const char *id;
        if (strstart(device, "chardev:", &id)) {
            chr = zyva_chr_find(id);
            if (!chr) {
                error_report("chardev '%s' not found", id);
                return -1;
            }
            // Refused before the old channel is touched.
            if (!CHARDEV_IS_MUX(chr) && chr->frontend && !(s && chr->frontend == &s->chr)) {
                error_report("Device '%s' is in use", id);
                return -1;
            }
        } else {
            // The new device opens before the old channel goes, so one that
            // cannot be opened leaves the working stub as it was.  While the
            // label "gdb" is held it opens under a spare label and takes
            // "gdb" once the old channel gave it up.
            const bool label_held = zyva_chr_find(GDB_CHR_LABEL) != nullptr;
            std::string label = GDB_CHR_LABEL;
            for (int n = 1; label_held && (n == 1 || zyva_chr_find(label.c_str())); n++) {
                label = std::string(GDB_CHR_LABEL) + "-new" + std::to_string(n);
            }
            chr = zyva_chr_new_noreplay(label.c_str(), gdb_device_text(device).c_str());
            if (!chr) {
                return -1;
            }
            if (label_held) {
                if (s) {
                    gdb_close_channel(s);
                }
                if (!zyva_chr_find(GDB_CHR_LABEL)) {
                    gdb_relabel(chr, GDB_CHR_LABEL);
                }
            }
        }
    }

    if (!s) {
        s = g_new0(GDBState, 1);
        gdb_stub_state = s;
        zyva_add_vm_change_state_handler(gdb_vm_state_change, nullptr);
        // The monitor channel: its output comes back as "O" packets.
        Error *err = nullptr;
        s->mon_chr = zyva_chardev_new(nullptr, TYPE_CHARDEV_GDB, nullptr, &error_abort);
        if (!monitor_init(s->mon_chr, 0, &err)) {
            error_report_err(err);
        }
    } else {
        if (!(chr && s->chr.chr == chr)) {
            gdb_close_channel(s);
        } else {
            zyva_chr_fe_deinit(&s->chr, false);
        }
        Chardev *mon_chr = s->mon_chr;
        memset(s, 0, sizeof(*s));
        s->mon_chr = mon_chr;
    }

    s->c_cpu = first_cpu.load(std::memory_order_acquire);
    s->g_cpu = s->c_cpu;
    if (chr) {
        Error *err = nullptr;
        if (!zyva_chr_fe_init(&s->chr, chr, &err)) {
            error_report_err(err);
            s->state = GDB_RX_INACTIVE;
            return -1;
        }
        zyva_chr_fe_set_handlers(&s->chr, gdb_chr_can_read, gdb_chr_read, gdb_chr_event, nullptr,
                                 nullptr, nullptr, true);
    }
    s->state = chr ? GDB_RX_IDLE : GDB_RX_INACTIVE;
    s->current_syscall_cb = nullptr;
    return 0;
}

void gdb_exit()
{
    GDBState *s = gdb_stub_state;
    if (!s) {
        return;
    }
    trace_gdbstub_op_exiting(0);
    if (s->state != GDB_RX_INACTIVE) {
        gdb_put_packet(s, "W00");
    }
}

void gdb_set_stop_cpu(CPUState *cpu)
{
    GDBState *s = gdb_stub_state;
    // Only the stub's breakpoints and steps stop a vCPU for the debugger;
    // without a stub there is nobody to tell.
    if (!s) {
        return;
    }
    s->c_cpu = cpu;
    s->g_cpu = cpu;
}
