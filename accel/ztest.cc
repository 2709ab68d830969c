// The ztest protocol server and the ztest accelerator.
//
// A harness connected to the "ztest" character device sends one request per
// line; the words of a line are separated by single spaces.  Every request
// gets exactly one reply line: "OK ...", "FAIL ..." or "ERR ...".  Interrupt
// level changes of the one intercepted device arrive as "IRQ raise|lower N"
// lines at any time in between.
//
// Requests come from outside the emulator, so they are never trusted: a
// missing or unparsable argument, an empty line, a port above 0xffff, a
// "read" of size 0, a reply longer than ZTEST_MAX_REPLY, a size whose buffer
// cannot be allocated, a memory range that crosses the top of the 64-bit
// space, "b64write" data that is not base64 or not of the given size, and a
// negative time are answered with "ERR ..." and change nothing.
//
// Everything here runs on the main loop thread under the big lock, except
// ztest_irq_forward, which runs on whichever thread drives the intercepted
// line.
#include "util/osdep.h"

#include "sysemu/ztest.h"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "exec/cpu-common.h"
#include "exec/ioport.h"
#include "hw/irq.h"
#include "hw/zdev-core.h"
#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/runstate.h"
#include "util/base64.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

// Line numbers whose last level is tracked; reports of higher lines are
// sent for every level change request (untracked).
constexpr int ZTEST_IRQ_TRACKED = 256;
// Physical accesses take a signed 32-bit length; bigger transfers go in
// pieces of this size.
constexpr uint64_t ZTEST_CHUNK = 1u << 30;
// The character device takes an int length.
static_assert(ZTEST_MAX_REPLY <= uint64_t(INT_MAX));

CharFrontEnd ztest_frontend;
FILE *ztest_log;
GString *ztest_line_buffer;
std::array<int32_t, ZTEST_IRQ_TRACKED> ztest_irq_level;
timeval ztest_open_time;
bool ztest_connected;
Device *ztest_irq_device;

std::atomic<bool> ztest_allowed{false};

using Words = std::vector<std::string>;

timeval ztest_elapsed()
{
    timeval now;
    gettimeofday(&now, nullptr);
    timeval d = {now.tv_sec - ztest_open_time.tv_sec, now.tv_usec - ztest_open_time.tv_usec};
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        d.tv_sec -= 1;
    }
    return d;
}

void ztest_send_prefix(bool log)
{
    if (log && ztest_log && ztest_connected) {
        timeval d = ztest_elapsed();
        fprintf(ztest_log, "[S +%ld.%06ld] ", long(d.tv_sec), long(d.tv_usec));
    }
}

// Sends text as it is: a long reply is not copied.
void ztest_send_raw(std::string_view text)
{
    if (ztest_log) {
        fwrite(text.data(), 1, text.size(), ztest_log);
        fflush(ztest_log);
    }
    zyva_chr_fe_write_all(&ztest_frontend, reinterpret_cast<const uint8_t *>(text.data()),
                          int(text.size()));
}

void ztest_send(std::string_view text)
{
    ztest_send_prefix(true);
    ztest_send_raw(text);
}

std::string ztest_sprintf(const char *fmt, ...) ZYVA_PRINTF(1, 2);
std::string ztest_sprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_autofree char *s = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    return s;
}

bool ztest_need_args(const std::vector<std::string> &w, size_t count);

// ---- Interrupt interception ----

void ztest_irq_forward(void *opaque, int n, int level)
{
    IrqLine **slot = static_cast<IrqLine **>(opaque);
    irq_set_level(*slot, level);
    if (n >= 0 && n < ZTEST_IRQ_TRACKED) {
        if (ztest_irq_level[n] == level) {
            return;
        }
        ztest_irq_level[n] = level;
    }
    ztest_send(ztest_sprintf("IRQ %s %d\n", level ? "raise" : "lower", n));
}

