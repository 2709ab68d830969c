// The translator's thread mode now lives with the vCPU threads
// (sysemu/cpus.h); this name is kept for the files that still include it.
#pragma once

#include "sysemu/cpus.h"
