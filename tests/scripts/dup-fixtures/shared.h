// Definitions that every fixture library holds: the linker merges them, so
// the check must not call them duplicates.
#pragma once

// A weak definition (an inline variable).
inline int dup_fixture_counter = 0;

// A template instance, also weak; kept out of line so that it is emitted.
template <typename T> [[gnu::noinline]] T dup_fixture_twice(T v)
{
    return v + v;
}
