// Start-up registration lists: order within a kind and independence of kinds.
#include "util/osdep.h"
#include "util/module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string calls;

void queued_a() { calls += "a"; }
void queued_b() { calls += "b"; }
void queued_c() { calls += "c"; }

// Queued by load-time constructors, as the subsystems do.
void from_constructor() { calls += "K"; }
block_init(from_constructor)

TEST(ModuleInit, EntriesOfOneKindRunInQueueOrderWhateverTheOtherKinds)
{
    // The block-driver list is the only one the rest of the program leaves
    // alone before the block layer exists.
    register_module_init(queued_b, MODULE_INIT_BLOCK);
    register_module_init(queued_c, MODULE_INIT_OPTS);
    register_module_init(queued_a, MODULE_INIT_BLOCK);

    calls.clear();
    module_call_init(MODULE_INIT_BLOCK);
    // The constructor ran before main, so its entry comes first.
    EXPECT_EQ(calls, "Kba");
}

TEST(ModuleInit, LoadingAModuleDoesNothing)
{
    calls.clear();
    module_load_one("block-", "no-such-driver");
    EXPECT_EQ(calls, "");
}

} // namespace
