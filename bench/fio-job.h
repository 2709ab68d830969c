// The data file of a benchmark beside fio, and one fio job run: the job's
// own byte count and run time, read from fio's JSON report, become the
// benchmark's bytes and manual iteration time.
#pragma once

#include "util/osdep.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fio_job {

// The path of a file of size bytes of pseudo-random data, written now, in
// $BENCH_DIR, else /tmp.
inline std::string data_file(const char *name, int64_t size)
{
    const char *dir = getenv("BENCH_DIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<uint8_t> buf(1 << 20);
    std::mt19937 rng(1);
    for (auto &b : buf) {
        b = uint8_t(rng());
    }
    for (int64_t off = 0; off < size; off += int64_t(buf.size())) {
        (void)!pwrite(fd, buf.data(), buf.size(), off);
    }
    fsync(fd);
    close(fd);
    return p;
}

// Runs "fio --name=b --thread --group_reporting --output-format=json" with
// the arguments once per iteration; the direction that ran is "write" for
// writes, else "read"; bs gives the items processed.
inline void run(benchmark::State &state, const std::string &args, bool write, size_t bs)
{
    std::string cmd =
        "fio --name=b --thread --group_reporting --output-format=json " + args + " 2>/dev/null";
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        while (p && fgets(buf, sizeof(buf), p)) {
            out += buf;
        }
        if (p) {
            pclose(p);
        }
        // The first "io_bytes" and "runtime" of the direction that ran.
        std::string dir = write ? "\"write\" : {" : "\"read\" : {";
        size_t at = out.find(dir);
        auto field = [&](const char *name) -> double {
            size_t f = out.find(std::string("\"") + name + "\" : ", at);
            return f == std::string::npos ? 0 : strtod(out.c_str() + f + strlen(name) + 5, nullptr);
        };
        if (at == std::string::npos) {
            state.SkipWithError("fio did not run");
            break;
        }
        double bytes = field("io_bytes");
        double runtime_ms = field("runtime");
        state.SetIterationTime(runtime_ms / 1000.0);
        state.SetBytesProcessed(int64_t(bytes));
        state.SetItemsProcessed(int64_t(bytes / double(bs)));
    }
}

} // namespace fio_job
