// Advanced Error Reporting: the capability's registers, logging and the
// header-log queue, propagation to a root port and its interrupt, and the
// monitor's "pcie_aer_inject_error".
#include "util/osdep.h"

#include "pcie-fixture.h"

#include "capture-monitor.h"
#include "msi-fixture.h"

#include <byteswap.h>
#include <cstring>
#include <string>
#include <vector>

#include "migration/vmstate-test-util.h"
#include "monitor/hmp.h"
#include "monitor/monitor.h"
#include "take-error.h"
#include "zobject/zdict.h"

namespace {

// Builds a record for one uncorrectable error. A nonzero h0 marks the header as valid and fills
// its first two words with h0 and h0 + 1, so a test can tell the words apart; with h0 left at 0
// the record carries no header. The source ID 0x0108 is bus 1, slot 1, function 0.
PCIEErrorRecord uncor(uint32_t status, uint32_t h0 = 0)
{
    PCIEErrorRecord e{};
    e.status = status;
    e.source_id = 0x0108;
    if (h0) {
        e.flags = PCIE_AER_ERR_HEADER_VALID;
        e.header[0] = h0;
        e.header[1] = h0 + 1;
    }
    return e;
}

class AerTest : public PcieTest {
protected:
    // The queue capacity is passed as text because it is set as a property before realize. A
    // failed realize is recorded as a test failure but does not stop the test, so the caller gets
    // a null pointer.
    PCIDevice *endpoint(const char *log_max = "8", PCIBus *on = nullptr, int devfn = 0x08)
    {
        PCIDevice *ep = add_with(TYPE_TQ_ENDPOINT, devfn, "aer_log_max", log_max, on);
        EXPECT_NE(ep, nullptr) << last_error;
        return ep;
    }
    // The enable bit only sticks on a function whose queue has room for at least one record; with
    // "aer_log_max" 0 it reads back clear.
    void enable_multiple_headers(PCIDevice *ep)
    {
        cfg_write(ep, TQ_AER + PCI_ERR_CAP, PCI_ERR_CAP_MHRE, 4);
    }
    // The first error pointer is a bit number, not a mask: 12 stands for PCI_ERR_UNC_POISON_TLP,
    // which is bit 12 of the status register.
    uint32_t fep(PCIDevice *ep)
    {
        return aer_long(ep, PCI_ERR_CAP) & PCI_ERR_CAP_FEP_MASK;
    }
};

TEST_F(AerTest, InitialRegistersAndMasks)
{
    PCIDevice *ep = endpoint();
    EXPECT_EQ(ep->exp.aer_cap_offset, TQ_AER);
    // Capability ID 1, version 2, and a next pointer of 0, so this is the last extended
    // capability.
    EXPECT_EQ(aer_long(ep, 0), 0x00020001u);
    // Bits 4, 5, 13, 17, 18 and 22 are fatal by default. The later tests rely on it: data link
    // protocol, surprise down and malformed TLP errors are fatal, while poisoned TLP and completer
    // abort are not.
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_SEVER), 0x462030u);
    // Bits 13 to 15 start masked: advisory non-fatal, internal error and header log overflow.
    EXPECT_EQ(aer_long(ep, PCI_ERR_COR_MASK), 0xe000u);
    // ECRC generation and checking (0x20, 0x80) and multiple header recording (0x200) are
    // announced but not enabled. After all ones are written, the three enables 0x40, 0x100 and
    // 0x400 are added, which gives 0x7e0; the pointer and the prefix bit stay 0.
    EXPECT_EQ(aer_long(ep, PCI_ERR_CAP), 0x2a0u);
    cfg_write(ep, TQ_AER + PCI_ERR_UNCOR_MASK, 0xffffffff, 4);
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_MASK), PCI_ERR_UNC_SUPPORTED);
    cfg_write(ep, TQ_AER + PCI_ERR_CAP, 0xffffffff, 4);
    EXPECT_EQ(aer_long(ep, PCI_ERR_CAP), 0x7e0u);
}

