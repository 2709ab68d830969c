// Device properties that name back-ends: drives, character devices,
// network back-ends and hub ports, and the set-up of a NIC from a -net nic
// entry.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chardev/char-fe.h"
#include "hw/zdev-properties-system.h"
#include "block/block-backend.h"
#include "block/named-backend.h"
#include "net-test-clients.h"
#include "net/hub.h"
#include "net/net.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"
#include "zdev-test.h"

namespace {

// The name shows up in the expected messages, as in 'zs-dev.drive', so a new name here means new
// strings in the tests.
#define TYPE_ZS_DEV "zs-dev"

// The properties write straight into these fields, so a test can set a value as text and then look
// at the raw result. parent_obj has to stay first, because the object casts use one address for
// the device and for its parent type.
struct ZsDev {
    Device parent_obj;
    BlockBackend *blk;
    CharFrontEnd chr;
    NICConf conf;
    // A single client pointer, unlike conf.peers with its slot per queue. Null reads back as "-1"
    // through "vlan".
    NetClientState *hub_port;
    uint32_t vectors;
};

#define ZS_DEV(obj) OBJECT_CHECK(ZsDev, (obj), TYPE_ZS_DEV)

// The table is handed on as a bare pointer in class_data, so the end-of-list entry is what marks
// its length. The default of 3 for "vectors" is relied on by NicPropertiesFromANetNicEntry.
const DeviceProperty zs_properties[] = {
    DEFINE_PROP_DRIVE("drive", ZsDev, blk),
    DEFINE_PROP_CHR("chardev", ZsDev, chr),
    DEFINE_PROP_MACADDR("mac", ZsDev, conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", ZsDev, conf.peers),
    DEFINE_PROP_VLAN("vlan", ZsDev, hub_port),
    DEFINE_PROP_UINT32("vectors", ZsDev, vectors, 3),
    DEFINE_PROP_END_OF_LIST(),
};

// The same without "vectors".
const DeviceProperty zs_plain_properties[] = {
    DEFINE_PROP_MACADDR("mac", ZsDev, conf.macaddr),
    DEFINE_PROP_NETDEV("netdev", ZsDev, conf.peers),
    DEFINE_PROP_END_OF_LIST(),
};

// Serves both device types: each one passes its own property table as class_data, so a further
// type needs only a table and a registration entry.
void zs_class_init(ObjectClass *klass, void *data)
{
    device_class_set_props(DEVICE_CLASS(klass), static_cast<const DeviceProperty *>(data));
}

// Both entries use sizeof(ZsDev), since both tables hold offsets into that struct. The const_cast
// is there because class_data is a plain void pointer; zs_class_init puts the const back.
const TypeRegistration zs_types[] = {
    {
        .name = TYPE_ZS_DEV,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ZsDev),
        .class_init = zs_class_init,
        .class_data = const_cast<DeviceProperty *>(zs_properties),
    },
    {
        .name = "zs-plain",
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(ZsDev),
        .class_init = zs_class_init,
        .class_data = const_cast<DeviceProperty *>(zs_plain_properties),
    },
};

// A character device that takes and drops everything.
const TypeRegistration zs_chardev_type = {
    .name = "chardev-zs",
    .parent = TYPE_CHARDEV,
};

void zs_register_types()
{
    type_register_static_array(zs_types, ARRAY_SIZE(zs_types));
    type_register_static(&zs_chardev_type);
}

// Lives in "/chardevs" for the rest of the process.
Chardev *new_chr(const char *label)
{
    // A failure aborts here, so callers use the result without a check. As the device outlives the
    // test, each test picks labels of its own.
    return zyva_chardev_new(label, "chardev-zs", nullptr, &error_abort);
}

type_init(zs_register_types)

struct DevDeleter {
    // Handles a device that was adopted into the tree by realize as well as one that has no
    // parent.
    void operator()(Object *obj) const
    {
        // Goes first, while the reference from object_new still keeps the object alive. In the
        // other order the last unref could free the object before it is unparented.
        object_unparent(obj);
        object_unref(obj);
    }
};
using DevPtr = std::unique_ptr<Object, DevDeleter>;

// Gives the tests devices without a bus and access to their properties as text, which covers
// parsing, lookup and message in one call. The fixture frees no back-ends between tests, so
// drives, character devices and network clients need names that are unique in the whole suite.
class ZdevSystemProps : public ::testing::Test {
protected:
    // The static guard keeps the main loop to one initialisation even when the suite is set up
    // again, as in a repeated run.
    static void SetUpTestSuite()
    {
        zdev_test_init();
        // The drive kind locks the backend's context, the main loop's.
        static bool once = (zyva_init_main_loop(&error_abort), true);
        (void)once;
        bdrv_init();
    }

