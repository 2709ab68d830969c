// The virtio crypto device on the virtio test transport over test RAM,
// with built-in and plain back-ends: realize refusals, the configuration,
// the control queue's sessions, the data queue's refusals and the guest
// buffers it checks, and ciphertexts compared with openssl's (and, for
// XTS, python3-cryptography's) for the same key, IV and data.  Request
// layouts and codes come from the kernel's virtio crypto header.
#include "util/osdep.h"

#include "virtio-test-transport.h"

#include "hw/virtio/virtio-crypto.h"
#include "machine-run-state.h"
#include "sysemu/cryptodev-vhost.h"
#include "hw/zdev-properties.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object-interfaces.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include <linux/virtio_crypto.h>

namespace {

// The tests fill requests through the device's structures but take codes and configuration offsets
// from the kernel's header, so sizes and member positions of both must agree.
static_assert(sizeof(virtio_crypto_op_ctrl_req) == sizeof(VirtioCryptoOpCtrlReq));
static_assert(sizeof(virtio_crypto_op_data_req) == sizeof(VirtioCryptoOpDataReq));
static_assert(sizeof(virtio_crypto_session_input) == sizeof(VirtioCryptoSessionInput));
static_assert(sizeof(virtio_crypto_config) == sizeof(VirtioCryptoConfig));
static_assert(offsetof(virtio_crypto_config, max_size) == offsetof(VirtioCryptoConfig, max_size));
static_assert(offsetof(virtio_crypto_op_ctrl_req, u) == offsetof(VirtioCryptoOpCtrlReq, body));
static_assert(offsetof(virtio_crypto_op_data_req, u) == offsetof(VirtioCryptoOpDataReq, body));
// These two offsets are the literals 48 and 40 that create_req and operate add to the request body
// to place the operation type.
static_assert(offsetof(virtio_crypto_sym_create_session_req, op_type) == 48);
static_assert(offsetof(virtio_crypto_sym_data_req, op_type) == 40);
static_assert(VIRTIO_CRYPTO_CIPHER_AES_CBC == 3 && VIRTIO_CRYPTO_CIPHER_AES_XTS == 13);
static_assert(VIRTIO_CRYPTO_CIPHER_CREATE_SESSION == 0x0002 &&
              VIRTIO_CRYPTO_HASH_CREATE_SESSION == 0x0102 &&
              VIRTIO_CRYPTO_CIPHER_DESTROY_SESSION == 0x0003 && VIRTIO_CRYPTO_NOTSUPP == 3 &&
              VIRTIO_CRYPTO_INVSESS == 4);

// Fixed places in test RAM, far enough apart for the rings and buffers used here, and below the
// 0x80000 bytes that BadGuestBuffersBreakTheDevice clears between its rows.
constexpr uint64_t DATA_RING = 0x1000;
constexpr uint64_t CTRL_RING = 0x8000;
constexpr uint64_t OUT = 0x20000;
constexpr uint64_t IN = 0x40000;
constexpr unsigned NUM = 16;

// One descriptor of a chain. writable is seen from the device: true for buffers it answers into.
struct Buf {
    uint64_t addr;
    uint32_t len;
    bool writable;
};

// Byte i is start + 7 * i modulo 256, so 0x31 gives 31 38 3f. Since 7 is odd, no value repeats
// within 256 bytes, and swapped or shifted blocks show up in a comparison. Different starts keep
// key, IV and data apart.
std::vector<uint8_t> counting(size_t n, uint8_t start = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = uint8_t(start + 7 * i);
    }
    return v;
}

std::string hex(const std::vector<uint8_t> &v)
{
    std::string s;
    // Two digits and the terminating zero.
    char b[3];
    for (uint8_t c : v) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

// The command's standard output, or "" when it fails.
std::string run_command(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return "";
    }
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    // For a pipeline the shell reports the last command's status, so a failure further left shows
    // up as missing output, not as a failure here.
    return pclose(p) == 0 ? out : "";
}

