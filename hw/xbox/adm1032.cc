// The board's temperature monitor on the SMBus.
#include "util/osdep.h"

#include "hw/i2c/smbus.h"
#include "hw/xbox/adm1032.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

// Answers SMBus transfers as a temperature sensor with constant readings; the guest can change
// only the configuration, the rate and the register pointer. Send byte, write and read each store
// their command in the pointer, and a later receive byte reads the register it names. Both kinds
// of read go through adm_read_register, so they agree on each register's value. Reset and
// migration cover the same three bytes.
struct Adm1032Device {
    SMBusDevice smbusdev;

    uint8_t config;
    uint8_t rate;
    // The register a receive byte reads: the last command or sent byte.
    uint8_t pointer;
};

#define ADM1032(obj) OBJECT_CHECK(Adm1032Device, (obj), TYPE_ADM1032)

// Configuration and rate have separate read and write numbers: a value stored under
// ADM1032_CONFIG_WRITE comes back under ADM1032_CONFIG_READ.
uint8_t adm_read_register(Adm1032Device *adm, uint8_t reg)
{
    switch (reg) {
    case ADM1032_LOCAL_TEMP:
        return ADM1032_LOCAL_TEMP_C;
    case ADM1032_REMOTE_TEMP:
        return ADM1032_REMOTE_TEMP_C;
    case ADM1032_CONFIG_READ:
        return adm->config;
    case ADM1032_RATE_READ:
        return adm->rate;
    case ADM1032_MANUFACTURER:
        return ADM1032_MANUFACTURER_ID;
    default:
        // The status register among them: no limit is ever crossed.
        return 0;
    }
}

// Changes no state, so the pointer survives a quick command.
void adm_quick_cmd(SMBusDevice *dev, uint8_t read) {}

void adm_send_byte(SMBusDevice *dev, uint8_t val)
{
    ADM1032(dev)->pointer = val;
}

// The pointer does not advance, so repeated receive bytes return the same register.
uint8_t adm_receive_byte(SMBusDevice *dev)
{
    Adm1032Device *adm = ADM1032(dev);
    return adm_read_register(adm, adm->pointer);
}

void adm_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    Adm1032Device *adm = ADM1032(dev);

    // Set even for commands the switch ignores, so the next receive byte reads at this number.
    adm->pointer = cmd;
    // Only the first data byte counts; the limits are not kept.
    switch (cmd) {
    case ADM1032_CONFIG_WRITE:
        adm->config = buf[0];
        break;
    case ADM1032_RATE_WRITE:
        adm->rate = buf[0];
        break;
    default:
        break;
    }
}

uint8_t adm_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    Adm1032Device *adm = ADM1032(dev);

    adm->pointer = cmd;
    // A word read answers the register twice, as the chip has no
    // auto-increment.
    return adm_read_register(adm, cmd);
}

int adm_initfn(SMBusDevice *dev)
{
    return 0;
}

// Until a command arrives after reset, a receive byte reads register 0.
void adm_reset(Device *dev)
{
    Adm1032Device *adm = ADM1032(dev);
    adm->config = 0;
    adm->rate = 0;
    adm->pointer = 0;
}

// The temperatures are constants, so they need no field. The order here is the order in the
// migration stream, and changing it breaks loading of saved states.
const VMStateField vmstate_adm1032_fields[] = {
    VMSTATE_I2C_SLAVE(smbusdev.i2c, Adm1032Device),
    VMSTATE_UINT8(config, Adm1032Device),
    VMSTATE_UINT8(rate, Adm1032Device),
    VMSTATE_UINT8(pointer, Adm1032Device),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_adm1032 = {
    .name = TYPE_ADM1032,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_adm1032_fields,
};

void adm_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);

    sc->init = adm_initfn;
    sc->quick_cmd = adm_quick_cmd;
    sc->send_byte = adm_send_byte;
    sc->receive_byte = adm_receive_byte;
    sc->write_data = adm_write_data;
    sc->read_data = adm_read_data;
    dc->reset = adm_reset;
    dc->vmsd = &vmstate_adm1032;
    // Part of the board.
    dc->user_creatable = false;
}

const TypeRegistration adm1032_info = {
    .name = TYPE_ADM1032,
    .parent = TYPE_SMBUS_DEVICE,
    .instance_size = sizeof(Adm1032Device),
    .class_init = adm_class_init,
};

void adm1032_register_types()
{
    type_register_static(&adm1032_info);
}

} // namespace

// The address has to be set between creation and realize, because a realized device no longer
// takes property changes.
Device *adm1032_init(I2CBus *bus, uint8_t address)
{
    Device *dev = zdev_create(BUS(bus), TYPE_ADM1032);
    zdev_prop_set_uint8(dev, "address", address);
    zdev_realize_or_exit(dev);
    return dev;
}

type_init(adm1032_register_types)