    // A read-write "null-co" node of that name; it lives for the process.
    static BlockNode *null_node(const char *node_name)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "null-co");
        zdict_put_str(options, "node-name", node_name);
        // The two null arguments leave the dictionary as the only description of the node. A
        // failure to open aborts the test program.
        return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    }

    // The result owns the reference that object_new returns, so the device is released at the end
    // of the caller's scope.
    static DevPtr new_dev(const char *type = TYPE_ZS_DEV) { return DevPtr(object_new(type)); }

    // For "zs-dev" objects: "zs-plain" shares the struct but is not derived from that type, which
    // is why its test reads through get().
    static ZsDev *zs(const DevPtr &dev) { return ZS_DEV(dev.get()); }

    // The printed text belongs to the caller, so it is copied into the string and then freed. An
    // error from the getter aborts.
    static std::string get(const DevPtr &dev, const char *name)
    {
        char *text = object_property_print(dev.get(), name, false, &error_abort);
        std::string s = text;
        g_free(text);
        return s;
    }

    // Returns the error text, or "" if the value was accepted, so that success and failure are
    // checked in the same form.
    static std::string set(const DevPtr &dev, const char *name, const char *value)
    {
        Error *err = nullptr;
        // The value comes before the name here, the reverse of this helper's own parameters.
        object_property_parse(dev.get(), value, name, &err);
        return take_error(err);
    }
};

// An empty string counts as a value meaning "no drive", not as a name that cannot be found.
TEST_F(ZdevSystemProps, EmptyDriveLeavesTheDeviceWithoutBackend)
{
    DevPtr dev = new_dev();
    EXPECT_EQ(set(dev, "drive", ""), "");
    EXPECT_EQ(zs(dev)->blk, nullptr);
    EXPECT_EQ(get(dev, "drive"), "");
}

TEST_F(ZdevSystemProps, NamedDriveIsAttachedAndDetachedWithTheDevice)
{
    BlockBackend *blk = named_backend("zs-d1", null_node("zs-n1"), nullptr);
    {
        // The inner scope ends both devices, so the checks after it see what their release does to
        // the backend.
        DevPtr dev = new_dev();
        EXPECT_EQ(set(dev, "drive", "zs-d1"), "");
        EXPECT_EQ(zs(dev)->blk, blk);
        EXPECT_EQ(blk_get_attached_dev(blk), DEVICE(dev.get()));
        EXPECT_EQ(get(dev, "drive"), "zs-d1");

        DevPtr second = new_dev();
        // A backend serves one device at a time. The refused device keeps a null field, so its own
        // release does not disturb the first one's attachment.
        EXPECT_EQ(set(second, "drive", "zs-d1"),
                  "Drive 'zs-d1' is already in use by another device");
        EXPECT_EQ(zs(second)->blk, nullptr);
    }
    EXPECT_EQ(blk_get_attached_dev(blk), nullptr);
    // Release detaches the backend but does not delete it, as no auto_delete was asked for.
    EXPECT_EQ(blk_by_name("zs-d1"), blk);
}

TEST_F(ZdevSystemProps, DriveOfALegacyInterfaceHintsAtIfNone)
{
    // The interface does not hinder the first attachment. It only changes the message for the
    // second device, which for a drive without DriveInfo is the shorter "already in use by another
    // device".
    const DriveInfo ide = {.interface = IF_IDE, .auto_delete = false};
    named_backend("zs-ide", nullptr, &ide);
    // Both devices have to be alive together, or the drive would be free again when the second one
    // asks for it.
    DevPtr first = new_dev();
    DevPtr second = new_dev();
    EXPECT_EQ(set(first, "drive", "zs-ide"), "");
    EXPECT_EQ(set(second, "drive", "zs-ide"),
              "Drive 'zs-ide' is already in use because it has been automatically connected to "
              "another device (did you need 'if=none' in the drive options?)");
}

