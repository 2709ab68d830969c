// The replay log in-process: its byte form, the reading of events, the
// checkpoints, the event queue and the refusal of logs that do not belong
// to the run.  The instruction counter and the run-state requests are
// replaced here so that each test sets the count it needs.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/mixeng.h"
#include "block/aio.h"
#include "chardev/char.h"
#include "hw/bt/bt.h"
#include "migration/snapshot.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "net/filter.h"
#include "replay/replay-internal.h"
#include "sysemu/cpu-timers.h"
#include "sysemu/machine-select.h"
#include "sysemu/option-groups.h"
#include "sysemu/rtc-options.h"
#include "sysemu/runstate.h"
#include "temp-file.h"
#include "ui/input.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/timer.h"
#include "zapi-gen/zapi-types-ui.h"

using zyva_test::TempFile;

namespace {

// The instruction count that icount_get_raw returns. It moves only when a test assigns it, so the
// gaps written to a log are exact: going from 5 to 1005 logs 1000.
int64_t test_icount;
// Causes passed to the replaced shutdown request, in order of arrival.
std::vector<int> shutdown_causes;
// Run states asked for by the replaced stop request; RUN_STATE_PAUSED appears here when a replayed
// log runs out.
std::vector<int> stop_states;
// Key codes that got past the replay layer to the input layer, in order.
std::vector<int> delivered_keys;
int syncs;
// SetUp does not reset this one; the test that reads it sets it to 0 just before the step it
// measures.
int main_loop_wakeups;

} // namespace

int64_t icount_get_raw()
{
    return test_icount;
}

// This program runs no main loop; its wake-ups are counted.
void zyva_notify_event()
{
    main_loop_wakeups++;
}

// Notes the cause and returns, so a shutdown found in a log does not end the test program.
void zyva_system_shutdown_request(ShutdownCause cause)
{
    shutdown_causes.push_back(cause);
}

// Does nothing: the state asked for is collected by zyva_system_vmstop_request.
void zyva_system_vmstop_request_prepare() {}

void zyva_system_vmstop_request(RunState state)
{
    stop_states.push_back(state);
}

// Reads the key as a zcode without looking at its type, so tests that get a key delivered must
// send one of KEY_VALUE_KIND_ZCODE.
void input_event_send_impl(ZyvaConsole *, InputEvent *evt)
{
    delivered_keys.push_back(int(evt->u.key.data->key->u.zcode.data));
}

void input_event_sync_impl()
{
    syncs++;
}

namespace {

// What reached a device's front end, and what a filter passed on.
struct Received {
    // Compared by address alone: the character device, or the filter a packet was passed on from.
    void *to;
    // The packet's flags; 0 for character input, which has none.
    unsigned flags;
    std::vector<uint8_t> bytes;
    // Lets a test compare the whole list with the expected one, so an extra, lost or reordered
    // delivery fails as well as a wrong byte.
    bool operator==(const Received &) const = default;
};
std::vector<Received> received;

} // namespace

// Copies the bytes, as the caller's buffer need not outlive the call.
void zyva_chr_be_write_impl(Chardev *chr, const uint8_t *buf, int len)
{
    received.push_back({chr, 0, std::vector<uint8_t>(buf, buf + len)});
}

// Replaces the net layer's hand-on, which drops the packets of the fake
// filters below (they have no back-end), so that they can be seen.
ssize_t net_filter_pass_to_next(NetClientState *, unsigned flags, const struct iovec *iov,
                                int iovcnt, void *opaque)
{
    // Joins the pieces into one buffer, so a test compares the packet's content whatever its
    // division into iovecs. Returning the full size reports the packet as taken.
    size_t size = iov_size(iov, unsigned(iovcnt));
    std::vector<uint8_t> bytes(size);
    iov_to_buf(iov, unsigned(iovcnt), 0, bytes.data(), size);
    received.push_back({opaque, flags, bytes});
    return ssize_t(size);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The version the player accepts, high byte first, then eight zero bytes; WrongVersionIsRefused
// shows the number just below it being turned away.
const Bytes header = {0x00, 0xE0, 0x20, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};

// Spells a number as the log stores it, high byte first: 1000 gives 00 00 03 E8.
Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// The high half comes first, then the low half, each by be32.
Bytes be64(uint64_t v)
{
    Bytes hi = be32(uint32_t(v >> 32));
    Bytes lo = be32(uint32_t(v));
    hi.insert(hi.end(), lo.begin(), lo.end());
    return hi;
}

// Joins pieces in order, so that an expected log can be written as a list of event bytes and
// payloads.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A file that cannot be opened gives an empty vector, which fails the comparisons with an expected
// log, as those contain at least the header.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Caps this process's address space at what it uses now plus extra bytes.
void limit_address_space(size_t extra)
{
    // The first number in statm is the size of the address space in pages.
    size_t pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%zu", &pages), 1);
    fclose(f);
    rlimit lim = {};
    // The hard limit is lowered too and could not be raised again by an ordinary user, so this is
    // called inside the child process of an EXPECT_EXIT, where the cap ends with the child.
    lim.rlim_cur = lim.rlim_max = pages * size_t(sysconf(_SC_PAGESIZE)) + extra;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
}

// Starts a test at instruction 0 with the collected deliveries cleared, and ends whatever replay
// the test left running. Tests start with start for a recording or play for a log made by hand,
// and call finish before reading a recorded file.
class ReplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_icount = 0;
        shutdown_causes.clear();
        stop_states.clear();
        delivered_keys.clear();
        syncs = 0;
        received.clear();
    }
    void TearDown() override { finish(); }

    // replay_enable takes the replay lock, so the test thread holds it from here to finish, as
    // most replay calls in the tests expect of their caller.
    void start(const std::string &path, ReplayMode mode)
    {
        replay_enable(path.c_str(), mode);
        replay_enable_events();
    }
    // Does nothing when replay is off, so a test may finish early and TearDown may call it again.
    void finish()
    {
        if (replay_mode.load() == REPLAY_MODE_NONE) {
            return;
        }
        replay_finish();
        replay_mutex_unlock();
        replay_mode = REPLAY_MODE_NONE;
        // The write error is state of the whole process; left set, it would reach the recordings
        // of later tests.
        replay_reset_write_error();
    }
    // Replays the bytes given after the header.
    void play(const Bytes &events)
    {
        // Kept in a member because the player reads the file as events are fetched. A second play
        // in the same test must come after finish.
        log_ = std::make_unique<TempFile>("replay-log", cat({header, events}));
        start(log_->path(), REPLAY_MODE_PLAY);
    }

    // Called without the replay lock, as a vCPU does before its run.
    int64_t instructions()
    {
        // Gives the lock up just for the query and takes it back, since the rest of the test
        // relies on holding it.
        replay_mutex_unlock();
        int64_t n = replay_get_instructions();
        replay_mutex_lock();
        return n;
    }

    std::unique_ptr<TempFile> log_;
};

TEST_F(ReplayTest, RecordedLogHasHeaderInstructionGapsAndEnd)
{
    TempFile log("replay-rec", "");
    start(log.path(), REPLAY_MODE_RECORD);
    // Five instructions have passed since the start, so the interrupt is preceded by an
    // instruction event of 5.
    test_icount = 5;
    EXPECT_TRUE(replay_interrupt());
    // The gap is counted from the previous event, not from the start: 1005 - 5 = 1000.
    test_icount = 1005;
    EXPECT_TRUE(replay_exception());
    // None between: nothing between them.
    EXPECT_TRUE(replay_exception());
    // While recording, the reading is logged and handed back unchanged, so the caller uses the
    // very value the replay will see.
    EXPECT_EQ(replay_save_clock(REPLAY_CLOCK_HOST, 1000), 1000);
    replay_shutdown_request(SHUTDOWN_CAUSE_GUEST_RESET);
    // The end event is written here; the file is complete only after this.
    finish();
    EXPECT_EQ(read_file(log.path()),
              cat({header,
                   {EVENT_INSTRUCTION},
                   be32(5),
                   {EVENT_INTERRUPT},
                   {EVENT_INSTRUCTION},
                   be32(1000),
                   {EVENT_EXCEPTION, EVENT_EXCEPTION, EVENT_CLOCK},
                   be64(1000),
                   {EVENT_SHUTDOWN + int(SHUTDOWN_CAUSE_GUEST_RESET), EVENT_END}}));
}

