/*
 * Turns nasm text into flat guest bytes and runs them on an X86Machine. A body first gets a header
 * that depends on the mode, then passes through a temporary directory and a child nasm process,
 * and the bytes are loaded at X86_SNIPPET_BASE before the CPU is placed at their start. The
 * checking functions expect a machine already started this way. The mode used for an expected EIP
 * must be the one the snippet was started in, since it decides whether the load address is part of
 * EIP.
 */
#include "util/osdep.h"

#include "target/i386/x86-snippet.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef X86_NASM
#error "X86_NASM names the nasm program"
#endif
#ifndef X86_GUEST_INCLUDE_DIR
#error "X86_GUEST_INCLUDE_DIR names the directory of x86-guest.inc"
#endif

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs nasm with its standard error sent to log; true when it exits 0.
bool run_nasm(const std::string &src, const std::string &out, const std::string &log)
{
    std::string include = std::string(X86_GUEST_INCLUDE_DIR) + "/";
    pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
        }
        // The bare -I directory needs its trailing slash, because nasm joins it and the file name
        // as plain text.
        execl(X86_NASM, "nasm", "-f", "bin", "-w-all", "-I", include.c_str(), "-o", out.c_str(),
              src.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the non-zero status makes run_nasm return false.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::vector<uint8_t> x86_assemble(const std::string &source, std::string *error)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/x86-snippet-XXXXXX";
    std::vector<char> dir(dir_template.begin(), dir_template.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        *error = "cannot make a temporary directory";
        return {};
    }
    std::string base(dir.data());
    std::string src = base + "/snippet.asm";
    std::string out = base + "/snippet.bin";
    std::string log = base + "/nasm.log";
    {
        // The inner scope closes and so flushes the stream before nasm opens the file.
        std::ofstream f(src);
        f << "%include \"x86-guest.inc\"\n" << source << "\n";
    }
    std::vector<uint8_t> bytes;
    if (run_nasm(src, out, log)) {
        std::string bin = read_file(out);
        bytes.assign(bin.begin(), bin.end());
    } else {
        *error = read_file(log);
    }
    // Both outcomes come through here. After a failed run snippet.bin may not exist and its unlink
    // simply fails; rmdir needs the directory empty, so it comes last.
    unlink(src.c_str());
    unlink(out.c_str());
    unlink(log.c_str());
    rmdir(base.c_str());
    return bytes;
}

std::string x86_snippet_source(X86Mode mode, const std::string &body)
{
    bool code16 = mode == X86Mode::Real || mode == X86Mode::Vm86;
    std::string head = code16 ? "bits 16\norg 0\n" : "bits 32\norg 0x10000\n";
    // With 5 bytes emitted so far, "AT 16" adds 11 NOPs. A body already past the offset gives a
    // negative count, which nasm rejects.
    head += "%macro AT 1\n    times (%1) - ($ - $$) nop\n%endmacro\n";
    return head + body;
}

::testing::AssertionResult x86_start_snippet(X86Machine &m, X86Mode mode, const std::string &body)
{
    std::string error;
    std::vector<uint8_t> bytes = x86_assemble(x86_snippet_source(mode, body), &error);
    if (bytes.empty()) {
        return ::testing::AssertionFailure() << "nasm: " << error;
    }
    m.load(X86_SNIPPET_BASE, bytes);
    switch (mode) {
    case X86Mode::Real:
        m.enter_real(X86_SNIPPET_BASE >> 4, 0);
        break;
    case X86Mode::Kernel:
        m.enter_protected(X86_SNIPPET_BASE, 0, 0x6000);
        break;
    case X86Mode::User:
        m.enter_protected(X86_SNIPPET_BASE, 3, 0x8000);
        break;
    case X86Mode::Vm86:
        m.enter_vm86(X86_SNIPPET_BASE >> 4, 0);
        break;
    }
    return ::testing::AssertionSuccess();
}

uint32_t x86_snippet_eip(X86Mode mode, uint32_t offset)
{
    bool code16 = mode == X86Mode::Real || mode == X86Mode::Vm86;
    // Offset 0x20 is EIP 0x20 in 16-bit modes, where CS holds the base, and 0x10020 in flat modes.
    return code16 ? offset : X86_SNIPPET_BASE + offset;
}

void x86_expect_exit_with_reports(X86Machine &m, const std::vector<uint32_t> &reports)
{
    X86RunResult r = m.run();
    // A failed ASSERT returns from this function only; the caller's test goes on.
    ASSERT_EQ(r.stop, X86Stop::Exit) << x86_stop_name(r.stop) << " at eip 0x" << std::hex
                                     << r.eip << " vector " << std::dec << r.vector;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(m.reports(), reports);
}

void x86_set_iopl3(X86Machine &m)
{
    m.set_eflags(m.eflags() | X86_EFLAGS_IOPL);
}

void x86_expect_exception_at(X86Machine &m, X86Mode mode, int vector, uint32_t fault_offset,
                             X86RunResult *r)
{
    m.trap_exceptions(true);
    *r = m.run();
    ASSERT_EQ(r->stop, X86Stop::Exception) << x86_stop_name(r->stop) << " status " << r->status;
    EXPECT_EQ(r->vector, vector);
    EXPECT_EQ(r->eip, x86_snippet_eip(mode, fault_offset));
}
