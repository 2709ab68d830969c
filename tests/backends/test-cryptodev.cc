// Crypto back-ends made the way "-object" makes them: the queues
// property, sessions of the built-in kind and their ids, key lengths and
// algorithms (checked against the AES known-answer vectors), operations
// on missing sessions, the plain base type, and deletion while in use.
#include "util/osdep.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysemu/cryptodev.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"
#include "zom/object-interfaces.h"
#include "take-error.h"

namespace {

class CryptodevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The types are registered for the whole process, so this must run once and not again for
        // each test.
        static std::once_flag once;
        std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
    }

    void TearDown() override
    {
        // Objects and their options both go, because several tests reuse the id cb0 and a leftover
        // would make the next creation fail.
        user_creatable_cleanup();
        zyva_opts_reset(&zyva_object_opts);
    }

    // Malformed text aborts the program; only a failure to create the object comes back, as null
    // plus a message. Without err_msg, any error fails the test.
    Object *create(const char *text, std::string *err_msg = nullptr)
    {
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_object_opts, text, true, &error_abort);
        Error *err = nullptr;
        Object *obj = user_creatable_add_opts(opts, &err);
        if (err_msg) {
            *err_msg = take_error(err);
        } else {
            EXPECT_EQ(take_error(err), "");
        }
        if (!obj) {
            // A refused object must not leave its options behind, or the id would stay taken.
            // QueuesProperty depends on this: it creates cb0 successfully right after a cb0 was
            // refused.
            zyva_opts_del(opts);
            return nullptr;
        }
        // The object tree keeps its own reference, so the pointer returned is borrowed and is
        // valid only until the object is deleted.
        object_unref(obj);
        return obj;
    }

    // Uses the fixed id cb0, so it can be called again only after the earlier object is gone.
    CryptodevBackend *builtin()
    {
        Object *obj = create("cryptodev-backend-builtin,id=cb0");
        return obj ? CRYPTODEV_BACKEND(obj) : nullptr;
    }

    // A cipher session; the id or the negative result, with the message.
    static int64_t session(CryptodevBackend *b, uint32_t alg, std::vector<uint8_t> key,
                           uint8_t direction = VIRTIO_CRYPTO_OP_ENCRYPT,
                           std::string *msg = nullptr)
    {
        // key is taken by value because the request wants a pointer it could write through; the
        // copy lives until the call returns. The direction is fixed for the life of the session.
        CryptodevSymSessionInfo info{};
        info.op_code = VIRTIO_CRYPTO_CIPHER_CREATE_SESSION;
        info.op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        info.direction = direction;
        info.cipher_alg = alg;
        info.key_len = uint32_t(key.size());
        info.cipher_key = key.data();
        Error *err = nullptr;
        int64_t id = cryptodev_backend_sym_create_session(b, &info, 0, &err);
        std::string m = take_error(err);
        if (msg) {
            *msg = m;
        }
        return id;
    }

    // One operation on the session over in; the status and the output.
    static int operate(CryptodevBackend *b, uint64_t id, const std::vector<uint8_t> &in,
                       std::vector<uint8_t> *out, std::vector<uint8_t> iv = {},
                       std::string *msg = nullptr)
    {
        CryptodevSymOpInfo op{};
        // The source is copied for the same reason as the key. The output is sized to the input
        // and zeroed before its address is taken, since resizing it later could move the buffer.
        std::vector<uint8_t> src = in;
        out->assign(in.size(), 0);
        op.session_id = id;
        op.op_type = VIRTIO_CRYPTO_SYM_OP_CIPHER;
        op.iv_len = uint32_t(iv.size());
        // An empty iv becomes a null pointer with length 0, which is how the ECB operations are
        // sent.
        op.iv = iv.empty() ? nullptr : iv.data();
        op.src_len = uint32_t(in.size());
        op.dst_len = uint32_t(in.size());
        op.src = src.data();
        op.dst = out->data();
        CryptodevBackendRequest req{CRYPTODEV_BACKEND_ALG_SYM, &op};
        Error *err = nullptr;
        int r = cryptodev_backend_crypto_operation(b, &req, 0, &err);
        std::string m = take_error(err);
        if (msg) {
            *msg = m;
        }
        return r;
    }

    // The bytes count up from start and wrap after 0xFF; counting(4, 0x40) is 40 41 42 43 in hex.
    static std::vector<uint8_t> counting(size_t n, uint8_t start = 0)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            v[i] = uint8_t(start + i);
        }
        return v;
    }

    static std::vector<uint8_t> hex(const char *s)
    {
        std::vector<uint8_t> v;
        // Takes two digits at a time and stops at the end of the string, so an odd last digit is
        // dropped. A character that is not a hex digit at the start of a pair makes std::stoul
        // throw.
        for (; s[0] && s[1]; s += 2) {
            v.push_back(uint8_t(std::stoul(std::string(s, 2), nullptr, 16)));
        }
        return v;
    }
};

