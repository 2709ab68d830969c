#include "isa-fixture.h"

#include <mutex>

#include "exec/address-spaces.h"
#include "exec/cpu-common.h"
#include "hw/core/zdev-test.h"
#include "util/main-loop.h"

namespace {

ISABus *fixture_bus;
IrqLine **fixture_lines;
int fixture_levels[ISA_NUM_IRQS];

void record_level(void *opaque, int n, int level)
{
    fixture_levels[n] = level;
}

} // namespace

ISABus *isa_fixture_bus()
{
    static std::once_flag once;
    std::call_once(once, [] {
        zdev_test_init();
        exec_memory_init();
        isa_fixture_clear_levels();
        fixture_lines = irq_allocate_array(record_level, nullptr, ISA_NUM_IRQS);
        fixture_bus = isa_bus_new(nullptr, get_system_memory(), get_system_io(), &error_abort);
        isa_bus_irqs(fixture_bus, fixture_lines);
    });
    return fixture_bus;
}

IrqLine **isa_fixture_lines()
{
    return fixture_lines;
}

int isa_fixture_level(int isairq)
{
    return fixture_levels[isairq];
}

void isa_fixture_clear_levels()
{
    for (int &level : fixture_levels) {
        level = -1;
    }
}
