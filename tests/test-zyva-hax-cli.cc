// "-accel hax" as a user meets it on this host, which has no HAX driver:
// the driver's messages, then the translator when the list names it.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// Tests compare this with the whole of standard error, so any extra, missing or reordered line
// fails them.
constexpr const char *NO_DRIVER = "Failed to open the HAX device!\n"
                                  "Open HAX device failed\n"
                                  "No accelerator found.\n"
                                  "zyva: failed to initialize HAX: No such device\n";

// A zyva run with standard error in a file; it is ended with SIGTERM once
// that file shows ready (or after 20 s).
struct ZyvaRun {
    // Stays -1 unless the child exits by itself; death by a signal also gives -1, so 0 after
    // SIGTERM means the child caught it and exited normally.
    int status = -1;
    std::string err;
};

std::string read_file(const std::string &path)
{
    // Stays null if the read fails, so an unreadable file and an empty one both give an empty
    // string.
    gchar *text = nullptr;
    g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
    std::string r = text ? text : "";
    g_free(text);
    return r;
}

ZyvaRun run_zyva(std::vector<std::string> args, const std::string &ready = "")
{
    char tmpl[] = "/tmp/zyva-hax-cli-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    const std::string err_path = tmpl;
    args.insert(args.begin(), ZYVA_BINARY);
    std::vector<char *> argv;
    // argv points into the strings of args, so args must not change between here and the spawn.
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // mkstemp has already created the file, so O_CREAT is not needed.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, ZYVA_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    ZyvaRun r;
    int st = 0;
    bool ended = false;
    bool signalled = false;
    // 2000 polls with 10 ms sleeps give the child about 20 s.
    for (int i = 0; i < 2000 && !ended; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            break;
        }
        // An empty string is found in any text, so without the empty check a run with no ready
        // text would be signalled at once. The signalled flag limits this to one SIGTERM.
        if (!signalled && !ready.empty() && read_file(err_path).find(ready) != std::string::npos) {
            kill(pid, SIGTERM);
            signalled = true;
        }
        g_usleep(10000);
    }
    if (!ended) {
        // SIGKILL cannot be caught, so the blocking wait that follows can reap the child.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << "zyva did not end";
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = read_file(err_path);
    unlink(err_path.c_str());
    return r;
}

TEST(ZyvaHaxCli, HaxAloneFindsNoDriverAndExitsOne)
{
    // The trailing colon leaves an empty entry after hax, which must change neither messages nor
    // status.
    for (const char *accel : {"accel=hax", "accel=hax:"}) {
        SCOPED_TRACE(accel);
        ZyvaRun r = run_zyva({"-machine", std::string("none,") + accel, "-nodefaults", "-display",
                          "none"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, NO_DRIVER);
    }
}

TEST(ZyvaHaxCli, HaxThenTcgFallsBackToTheTranslator)
{
    // The ready text is the last line expected, so the earlier messages are already in the file
    // when SIGTERM is sent.
    ZyvaRun r = run_zyva({"-machine", "none,accel=hax:tcg", "-nodefaults", "-display", "none", "-S"},
                     "Back to tcg accelerator\n");
    EXPECT_EQ(r.err, std::string(NO_DRIVER) + "zyva: Back to tcg accelerator\n");
    // The translator runs the machine until the shutdown signal.
    EXPECT_EQ(r.status, 0);
}

} // namespace
