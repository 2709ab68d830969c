// Trace events: registration order, patterns, switches, per-vCPU state, the
// line format, event files and the machine-protocol commands.
#include "util/osdep.h"

#include <fnmatch.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hw/core/cpu.h"
#include "util/main-loop.h"
#include "capture-monitor.h"
#include "monitor/monitor.h"
#include "zapi-gen/zapi-commands-trace.h"
#include "trace/control.h"
#include "trace/trace-root.h"
#include "trace/trace-tests_trace.h"
#include "trace/trace-util.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

using testing::HasSubstr;

// Exercises the trace control layer through its entry points: event specs, event files, direct
// switches and the machine-protocol handlers. Results are read from the per-event dstate counters,
// the per-vCPU bitmaps, trace_enabled_pairs and the text of the log. All of that is process-wide,
// so the TraceTest fixture registers the events once, gives each test its own log directory and
// resets the counters afterwards. Cases that end the process or fill the registry run in
// death-test children. The last test runs the event generator as a separate program and checks its
// messages.
static_assert(!TRACE_TEST_OFF_EV_ENABLED, "a disable event is compiled out");
static_assert(TRACE_TEST_PLAIN_EV_ENABLED);

namespace {

// The fixture and the death tests both call this, in whatever order they run. The static flag
// limits registration to one pass per process, which the checks on ids and vCPU bits depend on.
void register_events_once()
{
    static bool done;
    if (!done) {
        module_call_init(MODULE_INIT_TRACE);
        done = true;
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A null pattern walks all registered events. Names come back in the order of the walk, so callers
// can compare order as well as content.
std::vector<std::string> event_names(const char *pattern)
{
    std::vector<std::string> names;
    TraceEventCursor iter;
    trace_event_iter_init(&iter, pattern);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        names.emplace_back(ev->name);
    }
    return names;
}

class TraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Registration has to come before any lookup or spec, since those search the registered
        // groups.
        register_events_once();
        dir_ = g_dir_make_tmp("test-trace-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
        log_path_ = std::string(dir_) + "/log";
        // With error_abort a failure to set the log file stops the run here, rather than showing
        // up later as missing log text.
        zyva_set_log_filename(log_path_.c_str(), &error_abort);
    }

    void TearDown() override
    {
        // Automatic indexes leave the list from its end.
        for (auto it = cpus_.rbegin(); it != cpus_.rend(); ++it) {
            cpu_list_remove(it->get());
        }
        // The CPU list holds plain pointers to these objects, so they may be destroyed only after
        // the loop above has taken each of them off the list.
        cpus_.clear();
        // Back to nothing enabled, for the next test in this process.
        TraceEventCursor iter;
        trace_event_iter_init(&iter, nullptr);
        while (TraceEvent *ev = trace_event_iter_next(&iter)) {
            // Zeroes the counter directly instead of going through the switch functions.
            // trace_enabled_pairs has to be zeroed along with it, or the next test would start
            // with a total that disagrees with the events.
            ev->dstate->store(0);
        }
        trace_enabled_pairs.store(0);
        zyva_log_close();
        unlink(log_path_.c_str());
        for (const auto &f : extra_files_) {
            unlink(f.c_str());
        }
        // rmdir removes only an empty directory, so the log and the files noted in extra_files_
        // are unlinked first. A test that creates a file in dir_ has to add it to that list.
        rmdir(dir_);
        g_free(dir_);
    }

    // On an empty list the first call yields vCPU 0 and the second vCPU 1. The CPU is only listed
    // here; a test calls trace_init_vcpu itself, so it can decide which events are enabled before
    // that step.
    CPUState *add_cpu()
    {
        cpus_.push_back(std::make_unique<CPUState>());
        CPUState *cpu = cpus_.back().get();
        cpu_list_add(cpu);
        return cpu;
    }

    std::string write_temp(const char *name, const std::string &text)
    {
        std::string path = std::string(dir_) + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. The text is written as given, with no newline
        // added at the end.
        std::ofstream(path) << text;
        extra_files_.push_back(path);
        return path;
    }

    std::string log_text()
    {
        // Log output may still sit in a buffer, so it is flushed before the file is read back.
        zyva_log_flush();
        return read_file(log_path_);
    }

    char *dir_ = nullptr;
    std::string log_path_;
    std::vector<std::string> extra_files_;
    // Held by pointer so that a CPUState keeps its address when the vector grows; the CPU list and
    // the tests keep raw pointers to it.
    std::vector<std::unique_ptr<CPUState>> cpus_;
};

TEST_F(TraceTest, GroupsRegisterInFixedOrderWithConsecutiveIds)
{
    std::vector<std::string> all = event_names(nullptr);
    ASSERT_FALSE(all.empty());
    // Ids follow the order of the walk.
    TraceEventCursor iter;
    trace_event_iter_init(&iter, nullptr);
    uint32_t expect = 0;
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        // Requires the first event to have id 0 and each next one to be exactly one higher, so a
        // gap or a repeat fails at the event concerned.
        EXPECT_EQ(ev->id, expect++) << ev->name;
    }
    // The top-level group comes first, util second, an unlisted group last.
    EXPECT_LT(TRACE_GUEST_CPU_ENTER_EV.id, TRACE_ZYVA_MEMALIGN_EV.id);
    EXPECT_LT(TRACE_ZYVA_ANON_RAM_FREE_EV.id, TRACE_TEST_PLAIN_EV_EV.id);
    EXPECT_EQ(all.back(), "test_record_ev");
}

