// Audio options from the environment and the -audio-help text (whole, as a
// golden file).
#include "util/osdep.h"

#include "audio-fixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>

namespace {

using testing::HasSubstr;

// Returns what fn printed to standard output. Googletest allows one capture per stream at a time,
// so fn must not capture stdout itself, though it may use stderr_of.
std::string stdout_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

std::string stderr_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

std::string help_line(const std::string &help, const char *name)
{
    size_t at = help.find(std::string("  ") + name + ":");
    if (at == std::string::npos) {
        return "<none>";
    }
    return help.substr(at, help.find('\n', at) - at);
}

TEST_F(AudioTest, FormatTextsAreReadWithoutRegardToCase)
{
    struct Case {
        const char *value;
        int fmt;
        const char *err;
        const char *state;
    };
    const Case cases[] = {
        {"s8", AUDIO_FORMAT_S8, "", "current"},
        {"S8", AUDIO_FORMAT_S8, "", "current"},
        {"u32", AUDIO_FORMAT_U32, "", "current"},
        {"s24", AUDIO_FORMAT_S16, "audio: Bogus audio format `s24' using S16\n", "default"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Each row starts from the saved configuration; otherwise the s24 row would begin with the
        // U32 that the row before it stored.
        audio_conf = saved_conf;
        set_env("ZYVA_AUDIO_DAC_FIXED_FMT", c.value);
        std::string err = stderr_of([] { audio_process_options("AUDIO", audio_options); });
        EXPECT_EQ(audio_conf.fixed_out.settings.fmt, c.fmt);
        // An empty c.err matches any text, so for accepted formats this line checks nothing; only
        // the s24 row pins a message.
        EXPECT_THAT(err, HasSubstr(c.err));
        std::string help = stdout_of([] { audio_print_options("AUDIO", audio_options); });
        // A refused value counts as not given: s24 shows S16 labelled "default", while s8 shows S8
        // labelled "current".
        EXPECT_EQ(help_line(help, "ZYVA_AUDIO_DAC_FIXED_FMT"),
                  std::string("  ZYVA_AUDIO_DAC_FIXED_FMT: format, ") + c.state + " = " +
                      audio_format_name(c.fmt) + ", (one of: U8 S8 U16 S16 U32 S32)");
    }
}

TEST_F(AudioTest, NumbersAreTheirLeadingDigitsAndBooleansPrintAsOneOrZero)
{
    set_env("ZYVA_AUDIO_TIMER_PERIOD", "abc");
    set_env("ZYVA_AUDIO_DAC_FIXED_SETTINGS", "2");
    set_env("ZYVA_AUDIO_DAC_VOICES", "3 voices");
    start();
    EXPECT_EQ(audio_conf.period.hertz, 0);
    // Text without leading digits reads as 0 Hz, and 0 Hz gives the shortest period, 10000 ns,
    // instead of a division by zero.
    EXPECT_EQ(audio_conf.period.ticks, 10000);
    // The boolean is stored as the number read, 2, and only the help text reduces it to 1.
    EXPECT_EQ(audio_conf.fixed_out.enabled, 2);
    EXPECT_EQ(audio_conf.fixed_out.nb_voices, 3);
    std::string help = stdout_of([] { audio_print_options("AUDIO", audio_options); });
    EXPECT_EQ(help_line(help, "ZYVA_AUDIO_DAC_FIXED_SETTINGS"),
              "  ZYVA_AUDIO_DAC_FIXED_SETTINGS: boolean, current = 1");
    EXPECT_EQ(help_line(help, "ZYVA_AUDIO_TIMER_PERIOD"),
              "  ZYVA_AUDIO_TIMER_PERIOD: integer, current = 0");
}

TEST_F(AudioTest, AVariableThatWentKeepsItsValueAndShowsAsDefault)
{
    set_env("ZYVA_AUDIO_ADC_VOICES", "4");
    audio_process_options("AUDIO", audio_options);
    unsetenv("ZYVA_AUDIO_ADC_VOICES");
    // The second read finds no variable and leaves the 4 alone. The help's label follows the
    // latest read, so the same 4 is then called the default.
    audio_process_options("AUDIO", audio_options);
    EXPECT_EQ(audio_conf.fixed_in.nb_voices, 4);
    std::string help = stdout_of([] { audio_print_options("AUDIO", audio_options); });
    EXPECT_EQ(help_line(help, "ZYVA_AUDIO_ADC_VOICES"),
              "  ZYVA_AUDIO_ADC_VOICES: integer, default = 4");
}

TEST_F(AudioTest, TheHelpShowsCurrentDriverValues)
{
    set_env("ZYVA_WAV_FREQUENCY", "22050");
    std::string help = stdout_of(audio_help);
    EXPECT_EQ(help_line(help, "ZYVA_WAV_FREQUENCY"),
              "  ZYVA_WAV_FREQUENCY: integer, current = 22050");
    EXPECT_EQ(help_line(help, "ZYVA_WAV_PATH"), "  ZYVA_WAV_PATH: string, default = zyva.wav");
    // The table keeps what it read: put the driver's default back.
    set_env("ZYVA_WAV_FREQUENCY", "44100");
    stdout_of(audio_help);
}

TEST_F(AudioTest, TablesWithoutPrefixOrRowsAreRefused)
{
    std::string err = stderr_of([] {
        audio_print_options(nullptr, audio_options);
        audio_print_options("AUDIO", nullptr);
    });
    // The whole text is compared, so each refused call must print its one line and nothing more.
    EXPECT_EQ(err, "audio: No prefix specified\naudio: No options\n");
}

TEST_F(AudioTest, TheWholeHelpText)
{
    // Start from the defaults, whatever the test's environment holds.
    for (char **e = environ; *e; e++) {
        if (g_str_has_prefix(*e, "ZYVA_")) {
            std::string name(*e, strchr(*e, '=') - *e);
            unsetenv(name.c_str());
            // unsetenv shifts the entries of environ, so the scan starts over; the loop's e++ then
            // lands on the first entry.
            e = environ - 1;
        }
    }
    // The program has no "test" driver.
    ilist_remove<&AudioDriver::next>(&fake_audio_driver);
    std::string help = stdout_of(audio_help);
    // The driver goes back before the assertion below, which leaves the test on failure and would
    // otherwise leave the shared list without it for later tests.
    ilist_insert_head<&AudioDriver::next>(&audio_drivers, &fake_audio_driver);
    gchar *golden = nullptr;
    ASSERT_TRUE(g_file_get_contents(AUDIO_HELP_GOLDEN, &golden, nullptr, nullptr));
    EXPECT_EQ(help, golden);
    g_free(golden);
}

} // namespace
