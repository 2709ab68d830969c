// The Microwire serial EEPROM record: the pin-level protocol of the 93xx
// family and its saved state.
#include "util/osdep.h"

#include <cstdio>

#include "hw/nvram/eeprom93xx.h"
#include "migration/vmstate.h"
#include "migration/zyva-file.h"
#include "util/error-report.h"

namespace {

// Versions of the saved state: the older one stored the word count in one
// byte followed by a pad byte.
constexpr int EEPROM_VERSION = 20061113;
constexpr int EEPROM_VERSION_OLD = 20061112;

// Clock edges of a cycle: two start bits, the opcode, the address, the data.
constexpr int EEPROM_START_TICKS = 2;
constexpr int EEPROM_OPCODE_TICKS = 2;
constexpr int EEPROM_DATA_TICKS = 16;

enum : uint8_t {
    EEPROM_CMD_EXTENDED = 0,
    EEPROM_CMD_WRITE = 1,
    EEPROM_CMD_READ = 2,
    EEPROM_CMD_ERASE = 3,
};

// Sub-opcodes of the extended command, in the top two address bits.
enum : uint8_t {
    EEPROM_SUB_EWDS = 0,
    EEPROM_SUB_WRAL = 1,
    EEPROM_SUB_ERAL = 2,
    EEPROM_SUB_EWEN = 3,
};

// The old word count: one byte into the 16-bit count, which must already
// hold the same value, so that the words that follow in the stream are as
// many as the record has.
int get_uint16_from_uint8(ZYVAFile *f, void *pv, size_t size, const VMStateField *field)
{
    uint16_t *v = static_cast<uint16_t *>(pv);
    int count = zyva_file_get_byte(f);
    if (count != *v) {
        error_report("eeprom: %u words in the saved state, %u in the EEPROM", count, *v);
        return -EINVAL;
    }
    return 0;
}

// The field exists only in the old version, which is never written.
int put_unused(ZYVAFile *f, void *pv, size_t size, const VMStateField *field, ZJSON *vmdesc)
{
    fprintf(stderr, "uint16_from_uint8 is used only for backwards compatibility.\n");
    fprintf(stderr, "Never should be used to write a new state.\n");
    return -EINVAL;
}

const VMStateInfo vmstate_hack_uint16_from_uint8 = {
    .name = "uint16_from_uint8",
    .get = get_uint16_from_uint8,
    .put = put_unused,
};

// 0 for an unsupported word count.
uint8_t eeprom_addrbits(uint16_t nwords)
{
    switch (nwords) {
    case 16:
    case 64:
        return 6;
    case 128:
    case 256:
        return 8;
    default:
        return 0;
    }
}

bool is_old_eeprom_version(void *opaque, int version_id)
{
    return version_id == EEPROM_VERSION_OLD;
}

// A chip-select fall writes contents[address].  The extended commands'
// address holds their sub-opcode and is never a word index.  Until its
// last bit is in, the address is a partial one that may exceed a part
// with fewer words than addresses: it is reduced once complete.
int eeprom_post_load(void *opaque, int version_id)
{
    Eeprom93xx *eeprom = static_cast<Eeprom93xx *>(opaque);
    if (eeprom->addrbits != eeprom_addrbits(eeprom->size)) {
        error_report("eeprom: %u address bits in the saved state, %u in the EEPROM",
                     eeprom->addrbits, eeprom_addrbits(eeprom->size));
        return -EINVAL;
    }
    bool address_in = eeprom->tick >= EEPROM_START_TICKS + EEPROM_OPCODE_TICKS + eeprom->addrbits;
    if (address_in && eeprom->command != EEPROM_CMD_EXTENDED && eeprom->address >= eeprom->size) {
        error_report("eeprom: address %u of the saved state is beyond the %u words",
                     eeprom->address, eeprom->size);
        return -EINVAL;
    }
    return 0;
}

const VMStateField vmstate_eeprom_fields[] = {
    VMSTATE_UINT8(tick, Eeprom93xx),
    VMSTATE_UINT8(address, Eeprom93xx),
    VMSTATE_UINT8(command, Eeprom93xx),
    VMSTATE_UINT8(writable, Eeprom93xx),
    VMSTATE_UINT8(eecs, Eeprom93xx),
    VMSTATE_UINT8(eesk, Eeprom93xx),
    VMSTATE_UINT8(eedo, Eeprom93xx),
    VMSTATE_UINT8(addrbits, Eeprom93xx),
    VMSTATE_SINGLE_TEST(size, Eeprom93xx, is_old_eeprom_version, 0, vmstate_hack_uint16_from_uint8,
                        uint16_t),
    VMSTATE_UNUSED_TEST(is_old_eeprom_version, 1),
    VMSTATE_UINT16_EQUAL_V(size, Eeprom93xx, EEPROM_VERSION),
    VMSTATE_UINT16(data, Eeprom93xx),
    VMSTATE_VARRAY_UINT16_INPLACE(contents, Eeprom93xx, size, 0, vmstate_info_uint16, uint16_t),
    VMSTATE_END_OF_LIST(),
};

} // namespace

