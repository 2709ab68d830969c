// The front end: binding, handlers and the opened event, open state,
// reads, control requests, descriptor passing, watches, and a
// multiplexer's slots.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "char-fixture.h"
#include "replay-session.h"
#include "chardev/char-io.h"
#include "chardev/char-mux.h"
#include "io/channel-file.h"
#include "io/channel.h"
#include "sysemu/replay.h"

namespace {

// Drives the zyva_chr_fe_* calls through a front end bound to a device and checks both ends of the
// link. Most devices here are the scripted fixture, whose slots log what reaches them and answer
// from queues, while a pipe-reading device and a multiplexer cover gated input and slot handling.
// A typical test creates the device, binds a record, installs handlers and then compares the
// fixture's logs with the bytes and events the recorder collected. The record is released before
// the device goes away. The replay mode and the fixture's open flag are process-wide, so they are
// put back after each test.
class CharFrontEndTest : public ::testing::Test {
protected:
    // Types have to be registered before a device can be created by type name; repeated calls cost
    // nothing, as the registration runs once per process.
    void SetUp() override { char_test_init(); }
    void TearDown() override
    {
        replay_mode = REPLAY_MODE_NONE;
        fixture_open_closed = false;
    }
};

// A fixture device without id and a front end bound to it, both gone after
// the test.
class CharBoundFrontEndTest : public CharFrontEndTest {
protected:
    // The base runs first because new_fixture() needs the registered types. attach() already
    // leaves traces before the test body starts: events holds one CHR_EVENT_OPENED and
    // fe_open_calls holds one 1, so expectations in the tests count from there.
    void SetUp() override
    {
        CharFrontEndTest::SetUp();
        chr = new_fixture();
        fe.attach(chr);
    }
    void TearDown() override
    {
        // Unbinding comes before the reference is dropped, so the record never points to a freed
        // device. The recorder's destructor calls deinit again later, by then on a record whose
        // chr is null.
        zyva_chr_fe_deinit(&fe.fe, false);
        object_unref(OBJECT(chr));
        CharFrontEndTest::TearDown();
    }

