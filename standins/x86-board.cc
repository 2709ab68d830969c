// Stand-in for what the x86 CPU asks of the PC board: a test sets the
// vector of the next external interrupt; the time-stamp counter runs from
// the virtual clock at the console's 733 MHz.  Replaced by the PC board.
#include "util/osdep.h"

#include "standins/x86-board.h"

#include <atomic>

#include "util/timer.h"

namespace {

std::atomic<int> pic_vector{-1};
std::atomic<int> pic_acks{0};

} // namespace

int pc_cpu_get_pic_interrupt(CPUX86State *env)
{
    pic_acks.fetch_add(1);
    return pic_vector.exchange(-1);
}

uint64_t pc_cpu_get_tsc(CPUX86State *env)
{
    constexpr uint64_t tsc_hz = 733333333;
    // The product of a 64-bit nanosecond count and the frequency needs 94
    // bits for a long-running guest.
    unsigned __int128 ns = uint64_t(zyva_clock_get_ns(ZYVA_CLOCK_VIRTUAL));
    return uint64_t(ns * tsc_hz / 1000000000u);
}

void x86_board_set_pic_vector(int vector)
{
    pic_vector.store(vector);
}

int x86_board_pic_acks()
{
    return pic_acks.load();
}