TEST_F(ZdevSystemProps, AutoDeletedDriveGoesWithItsDevice)
{
    // With auto_delete the release of the device also deletes the backend, so its name no longer
    // resolves afterwards.
    const DriveInfo dinfo = {.interface = IF_NONE, .auto_delete = true};
    named_backend("zs-auto", nullptr, &dinfo);
    {
        DevPtr dev = new_dev();
        EXPECT_EQ(set(dev, "drive", "zs-auto"), "");
    }
    EXPECT_EQ(blk_by_name("zs-auto"), nullptr);
}

TEST_F(ZdevSystemProps, NodeWithoutBackendGetsAnAnonymousOne)
{
    null_node("zs-node");
    DevPtr dev = new_dev();
    // No backend has this name, but a block node does, so the property makes a backend for that
    // node.
    EXPECT_EQ(set(dev, "drive", "zs-node"), "");
    ASSERT_NE(zs(dev)->blk, nullptr);
    // The new backend has no name of its own. The property therefore prints the node's name, while
    // a search for a backend called "zs-node" still finds nothing.
    EXPECT_STREQ(blk_name(zs(dev)->blk), "");
    EXPECT_EQ(get(dev, "drive"), "zs-node");
    EXPECT_EQ(blk_by_name("zs-node"), nullptr);
}

TEST_F(ZdevSystemProps, UnknownDriveIsNotFound)
{
    DevPtr dev = new_dev();
    EXPECT_EQ(set(dev, "drive", "zs-nothing"),
              "Property 'zs-dev.drive' can't find value 'zs-nothing'");
}

// A backend the device leaves must not keep pointing at it.
TEST_F(ZdevSystemProps, ReplacedOrClearedDriveIsDetached)
{
    BlockBackend *a = named_backend("zs-a", nullptr, nullptr);
    BlockBackend *b = named_backend("zs-b", nullptr, nullptr);
    DevPtr dev = new_dev();
    ASSERT_EQ(set(dev, "drive", "zs-a"), "");
    // Setting a second drive on an occupied property is a replacement, not an error: "zs-a" is let
    // go and "zs-b" takes its place.
    ASSERT_EQ(set(dev, "drive", "zs-b"), "");
    EXPECT_EQ(blk_get_attached_dev(a), nullptr);
    EXPECT_EQ(blk_get_attached_dev(b), DEVICE(dev.get()));
    ASSERT_EQ(set(dev, "drive", ""), "");
    EXPECT_EQ(blk_get_attached_dev(b), nullptr);
}

TEST_F(ZdevSystemProps, BoardCodeConnectsDrivesByBackendOrNodeName)
{
    BlockBackend *named = named_backend("zs-board", nullptr, nullptr);
    BlockNode *bs = null_node("zs-board-node");
    // This backend has no name and is known only through the node inserted below. The reference is
    // the test's own and is dropped with blk_unref.
    BlockBackend *anon = blk_new(BLK_PERM_ALL, BLK_PERM_ALL);
    blk_insert_bs(anon, bs, &error_abort);

    DevPtr a = new_dev();
    zdev_prop_set_drive(DEVICE(a.get()), "drive", named, &error_abort);
    EXPECT_EQ(zs(a)->blk, named);

    // An anonymous backend is named by its root node; the property makes a
    // backend of its own for that node.
    DevPtr b = new_dev();
    zdev_prop_set_drive(DEVICE(b.get()), "drive", anon, &error_abort);
    EXPECT_EQ(get(b, "drive"), "zs-board-node");
    // Possible while the device is still in use, since the device is attached to its own backend
    // and not to this one.
    blk_unref(anon);

    // A null backend clears the property, as the empty string does in the text form.
    zdev_prop_set_drive(DEVICE(a.get()), "drive", nullptr, &error_abort);
    EXPECT_EQ(zs(a)->blk, nullptr);
}

