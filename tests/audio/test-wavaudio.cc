// The "wav" driver: the file's header and data as Python's wave module and
// sox read them, its options, and the end of what a WAVE header can
// describe.
#include "util/osdep.h"

#include "audio-fixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "audio/wav-file.h"
#include "program-run.h"
#include "sound-oracle.h"

namespace {

using testing::HasSubstr;
using zyva_test::TempDir;

// The text fn writes to stderr is returned instead of shown. GoogleTest allows one stderr capture
// at a time, so fn must not start one of its own.
std::string stderr_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Works down from the highest byte, so the bytes 01 02 00 00 give 0x0201, or 513. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended into the bits above it. The caller
// must make sure that at + 3 lies inside s.
uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = (v << 8) | uint8_t(s[at + i]);
    }
    return v;
}

class WavTest : public AudioTest {
protected:
    // Must stay ahead of path: members are initialised in the order they are declared, and path is
    // built from dir.
    TempDir dir{"wav"};
    std::string path = dir.path("out.wav");

    // The path reaches the driver through the environment, so a test that wants another path or
    // other options has to set them before this call.
    void start_wav()
    {
        set_env("ZYVA_WAV_PATH", path.c_str());
        start("wav");
    }
    // Plays frames of a constant S16 stereo voice, then finishes the file.
    void play(int frames, int16_t value = 1000)
    {
        // Needs start_wav() first. A frame is two 16-bit samples, 4 bytes, and both sides get the
        // same value. The voice is closed on return, so the tests can read the finished file
        // straight away.
        TestVoice &v = voice();
        v.pattern.resize(size_t(frames) * 4);
        for (int i = 0; i < frames * 2; i++) {
            memcpy(&v.pattern[size_t(i) * 2], &value, 2);
        }
        open_out(&v, "v", S16_STEREO_44K);
        ASSERT_NE(v.out, nullptr);
        AUD_set_active_out(v.out, 1);
        // Each callback writes from the start of the pattern: feed it
        // through a cursor instead.
        v.write_in_callback = false;
        size_t pos = 0;
        // AUD_write may take less than it is offered, so pos moves on by the count it returns and
        // pass() runs before the next try. The 1000 turns bound the loop: a voice that takes
        // nothing leads to a failed size check, not to a hang.
        for (int guard = 0; pos < v.pattern.size() && guard < 1000; guard++) {
            int n = AUD_write(v.out, v.pattern.data() + pos, int(v.pattern.size() - pos));
            pos += size_t(n);
            pass();
        }
        // Drain what is mixed, then close the file.
        AUD_set_active_out(v.out, 0);
        pass(10);
        AUD_close_out(&card, v.out);
        v.out = nullptr;
    }
    // The driver's options outlive a test. Without this, the one channel of the mono test or the
    // s32 format would carry over into the next one.
    void reset_wav_options()
    {
        set_env("ZYVA_WAV_FREQUENCY", "44100");
        set_env("ZYVA_WAV_FORMAT", "S16");
        set_env("ZYVA_WAV_DAC_FIXED_CHANNELS", "2");
        audio_process_options("wav", wav_audio_driver.options);
    }
    void TearDown() override
    {
        AudioTest::TearDown();
        reset_wav_options();
    }
};

TEST_F(WavTest, ASecondOfStereoFramesIsAWholeFileWithTheLengthsPatchedIn)
{
    SKIP_WITHOUT_SOX();
    start_wav();
    play(44100);
    std::string file = zyva_test::read_file(path);
    ASSERT_EQ(file.size(), 44u + 44100 * 4);
    const uint8_t expected[44] = {'R', 'I', 'F',  'F',  0x34, 0xb1, 0x02, 0x00, 'W',  'A',  'V',
                                  'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,    0,
                                  2,   0,   0x44, 0xac, 0,    0,    0x10, 0xb1, 2,    0,    4,
                                  0,   16,  0,    'd',  'a',  't',  'a',  0x10, 0xb1, 0x02, 0x00};
    EXPECT_EQ(memcmp(file.data(), expected, 44), 0);
    // One second is 44100 frames of 4 bytes, or 176400. The RIFF length leaves out its own first 8
    // bytes but counts the other 36 of the header, which gives 176436.
    EXPECT_EQ(le32(file, 40), 44100u * 4);
    EXPECT_EQ(le32(file, 4), 44100u * 4 + 36);
    EXPECT_EQ(zyva_test::python_wave(path), "44100 2 2 44100\n");
    EXPECT_EQ(zyva_test::sox_info(path, 'r'), "44100");
    EXPECT_EQ(zyva_test::sox_info(path, 'c'), "2");
    EXPECT_EQ(zyva_test::sox_info(path, 'b'), "16");
    EXPECT_EQ(zyva_test::sox_info(path, 'D'), "1.000000");
    int16_t sample;
    memcpy(&sample, file.data() + 44 + 1000, 2);
    EXPECT_EQ(sample, 1000);
}