class VirtioCryptoTest : public VirtioTest {
public:
    void TearDown() override
    {
        // The device goes first, because it still links to its back-end; after that the back-ends
        // can be removed from the object tree.
        VirtioTest::TearDown();
        for (Object *o : backends) {
            object_unparent(o);
        }
    }

    Object *backend(const char *type, const char *id, uint32_t queues = 1)
    {
        Object *o = object_new(type);
        object_property_set_uint(o, queues, "queues", &error_abort);
        user_creatable_complete(o, &error_abort);
        // Adding the child gives the objects root its own reference, and the unref below drops the
        // one from object_new. The tree then owns the back-end, and the pointers in backends stay
        // usable until object_unparent.
        object_property_add_child(object_get_objects_root(), id, o, &error_abort);
        object_unref(o);
        backends.push_back(o);
        return o;
    }

    // A device linked to the back-end, or false with the error.
    bool make_crypto(Object *b)
    {
        Device *d = make_unrealized(TYPE_VIRTIO_CRYPTO);
        // Without a back-end the link stays unset, which is how the missing-parameter refusal is
        // reached.
        if (b) {
            object_property_set_link(OBJECT(d), b, "cryptodev", &error_abort);
        }
        // On a refusal c and the rings keep their earlier values, so a test must not use them; the
        // reason is in realize_error.
        if (!realize(d)) {
            return false;
        }
        c = VIRTIO_CRYPTO(d);
        data = ring_at(DATA_RING, NUM);
        ctrl = ring_at(CTRL_RING, NUM);
        set_rings(0, data);
        // The control queue comes after the data queues, so its index equals their number: with
        // one data queue it is queue 1. Of the data queues just queue 0 gets a ring.
        set_rings(int(c->max_queues), ctrl);
        return true;
    }

    // Publishes the chain on the ring.
    void chain(Ring &r, uint16_t &idx, const std::vector<Buf> &bufs)
    {
        // Each chain owns four consecutive descriptors, so it may have at most four buffers, and
        // the fifth chain reuses the slots of the first: idx 5 gives 20 % 16 = 4. The highest
        // start is 12, so a chain does not run over the table's end.
        unsigned base = (idx * 4) % NUM;
        for (size_t i = 0; i < bufs.size(); i++) {
            uint16_t flags = uint16_t((bufs[i].writable ? VRING_DESC_F_WRITE : 0) |
                                      (i + 1 < bufs.size() ? VRING_DESC_F_NEXT : 0));
            // The next index is filled in for the last buffer as well; without the NEXT flag it is
            // ignored.
            put_desc(r, unsigned(base + i), bufs[i].addr, bufs[i].len, flags,
                     uint16_t(base + i + 1));
        }
        // The ring entry is written before the index that makes it visible. Entries are two bytes
        // each and start behind the 16-bit flags and index.
        ram_w16(r.avail + 4 + 2 * (idx % NUM), uint16_t(base));
        idx++;
        ram_w16(r.avail + 2, idx);
    }

    // Used elements are eight bytes, an id and then the length, behind a four-byte header, so
    // element i has its length at 4 + 8 * i + 4. At least one chain must have been returned: with
    // an index of 0 the subtraction leads to slot 15, which is right just after the index has
    // wrapped.
    uint32_t last_used_len(const Ring &r)
    {
        uint16_t used = ram_r16(r.used + 2);
        return ram_r32(r.used + 8 + 8 * ((used - 1) % NUM));
    }

    // A control request; the 16-byte session input it got, status in
    // .status (0xEEEEEEEE when nothing was written).
    VirtioCryptoSessionInput control(const VirtioCryptoOpCtrlReq &req,
                                     const std::vector<uint8_t> &key = {})
    {
        // The request sits at OUT and the key 0x100 further on, so the request must stay shorter
        // than that. The key gets its own descriptor, left out when empty, because some requests
        // carry none.
        memcpy(test_ram(OUT), &req, sizeof(req));
        std::vector<Buf> bufs = {{OUT, sizeof(req), false}};
        if (!key.empty()) {
            memcpy(test_ram(OUT + 0x100), key.data(), key.size());
            bufs.push_back({OUT + 0x100, uint32_t(key.size()), false});
        }
        memset(test_ram(IN), 0xEE, 16);
        bufs.push_back({IN, 16, true});
        chain(ctrl, ctrl_idx, bufs);
        // The answer is read right after this call, so the helper relies on the control queue
        // being served before the notification returns.
        virtio_queue_notify(m.vdev, int(c->max_queues));
        VirtioCryptoSessionInput in;
        memcpy(&in, test_ram(IN), sizeof(in));
        return in;
    }

