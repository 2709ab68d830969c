// Guest code for tests written inline as nasm source: assembled when the
// test runs, with the guest include file (EXIT, REPORT, DESCRIPTOR, GATE)
// on the include path, into flat bytes for X86Machine::load.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "target/i386/x86-fixture.h"

// Assembles source (which sets its own "bits" and "org") with nasm -f bin.
// On failure the result is empty and *error holds nasm's messages.
std::vector<uint8_t> x86_assemble(const std::string &source, std::string *error);

// Where a snippet runs.  Every snippet is loaded at X86_SNIPPET_BASE:
// real and VM86 mode enter it at 1000:0000 (16-bit code, org 0, SS:SP
// 0:7000); protected mode at linear 0x10000 (32-bit flat code, org
// 0x10000, ESP 0x6000 at CPL 0, 0x8000 at CPL 3).
enum class X86Mode { Real, Kernel, User, Vm86 };
inline constexpr uint32_t X86_SNIPPET_BASE = 0x10000;

// The snippet's source with the mode's "bits" and "org" in front, and the
// macro "AT n", which pads with NOPs up to offset n of the snippet, so a
// test knows the EIP of the instruction after it.
std::string x86_snippet_source(X86Mode mode, const std::string &body);

// Assembles body for mode, loads it and places the CPU at its start.
::testing::AssertionResult x86_start_snippet(X86Machine &m, X86Mode mode, const std::string &body);

// Protected-mode snippet text that turns paging on with one 4 MiB page:
// linear 0-0x3fffff maps to itself, everything above is not present (the
// page directory sits at 0x2000).  Needs a model with PSE.
inline constexpr const char *X86_SNIPPET_LOW_4M_PAGED = R"(
        mov dword [0x2000], 0x00000083
        mov eax, cr4
        or eax, 0x10
        mov cr4, eax
        mov eax, 0x2000
        mov cr3, eax
        mov eax, cr0
        or eax, 0x80000000
        mov cr0, eax
)";

// The EIP of snippet offset n in mode.
uint32_t x86_snippet_eip(X86Mode mode, uint32_t offset);

// Runs m to the exit port and checks that it exits with status 0 after
// giving exactly the reports expected.
void x86_expect_exit_with_reports(X86Machine &m, const std::vector<uint32_t> &reports);

// IOPL 3, so that a CPL 3 snippet may use the report and exit ports.
void x86_set_iopl3(X86Machine &m);

// Runs m with exceptions trapped and checks that it stops on an exception
// of vector at snippet offset fault_offset of mode; *r receives the run's
// result for the caller's own checks.
void x86_expect_exception_at(X86Machine &m, X86Mode mode, int vector, uint32_t fault_offset,
                             X86RunResult *r);
