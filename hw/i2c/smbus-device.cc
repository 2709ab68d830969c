// The device side of SMBus: "smbus-device" follows the raw I2C events and
// bytes of one transfer in a small state machine and hands whole
// transactions to its subclass's operations.
//
// From idle, a start of a send begins buffering (writing) and a start of a
// receive is a receive-byte transaction.  A repeated start for reading after
// a write takes the first buffered byte as the command (delivering the rest
// first as a write) and reads through read_data until the master's NACK.
// The stop delivers a buffered write, or the quick read of a receive start
// that read no byte.  Only a stop leaves the error state.
#include "util/osdep.h"

#include "hw/i2c/smbus.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"

namespace {

void smbus_do_quick_cmd(SMBusDevice *dev, uint8_t read)
{
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);

    if (sc->quick_cmd) {
        sc->quick_cmd(dev, read);
    }
}

void smbus_do_write(SMBusDevice *dev)
{
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);

    if (dev->length == 0) {
        smbus_do_quick_cmd(dev, 0);
    } else if (dev->length == 1) {
        if (sc->send_byte) {
            sc->send_byte(dev, dev->buffer[0]);
        }
    } else {
        dev->command = dev->buffer[0];
        if (sc->write_data) {
            sc->write_data(dev, dev->command, dev->buffer + 1, dev->length - 1);
        }
    }
}

// Protocol errors are the guest's: logged as such, so that a guest
// repeating a bad cycle does not flood the terminal.
void smbus_error(SMBusDevice *dev, const char *fmt)
{
    if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
        zyva_log(fmt, dev->state);
    }
    dev->state = SMBUS_STATE_ERROR;
}

void smbus_start_recv(SMBusDevice *dev)
{
    switch (dev->state) {
    case SMBUS_STATE_IDLE:
        dev->state = SMBUS_STATE_RECEIVE_BYTE;
        return;
    case SMBUS_STATE_WRITING:
        if (dev->length == 0) {
            if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
                zyva_log("smbus: error: Read after write with no data\n");
            }
            dev->state = SMBUS_STATE_ERROR;
            return;
        }
        if (dev->length > 1) {
            smbus_do_write(dev);
        }
        dev->command = dev->buffer[0];
        dev->length = 0;
        dev->state = SMBUS_STATE_READING;
        return;
    default:
        smbus_error(dev, "smbus: error: Unexpected recv start condition in state %d\n");
        return;
    }
}

void smbus_finish(SMBusDevice *dev)
{
    switch (dev->state) {
    case SMBUS_STATE_WRITING:
        smbus_do_write(dev);
        break;
    case SMBUS_STATE_RECEIVE_BYTE:
        smbus_do_quick_cmd(dev, 1);
        break;
    case SMBUS_STATE_READING:
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("smbus: error: Unexpected stop during receive\n");
        }
        break;
    default:
        break;
    }
    dev->state = SMBUS_STATE_IDLE;
    dev->length = 0;
}

int smbus_i2c_event(I2CSlave *s, I2CEvent event)
{
    SMBusDevice *dev = SMBUS_DEVICE(s);

    switch (event) {
    case I2C_EVENT_START_SEND:
        if (dev->state != SMBUS_STATE_IDLE) {
            smbus_error(dev, "smbus: error: Unexpected send start condition in state %d\n");
            break;
        }
        dev->state = SMBUS_STATE_WRITING;
        break;
    case I2C_EVENT_START_RECV:
        smbus_start_recv(dev);
        break;
    case I2C_EVENT_FINISH:
        smbus_finish(dev);
        break;
    case I2C_EVENT_NACK:
        if (dev->state != SMBUS_STATE_READING && dev->state != SMBUS_STATE_DONE) {
            smbus_error(dev, "smbus: error: Unexpected NACK in state %d\n");
            break;
        }
        dev->state = SMBUS_STATE_DONE;
        break;
    }
    return 0;
}

int smbus_i2c_recv(I2CSlave *s)
{
    SMBusDevice *dev = SMBUS_DEVICE(s);
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);

    switch (dev->state) {
    case SMBUS_STATE_RECEIVE_BYTE:
        dev->state = SMBUS_STATE_DONE;
        return sc->receive_byte ? sc->receive_byte(dev) : 0;
    case SMBUS_STATE_READING:
        if (!sc->read_data) {
            return 0;
        }
        return sc->read_data(dev, dev->command, dev->length++);
    default:
        smbus_error(dev, "smbus: error: Unexpected read in state %d\n");
        return 0;
    }
}

int smbus_i2c_send(I2CSlave *s, uint8_t data)
{
    SMBusDevice *dev = SMBUS_DEVICE(s);

    if (dev->state != SMBUS_STATE_WRITING) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("smbus: error: Unexpected write in state %d\n", dev->state);
        }
        return 0;
    }
    // A host block write never sends more than the buffer holds, but a raw
    // I2C master may: the bytes past it are acknowledged and dropped.
    if (dev->length >= SMBUS_BUFFER_SIZE) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("smbus: write of more than %d bytes, byte 0x%02x dropped\n", SMBUS_BUFFER_SIZE,
                     data);
        }
        return 0;
    }
    dev->buffer[dev->length++] = data;
    return 0;
}

int smbus_device_init(I2CSlave *i2c)
{
    SMBusDevice *dev = SMBUS_DEVICE(i2c);
    SMBusDeviceClass *sc = SMBUS_DEVICE_GET_CLASS(dev);

    return sc->init ? sc->init(dev) : 0;
}

void smbus_device_class_init(ObjectClass *klass, void *data)
{
    I2CSlaveClass *sc = I2C_SLAVE_CLASS(klass);

    sc->init = smbus_device_init;
    sc->event = smbus_i2c_event;
    sc->recv = smbus_i2c_recv;
    sc->send = smbus_i2c_send;
}

const TypeRegistration smbus_device_type_info = {
    .name = TYPE_SMBUS_DEVICE,
    .parent = TYPE_I2C_SLAVE,
    .instance_size = sizeof(SMBusDevice),
    .abstract = true,
    .class_size = sizeof(SMBusDeviceClass),
    .class_init = smbus_device_class_init,
};

void smbus_device_register_types()
{
    type_register_static(&smbus_device_type_info);
}

} // namespace

type_init(smbus_device_register_types)
