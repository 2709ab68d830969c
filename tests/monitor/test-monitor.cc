// The monitor core on test character devices: output leaves line by line
// as CR LF and what a device does not take waits behind one write watch;
// collected and machine-protocol monitors; suspension; the human session's
// banner, prompt and lines; creation refusals; the selected CPU.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "capture-monitor.h"
#include "chardev/capture-chardev.h"
#include "chardev/char-mux.h"
#include "chardev/frontend-recorder.h"
#include "memory/cpu-fixture.h"
#include "monitor/monitor-internal.h"
#include "sysemu/iothread.h"
#include "take-error.h"
#include "util/main-loop.h"
#include "util/readline.h"
#include "util/thread.h"
#include "zobject/zstring.h"

namespace {

const std::string kBanner = "ZYVA 2.12.0 monitor - type 'help' for more information\r\n";
const std::string kPrompt = "(zyva) ";
const std::string kHelpP =
    "p|print /fmt expr -- print expression value (use $reg for CPU register access)\r\n";

class MonitorCore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        register_chardev_test_types();
    }
    void TearDown() override
    {
        for (CaptureChardev *c : devices_) {
            object_unparent(OBJECT(c));
        }
    }

    CaptureChardev *device(const char *id, int take_limit = 0)
    {
        CaptureChardev *c = capture_new(id, take_limit);
        devices_.push_back(c);
        return c;
    }

    // A human monitor without a line editor bound to c, not listed.
    void bind(Monitor *mon, CaptureChardev *c, bool skip_flush = false)
    {
        monitor_data_init(mon, skip_flush, false);
        ASSERT_TRUE(zyva_chr_fe_init(&mon->chr, CHARDEV(c), &error_abort));
    }

    // Runs the default context until the monitor's output went out.
    static void drain(Monitor *mon)
    {
        for (int i = 0; i < 1000 && zstring_get_length(mon->outbuf); i++) {
            g_main_context_iteration(nullptr, false);
        }
    }

    std::vector<CaptureChardev *> devices_;
};

TEST_F(MonitorCore, EveryLineLeavesAsCrLfAndTheRestWaitsForTheNext)
{
    CaptureChardev *c = device("lines");
    Monitor mon;
    bind(&mon, c);
    monitor_puts(&mon, "a\nb");
    EXPECT_EQ(capture_text(c), "a\r\n");
    EXPECT_STREQ(monitor_outbuf(&mon), "b");
    monitor_printf(&mon, "%d\n", 42);
    EXPECT_EQ(capture_text(c), "a\r\nb42\r\n");
    monitor_puts(&mon, "tail");
    monitor_flush(&mon);
    EXPECT_EQ(capture_text(c), "a\r\nb42\r\ntail");
    EXPECT_STREQ(monitor_outbuf(&mon), "");
    monitor_data_destroy(&mon);
}

TEST_F(MonitorCore, WhatTheDeviceDoesNotTakeWaitsBehindOneWatch)
{
    CaptureChardev *c = device("slow", 3);
    Monitor mon;
    bind(&mon, c);
    // Ten bytes with the carriage return; three go.
    monitor_puts(&mon, "12345678\n");
    EXPECT_EQ(capture_text(c), "123");
    EXPECT_STREQ(monitor_outbuf(&mon), "45678\r\n");
    const unsigned watch = mon.out_watch;
    EXPECT_NE(watch, 0u);
    monitor_puts(&mon, "x");
    monitor_flush(&mon);
    EXPECT_EQ(capture_text(c), "123456");
    EXPECT_EQ(mon.out_watch, watch) << "a second watch";
    // The watch keeps the text flowing until all of it is out.
    drain(&mon);
    EXPECT_EQ(capture_text(c), "12345678\r\nx");
    EXPECT_EQ(mon.out_watch, 0u);

    // A monitor that goes with its watch pending takes the watch along.
    monitor_puts(&mon, "0123456\n");
    ASSERT_NE(mon.out_watch, 0u);
    const unsigned pending = mon.out_watch;
    monitor_data_destroy(&mon);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, pending), nullptr);
}