    Chardev *chr = nullptr;
    RecordingFrontEnd fe;
};

// A device that reads a pipe through the gated input watch, the way every
// channel back-end feeds its front end.
#define TYPE_CHARDEV_PIPE_IN "chardev-pipein"

struct PipeInChardev {
    Chardev parent;
    // Set by the test after creation and before any handlers are installed, since the update slot
    // passes it to the watch. The device holds this reference until pipe_in_finalize().
    ZIOChannel *ioc;
};

PipeInChardev *pipe_in(Chardev *chr)
{
    return OBJECT_CHECK(PipeInChardev, chr, TYPE_CHARDEV_PIPE_IN);
}

// Gate of the input watch: the answer is the front end's remaining room, and while it is 0 the
// pipe is not polled, so unread bytes stay in the kernel.
int pipe_in_can_read(void *opaque)
{
    return zyva_chr_be_can_write(static_cast<Chardev *>(opaque));
}

// Reads at most what the front end will take now, so nothing has to be buffered or dropped here.
// With room 4 and "abcdef" in the pipe, one call delivers "abcd" and the next one "ef".
gboolean pipe_in_read(ZIOChannel *ioc, GIOCondition cond, void *opaque)
{
    auto *chr = static_cast<Chardev *>(opaque);
    char buf[64];
    size_t len = std::min(sizeof(buf), size_t(zyva_chr_be_can_write(chr)));
    ssize_t n = zio_channel_read(ioc, buf, len, nullptr);
    // End of the pipe and a failed read are treated alike: both end the watch.
    if (n <= 0) {
        return G_SOURCE_REMOVE;
    }
    zyva_chr_be_write(chr, reinterpret_cast<uint8_t *>(buf), int(n));
    return G_SOURCE_CONTINUE;
}

// Runs whenever handlers change, and moves the watch to the context chosen with them. The old
// watch has to go first, or two sources would compete for the same pipe.
void pipe_in_update_read_handler(Chardev *chr)
{
    chr_remove_input_watch(chr);
    chr->input_source = io_add_watch_poll(chr, pipe_in(chr)->ioc, pipe_in_can_read, pipe_in_read,
                                          chr, chr->main_context);
}

void pipe_in_finalize(Object *obj)
{
    Chardev *chr = CHARDEV(obj);
    // The watch reads through the channel, so it is removed before the channel's reference is
    // dropped.
    chr_remove_input_watch(chr);
    object_unref(OBJECT(pipe_in(chr)->ioc));
}

const TypeRegistration pipe_in_type = {
    .name = TYPE_CHARDEV_PIPE_IN,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(PipeInChardev),
    .instance_finalize = pipe_in_finalize,
    .class_init =
        [](ObjectClass *oc, void *) {
            CHARDEV_CLASS(oc)->chr_update_read_handler = pipe_in_update_read_handler;
        },
};

void pipe_in_register()
{
    type_register_static(&pipe_in_type);
}

// Queues the registration for the module_call_init() in char_test_init(), next to the fixture
// types.
type_init(pipe_in_register)

const uint8_t *bytes(const char *s)
{
    return reinterpret_cast<const uint8_t *>(s);
}

TEST_F(CharFrontEndTest, SecondFrontEndIsRefusedAndTheRecordStaysUnchanged)
{
    Chardev *chr = new_fixture("fe-busy");
    RecordingFrontEnd first;
    first.attach(chr);
    EXPECT_EQ(chr->frontend, &first.fe);
    EXPECT_EQ(first.fe.tag, 0);

    RecordingFrontEnd second;
    // A marker value: a refused bind must leave it alone, whereas a successful one would overwrite
    // it with 0.
    second.fe.tag = 7;
    Error *err = nullptr;
    EXPECT_FALSE(zyva_chr_fe_init(&second.fe, chr, &err));
    EXPECT_EQ(take_error(err), "Device 'fe-busy' is in use");
    EXPECT_EQ(second.fe.chr, nullptr);
    EXPECT_EQ(second.fe.tag, 7);
    EXPECT_EQ(chr->frontend, &first.fe);

    zyva_chr_fe_deinit(&first.fe, false);
    EXPECT_EQ(chr->frontend, nullptr);
    EXPECT_EQ(first.fe.chr, nullptr);
    // A record may bind again after deinit.
    EXPECT_TRUE(zyva_chr_fe_init(&second.fe, chr, &error_abort));
    zyva_chr_fe_deinit(&second.fe, false);
    // A device with an id is held by its parent object, so it is removed by unparenting; devices
    // without id are released with object_unref() instead.
    object_unparent(OBJECT(chr));
}

TEST_F(CharFrontEndTest, BindingToNothingSucceeds)
{
    CharFrontEnd fe = {};
    // Starts non-zero to show that binding to no device still initialises the record.
    fe.tag = 3;
    EXPECT_TRUE(zyva_chr_fe_init(&fe, nullptr, &error_abort));
    EXPECT_EQ(fe.tag, 0);
    EXPECT_FALSE(zyva_chr_fe_has_chardev(&fe));
    EXPECT_FALSE(zyva_chr_fe_backend_open(&fe));
    // Asking for deletion is allowed even though there is no device to delete.
    zyva_chr_fe_deinit(&fe, true);
}

TEST_F(CharFrontEndTest, LateFrontEndOfAnOpenDeviceGetsOpenedAtOnce)
{
    Chardev *chr = new_fixture();
    // fixture_open() leaves be_opened untouched unless fixture_open_closed is set, so a fixture is
    // open from creation, before any front end exists.
    ASSERT_EQ(chr->be_open, 1);
    RecordingFrontEnd fe;
    fe.attach(chr);
    EXPECT_EQ(fe.events, std::vector<ChrEvent>{CHR_EVENT_OPENED});
    EXPECT_TRUE(zyva_chr_fe_backend_open(&fe.fe));
    // Nobody called set_open here: installing handlers is what declares the front end open and
    // passes 1 to the device.
    EXPECT_EQ(fe.fe.fe_open, 1);
    EXPECT_EQ(*fixture(chr)->fe_open_calls, std::vector<int>{1});
    EXPECT_EQ(fixture(chr)->update_read_handler_calls, 1);
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharFrontEndTest, ClosedDeviceSendsNoOpenedEvent)
{
    // Has to be set before creation, because the open slot reads it while the device is being
    // made.
    fixture_open_closed = true;
    Chardev *chr = new_fixture();
    RecordingFrontEnd fe;
    fe.attach(chr);
    EXPECT_TRUE(fe.events.empty());
    EXPECT_FALSE(zyva_chr_fe_backend_open(&fe.fe));
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharBoundFrontEndTest, RemovingAllHandlersDeclaresTheFrontEndClosed)
{
    zyva_chr_fe_set_handlers(&fe.fe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(fe.fe.fe_open, 0);
    // The 1 comes from attach() in SetUp, the 0 from dropping the handlers.
    EXPECT_EQ(*fixture(chr)->fe_open_calls, (std::vector<int>{1, 0}));
    // No opened event for a closed front end, and input no longer reaches it.
    EXPECT_EQ(fe.events, std::vector<ChrEvent>{CHR_EVENT_OPENED});
    zyva_chr_be_write(chr, bytes("x"), 1);
    EXPECT_EQ(fe.in, "");
    EXPECT_EQ(chr->input_source, nullptr);
}

// Input is read only while the front end can take it, and not at all once
// its handlers are gone.
TEST_F(CharFrontEndTest, InputFollowsTheFrontEndsRoomAndStopsWithItsHandlers)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Chardev *chr = zyva_chardev_new(nullptr, TYPE_CHARDEV_PIPE_IN, nullptr, &error_abort);
    // The channel must be in place before set_handlers(), which makes the device build its watch
    // from it.
    pipe_in(chr)->ioc = OBJECT_CHECK(ZIOChannel, zio_channel_file_new_fd(fds[0]), "zio-channel");
    GMainContext *ctx = g_main_context_new();
    // Turns do not block, so a shut gate cannot hang the test; repeating them gives the watch time
    // to arm and to read in several pieces.
    auto spin = [ctx] {
        for (int i = 0; i < 20; i++) {
            g_main_context_iteration(ctx, false);
        }
    };

    RecordingFrontEnd fe;
    // No room yet: the six bytes written below must stay in the pipe although the watch exists.
    fe.room = 0;
    ASSERT_TRUE(zyva_chr_fe_init(&fe.fe, chr, &error_abort));
    fe.set_handlers(ctx);
    ASSERT_NE(chr->input_source, nullptr);
    EXPECT_EQ(g_source_get_context(chr->input_source), ctx);
    ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
    spin();
    EXPECT_EQ(fe.in, "");

    fe.room = 4;
    spin();
    // Four at a time, as the front end allows, until the pipe is empty.
    EXPECT_EQ(fe.in, "abcdef");

    // The device may make its watch again, but without a front end that
    // can read it never arms: the byte stays in the pipe.
    zyva_chr_fe_set_handlers(&fe.fe, nullptr, nullptr, nullptr, nullptr, nullptr, ctx, true);
    ASSERT_EQ(write(fds[1], "g", 1), 1);
    spin();
    EXPECT_EQ(fe.in, "abcdef");
    // If the byte had been consumed after all, the read below fails at once instead of blocking
    // forever.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char left = 0;
    EXPECT_EQ(read(fds[0], &left, 1), 1);
    EXPECT_EQ(left, 'g');

    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
    g_main_context_unref(ctx);
    // The read end was handed to the channel, so the write end is the one left to close.
    close(fds[1]);
}

TEST_F(CharFrontEndTest, SetOpenWithTheCurrentStateCallsNothing)
{
    Chardev *chr = new_fixture();
    CharFrontEnd fe = {};
    ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
    // A zeroed record counts as closed, so this is no change. Of the sequence 0, 1, 1, 0, just the
    // second and the last call reach the device.
    zyva_chr_fe_set_open(&fe, 0);
    EXPECT_TRUE(fixture(chr)->fe_open_calls->empty());
    zyva_chr_fe_set_open(&fe, 1);
    zyva_chr_fe_set_open(&fe, 1);
    zyva_chr_fe_set_open(&fe, 0);
    EXPECT_EQ(*fixture(chr)->fe_open_calls, (std::vector<int>{1, 0}));
    zyva_chr_fe_deinit(&fe, false);
    object_unref(OBJECT(chr));
}

// Devices are optional for users of a front end, so each call needs a defined answer without one.
// Plain transfers report 0 bytes rather than an error, while requests that need a device's answer
// report failure.
TEST_F(CharFrontEndTest, UnboundRecordAnswersNotAvailable)
{
    CharFrontEnd fe = {};
    uint8_t buf[4];
    int fd = 0;
    EXPECT_EQ(zyva_chr_fe_write(&fe, bytes("ab"), 2), 0);
    EXPECT_EQ(zyva_chr_fe_write_all(&fe, bytes("ab"), 2), 0);
    EXPECT_EQ(zyva_chr_fe_read_all(&fe, buf, 4), 0);
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe, 1, nullptr), -ENOTSUP);
    EXPECT_EQ(zyva_chr_fe_get_msgfds(&fe, &fd, 1), -1);
    EXPECT_EQ(zyva_chr_fe_get_msgfd(&fe), -1);
    EXPECT_EQ(zyva_chr_fe_set_msgfds(&fe, &fd, 1), -1);
    // GLib source ids are greater than 0, so 0 can stand for "no watch".
    EXPECT_EQ(zyva_chr_fe_add_watch(&fe, G_IO_OUT, nullptr, nullptr), 0u);
    Error *err = nullptr;
    EXPECT_EQ(zyva_chr_fe_wait_connected(&fe, &err), -1);
    EXPECT_EQ(take_error(err), "missing associated backend");
    // These do nothing, and must not crash.
    zyva_chr_fe_accept_input(&fe);
    zyva_chr_fe_set_echo(&fe, true);
    zyva_chr_fe_set_open(&fe, 1);
    zyva_chr_fe_disconnect(&fe);
    zyva_chr_fe_printf(&fe, "%d", 1);
    zyva_chr_fe_set_handlers(&fe, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true);
    zyva_chr_fe_deinit(&fe, false);
}

