// The ztest protocol over a real loopback TCP connection: requests and
// their replies, the byte-building rules of "write", base64 transfers,
// interrupt interception and its reports, malformed requests, ranges at the
// top of the address space, long replies under a memory limit, the log, and
// the virtual clock under the ztest accelerator.
//
// The test thread is the main loop's: it holds the big lock and runs main
// loop passes while it waits for the server's reply on the client socket.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "exec/address-spaces.h"
#include "exec/ioport.h"
#include "hw/boards.h"
#include "hw/irq.h"
#include "hw/zdev-core.h"
#include "memory/cpu-fixture.h"
#include "memory/physmem-fixture.h"
#include "chardev/char.h"
#include "chardev/listening-port.h"
#include "sysemu/accel.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/cpus.h"
#include "sysemu/tcg.h"
#include "sysemu/ztest.h"
#include "take-error.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"

namespace {

constexpr hwaddr RAM_BASE = 0x0;
constexpr uint64_t RAM_SIZE = 0x10000;
constexpr uint32_t IO_BASE = 0x100;

#define TYPE_ZTEST_TEST_DEV "ztest-test-dev"

// A device with an unnamed input group, an unnamed output group and a
// named input group; enough input lines to reach past the tracked 256.
struct TestDev {
    Device parent_obj;
    IrqLine *out[2];
    int last_level[300];
    int calls;
};

constexpr int TEST_DEV_INPUTS = 300;

void test_dev_irq(void *opaque, int n, int level)
{
    auto *d = static_cast<TestDev *>(opaque);
    d->last_level[n] = level;
    d->calls++;
}

void test_dev_named_irq(void *opaque, int n, int level) {}

void test_dev_init(Object *obj)
{
    auto *d = reinterpret_cast<TestDev *>(obj);
    zdev_init_gpio_in(DEVICE(obj), test_dev_irq, TEST_DEV_INPUTS);
    zdev_init_gpio_out(DEVICE(obj), d->out, 2);
    zdev_init_gpio_in_named(DEVICE(obj), test_dev_named_irq, "named", 1);
}

const TypeRegistration test_dev_type = {
    .name = TYPE_ZTEST_TEST_DEV,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(TestDev),
    .instance_init = test_dev_init,
};

// Memory and the main loop, once per process.
void init_once()
{
    physmem_test_init();
    static int ret = zyva_init_main_loop(&error_abort);
    EXPECT_EQ(ret, 0);
}

struct ZState {
    MemoryRegion *ram;
    ByteDevice *io;
    int port;
    std::string log_path;
};

// Once per process: memory, a port device, the server on a free port, a
// log file.
ZState &state()
{
    static ZState *s = [] {
        init_once();
        type_register_static(&test_dev_type);
        auto *st = new ZState;
        zyva_mutex_lock_iothread();
        st->ram = make_ram("ztest-ram", RAM_SIZE);
        memory_region_add_subregion(get_system_memory(), RAM_BASE, st->ram);
        st->io = make_device("ztest-io", 8);
        memory_region_add_subregion(get_system_io(), IO_BASE, &st->io->mr);
        char tmpl[] = "/tmp/test-ztest-log-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        close(fd);
        st->log_path = tmpl;
        ztest_init("tcp:127.0.0.1:0,server,nowait", st->log_path.c_str(), &error_abort);
        st->port = listening_port(zyva_chr_find("ztest"));
        zyva_mutex_unlock_iothread();
        return st;
    }();
    return *s;
}

std::string read_file(const std::string &path)
{
    g_autofree char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "";
    }
    return std::string(text, len);
}

class ZTestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZState &s = state();
        zyva_mutex_lock_iothread();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(s.port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        // The server sees the connection on its next passes.
        pump_until([] { return false; }, std::chrono::milliseconds(20));
    }
    void TearDown() override
    {
        close(fd_);
        pump_until([] { return false; }, std::chrono::milliseconds(10));
        zyva_mutex_unlock_iothread();
    }

    // Main loop passes until pred holds or the time is up.
    template <typename Pred> bool pump_until(Pred pred, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            main_loop_wait(true);
            g_usleep(200);
        }
        return true;
    }

    // Everything that arrived on the client socket so far.
    void drain()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            input_.append(buf, size_t(n));
        }
    }

    // The next line from the server, without its line feed; "<timeout>"
    // when none arrives within five seconds.
    std::string next_line()
    {
        bool got = pump_until(
            [&] {
                drain();
                return input_.find('\n') != std::string::npos;
            },
            std::chrono::seconds(5));
        if (!got) {
            return "<timeout>";
        }
        size_t nl = input_.find('\n');
        std::string line = input_.substr(0, nl);
        input_.erase(0, nl + 1);
        return line;
    }

    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }

    std::string request(const std::string &line)
    {
        send_raw(line + "\n");
        return next_line();
    }

    uint8_t *ram() { return ram_bytes(state().ram); }

    int fd_ = -1;
    std::string input_;
};

// In a fresh process: the server with the given log path and a client
// connected to it (the server accepts on its next main loop pass); exits 2
// when the connection fails.  The caller holds the big lock.
int serve_in_this_process(const char *log_path)
{
    init_once();
    zyva_mutex_lock_iothread();
    ztest_init("tcp:127.0.0.1:0,server,nowait", log_path, &error_abort);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(listening_port(zyva_chr_find("ztest"))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        exit(2);
    }
    return fd;
}

// In a fresh process: serves one "endianness" request with the given log
// path and exits 0 once the reply arrived.  The log is all that the
// process writes to stderr.
[[noreturn]] void serve_one_request(const char *log_path)
{
    int fd = serve_in_this_process(log_path);
    if (send(fd, "endianness\n", 11, MSG_NOSIGNAL) != 11) {
        exit(2);
    }
    std::string got;
    for (int i = 0; i < 5000 && got.find('\n') == std::string::npos; i++) {
        main_loop_wait(true);
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, size_t(n));
        }
        g_usleep(1000);
    }
    exit(got == "OK little\n" ? 0 : 3);
}

TEST(ZTestLogTest, WithoutALogPathTheLogGoesToStandardError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_one_request(nullptr), ::testing::ExitedWithCode(0),
                ::testing::ContainsRegex("OPENED\n\\[R \\+[0-9.]+\\] endianness\n"
                                         "\\[S \\+[0-9.]+\\] OK little\n"));
}

TEST(ZTestLogTest, TheLogPathNoneLogsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_one_request("none"), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}

TEST(ZTestLogTest, ALogThatCannotBeOpenedIsReportedBeforeTheDevice)
{
    init_once();
    bool had_device = ztest_has_device();
    Error *err = nullptr;
    ztest_init("tcp:127.0.0.1:0,server,nowait", "/nonexistent/ztest.log", &err);
    EXPECT_EQ(take_error(err),
              "Could not open the ztest log '/nonexistent/ztest.log': No such file or directory");
    EXPECT_EQ(ztest_has_device(), had_device);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A reply as the client saw it: its first characters and its length
// without the line feed.
struct LongReply {
    char head[64];
    size_t length;
};

// Sends line and reads its reply on a thread of its own while this thread
// runs the main loop: the server writes a reply longer than the socket
// buffers in one go.  The thread allocates nothing, so that an address-space
// limit binds the server alone.  The socket's receive timeout bounds it.
LongReply exchange_on_a_thread(int fd, const std::string &line)
{
    LongReply r = {};
    std::atomic<bool> done{false};
    std::thread client([&] {
        if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
                auto *nl = static_cast<char *>(memchr(buf, '\n', size_t(n)));
                size_t take = nl ? size_t(nl - buf) : size_t(n);
                if (r.length < sizeof(r.head) - 1) {
                    memcpy(r.head + r.length, buf, std::min(take, sizeof(r.head) - 1 - r.length));
                }
                r.length += take;
                if (nl) {
                    break;
                }
            }
        }
        done.store(true);
    });
    while (!done.load()) {
        main_loop_wait(true);
        g_usleep(200);
    }
    client.join();
    return r;
}

