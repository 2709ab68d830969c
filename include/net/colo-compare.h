// The "colo-compare" objects as the COLO checkpoint code sees them.
#pragma once

// After the secondary has loaded a checkpoint: both machines stand at the
// same state, so every primary frame still waiting for its twin leaves
// and the secondary's frames of before are dropped.  Returns once every
// compare object has done so.  Any thread but a compare's own; the big
// lock need not be held.
void colo_compare_checkpoint_done();