TEST_F(TraceTest, PerVcpuEventsGetBitsInRegistrationOrder)
{
    // Bits are numbered among the per-vCPU events alone, apart from the event ids. The five guest
    // events listed take bits 0 to 4; if test_vcpu_ev were the only other one, the total would be
    // 6 and its bit 5.
    const struct {
        const TraceEvent *ev;
        uint32_t bit;
    } cases[] = {
        {&TRACE_GUEST_CPU_ENTER_EV, 0},       {&TRACE_GUEST_CPU_EXIT_EV, 1},
        {&TRACE_GUEST_CPU_RESET_EV, 2},       {&TRACE_GUEST_MEM_BEFORE_TRANS_EV, 3},
        {&TRACE_GUEST_MEM_BEFORE_EXEC_EV, 4},
        // The last per-vCPU event registered, in the last group.
        {&TRACE_TEST_VCPU_EV_EV, trace_vcpu_event_total() - 1},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(trace_event_is_vcpu(c.ev)) << c.ev->name;
        EXPECT_EQ(trace_event_get_vcpu_id(c.ev), c.bit) << c.ev->name;
    }
    EXPECT_FALSE(trace_event_is_vcpu(&TRACE_TEST_PLAIN_EV_EV));
    EXPECT_GE(trace_vcpu_event_total(), 6u);
}

// Registers 30 more per-vCPU events: they fill the free bits of the
// bitmap and the rest keep their generated number.
void register_too_many_vcpu_events()
{
    // With 6 bits taken, fit is 26: extra_0 to extra_25 receive bits 6 to 31, and extra_26 to
    // extra_29 find no bit left.
    const uint32_t taken = trace_vcpu_event_total();
    const uint32_t fit = 32 - taken;
    // Static storage, because the registry keeps pointers to the events, as the lookup of extra_29
    // below shows.
    static std::atomic<uint16_t> dstates[30];
    static TraceEvent evs[30];
    static char names[30][16];
    // One entry more than there are events: the last stays null and marks the end of the table.
    static TraceEvent *table[31];
    for (int i = 0; i < 30; i++) {
        snprintf(names[i], sizeof(names[i]), "extra_%d", i);
        // The 7 is a placeholder bit number. Registration overwrites it for events that fit, so
        // finding it unchanged in evs[fit] proves that this event was given no bit.
        evs[i] = TraceEvent{0, 7, names[i], true, &dstates[i]};
        table[i] = &evs[i];
    }
    trace_register_event_table(table);
    // Checks both sides of the limit: the last event that fits has bit 31 and the next keeps its
    // 7. A dropped event loses only its bit, since extra_29 can still be found by name.
    bool ok = trace_vcpu_event_total() == 32 && evs[0].vcpu_id == taken &&
              evs[fit - 1].vcpu_id == 31 && evs[fit].vcpu_id == 7 &&
              trace_find_event("extra_29") == &evs[29];
    // The exit status is how the result leaves the child process; the parent expects 0.
    exit(ok ? 0 : 1);
}

