// The multiplexer: slots and focus, input through the escape processor and
// the per-slot rings, events before and after machine completion, time
// stamps, the help text and every escape command.
#include "util/osdep.h"

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "capture-chardev.h"
#include "chardev/char-mux.h"
#include "frontend-recorder.h"
#include "locked-chardev-test.h"
#include "sysemu/runstate.h"
#include "sysemu/sysemu.h"
#include "take-error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"

namespace {

// Drives a multiplexer that sits on a capture device from both sides: bytes typed at the base go
// up through the escape processing to the front end with the focus, and front-end writes go down
// into the captured text. The tests share the two device pointers and three recorders; make_mux
// has to run before a recorder can bind to the multiplexer, and make_three adds the handlers and
// machine completion. The completion flag and the escape character are globals, so SetUp and
// TearDown reset them and a test may change either.
class MuxTest : public LockedChardevTest {
protected:
    void SetUp() override
    {
        LockedChardevTest::SetUp();
        // With the flag false, a multiplexer holds its opened events back until the test itself
        // runs the completion notifiers.
        machine_init_done = false;
        saved_escape_ = term_escape_char;
    }

    void TearDown() override
    {
        // Tests that bind fewer than three recorders come through here too, so the loop also runs
        // on front ends without a device.
        for (FrontendRecorder &r : fe_) {
            zyva_chr_fe_deinit(&r.fe, false);
        }
        machine_init_done = false;
        term_escape_char = saved_escape_;
        LockedChardevTest::TearDown();
    }

    // A multiplexer "mux" over a capture device "base".
    Chardev *make_mux(Error **errp = &error_abort)
    {
        // A base that the test made beforehand is kept; CreationErrors relies on this to occupy
        // the base before the multiplexer tries to bind to it.
        if (!base_) {
            base_ = capture_new("base");
        }
        // These descriptions live only until this function returns, and the name is a string
        // literal behind the const_cast, so nothing may write to it or free it.
        ChardevMux opts{};
        opts.chardev = const_cast<char *>("base");
        ChardevBackend backend{};
        backend.type = CHARDEV_BACKEND_KIND_MUX;
        backend.u.mux.data = &opts;
        // With the default errp a failure aborts the test; a caller that passes its own gets null
        // back and can look at the message.
        mux_ = zyva_chardev_new("mux", TYPE_CHARDEV_MUX, &backend, errp);
        return mux_;
    }

    // The multiplexer with three front ends that set their handlers in
    // order (so slot 2 has the focus), then machine completion; the
    // events so far are cleared.
    void make_three()
    {
        make_mux();
        for (FrontendRecorder &r : fe_) {
            r.bind(mux_);
            r.set_handlers();
        }
        zyva_run_machine_init_done_notifiers();
        // Drops the focus and opened events of the set-up, so that tests comparing a whole event
        // list see only what they caused themselves.
        clear_events();
    }

    void clear_events()
    {
        // Only the events go. The input received so far stays, so a check made after several steps
        // sees all of it joined together.
        for (FrontendRecorder &r : fe_) {
            r.events.clear();
        }
    }

    MuxChardev *mux() { return MUX_CHARDEV(mux_); }
    Chardev *base() { return CHARDEV(base_); }
    // Feeds the device below the multiplexer as its peer would. The result is the number of bytes
    // accepted, which is less than the length of the text when the multiplexer has no room.
    size_t type(std::string_view text) { return type_on(base(), text); }

