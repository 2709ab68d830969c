// The local APIC under guest code: a BIOS image on the ISA-only PC, run
// with a CPU model that has an APIC, reads its registers, takes its timer
// and self IPIs under the task priority, and still takes the 8259's
// interrupts through LINT0 (see guests/apic-bios.asm).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

std::string read_file(const std::string &path)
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

TEST(ApicGuest, TheBiosUsesItsLocalApic)
{
    char tmpl[] = "/tmp/zyva-apic-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string out = dir + "/out.txt";
    const std::string err = dir + "/err.txt";
    const std::string cmd = "timeout -s KILL 60 " ZYVA_BINARY
                            " -nodefaults -display none -cpu zyva32 -bios " APIC_BIOS
                            " -debugcon file:" +
                            out + " -device isa-debug-exit </dev/null >/dev/null 2>" + err;
    const int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << read_file(err);
    // The guest writes 0x10: (0x10 << 1) | 1.
    EXPECT_EQ(WEXITSTATUS(st), 0x21) << read_file(err);
    EXPECT_EQ(read_file(out), "IETXRP\n");
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(dir.c_str());
}

} // namespace
