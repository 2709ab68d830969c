// Helpers of the crypto tests: hex text to bytes and back, and running
// python3 as an outside oracle.
#pragma once

#include "util/osdep.h"
#include "command-output.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace crypto_test {

inline std::vector<uint8_t> unhex(std::string_view hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex) {
        if (!isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

// Output of a shell command (its stdout), and its exit status in *status.
inline std::string run_command(const std::string &cmd, int *status = nullptr)
{
    return command_output(cmd, status);
}

inline bool have_tool(const char *name)
{
    int st = 0;
    run_command(std::string("command -v ") + name + " >/dev/null 2>&1", &st);
    return st == 0;
}

} // namespace crypto_test
