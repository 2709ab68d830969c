// The virtio serial device: byte-stream ports on a bus of their own, each
// with a receive and a transmit queue, and the control channel through
// which host and guest announce ports, readiness, names and open state.
// Port kinds (hw/char/virtio-console.cc) fill the port class and call the
// port functions below.
#pragma once

#include "hw/virtio/virtio.h"
#include "util/intrusive-list.h"

#define TYPE_VIRTIO_SERIAL "virtio-serial-device"
#define VIRTIO_SERIAL(obj) OBJECT_CHECK(VirtioSerial, (obj), TYPE_VIRTIO_SERIAL)
#define TYPE_VIRTIO_SERIAL_BUS "virtio-serial-bus"
#define VIRTIO_SERIAL_BUS(obj) OBJECT_CHECK(VirtioSerialBus, (obj), TYPE_VIRTIO_SERIAL_BUS)
#define TYPE_VIRTIO_SERIAL_PORT "virtio-serial-port"
#define VIRTIO_SERIAL_PORT(obj) OBJECT_CHECK(VirtioSerialPort, (obj), TYPE_VIRTIO_SERIAL_PORT)
#define VIRTIO_SERIAL_PORT_CLASS(klass)                                                            \
    OBJECT_CLASS_CHECK(VirtioSerialPortClass, (klass), TYPE_VIRTIO_SERIAL_PORT)
#define VIRTIO_SERIAL_PORT_GET_CLASS(obj)                                                          \
    OBJECT_GET_CLASS(VirtioSerialPortClass, (obj), TYPE_VIRTIO_SERIAL_PORT)

// Control events.
enum : uint16_t {
    VIRTIO_CONSOLE_DEVICE_READY = 0,
    VIRTIO_CONSOLE_PORT_ADD = 1,
    VIRTIO_CONSOLE_PORT_REMOVE = 2,
    VIRTIO_CONSOLE_PORT_READY = 3,
    VIRTIO_CONSOLE_CONSOLE_PORT = 4,
    VIRTIO_CONSOLE_RESIZE = 5,
    VIRTIO_CONSOLE_PORT_OPEN = 6,
    VIRTIO_CONSOLE_PORT_NAME = 7,
};

// Feature bits.
constexpr unsigned VIRTIO_CONSOLE_F_SIZE = 0;
constexpr unsigned VIRTIO_CONSOLE_F_MULTIPORT = 1;
constexpr unsigned VIRTIO_CONSOLE_F_EMERG_WRITE = 2;

constexpr size_t VIRTIO_CONSOLE_CONTROL_SIZE = 8;
// Configuration: cols, rows, max_nr_ports, then emerg_wr with its feature.
constexpr size_t VIRTIO_SERIAL_CONFIG_EMERG_WR = 8;
constexpr size_t VIRTIO_SERIAL_CONFIG_SIZE = 12;
// Two queues a port and the control pair within the queue limit.
constexpr uint32_t VIRTIO_SERIAL_MAX_PORTS = VIRTIO_MAX_QUEUES / 2 - 1;
constexpr uint32_t VIRTIO_SERIAL_PORT_AUTO = 0xFFFFFFFF;

struct VirtioSerial;
struct VirtioSerialPort;
struct BottomHalf;
struct Timer;

struct VirtioSerialBus {
    Bus parent_obj;
    VirtioSerial *vser;
    uint32_t max_nr_ports;
};

struct VirtioSerialPortLoad {
    VirtioSerialPort *port;
    uint8_t host_connected;
};

struct VirtioSerialPostLoad {
    Timer *timer;
    uint32_t nr_active_ports;
    VirtioSerialPortLoad *connected;
};

struct VirtioSerialPort {
    Device dev;
    IListLink<VirtioSerialPort> next;
    VirtioSerial *vser;
    VirtQueue *ivq;
    VirtQueue *ovq;
    char *name;
    uint32_t id;
    // The transmit element taken part-way while throttled.
    VirtQueueElement *elem;
    uint32_t iov_idx;
    uint64_t iov_offset;
    BottomHalf *bh;
    bool guest_connected;
    bool host_connected;
    bool throttled;
};

struct VirtioSerialPortClass {
    DeviceClass parent_class;
    bool is_console;
    DeviceRealize *realize;
    DeviceUnrealize *unrealize;
    void (*set_guest_connected)(VirtioSerialPort *port, int guest_connected);
    void (*enable_backend)(VirtioSerialPort *port, bool enable);
    void (*guest_ready)(VirtioSerialPort *port);
    void (*guest_writable)(VirtioSerialPort *port);
    // Bytes taken; a kind that cannot take everything throttles the port.
    ssize_t (*have_data)(VirtioSerialPort *port, const uint8_t *buf, ssize_t len);
};

struct VirtioSerial {
    VirtioDevice parent_obj;
    VirtQueue *c_ivq;
    VirtQueue *c_ovq;
    VirtQueue **ivqs;
    VirtQueue **ovqs;
    VirtioSerialBus bus;
    uint32_t max_ports;
    IListHead<VirtioSerialPort> ports;
    uint32_t *ports_map;
    VirtioSerialPostLoad *post_load;
    uint64_t host_features;
    IListLink<VirtioSerial> next;
};

int virtio_serial_open(VirtioSerialPort *port);
int virtio_serial_close(VirtioSerialPort *port);
ssize_t virtio_serial_write(VirtioSerialPort *port, const uint8_t *buf, size_t size);
// Bytes the guest can take now; may exceed 4096 by the rest of the last
// buffer counted.
size_t virtio_serial_guest_ready(VirtioSerialPort *port);
void virtio_serial_throttle_port(VirtioSerialPort *port, bool throttle);