TEST_F(ReplayTest, ReplayTakesEventsAtTheirInstructionCount)
{
    play(cat({{EVENT_INSTRUCTION}, be32(1000), {EVENT_INTERRUPT, EVENT_EXCEPTION, EVENT_END}}));
    // The player reports how many instructions may run before the next event is due.
    EXPECT_EQ(instructions(), 1000);
    EXPECT_FALSE(replay_has_interrupt());
    // At count 0 the interrupt is still 1000 instructions away, so it is neither reported nor
    // consumed.
    EXPECT_FALSE(replay_interrupt());
    test_icount = 400;
    // Takes the 400 executed instructions off the pending 1000, leaving 600.
    replay_account_executed_instructions();
    EXPECT_EQ(instructions(), 600);
    test_icount = 1000;
    // No accounting call is needed first: asking for the event at count 1000 settles the remaining
    // 600 itself.
    EXPECT_TRUE(replay_has_interrupt());
    // The interrupt comes first in the log, so asking for the exception fails and consumes
    // nothing.
    EXPECT_FALSE(replay_exception());
    // Unlike replay_has_interrupt, this consumes the event, which makes the exception the next
    // one.
    EXPECT_TRUE(replay_interrupt());
    EXPECT_TRUE(replay_has_exception());
    EXPECT_TRUE(replay_exception());
    // The end event is never consumed and matches nothing.
    EXPECT_EQ(instructions(), 0);
    EXPECT_FALSE(replay_has_interrupt());
    EXPECT_TRUE(stop_states.empty());
}

// When the vCPU's instructions up to an event are run, the main loop is woken
// if that event is one of its own (a clock reading, its timers' checkpoints),
// not for those the vCPU takes next itself.
TEST_F(ReplayTest, TheEndOfAnInstructionEventWakesTheMainLoopOnlyForItsOwnEvents)
{
    // One row for each kind of event that follows the ten instructions, with the number of
    // wake-ups expected when those instructions are accounted for.
    const struct {
        const char *next;
        Bytes event;
        int wakeups;
    } cases[] = {
        {"warp account", {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_WARP_ACCOUNT)}, 0},
        {"virtual clock", {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL)}, 0},
        {"interrupt", {EVENT_INTERRUPT}, 0},
        {"exception", {EVENT_EXCEPTION}, 0},
        {"host clock timers", {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_HOST)}, 1},
        {"warp start", {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_WARP_START)}, 1},
        {"host clock", cat({{EVENT_CLOCK + int(REPLAY_CLOCK_HOST)}, be64(5)}), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.next);
        test_icount = 0;
        play(cat({{EVENT_INSTRUCTION}, be32(10), c.event, {EVENT_END}}));
        EXPECT_EQ(instructions(), 10);
        // Cleared after the log is opened and the count asked for, so that just the accounting
        // below is measured.
        main_loop_wakeups = 0;
        test_icount = 10;
        replay_account_executed_instructions();
        EXPECT_EQ(main_loop_wakeups, c.wakeups);
        // The replay has to end before the next row opens its own log.
        finish();
    }
}

// The log has one reading and then an interrupt. The second read finds no clock event next, so it
// repeats the last value instead of looking at the host's time, and leaves the interrupt in place.
TEST_F(ReplayTest, ReplayedClockStandsStillBetweenLoggedReadings)
{
    play(cat({{EVENT_CLOCK + int(REPLAY_CLOCK_HOST)}, be64(1000), {EVENT_INTERRUPT, EVENT_END}}));
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST), 1000);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST), 1000);
    EXPECT_TRUE(replay_interrupt());
}

// A clock event is its base kind plus the clock's number, followed by eight bytes of value.
constexpr uint8_t EVENT_CLOCK_RT = EVENT_CLOCK + int(REPLAY_CLOCK_VIRTUAL_RT);
constexpr uint8_t EVENT_CLOCK_HOST = EVENT_CLOCK + int(REPLAY_CLOCK_HOST);

// Two equal readings in a row are two events and both are consumed. The host clock may step back,
// here from 2000 to 1000; the virtual real-time clock may not, as the bad_clocks rows show.
TEST_F(ReplayTest, RepeatedReadingsAndAHostClockSetBackAreReplayedAsLogged)
{
    play(cat({{EVENT_CLOCK_RT}, be64(5000), {EVENT_CLOCK_RT}, be64(5000), {EVENT_CLOCK_HOST},
              be64(2000), {EVENT_CLOCK_HOST}, be64(1000), {EVENT_END}}));
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT), 5000);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT), 5000);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST), 2000);
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_HOST), 1000);
}

TEST_F(ReplayTest, ReadingCutShortEndsTheLogWithoutARefusal)
{
    // The second reading has three of its eight value bytes, as in a log whose recording was cut
    // off.
    play(cat({{EVENT_CLOCK_RT}, be64(5000), {EVENT_CLOCK_RT, 0, 0, 0}}));
    EXPECT_EQ(replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT), 5000);
    ::testing::internal::CaptureStderr();
    replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("replay file is over"), std::string::npos) << err;
    // The incomplete value must not be compared with 5000: the end of the file has to be noticed
    // before the check on the clock's direction.
    EXPECT_EQ(err.find("goes back"), std::string::npos) << err;
    ASSERT_FALSE(stop_states.empty());
    EXPECT_EQ(stop_states.front(), RUN_STATE_PAUSED);
}

// A log whose clock readings are refused, with the text expected on standard error. EXPECT_EXIT
// takes the message as a regular expression.
struct BadClock {
    const char *name;
    Bytes events;
    const char *message;
};

// The replayed program re-arms a periodic timer from each reading: one
// below the reading its run started from would keep that run going for ever.
const BadClock bad_clocks[] = {
    {"virtual_rt_back", cat({{EVENT_CLOCK_RT}, be64(5000), {EVENT_CLOCK_RT}, be64(4999)}),
     "Replay: the virtual real-time clock goes back in the log, from 5000 to 4999"},
    {"virtual_rt_negative_first", cat({{EVENT_CLOCK_RT}, be64(uint64_t(-1))}),
     "Replay: the virtual real-time clock goes back in the log, from 0 to -1"},
};

// Derives from the fixture for play, and from WithParamInterface for the rows.
class BadClockTest : public ReplayTest, public ::testing::WithParamInterface<BadClock> {};

TEST_P(BadClockTest, EndsWithStatusOneAndItsMessage)
{
    const BadClock &c = GetParam();
    // The statement runs in a child process, so the exit and the opened log leave the parent's
    // replay state alone. The closing exit(0) turns a log that was accepted into a failure, as
    // status 1 is expected.
    EXPECT_EXIT(
        {
            play(cat({c.events, {EVENT_END}}));
            replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT);
            replay_read_clock(REPLAY_CLOCK_VIRTUAL_RT);
            exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
}

// Rows are named by their name field, so a failure shows which log it was.
INSTANTIATE_TEST_SUITE_P(Logs, BadClockTest, ::testing::ValuesIn(bad_clocks),
                         [](const auto &info) { return std::string(info.param.name); });

// A shutdown can stand anywhere in the log. Looking for an interrupt takes it out and makes the
// request on the way, and the exception behind it is then the next event.
TEST_F(ReplayTest, ShutdownInTheLogIsRequestedWhileTestingAnotherKind)
{
    play({EVENT_SHUTDOWN + int(SHUTDOWN_CAUSE_GUEST_SHUTDOWN), EVENT_EXCEPTION, EVENT_END});
    EXPECT_FALSE(replay_has_interrupt());
    EXPECT_EQ(shutdown_causes, std::vector<int>{SHUTDOWN_CAUSE_GUEST_SHUTDOWN});
    EXPECT_TRUE(replay_exception());
}

TEST_F(ReplayTest, CheckpointBeforeTheLogArrivesReturnsFalseAndConsumesNothing)
{
    play({EVENT_INTERRUPT, EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL), EVENT_END});
    // The log has an interrupt first, so this point of the run has not come yet. The checkpoint
    // stays in the log and succeeds once the interrupt is taken.
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_TRUE(replay_interrupt());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
}

TEST_F(ReplayTest, CutLogStopsPausedAfterItsLastEvent)
{
    play({EVENT_INTERRUPT});
    ::testing::internal::CaptureStderr();
    // Consuming an event fetches the next one at once, so the end of the file is found during this
    // call. The interrupt itself still counts.
    EXPECT_TRUE(replay_interrupt());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("replay file is over"), std::string::npos) << err;
    EXPECT_EQ(stop_states, std::vector<int>{RUN_STATE_PAUSED});
    // After the log is over there are no instructions left to run and no event matches.
    EXPECT_EQ(instructions(), 0);
    EXPECT_FALSE(replay_has_interrupt());
}

