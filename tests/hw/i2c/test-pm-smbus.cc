// The PM SMBus register block as the "ICH9 SMB" function carries it on the
// PCI test machine, against a fake SMBus device: the status sequence, the
// protocols, device errors, the block buffer and the host configuration.
#include "util/osdep.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exec/memory.h"
#include "hw/i2c/ich9_smbus.h"
#include "hw/i2c/smbus.h"
#include "hw/zdev-properties.h"
#include "hw/pci/pci-fixture.h"

namespace {

#define TYPE_PM_FAKE_SMBUS "pm-smbus-fake"

constexpr uint8_t DEV_ADDR = 0x50;
constexpr uint64_t SMB_BASE = 0xb100;

// Shared log the fake's callbacks append to. It outlives a test, so SetUp() empties it, and tests
// that loop over cases clear it again for each case.
std::vector<std::string> seen;

std::string hex(int v)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "%02x", v);
    return buf;
}

void fake_quick(SMBusDevice *, uint8_t read)
{
    seen.push_back("quick " + std::to_string(read));
}
void fake_send(SMBusDevice *, uint8_t val)
{
    seen.push_back("send " + hex(val));
}
uint8_t fake_receive(SMBusDevice *)
{
    seen.push_back("receive");
    return 0x5a;
}
// Logs the command and then the data bytes in the order received, so a word write of 0x34 and 0x12
// under command 0x21 reads "write 21 [34 12]".
void fake_write(SMBusDevice *, uint8_t cmd, uint8_t *buf, int len)
{
    std::string s = "write " + hex(cmd) + " [";
    for (int i = 0; i < len; i++) {
        s += (i ? " " : "") + hex(buf[i]);
    }
    seen.push_back(s + "]");
}
// A block read answers a count of 5 and 0x10..0x14; other reads cmd + n.
uint8_t fake_read(SMBusDevice *, uint8_t cmd, int n)
{
    // Index 0 is the count and the data follows it, hence the minus one: n = 1 gives 0x10 and n =
    // 5 gives 0x14. Nothing is logged for reads, which is why the read cases in ProtocolTable
    // expect an empty log.
    if (cmd == 0xb0) {
        return n == 0 ? 5 : static_cast<uint8_t>(0x10 + n - 1);
    }
    return static_cast<uint8_t>(cmd + n);
}
int fake_init(SMBusDevice *)
{
    return 0;
}

void fake_class_init(ObjectClass *klass, void *)
{
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);
    sc->init = fake_init;
    sc->quick_cmd = fake_quick;
    sc->send_byte = fake_send;
    sc->receive_byte = fake_receive;
    sc->write_data = fake_write;
    sc->read_data = fake_read;
}

const TypeRegistration fake_type = {
    .name = TYPE_PM_FAKE_SMBUS,
    .parent = TYPE_SMBUS_DEVICE,
    .instance_size = sizeof(SMBusDevice),
    .class_init = fake_class_init,
};

void fake_register()
{
    type_register_static(&fake_type);
}

} // namespace

type_init(fake_register)

namespace {

class PmSmbus : public PciTest {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        seen.clear();
        // ich9_smb_init() hands back the I2C bus, not the PCI function, so the function is looked
        // up by its slot and function number for the configuration accesses below.
        smb = ich9_smb_init(bus, PCI_DEVFN(31, 3), 0);
        dev = pci_find_device(bus, 0, PCI_DEVFN(31, 3));
        Device *slave = zdev_create(BUS(smb), TYPE_PM_FAKE_SMBUS);
        zdev_prop_set_uint8(slave, "address", DEV_ADDR);
        zdev_realize_or_exit(slave);
        // BAR registers are four bytes apart, so the BAR number is scaled by 4. SMB_BASE is a
        // multiple of the 64-byte region size and is therefore kept whole by the BAR.
        cfg_write(dev, PCI_BASE_ADDRESS_0 + 4 * ICH9_SMB_SMB_BASE_BAR, SMB_BASE, 4);
        // Port accesses through rd() and wr() reach the BAR only once I/O decoding is on. The host
        // enable bit written next is a second gate, which HostConfigurationGatesTheRegisters
        // exercises.
        cfg_write(dev, PCI_COMMAND, PCI_COMMAND_IO, 2);
        cfg_write(dev, ICH9_SMB_HOSTC, ICH9_SMB_HOSTC_HST_EN, 1);
    }

