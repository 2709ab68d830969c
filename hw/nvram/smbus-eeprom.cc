// The 256-byte SMBus EEPROM of the boards' memory-module and console
// configuration chips.
#include "util/osdep.h"

#include <memory>
#include <vector>

#include "hw/i2c/smbus.h"
#include "hw/nvram/smbus-eeprom.h"
#include "hw/zdev-properties.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

struct SMBusEEPROMDevice {
    SMBusDevice smbusdev;

    // The creator's 256 bytes.
    void *data;
    // Being 8 bits wide, wraps from 255 to 0.
    uint8_t offset;
};

#define SMBUS_EEPROM(obj) OBJECT_CHECK(SMBusEEPROMDevice, (obj), TYPE_SMBUS_EEPROM)

uint8_t *eeprom_bytes(SMBusEEPROMDevice *eeprom)
{
    return static_cast<uint8_t *>(eeprom->data);
}

void eeprom_quick_cmd(SMBusDevice *dev, uint8_t read) {}

void eeprom_send_byte(SMBusDevice *dev, uint8_t val)
{
    SMBUS_EEPROM(dev)->offset = val;
}

uint8_t eeprom_receive_byte(SMBusDevice *dev)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);
    return eeprom_bytes(eeprom)[eeprom->offset++];
}

void eeprom_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);
    uint8_t *bytes = eeprom_bytes(eeprom);

    // The array wraps: what does not fit up to its end continues at 0.
    for (int i = 0; i < len; i++) {
        bytes[uint8_t(cmd + i)] = buf[i];
    }
}

uint8_t eeprom_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    SMBusEEPROMDevice *eeprom = SMBUS_EEPROM(dev);

    if (n == 0) {
        eeprom->offset = cmd;
    }
    return eeprom_receive_byte(dev);
}

int smbus_eeprom_initfn(SMBusDevice *dev)
{
    SMBUS_EEPROM(dev)->offset = 0;
    return 0;
}

const DeviceProperty smbus_eeprom_properties[] = {
    DEFINE_PROP_PTR("data", SMBusEEPROMDevice, data),
    DEFINE_PROP_END_OF_LIST(),
};

void smbus_eeprom_class_initfn(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);

    sc->init = smbus_eeprom_initfn;
    sc->quick_cmd = eeprom_quick_cmd;
    sc->send_byte = eeprom_send_byte;
    sc->receive_byte = eeprom_receive_byte;
    sc->write_data = eeprom_write_data;
    sc->read_data = eeprom_read_data;
    device_class_set_props(dc, smbus_eeprom_properties);
    // The memory array is a pointer that only board code can give.
    dc->user_creatable = false;
}

const TypeRegistration smbus_eeprom_info = {
    .name = TYPE_SMBUS_EEPROM,
    .parent = TYPE_SMBUS_DEVICE,
    .instance_size = sizeof(SMBusEEPROMDevice),
    .class_init = smbus_eeprom_class_initfn,
};

void smbus_eeprom_register_types()
{
    type_register_static(&smbus_eeprom_info);
}

} // namespace

void smbus_eeprom_create(I2CBus *bus, uint8_t address, uint8_t *data)
{
    Device *dev = zdev_create(BUS(bus), TYPE_SMBUS_EEPROM);
    zdev_prop_set_uint8(dev, "address", address);
    zdev_prop_set_ptr(dev, "data", data);
    zdev_realize_or_exit(dev);
}

void smbus_eeprom_init(I2CBus *bus, int count, const uint8_t *eeprom_buf, int len)
{
    g_assert(count >= 0 && count <= SMBUS_EEPROM_MAX);
    g_assert(len <= SMBUS_EEPROM_MAX * SMBUS_EEPROM_SIZE);

    // Lives as long as the program, like the devices over it; the list
    // keeps it reachable to the end.
    static std::vector<std::unique_ptr<uint8_t[]>> buffers;
    buffers.push_back(std::make_unique<uint8_t[]>(SMBUS_EEPROM_MAX * SMBUS_EEPROM_SIZE));
    uint8_t *buf = buffers.back().get();
    if (len > 0) {
        memcpy(buf, eeprom_buf, size_t(len));
    }
    for (int i = 0; i < count; i++) {
        smbus_eeprom_create(bus, uint8_t(0x50 + i), buf + SMBUS_EEPROM_SIZE * i);
    }
}

type_init(smbus_eeprom_register_types)
