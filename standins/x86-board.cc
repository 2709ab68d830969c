// Stand-in for what the x86 CPU asks of the PC board: a test sets the
// vector of the next external interrupt; the time-stamp counter runs from
// the virtual clock at the console's 733 MHz; the x87 error line is the one
// a test registers.  Replaced by the PC board.
#include "util/osdep.h"

#include "standins/x86-board.h"

#include <algorithm>
#include <atomic>

#include "util/timer.h"

namespace {

std::atomic<int> pic_vector{-1};
std::atomic<int> pic_acks{0};
std::atomic<IrqLine *> ferr_irq{nullptr};

} // namespace

int pc_cpu_get_pic_interrupt(CPUX86State *env)
{
    pic_acks.fetch_add(1);
    return pic_vector.exchange(-1);
}

uint64_t pc_tsc_of_ns(int64_t ns)
{
    constexpr uint64_t tsc_hz = 733333333;
    // The product needs up to 94 bits: a 64-bit one would wrap after 25
    // seconds of guest time.
    unsigned __int128 t = uint64_t(std::max<int64_t>(ns, 0));
    return uint64_t(t * tsc_hz / 1000000000u);
}

uint64_t pc_cpu_get_tsc(CPUX86State *env)
{
    return pc_tsc_of_ns(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
}

void x86_board_set_pic_vector(int vector)
{
    pic_vector.store(vector);
}

int x86_board_pic_acks()
{
    return pic_acks.load();
}

void pc_register_ferr_irq(IrqLine *irq)
{
    ferr_irq.store(irq);
}

void cpu_set_ferr(CPUX86State *)
{
    irq_raise(ferr_irq.load());
}