TEST_F(ZdevSystemProps, ChardevBindsTheFrontEnd)
{
    Chardev *chr = new_chr("zs-ser0");
    {
        DevPtr dev = new_dev();
        EXPECT_EQ(get(dev, "chardev"), "");
        EXPECT_EQ(set(dev, "chardev", "zs-ser0"), "");
        EXPECT_EQ(zs(dev)->chr.chr, chr);
        // The binding runs both ways: the character device points back at a field inside the
        // device. That is why it has to be undone before the device's memory goes.
        EXPECT_EQ(chr->frontend, &zs(dev)->chr);
        EXPECT_EQ(get(dev, "chardev"), "zs-ser0");

        DevPtr second = new_dev();
        // A device that exists but is taken and a name that does not exist give different
        // messages, and neither changes the field.
        EXPECT_EQ(set(second, "chardev", "zs-ser0"),
                  "Property 'zs-dev.chardev' can't take value 'zs-ser0': Device 'zs-ser0' is in "
                  "use");
        EXPECT_EQ(zs(second)->chr.chr, nullptr);
        EXPECT_EQ(set(second, "chardev", "zs-none"),
                  "Property 'zs-dev.chardev' can't find value 'zs-none'");
    }
    // Released with the device, without deleting the character device.
    EXPECT_EQ(chr->frontend, nullptr);
    EXPECT_EQ(zyva_chr_find("zs-ser0"), chr);
}

// Unbinding, not just forgetting: the character device must not keep
// pointing at the front end.
TEST_F(ZdevSystemProps, ClearedOrReplacedChardevIsUnbound)
{
    Chardev *a = new_chr("zs-ca");
    Chardev *b = new_chr("zs-cb");
    Chardev *busy = new_chr("zs-busy");
    // A front end outside any device, which occupies "zs-busy" so that the property finds it in
    // use.
    CharFrontEnd other = {};
    ASSERT_TRUE(zyva_chr_fe_init(&other, busy, &error_abort));

    DevPtr dev = new_dev();
    ASSERT_EQ(set(dev, "chardev", "zs-ca"), "");
    ASSERT_EQ(set(dev, "chardev", "zs-cb"), "");
    EXPECT_EQ(a->frontend, nullptr);
    EXPECT_EQ(b->frontend, &zs(dev)->chr);

    // A refused device keeps the binding there was.
    EXPECT_NE(set(dev, "chardev", "zs-busy"), "");
    // The new device is refused without the old binding being lost, so the port keeps working
    // after a bad value.
    EXPECT_EQ(zs(dev)->chr.chr, b);
    EXPECT_EQ(b->frontend, &zs(dev)->chr);

    ASSERT_EQ(set(dev, "chardev", ""), "");
    EXPECT_EQ(zs(dev)->chr.chr, nullptr);
    EXPECT_EQ(b->frontend, nullptr);

    EXPECT_TRUE(zdev_prop_set_chr(DEVICE(dev.get()), "chardev", a, &error_abort));
    EXPECT_EQ(a->frontend, &zs(dev)->chr);
    // Null unbinds through the setter just as the empty string does through the parser.
    EXPECT_TRUE(zdev_prop_set_chr(DEVICE(dev.get()), "chardev", nullptr, &error_abort));
    EXPECT_EQ(a->frontend, nullptr);
    // The front end is on the stack while the character device lives on, so the link has to be cut
    // before the test returns.
    zyva_chr_fe_deinit(&other, false);
}

// Boards bind their default ports through the setter: a back-end that is
// taken is an error for them to report, not an abort.
TEST_F(ZdevSystemProps, SetterReportsATakenChardevAndKeepsTheOldOne)
{
    Chardev *own = new_chr("zs-own");
    Chardev *taken = new_chr("zs-taken");
    CharFrontEnd other = {};
    ASSERT_TRUE(zyva_chr_fe_init(&other, taken, &error_abort));

    DevPtr dev = new_dev();
    ASSERT_TRUE(zdev_prop_set_chr(DEVICE(dev.get()), "chardev", own, &error_abort));
    Error *err = nullptr;
    // The setter returns false and fills in the same text that parsing the name gives. With
    // error_abort, as above, the refusal would end the program.
    EXPECT_FALSE(zdev_prop_set_chr(DEVICE(dev.get()), "chardev", taken, &err));
    EXPECT_EQ(take_error(err),
              "Property 'zs-dev.chardev' can't take value 'zs-taken': Device 'zs-taken' is in use");
    EXPECT_EQ(zs(dev)->chr.chr, own);
    EXPECT_EQ(taken->frontend, &other);
    zyva_chr_fe_deinit(&other, false);
}