TEST(TraceDeathTest, ThirtyThirdVcpuEventIsDropped)
{
    register_events_once();
    // Leaves at least five bits free, so the child sees events that fit as well as events that are
    // dropped.
    ASSERT_LT(trace_vcpu_event_total(), 32u - 4u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Worked out from the same total the child starts with: with 6 bits taken the first event
    // without room is extra_26.
    std::string first_dropped = "extra_" + std::to_string(32 - trace_vcpu_event_total());
    // Runs in a child, so the extra events never enter this process's registry. The alternation
    // with \n lets the expression span the warning lines between the first and the last dropped
    // name.
    EXPECT_EXIT(register_too_many_vcpu_events(), testing::ExitedWithCode(0),
                "too many vcpu trace events; dropping '" + first_dropped +
                    "'(.|\n)*dropping 'extra_29'");
}

TEST_F(TraceTest, FindEventByExactName)
{
    EXPECT_EQ(trace_find_event("zyva_memalign"), &TRACE_ZYVA_MEMALIGN_EV);
    EXPECT_EQ(trace_find_event("zyva_memalig"), nullptr);
    // A lookup takes the star literally; expanding patterns is left to the iterator and the spec
    // functions.
    EXPECT_EQ(trace_find_event("zyva_*"), nullptr);
    EXPECT_TRUE(trace_text_is_pattern("a*"));
    EXPECT_FALSE(trace_text_is_pattern("a?"));
}

TEST(TracePattern, MatchesLikeFnmatchWithStarOnly)
{
    // Some rows aim at matching strategy. "a*b" against "axxbyyb" fails in a matcher that settles
    // for the first b, and the long row of stars with no b to find would make naive backtracking
    // take exponential time.
    const struct {
        const char *pat;
        const char *name;
        bool match;
    } cases[] = {
        {"bdrv_*_common", "bdrv_open_common", true},
        {"*", "guest_cpu_enter", true},
        {"*", "", true},
        {"a*b", "ab_c", false},
        {"a*b", "ab", true},
        {"a*b", "axxbyyb", true},
        {"a*", "a", true},
        {"**a**", "a", true},
        {"*_c", "ab_c", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"", "", true},
        {"", "a", false},
        {"a?c", "abc", false}, // "?" is an ordinary character
        {"a?c", "a?c", true},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(trace_pattern_match(c.pat, c.name), c.match) << c.pat << " vs " << c.name;
        // The C library agrees wherever "?" plays no part.
        if (!strchr(c.pat, '?')) {
            EXPECT_EQ(fnmatch(c.pat, c.name, 0) == 0, c.match) << c.pat << " vs " << c.name;
        }
    }
}

TEST_F(TraceTest, IterateByPattern)
{
    // test_off_ev is among the names: iteration also yields compiled-out events, and it is up to
    // the code that switches them to skip it.
    EXPECT_THAT(event_names("test_*_ev"),
                testing::ElementsAre("test_plain_ev", "test_wide_ev", "test_void_ev",
                                     "test_off_ev", "test_vcpu_ev", "test_record_ev"));
    EXPECT_THAT(event_names("zyva_*_free"), testing::ElementsAre("zyva_anon_ram_free"));
    EXPECT_TRUE(event_names("nothing_like_this*").empty());
}

TEST_F(TraceTest, ApplySpecEnablesAndDisablesByNameAndPattern)
{
    trace_apply_event_spec("test_plain_ev");
    EXPECT_TRUE(trace_event_state_on(&TRACE_TEST_PLAIN_EV_EV));
    EXPECT_EQ(trace_enabled_pairs.load(), 1u);
    // Enabling twice counts once.
    trace_apply_event_spec("test_plain_ev");
    EXPECT_EQ(trace_enabled_pairs.load(), 1u);

    trace_apply_event_spec("-test_plain_ev");
    EXPECT_FALSE(trace_event_state_on(&TRACE_TEST_PLAIN_EV_EV));
    EXPECT_EQ(trace_enabled_pairs.load(), 0u);

    // The pattern skips the compiled-out event without a word.
    CaptureMonitor mon;
    // While a current monitor is set, warnings go to it and can be compared as text. It is unset
    // again before mon goes out of scope, so that no pointer to a destroyed monitor stays behind.
    monitor_set_cur(mon.get());
    trace_apply_event_spec("test_*");
    monitor_set_cur(nullptr);
    EXPECT_EQ(mon.lines(), "");
    EXPECT_TRUE(trace_event_state_on(&TRACE_TEST_PLAIN_EV_EV));
    EXPECT_TRUE(trace_event_state_on(&TRACE_TEST_WIDE_EV_EV));
    EXPECT_TRUE(trace_event_state_on(&TRACE_TEST_VCPU_EV_EV)); // no vCPU yet
    EXPECT_EQ(TRACE_TEST_OFF_EV_DSTATE.load(), 0);
    // Six events match test_*, and the compiled-out one is skipped, which leaves five. With no
    // vCPU present, an enabled per-vCPU event counts as one pair too.
    EXPECT_EQ(trace_enabled_pairs.load(), 5u);

    trace_apply_event_spec("-test_*");
    EXPECT_EQ(trace_enabled_pairs.load(), 0u);
}

TEST_F(TraceTest, ApplySpecWarnings)
{
    // A name given in full produces a warning when it can't be switched, and the '-' is not part
    // of the name reported. A pattern that matches nothing stays silent.
    const struct {
        const char *spec;
        const char *output;
    } cases[] = {
        {"test_off_ev", "warning: trace event 'test_off_ev' is not traceable\n"},
        {"-test_off_ev", "warning: trace event 'test_off_ev' is not traceable\n"},
        {"no_such_event", "warning: trace event 'no_such_event' does not exist\n"},
        {"no_such_*", ""},
    };
    for (const auto &c : cases) {
        CaptureMonitor mon;
        monitor_set_cur(mon.get());
        trace_apply_event_spec(c.spec);
        monitor_set_cur(nullptr);
        EXPECT_EQ(mon.lines(), c.output) << c.spec;
    }
    EXPECT_EQ(trace_enabled_pairs.load(), 0u);
}

TEST(TraceDeathTest, HelpListsEventsAndEndsTheProgramAtStartUp)
{
    register_events_once();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No monitor is current in the child, so the listing is followed by exit status 0. The three
    // names checked stand in registration order.
    EXPECT_EXIT(trace_apply_event_spec("help"), testing::ExitedWithCode(0),
                "guest_cpu_enter\n(.|\n)*zyva_memalign\n(.|\n)*test_record_ev\n");
    EXPECT_EXIT(trace_apply_event_spec("?"), testing::ExitedWithCode(0), "test_plain_ev\n");

    // From a monitor it only lists.
    CaptureMonitor mon;
    monitor_set_cur(mon.get());
    // Reaching the checks below already shows that the call returned. The listing still goes to
    // standard error, even with a monitor current.
    testing::internal::CaptureStderr();
    trace_apply_event_spec("help");
    std::string out = testing::internal::GetCapturedStderr();
    monitor_set_cur(nullptr);
    EXPECT_THAT(out, HasSubstr("\ntest_void_ev\n"));
}

TEST_F(TraceTest, LineFormat)
{
    trace_apply_event_spec("test_plain_ev");
    trace_apply_event_spec("test_wide_ev");
    trace_apply_event_spec("test_void_ev");
    struct timeval before, after;
    // The two clock readings enclose the trace calls, so the seconds in each log line must lie
    // between them. The microseconds are checked only for having six digits.
    gettimeofday(&before, nullptr);
    trace_test_plain_ev(5, "hi");
    trace_test_wide_ev(0xfedcba9876543210ull, 7);
    trace_test_void_ev();
    trace_test_record_ev(nullptr); // not enabled
    trace_test_off_ev(1);          // compiled out
    gettimeofday(&after, nullptr);

    std::string text = log_text();
    std::regex line("([0-9]+)@([0-9]+)\\.([0-9]{6}):(.*)\n");
    std::vector<std::string> bodies;
    // The iterator passes over text that doesn't match. A malformed line would therefore go
    // unnoticed here, and the newline count at the end catches it: four newlines against three
    // bodies would fail.
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        const std::smatch &m = *it;
        EXPECT_EQ(std::stol(m[1]), getpid());
        int64_t sec = std::stoll(m[2]);
        EXPECT_GE(sec, before.tv_sec);
        EXPECT_LE(sec, after.tv_sec);
        bodies.push_back(m[4]);
    }
    EXPECT_THAT(bodies, testing::ElementsAre("test_plain_ev x=5 s=hi",
                                             "test_wide_ev addr 0xfedcba9876543210 len 7",
                                             "test_void_ev nothing"));
    // Nothing but whole lines.
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(lines, bodies.size());
}