// Under an address-space limit of 130 MiB above what the process holds:
// a long reply arrives whole, buffers that cannot be had are refused, and
// replies over the cap are refused before anything is allocated.  The
// buffers that must fail are above 64 MiB, which the C library cannot take
// from the address space it already reserved for other threads.
[[noreturn]] void serve_long_replies()
{
    int fd = serve_in_this_process("none");
    timeval timeout = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The first client thread's stack stays cached for the later ones.
    exchange_on_a_thread(fd, "endianness\n");

    // The longest forms that fit: "OK 0x" + 2n + "\n", "OK " + 4 per 3 + "\n".
    constexpr uint64_t max_hex = (ZTEST_MAX_REPLY - 6) / 2;
    constexpr uint64_t max_b64 = (ZTEST_MAX_REPLY - 4) / 4 * 3;
    constexpr uint64_t mib = 1 << 20;
    auto n = [](uint64_t v) { return std::to_string(v); };
    struct Case {
        std::string req;
        std::string head;
        size_t length;
    };
    const Case cases[] = {
        // The memory and its text fit, a copy of the text would not.
        {"read 0 " + n(33 * mib), "OK 0x", 5 + 66 * mib},
        // The memory fits, its text does not.
        {"b64read 0 " + n(60 * mib), "ERR size too large " + n(60 * mib), 0},
        {"read 0 0x40000000", "ERR reply too long for size 1073741824", 0},
        {"read 0 " + n(max_hex + 1), "ERR reply too long for size " + n(max_hex + 1), 0},
        {"read 0 " + n(max_hex), "ERR size too large " + n(max_hex), 0},
        {"b64read 0 " + n(max_b64 + 1), "ERR reply too long for size " + n(max_b64 + 1), 0},
        {"b64read 0 " + n(max_b64), "ERR size too large " + n(max_b64), 0},
        {"endianness", "OK little", 9},
    };

    FILE *statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!statm || fscanf(statm, "%lu", &pages) != 1) {
        exit(2);
    }
    fclose(statm);
    // A failed allocation must not make the C library reserve a new arena
    // out of the budget.
    mallopt(M_ARENA_MAX, 1);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = pages * uint64_t(getpagesize()) + 130 * mib;
    if (setrlimit(RLIMIT_AS, &lim) != 0) {
        exit(2);
    }

    int failures = 0;
    for (const Case &c : cases) {
        LongReply r = exchange_on_a_thread(fd, c.req + "\n");
        bool head_ok = strncmp(r.head, c.head.c_str(), c.head.size()) == 0;
        bool length_ok = c.length ? r.length == c.length : r.length == c.head.size();
        if (!head_ok || !length_ok) {
            fprintf(stderr, "%s: got '%s' of %zu bytes\n", c.req.c_str(), r.head, r.length);
            failures++;
        }
    }
    exit(failures ? 1 : 0);
}

TEST(ZTestLongReplyTest, RepliesAreCappedAndTheirBuffersTriedAllocations)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_long_replies(), ::testing::ExitedWithCode(0), ::testing::IsEmpty());
}
#endif

TEST(ZTestLogTest, ADeviceThatCannotBeCreatedIsReported)
{
    init_once();
    bool had_device = ztest_has_device();
    Error *err = nullptr;
    ztest_init("nosuchbackend:x", "none", &err);
    EXPECT_EQ(take_error(err), "Failed to initialize device for ztest: \"nosuchbackend:x\"");
    EXPECT_EQ(ztest_has_device(), had_device);
}

TEST_F(ZTestTest, WriteBuildsBytesFromHexPairsAfterATwoCharacterPrefix)
{
    struct Case {
        const char *req;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        // A short data text is padded with zero bytes.
        {"write 0x1000 4 0x0102", {0x01, 0x02, 0x00, 0x00}},
        // A bad high digit leaves the upper nibble 0xf; a bad low digit
        // fills the byte.
        {"write 0x1000 2 0xzz01", {0xff, 0x01}},
        {"write 0x1000 1 0xz1", {0xf1}},
        {"write 0x1000 1 0x1z", {0xff}},
        // An odd trailing digit is ignored.
        {"write 0x1000 1 0x1", {0x00}},
        // Upper-case digits; excess digits are ignored.
        {"write 0x1000 2 0xABcdef", {0xab, 0xcd}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.req);
        memset(ram() + 0x1000, 0xee, 8);
        EXPECT_EQ(request(c.req), "OK");
        EXPECT_EQ(std::vector<uint8_t>(ram() + 0x1000, ram() + 0x1000 + c.want.size()), c.want);
        EXPECT_EQ(ram()[0x1000 + c.want.size()], 0xee);
    }
}