    CaptureChardev *base_ = nullptr;
    Chardev *mux_ = nullptr;
    FrontendRecorder fe_[3];
    int saved_escape_ = 0;
};

TEST_F(MuxTest, FrontEndsTakeSlotsInOrderAndTheLastToSetHandlersHasTheFocus)
{
    make_mux();
    for (int i = 0; i < 3; i++) {
        fe_[i].bind(mux_);
        EXPECT_EQ(fe_[i].fe.tag, i);
    }
    EXPECT_EQ(mux()->mux_cnt, 3);
    // Binding hands out a slot but not the focus; -1 means that no slot has it yet.
    EXPECT_EQ(mux()->focus, -1);
    for (FrontendRecorder &r : fe_) {
        r.set_handlers();
    }
    EXPECT_EQ(mux()->focus, 2);
    // Each took the focus in turn; before machine completion no opened
    // event reaches anyone.
    EXPECT_EQ(fe_[0].events, (std::vector<ChrEvent>{CHR_EVENT_MUX_IN, CHR_EVENT_MUX_OUT}));
    EXPECT_EQ(fe_[1].events, (std::vector<ChrEvent>{CHR_EVENT_MUX_IN, CHR_EVENT_MUX_OUT}));
    // Nobody took the focus away from the last one, so it has no MUX_OUT.
    EXPECT_EQ(fe_[2].events, (std::vector<ChrEvent>{CHR_EVENT_MUX_IN}));
}

TEST_F(MuxTest, MachineCompletionOpensEveryFrontEnd)
{
    // Built by hand instead of with make_three, because the test needs to look at the state before
    // the notifiers run.
    make_mux();
    for (FrontendRecorder &r : fe_) {
        r.bind(mux_);
        r.set_handlers();
    }
    clear_events();
    // Events of the underlying device wait for machine completion too.
    zyva_chr_be_event(base(), CHR_EVENT_CLOSED);
    EXPECT_TRUE(fe_[0].events.empty());
    EXPECT_EQ(mux_->be_open, 0);

    zyva_run_machine_init_done_notifiers();
    EXPECT_EQ(mux_->be_open, 1);
    EXPECT_EQ(fe_[0].count(CHR_EVENT_OPENED), 1);
    EXPECT_EQ(fe_[1].count(CHR_EVENT_OPENED), 1);
    // The focused front end hears it once more, from the multiplexer's own
    // opened event.
    EXPECT_EQ(fe_[2].count(CHR_EVENT_OPENED), 2);

    clear_events();
    zyva_chr_be_event(base(), CHR_EVENT_CLOSED);
    // Once the machine is complete, the closed event goes to all three slots and not just to the
    // focused one.
    for (FrontendRecorder &r : fe_) {
        EXPECT_EQ(r.events, std::vector<ChrEvent>{CHR_EVENT_CLOSED});
    }
}

TEST_F(MuxTest, OutputBeforeMachineCompletionReachesTheUnderlyingDevice)
{
    make_mux();
    fe_[0].bind(mux_);
    fe_[0].set_handlers();
    EXPECT_EQ(fe_[0].write("early"), 5);
    fe_[1].bind(mux_);
    // This front end is bound but has set no handlers: output needs a slot, not the focus.
    EXPECT_EQ(fe_[1].write_all(" and more"), 9);
    EXPECT_EQ(capture_text(base_), "early and more");
}

TEST_F(MuxTest, InputWaitsUntilAFrontEndTookTheFocus)
{
    make_mux();
    fe_[0].bind(mux_);
    // With the focus at -1 the bytes are refused, not queued, which is why the input below is
    // "abc" once and not twice.
    EXPECT_EQ(type("abc"), 0u);
    fe_[0].set_handlers();
    EXPECT_EQ(type("abc"), 3u);
    EXPECT_EQ(fe_[0].in, "abc");
}

TEST_F(MuxTest, CreatedAfterMachineCompletionItIsOpenAtOnce)
{
    // The notifiers run before the multiplexer exists, so it cannot wait for them and has to open
    // during its creation.
    zyva_run_machine_init_done_notifiers();
    make_mux();
    EXPECT_EQ(mux_->be_open, 1);
    fe_[0].bind(mux_);
    fe_[0].set_handlers();
    // Once replayed by the front end for the open multiplexer, once passed
    // on from the open underlying device when the multiplexer installs its
    // own handlers there.
    EXPECT_EQ(fe_[0].count(CHR_EVENT_OPENED), 2);
}

TEST_F(MuxTest, EscapeCCyclesTheFocusThroughThreeFrontEnds)
{
    make_three();
    // make_three leaves the focus on slot 2, so the first step wraps around to 0 and the fourth
    // does so again.
    const int order[] = {0, 1, 2, 0};
    int old = 2;
    for (int next : order) {
        clear_events();
        // The literal is split because \x takes every hex digit that follows: written in one
        // piece, "\x01c" would be the single character 0x1c. Both bytes count as accepted although
        // no front end sees them.
        EXPECT_EQ(type("\x01"
                       "c"),
                  2u);
        EXPECT_EQ(mux()->focus, next);
        EXPECT_EQ(fe_[old].events, std::vector<ChrEvent>{CHR_EVENT_MUX_OUT});
        EXPECT_EQ(fe_[next].events, std::vector<ChrEvent>{CHR_EVENT_MUX_IN});
        // Types 'A', 'B' or 'C' for slot 0, 1 or 2. Slot 0 gets its turn twice, hence "AA" below.
        type(std::string(1, static_cast<char>('A' + next)));
        old = next;
    }
    EXPECT_EQ(fe_[0].in, "AA");
    EXPECT_EQ(fe_[1].in, "B");
    EXPECT_EQ(fe_[2].in, "C");
    // Nothing of the escape sequences reached anyone.
    EXPECT_EQ(capture_text(base_), "");
}

TEST_F(MuxTest, BytesAfterEscapeCInTheSameReadGoWhereTheReadBegan)
{
    make_three();
    const uint8_t bytes[] = {0x01, 'c', 'X', 'Y'};
    // All four bytes arrive in one call. The focus moves at 'c', but the receiver was settled when
    // the call began, so X and Y still go to slot 2 while the focus is already 0.
    zyva_chr_be_write(base(), bytes, sizeof(bytes));
    EXPECT_EQ(mux()->focus, 0);
    EXPECT_EQ(fe_[2].in, "XY");
    type("Z");
    EXPECT_EQ(fe_[0].in, "Z");
}

TEST_F(MuxTest, EscapeTwiceSendsOneEscape)
{
    make_three();
    type("a\x01\x01"
         "b");
    // The second escape completes the sequence, so the 'b' after it is ordinary input and not the
    // break command.
    EXPECT_EQ(fe_[2].in, "a\x01"
                         "b");
}

TEST_F(MuxTest, UnknownCommandIsConsumed)
{
    make_three();
    type("\x01"
         "z"
         "k");
    // Both the escape and the unknown 'z' disappear; the sequence ends there and 'k' is plain
    // input again.
    EXPECT_EQ(fe_[2].in, "k");
    EXPECT_EQ(capture_text(base_), "");
}

TEST_F(MuxTest, EscapeBSendsABreakToTheFocusedFrontEndOnly)
{
    make_three();
    type("\x01"
         "b");
    EXPECT_EQ(fe_[2].events, std::vector<ChrEvent>{CHR_EVENT_BREAK});
    EXPECT_TRUE(fe_[0].events.empty());
    EXPECT_TRUE(fe_[1].events.empty());
    EXPECT_EQ(fe_[2].in, "");
}

TEST_F(MuxTest, EscapeSCommitsTheDisksAndPassesNothingOn)
{
    make_three();
    type("\x01"
         "s");
    EXPECT_EQ(fe_[2].in, "");
    EXPECT_TRUE(fe_[2].events.empty());
}

TEST_F(MuxTest, EscapeXTerminatesWithStatusZero)
{
    // The block runs in a child process, so the exit does not end the test program. The expected
    // text is matched against the child's stderr, which is why the capture device is told to echo
    // there.
    EXPECT_EXIT(
        {
            make_three();
            base_->echo_stderr = true;
            type("\x01"
                 "x");
        },
        ::testing::ExitedWithCode(0), "ZYVA: Terminated\n\r");
}

// The help text as a user reads it, built from the escape name.
std::string expected_help(const std::string &preamble, const std::string &name)
{
    std::string text = preamble;
    // Each % stands for the escape name, so with "C-a" the last line reads "C-a C-a  sends C-a".
    const char *lines[] = {
        "% h    print this help\n\r",
        "% x    exit emulator\n\r",
        "% s    save disk data back to file (if -snapshot)\n\r",
        "% t    toggle console timestamps\n\r",
        "% b    send break (magic sysrq)\n\r",
        "% c    switch between console and monitor\n\r",
        "% %  sends %\n\r",
    };
    for (const char *line : lines) {
        for (const char *p = line; *p; p++) {
            text += *p == '%' ? name : std::string(1, *p);
        }
    }
    return text;
}

TEST_F(MuxTest, HelpNamesTheEscapeCharacter)
{
    struct Case {
        int escape;
        const char *preamble;
        const char *name;
    };
    // Codes 1, 2 and 25 are named after the letter at that place in the alphabet, 25 being y. 29
    // and 0 have no such letter and get the generic name, with a preamble that gives the code in
    // hex.
    const Case cases[] = {
        {1, "\n\r", "C-a"},
        {2, "\n\r", "C-b"},
        {25, "\n\r", "C-y"},
        {29, "\n\rEscape-Char set to Ascii: 0x1d\n\r\n\r", "Escape-Char"},
        {0, "\n\rEscape-Char set to Ascii: 0x00\n\r\n\r", "Escape-Char"},
    };
    make_three();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.escape);
        // Changed while the multiplexer exists: the value at the time of the input counts, not the
        // one at creation.
        term_escape_char = c.escape;
        for (const char *command : {"h", "?"}) {
            capture_clear(base_);
            // An array with an explicit length, because an escape of 0 would end a C string before
            // the command.
            const char input[] = {static_cast<char>(c.escape), command[0]};
            EXPECT_EQ(type(std::string_view(input, 2)), 2u);
            EXPECT_EQ(capture_text(base_), expected_help(c.preamble, c.name));
        }
    }
    EXPECT_EQ(fe_[2].in, "");
}