const VMStateDescription vmstate_eeprom93xx = {
    .name = "eeprom",
    .version_id = EEPROM_VERSION,
    .minimum_version_id = EEPROM_VERSION_OLD,
    .post_load = eeprom_post_load,
    .fields = vmstate_eeprom_fields,
};

Eeprom93xx *eeprom93xx_create(Device *dev, uint16_t nwords)
{
    uint8_t addrbits = eeprom_addrbits(nwords);
    if (addrbits == 0) {
        g_assert(!"Unsupported EEPROM size, fallback to 64 words!");
    }

    auto *eeprom = g_new0(Eeprom93xx, 1);
    eeprom->size = nwords;
    eeprom->addrbits = addrbits;
    // Data out is high while the chip is not driving it.
    eeprom->eedo = 1;
    vmstate_register_with_alias_id(dev, 0, &vmstate_eeprom93xx, eeprom, -1, 0, nullptr);
    return eeprom;
}

void eeprom93xx_destroy(Device *dev, Eeprom93xx *eeprom)
{
    vmstate_unregister(dev, &vmstate_eeprom93xx, eeprom);
    g_free(eeprom);
}

uint16_t *eeprom93xx_contents(Eeprom93xx *eeprom)
{
    return eeprom->contents;
}

uint8_t eeprom93xx_data_out(Eeprom93xx *eeprom)
{
    return eeprom->eedo;
}

void eeprom93xx_pins(Eeprom93xx *eeprom, int eecs, int eesk, int eedi)
{
    uint8_t tick = eeprom->tick;
    uint8_t eedo = eeprom->eedo;
    uint8_t address = eeprom->address;
    uint8_t command = eeprom->command;
    const int addr_end = EEPROM_START_TICKS + EEPROM_OPCODE_TICKS + eeprom->addrbits;
    const int data_end = addr_end + EEPROM_DATA_TICKS;

    if (!eeprom->eecs && eecs) {
        // A new cycle.
        tick = 0;
        command = 0;
        address = 0;
    } else if (eeprom->eecs && !eecs) {
        // Erases and writes take effect at the end of the cycle.
        if (eeprom->writable) {
            uint8_t sub = uint8_t(address >> (eeprom->addrbits - 2));
            if (command == EEPROM_CMD_EXTENDED && sub == EEPROM_SUB_ERAL) {
                for (int i = 0; i < eeprom->size; i++) {
                    eeprom->contents[i] = 0xffff;
                }
            } else if (command == EEPROM_CMD_ERASE) {
                // The address is reduced only once all its bits are in.
                eeprom->contents[address % eeprom->size] = 0xffff;
            } else if (tick >= data_end) {
                if (command == EEPROM_CMD_WRITE) {
                    eeprom->contents[address] &= eeprom->data;
                } else if (command == EEPROM_CMD_EXTENDED && sub == EEPROM_SUB_WRAL) {
                    for (int i = 0; i < eeprom->size; i++) {
                        eeprom->contents[i] &= eeprom->data;
                    }
                }
            }
        }
        eedo = 1;
    } else if (eecs && !eeprom->eesk && eesk) {
        // Bits are sampled on rising clock edges.
        if (tick == 0) {
            // A high first bit is taken as the second start bit.
            tick = eedi == 0 ? 1 : 2;
        } else if (tick == 1) {
            if (eedi) {
                tick++;
            }
        } else if (tick < EEPROM_START_TICKS + EEPROM_OPCODE_TICKS) {
            tick++;
            command = uint8_t((command << 1) + (eedi ? 1 : 0));
        } else if (tick < addr_end) {
            tick++;
            address = uint8_t((address << 1) | (eedi ? 1 : 0));
            if (tick == addr_end) {
                if (command == EEPROM_CMD_READ) {
                    // The dummy zero ahead of the data.
                    eedo = 0;
                }
                // The extended commands keep the address bits as shifted in:
                // their sub-opcode is in the top two, which reducing the
                // address of a 16- or 128-word part would lose.
                if (command != EEPROM_CMD_EXTENDED) {
                    address = uint8_t(address % eeprom->size);
                }
                if (command == EEPROM_CMD_EXTENDED) {
                    switch (address >> (eeprom->addrbits - 2)) {
                    case EEPROM_SUB_EWDS:
                        eeprom->writable = 0;
                        break;
                    case EEPROM_SUB_EWEN:
                        eeprom->writable = 1;
                        break;
                    }
                } else {
                    eeprom->data = eeprom->contents[address];
                }
            }
        } else if (tick < data_end) {
            tick++;
            if (command == EEPROM_CMD_READ) {
                eedo = (eeprom->data & 0x8000) != 0;
            }
            eeprom->data = uint16_t((eeprom->data << 1) + (eedi ? 1 : 0));
        }
    }

    eeprom->tick = tick;
    eeprom->eecs = uint8_t(eecs);
    eeprom->eesk = uint8_t(eesk);
    eeprom->eedo = eedo;
    eeprom->address = address;
    eeprom->command = command;
}