TEST_F(ZTestTest, ReadsAnswerInTheirFormats)
{
    EXPECT_EQ(request("write 0x1000 4 0x0102"), "OK");
    EXPECT_EQ(request("read 0x1000 3"), "OK 0x010200");
    ram()[0x2000] = 0x34;
    ram()[0x2001] = 0x12;
    EXPECT_EQ(request("readw 0x2000"), "OK 0x0000000000001234");
    EXPECT_EQ(request("writeq 0x2000 0x1122334455667788"), "OK");
    EXPECT_EQ(ram()[0x2000], 0x88);
    EXPECT_EQ(ram()[0x2007], 0x11);
    EXPECT_EQ(request("readl 0x2000"), "OK 0x0000000055667788");
    EXPECT_EQ(request("readq 0x2000"), "OK 0x1122334455667788");
    EXPECT_EQ(request("writeb 0x2000 0x1ff"), "OK");
    EXPECT_EQ(request("readb 0x2000"), "OK 0x00000000000000ff");
    EXPECT_EQ(request("endianness"), "OK little");
}

TEST_F(ZTestTest, PortsGoThroughTheIoAddressSpace)
{
    ByteDevice *io = state().io;
    EXPECT_EQ(request("outb 0x100 0x1a5"), "OK");
    EXPECT_EQ(io->mem[0], 0xa5);
    EXPECT_EQ(request("outw 0x102 0xbeef"), "OK");
    EXPECT_EQ(request("inw 0x102"), "OK 0xbeef");
    EXPECT_EQ(request("outl 0x104 0x12345678"), "OK");
    EXPECT_EQ(request("inl 0x104"), "OK 0x12345678");
    // At least four digits.
    EXPECT_EQ(request("inb 0x100"), "OK 0x00a5");
    EXPECT_EQ(request("inb 0xffff"), "OK 0x00ff");
}

TEST_F(ZTestTest, Base64TransfersBothWays)
{
    // "AAEC" is 00 01 02 (base64(1) is the oracle of the texts).
    memset(ram() + 0x3000, 0xee, 8);
    EXPECT_EQ(request("b64write 0x3000 3 AAEC"), "OK");
    EXPECT_EQ(std::vector<uint8_t>(ram() + 0x3000, ram() + 0x3004),
              std::vector<uint8_t>({0x00, 0x01, 0x02, 0xee}));
    EXPECT_EQ(request("b64read 0x3000 3"), "OK AAEC");
    EXPECT_EQ(request("b64read 0x3000 4"), "OK AAEC7g==");
    EXPECT_EQ(request("b64read 0x3000 0"), "OK ");
}

