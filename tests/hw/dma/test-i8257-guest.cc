// The DMA controller pair as a guest sees it on the ISA-only PC: a BIOS
// image programs both controllers and checks what their registers read
// back (see guests/dma-bios.asm).
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

namespace {

std::string take_file(const std::string &path)
{
    gchar *text = nullptr;
    gsize len = 0;
    std::string s = g_file_get_contents(path.c_str(), &text, &len, nullptr) ? std::string(text, len)
                                                                            : "<missing>";
    g_free(text);
    unlink(path.c_str());
    return s;
}

TEST(I8257Guest, TheBiosProgramsBothControllers)
{
    char tmpl[] = "/tmp/zyva-dma-guest-XXXXXX";
    ASSERT_NE(g_mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = "cd '" + dir +
                            "' && timeout -s KILL 60 " ZYVA_BINARY
                            " -nodefaults -display none -bios " DMA_BIOS
                            " -debugcon file:debugcon.txt -device isa-debug-exit"
                            " </dev/null >/dev/null 2>stderr.txt";
    const int st = system(cmd.c_str());
    const std::string err = take_file(dir + "/stderr.txt");
    const std::string debugcon = take_file(dir + "/debugcon.txt");
    rmdir(dir.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << err;
    EXPECT_EQ(WEXITSTATUS(st), 0x21) << err;
    EXPECT_EQ(debugcon, "MACPSW\n") << err;
}

} // namespace
