// A function's configuration space through its configuration handlers:
// the write and write-1-to-clear masks, the capability list, the reset and
// the saved state.
#include "util/osdep.h"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "pci-fixture.h"

namespace {

using PciConfig = PciTest;

// Checks what a function's configuration space keeps, clears or refuses when it is written, gains
// or loses capabilities, is reset, or is saved and loaded. The tests create their functions
// through the fixture and act as the guest through cfg_write and cfg_read. They touch d->config
// directly only to plant or inspect state behind the handlers' back. The saved-state tests turn a
// function into bytes, edit those at fixed offsets and load them into the same function. A row of
// the mask table plants status bits, makes one write and gives the command and status words
// expected afterwards.
struct MaskCase {
    const char *what;
    // Error bits planted in the status word before the write.
    uint16_t status_before;
    uint32_t offset;
    int len;
    uint32_t value;
    uint16_t command_after;
    uint16_t status_after;
};

// The error bits lie in the upper byte of status, so a one-byte write at 0x06 leaves them set and
// the word reads 0xf910. Writing 0x4000 as a word clears just that bit: 0xf900 becomes 0xb900, and
// the list bit makes it 0xb910. A four-byte write at 0x04 covers both registers, its low half
// setting the command bits while its high half clears status bits.
TEST_F(PciConfig, WriteAndWriteOneToClearMasks)
{
    constexpr uint16_t errors = 0xf900;
    const MaskCase cases[] = {
        {"a byte of ones on the status low byte", errors, 0x06, 1, 0xff, 0, errors | 0x10},
        {"a word of ones on status", errors, 0x06, 2, 0xffff, 0, 0x10},
        {"only bit 0x4000 of status", errors, 0x06, 2, 0x4000, 0, (errors & ~0x4000) | 0x10},
        {"ones over command and status", errors, 0x04, 4, 0xffffffff, 0x0507, 0x10},
        {"the byte above the command byte", 0, 0x05, 1, 0xff, 0x0500, 0x10},
    };
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.what);
        PCIDevice *d = add(TYPE_TP_BARE, -1);
        ASSERT_NE(d, nullptr) << last_error;
        // A capability makes the status's list bit visible in every row.
        ASSERT_EQ(pci_add_capability(d, PCI_CAP_ID_VNDR, 0, 4, nullptr), 0x40);
        // Planted in the array because a guest write of ones would clear these bits instead of
        // setting them. The OR keeps the list bit that pci_add_capability has just set.
        pci_set_word(d->config + PCI_STATUS,
                     pci_get_word(d->config + PCI_STATUS) | c.status_before);

        cfg_write(d, c.offset, c.value, c.len);

        EXPECT_EQ(cfg_read(d, PCI_COMMAND, 2), c.command_after);
        EXPECT_EQ(cfg_read(d, PCI_STATUS, 2), c.status_after);
        object_unparent(OBJECT(d));
    }
}

// With the property off, bit 0x0100 drops out of the writable command bits: a write of ones leaves
// 0x0407 here, against 0x0507 in the mask table above.
TEST_F(PciConfig, SerrEnableIsWritableOnlyWithItsProperty)
{
    PCIDevice *d = add_with(TYPE_TP_BARE, -1, "command_serr_enable", "off");
    ASSERT_NE(d, nullptr) << last_error;
    cfg_write(d, PCI_COMMAND, 0xffff, 2);
    EXPECT_EQ(cfg_read(d, PCI_COMMAND, 2), 0x0407u);
}

TEST_F(PciConfig, HeaderRegistersKeepTheirReadOnlyBits)
{
    PCIDevice *d = add(TYPE_TP_BARE, -1);
    ASSERT_NE(d, nullptr) << last_error;
    // Writes ones over the whole space, a dword at a time from 0 to 0xfc. What then differs from
    // all ones is what the write mask protects or what a write of one clears.
    for (uint32_t off = 0; off < PCI_CONFIG_SPACE_SIZE; off += 4) {
        cfg_write(d, off, 0xffffffff, 4);
    }
    EXPECT_EQ(cfg_read(d, PCI_VENDOR_ID, 4), 0x00011234u);
    // The dword holds the revision in its low byte, the programming interface above it and the
    // class in its upper half. Comparing with the shifted class therefore also requires the two
    // low bytes to be 0.
    EXPECT_EQ(cfg_read(d, PCI_REVISION_ID, 4), uint32_t{PCI_CLASS_SYSTEM_OTHER} << 16);
    EXPECT_EQ(cfg_read(d, PCI_CACHE_LINE_SIZE, 1), 0xffu);
    EXPECT_EQ(cfg_read(d, PCI_HEADER_TYPE, 1), 0u);
    EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_VENDOR_ID, 4), 0x0042abcdu);
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_LINE, 1), 0xffu);
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_PIN, 1), 0u);
    // With no capability added, the bytes behind the header are plain writable storage. The checks
    // at 0x40 and 0xfc take the first and the last dword of that area.
    EXPECT_EQ(cfg_read(d, 0x40, 4), 0xffffffffu);
    EXPECT_EQ(cfg_read(d, 0xfc, 4), 0xffffffffu);
}

