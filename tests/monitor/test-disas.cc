// The disassembly front end against objdump, which prints the same bytes
// with the same libopcodes printer: guest code of an x86 vCPU in its three
// code sizes for the log, generated host code, and the monitor's display.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include "capture-monitor.h"
#include "monitor/disas.h"
#include "program-run.h"
#include "target/i386/x86-fixture.h"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zyva_test::TempDir;

// The text a listing wrote to a memory stream.
template <typename F> std::string listing(F &&print)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    print(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// "0x%08x:  text" lines as objdump shows the bytes at vma in mode mach.
std::string objdump(const std::vector<uint8_t> &code, uint64_t vma, const char *mach)
{
    TempDir dir("disas");
    const std::string bin = dir.path("code.bin");
    EXPECT_TRUE(zyva_test::write_file(bin, std::string(code.begin(), code.end())));
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "objdump -D -z -b binary -m %s --adjust-vma=0x%llx '%s'", mach,
             static_cast<unsigned long long>(vma), bin.c_str());
    const auto r = zyva_test::run_command(dir.dir(), cmd, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    // "    addr:\tbytes \ttext": keep the address and the text.
    static const std::regex line(R"(^\s*([0-9a-f]+):\t(?:[0-9a-f]{2} )+\s*\t(.*)$)");
    std::string out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) {
            char head[32];
            snprintf(head, sizeof(head), "0x%08llx:  ",
                     static_cast<unsigned long long>(strtoull(m[1].str().c_str(), nullptr, 16)));
            out += head + m[2].str() + "\n";
        }
    }
    return out;
}

// Blanks collapsed, so that the printer's tab and objdump's agree.
std::string squeeze(const std::string &s)
{
    std::string out;
    for (char c : s) {
        c = c == '\t' ? ' ' : c;
        if (c == ' ' && !out.empty() && out.back() == ' ' && out.size() > 12 &&
            out[out.size() - 2] != ':') {
            continue;
        }
        out += c;
    }
    return out;
}

// Code whose instructions mean different things in each code size.
const std::vector<uint8_t> kCode = {
    0xb8, 0x34, 0x12, 0x78, 0x56, // mov ax/eax, imm
    0x66, 0x40,                   // inc with an operand-size prefix
    0x8b, 0x44, 0x24, 0x08,       // mov with a modrm and sib
    0xe8, 0x00, 0x00, 0x00, 0x00, // call
    0x0f, 0xa2,                   // cpuid
    0xc3,                         // ret
};

TEST(TargetDisas, MatchesObjdumpInThirtyTwoBitCode)
{
    X86Machine m;
    m.load(0x10000, kCode);
    m.enter_protected(0x10000);
    const std::string got =
        listing([&](FILE *f) { target_disas(f, m.cs(), 0x10000, kCode.size()); });
    EXPECT_EQ(squeeze(got), squeeze(objdump(kCode, 0x10000, "i386")));
}

TEST(TargetDisas, MatchesObjdumpInRealMode)
{
    X86Machine m;
    const std::vector<uint8_t> code = {0xb8, 0x34, 0x12, 0x66, 0x40, 0x8b, 0x46, 0x08,
                                       0xcd, 0x10, 0xea, 0x00, 0x00, 0x00, 0xf0};
    m.load(0x10000, code);
    m.enter_real(0x1000, 0);
    const std::string got =
        listing([&](FILE *f) { target_disas(f, m.cs(), 0x10000, code.size()); });
    EXPECT_EQ(squeeze(got), squeeze(objdump(code, 0x10000, "i8086")));
}

TEST(TargetDisas, AnInstructionPastTheBlockEndsTheListingWithANote)
{
    X86Machine m;
    // A nop, then a five-byte mov of which the block holds two bytes.
    const std::vector<uint8_t> code = {0x90, 0xb8, 0x01, 0x02, 0x03, 0x04};
    m.load(0x10000, code);
    m.enter_protected(0x10000);
    const std::string got = listing([&](FILE *f) { target_disas(f, m.cs(), 0x10000, 3); });
    EXPECT_EQ(got, "0x00010000:  nop\n"
                   "0x00010001:  mov    $0x4030201,%eax\n"
                   "Disassembler disagrees with translator over instruction decoding\n");
}

TEST(DisasHostCode, MatchesObjdumpInSixtyFourBitMode)
{
    static const uint8_t code[] = {
        0x55,                                     // push %rbp
        0x48, 0x89, 0xe5,                         // mov %rsp,%rbp
        0x48, 0x8b, 0x85, 0x78, 0x56, 0x34, 0x12, // mov 0x12345678(%rbp),%rax
        0x41, 0xff, 0xd3,                         // call *%r11
        0xc3,                                     // ret
    };
    const std::string got = listing([&](FILE *f) { disas_host_code(f, code, sizeof(code)); });
    const std::vector<uint8_t> v(code, code + sizeof(code));
    EXPECT_EQ(squeeze(got), squeeze(objdump(v, uint64_t(uintptr_t(code)), "i386:x86-64")));
}

TEST(DisasHostCode, CodeCutInsideAnInstructionIsShownAsBytesWithinTheBuffer)
{
    static const uint8_t code[] = {0x90, 0x48, 0x8b, 0x85, 0x78};
    const std::string got = listing([&](FILE *f) { disas_host_code(f, code, sizeof(code)); });
    const std::vector<uint8_t> v(code, code + sizeof(code));
    EXPECT_EQ(squeeze(got), squeeze(objdump(v, uint64_t(uintptr_t(code)), "i386:x86-64")));
}

TEST(MonitorDisas, ShowsTheCountOfInstructionsAsObjdump)
{
    X86Machine m;
    m.load(0x10000, kCode);
    m.enter_protected(0x10000);
    CaptureMonitor mon;
    monitor_disas(mon.get(), m.cs(), 0x10000, 8, false);
    // Eight instructions: the code's six, then the zeros after it.
    std::vector<uint8_t> padded = kCode;
    padded.resize(kCode.size() + 4, 0);
    EXPECT_EQ(squeeze(mon.lines()), squeeze(objdump(padded, 0x10000, "i386")));
    CaptureMonitor phys;
    monitor_disas(phys.get(), m.cs(), 0x10000, 2, true);
    EXPECT_EQ(squeeze(phys.lines()),
              squeeze(objdump({kCode.begin(), kCode.begin() + 7}, 0x10000, "i386")));
}

TEST(LookupSymbol, WithoutTablesEveryAddressIsNameless)
{
    EXPECT_STREQ(lookup_symbol(0), "");
    EXPECT_STREQ(lookup_symbol(0xffff8040), "");
}

} // namespace