TEST_F(CharBoundFrontEndTest, WritesGoThroughTheWritePath)
{
    *fixture(chr)->write_script = {2, 2, 2};
    // A plain write makes one attempt: the device takes "ab", and "cdef" is left to the caller,
    // which does not resend it here.
    EXPECT_EQ(zyva_chr_fe_write(&fe.fe, bytes("abcdef"), 6), 2);
    // write_all keeps going after a short write: the two remaining script steps take "gh" and then
    // "ij".
    EXPECT_EQ(zyva_chr_fe_write_all(&fe.fe, bytes("ghij"), 4), 4);
    EXPECT_EQ(*fixture(chr)->written, "abghij");
}

TEST_F(CharBoundFrontEndTest, PrintfCutsAt4095Bytes)
{
    zyva_chr_fe_printf(&fe.fe, "%s-%d", "id", 42);
    EXPECT_EQ(*fixture(chr)->written, "id-42");
    // The log accumulates over writes, so the first text is cleared before the long one is
    // checked.
    fixture(chr)->written->clear();
    std::string big(5000, 'z');
    zyva_chr_fe_printf(&fe.fe, "%s", big.c_str());
    EXPECT_EQ(*fixture(chr)->written, std::string(4095, 'z'));
}

TEST_F(CharBoundFrontEndTest, ReadAllCollectsRetriesAndStopsAtEndOrError)
{
    uint8_t buf[16] = {};

    *fixture(chr)->read_script = {{"ab", 0}, {"", EAGAIN}, {"cd", 0}};
    // Three device reads serve this call: "ab", an EAGAIN that is retried rather than reported,
    // and "cd".
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "abcd");

    // End of stream returns what was read.
    *fixture(chr)->read_script = {{"x", 0}};
    // After "x" the script is empty and the fixture answers 0, which ends the call with a short
    // count.
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 4), 1);

    *fixture(chr)->read_script = {{"x", 0}, {"", EIO}};
    // An error outweighs earlier progress: the byte already read is not reported.
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 4), -1);
}

