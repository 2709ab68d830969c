// The audio core under a driver of the test's own ("test"), on the virtual
// clock of the timer tests, which moves only when a test warps it.
//
// The fake driver plays up to a budget of frames per pass and keeps what it
// played (clipped to its voice's layout), records every control command,
// and captures a counting pattern.  Each test starts the core afresh: the
// fixture cleans it up afterwards and puts the configuration back.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_int.h"
#include "hw/core/zdev-test.h"
#include "hw/timer/timer-clock.h"
#include "util/main-loop.h"

struct FakeDriver {
    // Frames run_out plays per call (INT_MAX: all that is live).
    int play_budget = INT_MAX;
    // Frames run_in captures per call, at most the dead ones.
    int capture_budget = 0;
    int ring_samples = 1024;
    int run_out_calls = 0;
    std::vector<std::string> ctl;
    // The played frames in the hardware voice's layout.
    std::vector<uint8_t> played;
    int init_out_calls = 0;
};

FakeDriver &fake_driver();
extern AudioDriver fake_audio_driver;
// Adds the driver "test" to the driver list (once per process) and clears
// its record.
void fake_audio_driver_install();

// A card's voice: what the mixing pass offered and what the card writes.
struct TestVoice {
    SWVoiceOut *out = nullptr;
    SWVoiceIn *in = nullptr;
    std::vector<int> offered;
    // Bytes AUD_write took in the callbacks.
    size_t written = 0;
    // Written at every callback, as much as offered (none when empty).
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> read;
    bool write_in_callback = true;
};

void test_voice_out_callback(void *opaque, int bytes);
void test_voice_in_callback(void *opaque, int bytes);

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the core with driver (after the environment of the test).
    void start(const char *driver = "test");
    // A voice record that lives as long as the test; closed at its end.
    TestVoice &voice() { return voices.emplace_back(); }
    SWVoiceOut *open_out(TestVoice *v, const char *name, AudioSettings as);
    SWVoiceIn *open_in(TestVoice *v, const char *name, AudioSettings as);
    // One mixing period of virtual time, or n of them.
    void pass(int n = 1);

    SoundCard card = {};
    bool card_registered = false;
    std::deque<TestVoice> voices;
    AudioConf saved_conf;
    std::vector<std::string> env_set;
    void set_env(const char *name, const char *value);
};

inline constexpr AudioSettings S16_STEREO_44K = {44100, 2, AUDIO_FORMAT_S16, 0};
