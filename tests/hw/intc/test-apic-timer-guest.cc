// The local APIC timer under 32-bit guest code on the Q35 PC, the program
// run as a user runs it (guests/apic-timer-load.asm):
// - a guest with interrupts off under a timer of a 2 ns period runs about
//   as fast as the same guest with the timer off: the two run side by
//   side, and the characters each prints in the same stretch of time are
//   compared, so a loaded host slows both alike;
// - a guest with interrupts on gets its interrupts at the period it asked
//   for, and reads the current count the clock gives, while the timer's
//   next interrupt waits in IRR.
#include "util/osdep.h"

#include "program-run.h"

#include <glib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using zyva_test::read_file;
using zyva_test::TempDir;

// The TSC rate of the PC boards: the guest reports time in TSC ticks.
constexpr double TSC_HZ = 733333333.0;

std::string image(const char *name)
{
    return std::string(APIC_TIMER_BIOS_DIR) + "/apic-timer-" + name + ".bin";
}

// The program on one image in the background, its debug console into
// dir/<console>; stopped (SIGTERM, which timeout passes on) when the
// object goes.  timeout kills it should this test die first.
class Guest {
public:
    Guest(const std::string &dir, const char *name, const std::string &console,
          const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"timeout",
                                          "-s",
                                          "KILL",
                                          "600",
                                          ZYVA_BINARY,
                                          "-machine",
                                          "q35",
                                          "-nodefaults",
                                          "-display",
                                          "none",
                                          "-bios",
                                          image(name),
                                          "-debugcon",
                                          "file:" + console};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        GError *err = nullptr;
        const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                       G_SPAWN_STDIN_FROM_DEV_NULL |
                                       G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        if (!g_spawn_async(dir.c_str(), argv.data(), nullptr, flags, nullptr, nullptr, &pid_,
                           &err)) {
            ADD_FAILURE() << "cannot start the program: " << err->message;
            g_error_free(err);
            pid_ = 0;
        }
    }
    ~Guest()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    Guest(const Guest &) = delete;
    Guest &operator=(const Guest &) = delete;

    bool started() const { return pid_ > 0; }

private:
    GPid pid_ = 0;
};

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

// Waits, up to the bound, until done() holds; false when it never did.
template <typename F> bool wait_until(F &&done, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The timer-off guest prints STRETCH characters once both guests run;
// the timer-on guest, beside it, must print at least half as many in one
// of several such stretches.
TEST(ApicTimerGuest, InterruptsOffUnderATwoNanosecondPeriodRunAtFullSpeed)
{
    constexpr long STRETCH = 200;
    const std::vector<std::string> modes[] = {{}, {"-icount", "shift=0"}};
    for (const std::vector<std::string> &extra : modes) {
        const std::string what = extra.empty() ? "without icount" : "with -icount shift=0";
        SCOPED_TRACE(what);
        TempDir dir("apic-timer");
        const std::string off = dir.path("off.txt"), on = dir.path("on.txt");
        Guest timer_off(dir.dir(), "off", off, extra);
        Guest timer_on(dir.dir(), "on", on, extra);
        ASSERT_TRUE(timer_off.started() && timer_on.started());

        ASSERT_TRUE(wait_until([&] { return file_size(off) >= 1; }, std::chrono::seconds(120)))
            << "the timer-off guest printed nothing";
        // A loaded machine can hold one of the two programs back for a
        // while (a stretch lasts well under a second on a fast build): the
        // best of up to twenty consecutive stretches counts.  A timer that
        // re-arms at each expiry loses every one of them by far.
        long best_on = 0, best_off = 1;
        for (int stretch = 0; stretch < 20 && 2 * best_on < best_off; stretch++) {
            const long off0 = file_size(off), on0 = file_size(on);
            ASSERT_TRUE(wait_until([&] { return file_size(off) >= off0 + STRETCH; },
                                   std::chrono::seconds(240)))
                << "the timer-off guest stalled";
            const long off1 = file_size(off), on1 = file_size(on);
            if ((on1 - on0) * best_off > best_on * (off1 - off0)) {
                best_on = on1 - on0;
                best_off = off1 - off0;
            }
        }
        EXPECT_GE(2 * best_on, best_off)
            << "timer on: " << best_on << " characters, timer off: " << best_off;
        EXPECT_EQ(read_file(on).find_first_not_of('.'), std::string::npos);
    }
}

double ns_of_ticks(uint32_t ticks)
{
    return double(ticks) * 1e9 / TSC_HZ;
}

// What the interrupts-on guest reports: the TSC ticks its COUNT periods
// took, then the TSC at the initial count's write (load), the TSC just
// before a read of the current count and what that read gave.
struct RateReport {
    uint32_t rate = 0, load = 0, tsc = 0, count = 0;
};

bool parse(const std::string &out, RateReport *r)
{
    unsigned rate, load, tsc, count;
    if (sscanf(out.c_str(), "rate %x\ncount %x %x %x\n", &rate, &load, &tsc, &count) != 4) {
        return false;
    }
    *r = RateReport{rate, load, tsc, count};
    return true;
}

TEST(ApicTimerGuest, InterruptsOnComeAtTheirPeriodAndTheCountFollowsTheClock)
{
    struct Case {
        const char *image;
        const char *args;
        int64_t period_ns;
        int64_t count;
        bool exact; // the virtual clock counts instructions
    };
    const Case cases[] = {
        {"rate-500ns", "-icount shift=0", 500, 10000, true},
        // The host's clock: periods the host could not keep up with are
        // lost, never added.
        {"rate-100us", "", 100000, 1000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        TempDir dir("apic-rate");
        const zyva_test::BiosRun r = zyva_test::run_bios(
            dir.dir(), image(c.image).c_str(),
            std::string("-machine q35 -device isa-debug-exit ") + c.args);
        ASSERT_EQ(r.status, 0x21) << r.err << r.debugcon;
        RateReport rep;
        ASSERT_TRUE(parse(r.debugcon, &rep)) << r.debugcon;
        const double asked = double(c.period_ns * c.count);
        const double took = ns_of_ticks(rep.rate);
        EXPECT_GE(took, asked - double(c.period_ns) / 2);
        if (!c.exact) {
            continue;
        }
        EXPECT_LE(took, asked + double(c.period_ns) / 2);
        // Periodic at divide by 1: the count runs from PERIOD - 1 down to
        // 0 each period since the load.  A few instructions lie between
        // the TSC read and the count's.
        const double since_load = ns_of_ticks(rep.tsc - rep.load);
        const int64_t steps = int64_t(since_load) % c.period_ns;
        const int64_t want = c.period_ns - 1 - steps;
        const int64_t diff = (want - int64_t(rep.count) + c.period_ns) % c.period_ns;
        EXPECT_LE(std::min(diff, c.period_ns - diff), 16)
            << "count " << rep.count << ", the clock gives " << want;
    }
}

} // namespace
