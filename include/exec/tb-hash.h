// Hashes of the block cache: the per-vCPU jump-cache index of a guest pc and
// the hash-table hash of a block key.
#pragma once

#include "util/osdep.h"

#include <bit>

#include "exec/exec-all.h"

// Jump cache: 4096 entries; the pcs of one 4 KiB guest page share one group
// of 64 consecutive entries.
inline constexpr uint32_t TB_JMP_CACHE_BITS = 12;
inline constexpr uint32_t TB_JMP_PAGE_BITS = TB_JMP_CACHE_BITS / 2;
inline constexpr uint32_t TB_JMP_PAGE_SIZE = 1u << TB_JMP_PAGE_BITS;
inline constexpr uint32_t TB_JMP_ADDR_MASK = TB_JMP_PAGE_SIZE - 1;
inline constexpr uint32_t TB_JMP_PAGE_MASK = ((1u << TB_JMP_CACHE_BITS) - 1) & ~TB_JMP_ADDR_MASK;

// The first entry of the group of pc's guest page.
static inline constexpr uint32_t tb_jmp_cache_hash_page(uint32_t pc)
{
    uint32_t tmp = pc ^ (pc >> (12 - TB_JMP_PAGE_BITS));
    return (tmp >> (12 - TB_JMP_PAGE_BITS)) & TB_JMP_PAGE_MASK;
}

static inline constexpr uint32_t tb_jmp_cache_hash_func(uint32_t pc)
{
    uint32_t tmp = pc ^ (pc >> (12 - TB_JMP_PAGE_BITS));
    return ((tmp >> (12 - TB_JMP_PAGE_BITS)) & TB_JMP_PAGE_MASK) | (tmp & TB_JMP_ADDR_MASK);
}

// xxHash32 over two 64-bit and three 32-bit words, seed 1.
static inline constexpr uint32_t tb_hash_func7(uint64_t a0, uint64_t b0, uint32_t e, uint32_t f,
                                               uint32_t g)
{
    constexpr uint32_t P1 = 0x9E3779B1u;
    constexpr uint32_t P2 = 0x85EBCA77u;
    constexpr uint32_t P3 = 0xC2B2AE3Du;
    constexpr uint32_t P4 = 0x27D4EB2Fu;
    constexpr uint32_t seed = 1;

    uint32_t v1 = seed + P1 + P2;
    uint32_t v2 = seed + P2;
    uint32_t v3 = seed;
    uint32_t v4 = seed - P1;

    v1 = std::rotl(v1 + uint32_t(a0 >> 32) * P2, 13) * P1;
    v2 = std::rotl(v2 + uint32_t(a0) * P2, 13) * P1;
    v3 = std::rotl(v3 + uint32_t(b0 >> 32) * P2, 13) * P1;
    v4 = std::rotl(v4 + uint32_t(b0) * P2, 13) * P1;

    uint32_t h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h += 28;

    h = std::rotl(h + e * P3, 17) * P4;
    h = std::rotl(h + f * P3, 17) * P4;
    h = std::rotl(h + g * P3, 17) * P4;

    h ^= h >> 15;
    h *= P2;
    h ^= h >> 13;
    h *= P3;
    h ^= h >> 16;
    return h;
}

// The hash-table hash of a block key: phys_pc is the RAM address of pc.
static inline constexpr uint32_t tb_hash_func(tb_page_addr_t phys_pc, uint32_t pc, uint32_t flags,
                                              uint32_t cf_mask, uint32_t trace_vcpu_dstate)
{
    return tb_hash_func7(phys_pc, pc, flags, cf_mask & CF_HASH_MASK, trace_vcpu_dstate);
}