TEST_F(TraceTest, TraceBitOfTheLogMaskGatesOutput)
{
    trace_apply_event_spec("test_plain_ev");
    // Stored directly, because zyva_set_log would put the trace bit back. The event itself stays
    // enabled, so only the mask can hold back the first line.
    zyva_loglevel.store(LOG_GUEST_ERROR); // as if the trace bit were off
    trace_test_plain_ev(1, "hidden");
    zyva_set_log(LOG_GUEST_ERROR); // adds the trace bit back
    EXPECT_EQ(zyva_loglevel.load(), LOG_GUEST_ERROR | LOG_TRACE);
    trace_test_plain_ev(2, "shown");
    std::string text = log_text();
    EXPECT_THAT(text, testing::Not(HasSubstr("hidden")));
    EXPECT_THAT(text, HasSubstr(":test_plain_ev x=2 s=shown\n"));
}

TEST_F(TraceTest, EarlyEnabledVcpuEventsMoveOntoTheFirstVcpu)
{
    trace_apply_event_spec("guest_*");
    trace_apply_event_spec("test_vcpu_ev");
    // The guest_* events are all per-vCPU; n of them enabled with their bits.
    uint32_t n = 0, bits = 0;
    // Builds the expected count and mask from the registry rather than from constants. Five guest
    // events on bits 0 to 4 and test_vcpu_ev on bit 5 would give n = 6 and bits = 0x3f.
    for (const std::string &name : event_names("guest_*")) {
        const TraceEvent *ev = trace_find_event(name.c_str());
        ASSERT_TRUE(trace_event_is_vcpu(ev)) << name;
        bits |= 1u << trace_event_get_vcpu_id(ev);
        n++;
    }
    n++;
    bits |= 1u << trace_event_get_vcpu_id(&TRACE_TEST_VCPU_EV_EV);
    EXPECT_EQ(TRACE_GUEST_CPU_ENTER_DSTATE.load(), 1);
    EXPECT_EQ(trace_enabled_pairs.load(), n);

    CPUState *cpu0 = add_cpu();
    // Plants a pointer that only has to be non-null. Finding the slot empty after trace_init_vcpu
    // shows that a change of the trace bits also drops the vCPU's cached translation blocks.
    cpu0->tb_jmp_cache[17].store(reinterpret_cast<TranslationBlock *>(cpu0));
    trace_init_vcpu(cpu0);
    // Same number of pairs: each event moved from "early" onto vCPU 0.
    EXPECT_EQ(trace_enabled_pairs.load(), n);
    EXPECT_EQ(TRACE_GUEST_CPU_ENTER_DSTATE.load(), 1);
    EXPECT_EQ(cpu0->trace_dstate.load(), bits);
    EXPECT_EQ(cpu0->tb_jmp_cache[17].load(), nullptr);
    EXPECT_TRUE(trace_event_vcpu_state_on(cpu0, &TRACE_TEST_VCPU_EV_EV));

    CPUState *cpu1 = add_cpu();
    trace_init_vcpu(cpu1);
    // The second vCPU takes over the events already enabled, so the pairs double while each
    // event's own counter goes from 1 to 2.
    EXPECT_EQ(trace_enabled_pairs.load(), 2 * n);
    EXPECT_EQ(TRACE_TEST_VCPU_EV_DSTATE.load(), 2);

    trace_test_vcpu_ev(cpu0, 10);
    // Switches one event on one vCPU: its counter falls from 2 to 1 and one bit leaves cpu0's
    // mask, while cpu1 goes on logging the event.
    trace_event_switch_vcpu(cpu0, &TRACE_TEST_VCPU_EV_EV, false);
    EXPECT_EQ(TRACE_TEST_VCPU_EV_DSTATE.load(), 1);
    EXPECT_EQ(cpu0->trace_dstate.load(),
              bits & ~(1u << trace_event_get_vcpu_id(&TRACE_TEST_VCPU_EV_EV)));
    trace_test_vcpu_ev(cpu0, 11); // off for vCPU 0
    trace_test_vcpu_ev(cpu1, 12);

    trace_fini_vcpu(cpu1);
    EXPECT_EQ(cpu1->trace_dstate.load(), 0u);
    // From 2 * n pairs, the single switch took one and trace_fini_vcpu took the n of cpu1, which
    // leaves n - 1.
    EXPECT_EQ(trace_enabled_pairs.load(), n - 1);

    char p0[32], p1[32];
    // The log identifies a vCPU by its address, so the same %p text is needed to tell the lines of
    // the two apart.
    snprintf(p0, sizeof(p0), "%p", static_cast<void *>(cpu0));
    snprintf(p1, sizeof(p1), "%p", static_cast<void *>(cpu1));
    std::string text = log_text();
    EXPECT_THAT(text, HasSubstr(std::string(":guest_cpu_enter cpu=") + p0 + " \n"));
    EXPECT_THAT(text, HasSubstr(std::string(":guest_cpu_enter cpu=") + p1 + " \n"));
    EXPECT_THAT(text, HasSubstr(std::string(":test_vcpu_ev cpu=") + p0 + " n=10\n"));
    EXPECT_THAT(text, testing::Not(HasSubstr("n=11")));
    EXPECT_THAT(text, HasSubstr(std::string(":test_vcpu_ev cpu=") + p1 + " n=12\n"));
    // The exit event is itself per-vCPU, so trace_fini_vcpu has to log it while cpu1's bits are
    // still set.
    EXPECT_THAT(text, HasSubstr(std::string(":guest_cpu_exit cpu=") + p1 + " \n"));
}

