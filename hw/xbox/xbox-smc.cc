// The Xbox system management controller on the board's SMBus.
#include "util/osdep.h"

#include "hw/i2c/smbus.h"
#include "hw/xbox/xbox-smc.h"
#include "hw/zdev-properties.h"
#include "migration/vmstate.h"
#include "sysemu/runstate.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

inline constexpr int SMC_VERSION_LENGTH = sizeof(SMC_VERSION_STRING) - 1;

struct XboxSmcDevice {
    SMBusDevice smbusdev;

    uint8_t regs[256];
    // The register that a receive byte reads: the last command or sent
    // byte.
    uint8_t pointer;
    // The next character of the version string, 0 to 2.
    uint8_t version_index;
};

#define XBOX_SMC(obj) OBJECT_CHECK(XboxSmcDevice, (obj), TYPE_XBOX_SMC)

uint8_t smc_read_register(XboxSmcDevice *smc, uint8_t reg)
{
    switch (reg) {
    case SMC_REG_VERSION: {
        uint8_t c = uint8_t(SMC_VERSION_STRING[smc->version_index]);
        smc->version_index = uint8_t((smc->version_index + 1) % SMC_VERSION_LENGTH);
        return c;
    }
    case SMC_REG_TRAY_STATE:
        return SMC_TRAY_CLOSED_NO_MEDIA;
    case SMC_REG_AV_PACK:
        return SMC_AV_PACK_COMPOSITE;
    case SMC_REG_CPU_TEMP:
        return SMC_CPU_TEMP_C;
    case SMC_REG_BOARD_TEMP:
        return SMC_BOARD_TEMP_C;
    case SMC_REG_FAN_READBACK:
        // The speed the fan was last told to run at.
        return smc->regs[SMC_REG_FAN_SPEED];
    case SMC_REG_INTERRUPT_REASON:
        // No tray, AV-pack or power event is ever pending.
        return 0;
    default:
        return smc->regs[reg];
    }
}

void smc_write_register(XboxSmcDevice *smc, uint8_t reg, uint8_t val)
{
    smc->regs[reg] = val;
    switch (reg) {
    case SMC_REG_VERSION:
        if (val == 0) {
            smc->version_index = 0;
        }
        break;
    case SMC_REG_POWER:
        if (val == SMC_POWER_RESET || val == SMC_POWER_CYCLE) {
            zyva_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        } else if (val == SMC_POWER_OFF) {
            zyva_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        } else if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("xbox-smc: unknown power request 0x%02x\n", val);
        }
        break;
    default:
        break;
    }
}

void smc_quick_cmd(SMBusDevice *dev, uint8_t read) {}

void smc_send_byte(SMBusDevice *dev, uint8_t val)
{
    XBOX_SMC(dev)->pointer = val;
}

uint8_t smc_receive_byte(SMBusDevice *dev)
{
    XboxSmcDevice *smc = XBOX_SMC(dev);
    return smc_read_register(smc, smc->pointer);
}

void smc_write_data(SMBusDevice *dev, uint8_t cmd, uint8_t *buf, int len)
{
    XboxSmcDevice *smc = XBOX_SMC(dev);

    smc->pointer = cmd;
    // A word write fills the register and the next one.
    for (int i = 0; i < len; i++) {
        smc_write_register(smc, uint8_t(cmd + i), buf[i]);
    }
}

uint8_t smc_read_data(SMBusDevice *dev, uint8_t cmd, int n)
{
    XboxSmcDevice *smc = XBOX_SMC(dev);

    smc->pointer = cmd;
    // The version register answers every byte of a longer read with the
    // next character; other registers go on to the next one.
    if (cmd == SMC_REG_VERSION) {
        return smc_read_register(smc, cmd);
    }
    return smc_read_register(smc, uint8_t(cmd + n));
}

int smc_initfn(SMBusDevice *dev)
{
    return 0;
}

void smc_reset(Device *dev)
{
    XboxSmcDevice *smc = XBOX_SMC(dev);
    memset(smc->regs, 0, sizeof(smc->regs));
    smc->pointer = 0;
    smc->version_index = 0;
}

int smc_post_load(void *opaque, int version_id)
{
    XboxSmcDevice *smc = static_cast<XboxSmcDevice *>(opaque);
    // The index picks a character of the string.
    if (smc->version_index >= SMC_VERSION_LENGTH) {
        return -EINVAL;
    }
    return 0;
}

const VMStateField vmstate_xbox_smc_fields[] = {
    VMSTATE_I2C_SLAVE(smbusdev.i2c, XboxSmcDevice),
    VMSTATE_UINT8_ARRAY(regs, XboxSmcDevice, 256),
    VMSTATE_UINT8(pointer, XboxSmcDevice),
    VMSTATE_UINT8(version_index, XboxSmcDevice),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_xbox_smc = {
    .name = TYPE_XBOX_SMC,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = smc_post_load,
    .fields = vmstate_xbox_smc_fields,
};

void smc_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    SMBusDeviceClass *sc = SMBUS_DEVICE_CLASS(klass);

    sc->init = smc_initfn;
    sc->quick_cmd = smc_quick_cmd;
    sc->send_byte = smc_send_byte;
    sc->receive_byte = smc_receive_byte;
    sc->write_data = smc_write_data;
    sc->read_data = smc_read_data;
    dc->reset = smc_reset;
    dc->vmsd = &vmstate_xbox_smc;
    // Part of the board.
    dc->user_creatable = false;
}

const TypeRegistration xbox_smc_info = {
    .name = TYPE_XBOX_SMC,
    .parent = TYPE_SMBUS_DEVICE,
    .instance_size = sizeof(XboxSmcDevice),
    .class_init = smc_class_init,
};

void xbox_smc_register_types()
{
    type_register_static(&xbox_smc_info);
}

} // namespace

Device *xbox_smc_init(I2CBus *bus, uint8_t address)
{
    Device *dev = zdev_create(BUS(bus), TYPE_XBOX_SMC);
    zdev_prop_set_uint8(dev, "address", address);
    zdev_realize_or_exit(dev);
    return dev;
}

type_init(xbox_smc_register_types)
