// WAV capture of the mixed output through the monitor's "wavcapture",
// "stopcapture" and "info capture": the files as Python's wave module
// reads them, the argument checks, shared captures, and the end of what a
// WAVE header can describe.
#include "util/osdep.h"

#include "audio-fixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "audio/wav-file.h"
#include "audio/wavcapture.h"
#include "capture-monitor.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "program-run.h"
#include "sound-oracle.h"
#include "zobject/zdict.h"
#include "zobject/zobject.h"

namespace {

using testing::HasSubstr;
using zyva_test::read_file;

// Reads a field of up to 4 bytes, lowest byte first: the bytes 22 56 read as two give 0x5622, or
// 22050 (both written in hex). The caller must keep at + bytes within s.
uint32_t le(const std::string &s, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--) {
        v = (v << 8) | uint8_t(s[at + i]);
    }
    return v;
}

class WavCaptureTest : public AudioTest {
protected:
    // The fake driver starts with a budget of 0 and the voice does not write by itself, so sound
    // moves only when play() supplies both the data and the budget. That is what lets the tests
    // expect exact byte counts.
    void SetUp() override
    {
        AudioTest::SetUp();
        start();
        fake_driver().play_budget = 0;
        v = &voice();
        v->write_in_callback = false;
        open_out(v, "v", S16_STEREO_44K);
        ASSERT_NE(v->out, nullptr);
        AUD_set_active_out(v->out, 1);
    }
    void TearDown() override
    {
        // Captures the test left running end now.
        for (int i = 0; i < 8; i++) {
            // Stopping position 0 moves the next capture up to it, so repeating the same call
            // empties a list of up to eight. Calls on an empty list do nothing. This has to come
            // before the base class takes the audio state down.
            stopcapture(0);
        }
        AudioTest::TearDown();
    }

    // Runs a monitor command (or "info" subcommand) with arguments.
    std::string hmp(const char *name, ZDict *args, bool info = false)
    {
        // Calls the handler from the table row directly with a ready-made dictionary, so the
        // monitor's own argument parsing is not involved. The reply is whatever the handler
        // printed; an empty one means that it had nothing to report.
        const HmpCommand *row = info ? hmp_find_info_command(name) : hmp_find_command(name);
        EXPECT_NE(row, nullptr) << name;
        CaptureMonitor mon;
        if (row) {
            row->cmd(mon.get(), args);
        }
        // hmp() takes over the caller's reference to args and drops it even when the command was
        // not found, so callers must not use or release the dictionary afterwards.
        zobject_unref(args);
        return mon.lines();
    }
    // A negative number leaves the key out, so that the command's own default applies. Zero is
    // passed on, which the test of the invalid rate relies on.
    std::string wavcapture(const std::string &path, int freq = -1, int bits = -1, int channels = -1)
    {
        ZDict *args = zdict_new();
        zdict_put_str(args, "path", path.c_str());
        if (freq >= 0) {
            zdict_put_int(args, "freq", freq);
        }
        if (bits >= 0) {
            zdict_put_int(args, "bits", bits);
        }
        if (channels >= 0) {
            zdict_put_int(args, "nchannels", channels);
        }
        return hmp("wavcapture", args);
    }
    // n is the position that info_capture() shows, not a lasting id: it shifts when captures are
    // added or removed.
    std::string stopcapture(int n)
    {
        ZDict *args = zdict_new();
        zdict_put_int(args, "n", n);
        return hmp("stopcapture", args);
    }
    std::string info_capture() { return hmp("capture", zdict_new(), true); }

    // Plays frames of value on both sides through the card's voice.
    void play(int frames, int16_t left, int16_t right)
    {
        std::vector<uint8_t> b(size_t(frames) * 4);
        for (int i = 0; i < frames; i++) {
            memcpy(&b[size_t(i) * 4], &left, 2);
            memcpy(&b[size_t(i) * 4 + 2], &right, 2);
        }
        // The voice must take everything in one write, so frames is limited by the free space in
        // its buffer.
        ASSERT_EQ(AUD_write(v->out, b.data(), int(b.size())), int(b.size()));
        // The budget equals the frames just written and goes back to 0 afterwards, so a running
        // capture grows by exactly frames * 4 bytes at the default format.
        fake_driver().play_budget = frames;
        pass(2);
        fake_driver().play_budget = 0;
    }

    TestVoice *v = nullptr;
    zyva_test::TempDir dir{"wavcapture"};
};

