// The PC speaker and -soundhw under guest code on the ISA-only PC: a BIOS
// image beeps at about 1000 Hz for half a second, which the "wav" driver
// writes into a file that Python's wave module and sox read; the speaker
// sounds only with -soundhw pcspk, the AC'97 card needs a PCI bus, and
// rates of 0 for the fixed output and the file are replaced by 44100.
#include "util/osdep.h"

#include "program-run.h"

#include <gmock/gmock.h>

#include <string>

#include "audio/sound-oracle.h"

namespace {

using testing::HasSubstr;
using zyva_test::BiosRun;

class PcSpeakerGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZYVA_AUDIO_DRV", "wav", 1);
        setenv("ZYVA_WAV_PATH", "beep.wav", 1);
    }
    void TearDown() override
    {
        for (const char *name : {"ZYVA_AUDIO_DRV", "ZYVA_WAV_PATH", "ZYVA_WAV_FREQUENCY",
                                 "ZYVA_AUDIO_DAC_FIXED_FREQ"}) {
            unsetenv(name);
        }
    }
    BiosRun run(const std::string &args)
    {
        return zyva_test::run_bios(dir.dir(), BEEP_BIOS, "-device isa-debug-exit " + args);
    }

    zyva_test::TempDir dir{"beep"};
};

TEST_F(PcSpeakerGuest, TheBeepIsAThousandHertzInTheWaveFile)
{
    SKIP_WITHOUT_SOX();
    BiosRun r = run("-soundhw pcspk");
    ASSERT_EQ(r.status, 0x21) << r.err;
    EXPECT_EQ(r.debugcon, "B");
    EXPECT_EQ(r.err, "");

    std::string path = dir.path("beep.wav");
    std::string wave = zyva_test::python_wave(path);
    unsigned rate = 0, channels = 0, width = 0, frames = 0;
    ASSERT_EQ(sscanf(wave.c_str(), "%u %u %u %u", &rate, &channels, &width, &frames), 4) << wave;
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(width, 2u);
    // Nine wraps of 65536 ticks: 0.49 s, less what was still mixed at the
    // end.
    EXPECT_NEAR(double(frames), 0.49 * 44100, 0.1 * 44100);
    // A square wave: its fundamental shows below 1200 Hz.
    double freq = zyva_test::sox_stat({path}, "Rough   frequency", {"sinc", "-1200"});
    EXPECT_NEAR(freq, 1000, 10);
}

TEST_F(PcSpeakerGuest, WithoutSoundhwTheSpeakerHasNoVoice)
{
    BiosRun r = run("");
    ASSERT_EQ(r.status, 0x21) << r.err;
    // No voice was opened, so the driver never made its file.
    EXPECT_EQ(zyva_test::read_file(dir.path("beep.wav")), "<missing>");
}

TEST_F(PcSpeakerGuest, TheAc97CardNeedsAPciBus)
{
    BiosRun r = run("-soundhw ac97");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zyva: PCI bus not available for ac97\n");
}

TEST_F(PcSpeakerGuest, ZeroRatesOpenTheVoiceAt44100)
{
    setenv("ZYVA_AUDIO_DAC_FIXED_FREQ", "0", 1);
    setenv("ZYVA_WAV_FREQUENCY", "0", 1);
    BiosRun r = run("-soundhw pcspk");
    ASSERT_EQ(r.status, 0x21) << r.err;
    EXPECT_THAT(r.err, HasSubstr("audio: Bogus frequency 0 for fixed DAC, setting to 44100\n"));
    EXPECT_THAT(r.err, HasSubstr("wav: Bogus frequency 0, setting to 44100\n"));
    std::string wave = zyva_test::python_wave(dir.path("beep.wav"));
    EXPECT_EQ(wave.substr(0, 10), "44100 2 2 ") << wave;
}

} // namespace