void ztest_irq_intercept(const Words &w, bool in)
{
    if (!ztest_need_args(w, 1)) {
        return;
    }
    Object *obj = object_resolve_path(w[1].c_str(), nullptr);
    Device *dev = obj ? reinterpret_cast<Device *>(object_dynamic_cast(obj, TYPE_DEVICE)) : nullptr;
    if (!dev) {
        // Nothing at the path, or an object that is not a device.
        ztest_send("FAIL Unknown device\n");
        return;
    }
    if (ztest_irq_device) {
        ztest_send(ztest_irq_device == dev ? "OK\n" : "FAIL IRQ intercept already enabled\n");
        return;
    }
    for (GpioGroup *group = dev->gpios.first; group; group = group->node.next) {
        if (group->name) {
            continue;
        }
        if (in) {
            irq_intercept_lines(group->in, ztest_irq_forward, group->num_in);
            continue;
        }
        for (int i = 0; i < group->num_out; i++) {
            IrqLine **slot = g_new0(IrqLine *, 1);
            IrqLine *line = zyva_allocate_irq(ztest_irq_forward, slot, i);
            *slot = zdev_intercept_gpio_out(dev, line, nullptr, i);
        }
    }
    ztest_irq_device = dev;
    ztest_send("OK\n");
}

// ---- Arguments ----

// Every argument must be present and parse whole; on failure the ERR reply
// is sent here and the caller returns.
bool ztest_need_args(const Words &w, size_t count)
{
    if (w.size() < count + 1) {
        ztest_send(ztest_sprintf("ERR missing argument for '%s'\n", w[0].c_str()));
        return false;
    }
    return true;
}

bool ztest_bad_number(const std::string &text)
{
    ztest_send(ztest_sprintf("ERR invalid number '%s'\n", text.c_str()));
    return false;
}

bool ztest_parse_u32(const std::string &text, uint32_t *v)
{
    return zyva_strtoul(text.c_str(), nullptr, 0, v) == 0 || ztest_bad_number(text);
}

bool ztest_parse_u64(const std::string &text, uint64_t *v)
{
    return zyva_strtou64(text.c_str(), nullptr, 0, v) == 0 || ztest_bad_number(text);
}

bool ztest_parse_i64(const std::string &text, int64_t *v)
{
    return zyva_strtoi64(text.c_str(), nullptr, 0, v) == 0 || ztest_bad_number(text);
}

bool ztest_parse_port(const std::string &text, uint32_t *port)
{
    if (!ztest_parse_u32(text, port)) {
        return false;
    }
    if (*port > 0xffff) {
        ztest_send(ztest_sprintf("ERR port out of range '%s'\n", text.c_str()));
        return false;
    }
    return true;
}

// A buffer of bytes bytes for a request of size bytes, or null with the
// ERR reply sent.
uint8_t *ztest_try_alloc(uint64_t bytes, uint64_t size)
{
    void *buf = bytes <= G_MAXSIZE ? g_try_malloc0(bytes) : nullptr;
    if (!buf) {
        ztest_send(ztest_sprintf("ERR size too large %" PRIu64 "\n", size));
    }
    return static_cast<uint8_t *>(buf);
}

// A buffer of size bytes (at least one, so that size 0 has storage), or
// null with the ERR reply sent.
uint8_t *ztest_alloc(uint64_t size)
{
    return ztest_try_alloc(size == UINT64_MAX ? size : size + 1, size);
}

enum class ReplyForm { Hex, Base64 };

// Refuses, with the ERR reply sent, a reply to size bytes of memory that
// would be longer than ZTEST_MAX_REPLY.
bool ztest_reply_fits(uint64_t size, ReplyForm form)
{
    // Either form takes more than a character a byte, so a bigger size is
    // refused before its length could overflow.
    uint64_t length = UINT64_MAX;
    if (size <= ZTEST_MAX_REPLY) {
        // "OK 0x", two digits a byte, "\n"; "OK ", four letters for three
        // bytes or part of them, "\n".
        length = form == ReplyForm::Hex ? 6 + 2 * size : 4 + 4 * ((size + 2) / 3);
    }
    if (length > ZTEST_MAX_REPLY) {
        ztest_send(ztest_sprintf("ERR reply too long for size %" PRIu64 "\n", size));
        return false;
    }
    return true;
}

