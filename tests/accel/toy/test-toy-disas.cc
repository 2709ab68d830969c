// The disassembly front end on a CPU class without an instruction printer
// (the toy target): the log gets hex lines, the monitor a note.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture-monitor.h"
#include "monitor/disas.h"
#include "toy-machine.h"

namespace {

std::string guest_listing(CPUState *cpu, uint64_t addr, size_t size)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    target_disas(f, cpu, addr, size);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(ToyDisas, TheLogGetsHexLinesOf32BytesAfterOneAddressColumn)
{
    toy_machine_init();
    ToyMachine m;
    const std::vector<uint32_t> words(10, 0xffffffffu);
    m.load(0x1000, words);
    // The toy CPU has no debugger page walk, so its code cannot be read:
    // a listing does not notice and shows what the reader left, zeros.
    EXPECT_EQ(guest_listing(m.cpu(), 0x1000, 40),
              "0x00001000:  \n"
              "OBJD-T: 0000000000000000000000000000000000000000000000000000000000000000\n"
              "OBJD-T: 0000000000000000\n");
}

TEST(ToyDisas, TheMonitorSaysOnceThatItHasNoPrinter)
{
    toy_machine_init();
    ToyMachine m;
    CaptureMonitor mon;
    monitor_disas(mon.get(), m.cpu(), 0x1000, 4, false);
    EXPECT_EQ(mon.lines(), "0x00001000: Asm output not supported on this arch\n");
}

} // namespace