TEST_F(WavTest, AMonoFileHasHalfTheBytesPerSecondAndAlignmentTwo)
{
    set_env("ZYVA_WAV_DAC_FIXED_CHANNELS", "1");
    start_wav();
    // The voice is still stereo; the driver's fixed channel count makes the file mono, so 441
    // frames become 882 data bytes.
    play(441, 100);
    std::string file = zyva_test::read_file(path);
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(uint8_t(file[22]), 1);
    EXPECT_EQ(le32(file, 24), 44100u);
    EXPECT_EQ(le32(file, 28), 44100u * 2);
    EXPECT_EQ(uint8_t(file[32]), 2);
    EXPECT_EQ(uint8_t(file[34]), 16);
    EXPECT_EQ(file.size(), 44u + 441 * 2);
    // Mono is the sum of both sides.
    int16_t sample;
    memcpy(&sample, file.data() + 44 + 100, 2);
    EXPECT_EQ(sample, 200);
}

TEST_F(WavTest, ThirtyTwoBitFormatsGiveNoVoice)
{
    set_env("ZYVA_WAV_FORMAT", "s32");
    start_wav();
    TestVoice &v = voice();
    // The format is refused when the voice is opened, not when the driver starts, so the capture
    // is needed only here.
    std::string err = stderr_of([&] { open_out(&v, "v", S16_STEREO_44K); });
    EXPECT_EQ(v.out, nullptr);
    EXPECT_THAT(err, HasSubstr("wav: WAVE files can not handle 32bit formats\n"));
}

TEST_F(WavTest, AFileThatCannotBeOpenedGivesNoVoice)
{
    path = dir.path("no/such/dir/out.wav");
    start_wav();
    TestVoice &v = voice();
    std::string err = stderr_of([&] { open_out(&v, "v", S16_STEREO_44K); });
    EXPECT_EQ(v.out, nullptr);
    EXPECT_THAT(err, HasSubstr("wav: Failed to open wave file `" + path +
                               "'\nReason: No such file or directory\n"));
}

// The rate and channel count go straight into the hardware voice.
TEST_F(WavTest, AnInvalidRateOrChannelCountTakesTheDefault)
{
    set_env("ZYVA_WAV_FREQUENCY", "0");
    set_env("ZYVA_WAV_DAC_FIXED_CHANNELS", "7");
    std::string err = stderr_of([&] { start_wav(); });
    EXPECT_THAT(err, HasSubstr("wav: Bogus frequency 0, setting to 44100\n"));
    EXPECT_THAT(err, HasSubstr("wav: Bogus number of channels 7, setting to 2\n"));
    TestVoice &v = voice();
    open_out(&v, "v", S16_STEREO_44K);
    ASSERT_NE(v.out, nullptr);
    EXPECT_EQ(v.out->hw->info.freq, 44100);
    EXPECT_EQ(v.out->hw->info.nchannels, 2);
}

// The RIFF length is 32 bits: the data stops at the last whole frame it
// can describe, and the header says what is there.
TEST_F(WavTest, TheFileStopsGrowingWhereItsHeaderEnds)
{
    start_wav();
    TestVoice &v = voice();
    v.pattern.assign(4096, 0x11);
    open_out(&v, "v", S16_STEREO_44K);
    ASSERT_NE(v.out, nullptr);
    // The RIFF length is the data plus 36 and must fit in 32 bits: 4294967295 - 36 = 4294967259,
    // rounded down to whole 4-byte frames is 4294967256.
    const uint64_t limit = wav_data_limit(4);
    EXPECT_EQ(limit, 4294967256u);
    // Leaves room for 400 bytes, or 100 frames, so the limit is reached without playing 4 GB.
    wav_audio_skip_data_for_test(v.out->hw, limit - 400);
    AUD_set_active_out(v.out, 1);
    std::string err = stderr_of([&] { pass(5); });
    // Comparing the whole text also proves that the message comes once, not again on each of the
    // five passes.
    EXPECT_EQ(err, "wav: WAVE file `" + path +
                       "' is full at 4294967256 data bytes, the rest is "
                       "not written\n");
    AUD_close_out(&card, v.out);
    v.out = nullptr;

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The sum is 4294967300, more than 32 bits hold, so it has to be done in 64 bits.
    EXPECT_EQ(uint64_t(st.st_size), 44 + limit);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t hdr[44];
    ASSERT_EQ(fread(hdr, 1, 44, f), 44u);
    fclose(f);
    std::string h(reinterpret_cast<char *>(hdr), 44);
    EXPECT_EQ(le32(h, 40), uint32_t(limit));
    EXPECT_EQ(le32(h, 4), uint32_t(limit) + 36);
    EXPECT_EQ(zyva_test::python_wave(path), "44100 2 2 " + std::to_string(limit / 4) + "\n");
    unlink(path.c_str());
}

} // namespace
