// The drivers that play by the virtual clock alone ("none" and "wav"):
// whatever the timer period, a voice kept full plays rate x time frames,
// and periods too short to be practical take the shortest practical one.
#include "util/osdep.h"

#include "audio-fixture.h"

#include <gmock/gmock.h>

#include <functional>
#include <ostream>
#include <string>

#include "program-run.h"

namespace {

using testing::HasSubstr;

std::string stderr_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

constexpr int64_t SHORTEST_PERIOD_NS = 10000;

struct PeriodCase {
    const char *driver;
    const char *timer_period;
    int64_t period_ns;
    // What starting the core prints about the period (empty: nothing).
    const char *message;
};

std::ostream &operator<<(std::ostream &os, const PeriodCase &c)
{
    return os << c.driver << " at " << c.timer_period;
}

class ClockPacedDriverTest : public AudioTest, public testing::WithParamInterface<PeriodCase> {
protected:
    zyva_test::TempDir dir{"paced"};
};

TEST_P(ClockPacedDriverTest, AFullVoicePlaysRateTimesTimeFrames)
{
    const PeriodCase &c = GetParam();
    set_env("ZYVA_AUDIO_TIMER_PERIOD", c.timer_period);
    set_env("ZYVA_WAV_PATH", dir.path("out.wav").c_str());
    set_env("ZYVA_WAV_FREQUENCY", "44100");
    const std::string err = stderr_of([&] { start(c.driver); });
    ASSERT_NE(glob_audio_state.drv, nullptr);
    ASSERT_STREQ(glob_audio_state.drv->name, c.driver);
    // Checked first: a period of a few nanoseconds would take the warps
    // below nearly for ever.
    ASSERT_EQ(audio_conf.period.ticks, c.period_ns);
    if (*c.message) {
        EXPECT_THAT(err, HasSubstr(c.message));
    } else {
        EXPECT_THAT(err, testing::Not(HasSubstr("Timer period")));
    }

    // The card refills whatever the pass played, so the voice never runs dry.
    TestVoice &v = voice();
    v.pattern.assign(4096 * 4, 0x11);
    open_out(&v, "v", S16_STEREO_44K);
    ASSERT_NE(v.out, nullptr);
    ASSERT_EQ(v.out->hw->info.freq, 44100);
    AUD_set_active_out(v.out, 1);
    AUD_write(v.out, v.pattern.data(), int(v.pattern.size()));
    warp_to(vclock() + 50000000);

    // The stretch starts and ends with a pass of our own, wherever the
    // timer's passes fall; 100 ms at 44100 Hz is a whole number of frames.
    audio_run("test");
    const uint64_t before = v.out->hw->ts_counter;
    const int64_t stretch_ns = 100000000;
    warp_to(vclock() + stretch_ns);
    audio_run("test");
    EXPECT_EQ(v.out->hw->ts_counter - before, 4410u);
}

constexpr PeriodCase PERIOD_CASES[] = {
    {"none", "100", 10000000, ""},
    {"none", "3000", 333333, ""},
    {"none", "100000", SHORTEST_PERIOD_NS, ""},
    {"none", "0", SHORTEST_PERIOD_NS,
     "audio: Timer period 0: using the shortest practical period (100000 Hz)\n"},
    {"none", "abc", SHORTEST_PERIOD_NS,
     "audio: Timer period \"abc\" is not a number: using the shortest practical period "
     "(100000 Hz)\n"},
    {"none", "", SHORTEST_PERIOD_NS,
     "audio: Timer period \"\" is not a number: using the shortest practical period "
     "(100000 Hz)\n"},
    // Leading digits are not a number, nor is one that no int holds.
    {"none", "10abc", SHORTEST_PERIOD_NS,
     "audio: Timer period \"10abc\" is not a number: using the shortest practical period "
     "(100000 Hz)\n"},
    {"none", "99999999999999999999", SHORTEST_PERIOD_NS,
     "audio: Timer period \"99999999999999999999\" is not a number: using the shortest "
     "practical period (100000 Hz)\n"},
    {"none", "2147483648", SHORTEST_PERIOD_NS,
     "audio: Timer period \"2147483648\" is not a number: using the shortest practical "
     "period (100000 Hz)\n"},
    {"none", "-5", SHORTEST_PERIOD_NS,
     "audio: warning: Timer period is negative - -5, using the shortest practical period "
     "(100000 Hz)\n"},
    {"none", "2000000000", SHORTEST_PERIOD_NS,
     "audio: warning: Timer period of 2000000000 Hz is shorter than practical, using 100000 "
     "Hz\n"},
    {"wav", "100", 10000000, ""},
    {"wav", "3000", 333333, ""},
    {"wav", "100000", SHORTEST_PERIOD_NS, ""},
    {"wav", "0", SHORTEST_PERIOD_NS,
     "audio: Timer period 0: using the shortest practical period (100000 Hz)\n"},
    {"wav", "-5", SHORTEST_PERIOD_NS,
     "audio: warning: Timer period is negative - -5, using the shortest practical period "
     "(100000 Hz)\n"},
};

INSTANTIATE_TEST_SUITE_P(Periods, ClockPacedDriverTest, testing::ValuesIn(PERIOD_CASES));

} // namespace
