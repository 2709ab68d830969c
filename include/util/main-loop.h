// The main loop and the big lock.
#pragma once

#include "util/osdep.h"

// The big lock serialises device emulation, the main loop and the vCPUs.
// The caller of lock must not hold it, the caller of unlock must.
void zyva_mutex_lock_iothread();
void zyva_mutex_unlock_iothread();
// Whether the calling thread holds the big lock.
bool zyva_mutex_iothread_locked();