// Refuses, with the ERR reply sent, a range that would wrap from the top of
// the 64-bit space to address 0.
bool ztest_range_valid(uint64_t addr, uint64_t size)
{
    if (size && size - 1 > UINT64_MAX - addr) {
        ztest_send(ztest_sprintf("ERR range 0x%" PRIx64 "+0x%" PRIx64
                                 " crosses the top of the address space\n",
                                 addr, size));
        return false;
    }
    return true;
}

void ztest_memory_rw(uint64_t addr, uint8_t *buf, uint64_t size, bool is_write)
{
    while (size) {
        uint64_t n = std::min(size, ZTEST_CHUNK);
        cpu_physical_memory_rw(addr, buf, int32_t(n), is_write);
        addr += n;
        buf += n;
        size -= n;
    }
}

// ---- Requests ----

void ztest_out(const Words &w, unsigned size)
{
    uint32_t port, value;
    if (!ztest_need_args(w, 2) || !ztest_parse_port(w[1], &port) || !ztest_parse_u32(w[2], &value)) {
        return;
    }
    switch (size) {
    case 1:
        cpu_outb(port, uint8_t(value));
        break;
    case 2:
        cpu_outw(port, uint16_t(value));
        break;
    default:
        cpu_outl(port, value);
        break;
    }
    ztest_send("OK\n");
}

void ztest_in(const Words &w, unsigned size)
{
    uint32_t port;
    if (!ztest_need_args(w, 1) || !ztest_parse_port(w[1], &port)) {
        return;
    }
    uint32_t value = size == 1 ? cpu_inb(port) : size == 2 ? cpu_inw(port) : cpu_inl(port);
    ztest_send(ztest_sprintf("OK 0x%04x\n", value));
}

void ztest_write_n(const Words &w, unsigned size)
{
    uint64_t addr, value;
    if (!ztest_need_args(w, 2) || !ztest_parse_u64(w[1], &addr) || !ztest_parse_u64(w[2], &value) ||
        !ztest_range_valid(addr, size)) {
        return;
    }
    uint8_t bytes[8];
    for (unsigned i = 0; i < size; i++) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
    cpu_physical_memory_rw(addr, bytes, int32_t(size), true);
    ztest_send("OK\n");
}

void ztest_read_n(const Words &w, unsigned size)
{
    uint64_t addr;
    if (!ztest_need_args(w, 1) || !ztest_parse_u64(w[1], &addr) || !ztest_range_valid(addr, size)) {
        return;
    }
    uint8_t bytes[8] = {};
    cpu_physical_memory_rw(addr, bytes, int32_t(size), false);
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= uint64_t(bytes[i]) << (8 * i);
    }
    ztest_send(ztest_sprintf("OK 0x%016" PRIx64 "\n", value));
}

bool ztest_addr_size(const Words &w, size_t args, uint64_t *addr, uint64_t *size)
{
    return ztest_need_args(w, args) && ztest_parse_u64(w[1], addr) && ztest_parse_u64(w[2], size) &&
           ztest_range_valid(*addr, *size);
}

void ztest_read(const Words &w)
{
    uint64_t addr, size;
    if (!ztest_addr_size(w, 2, &addr, &size)) {
        return;
    }
    if (size == 0) {
        ztest_send("ERR invalid size 0\n");
        return;
    }
    if (!ztest_reply_fits(size, ReplyForm::Hex)) {
        return;
    }
    g_autofree uint8_t *data = ztest_alloc(size);
    if (!data) {
        return;
    }
    // "OK 0x", two digits a byte, "\n" and the terminator; the length is
    // bounded by the reply check.
    g_autofree char *text = reinterpret_cast<char *>(ztest_try_alloc(7 + 2 * size, size));
    if (!text) {
        return;
    }
    ztest_memory_rw(addr, data, size, false);
    static constexpr char digits[] = "0123456789abcdef";
    char *p = text;
    p = stpcpy(p, "OK 0x");
    for (uint64_t i = 0; i < size; i++) {
        *p++ = digits[data[i] >> 4];
        *p++ = digits[data[i] & 15];
    }
    *p++ = '\n';
    ztest_send(std::string_view(text, size_t(p - text)));
}

