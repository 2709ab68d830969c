// Stand-in for the translator's thread mode.
#include "util/osdep.h"

#include "standins/mttcg.h"

bool mttcg_enabled = false;
std::atomic<bool> parallel_cpus{false};