// With a capacity of 0 the multiple-header capability bit 0x200 is gone from the register, leaving
// 0xa0, and its enable cannot be set. The pointer therefore moves from bit 12 to bit 19 with the
// second error, and the header log holds that error's 0xbb.
TEST_F(AerTest, NoQueueMeansNoMultipleHeaderRecording)
{
    PCIDevice *ep = endpoint("0");
    EXPECT_EQ(aer_long(ep, PCI_ERR_CAP), 0xa0u);
    enable_multiple_headers(ep);
    EXPECT_EQ(aer_long(ep, PCI_ERR_CAP) & PCI_ERR_CAP_MHRE, 0u);
    // Every new error replaces the logged one.
    PCIEErrorRecord a = uncor(PCI_ERR_UNC_POISON_TLP, 0xaa);
    PCIEErrorRecord b = uncor(PCI_ERR_UNC_ECRC, 0xbb);
    ASSERT_EQ(pcie_aer_inject(ep, &a), 0);
    ASSERT_EQ(pcie_aer_inject(ep, &b), 0);
    EXPECT_EQ(fep(ep), 19u);
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG), bswap_32(0xbb));
}

// The limit is 128 records, so 129 is the smallest capacity that must fail. The device is not
// created and the message names both numbers.
TEST_F(AerTest, TooLongAQueueFailsRealize)
{
    EXPECT_EQ(add_with(TYPE_TQ_ENDPOINT, 0x08, "aer_log_max", "129"), nullptr);
    EXPECT_EQ(last_error, "Invalid aer_log_max 129. The max number of aer log is 128");
}

// Configuration space is little-endian, so a header word stored with its top byte at the lowest
// address reads back swapped as a long: 0x11223344 gives 0x44332211, and a one-byte read at the
// start gives 0x11.
TEST_F(AerTest, HeaderWordsAreLoggedMostSignificantByteFirst)
{
    PCIDevice *ep = endpoint();
    PCIEErrorRecord e = uncor(PCI_ERR_UNC_COMP_ABORT, 0x11223344);
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    EXPECT_EQ(fep(ep), 15u);
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG), 0x44332211u);
    EXPECT_EQ(cfg_read(ep, TQ_AER + PCI_ERR_HEADER_LOG, 1), 0x11u);
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG + 4), bswap_32(0x11223345));
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_STATUS), PCI_ERR_UNC_COMP_ABORT);
    // Non-fatal detected.
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVSTA), PCI_EXP_DEVSTA_NFED);
}

TEST_F(AerTest, PrefixIsLoggedOnlyWhenTheFunctionAnnouncesPrefixes)
{
    PCIDevice *ep = endpoint();
    PCIEErrorRecord e = uncor(PCI_ERR_UNC_COMP_ABORT, 0x1);
    // The flag is added to the header-valid one that uncor() has set, since it got a nonzero
    // header word. The prefix is stored in the same byte order as the header, so 0xa1b2c3d4 reads
    // as 0xd4c3b2a1.
    e.flags |= PCIE_AER_ERR_TLP_PREFIX_PRESENT;
    e.prefix[0] = 0xa1b2c3d4;
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    EXPECT_EQ(aer_long(ep, PCI_ERR_TLP_PREFIX_LOG), 0xd4c3b2a1u);
    EXPECT_TRUE(aer_long(ep, PCI_ERR_CAP) & PCI_ERR_CAP_TLP);
    // Acknowledging clears the log.
    cfg_write(ep, TQ_AER + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_COMP_ABORT, 4);
    EXPECT_EQ(aer_long(ep, PCI_ERR_TLP_PREFIX_LOG), 0u);
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG), 0u);
    EXPECT_EQ(aer_long(ep, PCI_ERR_CAP) & (PCI_ERR_CAP_TLP | PCI_ERR_CAP_FEP_MASK), 0u);
}

