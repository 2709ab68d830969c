// The multifd channel threads that x-multifd starts on both sides of a
// migration: "multifdsend_%d" on the source from the connection to the
// clean-up, "multifdrecv_%d" on the destination for the incoming
// migration.  No data travels over them yet: each thread waits until told
// to quit.  Every call does nothing unless x-multifd is on (stop: unless
// start ran); all return 0.
#pragma once

#include "util/osdep.h"

int multifd_send_start();
int multifd_send_stop();
int multifd_recv_start();
int multifd_recv_stop();