// Each scripted step yields one byte, so the request for 20 needs 20 reads. The call gives up
// after the eleventh and returns a short count although the device still holds data, leaving 20 -
// 11 = 9 steps.
TEST_F(CharBoundFrontEndTest, ReadAllStopsAfterElevenPartialReads)
{
    for (int i = 0; i < 20; i++) {
        fixture(chr)->read_script->push_back({std::string(1, char('a' + i)), 0});
    }
    uint8_t buf[20];
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 20), 11);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 11), "abcdefghijk");
    EXPECT_EQ(fixture(chr)->read_script->size(), 9u);
}

TEST_F(CharBoundFrontEndTest, ReadAllIsRecordedAndReplayed)
{
    // Marks the device as one whose reads go through the replay log; it must be set before the
    // session starts recording.
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    uint8_t buf[8] = {};
    ReplaySession session;
    session.record();
    *fixture(chr)->read_script = {{"rec", 0}, {"", EIO}};
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 3), 3);
    // The failure is logged as well, so that replay can reproduce it in the same place.
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 3), -1);

    session.play();
    // Wiped so that "rec" can come from the log alone; the script's "now" would show up if the
    // device were read.
    memset(buf, 0, sizeof(buf));
    *fixture(chr)->read_script = {{"now", 0}};
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "rec");
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 3), -1);
    // The device itself was not read in play mode.
    EXPECT_EQ(fixture(chr)->read_script->size(), 1u);
}

