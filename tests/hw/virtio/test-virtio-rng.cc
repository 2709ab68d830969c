// The virtio entropy device on the test transport over a back-end that the
// test answers by hand, and the daemon back-end over a recording
// character device: property limits, the rate limit, bounded requests,
// paused machines, the daemon's commands and its reassembly of answers.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "hw/virtio/virtio-rng.h"
#include "hw/zdev-properties.h"
#include "machine-run-state.h"
#include "sysemu/rng.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/timer.h"
#include "zom/object-interfaces.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- A back-end answered by the test ----

#define TYPE_RNG_MANUAL "rng-manual"

struct RngManual {
    RngBackend parent;
    // The type is registered by its size alone, so no C++ constructor runs for an instance. The
    // vector therefore sits behind a pointer that manual_init fills and manual_finalize frees.
    std::vector<size_t> *asked;
};

#define RNG_MANUAL(obj) OBJECT_CHECK(RngManual, (obj), TYPE_RNG_MANUAL)

// Only the size is noted and nothing is answered here; the request waits in the back-end's queue
// until a test calls answer_first.
void manual_request(RngBackend *b, RngRequest *req)
{
    RNG_MANUAL(b)->asked->push_back(req->size);
}

void manual_init(Object *obj)
{
    RNG_MANUAL(obj)->asked = new std::vector<size_t>;
}

void manual_finalize(Object *obj)
{
    delete RNG_MANUAL(obj)->asked;
}

void manual_class_init(ObjectClass *klass, void *)
{
    RNG_BACKEND_CLASS(klass)->request_entropy = manual_request;
}

const TypeRegistration manual_info = {
    .name = TYPE_RNG_MANUAL,
    .parent = TYPE_RNG_BACKEND,
    .instance_size = sizeof(RngManual),
    .instance_init = manual_init,
    .instance_finalize = manual_finalize,
    .class_init = manual_class_init,
};

// Answers the oldest request with bytes counting up from first.
bool answer_first(RngBackend *b, uint8_t first)
{
    RngRequest *req = b->requests.first;
    // False means that nothing was pending, which lets a test assert that the device really had
    // asked.
    if (!req) {
        return false;
    }
    for (size_t i = 0; i < req->size; i++) {
        // The cast wraps past 255. With first 0x40 and 16 bytes, the data run from 0x40 to 0x4F.
        req->data[i] = uint8_t(first + i);
    }
    // The receiver reads req->data, so it has to run before the request is finalized; req is not
    // touched after that.
    req->receive_entropy(req->opaque, req->data, req->size);
    rng_backend_finalize_request(b, req);
    return true;
}

size_t pending(RngBackend *b)
{
    size_t n = 0;
    for (RngRequest *req = b->requests.first; req; req = req->next.next) {
        n++;
    }
    return n;
}

// ---- A character device that keeps what is written ----

#define TYPE_CHARDEV_KEEP "chardev-rng-keep"

struct KeepChardev {
    Chardev parent;
    std::string *out;
};

#define KEEP_CHARDEV(obj) OBJECT_CHECK(KeepChardev, (obj), TYPE_CHARDEV_KEEP)

// Claims the whole length as written, so the caller sees no short write. The append goes by length
// because commands are raw bytes, not text.
int keep_write(Chardev *chr, const uint8_t *buf, int len)
{
    KEEP_CHARDEV(chr)->out->append(reinterpret_cast<const char *>(buf), size_t(len));
    return len;
}

void keep_init(Object *obj)
{
    KEEP_CHARDEV(obj)->out = new std::string;
}

void keep_finalize(Object *obj)
{
    delete KEEP_CHARDEV(obj)->out;
}

void keep_class_init(ObjectClass *oc, void *)
{
    CHARDEV_CLASS(oc)->chr_write = keep_write;
}

const TypeRegistration keep_info = {
    .name = TYPE_CHARDEV_KEEP,
    .parent = TYPE_CHARDEV,
    .instance_size = sizeof(KeepChardev),
    .instance_init = keep_init,
    .instance_finalize = keep_finalize,
    .class_init = keep_class_init,
};

