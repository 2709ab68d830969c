// The program's version and help texts.
#pragma once

// The build identifier ("zyva-" and the source revision; the window caption
// shows it).
const char *zyva_build_id();
// Prints the version text on standard output.
void print_version();
// Prints the version and usage texts on standard output, then exits with
// the given status.
[[noreturn]] void print_help(int exitcode);