TEST_F(MuxTest, TimeStampsStartEachLine)
{
    make_three();
    type("\x01"
         "t");
    EXPECT_EQ(mux()->timestamps, 1);
    // -1 marks a start time that has not been read yet; the first stamp fills it in.
    EXPECT_EQ(mux()->timestamps_start, -1);
    // Pretend that stamping began 3,723,456 ms ago, at a line start.
    mux()->timestamps_start = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) - 3723456;
    // Set by hand, since the toggle does not mark a line start and "ab" would otherwise go out
    // without a stamp.
    mux()->linestart = 1;
    // 3,723,456 ms are 1 h 2 min 3.456 s, so the first stamp reads about [01:02:03.456]. The
    // result 5 counts the caller's bytes and not the stamps added to them.
    EXPECT_EQ(fe_[0].write("ab\ncd"), 5);

    const std::string out = capture_text(base_);
    std::smatch m;
    const std::regex stamped(
        R"(\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] ab\n\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] cd)");
    ASSERT_TRUE(std::regex_match(out, m, stamped)) << out;
    // Turns four consecutive groups, starting at first, back into milliseconds: 01, 02, 03, 456
    // give ((1 * 60 + 2) * 60 + 3) * 1000 + 456 = 3723456. The first stamp starts at group 1, the
    // second at group 5.
    auto ms_of = [&](int first) {
        return ((std::stoll(m[first]) * 60 + std::stoll(m[first + 1])) * 60 +
                std::stoll(m[first + 2])) *
                   1000 +
               std::stoll(m[first + 3]);
    };
    // The clock runs on between the reading above and the stamps.
    EXPECT_GE(ms_of(1), 3723456);
    // Two seconds of slack keep a slow machine from failing the test.
    EXPECT_LE(ms_of(1), 3723456 + 2000);
    EXPECT_GE(ms_of(5), ms_of(1));
    EXPECT_LE(ms_of(5), ms_of(1) + 2000);

    // Toggling again turns them off.
    type("\x01"
         "t");
    capture_clear(base_);
    EXPECT_EQ(fe_[0].write("ef\n"), 3);
    EXPECT_EQ(capture_text(base_), "ef\n");
}