    // keylen is what the request announces and is independent of the key passed to control, so a
    // test can make the two disagree.
    static VirtioCryptoOpCtrlReq create_req(uint32_t alg, uint32_t keylen, uint32_t op,
                                            uint32_t opcode = VIRTIO_CRYPTO_CIPHER_CREATE_SESSION)
    {
        VirtioCryptoOpCtrlReq r{};
        r.header.opcode = opcode;
        uint32_t f[] = {alg, keylen, op};
        memcpy(r.body, f, sizeof(f));
        uint32_t op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        memcpy(r.body + 48, &op_type, 4);
        return r;
    }

    // Zero is a valid session id, so success is any value from 0 up and a failure is the negated
    // status code.
    int64_t session(uint32_t alg, const std::vector<uint8_t> &key, uint32_t op)
    {
        VirtioCryptoSessionInput in = control(create_req(alg, uint32_t(key.size()), op), key);
        return in.status == VIRTIO_CRYPTO_OK ? int64_t(in.session_id) : -int64_t(in.status);
    }

    // used is the ring's running index, not a count for this request: the fourth request on a
    // device gives 4. used_len stays 0 while nothing has been returned, and a status the device
    // did not write reads 0xEE.
    struct DataReply {
        uint16_t used;
        uint32_t used_len;
        uint8_t status;
        std::vector<uint8_t> dst;
    };

    // A cipher request: header, iv, source out; destination and status in.
    DataReply operate(uint32_t opcode, uint64_t session_id, const std::vector<uint8_t> &iv,
                      const std::vector<uint8_t> &src, uint32_t dst_len,
                      uint32_t src_len_field = UINT32_MAX, uint32_t in_len = UINT32_MAX)
    {
        VirtioCryptoOpDataReq r{};
        r.header.opcode = opcode;
        r.header.session_id = session_id;
        // UINT32_MAX stands for the real length. Any other src_len_field announces a source size
        // that differs from the data in the chain.
        uint32_t f[] = {uint32_t(iv.size()),
                        src_len_field == UINT32_MAX ? uint32_t(src.size()) : src_len_field,
                        dst_len};
        memcpy(r.body, f, sizeof(f));
        uint32_t op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        memcpy(r.body + 40, &op_type, 4);
        memcpy(test_ram(OUT), &r, sizeof(r));
        std::vector<Buf> bufs = {{OUT, sizeof(r), false}};
        uint64_t at = OUT + 0x100;
        // IV and source travel in one descriptor, so the device has to split them by the announced
        // lengths.
        std::vector<uint8_t> payload = iv;
        payload.insert(payload.end(), src.begin(), src.end());
        if (!payload.empty()) {
            memcpy(test_ram(at), payload.data(), payload.size());
            bufs.push_back({at, uint32_t(payload.size()), false});
        }
        // The status is the last byte behind the destination: 16 bytes of destination make a
        // 17-byte buffer with the status at index 16.
        uint32_t inl = in_len == UINT32_MAX ? dst_len + 1 : in_len;
        // One byte more than the buffer is filled, so that even with an empty in buffer there is a
        // known 0xEE to read as the status.
        memset(test_ram(IN), 0xEE, inl + 1);
        bufs.push_back({IN, inl, true});
        chain(data, data_idx, bufs);
        // The handler is called directly instead of through a notification, so the request has
        // been dealt with when the reply is collected, without running the main loop.
        virtio_crypto_handle_dataq(m.vdev, vq(0));
        DataReply d{};
        d.used = ram_r16(data.used + 2);
        if (d.used) {
            d.used_len = last_used_len(data);
        }
        d.status = test_ram(IN)[inl ? inl - 1 : 0];
        // Limited to the real buffer, since a test may announce a destination longer than what the
        // chain provides.
        d.dst.assign(test_ram(IN), test_ram(IN) + std::min(dst_len, inl));
        return d;
    }

