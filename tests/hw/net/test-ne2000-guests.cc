// The NE2000 test images as a user runs them, with a python3 peer (scapy)
// on the socket back-end's UDP mode: guests/pci-cards.asm on the Xbox with
// "secondary-vga" and "ne2k_pci", guests/isa-ne2k.asm on the ISA-only PC
// with an "ne2k_isa" NIC slot.  The peer (ne2k-session.py) checks every
// answer and, on the Xbox, the display card over the machine protocol.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <string>

#include "gl-probe.h"
#include "program-run.h"

namespace {

void run_session(const char *image, const char *mode)
{
    zyva_test::TempDir dir("ne2k-guest");
    zyva_test::ProgramRun r = zyva_test::run_command(
        dir.dir(),
        std::string(PYTHON3 " " NE2K_SESSION " " ZYVA_BINARY " ") + image + " " + dir.dir() + " " +
            mode,
        240);
    EXPECT_EQ(r.out, "PASS\n") << r.err << zyva_test::read_file(dir.path("err.txt"))
                               << zyva_test::read_file(dir.path("out.txt"));
    EXPECT_EQ(r.status, 0);
}

TEST(Ne2kGuests, PciCardsAnswerArpAndEchoAndShowTheFrame)
{
    ZYVA_SKIP_WITHOUT_GL();
    run_session(PCI_CARDS, "pci");
}

TEST(Ne2kGuests, IsaCardAnswersArpAndEcho)
{
    run_session(ISA_NE2K, "isa");
}

} // namespace