TEST_F(MonitorCore, ACollectingMonitorWritesNothingToItsDevice)
{
    CaptureChardev *c = device("collect");
    Monitor mon;
    bind(&mon, c, true);
    monitor_puts(&mon, "x\ny\n");
    EXPECT_EQ(capture_text(c), "");
    EXPECT_STREQ(monitor_outbuf(&mon), "x\r\ny\r\n");
    monitor_data_destroy(&mon);
}

TEST_F(MonitorCore, MachineProtocolAndMissingMonitorsGetNoText)
{
    CaptureMonitor zmp(CaptureMonitor::MachineProtocol);
    EXPECT_EQ(monitor_printf(zmp.get(), "text\n"), -1);
    EXPECT_EQ(monitor_fprintf(zmp.get(), "text\n"), 0);
    EXPECT_EQ(zmp.out(), "");
    EXPECT_EQ(monitor_printf(nullptr, "text\n"), -1);
    EXPECT_EQ(monitor_fprintf(nullptr, "text\n"), 0);

    CaptureMonitor human;
    EXPECT_EQ(monitor_printf(human.get(), "%s\n", "text"), 5);
    EXPECT_EQ(human.out(), "text\r\n");
}

TEST_F(MonitorCore, ANonInteractiveMonitorCannotBeSuspended)
{
    CaptureMonitor mon;
    EXPECT_EQ(monitor_suspend(mon.get()), -ENOTTY);
    EXPECT_EQ(mon.get()->suspend_cnt, 0);
    monitor_resume(mon.get());
    EXPECT_EQ(mon.get()->suspend_cnt, 0);
    EXPECT_EQ(monitor_can_read(mon.get()), 1);

    EXPECT_EQ(monitor_read_password(mon.get(), nullptr, nullptr), -ENOTTY);
    EXPECT_EQ(mon.out(), "terminal does not support password prompting\r\n");
}

TEST_F(MonitorCore, AHumanSessionShowsItsBannerPromptAndLines)
{
    CaptureChardev *c = device("human");
    const int open_before = mon_refcount.load();
    ASSERT_TRUE(monitor_init(CHARDEV(c), MONITOR_USE_READLINE, &error_abort));
    Monitor *mon = mon_list.first;
    ASSERT_EQ(zyva_chr_fe_get_driver(&mon->chr), CHARDEV(c));
    // The device was open already: the session starts at once.
    EXPECT_EQ(capture_text(c), kBanner + kPrompt);
    EXPECT_EQ(mon_refcount.load(), open_before + 1);

    capture_clear(c);
    EXPECT_EQ(type_on(CHARDEV(c), "help p\r"), 7u);
    // The line editor echoes; the line runs with the monitor suspended and
    // the prompt comes back when it resumes.
    EXPECT_EQ(capture_text(c).substr(capture_text(c).size() - (kHelpP + kPrompt).size()),
              kHelpP + kPrompt);
    EXPECT_EQ(mon->suspend_cnt, 0);

    // Suspended, it reads nothing; resumed, it shows the prompt again.
    EXPECT_EQ(monitor_suspend(mon), 0);
    EXPECT_EQ(monitor_can_read(mon), 0);
    EXPECT_EQ(type_on(CHARDEV(c), "x"), 0u);
    capture_clear(c);
    monitor_resume(mon);
    EXPECT_EQ(monitor_can_read(mon), 1);
    EXPECT_EQ(capture_text(c), kPrompt);

    EXPECT_EQ(monitor_read_password(mon, nullptr, nullptr), 0);
    EXPECT_TRUE(mon->rs->read_password);
    EXPECT_STREQ(mon->rs->prompt, "Password: ");
    monitor_read_command(mon, false);

    zyva_chr_be_event(CHARDEV(c), CHR_EVENT_CLOSED);
    EXPECT_EQ(mon_refcount.load(), open_before);
}

