// Fallbacks for the board's parts that have not landed yet; each goes
// when the real one does.
#include "util/osdep.h"

#include "hw/xbox/lpc47m157.h"

// No super I/O yet: the board runs without its serial ports.
__attribute__((weak)) ISADevice *lpc47m157_init(ISABus *bus)
{
    return nullptr;
}