TEST_F(WavCaptureTest, AThousandBytesMakeA1044ByteFile)
{
    std::string path = dir.path("a.wav");
    EXPECT_EQ(wavcapture(path), "");
    EXPECT_EQ(info_capture(), "[0]: Capturing audio(44100,16,2) to " + path + ": 0 bytes\n");
    play(250, 1234, -1234);
    EXPECT_EQ(info_capture(), "[0]: Capturing audio(44100,16,2) to " + path + ": 1000 bytes\n");
    EXPECT_EQ(stopcapture(0), "");
    EXPECT_EQ(info_capture(), "");

    std::string file = read_file(path);
    ASSERT_EQ(file.size(), 1044u);
    EXPECT_EQ(le(file, 4, 4), 1036u);
    EXPECT_EQ(le(file, 40, 4), 1000u);
    EXPECT_EQ(zyva_test::python_wave(path), "44100 2 2 250\n");
    int16_t s[2];
    // Byte 400 of the data is the start of frame 100. The opposite signs would show it if the
    // sides were swapped or summed.
    memcpy(s, file.data() + 44 + 400, 4);
    EXPECT_EQ(s[0], 1234);
    EXPECT_EQ(s[1], -1234);
}

TEST_F(WavCaptureTest, AnEightBitMonoCaptureAtHalfTheRate)
{
    std::string path = dir.path("b.wav");
    EXPECT_EQ(wavcapture(path, 22050, 8, 1), "");
    // Each side stays at a quarter of full scale so that the mono sum, 0x4000, does not clip.
    play(1000, 0x2000, 0x2000);
    stopcapture(0);
    std::string file = read_file(path);
    ASSERT_GT(file.size(), 44u + 400);
    EXPECT_EQ(le(file, 22, 2), 1u);
    EXPECT_EQ(le(file, 24, 4), 22050u);
    // A frame is a single byte here, so the bytes per second equal the rate and the alignment is
    // 1.
    EXPECT_EQ(le(file, 28, 4), 22050u);
    EXPECT_EQ(le(file, 32, 2), 1u);
    EXPECT_EQ(le(file, 34, 2), 8u);
    EXPECT_EQ(le(file, 40, 4), file.size() - 44);
    // Halving the rate turns 1000 frames into about 500 one-byte frames; the 2 allows for the rate
    // conversion not ending exactly there.
    EXPECT_NEAR(double(file.size() - 44), 500, 2);
    // Unsigned 8-bit: the sum of both sides (0x40 of 0x80) above the
    // midpoint 127.
    EXPECT_NEAR(uint8_t(file[44 + 100]), 127 + 0x40, 1);
    EXPECT_EQ(zyva_test::python_wave(path), "22050 1 1 " + std::to_string(file.size() - 44) + "\n");
}

TEST_F(WavCaptureTest, BadBitsOrChannelsCreateNothing)
{
    std::string path = dir.path("c.wav");
    EXPECT_EQ(wavcapture(path, 44100, 24, 2),
              "incorrect bit count 24, must be 8 or 16\nFailed to add wave capture\n");
    EXPECT_EQ(wavcapture(path, 44100, 16, 3),
              "incorrect channel count 3, must be 1 or 2\nFailed to add wave capture\n");
    EXPECT_EQ(info_capture(), "");
    // read_file gives this text for a file that does not exist, so the arguments were refused
    // before anything was created on disk.
    EXPECT_EQ(read_file(path), "<missing>");
    EXPECT_EQ(glob_audio_state.cap_head.first, nullptr);
}

