// Record/replay's cost on a whole run: the PC image's loop (its round cap
// assembled in, no input) under -icount shift=auto alone, recorded, and
// replayed from that recording, each as a child program in the same run;
// the same for an image whose busy vCPU is interrupted by a timer of the
// main loop (the CMOS clock's, on the host's clock), under shift=7, where
// the main loop's turns with the replay lock and its events in the log
// interleave with the vCPU's runs; then the log's writing primitives
// beside fwrite of the same bytes.  Counters: instructions_per_second (the
// guest instructions of the recording's log) and bytes_per_second.
#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench-smoke.h"
#include "replay/replay-internal.h"

extern char **environ;

namespace {

const std::string dir = [] {
    char tmpl[] = "/tmp/zyva-bench-replay-XXXXXX";
    return std::string(mkdtemp(tmpl));
}();
const std::string log_path = dir + "/r.log";
const std::string timer_log_path = dir + "/t.log";

// The logs go with the directory at exit.
struct RemoveDir {
    ~RemoveDir()
    {
        for (const char *name : {"/r.log", "/t.log", "/w.log", "/f.log"}) {
            unlink((dir + name).c_str());
        }
        rmdir(dir.c_str());
    }
} remove_dir;

// A guest image and the file its recording goes to.
struct Image {
    const char *bios;
    const std::string &log;
    // Every run of it executes the same instructions.
    bool same_runs;
};

// The smoke run takes images of fewer rounds and ticks.
const Image loop_image{bench_smoke() ? PC_REPLAY_SMOKE : PC_REPLAY_BENCH, log_path, true};
// Runs for as long as its clock takes, whatever the instructions.
const Image timer_image{bench_smoke() ? PC_TIMER_SMOKE : PC_TIMER_BENCH, timer_log_path, false};

// Runs the image to its exit; false unless it exits as the guest asks.
bool run(const Image &image, const char *icount)
{
    std::vector<std::string> args = {
        ZYVA_BINARY, "-machine", "isapc", "-bios", image.bios, "-nodefaults", "-display",
        "none", "-icount", icount, "-device", "isa-debug-exit", "-serial", "null", "-serial",
        "null", "-monitor", "none"};
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, ZYVA_BINARY, nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status;
    waitpid(pid, &status, 0);
    // The guest's exit value 0x10.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0x21;
}

std::string record_option(const Image &image, const std::string &shift)
{
    return shift + ",rr=record,rrfile=" + image.log;
}

std::string replay_option(const Image &image, const std::string &shift)
{
    return shift + ",rr=replay,rrfile=" + image.log;
}

// The guest instructions a log accounts for; 0 for an unreadable log.
uint64_t logged_instructions(const Image &image)
{
    FILE *f = fopen(image.log.c_str(), "rb");
    if (!f) {
        return 0;
    }
    std::vector<uint8_t> log;
    for (int c; (c = getc(f)) != EOF;) {
        log.push_back(uint8_t(c));
    }
    fclose(f);
    uint64_t total = 0;
    size_t at = HEADER_SIZE;
    auto be32 = [&](size_t p) {
        return uint32_t(log[p]) << 24 | uint32_t(log[p + 1]) << 16 | uint32_t(log[p + 2]) << 8 |
               log[p + 3];
    };
    // The images' runs log instructions, interrupts, character writes,
    // clocks and checkpoints only.
    while (at < log.size()) {
        uint8_t kind = log[at++];
        if (kind == EVENT_INSTRUCTION) {
            total += be32(at);
            at += 4;
        } else if (kind == EVENT_INTERRUPT) {
            continue;
        } else if (kind == EVENT_CHAR_WRITE) {
            at += 8;
        } else if (kind >= EVENT_CLOCK && kind <= EVENT_CLOCK_LAST) {
            at += 8;
        } else if (kind >= EVENT_CHECKPOINT && kind <= EVENT_CHECKPOINT_LAST) {
            continue;
        } else {
            break;
        }
    }
    return total;
}

enum class Mode { ALONE, RECORD, REPLAY };

void run_bench(benchmark::State &state, const Image &image, const std::string &shift, Mode mode)
{
    // The log to replay; for the other modes, the instructions of a run.
    if (!run(image, record_option(image, shift).c_str())) {
        state.SkipWithError("the recording failed");
        return;
    }
    const uint64_t recorded = logged_instructions(image);
    const std::string icount = mode == Mode::RECORD   ? record_option(image, shift)
                               : mode == Mode::REPLAY ? replay_option(image, shift)
                                                      : shift;
    uint64_t instructions = 0;
    for (auto _ : state) {
        if (!run(image, icount.c_str())) {
            state.SkipWithError("the run failed");
            return;
        }
        instructions += mode == Mode::RECORD ? logged_instructions(image) : recorded;
    }
    // A run alone of an image whose runs differ counts nothing known.
    if (mode != Mode::ALONE || image.same_runs) {
        state.counters["instructions_per_second"] =
            benchmark::Counter(double(instructions), benchmark::Counter::kIsRate);
    }
}

void BM_IcountAlone(benchmark::State &state)
{
    run_bench(state, loop_image, "shift=auto", Mode::ALONE);
}
BENCHMARK(BM_IcountAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_iterations(3));

void BM_Record(benchmark::State &state)
{
    run_bench(state, loop_image, "shift=auto", Mode::RECORD);
}
BENCHMARK(BM_Record)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_iterations(3));

