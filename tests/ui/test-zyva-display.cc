// Start-up with a display, as a user runs the program: the Xbox board's
// flash image with text consoles on its serial port and monitor reaches
// its debug-exit status headless, on SDL's offscreen driver and under
// xvfb-run; without an X display the SDL front end ends start-up, and a
// display type that is not built in is refused.
#include "util/osdep.h"

#include "program-run.h"
#include "gl-probe.h"
#include "xvfb-run.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

using zyva_test::ProgramRun;
using zyva_test::read_file;
using zyva_test::write_file;

// Every check of the flash image passed: status (0x21 << 1) | 1.
constexpr int FLASH_PASSED = 0x43;
const char flash_report[] = "xbox:\npci ok\ntimer ok\nrtc ok\nuart ok\neeprom ok\ndone\n";

// Sets or clears environment variables for the life of the object.
class Env {
public:
    Env(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        old_ = old ? old : "";
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Env()
    {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::string old_;
    bool had_;
};

class DisplayStartupTest : public ::testing::Test {
protected:
    // The board has sound: silent, so that a host without an audio device
    // prints nothing of its own.
    Env audio_{"ZYVA_AUDIO_DRV", "none"};

    void SetUp() override
    {
        // The board's graphics processor needs OpenGL.
        ZYVA_SKIP_WITHOUT_GL();
        const std::string flash = read_file(std::string(XBOX_GUEST_DIR) + "/xbox-flash.bin");
        ASSERT_EQ(flash.size(), 65536u);
        write_file(tmp.path("flash.bin"), flash);
    }
    // The board with vc text consoles for its serial port and monitor.
    std::string board(const std::string &display) const
    {
        return "-machine xbox -nodefaults -serial vc -monitor vc " + display +
               " -debugcon file:out.txt -device isa-debug-exit -bios flash.bin";
    }
    std::string debugcon() { return zyva_test::take_file(tmp.path("out.txt")); }

    zyva_test::TempDir tmp{"display"};
};

TEST_F(DisplayStartupTest, HeadlessWithTextConsoles)
{
    ProgramRun r = zyva_test::run_program(tmp.dir(), board("-display none"));
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
    EXPECT_EQ(debugcon(), flash_report);
    EXPECT_EQ(r.err, "");
}

TEST_F(DisplayStartupTest, TheDefaultDisplayOnTheOffscreenDriver)
{
    Env driver("SDL_VIDEODRIVER", "offscreen");
    ProgramRun r = zyva_test::run_program(tmp.dir(), board(""));
    EXPECT_EQ(r.status, FLASH_PASSED) << r.err;
    EXPECT_EQ(debugcon(), flash_report);
}

TEST_F(DisplayStartupTest, SdlUnderXvfbRun)
{
    if (system("command -v xvfb-run >/dev/null 2>&1") != 0) {
        GTEST_FAIL() << "xvfb-run is missing (Debian package xvfb; scripts/install-deps)";
    }
    Env driver("SDL_VIDEODRIVER", "x11");
    const std::string err_path = tmp.path("stderr.txt");
    const std::string cmd = "cd '" + tmp.dir() + "' && timeout -s KILL 120 " +
                            xvfb_run_command() + " " + ZYVA_BINARY + " " +
                            board("-display sdl") + " </dev/null 2>'" + err_path + "'";
    const int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), FLASH_PASSED) << read_file(err_path);
    EXPECT_EQ(debugcon(), flash_report);
}

TEST_F(DisplayStartupTest, WithoutAnXDisplaySdlEndsStartUp)
{
    Env driver("SDL_VIDEODRIVER", "x11");
    Env display("DISPLAY", nullptr);
    Env wayland("WAYLAND_DISPLAY", nullptr);
    ProgramRun r = zyva_test::run_program(tmp.dir(), board("-display sdl"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Could not initialize SDL(", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(") - exiting\n"), std::string::npos) << r.err;
    // The guest never ran.
    EXPECT_EQ(debugcon(), "");
}

TEST_F(DisplayStartupTest, WithoutAWindowSystemAndNoChosenDriverTheDefaultDisplayEndsStartUp)
{
    Env driver("SDL_VIDEODRIVER", nullptr);
    Env display("DISPLAY", nullptr);
    Env wayland("WAYLAND_DISPLAY", nullptr);
    for (const char *display_opt : {"", "-display sdl"}) {
        SCOPED_TRACE(display_opt);
        ProgramRun r = zyva_test::run_program(tmp.dir(), board(display_opt));
        EXPECT_EQ(r.status, 1);
        // (The window-system libraries SDL probes may say why first.)
        EXPECT_TRUE(r.err.ends_with("Could not initialize SDL(No available video device) - "
                                    "exiting\n"))
            << r.err;
        // The guest never ran.
        EXPECT_EQ(debugcon(), "");
    }
}

TEST_F(DisplayStartupTest, ADisplayThatIsNotBuiltInIsRefused)
{
    ProgramRun r = zyva_test::run_program(tmp.dir(), board("-display curses"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: Display 'curses' is not available.\n");
}

TEST_F(DisplayStartupTest, RemoteDisplayIsRefused)
{
    ProgramRun r = zyva_test::run_program(tmp.dir(), board("-display none -vnc :1"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: -vnc :1: VNC support is disabled\n");
}

} // namespace