TEST_F(WavCaptureTest, AFileThatCannotBeOpenedOrAnInvalidRateCreateNothing)
{
    std::string path = dir.path("no/such/dir/d.wav");
    EXPECT_EQ(wavcapture(path), "Failed to open wave file `" + path +
                                    "'\nReason: No such file or directory\n"
                                    "Failed to add wave capture\n");
    std::string err;
    testing::internal::CaptureStderr();
    // The reason for this failure goes to stderr, while the monitor gets only the two general
    // lines; both have to be captured.
    std::string out = wavcapture(dir.path("e.wav"), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Failed to add audio capture\nFailed to add wave capture\n");
    EXPECT_THAT(err, HasSubstr("Invalid settings were passed when trying to add capture\n"));
    EXPECT_EQ(info_capture(), "");
    EXPECT_EQ(read_file(dir.path("e.wav")), "<missing>");
}

TEST_F(WavCaptureTest, CapturesOfOneFormatShareTheBytesFromTheirStartOn)
{
    std::string first = dir.path("first.wav");
    std::string second = dir.path("second.wav");
    EXPECT_EQ(wavcapture(first), "");
    play(100, 1, 1);
    EXPECT_EQ(wavcapture(second), "");
    // A new capture goes to the front of the list, so the older one has moved from position 0 to
    // 1.
    EXPECT_EQ(info_capture(), "[0]: Capturing audio(44100,16,2) to " + second +
                                  ": 0 bytes\n[1]: Capturing audio(44100,16,2) to " + first +
                                  ": 400 bytes\n");
    // These 800 bytes go to both files, and the 400 before them only to the first: 1200 and 800 in
    // all.
    play(200, 2, 2);
    stopcapture(1);
    EXPECT_EQ(info_capture(), "[0]: Capturing audio(44100,16,2) to " + second + ": 800 bytes\n");
    stopcapture(0);
    EXPECT_EQ(read_file(first).size(), 44u + 1200);
    EXPECT_EQ(read_file(second).size(), 44u + 800);
    // Past its first 400 bytes of data, the first file must match the second byte for byte.
    EXPECT_EQ(read_file(first).substr(44 + 400), read_file(second).substr(44));
    // A position beyond the list does nothing.
    EXPECT_EQ(stopcapture(5), "");
}

TEST_F(WavCaptureTest, TheAudioCleanUpFinishesARunningCapture)
{
    std::string path = dir.path("f.wav");
    EXPECT_EQ(wavcapture(path), "");
    play(50, 7, 7);
    // No stopcapture comes before this, so the lengths checked below can only have been written by
    // the clean-up.
    audio_cleanup();
    std::string file = read_file(path);
    ASSERT_EQ(file.size(), 44u + 200);
    EXPECT_EQ(le(file, 40, 4), 200u);
    EXPECT_EQ(le(file, 4, 4), 236u);
    // The entry stays listed, without its path.
    EXPECT_EQ(info_capture(), "[0]: Capturing audio(44100,16,2) to <not available>: 200 bytes\n");
    // Keeps the tear-down from using a voice that the clean-up has already dealt with.
    v->out = nullptr;
}

// The RIFF length is 32 bits: the capture stops at the last whole frame it
// can describe, and its header says what is there.
TEST_F(WavCaptureTest, ACaptureStopsWhereItsHeaderEnds)
{
    // This entry is started directly and not through the monitor command, so stopcapture() cannot
    // end it; the test has to call its destroy operation itself.
    CaptureEntry entry = {};
    CaptureMonitor mon;
    Monitor *old = monitor_set_cur(mon.get());
    ASSERT_EQ(wav_capture_start(&entry, dir.path("h.wav").c_str(), 44100, 16, 2), 0);
    monitor_set_cur(old);
    const uint64_t limit = wav_data_limit(4);
    wav_capture_skip_data_for_test(&entry, limit - 400);

    testing::internal::CaptureStderr();
    // Only 400 bytes are left below the limit, so 100 of these 300 frames are written and the
    // other 200 are dropped.
    play(300, 5, 5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("wav_capture: `" + dir.path("h.wav") +
                               "' is full at 4294967256 data bytes, the rest is not written\n"));
    // Finishes the file, so it must come before the header is read back.
    entry.ops.destroy(entry.opaque);

    struct stat st;
    ASSERT_EQ(stat(dir.path("h.wav").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 44 + limit);
    FILE *f = fopen(dir.path("h.wav").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char hdr[44];
    ASSERT_EQ(fread(hdr, 1, 44, f), 44u);
    fclose(f);
    std::string h(hdr, 44);
    EXPECT_EQ(le(h, 40, 4), uint32_t(limit));
    EXPECT_EQ(le(h, 4, 4), uint32_t(limit) + 36);
    EXPECT_EQ(zyva_test::python_wave(dir.path("h.wav")),
              "44100 2 2 " + std::to_string(limit / 4) + "\n");
    unlink(dir.path("h.wav").c_str());
}

TEST_F(WavCaptureTest, TheRowsOfTheMonitorTables)
{
    const HmpCommand *w = hmp_find_command("wavcapture");
    ASSERT_NE(w, nullptr);
    // The names here must match the keys that wavcapture() puts into its dictionary, because hmp()
    // skips the parser that would use this string. The question marks make the last three
    // optional.
    EXPECT_STREQ(w->args_type, "path:F,freq:i?,bits:i?,nchannels:i?");
    EXPECT_STREQ(w->help, "capture audio to a wave file (default frequency=44100 bits=16 "
                          "channels=2)");
    const HmpCommand *s = hmp_find_command("stopcapture");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->args_type, "n:i");
    EXPECT_NE(hmp_find_info_command("capture"), nullptr);
}

} // namespace
