// For tests that feed the "ram" handler's loader: the handler registered
// once, and byte builders for its stream (big-endian fields, block ids and
// the end-of-section record).
#pragma once

#include "util/osdep.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "migration/ram.h"

inline void register_ram_handler()
{
    static bool registered;
    if (!registered) {
        ram_migration_init();
        registered = true;
    }
}

inline std::vector<uint8_t> be(uint64_t v, int bytes)
{
    std::vector<uint8_t> out;
    for (int i = bytes - 1; i >= 0; i--) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
    return out;
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A block id as the stream carries it: a length byte, then the name.
inline std::vector<uint8_t> id(const std::string &s)
{
    std::vector<uint8_t> out(1 + s.size());
    out[0] = uint8_t(s.size());
    memcpy(out.data() + 1, s.data(), s.size());
    return out;
}

inline const std::vector<uint8_t> EOS = be(RAM_SAVE_FLAG_EOS, 8);