TEST_F(PciConfig, DefaultAccessStopsAtTheEndOfTheSpace)
{
    PCIDevice *d = add(TYPE_TP_BARE, -1);
    ASSERT_NE(d, nullptr) << last_error;
    // Callers cut accesses at the end; the default handlers never reach
    // past the arrays even when one does not.
    cfg_write(d, 0xfe, 0x44332211, 4);
    // Only the two low bytes of the value fit: 0x11 lands at 0xfe and 0x22 at 0xff. The aligned
    // read shows them in its upper half, and the read at 0xfe returns them with zeros for the two
    // bytes past the end.
    EXPECT_EQ(cfg_read(d, 0xfc, 4), 0x22110000u);
    EXPECT_EQ(cfg_read(d, 0xfe, 4), 0x2211u);
    // Offset 0x100 is the first one past the space, so no byte of the access fits and the read
    // returns 0, not ones.
    cfg_write(d, 0x100, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(d, 0x100, 4), 0u);
}

TEST_F(PciConfig, DefaultSubsystemIdsAndMultifunctionHeader)
{
    PCIDevice *d = add(TYPE_TP_DEV, 0x10, nullptr, true);
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_VENDOR_ID, 2), 0x1af4u);
    EXPECT_EQ(cfg_read(d, PCI_SUBSYSTEM_ID, 2), 0x1100u);
    // Bit 7 of the header type marks a multifunction device; the remaining bits are 0 for a normal
    // header.
    EXPECT_EQ(cfg_read(d, PCI_HEADER_TYPE, 1), 0x80u);
    EXPECT_EQ(cfg_read(d, PCI_REVISION_ID, 1), 3u);
}

TEST_F(PciConfig, BridgeHeaderMasks)
{
    PCIDevice *b = add(TYPE_TP_BRIDGE, -1);
    ASSERT_NE(b, nullptr) << last_error;
    // A bridge has no subsystem IDs in its header; the type bits of its
    // windows are read-only: 16-bit I/O, 64-bit prefetchable.
    EXPECT_EQ(cfg_read(b, PCI_SUBSYSTEM_VENDOR_ID, 4), 0u);
    cfg_write(b, PCI_IO_BASE, 0xffff, 2);
    // The low four bits of the base and limit bytes are read-only, so ones read back as 0xf0 in
    // both.
    EXPECT_EQ(cfg_read(b, PCI_IO_BASE, 2), 0xf0f0u);
    cfg_write(b, PCI_PREF_MEMORY_BASE, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(b, PCI_PREF_MEMORY_BASE, 4), 0xfff1fff1u);
    cfg_write(b, PCI_MEMORY_BASE, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(b, PCI_MEMORY_BASE, 4), 0xfff0fff0u);
    cfg_write(b, PCI_BRIDGE_CONTROL, 0xffff, 2);
    // Bit 0x0400 stays 0 after a write of ones because it is a status bit that ones clear, and the
    // top four bits cannot be written. That leaves 0x0bff.
    EXPECT_EQ(cfg_read(b, PCI_BRIDGE_CONTROL, 2), 0x0bffu);
    // The discard-timer status is write-1-to-clear.
    pci_set_word(b->config + PCI_BRIDGE_CONTROL, 0x0400);
    cfg_write(b, PCI_BRIDGE_CONTROL, 0x0400, 2);
    EXPECT_EQ(cfg_read(b, PCI_BRIDGE_CONTROL, 2), 0u);
}

