// The I2C bus: two-wire buses on which SMBus devices, EEPROMs and the
// console's management controller sit.
//
// A bus ("i2c-bus") carries slaves derived from "i2c-slave", each with a bus
// address (property "address", 8 bits, compared as given).  A master drives
// the bus through five operations, and the core turns them into calls of
// the addressed slaves' class operations:
//
//     if (i2c_start_transfer(bus, addr, 0) == 0) {   // 0: the master writes
//         i2c_send_byte(bus, reg);
//         i2c_start_transfer(bus, addr, 1);          // repeated start, read
//         int byte = i2c_receive_byte(bus);
//         i2c_nack(bus);
//         i2c_end_transfer(bus);
//     }
//
// There is no clocking, arbitration or timing: every operation completes at
// once.  Everything runs under the big lock on the thread of the master's
// register access; the bus keeps no lock of its own.
#pragma once

#include "util/osdep.h"

#include "hw/zdev-core.h"
#include "util/intrusive-list.h"

struct VMStateDescription;

#define TYPE_I2C_BUS "i2c-bus"
#define TYPE_I2C_SLAVE "i2c-slave"

// What a slave is told of; the numbers are part of the interface.
enum I2CEvent : int {
    // The master will read.
    I2C_EVENT_START_RECV = 0,
    // The master will write.
    I2C_EVENT_START_SEND = 1,
    // Stop condition.
    I2C_EVENT_FINISH = 2,
    // The master does not acknowledge the byte it last read.
    I2C_EVENT_NACK = 3,
};

struct I2CSlave {
    Device parent_obj;

    uint8_t address;
};

// Any operation may be left empty; the core's answer for an empty one is
// given with each bus operation below.
struct I2CSlaveClass {
    DeviceClass parent_class;

    // At realize; non-zero fails it.
    int (*init)(I2CSlave *dev);
    // 0 acknowledges the byte.
    int (*send)(I2CSlave *dev, uint8_t data);
    // The byte driven onto the bus (0..255), or negative for failure.
    int (*recv)(I2CSlave *dev);
    // 0 accepts; non-zero refuses a start condition.
    int (*event)(I2CSlave *dev, I2CEvent event);
};

// One addressed slave of the transfer in progress.
struct I2CNode {
    I2CSlave *elt;
    IListLink<I2CNode> next;
};

struct I2CBus {
    Bus parent_obj;

    // The slaves of the transfer in progress, most recently added first;
    // empty while the bus is idle.
    IListHead<I2CNode> current_targets;
    // Only meaningful while saving and loading: 0xff idle, 0 broadcast,
    // else the address of the first target.
    uint8_t saved_address;
    // The transfer in progress was started with address 0.
    bool broadcast;
};

#define I2C_BUS(obj) OBJECT_CHECK(I2CBus, (obj), TYPE_I2C_BUS)
#define I2C_SLAVE(obj) OBJECT_CHECK(I2CSlave, (obj), TYPE_I2C_SLAVE)
#define I2C_SLAVE_CLASS(klass) OBJECT_CLASS_CHECK(I2CSlaveClass, (klass), TYPE_I2C_SLAVE)
#define I2C_SLAVE_GET_CLASS(obj) OBJECT_GET_CLASS(I2CSlaveClass, (obj), TYPE_I2C_SLAVE)

// A new bus under parent, registered for saving ("i2c_bus").
I2CBus *i2c_init_bus(Device *parent, const char *name);

// 0 when the transfer started, 1 when no slave answers the address, or the
// non-zero value with which a slave refused.  With a transfer open the call
// is a repeated start: the bus is not scanned again, the address is not
// looked at, and the open transfer's slaves get the new direction.
int i2c_start_transfer(I2CBus *bus, uint8_t address, int recv);
// Tells every target the stop condition and returns the bus to idle.
void i2c_end_transfer(I2CBus *bus);
// Moves one byte in the direction given; 0 on success, negative on failure.
// A send with no transfer open delivers nothing and succeeds; a receive
// then, or during a broadcast, fails.
int i2c_send_recv(I2CBus *bus, uint8_t *data, bool send);
// 0 when every target acknowledged, -1 otherwise.
int i2c_send_byte(I2CBus *bus, uint8_t data);
// The byte (0..255), or the negative failure value.
int i2c_receive_byte(I2CBus *bus);
// Tells every target that the last byte read is not acknowledged.
void i2c_nack(I2CBus *bus);
bool i2c_bus_is_busy(I2CBus *bus);

void i2c_slave_set_address(I2CSlave *dev, uint8_t address);
// Creates a device of the type on the bus at address and realizes it;
// board code only: a failed realize ends the program.
Device *i2c_slave_create(I2CBus *bus, const char *name, uint8_t address);

// Each bus's own state, registered by i2c_init_bus(): which transfer was
// open.
extern const VMStateDescription vmstate_i2c_bus;
// For slaves to embed in their own saved state: re-attaches the slave to
// the transfer that was open when the state was saved.
extern const VMStateDescription vmstate_i2c_slave;

#define VMSTATE_I2C_SLAVE(_field, _state)                                                          \
    VMSTATE_STRUCT(_field, _state, 1, vmstate_i2c_slave, I2CSlave)