TEST_F(CryptodevTest, QueuesProperty)
{
    std::string err;
    // Two separate checks are at work: 0 is refused by the property itself, while 2 is a legal
    // value that only the built-in kind turns down.
    EXPECT_EQ(create("cryptodev-backend-builtin,id=cb0,queues=2", &err), nullptr);
    EXPECT_EQ(err, "Only support one queue in cryptdov-builtin backend");
    EXPECT_EQ(create("cryptodev-backend-builtin,id=cb1,queues=0", &err), nullptr);
    EXPECT_EQ(err, "Property 'cryptodev-backend-builtin.queues' doesn't take value '0'");
    CryptodevBackend *b = builtin();
    ASSERT_NE(b, nullptr);
    // No queues option was given, so this is the default.
    EXPECT_EQ(b->conf.peers_queues, 1u);
    EXPECT_TRUE(cryptodev_backend_is_ready(b));
    ASSERT_NE(b->conf.peers[0], nullptr);
    EXPECT_STREQ(b->conf.peers[0]->model, "cryptodev-builtin");
    EXPECT_STREQ(b->conf.peers[0]->info_str, "cryptodev-builtin0");
    EXPECT_EQ(b->conf.crypto_services, 7u);
    EXPECT_EQ(b->conf.cipher_algo_l, 8u);
    EXPECT_EQ(b->conf.hash_algo, 4u);
    EXPECT_EQ(b->conf.max_cipher_key_len, 64u);
    EXPECT_EQ(b->conf.max_auth_key_len, 512u);
    EXPECT_EQ(b->conf.max_size, 0x7FFFFFA7u);
}

TEST_F(CryptodevTest, SessionIdsAreTheLowestFreeSlots)
{
    CryptodevBackend *b = builtin();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16)), 0);
    EXPECT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16)), 1);
    EXPECT_EQ(cryptodev_backend_sym_close_session(b, 0, 0, &error_abort), 0);
    // Closing 0 left a gap below the open session 1, and the new session fills it instead of
    // taking 2.
    EXPECT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16)), 0);
    // Sessions 0 and 1 are open, so ids 2 to 255 fill the table of 256. The assertion stops at the
    // first wrong id, as everything after it would be off too.
    for (int64_t i = 2; i < 256; i++) {
        ASSERT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_AES_ECB, counting(16)), i);
    }
    std::string msg;
    EXPECT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_AES_ECB, counting(16), 1, &msg), -1);
    EXPECT_EQ(msg, "Total number of sessions created exceeds 256");

    Error *err = nullptr;
    // The valid ids end at 255, so this is the first one out of range.
    EXPECT_EQ(cryptodev_backend_sym_close_session(b, 256, 0, &err), -1);
    EXPECT_EQ(take_error(err), "Cannot find a valid session id: 256");
}

