// The descriptors the program was started with: 0 to 2 and whatever its
// caller handed over.  A descriptor named by number on the command line or
// the monitor (-incoming fd:N) must be one of them: by then the program has
// opened descriptors of its own, and one of those taken for the caller's
// would be read as if it were the caller's stream.
#pragma once

// Notes the descriptors open now; called first thing in main, before
// anything opens a descriptor.
void startup_fds_record();

// True, once, for a descriptor the program was started with; false for one
// it opened itself or that was taken already.  Without a record (a program
// that never called startup_fds_record) every descriptor passes.
bool startup_fd_take(int fd);