// The first error occupies the registers and is not counted in log_num; the second waits in the
// queue, so log_num is 1 while the pointer still shows bit 12.
TEST_F(AerTest, QueuedErrorIsLoggedWhenTheFirstIsAcknowledged)
{
    PCIDevice *ep = endpoint();
    enable_multiple_headers(ep);
    PCIEErrorRecord a = uncor(PCI_ERR_UNC_POISON_TLP, 0xa0);
    PCIEErrorRecord b = uncor(PCI_ERR_UNC_UNX_COMP, 0xb0);
    ASSERT_EQ(pcie_aer_inject(ep, &a), 0);
    ASSERT_EQ(pcie_aer_inject(ep, &b), 0);
    EXPECT_EQ(ep->exp.aer_log.log_num, 1);
    EXPECT_EQ(fep(ep), 12u);

    // Clearing the queued error's bit alone is undone.
    cfg_write(ep, TQ_AER + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_UNX_COMP, 4);
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_STATUS), PCI_ERR_UNC_POISON_TLP | PCI_ERR_UNC_UNX_COMP);

    // Acknowledging the error the pointer names moves the queued record into the registers: the
    // pointer becomes 16, the header log shows 0xb0 and the queue is empty. Its status bit stays
    // set until the guest acknowledges it in turn.
    cfg_write(ep, TQ_AER + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_POISON_TLP, 4);
    EXPECT_EQ(fep(ep), 16u);
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG), bswap_32(0xb0));
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_STATUS), PCI_ERR_UNC_UNX_COMP);
    EXPECT_EQ(ep->exp.aer_log.log_num, 0);
}

// With a capacity of 1, three errors use up all the places: the first goes to the registers, the
// second into the queue, and the third finds no room. The queue keeps the older record, and the
// loss shows up as a correctable error.
TEST_F(AerTest, FullQueueDropsTheRecordAndReportsHeaderLogOverflow)
{
    PCIDevice *ep = endpoint("1");
    enable_multiple_headers(ep);
    const uint32_t bits[] = {PCI_ERR_UNC_POISON_TLP, PCI_ERR_UNC_COMP_TIME, PCI_ERR_UNC_ACSV};
    for (uint32_t bit : bits) {
        PCIEErrorRecord e = uncor(bit);
        ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    }
    EXPECT_EQ(ep->exp.aer_log.log_num, 1);
    EXPECT_EQ(ep->exp.aer_log.log[0].status, PCI_ERR_UNC_COMP_TIME);
    EXPECT_TRUE(aer_long(ep, PCI_ERR_COR_STATUS) & PCI_ERR_COR_HL_OVERFLOW);
    // Masked by default: only the status and the device status show it.
    EXPECT_TRUE(exp_word(ep, PCI_EXP_DEVSTA) & PCI_EXP_DEVSTA_CED);
}

// A record must name exactly one supported bit, otherwise the injection returns -EINVAL. A
// function without PCI Express gets -ENOSYS even for a valid record, so callers can tell the two
// failures apart.
TEST_F(AerTest, InjectRefusesBadStatusAndConventionalFunctions)
{
    PCIDevice *ep = endpoint();
    PCIEErrorRecord two = uncor(PCI_ERR_UNC_POISON_TLP | PCI_ERR_UNC_ECRC);
    EXPECT_EQ(pcie_aer_inject(ep, &two), -EINVAL);
    PCIEErrorRecord none = uncor(0x1); // not a supported uncorrectable bit
    EXPECT_EQ(pcie_aer_inject(ep, &none), -EINVAL);
    // One supported bit among others is refused too.
    PCIEErrorRecord extra = uncor(PCI_ERR_UNC_POISON_TLP | 0x1);
    EXPECT_EQ(pcie_aer_inject(ep, &extra), -EINVAL);
    PCIDevice *conv = add(TYPE_TP_DEV, PCI_DEVFN(5, 0));
    PCIEErrorRecord ok = uncor(PCI_ERR_UNC_POISON_TLP);
    EXPECT_EQ(pcie_aer_inject(conv, &ok), -ENOSYS);
}

TEST_F(AerTest, AdvisoryNonFatalIsReportedAsCorrectable)
{
    PCIDevice *ep = endpoint();
    PCIEErrorRecord e = uncor(PCI_ERR_UNC_POISON_TLP, 0x5);
    e.flags |= PCIE_AER_ERR_MAYBE_ADVISORY;
    // Masked by default, and then nothing beyond its status is done.
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    EXPECT_EQ(aer_long(ep, PCI_ERR_COR_STATUS), PCI_ERR_COR_ADV_NONFATAL);
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_STATUS), 0u);
    // The status is write-one-to-clear. It has to be cleared before the second injection, or the
    // bit checked below could be left over from the first one.
    cfg_write(ep, TQ_AER + PCI_ERR_COR_STATUS, PCI_ERR_COR_ADV_NONFATAL, 4);
    cfg_write(ep, TQ_AER + PCI_ERR_COR_MASK, 0, 4);
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    EXPECT_EQ(aer_long(ep, PCI_ERR_COR_STATUS), PCI_ERR_COR_ADV_NONFATAL);
    EXPECT_EQ(aer_long(ep, PCI_ERR_UNCOR_STATUS), PCI_ERR_UNC_POISON_TLP);
    EXPECT_EQ(fep(ep), 12u);
    // The whole register is compared: the error counts as correctable, so the non-fatal bit must
    // stay clear although the uncorrectable status is now set.
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVSTA), PCI_EXP_DEVSTA_CED);
}

