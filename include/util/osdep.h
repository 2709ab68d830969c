// Common definitions every source file of zyva includes first.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>
#include <unistd.h>

#include <glib.h>

#define ZYVA_NORETURN [[noreturn]]
#define ZYVA_PRINTF(fmt_idx, arg_idx) __attribute__((format(gnu_printf, fmt_idx, arg_idx)))
#define ZYVA_WARN_UNUSED __attribute__((warn_unused_result))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ROUND_UP(n, d) (((n) + (d) - 1) & -(0 ? (n) : (d)))
#define ZYVA_ALIGN_DOWN(n, m) ((n) / (m) * (m))
#define ZYVA_ALIGN_UP(n, m) ZYVA_ALIGN_DOWN((n) + (m) - 1, (m))
#define ZYVA_IS_ALIGNED(n, m) (((n) % (m)) == 0)
#define ZYVA_PTR_IS_ALIGNED(p, n) ZYVA_IS_ALIGNED((uintptr_t)(p), (n))

// The record that embeds `member` at `ptr`.
#define container_of(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

#define ZYVA_STRINGIFY_(x) #x
#define ZYVA_STRINGIFY(x) ZYVA_STRINGIFY_(x)