// A log that recorded more than the caller now asks for belongs to another
// run: the program ends before the caller's buffer is overrun.
TEST_F(CharBoundFrontEndTest, ReplayedReadAllNeverOverrunsTheBuffer)
{
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    uint8_t buf[8] = {};
    ReplaySession session;
    session.record();
    *fixture(chr)->read_script = {{"abcdef", 0}};
    EXPECT_EQ(zyva_chr_fe_read_all(&fe.fe, buf, 6), 6);

    session.play();
    memset(buf, 0, sizeof(buf));
    // The child should end inside the call with status 1. Should the call return, the statement
    // exits with 0 or 2, neither of which matches, and 2 tells that the byte past the requested
    // two was overwritten. In the threadsafe style the child runs the test from its start, so it
    // makes its own recording first.
    EXPECT_EXIT(
        {
            zyva_chr_fe_read_all(&fe.fe, buf, 2);
            exit(buf[2] == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(1), "Replay: character read of 6 bytes exceeds the buffer");
}

TEST_F(CharFrontEndTest, IoctlPassesThroughUnlessReplayed)
{
    Chardev *bare = zyva_chardev_new(nullptr, TYPE_CHARDEV_BARE, nullptr, &error_abort);
    CharFrontEnd fe_bare = {};
    ASSERT_TRUE(zyva_chr_fe_init(&fe_bare, bare, &error_abort));
    // The bare type fills no ioctl slot, which gives the same answer as having no device.
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe_bare, 5, nullptr), -ENOTSUP);

    Chardev *chr = new_fixture();
    CharFrontEnd fe = {};
    ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe, 5, nullptr), 0);
    EXPECT_EQ(fixture(chr)->last_ioctl, 5);
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    // The feature alone causes the refusal, with no recording running. last_ioctl staying at 5
    // shows that request 6 never reached the slot.
    EXPECT_EQ(zyva_chr_fe_ioctl(&fe, 6, nullptr), -ENOTSUP);
    EXPECT_EQ(fixture(chr)->last_ioctl, 5);

    zyva_chr_fe_deinit(&fe, false);
    zyva_chr_fe_deinit(&fe_bare, false);
    object_unref(OBJECT(chr));
    object_unref(OBJECT(bare));
}

