// Record and replay of a small Xbox flash image that reports on the debug
// console: one recording, then replays of its log, each of which must
// print what the recording printed and end with the guest's own status.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "gl-probe.h"
#include "program-run.h"
#include "temp-file.h"

namespace zyva_test {

class XboxImageReplay : public ::testing::Test {
protected:
    // The guest's exit through isa-debug-exit with value 0x21.
    static constexpr int GUEST_STATUS = 67;
    // A whole run, even on a loaded machine under the sanitizers.
    static constexpr int RUN_SECONDS = 240;

    // extra: more options of the program, after the machine's.
    XboxImageReplay(const char *image, const char *what, std::string extra = {})
        : image_(image), dir_(what), extra_(std::move(extra))
    {
    }

    void SetUp() override
    {
        // The board's graphics processor needs OpenGL.
        ZYVA_SKIP_WITHOUT_GL();
        ASSERT_TRUE(write_file(dir_.path("image.bin"), read_file(image_)));
    }

    ProgramRun run(const std::string &rr, const std::string &out)
    {
        return run_command(dir_.dir(),
                           ZYVA_BINARY " -machine xbox -bios image.bin -nodefaults "
                                       "-display none -device isa-debug-exit -debugcon file:" +
                               out + extra_ + " -icount shift=7," + rr,
                           RUN_SECONDS);
    }

    // Records once and returns what the guest printed; the caller checks it.
    std::string record()
    {
        ProgramRun rec = run("rr=record,rrfile=r.log", "rec.txt");
        std::string recorded = read_file(dir_.path("rec.txt"));
        EXPECT_EQ(rec.status, GUEST_STATUS) << rec.err << recorded;
        return recorded;
    }

    void expect_replays_print(const std::string &recorded, int rounds)
    {
        for (int round = 0; round < rounds; round++) {
            ProgramRun rep = run("rr=replay,rrfile=r.log", "rep.txt");
            std::string replayed = take_file(dir_.path("rep.txt"));
            EXPECT_EQ(rep.status, GUEST_STATUS) << "replay " << round << ": " << rep.err << replayed;
            EXPECT_EQ(replayed, recorded) << "replay " << round;
        }
    }

    static int count_of(const std::string &text, const std::string &word)
    {
        int n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            n++;
        }
        return n;
    }

private:
    const char *image_;
    TempDir dir_;
    std::string extra_;
};

} // namespace zyva_test