    std::vector<Object *> backends;
    VirtioCrypto *c = nullptr;
    Ring data{};
    Ring ctrl{};
    // The next available index for each ring. They must match what the device expects, so they go
    // back to 0 whenever a new device is made over cleared RAM.
    uint16_t data_idx = 0;
    uint16_t ctrl_idx = 0;
};

TEST_F(VirtioCryptoTest, RealizeRefusals)
{
    EXPECT_FALSE(make_crypto(nullptr));
    EXPECT_EQ(realize_error, "'cryptodev' parameter expects a valid object");

    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    // Marks the back-end as taken without a second device; the flag is cleared again after the
    // refusal.
    cryptodev_backend_set_used(CRYPTODEV_BACKEND(b), true);
    EXPECT_FALSE(make_crypto(b));
    EXPECT_EQ(realize_error, "can't use already used cryptodev backend: cb0");
    cryptodev_backend_set_used(CRYPTODEV_BACKEND(b), false);

    // 1024 data queues would leave no room for the control queue within the limit of 1024 queues;
    // 1023 is the most that fits, as the next test shows.
    Object *wide = backend(TYPE_CRYPTODEV_BACKEND, "cp1024", 1024);
    EXPECT_FALSE(make_crypto(wide));
    EXPECT_EQ(realize_error,
              "Invalid number of queues (= 1024), must be a positive integer less than 1024.");
}

TEST_F(VirtioCryptoTest, TheWidestBackendGivesTheLastQueueToControl)
{
    Object *b = backend(TYPE_CRYPTODEV_BACKEND, "cp1023", 1023);
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    EXPECT_EQ(c->max_queues, 1023u);
    // Data queues take 0 to 1022 and control takes 1023. The two kinds also differ in size, 1024
    // entries against 64.
    EXPECT_EQ(virtio_queue_at(m.vdev, 1023), c->ctrl_vq);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 1023), 64);
    EXPECT_EQ(virtqueue_get_max_num(m.vdev, 1022), 1024);
    // Never ready: HW_READY stays clear.
    EXPECT_EQ(virtio_config_readl(m.vdev, 0), 0u);
    EXPECT_TRUE(cryptodev_backend_is_used(CRYPTODEV_BACKEND(b)));
}

TEST_F(VirtioCryptoTest, ConfigurationFromTheBuiltinBackend)
{
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    struct Row {
        uint32_t off;
        uint32_t value;
    };
    // The 64-bit max_size is read as two 32-bit halves, the low one first. The 8 in cipher_algo_l
    // is bit 3, the AES-CBC code asserted at the top.
    constexpr Row rows[] = {
        {offsetof(virtio_crypto_config, status), VIRTIO_CRYPTO_S_HW_READY},
        {offsetof(virtio_crypto_config, max_dataqueues), 1},
        {offsetof(virtio_crypto_config, crypto_services), 7},
        {offsetof(virtio_crypto_config, cipher_algo_l), 8},
        {offsetof(virtio_crypto_config, cipher_algo_h), 0},
        {offsetof(virtio_crypto_config, hash_algo), 4},
        {offsetof(virtio_crypto_config, mac_algo_l), 0},
        {offsetof(virtio_crypto_config, aead_algo), 0},
        {offsetof(virtio_crypto_config, max_cipher_key_len), 64},
        {offsetof(virtio_crypto_config, max_auth_key_len), 512},
        {offsetof(virtio_crypto_config, max_size), 0x7FFFFFA7},
        {offsetof(virtio_crypto_config, max_size) + 4, 0},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(virtio_config_readl(m.vdev, row.off), row.value) << row.off;
    }
    // Read-only: a write changes nothing.
    virtio_config_writel(m.vdev, 0, 0);
    EXPECT_EQ(virtio_config_readl(m.vdev, 0), VIRTIO_CRYPTO_S_HW_READY);
    EXPECT_TRUE(DEVICE_GET_CLASS(m.vdev)->vmsd->unmigratable);
}

