// The zyva program run as a user runs it: exit statuses and the texts it
// prints for the options that work without a machine.
#include "util/osdep.h"

#include "program-run.h"
#include "gl-probe.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

using zyva_test::ProgramRun;

// Runs the program in a directory of its own, bounded in time.
ProgramRun run_zyva(const std::string &args)
{
    zyva_test::TempDir dir("cli");
    return zyva_test::run_program(dir.dir(), args);
}

// The empty machine without default devices or display: start-up gets to
// the steps after machine selection with it.
const std::string empty_machine = "-machine none -nodefaults -display none ";

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(ZyvaCli, VersionPrintsTheVersionTextAndExitsZero)
{
    ProgramRun r = run_zyva("-version");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(starts_with(r.out, "ZYVA emulator version ")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_EQ(r.err, "");
}

TEST(ZyvaCli, HelpPrintsVersionThenUsageThenSectionsInOrder)
{
    for (const char *opt : {"-h", "-help", "--help"}) {
        ProgramRun r = run_zyva(opt);
        EXPECT_EQ(r.status, 0) << opt;
        ASSERT_TRUE(starts_with(r.out, "ZYVA emulator version ")) << opt;
        size_t pos = r.out.find("usage: zyva [options] [disk_image]\n\n"
                                "'disk_image' is a raw hard disk image for IDE hard disk 0\n\n");
        ASSERT_NE(pos, std::string::npos) << r.out;
        for (const char *section :
             {"Standard options:", "Block device options:", "USB options:", "Display options:",
              "i386 target only:", "Network options:", "Character device options:",
              "Bluetooth(R) options:", "Linux/Multiboot boot specific:", "Debug/Expert options:",
              "Generic object creation:", "During emulation, the following keys are useful:",
              "When using -nographic, press 'ctrl-a h' to get some help."}) {
            size_t next = r.out.find(section, pos);
            ASSERT_NE(next, std::string::npos) << section;
            pos = next;
        }
        // Only the accelerators this program can use are offered.
        EXPECT_NE(r.out.find("supported accelerators are hax or tcg (default: tcg)\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("select accelerator (hax or tcg; use 'help' for a list)\n"),
                  std::string::npos);
        EXPECT_EQ(r.out.find("kvm, xen"), std::string::npos);
    }
}

TEST(ZyvaCli, HelpLeavesOutOptionsOfOtherTargets)
{
    ProgramRun r = run_zyva("-h");
    for (const char *opt : {"\n-g ", "\n-prom-env", "\n-semihosting", "\n-old-param"}) {
        EXPECT_EQ(r.out.find(opt), std::string::npos) << opt;
    }
}

TEST(ZyvaCli, BadCommandLinesExitOneWithTheArgumentAsLocation)
{
    struct Case {
        const char *args;
        const char *err;
    } cases[] = {
        {"-no-such-option", "zyva: -no-such-option: invalid option\n"},
        {"-d", "zyva: -d: requires an argument\n"},
        {"-dfilter 0+0", "zyva: -dfilter 0+0: Invalid range\n"},
        // The first pass rejects a bad option before any other takes effect.
        {"-version -bogus", "zyva: -bogus: invalid option\n"},
        {"-acpitable sig=TEST",
         "zyva: -acpitable sig=TEST: '-acpitable' requires one of 'data' or 'file'\n"},
        {"-smbios type=7",
         "zyva: -smbios type=7: Don't know how to build fields for SMBIOS type 7\n"},
        // TLS fails closed; secrets need their input.
        {"-machine none -object tls-creds-anon,id=t0,endpoint=server",
         "zyva: -object tls-creds-anon,id=t0,endpoint=server: TLS credentials support requires "
         "GNUTLS\n"},
        {"-machine none -object tls-creds-x509,id=t0,dir=/tmp",
         "zyva: -object tls-creds-x509,id=t0,dir=/tmp: TLS credentials support requires GNUTLS\n"},
        {"-machine none -object secret,id=s0",
         "zyva: -object secret,id=s0: Either 'file' or 'data' must be provided\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST(ZyvaCli, UnknownLogItemPrintsTheItemListAndExitsOne)
{
    ProgramRun r = run_zyva(empty_machine + "-d no_such_item");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.out, "Log items (comma separated):\n")) << r.out;
    EXPECT_NE(r.out.find("\nguest_errors "), std::string::npos);
}

TEST(ZyvaCli, LogFileIsCreatedByDashD)
{
    char dir[] = "/tmp/zyva-cli-log-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/zyva.log";
    // -L help ends start-up just after the log is open.
    ProgramRun r = run_zyva(empty_machine + "-d guest_errors -D " + file + " -L help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS));
    unlink(file.c_str());
    rmdir(dir);
}

TEST(ZyvaCli, WrittenConfigurationReadsBackTheSame)
{
    char dir[] = "/tmp/zyva-cli-cfg-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cfg = std::string(dir) + "/a.cfg";
    ProgramRun first = run_zyva("-nodefconfig -msg timestamp=off -writeconfig " + cfg);
    EXPECT_EQ(first.status, 1); // the default machine fails its start-up, after writing
    ProgramRun again = run_zyva("-nodefconfig -readconfig " + cfg + " -writeconfig -");
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(cfg.c_str(), &text, nullptr, nullptr));
    EXPECT_EQ(again.out, text);
    EXPECT_NE(again.out.find("[msg]\n  timestamp = \"off\"\n"), std::string::npos) << again.out;
    g_free(text);
    unlink(cfg.c_str());
    rmdir(dir);
}

TEST(ZyvaCli, GlobalDefaultsInBothFormsBecomeGlobalSets)
{
    ProgramRun r = run_zyva("-nodefconfig -global isa-fdc.driveA=x -global "
                            "driver=a,property=b,value=c -global e.f= -writeconfig -");
    EXPECT_EQ(r.out, "# zyva config file\n\n"
                     "[global]\n  driver = \"isa-fdc\"\n  property = \"driveA\"\n  value = \"x\"\n\n"
                     "[global]\n  driver = \"a\"\n  property = \"b\"\n  value = \"c\"\n\n"
                     "[global]\n  driver = \"e\"\n  property = \"f\"\n  value = \"\"\n\n");
}

TEST(ZyvaCli, ConfigurationErrorsNameTheOption)
{
    struct Case {
        const char *args;
        const char *err;
    } cases[] = {
        {"-readconfig /nonexistent/zyva.cfg",
         "zyva: -readconfig /nonexistent/zyva.cfg: read config /nonexistent/zyva.cfg: "
         "No such file or directory\n"},
        {"-object no-such-type,id=a", "zyva: -object no-such-type,id=a: invalid object type: "
                                      "no-such-type\n"},
        {"-object container,id=a", "zyva: -object container,id=a: object type 'container' "
                                   "isn't supported by object-add\n"},
        {"-global plain", "zyva: -global plain: Invalid parameter 'plain'\n"},
        // A global default names a driver, a property and a value.
        {"-global driver=X", "zyva: -global driver=X: Parameter 'property' is missing\n"},
        {"-global driver=X,property=p",
         "zyva: -global driver=X,property=p: Parameter 'value' is missing\n"},
        {"-global property=p,value=v",
         "zyva: -global property=p,value=v: Parameter 'driver' is missing\n"},
        {"-object container", "zyva: -object container: Parameter 'id' is missing\n"},
        {"-writeconfig /nonexistent/dir/zyva.cfg",
         "zyva: -writeconfig /nonexistent/dir/zyva.cfg: open /nonexistent/dir/zyva.cfg: "
         "No such file or directory\n"},
        {"-writeconfig /dev/full",
         "zyva: -writeconfig /dev/full: write /dev/full: No space left on device\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// A set's id is its name; an option "id" from the user is refused where it
// is set, before anything turns the set into an object.
TEST(ZyvaCli, AnIdOptionIsRefusedWhereItIsSet)
{
    ProgramRun set = run_zyva("-nodefconfig -object memory-backend-ram,id=m0,size=1M "
                              "-set object.m0.id=zz");
    EXPECT_EQ(set.status, 1);
    EXPECT_EQ(set.err, "zyva: -set object.m0.id=zz: Invalid parameter 'id'\n");

    char dir[] = "/tmp/zyva-cli-id-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string cfg = std::string(dir) + "/m1.cfg";
    ASSERT_TRUE(g_file_set_contents(cfg.c_str(),
                                    "[object \"m1\"]\n"
                                    "  zom-type = \"memory-backend-ram\"\n"
                                    "  size = \"1M\"\n"
                                    "  id = \"x\"\n",
                                    -1, nullptr));
    ProgramRun read = run_zyva("-nodefconfig -readconfig " + cfg);
    EXPECT_EQ(read.status, 1);
    EXPECT_NE(read.err.find("zyva: " + cfg + ":4: Invalid parameter 'id'\n"), std::string::npos) << read.err;
    EXPECT_NE(
        read.err.find("zyva: -readconfig " + cfg + ": read config " + cfg + ": Invalid argument\n"),
        std::string::npos)
        << read.err;
    unlink(cfg.c_str());
    rmdir(dir);
}

// Each error of a configuration file is reported at its own line, and
// sections of the groups whose options act when given act as the options.
TEST(ZyvaCli, ConfigurationFileErrorsAndSectionsThatActAsTheirOptions)
{
    zyva_test::TempDir dir("cli-cfg");
    const std::string cfg = dir.path("a.cfg");
    const std::string read_failed =
        "zyva: -readconfig " + cfg + ": read config " + cfg + ": Invalid argument\n";
    struct Case {
        const char *text;
        std::string err;
    } cases[] = {
        {"[chardev \"c0\"]\n  backend = \"null\"\n[chardev \"c0\"]\n  backend = \"null\"\n",
         "zyva: " + cfg + ":3: Duplicate ID 'c0' for chardev\n" + read_failed},
        {"[machine]\n  type = \"none\" x\n", "zyva: " + cfg + ":2: parse error\n" + read_failed},
        {"[global]\n  driver = \"X\"\n", "zyva: " + cfg + ":1: Parameter 'property' is missing\n"},
        {"[icount]\n  shift = \"99\"\n", "zyva: " + cfg + ":1: icount: Invalid shift value\n"},
        {"[accel]\n  accel = \"kvm\"\n", "zyva: -machine accel=kvm: No accelerator found\n"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(zyva_test::write_file(cfg, c.text));
        ProgramRun r = run_zyva("-nodefconfig " + empty_machine + "-readconfig " + cfg);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.err, c.err) << c.text;
    }

    // An unquoted value is taken as written.
    ASSERT_TRUE(zyva_test::write_file(cfg, "[machine]\n  type = none\n"));
    ProgramRun unquoted = run_zyva("-nodefconfig -readconfig " + cfg + " -writeconfig -");
    EXPECT_NE(unquoted.out.find("[machine]\n  type = \"none\"\n"), std::string::npos)
        << unquoted.out;
}

// -msg and -realtime written to a configuration file take effect again
// when it is read back: a stamped message that memory locking failed.
TEST(ZyvaCli, MessageAndRealtimeSettingsSurviveTheConfigurationFile)
{
    zyva_test::TempDir dir("cli-cfg");
    const std::string cfg = dir.path("a.cfg");
    const std::string settings = "-nodefconfig -msg timestamp=on -realtime mlock=on ";
    ProgramRun write = run_zyva(settings + "-writeconfig " + cfg);
    EXPECT_EQ(write.status, 1); // the default machine fails its start-up, after writing
    ProgramRun read = run_zyva("-nodefconfig -readconfig " + cfg + " " + empty_machine);
    EXPECT_EQ(read.status, 1);
    EXPECT_TRUE(g_regex_match_simple("^\\d{4}-\\d{2}-\\d{2}T\\S+ zyva: locking memory failed\n$",
                                     read.err.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << read.err;
}

TEST(ZyvaCli, MessageTimestampsComeFirstWhenAsked)
{
    // The default machine without its BIOS stops start-up with a message.
    const std::string no_bios = "-nodefaults -display none -bios /nonexistent/bios.bin ";
    ProgramRun plain = run_zyva(no_bios + "-msg timestamp=off");
    EXPECT_EQ(plain.err, "zyva: could not load PC BIOS '/nonexistent/bios.bin': file not found\n");
    ProgramRun stamped = run_zyva(no_bios + "-msg timestamp=on");
    // An ISO 8601 time, a blank, then the usual line.
    EXPECT_TRUE(g_regex_match_simple("^\\d{4}-\\d{2}-\\d{2}T\\S+ zyva: could not load PC BIOS",
                                     stamped.err.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << stamped.err;
}

TEST(ZyvaCli, ChardevHelpListsTheKindsAndExitsZero)
{
    ProgramRun r = run_zyva(empty_machine + "-chardev help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.err, "zyva: -chardev help: Available chardev backend types: \n"))
        << r.err;
    for (const char *kind : {"\nnull\n", "\nsocket\n", "\nmux\n", "\ntty"}) {
        EXPECT_NE(r.err.find(kind), std::string::npos) << kind;
    }
}

TEST(ZyvaCli, ChardevErrorsExitOne)
{
    struct Case {
        const char *args;
        const char *err;
    };
    const Case cases[] = {
        {"-chardev null", "zyva: -chardev null: chardev: no id specified\n"},
        {"-chardev bogus,id=c0",
         "zyva: -chardev bogus,id=c0: 'bogus' is not a valid char driver name\n"},
        {"-chardev id=c0", "zyva: -chardev id=c0: chardev: \"c0\" missing backend\n"},
        {"-chardev null,id=c0,nosuch=1", "zyva: -chardev null,id=c0,nosuch=1: Invalid parameter "
                                         "'nosuch'\n"},
        {"-chardev null,id=c0,logfile=/nonexistent/dir/log",
         "zyva: -chardev null,id=c0,logfile=/nonexistent/dir/log: Unable to open logfile "
         "/nonexistent/dir/log: No such file or directory\n"},
        // Reconnect times whose milliseconds do not fit the 32-bit timer.
        {"-chardev socket,id=c0,host=127.0.0.1,port=1,reconnect=536870912",
         "zyva: -chardev socket,id=c0,host=127.0.0.1,port=1,reconnect=536870912: Parameter "
         "'reconnect' expects a number of seconds from 0 to 4294967\n"},
        {"-chardev socket,id=c0,host=127.0.0.1,port=1,reconnect=4294968",
         "zyva: -chardev socket,id=c0,host=127.0.0.1,port=1,reconnect=4294968: Parameter "
         "'reconnect' expects a number of seconds from 0 to 4294967\n"},
        // An empty pipe path would make ".in" and ".out" here.
        {"-serial pipe:", "zyva: -serial pipe:: chardev: pipe: no device path given\n"
                          "zyva: -serial pipe:: could not connect serial device to character "
                          "backend 'pipe:'\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    // Good ones get past the character devices, to the next check.
    ProgramRun ok =
        run_zyva(empty_machine + "-chardev null,id=c0 -chardev null,id=c1,mux=on "
                                 "-chardev socket,id=c2,host=127.0.0.1,port=1,reconnect=4294967 "
                                 "-append x");
    EXPECT_EQ(ok.err, "zyva: -append only allowed with -kernel option\n");
}

// Writing to a pipe nobody reads is an EPIPE failure for the writer, not
// the end of the program: the help text to such a pipe still exits 0.
TEST(ZyvaCli, WritingToAClosedPipeDoesNotKillTheProgram)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = ZYVA_BINARY;
    char arg1[] = "-h";
    char *argv[] = {arg0, arg1, nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, ZYVA_BINARY, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(st)) << "signal " << WTERMSIG(st);
    EXPECT_TRUE(WIFEXITED(st));
}

// ---- Running machines ----

// A zyva started in the background with standard output and error in
// files; it has reached its main loop's set-up once its pid file exists.
struct BackgroundRun {
    pid_t pid = -1;
    std::string dir;
    std::string pidfile;

    explicit BackgroundRun(const std::vector<std::string> &args)
    {
        char tmpl[] = "/tmp/zyva-cli-run-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pidfile = dir + "/zyva.pid";
        std::vector<std::string> all = {ZYVA_BINARY, "-pidfile", pidfile};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(posix_spawn(&pid, ZYVA_BINARY, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    ~BackgroundRun()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (const char *f : {"/zyva.pid", "/out", "/err"}) {
            unlink((dir + f).c_str());
        }
        rmdir(dir.c_str());
    }

    // Waits (at most 20 s) for the pid file; false when the program ended
    // or never wrote it.
    bool wait_started()
    {
        return wait_until([&] { return g_file_test(pidfile.c_str(), G_FILE_TEST_EXISTS); });
    }

    // Waits (at most 20 s) for ready to hold; false when the program ended
    // first or it never held.
    bool wait_until(const std::function<bool()> &ready)
    {
        for (int i = 0; i < 2000; i++) {
            if (ready()) {
                return true;
            }
            if (waitpid(pid, &status_, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            g_usleep(10000);
        }
        return false;
    }

    // The exit status after at most 20 s; -1 when it was killed by a signal
    // or did not end (then it is killed).
    int wait_exit()
    {
        for (int i = 0; pid > 0 && i < 2000; i++) {
            if (waitpid(pid, &status_, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            g_usleep(10000);
        }
        if (pid > 0) {
            return -1;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    std::string file(const char *name) const
    {
        gchar *text = nullptr;
        g_file_get_contents((dir + "/" + name).c_str(), &text, nullptr, nullptr);
        std::string r = text ? text : "";
        g_free(text);
        return r;
    }

    int status_ = 0;
};

// The empty machine runs until a signal asks for the orderly shutdown,
// which returns 0, whether or not the machine was started (-S).
TEST(ZyvaCliRun, EmptyMachineEndsOnEachShutdownSignalWithStatusZero)
{
    struct Case {
        int sig;
        bool stopped;
    } cases[] = {
        {SIGTERM, false},
        {SIGINT, false},
        {SIGHUP, false},
        {SIGTERM, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-display", "none"};
        if (c.stopped) {
            args.push_back("-S");
        }
        BackgroundRun run(args);
        ASSERT_TRUE(run.wait_started()) << run.file("err");
        EXPECT_EQ(kill(run.pid, c.sig), 0);
        EXPECT_EQ(run.wait_exit(), 0) << strsignal(c.sig) << ": " << run.file("err");
        EXPECT_EQ(run.file("out"), "");
        EXPECT_EQ(run.file("err"), "") << strsignal(c.sig);
    }
}

// A start-up that waits for a client (a listening socket with wait=on, a
// pipe's output FIFO) ends on each shutdown signal with status 1 and says
// why, once it is waiting.
TEST(ZyvaCliRun, AShutdownSignalEndsAStartUpWaitForAClientWithStatusOne)
{
    zyva_test::TempDir fifos("cli-fifo");
    const std::string pipe = fifos.path("p");
    struct Wait {
        std::vector<std::string> args;
        std::function<bool(const BackgroundRun &)> waiting;
        std::string message;
    };
    const Wait waits[] = {
        {{"-chardev", "socket,id=c0,host=127.0.0.1,port=0,server=on,wait=on"},
         [](const BackgroundRun &run) {
             return run.file("err").find("waiting for connection on: ") != std::string::npos;
         },
         "Shutdown requested while waiting for a connection on disconnected:tcp:127.0.0.1:"},
        {{"-serial", "pipe:" + pipe},
         [&](const BackgroundRun &) {
             return g_file_test((pipe + ".out").c_str(), G_FILE_TEST_EXISTS);
         },
         "Shutdown requested while waiting for a client to open " + pipe + ".out\n"},
    };
    for (const Wait &w : waits) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-display", "none"};
            args.insert(args.end(), w.args.begin(), w.args.end());
            BackgroundRun run(args);
            ASSERT_TRUE(run.wait_until([&] { return w.waiting(run); })) << run.file("err");
            EXPECT_EQ(kill(run.pid, sig), 0);
            EXPECT_EQ(run.wait_exit(), 1) << strsignal(sig) << ": " << run.file("err");
            EXPECT_NE(run.file("err").find(w.message), std::string::npos)
                << strsignal(sig) << ": " << run.file("err");
            unlink((pipe + ".in").c_str());
            unlink((pipe + ".out").c_str());
        }
    }
}

TEST(ZyvaCliRun, StartUpErrorsOfTheEmptyMachineExitOne)
{
    struct Case {
        const char *args;
        const char *err;
    } cases[] = {
        {"-kernel /nonexistent/vmlinuz",
         "zyva: The -kernel parameter is not supported (use the generic 'loader' device "
         "instead).\n"},
        {"-append console=ttyS0",
         "zyva: -append only allowed with -kernel option\n"},
        {"-initrd /nonexistent/initrd",
         "zyva: -initrd only allowed with -kernel option\n"},
        {"-watchdog no-such-watchdog",
         "Unknown -watchdog device. Supported devices are:\n"},
        {"-incoming bogus:x", "zyva: -incoming bogus:x: unknown migration protocol: bogus:x\n"},
        // A listening port past the last is refused, not wrapped to another.
        {"-incoming tcp:127.0.0.1:99999",
         "zyva: -incoming tcp:127.0.0.1:99999: port 99999 out of range\n"},
        {"-chardev socket,id=c,host=127.0.0.1,port=99999,server=on,wait=off",
         "zyva: -chardev socket,id=c,host=127.0.0.1,port=99999,server=on,wait=off: port 99999 "
         "out of range\n"},
        {"-ztest tcp:127.0.0.1:0,server,nowait -ztest-log /nonexistent/ztest.log",
         "zyva: Could not open the ztest log '/nonexistent/ztest.log': No such file or "
         "directory\n"},
        // A device that sits on no bus fails its realize in order.
        {"-device loader,addr=0x1000",
         "zyva: -device loader,addr=0x1000: cpu_num must be specified when setting a program "
         "counter\n"},
        {"-icount shift=99", "zyva: -icount shift=99: icount: Invalid shift value\n"},
        {"-icount shift=-1", "zyva: -icount shift=-1: icount: Invalid shift value\n"},
        {"-icount ,,=junk", "zyva: -icount ,,=junk: icount: Invalid shift value\n"},
        {"-icount align=on",
         "zyva: -icount align=on: Please specify shift option when using align\n"},
        {"-icount shift=auto,align=on",
         "zyva: -icount shift=auto,align=on: shift=auto and align=on are incompatible\n"},
        {"-icount shift=auto,sleep=off",
         "zyva: -icount shift=auto,sleep=off: shift=auto and sleep=off are incompatible\n"},
        // A debugger stub needs a vCPU to debug, even to be left without a
        // channel.
        {"-gdb tcp::1234", "zyva: -gdb tcp::1234: gdbstub: meaningless to attach gdb to a "
                           "machine without any CPU.\n"},
        {"-s", "zyva: -s: gdbstub: meaningless to attach gdb to a machine without any CPU.\n"},
        {"-gdb none", "zyva: -gdb none: gdbstub: meaningless to attach gdb to a machine without "
                      "any CPU.\n"},
        // -blockdev opens its node at start-up; a bad one names its option.
        {"-blockdev driver=file,node-name=b0,filename=/nonexistent/x",
         "zyva: -blockdev driver=file,node-name=b0,filename=/nonexistent/x: Could not open "
         "'/nonexistent/x': No such file or directory\n"},
        {"-blockdev driver=null-co", "zyva: -blockdev driver=null-co: 'node-name' must be "
                                     "specified for the root node\n"},
        {"-blockdev driver=nope,node-name=n",
         "zyva: -blockdev driver=nope,node-name=n: Invalid parameter 'nope'\n"},
        {"-icount shift=1,rr=junk,rrfile=x", "zyva: Invalid icount rr option: junk\n"},
        // Drives: refusals and drives that no device takes.
        {"-drive if=ide,unit=2", "zyva: -drive if=ide,unit=2: unit 2 too big (max is 1)\n"},
        {"-drive if=ide,index=0,bus=1",
         "zyva: -drive if=ide,index=0,bus=1: index cannot be used with bus and unit\n"},
        {"-drive media=tape", "zyva: -drive media=tape: 'tape' invalid media\n"},
        {"-drive if=scsi -drive if=ide,index=3",
         "zyva: -drive if=scsi: machine type does not support if=scsi,bus=0,unit=0\n"
         "zyva: -drive if=ide,index=3: machine type does not support if=ide,bus=1,unit=1\n"},
        // 2^44 MiB is 2^64 bytes.
        {"-tb-size 17592186044416",
         "zyva: -tb-size 17592186044416: too large (at most 17592186044415 MiB)\n"},
        {"-debugcon junk",
         "zyva: -debugcon junk: could not connect debugcon device to character backend "
         "'junk'\n"},
        {"-debugcon ''",
         "zyva: -debugcon : could not connect debugcon device to character backend ''\n"},
        // Sizes past the 2^32 pages of the RAM address space, some of
        // which wrap when rounded.
        {"-m 17592186044415",
         "zyva: cannot set up guest memory 'ram': the RAM address space (0xffffffff000 bytes) "
         "has no room for 0xfffffffffff00000 bytes\n"},
        {"-m 18446744073709543425b",
         "zyva: cannot set up guest memory 'ram': the RAM address space (0xffffffff000 bytes) "
         "has no room for 0xffffffffffffe000 bytes\n"},
        {"-object memory-backend-ram,id=m,size=17592186044415M",
         "zyva: -object memory-backend-ram,id=m,size=17592186044415M: cannot set up guest "
         "memory 'm': the RAM address space (0xffffffff000 bytes) has no room for "
         "0xfffffffffff00000 bytes\n"},
        // A character device that is not a multiplexer takes one front end.
        {"-chardev null,id=n -mon chardev=n -mon chardev=n",
         "zyva: -mon chardev=n: Device 'n' is in use\n"},
        // A multiplexer takes four.
        {"-chardev null,id=n,mux=on -mon chardev=n -mon chardev=n -mon chardev=n "
         "-mon chardev=n -mon chardev=n",
         "zyva: -mon chardev=n: Device 'n' is in use\n"},
        // The multiplexer's own back-end is bound to it.
        {"-chardev null,id=n,mux=on -ztest chardev:n-base -ztest-log none",
         "zyva: ztest on \"chardev:n-base\": Device 'n-base' is in use\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

// -dump-vmstate writes its file once the machine is built: a start-up that
// fails before leaves no file, and one that gets there writes the whole
// description.
TEST(ZyvaCliRun, DumpVmstateWritesNothingWhenStartUpFails)
{
    zyva_test::TempDir dir("cli-dump");
    ProgramRun failed = zyva_test::run_program(
        dir.dir(), empty_machine + "-dump-vmstate vm.json -append console=ttyS0");
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(zyva_test::read_file(dir.path("vm.json")), "<missing>");

    ProgramRun dumped = zyva_test::run_program(dir.dir(), empty_machine + "-dump-vmstate vm.json");
    EXPECT_EQ(dumped.status, 0) << dumped.err;
    const std::string json = zyva_test::read_file(dir.path("vm.json"));
    EXPECT_TRUE(starts_with(json, "{\n")) << json.substr(0, 80);
    EXPECT_EQ(json.substr(json.size() - 3), "\n}\n");

    ProgramRun unwritable =
        zyva_test::run_program(dir.dir(), empty_machine + "-dump-vmstate /nonexistent/vm.json");
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "zyva: open /nonexistent/vm.json: No such file or directory\n");
}

// The ports a board makes for -serial and -parallel bind their character
// devices as -device does: one that already has its front end ends
// start-up with a message, whichever option took it first.
TEST(ZyvaCliRun, BoardPortsOnATakenChardevExitOne)
{
    ZYVA_SKIP_WITHOUT_GL();
    zyva_test::TempDir dir("cli-ports");
    // Start-up ends before the firmware's first instruction: zeros do.
    ASSERT_TRUE(zyva_test::write_file(dir.path("pc.bin"), std::string(64 * 1024, '\0')));
    ASSERT_TRUE(zyva_test::write_file(dir.path("flash.bin"), std::string(1024 * 1024, '\0')));
    const std::string pc = "-machine isapc -bios pc.bin -nodefaults -display none -S ";
    const std::string xbox = "-machine xbox -bios flash.bin -nodefaults -display none -S ";
    const std::string isa_serial_taken =
        "zyva: Property 'isa-serial.chardev' can't take value 'n': Device 'n' is in use\n";
    const std::string isa_parallel_taken =
        "zyva: Property 'isa-parallel.chardev' can't take value 'n': Device 'n' is in use\n";
    struct Case {
        std::string args;
        std::string err;
    } cases[] = {
        {pc + "-chardev null,id=n -serial chardev:n -serial chardev:n", isa_serial_taken},
        {pc + "-chardev null,id=n -parallel chardev:n -parallel chardev:n", isa_parallel_taken},
        {pc + "-chardev null,id=n -serial chardev:n -parallel chardev:n", isa_parallel_taken},
        // The monitors are made before the machine.
        {pc + "-chardev null,id=n -serial chardev:n -mon chardev=n", isa_serial_taken},
        // Four front ends fill a multiplexer; the fifth is refused.
        {pc + "-chardev null,id=n,mux=on -serial chardev:n -serial chardev:n -serial chardev:n "
              "-serial chardev:n -parallel chardev:n",
         isa_parallel_taken},
        {pc + "-chardev null,id=n -device isa-serial,chardev=n -device isa-serial,chardev=n",
         "zyva: -device isa-serial,chardev=n: Property 'isa-serial.chardev' can't take value "
         "'n': Device 'n' is in use\n"},
        {xbox + "-chardev null,id=n -serial chardev:n -serial chardev:n",
         "zyva: Initialization of device lpc47m157 failed: serial port 1: Device 'n' is in "
         "use\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = zyva_test::run_program(dir.dir(), c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

// No board has a slot for a display card: a -vga model would be accepted
// and never made, so it ends start-up; "none" is what there is, and the
// machine runs.
TEST(ZyvaCliRun, VgaModelsOnBoardsWithoutACard)
{
    ZYVA_SKIP_WITHOUT_GL();
    // The boards' sound cards start before -device: without a host sound
    // device they would warn on standard error.
    struct NoAudio {
        std::string old;
        bool had = false;
        NoAudio()
        {
            if (const char *v = getenv("ZYVA_AUDIO_DRV")) {
                old = v;
                had = true;
            }
            setenv("ZYVA_AUDIO_DRV", "none", 1);
        }
        ~NoAudio()
        {
            if (had) {
                setenv("ZYVA_AUDIO_DRV", old.c_str(), 1);
            } else {
                unsetenv("ZYVA_AUDIO_DRV");
            }
        }
    } no_audio;
    zyva_test::TempDir dir("cli-vga");
    ASSERT_TRUE(zyva_test::write_file(dir.path("pc.bin"), std::string(64 * 1024, '\0')));
    ASSERT_TRUE(zyva_test::write_file(dir.path("flash.bin"), std::string(1024 * 1024, '\0')));
    struct Board {
        const char *machine;
        const char *bios;
        bool pci;
    } boards[] = {
        {"xbox", "flash.bin", true}, {"chihiro", "flash.bin", true}, {"isapc", "pc.bin", false}};
    for (const Board &b : boards) {
        const std::string start = std::string("-machine ") + b.machine + " -bios " + b.bios +
                                  " -nodefaults -display none -S ";
        for (const char *model : {"std", "cirrus"}) {
            ProgramRun r = zyva_test::run_program(dir.dir(), start + "-vga " + model);
            EXPECT_EQ(r.status, 1) << b.machine << " " << model;
            EXPECT_EQ(r.err, std::string("zyva: -vga ") + model +
                                 ": this machine makes no VGA card; add one with -device\n")
                << b.machine;
        }
        // The cards come with -device, on a PCI bus, and the standard
        // card's legacy ports exist once.
        struct Refused {
            const char *devices;
            const char *err;
        };
        const std::vector<Refused> refused =
            b.pci ? std::vector<Refused>{
                        {"-device VGA,romfile= -device VGA,romfile=",
                         "zyva: -device VGA,romfile=: only one \"VGA\" card fits a machine\n"},
                    }
                  : std::vector<Refused>{
                        {"-device secondary-vga",
                         "zyva: -device secondary-vga: No 'PCI' bus found for device "
                         "'secondary-vga'\n"},
                    };
        for (const Refused &c : refused) {
            ProgramRun r = zyva_test::run_program(dir.dir(), start + c.devices);
            EXPECT_EQ(r.status, 1) << b.machine << " " << c.devices;
            EXPECT_EQ(r.err, c.err) << b.machine;
        }
        BackgroundRun run({"-machine", b.machine, "-bios", dir.path(b.bios), "-nodefaults",
                           "-display", "none", "-vga", "none", "-S"});
        ASSERT_TRUE(run.wait_started()) << b.machine << ": " << run.file("err");
        EXPECT_EQ(kill(run.pid, SIGTERM), 0);
        EXPECT_EQ(run.wait_exit(), 0) << b.machine;
        EXPECT_EQ(run.file("err").find("vga"), std::string::npos) << run.file("err");
    }
}

// A CPU on the empty machine fetches its first instruction where there is
// neither RAM nor ROM: the machine shuts down in order with status 1, even
// under -no-shutdown, which would otherwise keep the program running.
TEST(ZyvaCliRun, CodeOutsideRamEndsTheProgramWithStatusOne)
{
    for (bool no_shutdown : {false, true}) {
        std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-display", "none",
                                         "-cpu", "486,apic-id=0"};
        if (no_shutdown) {
            args.push_back("-no-shutdown");
        }
        BackgroundRun run(args);
        EXPECT_EQ(run.wait_exit(), 1) << no_shutdown;
        EXPECT_TRUE(starts_with(run.file("err"),
                                "zyva: Trying to execute code outside RAM or ROM at 0xfffffff0\n"))
            << run.file("err");
    }
}

// The vCPU stops itself while the main loop pauses every vCPU for the
// shutdown: whichever comes first, the pause ends.  Runs side by side load
// the machine, which is when the two meet in every order.
TEST(ZyvaCliRun, CodeOutsideRamEndsEveryOneOfManyRunsSideBySide)
{
    constexpr int runs = 256;
    constexpr int side_by_side = 16;
    int hung = 0;
    for (int started = 0; started < runs; started += side_by_side) {
        std::vector<std::unique_ptr<BackgroundRun>> batch;
        for (int i = 0; i < side_by_side; i++) {
            std::vector<std::string> args = {"-machine", "none", "-nodefaults", "-display",
                                             "none",     "-cpu", "486,apic-id=0"};
            if (i % 2) {
                args.push_back("-no-shutdown");
            }
            batch.push_back(std::make_unique<BackgroundRun>(args));
        }
        for (auto &run : batch) {
            int status = run->wait_exit();
            hung += status == -1;
            EXPECT_EQ(status, 1) << run->file("err");
        }
    }
    EXPECT_EQ(hung, 0);
}

// The network options' refusals, each at its option; -netdev help lists
// the back-end types on the standard output.
TEST(ZyvaCliRun, NetworkOptionsAndTheirErrors)
{
    std::string nine_nets;
    std::string nine_nics;
    for (int i = 0; i < 9; i++) {
        nine_nets += "-net nic ";
        nine_nics += "-nic hubport,hubid=1 ";
    }
    struct Case {
        std::string args;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"-netdev help", 0, "Available netdev backend types:\nsocket\nhubport\ntap\nuser\n", ""},
        {"-netdev ?", 0, "Available netdev backend types:\nsocket\nhubport\ntap\nuser\n", ""},
        {"-netdev nic,id=x", 1, "",
         "zyva: -netdev nic,id=x: Parameter 'type' expects a netdev backend type\n"},
        {"-netdev vde,id=x", 1, "",
         "zyva: -netdev vde,id=x: Parameter 'type' expects a netdev backend type\n"},
        {"-net vde", 1, "",
         "zyva: -net vde: Parameter 'type' expects a net backend type (maybe it is not compiled "
         "into this binary)\n"},
        {nine_nets, 1, "", "zyva: -net nic: too many NICs\n"},
        {nine_nics, 1, "",
         "zyva: -nic hubport,hubid=1: no more on-board/default NIC slots available\n"},
        {"-net nic,macaddr=01:00:00:00:00:01", 1, "",
         "zyva: -net nic,macaddr=01:00:00:00:00:01: NIC cannot have multicast MAC address (odd "
         "1st byte)\n"},
        {"-net nic,macaddr=52:54:00:12:34", 1, "",
         "zyva: -net nic,macaddr=52:54:00:12:34: invalid syntax for ethernet address\n"},
        {"-nic hubport,hubid=0,mac=03:00:00:00:00:01", 1, "",
         "zyva: -nic hubport,hubid=0,mac=03:00:00:00:00:01: NIC cannot have multicast MAC "
         "address\n"},
        {"-net nic,vectors=134217728", 1, "",
         "zyva: -net nic,vectors=134217728: invalid # of vectors: 134217728\n"},
        {"-net nic,netdev=nope", 1, "", "zyva: -net nic,netdev=nope: netdev 'nope' not found\n"},
        {"-netdev hubport,id=h,hubid=0,netdev=nope", 1, "",
         "zyva: -netdev hubport,id=h,hubid=0,netdev=nope: netdev 'nope' not found\n"},
        {"-netdev tap,id=t0", 1, "",
         "zyva: -netdev tap,id=t0: tap: no interface name\n"
         "zyva: -netdev tap,id=t0: Device 'tap' could not be initialized\n"},
        {"-netdev tap,id=t0,ifname=za,script=/bin/true", 1, "",
         "zyva: -netdev tap,id=t0,ifname=za,script=/bin/true: tap: option 'script' is not "
         "supported\n"},
        {"-net tap,ifname=za,vhost=on", 1, "",
         "zyva: -net tap,ifname=za,vhost=on: tap: option 'vhost' is not supported\n"},
        {"-nic user,smb=/tmp", 1, "",
         "zyva: -nic user,smb=/tmp: SMB shares are not supported in this build\n"},
        // No such address here: the listener cannot bind.
        {"-net user,hostfwd=tcp:203.0.113.1:5555-:22", 1, "",
         "zyva: -net user,hostfwd=tcp:203.0.113.1:5555-:22: Could not set up host forwarding "
         "rule 'tcp:203.0.113.1:5555-:22'\n"},
        {"-net user,guestfwd=udp:10.0.2.100:80-cmd:true", 1, "",
         "zyva: -net user,guestfwd=udp:10.0.2.100:80-cmd:true: Invalid guest forwarding rule "
         "'udp:10.0.2.100:80-cmd:true'\n"},
        {"-netdev socket,id=s0", 1, "",
         "zyva: -netdev socket,id=s0: exactly one of listen=, connect=, mcast= or udp= is "
         "required\n"},
        // -nic makes a back-end by its id: one name serves one back-end.
        {"-netdev user,id=foo -nic user,id=foo", 1, "",
         "zyva: -nic user,id=foo: Duplicate ID 'foo' for netdev\n"},
        {"-netdev hubport,id=foo,hubid=0 -nic user,id=foo,model=ne2k_pci", 1, "",
         "zyva: -nic user,id=foo,model=ne2k_pci: Duplicate ID 'foo' for netdev\n"},
        // A bad length stops before the kind's own refusal.
        {"-netdev user,id=u,ipv6-net=fec0::/x", 1, "",
         "zyva: -netdev user,id=u,ipv6-net=fec0::/x: Parameter 'ipv6-prefix' expects a number\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// The migration object's global properties are checked at start-up: a bad
// one ends the program before the machine is built.
TEST(ZyvaCliRun, BadMigrationPropertiesEndTheProgram)
{
    struct Case {
        const char *args;
        const char *err;
    } cases[] = {
        {"-global migration.x-block=on",
         "zyva: ZYVA compiled without old-style (blk/-b, inc/-i) block migration\n"
         "Use drive_mirror+NBD instead.\n"},
        {"-global migration.x-compress-level=10",
         "zyva: Parameter 'compress_level' expects is invalid, it should be in the range of 0 "
         "to 9\n"},
        {"-global migration.xbzrle-cache-size=12288",
         "zyva: Parameter 'xbzrle_cache_size' expects is invalid, it should be bigger than "
         "target page size and a power of two\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// -net nic alone is a NIC slot on hub 0 that the empty machine never
// creates: the start-up checks say so, and the machine runs.
TEST(ZyvaCliRun, LonelyNetNicDrawsTheStartUpWarnings)
{
    BackgroundRun run({"-machine", "none", "-nodefaults", "-display", "none", "-net", "nic"});
    ASSERT_TRUE(run.wait_started()) << run.file("err");
    EXPECT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(run.file("err"),
              "zyva: warning: hub port hub0port0 has no peer\n"
              "zyva: warning: netdev hub0port0 has no peer\n"
              "zyva: warning: requested NIC (anonymous, model unspecified) was not created (not "
              "supported by this machine?)\n");
}

// Without -nodefaults the machine gets a -net nic and a -net user on hub 0.
TEST(ZyvaCliRun, DefaultNetworkIsANicAndAUserStack)
{
    zyva_test::TempDir dir("defnet");
    ASSERT_TRUE(zyva_test::write_file(dir.dir() + "/cmds", "info network\nquit\n"));
    for (const char *defaults : {"", "-nodefaults"}) {
        // The monitor reads the file; the run stays bounded.
        ProgramRun r = zyva_test::run_command(
            dir.dir(),
            std::string("sh -c '" ZYVA_BINARY " -machine none -display none -monitor stdio ") +
                defaults + " <cmds'",
            60);
        EXPECT_EQ(r.status, 0) << defaults << r.err;
        bool listed = r.out.find(" \\ hub0port1: user.0: index=0,type=user,net=10.0.2.0,"
                                 "restrict=off") != std::string::npos;
        EXPECT_EQ(listed, defaults[0] == '\0') << defaults << r.out;
    }
}

// "none" asks for no network: the machine runs.
TEST(ZyvaCliRun, NoneForAMissingSubsystemIsAccepted)
{
    for (const char *opt : {"-net", "-nic"}) {
        BackgroundRun run({"-machine", "none", "-nodefaults", "-display", "none", opt, "none"});
        ASSERT_TRUE(run.wait_started()) << opt << ": " << run.file("err");
        EXPECT_EQ(kill(run.pid, SIGTERM), 0);
        EXPECT_EQ(run.wait_exit(), 0) << opt;
        EXPECT_EQ(run.file("err"), "") << opt;
    }
}

// Emulated controllers on their scatternets come up with the machine; a
// bad controller text, or a host without a virtual-HCI device for "vhci",
// ends start-up.
TEST(ZyvaCliRun, BluetoothControllersAndTheirErrors)
{
    BackgroundRun run({"-machine", "none", "-nodefaults", "-display", "none", "-bt", "hci", "-bt",
                       "hci,vlan=2", "-bt", "hci,null"});
    ASSERT_TRUE(run.wait_started()) << run.file("err");
    EXPECT_EQ(kill(run.pid, SIGTERM), 0);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(run.file("err"), "");

    ProgramRun r = run_zyva(empty_machine + "-bt hci,foo");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: -bt hci,foo: Unknown bluetooth HCI `foo'.\n");
    if (access("/dev/vhci", F_OK) != 0 && access("/dev/hci_vhci", F_OK) != 0) {
        r = run_zyva(empty_machine + "-bt vhci");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zyva: Can't open `/dev/vhci': No such file or directory (2)\n"
                         "zyva: Can't open `/dev/hci_vhci': No such file or directory (2)\n");
    }
}

// Without -nodefaults the serial port, parallel port and monitor go to text
// consoles and the boards get their default CD-ROM drive: start-up goes on
// to the board, which then wants its firmware.
TEST(ZyvaCliRun, DefaultDevicesAreMadeAndStartUpGoesOnToTheFirmware)
{
    ZYVA_SKIP_WITHOUT_GL();
    const std::string flash = "zyva: Could not find flash image 'bios.bin'\n";
    struct Case {
        const char *args;
        std::string err;
    } cases[] = {
        {"-machine xbox -display none", flash},
        {"-machine xbox -display none -serial null -monitor none", flash},
        {"-machine xbox -display none -nographic", flash},
        {"-machine isapc -display none",
         "zyva: could not load PC BIOS 'pc-bios.bin': file not found\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

TEST(ZyvaCliRun, ASecondWatchdogEndsStartUpWithStatusOne)
{
    ProgramRun r = run_zyva(empty_machine + "-watchdog a -watchdog b");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: -watchdog b: only one watchdog option may be given\n");
}

// This system has no watchdog models: the list is empty and asking for it
// is a help request.
TEST(ZyvaCliRun, WatchdogHelpListsNothingAndExitsZero)
{
    ProgramRun r = run_zyva(empty_machine + "-watchdog help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

// ---- Options, machine selection and start-up settings ----

TEST(ZyvaCliOptions, LookupAndTargetFailuresNameTheOption)
{
    struct Case {
        const char *args;
        const char *err;
    } cases[] = {
        {"---machine none", "zyva: ---machine: invalid option\n"},
        {"- x", "zyva: -: invalid option\n"},
        {"-machine none -m", "zyva: -m: requires an argument\n"},
        {"-g 800x600", "zyva: -g 800x600: Option not supported for this target\n"},
        {"-machine none -old-param", "zyva: -old-param: Option not supported for this target\n"},
        {"-xen-domid 1", "zyva: -xen-domid 1: Option not supported for this target\n"},
        {"-machine no_such_type",
         "zyva: -machine no_such_type: unsupported machine type\n"
         "Use -machine help to list supported machines\n"},
        {"--machine no_such_type",
         "zyva: --machine no_such_type: unsupported machine type\n"
         "Use -machine help to list supported machines\n"},
        {"-machine none -smp 2",
         "zyva: Invalid SMP CPUs 2. The max CPUs supported by machine 'none' is 1\n"},
        // 2^33 would wrap to no CPU at all in 32 bits.
        {"-machine none -smp sockets=65536,cores=65536,threads=2",
         "zyva: -smp sockets=65536,cores=65536,threads=2: cpu topology: sockets (65536) * cores "
         "(65536) * threads (2) is above 2147483647\n"},
        {"-machine none -m 64,maxmem=32M,slots=1",
         "zyva: -m 64,maxmem=32M,slots=1: invalid value of -m option maxmem: maximum memory size "
         "(0x2000000) must be at least the initial memory size (0x4000000)\n"},
        {"-machine none -m 64M,maxmem=128M",
         "zyva: -m 64M,maxmem=128M: invalid -m option value: missing 'slots' option\n"},
        {"-machine none -rtc base=17/06/2006",
         "zyva: -rtc base=17/06/2006: invalid date format\n"
         "valid formats: '2006-06-17T16:01:21' or '2006-06-17'\n"},
        {"-machine none -rtc clock=xyz", "zyva: -rtc clock=xyz: invalid option value 'xyz'\n"},
        {"-machine none -nodefaults -display none -fw_cfg name=opt/x,string=abc",
         "zyva: -fw_cfg name=opt/x,string=abc: fw_cfg device not available\n"},
        {"-machine none -nodefaults -display none -sandbox on",
         "zyva: -sandbox on: seccomp support is disabled\n"},
        {"-machine none -nodefaults -realtime mlock=on -display none",
         "zyva: locking memory failed\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST(ZyvaCliOptions, MachineListAndMachineProperties)
{
    ProgramRun list = run_zyva("-machine help");
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(starts_with(list.out, "Supported machines are:\n")) << list.out;
    EXPECT_NE(list.out.find("\nnone                 empty machine\n"), std::string::npos)
        << list.out;

    ProgramRun props = run_zyva("-machine none,help");
    EXPECT_EQ(props.status, 0);
    EXPECT_EQ(props.out, "");
    EXPECT_NE(props.err.find("none.firmware=string (Firmware image)\n"), std::string::npos)
        << props.err;
    EXPECT_NE(props.err.find("none.usb=bool"), std::string::npos);
}

// -L help ends start-up after the memory, the pid file and the data
// directories are set up: a run to it shows those took effect.
TEST(ZyvaCliOptions, DataDirectoriesListInSearchOrder)
{
    ProgramRun r = run_zyva("-machine none -nodefaults -L /tmp/zyva-l1 -L /tmp/zyva-l2 "
                            "-L /tmp/zyva-l1 -m 64 -L help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string exec_dir = ZYVA_BINARY;
    exec_dir.erase(exec_dir.rfind('/'));
    EXPECT_TRUE(starts_with(r.out, "/tmp/zyva-l1\n/tmp/zyva-l2\n")) << r.out;
    EXPECT_NE(r.out.find("/share/zyva-firmware\n" + exec_dir + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r.out;

    ProgramRun mib = run_zyva("-machine none -nodefaults -m 64M -L help");
    EXPECT_EQ(mib.status, 0) << mib.err;
}

TEST(ZyvaCliOptions, PidFileReplacesALongerStaleOne)
{
    char dir[] = "/tmp/zyva-cli-pid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pidfile = std::string(dir) + "/zyva.pid";
    ASSERT_TRUE(g_file_set_contents(pidfile.c_str(), "99999999999999999999\n", -1, nullptr));
    ProgramRun r = run_zyva("-machine none -nodefaults -pidfile " + pidfile + " -L help");
    EXPECT_EQ(r.status, 0) << r.err;
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(pidfile.c_str(), &text, nullptr, nullptr));
    EXPECT_TRUE(g_regex_match_simple("^[1-9][0-9]*\n$", text, G_REGEX_DEFAULT,
                                     G_REGEX_MATCH_DEFAULT))
        << text;
    g_free(text);
    unlink(pidfile.c_str());

    ProgramRun bad = run_zyva("-machine none -nodefaults -pidfile " + std::string(dir) +
                              "/no/such/dir/zyva.pid -L help");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "zyva: could not acquire pid file: No such file or directory\n");
    rmdir(dir);
}

TEST(ZyvaCliOptions, EchrWithoutDigitsKeepsCtrlA)
{
    ProgramRun r = run_zyva("-machine none -nodefaults -echr x -L help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.out, "Bad argument to echr\n")) << r.out;
}

TEST(ZyvaCliOptions, HelpAndListOptionsExitZero)
{
    struct Case {
        const char *args;
        const char *out; // a line the output starts with
    } cases[] = {
        {"-accel thread=single", ""},
        {"-accel help", ""},
        {"-soundhw help", "Valid sound card names (comma separated):\n"},
        {"-soundhw ?", "Valid sound card names (comma separated):\n"},
        {"-audio-help", "Audio options:\n  ZYVA_AUDIO_DAC_FIXED_SETTINGS: boolean, "},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_TRUE(starts_with(r.out, c.out)) << c.args << ": " << r.out;
    }
    ProgramRun accel = run_zyva("-accel thread=single");
    EXPECT_EQ(accel.err, "Possible accelerators: hax, tcg\n");
}

TEST(ZyvaCliOptions, AudioHelpIsTheWholeText)
{
    // The defaults, whatever this process's environment holds.
    for (char **e = environ; *e; e++) {
        if (g_str_has_prefix(*e, "ZYVA_")) {
            unsetenv(std::string(*e, strchr(*e, '=') - *e).c_str());
            e = environ - 1;
        }
    }
    ProgramRun r = run_zyva("-audio-help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, zyva_test::read_file(AUDIO_HELP_GOLDEN));
}

const char soundhw_list[] = "Valid sound card names (comma separated):\n"
                            "ac97        Intel 82801AA AC97 Audio\n"
                            "pcspk       PC speaker\n"
                            "\n"
                            "-soundhw all will enable all of the above\n";

TEST(ZyvaCliOptions, SoundhwListsTheCardsAndRefusesUnknownNames)
{
    ProgramRun help = run_zyva("-soundhw help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, soundhw_list);

    ProgramRun bogus = run_zyva(empty_machine + "-soundhw ac97,bogus");
    EXPECT_EQ(bogus.status, 1);
    EXPECT_EQ(bogus.out, soundhw_list);
    EXPECT_EQ(bogus.err, "zyva: -soundhw ac97,bogus: Unknown sound card name `bogus'\n");

    ProgramRun big = run_zyva(empty_machine + "-soundhw " + std::string(81, 'x'));
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("Unknown sound card name (too big to show)\n"), std::string::npos)
        << big.err;
}

TEST(ZyvaCliOptions, SoundhwCardsNeedTheirBus)
{
    struct Case {
        const char *cards;
        const char *err;
    } cases[] = {
        // The entries initialise in table order: "ac97" first.
        {"all", "zyva: PCI bus not available for ac97\n"},
        {"pcspk", "zyva: ISA bus not available for pcspk\n"},
        {"ac97", "zyva: PCI bus not available for ac97\n"},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + "-soundhw " + c.cards);
        EXPECT_EQ(r.status, 1) << c.cards;
        EXPECT_EQ(r.err, c.err) << c.cards;
    }
}

TEST(ZyvaCli, CpuHelpListsTheModelsInOrderThenTheFlags)
{
    ProgramRun r = run_zyva(empty_machine + "-cpu help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.out, "Available CPUs:\nx86              486  ")) << r.out;
    const std::string tail =
        "x86             base  base CPU model type with no features enabled    \n"
        "x86              max  Enables all features supported by the "
        "accelerator in the current host\n\nRecognized CPUID flags:\n"
        "  fpu vme de pse tsc ";
    EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;
    EXPECT_LT(r.out.find(" athlon  "), r.out.find(" zyva32  "));
}

TEST(ZyvaCli, CpuFeatureStringErrorsEndStartUp)
{
    struct Case {
        const char *cpu;
        std::vector<const char *> messages;
    };
    const Case cases[] = {
        {"486,apic-id=0,+vme,enforce",
         {"zyva: warning: TCG doesn't support requested feature: CPUID.01H:EDX.vme [bit 1]\n",
          "zyva: TCG doesn't support requested features\n"}},
        {"486,tsc-freq=-5", {"zyva: bad numerical value -5\n"}},
        {"zyva64,apic-id=0,phys-bits=40", {"zyva: phys-bits is not user-configurable in 32 bit\n"}},
        {"486", {"zyva: apic-id property was not initialized properly\n"}},
    };
    for (const Case &c : cases) {
        ProgramRun r = run_zyva(empty_machine + "-cpu " + c.cpu);
        EXPECT_EQ(r.status, 1) << c.cpu << "\n" << r.err;
        for (const char *m : c.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << c.cpu << "\n" << r.err;
        }
    }
}

} // namespace