TEST_F(ReplayTest, ArraysRoundTripAndReadAtMostTheirBuffer)
{
    TempFile log("replay-array", "");
    start(log.path(), REPLAY_MODE_RECORD);
    const uint8_t data[] = {1, 2, 3};
    replay_put_array(data, sizeof data);
    replay_put_array(data, 0);
    finish();
    Bytes recorded = read_file(log.path());
    // play puts a header of its own in front, so the recorded one is cut off first.
    play(Bytes(recorded.begin() + HEADER_SIZE, recorded.end()));
    // The fetch of the first event has read one byte of the array's length.
    fseek(replay_file, HEADER_SIZE, SEEK_SET);
    uint8_t buf[3] = {};
    // The return value is the logged length, which may be less than the buffer's size but not
    // more.
    EXPECT_EQ(replay_get_array(buf, sizeof buf), 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), Bytes({1, 2, 3}));
    // A pointer and a size that are plainly not results, so the checks show that an array of
    // length 0 overwrites both, with null and 0.
    uint8_t *alloc = reinterpret_cast<uint8_t *>(1);
    size_t size = 99;
    replay_get_array_alloc(&alloc, &size);
    EXPECT_EQ(alloc, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(ReplayTest, KeyPressIsLoggedAndDeliveredAtTheNextCheckpointButWarpStart)
{
    TempFile log("replay-key", "");
    start(log.path(), REPLAY_MODE_RECORD);
    // Built as a heap tree because zapi_free_InputEvent frees it member by member.
    InputEvent *evt = g_new0(InputEvent, 1);
    evt->type = INPUT_EVENT_KIND_KEY;
    evt->u.key.data = g_new0(InputKeyEvent, 1);
    evt->u.key.data->down = true;
    evt->u.key.data->key = g_new0(KeyValue, 1);
    evt->u.key.data->key->type = KEY_VALUE_KIND_ZCODE;
    evt->u.key.data->key->u.zcode.data = ZKeyCode(30);
    replay_input_event_hook(nullptr, evt);
    replay_input_sync_hook();
    // Freed before the checkpoint delivers it, so the hook must have taken a copy.
    zapi_free_InputEvent(evt);
    EXPECT_TRUE(delivered_keys.empty());
    // This checkpoint is logged but runs no queued events; the key waits for the next one.
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_WARP_START));
    EXPECT_TRUE(delivered_keys.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(delivered_keys, std::vector<int>{30});
    EXPECT_EQ(syncs, 1);
    finish();
    // The key's payload is the event kind, the key value's kind, the code 30 and one byte for
    // pressed. The sync that followed it is an event of its own, in the order of arrival.
    Bytes expected = cat({header,
                          {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_WARP_START)},
                          {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL)},
                          {EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_INPUT},
                          be32(INPUT_EVENT_KIND_KEY),
                          be32(KEY_VALUE_KIND_ZCODE),
                          be32(30),
                          {1},
                          {EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_INPUT_SYNC},
                          {EVENT_END}});
    EXPECT_EQ(read_file(log.path()), expected);

    // Replay delivers the logged key and ignores live input.
    delivered_keys.clear();
    syncs = 0;
    play(Bytes(expected.begin() + HEADER_SIZE, expected.end()));
    // An empty event with null data: in a replay the hook has to ignore live input without looking
    // into it.
    InputEvent live = {};
    replay_input_event_hook(nullptr, &live);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_WARP_START));
    EXPECT_TRUE(delivered_keys.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(delivered_keys, std::vector<int>{30});
    EXPECT_EQ(syncs, 1);
}

// The async event names the host clock's checkpoint. At the virtual clock's it is left pending
// with nothing delivered; at its own it runs, though the log has no separate checkpoint event
// before it.
TEST_F(ReplayTest, AsyncEventOfAnotherCheckpointStaysPending)
{
    play({EVENT_ASYNC, CHECKPOINT_CLOCK_HOST, REPLAY_ASYNC_EVENT_INPUT_SYNC, EVENT_END});
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(syncs, 0);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(syncs, 1);
}

// One counter for the bottom halves made with count_bh, whichever context runs them.
int bh_runs;

void count_bh(void *)
{
    bh_runs++;
}

// A bottom half on a context of its own that counts its runs in bh_runs,
// from 0.
struct CountingBh {
    // Resetting here means that a test must make its CountingBh before it expects a count, and
    // that two at once would share it.
    CountingBh() { bh_runs = 0; }
    ~CountingBh()
    {
        // The bottom half belongs to the context, so it goes before the reference to the context
        // does.
        bh_delete(bh);
        aio_context_unref(ctx);
    }
    CountingBh(const CountingBh &) = delete;
    CountingBh &operator=(const CountingBh &) = delete;

    // Declared before bh because members are initialised in this order and bh needs the context.
    AioContext *ctx = aio_context_new(&error_abort);
    BottomHalf *bh = aio_bh_new(ctx, count_bh, nullptr);
};

TEST_F(ReplayTest, BottomHalvesAreMatchedByIdAgainstTheLiveQueue)
{
    CountingBh counted;
    play(cat(
        {{EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_BLOCK}, be64(7), {EVENT_END}}));
    // Not scheduled in this run yet: the header and its id stay pending.
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    // Number 6 is not the one the log waits for, so it is queued and the checkpoint still cannot
    // be passed.
    replay_block_event(counted.bh, 6);
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    replay_block_event(counted.bh, 7);
    // The player searches the queue for number 7 and runs it, although 6 was queued earlier.
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(bh_runs, 1);
    // The unmatched one is still queued.
    EXPECT_TRUE(replay_has_events());
    // The leftover entry refers to a bottom half that is deleted at the end of this function,
    // before TearDown ends the replay.
    replay_clear_events();
}

// A stop's drain finishes the guest's requests: what they queued reaches
// the guest at the instruction of the stop, so the recording logs it there
// (with the input queued before it), at a checkpoint that the replay takes
// at that instruction without stopping.  Without device work input stays
// queued for the next checkpoint.
TEST_F(ReplayTest, StoppingLogsQueuedDeviceWorkAtTheInstructionOfTheStop)
{
    CountingBh counted;
    TempFile log("replay-flush", "");
    start(log.path(), REPLAY_MODE_RECORD);
    test_icount = 3;
    // Only input is queued in this first part, so disabling events delivers and logs nothing.
    replay_input_sync_hook();
    replay_disable_events();
    EXPECT_EQ(syncs, 0);
    EXPECT_TRUE(replay_has_events());
    replay_enable_events();

    // The event's number is the instruction count at scheduling, here 3, which is the value found
    // after its kind in the expected log.
    replay_bh_schedule_event(counted.bh);
    replay_input_sync_hook();
    EXPECT_EQ(bh_runs, 0);
    // The machine stops at 7, later than the scheduling, to tell the two counts apart in the log.
    test_icount = 7;
    // With device work in the queue, stopping flushes the whole queue in order: the first sync,
    // the bottom half, then the second sync.
    replay_disable_events();
    EXPECT_EQ(bh_runs, 1);
    EXPECT_EQ(syncs, 2);
    EXPECT_FALSE(replay_has_events());
    replay_enable_events();
    finish();
    // A single instruction event of 7 precedes the checkpoint, since queuing at 3 writes nothing.
    // The flush is logged under the virtual clock's checkpoint.
    EXPECT_EQ(read_file(log.path()),
              cat({header,
                   {EVENT_INSTRUCTION},
                   be32(7),
                   {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL), EVENT_ASYNC,
                    CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_INPUT_SYNC, EVENT_ASYNC,
                    CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_BH},
                   be64(3),
                   {EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_INPUT_SYNC,
                    EVENT_END}}));
}

// The second request finds the bottom half already queued and adds nothing. The entry keeps its
// first number, 5, while the instruction event shows 9, the count at which the checkpoint ran it.
TEST_F(ReplayTest, ABottomHalfScheduledAgainBeforeItRanIsOneEvent)
{
    CountingBh counted;
    TempFile log("replay-bh-again", "");
    start(log.path(), REPLAY_MODE_RECORD);
    test_icount = 5;
    replay_bh_schedule_event(counted.bh);
    test_icount = 9;
    replay_bh_schedule_event(counted.bh);
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(bh_runs, 1);
    EXPECT_FALSE(replay_has_events());
    finish();
    EXPECT_EQ(read_file(log.path()),
              cat({header,
                   {EVENT_INSTRUCTION},
                   be32(9),
                   {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL), EVENT_ASYNC,
                    CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_BH},
                   be64(5),
                   {EVENT_END}}));
}

