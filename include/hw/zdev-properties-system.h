// Device properties that connect a device to its back-ends by name: block
// backends (drives), character devices, network back-ends and hub ports.
//
//     DEFINE_PROP_DRIVE("drive", Foo, blk),          // BlockBackend *blk
//     DEFINE_PROP_CHR("chardev", Foo, chr),          // CharFrontEnd chr
//     DEFINE_PROP_MACADDR("mac", Foo, conf.macaddr), // NICConf conf
//     DEFINE_PROP_NETDEV("netdev", Foo, conf.peers),
//     DEFINE_PROP_VLAN("vlan", Foo, conf.peers.backends[0]),
#pragma once

#include "util/osdep.h"

#include "hw/zdev-properties.h"

struct BlockBackend;
struct CharFrontEnd;
struct Chardev;
struct NICPeers;
struct NetClientState;
struct NICSlot;

// A BlockBackend * attached to the device; read as the backend's name, or
// its root node's name for an anonymous backend.
extern const DevicePropertyKind zdev_prop_drive;
// An embedded CharFrontEnd, bound to the character device of that id.
extern const DevicePropertyKind zdev_prop_chr;
// A NICPeers: every queue of the named back-end, one slot per queue.
extern const DevicePropertyKind zdev_prop_netdev;
// A NetClientState * port of the hub with that id; -1 for none.
extern const DevicePropertyKind zdev_prop_vlan;

#define DEFINE_PROP_DRIVE(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_drive, BlockBackend *)
#define DEFINE_PROP_CHR(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_chr, CharFrontEnd)
#define DEFINE_PROP_NETDEV(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_netdev, NICPeers)
#define DEFINE_PROP_VLAN(_n, _s, _f) DEFINE_PROP(_n, _s, _f, zdev_prop_vlan, NetClientState *)

// Connects the device to blk (null: none) through its drive property.
void zdev_prop_set_drive(Device *dev, const char *name, BlockBackend *value, Error **errp);
// The same for a character device (null: none); false when the device
// cannot take another front end (the property then keeps its old value).
bool zdev_prop_set_chr(Device *dev, const char *name, Chardev *value, Error **errp);
// The same for a network back-end (null: none); errors abort.
void zdev_prop_set_netdev(Device *dev, const char *name, NetClientState *value);
// Configures a network device from a -net nic entry ("mac", "netdev" and,
// when the device has it, "vectors") and marks the entry instantiated.
void zdev_set_nic_properties(Device *dev, NICSlot *nd);
