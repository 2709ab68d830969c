// Death by a memory fault at one address, for the tests of guard pages.
//
// A plain EXPECT_DEATH accepts any death; here the child reports, from its
// SIGSEGV handler, whether the fault hit the address the test names, and
// then dies of the fault itself: a fault anywhere else, or a death of
// another kind, fails the test.  The handler replaces the sanitizer's one in
// the child, so the outcome is the same with and without sanitizers.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fault_death {

inline volatile uintptr_t expected_address;

inline void report_fault(int, siginfo_t *info, void *)
{
    const char *text = uintptr_t(info->si_addr) == expected_address
                           ? "fault at the expected address\n"
                           : "fault at another address\n";
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
    // SA_RESETHAND has put back the default action: the access runs again
    // on return and the fault ends the process.
}

inline void expect_fault_at(const volatile void *address)
{
    expected_address = uintptr_t(address);
    struct sigaction sa = {};
    sa.sa_sigaction = report_fault;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, nullptr);
}

} // namespace fault_death

// statement must fault at address and nowhere before it.
#define EXPECT_FAULT_AT(statement, address)                                                        \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            fault_death::expect_fault_at(address);                                                 \
            statement;                                                                             \
        },                                                                                         \
        ::testing::KilledBySignal(SIGSEGV), "^fault at the expected address\n$")