TEST_F(MonitorCore, ANonInteractiveMonitorTakesOneCommandPerBuffer)
{
    CaptureChardev *c = device("one-shot");
    ASSERT_TRUE(monitor_init(CHARDEV(c), 0, &error_abort));
    capture_clear(c);
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"info", "corrupted command\r\n"},
        {std::string("help p\0", 7), kHelpP},
        {std::string(), "corrupted command\r\n"},
        {std::string(" \0", 2), ""},
    };
    for (const auto &k : cases) {
        capture_clear(c);
        zyva_chr_be_write(CHARDEV(c), reinterpret_cast<const uint8_t *>(k.in.data()),
                          int(k.in.size()));
        EXPECT_EQ(capture_text(c), k.out) << k.in;
    }
}

TEST_F(MonitorCore, ADeviceWithItsFrontEndIsRefused)
{
    CaptureChardev *c = device("busy");
    FrontendRecorder other;
    ASSERT_TRUE(other.bind(CHARDEV(c)));
    Monitor *head = mon_list.first;
    Error *err = nullptr;
    EXPECT_FALSE(monitor_init(CHARDEV(c), MONITOR_USE_CONTROL, &err));
    EXPECT_EQ(take_error(err), "Device 'busy' is in use");
    EXPECT_EQ(mon_list.first, head);
}

TEST_F(MonitorCore, ARequestBeforeTheDeviceOpensMeetsTheNegotiationMode)
{
    CaptureChardev *c = device("early");
    zyva_chr_be_event(CHARDEV(c), CHR_EVENT_CLOSED);
    ASSERT_TRUE(monitor_init(CHARDEV(c), MONITOR_USE_CONTROL, &error_abort));
    EXPECT_EQ(capture_text(c), "") << "a greeting before the device opened";
    const std::string req = "{\"execute\": \"query-status\"}";
    zyva_chr_be_write(CHARDEV(c), reinterpret_cast<const uint8_t *>(req.data()), int(req.size()));
    EXPECT_EQ(capture_text(c),
              "{\"error\": {\"class\": \"CommandNotFound\", \"desc\": "
              "\"Expecting capabilities negotiation with 'zmp_capabilities'\"}}\r\n");
}

// A client the main loop accepts while an out-of-band monitor's handlers
// move to its I/O thread is announced by both threads; it is greeted once,
// and the next connection again.
TEST_F(MonitorCore, AConnectionAnnouncedTwiceIsGreetedOnce)
{
    CaptureChardev *c = device("twice");
    ASSERT_TRUE(monitor_init(CHARDEV(c), MONITOR_USE_CONTROL, &error_abort));
    const std::string greeting = capture_text(c);
    ASSERT_NE(greeting.find("{\"ZMP\": "), std::string::npos) << greeting;
    zyva_chr_be_event(CHARDEV(c), CHR_EVENT_OPENED);
    EXPECT_EQ(capture_text(c), greeting) << "a second greeting";
    zyva_chr_be_event(CHARDEV(c), CHR_EVENT_CLOSED);
    zyva_chr_be_event(CHARDEV(c), CHR_EVENT_OPENED);
    EXPECT_EQ(capture_text(c), greeting + greeting) << "the next connection's greeting";
}