TEST_F(CryptodevTest, KeyLengthsChooseTheCipher)
{
    CryptodevBackend *b = builtin();
    ASSERT_NE(b, nullptr);
    // One block of the known-answer tests of the AES standard; CBC with a
    // zero IV gives the same first block as ECB.
    const std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    // A row with an error text expects the session to be refused with exactly that text. A row
    // with a cipher text also encrypts one block, and a row with neither only has to open.
    struct Row {
        const char *what;
        uint32_t alg;
        size_t key_len;
        const char *cipher;
        const char *error;
    };
    // XTS takes two AES keys joined together, so its 32 bytes are two keys of 16 and its 64 bytes
    // two of 32. That is why 64 bytes work for XTS but not for ECB, where only 16, 24 or 32 make
    // an AES key.
    const Row rows[] = {
        {"AES-128-ECB", VIRTIO_CRYPTO_CIPHER_AES_ECB, 16, "69c4e0d86a7b0430d8cdb78070b4c55a", ""},
        {"AES-192-CBC", VIRTIO_CRYPTO_CIPHER_AES_CBC, 24, "dda97ca4864cdfe06eaf70a0ec0d7191", ""},
        {"AES-256-ECB", VIRTIO_CRYPTO_CIPHER_AES_ECB, 32, "8ea2b7ca516745bfeafc49904b496089", ""},
        {"XTS with two 16-byte keys", VIRTIO_CRYPTO_CIPHER_AES_XTS, 32, nullptr, ""},
        {"XTS with two 32-byte keys", VIRTIO_CRYPTO_CIPHER_AES_XTS, 64, nullptr, ""},
        {"ECB with 64 bytes", VIRTIO_CRYPTO_CIPHER_AES_ECB, 64, nullptr,
         "Unsupported key length :64"},
        {"CBC with 20 bytes", VIRTIO_CRYPTO_CIPHER_AES_CBC, 20, nullptr,
         "Unsupported key length :20"},
        {"an unknown code", 1, 16, nullptr, "Unsupported cipher alg :1"},
    };
    for (const Row &row : rows) {
        std::string msg;
        // The key is 00 01 02 and so on up to the wanted length, which is the key that the AES
        // known-answer vectors use.
        int64_t id = session(b, row.alg, counting(row.key_len), VIRTIO_CRYPTO_OP_ENCRYPT, &msg);
        if (*row.error) {
            EXPECT_EQ(id, -1) << row.what;
            EXPECT_EQ(msg, row.error) << row.what;
            continue;
        }
        ASSERT_GE(id, 0) << row.what << ": " << msg;
        if (row.cipher) {
            std::vector<uint8_t> out;
            std::vector<uint8_t> iv;
            if (row.alg == VIRTIO_CRYPTO_CIPHER_AES_CBC) {
                iv.assign(16, 0);
            }
            ASSERT_EQ(operate(b, uint64_t(id), plain, &out, iv), 0) << row.what;
            EXPECT_EQ(out, hex(row.cipher)) << row.what;
        }
        cryptodev_backend_sym_close_session(b, uint64_t(id), 0, &error_abort);
    }
    // The cipher layer refuses 3DES: no session.
    std::string msg;
    // 24 bytes is a proper 3DES key length, so the refusal is about the cipher and not the key.
    // The wording belongs to the cipher layer, so only its presence is checked.
    EXPECT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_3DES_CBC, counting(24), 1, &msg), -1);
    EXPECT_NE(msg, "");
}

TEST_F(CryptodevTest, DecryptionUndoesEncryption)
{
    CryptodevBackend *b = builtin();
    ASSERT_NE(b, nullptr);
    // One session works in one direction, so the round trip needs two of them with the same key.
    int64_t enc = session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16), VIRTIO_CRYPTO_OP_ENCRYPT);
    int64_t dec = session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16), VIRTIO_CRYPTO_OP_DECRYPT);
    // Four blocks, so that the chaining from one block to the next is tested as well.
    std::vector<uint8_t> data = counting(64, 0x40), out, back;
    ASSERT_EQ(operate(b, uint64_t(enc), data, &out, counting(16, 0xA0)), 0);
    EXPECT_NE(out, data);
    // The IV must be the one used to encrypt; with another, the first block would come back wrong.
    ASSERT_EQ(operate(b, uint64_t(dec), out, &back, counting(16, 0xA0)), 0);
    EXPECT_EQ(back, data);
    // Not a whole number of blocks.
    EXPECT_EQ(operate(b, uint64_t(enc), counting(15), &out, counting(16)), -VIRTIO_CRYPTO_ERR);
}