// An endpoint below a root port, everything on the way enabled for fatal
// errors.
class AerRootTest : public AerTest {
protected:
    // A message from the endpoint has to pass several gates: SERR and the device control enables
    // on both functions, SERR forwarding in the port's bridge control, and the root command enable
    // for the pin. The root command enables fatal errors only, which the non-fatal test depends
    // on. The pin calls recorded so far are dropped last, so raises() counts from here.
    void SetUp() override
    {
        AerTest::SetUp();
        port = add_root_port(PCI_DEVFN(3, 0), 1);
        ep = endpoint("8", pci_bridge_get_sec_bus(PCI_BRIDGE(port)), 0);
        for (PCIDevice *d : {port, ep}) {
            cfg_write(d, PCI_COMMAND, PCI_COMMAND_SERR, 2);
            cfg_write(d, TQ_EXP + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_FERE | PCI_EXP_DEVCTL_NFERE, 2);
        }
        cfg_write(port, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR, 2);
        cfg_write(port, TQ_AER + PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_FATAL_EN, 4);
        tp_sink_calls.clear();
    }
    PCIDevice *port = nullptr;
    PCIDevice *ep = nullptr;
};

TEST_F(AerRootTest, FatalErrorsReachTheRootPort)
{
    PCIEErrorRecord e = uncor(PCI_ERR_UNC_DLP);
    e.source_id = pci_requester_id(ep);
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    // 0x54 is an uncorrectable error received (0x04), the first of them fatal (0x10), and a fatal
    // message received (0x40).
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_STATUS), 0x54u);
    // The requester ID of the endpoint: bus 1, device 0, function 0.
    EXPECT_EQ(cfg_read(port, TQ_AER + PCI_ERR_ROOT_SRC, 2), 0x0100u);
    EXPECT_EQ(raises(), 1);
    EXPECT_TRUE(cfg_read(ep, PCI_STATUS, 2) & PCI_STATUS_SIG_SYSTEM_ERROR);
    EXPECT_TRUE(cfg_read(port, PCI_SEC_STATUS, 2) & PCI_STATUS_SIG_SYSTEM_ERROR);

    // A second one: multiple, the first source stays, no new interrupt.
    PCIEErrorRecord f = uncor(PCI_ERR_UNC_SDN);
    // An ID unlike the endpoint's, so that overwriting the stored source would show in the
    // register.
    f.source_id = 0x0777;
    ASSERT_EQ(pcie_aer_inject(ep, &f), 0);
    // The same bits as before plus 0x08, which records that more than one uncorrectable error
    // arrived.
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_STATUS), 0x5cu);
    EXPECT_EQ(cfg_read(port, TQ_AER + PCI_ERR_ROOT_SRC, 2), 0x0100u);
    EXPECT_EQ(raises(), 1);

    // The guest clears root status: the pin follows the pending enables.
    cfg_write(port, TQ_AER + PCI_ERR_ROOT_STATUS, 0x7f, 4);
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_STATUS), 0u);
    ASSERT_FALSE(tp_sink_calls.empty());
    EXPECT_EQ(tp_sink_calls.back().second, 0);
}

TEST_F(AerRootTest, NonFatalWithoutItsRootEnableSetsStatusOnly)
{
    PCIEErrorRecord e = uncor(PCI_ERR_UNC_POISON_TLP);
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    // 0x24 is an uncorrectable error received (0x04) through a non-fatal message (0x20). A
    // poisoned TLP is non-fatal under the default severity, so the fatal enable set in SetUp does
    // not apply.
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_STATUS), 0x24u);
    EXPECT_EQ(raises(), 0);
    // Enabling it afterwards raises the pin.
    cfg_write(port, TQ_AER + PCI_ERR_ROOT_COMMAND,
              PCI_ERR_ROOT_CMD_FATAL_EN | PCI_ERR_ROOT_CMD_NONFATAL_EN, 4);
    EXPECT_EQ(raises(), 1);
}