TEST_F(ZdevSystemProps, NetdevTakesEveryQueueOfTheBackend)
{
    NetClientState *queues[4];
    for (NetClientState *&q : queues) {
        // Four clients with one name make up one backend with four queues. Their queue_index
        // follows the order of creation, 0 to 3.
        q = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-mq");
    }
    // NICs of that name are not back-ends.
    zyva_test::net_test_nic_new("zs-mq");

    DevPtr dev = new_dev();
    EXPECT_EQ(set(dev, "netdev", "zs-mq"), "");
    const NICPeers &peers = zs(dev)->conf.peers;
    EXPECT_EQ(peers.queues, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(peers.backends[i], queues[i]);
        EXPECT_EQ(queues[i]->queue_index, uint32_t(i));
    }
    EXPECT_EQ(peers.backends[4], nullptr);
    EXPECT_EQ(get(dev, "netdev"), "zs-mq");

    // Unlike "drive" and "chardev", a netdev that is set cannot be replaced by parsing, not even
    // with the same name. An unknown name is still reported as not found.
    EXPECT_EQ(set(dev, "netdev", "zs-mq"), "Property 'zs-dev.netdev' doesn't take value 'zs-mq'");
    EXPECT_EQ(set(dev, "netdev", "zs-gone"), "Property 'zs-dev.netdev' can't find value 'zs-gone'");
}

// A queue that is refused leaves no slot of the earlier queues behind.
TEST_F(ZdevSystemProps, RefusedNetdevStoresNothing)
{
    zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-half");
    NetClientState *taken = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-half");
    // The NIC becomes the peer of the second queue only. Queue 0 is therefore free and the refusal
    // comes at queue 1, after an earlier queue was already looked at.
    zyva_test::net_test_nic_new("zs-nic", taken);

    DevPtr dev = new_dev();
    EXPECT_EQ(set(dev, "netdev", "zs-half"),
              "Property 'zs-dev.netdev' can't take value 'zs-half', it's in use");
    const NICPeers &peers = zs(dev)->conf.peers;
    EXPECT_EQ(peers.backends[0], nullptr);
    EXPECT_EQ(peers.backends[1], nullptr);
    EXPECT_EQ(peers.queues, 0);
    EXPECT_EQ(get(dev, "netdev"), "");
}

TEST_F(ZdevSystemProps, NetdevWithTooManyQueuesIsRefused)
{
    // The bound is inclusive to make one client too many: with a limit of 1024 this creates 1025,
    // the two figures in the message.
    for (int i = 0; i <= MAX_QUEUE_NUM; i++) {
        zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-many");
    }
    DevPtr dev = new_dev();
    EXPECT_EQ(set(dev, "netdev", "zs-many"),
              "queues of backend 'zs-many'(1025) exceeds ZYVA limitation(1024)");
    EXPECT_EQ(zs(dev)->conf.peers.backends[0], nullptr);
    EXPECT_EQ(zs(dev)->conf.peers.queues, 0);
}

TEST_F(ZdevSystemProps, BoardCodeSetsOrClearsTheNetdev)
{
    NetClientState *nc = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-board-net");
    DevPtr dev = new_dev();
    zdev_prop_set_netdev(DEVICE(dev.get()), "netdev", nc);
    EXPECT_EQ(zs(dev)->conf.peers.backends[0], nc);
    // Null is the way to clear the peers again, and the queue count has to fall back to 0 together
    // with the slot.
    zdev_prop_set_netdev(DEVICE(dev.get()), "netdev", nullptr);
    EXPECT_EQ(zs(dev)->conf.peers.backends[0], nullptr);
    EXPECT_EQ(zs(dev)->conf.peers.queues, 0);
}

TEST_F(ZdevSystemProps, VlanTakesAHubPortOnce)
{
    DevPtr dev = new_dev();
    // Without a port the number reads as -1, while the legacy form prints "<null>" instead of a
    // number.
    EXPECT_EQ(get(dev, "vlan"), "-1");
    EXPECT_EQ(get(dev, "legacy-vlan"), "<null>");

    EXPECT_EQ(set(dev, "vlan", "7"), "");
    NetClientState *port = zs(dev)->hub_port;
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->info->type, NET_CLIENT_DRIVER_HUBPORT);
    EXPECT_EQ(get(dev, "vlan"), "7");
    EXPECT_EQ(get(dev, "legacy-vlan"), "7");

    // While a port is held, a further id is refused, even the same one. Setting -1 first gives the
    // port up, and then 7 is accepted again.
    EXPECT_EQ(set(dev, "vlan", "7"), "Property 'zs-dev.vlan' doesn't take value 'vlan'");
    EXPECT_EQ(zs(dev)->hub_port, port);
    EXPECT_EQ(set(dev, "vlan", "-1"), "");
    EXPECT_EQ(zs(dev)->hub_port, nullptr);
    EXPECT_EQ(set(dev, "vlan", "7"), "");
    EXPECT_NE(zs(dev)->hub_port, nullptr);
    // One above the largest int32_t. A port is held at this point too, so the range error shows
    // that the number is parsed before the check for a held port.
    EXPECT_EQ(set(dev, "vlan", "2147483648"), "Parameter 'vlan' expects int32_t");
}

