// "chardev-stdio": redirected input in a child process (this program run
// again with its standard input and output on pipes), and a terminal input
// on a pseudo-terminal, in this process and in a child killed by a signal.
#include "util/osdep.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chardev/char-win-stdio.h"
#include "host-backend-test.h"

extern char **environ;

namespace {

constexpr char kChildVar[] = "ZYVA_STDIO_CHILD";

// Runs this program's StdioChild.Run with ZYVA_STDIO_CHILD=mode, standard
// input from in_fd and standard output into out_fd (both closed here).
pid_t spawn_child(const std::string &mode, int in_fd, int out_fd)
{
    std::string var = std::string(kChildVar) + "=" + mode;
    std::vector<char *> envp;
    for (char **e = environ; *e; e++) {
        envp.push_back(*e);
    }
    envp.push_back(var.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=StdioChild.Run";
    char *argv[] = {exe, filter, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        execve(exe, argv, envp.data());
        _exit(127);
    }
    close(in_fd);
    close(out_fd);
    return pid;
}

// All of fd's output until end of file, within timeout_ms.
std::string read_to_eof(int fd, int timeout_ms = 10000)
{
    std::string got;
    gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
    while (g_get_monotonic_time() < deadline) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        got.append(buf, size_t(n));
    }
    return got;
}

// The text between "<<" and ">>" in the child's output.
std::string child_report(const std::string &out)
{
    size_t b = out.find("<<");
    size_t e = out.find(">>", b == std::string::npos ? 0 : b);
    if (b == std::string::npos || e == std::string::npos) {
        return "<no report in: " + out + ">";
    }
    return out.substr(b + 2, e - b - 2);
}

struct ChildRun {
    std::string report;
    int status = -1;
};

// Feeds input through a pipe (then closes it) and collects the report.
ChildRun run_redirected(const std::string &mode, const std::string &input)
{
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = spawn_child(mode, in[0], out[1]);
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    close(in[1]);
    ChildRun run;
    std::string text = read_to_eof(out[0]);
    close(out[0]);
    waitpid(pid, &run.status, 0);
    run.report = child_report(text);
    return run;
}

// ---- the child ----

// Reads standard input through a stdio device until input ends, then
// writes what arrived through the device: "<<" text ">>".  In mode "held"
// the front end takes nothing for a while and then one byte per call.
TEST(StdioChild, Run)
{
    const char *mode = getenv(kChildVar);
    if (!mode) {
        GTEST_SKIP() << "runs as the child of the other tests";
    }
    Chardev *chr = host_chardev_new("stdio,id=s,signal=off");
    ASSERT_NE(chr, nullptr);
    HostFrontEnd fe;
    std::string report;
    if (std::string(mode) == "signal") {
        struct termios tio;
        ASSERT_EQ(tcgetattr(STDIN_FILENO, &tio), 0);
        fe.attach(chr);
        fe.write_all((tio.c_lflag & ICANON) ? "<<unchanged>>" : "<<changed>>");
        raise(SIGTERM);
        return;
    }
    if (std::string(mode) == "exit") {
        fe.attach(chr);
        fe.write_all("<<exiting>>");
        // No finalization: only the exit hook restores the terminal.
        exit(0);
    }
    if (std::string(mode) == "held") {
        fe.room = 0;
        fe.attach(chr);
        pump_for(300);
        report += "held:" + std::to_string(fe.in.size()) + " ";
        fe.room = 1;
    } else {
        fe.attach(chr);
    }
    bool ended = pump_until([&] { return chr->input_source == nullptr; }, 5000);
    // Nothing more is read once input ended.
    pump_for(50);
    report += "in:" + fe.in + " chunks:" + std::to_string(fe.chunks.size()) +
              (ended ? " eof" : " no-eof");
    fe.write_all("<<" + report + ">>");
    host_chardev_remove(chr);
}

// ---- redirected input ----

TEST(StdioRedirected, CrLfArrivesAsLfAndEndOfFileEndsInput)
{
    ChildRun run = run_redirected("plain", "a\r\nb\r\nc");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    std::string report = run.report;
    EXPECT_NE(report.find("in:a\nb\nc "), std::string::npos) << report;
    EXPECT_NE(report.find(" eof"), std::string::npos) << report;
}

TEST(StdioRedirected, InputWaitsWhileTheFrontEndIsFull)
{
    ChildRun run = run_redirected("held", "xyz\r\n");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    // Nothing while full, then every byte, one per delivery, none lost.
    EXPECT_EQ(run.report, "held:0 in:xyz\n chunks:4 eof");
}

// ---- a terminal ----

class StdioTerminal : public ::testing::Test {
protected:
    int master = -1;
    int slave = -1;
    int saved_stdin = -1;
    struct termios before = {};

    void SetUp() override
    {
        host_backend_test_init();
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON);
        saved_stdin = dup(STDIN_FILENO);
        ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
    }
    void TearDown() override
    {
        dup2(saved_stdin, STDIN_FILENO);
        close(saved_stdin);
        close(slave);
        close(master);
    }
};

TEST_F(StdioTerminal, CharacterModeWithoutEchoRestoredAtFinalization)
{
    struct Case {
        const char *opts;
        bool isig;
    };
    for (const Case &c : {Case{"stdio,id=s,signal=off", false}, Case{"stdio,id=s", true},
                          Case{"stdio,id=s,signal=on", true}}) {
        Chardev *chr = host_chardev_new(c.opts);
        ASSERT_NE(chr, nullptr) << c.opts;
        EXPECT_TRUE(WIN_STDIO_CHARDEV(chr)->is_tty);
        struct termios tio;
        ASSERT_EQ(tcgetattr(slave, &tio), 0);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u) << c.opts;
        EXPECT_EQ(tio.c_iflag & ICRNL, 0u) << c.opts;
        EXPECT_EQ(bool(tio.c_lflag & ISIG), c.isig) << c.opts;

        HostFrontEnd fe;
        fe.attach(chr);
        // Enter gives CR on a terminal, as it is typed.
        ASSERT_EQ(write(master, "q\r", 2), 2);
        ASSERT_TRUE(pump_until([&] { return fe.in.size() == 2; })) << c.opts;
        EXPECT_EQ(fe.in, "q\r");

        zyva_chr_fe_set_echo(&fe.fe, true);
        ASSERT_EQ(tcgetattr(slave, &tio), 0);
        EXPECT_TRUE(tio.c_lflag & ECHO);

        host_chardev_remove(chr);
        ASSERT_EQ(tcgetattr(slave, &tio), 0);
        EXPECT_EQ(tio.c_lflag, before.c_lflag) << c.opts;
        EXPECT_EQ(tio.c_iflag, before.c_iflag) << c.opts;
    }
}

// A child on the terminal dies of SIGTERM: its handler puts the terminal
// back before the signal's default action.
TEST_F(StdioTerminal, RestoredOnAFatalSignal)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    int child_in = dup(slave);
    pid_t pid = spawn_child("signal", child_in, out[1]);
    std::string text = read_to_eof(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << text;
    EXPECT_EQ(child_report(text), "changed");
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_EQ(tio.c_lflag, before.c_lflag);
}

TEST_F(StdioTerminal, RestoredAtExit)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t pid = spawn_child("exit", dup(slave), out[1]);
    std::string text = read_to_eof(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text;
    EXPECT_EQ(child_report(text), "exiting");
    struct termios tio;
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    EXPECT_EQ(tio.c_lflag, before.c_lflag);
    EXPECT_EQ(tio.c_iflag, before.c_iflag);
}

} // namespace
