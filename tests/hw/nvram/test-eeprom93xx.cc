// The Microwire EEPROM record, driven pin by pin, and its saved state.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hw/nvram/eeprom93xx.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"

namespace {

// Opcodes with their start bit, as the guest shifts them out.
constexpr uint32_t OP_EXTENDED = 0b100;
constexpr uint32_t OP_WRITE = 0b101;
constexpr uint32_t OP_READ = 0b110;
constexpr uint32_t OP_ERASE = 0b111;

class Microwire {
public:
    explicit Microwire(uint16_t words) : e_(eeprom93xx_create(nullptr, words)) {}
    ~Microwire() { eeprom93xx_destroy(nullptr, e_); }
    Microwire(const Microwire &) = delete;
    Microwire &operator=(const Microwire &) = delete;

    Eeprom93xx *e() { return e_; }
    uint16_t *words() { return eeprom93xx_contents(e_); }

    // One rising clock edge with chip select high; the data-out level after.
    int clock(int di)
    {
        eeprom93xx_pins(e_, 1, 0, di);
        eeprom93xx_pins(e_, 1, 1, di);
        return eeprom93xx_data_out(e_);
    }
    void bits(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; i--) {
            clock((value >> i) & 1);
        }
    }
    void select() { eeprom93xx_pins(e_, 1, 0, 0); }
    void deselect() { eeprom93xx_pins(e_, 0, 0, 0); }

    // A whole cycle: the opcode with its start bit, the address and, with
    // data_bits, the data.
    void command(uint32_t op, uint32_t address, uint32_t data = 0, int data_bits = 0)
    {
        select();
        bits(op, 3);
        bits(address, e_->addrbits);
        bits(data, data_bits);
        deselect();
    }
    // The extended command with sub-opcode sub (top two address bits).
    void extended(uint32_t sub, uint32_t data = 0, int data_bits = 0)
    {
        command(OP_EXTENDED, sub << (e_->addrbits - 2), data, data_bits);
    }
    void enable() { extended(3); }

    // The read cycle: the dummy bit and the 16 data bits, most significant
    // first.
    std::pair<int, uint16_t> read(uint32_t address)
    {
        select();
        bits(OP_READ, 3);
        bits(address, e_->addrbits);
        return finish_read();
    }
    // The rest of a read cycle whose address is in.
    std::pair<int, uint16_t> finish_read()
    {
        int dummy = eeprom93xx_data_out(e_);
        uint16_t word = 0;
        for (int i = 0; i < 16; i++) {
            word = uint16_t(word << 1 | clock(0));
        }
        deselect();
        return {dummy, word};
    }

private:
    Eeprom93xx *e_;
};

TEST(Eeprom93xx, CreateSetsTheGeometry)
{
    struct Case {
        uint16_t words;
        uint8_t addrbits;
    };
    for (Case c : {Case{16, 6}, Case{64, 6}, Case{128, 8}, Case{256, 8}}) {
        Microwire m(c.words);
        EXPECT_EQ(m.e()->size, c.words);
        EXPECT_EQ(m.e()->addrbits, c.addrbits);
        EXPECT_EQ(eeprom93xx_data_out(m.e()), 1);
        EXPECT_EQ(m.e()->writable, 0);
        EXPECT_EQ(vmstate_registration_instance_id(&vmstate_eeprom93xx, m.e()), 0);
    }
}

TEST(Eeprom93xxDeathTest, UnsupportedSizeIsAProgrammingError)
{
    EXPECT_DEATH(eeprom93xx_create(nullptr, 32), "Unsupported EEPROM size, fallback to 64 words!");
}

TEST(Eeprom93xx, ReadShiftsOutAZeroAndThenTheWord)
{
    for (uint16_t words : {16, 64, 128, 256}) {
        Microwire m(words);
        m.words()[words - 1] = 0xa53c;
        m.words()[1] = 0x8001;
        EXPECT_EQ(m.read(words - 1), std::make_pair(0, uint16_t(0xa53c))) << words;
        EXPECT_EQ(m.read(1), std::make_pair(0, uint16_t(0x8001))) << words;
        // Data out idles high once chip select falls.
        EXPECT_EQ(eeprom93xx_data_out(m.e()), 1);
    }
}

TEST(Eeprom93xx, TwoLowStartBitsAreTakenAsOne)
{
    Microwire m(64);
    m.words()[9] = 0x1234;
    m.select();
    // A leading 0 then a 1 is the start; then "10" and the address.
    m.bits(0b0110, 4);
    m.bits(9, 6);
    uint16_t word = 0;
    for (int i = 0; i < 16; i++) {
        word = uint16_t(word << 1 | m.clock(0));
    }
    m.deselect();
    EXPECT_EQ(word, 0x1234);
}

TEST(Eeprom93xx, WritesNeedTheEnableCommandAndOnlyClearBits)
{
    Microwire m(64);
    m.words()[3] = 0xff0f;
    m.command(OP_WRITE, 3, 0x0ff0, 16);
    EXPECT_EQ(m.words()[3], 0xff0f);
    m.command(OP_ERASE, 3);
    EXPECT_EQ(m.words()[3], 0xff0f);

    m.enable();
    EXPECT_EQ(m.e()->writable, 1);
    m.command(OP_WRITE, 3, 0x0ff0, 16);
    EXPECT_EQ(m.words()[3], 0x0f00);
    m.command(OP_ERASE, 3);
    EXPECT_EQ(m.words()[3], 0xffff);

    // A write cut short before all 16 data bits changes nothing.
    m.command(OP_WRITE, 3, 0x00, 8);
    EXPECT_EQ(m.words()[3], 0xffff);

    m.extended(0);
    EXPECT_EQ(m.e()->writable, 0);
    m.command(OP_WRITE, 3, 0, 16);
    EXPECT_EQ(m.words()[3], 0xffff);
}