// The port still notes the received system error in its secondary status, but without SERR in
// bridge control it does not pass the message on, so the root status stays 0.
TEST_F(AerRootTest, BridgeWithoutSerrStopsTheMessage)
{
    cfg_write(port, PCI_BRIDGE_CONTROL, 0, 2);
    PCIEErrorRecord e = uncor(PCI_ERR_UNC_DLP);
    ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    EXPECT_TRUE(cfg_read(port, PCI_SEC_STATUS, 2) & PCI_STATUS_SIG_SYSTEM_ERROR);
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_STATUS), 0u);
}

// The message number sits in the top five bits of root status. The compare mask leaves out those
// bits, so a saved state may carry a different number, while the 27 bits below must match. Reset
// clears the enables in root command.
TEST_F(AerRootTest, RootVectorAndReset)
{
    pcie_aer_root_set_vector(port, 17);
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_STATUS) >> 27, 17u);
    EXPECT_EQ(pci_get_long(port->cmask + TQ_AER + PCI_ERR_ROOT_STATUS), 0x07ffffffu);
    pcie_aer_root_reset(port);
    EXPECT_EQ(aer_long(port, PCI_ERR_ROOT_COMMAND), 0u);
}

// Three injections with a capacity of 4 leave one error in the registers and two in the queue. The
// two records would also fit a queue of capacity 2, yet that load fails: the capacities themselves
// have to agree, not just the number of records.
TEST_F(AerTest, SavedQueueRoundTripsAndRefusesAnotherCapacity)
{
    PCIDevice *ep = endpoint("4");
    enable_multiple_headers(ep);
    for (uint32_t bit : {PCI_ERR_UNC_POISON_TLP, PCI_ERR_UNC_ECRC, PCI_ERR_UNC_ACSV}) {
        PCIEErrorRecord e = uncor(bit, bit);
        ASSERT_EQ(pcie_aer_inject(ep, &e), 0);
    }
    ASSERT_EQ(ep->exp.aer_log.log_num, 2);
    PCIDevice *other = endpoint("4", nullptr, 0x10);
    ASSERT_EQ(vmstate_save_then_load(&vmstate_pcie_aer_log, &ep->exp.aer_log,
                                     &other->exp.aer_log),
              0);
    EXPECT_EQ(other->exp.aer_log.log_num, 2);
    EXPECT_EQ(0, memcmp(other->exp.aer_log.log, ep->exp.aer_log.log, 2 * sizeof(PCIEErrorRecord)));
    PCIDevice *small = endpoint("2", nullptr, 0x18);
    EXPECT_NE(vmstate_save_then_load(&vmstate_pcie_aer_log, &ep->exp.aer_log,
                                     &small->exp.aer_log),
              0);
}

// ---- The monitor command ----

class AerMonitorTest : public AerTest {
protected:
    // Runs the command with "id", "error_status" and the options given.
    std::string run(const char *id, const char *status, bool correctable = false,
                    int headers = 0)
    {
        // Going through the command table runs the handler the monitor would run. A missing row
        // fails the test and returns empty text instead of calling through a null pointer.
        const HmpCommand *row = hmp_find_command("pcie_aer_inject_error");
        EXPECT_NE(row, nullptr);
        if (!row) {
            return "";
        }
        ZDict *args = zdict_new();
        zdict_put_str(args, "id", id);
        zdict_put_str(args, "error_status", status);
        if (correctable) {
            zdict_put_bool(args, "correctable", true);
        }
        // There are four keys, so "headers" must be between 0 and 4. The words count up from
        // 0x100, so header3 is 0x103.
        static const char *const keys[] = {"header0", "header1", "header2", "header3"};
        for (int i = 0; i < headers; i++) {
            zdict_put_int(args, keys[i], 0x100 + i);
        }
        CaptureMonitor mon;
        row->cmd(mon.get(), args);
        // The dictionary belongs to this function, so the reference is dropped after the handler
        // has returned.
        zobject_unref(args);
        return mon.lines();
    }
    // The id is what the command looks the device up by. Both it and "aer" are set before realize,
    // because the device is built from its properties at that point.
    PCIDevice *named(const char *type, int devfn, const char *id, bool aer = true)
    {
        PCIDevice *dev = pci_create(bus, devfn, type);
        DEVICE(dev)->id = g_strdup(id);
        if (!aer) {
            object_property_set_bool(OBJECT(dev), false, "aer", nullptr);
        }
        zdev_realize_or_exit(DEVICE(dev));
        return dev;
    }
};