void ztest_b64read(const Words &w)
{
    uint64_t addr, size;
    if (!ztest_addr_size(w, 2, &addr, &size)) {
        return;
    }
    if (!ztest_reply_fits(size, ReplyForm::Base64)) {
        return;
    }
    g_autofree uint8_t *data = ztest_alloc(size);
    if (!data) {
        return;
    }
    // "OK ", four letters a whole group of three bytes, four for the rest
    // and "\n", with room to spare; the length is bounded by the reply check.
    g_autofree char *text = reinterpret_cast<char *>(ztest_try_alloc(16 + 4 * (size / 3), size));
    if (!text) {
        return;
    }
    ztest_memory_rw(addr, data, size, false);
    int state = 0, save = 0;
    char *p = stpcpy(text, "OK ");
    p += g_base64_encode_step(data, size, false, p, &state, &save);
    p += g_base64_encode_close(false, p, &state, &save);
    *p++ = '\n';
    ztest_send(std::string_view(text, size_t(p - text)));
}

void ztest_send_size_error()
{
    // The one reply sent without the log prefix.
    ztest_send_raw("ERR invalid argument size\n");
}

void ztest_write(const Words &w)
{
    uint64_t addr, size;
    if (!ztest_addr_size(w, 3, &addr, &size)) {
        return;
    }
    const std::string &data = w[3];
    if (data.size() <= 2) {
        ztest_send_size_error();
        return;
    }
    g_autofree uint8_t *bytes = ztest_alloc(size);
    if (!bytes) {
        return;
    }
    // The first two characters ("0x") are skipped unread; missing digits
    // give zero bytes, excess ones are ignored.
    for (uint64_t i = 0; i < size && 4 + 2 * i <= data.size(); i++) {
        int hi = g_ascii_xdigit_value(data[2 + 2 * i]);
        int lo = g_ascii_xdigit_value(data[3 + 2 * i]);
        bytes[i] = uint8_t((hi << 4) | lo);
    }
    ztest_memory_rw(addr, bytes, size, true);
    ztest_send("OK\n");
}

void ztest_memset(const Words &w)
{
    uint64_t addr, size;
    uint32_t pattern;
    if (!ztest_addr_size(w, 3, &addr, &size) || !ztest_parse_u32(w[3], &pattern)) {
        return;
    }
    if (size) {
        g_autofree uint8_t *bytes = ztest_alloc(size);
        if (!bytes) {
            return;
        }
        memset(bytes, int(pattern & 0xff), size);
        ztest_memory_rw(addr, bytes, size, true);
    }
    ztest_send("OK\n");
}

void ztest_b64write(const Words &w)
{
    uint64_t addr, size;
    if (!ztest_addr_size(w, 3, &addr, &size)) {
        return;
    }
    const std::string &data = w[3];
    if (data.size() <= 2) {
        ztest_send_size_error();
        return;
    }
    Error *err = nullptr;
    size_t found = 0;
    g_autofree uint8_t *bytes = zbase64_decode(data.c_str(), data.size(), &found, &err);
    if (!bytes) {
        ztest_send(ztest_sprintf("ERR b64write: %s\n", error_get_message(err)));
        error_free(err);
        return;
    }
    // Data that does not fill the range, or overruns it, is refused whole.
    if (found != size) {
        ztest_send(ztest_sprintf(
            "ERR b64write: data length mismatch (told %" PRIu64 ", found %zu)\n", size, found));
        return;
    }
    ztest_memory_rw(addr, bytes, size, true);
    ztest_send("OK\n");
}

void ztest_clock_reply()
{
    ztest_send(ztest_sprintf("OK %lli\n", (long long)zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL)));
}

// A time in ns: a number that is not negative.
bool ztest_parse_time(const std::string &text, int64_t *ns)
{
    if (!ztest_parse_i64(text, ns)) {
        return false;
    }
    if (*ns < 0) {
        ztest_send(ztest_sprintf("ERR time out of range '%s'\n", text.c_str()));
        return false;
    }
    return true;
}