// Follows the list as capabilities come and go. A new entry takes the first gap that is large
// enough but goes to the head of the list, so the order of the list differs from the order of the
// offsets.
TEST_F(PciConfig, CapabilitiesAreFirstFitAndNewestFirst)
{
    PCIDevice *d = add(TYPE_TP_BARE, -1);
    ASSERT_NE(d, nullptr) << last_error;
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_PM), 0);
    EXPECT_EQ(cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_CAP_LIST, 0u);

    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_PM, 0, 10, nullptr), 0x40);
    // The first one occupies 12 bytes: 10 rounded up to 4.
    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_VNDR, 0, 8, nullptr), 0x4c);
    EXPECT_EQ(cfg_read(d, PCI_CAPABILITY_LIST, 1), 0x4cu);
    // The word has the ID in its low byte and the next pointer in its high byte. The newer entry
    // at 0x4c points to 0x40, while the older one has a next pointer of 0 and ends the list.
    EXPECT_EQ(cfg_read(d, 0x4c, 2), 0x4000u | PCI_CAP_ID_VNDR);
    EXPECT_EQ(cfg_read(d, 0x40, 2), uint32_t{PCI_CAP_ID_PM});
    EXPECT_NE(cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_CAP_LIST, 0u);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_PM), 0x40);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_VNDR), 0x4c);

    // Capabilities are read-only to the guest until their owner says.
    cfg_write(d, 0x44, 0xffffffff, 4);
    EXPECT_EQ(cfg_read(d, 0x44, 4), 0u);

    pci_del_capability(d, PCI_CAP_ID_VNDR, 8);
    EXPECT_EQ(cfg_read(d, PCI_CAPABILITY_LIST, 1), 0x40u);
    EXPECT_EQ(pci_find_capability(d, PCI_CAP_ID_VNDR), 0);
    // Freed space is writable again and found by the next first fit.
    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_MSI, 0, 4, nullptr), 0x4c);
    // The list bit in status goes away with the last entry, so both capabilities have to be
    // removed before it is checked. The write to 0x44 below then succeeds where the same offset
    // was read-only before.
    pci_del_capability(d, PCI_CAP_ID_MSI, 4);
    pci_del_capability(d, PCI_CAP_ID_PM, 10);
    EXPECT_EQ(cfg_read(d, PCI_STATUS, 2) & PCI_STATUS_CAP_LIST, 0u);
    cfg_write(d, 0x44, 0x12345678, 4);
    EXPECT_EQ(cfg_read(d, 0x44, 4), 0x12345678u);
    // Removing an absent capability changes nothing.
    pci_del_capability(d, PCI_CAP_ID_PM, 10);
}

// The existing capability covers 0x50 to 0x57. A request for 8 bytes at 0x4c reaches 0x53 and
// first collides at 0x50; one at 0x54 starts inside and collides there at once. The message gives
// the start of the existing capability and the first colliding offset separately, which is why the
// second one says 50 and then 54.
TEST_F(PciConfig, CapabilityOverlapIsRefusedWithTheExistingStart)
{
    PCIDevice *d = add(TYPE_TP_BARE, 0x18);
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_EQ(pci_add_capability(d, PCI_CAP_ID_PM, 0x50, 8, nullptr), 0x50);

    Error *err = nullptr;
    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_MSI, 0x4c, 8, &err), -EINVAL);
    // The root bus has no name of the host's: its own name leads.
    std::string expected = std::string(bus->zbus.name) +
                           ":00:03.0 Attempt to add PCI capability 5 at offset 4c overlaps "
                           "existing capability 50 at offset 50";
    EXPECT_EQ(take_error(err), expected);
    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_MSI, 0x54, 4, &err), -EINVAL);
    EXPECT_NE(take_error(err).find("at offset 54 overlaps existing capability 50 at offset 54"),
              std::string::npos);
    // Nothing changed.
    EXPECT_EQ(cfg_read(d, PCI_CAPABILITY_LIST, 1), 0x50u);
    // 0x58 is the first byte behind the existing capability, so an adjacent request is accepted.
    // It also shows that the two refusals left no bytes marked as used.
    EXPECT_EQ(pci_add_capability(d, PCI_CAP_ID_MSI, 0x58, 4, nullptr), 0x58);
}

