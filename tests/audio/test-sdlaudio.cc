// The "sdl" driver's buffer arithmetic over a device of the test's own,
// which plays and captures when the test says so: the first pump's
// latency, never overtaking the play cursor, a full ring, a size that is
// not whole frames, capture, and the fallbacks.  Then SDL's own "disk"
// device, whose output sox reads.
#include "util/osdep.h"

#include "audio-fixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/sound-buffer.h"
#include "program-run.h"
#include "sound-oracle.h"

namespace {

using testing::HasSubstr;

std::string stderr_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// ---- The test's device ----

struct FakeDevice {
    HostSoundBuffer *ring = nullptr;
    bool paused = true;
    bool closed = false;
};

struct FakeHost {
    const char *init_error = nullptr;
    bool has_capture = true;
    std::vector<FakeDevice *> devices;
};

FakeHost &fake_host()
{
    static FakeHost h;
    return h;
}

const char *fake_init()
{
    return fake_host().init_error;
}

void fake_fini() {}

bool fake_has_capture()
{
    return fake_host().has_capture;
}

HostSoundDevice *fake_open(HostSoundBuffer *ring, const char **error)
{
    auto *d = new FakeDevice;
    d->ring = ring;
    fake_host().devices.push_back(d);
    return reinterpret_cast<HostSoundDevice *>(d);
}

void fake_pause(HostSoundDevice *dev, bool paused)
{
    reinterpret_cast<FakeDevice *>(dev)->paused = paused;
}

void fake_close(HostSoundDevice *dev)
{
    reinterpret_cast<FakeDevice *>(dev)->closed = true;
}

const HostSoundBackendOps fake_backend = {fake_init, fake_fini,  fake_has_capture,
                                          fake_open, fake_pause, fake_close};

class SdlTest : public AudioTest {
protected:
    void SetUp() override
    {
        AudioTest::SetUp();
        fake_host() = FakeHost();
        old_backend = host_sound_backend_install(&fake_backend);
    }
    void TearDown() override
    {
        AudioTest::TearDown();
        host_sound_backend_install(old_backend);
        for (FakeDevice *d : fake_host().devices) {
            delete d;
        }
        // The driver's table keeps what it read.
        set_env("ZYVA_SDL_LATENCY_MILLIS", "10");
        set_env("ZYVA_SDL_BUFSIZE_OUT", "16384");
        set_env("ZYVA_SDL_BUFSIZE_IN", "16384");
        audio_process_options("sdl", sdl_audio_driver.options);
        for (const char *name :
             {"ZYVA_SDL_LATENCY_MILLIS", "ZYVA_SDL_BUFSIZE_OUT", "ZYVA_SDL_BUFSIZE_IN"}) {
            unsetenv(name);
        }
    }

    // A voice whose callback writes frames counting up from 1 on both
    // sides, one count per frame across callbacks.
    TestVoice &counting_voice()
    {
        TestVoice &v = voice();
        v.pattern.resize(1024 * 4);
        open_out(&v, "v", S16_STEREO_44K);
        EXPECT_NE(v.out, nullptr);
        return v;
    }
    // The callback writes from the pattern's start: refill it with the
    // next values of the count, then run a pass.
    void counting_pass(TestVoice &v)
    {
        int next = int(v.written / 4) + 1;
        for (int i = 0; i < 1024; i++) {
            int16_t s = int16_t(next + i);
            memcpy(&v.pattern[size_t(i) * 4], &s, 2);
            memcpy(&v.pattern[size_t(i) * 4 + 2], &s, 2);
        }
        pass();
    }
    HostSoundBuffer *ring() { return fake_host().devices.at(0)->ring; }
    // The ring's bytes, read through a lock of the whole of it.
    std::vector<uint8_t> ring_bytes()
    {
        void *p1;
        void *p2;
        uint32_t l1;
        uint32_t l2;
        EXPECT_EQ(host_sound_buffer_lock(ring(), 0, 0, true, &p1, &l1, &p2, &l2), nullptr);
        std::vector<uint8_t> b(static_cast<uint8_t *>(p1), static_cast<uint8_t *>(p1) + l1);
        host_sound_buffer_unlock(ring());
        return b;
    }
    static int16_t left_at(const std::vector<uint8_t> &b, size_t byte)
    {
        int16_t s;
        memcpy(&s, &b[byte], 2);
        return s;
    }