void ztest_clock_step(const Words &w)
{
    int64_t ns;
    if (w.size() > 1) {
        if (!ztest_parse_time(w[1], &ns)) {
            return;
        }
    } else {
        // Without an armed timer (-1) nothing moves.
        ns = std::max<int64_t>(zyva_clock_deadline_ns_all(ZYVA_CLOCK_VIRTUAL), 0);
    }
    // A step past the end of time stops there.
    int64_t dest;
    if (__builtin_add_overflow(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL), ns, &dest)) {
        dest = INT64_MAX;
    }
    ztest_clock_warp(dest);
    ztest_clock_reply();
}

void ztest_clock_set(const Words &w)
{
    int64_t ns;
    if (!ztest_need_args(w, 1) || !ztest_parse_time(w[1], &ns)) {
        return;
    }
    ztest_clock_warp(ns);
    ztest_clock_reply();
}

struct ZTestCommand {
    const char *name;
    void (*run)(const Words &w);
    // Served only while the ztest accelerator runs the machine.
    bool needs_accel;
};

constexpr ZTestCommand ztest_commands[] = {
    {"irq_intercept_in", [](const Words &w) { ztest_irq_intercept(w, true); }, false},
    {"irq_intercept_out", [](const Words &w) { ztest_irq_intercept(w, false); }, false},
    {"outb", [](const Words &w) { ztest_out(w, 1); }, false},
    {"outw", [](const Words &w) { ztest_out(w, 2); }, false},
    {"outl", [](const Words &w) { ztest_out(w, 4); }, false},
    {"inb", [](const Words &w) { ztest_in(w, 1); }, false},
    {"inw", [](const Words &w) { ztest_in(w, 2); }, false},
    {"inl", [](const Words &w) { ztest_in(w, 4); }, false},
    {"writeb", [](const Words &w) { ztest_write_n(w, 1); }, false},
    {"writew", [](const Words &w) { ztest_write_n(w, 2); }, false},
    {"writel", [](const Words &w) { ztest_write_n(w, 4); }, false},
    {"writeq", [](const Words &w) { ztest_write_n(w, 8); }, false},
    {"readb", [](const Words &w) { ztest_read_n(w, 1); }, false},
    {"readw", [](const Words &w) { ztest_read_n(w, 2); }, false},
    {"readl", [](const Words &w) { ztest_read_n(w, 4); }, false},
    {"readq", [](const Words &w) { ztest_read_n(w, 8); }, false},
    {"read", ztest_read, false},
    {"b64read", ztest_b64read, false},
    {"write", ztest_write, false},
    {"memset", ztest_memset, false},
    {"b64write", ztest_b64write, false},
    {"endianness", [](const Words &) { ztest_send("OK little\n"); }, false},
    {"clock_step", ztest_clock_step, true},
    {"clock_set", ztest_clock_set, true},
};

void ztest_process_command(const Words &w)
{
    if (ztest_log) {
        timeval d = ztest_elapsed();
        fprintf(ztest_log, "[R +%ld.%06ld]", long(d.tv_sec), long(d.tv_usec));
        for (const std::string &word : w) {
            fprintf(ztest_log, " %s", word.c_str());
        }
        fprintf(ztest_log, "\n");
    }
    if (w[0].empty()) {
        ztest_send("ERR empty request\n");
        return;
    }
    for (const ZTestCommand &c : ztest_commands) {
        if (w[0] == c.name && (!c.needs_accel || ztest_enabled())) {
            c.run(w);
            return;
        }
    }
    ztest_send(ztest_sprintf("FAIL Unknown command '%s'\n", w[0].c_str()));
}

// ---- Framing and events ----

int ztest_can_receive(void *opaque)
{
    return 1024;
}

void ztest_receive(void *opaque, const uint8_t *buf, int size)
{
    g_string_append_len(ztest_line_buffer, reinterpret_cast<const char *>(buf), size);
    const char *nl;
    while ((nl = static_cast<const char *>(
                memchr(ztest_line_buffer->str, '\n', ztest_line_buffer->len)))) {
        std::string line(ztest_line_buffer->str, size_t(nl - ztest_line_buffer->str));
        g_string_erase(ztest_line_buffer, 0, gssize(line.size() + 1));
        // Single spaces separate words: two in a row give an empty word, and
        // a carriage return stays in the last one.
        Words words;
        size_t start = 0;
        for (;;) {
            size_t sp = line.find(' ', start);
            words.emplace_back(line, start, sp == std::string::npos ? std::string::npos : sp - start);
            if (sp == std::string::npos) {
                break;
            }
            start = sp + 1;
        }
        ztest_process_command(words);
    }
}

