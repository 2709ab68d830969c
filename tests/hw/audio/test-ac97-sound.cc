// Sound in and out of guest memory through the "AC97" card, checked by
// outside tools: a 1 kHz sine made by sox, played from guest RAM into the
// "wav" driver's file, which Python's wave module and sox read; and the
// same kind of tone recorded through SDL's disk device into guest RAM.
#include "util/osdep.h"

#include "ac97-fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/sound-oracle.h"
#include "audio/wav-file.h"
#include "program-run.h"

namespace {

using zyva_test::TempDir;

constexpr hwaddr LIST = AC97_RAM_BASE;
constexpr hwaddr BUFFERS = AC97_RAM_BASE + 0x1000;
// A tenth of a second of 48 kHz stereo per descriptor.
constexpr uint16_t SAMPLES = 9600;
constexpr int DESCRIPTORS = 10;

class Ac97Sound : public Ac97Test {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        if (!zyva_test::have_sox()) {
            GTEST_SKIP() << "sox is not installed (scripts/install-deps installs it)";
        }
    }
    void TearDown() override
    {
        Ac97Test::TearDown();
        // Each test starts the audio core with its own driver.
        audio_cleanup();
        for (const char *name :
             {"ZYVA_AUDIO_DRV", "ZYVA_WAV_PATH", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE",
              "SDL_DISKAUDIOFILEIN", "ZYVA_SDL_BUFSIZE_IN"}) {
            unsetenv(name);
        }
    }

    // A list of DESCRIPTORS buffers of SAMPLES samples each, holding bytes
    // (filled with zeros beyond them).
    void write_list(const std::vector<uint8_t> &bytes)
    {
        std::vector<uint8_t> all(size_t(DESCRIPTORS) * SAMPLES * 2);
        std::copy_n(bytes.begin(), std::min(bytes.size(), all.size()), all.begin());
        write_ram(BUFFERS, all.data(), all.size());
        for (int k = 0; k < DESCRIPTORS; k++) {
            descriptor(LIST, k, BUFFERS + hwaddr(k) * SAMPLES * 2, SAMPLES, 0);
        }
    }
    // Runs passes until channel ch halts; wait_between sleeps in real
    // time between passes, for a device that runs in real time.
    bool run_until_halted(hwaddr ch, bool wait_between)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (nabm(ch + AC97_BM_SR, 2) & AC97_SR_DCH) {
                return true;
            }
            pass();
            if (wait_between) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return false;
    }
};

TEST_F(Ac97Sound, ASecondOfToneFromGuestMemoryIsASecondOfToneInTheWaveFile)
{
    TempDir dir("ac97-wav");
    std::string path = dir.path("out.wav");
    setenv("ZYVA_WAV_PATH", path.c_str(), 1);
    set_up(ac97_card, "wav");
    ASSERT_STREQ(glob_audio_state.drv->name, "wav");

    std::vector<uint8_t> tone = zyva_test::sox_sine(48000, 2, 16, 1, 1000);
    ASSERT_EQ(tone.size(), size_t(DESCRIPTORS) * SAMPLES * 2);
    std::string tone_path = dir.path("tone.raw");
    ASSERT_TRUE(zyva_test::write_file(
        tone_path, std::string_view(reinterpret_cast<char *>(tone.data()), tone.size())));
    double tone_rms =
        zyva_test::sox_stat(zyva_test::sox_raw_input(tone_path, 48000, 2, 16), "RMS     amplitude");

    unmute();
    write_list(tone);
    start_channel(PO, LIST, DESCRIPTORS - 1);
    ASSERT_TRUE(run_until_halted(PO, false));
    // Stopped: what is mixed plays out, then the file is finished.
    set_nabm(PO + AC97_BM_CR, 0, 1);
    pass(10);
    object_unparent(OBJECT(dev));
    dev = nullptr;

    EXPECT_EQ(zyva_test::sox_info(path, 'r'), "44100");
    EXPECT_EQ(zyva_test::sox_info(path, 'c'), "2");
    EXPECT_EQ(zyva_test::sox_info(path, 'b'), "16");
    double seconds = strtod(zyva_test::sox_info(path, 'D').c_str(), nullptr);
    EXPECT_NEAR(seconds, 1.0, 0.01);

    std::string wave = zyva_test::python_wave(path);
    unsigned rate = 0, channels = 0, width = 0, frames = 0;
    ASSERT_EQ(sscanf(wave.c_str(), "%u %u %u %u", &rate, &channels, &width, &frames), 4) << wave;
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(width, 2u);
    EXPECT_NEAR(double(frames), 44100, 441);

    std::string file = zyva_test::read_file(path);
    ASSERT_EQ(file.size(), 44u + size_t(frames) * 4);
    uint8_t expected[WAV_HEADER_BYTES];
    wav_header_fill(expected, 44100, 1, 1);
    wav_store_le(expected + 4, frames * 4 + 36, 4);
    wav_store_le(expected + 40, frames * 4, 4);
    EXPECT_EQ(memcmp(file.data(), expected, sizeof(expected)), 0);
    EXPECT_EQ(file.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(file.compare(36, 4, "data"), 0);

    std::vector<std::string> in = {path};
    EXPECT_NEAR(zyva_test::sox_stat(in, "Rough   frequency"), 1000, 10);
    EXPECT_NEAR(zyva_test::sox_stat(in, "RMS     amplitude"), tone_rms, tone_rms * 0.02);
}

TEST_F(Ac97Sound, ToneRecordedThroughSdlsDiskDeviceReachesGuestMemory)
{
    TempDir dir("ac97-sdl");
    std::vector<uint8_t> tone = zyva_test::sox_sine(44100, 2, 16, 2, 1000);
    std::string in_path = dir.path("in.raw");
    ASSERT_TRUE(zyva_test::write_file(
        in_path, std::string_view(reinterpret_cast<char *>(tone.data()), tone.size())));
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", dir.path("out.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILEIN", in_path.c_str(), 1);
    // Two seconds of ring: the device fills it in real time and cannot go
    // round before the passes take what it wrote.
    setenv("ZYVA_SDL_BUFSIZE_IN", "352800", 1);
    set_up(ac97_card, "sdl");
    ASSERT_STREQ(glob_audio_state.drv->name, "sdl");

    unmute();
    write_list({});
    start_channel(PI, LIST, DESCRIPTORS - 1);
    ASSERT_TRUE(run_until_halted(PI, true));

    std::vector<uint8_t> got = read_ram(BUFFERS, size_t(DESCRIPTORS) * SAMPLES * 2);
    std::string got_path = dir.path("got.raw");
    ASSERT_TRUE(zyva_test::write_file(
        got_path, std::string_view(reinterpret_cast<char *>(got.data()), got.size())));
    double freq =
        zyva_test::sox_stat(zyva_test::sox_raw_input(got_path, 48000, 2, 16), "Rough   frequency");
    EXPECT_NEAR(freq, 1000, 10);
}

} // namespace