TEST_F(VirtioCryptoTest, ControlQueueSessions)
{
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    // The maximum key length reaches the back-end, which takes it for XTS.
    EXPECT_EQ(session(VIRTIO_CRYPTO_CIPHER_AES_XTS, counting(64), VIRTIO_CRYPTO_OP_ENCRYPT), 0);
    // One byte more is refused by the device itself.
    EXPECT_EQ(session(VIRTIO_CRYPTO_CIPHER_AES_XTS, counting(65), VIRTIO_CRYPTO_OP_ENCRYPT),
              -VIRTIO_CRYPTO_ERR);
    // The XTS session took id 0 and the refused request used up none, so this one gets 1.
    EXPECT_EQ(session(VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16), VIRTIO_CRYPTO_OP_ENCRYPT), 1);
    EXPECT_EQ(session(VIRTIO_CRYPTO_CIPHER_3DES_CBC, counting(24), VIRTIO_CRYPTO_OP_ENCRYPT),
              -VIRTIO_CRYPTO_ERR);
    // A refused creation still returns the full 16-byte answer.
    EXPECT_EQ(last_used_len(ctrl), 16u);

    VirtioCryptoSessionInput in =
        control(create_req(VIRTIO_CRYPTO_CIPHER_AES_CBC, 16, 1, VIRTIO_CRYPTO_HASH_CREATE_SESSION));
    EXPECT_EQ(in.status, uint32_t(VIRTIO_CRYPTO_NOTSUPP));
    EXPECT_EQ(in.session_id, 0u);
    // Op type NONE.
    VirtioCryptoOpCtrlReq none = create_req(VIRTIO_CRYPTO_CIPHER_AES_CBC, 0, 1);
    // Clears the operation type that create_req had set to cipher, leaving a request that is
    // otherwise well formed.
    memset(none.body + 48, 0, 4);
    EXPECT_EQ(control(none).status, uint32_t(VIRTIO_CRYPTO_NOTSUPP));

    VirtioCryptoOpCtrlReq destroy{};
    destroy.header.opcode = VIRTIO_CRYPTO_CIPHER_DESTROY_SESSION;
    // The CBC session opened above. Its id is the first field of the destroy request's body.
    uint64_t id = 1;
    memcpy(destroy.body, &id, 8);
    // The answer is one status byte at the start of the in buffer.
    EXPECT_EQ(uint8_t(control(destroy).session_id), VIRTIO_CRYPTO_OK);
    // Unlike a creation, this pushes one byte, and the byte behind it still has the fill value.
    // The status is read as the low byte of session_id because that field lies first in the
    // structure control copies out.
    EXPECT_EQ(last_used_len(ctrl), 1u);
    EXPECT_EQ(test_ram(IN)[1], 0xEE);
    // The id is gone after the first destroy, so the second one is an ordinary error: it is
    // answered and the device keeps working.
    EXPECT_EQ(uint8_t(control(destroy).session_id), VIRTIO_CRYPTO_ERR);
    EXPECT_FALSE(m.vdev->broken);

    // A key shorter than announced breaks the device.
    VirtioCryptoOpCtrlReq shortkey = create_req(VIRTIO_CRYPTO_CIPHER_AES_CBC, 16, 1);
    // The index before the bad request. It must not move, because a request that breaks the device
    // is not returned to the guest; 16 key bytes are announced and 8 are sent.
    uint16_t used = ram_r16(ctrl.used + 2);
    control(shortkey, counting(8));
    EXPECT_TRUE(m.vdev->broken);
    EXPECT_EQ(ram_r16(ctrl.used + 2), used);
}

