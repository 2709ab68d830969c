// Shell command lines with blk-tool as $T and Debian's python3 as $PY, run
// in a fresh temporary directory per test.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

struct ShellResult {
    int status;
    std::string out;
};

// Standard error joins the output. "sparse F" writes its input to F with
// holes for zero blocks, so whole-disk dumps of several tests running at
// once do not fill a small /tmp.
inline ShellResult shell_run(const std::string &dir, const std::string &cmd)
{
    std::string line =
        "cd " + dir + " && T=" BLK_TOOL " && PY=/usr/bin/python3 && " +
        "sparse() { dd of=\"$1\" bs=64K iflag=fullblock conv=sparse status=none; } && (" + cmd +
        ") 2>&1";
    ShellResult r = {0, ""};
    FILE *p = popen(line.c_str(), "r");
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) {
        r.out += buf;
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-image-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
    ShellResult sh(const std::string &cmd) { return shell_run(dir_, cmd); }
    // Writes a file of the test directory.
    void put(const std::string &name, const std::string &text)
    {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string dir_;
};