TEST_F(TraceTest, SwitchWithVcpusAppliesToEachVcpu)
{
    CPUState *cpu0 = add_cpu();
    CPUState *cpu1 = add_cpu();
    cpu1->created.store(true); // its pending bits go through its work queue
    trace_init_vcpu(cpu0);
    trace_init_vcpu(cpu1);
    EXPECT_EQ(trace_enabled_pairs.load(), 0u);

    // cpu0 is not marked as created, so its bits change at once. For cpu1 the change waits in its
    // work queue until process_queued_cpu_work runs.
    trace_event_switch(&TRACE_GUEST_MEM_BEFORE_EXEC_EV, true);
    // This thread plays cpu1's thread and runs its queue.
    zyva_mutex_lock_iothread();
    process_queued_cpu_work(cpu1);
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(trace_enabled_pairs.load(), 2u);
    EXPECT_EQ(TRACE_GUEST_MEM_BEFORE_EXEC_DSTATE.load(), 2);
    for (CPUState *cpu : {cpu0, cpu1}) {
        // Bit 4 is the number this event received at registration, as
        // PerVcpuEventsGetBitsInRegistrationOrder checks.
        EXPECT_EQ(cpu->trace_dstate.load(), 1u << 4);
        EXPECT_EQ(cpu->trace_dstate_delayed.load(), 1u << 4);
        EXPECT_TRUE(trace_event_vcpu_state_on(cpu, &TRACE_GUEST_MEM_BEFORE_EXEC_EV));
    }
    // The format prints the address as sixteen hexadecimal digits and info in decimal, so 0x12
    // appears as 18.
    trace_guest_mem_before_exec_proxy(cpu1, 0x1234, 0x12);
    char p1[32];
    snprintf(p1, sizeof(p1), "%p", static_cast<void *>(cpu1));
    EXPECT_THAT(log_text(), HasSubstr(std::string(":guest_mem_before_exec cpu=") + p1 +
                                      " vaddr=0x0000000000001234 info=18\n"));

    trace_event_switch(&TRACE_GUEST_MEM_BEFORE_EXEC_EV, false);
    // The total drops as soon as the switch is made, ahead of cpu1's own bits. Between the switch
    // and the queued work the two may disagree.
    EXPECT_EQ(trace_enabled_pairs.load(), 0u);
    EXPECT_EQ(cpu0->trace_dstate.load(), 0u);
    // cpu1's bits change only once its thread ran the queued work.
    EXPECT_EQ(cpu1->trace_dstate.load(), 1u << 4);
    zyva_mutex_lock_iothread();
    process_queued_cpu_work(cpu1);
    zyva_mutex_unlock_iothread();
    EXPECT_EQ(cpu1->trace_dstate.load(), 0u);
}