TEST_F(VirtioCryptoTest, NoKernelPathSoTheDeviceRunsRequestsItself)
{
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    CryptodevBackend *cb = CRYPTODEV_BACKEND(b);
    // With no vhost peer the whole group must be harmless to call: the start reports -1, the
    // queries give null, false or zero, and the calls without a result just have to return, even
    // with a null argument.
    EXPECT_EQ(cryptodev_get_vhost(cb->conf.peers[0], cb, 0), nullptr);
    EXPECT_EQ(cryptodev_vhost_start(m.vdev, 1), -1);
    EXPECT_FALSE(cryptodev_vhost_virtqueue_pending(m.vdev, 0, 0));
    EXPECT_EQ(cryptodev_vhost_get_max_queues(nullptr), 0u);
    cryptodev_vhost_virtqueue_mask(m.vdev, 0, 0, true);
    cryptodev_vhost_stop(m.vdev, 1);
    cryptodev_vhost_cleanup(nullptr);

    // DRIVER_OK is where a kernel path would be started. The session opened afterwards shows that
    // the device still serves requests without one.
    virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                  VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
    EXPECT_EQ(session(VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16), VIRTIO_CRYPTO_OP_ENCRYPT), 0);
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtioCryptoTest, DataQueueRefusals)
{
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    int64_t id = session(VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16), VIRTIO_CRYPTO_OP_ENCRYPT);
    // The requests below pass session 0 as a literal, so this has to hold before they mean
    // anything.
    ASSERT_EQ(id, 0);

    // An unsupported opcode: NOTSUPP, and the whole in length is pushed.
    DataReply r = operate(0x0100, 0, {}, counting(16), 16);
    EXPECT_EQ(r.used, 1);
    EXPECT_EQ(r.status, VIRTIO_CRYPTO_NOTSUPP);
    // 16 destination bytes and the status byte.
    EXPECT_EQ(r.used_len, 17u);

    // A source longer than the destination is refused before the cipher.
    r = operate(VIRTIO_CRYPTO_CIPHER_ENCRYPT, 0, counting(16), counting(32), 16);
    EXPECT_EQ(r.status, VIRTIO_CRYPTO_ERR);
    // The fill pattern is intact, so nothing was written to the destination before the refusal.
    EXPECT_EQ(r.dst, std::vector<uint8_t>(16, 0xEE));
    // An unknown session.
    r = operate(VIRTIO_CRYPTO_CIPHER_ENCRYPT, 9, counting(16), counting(16), 16);
    EXPECT_EQ(r.status, VIRTIO_CRYPTO_INVSESS);
    // Not a whole block.
    r = operate(VIRTIO_CRYPTO_CIPHER_ENCRYPT, 0, counting(16), counting(15), 16);
    EXPECT_EQ(r.status, VIRTIO_CRYPTO_ERR);
    // Four requests, four returned: a refused request is still completed, and the device stays
    // usable, in contrast to the malformed buffers of the next test.
    EXPECT_EQ(r.used, 4);
    EXPECT_FALSE(m.vdev->broken);
}

TEST_F(VirtioCryptoTest, BadGuestBuffersBreakTheDevice)
{
    struct Row {
        const char *what;
        uint32_t src_field;
        uint32_t dst_len;
        uint32_t in_len;
    };
    // The source data carried is 16 bytes behind a 16-byte IV.
    const Row rows[] = {
        {"a total above the maximum", 0x40000000, 0x40000000, 17},
        {"a source longer than the buffers", 0x3FFFFF00, 0x3FFFFF00, 17},
        {"a destination longer than the in buffers", 16, 64, 17},
        {"an empty last in buffer", 16, 16, 0},
    };
    // A broken device cannot be used again, so each row builds a new one. In the second row twice
    // 0x3FFFFF00 is 0x7FFFFE00, still under the maximum of 0x7FFFFFA7, so it gets past the total
    // check that stops the first row at 0x80000000 and fails on the 16 bytes really supplied.
    for (const Row &row : rows) {
        GTEST_LOG_(INFO) << row.what;
        // The same order as in TearDown, device before back-ends. The old cb0 must leave the
        // object tree, or adding a new child with that id would fail.
        VirtioTest::TearDown();
        m = VirtioTestMachine{};
        for (Object *o : backends) {
            object_unparent(o);
        }
        // Otherwise TearDown would unparent objects that are already gone.
        backends.clear();
        // Indices and RAM are reset together: the new device starts from index 0, and an old
        // available index left in RAM would look like pending requests.
        data_idx = ctrl_idx = 0;
        memset(test_ram(0), 0, 0x80000);
        Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
        ASSERT_TRUE(make_crypto(b)) << realize_error;
        ASSERT_EQ(session(VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16), VIRTIO_CRYPTO_OP_ENCRYPT),
                  0);
        DataReply r = operate(VIRTIO_CRYPTO_CIPHER_ENCRYPT, 0, counting(16), counting(16),
                              row.dst_len, row.src_field, row.in_len);
        EXPECT_TRUE(m.vdev->broken) << row.what;
        // Detached: nothing pushed, nothing kept.
        EXPECT_EQ(r.used, 0) << row.what;
        // The chain was popped before its sizes were checked, so it has to be taken off the
        // in-flight count even though it is not returned.
        EXPECT_EQ(vq(0)->inuse, 0u) << row.what;
    }
}

