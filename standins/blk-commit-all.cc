// Stand-in for the block layer's commit of every backend into its backing
// file (see standins/blk-commit-all.h).  No backend of the program has a
// backing file yet, so there is nothing to commit and nothing can fail.
#include "util/osdep.h"

#include <atomic>

#include "standins/blk-commit-all.h"

namespace {
std::atomic<int> commit_calls;
} // namespace

int blk_commit_all()
{
    commit_calls.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int blk_commit_all_standin_calls()
{
    return commit_calls.load(std::memory_order_relaxed);
}