TEST_F(ReplayTest, ABottomHalfFromAThreadWithoutTheReplayLockGoesToItsContext)
{
    CountingBh counted;
    TempFile log("replay-bh-thread", "");
    start(log.path(), REPLAY_MODE_RECORD);
    // The test thread holds the replay lock, so the new thread cannot have it. Joining at once
    // keeps the check of the queue free of a race.
    std::thread([&counted] { replay_bh_schedule_event(counted.bh); }).join();
    EXPECT_FALSE(replay_has_events());
    // The bottom half was scheduled on its context directly, so polling that context runs it
    // without a checkpoint.
    EXPECT_TRUE(aio_poll(counted.ctx, false));
    EXPECT_EQ(bh_runs, 1);
}

// A drain or a cancel: device work goes to its context, input from outside
// stays for the log.
TEST_F(ReplayTest, ASettledWaitSendsDeviceWorkToItsContextUnlogged)
{
    CountingBh counted;
    // Stands for a block request's completion. It shares the counter, so two runs below mean that
    // both kinds of device work left the queue.
    BottomHalf *completion = aio_bh_new(counted.ctx, count_bh, nullptr);
    TempFile log("replay-settle", "");
    start(log.path(), REPLAY_MODE_RECORD);
    replay_bh_schedule_event(counted.bh);
    replay_input_sync_hook();
    replay_block_event(completion, 3);
    // Hands the queued bottom half and block completion to their context. The sync stays queued,
    // which is why events are still reported afterwards.
    replay_settle_begin();
    EXPECT_TRUE(replay_has_events());
    while (aio_poll(counted.ctx, false)) {
    }
    EXPECT_EQ(bh_runs, 2);
    // Scheduled directly until the wait ends.
    replay_bh_schedule_event(counted.bh);
    EXPECT_TRUE(aio_poll(counted.ctx, false));
    EXPECT_EQ(bh_runs, 3);
    replay_settle_end();
    replay_bh_schedule_event(counted.bh);
    // With the wait over, scheduling goes through the replay queue again, so the context has
    // nothing to run until the checkpoint.
    EXPECT_FALSE(aio_poll(counted.ctx, false));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(bh_runs, 4);
    EXPECT_EQ(syncs, 1);
    finish();
    // The three runs made during the wait are absent. The sync comes before the bottom half
    // because it stayed in the queue from before; the number is 0, as the count never moved.
    EXPECT_EQ(read_file(log.path()),
              cat({header,
                   {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL), EVENT_ASYNC,
                    CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_INPUT_SYNC, EVENT_ASYNC,
                    CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_BH},
                   be64(0),
                   {EVENT_END}}));
    // Deleted here while its context still exists; counted releases the context when the function
    // returns.
    bh_delete(completion);
}

TEST_F(ReplayTest, WriteErrorLeavesTheVersionOut)
{
    TempFile log("replay-werr", "");
    start(log.path(), REPLAY_MODE_RECORD);
    // Empties the stream's buffer, so that the header is already in the file and the failing write
    // concerns the event alone.
    fflush(replay_file);
    // A second descriptor for the writable file, kept to undo the replacement below.
    int writable = dup(fileno(replay_file));
    int readonly = open(log.path().c_str(), O_RDONLY);
    ASSERT_GE(readonly, 0);
    // Puts a read-only descriptor under the stream's number, so the next flush fails in the kernel
    // while the stream itself knows nothing of the change.
    dup2(readonly, fileno(replay_file));
    replay_put_event(EVENT_INTERRUPT);
    // Forces the write now; left in the buffer, the byte would go out after the writable
    // descriptor is back and no error would occur.
    fflush(replay_file);
    // The disk has room again for the end of the run.
    dup2(writable, fileno(replay_file));
    close(readonly);
    close(writable);
    ::testing::internal::CaptureStderr();
    finish();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("replay write error: the log is incomplete"), std::string::npos) << err;
    Bytes bytes = read_file(log.path());
    ASSERT_GE(bytes.size(), 4u);
    // The version is written at the end of a recording without errors. Left at zero, it makes the
    // player refuse this log as one of another version.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Bytes(4, 0));
}

// A log whose event is refused on reading, with the message expected on standard error.
struct BadLog {
    const char *name;
    Bytes events;
    const char *message;
};

// Rows give what follows the header. 0x80000000 is 2147483648, one more than an int32 can hold.
// The rows that use a __MAX constant hold the first value past the valid ones, so they test the
// edge of the check.
const BadLog bad_logs[] = {
    {"kind_31", {31}, "Replay: unknown event kind 31"},
    {"instruction_count_above_int32", cat({{EVENT_INSTRUCTION}, be32(0x80000000u)}),
     "Replay: invalid instruction count 2147483648"},
    {"async_checkpoint_9",
     {EVENT_ASYNC, 9, REPLAY_ASYNC_EVENT_INPUT_SYNC},
     "Replay: invalid checkpoint 9 in the log"},
    {"input_kind_4", cat({{EVENT_ASYNC, 4, REPLAY_ASYNC_EVENT_INPUT}, be32(4)}),
     "Replay: invalid input event in the log"},
    {"key_value_kind_2", cat({{EVENT_ASYNC, 4, REPLAY_ASYNC_EVENT_INPUT}, be32(0), be32(2)}),
     "Replay: invalid input event in the log"},
    {"key_code_past_the_table",
     cat({{EVENT_ASYNC, 4, REPLAY_ASYNC_EVENT_INPUT}, be32(0), be32(1), be32(Z_KEY_CODE__MAX)}),
     "Replay: invalid input event in the log"},
    {"key_number_negative",
     cat({{EVENT_ASYNC, 4, REPLAY_ASYNC_EVENT_INPUT}, be32(0), be32(0), be64(uint64_t(-1))}),
     "Replay: invalid input event in the log"},
    {"button_7",
     cat({{EVENT_ASYNC, 4, REPLAY_ASYNC_EVENT_INPUT}, be32(1), be32(INPUT_BUTTON__MAX)}),
     "Replay: invalid input event in the log"},
    {"axis_2", cat({{EVENT_ASYNC, 4, REPLAY_ASYNC_EVENT_INPUT}, be32(2), be32(INPUT_AXIS__MAX)}),
     "Replay: invalid input event in the log"},
    {"async_kind_6", {EVENT_ASYNC, 4, 6}, "Unknown ID 6 of replay event"},
};

class BadLogTest : public ReplayTest, public ::testing::WithParamInterface<BadLog> {};