// The first request breaks the device (its header is 8 bytes); the second
// stays on the ring, where a broken device pops nothing.  The queue's
// bottom half must end all the same: in a child, as it did not.
TEST_F(VirtioCryptoTest, ABrokenDeviceEndsTheDataQueueBottomHalf)
{
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    virtio_set_status(m.vdev, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                  VIRTIO_CONFIG_S_FEATURES_OK | VIRTIO_CONFIG_S_DRIVER_OK);
    for (uint64_t i = 0; i < 2; i++) {
        // Both chains are on the ring before the notification, so the second is still waiting when
        // the first one breaks the device.
        chain(data, data_idx, {{OUT + 0x100 * i, 8, false}, {IN + 0x10 * i, 1, true}});
    }
    auto kick = [this] {
        // If the bottom half keeps rescheduling itself inside one pass, the alarm kills the child
        // and the exit check fails, instead of the test hanging.
        alarm(30);
        test_machine_set_running();
        virtio_queue_notify(m.vdev, 0);
        for (int i = 0; i < 10; i++) {
            // Ten passes that do not block give the bottom half time to run; the device is not
            // served inside the notification here.
            main_loop_wait(true);
        }
        // The result leaves the child as its exit code: 0 when the device is broken and neither
        // request was returned. _exit skips the cleanup that belongs to the parent process.
        _exit(m.vdev->broken && ram_r16(data.used + 2) == 0 ? 0 : 1);
    };
    // The child must exit by itself with code 0 and its stderr must contain this message, which
    // shows that the short header was the cause.
    EXPECT_EXIT(kick(), testing::ExitedWithCode(0), "outhdr too short");
}