TEST_F(AerMonitorTest, RowOfTheCommandTable)
{
    const HmpCommand *row = hmp_find_command("pcie_aer_inject_error");
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->params, "[-a] [-c] id <error_status> [<tlp header> [<tlp header prefix>]]");
    EXPECT_TRUE(g_str_has_prefix(row->help, "inject pcie aer error\n\t\t\t -a for advisory"));
}

// Injection still succeeds without the AER capability, but there is nowhere to log the error, so
// just the non-fatal bit of device status is set. Function 2 is used so that the printed address
// 4.2 shows slot and function separately.
TEST_F(AerMonitorTest, InjectionWithoutAerChangesOnlyDeviceStatus)
{
    PCIDevice *ep = named(TYPE_TQ_ENDPOINT, PCI_DEVFN(4, 2), "ep", false);
    std::string expected = std::string("OK id: ep root bus: ") + pci_root_bus_path(ep) +
                           ", bus: 0 devfn: 4.2\n";
    EXPECT_EQ(run("ep", "POISON_TLP"), expected);
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVSTA), PCI_EXP_DEVSTA_NFED);
    EXPECT_EQ(cfg_read(ep, PCI_STATUS, 2) & PCI_STATUS_SIG_SYSTEM_ERROR, 0u);
}

// One command line and its answer. An "out" that starts with "OK" is compared as a prefix; other
// texts must match the whole output.
struct MonitorCase {
    const char *id;
    const char *status;
    bool correctable;
    const char *out;
};

class AerMonitorLines : public AerMonitorTest, public ::testing::WithParamInterface<MonitorCase> {
};

// Both an express and a conventional device exist in each case, so a refusal comes from the
// arguments and not from an empty bus. Successful output goes on with the root bus path and the
// address, hence the prefix comparison.
TEST_P(AerMonitorLines, PrintsTheLine)
{
    named(TYPE_TQ_ENDPOINT, PCI_DEVFN(4, 0), "ep");
    named(TYPE_TP_DEV, PCI_DEVFN(5, 0), "conv");
    const MonitorCase c = GetParam();
    std::string out = run(c.id, c.status, c.correctable);
    if (g_str_has_prefix(c.out, "OK")) {
        EXPECT_TRUE(g_str_has_prefix(out.c_str(), c.out)) << out;
    } else {
        EXPECT_EQ(out, c.out);
    }
}

// A numeric status follows C notation: "0100000" is octal for 0x8000, bit 15, a supported error,
// whereas decimal 100000 would have several bits set. "010" is 0x8, which is not a supported
// uncorrectable bit. "0x3" names two correctable errors at once and is refused, and trailing
// characters make "0x10zz" invalid although 0x10 alone would be accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AerMonitorLines,
    ::testing::Values(
        MonitorCase{"ep", "0x3", true, "failed to inject error: Invalid argument\n"},
        MonitorCase{"ep", "0x1", true, "OK id: ep root bus: "},
        // A name decides the kind: -c is ignored.
        MonitorCase{"ep", "DLP", true, "OK id: ep root bus: "},
        MonitorCase{"ep", "0100000", false, "OK id: ep root bus: "},
        MonitorCase{"ep", "010", false, "failed to inject error: Invalid argument\n"},
        MonitorCase{"ep", "0x10zz", false, "invalid error status value. \"0x10zz\""},
        MonitorCase{"ep", "", false, "invalid error status value. \"\""},
        MonitorCase{"nope", "DLP", false,
                    "id or pci device path is invalid or device not found. nope\n"},
        MonitorCase{"conv", "DLP", false, "the device doesn't support pci express. conv\n"}));