void register_once()
{
    // The comma expression registers both types and yields true. As the initializer of a static
    // local it runs once per process, although both fixtures call this before each of their tests.
    static bool once = (type_register_static(&manual_info), type_register_static(&keep_info), true);
    (void)once;
}

// Guest addresses of the ring and of the data buffers, far enough apart that an 8-entry ring stays
// clear of the bytes the device writes.
constexpr uint64_t RING = 0x1000;
constexpr uint64_t BUFS = 0x10000;

class VirtioRngTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        register_once();
        // The device drops bytes that arrive while the machine is not running, so each test starts
        // from the running state.
        test_machine_set_running();
    }
    void TearDown() override
    {
        VirtioTest::TearDown();
        // make_rng gave up its own reference, so unparenting drops the one the object tree holds.
        // The pointer is null when no back-end was made or when a test has already removed it.
        if (backend) {
            object_unparent(OBJECT(backend));
        }
    }

    // Builds, realizes and starts the device as a driver would. On false the reason is in
    // realize_error, backend is still set and must be released, and vrng and the ring are not set
    // up.
    bool make_rng(std::vector<std::pair<const char *, const char *>> props = {},
                  bool with_backend = true)
    {
        Device *d = make_unrealized(TYPE_VIRTIO_RNG);
        if (with_backend) {
            // A link needs its target in the tree.
            static int made;
            // Children of one parent need distinct names, and a single test may come here several
            // times, so the counter is static.
            std::string name = "rng-manual" + std::to_string(made++);
            backend = RNG_BACKEND(object_new(TYPE_RNG_MANUAL));
            object_property_add_child(object_get_objects_root(), name.c_str(), OBJECT(backend),
                                      &error_abort);
            // The tree now keeps the object alive, so the reference from object_new can go.
            object_unref(OBJECT(backend));
            user_creatable_complete(OBJECT(backend), &error_abort);
            object_property_set_link(OBJECT(d), OBJECT(backend), "rng", &error_abort);
        }
        for (auto &[name, value] : props) {
            // A value that does not parse aborts the test. Values that parse but are out of range
            // are expected to be refused by realize instead.
            object_property_parse(OBJECT(d), value, name, &error_abort);
        }
        if (!realize(d)) {
            return false;
        }
        vrng = VIRTIO_RNG(d);
        negotiate(uint64_t(1) << VIRTIO_F_VERSION_1);
        r = ring_at(RING, 8);
        set_rings(0, r);
        // The queue addresses are in place before DRIVER_OK is set, since from then on the device
        // may use the queue.
        virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                      VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
        return true;
    }

    // Posts one writable buffer and kicks.
    void post(uint64_t addr, uint32_t len, bool kick = true)
    {
        // Descriptors are used in turn: with 8 in the ring, avail_idx 8 comes back to descriptor
        // 0, so no more than 8 buffers may be outstanding. Without a kick, several buffers can be
        // laid out for the device to find at one notification.
        unsigned d = avail_idx % r.num;
        put_desc(r, d, addr, len, VRING_DESC_F_WRITE);
        publish(r, uint16_t(d));
        if (kick) {
            virtio_queue_notify(m.vdev, 0);
        }
    }

    const std::vector<size_t> &asked() { return *RNG_MANUAL(backend)->asked; }
    // The used ring starts with 16 bits of flags, then the 16-bit index.
    uint16_t used_idx() { return ram_r16(r.used + 2); }
    // Entries of 8 bytes, an id and then a length, follow the 4-byte header. The length of entry 1
    // is thus at 4 + 8 + 4 = 16, which is 8 + 8 * 1.
    uint32_t used_len(unsigned i) { return ram_r32(r.used + 8 + 8 * i); }

    RngBackend *backend = nullptr;
    VirtioRng *vrng = nullptr;
    Ring r{};
};

struct PropRow {
    const char *what;
    const char *name;
    const char *value;
    // Null when realize must succeed, otherwise the exact message.
    const char *error;
};