    uint8_t rd(uint8_t reg)
    {
        return static_cast<uint8_t>(address_space_ldub(io_as, SMB_BASE + reg, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    void wr(uint8_t reg, uint8_t val)
    {
        address_space_stb(io_as, SMB_BASE + reg, val, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    // Starts protocol prot to addr (read or write) and returns the two
    // status reads: the one that runs it, then the result.
    std::pair<uint8_t, uint8_t> run(uint8_t prot, uint8_t addr, bool read, uint8_t cmd)
    {
        // The 7-bit address sits above the direction bit: 0x50 becomes 0xa0 for a write and 0xa1
        // for a read. The data registers are left alone, so a caller loads them before calling
        // run().
        wr(SMBHSTADD, static_cast<uint8_t>(addr << 1 | (read ? 1 : 0)));
        wr(SMBHSTCMD, cmd);
        wr(SMBHSTCNT, static_cast<uint8_t>(CTL_START | prot << CTL_PROTOCOL_SHIFT));
        uint8_t first = rd(SMBHSTSTS);
        return {first, rd(SMBHSTSTS)};
    }

    I2CBus *smb = nullptr;
    PCIDevice *dev = nullptr;
};

// Identity a guest driver matches on: class 0x0c05 is the PCI code for an SMBus controller, and
// interrupt pin 1 is INTA.
TEST_F(PmSmbus, FunctionIdentity)
{
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(cfg_read(dev, PCI_VENDOR_ID, 2), 0x8086u);
    EXPECT_EQ(cfg_read(dev, PCI_DEVICE_ID, 2), 0x2930u);
    EXPECT_EQ(cfg_read(dev, PCI_REVISION_ID, 1), 2u);
    EXPECT_EQ(cfg_read(dev, PCI_CLASS_DEVICE, 2), 0x0c05u);
    EXPECT_EQ(cfg_read(dev, PCI_INTERRUPT_PIN, 1), 1u);
    EXPECT_TRUE(cfg_read(dev, PCI_HEADER_TYPE, 1) & PCI_HEADER_TYPE_MULTI_FUNCTION);
    EXPECT_EQ(dev->io_regions[ICH9_SMB_SMB_BASE_BAR].size, 64u);
}

TEST_F(PmSmbus, ProtocolTable)
{
    struct Case {
        const char *what;
        uint8_t prot;
        bool read;
        uint8_t data0, data1;
        // Expected log for the case. It has the same name as the global log, so c.seen is what
        // should happen and plain seen is what did.
        std::vector<std::string> seen;
        // Expected data registers afterwards. Writes leave what was loaded, while reads replace
        // it: reading a word with command 0x21 gives 0x21 + 0 in data 0 and 0x21 + 1 in data 1.
        uint8_t out0, out1;
    } cases[] = {
        {"quick write", 0, false, 0, 0, {"quick 0"}, 0, 0},
        {"quick read", 0, true, 0, 0, {"quick 1"}, 0, 0},
        {"send byte (the command)", 1, false, 0, 0, {"send 21"}, 0, 0},
        {"receive byte", 1, true, 0, 0, {"receive"}, 0x5a, 0},
        {"write byte", 2, false, 0x77, 0, {"write 21 [77]"}, 0x77, 0},
        {"read byte", 2, true, 0, 0, {}, 0x21, 0},
        {"write word", 3, false, 0x34, 0x12, {"write 21 [34 12]"}, 0x34, 0x12},
        {"read word", 3, true, 0, 0, {}, 0x21, 0x22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        seen.clear();
        // Both data registers are reloaded for each case, because a read leaves its result in
        // them: after "receive byte", data 0 still holds 0x5a.
        wr(SMBHSTDAT0, c.data0);
        wr(SMBHSTDAT1, c.data1);
        auto [busy, done] = run(c.prot, DEV_ADDR, c.read, 0x21);
        EXPECT_EQ(busy, STS_HOST_BUSY);
        EXPECT_EQ(done, STS_BYTE_DONE | STS_INTR);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(rd(SMBHSTDAT0), c.out0);
        EXPECT_EQ(rd(SMBHSTDAT1), c.out1);
        // Status bits are cleared by writing ones. Bits left over from this case would show up in
        // the next first read, which is compared with STS_HOST_BUSY alone.
        wr(SMBHSTSTS, 0xff);
    }
}

// The registers are bytes: a word or dword access reaches none of them.
TEST_F(PmSmbus, WordAndDwordAccessesAreRefused)
{
    // Two different seed values, checked again at the end, reveal a refused access that still
    // changed a register.
    wr(SMBHSTDAT0, 0x11);
    wr(SMBHSTDAT1, 0x22);
    const MemTxAttrs attrs = MEMTXATTRS_UNSPECIFIED;
    MemTxResult r;
    address_space_stw(io_as, SMB_BASE + SMBHSTDAT0, 0x5566, attrs, &r);
    EXPECT_EQ(r, MEMTX_DECODE_ERROR);
    // Starting one register lower makes the four bytes cover SMBHSTDAT0 as part of a wider access.
    address_space_stl(io_as, SMB_BASE + SMBHSTDAT0 - 1, 0x778899aa, attrs, &r);
    EXPECT_EQ(r, MEMTX_DECODE_ERROR);
    address_space_lduw(io_as, SMB_BASE + SMBHSTDAT0, attrs, &r);
    EXPECT_EQ(r, MEMTX_DECODE_ERROR);
    address_space_ldl(io_as, SMB_BASE + SMBHSTDAT0 - 1, attrs, &r);
    EXPECT_EQ(r, MEMTX_DECODE_ERROR);
    EXPECT_EQ(rd(SMBHSTDAT0), 0x11);
    EXPECT_EQ(rd(SMBHSTDAT1), 0x22);
}

TEST_F(PmSmbus, MissingDeviceSetsDeviceErrorWhichHoldsBackTheNext)
{
    // A marker value: the failed read must leave it in place instead of storing a made-up byte.
    wr(SMBHSTDAT0, 0x99);
    auto [busy, done] = run(2, 0x33, true, 0x21);
    EXPECT_EQ(busy, STS_HOST_BUSY);
    EXPECT_EQ(done, STS_DEV_ERR);
    EXPECT_EQ(rd(SMBHSTDAT0), 0x99);
    // Not cleared: a transaction to a present device is not run.
    std::tie(busy, done) = run(2, DEV_ADDR, true, 0x21);
    // The start still shows as busy, but the old device error stays beside it and the marker in
    // data 0 proves that no read took place.
    EXPECT_EQ(busy, STS_HOST_BUSY | STS_DEV_ERR);
    EXPECT_EQ(done, STS_DEV_ERR);
    EXPECT_EQ(rd(SMBHSTDAT0), 0x99);
    // Clearing just the error bit is enough to let the same request through, and data 0 then
    // becomes 0x21 + 0.
    wr(SMBHSTSTS, STS_DEV_ERR);
    std::tie(busy, done) = run(2, DEV_ADDR, true, 0x21);
    EXPECT_EQ(done, STS_BYTE_DONE | STS_INTR);
    EXPECT_EQ(rd(SMBHSTDAT0), 0x21);
}

TEST_F(PmSmbus, InvalidProtocolIsADeviceError)
{
    // These are the values from 0 to 7 left over by the protocols used elsewhere here: 0 to 3 in
    // ProtocolTable and 5 for blocks.
    for (uint8_t prot : {4, 6, 7}) {
        SCOPED_TRACE(int(prot));
        seen.clear();
        EXPECT_EQ(run(prot, DEV_ADDR, false, 0x21).second, STS_DEV_ERR);
        EXPECT_TRUE(seen.empty());
        // Without this, the held-over device error would block the next protocol and make its case
        // pass without being judged on its own.
        wr(SMBHSTSTS, 0xff);
    }
}

TEST_F(PmSmbus, BlockReadFillsTheBufferAndTheIndexWraps)
{
    auto [busy, done] = run(5, DEV_ADDR, true, 0xb0);
    EXPECT_EQ(done, STS_BYTE_DONE | STS_INTR);
    EXPECT_EQ(rd(SMBHSTDAT0), 5);
    // Reading host control puts the index back to 0 and hides the start bit.
    EXPECT_EQ(rd(SMBHSTCNT), 5 << CTL_PROTOCOL_SHIFT);
    std::vector<uint8_t> got;
    // The buffer holds 32 bytes, so the 33rd read comes from index 0 again and must repeat the
    // first byte, 0x10. Just the first five bytes are compared, since the device supplied no more.
    for (int i = 0; i < 33; i++) {
        got.push_back(rd(SMBBLKDAT));
    }
    EXPECT_EQ((std::vector<uint8_t>(got.begin(), got.begin() + 5)),
              (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14}));
    EXPECT_EQ(got[32], got[0]);
}

TEST_F(PmSmbus, BlockWriteSendsDataZeroBytes)
{
    // A status write resets the index too.
    wr(SMBHSTSTS, 0);
    // Four bytes are stored but data 0 says three, so 0xa4 must stay behind. The device sees the
    // count 03 ahead of the data.
    for (uint8_t b : {0xa1, 0xa2, 0xa3, 0xa4}) {
        wr(SMBBLKDAT, b);
    }
    wr(SMBHSTDAT0, 3);
    EXPECT_EQ(run(5, DEV_ADDR, false, 0x40).second, STS_BYTE_DONE | STS_INTR);
    EXPECT_EQ(seen, (std::vector<std::string>{"write 40 [03 a1 a2 a3]"}));
}

TEST_F(PmSmbus, ClearingBusyCancelsThePendingTransaction)
{
    wr(SMBHSTADD, DEV_ADDR << 1);
    // The start bit only makes the transaction pending; the status read that would run it has not
    // happened yet. Writing the busy bit first therefore drops it, and the device logs nothing.
    wr(SMBHSTCNT, CTL_START);
    wr(SMBHSTSTS, STS_HOST_BUSY);
    EXPECT_EQ(rd(SMBHSTSTS), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(PmSmbus, HostConfigurationGatesTheRegisters)
{
    wr(SMBHSTCMD, 0x42);
    ASSERT_EQ(rd(SMBHSTCMD), 0x42);
    // Bit 0 opens the registers only while bit 2 is clear: 0x05 has both and closes them, as do
    // 0x04 and 0x00. The second 0x01 checks that they open again.
    const std::pair<uint8_t, bool> cases[] = {{0x05, false}, {0x01, true}, {0x00, false},
                                               {0x04, false}, {0x01, true}};
    for (auto [hostc, on] : cases) {
        SCOPED_TRACE(int(hostc));
        cfg_write(dev, ICH9_SMB_HOSTC, hostc, 1);
        EXPECT_EQ(reinterpret_cast<ICH9SMBState *>(dev)->smb.io.enabled, on);
        // A closed register must not read back 0x42. The value itself survives, since the last
        // case finds it again without a new write.
        EXPECT_EQ(rd(SMBHSTCMD) == 0x42, on);
    }
}

} // namespace