void BM_Replay(benchmark::State &state)
{
    run_bench(state, loop_image, "shift=auto", Mode::REPLAY);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_iterations(3));

// The timer image ends after 2048 of its clock's interrupts: about 2 s of
// host time, alone and recorded alike; its replay is measured against them.
void BM_HostTimerIcountAlone(benchmark::State &state)
{
    run_bench(state, timer_image, "shift=7", Mode::ALONE);
}
BENCHMARK(BM_HostTimerIcountAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_iterations(3));

void BM_HostTimerRecord(benchmark::State &state)
{
    run_bench(state, timer_image, "shift=7", Mode::RECORD);
}
BENCHMARK(BM_HostTimerRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_iterations(3));

void BM_HostTimerReplay(benchmark::State &state)
{
    run_bench(state, timer_image, "shift=7", Mode::REPLAY);
}
BENCHMARK(BM_HostTimerReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench_iterations(3));

// The bytes of one round of events: an instruction event, a clock reading
// and a character write, as the image's run logs them.
constexpr size_t ROUND_BYTES = 5 + 9 + 9;
constexpr int ROUNDS = 1 << 16;

void BM_LogWriting(benchmark::State &state)
{
    const std::string path = dir + "/w.log";
    for (auto _ : state) {
        replay_enable(path.c_str(), REPLAY_MODE_RECORD);
        for (int i = 0; i < ROUNDS; i++) {
            replay_put_event(EVENT_INSTRUCTION);
            replay_put_dword(uint32_t(i));
            replay_put_event(EVENT_CLOCK);
            replay_put_qword(i);
            replay_put_event(EVENT_CHAR_WRITE);
            replay_put_dword(1);
            replay_put_dword(1);
        }
        replay_finish();
        replay_mutex_unlock();
        replay_mode = REPLAY_MODE_NONE;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ROUNDS * ROUND_BYTES);
}
BENCHMARK(BM_LogWriting)->Unit(benchmark::kMillisecond);

void BM_Fwrite(benchmark::State &state)
{
    const std::string path = dir + "/f.log";
    for (auto _ : state) {
        FILE *f = fopen(path.c_str(), "wbe");
        for (int i = 0; i < ROUNDS; i++) {
            const uint8_t round[ROUND_BYTES] = {
                EVENT_INSTRUCTION, 0, 0, uint8_t(i >> 8), uint8_t(i), EVENT_CLOCK, 0, 0, 0, 0, 0,
                0, uint8_t(i >> 8), uint8_t(i), EVENT_CHAR_WRITE, 0, 0, 0, 1, 0, 0, 0, 1};
            fwrite(round, 1, sizeof(round), f);
        }
        fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ROUNDS * ROUND_BYTES);
}
BENCHMARK(BM_Fwrite)->Unit(benchmark::kMillisecond);

} // namespace
