// Runs the program as a user runs it, for tests of whole machines: in a
// temporary directory of the test's own, bounded in time, its standard
// output and standard error kept for the checks.  The test target defines
// ZYVA_BINARY as the program's path (zyva_add_bios_test in
// tests/CMakeLists.txt does).
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/wait.h>

namespace zyva_test {

struct ProgramRun {
    int status;      // exit status, -1 when killed (a hung guest) or not exited
    std::string out; // standard output
    std::string err; // standard error
};

// The file's bytes; "<missing>" when there is no such file, so that a
// file the program never wrote differs from an empty one.
inline std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "<missing>";
    }
    std::string s(text, len);
    g_free(text);
    return s;
}

// read_file, then the file is gone (for the next run in the same place).
inline std::string take_file(const std::string &path)
{
    std::string s = read_file(path);
    unlink(path.c_str());
    return s;
}

inline bool write_file(const std::string &path, std::string_view data)
{
    return g_file_set_contents(path.c_str(), data.data(), gssize(data.size()), nullptr);
}

// A directory "/tmp/zyva-<what>-XXXXXX", removed with everything in it when
// the object goes.
class TempDir {
public:
    explicit TempDir(const char *what)
    {
        std::string tmpl = std::string("/tmp/zyva-") + what + "-XXXXXX";
        if (g_mkdtemp(tmpl.data())) {
            dir_ = tmpl;
        }
        EXPECT_FALSE(dir_.empty()) << "no temporary directory for " << what;
    }
    // Whatever the test made below it goes too (sessions leave whole trees).
    ~TempDir()
    {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

private:
    std::string dir_;
};

// Runs command (shell words) in dir, killed after seconds: standard input
// from /dev/null, standard error through dir/stderr.txt, which is read and
// removed.
inline ProgramRun run_command(const std::string &dir, const std::string &command, int seconds)
{
    const std::string err_path = dir + "/stderr.txt";
    const std::string cmd = "cd '" + dir + "' && timeout -s KILL " + std::to_string(seconds) +
                            " " + command + " </dev/null 2>'" + err_path + "'";
    ProgramRun r{};
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    if (!p) {
        r.status = -1;
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    const int st = pclose(p);
    // timeout reports the program it killed as 128 + SIGKILL.
    r.status = WIFEXITED(st) && WEXITSTATUS(st) != 128 + SIGKILL ? WEXITSTATUS(st) : -1;
    r.err = take_file(err_path);
    return r;
}

// The rest runs the program: a test that only needs the helpers above does
// without ZYVA_BINARY.
#ifdef ZYVA_BINARY

// Runs the program with args (shell words) in dir, killed after 60 s, as
// run_command does.
inline ProgramRun run_program(const std::string &dir, const std::string &args)
{
    return run_command(dir, ZYVA_BINARY " " + args, 60);
}

// A boot of the ISA-only PC on a test BIOS image: what the run gave and
// what the guest wrote to its debug console.
struct BiosRun : ProgramRun {
    std::string debugcon; // "<missing>" when the program never opened it
};

// Runs the program in dir on the BIOS image bios without default devices
// or a display, the debug console into dir/debugcon.txt (read and removed
// afterwards), then args.
inline BiosRun run_bios(const std::string &dir, const char *bios, const std::string &args)
{
    BiosRun r{};
    static_cast<ProgramRun &>(r) =
        run_program(dir, std::string("-nodefaults -display none -bios ") + bios +
                             " -debugcon file:debugcon.txt " + args);
    r.debugcon = take_file(dir + "/debugcon.txt");
    return r;
}

#endif // ZYVA_BINARY

} // namespace zyva_test