TEST_F(ZdevSystemProps, VlanReadsTheHubOfAPortsPeer)
{
    DevPtr dev = new_dev();
    NetClientState *port = net_hub_free_port_or_new(12);
    NetClientState *nic = zyva_test::net_test_nic_new("zs-vlan-nic", port);
    // Written directly, past the setter, to store a client that is not a hub port itself. The
    // getter then has to go by its peer, the port on hub 12.
    zs(dev)->hub_port = nic;
    EXPECT_EQ(get(dev, "vlan"), "12");
    // A client with neither a hub nor a peer reads like no port at all.
    zs(dev)->hub_port = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-lonely");
    EXPECT_EQ(get(dev, "vlan"), "-1");
    EXPECT_EQ(get(dev, "legacy-vlan"), "<null>");
    // Leaves nothing in the field for the device's release to act on, since these clients were not
    // taken through the property.
    zs(dev)->hub_port = nullptr;
}

TEST_F(ZdevSystemProps, BackendKindsRefuseAfterRealize)
{
    // The back-ends exist and are free, so a refusal below can come only from the device being
    // realized, not from a failed lookup.
    new_chr("zs-late");
    named_backend("zs-late-drive", nullptr, nullptr);
    zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-late-net");
    DevPtr dev = new_dev();
    object_property_set_bool(dev.get(), true, "realized", &error_abort);
    struct Case {
        const char *name;
        const char *value;
    };
    // The message speaks of an anonymous device because no id was set.
    for (const Case &c : {Case{"drive", "zs-late-drive"}, Case{"chardev", "zs-late"},
                          Case{"netdev", "zs-late-net"}, Case{"vlan", "1"}}) {
        EXPECT_EQ(set(dev, c.name, c.value),
                  std::string("Attempt to set property '") + c.name +
                      "' on anonymous device (type 'zs-dev') after it was realized");
    }
    EXPECT_EQ(zs(dev)->blk, nullptr);
    EXPECT_EQ(zs(dev)->chr.chr, nullptr);
    EXPECT_EQ(zs(dev)->conf.peers.backends[0], nullptr);
    EXPECT_EQ(zs(dev)->hub_port, nullptr);
}

TEST_F(ZdevSystemProps, NicPropertiesFromANetNicEntry)
{
    NetClientState *nc = zyva_test::net_test_backend_new(NET_CLIENT_DRIVER_USER, "zs-nic-net");
    NICSlot nd = {.macaddr = {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}}, .netdev = nc, .nvectors = 9};
    DevPtr dev = new_dev();
    // Copies address, client and vector count into the properties and marks the entry as used.
    zdev_set_nic_properties(DEVICE(dev.get()), &nd);
    EXPECT_EQ(get(dev, "mac"), "52:54:00:12:34:56");
    EXPECT_EQ(zs(dev)->conf.peers.backends[0], nc);
    EXPECT_EQ(zs(dev)->vectors, 9u);
    EXPECT_TRUE(nd.instantiated);

    // No client, vectors unspecified, and a device without "vectors".
    NICSlot plain = {.macaddr = {{2, 0, 0, 0, 0, 1}}, .netdev = nullptr, .nvectors = -1};
    DevPtr other = new_dev();
    zdev_set_nic_properties(DEVICE(other.get()), &plain);
    EXPECT_EQ(zs(other)->vectors, 3u);
    EXPECT_EQ(zs(other)->conf.peers.backends[0], nullptr);
    plain.nvectors = 4;
    DevPtr no_vectors = new_dev("zs-plain");
    // The entry now asks for 4 vectors, but this type has no such property. The count is passed
    // over without an error and the address is still set.
    zdev_set_nic_properties(DEVICE(no_vectors.get()), &plain);
    EXPECT_EQ(get(no_vectors, "mac"), "02:00:00:00:00:01");
    EXPECT_TRUE(plain.instantiated);
}

} // namespace