TEST_F(TraceTest, EventFileAppliesEachLine)
{
    trace_apply_event_spec("test_plain_ev");
    // The last line has no newline and must keep its last character.
    std::string path = write_temp("events",
                                  "# a comment\n"
                                  "\n"
                                  "-test_plain_ev\n"
                                  "test_void_ev\n"
                                  "no_such_event\n"
                                  "test_wide_ev");
    CaptureMonitor mon;
    monitor_set_cur(mon.get());
    trace_read_event_file(path.c_str());
    // A null path is accepted and changes nothing.
    trace_read_event_file(nullptr);
    monitor_set_cur(nullptr);
    EXPECT_FALSE(trace_event_state_on(&TRACE_TEST_PLAIN_EV_EV));
    EXPECT_TRUE(trace_event_state_on(&TRACE_TEST_VOID_EV_EV));
    EXPECT_TRUE(trace_event_state_on(&TRACE_TEST_WIDE_EV_EV));
    // The unknown name is reported at its line.
    EXPECT_EQ(mon.lines(), path + ":5: warning: trace event 'no_such_event' does not exist\n");
}

TEST_F(TraceTest, EventFileLineLongerThanAnyBufferIsOneName)
{
    // Cut after 1023 characters, the line would also name test_void_ev.
    const std::string long_name = std::string(1023, 'x') + "test_void_ev";
    // The third line is a pattern that matches no event and so gives no warning. If it were cut
    // short it would lose its star, become an unknown name and add a third message.
    std::string path =
        write_temp("long-events", long_name + "\nno_such_event\n" + std::string(3000, 'y') + "*");
    CaptureMonitor mon;
    monitor_set_cur(mon.get());
    trace_read_event_file(path.c_str());
    monitor_set_cur(nullptr);
    EXPECT_FALSE(trace_event_state_on(&TRACE_TEST_VOID_EV_EV));
    EXPECT_EQ(mon.lines(), path + ":1: warning: trace event '" + long_name + "' does not exist\n" +
                           path + ":2: warning: trace event 'no_such_event' does not exist\n");
}

TEST(TraceDeathTest, UnreadableEventFileEndsTheProgram)
{
    register_events_once();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *path = "/nonexistent-zyva-test-dir/events";
    // The message has to carry both the path and the system's error text, so the user can tell
    // which file failed and why.
    EXPECT_EXIT(trace_read_event_file(path), testing::ExitedWithCode(1),
                std::string(path) + ": " + strerror(ENOENT));
}

// The machine-protocol handlers.

struct EntryView {
    // Holds a copy of the name, so an entry outlives the protocol list it came from. The defaulted
    // comparison lets whole vectors be compared in one check.
    std::string name;
    TraceEventState state;
    bool vcpu;
    bool operator==(const EntryView &) const = default;
};

// Takes ownership of the list and frees it after copying. A null list gives an empty vector.
std::vector<EntryView> entries(TraceEventInfoList *list)
{
    std::vector<EntryView> out;
    for (TraceEventInfoList *e = list; e; e = e->next) {
        out.push_back({e->value->name, e->value->state, e->value->vcpu});
    }
    zapi_free_TraceEventInfoList(list);
    return out;
}

// Returns an empty string for a null error, which is how the tables below express success. It
// frees the error, so a caller that reuses its variable must set it to null first.
std::string take_error(Error *err)
{
    std::string msg = err ? error_get_message(err) : "";
    error_free(err);
    return msg;
}