// Data that is not base64, or decodes to another size than the one given,
// writes nothing.
TEST_F(ZTestTest, Base64WritesOfBadDataOrTheWrongSizeAreRefused)
{
    using namespace std::string_literals;
    struct Case {
        std::string req;
        const char *reply;
    };
    const Case cases[] = {
        {"b64write 0x3000 8 AAEC", "ERR b64write: data length mismatch (told 8, found 3)"},
        {"b64write 0x3000 2 AAEC", "ERR b64write: data length mismatch (told 2, found 3)"},
        {"b64write 0x3000 3 \0AEC"s, "ERR b64write: Base64 data contains embedded NUL characters"},
        {"b64write 0x3000 3 AA\0C"s, "ERR b64write: Base64 data contains embedded NUL characters"},
        {"b64write 0x3000 3 AA*EC", "ERR b64write: Base64 data contains invalid characters"},
        {"b64write 0x3000 1 AA", "ERR invalid argument size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.req);
        memset(ram() + 0x3000, 0xee, 8);
        EXPECT_EQ(request(c.req), c.reply);
        EXPECT_EQ(std::vector<uint8_t>(ram() + 0x3000, ram() + 0x3008),
                  std::vector<uint8_t>(8, 0xee));
    }
}

// Nothing wraps from the top of the 64-bit space to address 0; a range that
// ends at the top is served.
TEST_F(ZTestTest, AccessesThatCrossTheTopOfTheAddressSpaceAreRefused)
{
    const char *refused[] = {
        "writeq 0xffffffffffffffff 0x1122334455667788",
        "writew 0xffffffffffffffff 0x1122",
        "writel 0xfffffffffffffffd 0x11223344",
        "readq 0xfffffffffffffff9",
        "readw 0xffffffffffffffff",
        "read 0xffffffffffffffff 2",
        "b64read 0xfffffffffffffffe 3",
        "write 0xfffffffffffffffe 4 0x11223344",
        "memset 0xfffffffffffffff0 0x20 0x11",
        "b64write 0xffffffffffffffff 3 AAEC",
    };
    memset(ram(), 0x5a, 16);
    for (const char *req : refused) {
        SCOPED_TRACE(req);
        EXPECT_THAT(request(req), ::testing::StartsWith("ERR range 0x"));
    }
    EXPECT_EQ(std::vector<uint8_t>(ram(), ram() + 16), std::vector<uint8_t>(16, 0x5a));

    for (const char *req : {"readb 0xffffffffffffffff", "readq 0xfffffffffffffff8",
                            "writeq 0xfffffffffffffff8 1", "read 0xfffffffffffffffe 2",
                            "memset 0xffffffffffffffff 1 0x11", "b64read 0xffffffffffffffff 0"}) {
        SCOPED_TRACE(req);
        EXPECT_THAT(request(req), ::testing::StartsWith("OK"));
    }
    EXPECT_EQ(std::vector<uint8_t>(ram(), ram() + 16), std::vector<uint8_t>(16, 0x5a));
}

TEST_F(ZTestTest, MemsetFillsWithTheLowPatternByte)
{
    memset(ram() + 0x4000, 0, 8);
    EXPECT_EQ(request("memset 0x4000 4 0x1ab"), "OK");
    EXPECT_EQ(ram()[0x4003], 0xab);
    EXPECT_EQ(ram()[0x4004], 0x00);
    EXPECT_EQ(request("memset 0x4000 0 0x11"), "OK");
    EXPECT_EQ(ram()[0x4000], 0xab);
}

TEST_F(ZTestTest, MalformedRequestsGetErrAndChangeNothing)
{
    memset(ram() + 0x5000, 0x5a, 16);
    struct Case {
        const char *req;
        const char *reply_prefix;
    };
    const Case cases[] = {
        {"", "ERR "},
        {" readb 0x5000", "ERR "},
        {"readb", "ERR "},
        {"readb 0x5000x", "ERR "},
        {"readb  0x5000", "ERR "},
        {"writeb 0x5000", "ERR "},
        {"writeb 0x5000 zz", "ERR "},
        {"outb 0x10000 1", "ERR "},
        {"inb 0x10000", "ERR "},
        {"inw -1", "ERR "},
        {"read 0x5000 0", "ERR "},
        {"read 0x5000", "ERR "},
        {"read 0x5000 0xffffffffffffffff", "ERR "},
        {"b64read 0x5000 0xffffffffffffffff", "ERR "},
        {"memset 0x5000 0xffffffffffffffff 1", "ERR "},
        {"write 0x5000 0xffffffffffffffff 0x00", "ERR "},
        {"write 0x5000 2", "ERR "},
        {"write 0x5000 2 0x", "ERR invalid argument size"},
        {"memset 0x5000 4", "ERR "},
        {"b64write 0x5000 4", "ERR "},
        {"irq_intercept_in", "ERR "},
        {"clock_set", "FAIL Unknown command 'clock_set'"},
        {"readb 0x5000\r", "ERR "},
        {"nosuchcommand 1 2", "FAIL Unknown command 'nosuchcommand'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.req);
        EXPECT_THAT(request(c.req), ::testing::StartsWith(c.reply_prefix));
    }
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(ram()[0x5000 + i], 0x5a);
    }
    // The server still serves requests afterwards.
    EXPECT_EQ(request("readb 0x5000"), "OK 0x000000000000005a");
}

TEST_F(ZTestTest, RequestsAreFramedByLineFeedsAcrossChunks)
{
    ram()[0x6000] = 0x11;
    ram()[0x6001] = 0x22;
    send_raw("readb 0x6000\nreadb 0x6001\nread");
    EXPECT_EQ(next_line(), "OK 0x0000000000000011");
    EXPECT_EQ(next_line(), "OK 0x0000000000000022");
    // The split request runs once its line feed arrives.
    pump_until([] { return false; }, std::chrono::milliseconds(20));
    drain();
    EXPECT_EQ(input_, "");
    send_raw("b 0x6001\n");
    EXPECT_EQ(next_line(), "OK 0x0000000000000022");
}

TEST_F(ZTestTest, ClockCommandsAreUnknownWithoutTheZtestAccelerator)
{
    EXPECT_FALSE(ztest_enabled());
    EXPECT_EQ(request("clock_step"), "FAIL Unknown command 'clock_step'");
    EXPECT_EQ(request("clock_step 10"), "FAIL Unknown command 'clock_step'");
}

// Only one device per process can ever be intercepted, in the direction
// first asked for; a whole-binary run gets the first of these two tests.
bool intercepted_in_this_process;

TEST_F(ZTestTest, InterceptedInputLinesReportLevelChangesOnce)
{
    if (std::exchange(intercepted_in_this_process, true)) {
        GTEST_SKIP() << "a device of this process is intercepted already";
    }
    auto *dev = reinterpret_cast<TestDev *>(object_new(TYPE_ZTEST_TEST_DEV));
    object_property_add_child(object_get_root(), "ztest-dev", OBJECT(dev), &error_abort);
    auto *other = object_new(TYPE_ZTEST_TEST_DEV);
    object_property_add_child(object_get_root(), "ztest-other", other, &error_abort);

    EXPECT_EQ(request("irq_intercept_in /nonexistent"), "FAIL Unknown device");
    // An object that is not a device.
    object_property_add_child(object_get_root(), "ztest-plain", object_new(TYPE_CONTAINER),
                              &error_abort);
    EXPECT_EQ(request("irq_intercept_in /ztest-plain"), "FAIL Unknown device");

    EXPECT_EQ(request("irq_intercept_in /ztest-dev"), "OK");
    EXPECT_EQ(request("irq_intercept_out /ztest-dev"), "OK");
    EXPECT_EQ(request("irq_intercept_in /ztest-other"), "FAIL IRQ intercept already enabled");

    IrqLine *line = zdev_get_gpio_in(DEVICE(dev), 5);
    irq_set_level(line, 1);
    irq_set_level(line, 1);
    irq_set_level(line, 0);
    // The device still sees every level.
    EXPECT_EQ(dev->calls, 3);
    EXPECT_EQ(dev->last_level[5], 0);
    EXPECT_EQ(next_line(), "IRQ raise 5");
    EXPECT_EQ(next_line(), "IRQ lower 5");

    // Lines from 256 on have no tracked level: every call is reported.
    IrqLine *high = zdev_get_gpio_in(DEVICE(dev), 299);
    irq_set_level(high, 1);
    irq_set_level(high, 1);
    EXPECT_EQ(dev->last_level[299], 1);
    EXPECT_EQ(next_line(), "IRQ raise 299");
    EXPECT_EQ(next_line(), "IRQ raise 299");

    // Nothing else is pending.
    EXPECT_EQ(request("endianness"), "OK little");
}

TEST_F(ZTestTest, InterceptedOutputLinesStillReachTheirReceiver)
{
    if (std::exchange(intercepted_in_this_process, true)) {
        GTEST_SKIP() << "a device of this process is intercepted already";
    }
    auto *dev = reinterpret_cast<TestDev *>(object_new(TYPE_ZTEST_TEST_DEV));
    object_property_add_child(object_get_root(), "ztest-src", OBJECT(dev), &error_abort);
    auto *sink = reinterpret_cast<TestDev *>(object_new(TYPE_ZTEST_TEST_DEV));
    object_property_add_child(object_get_root(), "ztest-sink", OBJECT(sink), &error_abort);
    zdev_connect_gpio_out(DEVICE(dev), 1, zdev_get_gpio_in(DEVICE(sink), 7));

    EXPECT_EQ(request("irq_intercept_out /ztest-src"), "OK");
    irq_set_level(dev->out[1], 1);
    EXPECT_EQ(sink->last_level[7], 1);
    EXPECT_EQ(next_line(), "IRQ raise 1");
}

TEST_F(ZTestTest, TheLogRecordsConnectionsRequestsAndReplies)
{
    EXPECT_EQ(request("endianness"), "OK little");
    EXPECT_EQ(request("write 0 1 0x"), "ERR invalid argument size");
    std::string log = read_file(state().log_path);
    EXPECT_THAT(log, ::testing::ContainsRegex("\\[I [0-9]+\\.[0-9]{6}\\] OPENED\n"));
    EXPECT_THAT(log, ::testing::ContainsRegex("\\[R \\+[0-9]+\\.[0-9]{6}\\] endianness\n"));
    EXPECT_THAT(log, ::testing::ContainsRegex("\\[S \\+[0-9]+\\.[0-9]{6}\\] OK little\n"));
    // The size error is logged without the send prefix.
    EXPECT_THAT(log, ::testing::ContainsRegex("\\] write 0 1 0x\nERR invalid argument size\n"));
}

class ZTestClockTest : public ZTestTest {
protected:
    void SetUp() override
    {
        ZTestTest::SetUp();
        static Machine *ms = [] {
            auto *m = g_new0(Machine, 1);
            AccelClass *ac = accel_find("ztest");
            EXPECT_NE(ac, nullptr);
            EXPECT_EQ(accel_init_machine(ac, m), 0);
            return m;
        }();
        ASSERT_NE(ms->accelerator, nullptr);
        ASSERT_TRUE(ztest_enabled());
        // As the machine's start does.
        zyva_clock_enable(ZYVA_CLOCK_VIRTUAL, true);
    }
};

TEST_F(ZTestClockTest, TheAcceleratorCountsOneNanosecondPerInstruction)
{
    EXPECT_EQ(use_icount.load(), 1);
    EXPECT_EQ(icount_shift.load(), 0);
}

TEST_F(ZTestClockTest, ClockStepRunsTheTimersThatFallDueOnTheWay)
{
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    std::vector<int64_t> fired;
    Timer *t = timer_new_ns(
        ZYVA_CLOCK_VIRTUAL,
        [](void *opaque) {
            static_cast<std::vector<int64_t> *>(opaque)->push_back(
                zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
        },
        &fired);
    timer_mod_ns(t, start + 50);

    EXPECT_EQ(request("clock_step 100"), "OK " + std::to_string(start + 100));
    // The clock stopped at the deadline to run the timer.
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], start + 50);

    // Without a count: to the nearest deadline.
    timer_mod_ns(t, start + 130);
    EXPECT_EQ(request("clock_step"), "OK " + std::to_string(start + 130));
    EXPECT_EQ(fired.size(), 2u);
    // No timer armed: nothing moves.
    EXPECT_EQ(request("clock_step"), "OK " + std::to_string(start + 130));

    EXPECT_EQ(request("clock_set " + std::to_string(start + 1000)),
              "OK " + std::to_string(start + 1000));
    // Setting the clock back moves nothing.
    EXPECT_EQ(request("clock_set 0"), "OK " + std::to_string(start + 1000));
    EXPECT_THAT(request("clock_set x"), ::testing::StartsWith("ERR "));
    EXPECT_THAT(request("clock_step 1x"), ::testing::StartsWith("ERR "));
    timer_del(t);
    timer_free(t);
}