// An out-of-band monitor's device moves to the monitor's I/O thread before
// that thread sets the handlers, so a client the device accepts meanwhile
// is served by that thread alone, never by the main loop while they change.
TEST_F(MonitorCore, AnOutOfBandDeviceMovesToTheMonitorThreadBeforeItsHandlersAreSet)
{
    monitor_init_globals();
    GMainContext *thread_context = iothread_get_g_main_context(mon_iothread);
    struct Gate {
        ZyvaSemaphore held;
        ZyvaEvent go;
    } gate;
    zyva_sem_init(&gate.held, 0);
    zyva_event_init(&gate.go, false);
    // The monitor's thread waits, so the handlers are not set yet below.
    aio_bh_schedule_oneshot(
        iothread_get_aio_context(mon_iothread),
        [](void *opaque) {
            auto *g = static_cast<Gate *>(opaque);
            zyva_sem_post(&g->held);
            zyva_event_wait(&g->go);
        },
        &gate);
    ASSERT_EQ(zyva_sem_timedwait(&gate.held, 60000), 0) << "the monitor's thread never ran";

    CaptureChardev *c = device("oob-move");
    ASSERT_TRUE(monitor_init(CHARDEV(c), MONITOR_USE_CONTROL | MONITOR_USE_OOB, &error_abort));
    Chardev *chr = CHARDEV(c);
    EXPECT_EQ(chr->frontend->chr_can_read, nullptr);
    EXPECT_EQ(std::atomic_ref(chr->main_context).load(), thread_context);

    zyva_event_set(&gate.go);
    monitor_cleanup();
    zyva_sem_destroy(&gate.held);
    zyva_event_destroy(&gate.go);
}

Chardev *new_mux(const char *id, const char *base)
{
    ChardevMux opts{};
    opts.chardev = const_cast<char *>(base);
    ChardevBackend backend{};
    backend.type = CHARDEV_BACKEND_KIND_MUX;
    backend.u.mux.data = &opts;
    return zyva_chardev_new(id, TYPE_CHARDEV_MUX, &backend, &error_abort);
}

TEST_F(MonitorCore, OutOfBandRefusalsEndTheProgramTheMultiplexerFirst)
{
    CaptureChardev *base = device("mux-base");
    Chardev *mux = new_mux("oob-mux", "mux-base");
    CaptureChardev *plain = device("oob-plain");
    const char *mux_msg = "Monitor Out-Of-Band is not supported with MUX typed chardev backend";
    EXPECT_EXIT(monitor_init(mux, MONITOR_USE_CONTROL | MONITOR_USE_OOB, nullptr),
                ::testing::ExitedWithCode(1), mux_msg);
    EXPECT_EXIT(monitor_init(mux, MONITOR_USE_READLINE | MONITOR_USE_OOB, nullptr),
                ::testing::ExitedWithCode(1), mux_msg);
    EXPECT_EXIT(monitor_init(CHARDEV(plain), MONITOR_USE_READLINE | MONITOR_USE_OOB, nullptr),
                ::testing::ExitedWithCode(1), "Monitor Out-Of-band is only supported by ZMP");
    object_unparent(OBJECT(mux));
    (void)base;
}

TEST_F(MonitorCore, AnUnpluggedSelectedCpuFallsBackToTheFirst)
{
    zyva_mutex_lock_iothread();
    TestCPU *first = test_cpu_new(TYPE_TEST_CPU);
    TestCPU *second = test_cpu_new(TYPE_TEST_CPU);
    CPUState *a = CPU(first);
    CPUState *b = CPU(second);
    ASSERT_EQ(first_cpu.load(), a);

    // Without a current monitor: the first CPU, and no selection.
    EXPECT_EQ(mon_get_cpu(), a);
    EXPECT_EQ(monitor_get_cpu_index(), -1);
    EXPECT_EQ(monitor_set_cpu(b->cpu_index), -1);

    CaptureMonitor mon;
    Monitor *old = monitor_set_cur(mon.get());
    EXPECT_EQ(monitor_set_cpu(b->cpu_index), 0);
    EXPECT_EQ(mon_get_cpu(), b);
    EXPECT_EQ(monitor_get_cpu_index(), b->cpu_index);
    EXPECT_EQ(monitor_set_cpu(b->cpu_index + 100), -1);
    EXPECT_EQ(mon_get_cpu(), b);

    g_autofree char *a_path = object_get_canonical_path(OBJECT(a));
    test_cpu_delete(second);
    EXPECT_EQ(mon_get_cpu(), a);
    EXPECT_STREQ(mon.get()->mon_cpu_path, a_path);
    EXPECT_EQ(mon_get_cpu_env(), a->env_ptr);
    monitor_set_cur(old);
    test_cpu_delete(first);
    zyva_mutex_unlock_iothread();
}

} // namespace
