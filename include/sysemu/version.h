// The program's version and help texts.
#pragma once

// Prints the version text on standard output.
void print_version();
// Prints the version and usage texts on standard output, then exits with
// the given status.
[[noreturn]] void print_help(int exitcode);
