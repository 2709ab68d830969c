// What the vCPU files of accel/ share and nobody else sees.
#pragma once

#include "util/osdep.h"

#include "util/thread.h"

// The big lock (cpus.cc); the waits for vCPU work and starts use it as
// their mutex.
extern ZyvaMutex big_lock;