    const HostSoundBackendOps *old_backend = nullptr;
    // Starts the core with no driver named: the defaults are tried, and a
    // host without sound gets one warning and the timer.
    void expect_one_warning_of_no_sound()
    {
        unsetenv("ZYVA_AUDIO_DRV");
        std::string err = stderr_of([&] {
            AUD_register_card("test-card", &card);
            card_registered = true;
        });
        EXPECT_EQ(err, "audio: warning: No host sound device could be opened: using timer "
                       "based audio emulation, without sound\n");
        ASSERT_NE(glob_audio_state.drv, nullptr);
        EXPECT_STREQ(glob_audio_state.drv->name, "none");
    }
};

TEST_F(SdlTest, TheFirstPumpWritesTheLatencyAheadOfThePlayCursor)
{
    start("sdl");
    TestVoice &v = counting_voice();
    AUD_set_active_out(v.out, 1);
    EXPECT_FALSE(fake_host().devices.at(0)->paused);
    EXPECT_TRUE(host_sound_buffer_running(ring()));
    counting_pass(v); // the voice mixes 1024 frames
    counting_pass(v); // the driver takes them
    std::vector<uint8_t> b = ring_bytes();
    // 10 ms at 44100 Hz of 4-byte frames: 1764 bytes of silence first.
    constexpr size_t LATENCY = 441 * 4;
    for (size_t i = 0; i < LATENCY; i += 4) {
        ASSERT_EQ(left_at(b, i), 0) << i;
    }
    EXPECT_EQ(left_at(b, LATENCY), 1);
    EXPECT_EQ(left_at(b, LATENCY + 1023 * 4), 1024);
}

TEST_F(SdlTest, PumpsNeverOvertakeThePlayCursorAndStopWhereItIs)
{
    start("sdl");
    TestVoice &v = counting_voice();
    AUD_set_active_out(v.out, 1);
    // The device plays nothing: the writer goes round to the play cursor
    // at 0 and stands there, leaving the latency's silence before it.
    for (int i = 0; i < 20; i++) {
        counting_pass(v);
    }
    constexpr int RING_FRAMES = 4096;
    constexpr int LATENCY_FRAMES = 441;
    std::vector<uint8_t> b = ring_bytes();
    EXPECT_EQ(left_at(b, 0), 0);
    EXPECT_EQ(left_at(b, LATENCY_FRAMES * 4 - 4), 0);
    EXPECT_EQ(left_at(b, LATENCY_FRAMES * 4), 1);
    EXPECT_EQ(left_at(b, b.size() - 4), RING_FRAMES - LATENCY_FRAMES);
    EXPECT_EQ(v.out->hw->ts_counter, uint64_t(RING_FRAMES - LATENCY_FRAMES));
    // Where the write position meets the play cursor nothing goes in.
    pass(3);
    EXPECT_EQ(v.out->hw->ts_counter, uint64_t(RING_FRAMES - LATENCY_FRAMES));

    // The device plays 4000 frames: the next pump fills just those.
    std::vector<uint8_t> out(4000 * 4);
    host_sound_buffer_consume(ring(), out.data(), uint32_t(out.size()), 0);
    EXPECT_EQ(left_at(out, 0), 0);
    EXPECT_EQ(left_at(out, LATENCY_FRAMES * 4), 1);
    pass();
    EXPECT_EQ(v.out->hw->ts_counter, uint64_t(RING_FRAMES - LATENCY_FRAMES + 4000));
    b = ring_bytes();
    EXPECT_EQ(left_at(b, 0), RING_FRAMES - LATENCY_FRAMES + 1);
}

TEST_F(SdlTest, WithoutLatencyEveryPumpStartsAtTheWriteCursor)
{
    set_env("ZYVA_SDL_LATENCY_MILLIS", "0");
    start("sdl");
    TestVoice &v = counting_voice();
    AUD_set_active_out(v.out, 1);
    counting_pass(v);
    counting_pass(v);
    std::vector<uint8_t> out(100 * 4);
    host_sound_buffer_consume(ring(), out.data(), uint32_t(out.size()), 0);
    EXPECT_EQ(left_at(out, 0), 1);
    counting_pass(v);
    // The next pump wrote at the cursor again, over what was there.
    std::vector<uint8_t> b = ring_bytes();
    EXPECT_EQ(left_at(b, 100 * 4), 1025);
}

TEST_F(SdlTest, ABufferOfPartFramesLoopsOverItsWholeFrames)
{
    set_env("ZYVA_SDL_BUFSIZE_OUT", "16383");
    std::string err = stderr_of([&] { start("sdl"); });
    TestVoice &v = voice();
    err = stderr_of([&] { open_out(&v, "v", S16_STEREO_44K); });
    ASSERT_NE(v.out, nullptr);
    EXPECT_EQ(err, "sdl: GetCaps returned misaligned buffer size 16383, alignment 4\n");
    EXPECT_EQ(v.out->hw->samples, 4095);
    EXPECT_EQ(host_sound_buffer_bytes(ring()), 16383u);
    v.pattern.assign(4096, 0x22);
    AUD_set_active_out(v.out, 1);
    std::vector<uint8_t> out(16380);
    err = stderr_of([&] {
        for (int i = 0; i < 30; i++) {
            pass();
            host_sound_buffer_consume(ring(), out.data(), 1000 * 4, 0);
        }
    });
    EXPECT_EQ(err, "");
    uint32_t cursor;
    host_sound_buffer_position(ring(), &cursor, nullptr);
    EXPECT_EQ(cursor, (30u * 4000) % 16380);
}

TEST_F(SdlTest, CaptureReadsWhatTheDeviceProducedFromItsCursorOn)
{
    start("sdl");
    TestVoice &v = voice();
    open_in(&v, "in", S16_STEREO_44K);
    ASSERT_NE(v.in, nullptr);
    AUD_set_active_in(v.in, 1);
    EXPECT_FALSE(fake_host().devices.at(0)->paused);
    std::vector<uint8_t> data(441 * 4);
    for (int i = 0; i < 441; i++) {
        int16_t s = int16_t(i + 1);
        memcpy(&data[size_t(i) * 4], &s, 2);
        memcpy(&data[size_t(i) * 4 + 2], &s, 2);
    }
    pass(); // aligns with the capture cursor
    host_sound_buffer_produce(ring(), data.data(), uint32_t(data.size()));
    pass();
    ASSERT_EQ(v.read.size(), data.size());
    EXPECT_EQ(v.read, data);
    AUD_set_active_in(v.in, 0);
    EXPECT_TRUE(fake_host().devices.at(0)->paused);
}

TEST_F(SdlTest, WithoutACaptureDeviceOnlyPlaybackWorks)
{
    fake_host().has_capture = false;
    std::string err = stderr_of([&] { start("sdl"); });
    EXPECT_THAT(err, HasSubstr("sdl: No audio capture device; recording is not available\n"));
    TestVoice &out = voice();
    TestVoice &in = voice();
    open_out(&out, "out", S16_STEREO_44K);
    EXPECT_NE(out.out, nullptr);
    err = stderr_of([&] { open_in(&in, "in", S16_STEREO_44K); });
    EXPECT_EQ(in.in, nullptr);
    EXPECT_THAT(err, HasSubstr("sdl: Attempt to initialize voice without a capture device\n"));
}

TEST_F(SdlTest, AHostWithoutAudioFallsBackToTheTimer)
{
    fake_host().init_error = "No available audio device";
    std::string err = stderr_of([&] { start("sdl"); });
    EXPECT_THAT(err, HasSubstr("sdl: Could not initialize SDL audio\n"
                               "sdl: Reason: No available audio device\n"
                               "audio: Could not init `sdl' audio driver\n"));
    ASSERT_NE(glob_audio_state.drv, nullptr);
    EXPECT_STREQ(glob_audio_state.drv->name, "none");
}

TEST_F(SdlTest, ADefaultDriverThatCannotOpenGivesOneWarningOnly)
{
    fake_host().init_error = "No available audio device";
    expect_one_warning_of_no_sound();
}

// ---- SDL's own disk device ----

class SdlDiskTest : public SdlTest {
protected:
    void SetUp() override
    {
        SdlTest::SetUp();
        host_sound_backend_install(nullptr);
    }
};

TEST_F(SdlDiskTest, AlsaWithoutItsCardSaysNothingOfItsOwn)
{
    // A card that no host has: the ALSA library would report each step of
    // its search for it.
    set_env("SDL_AUDIODRIVER", "alsa");
    set_env("ALSA_CARD", "97");
    expect_one_warning_of_no_sound();
}

TEST_F(SdlDiskTest, SdlsDiskDevicePlaysTheToneSoxFinds)
{
    SKIP_WITHOUT_SOX();
    zyva_test::TempDir dir("sdl-disk");
    std::string raw = dir.path("out.raw");
    set_env("SDL_AUDIODRIVER", "disk");
    set_env("SDL_DISKAUDIOFILE", raw.c_str());
    // A second of ring, so that the tone is in it long before the device,
    // which plays in real time, gets there.
    set_env("ZYVA_SDL_BUFSIZE_OUT", "352800");
    start("sdl");
    ASSERT_STREQ(glob_audio_state.drv->name, "sdl");

    std::vector<uint8_t> tone = zyva_test::sox_sine(48000, 2, 16, 1, 1000);
    ASSERT_EQ(tone.size(), 48000u * 4);
    TestVoice &v = voice();
    v.write_in_callback = false;
    open_out(&v, "tone", {48000, 2, AUDIO_FORMAT_S16, 0});
    ASSERT_NE(v.out, nullptr);
    AUD_set_active_out(v.out, 1);
    size_t pos = 0;
    for (int guard = 0; pos < tone.size() && guard < 1000; guard++) {
        pos += size_t(AUD_write(v.out, tone.data() + pos, int(tone.size() - pos)));
        pass();
    }
    // The voice stays active: the device plays while the buffer runs.
    pass(20);
    uint64_t played = v.out->hw->ts_counter;
    EXPECT_NEAR(double(played), 44100, 50);

    // The device writes in real time: wait (bounded) until the tone is out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat st = {};
    while (std::chrono::steady_clock::now() < deadline) {
        if (stat(raw.c_str(), &st) == 0 && uint64_t(st.st_size) >= (played + 4410) * 4) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    AUD_close_out(&card, v.out);
    v.out = nullptr;
    audio_cleanup();
    ASSERT_GE(uint64_t(st.st_size), (played + 4410) * 4);

    double freq =
        zyva_test::sox_stat(zyva_test::sox_raw_input(raw, 44100, 2, 16), "Rough   frequency");
    EXPECT_NEAR(freq, 1000, 10);
}

} // namespace