void ztest_chr_event(void *opaque, ChrEvent event)
{
    switch (event) {
    case CHR_EVENT_OPENED:
        ztest_irq_level.fill(0);
        gettimeofday(&ztest_open_time, nullptr);
        ztest_connected = true;
        if (ztest_log) {
            fprintf(ztest_log, "[I %ld.%06ld] OPENED\n", long(ztest_open_time.tv_sec),
                    long(ztest_open_time.tv_usec));
            fflush(ztest_log);
        }
        break;
    case CHR_EVENT_CLOSED: {
        ztest_connected = false;
        if (ztest_log) {
            timeval d = ztest_elapsed();
            fprintf(ztest_log, "[I +%ld.%06ld] CLOSED\n", long(d.tv_sec), long(d.tv_usec));
            fflush(ztest_log);
        }
        // Under the test accelerator nothing but the harness moves the
        // clock: without it the program would wait for ever, so its going
        // away ends the program as a quit does.
        if (ztest_enabled()) {
            no_shutdown = 0;
            zyva_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP);
        }
        break;
    }
    default:
        break;
    }
}

// ---- The accelerator ----

int ztest_accel_available()
{
    // The dummy vCPU thread lets the harness own the clock on this host.
    return 1;
}

int ztest_accel_init_machine(Machine *ms)
{
    ZyvaOpts *opts = zyva_opts_create(&zyva_icount_opts, nullptr, false, &error_abort);
    zyva_opt_set(opts, "shift", "0", &error_abort);
    configure_icount(opts, &error_abort);
    zyva_opts_del(opts);
    return 0;
}

void ztest_accel_class_init(ObjectClass *oc, void *data)
{
    AccelClass *ac = ACCEL_CLASS(oc);
    ac->name = "ZTest";
    ac->available = ztest_accel_available;
    ac->init_machine = ztest_accel_init_machine;
    ac->allowed = &ztest_allowed;
}

const TypeRegistration ztest_accel_type = {
    .name = TYPE_ZTEST_ACCEL,
    .parent = TYPE_ACCEL,
    .class_init = ztest_accel_class_init,
};

void ztest_type_init()
{
    type_register_static(&ztest_accel_type);
}

} // namespace

type_init(ztest_type_init)

void ztest_init(const char *chr_spec, const char *log_path, Error **errp)
{
    FILE *log = stderr;
    if (log_path && strcmp(log_path, "none") == 0) {
        log = nullptr;
    } else if (log_path) {
        log = fopen(log_path, "w+");
        if (!log) {
            error_set_errno(errp, errno, "Could not open the ztest log '%s'", log_path);
            return;
        }
    }
    Chardev *chr = zyva_chr_new("ztest", chr_spec);
    if (!chr) {
        if (log && log != stderr) {
            fclose(log);
        }
        error_set_generic(errp, "Failed to initialize device for ztest: \"%s\"", chr_spec);
        return;
    }
    // "chardev:id" names a device that may already have its front end.
    Error *local_err = nullptr;
    if (!zyva_chr_fe_init(&ztest_frontend, chr, &local_err)) {
        if (log && log != stderr) {
            fclose(log);
        }
        error_prepend(&local_err, "ztest on \"%s\": ", chr_spec);
        error_propagate(errp, local_err);
        return;
    }
    ztest_log = log;
    zyva_chr_fe_set_handlers(&ztest_frontend, ztest_can_receive, ztest_receive, ztest_chr_event,
                             nullptr, &ztest_frontend, nullptr, true);
    zyva_chr_fe_set_echo(&ztest_frontend, true);
    if (ztest_line_buffer) {
        g_string_truncate(ztest_line_buffer, 0);
    } else {
        ztest_line_buffer = g_string_new(nullptr);
    }
}

bool ztest_has_device()
{
    return zyva_chr_fe_has_chardev(&ztest_frontend);
}

bool ztest_enabled()
{
    return ztest_allowed.load(std::memory_order_relaxed);
}
