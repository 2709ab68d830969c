// A reference interpreter of the op list: runs the ops of the current
// translation directly on an env record, as an oracle for the host code
// that the code generator makes of the same list.
//
// Run it before tcg_gen_code, which rewrites the list in place.  Globals
// live in memory exactly as generated code keeps them (memory globals at
// their base plus offset, the fixed-register globals hold the env pointer),
// so helper calls see the same env in both runs.  32-bit values are held
// zero-extended; only their low halves are ever observed.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

#include <string>

struct RefInterpResult {
    // The exit_tb value that ended the run.
    uintptr_t exit_value = 0;
    // Empty on success, else why the list could not be run.
    std::string error;
};

// Runs the op list of s from its first op until an exit_tb, with every
// fixed-register global bound to env.  At most max_steps ops are run.  With
// a trace stream, every op run is written there with the values of its
// outputs.
RefInterpResult ref_interp_run(TCGContext *s, void *env, size_t max_steps = 1000000,
                               FILE *trace = nullptr);
