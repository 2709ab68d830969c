// A leak check in the middle of a test, for the sanitizer build: what a
// removed device allocated is freed once its deferred releases have run,
// not only by the end of the process.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The leak checker is linked in (it may still be switched off at run time,
// when it finds nothing).
inline constexpr bool leak_checker_built =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// True when the leak checker finds memory that nothing reaches any more;
// its report goes to stderr.  Always false without the checker.
inline bool leaks_now()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}