TEST_F(ZTestClockTest, ClockTimesMustBeNumbersThatAreNotNegative)
{
    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    for (const char *req : {"clock_step -1", "clock_step -0x8000000000000000", "clock_set -1",
                            "clock_set -9223372036854775808", "clock_step 1x", "clock_set 0x",
                            "clock_step 0x8000000000000000"}) {
        SCOPED_TRACE(req);
        EXPECT_THAT(request(req), ::testing::StartsWith("ERR "));
    }
    EXPECT_EQ(request("clock_step 0"), "OK " + std::to_string(start));
}

TEST_F(ZTestClockTest, AStepPastTheEndOfTimeStopsThere)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process, whose clock may end.
    auto step_to_the_end = [this] {
        // From a clock above 0, a step of INT64_MAX overflows.
        request("clock_step 1000");
        for (const char *req : {"clock_step 0x7fffffffffffffff", "clock_step 1", "clock_step"}) {
            fprintf(stderr, "%s: %s\n", req, request(req).c_str());
        }
        exit(0);
    };
    const std::string end = "OK " + std::to_string(INT64_MAX);
    EXPECT_EXIT(step_to_the_end(), ::testing::ExitedWithCode(0),
                ::testing::HasSubstr("clock_step 0x7fffffffffffffff: " + end +
                                     "\nclock_step 1: " + end + "\nclock_step: " + end + "\n"));
}

