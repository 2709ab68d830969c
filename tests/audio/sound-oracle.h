// Outside oracles for sound files: sox (with soxi's --i) and Python's wave
// module, run as programs.  A test skips when sox is missing
// (scripts/install-deps installs it).
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace zyva_test {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

inline ToolRun run_tool(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    gchar *out = nullptr;
    gchar *err = nullptr;
    int wait_status = 0;
    GError *error = nullptr;
    ToolRun r{-1, "", ""};
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                      &err, &wait_status, &error)) {
        r.err = error->message;
        g_error_free(error);
        return r;
    }
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

inline bool have_sox()
{
    gchar *path = g_find_program_in_path("sox");
    g_free(path);
    return path != nullptr;
}

#define SKIP_WITHOUT_SOX()                                                                         \
    do {                                                                                           \
        if (!zyva_test::have_sox()) {                                                              \
            GTEST_SKIP() << "sox is not installed (scripts/install-deps installs it)";             \
        }                                                                                          \
    } while (0)

// A value of "sox file -n stat" (it prints to its standard error) over
// the first channel, such as "Rough   frequency" or "RMS     amplitude";
// NaN when absent.  (Over interleaved channels the deltas between the two
// sides of a frame would count as well.)  effects run before stat: a
// square wave's rough frequency is its fundamental's only after a low-pass
// filter such as {"sinc", "-1200"}.
inline double sox_stat(const std::vector<std::string> &input, const char *field,
                       const std::vector<std::string> &effects = {})
{
    std::vector<std::string> argv = {"sox"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-n", "remix", "1"});
    argv.insert(argv.end(), effects.begin(), effects.end());
    argv.push_back("stat");
    ToolRun r = run_tool(argv);
    size_t at = r.err.find(field);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << field << " in: " << r.err;
        return NAN;
    }
    return strtod(r.err.c_str() + r.err.find(':', at) + 1, nullptr);
}

// "sox --i -<key> file": r rate, c channels, b bits, D duration in seconds.
inline std::string sox_info(const std::string &path, char key)
{
    ToolRun r = run_tool({"sox", "--i", std::string("-") + key, path});
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) {
        r.out.pop_back();
    }
    return r.out;
}

// Python's reading of a WAVE file: "rate channels sample-width frames".
inline std::string python_wave(const std::string &path)
{
    ToolRun r = run_tool({"python3", "-c",
                          "import sys, wave\n"
                          "w = wave.open(sys.argv[1])\n"
                          "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), "
                          "w.getnframes())\n",
                          path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A sine made by sox as raw signed little-endian samples.
inline std::vector<uint8_t> sox_sine(int rate, int channels, int bits, double seconds, int hz)
{
    char path[] = "/tmp/zyva-sine-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::string raw = std::string(path) + ".raw";
    ToolRun r = run_tool({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                          "-b", std::to_string(bits), "-e", "signed-integer", "-t", "raw", raw,
                          "synth", std::to_string(seconds), "sine", std::to_string(hz)});
    EXPECT_EQ(r.status, 0) << r.err;
    gchar *data = nullptr;
    gsize len = 0;
    std::vector<uint8_t> bytes;
    if (g_file_get_contents(raw.c_str(), &data, &len, nullptr)) {
        bytes.assign(data, data + len);
        g_free(data);
    }
    unlink(raw.c_str());
    unlink(path);
    return bytes;
}

// The arguments that make sox read raw signed little-endian samples.
inline std::vector<std::string> sox_raw_input(const std::string &path, int rate, int channels,
                                              int bits)
{
    return {"-t", "raw",
            "-r", std::to_string(rate),
            "-c", std::to_string(channels),
            "-b", std::to_string(bits),
            "-e", "signed-integer",
            "-L", path};
}

} // namespace zyva_test