TEST_P(BadLogTest, EndsWithStatusOneAndItsMessage)
{
    const BadLog &c = GetParam();
    // A log may be refused as play fetches its first event or when the checkpoint reads the
    // event's payload; both happen inside the child.
    EXPECT_EXIT(
        {
            play(c.events);
            replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
            exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(Logs, BadLogTest, ::testing::ValuesIn(bad_logs),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReplayTest, LoggedArrayLongerThanTheBufferIsAReadError)
{
    // The end event satisfies the fetch made by play, and the seek then goes just past it, to the
    // array's length. Four bytes are logged for a buffer of three.
    EXPECT_EXIT(
        {
            play(cat({{EVENT_END}, be32(4), {1, 2, 3, 4}}));
            fseek(replay_file, HEADER_SIZE + 1, SEEK_SET);
            uint8_t buf[3];
            replay_get_array(buf, sizeof buf);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "replay read error");
}

TEST_F(ReplayTest, AllocatedArrayBeyondTheLogIsAReadError)
{
    // The length claims nearly 4 GiB while two bytes follow. The cap of 512 MiB on top of present
    // use makes an allocation by the logged length impossible, so the size has to be checked
    // against the file first.
    EXPECT_EXIT(
        {
            play(cat({{EVENT_END}, be32(0xFFFFFFF0u), {1, 2}}));
            // Room for far less than the logged length, as on a small host:
            // allocating it first would abort.
            limit_address_space(512 << 20);
            fseek(replay_file, HEADER_SIZE + 1, SEEK_SET);
            uint8_t *buf;
            size_t size;
            replay_get_array_alloc(&buf, &size);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "replay read error");
}

TEST_F(ReplayTest, WrongVersionIsRefused)
{
    // One below the accepted version, with the rest of the file well formed, so the version alone
    // can be the reason.
    TempFile log("replay-version", cat({be32(0xE02006), Bytes(8, 0), {EVENT_END}}));
    EXPECT_EXIT(replay_enable(log.path().c_str(), REPLAY_MODE_PLAY), ::testing::ExitedWithCode(1),
                "Replay: invalid input log file version");
}

// An -icount option string that replay_configure refuses, with the message expected on standard
// error.
struct BadOptions {
    const char *name;
    const char *text;
    const char *message;
};

const BadOptions bad_options[] = {
    {"junk_mode", "rr=junk,rrfile=/tmp/x", "Invalid icount rr option: junk"},
    {"no_file", "rr=replay", "File name not specified for replay"},
    {"unopenable_file", "rr=replay,rrfile=/nonexistent/dir/r.log",
     "Replay: open /nonexistent/dir/r.log: No such file or directory"},
};

class BadOptionsTest : public ReplayTest, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(BadOptionsTest, EndWithStatusOneAndTheirMessage)
{
    const BadOptions &c = GetParam();
    // Parsing is part of the child's work, so the options it creates need no cleaning up here.
    EXPECT_EXIT(
        {
            ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_icount_opts, c.text, false);
            replay_configure(opts);
            exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(Options, BadOptionsTest, ::testing::ValuesIn(bad_options),
                         [](const auto &info) { return std::string(info.param.name); });

// Without an rr option no log is opened and no mode set, so the test needs none of the fixture's
// clean-up.
TEST(ReplayOptions, PlainIcountLeavesReplayOff)
{
    ZyvaOpts *opts = zyva_opts_parse_noisily(&zyva_icount_opts, "shift=7", false);
    ASSERT_NE(opts, nullptr);
    replay_configure(opts);
    EXPECT_EQ(replay_mode.load(), REPLAY_MODE_NONE);
    zyva_opts_del(opts);
}

} // namespace

namespace {

TEST_F(ReplayTest, StartRefusesTheLastBlockerAndPlainRunsWithoutIcount)
{
    TempFile log("replay-start", "");
    // use_icount is set in the child, so the refusal comes from the blocker and the parent's value
    // does not change.
    EXPECT_EXIT(
        {
            use_icount = 1;
            replay_enable(log.path().c_str(), REPLAY_MODE_RECORD);
            Error *blocker = nullptr;
            error_set_generic(&blocker, "Record/replay feature is not supported for '%s'", "smp");
            replay_add_blocker(blocker);
            replay_start();
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        "Record/replay: Record/replay feature is not supported for 'smp'");
    // Without icount the run is refused before any recording, even though no blocker was added.
    EXPECT_EXIT(
        {
            use_icount = 0;
            replay_enable(log.path().c_str(), REPLAY_MODE_RECORD);
            replay_start();
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Please enable icount to use record/replay");
}

// An I/O thread sizes its wait without the replay lock: it must neither
// read the log nor trip the lock's assertion.
TEST_F(ReplayTest, DeadlineOutsideTheReplayLockLeavesTheLogAlone)
{
    play(cat({{EVENT_CLOCK + int(REPLAY_CLOCK_HOST)}, be64(1000), {EVENT_END}}));
    // The group has no timers, so its deadline is -1, meaning none, in both calls; what differs is
    // whether the log is read.
    TimerListGroup tlg = {};
    timerlistgroup_init(&tlg, nullptr, nullptr);
    std::thread io([&] { EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1); });
    io.join();
    // The clock event is still the next one, so the other thread's call left the log where it was.
    EXPECT_EQ(replay_state.data_kind, uint32_t(EVENT_CLOCK + int(REPLAY_CLOCK_HOST)));
    // The lock's holder reads the log as it sizes its wait.
    EXPECT_EQ(timerlistgroup_deadline_ns(&tlg), -1);
    // This call, made with the lock held, consumed the host clock's reading and so reached the end
    // event.
    EXPECT_EQ(replay_state.data_kind, uint32_t(EVENT_END));
    timerlistgroup_deinit(&tlg);
}

// Start-up holds the big lock when the log is opened.
TEST_F(ReplayTest, EnableTakesTheReplayLockUnderTheBigLock)
{
    TempFile log("replay-biglock", "");
    // Taken before the replay lock to reproduce the order at start-up; the call has to succeed in
    // it and not trip a check on lock order.
    zyva_mutex_lock_iothread();
    replay_enable(log.path().c_str(), REPLAY_MODE_RECORD);
    EXPECT_TRUE(replay_mutex_locked());
    // Only the big lock goes here. The replay lock stays with the test until TearDown's finish.
    zyva_mutex_unlock_iothread();
}

TEST_F(ReplayTest, StartWithIcountQueuesEvents)
{
    TempFile log("replay-started", "");
    use_icount = 1;
    replay_enable(log.path().c_str(), REPLAY_MODE_RECORD);
    // Calls replay_start instead of the fixture's start, because the point is that it enables
    // events itself.
    replay_start();
    // A global that later tests read, so it is put back before the check.
    use_icount = 0;
    EXPECT_TRUE(replay_events_enabled());
}

} // namespace

namespace {

// A feature that cannot be recorded, the code that turns it on, and the name that the refusal
// gives it.
struct Blocked {
    const char *name;
    // A plain function pointer; the rows use lambdas without captures, which convert to it.
    void (*make)();
    const char *feature;
};

const Blocked blocked_features[] = {
    {"two_vcpus", [] { smp_parse(zyva_opts_parse_noisily(&zyva_smp_opts, "cpus=2", false)); },
     "smp"},
    {"local_time",
     [] { configure_rtc(zyva_opts_parse_noisily(&zyva_rtc_opts, "base=localtime", false)); },
     "-rtc base=localtime"},
    {"bt_hci", [] { bt_new_hci(bt_scatternet_find(0)); }, "-bt hci"},
};

class BlockedFeatureTest : public ReplayTest, public ::testing::WithParamInterface<Blocked> {};

TEST_P(BlockedFeatureTest, StopsTheStartOfRecording)
{
    const Blocked &c = GetParam();
    TempFile log("replay-blocked", "");
    // The feature is set up before the log is opened, so its blocker has to be kept from a time
    // when replay is still off and be found by replay_start.
    EXPECT_EXIT(
        {
            use_icount = 1;
            c.make();
            replay_enable(log.path().c_str(), REPLAY_MODE_RECORD);
            replay_start();
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        std::string("Record/replay: Record/replay feature is not supported for '") + c.feature +
            "'");
}

INSTANTIATE_TEST_SUITE_P(Features, BlockedFeatureTest, ::testing::ValuesIn(blocked_features),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST_F(ReplayTest, AudioInLogsTheRingFromItsWrapInOrderAndRestoresIt)
{
    constexpr int ring = 1024;
    std::vector<MixSample> samples(ring);
    for (int i = 0; i < ring; i++) {
        // Left and right differ in sign, so a swap of the channels or a loss of the sign would
        // show.
        samples[i] = MixSample{i, -i};
    }
    TempFile log("replay-audio", "");
    start(log.path(), REPLAY_MODE_RECORD);
    int recorded = 20;
    int wpos = 10;
    // The 20 newest samples end before position 10, so they begin at 10 - 20 + 1024 = 1014, run to
    // 1023 and go on from 0 to 9.
    replay_audio_in(&recorded, samples.data(), &wpos, ring);
    int played = 300;
    replay_audio_out(&played, ring);
    finish();

    // The event holds the sample count, then the write position, then the samples themselves.
    Bytes expected = cat({header, {EVENT_AUDIO_IN}, be32(20), be32(10)});
    for (int pos : {1014, 1015, 1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 0, 1, 2, 3, 4, 5,
                    6, 7, 8, 9}) {
        // Left, then right, as 64-bit values. The negative right channel is stored in two's
        // complement, so -1 becomes eight FF bytes.
        expected = cat({expected, be64(uint64_t(pos)), be64(uint64_t(-pos))});
    }
    expected = cat({expected, {EVENT_AUDIO_OUT}, be32(300), {EVENT_END}});
    EXPECT_EQ(read_file(log.path()), expected);

    // Starts out all zero, so a sample that was restored can be told from one left alone.
    std::vector<MixSample> restored(ring);
    play(Bytes(expected.begin() + HEADER_SIZE, expected.end()));
    // Zeroed so that the values 20 and 10 checked below can only have come from the log.
    recorded = 0;
    wpos = 0;
    replay_audio_in(&recorded, restored.data(), &wpos, ring);
    EXPECT_EQ(recorded, 20);
    EXPECT_EQ(wpos, 10);
    EXPECT_EQ(restored[1014].l, 1014);
    EXPECT_EQ(restored[9].r, -9);
    // Position 10 is the first one after the recorded stretch and must not be written.
    EXPECT_EQ(restored[10].l, 0);
    played = 0;
    replay_audio_out(&played, ring);
    EXPECT_EQ(played, 300);
}

// An audio event that does not fit the ring, or another event where audio was due.
struct BadAudio {
    const char *name;
    Bytes events;
    // Chooses the reader: replay_audio_out when true, replay_audio_in otherwise.
    bool out;
    const char *message;
};

// The test's ring has 64 samples. For input, a count or a position of 64 is already refused; for
// output the row uses 65. Negative values are separate rows because they would slip through a
// check of the upper bound alone.
const BadAudio bad_audio[] = {
    {"out_above_the_ring", cat({{EVENT_AUDIO_OUT}, be32(65)}), true,
     "Replay: invalid audio out event in the log"},
    {"out_negative", cat({{EVENT_AUDIO_OUT}, be32(uint32_t(-1))}), true,
     "Replay: invalid audio out event in the log"},
    {"out_missing", {EVENT_INTERRUPT}, true, "Missing audio out event in the replay log"},
    {"in_count_negative", cat({{EVENT_AUDIO_IN}, be32(uint32_t(-5)), be32(0)}), false,
     "Replay: invalid audio in event in the log"},
    {"in_count_of_the_ring", cat({{EVENT_AUDIO_IN}, be32(64), be32(0)}), false,
     "Replay: invalid audio in event in the log"},
    {"in_position_of_the_ring", cat({{EVENT_AUDIO_IN}, be32(1), be32(64)}), false,
     "Replay: invalid audio in event in the log"},
    {"in_missing", {EVENT_INTERRUPT}, false, "Missing audio in event in the replay log"},
};

class BadAudioTest : public ReplayTest, public ::testing::WithParamInterface<BadAudio> {};

TEST_P(BadAudioTest, EndsWithStatusOneAndItsMessage)
{
    const BadAudio &c = GetParam();
    // Opening the log does not refuse these rows' events; the refusal comes when the audio reader
    // compares them with the ring size it was given.
    EXPECT_EXIT(
        {
            play(c.events);
            MixSample ring[64] = {};
            int count = 0;
            int wpos = 0;
            if (c.out) {
                replay_audio_out(&count, 64);
            } else {
                replay_audio_in(&count, ring, &wpos, 64);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(Logs, BadAudioTest, ::testing::ValuesIn(bad_audio),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Stand-ins for the devices and filters: only their addresses are used.
Chardev *fake_chardev(int n)
{
    // Static, so an address registered in one test stays valid for the registries, which outlive
    // the tests. n must be 0 to 3.
    static Chardev devices[4];
    return &devices[n];
}

NetFilterState *fake_filter(int n)
{
    // The same holds for filters: n is 0 to 3 and the addresses last as long as the program.
    static NetFilterState filters[4];
    return &filters[n];
}

TEST_F(ReplayTest, CharacterInputIsLoggedAtTheCheckpointAndReplayedToItsDevice)
{
    TempFile log("replay-char", "");
    start(log.path(), REPLAY_MODE_RECORD);
    // Two devices are registered and the second is written to, so that delivery to the wrong one
    // would show.
    replay_register_char_driver(fake_chardev(0));
    replay_register_char_driver(fake_chardev(1));
    const uint8_t bytes[] = {'h', 'i'};
    replay_chr_be_write(fake_chardev(1), bytes, 2);
    // Queued only: the front end gets the bytes at the checkpoint.
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(received, (std::vector<Received>{{fake_chardev(1), 0, {'h', 'i'}}}));
    finish();

    Bytes logged = read_file(log.path());
    // One byte of checkpoint, three of async header, one of device index, four of length, the two
    // characters and the end event make 12.
    ASSERT_EQ(logged.size(), HEADER_SIZE + 12u);
    // The device is named by its registration index.
    uint8_t index = logged[HEADER_SIZE + 4];
    EXPECT_EQ(logged, cat({header,
                           {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_VIRTUAL), EVENT_ASYNC,
                            CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_CHAR_READ, index},
                           be32(2),
                           {'h', 'i', EVENT_END}}));

    // Replay: host input is not seen here (the device layer drops it); the
    // logged bytes reach the same device at the same checkpoint.
    received.clear();
    // The registrations survive finish, so the logged index still leads to the same device without
    // registering again.
    play(Bytes(logged.begin() + HEADER_SIZE, logged.end()));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_EQ(received, (std::vector<Received>{{fake_chardev(1), 0, {'h', 'i'}}}));
}

TEST_F(ReplayTest, CharacterWritesAndReadsAreLoggedInLine)
{
    TempFile log("replay-charw", "");
    start(log.path(), REPLAY_MODE_RECORD);
    test_icount = 3;
    // These calls write their events at once instead of queuing them for a checkpoint, which is
    // why the expected log has none.
    replay_char_write_event_save(4, 2);
    const uint8_t bytes[] = {7, 8};
    replay_char_read_all_save_buf(bytes, 2);
    // An error takes the place of the data and has an event kind of its own, holding the negative
    // code as 32 bits.
    replay_char_read_all_save_error(-5);
    finish();
    Bytes expected = cat({header, {EVENT_INSTRUCTION}, be32(3), {EVENT_CHAR_WRITE}, be32(4),
                          be32(2), {EVENT_CHAR_READ_ALL}, be32(2), {7, 8},
                          {EVENT_CHAR_READ_ALL_ERROR}, be32(uint32_t(-5)), {EVENT_END}});
    EXPECT_EQ(read_file(log.path()), expected);

    play(Bytes(expected.begin() + HEADER_SIZE, expected.end()));
    // The first event is due at instruction 3; with the count still at 0 the write event would not
    // be found.
    test_icount = 3;
    int res = 0;
    int offset = 0;
    replay_char_write_event_load(&res, &offset);
    EXPECT_EQ(res, 4);
    EXPECT_EQ(offset, 2);
    uint8_t buf[2] = {};
    // Returns the number of bytes loaded, or the logged negative error, as the next read does.
    EXPECT_EQ(replay_char_read_all_load(buf, 2), 2);
    EXPECT_EQ(Bytes(buf, buf + 2), Bytes({7, 8}));
    EXPECT_EQ(replay_char_read_all_load(buf, 2), -5);
}

TEST_F(ReplayTest, PacketsOfARemovedFilterKeepTheIndexesOfTheOthers)
{
    TempFile log("replay-net", "");
    start(log.path(), REPLAY_MODE_RECORD);
    ReplayNetState *first = replay_register_net(fake_filter(0));
    ReplayNetState *second = replay_register_net(fake_filter(1));
    // Copied so that the expected log can be built from it; its value depends on the filters
    // registered by earlier tests.
    uint32_t second_index = second->index;
    EXPECT_EQ(second_index, first->index + 1);
    // Removing the first filter must not shift the second one's index, or the logged packet would
    // name another filter.
    replay_unregister_net(first);
    uint8_t part1[] = {1, 2};
    uint8_t part2[] = {3};
    // A packet in two pieces, of two bytes and one, to show that it is logged and passed on
    // joined.
    struct iovec iov[] = {{part1, 2}, {part2, 1}};
    replay_net_packet_event(second, 4, iov, 2);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    // Passed on as one buffer, past the filter that queued it.
    EXPECT_EQ(received, (std::vector<Received>{{fake_filter(1), 4, {1, 2, 3}}}));
    finish();
    // After the filter's index come the flags, 4, and the total length, 3, each as 32 bits.
    Bytes expected = cat({header,
                          {EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_HOST), EVENT_ASYNC,
                           CHECKPOINT_CLOCK_HOST, REPLAY_ASYNC_EVENT_NET, uint8_t(second_index)},
                          be32(4),
                          be32(3),
                          {1, 2, 3, EVENT_END}});
    EXPECT_EQ(read_file(log.path()), expected);

    received.clear();
    // The second filter is still registered, so its index resolves in the replay.
    play(Bytes(expected.begin() + HEADER_SIZE, expected.end()));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(received, (std::vector<Received>{{fake_filter(1), 4, {1, 2, 3}}}));
    replay_unregister_net(second);
}

TEST_F(ReplayTest, NetworkEventOfAnotherCheckpointStaysPending)
{
    // Registered before the log is made, since the event has to name the index this run gave it.
    ReplayNetState *rns = replay_register_net(fake_filter(2));
    play(cat({{EVENT_ASYNC, CHECKPOINT_CLOCK_HOST, REPLAY_ASYNC_EVENT_NET, uint8_t(rns->index)},
              be32(0),
              be32(1),
              {9, EVENT_END}}));
    // The event's header has been read by now but is kept, so the packet is not lost when its own
    // checkpoint comes.
    EXPECT_FALSE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(received, (std::vector<Received>{{fake_filter(2), 0, {9}}}));
    replay_unregister_net(rns);
}

// Input from outside that arrives while the machine is stopped, by kind.
struct StoppedInput {
    const char *name;
    // Expected as the fourth byte after the log's header.
    ReplayAsyncEventKind kind;
    // Takes the filter because packets need one; the other kinds ignore it.
    void (*send)(ReplayNetState *filter);
    // How much of that kind reached the machine.
    size_t (*delivered)();
};

void send_key(ReplayNetState *)
{
    // The event and its key live on the stack and are gone when this returns, while delivery comes
    // later, so the hook has to copy them.
    KeyValue key = {};
    key.type = KEY_VALUE_KIND_ZCODE;
    key.u.zcode.data = ZKeyCode(30);
    InputKeyEvent key_event = {&key, true};
    InputEvent evt = {};
    evt.type = INPUT_EVENT_KIND_KEY;
    evt.u.key.data = &key_event;
    replay_input_event_hook(nullptr, &evt);
}

// Each row counts its deliveries in the place where that kind arrives: keys and syncs have their
// own counters, while characters and packets both land in received.
const StoppedInput stopped_inputs[] = {
    {"key", REPLAY_ASYNC_EVENT_INPUT, send_key, [] { return delivered_keys.size(); }},
    {"sync", REPLAY_ASYNC_EVENT_INPUT_SYNC, [](ReplayNetState *) { replay_input_sync_hook(); },
     [] { return size_t(syncs); }},
    {"char", REPLAY_ASYNC_EVENT_CHAR_READ,
     [](ReplayNetState *) {
         const uint8_t byte = 'x';
         replay_chr_be_write(fake_chardev(2), &byte, 1);
     },
     [] { return received.size(); }},
    {"packet", REPLAY_ASYNC_EVENT_NET,
     [](ReplayNetState *filter) {
         uint8_t byte = 7;
         struct iovec iov = {&byte, 1};
         replay_net_packet_event(filter, 0, &iov, 1);
     },
     [] { return received.size(); }},
};

// Makes gtest print the row's name instead of the bytes of the struct.
void PrintTo(const StoppedInput &c, std::ostream *os)
{
    *os << c.name;
}

class StoppedInputTest : public ReplayTest, public ::testing::WithParamInterface<StoppedInput> {};

// A device that took it at once would differ from the replayed one, which
// only has the log.
TEST_P(StoppedInputTest, WaitsForTheNextCheckpointAndIsLoggedThere)
{
    const StoppedInput &c = GetParam();
    // Registered for all kinds, although only the packet row uses it, to keep the test's body the
    // same.
    ReplayNetState *filter = replay_register_net(fake_filter(3));
    TempFile log("replay-stopped", "");
    start(log.path(), REPLAY_MODE_RECORD);
    replay_register_char_driver(fake_chardev(2));
    // Disabling events is what stopping the machine does to the queue. With nothing queued yet, it
    // writes nothing to the log.
    replay_disable_events();
    c.send(filter);
    EXPECT_EQ(c.delivered(), 0u);
    // The input is neither delivered nor dropped while events are disabled; it waits in the queue.
    EXPECT_TRUE(replay_has_events());
    // The main loop runs the host clock's timers while the machine stays
    // stopped.
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(c.delivered(), 1u);
    finish();
    Bytes logged = read_file(log.path());
    // Guards the slice below, which would otherwise run past the end of a log that is too short.
    ASSERT_GT(logged.size(), size_t(HEADER_SIZE) + 4);
    // Compares the checkpoint and the async header only, because the payload differs from kind to
    // kind.
    EXPECT_EQ(Bytes(logged.begin() + HEADER_SIZE, logged.begin() + HEADER_SIZE + 4),
              (Bytes{EVENT_CHECKPOINT + int(CHECKPOINT_CLOCK_HOST), EVENT_ASYNC,
                     CHECKPOINT_CLOCK_HOST, uint8_t(c.kind)}));

    // All three are cleared, as the rows count in different ones.
    delivered_keys.clear();
    syncs = 0;
    received.clear();
    play(Bytes(logged.begin() + HEADER_SIZE, logged.end()));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(c.delivered(), 1u);
    replay_unregister_net(filter);
}

INSTANTIATE_TEST_SUITE_P(Logs, StoppedInputTest, ::testing::ValuesIn(stopped_inputs),
                         [](const auto &info) { return std::string(info.param.name); });

// Events naming a device or filter this run does not have.
TEST_F(ReplayTest, LoggedDevicesAndFiltersMustExist)
{
    // Far fewer than 200 devices are registered in this process, so the index names none.
    EXPECT_EXIT(
        {
            play(cat({{EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_CHAR_READ, 200},
                      be32(1),
                      {'x', EVENT_END}}));
            replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Replay: cannot find char driver");
    // Likewise 255, the highest index that a byte can hold, is not in use.
    EXPECT_EXIT(
        {
            play(cat({{EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_NET, 255},
                      be32(0),
                      be32(1),
                      {'x', EVENT_END}}));
            replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Replay: cannot find net filter 255");
    // The index was valid once, and its removal has to leave it without a filter. The message is
    // matched by pattern because the number depends on earlier registrations.
    EXPECT_EXIT(
        {
            ReplayNetState *gone = replay_register_net(fake_filter(3));
            uint8_t index = uint8_t(gone->index);
            replay_unregister_net(gone);
            play(cat({{EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_NET, index},
                      be32(0),
                      be32(1),
                      {'x', EVENT_END}}));
            replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Replay: cannot find net filter [0-9]+");
    // A packet longer than the rest of the log is not allocated.
    EXPECT_EXIT(
        {
            ReplayNetState *rns = replay_register_net(fake_filter(3));
            play(cat({{EVENT_ASYNC, CHECKPOINT_CLOCK_VIRTUAL, REPLAY_ASYNC_EVENT_NET,
                       uint8_t(rns->index)},
                      be32(0),
                      be32(0xFFFFFFF0u),
                      {'x', EVENT_END}}));
            limit_address_space(512 << 20);
            replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "replay read error");
}

// The log names devices and filters in one byte: a 257th is refused.
TEST_F(ReplayTest, RegistriesHoldWhatOneByteCanName)
{
    TempFile log("replay-many", "");
    EXPECT_EXIT(
        {
            start(log.path(), REPLAY_MODE_RECORD);
            for (int i = 0; i < 300; i++) {
                // The same four devices are registered over and over; repeats take new indexes, so
                // 300 rounds go past the 256 that fit.
                replay_register_char_driver(fake_chardev(i % 4));
            }
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Replay: too many character devices");
    EXPECT_EXIT(
        {
            for (int i = 0; i < 300; i++) {
                // Filters have a registry of their own, and filling it needs no open log.
                replay_register_net(fake_filter(i % 4));
            }
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Replay: too many network filters");
}

TEST_F(ReplayTest, CharacterReadLongerThanTheBufferEndsTheReplay)
{
    // The logged read has five bytes for a buffer of four. It ends the replay instead of being cut
    // to fit, since the guest would then see other data than in the recording.
    EXPECT_EXIT(
        {
            play(cat({{EVENT_CHAR_READ_ALL}, be32(5), {1, 2, 3, 4, 5, EVENT_END}}));
            uint8_t buf[4];
            replay_char_read_all_load(buf, 4);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Replay: character read of 5 bytes exceeds the buffer");
    // An interrupt stands where the read was due, so the replay has left the recording's course
    // and ends.
    EXPECT_EXIT(
        {
            play({EVENT_INTERRUPT, EVENT_END});
            uint8_t buf[4];
            replay_char_read_all_load(buf, 4);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Missing character read all event in the replay log");
    // The same for a character write whose event is not the next one.
    EXPECT_EXIT(
        {
            play({EVENT_INTERRUPT, EVENT_END});
            int res;
            int offset;
            replay_char_write_event_load(&res, &offset);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Missing character write event in the replay log");
}

// Returns the replay state as a snapshot would store it. Saving also notes the log's current
// position in replay_state, which is what loading goes back to.
std::vector<uint8_t> save_replay_state()
{
    GByteArray *bytes = g_byte_array_new();
    ZYVAFile *out = zyva_file_new_output_buffer(bytes);
    EXPECT_EQ(vmstate_save_state(out, &vmstate_replay, &replay_state, nullptr), 0);
    // Closed before the bytes are read, so that nothing written is still waiting in the file's
    // buffer.
    zyva_file_close(out);
    // Copied out because the array and its data are freed on the next line.
    std::vector<uint8_t> v(bytes->data, bytes->data + bytes->len);
    g_byte_array_free(bytes, true);
    return v;
}

// Loads over the live replay_state, which moves the open log to the saved position. The result is
// left to the caller: 0 means success.
int load_replay_state(const std::vector<uint8_t> &state)
{
    ZYVAFile *in = zyva_file_new_input_buffer(std::span<const uint8_t>(state));
    int ret = vmstate_load_state(in, &vmstate_replay, &replay_state, 1);
    zyva_file_close(in);
    return ret;
}

TEST_F(ReplayTest, SnapshotWhileRecordingPutsTheLogBackWhereItWasTaken)
{
    TempFile log("replay-snap", "");
    start(log.path(), REPLAY_MODE_RECORD);
    test_icount = 10;
    EXPECT_TRUE(replay_interrupt());
    std::vector<uint8_t> saved = save_replay_state();
    long at = ftell(replay_file);
    EXPECT_EQ(replay_state.file_offset, uint64_t(at));
    // Recording goes on past the snapshot, so that loading has something to take back.
    test_icount = 30;
    EXPECT_TRUE(replay_exception());
    EXPECT_GT(ftell(replay_file), at);
    ASSERT_EQ(load_replay_state(saved), 0);
    // Both the file position and the instruction count return to the snapshot, or the next gap
    // would be counted from 30.
    EXPECT_EQ(ftell(replay_file), at);
    EXPECT_EQ(replay_state.current_step, 10u);
    // The recording goes on from the snapshot's instruction count.
    test_icount = 15;
    // Written over the earlier exception: its gap was 30 - 10 = 20, the new one is 15 - 10 = 5.
    // Both take six bytes, so nothing of the old event is left after the end.
    EXPECT_TRUE(replay_exception());
    finish();
    EXPECT_EQ(read_file(log.path()),
              cat({header, {EVENT_INSTRUCTION}, be32(10), {EVENT_INTERRUPT, EVENT_INSTRUCTION},
                   be32(5), {EVENT_EXCEPTION, EVENT_END}}));
}

TEST_F(ReplayTest, SnapshotOfARecordingLoadedForReplayFetchesTheNextEvent)
{
    TempFile log("replay-snapplay", "");
    start(log.path(), REPLAY_MODE_RECORD);
    test_icount = 10;
    EXPECT_TRUE(replay_interrupt());
    std::vector<uint8_t> saved = save_replay_state();
    test_icount = 12;
    EXPECT_TRUE(replay_exception());
    finish();
    Bytes logged = read_file(log.path());
    // This puts the player at the start of the log, before the interrupt that the snapshot already
    // contains.
    play(Bytes(logged.begin() + HEADER_SIZE, logged.end()));
    ASSERT_EQ(load_replay_state(saved), 0);
    // The log continues after the interrupt, at instruction 10.
    test_icount = 10;
    // Loading has to skip the events before the snapshot and fetch the one after it: 12 - 10 = 2
    // instructions remain until the exception.
    EXPECT_EQ(instructions(), 2);
    test_icount = 12;
    replay_account_executed_instructions();
    EXPECT_TRUE(replay_exception());
}

TEST_F(ReplayTest, NoSnapshotWhileEventsAreQueued)
{
    // With replay off there is no queue to lose, so a snapshot is allowed.
    EXPECT_TRUE(replay_can_snapshot());
    TempFile log("replay-nosnap", "");
    start(log.path(), REPLAY_MODE_RECORD);
    EXPECT_TRUE(replay_can_snapshot());
    replay_input_sync_hook();
    // A queued event is in neither the log nor the saved state, so a snapshot taken now would lose
    // it.
    EXPECT_FALSE(replay_can_snapshot());
    ::testing::internal::CaptureStderr();
    Error *err = nullptr;
    // Fails with a negative result and a message on standard error, while err stays null; a caller
    // has to look at the result.
    EXPECT_LT(save_snapshot("s", &err), 0);
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Record/replay does not allow making snapshot right now. Try once more "
                       "later."),
              std::string::npos)
        << out;
    EXPECT_EQ(err, nullptr);
    // Runs the queued sync, after which the queue is empty and snapshots are allowed again.
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL));
    EXPECT_TRUE(replay_can_snapshot());
}

} // namespace

namespace {

// The log as an outside reader (python3 struct) decodes it.
std::string decoded(const std::string &path)
{
    // The path is in single quotes because popen hands the line to a shell.
    std::string cmd = std::string(PYTHON3 " " LOG_FORM " '") + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // The test for p keeps a failed popen from being read; the failure has been noted above.
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    // A non-zero exit status of the reader fails the test and shows what it printed up to then.
    EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
    return out;
}

TEST_F(ReplayTest, OutsideReaderDecodesTheLog)
{
    TempFile log("replay-form", "");
    start(log.path(), REPLAY_MODE_RECORD);
    replay_register_char_driver(fake_chardev(2));
    test_icount = 7;
    EXPECT_TRUE(replay_interrupt());
    test_icount = 1007;
    EXPECT_TRUE(replay_exception());
    EXPECT_TRUE(replay_exception());
    InputEvent *evt = g_new0(InputEvent, 1);
    evt->type = INPUT_EVENT_KIND_KEY;
    evt->u.key.data = g_new0(InputKeyEvent, 1);
    evt->u.key.data->down = true;
    evt->u.key.data->key = g_new0(KeyValue, 1);
    evt->u.key.data->key->type = KEY_VALUE_KIND_ZCODE;
    evt->u.key.data->key->u.zcode.data = ZKeyCode(30);
    replay_input_event_hook(nullptr, evt);
    // The hook has its own copy by now, so the key below is still logged after this.
    zapi_free_InputEvent(evt);
    const uint8_t bytes[] = {0xab};
    replay_chr_be_write(fake_chardev(2), bytes, 1);
    // Appears in the log as a bare checkpoint; the key and the character wait for the host clock's
    // one.
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_WARP_START));
    EXPECT_TRUE(replay_checkpoint(CHECKPOINT_CLOCK_HOST));
    EXPECT_EQ(replay_save_clock(REPLAY_CLOCK_HOST, 1000), 1000);
    replay_char_write_event_save(-5, 3);
    finish();
    std::string text = decoded(log.path());
    // The device's index depends on what registered before it.
    size_t at = text.find("async 5 3 ");
    ASSERT_NE(at, std::string::npos) << text;
    // The prefix searched for is ten characters long, so the index runs from at + 10 up to the
    // next space.
    std::string index = text.substr(at + 10, text.find(' ', at + 10) - at - 10);
    // The second exception has no instructions line because the count did not move. The -5 must
    // come back signed, although the log stores it as plain 32 bits.
    EXPECT_EQ(text, "instructions 7\n"
                    "interrupt\n"
                    "instructions 1000\n"
                    "exception\n"
                    "exception\n"
                    "checkpoint 0\n"
                    "checkpoint 5\n"
                    "async 5 1 key code 30 1\n"
                    "async 5 3 " +
                        index +
                        " ab\n"
                        "clock 0 1000\n"
                        "char-write -5 3\n"
                        "end\n");
}

// The vCPU takes the replay lock again as soon as it gives it up between two
// runs; the main loop, waiting for it meanwhile, must still get its turns.
TEST(ReplayLock, AWaiterGetsItsTurnsWhileTheHolderRetakesTheLockAtOnce)
{
    using namespace std::chrono_literals;
    // Set directly, without a log: the test is about the lock alone. Reset at the end for the
    // tests that follow.
    replay_mode = REPLAY_MODE_RECORD;
    // Each of the holder's turns keeps the lock 20 us; the waiter's 100 turns
    // come after at most about a quarter of a millisecond each.
    constexpr int WAITER_TURNS = 100;
    // Keeps a starved waiter from hanging the test: after 50000 turns of 20 us, about one second,
    // the holder gives up, and the check at the end fails.
    constexpr int HOLDER_TURNS_CAP = 50000;
    std::atomic<int> holder_turns{0};
    std::atomic<bool> waiter_done{false};
    std::thread holder([&] {
        while (!waiter_done.load() && holder_turns.load() < HOLDER_TURNS_CAP) {
            replay_mutex_lock();
            holder_turns++;
            // Spins instead of sleeping, so that the holder stays on its processor and asks for
            // the lock again straight after giving it up.
            const auto until = std::chrono::steady_clock::now() + 20us;
            while (std::chrono::steady_clock::now() < until) {
            }
            replay_mutex_unlock();
        }
    });
    // The waiter starts once the holder has had a turn; otherwise it could finish its turns before
    // there was any contest for the lock.
    while (holder_turns.load() == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < WAITER_TURNS; i++) {
        // The turn is just getting the lock: it is given back at once, as waiting for it is what
        // is measured.
        replay_mutex_lock();
        replay_mutex_unlock();
        // Work of the waiter's own between its turns, without the lock.
        const auto until = std::chrono::steady_clock::now() + 50us;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    // Has to come before the join, since it is what ends the holder's loop ahead of the cap.
    waiter_done = true;
    holder.join();
    replay_mode = REPLAY_MODE_NONE;
    // Staying below the cap shows that the waiter finished its 100 turns while the holder was
    // still competing, not because it had stopped.
    EXPECT_LT(holder_turns.load(), HOLDER_TURNS_CAP);
}

} // namespace
