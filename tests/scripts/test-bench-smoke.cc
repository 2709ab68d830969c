// The benchmarks' smoke run (scripts/bench-smoke.py) over stand-in
// programs: a report whose times are above zero and whose rates and
// counters are finite passes; a zero time, an infinite or zero rate, a
// counter that is not a number, an error, an empty or missing report, a
// non-zero exit, a crash and a hang each fail with a message that names
// the fault.  The run passes the short flags and gives the program a
// directory of its own that is gone afterwards.
#include "util/osdep.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

struct SmokeRun {
    bool passed;
    std::string out;
    std::string dir;
};

// A report of one benchmark with the given fields after its name.
std::string report(const std::string &fields)
{
    return R"({"context": {}, "benchmarks": [{"name": "BM_A", "run_type": "iteration", )"
           R"("iterations": 10, "time_unit": "ns", )" +
           fields + "}]}";
}

const std::string kGood = report(R"("real_time": 12.5, "cpu_time": 12.0, )"
                                 R"("bytes_per_second": 1.0e9, "misses": 0)");

// Runs the smoke script, bounded by timeout_s, on a stand-in program: a
// shell script that records its arguments and BENCH_DIR in the test's
// directory, then runs body with $out the report's path.
SmokeRun smoke(const std::string &body, int timeout_s = 60)
{
    char *dir = g_dir_make_tmp("bench-smoke-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    const std::string d = dir;
    g_free(dir);
    const std::string program = d + "/bench-stand-in";
    const std::string script = "#!/bin/sh\n"
                               "for a; do case $a in --benchmark_out=*) out=${a#*=};; esac; done\n"
                               "echo \"$@\" > " +
                               d + "/argv\necho \"$BENCH_DIR\" > " + d + "/bench-dir\n" + body +
                               "\n";
    EXPECT_TRUE(g_file_set_contents(program.c_str(), script.c_str(), -1, nullptr));
    chmod(program.c_str(), 0755);
    const std::string timeout = std::to_string(timeout_s);
    const char *argv[] = {ZYVA_PYTHON, ZYVA_BENCH_SMOKE_SCRIPT, "--timeout", timeout.c_str(),
                          "--", program.c_str(), nullptr};
    char *out = nullptr;
    char *err = nullptr;
    int wait = 0;
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT,
                             nullptr, nullptr, &out, &err, &wait, nullptr));
    SmokeRun r = {g_spawn_check_wait_status(wait, nullptr) != 0,
                  std::string(out ? out : "") + (err ? err : ""), d};
    g_free(out);
    g_free(err);
    return r;
}

std::string file_text(const std::string &path)
{
    char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        return "";
    }
    std::string s = text;
    g_free(text);
    while (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

void remove_run_dir(const SmokeRun &r)
{
    for (const char *name : {"/bench-stand-in", "/argv", "/bench-dir", "/report", "/pid"}) {
        unlink((r.dir + name).c_str());
    }
    rmdir(r.dir.c_str());
}

// The report written as the program's.
std::string writes(const std::string &json)
{
    return "cat > \"$out\" <<'EOF'\n" + json + "\nEOF";
}

TEST(BenchSmoke, AReportOfFiniteFiguresPassesAfterAShortRunInADirectoryOfItsOwn)
{
    SmokeRun r = smoke(writes(kGood) + "\ntouch \"$BENCH_DIR/left-behind\"");
    EXPECT_TRUE(r.passed) << r.out;
    EXPECT_NE(r.out.find("every figure is finite and above zero"), std::string::npos) << r.out;
    const std::string argv = file_text(r.dir + "/argv");
    EXPECT_NE(argv.find("--benchmark_min_time=0.01"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--benchmark_repetitions=1"), std::string::npos) << argv;
    const std::string bench_dir = file_text(r.dir + "/bench-dir");
    EXPECT_FALSE(bench_dir.empty());
    EXPECT_FALSE(g_file_test(bench_dir.c_str(), G_FILE_TEST_EXISTS)) << bench_dir;
    remove_run_dir(r);
}

struct FaultCase {
    const char *what;
    std::string body;
    const char *message;
};

TEST(BenchSmoke, EachFaultFailsTheRunNamingIt)
{
    const FaultCase cases[] = {
        {"zero time", writes(report(R"("real_time": 0, "cpu_time": 3.5)")),
         "BM_A: real_time = 0"},
        {"zero cpu time", writes(report(R"("real_time": 2, "cpu_time": 0.0)")),
         "BM_A: cpu_time = 0.0"},
        {"infinite rate",
         writes(report(R"("real_time": 2, "cpu_time": 2, "bytes_per_second": Infinity)")),
         "BM_A: counter bytes_per_second = inf"},
        {"zero rate", writes(report(R"("real_time": 2, "cpu_time": 2, "items_per_second": 0)")),
         "BM_A: items_per_second = 0"},
        {"counter not a number",
         writes(report(R"("real_time": 2, "cpu_time": 2, "ns_per_read": NaN)")),
         "BM_A: counter ns_per_read = nan"},
        {"error",
         writes(report(R"("real_time": 0, "cpu_time": 0, "error_occurred": true, )"
                       R"("error_message": "fio is missing")")),
         "BM_A: error: fio is missing"},
        {"no benchmark", writes(R"({"context": {}, "benchmarks": []})"), "ran no benchmark"},
        {"no report", "true", "no readable report"},
        {"exit status", writes(kGood) + "\nexit 3", "the program ended with status 3"},
        {"crash", writes(kGood) + "\nkill -SEGV $$", "the program ended with signal 11"},
    };
    for (const FaultCase &c : cases) {
        SmokeRun r = smoke(c.body);
        EXPECT_FALSE(r.passed) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(std::string("bench-smoke: FAIL: ") + c.message), std::string::npos)
            << c.what << ": " << r.out;
        remove_run_dir(r);
    }
}

TEST(BenchSmoke, AProgramThatOutlivesItsBoundFailsAndEndsWithItsChildren)
{
    auto start = std::chrono::steady_clock::now();
    SmokeRun r = smoke("sleep 600 &\necho $! > \"$(dirname \"$0\")/pid\"\nwait", 2);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.passed) << r.out;
    EXPECT_NE(r.out.find("bench-smoke: FAIL: still running after 2.0 s"), std::string::npos)
        << r.out;
    // The bound, and the stacks' print bounded at 120 s, not the sleep.
    EXPECT_LT(seconds, 300);
    const std::string pid = file_text(r.dir + "/pid");
    ASSERT_FALSE(pid.empty());
    // The child went with the group (a zombie not yet reaped has ended too).
    const std::string stat = file_text("/proc/" + pid + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    remove_run_dir(r);
}

} // namespace