TEST_F(VirtioRngTest, PropertyLimits)
{
    const PropRow rows[] = {
        {"period 0", "period", "0", "'period' parameter expects a positive integer"},
        {"max-bytes 2^63", "max-bytes", "9223372036854775808",
         "'max-bytes' parameter must be non-negative, and less than 2^63"},
        {"max-bytes 2^63 - 1", "max-bytes", "9223372036854775807", nullptr},
    };
    for (const PropRow &row : rows) {
        SCOPED_TRACE(row.what);
        // An earlier row's message must not be taken for this one's.
        realize_error.clear();
        bool made = make_rng({{row.name, row.value}});
        EXPECT_EQ(made, row.error == nullptr) << realize_error;
        if (row.error) {
            EXPECT_EQ(realize_error, row.error);
        }
        // Each row realizes a new device. The device goes before the back-end it links to, and the
        // cleared pointer keeps TearDown from unparenting the back-end again.
        object_unparent(OBJECT(m.transport));
        m.transport = nullptr;
        object_unparent(OBJECT(backend));
        backend = nullptr;
    }
}

TEST_F(VirtioRngTest, WithoutABackendTheDeviceMakesTheHostSource)
{
    ASSERT_TRUE(make_rng({}, false)) << realize_error;
    Object *def = object_resolve_path_component(OBJECT(vrng), "default-backend");
    ASSERT_NE(def, nullptr);
    EXPECT_NE(object_dynamic_cast(def, TYPE_RNG_RANDOM), nullptr);
    EXPECT_EQ(OBJECT(vrng->rng), def);
    // With the buffer zeroed first, a byte that is not zero later must have come from the device.
    memset(test_ram(BUFS), 0, 64);
    post(BUFS, 64);
    // The host's bytes arrive through the main loop, so it is turned until the used index moves,
    // at most 100 times.
    for (int i = 0; i < 100 && used_idx() < 1; i++) {
        main_loop_wait(true);
    }
    ASSERT_EQ(used_idx(), 1);
    EXPECT_EQ(used_len(0), 64u);
    bool any = false;
    for (int i = 0; i < 64; i++) {
        any |= test_ram(BUFS)[i] != 0;
    }
    EXPECT_TRUE(any) << "64 zero bytes from the host source";
}

TEST_F(VirtioRngTest, QuotaLimitsWhatIsAskedUntilThePeriodEnds)
{
    ASSERT_TRUE(make_rng({{"max-bytes", "16"}, {"period", "1000"}})) << realize_error;
    // Read before the kick, so a period of 1000 ms that the kick begins cannot end before start +
    // 1000.
    int64_t start = zyva_clock_get_ms(ZYVA_CLOCK_VIRTUAL);
    post(BUFS, 64);
    // The buffer has room for 64 bytes, but the quota of 16 is the smaller.
    ASSERT_EQ(asked(), (std::vector<size_t>{16}));
    EXPECT_GE(timer_expire_time_ns(vrng->rate_limit_timer) / 1000000, start + 1000);
    ASSERT_TRUE(answer_first(backend, 0));
    ASSERT_EQ(used_idx(), 1);
    EXPECT_EQ(used_len(0), 16u);
    post(BUFS + 64, 64);
    EXPECT_EQ(asked().size(), 1u) << "no quota left in this period";

    // The period ends, as the timer's expiry would run it: the quota is
    // refilled and the waiting buffer served.
    Timer *t = vrng->rate_limit_timer;
    ASSERT_TRUE(timer_pending(t));
    // The callback is called by hand so that the test need not wait; a timer that had really
    // expired would no longer be pending either.
    timer_del(t);
    t->cb(t->opaque);
    ASSERT_EQ(asked(), (std::vector<size_t>{16, 16}));
    // The flag is set after the callback, even though the callback itself has just asked for
    // another 16 bytes.
    EXPECT_TRUE(vrng->activate_timer);
}