TEST_F(TraceTest, GetStateErrors)
{
    add_cpu();
    // One vCPU exists, so index 0 is valid and the others are not. The message shows the index cut
    // to 32 unsigned bits: -1 reads 4294967295 and 2^32 reads 0, although the range check uses the
    // full value.
    const struct {
        const char *name;
        bool has_vcpu;
        int64_t vcpu;
        const char *error;
    } cases[] = {
        {"no_such_event", false, 0, "unknown event \"no_such_event\""},
        {"test_plain_ev", true, 99, "invalid vCPU index 99"},
        {"test_*", true, -1, "invalid vCPU index 4294967295"},
        // Beyond the index range: not vCPU 0 by truncation.
        {"test_*", true, INT64_C(1) << 32, "invalid vCPU index 0"},
        {"test_plain_ev", true, 0, "event \"test_plain_ev\" is not vCPU-specific"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(zmp_trace_event_get_state(c.name, c.has_vcpu, c.vcpu, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error) << c.name;
    }
}

TEST_F(TraceTest, GetStateListsMatchesInReverseOrder)
{
    CPUState *cpu0 = add_cpu();
    trace_init_vcpu(cpu0);
    trace_apply_event_spec("test_wide_ev");
    trace_apply_event_spec("test_vcpu_ev");

    Error *err = nullptr;
    EXPECT_EQ(entries(zmp_trace_event_get_state("test_*", false, 0, &err)),
              (std::vector<EntryView>{
                  {"test_record_ev", TRACE_EVENT_STATE_DISABLED, false},
                  {"test_vcpu_ev", TRACE_EVENT_STATE_ENABLED, true},
                  {"test_off_ev", TRACE_EVENT_STATE_UNAVAILABLE, false},
                  {"test_void_ev", TRACE_EVENT_STATE_DISABLED, false},
                  {"test_wide_ev", TRACE_EVENT_STATE_ENABLED, false},
                  {"test_plain_ev", TRACE_EVENT_STATE_DISABLED, false},
              }));
    // Asking for a compiled-out event by its exact name is not an error; its state is reported as
    // unavailable.
    EXPECT_EQ(entries(zmp_trace_event_get_state("test_off_ev", false, 0, &err)),
              (std::vector<EntryView>{{"test_off_ev", TRACE_EVENT_STATE_UNAVAILABLE, false}}));
    // A pattern without matches gives an empty list and leaves err null, unlike an unknown exact
    // name.
    EXPECT_TRUE(entries(zmp_trace_event_get_state("nothing*", false, 0, &err)).empty());

    // With a vCPU: its own state of the per-vCPU events only.
    CPUState *cpu1 = add_cpu();
    // trace_init_vcpu was not called for cpu1, so it has not taken over the event that is on for
    // cpu0. The events that are not per-vCPU are left out of the list instead of causing an error,
    // because the name is a pattern.
    EXPECT_EQ(entries(zmp_trace_event_get_state("test_*", true, 1, &err)),
              (std::vector<EntryView>{{"test_vcpu_ev", TRACE_EVENT_STATE_DISABLED, true}}));
    trace_event_switch_vcpu(cpu1, &TRACE_TEST_VCPU_EV_EV, true);
    EXPECT_EQ(entries(zmp_trace_event_get_state("test_vcpu_ev", true, 1, &err)),
              (std::vector<EntryView>{{"test_vcpu_ev", TRACE_EVENT_STATE_ENABLED, true}}));
    EXPECT_EQ(err, nullptr);
}

TEST_F(TraceTest, SetStateRefusesCompiledOutEventsUnlessIgnored)
{
    // One compiled-out match is enough to refuse a whole pattern. The ignore flag excuses only
    // such events, never an unknown name.
    const struct {
        const char *name;
        bool has_ignore;
        bool ignore;
        const char *error;
    } cases[] = {
        {"test_off_ev", false, false, "event \"test_off_ev\" is disabled"},
        {"test_off_ev", true, false, "event \"test_off_ev\" is disabled"},
        {"test_*", false, false, "event \"test_off_ev\" is disabled"},
        {"no_such_event", true, true, "unknown event \"no_such_event\""},
        {"test_off_ev", true, true, ""},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        // After the name come the new state, the ignore flag with its presence marker, and the
        // vCPU index with its marker. No vCPU is given here.
        zmp_trace_event_set_state(c.name, true, c.has_ignore, c.ignore, false, 0, &err);
        EXPECT_EQ(take_error(err), c.error) << c.name;
        // A refused request changes nothing.
        EXPECT_EQ(trace_enabled_pairs.load(), 0u) << c.name;
    }

    Error *err = nullptr;
    zmp_trace_event_set_state("test_*", true, true, true, false, 0, &err);
    EXPECT_EQ(err, nullptr);
    // The same five events that a "test_*" spec enables: six matches less test_off_ev, which the
    // ignore flag lets pass.
    EXPECT_EQ(trace_enabled_pairs.load(), 5u);
    zmp_trace_event_set_state("test_plain_ev", false, false, false, false, 0, &err);
    EXPECT_FALSE(trace_event_state_on(&TRACE_TEST_PLAIN_EV_EV));
    EXPECT_EQ(err, nullptr);
}

TEST_F(TraceTest, SetStateForOneVcpu)
{
    CPUState *cpu0 = add_cpu();
    CPUState *cpu1 = add_cpu();
    trace_init_vcpu(cpu0);
    trace_init_vcpu(cpu1);

    Error *err = nullptr;
    // With a vCPU given, a pattern narrows itself to the per-vCPU events. The exact name of any
    // other event is refused, as the test_plain_ev request below shows.
    zmp_trace_event_set_state("test_*", true, true, true, true, 1, &err);
    EXPECT_EQ(err, nullptr);
    // Only the per-vCPU event, only on vCPU 1.
    EXPECT_EQ(trace_enabled_pairs.load(), 1u);
    EXPECT_FALSE(trace_event_vcpu_state_on(cpu0, &TRACE_TEST_VCPU_EV_EV));
    EXPECT_TRUE(trace_event_vcpu_state_on(cpu1, &TRACE_TEST_VCPU_EV_EV));
    EXPECT_FALSE(trace_event_state_on(&TRACE_TEST_PLAIN_EV_EV));

    zmp_trace_event_set_state("test_plain_ev", true, false, false, true, 0, &err);
    EXPECT_EQ(take_error(err), "event \"test_plain_ev\" is not vCPU-specific");
    // take_error freed the previous error, so the pointer is cleared before the next call may set
    // it.
    err = nullptr;
    zmp_trace_event_set_state("test_vcpu_ev", true, false, false, true, 5, &err);
    EXPECT_EQ(take_error(err), "invalid vCPU index 5");
}

TEST_F(TraceTest, InitFileSendsTheLogToTheFile)
{
    std::string path = std::string(dir_) + "/trace-out";
    // Noted before the file exists, so TearDown removes it and the directory can be deleted even
    // if a later check fails.
    extra_files_.push_back(path);
    trace_init_file(nullptr); // no change
    trace_init_file(path.c_str());
    EXPECT_TRUE(trace_init_backends());
    trace_apply_event_spec("test_void_ev");
    trace_test_void_ev();
    // log_text would read log_path_, but the output now goes to another file, so the log is
    // flushed and that file read directly.
    zyva_log_flush();
    EXPECT_THAT(read_file(path), HasSubstr(":test_void_ev nothing\n"));
}

// The generator refuses malformed event lists with the line at fault.

TEST(TraceTool, RejectsMalformedLines)
{
    // Each text becomes a complete event file, and the number in the message is the line at fault.
    // The last row has two lines and must be blamed on the second, where the name repeats.
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"no_parens \"x\"", ":1: cannot parse event line"},
        {"ev() \"x\"", ":1: empty argument list"},
        {"ev(int) \"x\"", ":1: bad argument"},
        {"ev(int a, int a) \"%d %d\"", ":1: repeated argument name"},
        {"ev(int a) x", ":1: cannot parse event line"},
        {"ev(int a) \"%d\" junk", ":1: bad format text"},
        {"vcpu ev(int a) \"%d\"", ":1: a vcpu event takes 'CPUState *' first"},
        {"ev(void) \"a\"\nev(void) \"b\"", ":2: event 'ev' declared twice"},
    };
    char *dir = g_dir_make_tmp("test-tracetool-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string events = std::string(dir) + "/trace-events";
    std::string header = std::string(dir) + "/t.h";
    std::string source = std::string(dir) + "/t.cc";
    for (const auto &c : cases) {
        // Opening the stream truncates the file, so nothing from the previous case remains in it.
        std::ofstream(events) << c.line << "\n";
        // Standard error is merged into standard output, because popen gives a pipe for the latter
        // only.
        std::string cmd = std::string(ZYVA_PYTHON) + " " + ZYVA_TRACETOOL + " --dir x --events " +
                          events + " --header " + header + " --source " + source +
                          " --include-name t.h 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        // Reads to the end of the output before pclose, so the generator can't be left blocked on
        // a full pipe.
        while (fgets(buf, sizeof(buf), p)) {
            out += buf;
        }
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.line;
        EXPECT_THAT(out, HasSubstr(c.message)) << c.line;
        // A refused list must not leave a header behind. The final rmdir depends on this too,
        // since only the event file is unlinked.
        EXPECT_NE(access(header.c_str(), F_OK), 0) << c.line;
    }
    unlink(events.c_str());
    rmdir(dir);
    g_free(dir);
}

} // namespace