TEST_F(MuxTest, FirstStampReadsTheClockWhenStampingBegins)
{
    make_three();
    type("\x01"
         "t");
    // The toggle leaves the current line unstamped.
    EXPECT_EQ(fe_[0].write("a\nb"), 3);
    // The clock starts at the first stamp, so that stamp is close to zero; the pattern allows
    // anything below ten seconds.
    EXPECT_TRUE(std::regex_match(capture_text(base_), std::regex(R"(a\n\[00:00:0\d\.\d\d\d\] b)")))
        << capture_text(base_);
    EXPECT_NE(mux()->timestamps_start, -1);
}

TEST_F(MuxTest, AFullFrontEndHoldsInputInItsRingThenBackInTheUnderlyingDevice)
{
    make_three();
    fe_[2].room = 0;
    // 40 characters, 8 more than the ring holds.
    const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    // 32 bytes fit the ring; then the multiplexer asks for nothing more.
    EXPECT_EQ(type(text), static_cast<size_t>(MUX_BUFFER_SIZE));
    EXPECT_EQ(fe_[2].in, "");
    EXPECT_EQ(zyva_chr_be_can_write(base()), 0);

    // Taking 10 lets 10 bytes out of the ring, in order.
    fe_[2].open_up(10);
    EXPECT_EQ(fe_[2].in, text.substr(0, 10));
    // Without a number the front end takes everything, so the 22 bytes left in the ring follow.
    fe_[2].open_up();
    EXPECT_EQ(fe_[2].in, text.substr(0, MUX_BUFFER_SIZE));
    // The last 8 were never accepted, so they have to be typed again, as the underlying device
    // would offer them again.
    EXPECT_EQ(type(text.substr(MUX_BUFFER_SIZE)), text.size() - MUX_BUFFER_SIZE);
    EXPECT_EQ(fe_[2].in, text);
}

