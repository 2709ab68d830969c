// The keyboard controller driven by a guest: the ISA-only PC boots a BIOS
// image (guests/i8042-bios.asm) that runs the controller's self test,
// gates A20 through the output port and its commands (checked by the
// address wrap at 1 MiB), resets the keyboard, asks the mouse for its id,
// takes IRQ 1 through the 8259 and resets the machine through the
// controller; the second boot ends through the debug-exit port.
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

TEST(I8042Guest, TheBiosDrivesTheControllerAndResetsThroughIt)
{
    char tmpl[] = "/tmp/zyva-i8042-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = "cd '" + dir + "' && timeout -s KILL 60 " ZYVA_BINARY
                            " -nodefaults -display none -bios " I8042_BIOS
                            " -debugcon file:debugcon.txt -device isa-debug-exit"
                            " </dev/null >/dev/null 2>stderr.txt";
    const int st = system(cmd.c_str());
    const std::string out = read_file(dir + "/debugcon.txt");
    const std::string err = read_file(dir + "/stderr.txt");
    unlink((dir + "/debugcon.txt").c_str());
    unlink((dir + "/stderr.txt").c_str());
    rmdir(dir.c_str());

    // The guest writes 0x10: (0x10 << 1) | 1.
    ASSERT_TRUE(WIFEXITED(st)) << err;
    EXPECT_EQ(WEXITSTATUS(st), 0x21) << err;
    EXPECT_EQ(out, "KBC S A K M I R\n");
}

} // namespace