TEST_F(PciConfig, ResetClearsWhatTheGuestProgrammed)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    cfg_write(d, PCI_BASE_ADDRESS_0, 0xe0000000, 4);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 4, 0xc000, 4);
    // Registers 2 and 3 together hold one 64-bit address: a low half of 0 and a high half of 2
    // stand for 0x200000000.
    cfg_write(d, PCI_BASE_ADDRESS_0 + 8, 0, 4);
    cfg_write(d, PCI_BASE_ADDRESS_0 + 12, 0x2, 4);
    cfg_write(d, PCI_ROM_ADDRESS, 0xfebf0001, 4);
    cfg_write(d, PCI_CACHE_LINE_SIZE, 0x10, 1);
    cfg_write(d, PCI_INTERRUPT_LINE, 0x0b, 1);
    cfg_write(d, PCI_COMMAND, 0x0107, 2);
    pci_set_word(d->config + PCI_STATUS, pci_get_word(d->config + PCI_STATUS) | 0xf900);
    // Makes sure that the region is mapped before the reset; otherwise the check for
    // PCI_BAR_UNMAPPED below would pass without the reset doing anything.
    ASSERT_EQ(pci_get_bar_addr(d, 0), 0xe0000000u);
    pci_set_irq(d, 1);

    pci_device_reset(d);

    EXPECT_EQ(cfg_read(d, PCI_COMMAND, 2), 0u);
    EXPECT_EQ(cfg_read(d, PCI_STATUS, 2), 0u);
    EXPECT_EQ(cfg_read(d, PCI_CACHE_LINE_SIZE, 1), 0u);
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_LINE, 1), 0u);
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0, 4), 0u);
    // The address bits are cleared but the read-only type bits remain: 1 marks an I/O region, and
    // 0x0c a 64-bit prefetchable one, whose upper half goes back to 0.
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 4, 4), 1u);
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 8, 4), 0x0cu);
    EXPECT_EQ(cfg_read(d, PCI_BASE_ADDRESS_0 + 12, 4), 0u);
    EXPECT_EQ(cfg_read(d, PCI_ROM_ADDRESS, 4), 0u);
    EXPECT_EQ(pci_get_bar_addr(d, 0), PCI_BAR_UNMAPPED);
    EXPECT_EQ(d->irq_state, 0);
    EXPECT_EQ(bus->irq_count[0], 0);
    EXPECT_EQ(tp_sink_calls.back(), std::make_pair(0, 0));
}

// ---- Saved state ----

// The bytes the "PCIDevice" description of d saves.
std::vector<uint8_t> save(PCIDevice *d)
{
    std::vector<uint8_t> bytes;
    EXPECT_EQ(vmstate_save_to_bytes(&vmstate_pci_device, d, &bytes), 0);
    return bytes;
}

// Offset of the configuration bytes in the saved state, behind the four-byte version_id. Adding a
// register's offset gives the byte to edit, so 4 + 0x80 is the byte for offset 0x80.
constexpr size_t CONFIG_AT = 4;

TEST_F(PciConfig, SavedStateLayoutAndRoundTrip)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    PCIDevice *e = add(TYPE_TP_PCIE_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    ASSERT_NE(e, nullptr) << last_error;
    ASSERT_EQ(pci_config_size(e), PCIE_CONFIG_SPACE_SIZE);

    cfg_write(d, PCI_INTERRUPT_LINE, 0x0a, 1);
    pci_set_irq(d, 1);
    std::vector<uint8_t> bytes = save(d);
    // version_id, the space, four big-endian pin levels.
    ASSERT_EQ(bytes.size(), 4 + 256 + 16u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(bytes[CONFIG_AT + PCI_INTERRUPT_LINE], 0x0a);
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 16, bytes.end()),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(save(e).size(), 4 + 4096 + 16u);

    // Changes both values after saving, so that the checks below can pass only if the load brings
    // them back.
    pci_set_irq(d, 0);
    cfg_write(d, PCI_INTERRUPT_LINE, 0, 1);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes), 0);
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_LINE, 1), 0x0au);
    EXPECT_EQ(d->irq_state, 1);
    // The bus counts travel with the bus, not here.
    EXPECT_EQ(bus->irq_count[0], 0);
}

TEST_F(PciConfig, SavedStateWithADifferentVendorIsRefused)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    std::vector<uint8_t> bytes = save(d);
    bytes[CONFIG_AT + PCI_VENDOR_ID] ^= 0x01;
    // A change that would be accepted by itself. It serves as a witness: if the load copied bytes
    // before it found the bad vendor ID, the interrupt line would read 5 at the end.
    bytes[CONFIG_AT + PCI_INTERRUPT_LINE] = 0x05;

    testing::internal::CaptureStderr();
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes), -EINVAL);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("get_pci_config_device: Bad config data: i=0x0 read: 35 device: 34 "
                       "cmask: ff wmask: 0 w1cmask:0"),
              std::string::npos)
        << out;
    // The running function keeps its state.
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_LINE, 1), 0u);
}

