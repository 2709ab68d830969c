// The fixture's replacements of the stack's output and clock.
#include "util/osdep.h"

#include "slirp-fixture.h"

namespace slirp_test {

std::vector<Bytes> frames;
uint32_t clock_ms = 1000;

} // namespace slirp_test

void usernet_output(void *owner, const uint8_t *frame, int len)
{
    slirp_test::frames.emplace_back(frame, frame + len);
}

uint32_t slirp_clock_ms()
{
    return slirp_test::clock_ms;
}
