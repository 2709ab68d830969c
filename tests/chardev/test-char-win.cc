// The descriptor back-ends: "chardev-file", "chardev-serial" over a real
// pseudo-terminal, "chardev-pipe" with FIFOs opened by a test thread, and
// "chardev-console" on descriptor 1.
#include "util/osdep.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chardev/char-win.h"
#include "host-backend-test.h"

namespace {

class TempDir : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        host_backend_test_init();
        char tmpl[] = "/tmp/zyva-char-win-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", dir.c_str());
        EXPECT_EQ(system(cmd), 0);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

std::string read_file(const std::string &path)
{
    g_autofree char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "<missing>";
    }
    return std::string(text, len);
}

// Everything that is readable on fd within timeout_ms, until want bytes.
std::string read_some(int fd, size_t want, int timeout_ms = 3000)
{
    std::string got;
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (got.size() < want && g_get_monotonic_time() < deadline) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        got.append(buf, size_t(n));
    }
    return got;
}

// ---- file ----

using FileDevice = TempDir;

TEST_F(FileDevice, TruncatesOrAppendsAsAsked)
{
    struct Case {
        const char *opts;
        const char *expect;
    };
    const Case cases[] = {
        {"", "new"},
        {",append=off", "new"},
        {",append=on", "old\nnew"},
    };
    for (const Case &c : cases) {
        std::string file = path("out.txt");
        ASSERT_TRUE(g_file_set_contents(file.c_str(), "old\n", -1, nullptr));
        Chardev *chr = host_chardev_new("file,id=f,path=" + file + c.opts);
        ASSERT_NE(chr, nullptr) << c.opts;
        HostFrontEnd fe;
        fe.attach(chr);
        EXPECT_EQ(fe.write_all("new"), 3);
        host_chardev_remove(chr);
        EXPECT_EQ(read_file(file), c.expect) << c.opts;
    }
}

TEST_F(FileDevice, CreatesTheFileWithTheUmaskApplied)
{
    std::string file = path("fresh.log");
    mode_t old = umask(022);
    Chardev *chr = host_chardev_new("file,id=f,path=" + file);
    umask(old);
    ASSERT_NE(chr, nullptr);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Output only: no input watch, and the descriptor is not inherited.
    EXPECT_EQ(chr->input_source, nullptr);
    EXPECT_TRUE(fcntl(WIN_CHARDEV(chr)->file, F_GETFD) & FD_CLOEXEC);
    host_chardev_remove(chr);
}

TEST_F(FileDevice, OpenFailuresAndMissingPaths)
{
    struct Case {
        std::string opts;
        std::string message;
    };
    const Case cases[] = {
        {"file,id=f,path=" + path("no/such/dir"), "open " + path("no/such/dir") + " failed"},
        {"file,id=f", "chardev: file: no filename given"},
        {"serial,id=f", "chardev: serial/tty: no device path given"},
        {"tty,id=f", "chardev: serial/tty: no device path given"},
        {"pipe,id=f", "chardev: pipe: no device path given"},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(host_chardev_new(c.opts, &msg), nullptr) << c.opts;
        EXPECT_EQ(msg, c.message) << c.opts;
        EXPECT_EQ(zyva_chr_find("f"), nullptr);
    }
}

TEST_F(FileDevice, InputFileIsRefused)
{
    host_backend_test_init();
    ChardevBackend backend = {};
    ChardevFile file = {};
    std::string out = path("o");
    std::string in = path("i");
    file.out = out.data();
    file.has_in = true;
    file.in = in.data();
    backend.type = CHARDEV_BACKEND_KIND_FILE;
    backend.u.file.data = &file;
    Error *err = nullptr;
    EXPECT_EQ(zyva_chardev_new("f", TYPE_CHARDEV_FILE, &backend, &err), nullptr);
    EXPECT_EQ(take_error(err), "input file not supported");
}

// ---- console ----

TEST(ConsoleDevice, WritesToDescriptorOneAndNeverClosesIt)
{
    host_backend_test_init();
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(pipefd[1], STDOUT_FILENO), STDOUT_FILENO);

    Chardev *chr = host_chardev_new("console,id=c");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chr->be_open, 1);
    EXPECT_STREQ(chr->filename, "console");
    HostFrontEnd fe;
    fe.attach(chr);
    EXPECT_EQ(fe.write_all("to stdout"), 9);
    host_chardev_remove(chr);
    // Still open after finalization.
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(write(STDOUT_FILENO, "!", 1), 1);

    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipefd[1]);
    EXPECT_EQ(read_some(pipefd[0], 10), "to stdout!");
    close(pipefd[0]);
}

// ---- serial ----

class SerialDevice : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;
    std::string name;

    void SetUp() override
    {
        host_backend_test_init();
        char buf[128];
        ASSERT_EQ(openpty(&master, &slave, buf, nullptr, nullptr), 0);
        name = buf;
        // The master side reads raw bytes, so what the device writes is
        // seen unchanged.
        struct termios tio;
        tcgetattr(slave, &tio);
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(slave, TCSANOW, &tio);
    }
    void TearDown() override
    {
        if (master >= 0) {
            close(master);
        }
        close(slave);
    }
};

TEST_F(SerialDevice, RawModeAndTheSpeedIsKept)
{
    Chardev *chr = host_chardev_new("serial,id=s,path=" + name);
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(chr->be_open, 1);
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | INLCR), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_TRUE(tio.c_cflag & CREAD);
    EXPECT_EQ(cfgetospeed(&tio), speed_t(B9600));
    host_chardev_remove(chr);
}