// A load compares only the bytes that must match. The interrupt line and offset 0x80 can be
// written by the guest, and the subsystem ID is left out of the comparison, so none of the three
// differences stops it.
TEST_F(PciConfig, SavedStateMayDifferInWritableAndUncheckedBytes)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    std::vector<uint8_t> bytes = save(d);
    bytes[CONFIG_AT + PCI_INTERRUPT_LINE] = 0x0e;
    bytes[CONFIG_AT + PCI_SUBSYSTEM_ID] = 0x77;
    bytes[CONFIG_AT + 0x80] = 0x99;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes), 0);
    EXPECT_EQ(cfg_read(d, PCI_INTERRUPT_LINE, 1), 0x0eu);
    EXPECT_EQ(cfg_read(d, 0x80, 1), 0x99u);
}

TEST_F(PciConfig, SavedStateLoadMapsBarsAndChecksPinLevels)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    std::vector<uint8_t> bytes = save(d);
    // Edits the stream as if the guest had programmed the region and enabled memory decoding. No
    // configuration write follows, so the load itself has to update the mappings.
    pci_set_long(bytes.data() + CONFIG_AT + PCI_BASE_ADDRESS_0, 0xe0000000);
    bytes[CONFIG_AT + PCI_COMMAND] = PCI_COMMAND_MEMORY;
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes), 0);
    EXPECT_EQ(pci_get_bar_addr(d, 0), 0xe0000000u);
    EXPECT_EQ(mem_read(0xe0000010), TP_MMIO_TAG + 0x10);

    // The pin levels fill the last 16 bytes, four for a pin. The ninth byte from the end is the
    // low byte of the second pin's big-endian level, which turns 0 into 2.
    bytes[bytes.size() - 9] = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes), -EINVAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("irq state 2: must be 0 or 1.\n"),
              std::string::npos);
    EXPECT_EQ(d->irq_state, 0);
}

TEST_F(PciConfig, SavedStateOfVersionOneHasNoPinLevels)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    std::vector<uint8_t> bytes = save(d);
    // Cuts off the four pin levels, leaving 4 + 256 bytes, and then writes 1 into the low byte of
    // the big-endian version_id. Both edits are needed to form a version 1 stream.
    bytes.resize(bytes.size() - 16);
    bytes[3] = 1;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes, 1), 0);
    // A stored version above the running one is refused.
    bytes[3] = 3;
    EXPECT_NE(vmstate_load_from_bytes(&vmstate_pci_device, d, bytes, 1), 0);
}

TEST_F(PciConfig, HandSavedStateLeavesOutTheInterruptStatus)
{
    PCIDevice *d = add(TYPE_TP_DEV, -1);
    ASSERT_NE(d, nullptr) << last_error;
    pci_set_irq(d, 1);
    ASSERT_NE(d->config[PCI_STATUS] & PCI_STATUS_INTERRUPT, 0);

    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    pci_device_save(d, f);
    zyva_file_close(f);
    ASSERT_EQ(out->len, 4 + 256 + 16u);
    // The bit follows the pin levels, which travel on their own.
    EXPECT_EQ(out->data[CONFIG_AT + PCI_STATUS] & PCI_STATUS_INTERRUPT, 0);
    EXPECT_NE(d->config[PCI_STATUS] & PCI_STATUS_INTERRUPT, 0);

    // Lowers the pin before loading, so that the level and the status bit seen afterwards come
    // from the load. The saved status byte lacks the bit, which means the load derives it from the
    // pin levels.
    pci_set_irq(d, 0);
    f = zyva_file_new_input_buffer(std::span<const uint8_t>(out->data, out->len));
    EXPECT_EQ(pci_device_load(d, f), 0);
    zyva_file_close(f);
    EXPECT_EQ(d->irq_state, 1);
    EXPECT_NE(d->config[PCI_STATUS] & PCI_STATUS_INTERRUPT, 0);
    // Freed only after the input file that reads from these bytes has been closed.
    g_byte_array_free(out, true);
}

} // namespace