TEST_F(MuxTest, QueuedInputComesFirstAtTheNextRead)
{
    make_three();
    fe_[2].room = 0;
    type("abc");
    // Changes the recorder only; the multiplexer is not told, unlike with open_up.
    fe_[2].room = INT_MAX;
    // No accept-input call: the next read delivers the ring first.
    type("d");
    EXPECT_EQ(fe_[2].in, "abcd");
}

TEST_F(MuxTest, RingsBelongToSlots)
{
    make_three();
    fe_[2].room = 0;
    type("held");
    // Moves the focus from slot 2 to slot 0 while "held" is still in slot 2's ring.
    type("\x01"
         "c");
    type("zero");
    EXPECT_EQ(fe_[0].in, "zero");
    fe_[2].open_up();
    // Slot 2's ring waits for slot 2 to have the focus again.
    EXPECT_EQ(fe_[2].in, "");
    // Two switches, from 0 over 1 back to 2.
    type("\x01"
         "c"
         "\x01"
         "c");
    fe_[2].open_up();
    EXPECT_EQ(fe_[2].in, "held");
}

TEST_F(MuxTest, FifthFrontEndIsRefusedEvenAfterADeinit)
{
    make_mux();
    // The multiplexer has four slots: these two supply the fourth front end and the one too many.
    FrontendRecorder more[2];
    fe_[0].bind(mux_);
    fe_[1].bind(mux_);
    fe_[2].bind(mux_);
    more[0].bind(mux_);
    Error *err = nullptr;
    EXPECT_FALSE(more[1].bind(mux_, &err));
    EXPECT_EQ(take_error(err), "Device 'mux' is in use");
    zyva_chr_fe_deinit(&fe_[0].fe, false);
    // Slots are counted as they are handed out, so releasing slot 0 does not make room for
    // another.
    EXPECT_FALSE(more[1].bind(mux_, &err));
    EXPECT_EQ(take_error(err), "Device 'mux' is in use");
}