TEST_F(CharFrontEndTest, MsgfdIsTheOneDescriptorTheDeviceHandsOut)
{
    Chardev *chr = new_fixture();
    CharFrontEnd fe = {};
    ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
    // fixture_init() sets msgfd to -1, so the slot hands out no descriptors and the
    // single-descriptor call turns that into -1.
    EXPECT_EQ(zyva_chr_fe_get_msgfd(&fe), -1);
    fixture(chr)->msgfd = 9;
    EXPECT_EQ(zyva_chr_fe_get_msgfd(&fe), 9);
    int fds[1] = {3};
    EXPECT_EQ(zyva_chr_fe_set_msgfds(&fe, fds, 1), 0);
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    // Unlike an ioctl, this request ends the program on a replayed device, hence the child
    // process.
    EXPECT_EXIT(zyva_chr_fe_get_msgfd(&fe), ::testing::ExitedWithCode(1),
                "Replay: get msgfd is not supported for serial devices yet");
    zyva_chr_fe_deinit(&fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharFrontEndTest, SlotsThatOnlyForwardReachTheClass)
{
    Chardev *chr = new_fixture();
    CharFrontEnd fe = {};
    ASSERT_TRUE(zyva_chr_fe_init(&fe, chr, &error_abort));
    zyva_chr_fe_accept_input(&fe);
    zyva_chr_fe_set_echo(&fe, true);
    zyva_chr_fe_set_echo(&fe, false);
    zyva_chr_fe_disconnect(&fe);
    EXPECT_EQ(fixture(chr)->accept_input_calls, 1);
    EXPECT_EQ(*fixture(chr)->echo_calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(fixture(chr)->disconnect_calls, 1);
    // The fixture class sets no slot for waiting, and that counts as connected.
    EXPECT_EQ(zyva_chr_fe_wait_connected(&fe, &error_abort), 0);
    // Allowed because no replacement callback was installed on this record.
    EXPECT_EQ(zyva_chr_fe_get_driver(&fe), chr);
    zyva_chr_fe_deinit(&fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharFrontEndTest, GetDriverRefusesAFrontEndThatAcceptsReplacements)
{
    Chardev *chr = new_fixture();
    RecordingFrontEnd fe;
    fe.attach(chr, true);
    // A caller keeping the raw device pointer would be left with a stale one after a replacement,
    // so the call asserts that no such callback is set. The pattern accepts either spelling of the
    // null pointer in the assertion's text.
    EXPECT_DEATH(zyva_chr_fe_get_driver(&fe.fe), "chr_be_change == (NULL|nullptr)");
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unref(OBJECT(chr));
}

TEST_F(CharFrontEndTest, WatchIsAttachedToTheContextOfTheHandlers)
{
    Chardev *chr = new_fixture();
    RecordingFrontEnd fe;
    GMainContext *ctx = g_main_context_new();
    ASSERT_TRUE(zyva_chr_fe_init(&fe.fe, chr, &error_abort));
    // Has to precede the watch: it stores ctx in the device, and the watch is attached to the
    // context found there.
    fe.set_handlers(ctx);
    EXPECT_EQ(chr->main_context, ctx);
    int calls = 0;
    guint tag = zyva_chr_fe_add_watch(
        &fe.fe, G_IO_OUT,
        [](void *, GIOCondition, void *data) -> gboolean {
            ++*static_cast<int *>(data);
            return G_SOURCE_REMOVE;
        },
        &calls);
    ASSERT_NE(tag, 0u);
    EXPECT_NE(g_main_context_find_source_by_id(ctx, tag), nullptr);
    // The fixture's watch is an idle source, ready without any real output condition, so a few
    // non-blocking turns are enough; the bound keeps a lost watch from looping forever.
    for (int i = 0; i < 10 && !calls; i++) {
        g_main_context_iteration(ctx, false);
    }
    EXPECT_EQ(calls, 1);
    zyva_chr_fe_deinit(&fe.fe, false);
    g_main_context_unref(ctx);
    object_unref(OBJECT(chr));
}

TEST_F(CharFrontEndTest, DeinitWithDeleteRemovesTheDevice)
{
    Chardev *chr = new_fixture("fe-deleted");
    RecordingFrontEnd fe;
    fe.attach(chr);
    zyva_chr_fe_deinit(&fe.fe, true);
    EXPECT_EQ(fe.fe.chr, nullptr);
    // No release follows, because deinit with deletion has already removed the device and its id.
    EXPECT_EQ(zyva_chr_find("fe-deleted"), nullptr);
}

// A multiplexer hands out four slots by count and never reuses one.
TEST_F(CharFrontEndTest, MultiplexerSlotsAreNotReused)
{
    Chardev *base = new_fixture("fe-mux-base");
    ChardevMux mux = {};
    // The multiplexer finds its base device by id, so the base has to exist first and carry this
    // name.
    mux.chardev = const_cast<char *>("fe-mux-base");
    ChardevBackend backend = {};
    backend.type = CHARDEV_BACKEND_KIND_MUX;
    backend.u.mux.data = &mux;
    Chardev *chr = zyva_chardev_new("fe-mux", TYPE_CHARDEV_MUX, &backend, &error_abort);
    // Busy already, before any front end has bound to one of its slots.
    EXPECT_TRUE(zyva_chr_is_busy(chr));

    RecordingFrontEnd fes[MAX_MUX];
    for (int i = 0; i < MAX_MUX; i++) {
        ASSERT_TRUE(zyva_chr_fe_init(&fes[i].fe, chr, &error_abort));
        // On a multiplexer the tag is the slot index, where a plain device gives 0.
        EXPECT_EQ(fes[i].fe.tag, i);
        EXPECT_EQ(MUX_CHARDEV(chr)->frontends[i], &fes[i].fe);
    }
    zyva_chr_fe_deinit(&fes[1].fe, false);
    EXPECT_EQ(MUX_CHARDEV(chr)->frontends[1], nullptr);
    // Releasing slot 1 empties its pointer but does not lower the count. The count is what the
    // next bind checks, so a fifth front end is refused despite the gap.
    EXPECT_EQ(MUX_CHARDEV(chr)->mux_cnt, MAX_MUX);

    RecordingFrontEnd fifth;
    Error *err = nullptr;
    EXPECT_FALSE(zyva_chr_fe_init(&fifth.fe, chr, &err));
    EXPECT_EQ(take_error(err), "Device 'fe-mux' is in use");

    // Handlers on a slot take the focus.
    fes[2].set_handlers();
    EXPECT_EQ(MUX_CHARDEV(chr)->focus, 2);

    // Slot 1 was released above, so it is left out.
    for (int i : {0, 2, 3}) {
        zyva_chr_fe_deinit(&fes[i].fe, false);
    }
    // The multiplexer sits on top of the base device, so it goes first.
    object_unparent(OBJECT(chr));
    object_unparent(OBJECT(base));
}

} // namespace