TEST(Eeprom93xx, EraseAllAndWriteAll)
{
    Microwire m(64);
    m.enable();
    m.extended(2);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(m.words()[i], 0xffff) << i;
    }
    m.extended(1, 0x5aa5, 16);
    for (int i = 0; i < 64; i++) {
        ASSERT_EQ(m.words()[i], 0x5aa5) << i;
    }
}

TEST(Eeprom93xx, PartsWithFewerWordsThanAddressesCanBeEnabled)
{
    // 16 words with 6 address bits, 128 with 8: the sub-opcode lies above
    // the word address.
    for (uint16_t words : {16, 128}) {
        Microwire m(words);
        m.enable();
        EXPECT_EQ(m.e()->writable, 1) << words;
        m.extended(2);
        EXPECT_EQ(m.words()[words - 1], 0xffff) << words;
        EXPECT_EQ(m.words()[words], 0) << words;
        m.command(OP_WRITE, words - 1, 0x1234, 16);
        EXPECT_EQ(m.words()[words - 1], 0x1234) << words;
    }
}

TEST(Eeprom93xx, AddressesAreReducedToTheSize)
{
    Microwire m(16);
    m.words()[5] = 0x4321;
    EXPECT_EQ(m.read(16 + 5).second, 0x4321);
    m.enable();
    m.command(OP_WRITE, 32 + 5, 0x0001, 16);
    EXPECT_EQ(m.words()[5], 0x0001);
    EXPECT_EQ(m.words()[37], 0);
}

TEST(Eeprom93xx, SavedStateRoundTrip)
{
    Microwire a(64), b(64);
    for (int i = 0; i < 64; i++) {
        a.words()[i] = uint16_t(i * 0x101);
    }
    a.enable();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(vmstate_save_then_load(&vmstate_eeprom93xx, a.e(), b.e(), &bytes), 0);
    // Eight bytes, the 16-bit count, the shift register and the words.
    EXPECT_EQ(bytes.size(), 8u + 2 + 2 + 64 * 2);
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[9], 64);
    EXPECT_EQ(b.e()->writable, 1);
    EXPECT_EQ(b.words()[63], 63 * 0x101);
}

TEST(Eeprom93xx, StateSavedWhileTheAddressShiftsInLoads)
{
    // Address 53 of a 16-word part is word 5; its first five bits alone
    // (26) already pass the words.
    constexpr uint32_t address = 0b110101;
    for (int in = 0; in <= 6; in++) {
        SCOPED_TRACE(in);
        Microwire a(16);
        a.words()[5] = 0xc3a5;
        a.select();
        a.bits(OP_READ, 3);
        a.bits(address >> (6 - in), in);
        std::vector<uint8_t> bytes;
        ASSERT_EQ(vmstate_save_to_bytes(&vmstate_eeprom93xx, a.e(), &bytes), 0);

        Microwire b(16);
        ASSERT_EQ(vmstate_load_from_bytes(&vmstate_eeprom93xx, b.e(), bytes), 0);
        b.bits(address & ((1u << (6 - in)) - 1), 6 - in);
        EXPECT_EQ(b.finish_read(), std::make_pair(0, uint16_t(0xc3a5)));
    }
}

// The tick of a cycle whose 6-bit address is in.
constexpr uint8_t TICK_ADDRESS_IN = 2 + 2 + 6;

// A stream of the older version: the count in one byte and a pad byte.
std::vector<uint8_t> old_stream(uint8_t count, uint8_t address, uint8_t addrbits, int words,
                                uint8_t tick = TICK_ADDRESS_IN)
{
    std::vector<uint8_t> s = {tick, address, 2, 1, 0, 0, 1, addrbits, count, 0, 0x12, 0x34};
    for (int i = 0; i < words; i++) {
        s.push_back(0xbe);
        s.push_back(uint8_t(i));
    }
    return s;
}

TEST(Eeprom93xx, OldVersionLoadsWhenItsCountMatches)
{
    Microwire m(64);
    ASSERT_EQ(
        vmstate_load_from_bytes(&vmstate_eeprom93xx, m.e(), old_stream(64, 7, 6, 64), 20061112), 0);
    EXPECT_EQ(m.e()->size, 64);
    EXPECT_EQ(m.e()->address, 7);
    EXPECT_EQ(m.e()->data, 0x1234);
    EXPECT_EQ(m.words()[63], 0xbe3f);
}

struct BadLoad {
    const char *name;
    std::vector<uint8_t> stream;
    int version;
};

TEST(Eeprom93xx, LoadsThatWouldIndexPastTheWordsFail)
{
    std::vector<uint8_t> current = {TICK_ADDRESS_IN, 70, 2, 1, 0, 0, 1, 6, 0, 64, 0, 0};
    current.resize(current.size() + 128);
    std::vector<uint8_t> wrong_count = current;
    wrong_count[9] = 128;
    const BadLoad cases[] = {
        {"old count differs", old_stream(128, 7, 6, 128), 20061112},
        {"old count smaller", old_stream(16, 7, 6, 16), 20061112},
        {"old address beyond the words", old_stream(64, 64, 6, 64), 20061112},
        {"old address bits differ", old_stream(64, 7, 8, 64), 20061112},
        {"count differs", wrong_count, 20061113},
        {"address beyond the words", current, 20061113},
    };
    for (const BadLoad &c : cases) {
        Microwire m(64);
        m.words()[0] = 0x7777;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_eeprom93xx, m.e(), c.stream, c.version), -EINVAL)
            << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.e()->size, 64) << c.name;
    }
}

} // namespace
