// The NE2000 cards with a python3 peer (scapy) on the socket back-end's UDP
// mode.  The test images as a user runs them: guests/pci-cards.asm on the
// Xbox with "secondary-vga" and "ne2k_pci" in either order,
// guests/isa-ne2k.asm on the ISA-only PC with an "ne2k_isa" NIC slot; the
// peer (ne2k-session.py) checks every answer, also after floods that fill
// the ring, and, on the Xbox, the display card over the machine protocol.
// And the card's frames one by one (ne2k-frames.py), the card programmed
// over the ztest protocol.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "gl-probe.h"
#include "program-run.h"

namespace {

// Runs the script with the program, a directory of its own and args.
void run_peer(const char *script, const std::string &args)
{
    zyva_test::TempDir dir("ne2k-peer");
    zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(), std::string(PYTHON3 " ") + script + " " ZYVA_BINARY " " + args + dir.dir(), 240);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.path("err.txt"))
                               << zyva_test::read_file(dir.path("out.txt"));
    EXPECT_EQ(r.status, 0);
}

// The image finds the NIC in either slot the board routes: 4 when it is
// placed there first, 5 when the display card took 4 (and the NIC is left
// to its default option ROM, which is not found).
TEST(Ne2kGuests, PciCardsAnswerArpAndEchoAndShowTheFrame)
{
    ZYVA_SKIP_WITHOUT_GL();
    for (const char *mode : {"pci", "pci-vga-first"}) {
        SCOPED_TRACE(mode);
        run_peer(NE2K_SESSION, std::string(PCI_CARDS) + " " + mode + " ");
    }
}

TEST(Ne2kGuests, IsaCardAnswersArpAndEcho)
{
    run_peer(NE2K_SESSION, std::string(ISA_NE2K) + " isa ");
}

TEST(Ne2kSocketPeer, FiltersRingAndTransmitFrameByFrame)
{
    run_peer(NE2K_FRAMES, "");
}

} // namespace
