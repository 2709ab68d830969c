// Shared pieces of the region, dispatch, flat-view and listener tests: a
// fixture that holds the big lock, regions whose storage lives to the end
// of the program (flat views freed after a grace period may still look at
// them), and a listener that logs its calls as text.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/memory.h"

// Every change of the memory map runs with the big lock held.
class RegionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Zeroed storage that is never freed.
MemoryRegion *new_region_storage();
AddressSpace *new_address_space_storage();

// Named regions without owner: children of "/machine/unattached".
MemoryRegion *make_container(const char *name, uint64_t size);
MemoryRegion *make_io(const char *name, uint64_t size, const MemoryRegionOps *ops = nullptr,
                      void *opaque = nullptr);
MemoryRegion *make_alias(const char *name, MemoryRegion *orig, hwaddr offset, uint64_t size);
AddressSpace *make_address_space(MemoryRegion *root, const char *name);

// Logs "<tag>:<callback> <region name> <start>+<size>" (hex) for the
// region callbacks, with " <old>-><new>" masks for log_start/log_stop,
// and "<tag>:<callback>" for the others.
struct RecordingListener {
    MemoryListener listener;
    std::string tag;
    std::vector<std::string> *log;
};

void recording_listener_init(RecordingListener *rl, const char *tag, std::vector<std::string> *log,
                             int priority = 0);

// The current view of as: "<name>@<start>+<size>:<offset in region>" per
// range (hex; " ro" when read-only), separated by spaces.
std::string view_text(AddressSpace *as);

// Counts the rebuilds of the memory map (a listener's begin runs once per
// rebuild); registered on its own address space over an empty container.
struct RebuildCounter {
    MemoryListener listener;
    AddressSpace *as;
    int begins;
};

void rebuild_counter_start(RebuildCounter *c);
void rebuild_counter_stop(RebuildCounter *c);