// header0 lands at the start of the log and header3 twelve bytes on. A malformed TLP is fatal by
// default, so device status shows the fatal bit.
TEST_F(AerMonitorTest, HeaderArgumentsAreLogged)
{
    PCIDevice *ep = named(TYPE_TQ_ENDPOINT, PCI_DEVFN(4, 0), "ep");
    ASSERT_TRUE(g_str_has_prefix(run("ep", "MALF_TLP", false, 4).c_str(), "OK"));
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG), bswap_32(0x100));
    EXPECT_EQ(aer_long(ep, PCI_ERR_HEADER_LOG + 12), bswap_32(0x103));
    EXPECT_EQ(exp_word(ep, PCI_EXP_DEVSTA), PCI_EXP_DEVSTA_FED);
}

} // namespace

// ---- Message interrupts of a port ----

namespace {

class PortMsiTest : public PcieTestOf<MsiTest> {
protected:
    // Gives the port a single 32-bit MSI vector without per-vector masking, programmed as a guest
    // would: address and data first, then the enable. Bus mastering has to be on because a message
    // is a memory write by the device. Both recorders are emptied last, so a test sees its own
    // traffic only.
    void SetUp() override
    {
        PcieTestOf<MsiTest>::SetUp();
        tp_machine_done();
        port = add_root_port(PCI_DEVFN(3, 0), 1);
        cfg_write(port, PCI_COMMAND, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY, 2);
        ASSERT_EQ(msi_init(port, 0x80, 1, false, false, nullptr), 0);
        cfg_write(port, 0x80 + PCI_MSI_ADDRESS_LO, static_cast<uint32_t>(MSG_WINDOW), 4);
        cfg_write(port, 0x80 + PCI_MSI_DATA_32, 0x4041, 2);
        cfg_write(port, 0x80 + PCI_MSI_FLAGS, PCI_MSI_FLAGS_ENABLE, 2);
        writes.clear();
        tp_sink_calls.clear();
    }
    PCIDevice *port = nullptr;
};

TEST_F(PortMsiTest, SlotEventsSignalTheCapabilityMessageNumber)
{
    cfg_write(port, TQ_EXP + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_ABPE, 2);
    // Writing slot control completes a command, which sets a status bit. Clearing it leaves the
    // button press as the sole pending event.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTSTA, 0xffff, 2);
    writes.clear();
    pcie_cap_slot_push_button(port);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x4041}}));
    EXPECT_TRUE(tp_sink_calls.empty());

    // A message number the guest did not enable: logged, nothing sent.
    cfg_write(port, TQ_EXP + PCI_EXP_SLTSTA, 0xffff, 2);
    // One vector is enabled, so number 0 is the only valid one. The status was cleared just
    // before, since a press on top of a pending event would not signal again and the test would
    // prove nothing.
    pcie_cap_set_irq_vector(port, 3);
    writes.clear();
    std::string log = guest_errors([&] { pcie_cap_slot_push_button(port); });
    EXPECT_TRUE(writes.empty());
    EXPECT_NE(log.find("MSI vector 3"), std::string::npos) << log;
}

// The error is injected at the port itself, so no endpoint is needed. Root status starts with
// message number 0, which is the enabled vector, and its data 0x4041 is sent unchanged.
TEST_F(PortMsiTest, RootErrorReportsSignalTheRootStatusMessageNumber)
{
    cfg_write(port, PCI_COMMAND, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_SERR, 2);
    cfg_write(port, PCI_BRIDGE_CONTROL, PCI_BRIDGE_CTL_SERR, 2);
    cfg_write(port, TQ_EXP + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_FERE, 2);
    cfg_write(port, TQ_AER + PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_FATAL_EN, 4);
    writes.clear();
    PCIEErrorRecord e{};
    e.status = PCI_ERR_UNC_DLP;
    ASSERT_EQ(pcie_aer_inject(port, &e), 0);
    EXPECT_EQ(writes, (std::vector<MsgWrite>{{MSG_WINDOW, 0x4041}}));

    // The number in root status bits 27-31 (from saved state, say) above
    // what the guest enabled sends nothing.
    cfg_write(port, TQ_AER + PCI_ERR_ROOT_STATUS, 0x7f, 4);
    pcie_aer_root_set_vector(port, 9);
    writes.clear();
    std::string log = guest_errors([&] { ASSERT_EQ(pcie_aer_inject(port, &e), 0); });
    EXPECT_TRUE(writes.empty());
    EXPECT_NE(log.find("MSI vector 9"), std::string::npos) << log;
}

} // namespace