TEST_F(MuxTest, CreationErrors)
{
    Error *err = nullptr;

    ZyvaOpts *opts = zyva_opts_from_string(&zyva_chardev_opts, "mux,id=m0", true, &error_abort);
    EXPECT_EQ(zyva_chr_new_from_opts(opts, &err), nullptr);
    EXPECT_EQ(take_error(err), "chardev: mux: no chardev given");
    zyva_opts_del(opts);

    opts = zyva_opts_from_string(&zyva_chardev_opts, "mux,id=m1,chardev=nope", true, &error_abort);
    EXPECT_EQ(zyva_chr_new_from_opts(opts, &err), nullptr);
    EXPECT_EQ(take_error(err), "mux: base chardev nope not found");
    zyva_opts_del(opts);
    // A creation that fails leaves no device behind under its id.
    EXPECT_EQ(zyva_chr_find("m1"), nullptr);

    // The underlying device may have one front end only: the
    // multiplexer's own.
    base_ = capture_new("base");
    fe_[0].bind(CHARDEV(base_));
    // Here make_mux keeps the base made above, finds it taken by fe_[0], and returns null.
    EXPECT_EQ(make_mux(&err), nullptr);
    EXPECT_EQ(take_error(err), "Device 'base' is in use");
    EXPECT_EQ(zyva_chr_find("mux"), nullptr);
}

TEST_F(MuxTest, MuxOptionWrapsTheDeviceInAMultiplexer)
{
    ZyvaOpts *opts =
        zyva_opts_from_string(&zyva_chardev_opts, "ringbuf,id=s,mux=on", true, &error_abort);
    Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
    zyva_opts_del(opts);
    ASSERT_NE(chr, nullptr);
    EXPECT_TRUE(CHARDEV_IS_MUX(chr));
    // The multiplexer takes the id the user gave, so lookups by that id reach it; the real device
    // moves to the id with "-base" added.
    EXPECT_EQ(chr, zyva_chr_find("s"));
    Chardev *below = zyva_chr_find("s-base");
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(zyva_chr_fe_get_driver(&MUX_CHARDEV(chr)->base), below);
}

TEST_F(MuxTest, WatchesAreTheUnderlyingDevicesOwn)
{
    make_three();
    const guint id = zyva_chr_fe_add_watch(
        &fe_[0].fe, G_IO_OUT,
        [](void *, GIOCondition, void *) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    EXPECT_NE(id, 0u);
    // Removed by hand, as the source would otherwise stay attached after the test.
    g_source_remove(id);

    // Over a device that offers no watch there is none.
    Chardev *null_base = zyva_chardev_new("nb", TYPE_CHARDEV_NULL, nullptr, &error_abort);
    ChardevMux opts{};
    opts.chardev = const_cast<char *>("nb");
    ChardevBackend backend{};
    backend.type = CHARDEV_BACKEND_KIND_MUX;
    backend.u.mux.data = &opts;
    Chardev *m2 = zyva_chardev_new("m2", TYPE_CHARDEV_MUX, &backend, &error_abort);
    FrontendRecorder r;
    r.bind(m2);
    // A result of 0 means no source was made, so the null callback is not needed.
    EXPECT_EQ(zyva_chr_fe_add_watch(&r.fe, G_IO_OUT, nullptr, nullptr), 0u);
    EXPECT_NE(null_base, nullptr);
}

TEST_F(MuxTest, RemovingTheMultiplexerUnbindsItsFrontEndsAndFreesTheDevice)
{
    make_three();
    object_unparent(OBJECT(mux_));
    for (FrontendRecorder &r : fe_) {
        // The front ends are already unbound at this point, so the deinit calls in TearDown find
        // no device on them.
        EXPECT_FALSE(zyva_chr_fe_has_chardev(&r.fe));
    }
    FrontendRecorder direct;
    // The base takes only one front end, so this bind succeeds only if the multiplexer gave up its
    // own.
    EXPECT_TRUE(direct.bind(base()));
    EXPECT_EQ(direct.write("x"), 1);
    EXPECT_EQ(capture_text(base_), "x");
}

} // namespace