struct Rearming {
    Timer *timer;
    CPUState *cpu;
    int left;
    size_t most_queued;
};

size_t queued_work(CPUState *cpu)
{
    zyva_mutex_lock(&cpu->work_mutex);
    size_t n = 0;
    for (RunOnCpuWork *wi = cpu->queued_work_first.load(); wi; wi = wi->next) {
        n++;
    }
    zyva_mutex_unlock(&cpu->work_mutex);
    return n;
}

// Each re-arm of a timer during a step wakes the idle vCPU, whose thread
// cannot run before the step ends: one wake-up stays queued, not one a
// re-arm.
TEST_F(ZTestClockTest, AStepThatReArmsTimersQueuesOneWakeUpForTheVcpu)
{
    tcg_allowed.store(false);
    CPUState *cpu = CPU(test_cpu_new(TYPE_TEST_CPU, {get_system_memory()}));
    zyva_init_vcpu(cpu);
    ASSERT_TRUE(cpu->created.load());

    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    Rearming r = {nullptr, cpu, 10000, 0};
    r.timer = timer_new_ns(
        ZYVA_CLOCK_VIRTUAL,
        [](void *opaque) {
            auto *r = static_cast<Rearming *>(opaque);
            r->most_queued = std::max(r->most_queued, queued_work(r->cpu));
            if (--r->left > 0) {
                timer_mod_ns(r->timer, zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL) + 1);
            }
        },
        &r);
    timer_mod_ns(r.timer, start + 1);
    EXPECT_EQ(request("clock_step 100000"), "OK " + std::to_string(start + 100000));
    EXPECT_EQ(r.left, 0);
    EXPECT_LE(r.most_queued, 1u);

    cpu_remove_sync(cpu);
    timer_del(r.timer);
    timer_free(r.timer);
}

// The ztest accelerator's vCPU runs on the dummy thread, which sleeps until
// it has work; the clock still steps, and the vCPU's removal returns.
TEST_F(ZTestClockTest, AVcpuOnTheDummyThreadLeavesTheClockToTheHarness)
{
    // The translator is not the accelerator here.
    tcg_allowed.store(false);
    TestCPU *t = test_cpu_new(TYPE_TEST_CPU, {get_system_memory()});
    CPUState *cpu = CPU(t);
    zyva_init_vcpu(cpu);
    ASSERT_TRUE(cpu->created.load());

    int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL);
    int fired = 0;
    Timer *timer = timer_new_ns(
        ZYVA_CLOCK_VIRTUAL, [](void *opaque) { (*static_cast<int *>(opaque))++; }, &fired);
    timer_mod_ns(timer, start + 500);
    // Nothing moves the clock but the harness.
    g_usleep(2000);
    EXPECT_EQ(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL), start);
    EXPECT_EQ(request("clock_step 1000"), "OK " + std::to_string(start + 1000));
    EXPECT_EQ(fired, 1);

    cpu_remove_sync(cpu);
    EXPECT_FALSE(cpu->created.load());
    timer_del(timer);
    timer_free(timer);
}

} // namespace