TEST_F(CryptodevTest, OperationRefusals)
{
    CryptodevBackend *b = builtin();
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> out;
    std::string msg;
    // Failed operations return the negated virtio status, not a plain -1 as the session calls do.
    EXPECT_EQ(operate(b, 300, counting(16), &out, {}, &msg), -VIRTIO_CRYPTO_INVSESS);
    EXPECT_EQ(msg, "Cannot find a valid session id: 300");

    CryptodevSymOpInfo op{};
    CryptodevBackendRequest req{CryptodevAlgType(1), &op};
    Error *err = nullptr;
    EXPECT_EQ(cryptodev_backend_crypto_operation(b, &req, 0, &err), -VIRTIO_CRYPTO_NOTSUPP);
    EXPECT_EQ(take_error(err), "Unsupported cryptodev alg type: 1");

    CryptodevSymSessionInfo info{};
    // The message prints the code in decimal: 0x0102 is 258. op_type is still zero here, yet the
    // complaint is about the opcode, so that is checked first.
    info.op_code = 0x0102;
    EXPECT_EQ(cryptodev_backend_sym_create_session(b, &info, 0, &err), -1);
    EXPECT_EQ(take_error(err), "Unsupported opcode :258");
    // With a valid opcode the request gets as far as the check of its operation type.
    info.op_code = VIRTIO_CRYPTO_CIPHER_CREATE_SESSION;
    info.op_type = VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING;
    EXPECT_EQ(cryptodev_backend_sym_create_session(b, &info, 0, &err), -1);
    EXPECT_EQ(take_error(err), "Unsupported optype :2");

    // A real session is opened so that the refusal below can only come from the operation type,
    // not from a missing id.
    int64_t id = session(b, VIRTIO_CRYPTO_CIPHER_AES_ECB, counting(16));
    op.session_id = uint64_t(id);
    op.op_type = VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING;
    // Undoes the unknown algorithm type that req was given above.
    req.flags = CRYPTODEV_BACKEND_ALG_SYM;
    EXPECT_EQ(cryptodev_backend_crypto_operation(b, &req, 0, &err), -VIRTIO_CRYPTO_NOTSUPP);
    EXPECT_EQ(take_error(err), "Algorithm chain is unsupported for cryptdoev-builtin");
}

TEST_F(CryptodevTest, ThePlainBaseTypeIsNeverReady)
{
    // The limit of one queue belongs to the built-in kind; the base type accepts 1023.
    Object *obj = create("cryptodev-backend,id=cp,queues=1023");
    ASSERT_NE(obj, nullptr);
    CryptodevBackend *b = CRYPTODEV_BACKEND(obj);
    EXPECT_FALSE(cryptodev_backend_is_ready(b));
    EXPECT_EQ(b->conf.peers_queues, 1023u);
    EXPECT_EQ(session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16)), -1);
    std::vector<uint8_t> out;
    EXPECT_EQ(operate(b, 0, counting(16), &out), -1);
    Error *err = nullptr;
    EXPECT_EQ(cryptodev_backend_sym_close_session(b, 0, 0, &err), -1);
}

TEST_F(CryptodevTest, ABackendInUseCannotBeDeleted)
{
    CryptodevBackend *b = builtin();
    ASSERT_NE(b, nullptr);
    // The session is left open on purpose, so that the deletion at the end has something to close.
    ASSERT_GE(session(b, VIRTIO_CRYPTO_CIPHER_AES_CBC, counting(16)), 0);
    cryptodev_backend_set_used(b, true);
    Error *err = nullptr;
    user_creatable_del("cb0", &err);
    EXPECT_EQ(take_error(err), "object 'cb0' is in use, can not be deleted");
    // The refused deletion must leave the same object in place under its id.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "cb0"), OBJECT(b));
    cryptodev_backend_set_used(b, false);
    // Deletion closes the open session and frees the client.
    user_creatable_del("cb0", &error_abort);
    // Looked up by name, because b points to a deleted object from here on.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "cb0"), nullptr);
}

} // namespace