TEST_F(VirtioRngTest, TwoBuffersShareOneAnswer)
{
    ASSERT_TRUE(make_rng()) << realize_error;
    // No kick yet, so the device meets both buffers at the second post and asks for 8 + 8 = 16
    // bytes at once.
    post(BUFS, 8, false);
    post(BUFS + 8, 8);
    ASSERT_EQ(asked(), (std::vector<size_t>{16}));
    ASSERT_TRUE(answer_first(backend, 0x40));
    ASSERT_EQ(used_idx(), 2);
    EXPECT_EQ(used_len(0), 8u);
    EXPECT_EQ(used_len(1), 8u);
    EXPECT_EQ(test_ram(BUFS)[0], 0x40);
    // The first buffer takes 0x40 to 0x47 and the second 0x48 to 0x4F, so its last byte shows that
    // the split lost and repeated nothing.
    EXPECT_EQ(test_ram(BUFS + 8)[7], 0x4F);
}

TEST_F(VirtioRngTest, RepeatedKicksAgainstASilentBackEndAskOnce)
{
    ASSERT_TRUE(make_rng()) << realize_error;
    post(BUFS, 64);
    for (int i = 0; i < 10; i++) {
        virtio_queue_notify(m.vdev, 0);
    }
    // The 64 bytes already asked for cover the waiting buffer, so ten more kicks add no request.
    EXPECT_EQ(asked(), (std::vector<size_t>{64}));
    EXPECT_EQ(pending(backend), 1u);
    // A new buffer asks only for its own bytes.
    post(BUFS + 64, 32);
    EXPECT_EQ(asked(), (std::vector<size_t>{64, 32}));
}

TEST_F(VirtioRngTest, AHugeDescriptorAsksForAtMost64KiB)
{
    ASSERT_TRUE(make_rng()) << realize_error;
    // Unmapped beyond the test RAM; only its length counts here.
    post(BUFS, 0xFFFFFFFF);
    // Nothing is answered here, so the device never writes to the buffer.
    EXPECT_EQ(asked(), (std::vector<size_t>{VIRTIO_RNG_MAX_REQUEST}));
}

TEST_F(VirtioRngTest, BytesWhilePausedAreDropped)
{
    ASSERT_TRUE(make_rng()) << realize_error;
    post(BUFS, 16);
    // The pause comes between the request and its answer. The answer must neither use up the
    // buffer nor cause a new request while the machine stands still.
    test_machine_change(false, RUN_STATE_PAUSED);
    ASSERT_TRUE(answer_first(backend, 1));
    EXPECT_EQ(used_idx(), 0);
    EXPECT_EQ(asked().size(), 1u);
    test_machine_change(true, RUN_STATE_RUNNING);
    // The 16-byte buffer is still in the queue, so it is asked for a second time.
    ASSERT_EQ(asked(), (std::vector<size_t>{16, 16})) << "running again asks anew";
    ASSERT_TRUE(answer_first(backend, 1));
    EXPECT_EQ(used_idx(), 1);
}

// ---- The daemon back-end ----

// On the virtio fixture only for its machine set-up.
class RngEgdTest : public VirtioTest {
public:
    void SetUp() override
    {
        VirtioTest::SetUp();
        register_once();
        // Each test has a new fixture, so count is static to keep the character devices' ids apart
        // across tests.
        id = "rng-egd-chr" + std::to_string(count++);
        chr = KEEP_CHARDEV(zyva_chardev_new(id.c_str(), TYPE_CHARDEV_KEEP, nullptr, &error_abort));
    }
    void TearDown() override
    {
        // The object is never put in the tree, so the fixture holds the reference from object_new
        // and drops it here.
        if (egd) {
            object_unref(OBJECT(egd));
        }
        VirtioTest::TearDown();
    }

    // An opened daemon back-end on chr, or null with error set.
    RngBackend *open(const char *chardev)
    {
        Object *obj = object_new(TYPE_RNG_EGD);
        // A null name leaves the property unset, which is how the missing parameter is tested.
        if (chardev) {
            object_property_set_str(obj, chardev, "chardev", &error_abort);
        }
        Error *err = nullptr;
        user_creatable_complete(obj, &err);
        if (err) {
            // Message and class are taken out before error_free, because they belong to err.
            error = error_get_message(err);
            error_class = error_get_class(err);
            error_free(err);
            object_unref(obj);
            return nullptr;
        }
        egd = RNG_BACKEND(obj);
        return egd;
    }