TEST_F(VirtioCryptoTest, CiphertextsEqualOpenssl)
{
    if (run_command("openssl version").empty()) {
        GTEST_SKIP() << "openssl is not installed";
    }
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    struct Row {
        const char *name;
        uint32_t alg;
        size_t key_len;
        bool iv;
    };
    // The key length picks the AES variant, since the algorithm code is the same for all three
    // sizes. ECB takes no IV, so its requests carry the source alone.
    constexpr Row rows[] = {
        {"aes-128-cbc", VIRTIO_CRYPTO_CIPHER_AES_CBC, 16, true},
        {"aes-192-cbc", VIRTIO_CRYPTO_CIPHER_AES_CBC, 24, true},
        {"aes-256-cbc", VIRTIO_CRYPTO_CIPHER_AES_CBC, 32, true},
        {"aes-128-ecb", VIRTIO_CRYPTO_CIPHER_AES_ECB, 16, false},
        {"aes-192-ecb", VIRTIO_CRYPTO_CIPHER_AES_ECB, 24, false},
        {"aes-256-ecb", VIRTIO_CRYPTO_CIPHER_AES_ECB, 32, false},
    };
    // 64 bytes are four whole AES blocks; the device refuses partial blocks, and -nopad keeps
    // openssl from adding a fifth.
    std::vector<uint8_t> plain = counting(64, 0x31);
    char path[] = "/tmp/zyva-crypto-XXXXXX";
    // mkstemp replaces the X characters in path, so the commands below use the real name.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, plain.data(), plain.size()), ssize_t(plain.size()));
    close(fd);
    for (const Row &row : rows) {
        std::vector<uint8_t> key = counting(row.key_len, 0x11);
        std::vector<uint8_t> iv = row.iv ? counting(16, 0x90) : std::vector<uint8_t>{};
        // The direction is fixed when a session is created, so encrypting and decrypting need one
        // each.
        int64_t enc = session(row.alg, key, VIRTIO_CRYPTO_OP_ENCRYPT);
        int64_t dec = session(row.alg, key, VIRTIO_CRYPTO_OP_DECRYPT);
        ASSERT_GE(enc, 0) << row.name;
        ASSERT_GE(dec, 0) << row.name;
        DataReply r = operate(VIRTIO_CRYPTO_CIPHER_ENCRYPT, uint64_t(enc), iv, plain, 64);
        ASSERT_EQ(r.status, VIRTIO_CRYPTO_OK) << row.name;
        // od prints plain byte values: -An drops the offsets, and -v keeps repeated lines, which
        // would otherwise shrink to an asterisk and spoil the comparison.
        std::string cmd = std::string("openssl enc -") + row.name + " -nopad -K " + hex(key) +
                          (row.iv ? " -iv " + hex(iv) : "") + " -in " + path + " | od -An -tx1 -v";
        std::string want = run_command(cmd);
        std::string want_hex;
        // Strips the blanks and line breaks from od's output. If openssl failed, the string stays
        // empty and the comparison below fails.
        for (char ch : want) {
            if (isxdigit(static_cast<unsigned char>(ch))) {
                want_hex += ch;
            }
        }
        EXPECT_EQ(hex(r.dst), want_hex) << row.name;
        std::vector<uint8_t> cipher = r.dst;
        // Feeding the ciphertext back through the other session must give the plaintext, which
        // checks decryption without a second openssl run.
        r = operate(VIRTIO_CRYPTO_CIPHER_DECRYPT, uint64_t(dec), iv, cipher, 64);
        ASSERT_EQ(r.status, VIRTIO_CRYPTO_OK) << row.name;
        EXPECT_EQ(r.dst, plain) << row.name;
    }
    unlink(path);
}

TEST_F(VirtioCryptoTest, XtsEqualsPythonCryptography)
{
    // A successful import prints nothing, and run_command returns an empty string for failure too,
    // so the echo is what tells the two apart.
    const char *probe = "python3 -c 'import cryptography' 2>/dev/null && echo ok";
    if (run_command(probe).empty()) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    Object *b = backend(TYPE_CRYPTODEV_BACKEND_BUILTIN, "cb0");
    ASSERT_TRUE(make_crypto(b)) << realize_error;
    // XTS splits its key into two halves, so 32 bytes mean AES-128 with a data key and a tweak
    // key. The 16-byte tweak travels where the other modes have their IV.
    std::vector<uint8_t> key = counting(32, 0x21);
    std::vector<uint8_t> tweak = counting(16, 0x05);
    std::vector<uint8_t> plain = counting(64, 0x44);
    int64_t enc = session(VIRTIO_CRYPTO_CIPHER_AES_XTS, key, VIRTIO_CRYPTO_OP_ENCRYPT);
    ASSERT_GE(enc, 0);
    DataReply r = operate(VIRTIO_CRYPTO_CIPHER_ENCRYPT, uint64_t(enc), tweak, plain, 64);
    ASSERT_EQ(r.status, VIRTIO_CRYPTO_OK);
    std::string script =
        "python3 -c 'from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, "
        "modes; e = Cipher(algorithms.AES(bytes.fromhex(\"" +
        hex(key) + "\")), modes.XTS(bytes.fromhex(\"" + hex(tweak) +
        "\"))).encryptor(); print((e.update(bytes.fromhex(\"" + hex(plain) +
        "\")) + e.finalize()).hex())'";
    std::string want = run_command(script);
    // A script that failed would give an empty string; stopping here separates that from a wrong
    // ciphertext.
    ASSERT_FALSE(want.empty());
    // print ends its line, so the expected text has a newline that hex does not produce.
    EXPECT_EQ(hex(r.dst) + "\n", want);
}

} // namespace