TEST_F(SerialDevice, BytesBothWaysAndHeldWhileTheFrontEndIsFull)
{
    Chardev *chr = host_chardev_new("tty,id=s,path=" + name);
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.room = 0;
    fe.attach(chr);

    // Raw output: LF is not turned into CR LF.
    EXPECT_EQ(fe.write_all("out\n"), 4);
    EXPECT_EQ(read_some(master, 4), "out\n");

    ASSERT_EQ(write(master, "in\r\n", 4), 4);
    pump_for(100);
    EXPECT_EQ(fe.in, "");
    fe.room = 1;
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == 4; }));
    EXPECT_EQ(fe.in, "in\r\n");
    EXPECT_EQ(fe.chunks, (std::vector<int>{1, 1, 1, 1}));
    host_chardev_remove(chr);
}

TEST_F(SerialDevice, HangUpEndsInput)
{
    Chardev *chr = host_chardev_new("serial,id=s,path=" + name);
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    fe.attach(chr);
    ASSERT_NE(chr->input_source, nullptr);
    close(master);
    master = -1;
    ASSERT_TRUE(pump_until([&] { return chr->input_source == nullptr; }));
    host_chardev_remove(chr);
}

TEST_F(SerialDevice, NotATerminal)
{
    std::string msg;
    EXPECT_EQ(host_chardev_new("serial,id=s,path=/dev/null", &msg), nullptr);
    EXPECT_EQ(msg, "Failed SetCommState");
    EXPECT_EQ(host_chardev_new("serial,id=s,path=/dev/no-such-tty", &msg), nullptr);
    EXPECT_EQ(msg, "Failed CreateFile (" + std::to_string(ENOENT) + ")");
}

// ---- pipe ----

// The client side of a pipe device: opens "P.out" for reading (which lets
// the device's creation finish) and "P.in" for writing.
struct PipeClient {
    int out = -1;
    int in = -1;
    std::thread opener;

    explicit PipeClient(const std::string &base)
    {
        opener = std::thread([this, base] {
            std::string out_path = base + ".out";
            // The device makes the FIFO; wait for it to exist.
            for (int i = 0; i < 3000 && access(out_path.c_str(), F_OK) != 0; i++) {
                g_usleep(1000);
            }
            out = open(out_path.c_str(), O_RDONLY | O_CLOEXEC);
            in = open((base + ".in").c_str(), O_WRONLY | O_CLOEXEC);
        });
    }
    void join() { opener.join(); }
    ~PipeClient()
    {
        if (opener.joinable()) {
            opener.join();
        }
        if (out >= 0) {
            close(out);
        }
        if (in >= 0) {
            close(in);
        }
    }
};

// A pipe device on FIFOs in the temporary directory, a client thread that
// opens their other ends, and a front end bound to the device.
class PipeDevice : public TempDir {
protected:
    void open_device(const char *name)
    {
        base = path(name);
        client = std::make_unique<PipeClient>(base);
        chr = host_chardev_new("pipe,id=p,path=" + base);
        client->join();
        ASSERT_NE(chr, nullptr);
        fe.attach(chr);
    }
    void TearDown() override
    {
        if (chr) {
            host_chardev_remove(chr);
        }
        TempDir::TearDown();
    }

    std::string base;
    std::unique_ptr<PipeClient> client;
    Chardev *chr = nullptr;
    HostFrontEnd fe;
};

TEST_F(PipeDevice, CreationWaitsForTheClientThenBytesFlowBothWays)
{
    ASSERT_NO_FATAL_FAILURE(open_device("vm0"));
    ASSERT_GE(client->out, 0);
    ASSERT_GE(client->in, 0);
    struct stat st;
    ASSERT_EQ(stat((base + ".in").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(WIN_CHARDEV(chr)->fpipe);

    EXPECT_EQ(fe.write_all("hello"), 5);
    EXPECT_EQ(read_some(client->out, 5), "hello");

    ASSERT_EQ(write(client->in, "abc", 3), 3);
    ASSERT_TRUE(pump_until([&] { return fe.in == "abc"; }));

    // A client that goes away and comes back: no end of file in between,
    // and input goes on.
    close(client->in);
    client->in = -1;
    pump_for(50);
    EXPECT_NE(chr->input_source, nullptr);
    int again = open((base + ".in").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(write(again, "def", 3), 3);
    close(again);
    ASSERT_TRUE(pump_until([&] { return fe.in == "abcdef"; }));
}

TEST_F(PipeDevice, LargeInputArrivesInReadsOfAtMost4096)
{
    ASSERT_NO_FATAL_FAILURE(open_device("big"));

    std::string data;
    for (int i = 0; i < 10000; i++) {
        data += char('a' + i % 26);
    }
    ASSERT_EQ(write(client->in, data.data(), data.size()), ssize_t(data.size()));
    ASSERT_TRUE(pump_until([&] { return fe.in.size() == data.size(); }));
    EXPECT_EQ(fe.in, data);
    EXPECT_GE(fe.chunks.size(), 3u);
    for (int n : fe.chunks) {
        EXPECT_LE(n, 4096);
    }
}

// A write larger than the FIFO holds waits for the reader to make room.
TEST_F(PipeDevice, WriteWaitsForRoomAndAGoneReaderIsAFailure)
{
    ASSERT_NO_FATAL_FAILURE(open_device("slow"));

    std::string data(256 * 1024, 'x');
    std::string got;
    std::thread reader([&] { got = read_some(client->out, data.size(), 5000); });
    EXPECT_EQ(fe.write_all(data), int(data.size()));
    reader.join();
    EXPECT_EQ(got.size(), data.size());

    close(client->out);
    client->out = -1;
    errno = 0;
    EXPECT_EQ(fe.write("lost"), -1);
    EXPECT_EQ(errno, EPIPE);
}

} // namespace