    // Gets the test's vector as opaque and adds one string per answer, so the vector shows how
    // many requests were completed as well as their bytes.
    static void received(void *opaque, const void *data, size_t size)
    {
        auto *got = static_cast<std::vector<std::string> *>(opaque);
        got->emplace_back(static_cast<const char *>(data), size);
    }

    static int count;
    std::string id;
    KeepChardev *chr = nullptr;
    RngBackend *egd = nullptr;
    std::string error;
    ErrorClass error_class{};
    std::vector<std::string> got;
};

int RngEgdTest::count;

struct CommandRow {
    size_t size;
    std::string commands;
};

TEST_F(RngEgdTest, RequestsBecomeCommandsOfAtMost255Bytes)
{
    // Each command is the byte 0x02 and a count of at most 255. 256 splits into 255 + 1, and 600
    // into 255 + 255 + 90, where 90 is 0x5A.
    const CommandRow rows[] = {
        {255, std::string("\x02\xFF", 2)},
        {256, std::string("\x02\xFF\x02\x01", 4)},
        {600, std::string("\x02\xFF\x02\xFF\x02\x5A", 6)},
    };
    ASSERT_NE(open(id.c_str()), nullptr) << error;
    for (const CommandRow &row : rows) {
        SCOPED_TRACE(row.size);
        // Commands go out as soon as a request is made. Earlier rows' requests stay unanswered, so
        // only the output needs clearing.
        chr->out->clear();
        rng_backend_request_entropy(egd, row.size, received, &got);
        EXPECT_EQ(*chr->out, row.commands);
    }
}

TEST_F(RngEgdTest, AnswersFillRequestsInOrder)
{
    ASSERT_NE(open(id.c_str()), nullptr) << error;
    rng_backend_request_entropy(egd, 4, received, &got);
    rng_backend_request_entropy(egd, 4, received, &got);
    // The room offered is what the open requests still lack: 4 + 4 = 8 now, 2 once six bytes have
    // come in, and 0 at the end.
    EXPECT_EQ(zyva_chr_be_can_write(&chr->parent), 8);
    // The first four bytes complete the first request; "ef" is kept for the second, which is not
    // reported until "gh" arrives.
    zyva_chr_be_write(&chr->parent, reinterpret_cast<const uint8_t *>("abcdef"), 6);
    ASSERT_EQ(got, (std::vector<std::string>{"abcd"}));
    EXPECT_EQ(zyva_chr_be_can_write(&chr->parent), 2);
    zyva_chr_be_write(&chr->parent, reinterpret_cast<const uint8_t *>("ghij"), 4);
    EXPECT_EQ(got, (std::vector<std::string>{"abcd", "efgh"})) << "the rest is dropped";
    EXPECT_EQ(zyva_chr_be_can_write(&chr->parent), 0);
}

TEST_F(RngEgdTest, OpenedStateAndChardevErrors)
{
    EXPECT_EQ(open(nullptr), nullptr);
    EXPECT_EQ(error, "Parameter 'chardev' expects a valid character device");
    EXPECT_EQ(open("no-such-chardev"), nullptr);
    EXPECT_EQ(error, "Device 'no-such-chardev' not found");
    // The class lets a caller tell an unknown device from a missing parameter without reading the
    // message.
    EXPECT_EQ(error_class, ERROR_CLASS_DEVICE_NOT_FOUND);

    ASSERT_NE(open(id.c_str()), nullptr) << error;
    Error *err = nullptr;
    object_property_set_bool(OBJECT(egd), true, "opened", &err);
    EXPECT_EQ(err, nullptr) << "opening again changes nothing";
    object_property_set_bool(OBJECT(egd), false, "opened", &err);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_message(err)),
              "Insufficient permission to perform this operation");
    error_free(err);
    // An Error pointer must be null before it is passed on again.
    err = nullptr;
    object_property_set_str(OBJECT(egd), "other", "chardev", &err);
    ASSERT_NE(err, nullptr);
    error_free(err);
    char *name = object_property_get_str(OBJECT(egd), "chardev", &error_abort);
    // The refused change left the old name in place. The getter returns a copy that the caller
    // frees.
    EXPECT_STREQ(name, id.c_str());
    g_free(name);
}

} // namespace
